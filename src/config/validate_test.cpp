/*
 * Pins down what loading a configuration reports: which documents are refused, in what words and
 * in what order. Most tests hand a table of YAML snippets to ExpectFindings, which adds the
 * version line, runs each through the loader by way of Refusal, and compares the whole error text
 * with the expected findings joined by Gathered. The wording for bad patterns comes from RE2
 * itself through RegexError. The last two tests bypass the loader and call the trigger template
 * checks on hand-built Trigger objects. Because whole texts are compared, rewording or reordering
 * a check means changing the rows here too.
 */
#include "config/validate.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/config_testing.h"
#include "config/load.h"

namespace mv::config {
namespace {

using testing::ReadTestData;

using testing::Gathered;

// What the loader says about `doc`: empty when it loads.
std::string Refusal(std::string_view doc) {
  auto cfg = UnmarshalAndValidate(doc);
  // Success becomes the empty string, so callers can cover both outcomes with one string
  // comparison and a failing test prints the unexpected message itself.
  return cfg ? std::string() : cfg.error().message();
}

// The regular-expression compiler's own wording for a bad pattern.
std::string RegexError(const std::string& pattern) {
  // RE2 logs a pattern it can't parse unless told otherwise. These patterns are bad on purpose, so
  // logging is off to keep the test output readable.
  RE2::Options opts;
  opts.set_log_errors(false);
  // The temporary RE2 lives until the return statement ends, long enough for its error text to be
  // copied into the result. A pattern that compiles would give an empty string, so this helper is
  // of use just for broken ones.
  return RE2(pattern, opts).error();
}

// One row of a table: a YAML body and what the loader must say about it. The body has to start
// with a top-level key in column zero, because ExpectFindings puts the version line directly in
// front of it.
struct DocCase {
  std::string doc;                 // without the version line
  // Order matters, since the list is compared as one joined text: a finding that is extra, absent
  // or out of place fails the row.
  std::vector<std::string> items;  // the findings in order; none when the document passes
};

// Runs the rows independently. The checks are EXPECT and not ASSERT, so one failing row doesn't
// hide the rows after it, and the document is printed to show which row failed.
void ExpectFindings(const std::vector<DocCase>& cases) {
  for (const DocCase& c : cases) {
    // Without a supported version the loader would stop at the version check, and the findings
    // under test would not appear.
    const std::string doc = "version: v2\n" + c.doc;
    const std::string got = Refusal(doc);
    if (c.items.empty()) {
      EXPECT_EQ(got, "") << doc;
    } else {
      // Even a single finding goes through Gathered, because the loader reports one problem in the
      // same gathered form as several. The version refusal is the exception, which is why its test
      // calls Refusal directly.
      EXPECT_EQ(got, Gathered(c.items)) << doc;
    }
  }
}

TEST(ValidateConfigTest, ValidDocumentsYieldNoErrorAtAll) {
  const std::string text = ReadTestData("valid.yaml");
  // An empty fixture ends the test here, so that it can't be mistaken for a document the loader
  // turned down.
  ASSERT_FALSE(text.empty());
  auto cfg = UnmarshalAndValidate(text);
  // This has to be an ASSERT because the value is dereferenced below. The streamed error() is
  // evaluated just when the assertion fails, so it isn't touched on success.
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  // No empty gathered error either: plain success.
  auto st = ValidateConfig(*cfg);
  EXPECT_TRUE(st.has_value()) << st.error().message();
  // Built by hand, so no loading step has filled anything in: a configuration holding nothing but
  // the version must satisfy the validator as well.
  EXPECT_TRUE(ValidateConfig(Config{.Version = "v2"}).has_value());
}

// The version is compared exactly and checked ahead of the rest. An absent version reads as empty,
// "V2" fails on case, and the quoted "v2 " keeps its trailing space and fails on that. The message
// is compared bare, without Gathered, since this refusal stands alone.
TEST(ValidateConfigTest, OnlyVersionTwoIsCheckedFurther) {
  struct Case {
    std::string doc;
    std::string want;
  };
  // The other problems of these documents are not reported.
  const std::vector<Case> cases = {
      {"agent_settings:\n  capture_flush_mode: bogus\n", "Config version \"\" is not supported"},
      {"version: V2\nworkflows:\n  w: {}\n", "Config version \"V2\" is not supported"},
      {"version: v1\n", "Config version \"v1\" is not supported"},
      {"version: \"v2 \"\n", "Config version \"v2 \" is not supported"},
  };
  for (const Case& c : cases) EXPECT_EQ(Refusal(c.doc), c.want) << c.doc;
}

// Covers the agent settings, the required fields of the inputs and the include and exclude command
// patterns of process groups. Values such as the flush mode and the protocol are compared
// case-sensitively, so Tag_All and TCP are refused, while a grace period of plain 0 needs no unit.
TEST(ValidateConfigTest, AgentSettingsInputsAndProcessGroups) {
  // The row with five kinds of input shows the order most clearly. Its document lists
  // process_stats, containers, files, execs and ports, and its findings come back as ports, execs,
  // files, containers and process_stats. In the last row the groups are walked in turn, include
  // before exclude within each, and the sound patterns a and b add nothing. For event hubs,
  // Endpoint and EntityPath may stand in either order within the connection string, and setting
  // partition_ids is what switches from the three storage settings to the checkpoint directory.
  ExpectFindings({
      {"agent_settings:\n  capture_flush_mode: local\n", {"capture flush mode local is not valid"}},
      {"agent_settings:\n  capture_flush_mode: Tag_All\n",
       {"capture flush mode Tag_All is not valid"}},
      {"agent_settings:\n  capture_flush_mode: local_all\n  grace_period: 0\n", {}},
      {"agent_settings:\n  grace_period: 5 minutes\n", {"grace period 5 minutes is not valid"}},
      {"agent_settings:\n  archive:\n    size: lots\n",
       {"archive size is not valid, err: invalid size: 'lots'"}},
      // Protocols are compared exactly; a missing one is shown empty.
      {"inputs:\n  ports:\n    - port: 514\n", {"protocol  is not support by port inputs"}},
      {"inputs:\n  ports:\n    - port: 514\n      protocol: TCP\n",
       {"protocol TCP is not support by port inputs"}},
      {"inputs:\n  mv_ports:\n    - port: 1\n      protocol: udp\n",
       {"protocol udp is not support by mvport input"}},
      {"inputs:\n  execs:\n    - command: date\n",
       {"exec input interval field is required, e.g. '1m','5s' or '1h'"}},
      {"inputs:\n  demos:\n    - name: d\n",
       {"error interval field is required, e.g. '1ms','1s' or '1m'",
        "speed field is required, e.g. '1ms','1s' or '1m'"}},
      // Lists are checked in a fixed order, whatever the document's order.
      {"inputs:\n  mv_ports:\n    - port: 1\n  ports:\n    - port: 2\n",
       {"protocol  is not support by port inputs", "protocol  is not support by mvport input"}},
      // With partitions given only the checkpoint directory is needed, without them all three
      // storage settings.
      {"inputs:\n  eventhubs:\n    - connection_string: Endpoint=sb://x/;EntityPath=y\n"
       "      partition_ids: \"0\"\n      checkpoint_dir: /c\n",
       {}},
      {"inputs:\n  eventhubs:\n    - connection_string: EntityPath=y;Endpoint=sb://x/\n"
       "      partition_ids: \"0,1\"\n",
       {"eventhub checkpoint directory must be non-empty when custom partitions mode is "
        "enabled"}},
      {"inputs:\n  eventhubs:\n    - connection_string: SharedAccessKey=a=b\n",
       {"eventhub input must have Endpoint", "eventhub input must have EntityPath",
        "eventhub storage account key must be non-empty when EPH mode is enabled",
        "eventhub storage account name must be non-empty when EPH mode is enabled",
        "eventhub storage container name must be non-empty when EPH mode is enabled"}},
      {"inputs:\n  eventhubs:\n    - connection_string: Endpoint=sb://x/;EntityPath=y\n"
       "      storage_account_key: k\n      storage_account_name: n\n",
       {"eventhub storage container name must be non-empty when EPH mode is enabled"}},
      // Each sort of check comes in turn over every kind (settings, line patterns, include and
      // exclude rules, command lines), whatever the document's order.
      {"inputs:\n  process_stats:\n    groups:\n      - include:\n          cmds: ['(']\n"
       "  containers:\n    - include: [web]\n"
       "  files:\n    - {path: /a, line_pattern: '['}\n"
       "  execs:\n    - command: date\n"
       "  ports:\n    - port: 514\n",
       {"protocol  is not support by port inputs",
        "exec input interval field is required, e.g. '1m','5s' or '1h'",
        "LinePattern field of Config.Sources.InputFiles[0].LinePattern does not have a valid "
        "regex. Given invalid regex is: `[`.",
        "invalid include rule \"web\" of containers input, err: no label provided",
        "invalid include cmdline regex: " + RegexError("(")}},
      {"inputs:\n  process_stats:\n    groups:\n      - include:\n          cmds: [a, '(']\n"
       "        exclude:\n          cmds: ['[', b]\n      - include:\n          cmds: ['x++']\n",
       {"invalid include cmdline regex: " + RegexError("("),
        "invalid exclude cmdline regex: " + RegexError("["),
        "invalid include cmdline regex: " + RegexError("x++")}},
  });
}

// Line patterns must compile, and a discovery rule must be a comma-separated list of label=value
// pairs whose labels suit the input: name and image for containers, pod and namespace for
// kubernetes, container-name, task-family and task-version for ecs.
TEST(ValidateConfigTest, LinePatternsAndDiscoveryRulesAsTheirReadersReadThem) {
  // The path uses the configuration's field names and not the YAML keys: files appears as
  // InputFiles and ecs as ECSContainers. The index counts the entries without a pattern too, so a
  // bad pattern on the second port is Ports[1] although the first port has none.
  auto bad_pattern = [](const std::string& path, const std::string& pattern) {
    return "LinePattern field of Config.Sources." + path +
           ".LinePattern does not have a valid regex. Given invalid regex is: `" + pattern + "`.";
  };
  // Several edge cases sit in the containers rules. An empty value, as in 'image=', is accepted,
  // and the label's case is ignored, so 'Name=' works. Labels aren't trimmed, so 'name =web' fails
  // on the label "name ". A second equals sign, as in 'name=a=b', makes the pair count as having
  // no label, just like the bare word web and the empty rule. When one pair of a longer rule is
  // bad, the message quotes the whole rule: 'container-name=a,image=b' fails on image alone.
  ExpectFindings({
      {"inputs:\n  files:\n    - path: /a\n      line_pattern: '^\\d{4}-'\n"
       "  ports:\n    - {port: 1, protocol: tcp, line_pattern: '\\n<\\d+>'}\n"
       "  containers:\n    - include: ['name=web,image=nginx', 'Name=^/api$']\n"
       "      exclude: ['image=']\n"
       "  kubernetes:\n    - include: ['pod=web,namespace=prod']\n"
       "  ecs:\n    - include: ['container-name=a,task-family=b,task-version=3']\n",
       {}},
      // Every list in input order, the readers' lists by position.
      {"inputs:\n  files:\n    - {path: /a, line_pattern: '('}\n"
       "  ports:\n    - {port: 1, protocol: tcp}\n    - {port: 2, protocol: udp, line_pattern: "
       "'['}\n"
       "  containers:\n    - line_pattern: 'a{2,1}'\n"
       "  kubernetes:\n    - line_pattern: '(?P<x'\n"
       "  ecs:\n    - line_pattern: 'x**'\n",
       {bad_pattern("InputFiles[0]", "("), bad_pattern("Ports[1]", "["),
        bad_pattern("Containers[0]", "a{2,1}"), bad_pattern("Kubernetes[0]", "(?P<x"),
        bad_pattern("ECSContainers[0]", "x**")}},
      {"inputs:\n  containers:\n"
       "    - include: ['name=(', web, 'name=a=b', '', 'pod=x', 'name =web']\n"
       "      exclude: ['image=[']\n",
       {"invalid include rule \"name=(\" of containers input, err: " + RegexError("("),
        "invalid include rule \"web\" of containers input, err: no label provided",
        "invalid include rule \"name=a=b\" of containers input, err: no label provided",
        "invalid include rule \"\" of containers input, err: no label provided",
        "invalid include rule \"pod=x\" of containers input, err: pod is not supported for "
        "source Docker",
        "invalid include rule \"name =web\" of containers input, err: name  is not supported "
        "for source Docker",
        "invalid exclude rule \"image=[\" of containers input, err: " + RegexError("[")}},
      {"inputs:\n  kubernetes:\n    - include: ['name=web']\n"
       "  ecs:\n    - exclude: ['container-name=a,image=b']\n",
       {"invalid include rule \"name=web\" of kubernetes input, err: name is not supported for "
        "source K8s",
        "invalid exclude rule \"container-name=a,image=b\" of ecs input, err: image is not "
        "supported for source ECS"}},
  });
}

// The type of a filter decides which of its fields are looked at. A filter without a type is
// treated as a regex filter, so its pattern must compile, yet a filter with no pattern at all
// passes.
TEST(ValidateConfigTest, FilterContents) {
  // The sample rate's range includes both ends, so 0 and 1 pass while 1.5 and -0.25 are refused
  // and shown with six decimals. NaN needs its own row: it compares false against both bounds, so
  // a test for "below 0 or above 1" would let it through. The failure pattern is reported ahead of
  // the trace id pattern even though the document gives them the other way round.
  ExpectFindings({
      {"filters:\n  - name: f\n    pattern: '('\n",
       {"regex filter \"f\" has invalid pattern, err: " + RegexError("(")}},
      {"filters:\n  - name: f\n    type: regex\n    pattern: 'a)'\n",
       {"regex filter \"f\" has invalid pattern, err: " + RegexError("a)")}},
      // Types are compared exactly: this one is no regex filter and is not checked.
      {"filters:\n  - name: f\n    type: Regex\n    pattern: '('\n", {}},
      {"filters:\n  - name: f\n    type: sampled\n    pattern: '('\n", {}},
      {"filters:\n  - name: f\n", {}},
      {"filters:\n  - name: t\n    type: buffered-trace\n    success_sample_rate: 1\n", {}},
      {"filters:\n  - name: t\n    type: buffered-trace\n    success_sample_rate: 0\n", {}},
      {"filters:\n  - name: t\n    type: buffered-trace\n    trace_id_pattern: '('\n"
       "    failure_pattern: '['\n    success_sample_rate: 1.5\n",
       {"buffered trace filter \"t\" has invalid failure_pattern, err: " + RegexError("["),
        "buffered trace filter \"t\" has invalid trace_id_pattern, err: " + RegexError("("),
        "buffered trace filter \"t\" has invalid success_sample_rate. Must be between [0, 1] but "
        "found: 1.500000"}},
      {"filters:\n  - name: t\n    type: buffered-trace\n    success_sample_rate: -0.25\n",
       {"buffered trace filter \"t\" has invalid success_sample_rate. Must be between [0, 1] but "
        "found: -0.250000"}},
      {"filters:\n  - name: t\n    type: buffered-trace\n    success_sample_rate: .nan\n",
       {"buffered trace filter \"t\" has invalid success_sample_rate. Must be between [0, 1] but "
        "found: NaN"}},
  });
}

// Each stream type has its own rules about which fields must, or must not, appear together. Unlike
// filter types, stream types are matched without regard to case, so Elastic, MVPort and Splunk get
// the same treatment as their lower-case forms.
TEST(ValidateConfigTest, StreamTypeRules) {
  // Opens a list entry for a stream named s. Rows continue it with six spaces of indentation,
  // which keeps their keys inside that entry.
  const std::string s = "outputs:\n  streams:\n    - name: s\n";
  // Zero and empty count as not given: an empty address list is the same as none, and port 0 with
  // no host or endpoint leaves an mvport stream undefined. For cloudwatch, auto_configure needs a
  // region and tolerates no log stream prefix beside it; without it, region and group come first
  // and then exactly one of stream name and prefix. In the last row the third stream named s is an
  // mvport with no host, port or endpoint, but it yields just the duplicate finding, whereas t, a
  // new name, has its elastic rule checked.
  ExpectFindings({
      {s + "      type: elastic\n      cloud_id: c\n      address: [a]\n",
       {"not allowed to provide both cloud_id and address list in elastic stream"}},
      {s + "      type: elastic\n      address: []\n",
       {"cloud_id or address must be provided in elastic stream"}},
      {s + "      type: elastic\n      cloud_id: c\n", {}},
      // Types are compared in lower case, as the pushers compare them.
      {s + "      type: Elastic\n", {"cloud_id or address must be provided in elastic stream"}},
      {s + "      type: MVPort\n      host: c\n",
       {"port must be provided except 0 value when you define host for mvport stream"}},
      {s + "      type: mvport\n      port: 9000\n", {}},
      {s + "      type: mvport\n      endpoint: http://c\n", {}},
      {s + "      type: mvport\n      host: c\n",
       {"port must be provided except 0 value when you define host for mvport stream"}},
      {s + "      type: mvport\n      host: c\n      port: 1\n      endpoint: http://c\n",
       {"not allowed to provide both host and enpoint in mvport stream"}},
      {s + "      type: mvport\n      port: 0\n",
       {"host, port or endpoint definition must be provided for mvport stream"}},
      {s + "      type: cloudwatch\n      auto_configure: true\n      region: r\n", {}},
      {s + "      type: cloudwatch\n      auto_configure: true\n",
       {"when auto configured is set, only region field can be set"}},
      {s + "      type: cloudwatch\n      auto_configure: true\n      region: r\n"
           "      log_stream_prefix: p\n",
       {"when auto configured is set, only region field can be set"}},
      {s + "      type: cloudwatch\n      region: r\n",
       {"region, group are required fields for cluster watcher"}},
      {s + "      type: cloudwatch\n      log_group_name: g\n      log_stream_name: n\n",
       {"region, group are required fields for cluster watcher"}},
      {s + "      type: cloudwatch\n      region: r\n      log_group_name: g\n"
           "      log_stream_name: n\n      log_stream_prefix: p\n",
       {"both log stream prefix and log stream name can not be set at the same time"}},
      {s + "      type: cloudwatch\n      region: r\n      log_group_name: g\n",
       {"either log stream prefix or log stream name is required"}},
      {s + "      type: cloudwatch\n      region: r\n      log_group_name: g\n"
           "      log_stream_name: n\n",
       {}},
      {s + "      type: kafka\n", {}},
      // A type no pusher is built for, and features no pusher reads, are refused here, so that a
      // reload of such a document leaves the running one in place.
      {s + "      type: splunkk\n",
       {"stream output \"s\" has unknown type \"splunkk\". Valid types are: azure, cloudwatch, "
        "datadog, elastic, influxdb, kafka, mvport, newrelic, scalyr, splunk, sumologic, "
        "wavefront"}},
      {s + "      type: Splunk\n", {}},
      {s + "      type: kafka\n      features: log,metricz\n",
       {"stream output \"s\" has invalid features \"log,metricz\": Unknown feature type "
        "metricz"}},
      // Only the first of several streams sharing a name has its type rules checked.
      {"outputs:\n  streams:\n    - name: s\n      type: elastic\n    - name: s\n"
       "      type: elastic\n    - name: s\n      type: mvport\n    - name: t\n"
       "      type: elastic\n",
       {"cloud_id or address must be provided in elastic stream",
        "Duplicate streaming output found: s", "Duplicate streaming output found: s",
        "cloud_id or address must be provided in elastic stream"}},
  });
}

// Notification templates meet two passes: the document's own template step while loading, and then
// a trial rendering of each trigger's texts. These rows check both passes together, along with
// name clashes among outputs.
TEST(ValidateConfigTest, TriggerNamesAndTemplatesAtLoad) {
  // The template step would fill an action of the document itself, so a notification template
  // that names an unknown field is written with escaped braces.
  const std::string bad_title = "      notify_content:\n        title: '{{ \"{{\" }} .Region }}'\n";
  // The message quotes the title as it stands after the document step: the escaped action prints
  // two opening braces, which leaves {{ .Region }}. The 1:3 is the line and the zero-based column
  // of .Region in that text, after two braces and a space.
  const std::string title_error =
      "trigger \"t\" has invalid title: {{ .Region }}. Error: template: title:1:3: executing "
      "\"title\" at <.Region>: can't evaluate field Region in type "
      "types.TriggerCustomTemplateData";
  // With three triggers named t, the duplicate finding for the second and third comes just before
  // that trigger's own template error, hence the alternating list. In the last row x is borne by
  // two streams and two triggers and gives one finding among streams, one among triggers and one
  // across both, while y gives none.
  ExpectFindings({
      {"outputs:\n  triggers:\n    - name: t\n      type: webhook\n" + bad_title, {title_error}},
      // Duplicates are reported and still have their templates checked.
      {"outputs:\n  triggers:\n    - name: t\n      type: webhook\n" + bad_title +
           "    - name: t\n      type: webhook\n" + bad_title +
           "    - name: t\n      type: webhook\n" + bad_title,
       {title_error, "Duplicate trigger output found: t", title_error,
        "Duplicate trigger output found: t", title_error}},
      {"outputs:\n  triggers:\n    - name: t\n      type: webhook\n      custom_headers:\n"
       "        X-A: '{{ \"{{\" }} .Nope }}'\n",
       {"trigger t has invalid header value \"X-A\":\"[redacted]\". error: template: X-A:1:3: "
        "executing \"X-A\" at <.Nope>: can't evaluate field Nope in type "
        "types.TriggerCustomTemplateData"}},
      // Notification placeholders pass the template step and then these checks.
      {"outputs:\n  triggers:\n    - name: t\n      type: webhook\n      notify_content:\n"
       "        title: '{{ .Host }}: {{ .MetricName }}'\n        custom_fields:\n"
       "          k: '{{ .Epoch }}'\n      payload:\n        text: '{{ .Source }}'\n"
       "      custom_headers:\n        X-A: '{{ .Tag }}'\n",
       {}},
      // A stream and a trigger sharing a name: one finding for the name, however many bear it.
      {"outputs:\n  streams:\n    - {name: x, type: kafka}\n    - {name: x, type: kafka}\n"
       "  triggers:\n    - {name: x, type: slack}\n    - {name: x, type: slack}\n"
       "    - {name: y, type: slack}\n",
       {"Duplicate streaming output found: x", "Duplicate trigger output found: x",
        "All outputs (streams and triggers) must have unique names. Found duplicate: x"}},
  });
}

// As with streams, the type is matched without regard to case, so Webhook passes, and an unknown
// one is quoted as written beside the list of valid types.
TEST(ValidateConfigTest, TriggerTypesAreKnownOnes) {
  ExpectFindings({
      {"outputs:\n  triggers:\n    - name: t\n      type: webhookk\n",
       {"trigger output \"t\" has unknown type \"webhookk\". Valid types are: action, slack, "
        "webhook"}},
      {"outputs:\n  triggers:\n    - name: a\n      type: Webhook\n    - name: b\n"
       "      type: slack\n    - name: c\n      type: action\n      endpoint: /bin/true\n",
       {}},
  });
}

// Processor findings arrive in three stages: required fields and patterns named by their path,
// then clashes between names, then the rules' own checks. One mistake can therefore show up twice,
// as an absent name does in the regexes row, first as a required field and again from the rule
// itself.
TEST(ValidateConfigTest, ProcessorNamesAndFieldRules) {
  // Names are compared across kinds and in pairs, shorter first: a, ab and abc give a/ab, a/abc
  // and ab/abc. An absent name is the empty string, a prefix of any other, so the nameless trace
  // rule clashes with a, b and t. Equal names count as duplicates instead, and the first bearer
  // isn't reported, so eight rules named x give seven findings. For cluster, leaving out
  // reporting_frequency gives the same message as setting it below 30s.
  ExpectFindings({
      {"processors:\n  regexes:\n    - name: err\n      pattern: a\n"
       "    - name: errors\n      pattern: b\n",
       {"a processor name must not be a prefix of another processor to avoid metric name "
        "overlap. Found \"err\" and \"errors\""}},
      {"processors:\n  traces:\n    - name: a\n      start_pattern: x\n"
       "  regexes:\n    - name: ab\n      pattern: b\n    - name: abc\n      pattern: c\n",
       {"a processor name must not be a prefix of another processor to avoid metric name "
        "overlap. Found \"a\" and \"ab\"",
        "a processor name must not be a prefix of another processor to avoid metric name "
        "overlap. Found \"a\" and \"abc\"",
        "a processor name must not be a prefix of another processor to avoid metric name "
        "overlap. Found \"ab\" and \"abc\""}},
      // One name under two kinds: a duplicate, and no prefix finding for it.
      {"processors:\n  regexes:\n    - name: x\n      pattern: a\n  ratios:\n    - name: x\n",
       {"duplicate processor found: x"}},
      {"processors:\n  cluster:\n    name: c\n    num_of_clusters: 1\n"
       "    reporting_frequency: 30s\n  security:\n    - name: c\n      pattern: p\n"
       "      detection_filter:\n        field: f\n        match_pattern: m\n"
       "        threshold: 1\n        window: 1m\n        signature_field: s\n",
       {"duplicate processor found: c"}},
      // Every kind takes part: one sound rule of each under one name is seven duplicates.
      {"processors:\n  regexes:\n    - name: x\n      pattern: a\n  ratios:\n    - name: x\n"
       "  traces:\n    - name: x\n      start_pattern: s\n  top_ks:\n    - name: x\n"
       "      k: 1\n  cluster:\n    name: x\n    num_of_clusters: 1\n"
       "    reporting_frequency: 30s\n  security:\n    - name: x\n      pattern: p\n"
       "      detection_filter:\n        field: f\n        match_pattern: m\n"
       "        threshold: 1\n        window: 1m\n        signature_field: s\n"
       "  heavy_aggregators:\n    - name: x\n      metric_name: m\n      aggregation: sum\n"
       "  anomaly_detectors:\n    - name: x\n      metric_name: m\n",
       std::vector<std::string>(7, "duplicate processor found: x")},
      {"inputs:\n  docker_containers:\n    line_pattern: '('\n",
       {"LinePattern field of Config.Sources.Docker.LinePattern does not have a valid regex. "
        "Given invalid regex is: `(`."}},
      {"processors:\n  regexes:\n    - name: r\n      pattern: ''\n",
       {"Pattern field of Config.ProcessingRules.RegexRules[0].Pattern is required."}},
      // A pattern that does not compile is not also reported as missing; the rule's own check
      // reports it last.
      {"processors:\n  regexes:\n    - name: r\n      pattern: '('\n",
       {"Pattern field of Config.ProcessingRules.RegexRules[0].Pattern does not have a valid "
        "regex. Given invalid regex is: `(`.",
        "regex rule with name \"r\" has an error: 1 error occurred:\n\t* invalid regexp "
        "pattern " +
            RegexError("(") + "\n\n"}},
      {"processors:\n  regexes:\n    - pattern: a\n",
       {"Name field of Config.ProcessingRules.RegexRules[0].RuleCommons.Name is required.",
        "regex rule with name \"\" has an error: 1 error occurred:\n\t* invalid name: \"\"\n\n"}},
      // Patterns that the rules' own checks do not compile are refused here, so that none of
      // them reaches the adaptor as an absent pattern.
      {"processors:\n  ratios:\n    - name: a\n      success_pattern: ok\n"
       "    - name: b\n      success_pattern: '('\n      failure_pattern: '['\n"
       "  traces:\n    - name: t\n      start_pattern: 's)'\n      finish_pattern: f\n"
       "    - start_pattern: s\n",
       {"SuccessPattern field of Config.ProcessingRules.RatioRules[1].SuccessPattern does not "
        "have a valid regex. Given invalid regex is: `(`.",
        "FailurePattern field of Config.ProcessingRules.RatioRules[1].FailurePattern does not "
        "have a valid regex. Given invalid regex is: `[`.",
        "StartPattern field of Config.ProcessingRules.TraceRules[0].StartPattern does not have "
        "a valid regex. Given invalid regex is: `s)`.",
        "Name field of Config.ProcessingRules.TraceRules[1].RuleCommons.Name is required.",
        "a processor name must not be a prefix of another processor to avoid metric name "
        "overlap. Found \"\" and \"a\"",
        "a processor name must not be a prefix of another processor to avoid metric name "
        "overlap. Found \"\" and \"b\"",
        "a processor name must not be a prefix of another processor to avoid metric name "
        "overlap. Found \"\" and \"t\"",
        "trace rule with name \"\" has an error: invalid name: \"\""}},
      {"processors:\n  top_ks:\n    - name: k\n      pattern: '(?P<x'\n      k: 1\n",
       {"Pattern field of Config.ProcessingRules.TopKRules[0].Pattern does not have a valid "
        "regex. Given invalid regex is: `(?P<x`."}},
      // The processors' own checks come last; a gathered error of theirs is spliced in.
      {"processors:\n  cluster:\n    name: c\n    reporting_frequency: 10s\n",
       {"invalid reporting_frequency parameter for cluster, it mustn't be less than 30s",
        "invalid num_of_clusters parameter for cluster, it must be an integer larger than 0"}},
      {"processors:\n  cluster:\n    name: c\n    num_of_clusters: 1\n",
       {"invalid reporting_frequency parameter for cluster, it mustn't be less than 30s"}},
  });
}

// Thresholds and filters need unique names, and whatever a workflow refers to must be defined
// elsewhere in the document. Destinations may be streams or triggers.
TEST(ValidateConfigTest, ThresholdsFiltersAndWorkflows) {
  // The second threshold breaks two rules at once, setting both metric_name and
  // metric_name_pattern and reusing the name t. The operators are quoted because a bare > would
  // start a block scalar in YAML.
  const std::string th =
      "thresholds:\n  - name: t\n    metric_name: m\n    operator: \">\"\n"
      "  - name: t\n    metric_name: m\n    metric_name_pattern: p\n    operator: \"<\"\n";
  // Most workflow rows list the empty label, which is accepted even with no inputs defined, so
  // that the finding about lacking input labels doesn't mix with the one under test. With
  // processors [p, p] and no p defined, each mention is reported as undefined and the repeat once
  // more as a duplicate; with r defined, just the duplicate remains. A shared combined source name
  // is charged to the later workflow, b, and the space at the end of that message is part of the
  // expected text.
  ExpectFindings({
      {th,
       {"threshold t can only have one of metric_name or metric_name_pattern",
        "duplicate threshold found: t"}},
      {"filters:\n  - name: f\n  - name: g\n  - name: f\n", {"duplicate filter found: f"}},
      {"workflows:\n  w:\n    input_labels: ['']\n    processors: [p, p]\n",
       {"processor p in workflow w is not defined", "processor p in workflow w is not defined",
        "duplicate processor p in workflow w"}},
      {"processors:\n  regexes:\n    - name: r\n      pattern: a\n"
       "workflows:\n  w:\n    input_labels: ['']\n    processors: [r, r]\n",
       {"duplicate processor r in workflow w"}},
      {"workflows:\n  w:\n    input_labels: [web]\n", {"undefined label web in workflow w"}},
      {"workflows:\n  w:\n    description: nothing to read\n", {"workflow w has no input labels"}},
      {"workflows:\n  w:\n    input_labels: ['']\n    destinations: [d]\n",
       {"destination d in workflow w is not defined in streams or triggers"}},
      {"workflows:\n  w:\n    input_labels: ['']\n    thresholds: [t]\n",
       {"undefined threshold t in workflow w"}},
      {"workflows:\n  w:\n    input_labels: ['']\n    filter: f\n",
       {"undefined filter f in workflow w"}},
      {"workflows:\n  a:\n    input_labels: ['']\n    combined_source_name: c\n"
       "  b:\n    input_labels: ['']\n    combined_source_name: c\n"
       "  c:\n    input_labels: ['']\n    combined_source_name: d\n",
       {"duplicate combined source name c in workflow b "}},
      // Labels are trimmed; the empty label stands for inputs that name none.
      {"inputs:\n  files:\n    - path: /a\n      labels: ' web , app'\n"
       "  process_stats:\n    groups:\n      - labels: db\n  k8s_events:\n    labels: k8s\n"
       "workflows:\n  w:\n    input_labels: [web, app, db, k8s, '']\n",
       {}},
      // Legacy container settings name no inputs.
      {"inputs:\n  docker_containers:\n    labels: legacy\n"
       "workflows:\n  w:\n    input_labels: [legacy]\n",
       {"undefined label legacy in workflow w"}},
      {"outputs:\n  streams:\n    - {name: s, type: kafka}\n  triggers:\n"
       "    - {name: t, type: slack}\n"
       "thresholds:\n  - name: h\n    metric_name: m\n    operator: \"==\"\n"
       "filters:\n  - name: f\n"
       "workflows:\n  w:\n    input_labels: ['']\n    destinations: [s, t]\n"
       "    thresholds: [h]\n    filter: f\n",
       {}},
  });
}

// Findings of every step in one document come back in the order of the steps.
TEST(ValidateConfigTest, FindingsOfAllStepsInStepOrder) {
  // The sections are written in nearly the reverse of the order in which they are checked, so
  // findings that simply followed the document would fail the comparison. The operator != is
  // quoted because a bare exclamation mark would start a YAML tag.
  const std::string doc =
      "version: v2\n"
      "workflows:\n"
      "  w:\n"
      "    processors: [nope]\n"
      "processors:\n"
      "  regexes:\n"
      "    - name: ''\n"
      "      pattern: a\n"
      "  ratios:\n"
      "    - name: r\n"
      "    - name: r\n"
      "  cluster:\n"
      "    name: c\n"
      "    num_of_clusters: 1\n"
      "thresholds:\n"
      "  - name: h\n"
      "    metric_name: m\n"
      "    operator: '!='\n"
      "  - name: h\n"
      "    metric_name: m\n"
      "    operator: '<'\n"
      "filters:\n"
      "  - name: f\n"
      "    pattern: '('\n"
      "  - name: f\n"
      "outputs:\n"
      "  triggers:\n"
      "    - name: o\n"
      "      type: slack\n"
      "    - name: o\n"
      "      type: slack\n"
      "  streams:\n"
      "    - name: o\n"
      "      type: elastic\n"
      "inputs:\n"
      "  docker_containers:\n"
      "    line_pattern: '['\n"
      "  ports:\n"
      "    - protocol: sctp\n"
      "  process_stats:\n"
      "    groups:\n"
      "      - include:\n"
      "          cmds: ['(']\n"
      "agent_settings:\n"
      "  capture_flush_mode: nope\n";
  // Findings about one section can lie far apart: the bad pattern of filter f comes early with the
  // other content checks, and its duplicate name comes late, after the thresholds. The processor
  // names are empty, r, r and c, which gives one duplicate and one prefix finding per distinct
  // name, with c ahead of r although r is written first.
  EXPECT_EQ(
      Refusal(doc),
      Gathered({
          "LinePattern field of Config.Sources.Docker.LinePattern does not have a valid regex. "
          "Given invalid regex is: `[`.",
          "Name field of Config.ProcessingRules.RegexRules[0].RuleCommons.Name is required.",
          "capture flush mode nope is not valid",
          "protocol sctp is not support by port inputs",
          "invalid include cmdline regex: " + RegexError("("),
          "regex filter \"f\" has invalid pattern, err: " + RegexError("("),
          "cloud_id or address must be provided in elastic stream",
          "Duplicate trigger output found: o",
          "All outputs (streams and triggers) must have unique names. Found duplicate: o",
          "duplicate processor found: r",
          "a processor name must not be a prefix of another processor to avoid metric name "
          "overlap. Found \"\" and \"c\"",
          "a processor name must not be a prefix of another processor to avoid metric name "
          "overlap. Found \"\" and \"r\"",
          "threshold h has invalid operator \"!=\". Allowed ones: map[<:true <=:true ==:true "
          ">:true >=:true]",
          "duplicate threshold found: h",
          "duplicate filter found: f",
          "processor nope in workflow w is not defined",
          "workflow w has no input labels",
          "regex rule with name \"\" has an error: 1 error occurred:\n\t* invalid name: "
          "\"\"\n\n",
      }));
  // The cluster rule's problem would come last, but the processors' own checks stop at the
  // first failing rule.
}

// Calls validateCustomTriggerContent directly, so the braces need no escaping: there is no
// document template step here to use them up first.
TEST(TriggerTemplateTest, TitleAndCustomFieldsAgainstTheSampleRecord) {
  struct Case {
    std::string title;
    std::map<std::string, std::string> fields;
    std::vector<std::string> items;
  };
  // An unknown field is an error just when its action is executed, so the second case uses .Nope
  // as a probe: it passes because Host equal to "b" and an empty ConfigID steer around it. The
  // fourth case shows that failures are gathered and not cut short, with a and c both reported and
  // b, which is plain text, passing between them. The last title asks for 100000000000 rounds, far
  // beyond the limit of 10000000 steps, so it is stopped even though its body is empty.
  const std::vector<Case> cases = {
      {"{{ .Tag }}{{ .ConfigID }}{{ .Host }}{{ .MVAC }}{{ .Source }}{{ .SourceType }}"
       "{{ .MetricName }}{{ .Epoch }}",
       {{"k", "{{ .Host }}"}},
       {}},
      // Rendered against the short sample: Host is "b" and ConfigID is empty.
      {"{{ if eq .Host \"b\" }}ok{{ else }}{{ .Nope }}{{ end }}",
       {{"k", "{{ if .ConfigID }}{{ .Nope }}{{ end }}"}},
       {}},
      {"{{ .Host",
       {},
       {"trigger \"t\" has invalid title: {{ .Host. Error: template: title:1: "
        "unclosed action"}},
      {"",
       {{"a", "{{ .Nope }}"}, {"b", "fine"}, {"c", "{{ end }}"}},
       {"trigger \"t\" has invalid field a: {{ .Nope }}. Error: template: a:1:3: executing \"a\" "
        "at <.Nope>: can't evaluate field Nope in type types.TriggerCustomTemplateData",
        "trigger \"t\" has invalid field c: {{ end }}. Error: template: c:1: unexpected {{end}}"}},
      // Tried with the document's bounds: a runaway title ends the check instead of the load.
      {"{{ range 100000000000 }}{{ end }}",
       {},
       {"trigger \"t\" has invalid title: {{ range 100000000000 }}{{ end }}. Error: template: "
        "title:1:0: executing \"title\": execution takes more than 10000000 steps"}},
  };
  for (const Case& c : cases) {
    // A fresh trigger for each case keeps one case's title and fields from leaking into the next.
    // The name is set because the messages quote it.
    Trigger t;
    t.Name = "t";
    t.NotifyContent.Title = c.title;
    t.NotifyContent.CustomFields = c.fields;
    auto st = validateCustomTriggerContent(t);
    if (c.items.empty()) {
      EXPECT_TRUE(st.has_value()) << c.title << ": " << st.error().message();
    } else {
      // Reading the error of a successful result would be invalid, so an unexpected success ends
      // the test here.
      ASSERT_FALSE(st.has_value()) << c.title;
      EXPECT_EQ(st.error().message(), Gathered(c.items)) << c.title;
    }
  }
}

// The text is parsed as YAML, so quotes inside it matter: "3" gives a plain scalar that reads as a
// number, and "'3'" gives a quoted one that is text.
RawNode Yaml(const std::string& text) { return RawNode(YAML::Load(text)); }

// Unlike the title and custom fields, whose failures are gathered, payloads and headers report
// just the first failing entry. Entries are taken in key order and not in the order they were
// added, and the steps below rely on that: each adds a key that sorts ahead of the earlier
// failures.
TEST(TriggerTemplateTest, PayloadAndHeadersStopAtTheFirstFailure) {
  Trigger t;
  t.Name = "t";
  // Only text values are tried, against the sample whose fields hold their own names.
  t.Payload = {{"count", Yaml("3")},
               {"nested", Yaml("{a: '{{ .Nope }}'}")},
               {"list", Yaml("['{{ .Nope }}']")},
               {"flag", Yaml("true")},
               {"quoted", Yaml("'3'")},
               {"named", Yaml("'{{ if ne .Host \"HOST\" }}{{ .Nope }}{{ end }}'")}};
  // The bad actions inside the nested map and the list do no harm because those values aren't
  // text. The one under "named" is text, but Host holds "HOST" in this sample, so its branch isn't
  // taken.
  EXPECT_TRUE(validateTriggerPayload(t).has_value());

  t.Payload["plain"] = Yaml("value {{ .Nope }}");
  t.Payload["quoted"] = Yaml("\"{{ .Also }}\"");
  // Both "plain" and "quoted" now fail, and "plain" is reported because it sorts first, although
  // "quoted" was in the payload before it. Column 9 is where .Nope starts: six characters of
  // "value ", two braces and a space come before it.
  EXPECT_EQ(validateTriggerPayload(t).error().message(),
            "trigger t has invalid payload field \"plain\":\"value {{ .Nope }}\". error: template: "
            "plain:1:9: executing \"plain\" at <.Nope>: can't evaluate field Nope in type "
            "types.TriggerCustomTemplateData");

  // A value that does not parse is reported by the parser's own words alone.
  t.Payload["a"] = Yaml("'{{ .Tag'");
  // The new key "a" sorts ahead of "plain", so its parse failure is the one that surfaces, without
  // the trigger's name or the value around it.
  EXPECT_EQ(validateTriggerPayload(t).error().message(), "template: a:1: unclosed action");

  // Header values often carry tokens: a failing one is not shown.
  t.CustomHeaders = {
      {"X-A", "{{ .MVAC }}"}, {"X-B", "Bearer secret-token {{ .Nope }}"}, {"X-C", "{{"}};
  // X-A renders, X-B fails, and the unclosed action in X-C is not reached. The column still refers
  // to the real value: "Bearer secret-token " is 20 characters, and two braces and a space put
  // .Nope at 23.
  EXPECT_EQ(validateTriggerHeaders(t).error().message(),
            "trigger t has invalid header value \"X-B\":\"[redacted]\". error: template: "
            "X-B:1:23: executing \"X-B\" at <.Nope>: can't evaluate field Nope in type "
            "types.TriggerCustomTemplateData");
  t.CustomHeaders["X-0"] = "{{ if }}";
  // X-0 sorts before X-A, so it is now the first to fail. Searching backwards from position 0 can
  // match just at the start, which makes this a prefix test; the rest of the parser's wording is
  // left open.
  EXPECT_EQ(validateTriggerHeaders(t).error().message().rfind("template: X-0:1: ", 0), 0u)
      << validateTriggerHeaders(t).error().message();

  // The third argument is the sample record to render against. A known field passes, and an
  // unknown one fails even against a default sample, since the fault lies in the field's name and
  // not in its value.
  EXPECT_TRUE(validateCustomTriggerField("f", "{{ .Source }}", {.Source = "s"}).has_value());
  EXPECT_FALSE(validateCustomTriggerField("f", "{{ .Region }}", {}).has_value());
}

}  // namespace
}  // namespace mv::config
