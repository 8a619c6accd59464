/*
 * Pins down how a YAML document becomes a `Config` and which documents are refused. Most tests
 * send text through UnmarshalAndValidate and then look at the decoded fields, the getters' results
 * or the error message; a few build a record in code and call its getters directly. The message
 * texts are part of what is tested, so rewording an error or renaming a `kTypeName` breaks cases
 * here. Tests that expect a certain tag hold a ScopedEnv, because TagString reads the process
 * environment.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <yaml-cpp/yaml.h>

#include <fstream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "config/compare.h"
#include "config/config_testing.h"
#include "config/load.h"

namespace mv::config {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

using testing::ReadTestData;

// Restores an environment variable when the test ends.
class ScopedEnv {
 public:
  // The old value is copied into a string before the variable changes, since the pointer from
  // getenv may not outlive setenv or unsetenv. A null `value` removes the variable, which is a
  // different state from setting it to "".
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }
  // Also runs when a failed ASSERT leaves the test early, so the change does not leak into later
  // tests. A variable that did not exist before is removed again, not left behind empty.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  // An own copy, so that the destructor does not depend on the caller's pointer.
  std::string name_;
  // Empty optional: the variable was not set. An optional holding "" means that it was set to
  // nothing.
  std::optional<std::string> old_;
};

// Leaves the other shared rule fields at their defaults. Comparing a decoded rule with the result
// therefore also proves that the decoder put nothing into those fields.
RuleCommons NamedCommons(const std::string& name) {
  RuleCommons c;
  c.Name = name;
  return c;
}

// The other three settings stay absent, so equality fails if loading fills a default into a rule
// instead of leaving the fallback to a later step.
AnomalySettings AnomalyCoefficientOnly(double coefficient) {
  AnomalySettings a;
  a.AnomalyCoefficient = coefficient;
  return a;
}

// Compares the decoded fixture field by field. List sizes are asserted before an element is
// indexed, and optionals before they are dereferenced, because going on after such a failure would
// be undefined behaviour. Many expected records are brace-initialised in declaration order: moving
// a field of one of these structs changes what the literals here mean, and two neighbours of the
// same type would swap without a compile error.
TEST(ConfigDocumentTest, EveryKeyIsAcceptedAndLandsInItsField) {
  // Clears an override from the surrounding environment, which would otherwise win over the
  // document's tag "edge".
  ScopedEnv tag("MV_TAG_OVERRIDE", nullptr);
  auto cfg = UnmarshalAndValidate(ReadTestData("every_key.yaml"));
  // The streamed message is evaluated only on failure, so `error()` is not called on a result that
  // holds a value.
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  const MVSetting& s = cfg->MVSettings;
  EXPECT_EQ(cfg->Version, "v2");
  EXPECT_EQ(cfg->OrgID, "org-1");
  EXPECT_EQ(cfg->LastUpdated, TimePoint(seconds(1714557600)));
  EXPECT_EQ(s.TagString(), "edge");
  EXPECT_EQ(s.Logs.Level, "debug");
  // In order: CPU, Memory, MemoryPercentage and PersistentStorageSize. Four different numbers, so
  // two keys bound to each other's field would show.
  EXPECT_EQ(s.ResourceLimit, (MVResourceLimits{0.5, 512, 20, 1000}));
  EXPECT_EQ(s.GetAnomalyCaptureSize(), 250);
  EXPECT_EQ(s.GetCaptureFlushMode(), "tag_all");
  // `GracePeriod` is kept as text, so this passes through ParseDuration, unlike the duration
  // fields that the decoder converts itself.
  EXPECT_EQ(s.GetGracePeriod(), seconds(90));
  EXPECT_EQ(s.Archive.Name, "s3");
  EXPECT_EQ(s.Archive.AwsKeyID, "AKIDEXAMPLE");
  EXPECT_EQ(s.Archive.AwsSecKey, "not-a-real-secret");
  EXPECT_EQ(s.Archive.CredPath, "/etc/creds");
  EXPECT_EQ(s.Archive.S3Bucket, "logs");
  EXPECT_EQ(s.Archive.S3Region, "eu-west-1");
  EXPECT_EQ(s.Archive.Compress, "gzip");
  EXPECT_EQ(s.Archive.ByteSize().value(), 50000000);
  EXPECT_EQ(s.Archive.Buffer.Path, "/var/lib/archive");
  EXPECT_EQ(s.Misc, (std::map<std::string, std::string>{{"owner", "team-a"}}));
  EXPECT_EQ(s.SoftCPULimit, 0.25);
  // The four anomaly settings are visited with `Inline`, so their keys stand directly under
  // "agent_settings" and not in a mapping of their own.
  EXPECT_EQ(s.GetAnomalyConfidencePeriod(), minutes(60));
  EXPECT_EQ(s.GetAnomalyTolerance(), 0.2);
  EXPECT_TRUE(s.GetSkipEmptyIntervals());
  EXPECT_EQ(s.GetAnomalyCoefficient(), 4.5);
  EXPECT_TRUE(s.DisablePrinter);
  // `ReportingFrequency` is decoded to a duration while `OnceEvery` stays text, hence `minutes(5)`
  // beside "2m".
  EXPECT_EQ(s.SupervisedLearning, (SupervisedLearning{true, 10, minutes(5), "2m", true}));

  const Inputs& in = cfg->Sources;
  EXPECT_TRUE(in.ResourceMonitoringInputs.DisableLocalhostResourceMonitor);
  EXPECT_TRUE(in.ResourceMonitoringInputs.DisableDockerResourceMonitor);
  EXPECT_EQ(in.SystemStats, (InputStats{"host", false}));
  EXPECT_EQ(in.ContainerStats, (InputStats{"containers", true}));
  EXPECT_EQ(in.AgentStats, (InputStats{"self", false}));
  ASSERT_EQ(in.ProcessStats.ProcessGroups.size(), 1u);
  EXPECT_TRUE(in.ProcessStats.Enabled);
  EXPECT_EQ(in.ProcessStats.ProcessGroups[0],
            (ProcessGroup{"db", {{"postgres"}, {"^postgres"}}, {{"root"}, {"idle$"}}}));
  EXPECT_EQ(in.K8sEvents, (K8sEvents{{"k8s", true}, true}));
  ASSERT_EQ(in.InputFiles.size(), 1u);
  // The label text "web, nginx" is expected whole: decoding does not split it at the comma.
  EXPECT_EQ(in.InputFiles[0],
            (InputFile{{"web, nginx", true}, "/var/log/nginx/*.log", "^\\d{4}-", true, true}));
  ASSERT_EQ(in.WinEvents.size(), 1u);
  EXPECT_EQ(in.WinEvents[0], (WinEvent{{"win", false}, "Application"}));
  ASSERT_EQ(in.Ports.size(), 1u);
  EXPECT_EQ(in.Ports[0].Protocol, "tcp");
  EXPECT_EQ(in.Ports[0].Port, 5514u);
  EXPECT_EQ(in.Ports[0].LinePattern, "^<");
  EXPECT_TRUE(in.Ports[0].AutoDetectLinePattern);
  ASSERT_TRUE(in.Ports[0].Tls.has_value());
  EXPECT_EQ(*in.Ports[0].Tls, (TLS{true, "/ca.pem", "/cas", "/crt.pem", "/key.pem",
                                   "not-a-real-password", "RequireAndVerifyClientCert"}));
  ASSERT_EQ(in.Containers.size(), 1u);
  EXPECT_EQ(in.Containers[0],
            (DockerContainers{
                {"docker", false}, {"name=api.*,image=nginx"}, {"name=sidecar"}, "^x", true}));
  ASSERT_EQ(in.Execs.size(), 2u);
  // A generated name would begin with "script_", so this shows that the written name wins.
  EXPECT_EQ(in.Execs[0].GetName(), "uptime");
  EXPECT_EQ(in.Execs[0].Command, "/bin/sh -c");
  EXPECT_EQ(in.Execs[0].Script, "uptime");
  EXPECT_EQ(in.Execs[0].Interval, seconds(30));
  EXPECT_EQ(in.Execs[1].Interval, minutes(1));
  ASSERT_EQ(in.Demos.size(), 1u);
  EXPECT_EQ(in.Demos[0], (InputDemo{{"demo", false}, "demo1", milliseconds(10), minutes(1), 5}));
  ASSERT_EQ(in.Kubernetes.size(), 1u);
  EXPECT_EQ(in.Kubernetes[0].Include, std::vector<std::string>{"namespace=prod"});
  EXPECT_EQ(in.Kubernetes[0].Exclude, std::vector<std::string>{"pod=debug.*"});
  ASSERT_EQ(in.ECSContainers.size(), 1u);
  EXPECT_EQ(in.ECSContainers[0].Include, std::vector<std::string>{"task-family=web"});
  ASSERT_EQ(in.MVPortCollectors.size(), 1u);
  EXPECT_EQ(in.MVPortCollectors[0], (MVPortCollector{{"fleet", false}, 9000, "http"}));
  ASSERT_EQ(in.EventHubs.size(), 1u);
  EXPECT_EQ(in.EventHubs[0], (EventHubCollector{{"hub", false},
                                                "Endpoint=sb://x/;EntityPath=y",
                                                "cg",
                                                "acct",
                                                "not-a-real-key",
                                                "leases",
                                                "0,1",
                                                "/var/lib/hub"}));
  EXPECT_EQ(in.Docker.Commons.Labels, "legacy");

  const Rule& p = cfg->ProcessingRules;
  EXPECT_EQ(p.Description, "every rule kind");
  ASSERT_EQ(p.RegexRules.size(), 1u);
  const RegexRule& rx = p.RegexRules[0];
  EXPECT_EQ(rx.Commons, (RuleCommons{"errors",
                                     "error lines",
                                     {{"anomaly_probability_percentage", 90}, {"consecutive", 2}},
                                     minutes(1),
                                     minutes(120)}));
  EXPECT_EQ(rx.Pattern, "error (?P<code>\\d+)");
  EXPECT_EQ(rx.Dimensions, std::vector<std::string>{"code"});
  EXPECT_EQ(rx.DimensionNumberLimit, 20);
  EXPECT_EQ(rx.EnabledStats, (std::vector<std::string>{"count", "p95"}));
  // Period, tolerance and coefficient differ from the agent's 60 minutes, 0.2 and 4.5, so a rule
  // that took the agent's values at load would fail here.
  EXPECT_EQ(rx.AnomalySettings, (AnomalySettings{minutes(10), 0.5, true, 3}));
  ASSERT_EQ(p.RatioRules.size(), 1u);
  EXPECT_EQ(p.RatioRules[0], (RatioRule{NamedCommons("success_ratio"), "ok", "fail"}));
  ASSERT_EQ(p.TraceRules.size(), 1u);
  EXPECT_EQ(p.TraceRules[0], (TraceRule{NamedCommons("request_trace"), "begin", "end"}));
  ASSERT_EQ(p.TopKRules.size(), 1u);
  EXPECT_EQ(p.TopKRules[0], (TopKRule{NamedCommons("top_ips"), "(?P<ip>\\S+) GET", 10, -3, "|"}));
  // "cluster" holds a single optional rule, where the other rule kinds are lists.
  ASSERT_TRUE(p.ClusterRule.has_value());
  EXPECT_EQ(*p.ClusterRule, (ClusterRule{"clusters", 50, 3, minutes(1), minutes(10), true, 300}));
  ASSERT_EQ(p.SecurityRules.size(), 1u);
  EXPECT_EQ(p.SecurityRules[0],
            (SecurityRule{"ssh_brute",
                          "Failed password for (?P<user>\\S+) from (?P<ip>\\S+)",
                          {"user", "root", 5, minutes(1), "ip"}}));
  ASSERT_EQ(p.HeavyAggregateRules.size(), 1u);
  EXPECT_EQ(p.HeavyAggregateRules[0], (AggregateRule{NamedCommons("cpu_by_image"),
                                                     "docker.cpu",
                                                     {"docker.per_image"},
                                                     "avg",
                                                     seconds(30),
                                                     true}));
  ASSERT_EQ(p.StatAnomalyRules.size(), 1u);
  // Only the coefficient is written on this rule; the other settings must still be absent after
  // loading.
  EXPECT_EQ(p.StatAnomalyRules[0], (StatAnomalyRule{NamedCommons("mem_anomaly"), "system.memory",
                                                    AnomalyCoefficientOnly(2)}));
  EXPECT_TRUE(p.validate().has_value()) << p.validate().error().message();

  ASSERT_EQ(cfg->Outputs.Triggers.size(), 1u);
  const Trigger& tr = cfg->Outputs.Triggers[0];
  EXPECT_EQ(tr.Name, "slack");
  EXPECT_EQ(tr.Type, "Slack");
  EXPECT_EQ(tr.Endpoint, "https://hooks.example/T1");
  EXPECT_EQ(tr.SuppressionWindow, minutes(10));
  EXPECT_EQ(tr.SuppressionMode, "global");
  EXPECT_EQ(tr.ContextLogSize, 5);
  // Notification placeholders come through the template step unfilled.
  EXPECT_EQ(tr.NotifyContent,
            (NotifyContentConfig{"{{.Source}} on {{.Host}}", {{"tag", "{{.Tag}}"}}}));
  EXPECT_EQ(tr.Username, "bot");
  EXPECT_EQ(tr.Password, "not-a-real-password");
  ASSERT_EQ(tr.Payload.size(), 2u);
  // Payload values are held as raw YAML nodes and get a type only when read, so one mapping can
  // carry a text and a number.
  EXPECT_EQ(tr.Payload.at("text").node().as<std::string>(), "{{.MetricName}}");
  EXPECT_EQ(tr.Payload.at("count").node().as<int>(), 3);
  EXPECT_EQ(tr.CustomHeaders, (std::map<std::string, std::string>{{"X-Key", "abc"}}));

  ASSERT_EQ(cfg->Outputs.Streams.size(), 1u);
  const StreamDestination& st = cfg->Outputs.Streams[0];
  EXPECT_EQ(st.Name, "es");
  EXPECT_EQ(st.Type, "kafka");
  EXPECT_EQ(st.Features, "log,metric");
  EXPECT_EQ(st.StreamingInterval, 7);
  // The keys a kafka stream reads are in its record.
  ASSERT_TRUE(std::holds_alternative<KafkaStream>(st.Settings));
  const KafkaStream& kafka = st.SettingsOf<KafkaStream>();
  EXPECT_EQ(kafka.Endpoint, "https://es.example");
  ASSERT_TRUE(kafka.TLS.has_value());
  EXPECT_TRUE(kafka.TLS->DisableVerify);
  EXPECT_EQ(kafka.TLS->CAFile, "/ca.pem");
  EXPECT_EQ(kafka.Topic, "events");
  ASSERT_TRUE(kafka.SASL.has_value());
  EXPECT_EQ(*kafka.SASL, (SASL{"su", "not-a-real-password", "SCRAM-SHA-512"}));
  // The keys of the other types load on it all the same, held as written.
  auto text = [&](std::string_view key) {
    return st.KeyValue<std::string>(key).value_or("<none>");
  };
  // A missing key and a written false both give false here, so this helper can prove a key's
  // presence only through EXPECT_TRUE.
  auto flag = [&](std::string_view key) { return st.KeyValue<bool>(key).value_or(false); };
  EXPECT_EQ(text("token"), "not-a-real-token");
  EXPECT_EQ(text("api_key"), "not-a-real-key");
  EXPECT_EQ(text("region"), "eu-west-1");
  EXPECT_EQ(text("log_group_name"), "group");
  EXPECT_EQ(text("log_stream_name"), "stream");
  EXPECT_EQ(text("log_stream_prefix"), "prefix");
  EXPECT_TRUE(flag("allow_label_override"));
  EXPECT_TRUE(flag("auto_create"));
  EXPECT_TRUE(flag("auto_configure"));
  EXPECT_EQ(text("cloud_id"), "cloud-1");
  // Compared without a fallback, so a missing key is unequal to the list and fails.
  EXPECT_EQ(st.KeyValue<std::vector<std::string>>("address"),
            (std::vector<std::string>{"http://a:9200", "http://b:9200"}));
  EXPECT_EQ(text("user"), "elastic");
  EXPECT_EQ(text("password"), "not-a-real-password");
  EXPECT_EQ(text("index"), "logs");
  EXPECT_EQ(text("db"), "metrics");
  EXPECT_EQ(text("http_user"), "hu");
  EXPECT_EQ(text("http_password"), "not-a-real-password");
  EXPECT_EQ(text("host"), "collector.example");
  EXPECT_EQ(st.KeyValue<uint64_t>("port"), std::optional<uint64_t>(9300));
  EXPECT_EQ(text("log_host"), "logs.example");
  EXPECT_EQ(text("metric_host"), "metrics.example");

  ASSERT_EQ(cfg->Thresholds.size(), 2u);
  // The two thresholds fill the second and third field in turn and leave the other one empty, so a
  // mix-up of those two keys would show.
  EXPECT_EQ(cfg->Thresholds[0], (AdvancedThreshold{"high", "errors.count", "", ">=", 2.5, 3}));
  EXPECT_EQ(cfg->Thresholds[1], (AdvancedThreshold{"high_pattern", "", "^errors", "<", 1, 0}));
  ASSERT_EQ(cfg->Filters.size(), 1u);
  EXPECT_EQ(cfg->Filters[0], (Filter{"only_errors", "buffered-trace", "error", "id=(\\w+)",
                                     "failed", 0.25, seconds(45)}));
  ASSERT_EQ(cfg->Workflows.size(), 1u);
  // The workflow is found under its map key "main" while its first field holds "inner": the key
  // does not overwrite what the record itself says.
  EXPECT_EQ(cfg->Workflows.at("main"), (WorkflowConfig{"inner",
                                                       "the main flow",
                                                       {"web", "k8s"},
                                                       {"errors", "clusters"},
                                                       {"es", "slack"},
                                                       {"high"},
                                                       "combined",
                                                       "only_errors",
                                                       true}));
}

// A document with nothing but its version loads. The numbers are spelled out here instead of taken
// from the `kDefault` constants, so changing a default by accident fails the test.
TEST(ConfigDocumentTest, DefaultsOfAMinimalDocument) {
  ScopedEnv tag("MV_TAG_OVERRIDE", nullptr);
  auto cfg = UnmarshalAndValidate("version: v2\n");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  const MVSetting& s = cfg->MVSettings;
  EXPECT_EQ(s.TagString(), "Morv");
  EXPECT_EQ(s.GetAnomalyCaptureSize(), 100);
  EXPECT_EQ(s.GetCaptureFlushMode(), "local_per_source");
  EXPECT_EQ(s.GetGracePeriod(), nanoseconds(0));
  // 30 minutes are 30 * 60 * 10^9 = 1.8 * 10^12 nanoseconds.
  EXPECT_EQ(s.GetAnomalyConfidencePeriod(), nanoseconds(1'800'000'000'000));
  EXPECT_EQ(s.GetAnomalyTolerance(), 0.01);
  EXPECT_FALSE(s.GetSkipEmptyIntervals());
  EXPECT_EQ(s.GetAnomalyCoefficient(), 10);
  EXPECT_EQ(s.Archive.Name, "");
  // 10 * 1024 * 1024 bytes. The text "10MB" would give 10,000,000 instead, so the default cannot
  // be written as that size.
  EXPECT_EQ(s.Archive.ByteSize().value(), 10'485'760);
  // With no "last_updated" key the field keeps its zero time point.
  EXPECT_EQ(cfg->LastUpdated, TimePoint{});
}

// Guards the use of optionals: `value_or` replaces an absent value but not a written zero. With
// plain numbers, where 0 stood for "not set", the capture size of 0 would come back as 100.
TEST(ConfigDocumentTest, ExplicitZeroIsNotTheDefault) {
  auto cfg = UnmarshalAndValidate(
      "version: v2\nagent_settings:\n  anomaly_capture_size: 0\n  anomaly_tolerance: 0\n"
      "  anomaly_coefficient: 0\n  anomaly_confidence_period: 0\n  skip_empty_intervals: false\n");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  const MVSetting& s = cfg->MVSettings;
  EXPECT_EQ(s.GetAnomalyCaptureSize(), 0);
  EXPECT_EQ(s.GetAnomalyTolerance(), 0);
  EXPECT_EQ(s.GetAnomalyCoefficient(), 0);
  // A bare 0 without a unit is accepted as a duration.
  EXPECT_EQ(s.GetAnomalyConfidencePeriod(), nanoseconds(0));
  // False is also the fallback, so the getter alone cannot show that the key was read; the
  // optional itself has to be checked.
  EXPECT_TRUE(s.AnomalySettings.SkipEmptyIntervals.has_value());
  EXPECT_FALSE(s.GetSkipEmptyIntervals());
}

// Uses a record built in code, as the order override, document tag, default lies wholly in
// TagString.
TEST(ConfigDocumentTest, TagOverrideWinsOnlyWhenNotEmpty) {
  MVSetting s;
  s.Tag = "doc";
  {
    // Each ScopedEnv has its own block, so the first one has put the old state back before the
    // second one saves it.
    ScopedEnv env("MV_TAG_OVERRIDE", "forced");
    EXPECT_EQ(s.TagString(), "forced");
  }
  {
    // Set but empty: the override must be skipped, not returned as an empty tag.
    ScopedEnv env("MV_TAG_OVERRIDE", "");
    EXPECT_EQ(s.TagString(), "doc");
    // With the override and the tag both empty, the default is the last step.
    s.Tag.clear();
    EXPECT_EQ(s.TagString(), "Morv");
  }
}

TEST(ConfigDocumentTest, ArchiveSizesUseDecimalUnits) {
  struct Case {
    std::string size;
    int64_t want;
  };
  // "1gib" gives the same 10^9 per unit as "g", so the "i" does not select binary units, and a
  // number without a unit counts bytes. In the last row 9223.372036854775807 * 10^15 is exactly
  // 2^63 - 1. A double would round that up to 2^63, which ByteSize refuses, so the row holds only
  // if the parser keeps all the digits.
  for (const Case& c : std::vector<Case>{{"", 10'485'760},
                                         {"10MB", 10'000'000},
                                         {"1.5k", 1'500},
                                         {"2g", 2'000'000'000},
                                         {"1gib", 1'000'000'000},
                                         {"512", 512},
                                         {"9223372036854775807", INT64_MAX},
                                         {"9223.372036854775807p", INT64_MAX}}) {
    Archive a;
    a.Size = c.size;
    auto n = a.ByteSize();
    // Naming the size tells which row failed, as an ASSERT ends the whole test at the first bad
    // one.
    ASSERT_TRUE(n.has_value()) << c.size << ": " << n.error().message();
    EXPECT_EQ(*n, c.want) << c.size;
  }
  Archive bad;
  bad.Size = "lots";
  // The parser's message must come through ByteSize unchanged.
  EXPECT_EQ(bad.ByteSize().error().message(), "invalid size: 'lots'");
  // From 2^63 bytes on a size would wrap negative; past 2^64 it does not read at all.
  for (const char* size : {"9223372036854775808", "10000p", "18446744073709551615"}) {
    // 10000p is 10^19, which lies between 2^63 (about 9.22 * 10^18) and 2^64 (about 1.84 * 10^19).
    // The parser still returns it as unsigned and the range check in ByteSize refuses it. The
    // other two are the ends of that span, 2^63 and 2^64 - 1.
    bad.Size = size;
    EXPECT_EQ(bad.ByteSize().error().message(),
              std::string("invalid size: '") + size + "' is more than 9223372036854775807 bytes");
  }
  // 2^64 itself no longer fits the unsigned result, so the parser fails first and the message
  // lacks the "is more than" part.
  bad.Size = "18446744073709551616";
  EXPECT_EQ(bad.ByteSize().error().message(), "invalid size: '18446744073709551616'");
  // The same size inside a document: loading must refuse it, so that the error does not wait until
  // the buffer size is asked for.
  auto cfg = UnmarshalAndValidate("version: v2\nagent_settings:\n  archive:\n    size: 10000p\n");
  ASSERT_FALSE(cfg.has_value());
  EXPECT_NE(cfg.error().message().find("archive size is not valid, err: invalid size: '10000p' "
                                       "is more than 9223372036854775807 bytes"),
            std::string::npos)
      << cfg.error().message();
}

// Walks through the three cases of `OnceEvery` with a `ReportingFrequency` of 5 minutes: readable
// text wins, unreadable text falls back silently, and so does empty text.
TEST(ConfigDocumentTest, SupervisedLearningDuration) {
  SupervisedLearning sl;
  sl.ReportingFrequency = minutes(5);
  sl.OnceEvery = "2m";
  EXPECT_EQ(sl.GetDuration(), minutes(2));
  sl.OnceEvery = "weekly";
  EXPECT_EQ(sl.GetDuration(), minutes(5));
  sl.OnceEvery = "";
  EXPECT_EQ(sl.GetDuration(), minutes(5));
}

TEST(ConfigDocumentTest, UnnamedExecKeepsOneNamePerLoadedDocument) {
  const std::string doc =
      "version: v2\ninputs:\n  execs:\n    - command: date\n      interval: 1m\n";
  auto cfg = UnmarshalAndValidate(doc);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  const std::string name = cfg->Sources.Execs[0].GetName();
  EXPECT_TRUE(name.starts_with("script_")) << name;
  // A UUID in text form has 36 characters, 32 hex digits and 4 hyphens, so the whole name has 7 +
  // 36 = 43.
  EXPECT_EQ(name.size(), std::string("script_").size() + 36);
  // A second call gives the same name, so it was fixed while loading and is not made anew per
  // call.
  EXPECT_EQ(cfg->Sources.Execs[0].GetName(), name);
  // Copying the document must carry the name along; otherwise two holders of the same
  // configuration would know the exec by different names.
  Config copy = *cfg;
  EXPECT_EQ(copy.Sources.Execs[0].GetName(), name);

  // Another load is another document: its own name, but the documents still compare equal.
  auto again = UnmarshalAndValidate(doc);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->Sources.Execs[0].GetName(), name);
  // The generated names differ, yet the documents are equal. If `operator==` looked at the
  // generated name, reloading an unchanged file with an unnamed exec would count as a change.
  EXPECT_TRUE(*again == *cfg);

  // A record made in code has no kept name.
  InputExec bare;
  // Without a kept name each call makes a new UUID, which is why loading has to assign one.
  EXPECT_NE(bare.GetName(), bare.GetName());
}

// One row of a refusal table: the document to load and a part of the message it must produce. Both
// the parsing and the validation test use it.
struct RefusedCase {
  std::string doc;
  std::string want;  // expected in the error text
};

TEST(ConfigDocumentTest, StrictParsingRefusesWithTheLine) {
  const std::vector<RefusedCase> cases = {
      {"version: v2\nagent_settings:\n  tga: x\n",
       "line 3: field tga not found in type config.MVSetting"},
      {"version: v2\nagent_settings:\n  tag: a\n  tag: b\n",
       "line 4: mapping key \"tag\" already defined at line 3"},
      {"version: v2\nversion: v2\n", "line 2: mapping key \"version\" already defined at line 1"},
      {"version: v2\nbogus: 1\n", "line 2: field bogus not found in type config.Config"},
      {"version: v2\ninputs:\n  files:\n    - path: /a\n      pth: /b\n",
       "line 5: field pth not found in type config.InputFile"},
      {"version: v2\ninputs:\n  ports:\n    - port: 1\n      tls:\n        verify: true\n",
       "line 6: field verify not found in type config.TLS"},
      // Keys of inline records belong to the enclosing mapping, not to a nested one.
      {"version: v2\ninputs:\n  files:\n    - commons:\n        labels: a\n",
       "line 4: field commons not found in type config.InputFile"},
      {"version: v2\nagent_settings:\n  anomaly_tolerance: 1\n  anomaly_tolerance: 2\n",
       "line 4: mapping key \"anomaly_tolerance\" already defined at line 3"},
      {"version: v2\nagent_settings:\n  anomaly_capture_size: many\n",
       "line 3: cannot unmarshal !!str into int64 (field agent_settings.anomaly_capture_size)"},
      {"version: v2\ninputs:\n  ports:\n    - port: -1\n",
       "line 4: cannot unmarshal !!str into uint64 (field inputs.ports[0].port)"},
      {"version: v2\ninputs:\n  execs:\n    - interval: soon\n",
       "line 4: cannot unmarshal !!str into time.Duration (field inputs.execs[0].interval)"},
      {"version: v2\ninputs:\n  files: /a\n",
       "line 3: cannot unmarshal !!str into [] (field inputs.files)"},
      {"version: v2\nagent_settings:\n  disable_printer: \"true\"\n",
       "line 3: cannot unmarshal !!str into bool (field agent_settings.disable_printer)"},
      {"version: v2\nagent_settings:\n  misc:\n    a: x\n    a: y\n",
       "line 5: mapping key \"a\" already defined at line 4"},
      {"version: v2\nworkflows:\n  main:\n    input_labels: a\n    input_labels: b\n",
       "line 5: mapping key \"input_labels\" already defined at line 4"},
      {"version: v2\noutputs:\n  webhooks: []\n",
       "line 3: field webhooks not found in type config.Output"},
      {"version: v2\nagent_settings: [1\n", "yaml: line"},
      {"version: v2\nprocessors:\n  regexes:\n    - name: r\n      patern: a\n",
       "line 5: field patern not found in type config.RegexRule"},
      // "cluster" is one rule, not a list.
      {"version: v2\nprocessors:\n  cluster:\n    - name: c\n",
       "line 4: cannot unmarshal !!seq into config.ClusterRule (field processors.cluster)"},
      {"version: v2\nprocessors:\n  security:\n    - detection_filter:\n        limit: 1\n",
       "line 5: field limit not found in type config.DetectionFilter"},
      {"version: v2\nprocessors:\n  top_ks:\n    - k: many\n",
       "line 4: cannot unmarshal !!str into int64 (field processors.top_ks[0].k)"},
      {"version: v2\noutputs:\n  streams:\n    - name: k\n      sasl:\n        mech: PLAIN\n",
       "line 6: field mech not found in type config.SASL"},
      {"version: v2\noutputs:\n  triggers:\n    - title: x\n",
       "line 4: field title not found in type config.Trigger"},
      {"version: v2\nthresholds:\n  - name: t\n    value: high\n",
       "line 4: cannot unmarshal !!str into float64 (field thresholds[0].value)"},
      {"version: v2\nfilters:\n  - name: f\n    sample_rate: 1\n",
       "line 4: field sample_rate not found in type config.Filter"},
      {"version: v2\nworkflows:\n  w:\n    input_label: [a]\n",
       "line 4: field input_label not found in type config.WorkflowConfig"},
  };
  for (const auto& c : cases) {
    auto cfg = UnmarshalAndValidate(c.doc);
    ASSERT_FALSE(cfg.has_value()) << c.doc;
    const std::string& msg = cfg.error().message();
    // This prefix belongs to decoding failures, so a document that got through the decoder and
    // failed validation later would not satisfy the test.
    EXPECT_TRUE(msg.starts_with("failed to unmarshal config content")) << msg;
    EXPECT_NE(msg.find(c.want), std::string::npos) << c.doc << "\ngot: " << msg;
  }
}

TEST(ConfigDocumentTest, AllProblemsOfADocumentAreReportedTogether) {
  auto cfg = UnmarshalAndValidate("version: v2\nfoo: 1\nagent_settings:\n  bar: 2\n");
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().message(),
            "failed to unmarshal config content, err: yaml: unmarshal errors:\n"
            "  line 2: field foo not found in type config.Config\n"
            "  line 4: field bar not found in type config.MVSetting");
}

TEST(ConfigDocumentTest, ValidationAtLoad) {
  // These documents decode without error and are refused by validation afterwards. A missing
  // version is the empty text and appears in the message as "". The comparison respects case, so
  // "V2" is refused as well. The last two rows have the right version and fail on texts that the
  // decoder accepts as plain strings.
  const std::vector<RefusedCase> cases = {
      {"agent_settings:\n  tag: x\n", "Config version \"\" is not supported"},
      {"version: V2\n", "Config version \"V2\" is not supported"},
      {"version: v1\n", "Config version \"v1\" is not supported"},
      {"version: v2\nagent_settings:\n  archive:\n    size: lots\n", "invalid size: 'lots'"},
      {"version: v2\nagent_settings:\n  grace_period: soon\n", "grace period soon is not valid"},
  };
  for (const auto& c : cases) {
    auto cfg = UnmarshalAndValidate(c.doc);
    ASSERT_FALSE(cfg.has_value()) << c.doc;
    EXPECT_NE(cfg.error().message().find(c.want), std::string::npos)
        << c.doc << "\ngot: " << cfg.error().message();
  }
  // Compared in full: a refused version is reported alone, without the prefix that decoding errors
  // carry.
  EXPECT_EQ(UnmarshalAndValidate("version: v1\n").error().message(),
            "Config version \"v1\" is not supported");
}

// Checks the two comparisons that reload decisions rest on. The base text is loaded twice into
// separate records, which must be equal, and is then compared with variants that differ from it in
// one setting each.
TEST(ConfigDocumentTest, ComparisonSeesEveryField) {
  const std::string base_doc =
      "version: v2\nagent_settings:\n  tag: a\n  misc:\n    k: v\n"
      "inputs:\n  files:\n    - path: /a\nworkflows:\n  w:\n    input_labels: [\"\"]\n    "
      "description: one\n";
  auto a = UnmarshalAndValidate(base_doc);
  auto b = UnmarshalAndValidate(base_doc);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_TRUE(*a == *b);
  EXPECT_TRUE(SameContent(*a, *b));
  // The variants change, in order: a value in "misc", the printer switch, a file path, a
  // workflow's description, an added cluster rule, an added trigger with a payload, and a resource
  // limit. They reach into maps, lists, optionals and raw nodes, which the encoder behind
  // SameContent handles in separate branches. A new kind of field deserves a variant of its own
  // here.
  const std::vector<std::string> changed = {
      "version: v2\nagent_settings:\n  tag: a\n  misc:\n    k: w\n"
      "inputs:\n  files:\n    - path: /a\nworkflows:\n  w:\n    input_labels: [\"\"]\n    "
      "description: one\n",
      "version: v2\nagent_settings:\n  tag: a\n  misc:\n    k: v\n  disable_printer: true\n"
      "inputs:\n  files:\n    - path: /a\nworkflows:\n  w:\n    input_labels: [\"\"]\n    "
      "description: one\n",
      "version: v2\nagent_settings:\n  tag: a\n  misc:\n    k: v\n"
      "inputs:\n  files:\n    - path: /b\nworkflows:\n  w:\n    input_labels: [\"\"]\n    "
      "description: one\n",
      "version: v2\nagent_settings:\n  tag: a\n  misc:\n    k: v\n"
      "inputs:\n  files:\n    - path: /a\nworkflows:\n  w:\n    input_labels: [\"\"]\n    "
      "description: two\n",
      "version: v2\nagent_settings:\n  tag: a\n  misc:\n    k: v\n"
      "inputs:\n  files:\n    - path: /a\nworkflows:\n  w:\n    input_labels: [\"\"]\n    "
      "description: one\n"
      "processors:\n  cluster:\n    name: c\n    num_of_clusters: 1\n    reporting_frequency: "
      "30s\n",
      "version: v2\nagent_settings:\n  tag: a\n  misc:\n    k: v\n"
      "inputs:\n  files:\n    - path: /a\nworkflows:\n  w:\n    input_labels: [\"\"]\n    "
      "description: one\n"
      "outputs:\n  triggers:\n    - name: t\n      type: webhook\n      payload:\n        n: 1\n",
      "version: v2\nagent_settings:\n  tag: a\n  misc:\n    k: v\n  resource_limits:\n"
      "    cpu_utilization_limit: 1\ninputs:\n  files:\n    - path: /a\nworkflows:\n  w:\n"
      "    input_labels: [\"\"]\n    description: one\n",
  };
  for (const auto& doc : changed) {
    auto c = UnmarshalAndValidate(doc);
    // A variant that failed to load would have no record to compare, so the test stops here and
    // shows the error.
    ASSERT_TRUE(c.has_value()) << c.error().message();
    // Both forms are checked because they work differently: `operator==` goes by the declared
    // members, SameContent by the keys in `Visit`. A member left out of `Visit` would be seen by
    // the first and missed by the second.
    EXPECT_FALSE(*a == *c) << doc;
    EXPECT_FALSE(SameContent(*a, *c)) << doc;
  }
}

}  // namespace
}  // namespace mv::config
