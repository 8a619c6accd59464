// The checks of the stream and trigger types and of every stream and trigger entry.
#include "config/output_kinds.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <optional>
#include <span>
#include <utility>

#include "base/sprintf.h"
#include "base/tmpl/template.h"
#include "config/load.h"
#include "config/outputs.h"
#include "config/validate.h"
#include "records/features.h"

namespace mv::config {

using base::Error;
using base::MultiError;
using base::Sprintf;

// ---- Stream types ---------------------------------------------------------------------------

base::Status ElasticStream::Check(const ElasticStream& s) {
  const bool has_cloud = !s.CloudID.empty();
  const bool has_addresses = !s.Addresses.empty();
  if (has_cloud && has_addresses) {
    return base::Fail("not allowed to provide both cloud_id and address list in elastic stream");
  }
  if (!has_cloud && !has_addresses) {
    return base::Fail("cloud_id or address must be provided in elastic stream");
  }
  return base::Ok();
}

base::Status MVPortStream::Check(const MVPortStream& s) {
  if (!s.Host.empty() && !s.Endpoint.empty()) {
    return base::Fail("not allowed to provide both host and enpoint in mvport stream");
  }
  if (s.Host.empty() && s.Port == 0 && s.Endpoint.empty()) {
    return base::Fail("host, port or endpoint definition must be provided for mvport stream");
  }
  if (!s.Host.empty() && s.Port == 0) {
    return base::Fail(
        "port must be provided except 0 value when you define host for mvport stream");
  }
  return base::Ok();
}

base::Status CloudWatchStream::Check(const CloudWatchStream& s) {
  if (s.AutoConfigure) {
    if (!s.LogGroupName.empty() || !s.LogStreamName.empty() || !s.LogStreamPrefix.empty() ||
        s.Region.empty()) {
      return base::Fail("when auto configured is set, only region field can be set");
    }
    return base::Ok();
  }
  if (s.Region.empty() || s.LogGroupName.empty()) {
    return base::Fail("region, group are required fields for cluster watcher");
  }
  if (!s.LogStreamPrefix.empty() && !s.LogStreamName.empty()) {
    return base::Fail("both log stream prefix and log stream name can not be set at the same time");
  }
  if (s.LogStreamPrefix.empty() && s.LogStreamName.empty()) {
    return base::Fail("either log stream prefix or log stream name is required");
  }
  return base::Ok();
}

namespace {

// "a, b, c" of the valid types, for the errors that name them.
std::string TypeList(std::span<const std::string_view> types) {
  std::string out;
  for (std::string_view t : types) {
    if (!out.empty()) out += ", ";
    out += t;
  }
  return out;
}

bool Known(std::string_view type, std::span<const std::string_view> types) {
  for (std::string_view t : types) {
    if (t == type) return true;
  }
  return false;
}

// The checks of the stream type named `type` (in lower case) on the stream's record of that
// type, or success for a type without.
base::Status CheckStreamType(std::string_view type, const StreamDestination& s) {
  base::Status out = base::Ok();
  base::ForEachType<StreamKinds>([&]<typename K>(std::type_identity<K>) {
    if (K::kName != type) return true;
    if constexpr (requires { &K::Check; }) out = K::Check(s.SettingsOf<K>());
    return false;
  });
  return out;
}

// ---- Trigger templates ----------------------------------------------------------------------

enum class TemplateFailure { kParse, kRender };

struct TemplateProblem {
  TemplateFailure failure;
  Error error;
};

base::TemplateValue SampleRecord(const records::TriggerCustomTemplateData& d) {
  base::TemplateValue::Map fields;
  fields["Tag"] = base::TemplateValue(d.Tag);
  fields["ConfigID"] = base::TemplateValue(d.ConfigID);
  fields["Host"] = base::TemplateValue(d.Host);
  fields["MVAC"] = base::TemplateValue(d.MVAC);
  fields["Source"] = base::TemplateValue(d.Source);
  fields["SourceType"] = base::TemplateValue(d.SourceType);
  fields["MetricName"] = base::TemplateValue(d.MetricName);
  fields["Epoch"] = base::TemplateValue(d.Epoch);
  return base::TemplateValue::Record("types.TriggerCustomTemplateData", std::move(fields));
}

// The sample that titles and custom fields are rendered against.
const base::TemplateValue& ContentSample() {
  static const base::TemplateValue sample = SampleRecord(records::TriggerCustomTemplateData{
      .Tag = "f",
      .ConfigID = "",
      .Host = "b",
      .MVAC = "a",
      .Source = "d",
      .SourceType = "e",
      .MetricName = "c",
      .Epoch = "0",
  });
  return sample;
}

// The sample that payload and header values are rendered against: each field holds its name.
const records::TriggerCustomTemplateData& NamedSampleData() {
  static const records::TriggerCustomTemplateData data{
      .Tag = "Tag",
      .ConfigID = "ConfigID",
      .Host = "HOST",
      .MVAC = "MVAC",
      .Source = "Source",
      .SourceType = "SourceType",
      .MetricName = "MetricName",
      .Epoch = "0",
  };
  return data;
}

const base::TemplateValue& NamedSample() {
  static const base::TemplateValue sample = SampleRecord(NamedSampleData());
  return sample;
}

// Parsed and run as the notifiers run them: HTML-escaping text templates with no added
// functions. Run with the document's own bounds, since a title such as
// {{ range 100000000000 }}x{{ end }} would otherwise hold the load for good.
std::optional<TemplateProblem> TryTemplate(std::string_view name, std::string_view text,
                                           const base::TemplateValue& data) {
  auto tmpl = base::Template::Parse(
      name, text, {},
      base::TemplateOptions{
          .html_escape = true, .max_output = kMaxDocumentBytes, .max_steps = kMaxTemplateSteps});
  if (!tmpl) return TemplateProblem{TemplateFailure::kParse, tmpl.error()};
  auto out = tmpl->Execute(data);
  if (!out) return TemplateProblem{TemplateFailure::kRender, out.error()};
  return std::nullopt;
}

void AppendTriggerContentProblems(const Trigger& t, MultiError& errs) {
  const NotifyContentConfig& content = t.NotifyContent;
  if (!content.Title.empty()) {
    if (auto problem = TryTemplate("title", content.Title, ContentSample())) {
      errs.Append(Error(Sprintf("trigger %q has invalid title: %s. Error: %v", t.Name,
                                content.Title, problem->error)));
    }
  }
  for (const auto& [key, value] : content.CustomFields) {
    if (auto problem = TryTemplate(key, value, ContentSample())) {
      errs.Append(Error(Sprintf("trigger %q has invalid field %s: %s. Error: %v", t.Name, key,
                                value, problem->error)));
    }
  }
}

bool IsNullOrBoolWord(std::string_view s) {
  static constexpr std::string_view kWords[] = {
      "",      "~",     "null",  "Null",  "NULL",  "true", "True", "TRUE", "false",
      "False", "FALSE", "yes",   "Yes",   "YES",   "no",   "No",   "NO",   "on",
      "On",    "ON",    "off",   "Off",   "OFF",   ".inf", ".Inf", ".INF", "+.inf",
      "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", ".nan", ".NaN", ".NAN"};
  for (std::string_view w : kWords) {
    if (s == w) return true;
  }
  return false;
}

// Whether a plain scalar reads as a number (integers in decimal, hexadecimal or octal, with
// optional sign and digit separators; decimal fractions with optional exponent).
bool IsNumberWord(std::string_view s) {
  std::string digits;
  for (char c : s) {
    if (c != '_') digits += c;
  }
  std::string_view v = digits;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) v.remove_prefix(1);
  if (v.empty()) return false;
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'o')) {
    const int base = v[1] == 'x' ? 16 : 8;
    v.remove_prefix(2);
    uint64_t u = 0;
    auto r = std::from_chars(v.data(), v.data() + v.size(), u, base);
    return r.ptr == v.data() + v.size();
  }
  if (v[0] != '.' && (v[0] < '0' || v[0] > '9')) return false;
  double f = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), f);
  return r.ec != std::errc::invalid_argument && r.ptr == v.data() + v.size();
}

// Whether a payload value is a text, as a YAML reader resolves it: quoted or tagged as a text,
// or a plain scalar that reads as no null, boolean or number. Lists, maps and other values are
// sent as they are and hold no templates.
bool IsTextValue(const YAML::Node& n) {
  if (!n.IsDefined() || !n.IsScalar()) return false;
  const std::string& tag = n.Tag();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return true;
  if (!tag.empty() && tag != "?") return false;
  return !IsNullOrBoolWord(n.Scalar()) && !IsNumberWord(n.Scalar());
}

}  // namespace

// ---- Streams and triggers -------------------------------------------------------------------

base::Status validateStream(const StreamDestination& s) {
  // The pushers pick their kind from the type in lower case, so the rules must too: otherwise
  // "Elastic" would skip its checks here and fail only when an instance builds its pusher.
  const std::string type = s.LowerType();
  if (!Known(type, kStreamTypes)) {
    return base::Fail(Sprintf("stream output %q has unknown type %q. Valid types are: %s", s.Name,
                              s.Type, TypeList(kStreamTypes)));
  }
  if (auto [features, st] = records::NewFeatures(s.Features); !st) {
    return base::Fail(
        Sprintf("stream output %q has invalid features %q: %v", s.Name, s.Features, st.error()));
  }
  return CheckStreamType(type, s);
}

void validateStreams(const std::vector<StreamDestination>& streams, std::set<std::string>& names,
                     MultiError& errs) {
  for (const StreamDestination& s : streams) {
    if (names.contains(s.Name)) {
      errs.Append(Error(Sprintf("Duplicate streaming output found: %s", s.Name)));
    } else {
      errs.Append(validateStream(s));
    }
    names.insert(s.Name);
  }
}

base::Status validateCustomTriggerField(std::string_view name, std::string_view text,
                                        const records::TriggerCustomTemplateData& data) {
  if (auto problem = TryTemplate(name, text, SampleRecord(data))) {
    return base::Fail(std::move(problem->error));
  }
  return base::Ok();
}

base::Status validateCustomTriggerContent(const Trigger& trigger) {
  MultiError errs;
  AppendTriggerContentProblems(trigger, errs);
  return errs.ErrorOrNil();
}

base::Status validateTriggerPayload(const Trigger& t) {
  for (const auto& [key, raw] : t.Payload) {
    if (!IsTextValue(raw.node())) continue;
    const std::string& value = raw.node().Scalar();
    auto problem = TryTemplate(key, value, NamedSample());
    if (!problem) continue;
    if (problem->failure == TemplateFailure::kParse) return base::Fail(problem->error);
    return base::Fail(Sprintf("trigger %s has invalid payload field %q:%q. error: %v", t.Name, key,
                              value, problem->error));
  }
  return base::Ok();
}

constexpr std::string_view kRedacted = "[redacted]";

base::Status validateTriggerHeaders(const Trigger& t) {
  for (const auto& [key, value] : t.CustomHeaders) {
    auto problem = TryTemplate(key, value, NamedSample());
    if (!problem) continue;
    if (problem->failure == TemplateFailure::kParse) return base::Fail(problem->error);
    // Header values often carry tokens, and this error is logged: the value is not shown. The
    // template's name (the key) and the renderer's error point at the failing action.
    return base::Fail(Sprintf("trigger %s has invalid header value %q:%q. error: %v", t.Name, key,
                              kRedacted, problem->error));
  }
  return base::Ok();
}

void validateTriggers(const std::vector<Trigger>& triggers, std::set<std::string>& names,
                      MultiError& errs) {
  for (const Trigger& t : triggers) {
    if (!names.insert(t.Name).second) {
      errs.Append(Error(Sprintf("Duplicate trigger output found: %s", t.Name)));
    }
    if (!Known(t.LowerType(), kTriggerTypes)) {
      errs.Append(Error(Sprintf("trigger output %q has unknown type %q. Valid types are: %s",
                                t.Name, t.Type, TypeList(kTriggerTypes))));
    }
    AppendTriggerContentProblems(t, errs);
    errs.Append(validateTriggerPayload(t));
    errs.Append(validateTriggerHeaders(t));
  }
}

}  // namespace mv::config
