/*
 * Converts dataset lists and observation records to and from text. A comma list or a map of ingest
 * toggles becomes a Features set, which callers merge and query. A FlattenedObservation goes
 * through WriteFlattened and ReadFlattened, which the single and list forms share, so both use the
 * same keys. A received record can then be spread into a flat field map, while an archived line
 * has its own writer and reader. Nothing here keeps state between calls.
 */
#include "records/features.h"

#include "base/strings.h"
#include "records/json_reader.h"
#include "records/text_forms.h"

namespace mv::records {
namespace {

// Source, log type, host, tag and timestamp are written even when empty or zero. Each key written
// here needs its twin in ReadFlattened, or a round trip loses the field.
void WriteFlattened(records::JsonObjectWriter& w, const FlattenedObservation& o) {
  w.StringOmitEmpty("name", o.Name)
      .String("source_type", o.SourceType)
      .String("source_name", o.SourceName)
      .StringOmitEmpty("stat_type", o.StatType)
      .String("log_type", o.LogType)
      .String("host", o.Host)
      .String("tag", o.Tag)
      .StringOmitEmpty("config_id", o.ConfigID)
      .Int("timestamp", o.Timestamp);
  if (!o.CustomTags.empty()) {
    records::JsonObjectWriter tags;
    for (const auto& [k, v] : o.CustomTags) tags.String(k, v);
    w.Raw("custom_tags", tags.Finish());
  }
  // Presence decides, not the value: an empty message or a metric of 0 is still written, so a
  // reader can tell it from an absent one.
  if (o.LogMessage) w.String("message", *o.LogMessage);
  if (o.MetricValue) w.Float("metric_value", *o.MetricValue);
}

void ReadFlattened(records::JsonReader& r, FlattenedObservation& o) {
  r.Str("name", o.Name)
      .Str("source_type", o.SourceType)
      .Str("source_name", o.SourceName)
      .Str("stat_type", o.StatType)
      .Str("log_type", o.LogType)
      .Str("host", o.Host)
      .Str("tag", o.Tag)
      .Str("config_id", o.ConfigID)
      .Int("timestamp", o.Timestamp)
      .StrMap("custom_tags", o.CustomTags);
  // A missing or null key leaves the optional as it was, so decode into a fresh record. Reading
  // through a local keeps a value of the wrong type from setting the optional.
  if (const auto* m = r.Find("message"); m != nullptr && !m->is_null()) {
    std::string msg;
    r.Str("message", msg);
    if (r.status()) o.LogMessage = std::move(msg);
  }
  if (const auto* v = r.Find("metric_value"); v != nullptr && !v->is_null()) {
    double value = 0;
    r.Float("metric_value", value);
    if (r.status()) o.MetricValue = value;
  }
}

}  // namespace

// A dataset that is listed but off counts as not accepted, just like one that is not listed.
bool Features::Contains(std::string_view dataset) const {
  auto it = Set.find(std::string(dataset));
  return it != Set.end() && it->second;
}

// Entries that are off in the other set are skipped, so a merge can switch a dataset on but never
// off.
void Features::Merge(const Features& other) {
  for (const auto& [k, on] : other.Set) {
    if (on) Set[k] = true;
  }
}

// The map is ordered, so equal sets give equal texts. Datasets that are off are shown too, and an
// empty set gives "map[]".
std::string Features::String() const {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, on] : Set) {
    if (!first) out += ' ';
    first = false;
    out += k + (on ? ":true" : ":false");
  }
  return out + "]";
}

std::pair<Features, base::Status> NewFeatures(std::string_view text) {
  std::string lower = base::ToLower(text);
  // "all" is a shorthand only as the whole text; in "all,metric" it reaches the loop and is
  // rejected as an unknown part.
  if (lower.empty() || lower == "all") lower = "metric,mvac,cluster";
  Features f;
  for (const std::string& part : base::Split(lower, ",")) {
    // Parts must match exactly after lowercasing, with no trimming: "metric, log" keeps metric,
    // then fails on " log".
    if (part == "log" || part == "mvac" || part == "topk" || part == "alert" || part == "health" ||
        part == "metric" || part == "archive" || part == "heartbeat" || part == "cluster_pattern" ||
        part == "cluster_sample") {
      f.Set[std::string(part)] = true;
    } else if (part == "cluster") {
      f.Set[std::string(records::kDataSetClusterPattern)] = true;
      f.Set[std::string(records::kDataSetClusterSample)] = true;
    } else if (part == "context") {
      f.Set[std::string(records::kDataSetMVAC)] = true;
    } else {
      return {std::move(f), base::Fail("Unknown feature type " + std::string(part))};
    }
  }
  return {std::move(f), base::Ok()};
}

// The frontend toggle plays no part. A dataset with ingest off stays in the set as false, which
// Contains treats like a missing one but operator== does not.
Features NewFeaturesFromDataPreferences(
    const std::map<records::DataSetType, records::DataSetToggles>& toggles) {
  Features f;
  for (const auto& [k, t] : toggles) f.Set[k] = t.Ingest;
  return f;
}

std::string ToJSON(const FlattenedObservation& obs) {
  records::JsonObjectWriter w;
  WriteFlattened(w, obs);
  return w.Finish();
}

// Fields are read straight into the caller's record, so an error on a later field can leave it
// partly filled.
base::Status FromJSON(std::string_view text, FlattenedObservation& out) {
  auto obj = records::ParseJsonObject(text);
  if (!obj) return base::Fail(obj.error());
  records::JsonReader r(*obj);
  ReadFlattened(r, out);
  return r.status();
}

std::string ToJSON(const std::vector<FlattenedObservation>& list) {
  return records::JsonList(list, [](const FlattenedObservation& o) { return ToJSON(o); });
}

base::Status FromJSON(std::string_view text, std::vector<FlattenedObservation>& out) {
  return records::DecodeObjectList(text, "observation", out, ReadFlattened);
}

std::map<std::string, std::string> FlattenedObsToFieldMap(const FlattenedObservation& obs) {
  std::map<std::string, std::string> m = {
      {"_name", obs.Name},
      {"logType", obs.LogType},
      {"statType", obs.StatType},
      {"source", obs.SourceName},
      {"sourceType", obs.SourceType},
      {"host", obs.Host},
      {"tag", obs.Tag},
      {"_time", std::to_string(obs.Timestamp)},
  };
  // The metric value wins when both are present. This has to come before the custom tags, so that
  // a tag named "_value" cannot take the place of the real one.
  if (obs.MetricValue) {
    m["_value"] = records::FormatFloat(*obs.MetricValue);
  } else if (obs.LogMessage) {
    m["_value"] = *obs.LogMessage;
  }
  // emplace keeps the record's own keys: a custom tag never replaces them.
  for (const auto& [k, v] : obs.CustomTags) m.emplace(k, v);
  return m;
}

std::string ToJSON(const ArchiveLogPayload& p) {
  return records::JsonObjectWriter()
      .IntOmitZero("timestamp", p.Timestamp)
      .StringOmitEmpty("tag", p.Tag)
      .StringOmitEmpty("host", p.Host)
      .StringOmitEmpty("source_type", p.SourceType)
      .StringOmitEmpty("source_name", p.Source)
      .StringOmitEmpty("raw", p.Raw)
      .StringOmitEmpty("level", p.Level)
      .StringOmitEmpty("build_version", p.AgentBuildVersion)
      .Finish();
}

base::Status FromJSON(std::string_view text, ArchiveLogPayload& out) {
  auto obj = records::ParseJsonObject(text);
  if (!obj) return base::Fail(obj.error());
  records::JsonReader r(*obj);
  r.Int("timestamp", out.Timestamp)
      .Str("tag", out.Tag)
      .Str("host", out.Host)
      .Str("source_type", out.SourceType)
      .Str("source_name", out.Source)
      .Str("raw", out.Raw)
      .Str("level", out.Level)
      .Str("build_version", out.AgentBuildVersion);
  return r.status();
}

}  // namespace mv::records
