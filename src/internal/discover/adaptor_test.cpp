/*
 * Checks the conversion of one workflow into pipeline definitions, from a YAML document or
 * hand-built config structs through to the source ids, settings, filter and rule set of the
 * result. Small builders make config entries with just the fields a test cares about, and most
 * tests pass them through `Convert`, which adds a fixed tag and turns a failure into a test
 * failure. Results are compared mainly by id and position, so the order of kinds and bundles is
 * part of what is pinned. The ids contain the host name, so the override below has to be in place
 * before anything reads it. Separate tables cover filter lookup and partition splitting, and the
 * last test covers patterns that do not compile.
 */
#include "internal/discover/adaptor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/load.h"
#include "internal/runtime/environment_testing.h"
#include "pkg/host/host.h"
#include "pkg/tlsext/tls.h"

namespace mv::discover {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The host name is fixed the first time it is read; fix it before any test reads it so that
// source ids can be written out in full.
const bool kHostOverridden = [] { return setenv("MV_HOST_OVERRIDE", "h", 1) == 0; }();

// A pipeline name ends in "-" and the workflow name, and sources of one combined source give the
// same name. Use `SourceNames` where each source has to be told apart.
std::vector<std::string> PipelineNames(const std::vector<records::PipelineDef>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(d.Name());
  return out;
}

// These are the ids the sources carry themselves, without the workflow name and unaffected by a
// combined source name.
std::vector<std::string> SourceNames(const std::vector<records::PipelineDef>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(d.Source.Name());
  return out;
}

// For conversions that are expected to succeed. A failure is recorded without stopping the caller,
// which then gets an empty list, so a test must assert the size before it indexes the result. No
// set of shared ports is passed, so protocol suffixes depend on the given bundles alone.
std::vector<records::PipelineDef> Convert(const config::WorkflowConfig& w,
                                          const std::vector<config::Inputs>& bundles,
                                          const config::Rule& rules = {},
                                          const std::vector<config::Filter>& filters = {}) {
  auto defs =
      fromWorkflowToPipelineDef(*runtime::testing::Tagged("Morv"), w, bundles, rules, filters);
  // The streamed part is evaluated only when the check fails, so `error()` is not read on a
  // successful result.
  EXPECT_TRUE(defs.has_value()) << defs.error().message();
  return defs ? *defs : std::vector<records::PipelineDef>{};
}

// The workflow name "wf" ends up in pipeline names and error messages. An empty `combined` means
// the sources join no group.
config::WorkflowConfig Workflow(std::string combined = "") {
  config::WorkflowConfig w;
  w.Name = "wf";
  w.CombinedSourceName = std::move(combined);
  return w;
}

// TLS, limits and timeouts keep their config defaults; tests that need them set the fields on the
// returned entry.
config::InputPort Port(uint64_t port, std::string protocol, std::string line_pattern = "") {
  config::InputPort p;
  p.Port = port;
  p.Protocol = std::move(protocol);
  p.LinePattern = std::move(line_pattern);
  return p;
}

config::InputFile File(std::string path) {
  config::InputFile f;
  f.Path = std::move(path);
  return f;
}

// Both lists keep the order given, which matters because the order of items is part of what makes
// two selections equal.
config::DockerContainers Containers(std::vector<std::string> include,
                                    std::vector<std::string> exclude = {}) {
  config::DockerContainers c;
  c.Include = std::move(include);
  c.Exclude = std::move(exclude);
  return c;
}

// An empty `name` is allowed and makes the conversion use a generated one.
config::InputExec Exec(std::string name, std::string command, std::string script,
                       std::chrono::nanoseconds interval) {
  config::InputExec e;
  e.Name = std::move(name);
  e.Command = std::move(command);
  e.Script = std::move(script);
  e.Interval = interval;
  return e;
}

// The label "web" ties all three inputs to the workflow; the file carries a second label that the
// workflow does not ask for. Files stand before ports here although the conversion puts ports
// first. The C++ raw string leaves backslashes alone, but YAML's double quotes do not, so "\\d" in
// this text is loaded as \d.
constexpr const char* kSampleDocument = R"yaml(version: v2
agent_settings:
  tag: Morv
inputs:
  system_stats:
    labels: web
  files:
    - labels: web, nginx
      path: /x
      line_pattern: "^\\d{4}-"
  ports:
    - labels: web
      protocol: tcp
      port: 514
      tls:
        crt_file: /etc/agent/server.crt
        key_file: /etc/agent/server.key
processors:
  regexes:
    - name: errors
      pattern: "ERROR (?P<code>\\d+)"
      trigger_thresholds:
        anomaly_probability_percentage: 95
        consecutive: 2
  cluster:
    name: patterns
    num_of_clusters: 10
    reporting_frequency: 1m
filters:
  - name: only-errors
    type: regex
    pattern: "ERROR|WARN"
workflows:
  wf:
    input_labels: [web]
    processors: [errors, patterns]
    filter: only-errors
)yaml";

// A whole document as the loader gives it, through bundles by label, to the definitions the
// engine runs: names, rule set and filter, with patterns shared by all definitions.
TEST(FromWorkflowToPipelineDefTest, SampleDocument) {
  // A failed `setenv` would make every written-out id wrong, so it is reported here first, before
  // the host name itself is checked.
  ASSERT_TRUE(kHostOverridden);
  ASSERT_EQ(host::HostName(), "h");
  auto cfg = config::UnmarshalAndValidate(kSampleDocument);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  // Kept to show at the end that the conversion left the loaded document as it was.
  const config::Config before = *cfg;
  // A copy, so that setting its name does not touch `cfg`; a reference would make the comparison
  // with `before` fail.
  config::WorkflowConfig wf = cfg->Workflows.at("wf");
  wf.Name = "wf";  // the assembly names a workflow by its key
  const auto bundles = wf.GetSources(cfg->GetInputsMap());

  auto defs = fromWorkflowToPipelineDef(*runtime::testing::Tagged("Morv"), wf, bundles,
                                        cfg->ProcessingRules, cfg->Filters);
  ASSERT_TRUE(defs.has_value()) << defs.error().message();
  // The system statistics id already ends in "-" because that source has no name of its own, hence
  // the double dash before "wf". The port comes before the file because order follows the kind
  // first and the document only within a kind.
  EXPECT_THAT(PipelineNames(*defs),
              ElementsAre("Morv|systemstat|h|system|--wf", "Morv|stat|h|Port|514-wf",
                          "Morv|stat|h|File|/x-wf"));
  for (const auto& d : *defs) {
    EXPECT_EQ(d.Workflow, "wf");
    EXPECT_EQ(d.Rule.Name, "wf");
    // The workflow lists two processors, "errors" and "patterns". The first arrives as the only
    // entry of `Regexes`, the second through the separate `Cluster` pointer.
    ASSERT_EQ(d.Rule.Regexes.size(), 1u);
    EXPECT_EQ(d.Rule.Regexes[0].Name, "errors");
    EXPECT_EQ(d.Rule.Regexes[0].Threshold.AnomalyScoreLimit, 95);
    EXPECT_EQ(d.Rule.Regexes[0].Threshold.ConsecutiveLimit, 2);
    ASSERT_NE(d.Rule.Cluster, nullptr);
    // The document gives no throttle limit; 200 is a default filled in on the way to the
    // definition.
    EXPECT_EQ(d.Rule.Cluster->ThrottleLimitPerSecond, 200);
    EXPECT_EQ(d.Filter.String(), "Name: only-errors, Type: regex, Pattern: ERROR|WARN");
    // One compiled pattern per workflow, read by every pipeline.
    EXPECT_EQ(d.Filter.Pattern, defs->front().Filter.Pattern);
    // The pattern handles are compared by address, not by text, so compiling the same expression
    // once per source would fail here.
    EXPECT_EQ(d.Rule.Regexes[0].Pattern, defs->front().Rule.Regexes[0].Pattern);
  }
  // Positions 0, 1 and 2 are the system statistics, the port and the file, as the name check above
  // has established.
  const auto& port = (*defs)[1].Source;
  EXPECT_EQ(port.Protocol, "tcp");
  const auto& tls = port.SettingsOf<records::PortListenerSettings>().TLS;
  ASSERT_NE(tls, nullptr);
  EXPECT_EQ(tls->CRTFile, "/etc/agent/server.crt");
  EXPECT_EQ(tls->KeyFile, "/etc/agent/server.key");
  const auto& file = (*defs)[2].Source;
  // One backslash remains after YAML unescaping; the doubled one here is C++ escaping of the same
  // text.
  EXPECT_EQ(file.LinePattern, "^\\d{4}-");
  EXPECT_TRUE((*defs)[0].Source.SystemStats);
  // The adaptor's defaults go only into what it builds.
  EXPECT_TRUE(*cfg == before);
}

// A workflow with a valid rule but nothing to read is a success with an empty list, not an error.
// Both forms are tried: no bundle at all, and bundles that select nothing.
TEST(FromWorkflowToPipelineDefTest, NoSourceGivesNoDefinition) {
  config::Rule rules;
  rules.RegexRules = {config::RegexRule{.Commons = {.Name = "r"}, .Pattern = "x"}};
  auto w = Workflow();
  w.Processors = {"r"};
  auto defs = fromWorkflowToPipelineDef(*runtime::testing::Tagged("Morv"), w, {}, rules, {});
  ASSERT_TRUE(defs.has_value());
  EXPECT_THAT(*defs, IsEmpty());
  defs = fromWorkflowToPipelineDef(*runtime::testing::Tagged("Morv"), w,
                                   {config::Inputs{}, config::Inputs{}}, rules, {});
  ASSERT_TRUE(defs.has_value());
  EXPECT_THAT(*defs, IsEmpty());
}

// The instance's environment names the sources and gives the anomaly settings a rule leaves out.
TEST(FromWorkflowToPipelineDefTest, InstanceTagAndAnomalyDefaults) {
  // The rule has only a name and a pattern, so each anomaly setting in the result must come from
  // the environment.
  config::Rule rules;
  rules.RegexRules = {config::RegexRule{.Commons = {.Name = "r"}, .Pattern = "x"}};
  auto w = Workflow();
  w.Processors = {"r"};
  config::Inputs b;
  b.InputFiles = {File("/var/log/a.log")};
  runtime::Environment env;
  env.settings.Tag = "prod";
  env.settings.AnomalyConfidencePeriod = 30min;
  env.settings.AnomalyTolerance = 0.01;
  env.settings.SkipEmptyIntervals = true;
  env.settings.AnomalyCoefficient = 7;
  auto defs = fromWorkflowToPipelineDef(env, w, {b}, rules, {});
  ASSERT_TRUE(defs.has_value()) << defs.error().message();
  ASSERT_EQ(defs->size(), 1u);
  EXPECT_EQ((*defs)[0].Source.Tag, "prod");
  ASSERT_EQ((*defs)[0].Rule.Regexes.size(), 1u);
  // The cast limits the comparison to the anomaly part of the regex rule. The values are, in
  // order, the confidence period, tolerance, skipping of empty intervals and coefficient, equal to
  // those put into `env`.
  EXPECT_EQ(static_cast<const records::AnomalySettings&>((*defs)[0].Rule.Regexes[0]),
            (records::AnomalySettings{30min, 0.01, true, 7}));
}

// Ports, files and container selections are taken once per conversion, across bundles; every
// other kind is taken as often as it is named.
TEST(FromWorkflowToPipelineDefTest, SeenSetAcrossBundles) {
  // `want` counts definitions, which equals the number of sources taken, since each source gives
  // one definition.
  struct Case {
    const char* name;
    std::vector<config::Inputs> bundles;
    size_t want;
  };
  // Starts from a default bundle, so only what `fill` sets can produce a source.
  auto one = [](auto fill) {
    config::Inputs b;
    fill(b);
    return b;
  };
  // Runs `fill` once per bundle, giving two separate bundles with equal content. Kinds that are
  // taken once yield 1 from this, the others 2.
  auto twice = [&](auto fill) { return std::vector<config::Inputs>{one(fill), one(fill)}; };
  std::vector<Case> cases = {
      {"same port and protocol in two bundles",
       twice([](auto& b) { b.Ports = {Port(514, "tcp")}; }), 1},
      {"same port and protocol twice in one bundle",
       {one([](auto& b) {
         b.Ports = {Port(514, "tcp"), Port(514, "tcp")};
       })},
       1},
      {"tcp and udp on one port are two listeners",
       {one([](auto& b) {
         // The protocol is part of a port's key, so neither listener hides the other.
         b.Ports = {Port(514, "tcp"), Port(514, "udp")};
       })},
       2},
      {"two port numbers",
       {one([](auto& b) {
         b.Ports = {Port(514, "tcp"), Port(515, "tcp")};
       })},
       2},
      {"same file path", twice([](auto& b) { b.InputFiles = {File("/var/log/a.log")}; }), 1},
      {"a file named like a port is still read",
       {one([](auto& b) {
         // The path has the same text as the port number. Both are kept because a key also tells
         // which kind it belongs to.
         b.Ports = {Port(514, "tcp")};
         b.InputFiles = {File("514")};
       })},
       2},
      {"equal container selections", twice([](auto& b) {
         // Include and exclude lists are equal item by item in both bundles, so the second
         // selection is a repeat.
         b.Containers = {Containers({"name=web", "name=api"}, {"image=x"})};
       }),
       1},
      {"same names in another order",
       {one([](auto& b) {
         // Lists are compared in order, not as sets: both entries name the same two containers but
         // count as two selections.
         b.Containers = {Containers({"name=web", "name=api"}),
                         Containers({"name=api", "name=web"})};
       })},
       2},
      {"an item moved from include to exclude",
       {one([](auto& b) {
         // Put end to end, the two lists read "a", "b" in both entries. The key has to mark where
         // the include list stops, or the second entry would be dropped.
         b.Containers = {Containers({"a", "b"}, {}), Containers({"a"}, {"b"})};
       })},
       2},
      {"items are not joined into one text",
       {one([](auto& b) {
         // Joined with blanks, both selections would read "a b"; kept as a list, one has a single
         // item and the other two.
         b.Containers = {Containers({"a b"}), Containers({"a", "b"})};
       })},
       2},
      {"kubernetes", twice([](auto& b) { b.Kubernetes = {config::KubernetesPods{}}; }), 2},
      {"ecs", twice([](auto& b) { b.ECSContainers = {config::ECSContainers{}}; }), 2},
      {"winevents", twice([](auto& b) { b.WinEvents = {config::WinEvent{.Channel = "System"}}; }),
       2},
      {"execs", twice([](auto& b) { b.Execs = {Exec("e", "", "", 0s)}; }), 2},
      {"demos", twice([](auto& b) { b.Demos = {config::InputDemo{.Name = "d"}}; }), 2},
      {"mv_ports", twice([](auto& b) {
         b.MVPortCollectors = {config::MVPortCollector{.Port = 9000, .Protocol = "tcp"}};
       }),
       2},
      {"eventhubs", twice([](auto& b) { b.EventHubs = {config::EventHubCollector{}}; }), 2},
      {"stat switches", twice([](auto& b) {
         // Two switches in each of two bundles give 2 x 2 = 4 sources, since statistics sources
         // are not checked for repeats.
         b.SystemStats.Enabled = true;
         b.AgentStats.Enabled = true;
       }),
       4},
      {"k8s events", twice([](auto& b) { b.K8sEvents.Enabled = true; }), 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Convert(Workflow(), c.bundles).size(), c.want) << c.name;
  }
}

// The engine files sources by id: a TCP and a UDP listener on one port need two ids, while a
// port with one protocol keeps the id it always had.
TEST(FromWorkflowToPipelineDefTest, PortOnBothProtocolsGetsOneIdPerProtocol) {
  // Across both bundles 514 has tcp and udp, so both of its ids get a suffix, even though each
  // bundle alone has one protocol. 516 is listed twice with tcp alone, so it is taken once and
  // keeps its plain id.
  config::Inputs first, second;
  first.Ports = {Port(514, "tcp"), Port(515, "udp"), Port(516, "tcp")};
  second.Ports = {Port(514, "udp"), Port(516, "tcp")};
  EXPECT_THAT(SourceNames(Convert(Workflow(), {first, second})),
              ElementsAre("Morv|stat|h|Port|514/tcp", "Morv|stat|h|Port|515",
                          "Morv|stat|h|Port|516", "Morv|stat|h|Port|514/udp"));
  // With the first bundle alone, 514 has one protocol and the suffix disappears.
  EXPECT_THAT(SourceNames(Convert(Workflow(), {first})),
              ElementsAre("Morv|stat|h|Port|514", "Morv|stat|h|Port|515", "Morv|stat|h|Port|516"));

  // Given the document's set, a workflow that reads only one of the two listeners names it as
  // every other workflow does.
  const std::set<uint64_t> shared = portsWithSeveralProtocols(
      {Port(514, "tcp"), Port(515, "udp"), Port(514, "udp"), Port(516, "tcp"), Port(516, "tcp")});
  // 516 is listed twice but both times as tcp; what counts is the number of different protocols,
  // not of entries.
  EXPECT_EQ(shared, (std::set<uint64_t>{514}));
  // The bundle is the same as in the plain case above; only the passed set makes 514 carry "/tcp",
  // so it replaces the set that would be made from the bundles.
  auto defs = fromWorkflowToPipelineDef(*runtime::testing::Tagged("Morv"), Workflow(), {first}, {},
                                        {}, &shared);
  ASSERT_TRUE(defs.has_value());
  EXPECT_THAT(SourceNames(*defs), ElementsAre("Morv|stat|h|Port|514/tcp", "Morv|stat|h|Port|515",
                                              "Morv|stat|h|Port|516"));
}

// A repeated port or file is skipped whole: nothing from the later entry is merged into the first.
// Of the five entries in the two bundles four remain, in the order 514/tcp, /a, 514/udp, /b.
TEST(FromWorkflowToPipelineDefTest, FirstBundleWinsWithItsOwnSettings) {
  config::Inputs first, second;
  first.Ports = {Port(514, "tcp", "^<")};
  first.Ports[0].Tls = config::TLS{.CAFile = "/ca-first"};
  first.InputFiles = {File("/a")};
  first.InputFiles[0].LinePattern = "first";
  second.Ports = {Port(514, "tcp", "^second"), Port(514, "udp", "^udp")};
  second.InputFiles = {File("/a"), File("/b")};
  auto defs = Convert(Workflow(), {first, second});
  // Stops the test before the indexing below, as `Convert` returns an empty list after a failure.
  ASSERT_EQ(defs.size(), 4u);
  EXPECT_EQ(defs[0].Source.Port, 514u);
  EXPECT_EQ(defs[0].Source.LinePattern, "^<");
  ASSERT_NE(defs[0].Source.SettingsOf<records::PortListenerSettings>().TLS, nullptr);
  EXPECT_EQ(defs[0].Source.SettingsOf<records::PortListenerSettings>().TLS->CAFile, "/ca-first");
  EXPECT_EQ(defs[1].Source.LinePattern, "first");
  // Bundle by bundle: the second bundle's new port comes after the first bundle's file.
  EXPECT_EQ(defs[2].Source.Protocol, "udp");
  EXPECT_EQ(defs[2].Source.LinePattern, "^udp");
  // The udp entry has no TLS of its own, and the settings of the tcp entry with the same port
  // number do not carry over to it.
  EXPECT_EQ(defs[2].Source.SettingsOf<records::PortListenerSettings>().TLS, nullptr);
  EXPECT_EQ(defs[3].Source.Path, "/b");
}

// One entry of every kind: the order of the sources, the fields each receives and which of them
// join the combined source.
TEST(FromWorkflowToPipelineDefTest, EveryKindInOrderWithItsFields) {
  config::Inputs b;
  b.AgentStats.Enabled = true;
  b.ContainerStats.Enabled = true;
  b.SystemStats.Enabled = true;
  b.ProcessStats.Enabled = true;
  // "db" is a label on the config group; the converted group has no such field, so only the
  // matchers are expected later.
  b.ProcessStats.ProcessGroups = {
      config::ProcessGroup{.Labels = "db",
                           .Include = {.Users = {"postgres"}, .Cmds = {"^postgres"}},
                           .Exclude = {.Users = {"root"}, .Cmds = {"vacuum"}}}};
  b.K8sEvents.Enabled = true;
  b.K8sEvents.Commons.EnableIncomingLineAnomalies = true;
  b.Ports = {Port(514, "udp", "^<\\d+>")};
  b.Ports[0].AutoDetectLinePattern = true;
  b.Ports[0].Commons.EnableIncomingLineAnomalies = true;
  b.Ports[0].MaxConnections = 7;
  b.Ports[0].IdleTimeout = 3s;
  b.Ports[0].HandshakeTimeout = 4s;
  // Size given as text; the definition holds it as a number of bytes.
  b.Ports[0].ReceiveBufferSize = "2KB";
  b.InputFiles = {File("/var/log/*.log")};
  b.InputFiles[0].DockerMode = true;
  b.InputFiles[0].AutoDetectLinePattern = true;
  b.Containers = {Containers({"name=web"}, {"image=busybox"})};
  b.Containers[0].LinePattern = "^\\[";
  b.Kubernetes = {config::KubernetesPods{}};
  b.Kubernetes[0].Include = {"namespace=prod"};
  b.Kubernetes[0].Exclude = {"pod=debug"};
  b.ECSContainers = {config::ECSContainers{}};
  b.ECSContainers[0].Include = {"task-family=api"};
  b.ECSContainers[0].AutoDetectLinePattern = true;
  b.WinEvents = {config::WinEvent{.Channel = "Security"}};
  b.Execs = {Exec("uptime", "/bin/sh", "uptime", 30s)};
  b.Demos = {
      config::InputDemo{.Name = "demo", .Speed = 10ms, .ErrorInterval = 1min, .ErrorCount = 5}};
  b.MVPortCollectors = {config::MVPortCollector{.Port = 9000, .Protocol = "http"}};
  // The source id is built from the endpoint and the entity path joined by "#"; the access key is
  // not part of it. The key's value itself contains a "=", which must not upset the reading of the
  // parts around it.
  b.EventHubs = {config::EventHubCollector{
      .ConnectionString = "Endpoint=sb://ns.example/;SharedAccessKey=k=;EntityPath=hub",
      .ConsumerGroup = "cg",
      .StorageAccountName = "acct",
      .StorageAccountKey = "secret",
      .StorageContainerName = "leases",
      .PartitionIDs = "0,,1",
      .CheckpointDirectory = "/var/lib/cp"}};

  // The combined name "C" does not show in the source ids below; it only appears in `GroupName`
  // and the pipeline names.
  auto defs = Convert(Workflow("C"), {b});
  EXPECT_THAT(
      SourceNames(defs),
      ElementsAre("Morv|agentstat|h|agent|-", "Morv|containerstat|h|container|-",
                  "Morv|systemstat|h|system|-", "Morv|processstat|h|process|-",
                  "Morv|stat|h|K8sEvent|-", "Morv|stat|h|Port|514",
                  "Morv|stat|h|File|/var/log/*.log", "Morv|stat|h|Docker|-", "Morv|stat|h|K8s|###",
                  "Morv|stat|h|ECS|-", "Morv|stat|h|WinEvent|Security", "Morv|stat|h|Exec|uptime",
                  "Morv|stat|h|Demo|demo", "Morv|stat|h|mvportcollector|http-9000",
                  "Morv|stat|h|eventhub|sb://ns.example/#hub"));
  ASSERT_EQ(defs.size(), 15u);
  // Collected in order so that one comparison shows who joins. The five statistics and event
  // sources, the pods and the ECS containers stay out; the other eight carry "C".
  std::vector<std::string> groups;
  for (const auto& d : defs) {
    groups.push_back(d.Source.GroupName);
    EXPECT_EQ(d.Source.Tag, "Morv");
    EXPECT_EQ(d.Source.Host, "h");
  }
  EXPECT_THAT(groups, ElementsAreArray(
                          {"", "", "", "", "", "C", "C", "C", "", "", "C", "C", "C", "C", "C"}));
  // Sources of a combined source share one group id, and with it one pipeline name.
  EXPECT_EQ(defs[5].Name(), "Morv|stat|h|C|combined-wf");
  EXPECT_EQ(defs[6].Name(), defs[5].Name());

  const auto& process = defs[3].Source;
  const auto& process_groups = process.SettingsOf<records::ProcessStatsSettings>().ProcessGroups;
  ASSERT_EQ(process_groups.size(), 1u);
  // Written without a label, so equality shows that users and commands came through unchanged on
  // both the include and exclude side.
  EXPECT_EQ(process_groups[0],
            (records::ProcessGroup{.Include = {.Users = {"postgres"}, .Cmds = {"^postgres"}},
                                   .Exclude = {.Users = {"root"}, .Cmds = {"vacuum"}}}));
  EXPECT_TRUE(defs[4].Source.K8sEvents);
  EXPECT_TRUE(defs[4].Source.EnableIncomingLineAnomalies);

  const auto& port = defs[5].Source;
  EXPECT_EQ(port.Type, "Port");
  EXPECT_EQ(port.Protocol, "udp");
  EXPECT_EQ(port.LinePattern, "^<\\d+>");
  EXPECT_TRUE(port.AutoDetectLinePattern);
  EXPECT_TRUE(port.EnableIncomingLineAnomalies);
  EXPECT_EQ(port.SettingsOf<records::PortListenerSettings>().TLS, nullptr);
  // `Settings` is a variant; this pins the alternative it holds for a port before the whole value
  // is compared.
  ASSERT_TRUE(std::holds_alternative<records::PortListenerSettings>(port.Settings));
  // "2KB" becomes 2000, not 2048: the unit is decimal.
  EXPECT_EQ(port.SettingsOf<records::PortListenerSettings>(),
            (records::PortListenerSettings{.MaxConnections = 7,
                                           .IdleTimeout = 3s,
                                           .HandshakeTimeout = 4s,
                                           .ReceiveBufferSize = 2000}));

  const auto& file = defs[6].Source;
  EXPECT_TRUE(file.DockerMode);
  EXPECT_TRUE(file.AutoDetectLinePattern);
  EXPECT_FALSE(file.EnableIncomingLineAnomalies);

  const auto& docker = defs[7].Source;
  EXPECT_THAT(docker.Containers.Include, ElementsAre("name=web"));
  EXPECT_THAT(docker.Containers.Exclude, ElementsAre("image=busybox"));
  EXPECT_EQ(docker.LinePattern, "^\\[");
  // The mode stays off for Docker containers but is on for pods and ECS containers below, though
  // none of the three entries sets it.
  EXPECT_FALSE(docker.DockerMode);

  const auto& k8s = defs[8].Source;
  EXPECT_THAT(k8s.Pods.Include, ElementsAre("namespace=prod"));
  EXPECT_THAT(k8s.Pods.Exclude, ElementsAre("pod=debug"));
  EXPECT_TRUE(k8s.DockerMode);
  // Pod selections go into `Pods`, whereas ECS selections share the `Containers` field with
  // Docker.
  EXPECT_TRUE(k8s.Containers.Include.empty());

  const auto& ecs = defs[9].Source;
  EXPECT_THAT(ecs.Containers.Include, ElementsAre("task-family=api"));
  EXPECT_TRUE(ecs.DockerMode);
  EXPECT_TRUE(ecs.AutoDetectLinePattern);

  // An event-log channel has no field of its own here; it travels in `Path`.
  EXPECT_EQ(defs[10].Source.Path, "Security");

  const auto& exec = defs[11].Source.SettingsOf<records::ExecSettings>();
  EXPECT_EQ(exec.Command, "/bin/sh");
  EXPECT_EQ(exec.Script, "uptime");
  EXPECT_EQ(exec.Interval, 30s);

  const auto& demo = defs[12].Source.SettingsOf<records::DemoSettings>();
  EXPECT_EQ(demo.Speed, 10ms);
  EXPECT_EQ(demo.ErrorInterval, 1min);
  EXPECT_EQ(demo.ErrorCount, 5);

  const auto& hub = defs[14].Source.SettingsOf<records::EventHubSettings>();
  EXPECT_EQ(hub.ConsumerGroup, "cg");
  EXPECT_EQ(hub.StorageAccountName, "acct");
  EXPECT_EQ(hub.StorageAccountKey, "secret");
  EXPECT_EQ(hub.StorageContainerName, "leases");
  EXPECT_EQ(hub.CheckpointDirectory, "/var/lib/cp");
  // The empty part between the two commas is kept, so three entries come out of "0,,1".
  EXPECT_THAT(hub.PartitionIDs, ElementsAre("0", "", "1"));

  // The conversion yields selections, not running containers, so fields that identify a particular
  // client, container or pod must be empty for each kind.
  for (const auto& d : defs) {
    EXPECT_TRUE(d.Source.ClientID.empty() && d.Source.ContainerID.empty() &&
                d.Source.ContainerImage.empty() && d.Source.PodName.empty() &&
                d.Source.PodNamespace.empty() && d.Source.ContainerName.empty())
        << d.Source.Name();
  }
}

// The generated part is not predictable, so only its shape is checked: "script_" and then exactly
// 36 hex digits or dashes, the length of a UUID in text form.
TEST(FromWorkflowToPipelineDefTest, UnnamedExecGetsAScriptName) {
  config::Inputs b;
  b.Execs = {Exec("", "date", "", 1min)};
  auto defs = Convert(Workflow(), {b});
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_TRUE(RE2::FullMatch(defs[0].Source.SettingsOf<records::ExecSettings>().Name,
                             "script_[0-9a-f-]{36}"))
      << defs[0].Source.SettingsOf<records::ExecSettings>().Name;
}

// Each TLS field is set to a value different from its neighbours, so a field that is dropped or
// swapped shows up.
TEST(FromWorkflowToPipelineDefTest, PortTLSCopiedPerPort) {
  const config::TLS tls{.DisableVerify = true,
                        .CAFile = "/ca.pem",
                        .CAPath = "/etc/ca",
                        .CRTFile = "/crt.pem",
                        .KeyFile = "/key.pem",
                        .KeyPassword = "pw",
                        .ClientAuthType = "RequireAndVerifyClientCert"};
  config::Inputs b;
  b.Ports = {Port(6514, "tcp"), Port(6515, "tcp")};
  b.Ports[0].Tls = tls;
  b.Ports[1].Tls = tls;
  auto defs = Convert(Workflow(), {b});
  ASSERT_EQ(defs.size(), 2u);
  for (const auto& d : defs) {
    const auto& settings = d.Source.SettingsOf<records::PortListenerSettings>().TLS;
    ASSERT_NE(settings, nullptr);
    const auto& t = *settings;
    EXPECT_TRUE(t.DisableVerify);
    EXPECT_EQ(t.CAFile, "/ca.pem");
    EXPECT_EQ(t.CAPath, "/etc/ca");
    EXPECT_EQ(t.CRTFile, "/crt.pem");
    EXPECT_EQ(t.KeyFile, "/key.pem");
    EXPECT_EQ(t.KeyPassword, "pw");
    EXPECT_EQ(t.ClientAuthType, "RequireAndVerifyClientCert");
  }
  // Equal content but two objects: each port owns its TLS settings, unlike the compiled patterns,
  // which are shared.
  EXPECT_NE(defs[0].Source.SettingsOf<records::PortListenerSettings>().TLS,
            defs[1].Source.SettingsOf<records::PortListenerSettings>().TLS);
}

// N commas give N + 1 parts, with blanks untouched, so "," gives two empty parts. The empty text
// is the exception, giving no part rather than one empty part.
TEST(SplitPartitionIDsTest, Table) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"0,,1", {"0", "", "1"}},
      {"0, 1", {"0", " 1"}},
      {"3", {"3"}},
      {",", {"", ""}},
      {"", {}},  // names no partition: the processor host reads the hub
  };
  for (const auto& c : cases) {
    // The quotes in the message keep blanks and an empty input visible.
    EXPECT_EQ(splitPartitionIDs(c.in), c.want) << "\"" << c.in << "\"";
  }
}

// The table compares the text form of the definition, which leaves out some fields; the checks
// after it look at those directly.
TEST(ResolveFilterTest, Table) {
  const config::Filter regex_a{.Name = "a", .Type = "regex", .Pattern = "first"};
  // Shares the name "a" with the filter above but has another type and pattern, so the result
  // tells which of the two was picked.
  const config::Filter regex_a2{.Name = "a", .Type = "", .Pattern = "second"};
  const config::Filter upper{.Name = "u", .Type = "Regex", .Pattern = "x"};
  // `Pattern` is filled although this type does not use it; a later check expects the converted
  // pattern to be absent.
  const config::Filter trace{.Name = "t",
                             .Type = "buffered-trace",
                             .Pattern = "ignored",
                             .TraceIDPattern = "id=(\\w+)",
                             .FailurePattern = "FAILED",
                             .SuccessSampleRate = 0.25,
                             .TraceDeadline = 30s};
  // Reachable only through an empty filter name, because names are compared as they are, with no
  // special case for empty.
  const config::Filter unnamed{.Name = "", .Type = "regex", .Pattern = "any"};
  struct Case {
    const char* desc;
    std::string name;
    std::vector<config::Filter> filters;
    std::string want;
  } cases[] = {
      {"no filter named", "", {regex_a, trace}, "Name: , Type: "},
      {"unknown name", "zzz", {regex_a}, "Name: , Type: "},
      {"empty name matches an unnamed filter",
       "",
       {regex_a, unnamed},
       "Name: , Type: regex, Pattern: any"},
      // The text form shows the pattern of "regex" filters only; the untyped one is checked below.
      {"last match wins", "a", {regex_a, trace, regex_a2}, "Name: a, Type: "},
      {"type compared with case", "u", {upper}, "Name: u, Type: Regex"},
      {"buffered trace",
       "t",
       {trace},
       "Name: t, Type: buffered-trace, TraceIDPattern: id=(\\w+), FailurePattern: FAILED, "
       "SuccessSampleRate: 0.250000"},
  };
  for (const auto& c : cases) {
    auto f = resolveFilter(c.name, c.filters);
    ASSERT_TRUE(f.has_value()) << c.desc;
    EXPECT_EQ(f->String(), c.want) << c.desc;
  }

  // With nothing to match, the definition is a success whose patterns are all null, so code that
  // uses them has to allow for null.
  auto none = resolveFilter("", {});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->Pattern, nullptr);
  EXPECT_EQ(none->TraceIDPattern, nullptr);
  EXPECT_EQ(none->FailurePattern, nullptr);

  auto untyped = resolveFilter("a", {regex_a2});
  ASSERT_TRUE(untyped.has_value());
  ASSERT_NE(untyped->Pattern, nullptr);
  // Shows that an empty type is handled as "regex", which the text form cannot show.
  EXPECT_EQ(untyped->Pattern->pattern(), "second");

  auto other = resolveFilter("u", {upper});
  ASSERT_TRUE(other.has_value());
  // "Regex" with a capital is an unknown type: it succeeds with name and type but compiles
  // nothing.
  EXPECT_EQ(other->Pattern, nullptr);

  auto buffered = resolveFilter("t", {trace});
  ASSERT_TRUE(buffered.has_value());
  EXPECT_EQ(buffered->Pattern, nullptr);
  EXPECT_EQ(buffered->SuccessSampleRate, 0.25);
  // The deadline does not appear in the text form, so it is checked here.
  EXPECT_EQ(buffered->TraceDeadline, 30s);
}

// A document that skipped validation with a pattern that does not compile is refused as a whole
// rather than yielding definitions with an absent pattern.
TEST(FromWorkflowToPipelineDefTest, PatternThatDoesNotCompileFailsTheWorkflow) {
  // One file gives the workflow a source, so a definition would be produced if the pattern were
  // accepted.
  config::Inputs b;
  b.InputFiles = {File("/a")};
  struct Case {
    const char* desc;
    std::vector<config::Filter> filters;
    config::Rule rules;
    const char* want;
  } cases[] = {
      {"regex filter",
       {config::Filter{.Name = "f", .Type = "regex", .Pattern = "("}},
       {},
       "filter \"f\" has an invalid pattern \"(\""},
      {"untyped filter",
       {config::Filter{.Name = "f", .Pattern = "[z"}},
       {},
       "filter \"f\" has an invalid pattern \"[z\""},
      {"trace id",
       {config::Filter{.Name = "f", .Type = "buffered-trace", .TraceIDPattern = "("}},
       {},
       "filter \"f\" has an invalid trace_id_pattern \"(\""},
      {"failure",
       {config::Filter{.Name = "f", .Type = "buffered-trace", .FailurePattern = "("}},
       {},
       "filter \"f\" has an invalid failure_pattern \"(\""},
      {"rule",
       {},
       config::Rule{
           .RegexRules = {config::RegexRule{.Commons = {.Name = "r"}, .Pattern = "(?P<x"}}},
       "regex rule \"r\" has an invalid pattern \"(?P<x\""},
  };
  for (const auto& c : cases) {
    auto w = Workflow();
    // Each case uses the same two names but defines only the filter or only the rule. The name
    // left over matches nothing, and the error must still be about the broken pattern.
    w.Filter = "f";
    w.Processors = {"r"};
    auto defs =
        fromWorkflowToPipelineDef(*runtime::testing::Tagged("Morv"), w, {b}, c.rules, c.filters);
    ASSERT_FALSE(defs.has_value()) << c.desc;
    // The message has two layers: this outer part names the workflow, and the inner part, checked
    // next, names the filter or rule and quotes the pattern.
    EXPECT_THAT(defs.error().message(),
                HasSubstr("unable to build the pipeline definitions of workflow \"wf\", err: "))
        << c.desc;
    EXPECT_THAT(defs.error().message(), HasSubstr(c.want)) << c.desc;
  }
  // A broken filter that another workflow uses does not concern this one.
  auto w = Workflow();
  // Only the filter that is picked gets compiled, so the "(" of "bad" goes unnoticed. "good" has
  // no type and an empty pattern, which compiles.
  w.Filter = "good";
  auto defs = fromWorkflowToPipelineDef(
      *runtime::testing::Tagged("Morv"), w, {b}, {},
      {config::Filter{.Name = "bad", .Pattern = "("}, config::Filter{.Name = "good"}});
  ASSERT_TRUE(defs.has_value()) << defs.error().message();
  EXPECT_EQ(defs->size(), 1u);
}

}  // namespace
}  // namespace mv::discover
