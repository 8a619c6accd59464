#include "records/rule.h"

#include <re2/re2.h>

#include "records/text_forms.h"

namespace mv::records {
namespace {

std::string Limit(const std::optional<double>& v) {
  return records::FormatFixed(v.value_or(-1), 2);
}

// Appends "[{Name:<name><described>} ...]" to `out`.
void AppendNames(std::string& out, const auto& rules, auto describe) {
  if (rules.empty()) {
    out += "[]";
    return;
  }
  out += '[';
  bool first = true;
  for (const auto& r : rules) {
    if (!first) out += ' ';
    first = false;
    out += "{Name:";
    out += r.Name;
    out += describe(r);
    out += '}';
  }
  out += ']';
}

std::string Dur(Duration d) { return records::FormatDuration(d); }

// Each rule as the text form shows it after its name.
std::string Describe(const TraceRule& r) {
  return " Start:" + PatternText(r.Start) + " Finish:" + PatternText(r.Finish) + " Threshold:{" +
         r.Threshold.String() + "} Interval:" + Dur(r.Interval);
}
std::string Describe(const RegexRule& r) {
  return " Pattern:" + PatternText(r.Pattern) + " Threshold:{" + r.Threshold.String() +
         "} Interval:" + Dur(r.Interval);
}
std::string Describe(const RatioRule& r) {
  return " SuccessPattern:" + PatternText(r.SuccessPattern) +
         " FailurePattern:" + PatternText(r.FailurePattern) + " Interval:" + Dur(r.Interval);
}
std::string Describe(const ClusterRule& r) {
  return " TopLimit:" + std::to_string(r.TopLimit) + " SampleSize:" + std::to_string(r.SampleSize) +
         " LoadFrequency:" + Dur(r.LoadFrequency);
}
std::string Describe(const SecurityRule& r) { return " Pattern:" + PatternText(r.Pattern); }
std::string Describe(const TopKRule& r) {
  return " Pattern:" + PatternText(r.Pattern) + " K:" + std::to_string(r.K);
}
std::string Describe(const AggregateRule& r) {
  return " MetricName:" + r.MetricName + " AggregateFn:" + r.AggregateFn;
}
std::string Describe(const StatAnomalyRule& r) { return " MetricName:" + r.MetricName; }

}  // namespace

std::string PatternText(const Pattern& p) { return p ? p->pattern() : "<nil>"; }

std::string RuleThreshold::String() const {
  return "AnomalyScoreLimit: " + Limit(AnomalyScoreLimit) +
         ", IntervalUpperLimit: " + Limit(IntervalUpperLimit) +
         ", IntervalLowerLimit: " + Limit(IntervalLowerLimit) +
         ", ConsecutiveLimit: " + std::to_string(ConsecutiveLimit) +
         ", MaxDuration: " + Limit(MaxDuration);
}

std::string FilterDef::String() const {
  std::string out = "Name: " + Name + ", Type: " + Type;
  if (Type == kFilterRegex) {
    out += ", Pattern: " + PatternText(Pattern);
  } else if (Type == kFilterBufferedTrace) {
    out += ", TraceIDPattern: " + PatternText(TraceIDPattern) +
           ", FailurePattern: " + PatternText(FailurePattern) +
           ", SuccessSampleRate: " + records::FormatFixed(SuccessSampleRate, 6);
  }
  return out;
}

// The text forms below are written into one string as they go: every definition the pipeline
// manager takes is logged in this form.
void RuleDef::AppendPlusString(std::string& out) const {
  out += "{Name:";
  out += Name;
  base::ForEachType<RuleDefKinds>([&]<typename K>(std::type_identity<K>) {
    // " <label>:" made once a kind, appended in one piece.
    static const std::string head = " " + std::string(RuleDefField<K>().label) + ":";
    out += head;
    if constexpr (std::is_same_v<K, ClusterRule>) {
      if (Cluster) {
        out += "{Name:";
        out += Cluster->Name;
        out += Describe(*Cluster);
        out += '}';
      } else {
        out += "<nil>";
      }
    } else {
      AppendNames(out, this->*RuleDefField<K>().member, [](const K& r) { return Describe(r); });
    }
  });
  out += '}';
}

std::string RuleDef::PlusString() const {
  std::string out;
  AppendPlusString(out);
  return out;
}

void PipelineDef::AppendPlusString(std::string& out) const {
  out += "{Workflow:";
  out += Workflow;
  out += " Source:";
  Source.AppendPlusString(out);
  out += " Rule:";
  Rule.AppendPlusString(out);
  out += " Filter:";
  out += Filter.PlusString();
  out += '}';
}

std::string PipelineDef::PlusString() const {
  std::string out;
  AppendPlusString(out);
  return out;
}

std::string TriggerNotificationDef::PlusString() const {
  std::string fields = "map[";
  for (const auto& [k, v] : CustomFields) {
    if (fields.size() > 4) fields += ' ';
    fields += k + ":" + v;
  }
  fields += "]";
  std::string headers = "map[";
  for (const auto& [k, v] : CustomHeaders) {
    if (headers.size() > 4) headers += ' ';
    headers += k + ":[redacted]";
  }
  headers += "]";
  std::string payload = "map[";
  for (const auto& [k, v] : Payload) {
    if (payload.size() > 4) payload += ' ';
    payload += k + ":...";
  }
  payload += "]";
  // Slack and webhook URLs carry their secret in the user part, path or query: the text shows
  // only where the notifications go.
  std::string endpoint = Endpoint;
  {
    const size_t scheme = endpoint.find("://");
    const size_t host_start = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t host_end = endpoint.find_first_of("/?#", host_start);
    std::string authority = endpoint.substr(
        host_start, host_end == std::string::npos ? std::string::npos : host_end - host_start);
    if (const size_t at = authority.rfind('@'); at != std::string::npos) {
      authority = "[redacted]@" + authority.substr(at + 1);
    }
    std::string rest = host_end == std::string::npos ? "" : endpoint.substr(host_end);
    if (rest.size() > 1) rest = "/[redacted]";
    endpoint = endpoint.substr(0, host_start) + authority + rest;
  }
  return "{Endpoint:" + endpoint + " SuppressionWindow:" + Dur(SuppressionWindow) +
         " SuppressionMode:" + std::to_string(static_cast<int>(SuppressionMode)) +
         " ContextLogSize:" + std::to_string(ContextLogSize) + " Title:" + Title +
         " CustomFields:" + fields + " Payload:" + payload + " Username:" + Username +
         " Password:" + (Password.empty() ? "" : "[redacted]") + " CustomHeaders:" + headers + "}";
}

std::string PipelineDef::Name() const { return Source.GroupID() + "-" + Rule.Name; }

std::string_view SuppressionModeText(SuppressionMode m) {
  return m == SuppressionMode::kGlobal ? "global" : "local";
}

std::optional<SuppressionMode> ParseSuppressionMode(std::string_view text) {
  if (text == "local") return SuppressionMode::kLocal;
  if (text == "global") return SuppressionMode::kGlobal;
  return std::nullopt;
}

std::string_view StatBeatTypeText(StatBeatType t) {
  switch (t) {
    case StatBeatType::kSystem:
      return "system";
    case StatBeatType::kContainer:
      return "container";
    case StatBeatType::kProcess:
      return "process";
  }
  return "unknown";
}

}  // namespace mv::records
