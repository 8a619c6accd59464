/*
 * Checks how a workflow and the rule document turn into the rule definitions that the pipeline
 * runs on. The tests build config structs in memory, pass them through `fromRuleMapToRuleDefs`,
 * mostly by way of `Convert`, and compare the resulting lists, cluster pointer and compiled
 * patterns with literal values. The workflow's processor names select and order the rules, so a
 * rule set up in a test has an effect only if its name is also given to `WorkflowOf`. The tests
 * share no state, and the pattern compilers are also tried on their own.
 */
#include "internal/discover/rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <climits>
#include <string>
#include <vector>

#include "base/type_list.h"

namespace mv::discover {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::Optional;

// The order of `processors` matters to callers: converted rules come out in the order of these
// names, not in document order.
config::WorkflowConfig WorkflowOf(std::vector<std::string> processors) {
  config::WorkflowConfig w;
  w.Name = "wf";
  w.Processors = std::move(processors);
  return w;
}

// Sets only the name and the thresholds. A test that needs an interval or a retention writes it
// into `Commons` afterwards, and whatever it leaves out keeps the struct's default.
config::RuleCommons Commons(std::string name, std::map<std::string, double> thresholds = {}) {
  config::RuleCommons c;
  c.Name = std::move(name);
  c.TriggerThresholds = std::move(thresholds);
  return c;
}

// The default pattern "x" is a valid one, so tests about names, thresholds or anomaly settings
// convert without caring what the rule matches.
config::RegexRule Regex(std::string name, std::string pattern = "x",
                        std::map<std::string, double> thresholds = {}) {
  config::RegexRule r;
  r.Commons = Commons(std::move(name), std::move(thresholds));
  r.Pattern = std::move(pattern);
  return r;
}

// For conversions that are expected to succeed. A test that expects an error calls
// `fromRuleMapToRuleDefs` itself, since this helper records a failure for it.
records::RuleDef Convert(const config::WorkflowConfig& w, const config::Rule& rules,
                         const records::AnomalySettings& anomaly_defaults = {}) {
  auto defs = fromRuleMapToRuleDefs(w, rules, anomaly_defaults);
  // The streamed part is evaluated only when the expectation fails, so `error()` is not touched on
  // a result that holds a value.
  EXPECT_TRUE(defs.has_value()) << defs.error().message();
  // EXPECT does not end the function, so without this return the lines below would dereference a
  // result that holds an error. The caller gets an empty definition and fails its own size checks.
  if (!defs) return {};
  EXPECT_EQ(defs->size(), 1u);
  return defs->front();
}

// The two entry points differ in what they report: `parseRegex` reduces a broken pattern to a null
// pointer, while `compileRegex` keeps the reason as an error.
TEST(ParseRegexTest, CompilesOrGivesNone) {
  EXPECT_EQ(parseRegex("("), nullptr);
  EXPECT_EQ(parseRegex("a(?P<x"), nullptr);
  auto p = parseRegex("ERROR (?P<code>\\d+)");
  // ASSERT rather than EXPECT, because the next lines dereference the pointer.
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->pattern(), "ERROR (?P<code>\\d+)");
  EXPECT_TRUE(RE2::PartialMatch("ERROR 500", *p));
  // The empty pattern compiles, as validation lets it through, and matches every line.
  auto empty = parseRegex("");
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(RE2::PartialMatch("anything", *empty));

  auto err = compileRegex("(");
  ASSERT_FALSE(err.has_value());
  // The expected text is RE2's own wording for an unclosed group, so this shows that the library's
  // reason reaches the caller.
  EXPECT_THAT(err.error().message(), HasSubstr("missing )"));
}

// The document does hold rules here, but with no processor naming them none is picked. The result
// is still one definition carrying the workflow's name, not an empty list and not an error.
TEST(FromRuleMapToRuleDefsTest, EmptyProcessorsGiveOnlyTheName) {
  config::Rule rules;
  rules.RegexRules = {Regex("errors")};
  rules.ClusterRule = config::ClusterRule{.Name = "patterns"};
  auto defs = fromRuleMapToRuleDefs(WorkflowOf({}), rules);
  ASSERT_TRUE(defs.has_value());
  ASSERT_EQ(defs->size(), 1u);
  const auto& d = defs->front();
  EXPECT_EQ(d.Name, "wf");
  EXPECT_TRUE(d.Traces.empty() && d.Regexes.empty() && d.Ratios.empty() && d.Securities.empty() &&
              d.TopKs.empty() && d.Aggregates.empty() && d.StatAnomalies.empty());
  EXPECT_EQ(d.Cluster, nullptr);
}

// A throttle limit of 0 counts as not given: it becomes 200, unless the rule is CPU friendly, when
// it stays 0. A limit of 50 is kept in both modes. The remaining cluster fields must arrive
// unchanged in each case.
TEST(FromRuleMapToRuleDefsTest, ClusterThrottleDefault) {
  struct Case {
    bool cpu_friendly;
    int64_t given;
    int want;
  } cases[] = {
      {false, 0, 200},
      {true, 0, 0},
      {false, 50, 50},
      {true, 50, 50},
  };
  for (const auto& c : cases) {
    config::Rule rules;
    rules.ClusterRule = config::ClusterRule{.Name = "patterns",
                                            .TopLimit = 10,
                                            .SampleSize = 3,
                                            .LoadFrequency = 1min,
                                            .Retention = 2h,
                                            .CPUFriendly = c.cpu_friendly,
                                            .ThrottleLimitPerSecond = c.given};
    auto d = Convert(WorkflowOf({"patterns"}), rules);
    // Stops the test before the dereferences below if the cluster rule was not converted.
    ASSERT_NE(d.Cluster, nullptr);
    EXPECT_EQ(d.Cluster->ThrottleLimitPerSecond, c.want)
        << "cpu_friendly=" << c.cpu_friendly << " given=" << c.given;
    EXPECT_EQ(d.Cluster->Name, "patterns");
    EXPECT_EQ(d.Cluster->TopLimit, 10);
    EXPECT_EQ(d.Cluster->SampleSize, 3);
    EXPECT_EQ(d.Cluster->LoadFrequency, 1min);
    EXPECT_EQ(d.Cluster->Retention, 2h);
    EXPECT_EQ(d.Cluster->CPUFriendly, c.cpu_friendly);
  }
  // The document is left as it was: the default lives only in the definition.
  config::Rule rules;
  rules.ClusterRule = config::ClusterRule{.Name = "patterns"};
  Convert(WorkflowOf({"patterns"}), rules);
  EXPECT_EQ(rules.ClusterRule->ThrottleLimitPerSecond, 0);
}

// A processor name that matches the cluster rule is used up by it. Here "c" also names a regex, a
// trace and an aggregate rule, yet only the cluster arrives.
TEST(FromRuleMapToRuleDefsTest, ClusterNameSearchesNoList) {
  config::Rule rules;
  rules.ClusterRule = config::ClusterRule{.Name = "c"};
  rules.RegexRules = {Regex("c")};
  rules.TraceRules = {config::TraceRule{.Commons = Commons("c"), .StartPattern = "a"}};
  rules.HeavyAggregateRules = {config::AggregateRule{.Commons = Commons("c")}};
  auto d = Convert(WorkflowOf({"c"}), rules);
  ASSERT_NE(d.Cluster, nullptr);
  EXPECT_TRUE(d.Regexes.empty());
  EXPECT_TRUE(d.Traces.empty());
  EXPECT_TRUE(d.Aggregates.empty());
  // Without a cluster rule of that name the lists are searched as usual.
  rules.ClusterRule->Name = "other";
  // The same name and the same lists as before; only the cluster rule's name changed, so the three
  // rules found now were held back by that match alone.
  d = Convert(WorkflowOf({"c"}), rules);
  EXPECT_EQ(d.Cluster, nullptr);
  EXPECT_EQ(d.Regexes.size(), 1u);
  EXPECT_EQ(d.Traces.size(), 1u);
  EXPECT_EQ(d.Aggregates.size(), 1u);
}

// One rule of each kind the document has, each under its own name, arrives in the rule set,
// whatever kinds the list holds.
TEST(FromRuleMapToRuleDefsTest, EveryKindArrives) {
  config::Rule rules;
  config::WorkflowConfig w = WorkflowOf({});
  // The lambda runs once for each type in the list. `std::type_identity` carries the type as an
  // argument, so no rule object has to be made just to select the instantiation.
  base::ForEachType<config::RuleKinds>([&]<typename K>(std::type_identity<K>) {
    K rule{};
    // The name comes from the list's size before the push at the end of the lambda, so the first
    // kind gets "p_0", the next "p_1", and no two kinds share a name.
    const std::string name = "p_" + std::to_string(w.Processors.size());
    // Some kinds keep their name inside `Commons`, while others, such as the security and cluster
    // rules, have `Name` directly. `if constexpr` drops the branch that would not compile for K.
    if constexpr (requires { rule.Commons; }) {
      rule.Commons.Name = name;
    } else {
      rule.Name = name;
    }
    // `RuleField` yields a pointer to member, so `.*` reaches the field of `rules` that holds this
    // kind.
    auto& field = rules.*config::RuleField<K>();
    // Kinds stored in a list are appended. The cluster rule has a single slot instead of a list
    // and is assigned.
    if constexpr (requires { field.push_back(rule); }) {
      field.push_back(rule);
    } else {
      field = rule;
    }
    w.Processors.push_back(name);
  });
  // The rules carry nothing but a name. Their patterns are empty, which still compiles, so the
  // conversion can succeed.
  const records::RuleDef d = Convert(w, rules);
  std::vector<std::string> names;
  base::ForEachType<records::RuleDefKinds>([&]<typename K>(std::type_identity<K>) {
    // Counted per kind, so a kind that gets lost fails under its own label even if another one
    // arrives twice.
    size_t n = 0;
    records::ForEachRule<K>(d, [&](const K& r) {
      ++n;
      names.push_back(r.Name);
    });
    EXPECT_EQ(n, 1u) << records::RuleDefField<K>().label;
  });
  // Compared without order, because the names are collected by walking the definition's kinds,
  // which need not be listed in the same order as the document's.
  EXPECT_THAT(names, ::testing::UnorderedElementsAreArray(w.Processors));
}

// Processor order comes first, document order second. With processors "b", "a", "missing", the
// regex list becomes b1, then a1 and a2 as they stand in the document. "z" is named by no
// processor and is left out, and "missing" matches no rule without causing an error.
TEST(FromRuleMapToRuleDefsTest, OrderByProcessorNameThenDocument) {
  config::Rule rules;
  rules.RegexRules = {Regex("a", "a1"), Regex("b", "b1"), Regex("a", "a2"), Regex("z", "z1")};
  rules.TraceRules = {config::TraceRule{.Commons = Commons("a"), .StartPattern = "s"}};
  rules.StatAnomalyRules = {config::StatAnomalyRule{.Commons = Commons("b")}};
  auto d = Convert(WorkflowOf({"b", "a", "missing"}), rules);
  std::vector<std::string> patterns;
  // The patterns are compared rather than the names, since two rules share the name "a" and only
  // their patterns tell them apart.
  for (const auto& r : d.Regexes) patterns.push_back(r.Pattern->pattern());
  EXPECT_THAT(patterns, ElementsAre("b1", "a1", "a2"));
  // A name found in several lists is taken from each.
  EXPECT_THAT(d.Traces, ElementsAre(Field(&records::TraceRule::Name, "a")));
  EXPECT_THAT(d.StatAnomalies, ElementsAre(Field(&records::StatAnomalyRule::Name, "b")));
}

// Which limits each kind reads from the same trigger thresholds.
TEST(FromRuleMapToRuleDefsTest, ThresholdKeysPerKind) {
  // Every rule below gets this same map, so any difference between the resulting thresholds comes
  // from the rule's kind. The fraction in 2.9 also shows that `consecutive` is cut to a whole
  // number.
  const std::map<std::string, double> all = {{"anomaly_probability_percentage", 90},
                                             {"max_duration", 5000},
                                             {"upper_limit_per_interval", 100},
                                             {"lower_limit_per_interval", 1},
                                             {"consecutive", 2.9},
                                             {"upper_limit_percentage", 50}};
  config::Rule rules;
  rules.RegexRules = {Regex("r", "x", all)};
  rules.RatioRules = {config::RatioRule{.Commons = Commons("q", all)}};
  rules.TraceRules = {
      config::TraceRule{.Commons = Commons("t", all), .StartPattern = "s", .FinishPattern = "f"}};
  rules.StatAnomalyRules = {config::StatAnomalyRule{.Commons = Commons("s", all)}};
  auto d = Convert(WorkflowOf({"r", "q", "t", "s"}), rules);
  // These size checks must be ASSERTs: indexing an empty vector further down would be undefined
  // behaviour, not a failed expectation.
  ASSERT_EQ(d.Regexes.size(), 1u);
  ASSERT_EQ(d.Ratios.size(), 1u);
  ASSERT_EQ(d.Traces.size(), 1u);
  ASSERT_EQ(d.StatAnomalies.size(), 1u);

  // Shared by the regex, ratio and stat anomaly rules: they take the anomaly and interval limits
  // but ignore `max_duration`. The key `upper_limit_percentage` has no counterpart here.
  const records::RuleThreshold counts{.AnomalyScoreLimit = 90,
                                      .MaxDuration = std::nullopt,
                                      .IntervalUpperLimit = 100,
                                      .IntervalLowerLimit = 1,
                                      .ConsecutiveLimit = 2};
  EXPECT_EQ(d.Regexes[0].Threshold, counts) << d.Regexes[0].Threshold.String();
  EXPECT_EQ(d.Ratios[0].Threshold, counts);
  EXPECT_EQ(d.StatAnomalies[0].Threshold, counts);
  // A trace rule reads only `max_duration` and `consecutive`; the score and interval limits must
  // stay unset although the map holds them.
  const records::RuleThreshold trace{.MaxDuration = 5000, .ConsecutiveLimit = 2};
  EXPECT_EQ(d.Traces[0].Threshold, trace) << d.Traces[0].Threshold.String();
}

TEST(FromRuleMapToRuleDefsTest, AbsentLimitsAndConsecutiveTruncation) {
  struct Case {
    std::map<std::string, double> thresholds;
    // Optional, to keep an absent limit apart from a limit of 0: the key given as 0 must arrive as
    // 0.0, not as nothing.
    std::optional<double> anomaly;
    // Not optional, so an absent key gives 0. Fractions are cut towards zero, so -2.9 gives -2
    // where rounding down would give -3. Values beyond the range of int, such as 1e20, stop at
    // INT_MAX or INT_MIN; a plain cast from double would be undefined there.
    int consecutive;
  } cases[] = {
      {{}, std::nullopt, 0},
      {{{"anomaly_probability_percentage", 0}}, 0.0, 0},
      {{{"consecutive", 2.9}}, std::nullopt, 2},
      {{{"consecutive", -2.9}}, std::nullopt, -2},
      {{{"consecutive", 1e20}}, std::nullopt, INT_MAX},
      {{{"consecutive", -1e20}}, std::nullopt, INT_MIN},
  };
  for (const auto& c : cases) {
    config::Rule rules;
    rules.RegexRules = {Regex("r", "x", c.thresholds)};
    auto d = Convert(WorkflowOf({"r"}), rules);
    ASSERT_EQ(d.Regexes.size(), 1u);
    const auto& t = d.Regexes[0].Threshold;
    EXPECT_EQ(t.AnomalyScoreLimit, c.anomaly) << t.String();
    EXPECT_EQ(t.ConsecutiveLimit, c.consecutive) << t.String();
    EXPECT_EQ(t.IntervalUpperLimit, std::nullopt);
    EXPECT_EQ(t.IntervalLowerLimit, std::nullopt);
    EXPECT_EQ(t.MaxDuration, std::nullopt);
  }
}

// Three cases in one conversion: "r" gives no settings and takes all defaults, "own" gives all
// four and keeps them, and "s" gives one and takes the other three from the defaults.
TEST(FromRuleMapToRuleDefsTest, AnomalySettingsFallBackToTheDefaultsGiven) {
  config::Rule rules;
  rules.RegexRules = {Regex("r")};
  rules.RegexRules.push_back(Regex("own"));
  // Each value differs from the default passed below. In particular, a given `false` must win over
  // the default `true`, so it may not be mistaken for a setting left out.
  rules.RegexRules.back().AnomalySettings = config::AnomalySettings{
      .AnomalyConfidencePeriod = 5min,
      .AnomalyTolerance = 0.5,
      .SkipEmptyIntervals = false,
      .AnomalyCoefficient = 7,
  };
  rules.StatAnomalyRules = {config::StatAnomalyRule{.Commons = Commons("s"), .MetricName = "m"}};
  // Only the tolerance is set, so the expected result mixes sources: 0.25 from the rule, and
  // 30min, true and 10 from the defaults.
  rules.StatAnomalyRules[0].AnomalySettings.AnomalyTolerance = 0.25;

  auto d = Convert(WorkflowOf({"r", "own", "s"}), rules, {30min, 0.01, true, 10});
  ASSERT_EQ(d.Regexes.size(), 2u);
  ASSERT_EQ(d.StatAnomalies.size(), 1u);
  const records::AnomalySettings agent{30min, 0.01, true, 10};
  // The cast narrows the comparison to the rule's anomaly settings, leaving its name, pattern and
  // other fields out of it.
  EXPECT_EQ(static_cast<const records::AnomalySettings&>(d.Regexes[0]), agent);
  EXPECT_EQ(static_cast<const records::AnomalySettings&>(d.Regexes[1]),
            (records::AnomalySettings{5min, 0.5, false, 7}));
  EXPECT_EQ(static_cast<const records::AnomalySettings&>(d.StatAnomalies[0]),
            (records::AnomalySettings{30min, 0.25, true, 10}));

  // The defaults of the conversion count, not those of an earlier call.
  d = Convert(WorkflowOf({"r"}), rules, {1h, 0.2, false, 3});
  ASSERT_EQ(d.Regexes.size(), 1u);
  EXPECT_EQ(static_cast<const records::AnomalySettings&>(d.Regexes[0]),
            (records::AnomalySettings{1h, 0.2, false, 3}));
}

// One rule of each kind except the cluster, which has its own test, with distinct values in
// similar fields so that a swapped pair, such as success and failure pattern, would show.
TEST(FromRuleMapToRuleDefsTest, FieldsOfEveryKind) {
  config::Rule rules;
  auto regex = Regex("r", "(?P<ms>\\d+)ms");
  regex.Commons.Interval = 90s;
  regex.Commons.Retention = 3h;
  regex.Dimensions = {"host"};
  regex.DimensionNumberLimit = 20;
  regex.EnabledStats = {"count", "p99"};
  rules.RegexRules = {regex};
  rules.RatioRules = {
      config::RatioRule{.Commons = Commons("q"), .SuccessPattern = "OK", .FailurePattern = "FAIL"}};
  // Only the interval is set, so the retention checked below shows what an unset duration turns
  // into.
  rules.RatioRules[0].Commons.Interval = 2min;
  rules.TraceRules = {
      config::TraceRule{.Commons = Commons("t"), .StartPattern = "begin", .FinishPattern = "end"}};
  // The reverse of the ratio rule: the retention is set and the interval is left out, which must
  // arrive as 0s.
  rules.TraceRules[0].Commons.Retention = 1h;
  rules.SecurityRules = {config::SecurityRule{.Name = "sec",
                                              .Pattern = "(?P<user>\\w+) failed",
                                              .DetectionFilter = {.Field = "user",
                                                                  .MatchPattern = "root",
                                                                  .Threshold = 5,
                                                                  .Window = 10min,
                                                                  .SignatureField = "ip"}}};
  rules.TopKRules = {config::TopKRule{.Commons = Commons("k"),
                                      .Pattern = "(?P<ip>\\S+)",
                                      .K = 10,
                                      .LowerLimit = 3,
                                      .Separator = "|"}};
  rules.TopKRules[0].Commons.Interval = 5min;
  rules.TopKRules[0].Commons.Retention = 1h;
  rules.HeavyAggregateRules = {config::AggregateRule{.Commons = Commons("agg"),
                                                     .MetricName = "cpu",
                                                     .SourceReducers = {"docker.per_image"},
                                                     .AggregateFn = "avg",
                                                     .Offset = 30s,
                                                     .EnableAnomalies = true}};
  rules.HeavyAggregateRules[0].Commons.Interval = 1min;
  rules.HeavyAggregateRules[0].Commons.Retention = 2h;
  rules.StatAnomalyRules = {config::StatAnomalyRule{.Commons = Commons("an"), .MetricName = "mem"}};
  rules.StatAnomalyRules[0].Commons.Retention = 4h;

  auto d = Convert(WorkflowOf({"r", "q", "t", "sec", "k", "agg", "an"}), rules);
  ASSERT_EQ(d.Regexes.size(), 1u);
  EXPECT_EQ(d.Regexes[0].Pattern->pattern(), "(?P<ms>\\d+)ms");
  EXPECT_EQ(d.Regexes[0].Interval, 90s);
  EXPECT_EQ(d.Regexes[0].Retention, 3h);
  EXPECT_THAT(d.Regexes[0].Dimensions, ElementsAre("host"));
  EXPECT_EQ(d.Regexes[0].DimensionNumberLimit, 20);
  EXPECT_THAT(d.Regexes[0].EnabledStats, ElementsAre("count", "p99"));

  ASSERT_EQ(d.Ratios.size(), 1u);
  EXPECT_EQ(d.Ratios[0].SuccessPattern->pattern(), "OK");
  EXPECT_EQ(d.Ratios[0].FailurePattern->pattern(), "FAIL");
  EXPECT_EQ(d.Ratios[0].Interval, 2min);
  EXPECT_EQ(d.Ratios[0].Retention, 0s);  // no default is filled in here

  ASSERT_EQ(d.Traces.size(), 1u);
  EXPECT_EQ(d.Traces[0].Start->pattern(), "begin");
  EXPECT_EQ(d.Traces[0].Finish->pattern(), "end");
  EXPECT_EQ(d.Traces[0].Interval, 0s);
  EXPECT_EQ(d.Traces[0].Retention, 1h);

  ASSERT_EQ(d.Securities.size(), 1u);
  const auto& sec = d.Securities[0];
  EXPECT_EQ(sec.Name, "sec");
  EXPECT_EQ(sec.Pattern->pattern(), "(?P<user>\\w+) failed");
  EXPECT_EQ(sec.DetectionFilter.Field, "user");
  // The filter's match pattern is compiled as well, separately from the rule's main pattern,
  // whereas `Field` and `SignatureField` stay plain strings.
  EXPECT_EQ(sec.DetectionFilter.MatchPattern->pattern(), "root");
  EXPECT_EQ(sec.DetectionFilter.Threshold, 5);
  EXPECT_EQ(sec.DetectionFilter.Window, 10min);
  EXPECT_EQ(sec.DetectionFilter.SignatureField, "ip");

  ASSERT_EQ(d.TopKs.size(), 1u);
  EXPECT_EQ(d.TopKs[0].Pattern->pattern(), "(?P<ip>\\S+)");
  EXPECT_EQ(d.TopKs[0].K, 10);
  EXPECT_EQ(d.TopKs[0].LowerLimit, 3);
  EXPECT_EQ(d.TopKs[0].Separator, "|");
  EXPECT_EQ(d.TopKs[0].Interval, 5min);

  ASSERT_EQ(d.Aggregates.size(), 1u);
  const auto& agg = d.Aggregates[0];
  EXPECT_EQ(agg.Interval, 1min);
  EXPECT_EQ(agg.Retention, 2h);
  EXPECT_EQ(agg.Offset, 30s);
  EXPECT_EQ(agg.MetricName, "cpu");
  EXPECT_THAT(agg.SourceReducers, ElementsAre("docker.per_image"));
  EXPECT_EQ(agg.AggregateFn, "avg");
  EXPECT_TRUE(agg.EnableAnomalies);

  ASSERT_EQ(d.StatAnomalies.size(), 1u);
  EXPECT_EQ(d.StatAnomalies[0].MetricName, "mem");
  EXPECT_EQ(d.StatAnomalies[0].Retention, 4h);
}

// A pattern that does not compile never becomes an absent pattern in a definition; a broken
// rule that the workflow does not name is not converted and does not matter.
TEST(FromRuleMapToRuleDefsTest, PatternThatDoesNotCompileFails) {
  // Each case breaks one pattern field of one rule, always named "p", so the error has to name the
  // rule's kind, its name, the field and the pattern text.
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas below capture nothing and convert to
    // it.
    void (*set)(config::Rule&);
    const char* want;
  } cases[] = {
      {"regex", [](config::Rule& r) { r.RegexRules = {Regex("p", "(")}; },
       "regex rule \"p\" has an invalid pattern \"(\""},
      {"ratio success",
       [](config::Rule& r) {
         // The failure pattern stays empty, and an empty pattern compiles, so the error can only
         // come from the success pattern.
         r.RatioRules = {config::RatioRule{.Commons = Commons("p"), .SuccessPattern = "[a"}};
       },
       "ratio rule \"p\" has an invalid success_pattern \"[a\""},
      {"ratio failure",
       [](config::Rule& r) {
         r.RatioRules = {config::RatioRule{.Commons = Commons("p"), .FailurePattern = "[a"}};
       },
       "ratio rule \"p\" has an invalid failure_pattern \"[a\""},
      {"trace start",
       [](config::Rule& r) {
         r.TraceRules = {config::TraceRule{.Commons = Commons("p"), .StartPattern = "*"}};
       },
       "trace rule \"p\" has an invalid start_pattern \"*\""},
      {"trace finish",
       [](config::Rule& r) {
         r.TraceRules = {config::TraceRule{.Commons = Commons("p"), .FinishPattern = "*"}};
       },
       "trace rule \"p\" has an invalid finish_pattern \"*\""},
      {"security pattern",
       [](config::Rule& r) {
         r.SecurityRules = {config::SecurityRule{.Name = "p", .Pattern = "("}};
       },
       "security rule \"p\" has an invalid pattern \"(\""},
      {"security match",
       [](config::Rule& r) {
         // The main pattern is left empty and compiles, so the nested filter pattern alone makes
         // the conversion fail.
         r.SecurityRules = {
             config::SecurityRule{.Name = "p", .DetectionFilter = {.MatchPattern = "("}}};
       },
       "security rule \"p\" has an invalid match_pattern \"(\""},
      {"top K",
       [](config::Rule& r) {
         r.TopKRules = {config::TopKRule{.Commons = Commons("p"), .Pattern = "(?P<"}};
       },
       "top K rule \"p\" has an invalid pattern \"(?P<\""},
  };
  for (const auto& c : cases) {
    config::Rule rules;
    c.set(rules);
    auto defs = fromRuleMapToRuleDefs(WorkflowOf({"p"}), rules);
    // ASSERT, because `error()` may be read on the next line only if the result holds no value.
    ASSERT_FALSE(defs.has_value()) << c.name;
    EXPECT_THAT(defs.error().message(), HasSubstr(c.want)) << c.name;
    // The same broken document converts once the workflow names "other" instead of "p", so
    // patterns are compiled only for rules that a processor selects.
    EXPECT_TRUE(fromRuleMapToRuleDefs(WorkflowOf({"other"}), rules).has_value()) << c.name;
  }
}

}  // namespace
}  // namespace mv::discover
