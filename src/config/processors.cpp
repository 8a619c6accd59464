/*
 * Checks decoded rules one by one and hands out the tables of fields that carry declarative rules
 * of their own. `Rule::validate` walks the rule kinds in a fixed order, runs the rules' own
 * `validate` and keeps the first failure, putting the kind and rule name in front except for the
 * cluster rule. Kinds that hold a `RuleCommons` reuse its checks through `validate` or
 * `AppendProblems`, apart from top-K rules, which test just the name and k. The checks are const
 * and leave the rules unchanged; the state they share is a few constant lookup tables.
 */
#include "config/processors.h"

#include <re2/re2.h>

#include <utility>

#include "base/sprintf.h"
#include "pkg/regexext/patterns.h"

namespace mv::config {

namespace {

// The map sorts its keys, so messages print a table in key order whatever the order given here:
// sum, min, max, avg comes out as avg, max, min, sum. `emplace` ignores a repeated key.
std::map<std::string, bool> Table(std::initializer_list<const char*> keys) {
  std::map<std::string, bool> out;
  for (const char* k : keys) out.emplace(k, true);
  return out;
}

// Built once when the package starts, with the threshold operators.
const std::map<std::string, bool> kStatNames =
    Table({"count", "avg", "sum", "min", "max", "p25", "p75", "p95", "p99", "stddev", "anomaly1",
           "anomaly2", "anomalymin"});
const std::map<std::string, bool> kSourceReducers = Table({"", "docker.per_image"});
// Matched by exact text: `sum` is accepted, `Sum` is refused.
const std::map<std::string, bool> kAggregateFns = Table({"sum", "min", "max", "avg"});

// A bad pattern does not throw: the object then has `ok()` false and the reason in `error()`, so
// callers must test `ok()` before they ask for its groups.
std::unique_ptr<RE2> Compile(const std::string& pattern) {
  return std::make_unique<RE2>(pattern, regexext::PatternOptions());
}

// A rule's error with the rule named, as `Rule::validate` reports it.
base::Error Named(std::string_view kind, const std::string& name, const base::Error& cause) {
  return base::Error(
      base::Sprintf("%s rule with name %q has an error: %s", kind, name, cause.message()));
}

}  // namespace

// The tables are filled during static initialisation, so static initialisers in other source files
// must not call these three accessors.
const std::map<std::string, bool>& StatNames() { return kStatNames; }
const std::map<std::string, bool>& SupportedSourceReducers() { return kSourceReducers; }
const std::map<std::string, bool>& SupportedAggregateFns() { return kAggregateFns; }

// An empty name comes back as a plain error, while other problems come back gathered.
// `AppendProblems` would put the name error in the gathered form too, so it is caught here first.
base::Status RuleCommons::validate() const {
  if (Name.empty()) return base::Fail(base::Sprintf("invalid name: %q", Name));
  base::MultiError errs;
  AppendProblems(errs);
  return errs.ErrorOrNil();
}

void RuleCommons::AppendProblems(base::MultiError& errs) const {
  // The messages below name the rule, so nothing more is looked at without a name. A caller that
  // gathers, such as `RegexRule::validate`, still goes on with its own checks.
  if (Name.empty()) {
    errs.Append(base::Error(base::Sprintf("invalid name: %q", Name)));
    return;
  }
  // The map iterates in key order, so the messages come in that order and not in the order the
  // user wrote the keys.
  for (const auto& [kind, value] : TriggerThresholds) {
    if (kind == kConsecutive) {
      if (value < 0) {
        errs.Append(base::Error(
            base::Sprintf("Rule: %s - %s should be >= 0. Found: %f", Name, kind, value)));
      }
    } else if (kind == kLowerLimitPercentage || kind == kUpperLimitPercentage ||
               kind == kAnomalyProbabilityPercentage) {
      // Both ends are allowed: 0 and 100 pass, -0.5 and 150 do not.
      if (value < 0 || value > 100) {
        errs.Append(base::Error(base::Sprintf("Rule: %s - %s should be between [0, 100]. Found: %f",
                                              Name, kind, value)));
      }
    } else if (kind == kMaxDuration || kind == kLowerLimitAbsolute || kind == kUpperLimitAbsolute ||
               kind == kLowerLimitPerInterval || kind == kUpperLimitPerInterval) {
      // Any value.
    } else {
      // Catches misspelt keys, such as `upper_limit` for `upper_limit_absolute`, which would
      // otherwise go unnoticed.
      errs.Append(base::Error(
          base::Sprintf("Rule: %s has unknown trigger threshold field %s", Name, kind)));
    }
  }
  // A negative interval or retention means nothing, and the multiple check below must never see
  // one: the smallest duration divided by -1ns overflows, which ends the process.
  if (Interval.count() < 0) {
    errs.Append(
        base::Error(base::Sprintf("Interval %v must not be negative in rule %s", Interval, Name)));
  }
  if (Retention.count() < 0) {
    errs.Append(base::Error(
        base::Sprintf("Retention %v must not be negative in rule %s", Retention, Name)));
  }
  // Leaves only after both tests, so a rule with a negative interval and a negative retention gets
  // both messages.
  if (Interval.count() < 0 || Retention.count() < 0) return;
  // Neither value is negative here and the default replaces 0, so the divisor below is at least
  // 1ns. With both keys left out the check is 3h % 1m, which is 0.
  const std::chrono::nanoseconds interval = Interval.count() == 0 ? kDefaultRuleInterval : Interval;
  const std::chrono::nanoseconds retention =
      Retention.count() == 0 ? kDefaultRuleRetention : Retention;
  // An interval of 7m against the default 3h leaves 180 - 25 * 7 = 5 minutes and is refused. A
  // retention shorter than the interval is refused too, since the remainder is then the whole
  // retention.
  if (retention % interval != std::chrono::nanoseconds(0)) {
    errs.Append(
        base::Error(base::Sprintf("Interval %v must be exact multiplier of retention %v in rule %s",
                                  interval, retention, Name)));
  }
}

// Gathers the shared problems together with its own, unlike the ratio, trace, aggregate and
// stat-anomaly rules, which stop at a failed shared check.
base::Status RegexRule::validate() const {
  base::MultiError errs;
  Commons.AppendProblems(errs);
  // A limit of 100 passes and 101 is refused. The message spells the number out, so it has to be
  // changed together with the constant.
  if (DimensionNumberLimit > kMaxDimensionNumberLimit) {
    errs.Append(base::Error(
        base::Sprintf("dimension_number_limit %d is greater than maximum allowed limit 100",
                      DimensionNumberLimit)));
  }
  auto re = Compile(Pattern);
  // The checks below need the compiled groups, so a pattern that fails to compile ends here with
  // the problems gathered so far.
  if (!re->ok()) {
    errs.Append(base::Error(base::Sprintf("invalid regexp pattern %v", re->error())));
    return errs.ErrorOrNil();
  }
  // Holds named groups only, keyed by group number. The reference points into `re`, which must
  // outlive its use.
  const std::map<int, std::string>& names = re->CapturingGroupNames();
  if (Dimensions.empty()) {
    // RE2 numbers groups from 1; the message counts them from 0, and only the first may be
    // unnamed since it gives the rule's value.
    for (int group = 2; group <= re->NumberOfCapturingGroups(); ++group) {
      if (!names.contains(group)) {
        errs.Append(base::Error(base::Sprintf(
            "capture group %d in pattern is unnamed, only first group can be unnamed", group - 1)));
      }
    }
    // Stat names are checked only for rules without dimensions; with dimensions the list is not
    // read.
    for (const std::string& stat : EnabledStats) {
      if (!kStatNames.contains(stat)) {
        errs.Append(base::Error(base::Sprintf("invalid stat type %s", stat)));
      }
    }
  } else {
    const std::map<std::string, int>& groups = re->NamedCapturingGroups();
    // Problems follow the order of the list. Unnamed groups are not reported in this branch,
    // whatever their position.
    for (const std::string& dim : Dimensions) {
      if (dim.empty()) {
        errs.Append(base::Error("invalid dimension group name \"\""));
      } else if (!groups.contains(dim)) {
        errs.Append(base::Error(
            base::Sprintf("dimension %s does not have a corresponding named group in regex", dim)));
      }
    }
  }
  return errs.ErrorOrNil();
}

// The two patterns are not looked at here; `RuledFields` lists them as `isRegex`.
base::Status RatioRule::validate() const { return Commons.validate(); }

base::Status TraceRule::validate() const {
  if (auto st = Commons.validate(); !st) return st;
  // Compared as text, so two patterns that are both left out count as equal and fail.
  if (StartPattern == FinishPattern) {
    return base::Fail("the StartPattern must be different from the FinishPattern");
  }
  return base::Ok();
}

base::Status TopKRule::validate() const {
  // Repeats the name test because `Commons.validate()` would also apply the threshold and interval
  // checks.
  if (Commons.Name.empty()) return base::Fail(base::Sprintf("invalid name: %q", Commons.Name));
  if (K < 1 || K > kMaxTopK) {
    return base::Fail(
        base::Sprintf("invalid k value %d. It must be between 1 and %d", K, kMaxTopK));
  }
  return base::Ok();
}

// Has no `RuleCommons`, and its name is not checked. All the problems are gathered, in the order
// of the tests below.
base::Status ClusterRule::validate() const {
  base::MultiError errs;
  // The field starts at 0, so leaving the key out fails as well.
  if (LoadFrequency < std::chrono::seconds(30)) {
    errs.Append(base::Error(
        "invalid reporting_frequency parameter for cluster, it mustn't be less than 30s"));
  }
  if (TopLimit < 1) {
    errs.Append(base::Error(
        "invalid num_of_clusters parameter for cluster, it must be an integer larger than 0"));
  }
  if (SampleSize < 0) {
    errs.Append(
        base::Error("invalid samples_per_cluster parameter for cluster, it mustn't be negative"));
  }
  // 0 means not given and passes; any other value below a minute, such as 59s, is refused.
  if (Retention.count() != 0 && Retention < std::chrono::minutes(1)) {
    errs.Append(base::Error("invalid retention parameter for cluster, it mustn't be less than 1m"));
  }
  if (ThrottleLimitPerSecond < 0) {
    errs.Append(base::Error(
        "invalid throttle_limit_per_sec parameter for cluster, it must be greater than zero"));
  }
  return errs.ErrorOrNil();
}

base::Status SecurityRule::validate() const {
  base::MultiError errs;
  if (Name.empty()) errs.Append(base::Error(base::Sprintf("invalid name: %q", Name)));
  auto check_pattern = [&errs](std::string_view key, const std::string& pattern) {
    // An empty pattern compiles in RE2, so it has to be caught before `Compile` or it would pass
    // as a valid one.
    if (pattern.empty()) {
      errs.Append(base::Error(base::Sprintf("%s is required", key)));
      return;
    }
    if (auto re = Compile(pattern); !re->ok()) {
      errs.Append(base::Error(base::Sprintf("invalid regexp pattern %v", re->error())));
    }
  };
  check_pattern("pattern", Pattern);
  // The member `DetectionFilter` hides the type of the same name inside this class, hence the
  // `config::` prefix.
  const config::DetectionFilter& f = DetectionFilter;
  if (f.Field.empty()) errs.Append(base::Error("detection_filter.field is required"));
  check_pattern("detection_filter.match_pattern", f.MatchPattern);
  // 0 is also the starting value, so a key left out and a written 0 get the same message.
  if (f.Threshold == 0) errs.Append(base::Error("detection_filter.threshold is required"));
  if (f.Window.count() == 0) errs.Append(base::Error("detection_filter.window is required"));
  if (f.SignatureField.empty()) {
    errs.Append(base::Error("detection_filter.signature_field is required"));
  }
  return errs.ErrorOrNil();
}

base::Status AggregateRule::validate() const {
  // A failed shared check is returned alone; the problems below are gathered only once it passes.
  if (auto st = Commons.validate(); !st) return st;
  base::MultiError errs;
  if (MetricName.empty()) errs.Append(base::Error("Metric name must be non-empty"));
  for (const std::string& reducer : SourceReducers) {
    if (!kSourceReducers.contains(reducer)) {
      errs.Append(base::Error(base::Sprintf(
          "Source reducer %q is not supported. Supported ones: %v", reducer, kSourceReducers)));
    }
  }
  if (!kAggregateFns.contains(AggregateFn)) {
    errs.Append(base::Error(base::Sprintf(
        "Aggregate function %q is not supported. Supported ones: %v", AggregateFn, kAggregateFns)));
  }
  return errs.ErrorOrNil();
}

base::Status StatAnomalyRule::validate() const {
  if (auto st = Commons.validate(); !st) return st;
  base::MultiError errs;
  // The shared check has already run, so 7m fails there with the multiple message, while 2m, which
  // fits 90 times into 3h, gets as far as this one.
  if (Commons.Interval.count() != 0) {
    errs.Append(
        base::Error("Interval is not supported for anomaly rule because it takes snapshot of all "
                    "system/docker/k8s stats in the workflow every minute"));
  }
  if (MetricName.empty()) errs.Append(base::Error("Metric name must be non-empty"));
  return errs.ErrorOrNil();
}

base::Status Rule::validate() const {
  // The order the first failing rule is looked for in; the cluster rule comes last and its
  // error is returned as it is.
  using Order = base::TypeList<RegexRule, RatioRule, TraceRule, TopKRule, AggregateRule,
                               StatAnomalyRule, SecurityRule, config::ClusterRule>;
  // Compilation stops if the two lists differ, so a kind added to `RuleKinds` must also be placed
  // in `Order` above.
  static_assert(base::kSameTypes<Order, RuleKinds>, "every rule kind is validated");
  base::Status out = base::Ok();
  base::ForEachType<Order>([&]<typename K>(std::type_identity<K>) {
    ForEachRule<K>(*this, [&](const K& r) {
      // `ForEachRule` cannot be stopped early, so this skips the remaining rules of the kind and
      // keeps the first error from being overwritten.
      if (!out) return;
      base::Status st = r.validate();
      if (st) return;
      // The kind is known at compile time, so only one of the branches is built for each kind.
      if constexpr (std::is_same_v<K, config::ClusterRule>) {
        out = std::move(st);
      } else {
        out = base::Fail(Named(K::kKindName, NameOf(r), st.error()));
      }
    });
    return static_cast<bool>(out);
  });
  return out;
}

// ---- Ruled fields ---------------------------------------------------------------------------

RuledList<RegexRule> RegexRule::RuledFields() {
  // Static storage keeps the table alive after the call. The getters spell out their return type
  // because a lambda would otherwise return a copy of the string instead of a reference into the
  // rule.
  static const FieldRule<RegexRule> kFields[] = {
      {"RuleCommons.Name", "Name", "required",
       [](const RegexRule& r) -> const std::string& { return r.Commons.Name; }},
      {"Pattern", "Pattern", "isRegex,required",
       [](const RegexRule& r) -> const std::string& { return r.Pattern; }},
  };
  return {"RegexRules", kFields};
}

RuledList<RatioRule> RatioRule::RuledFields() {
  // The patterns are not marked `required`, so just the name has to be present.
  static const FieldRule<RatioRule> kFields[] = {
      {"RuleCommons.Name", "Name", "required",
       [](const RatioRule& r) -> const std::string& { return r.Commons.Name; }},
      {"SuccessPattern", "SuccessPattern", "isRegex",
       [](const RatioRule& r) -> const std::string& { return r.SuccessPattern; }},
      {"FailurePattern", "FailurePattern", "isRegex",
       [](const RatioRule& r) -> const std::string& { return r.FailurePattern; }},
  };
  return {"RatioRules", kFields};
}

RuledList<TraceRule> TraceRule::RuledFields() {
  static const FieldRule<TraceRule> kFields[] = {
      {"RuleCommons.Name", "Name", "required",
       [](const TraceRule& r) -> const std::string& { return r.Commons.Name; }},
      {"StartPattern", "StartPattern", "isRegex",
       [](const TraceRule& r) -> const std::string& { return r.StartPattern; }},
      {"FinishPattern", "FinishPattern", "isRegex",
       [](const TraceRule& r) -> const std::string& { return r.FinishPattern; }},
  };
  return {"TraceRules", kFields};
}

RuledList<TopKRule> TopKRule::RuledFields() {
  // `Pattern` lacks the `required` mark that the regex rule's pattern has.
  static const FieldRule<TopKRule> kFields[] = {
      {"RuleCommons.Name", "Name", "required",
       [](const TopKRule& r) -> const std::string& { return r.Commons.Name; }},
      {"Pattern", "Pattern", "isRegex",
       [](const TopKRule& r) -> const std::string& { return r.Pattern; }},
  };
  return {"TopKRules", kFields};
}

}  // namespace mv::config
