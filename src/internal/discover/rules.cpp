/*
 * Converts the rules a workflow names into a single rule definition ready for the processors.
 * `fromRuleMapToRuleDefs` takes each processor name in turn, walks the rule kinds in a fixed
 * order, collects the rules of that name and sends them through `Converted`, which picks the
 * converter for the kind at compile time. The converters compile patterns, clamp integers and fill
 * in defaults with the small helpers at the top. The first pattern that does not compile ends the
 * whole conversion, and what was built so far is dropped. `DefOf` and the static assertions tie
 * the document's kinds to those of the rule set, so a mismatch stops the build.
 */
#include "internal/discover/rules.h"

#include <re2/re2.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "base/sprintf.h"
#include "base/type_list.h"
#include "pkg/regexext/patterns.h"

namespace mv::discover {
namespace {

// Which optional limits a rule kind reads from its trigger thresholds; "consecutive" is read by
// every kind that has a threshold.
enum Limits : unsigned {
  // One bit per limit, so that a converter can combine them with `|` and `ToRuleThreshold` can
  // test each with `&`.
  kAnomalyScore = 1u << 0,
  kMaxDuration = 1u << 1,
  kUpperPerInterval = 1u << 2,
  kLowerPerInterval = 1u << 3,
};
// 1 | 4 | 8 = 13, which is every flag but `kMaxDuration` (2). Ratio, regex and anomaly rules use
// this set; trace rules pass `kMaxDuration` alone.
constexpr unsigned kCountLimits = kAnomalyScore | kUpperPerInterval | kLowerPerInterval;

// A missing key gives an empty optional, which keeps "not configured" apart from a configured
// limit of 0.
std::optional<double> Lookup(const std::map<config::TriggerThresholdKind, double>& thresholds,
                             std::string_view key) {
  auto it = thresholds.find(std::string(key));
  if (it == thresholds.end()) return std::nullopt;
  return it->second;
}

// Truncation toward zero, saturating: a value past the range of int (or NaN) would otherwise be
// undefined behaviour, and validation only refuses negative counts.
int TruncateToInt(double v) {
  // This test has to come first: both comparisons below are false for NaN, which would then reach
  // the cast. Otherwise 2.9 becomes 2, -2.9 becomes -2 and 1e12 becomes `INT_MAX`.
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(v);
}

// The document's 64-bit integers in the records' int fields; out-of-range values saturate
// instead of wrapping into small, plausible-looking numbers.
int Narrow(int64_t v) {
  // With a 32-bit int, 4294967297 (2^32 + 1) would wrap to 1; here it becomes 2147483647.
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// `reads` holds the `Limits` bits of the calling kind. A threshold whose bit is not set is skipped
// without an error even if the map contains it, and a limit that is read but absent stays empty.
records::RuleThreshold ToRuleThreshold(
    const std::map<config::TriggerThresholdKind, double>& thresholds, unsigned reads) {
  records::RuleThreshold t;
  if (reads & kAnomalyScore) {
    t.AnomalyScoreLimit = Lookup(thresholds, config::kAnomalyProbabilityPercentage);
  }
  if (reads & kMaxDuration) t.MaxDuration = Lookup(thresholds, config::kMaxDuration);
  if (reads & kUpperPerInterval) {
    t.IntervalUpperLimit = Lookup(thresholds, config::kUpperLimitPerInterval);
  }
  if (reads & kLowerPerInterval) {
    t.IntervalLowerLimit = Lookup(thresholds, config::kLowerLimitPerInterval);
  }
  // The condition tests presence, not value, so a configured 0 is stored. A fraction is cut off
  // (2.7 gives 2), and without the key the field keeps the record's own default.
  if (auto c = Lookup(thresholds, config::kConsecutive)) t.ConsecutiveLimit = TruncateToInt(*c);
  return t;
}

// The rule's own anomaly settings, each absent one taken from the agent-wide `defaults`.
records::AnomalySettings ToAnomalySettings(const config::AnomalySettings& s,
                                           const records::AnomalySettings& defaults) {
  records::AnomalySettings out;
  // `value_or` falls back only when the setting is absent. An explicit false or 0 in the rule
  // wins, so `SkipEmptyIntervals` = false holds against a default of true.
  out.AnomalyConfidencePeriod =
      s.AnomalyConfidencePeriod.value_or(defaults.AnomalyConfidencePeriod);
  out.AnomalyTolerance = s.AnomalyTolerance.value_or(defaults.AnomalyTolerance);
  out.SkipEmptyIntervals = s.SkipEmptyIntervals.value_or(defaults.SkipEmptyIntervals);
  out.AnomalyCoefficient = s.AnomalyCoefficient.value_or(defaults.AnomalyCoefficient);
  return out;
}

// A rule's pattern, or an error that names the rule, the key and the pattern.
base::Result<records::Pattern> RulePattern(std::string_view kind, const std::string& name,
                                           std::string_view key, const std::string& pattern) {
  auto p = compileRegex(pattern);
  if (!p) {
    return base::Fail(base::Sprintf("%s rule %q has an invalid %s %q: %s", kind, name, key, pattern,
                                    p.error().message()));
  }
  return *p;
}

// Adds behind what `to` already holds, which lets several processor names fill the same list. The
// elements of `from` are moved from and should not be read afterwards.
template <typename T>
void AppendAll(std::vector<T>& to, std::vector<T>&& from) {
  for (auto& x : from) to.push_back(std::move(x));
}

}  // namespace

base::Result<records::Pattern> compileRegex(std::string_view pattern) {
  auto re = std::make_shared<const RE2>(std::string(pattern), regexext::PatternOptions());
  // RE2 does not throw on a bad pattern; it builds an object that is not ok. Without this check an
  // unusable regex would be passed on as a valid `Pattern`.
  if (!re->ok()) return base::Fail(re->error());
  return records::Pattern(std::move(re));
}

records::Pattern parseRegex(std::string_view pattern) {
  auto p = compileRegex(pattern);
  return p ? *p : nullptr;
}

// An empty input gives an empty list, not an error. On a failure the records already converted are
// dropped with `out`, so a caller gets either all the rules or none.
base::Result<std::vector<records::TraceRule>> fromTraceToTraceDef(
    const std::vector<config::TraceRule>& rules) {
  std::vector<records::TraceRule> out;
  out.reserve(rules.size());
  for (const auto& r : rules) {
    records::TraceRule d;
    d.Name = r.Commons.Name;
    auto start = RulePattern(config::TraceRule::kKindName, d.Name, "start_pattern", r.StartPattern);
    if (!start) return base::Fail(start.error());
    auto finish =
        RulePattern(config::TraceRule::kKindName, d.Name, "finish_pattern", r.FinishPattern);
    if (!finish) return base::Fail(finish.error());
    d.Start = *start;
    d.Finish = *finish;
    // Of the optional limits, only the maximum duration is read for traces, along with the
    // consecutive count.
    d.Threshold = ToRuleThreshold(r.Commons.TriggerThresholds, kMaxDuration);
    d.Interval = r.Commons.Interval;
    d.Retention = r.Commons.Retention;
    out.push_back(std::move(d));
  }
  return out;
}

base::Result<std::vector<records::RatioRule>> fromRatioToRatioDef(
    const std::vector<config::RatioRule>& rules) {
  std::vector<records::RatioRule> out;
  out.reserve(rules.size());
  for (const auto& r : rules) {
    records::RatioRule d;
    d.Name = r.Commons.Name;
    // The success pattern is checked first, so when both patterns are bad the error names only
    // `success_pattern`.
    auto success =
        RulePattern(config::RatioRule::kKindName, d.Name, "success_pattern", r.SuccessPattern);
    if (!success) return base::Fail(success.error());
    auto failure =
        RulePattern(config::RatioRule::kKindName, d.Name, "failure_pattern", r.FailurePattern);
    if (!failure) return base::Fail(failure.error());
    d.SuccessPattern = *success;
    d.FailurePattern = *failure;
    d.Threshold = ToRuleThreshold(r.Commons.TriggerThresholds, kCountLimits);
    d.Interval = r.Commons.Interval;
    d.Retention = r.Commons.Retention;
    out.push_back(std::move(d));
  }
  return out;
}

base::Result<std::vector<records::RegexRule>> fromRegexToRegexDef(
    const std::vector<config::RegexRule>& rules, const records::AnomalySettings& defaults) {
  std::vector<records::RegexRule> out;
  out.reserve(rules.size());
  for (const auto& r : rules) {
    records::RegexRule d;
    // The record inherits its anomaly settings, and the cast assigns just that base part of `d`.
    // The remaining fields are filled in one by one below.
    static_cast<records::AnomalySettings&>(d) = ToAnomalySettings(r.AnomalySettings, defaults);
    d.Name = r.Commons.Name;
    auto pattern = RulePattern(config::RegexRule::kKindName, d.Name, "pattern", r.Pattern);
    if (!pattern) return base::Fail(pattern.error());
    d.Pattern = *pattern;
    d.Threshold = ToRuleThreshold(r.Commons.TriggerThresholds, kCountLimits);
    d.Dimensions = r.Dimensions;
    d.DimensionNumberLimit = Narrow(r.DimensionNumberLimit);
    d.Interval = r.Commons.Interval;
    d.Retention = r.Commons.Retention;
    d.EnabledStats = r.EnabledStats;
    out.push_back(std::move(d));
  }
  return out;
}

base::Result<std::vector<records::SecurityRule>> fromSecuritySecurityDef(
    const std::vector<config::SecurityRule>& rules) {
  std::vector<records::SecurityRule> out;
  out.reserve(rules.size());
  for (const auto& r : rules) {
    records::SecurityRule d;
    d.Name = r.Name;
    auto pattern = RulePattern(config::SecurityRule::kKindName, d.Name, "pattern", r.Pattern);
    if (!pattern) return base::Fail(pattern.error());
    // Compiled even when the filter leaves it empty. The empty text is a valid pattern that
    // matches everything, so a converted rule always has a match pattern to run.
    auto match = RulePattern(config::SecurityRule::kKindName, d.Name, "match_pattern",
                             r.DetectionFilter.MatchPattern);
    if (!match) return base::Fail(match.error());
    d.Pattern = *pattern;
    d.DetectionFilter.Field = r.DetectionFilter.Field;
    d.DetectionFilter.MatchPattern = *match;
    // Clamped like the other 64-bit counts, so a huge threshold stays huge instead of wrapping to
    // a small one that would be reached early.
    d.DetectionFilter.Threshold = Narrow(r.DetectionFilter.Threshold);
    d.DetectionFilter.Window = r.DetectionFilter.Window;
    d.DetectionFilter.SignatureField = r.DetectionFilter.SignatureField;
    out.push_back(std::move(d));
  }
  return out;
}

// From the common settings only the name and the interval are carried over.
base::Result<std::vector<records::TopKRule>> fromTopKToTopKDef(
    const std::vector<config::TopKRule>& rules) {
  std::vector<records::TopKRule> out;
  out.reserve(rules.size());
  for (const auto& r : rules) {
    records::TopKRule d;
    d.Name = r.Commons.Name;
    auto pattern = RulePattern(config::TopKRule::kKindName, d.Name, "pattern", r.Pattern);
    if (!pattern) return base::Fail(pattern.error());
    d.Pattern = *pattern;
    d.K = Narrow(r.K);
    d.LowerLimit = r.LowerLimit;
    d.Separator = r.Separator;
    d.Interval = r.Commons.Interval;
    out.push_back(std::move(d));
  }
  return out;
}

// There is no pattern to compile, so this cannot fail and returns a plain list; `Converted` wraps
// it in a result to match the other kinds.
std::vector<records::AggregateRule> fromAggregateToAggregateDef(
    const std::vector<config::AggregateRule>& rules) {
  std::vector<records::AggregateRule> out;
  out.reserve(rules.size());
  for (const auto& r : rules) {
    records::AggregateRule d;
    d.Name = r.Commons.Name;
    d.Interval = r.Commons.Interval;
    d.Retention = r.Commons.Retention;
    d.Offset = r.Offset;
    d.MetricName = r.MetricName;
    d.SourceReducers = r.SourceReducers;
    d.AggregateFn = r.AggregateFn;
    d.EnableAnomalies = r.EnableAnomalies;
    out.push_back(std::move(d));
  }
  return out;
}

// Has no pattern either, but needs `defaults` for the settings a rule leaves out, and reads the
// same limits as the ratio and regex rules.
std::vector<records::StatAnomalyRule> fromAnomalyRuleToAnomalyRuleDef(
    const std::vector<config::StatAnomalyRule>& rules, const records::AnomalySettings& defaults) {
  std::vector<records::StatAnomalyRule> out;
  out.reserve(rules.size());
  for (const auto& r : rules) {
    records::StatAnomalyRule d;
    static_cast<records::AnomalySettings&>(d) = ToAnomalySettings(r.AnomalySettings, defaults);
    d.Name = r.Commons.Name;
    d.Retention = r.Commons.Retention;
    d.MetricName = r.MetricName;
    d.Threshold = ToRuleThreshold(r.Commons.TriggerThresholds, kCountLimits);
    out.push_back(std::move(d));
  }
  return out;
}

records::ClusterRule fromClusterToClusterDef(const config::ClusterRule& rule) {
  records::ClusterRule d;
  d.Name = rule.Name;
  d.TopLimit = Narrow(rule.TopLimit);
  d.SampleSize = Narrow(rule.SampleSize);
  d.LoadFrequency = rule.LoadFrequency;
  d.Retention = rule.Retention;
  d.CPUFriendly = rule.CPUFriendly;
  d.ThrottleLimitPerSecond = Narrow(rule.ThrottleLimitPerSecond);
  // A throttle of 0 becomes 200 for a rule that is not CPU-friendly and stays 0 for one that is;
  // 50 stays 50 in both cases. The test runs on the clamped value, so 4294967296 counts as
  // `INT_MAX`, where wrapping would have made it 0 and then 200.
  if (!d.CPUFriendly && d.ThrottleLimitPerSecond == 0) {
    d.ThrottleLimitPerSecond = kDefaultClusterThrottlePerSecond;
  }
  return d;
}

namespace {

// The converter of each kind but the cluster rule, over the rules of one kind; nothing for
// another type, so that a kind without a converter fails to compile where it is converted.
template <typename K>
auto Converted(const std::vector<K>& rules, const records::AnomalySettings& defaults) {
  // In each instantiation only the matching branch is kept, so the `auto` return type is that
  // converter's own result type. Plain `if` statements would leave conflicting return types.
  if constexpr (std::is_same_v<K, config::TraceRule>) return fromTraceToTraceDef(rules);
  if constexpr (std::is_same_v<K, config::RatioRule>) return fromRatioToRatioDef(rules);
  if constexpr (std::is_same_v<K, config::RegexRule>) return fromRegexToRegexDef(rules, defaults);
  if constexpr (std::is_same_v<K, config::SecurityRule>) return fromSecuritySecurityDef(rules);
  if constexpr (std::is_same_v<K, config::TopKRule>) return fromTopKToTopKDef(rules);
  if constexpr (std::is_same_v<K, config::AggregateRule>) {
    // Wrapped as a result that is always a success, so that the caller can test and unpack every
    // kind in the same way.
    return base::Result<std::vector<records::AggregateRule>>(fromAggregateToAggregateDef(rules));
  }
  if constexpr (std::is_same_v<K, config::StatAnomalyRule>) {
    return base::Result<std::vector<records::StatAnomalyRule>>(
        fromAnomalyRuleToAnomalyRuleDef(rules, defaults));
  }
}

// The kind of the rule set that a kind of the document becomes.
template <typename K>
struct DefOf {
  using type = typename decltype(Converted(std::declval<const std::vector<K>&>(),
                                           {}))::value_type::value_type;
};
// The cluster rule is converted singly rather than as a list, so `Converted` returns void for it
// and the general template could not name a type. The type comes from its own converter instead.
template <>
struct DefOf<config::ClusterRule> {
  using type = decltype(fromClusterToClusterDef(std::declval<const config::ClusterRule&>()));
};
static_assert(base::kSameTypes<base::MapTypes<DefOf, config::RuleKinds>, records::RuleDefKinds>,
              "every rule kind of the document becomes one kind of the rule set");

}  // namespace

base::Result<std::vector<records::RuleDef>> fromRuleMapToRuleDefs(
    const config::WorkflowConfig& workflow, const config::Rule& rules,
    const records::AnomalySettings& anomaly_defaults) {
  // The cluster rule first: when its name matches, no list is searched.
  using Order = base::TypeList<config::ClusterRule, config::TraceRule, config::RatioRule,
                               config::RegexRule, config::SecurityRule, config::TopKRule,
                               config::AggregateRule, config::StatAnomalyRule>;
  // `Order` is spelled out because the walk depends on it; this check makes a kind added to the
  // document's list but not here a build error.
  static_assert(base::kSameTypes<Order, config::RuleKinds>, "every rule kind is converted");

  records::RuleDef def;
  def.Name = workflow.Name;
  // Each kind's converter sees one matching rule at a time, so every list of the definition is
  // ordered by the processor name's position first and the rule's document position second.
  for (const auto& name : workflow.Processors) {
    // The callback's return value only says whether to go on to the next kind, so an error has to
    // leave through this variable. It is reset for each processor name.
    base::Status failed = base::Ok();
    base::ForEachType<Order>([&]<typename K>(std::type_identity<K>) {
      if constexpr (std::is_same_v<K, config::ClusterRule>) {
        // Without a cluster rule, or with one of another name, the walk continues to the lists.
        if (!rules.ClusterRule || rules.ClusterRule->Name != name) return true;
        def.Cluster = std::make_shared<const records::ClusterRule>(
            fromClusterToClusterDef(*rules.ClusterRule));
        // Stops the walk for this name only; the outer loop still handles the names that follow.
        return false;
      } else {
        std::vector<K> matched;
        config::ForEachRule<K>(rules, [&](const K& r) {
          // Names need not be unique: every rule of this kind with the name is taken, in document
          // order. The rules are copied because the converters take a list of their own kind.
          if (config::NameOf(r) == name) matched.push_back(r);
        });
        // When nothing matched, the converter gets an empty list and returns one, so the append
        // below adds nothing.
        auto converted = Converted(matched, anomaly_defaults);
        if (!converted) {
          failed = base::Fail(converted.error());
          return false;
        }
        // The record type selects, through a pointer to member, which list of `def` to extend.
        // With processors {"b", "a"} and regex rules a, b, a in the document, the regex list ends
        // up as b, a, a. A name listed twice in the workflow adds its rules twice.
        AppendAll(def.*records::RuleDefField<typename DefOf<K>::type>().member,
                  std::move(*converted));
        // Going on after a match lets rules of several kinds share one name and all be picked up.
        return true;
      }
    });
    // Checked after each name, so later processors are not converted once one has failed, and the
    // partly filled `def` is not returned.
    if (!failed) return base::Fail(failed.error());
  }

  std::vector<records::RuleDef> out;
  // Added even when no processor name matched, so on success the caller finds one definition,
  // possibly with empty lists.
  out.push_back(std::move(def));
  return out;
}

}  // namespace mv::discover
