// The records of the document's "processors" section: every rule kind a workflow can name, with
// its keys as users write them, and the per-rule checks run when a document is validated.
//
// Rule names share one name space across all kinds. Each `validate` returns success when the rule
// is sound, else one error (a gathered error where several problems are collected).
//
// Plain values, safe to read from several threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/type_list.h"
#include "config/anomaly_settings.h"
#include "config/checks.h"

namespace mv::config {

// The keys allowed in "trigger_thresholds".
using TriggerThresholdKind = std::string;
inline constexpr std::string_view kAnomalyProbabilityPercentage = "anomaly_probability_percentage";
inline constexpr std::string_view kUpperLimitPerInterval = "upper_limit_per_interval";
inline constexpr std::string_view kLowerLimitPerInterval = "lower_limit_per_interval";
inline constexpr std::string_view kMaxDuration = "max_duration";
inline constexpr std::string_view kConsecutive = "consecutive";
inline constexpr std::string_view kUpperLimitPercentage = "upper_limit_percentage";
inline constexpr std::string_view kLowerLimitPercentage = "lower_limit_percentage";
inline constexpr std::string_view kUpperLimitAbsolute = "upper_limit_absolute";
inline constexpr std::string_view kLowerLimitAbsolute = "lower_limit_absolute";

// What the checks take for an interval or retention of 0 (the engine's defaults).
inline constexpr std::chrono::nanoseconds kDefaultRuleInterval = std::chrono::minutes(1);
inline constexpr std::chrono::nanoseconds kDefaultRuleRetention = std::chrono::hours(3);
inline constexpr int64_t kMaxDimensionNumberLimit = 100;
inline constexpr int64_t kMaxTopK = 100000;

// The stat names accepted in "enabled_stats".
const std::map<std::string, bool>& StatNames();
// The allowed "source_reducers" entries and "aggregation" values, as tables whose text form
// ("map[avg:true max:true ...]") the messages show.
const std::map<std::string, bool>& SupportedSourceReducers();
const std::map<std::string, bool>& SupportedAggregateFns();

// Kept inline in regex, ratio, trace, top-K, aggregate and stat-anomaly rules.
struct RuleCommons {
  static constexpr std::string_view kTypeName = "config.RuleCommons";
  std::string Name;
  std::string Description;
  std::map<TriggerThresholdKind, double> TriggerThresholds;
  std::chrono::nanoseconds Interval{0};   // 0: the engine's default
  std::chrono::nanoseconds Retention{0};  // 0: the engine's default

  // Problems of the name, the trigger thresholds and the interval/retention pair; an empty name
  // is reported alone.
  base::Status validate() const;
  // The same problems appended one by one to `errs`, for rules that gather them with their own.
  void AppendProblems(base::MultiError& errs) const;

  template <typename V>
  void Visit(V& v) {
    v.Field("name", Name);
    v.Field("description", Description);
    v.Field("trigger_thresholds", TriggerThresholds);
    v.Field("interval", Interval);
    v.Field("retention", Retention);
  }
  friend bool operator==(const RuleCommons&, const RuleCommons&) = default;
};

struct RegexRule {
  static constexpr std::string_view kTypeName = "config.RegexRule";
  static constexpr std::string_view kKindName = "regex";
  static constexpr std::string_view kKey = "regexes";  // its key in "processors"
  RuleCommons Commons;
  std::string Pattern;  // named groups give numeric values or dimensions
  std::vector<std::string> Dimensions;
  int64_t DimensionNumberLimit = 0;
  std::vector<std::string> EnabledStats;
  config::AnomalySettings AnomalySettings;  // absent values fall back to the agent's

  base::Status validate() const;
  // Its fields with rules of their own ("required", "isRegex"), checked before any `validate`.
  static RuledList<RegexRule> RuledFields();

  template <typename V>
  void Visit(V& v) {
    v.Inline(Commons);
    v.Field("pattern", Pattern);
    v.Field("dimensions", Dimensions);
    v.Field("dimension_number_limit", DimensionNumberLimit);
    v.Field("enabled_stats", EnabledStats);
    v.Inline(AnomalySettings);
  }
  friend bool operator==(const RegexRule&, const RegexRule&) = default;
};

struct RatioRule {
  static constexpr std::string_view kTypeName = "config.RatioRule";
  static constexpr std::string_view kKindName = "ratio";
  static constexpr std::string_view kKey = "ratios";  // its key in "processors"
  RuleCommons Commons;
  std::string SuccessPattern;
  std::string FailurePattern;

  base::Status validate() const;
  // Its fields with rules of their own ("required", "isRegex"), checked before any `validate`.
  static RuledList<RatioRule> RuledFields();

  template <typename V>
  void Visit(V& v) {
    v.Inline(Commons);
    v.Field("success_pattern", SuccessPattern);
    v.Field("failure_pattern", FailurePattern);
  }
  friend bool operator==(const RatioRule&, const RatioRule&) = default;
};

struct TraceRule {
  static constexpr std::string_view kTypeName = "config.TraceRule";
  static constexpr std::string_view kKindName = "trace";
  static constexpr std::string_view kKey = "traces";  // its key in "processors"
  RuleCommons Commons;
  std::string StartPattern;
  std::string FinishPattern;

  base::Status validate() const;
  // Its fields with rules of their own ("required", "isRegex"), checked before any `validate`.
  static RuledList<TraceRule> RuledFields();

  template <typename V>
  void Visit(V& v) {
    v.Inline(Commons);
    v.Field("start_pattern", StartPattern);
    v.Field("finish_pattern", FinishPattern);
  }
  friend bool operator==(const TraceRule&, const TraceRule&) = default;
};

struct TopKRule {
  static constexpr std::string_view kTypeName = "config.TopKRule";
  static constexpr std::string_view kKindName = "top K";
  static constexpr std::string_view kKey = "top_ks";  // its key in "processors"
  RuleCommons Commons;
  std::string Pattern;  // its groups make the counted key
  int64_t K = 0;
  int64_t LowerLimit = 0;
  std::string Separator;  // "," when empty

  // Only the name and "k": the shared checks do not apply to top-K rules.
  base::Status validate() const;
  // Its fields with rules of their own ("required", "isRegex"), checked before any `validate`.
  static RuledList<TopKRule> RuledFields();

  template <typename V>
  void Visit(V& v) {
    v.Inline(Commons);
    v.Field("pattern", Pattern);
    v.Field("k", K);
    v.Field("lower_limit", LowerLimit);
    v.Field("separator", Separator);
  }
  friend bool operator==(const TopKRule&, const TopKRule&) = default;
};

// The one pattern-clustering rule of a document.
struct ClusterRule {
  static constexpr std::string_view kTypeName = "config.ClusterRule";
  static constexpr std::string_view kKindName = "cluster";
  static constexpr std::string_view kKey = "cluster";  // its key in "processors"
  std::string Name;
  int64_t TopLimit = 0;
  int64_t SampleSize = 0;
  std::chrono::nanoseconds LoadFrequency{0};
  std::chrono::nanoseconds Retention{0};
  bool CPUFriendly = false;
  int64_t ThrottleLimitPerSecond = 0;

  base::Status validate() const;
  // None of its fields has rules of its own: `validate` checks them all.
  static RuledList<ClusterRule> RuledFields() { return {}; }

  template <typename V>
  void Visit(V& v) {
    v.Field("name", Name);
    v.Field("num_of_clusters", TopLimit);
    v.Field("samples_per_cluster", SampleSize);
    v.Field("reporting_frequency", LoadFrequency);
    v.Field("retention", Retention);
    v.Field("cpu_friendly", CPUFriendly);
    v.Field("throttle_limit_per_sec", ThrottleLimitPerSecond);
  }
  friend bool operator==(const ClusterRule&, const ClusterRule&) = default;
};

struct DetectionFilter {
  static constexpr std::string_view kTypeName = "config.DetectionFilter";
  std::string Field;         // the captured field that is tested
  std::string MatchPattern;  // a value matching it marks the line as offending
  int64_t Threshold = 0;
  std::chrono::nanoseconds Window{0};
  std::string SignatureField;  // the captured field that names the offender

  template <typename V>
  void Visit(V& v) {
    v.Field("field", Field);
    v.Field("match_pattern", MatchPattern);
    v.Field("threshold", Threshold);
    v.Field("window", Window);
    v.Field("signature_field", SignatureField);
  }
  friend bool operator==(const DetectionFilter&, const DetectionFilter&) = default;
};

struct SecurityRule {
  static constexpr std::string_view kTypeName = "config.SecurityRule";
  static constexpr std::string_view kKindName = "security";
  static constexpr std::string_view kKey = "security";  // its key in "processors"
  std::string Name;
  std::string Pattern;
  config::DetectionFilter DetectionFilter;

  // A security rule is held to the checks the other rules get from their keys: a name, a
  // pattern and a detection filter whose patterns compile and whose fields are given. Refusing
  // them here keeps a bad pattern from turning into an absent one when the rule is built.
  base::Status validate() const;
  // None of its fields has rules of its own: `validate` checks them all.
  static RuledList<SecurityRule> RuledFields() { return {}; }

  template <typename V>
  void Visit(V& v) {
    v.Field("name", Name);
    v.Field("pattern", Pattern);
    v.Field("detection_filter", DetectionFilter);
  }
  friend bool operator==(const SecurityRule&, const SecurityRule&) = default;
};

struct AggregateRule {
  static constexpr std::string_view kTypeName = "config.AggregateRule";
  static constexpr std::string_view kKindName = "aggregator";
  static constexpr std::string_view kKey = "heavy_aggregators";  // its key in "processors"
  RuleCommons Commons;
  std::string MetricName;
  std::vector<std::string> SourceReducers;
  std::string AggregateFn;
  std::chrono::nanoseconds Offset{0};
  bool EnableAnomalies = false;

  base::Status validate() const;
  // None of its fields has rules of its own: `validate` checks them all.
  static RuledList<AggregateRule> RuledFields() { return {}; }

  template <typename V>
  void Visit(V& v) {
    v.Inline(Commons);
    v.Field("metric_name", MetricName);
    v.Field("source_reducers", SourceReducers);
    v.Field("aggregation", AggregateFn);
    v.Field("offset", Offset);
    v.Field("enable_anomalies", EnableAnomalies);
  }
  friend bool operator==(const AggregateRule&, const AggregateRule&) = default;
};

struct StatAnomalyRule {
  static constexpr std::string_view kTypeName = "config.StatAnomalyRule";
  static constexpr std::string_view kKindName = "anomaly";
  static constexpr std::string_view kKey = "anomaly_detectors";  // its key in "processors"
  RuleCommons Commons;                                           // its interval must stay 0
  std::string MetricName;
  config::AnomalySettings AnomalySettings;

  base::Status validate() const;
  // None of its fields has rules of its own: `validate` checks them all.
  static RuledList<StatAnomalyRule> RuledFields() { return {}; }

  template <typename V>
  void Visit(V& v) {
    v.Inline(Commons);
    v.Field("metric_name", MetricName);
    v.Inline(AnomalySettings);
  }
  friend bool operator==(const StatAnomalyRule&, const StatAnomalyRule&) = default;
};

// The value of "processors".
struct Rule {
  static constexpr std::string_view kTypeName = "config.Rule";
  std::string Description;
  std::vector<RegexRule> RegexRules;
  std::vector<RatioRule> RatioRules;
  std::vector<TraceRule> TraceRules;
  std::vector<TopKRule> TopKRules;
  std::optional<config::ClusterRule> ClusterRule;
  std::vector<SecurityRule> SecurityRules;
  std::vector<AggregateRule> HeavyAggregateRules;
  std::vector<StatAnomalyRule> StatAnomalyRules;

  // The first failing rule's error, named by its kind and name, in the order regex, ratio,
  // trace, top-K, aggregate, stat-anomaly, security, then the cluster rule (returned as it is).
  base::Status validate() const;

  // "description", then each kind of `RuleKinds` under its `kKey` (defined below the list).
  template <typename V>
  void Visit(V& v);

  friend bool operator==(const Rule&, const Rule&) = default;
};

// Every rule kind of "processors", in the order of its keys. Code that handles each kind visits
// this list, or an order of its own checked against it with `base::kSameTypes`, so that a kind
// added here fails to compile wherever it is not handled. Each kind has a `kKindName`, the word
// that messages name its rules by, and a `kKey`, its key in "processors" (`Rule::Visit` reads
// every kind under it, in this order).
using RuleKinds = base::TypeList<RegexRule, RatioRule, TraceRule, TopKRule, ClusterRule,
                                 SecurityRule, AggregateRule, StatAnomalyRule>;

// The field of `Rule` that holds the rules of a kind; nothing for other types, so that a kind
// without a field fails to compile where its rules are asked for.
template <typename K>
constexpr auto RuleField() {
  if constexpr (std::is_same_v<K, RegexRule>) return &Rule::RegexRules;
  if constexpr (std::is_same_v<K, RatioRule>) return &Rule::RatioRules;
  if constexpr (std::is_same_v<K, TraceRule>) return &Rule::TraceRules;
  if constexpr (std::is_same_v<K, TopKRule>) return &Rule::TopKRules;
  if constexpr (std::is_same_v<K, ClusterRule>) return &Rule::ClusterRule;
  if constexpr (std::is_same_v<K, SecurityRule>) return &Rule::SecurityRules;
  if constexpr (std::is_same_v<K, AggregateRule>) return &Rule::HeavyAggregateRules;
  if constexpr (std::is_same_v<K, StatAnomalyRule>) return &Rule::StatAnomalyRules;
}

template <typename V>
void Rule::Visit(V& v) {
  v.Field("description", Description);
  base::ForEachType<RuleKinds>(
      [&]<typename K>(std::type_identity<K>) { v.Field(K::kKey, this->*RuleField<K>()); });
}

// Calls `f(rule)` for each rule of kind K of `rules` in document order (the cluster rule when
// there is one). `rules` may be const or not.
template <typename K, typename R, typename F>
requires std::is_same_v<std::remove_const_t<R>, Rule>
void ForEachRule(R& rules, F&& f) {
  auto& field = rules.*RuleField<K>();
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field)>, std::optional<K>>) {
    if (field) f(*field);
  } else {
    for (auto& r : field) f(r);
  }
}

// The name of a rule of any kind.
template <typename K>
const std::string& NameOf(const K& rule) {
  if constexpr (requires { rule.Commons.Name; }) {
    return rule.Commons.Name;
  } else {
    return rule.Name;
  }
}

}  // namespace mv::config
