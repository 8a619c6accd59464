// The compiled form of a workflow's processing settings: rule sets, the
// rules of each processor kind, thresholds, filters, pipeline definitions and
// the notification settings.
//
// Built once by the configuration adaptor with every expression compiled and
// every optional anomaly setting filled in; plain values afterwards, copied
// where needed and never changed. Compiled patterns are shared read-only
// (RE2 is safe for concurrent matching).
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/type_list.h"
#include "records/enums.h"
#include "records/source.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace mv::records {

// A compiled regular expression; null when not configured.
using Pattern = std::shared_ptr<const re2::RE2>;
// The source text of a pattern, "<nil>" when absent.
std::string PatternText(const Pattern& p);

using Duration = std::chrono::nanoseconds;

// The trigger limits of one rule. Absent limits are not checked.
struct RuleThreshold {
  std::optional<double> AnomalyScoreLimit;
  std::optional<double> MaxDuration;
  std::optional<double> IntervalUpperLimit;
  std::optional<double> IntervalLowerLimit;
  int ConsecutiveLimit = 0;

  // "AnomalyScoreLimit: %.2f, IntervalUpperLimit: %.2f, IntervalLowerLimit: %.2f,
  // ConsecutiveLimit: %d, MaxDuration: %.2f", absent limits as -1.00.
  std::string String() const;
  friend bool operator==(const RuleThreshold&, const RuleThreshold&) = default;
};

struct AnomalySettings {
  Duration AnomalyConfidencePeriod{0};
  double AnomalyTolerance = 0;
  bool SkipEmptyIntervals = false;
  double AnomalyCoefficient = 0;
  friend bool operator==(const AnomalySettings&, const AnomalySettings&) = default;
};

struct RegexRule : AnomalySettings {
  std::string Name;
  records::Pattern Pattern;
  RuleThreshold Threshold;
  std::vector<std::string> Dimensions;
  int DimensionNumberLimit = 0;
  Duration Interval{0};
  Duration Retention{0};
  std::vector<std::string> EnabledStats;  // empty for the default set
};

struct RatioRule {
  std::string Name;
  Pattern SuccessPattern, FailurePattern;
  RuleThreshold Threshold;
  Duration Interval{0};
  Duration Retention{0};
};

struct TraceRule {
  std::string Name;
  Pattern Start, Finish;
  RuleThreshold Threshold;  // MaxDuration and ConsecutiveLimit only
  Duration Interval{0};
  Duration Retention{0};
};

struct TopKRule {
  std::string Name;
  records::Pattern Pattern;  // its named groups, joined by Separator, form the key
  int K = 0;
  int64_t LowerLimit = 0;
  std::string Separator;
  Duration Interval{0};
};

struct AggregateRule {
  std::string Name;
  Duration Interval{0}, Retention{0}, Offset{0};
  std::string MetricName;
  std::vector<std::string> SourceReducers;  // "" or "docker.per_image"
  std::string AggregateFn;                  // "sum", "min", "max" or "avg"
  bool EnableAnomalies = false;
};

struct StatAnomalyRule : AnomalySettings {
  std::string Name;
  Duration Retention{0};
  std::string MetricName;
  RuleThreshold Threshold;
};

struct ClusterRule {
  std::string Name;
  int TopLimit = 0;
  int SampleSize = 0;
  Duration LoadFrequency{0};
  Duration Retention{0};
  bool CPUFriendly = false;
  int ThrottleLimitPerSecond = 0;
};

struct DetectionFilter {
  std::string Field;
  Pattern MatchPattern;
  int Threshold = 0;
  Duration Window{0};
  std::string SignatureField;
};

struct SecurityRule {
  std::string Name;
  records::Pattern Pattern;
  records::DetectionFilter DetectionFilter;
};

// The processor set of one workflow.
struct RuleDef {
  std::string Name;
  std::vector<TraceRule> Traces;
  std::vector<RegexRule> Regexes;
  std::vector<RatioRule> Ratios;
  std::shared_ptr<const ClusterRule> Cluster;  // null when the workflow does not cluster
  std::vector<SecurityRule> Securities;
  std::vector<TopKRule> TopKs;
  std::vector<AggregateRule> Aggregates;
  std::vector<StatAnomalyRule> StatAnomalies;

  // The rule set with field names; each rule as its name and patterns.
  std::string PlusString() const;
  std::string String() const { return PlusString(); }
  // Appends the same text to `out`.
  void AppendPlusString(std::string& out) const;
};

// Every rule kind of a rule set, in the order of `RuleDef`'s fields. Code that handles each kind
// visits this list, or an order of its own checked against it with `base::kSameTypes`, so that a
// kind added here fails to compile wherever it is not handled.
using RuleDefKinds = base::TypeList<TraceRule, RegexRule, RatioRule, ClusterRule, SecurityRule,
                                    TopKRule, AggregateRule, StatAnomalyRule>;

// The field of `RuleDef` that holds the rules of a kind, and its name in the text form; nothing
// for other types, so that a kind without a field fails to compile where its rules are asked for.
template <typename M>
struct RuleDefMember {
  M member;
  std::string_view label;
};
template <typename K>
constexpr auto RuleDefField() {
  if constexpr (std::is_same_v<K, TraceRule>) return RuleDefMember{&RuleDef::Traces, "Traces"};
  if constexpr (std::is_same_v<K, RegexRule>) return RuleDefMember{&RuleDef::Regexes, "Regexes"};
  if constexpr (std::is_same_v<K, RatioRule>) return RuleDefMember{&RuleDef::Ratios, "Ratios"};
  if constexpr (std::is_same_v<K, ClusterRule>) return RuleDefMember{&RuleDef::Cluster, "Cluster"};
  if constexpr (std::is_same_v<K, SecurityRule>) {
    return RuleDefMember{&RuleDef::Securities, "Securities"};
  }
  if constexpr (std::is_same_v<K, TopKRule>) return RuleDefMember{&RuleDef::TopKs, "TopKs"};
  if constexpr (std::is_same_v<K, AggregateRule>) {
    return RuleDefMember{&RuleDef::Aggregates, "Aggregates"};
  }
  if constexpr (std::is_same_v<K, StatAnomalyRule>) {
    return RuleDefMember{&RuleDef::StatAnomalies, "StatAnomalies"};
  }
}

// Calls `f(rule)` for each rule of kind K of `def` in order (the cluster rule when there is one).
template <typename K, typename F>
void ForEachRule(const RuleDef& def, F&& f) {
  const auto& field = def.*RuleDefField<K>().member;
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field)>, std::vector<K>>) {
    for (const K& r : field) f(r);
  } else {
    if (field != nullptr) f(*field);
  }
}

// A metric threshold of the configuration's "thresholds".
struct ThresholdDef {
  std::string Name;
  std::string MetricName;  // exact statistic name, may be empty
  Pattern MetricNameRegex;
  std::string Operator;  // "==", ">", ">=", "<" or "<="
  double Value = 0;
  int ConsecutiveLimit = 0;
};

// A workflow filter.
struct FilterDef {
  std::string Name;
  FilterDefType Type;
  records::Pattern Pattern;         // "regex"
  records::Pattern TraceIDPattern;  // "buffered-trace"
  records::Pattern FailurePattern;  // "buffered-trace"
  double SuccessSampleRate = 0;
  Duration TraceDeadline{0};

  std::string String() const;
  std::string PlusString() const { return "{" + String() + "}"; }
};

// One source, one rule set and one filter under a workflow's name.
struct PipelineDef {
  std::string Workflow;
  SourceDef Source;
  RuleDef Rule;
  FilterDef Filter;

  // The source's group id, "-" and the rule set's name.
  std::string Name() const;
  // "{Workflow:... Source:{...} Rule:{...} Filter:{...}}", credentials redacted.
  std::string PlusString() const;
  std::string String() const { return PlusString(); }
  // Appends the same text to `out`, without a text of each part on the way.
  void AppendPlusString(std::string& out) const;
};

// A pipeline definition with the operation to apply to it.
struct PipelineOp : PipelineDef {
  std::string Operation;  // "Add", "Remove" or "Stop"

  const PipelineDef& Def() const { return *this; }
  std::string PlusString() const {
    return "{Operation:" + Operation + " PipelineDef:" + PipelineDef::PlusString() + "}";
  }
  std::string String() const { return PlusString(); }
};

// The settings of one alert notifier.
struct TriggerNotificationDef {
  std::string Endpoint;
  Duration SuppressionWindow{0};
  records::SuppressionMode SuppressionMode = SuppressionMode::kLocal;
  int ContextLogSize = 0;
  std::string Title;
  std::map<std::string, std::string> CustomFields;
  std::map<std::string, std::any> Payload;
  std::string Username;
  std::string Password;  // a credential: no text form shows it
  std::map<std::string, std::string> CustomHeaders;

  // Field names and values with the password and the header values (which
  // often carry tokens) redacted.
  std::string PlusString() const;
  std::string String() const { return PlusString(); }
};

// The values offered to title and field templates.
struct TriggerCustomTemplateData {
  std::string Tag, ConfigID, Host, MVAC, Source, SourceType, MetricName, Epoch;
};

}  // namespace mv::records
