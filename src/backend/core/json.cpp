// JSON forms of the backend wire payloads.
#include <utility>

#include "backend/core/records.h"
#include "records/json_reader.h"
#include "records/text_forms.h"

namespace mv::core {
namespace {

using nlohmann::json;
using records::Base64Encode;
using records::DecodeObject;
using records::JsonList;
using records::JsonObjectWriter;
using records::JsonReader;
using records::ParseJsonObject;
using records::StringField;
using records::StringFieldsFromJSON;
using records::StringFieldsJSON;

// Pairs each JSON key with the member it fills. ToJSON and FromJSON for OrgSetting both take this
// one table, so a key is spelled once and renaming it here changes what is written and what is
// read together.
constexpr StringField<OrgSetting> kOrgSettingFields[] = {
    {"orgID", &OrgSetting::OrgID},
    {"type", &OrgSetting::Type},
    {"payload", &OrgSetting::Payload},
    {"updated", &OrgSetting::Updated},
};
constexpr StringField<OrgResource> kOrgResourceFields[] = {
    {"orgID", &OrgResource::OrgID},     {"cloud", &OrgResource::Cloud},
    {"region", &OrgResource::Region},   {"type", &OrgResource::Type},
    {"payload", &OrgResource::Payload}, {"state", &OrgResource::State},
    {"created", &OrgResource::Created}, {"updated", &OrgResource::Updated},
};
// The table includes Token and TokenID, so the JSON form carries the credentials that
// InfluxResourcePayload::String leaves out. Text produced from it needs the same care as the token
// itself.
constexpr StringField<InfluxResourcePayload> kInfluxResourcePayloadFields[] = {
    {"host", &InfluxResourcePayload::Host},
    {"influx_org_id", &InfluxResourcePayload::InfluxOrgID},
    {"bucket_name", &InfluxResourcePayload::BucketName},
    {"bucket_id", &InfluxResourcePayload::BucketID},
    {"token", &InfluxResourcePayload::Token},
    {"token_id", &InfluxResourcePayload::TokenID},
    {"error_message", &InfluxResourcePayload::ErrorMessage},
};
constexpr StringField<ElasticResourcePayload> kElasticResourcePayloadFields[] = {
    {"cloud_id", &ElasticResourcePayload::CloudID},
    {"index", &ElasticResourcePayload::Index},
    {"token", &ElasticResourcePayload::Token},
    {"error_message", &ElasticResourcePayload::ErrorMessage},
};
// Window and SizeByte are plain text here, unlike the duration and integer of the same names in
// AgentLogIngestResourcePayload. The key for BucketName is "bucket", not "bucket_name" as in the
// metric store's table.
constexpr StringField<ArchiveStoreResourcePayload> kArchiveStoreResourcePayloadFields[] = {
    {"version", &ArchiveStoreResourcePayload::Version},
    {"window", &ArchiveStoreResourcePayload::Window},
    {"size_byte", &ArchiveStoreResourcePayload::SizeByte},
    {"compression", &ArchiveStoreResourcePayload::Compression},
    {"path_flag", &ArchiveStoreResourcePayload::PathFlag},
    {"payload_flag", &ArchiveStoreResourcePayload::PayloadFlag},
    {"region", &ArchiveStoreResourcePayload::Region},
    {"bucket", &ArchiveStoreResourcePayload::BucketName},
    {"user", &ArchiveStoreResourcePayload::User},
    {"user_policy", &ArchiveStoreResourcePayload::UserPolicy},
    {"access_key_id", &ArchiveStoreResourcePayload::AccessKeyID},
    {"access_key_secret", &ArchiveStoreResourcePayload::AccessKeySecret},
    {"error_message", &ArchiveStoreResourcePayload::ErrorMessage},
};
constexpr StringField<Template> kTemplateFields[] = {
    {"name", &Template::Name},          {"type", &Template::Type},
    {"image_url", &Template::ImageURL}, {"value", &Template::Value},
    {"version", &Template::Version},    {"labels", &Template::Labels},
    {"deploy", &Template::Deploy},
};

// The map iterates in sorted key order and holds each key once, so equal maps give the same text
// and no key is repeated.
std::string StrMapJSON(const std::map<std::string, std::string>& m) {
  JsonObjectWriter w;
  for (const auto& [k, v] : m) w.String(k, v);
  return std::move(w).Finish();
}

// Writes a set as an object whose keys are the words, each with the value true. The set {"bad",
// "awful"} gives {"awful":true,"bad":true}, in sorted order whatever the order of insertion.
std::string WordSetJSON(const std::set<std::string>& words) {
  JsonObjectWriter w;
  for (const auto& word : words) w.Bool(word, true);
  return std::move(w).Finish();
}

// Has a name of its own because ToJSON is overloaded and its bare name would not tell JsonList
// which function to call for each point.
std::string DataJSON(const Data& d) {
  return JsonObjectWriter().Int("timestamp", d.Timestamp).Float("count", d.Count).Finish();
}

}  // namespace

std::string ToJSON(const OrgSetting& v) { return StringFieldsJSON(v, kOrgSettingFields); }
base::Status FromJSON(std::string_view text, OrgSetting& out) {
  return StringFieldsFromJSON(text, out, kOrgSettingFields);
}

std::string ToJSON(const OrgResource& v) { return StringFieldsJSON(v, kOrgResourceFields); }
base::Status FromJSON(std::string_view text, OrgResource& out) {
  return StringFieldsFromJSON(text, out, kOrgResourceFields);
}

std::string ToJSON(const InfluxResourcePayload& v) {
  return StringFieldsJSON(v, kInfluxResourcePayloadFields);
}
base::Status FromJSON(std::string_view text, InfluxResourcePayload& out) {
  return StringFieldsFromJSON(text, out, kInfluxResourcePayloadFields);
}

std::string ToJSON(const ElasticResourcePayload& v) {
  return StringFieldsJSON(v, kElasticResourcePayloadFields);
}
base::Status FromJSON(std::string_view text, ElasticResourcePayload& out) {
  return StringFieldsFromJSON(text, out, kElasticResourcePayloadFields);
}

std::string ToJSON(const ArchiveStoreResourcePayload& v) {
  return StringFieldsJSON(v, kArchiveStoreResourcePayloadFields);
}
base::Status FromJSON(std::string_view text, ArchiveStoreResourcePayload& out) {
  return StringFieldsFromJSON(text, out, kArchiveStoreResourcePayloadFields);
}

// Fields of several kinds rule out a StringField table, so the keys are spelled out here and again
// in FromJSON below; change both together. The window goes out as a whole number of nanoseconds: 5
// s becomes 5000000000.
std::string ToJSON(const AgentLogIngestResourcePayload& v) {
  return JsonObjectWriter()
      .Bool("enabled", v.Enabled)
      .String("version", v.Version)
      .String("allow_hosts", v.AllowHosts)
      .Int("window", v.Window.count())
      .Int("size_byte", v.SizeByte)
      .StringOmitEmpty("error_message", v.ErrorMessage)
      .Finish();
}
// Reads straight into the members of out, with no temporary record, so do not count on out being
// unchanged after an error. ToJSON drops an empty error_message, and a missing key keeps the old
// value, so start from a fresh record to avoid carrying over an earlier message.
base::Status FromJSON(std::string_view text, AgentLogIngestResourcePayload& out) {
  return DecodeObject(text, [&](JsonReader& r) {
    r.Bool("enabled", out.Enabled)
        .Str("version", out.Version)
        .Str("allow_hosts", out.AllowHosts)
        .Duration("window", out.Window)
        .Int("size_byte", out.SizeByte)
        .Str("error_message", out.ErrorMessage);
  });
}

// Content is raw bytes that need not be valid UTF-8, which a JSON string cannot carry unchanged.
// Base64 keeps them exact: the content "hi" is sent as "aGk=".
std::string ToJSON(const LogIngestRequest& v) {
  return JsonObjectWriter()
      .String("host", v.Host)
      .String("tag", v.Tag)
      .String("content", Base64Encode(v.Content))
      .Finish();
}
base::Status FromJSON(std::string_view text, LogIngestRequest& out) {
  return DecodeObject(text, [&](JsonReader& r) {
    r.Str("host", out.Host).Str("tag", out.Tag).Base64("content", out.Content);
  });
}

std::string ToJSON(const Template& v) { return StringFieldsJSON(v, kTemplateFields); }
base::Status FromJSON(std::string_view text, Template& out) {
  return StringFieldsFromJSON(text, out, kTemplateFields);
}

// An empty set is left out altogether, so a record with no words becomes {}. The sets go in
// through Raw because WordSetJSON already returns JSON text; String would quote it a second time.
std::string ToJSON(const SentimentWords& v) {
  JsonObjectWriter w;
  if (!v.NegativeWords.empty()) w.Raw("negative_words", WordSetJSON(v.NegativeWords));
  if (!v.PositiveWords.empty()) w.Raw("positive_words", WordSetJSON(v.PositiveWords));
  return std::move(w).Finish();
}
base::Status FromJSON(std::string_view text, SentimentWords& out) {
  return DecodeObject(text, [&](JsonReader& r) {
    r.WordSet("negative_words", out.NegativeWords).WordSet("positive_words", out.PositiveWords);
  });
}

// Zero numbers and empty texts are left out, so a point with only Name "cpu" set gives
// {"Name":"cpu"}. The text cannot tell a measured 0 from a field that was never set.
std::string ToJSON(const DataPoint& v) {
  JsonObjectWriter w;
  w.StringOmitEmpty("Name", v.Name)
      .IntOmitZero("Nanosec", v.Nanosec)
      .StringOmitEmpty("Tag", v.Tag)
      .StringOmitEmpty("Host", v.Host)
      .StringOmitEmpty("ConfigID", v.ConfigID)
      .StringOmitEmpty("Source", v.Source)
      .FloatOmitZero("Val", v.Val);
  // Follows the same rule as the fields above: an empty map gives no key rather than an empty
  // object.
  if (!v.Attributes.empty()) w.Raw("Attributes", StrMapJSON(v.Attributes));
  return std::move(w).Finish();
}
// Keys dropped by ToJSON leave their members as they are, so a round trip restores zeros and empty
// texts only when out starts as a default DataPoint.
base::Status FromJSON(std::string_view text, DataPoint& out) {
  return DecodeObject(text, [&](JsonReader& r) {
    r.Str("Name", out.Name)
        .Int("Nanosec", out.Nanosec)
        .Str("Tag", out.Tag)
        .Str("Host", out.Host)
        .Str("ConfigID", out.ConfigID)
        .Str("Source", out.Source)
        .Float("Val", out.Val)
        .StrMap("Attributes", out.Attributes);
  });
}

std::string ToJSON(const Data& v) { return DataJSON(v); }
// The keys "timestamp" and "count" are read a second time in the loop of FromJSON for
// PatternHistory. A change to the form of a point must be made in both places and in DataJSON.
base::Status FromJSON(std::string_view text, Data& out) {
  return DecodeObject(
      text, [&](JsonReader& r) { r.Int("timestamp", out.Timestamp).Float("count", out.Count); });
}

std::string ToJSON(const PatternHistory& v) {
  JsonObjectWriter w;
  // A history without points is written as null, as the stores' readers expect
  // of an empty list.
  w.String("item", v.Item).Raw("data", v.Data.empty() ? "null" : JsonList(v.Data, DataJSON));
  // Left out at zero; a reader starting from a default record gets 0 back.
  w.FloatOmitZero("sentiment", v.Sentiment);
  return std::move(w).Finish();
}
// The scalar fields go through the reader's typed methods, while the list of points is found and
// walked by hand.
base::Status FromJSON(std::string_view text, PatternHistory& out) {
  return DecodeObject(text, [&](JsonReader& r) {
    r.Str("item", out.Item).Float("sentiment", out.Sentiment);
    const json* d = r.Find("data");
    // An absent list and a null one are treated alike: out.Data keeps what it held. The null that
    // ToJSON writes for an empty history therefore does not clear a reused record.
    if (d == nullptr || d->is_null()) return;
    // The message names the kind that was found: a text under "data" gives "json: cannot unmarshal
    // string into field data".
    if (!d->is_array())
      return r.Fail("json: cannot unmarshal " + std::string(d->type_name()) + " into field data");
    // Points are gathered in a local list so that a bad element leaves out.Data as it was. Item
    // and Sentiment have been handed to the reader before this, so they may already have changed.
    std::vector<Data> points;
    for (const auto& item : *d) {
      // A new point for each element means a missing key gives 0 instead of the value from the
      // previous element; {} decodes to timestamp 0 and count 0.
      Data p;
      JsonReader pr(item);
      pr.Int("timestamp", p.Timestamp).Float("count", p.Count);
      // Each element has its own reader with its own status. The error must be passed on to r, or
      // the decode would succeed despite the bad point. The first bad element ends the loop.
      if (!pr.status()) return r.Fail(pr.status().error().message());
      points.push_back(p);
    }
    // Replaces the old points instead of adding to them, so an empty array clears the list.
    out.Data = std::move(points);
  });
}

// Count is written even when it is 0; only Sentiment is dropped at zero.
std::string ToJSON(const PatternSum& v) {
  return JsonObjectWriter()
      .String("item", v.Item)
      .Float("count", v.Count)
      .FloatOmitZero("sentiment", v.Sentiment)
      .Finish();
}
base::Status FromJSON(std::string_view text, PatternSum& out) {
  return DecodeObject(text, [&](JsonReader& r) {
    r.Str("item", out.Item).Float("count", out.Count).Float("sentiment", out.Sentiment);
  });
}

}  // namespace mv::core
