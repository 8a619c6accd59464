/*
 * Runs the rule checks on small YAML sections and compares the whole error text. A section goes
 * through `DecodeRule` into a `Rule`, then `RunCases` calls `Rule::validate` and matches the
 * message, where an empty expectation means success. Because the texts are compared exactly, the
 * cases also pin down the order of gathered problems, the kind and name put in front, and which
 * checks are skipped after an earlier failure. The first test stands apart: it looks at how the
 * kinds are mapped to keys and does not validate.
 */
#include "config/processors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config_testing.h"
#include "config/strict_yaml.h"

namespace mv::config {
namespace {

using testing::Gathered;

// Decoding must succeed even for rules that are meant to fail: a missing name or a wrong value is
// left for `validate` to find. A decoding failure is therefore a mistake in the test's own text.
Rule DecodeRule(const std::string& doc) {
  Rule r;
  auto st = DecodeStrict(doc, r);
  // An `EXPECT` and not an `ASSERT`, which cannot be used in a function that returns a value. The
  // streamed text is evaluated only on failure, so the error is not read from a successful status.
  EXPECT_TRUE(st.has_value()) << doc << "\n" << st.error().message();
  return r;
}

// One section and the result expected from validating it.
struct Case {
  std::string doc;   // a "processors" section
  std::string want;  // empty when the rules are sound
};

// Cases run in order, and each failure prints its section, since the cases have no names.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    Rule r = DecodeRule(c.doc);
    auto st = r.validate();
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << c.doc << "\ngot: " << st.error().message();
    } else {
      // Reading the error below needs a failed status, so this must be an `ASSERT`. It leaves
      // `RunCases` at once, and the cases after it in the same list are then not run.
      ASSERT_FALSE(st.has_value()) << c.doc;
      // Compares the full text, so any change to the wording of a message in the checks has to be
      // repeated in the cases.
      EXPECT_EQ(st.error().message(), c.want) << c.doc;
    }
  }
}

// Builds a section with one sound regex rule named r, to which `rest` adds more keys. Each line of
// `rest` needs four spaces in front to belong to that rule, as in `    interval: 7m`.
std::string Regex(const std::string& rest) {
  return "regexes:\n  - name: r\n    pattern: 'a(?P<v>\\d+)'\n" + rest;
}

// Each kind of the kind list is read from its own key of the document.
TEST(RuleKindsTest, EveryKindHasItsKey) {
  // The rules carry just a name, which is enough for decoding; many of them would fail `validate`,
  // which is not called here. The cluster rule is a single mapping, while the other kinds are
  // lists.
  const Rule r = DecodeRule(
      "regexes:\n  - name: a\nratios:\n  - name: b\ntraces:\n  - name: c\n"
      "top_ks:\n  - name: d\ncluster:\n  name: e\nsecurity:\n  - name: f\n"
      "heavy_aggregators:\n  - name: g\nanomaly_detectors:\n  - name: h\n");
  std::string names;
  base::ForEachType<RuleKinds>([&]<typename K>(std::type_identity<K>) {
    // Starts again for each kind, so the count below shows that every kind finds exactly its own
    // one rule.
    size_t n = 0;
    ForEachRule<K>(r, [&](const K& rule) {
      ++n;
      names += NameOf(rule);
    });
    EXPECT_EQ(n, 1u) << K::kKindName;
  });
  // The names were given out in the order of `RuleKinds`, so this string fails if two kinds swap
  // fields or the list is reordered.
  EXPECT_EQ(names, "abcdefgh");
}

// Uses regex rules for nearly all cases, since `RegexRule::validate` appends the shared problems
// to its own list.
TEST(RuleChecksTest, SharedChecksOfRegexRules) {
  // The text that `Rule::validate` puts in front of an error of the rule built by `Regex`.
  const std::string pre = "regex rule with name \"r\" has an error: ";
  // The two nameless rules differ in form: the regex rule gathers the name error with its pattern
  // problem, while the ratio rule returns it plain. In the thresholds case `consecutive` is
  // written first but reported second, because the map is sorted by key. A retention of 90s fails
  // against the default interval of 1m, as 30s remain. The case with eight thresholds takes the
  // allowed ends 100 and 0 and negative values for the keys that have no range.
  RunCases({
      {Regex(""), ""},
      // The regex rule gathers the shared problems with its own; an empty name is the only one.
      {"regexes:\n  - pattern: '(a)(b)'\n",
       "regex rule with name \"\" has an error: " +
           Gathered({"invalid name: \"\"",
                     "capture group 1 in pattern is unnamed, only first group can be unnamed"})},
      {"ratios:\n  - failure_pattern: a\n",
       "ratio rule with name \"\" has an error: invalid name: \"\""},
      // Both problems of the thresholds in one error, in key order.
      {Regex("    trigger_thresholds:\n      consecutive: -1\n"
             "      anomaly_probability_percentage: 150\n"),
       pre + Gathered({"Rule: r - anomaly_probability_percentage should be between [0, 100]. "
                       "Found: 150.000000",
                       "Rule: r - consecutive should be >= 0. Found: -1.000000"})},
      {Regex("    trigger_thresholds:\n      lower_limit_percentage: -0.5\n"),
       pre + Gathered({"Rule: r - lower_limit_percentage should be between [0, 100]. Found: "
                       "-0.500000"})},
      {Regex("    trigger_thresholds:\n      upper_limit_percentage: 100\n      consecutive: 0\n"
             "      max_duration: -5\n      lower_limit_absolute: -1\n"
             "      upper_limit_absolute: 1e9\n      lower_limit_per_interval: -3\n"
             "      upper_limit_per_interval: 7\n      anomaly_probability_percentage: 0\n"),
       ""},
      {Regex("    trigger_thresholds:\n      upper_limit: 3\n"),
       pre + Gathered({"Rule: r has unknown trigger threshold field upper_limit"})},
      // 3 h is 120 intervals of 90 s, but no whole number of 7 min.
      {Regex("    interval: 90s\n"), ""},
      {Regex("    interval: 7m\n"),
       pre + Gathered({"Interval 7m0s must be exact multiplier of retention 3h0m0s in rule r"})},
      {Regex("    retention: 90s\n"),
       pre + Gathered({"Interval 1m0s must be exact multiplier of retention 1m30s in rule r"})},
      {Regex("    interval: 10m\n    retention: 1h\n"), ""},
      // Negative values are refused before the multiple check, whose smallest duration divided
      // by -1ns would end the process.
      {Regex("    interval: -1\n    retention: -9223372036854775808\n"),
       pre + Gathered({"Interval -1ns must not be negative in rule r",
                       "Retention -2562047h47m16.854775808s must not be negative in rule r"})},
      {Regex("    interval: -1\n"),
       pre + Gathered({"Interval -1ns must not be negative in rule r"})},
      {Regex("    retention: -3h\n"),
       pre + Gathered({"Retention -3h0m0s must not be negative in rule r"})},
  });
}

// Covers the part of `RegexRule::validate` that follows the shared checks, with and without
// dimensions.
TEST(RuleChecksTest, RegexPatternsDimensionsAndStats) {
  const std::string pre = "regex rule with name \"r\" has an error: ";
  // In '(a)(?P<n>b)(c)' the third group is the unnamed one and is reported as 2. The case with
  // `[host, zone, '']` also has an unnamed second group, which is not reported because dimensions
  // are given. In the last case `median` is missing from the expected text, since the stats are
  // not reached once the pattern fails to compile.
  RunCases({
      // Two unnamed groups: only the second one is reported, counted from 0.
      {"regexes:\n  - name: r\n    pattern: '(a)(b)'\n",
       pre + Gathered({"capture group 1 in pattern is unnamed, only first group can be unnamed"})},
      {"regexes:\n  - name: r\n    pattern: '(a)(?P<n>b)(c)'\n",
       pre + Gathered({"capture group 2 in pattern is unnamed, only first group can be unnamed"})},
      {Regex("    enabled_stats: [count, p99, anomalymin, median]\n"),
       pre + Gathered({"invalid stat type median"})},
      // With dimensions the stats are not looked at.
      {"regexes:\n  - name: r\n    pattern: '(?P<host>\\w+) (?P<v>\\d+)'\n"
       "    dimensions: [host]\n    enabled_stats: [median]\n",
       ""},
      {"regexes:\n  - name: r\n    pattern: '(?P<host>\\w+) (\\d+)'\n"
       "    dimensions: [host, zone, '']\n",
       pre + Gathered({"dimension zone does not have a corresponding named group in regex",
                       "invalid dimension group name \"\""})},
      {Regex("    dimension_number_limit: 100\n"), ""},
      {Regex("    dimension_number_limit: 101\n"),
       pre + Gathered({"dimension_number_limit 101 is greater than maximum allowed limit 100"})},
      // A pattern that does not compile ends the check with what was gathered so far.
      {"regexes:\n  - name: r\n    pattern: 'a(b'\n    dimension_number_limit: 200\n"
       "    enabled_stats: [median]\n",
       pre + Gathered({"dimension_number_limit 200 is greater than maximum allowed limit 100",
                       "invalid regexp pattern missing ): a(b"})},
  });
}

// Covers the ratio, trace, top-K, aggregate and stat-anomaly rules, the kinds that do not gather
// shared problems with their own.
TEST(RuleChecksTest, OtherRuleKinds) {
  // The values of k sit on both sides of each limit: 0 and 1, 100000 and 100001. Plain texts are
  // expected where a check returns its error directly, and `Gathered` where problems are
  // collected. The anomaly detector uses an interval of 2m because it divides 3h evenly; 7m would
  // fail the shared check and never reach the message expected here.
  RunCases({
      {"ratios:\n  - name: q\n    success_pattern: ok\n    failure_pattern: no\n", ""},
      {"ratios:\n  - name: q\n    interval: 7m\n",
       "ratio rule with name \"q\" has an error: " +
           Gathered({"Interval 7m0s must be exact multiplier of retention 3h0m0s in rule q"})},
      {"traces:\n  - name: t\n    start_pattern: a\n    finish_pattern: b\n", ""},
      {"traces:\n  - name: t\n",
       "trace rule with name \"t\" has an error: the StartPattern must be different from the "
       "FinishPattern"},
      {"traces:\n  - name: t\n    start_pattern: a\n    finish_pattern: a\n",
       "trace rule with name \"t\" has an error: the StartPattern must be different from the "
       "FinishPattern"},
      // The shared check's error is the result; the pattern pair is not looked at then.
      {"traces:\n  - name: t\n    interval: 7m\n",
       "trace rule with name \"t\" has an error: " +
           Gathered({"Interval 7m0s must be exact multiplier of retention 3h0m0s in rule t"})},
      {"top_ks:\n  - name: k\n    k: 1\n", ""},
      {"top_ks:\n  - name: k\n    k: 100000\n", ""},
      {"top_ks:\n  - name: k\n    k: 0\n",
       "top K rule with name \"k\" has an error: invalid k value 0. It must be between 1 and "
       "100000"},
      {"top_ks:\n  - name: k\n    k: 100001\n",
       "top K rule with name \"k\" has an error: invalid k value 100001. It must be between 1 "
       "and 100000"},
      {"top_ks:\n  - k: 5\n", "top K rule with name \"\" has an error: invalid name: \"\""},
      // Top-K rules skip the shared checks.
      {"top_ks:\n  - name: k\n    k: 3\n    interval: 7m\n    trigger_thresholds:\n"
       "      bogus: 1\n",
       ""},
      {"heavy_aggregators:\n  - name: g\n    metric_name: cpu\n    aggregation: max\n"
       "    source_reducers: ['', docker.per_image]\n",
       ""},
      {"heavy_aggregators:\n  - name: g\n    metric_name: cpu\n",
       "aggregator rule with name \"g\" has an error: " +
           Gathered({"Aggregate function \"\" is not supported. Supported ones: "
                     "map[avg:true max:true min:true sum:true]"})},
      {"heavy_aggregators:\n  - name: g\n    aggregation: Sum\n    source_reducers: [k8s]\n",
       "aggregator rule with name \"g\" has an error: " +
           Gathered({"Metric name must be non-empty",
                     "Source reducer \"k8s\" is not supported. Supported ones: "
                     "map[:true docker.per_image:true]",
                     "Aggregate function \"Sum\" is not supported. Supported ones: "
                     "map[avg:true max:true min:true sum:true]"})},
      {"anomaly_detectors:\n  - name: s\n    metric_name: cpu\n", ""},
      {"anomaly_detectors:\n  - name: s\n    interval: 2m\n",
       "anomaly rule with name \"s\" has an error: " +
           Gathered({"Interval is not supported for anomaly rule because it takes snapshot of "
                     "all system/docker/k8s stats in the workflow every minute",
                     "Metric name must be non-empty"})},
  });
}

// Passes and fails the limits of the cluster rule from both sides.
TEST(RuleChecksTest, ClusterRule) {
  // The smallest accepted values are 30s for the frequency, 1 cluster, 0 samples and 1m of
  // retention. The last case goes just below each of them and lists the problems in the order the
  // code tests them. No kind or name stands in front, since `Rule::validate` returns this error
  // unchanged.
  RunCases({
      {"cluster:\n  name: c\n  num_of_clusters: 1\n  samples_per_cluster: 0\n"
       "  reporting_frequency: 30s\n",
       ""},
      {"cluster:\n  name: c\n  num_of_clusters: 5\n  retention: 1m\n"
       "  reporting_frequency: 1m\n  throttle_limit_per_sec: 0\n",
       ""},
      // Without "reporting_frequency" the rule fails; its error is returned unnamed.
      {"cluster:\n  name: c\n  num_of_clusters: 5\n",
       Gathered({"invalid reporting_frequency parameter for cluster, it mustn't be less than "
                 "30s"})},
      {"cluster:\n  name: c\n  num_of_clusters: 0\n  samples_per_cluster: -1\n"
       "  reporting_frequency: 29s\n  retention: 59s\n  throttle_limit_per_sec: -1\n",
       Gathered({"invalid reporting_frequency parameter for cluster, it mustn't be less than 30s",
                 "invalid num_of_clusters parameter for cluster, it must be an integer larger "
                 "than 0",
                 "invalid samples_per_cluster parameter for cluster, it mustn't be negative",
                 "invalid retention parameter for cluster, it mustn't be less than 1m",
                 "invalid throttle_limit_per_sec parameter for cluster, it must be greater "
                 "than zero"})},
  });
}

// Security rules have no `RuleCommons`, so these cases rest on the tests in
// `SecurityRule::validate` alone.
TEST(RuleChecksTest, SecurityRulesAreCheckedLikeTheOthers) {
  // Indented to follow the pattern inside a rule of the list. With this filter complete, an error
  // in a case that uses it can only come from the rule's own name or pattern.
  const std::string good_filter =
      "    detection_filter:\n      field: user\n      match_pattern: root\n"
      "      threshold: 3\n      window: 1m\n      signature_field: ip\n";
  // The second and third cases show the two ways a pattern fails: '(a' is given but does not
  // compile, while a missing one is reported as required. The third case leaves out everything
  // else it can, so its messages show the full order: the rule's pattern first, then the filter's
  // field, pattern, threshold, window and signature field.
  RunCases({
      {"security:\n  - name: s\n    pattern: '(?P<user>\\S+) (?P<ip>\\S+)'\n" + good_filter, ""},
      {"security:\n  - name: s\n    pattern: '(a'\n" + good_filter,
       "security rule with name \"s\" has an error: " +
           Gathered({"invalid regexp pattern missing ): (a"})},
      {"security:\n  - name: s\n    detection_filter:\n      match_pattern: '[x'\n",
       "security rule with name \"s\" has an error: " +
           Gathered({"pattern is required", "detection_filter.field is required",
                     "invalid regexp pattern missing ]: [x",
                     "detection_filter.threshold is required",
                     "detection_filter.window is required",
                     "detection_filter.signature_field is required"})},
  });
}

// Each section here holds several failing rules or a failing rule beside the cluster rule, so the
// expected text shows which one wins.
TEST(RuleChecksTest, FirstFailingRuleInKindOrderIsTheOnlyOneReported) {
  // Fails because both patterns are left out and so are equal.
  const std::string traces = "traces:\n  - name: t\n";
  // r1 is sound, r2 has an unnamed second group and r3 does not compile. Expecting r2 shows that
  // sound rules are passed over and that a later failure does not replace the first.
  const std::string regexes =
      "regexes:\n  - name: r1\n    pattern: a\n  - name: r2\n"
      "    pattern: '(a)(b)'\n  - name: r3\n    pattern: '(a'\n";
  // Fails by its missing frequency and cluster count, yet its error shows up in none of the cases,
  // as other kinds are checked before it.
  const std::string cluster = "cluster:\n  name: c\n";
  // The trace rule is written first in the first case, but the regex rule is reported: the order
  // of the kinds counts, not the order in the document. The last section is empty, and a `Rule`
  // with no rules at all is valid.
  RunCases({
      {traces + regexes + cluster,
       "regex rule with name \"r2\" has an error: " +
           Gathered({"capture group 1 in pattern is unnamed, only first group can be unnamed"})},
      {traces + cluster,
       "trace rule with name \"t\" has an error: the StartPattern must be different from the "
       "FinishPattern"},
      {"anomaly_detectors:\n  - name: s\n" + cluster,
       "anomaly rule with name \"s\" has an error: " + Gathered({"Metric name must be non-empty"})},
      {"", ""},
  });
}

}  // namespace
}  // namespace mv::config
