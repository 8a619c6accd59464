#include "internal/agent/agent.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "config/strict_yaml.h"
#include "internal/agent/config_text.h"
#include "internal/pipeline/router.h"
#include "internal/runtime/runtime.h"
#include "pkg/exp/exp.h"
#include "pkg/health/health.h"
#include "pkg/httpext/client.h"
#include "pkg/log/log.h"
#include "pkg/metrics/registry.h"

namespace mv::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

class Capture final : public log::Writer {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_.append(line);
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  bool WaitFor(const std::string& part) {
    return testwait::Eventually([&] { return Text().find(part) != std::string::npos; });
  }

 private:
  std::mutex mu_;
  std::string text_;
};

config::Config Decode(const std::string& yaml) {
  config::Config cfg;
  auto st = config::DecodeStrict(yaml, cfg);
  EXPECT_TRUE(st.has_value()) << st.error().String();
  return cfg;
}

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The count settles once the threads that ended have been reaped; the bound only ends a broken
// test.
bool ThreadsBackTo(size_t n) {
  return testwait::Eventually([&] { return ThreadCount() <= n; });
}

std::set<std::string> HealthNames(health::Registry& registry) {
  std::set<std::string> names;
  for (const auto& e : registry.Get(true)) names.insert(e.Component + "/" + e.Name);
  return names;
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetLevelWithName("debug");
    capture_ = std::make_shared<Capture>();
    previous_ = log::SetWriterForTest(capture_);
    SetFatalForTest([this](const std::string& m) {
      std::lock_guard lock(mu_);
      fatals_.push_back(m);
    });
    dir_ = fs::temp_directory_path() /
           ("mv-agent-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    std::ofstream(dir_ / "a.log") << "old line\n";
    ::unsetenv("MV_CLUSTER_AGENT");
  }
  void TearDown() override {
    SetFatalForTest(nullptr);
    log::SetWriterForTest(previous_);
    log::SetLevelWithName("info");
    ::unsetenv("MV_CLUSTER_AGENT");
    fs::remove_all(dir_);
    std::lock_guard lock(mu_);
    EXPECT_TRUE(fatals_.empty()) << fatals_.front();
  }

  std::string Doc(const std::string& extra_outputs = "") const {
    return "version: v2\n"
           "agent_settings:\n  tag: agent-test\n"
           "inputs:\n  files:\n    - path: " +
           (dir_ / "a.log").string() +
           "\n      labels: app\n"
           "processors:\n"
           "  regexes:\n    - name: errors\n      pattern: error\n"
           "  cluster:\n    name: patterns\n"
           "workflows:\n"
           "  wf-main:\n    input_labels: [app]\n    processors: [errors, patterns]\n"
           "  wf-cluster:\n    input_labels: [app]\n    cluster_agent_only: true\n"
           "outputs:\n  triggers:\n    - name: hook\n      type: webhook\n"
           "      endpoint: http://127.0.0.1:9/never\n" +
           extra_outputs;
  }

  std::shared_ptr<Capture> capture_;
  std::shared_ptr<log::Writer> previous_;
  std::mutex mu_;
  std::vector<std::string> fatals_;
  fs::path dir_;
};

TEST(MaskAPIKeyTest, KeepsOnlyThePrefixOfAWellFormedKey) {
  EXPECT_EQ(maskAPIKey("12345678-abcd-abcd-abcd-123456789012"),
            "12345678-xxxx-xxxx-xxxx-xxxxxxxxxxxx");
  EXPECT_EQ(maskAPIKey("12345678-abcd-abcd-abcd-12345678901"), "Invalid apiKey: invalid");
  EXPECT_EQ(maskAPIKey(""), "Invalid apiKey: invalid");
}

TEST(ConfigTextTest, EveryCredentialIsMasked) {
  const std::vector<std::string> secrets = {"sek-aws-key-id", "sek-aws-secret", "sek-tls-keypw",
                                            "sek-kafka-pw",   "sek-es-pw",      "sek-es-token",
                                            "sek-influx-pw",  "sek-dd-api-key", "sek-hook-pw",
                                            "sek-header-val", "sek-conn-str",   "sek-storage-key"};
  const std::string doc = R"(version: v2
agent_settings:
  tag: masked
  archive:
    name: none
    aws_key_id: sek-aws-key-id
    aws_sec_key: sek-aws-secret
inputs:
  eventhubs:
    - connection_string: sek-conn-str
      storage_account_key: sek-storage-key
      storage_account_name: visible-account
outputs:
  streams:
    - name: k
      type: kafka
      endpoint: a:9092
      tls:
        key_password: sek-tls-keypw
      sasl:
        username: visible-user
        password: sek-kafka-pw
    - name: es
      type: elastic
      user: es-user
      password: sek-es-pw
      token: sek-es-token
    - name: in
      type: influxdb
      http_password: sek-influx-pw
    - name: dd
      type: datadog
      api_key: sek-dd-api-key
  triggers:
    - name: hook
      type: webhook
      endpoint: http://127.0.0.1:9/x
      password: sek-hook-pw
      custom_headers:
        X-Auth: sek-header-val
)";
  const std::string text = MaskedConfigText(Decode(doc));
  for (const auto& s : secrets) EXPECT_THAT(text, Not(HasSubstr(s)));
  // What is not a credential stays readable, header names included.
  for (const char* shown :
       {"tag:masked", "username:visible-user", "user:es-user",
        "storage_account_name:visible-account", "X-Auth:*****", "endpoint:a:9092"}) {
    EXPECT_THAT(text, HasSubstr(shown));
  }
  // An unset credential stays empty, so the line tells which are set.
  EXPECT_THAT(text, HasSubstr("token: "));
}

TEST(ClusteringEnabledTest, NeedsTheClusterProcessorsExactName) {
  config::Rule rules;
  config::WorkflowConfig wf;
  wf.Processors = {"patterns"};
  EXPECT_FALSE(clusteringEnabled(wf, rules));
  rules.ClusterRule = config::ClusterRule{};
  rules.ClusterRule->Name = "patterns";
  EXPECT_TRUE(clusteringEnabled(wf, rules));
  wf.Processors = {"Patterns", "errors"};
  EXPECT_FALSE(clusteringEnabled(wf, rules));
}

class RecordingBeater final : public types::StatBeater {
 public:
  void Activate(records::StatBeatType type, const std::string& workflow,
                const std::vector<records::ProcessGroup>& groups) override {
    calls.push_back({type, workflow, groups.size()});
  }
  struct Call {
    records::StatBeatType type;
    std::string workflow;
    size_t groups;
  };
  std::vector<Call> calls;
};

TEST_F(AgentTest, StatBeatsFollowTheEnabledStatInputs) {
  config::Config cfg;
  config::WorkflowConfig wf;
  wf.Name = "wf";
  std::vector<config::Inputs> inputs(2);
  inputs[0].SystemStats.Enabled = true;
  inputs[0].AgentStats.Enabled = true;  // activates nothing
  inputs[1].ProcessStats.Enabled = true;
  inputs[1].ProcessStats.ProcessGroups.resize(2);
  inputs[1].ContainerStats.Enabled = true;
  RecordingBeater beater;
  updateStatBeater(cfg, wf, inputs, &beater);
  ASSERT_EQ(beater.calls.size(), 3u);
  EXPECT_EQ(beater.calls[0].type, records::StatBeatType::kSystem);
  EXPECT_EQ(beater.calls[1].type, records::StatBeatType::kContainer);
  EXPECT_EQ(beater.calls[2].type, records::StatBeatType::kProcess);
  EXPECT_EQ(beater.calls[2].groups, 2u);
  EXPECT_EQ(beater.calls[2].workflow, "wf");

  // Without a beater each enabled stat source is reported once, and nothing fails.
  updateStatBeater(cfg, wf, inputs, nullptr);
  EXPECT_THAT(capture_->Text(),
              HasSubstr("Stat source process_stats of workflow \"wf\" is not available"));
}

TEST_F(AgentTest, RunsTheMatchingWorkflowsUntilItsContextEnds) {
  const config::Config cfg = Decode(Doc());
  // The instance runs on services of its own: what it publishes and registers stays there.
  const std::shared_ptr<runtime::Services> services = runtime::OwnServices();
  services->endpoint().StartOn("127.0.0.1", 0);
  const std::string process_tag = runtime::GetTag();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Status result;
  std::thread run([&] { result = RunConfig(ctx, cfg, "", "", false, services); });
  ASSERT_TRUE(capture_->WaitFor("Configuration loaded and running"));
  // The instance is published as the running one, for the self-metrics and health entries.
  EXPECT_EQ(services->running().Read().Tag, "agent-test");
  EXPECT_EQ(runtime::GetTag(), process_tag);
  EXPECT_NE(services->health().View("wf-main-ObservationReporter"), nullptr);
  EXPECT_EQ(health::DefaultRegistry().View("wf-main-ObservationReporter"), nullptr);
  const std::string text = capture_->Text();
  EXPECT_THAT(text, HasSubstr("RunConfig started with MV api disabled, tag: \"agent-test\""));
  EXPECT_THAT(text, HasSubstr("Workflow \"wf-main\" is built"));
  EXPECT_THAT(text, HasSubstr("Skipping workflow \"wf-cluster\" because agent is marked as "
                              "cluster agent=false but workflow is marked as cluster agent=true"));
  EXPECT_TRUE(services->metrics().HasRegistry("wf-main"));
  EXPECT_FALSE(services->metrics().HasRegistry("wf-cluster"));
  EXPECT_FALSE(metrics::ProcessRegistries().HasRegistry("wf-main"));
  // The histograms of the file's pipe (its lines, the rule's matches) publish there too.
  EXPECT_TRUE(testwait::Eventually([&] {
    const nlohmann::json vars = nlohmann::json::parse(services->endpoint().VarsText());
    for (const auto& [name, value] : vars["mv"].items()) {
      if (name.starts_with("histograms.")) return true;
    }
    return false;
  })) << services->endpoint().VarsText();
  cancel();
  run.join();
  EXPECT_TRUE(result.has_value()) << result.error().String();
  EXPECT_THAT(capture_->Text(), HasSubstr("context is done so returning from RunConfig"));
  EXPECT_FALSE(services->metrics().HasRegistry("wf-main"));

  // A cluster agent ("1" exactly) builds only the workflows marked for it.
  ::setenv("MV_CLUSTER_AGENT", "1", 1);
  auto [ctx2, cancel2] = base::WithCancel(base::Background());
  std::thread run2([&] { result = RunConfig(ctx2, cfg, "", "", false); });
  ASSERT_TRUE(capture_->WaitFor("Workflow \"wf-cluster\" is built"));
  EXPECT_TRUE(metrics::ProcessRegistries().HasRegistry("wf-cluster"));
  EXPECT_FALSE(metrics::ProcessRegistries().HasRegistry("wf-main"));
  cancel2();
  run2.join();
  EXPECT_TRUE(result.has_value());
}

// Two instances of one document, each on services of its own, run side by side: each adds its
// workflow's registry (no "already exists") and registers its parts' self-metrics in its own
// registries, which the process's do not see.
TEST_F(AgentTest, TwoInstancesOfOneDocumentRunSideBySide) {
  const config::Config cfg = Decode(Doc());
  const std::vector<std::shared_ptr<runtime::Services>> services = {runtime::OwnServices(),
                                                                    runtime::OwnServices()};
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::vector<base::Status> results(services.size());
  std::vector<std::thread> runs;
  for (size_t i = 0; i < services.size(); ++i) {
    runs.emplace_back([&, i] { results[i] = RunConfig(ctx, cfg, "", "", false, services[i]); });
  }
  // The tailer's gauge names the file, which only this test tails.
  const auto tailer_gauges = [](metrics::Registries& registries) {
    std::vector<std::string> names;
    const nlohmann::json vars = nlohmann::json::parse(registries.ExpvarJSON());
    for (const auto& [name, value] : vars.items()) {
      if (name.starts_with("agent.tailers.") && name.find("a.log") != std::string::npos) {
        names.push_back(name);
      }
    }
    return names;
  };
  EXPECT_TRUE(testwait::Eventually([&] {
    for (const auto& s : services) {
      if (tailer_gauges(s->metrics()).empty()) return false;
    }
    return true;
  })) << capture_->Text();
  for (const auto& s : services) {
    EXPECT_TRUE(s->metrics().HasRegistry("wf-main"));
    EXPECT_TRUE(nlohmann::json::parse(s->metrics().ExpvarJSON())
                    .contains(std::string(pipeline::kIncomingLinesTotal)));
  }
  EXPECT_EQ(tailer_gauges(services[0]->metrics()), tailer_gauges(services[1]->metrics()));
  EXPECT_TRUE(tailer_gauges(metrics::ProcessRegistries()).empty());
  EXPECT_FALSE(metrics::ProcessRegistries().HasRegistry("wf-main"));
  cancel();
  for (auto& run : runs) run.join();
  for (const auto& r : results) EXPECT_TRUE(r.has_value()) << r.error().String();
  EXPECT_THAT(capture_->Text(), Not(HasSubstr("already exists")));
  for (const auto& s : services) {
    EXPECT_FALSE(s->metrics().HasRegistry("wf-main"));
    EXPECT_TRUE(tailer_gauges(s->metrics()).empty());
  }
}

// The order the instance stops in carries its last report to the outputs: the pipeline manager
// (inputs, then the router handing on what is queued, then the pipes reporting their last partial
// interval) has stopped before the workflow's reporter makes its last report, the reporter before
// the store withdraws its views, and the pusher fan-out, which delivers that report, comes last.
TEST_F(AgentTest, StopOrderCarriesTheLastReportToTheOutputs) {
  const config::Config cfg = Decode(Doc());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Status result;
  std::thread run([&] { result = RunConfig(ctx, cfg, "", "", false); });
  ASSERT_TRUE(capture_->WaitFor("Configuration loaded and running"));
  cancel();
  run.join();
  ASSERT_TRUE(result.has_value()) << result.error().String();
  const std::string text = capture_->Text();
  const std::vector<std::string> in_order = {
      "RunConfig stopped PipelineManager.",
      "RunConfig stopping wf-main-ObservationReporter.",
      "RunConfig stopped wf-main-ObservationReporter.",
      "RunConfig stopping wf-main.",
      "RunConfig stopping MultiPusher-wf-main.",
  };
  size_t at = 0;
  for (const auto& line : in_order) {
    const size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << "\"" << line << "\" missing or out of order in:\n"
                                        << text;
    at = found + line.size();
  }
}

// A part that stops when it is let go, with a given result.
class GatedPart final : public stopper::Stopper {
 public:
  GatedPart(bool open, base::Status result) : result_(std::move(result)) {
    if (open) gate_.Open();
  }
  std::string Name() const override { return "gated-part"; }
  base::Status Stop() override {
    gate_.Wait();
    stopped_ = true;
    return result_;
  }
  void Open() { gate_.Open(); }
  bool stopped() { return stopped_.load(); }

 private:
  testwait::Gate gate_;
  std::atomic<bool> stopped_{false};
  const base::Status result_;
};

// A stop that ends within the bound gives its own result; one that does not is logged and left
// to finish on its own, and the caller goes on.
TEST_F(AgentTest, BoundedStopperWaitsAtMostItsLimit) {
  auto quick = std::make_shared<GatedPart>(true, base::Fail("peer refused"));
  auto st = boundedStopper(quick, 60s)->Stop();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "peer refused");
  EXPECT_THAT(capture_->Text(), Not(HasSubstr("did not stop within")));

  auto stuck = std::make_shared<GatedPart>(false, base::Ok());
  auto bounded = boundedStopper(stuck, 1ms);
  EXPECT_EQ(bounded->Name(), "gated-part");
  EXPECT_TRUE(bounded->Stop().has_value());
  EXPECT_FALSE(stuck->stopped());
  EXPECT_THAT(capture_->Text(), HasSubstr("gated-part did not stop within 1ms; what it had still "
                                          "to deliver may be lost"));
  stuck->Open();
  EXPECT_TRUE(testwait::Eventually([&] { return stuck->stopped(); }));
}

// A pusher that cannot deliver its last items at stop (its peer is down) is logged; the stop of
// the instance, and so a reload, goes on as a success instead of ending the process.
TEST_F(AgentTest, LoggedStopperReportsAFailedStopWithoutFailing) {
  auto failing = std::make_shared<GatedPart>(true, base::Fail("flush failed: connection refused"));
  auto logged = loggedStopper(boundedStopper(failing, 60s));
  EXPECT_EQ(logged->Name(), "gated-part");
  EXPECT_TRUE(logged->Stop().has_value());
  EXPECT_TRUE(failing->stopped());
  EXPECT_THAT(capture_->Text(),
              HasSubstr("gated-part did not stop cleanly: flush failed: connection refused"));
}

TEST_F(AgentTest, FailedAssemblyStopsEverythingItStarted) {
  // A stream of an unknown type fails the pusher map, after the pipeline manager, the
  // capture-flush watcher and the notifiers were started.
  const config::Config cfg = Decode(
      Doc("  streams:\n    - name: k\n      type: carrier-pigeon\n      endpoint: a:9092\n"));
  auto run_once = [&] {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto st = RunConfig(ctx, cfg, "", "", false);
    cancel();
    return st;
  };
  // The first run also starts what the process keeps (shared timers, loggers' helpers).
  ASSERT_FALSE(run_once().has_value());
  const size_t before = ThreadCount();
  auto st = run_once();
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().String(),
              HasSubstr("Failed to initialize output streams. err: 1 error occurred:\n\t* failed "
                        "to create pusher: carrier-pigeon. err: Unknown pusher type config error "
                        "carrier-pigeon"));
  EXPECT_TRUE(ThreadsBackTo(before)) << ThreadCount() << " threads, " << before << " before";
  EXPECT_THAT(capture_->Text(), Not(HasSubstr("Configuration loaded and running")));
  EXPECT_FALSE(metrics::ProcessRegistries().HasRegistry("wf-main"));
}

// A stream and a trigger that no workflow names are built with the instance and stop with it:
// their clients give their names and health entries back, so the next instance's take the same.
TEST_F(AgentTest, OutputsNoWorkflowNamesStopWithTheInstance) {
  const config::Config cfg =
      Decode(Doc("  streams:\n    - name: sp\n      type: splunk\n"
                 "      endpoint: http://127.0.0.1:1\n      token: tok\n"));
  const std::shared_ptr<runtime::Services> services = runtime::OwnServices();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Status result;
  std::thread run([&] { result = RunConfig(ctx, cfg, "", "", false, services); });
  ASSERT_TRUE(capture_->WaitFor("Configuration loaded and running"));
  EXPECT_EQ(services->http_names().Take({"splunk"}), "splunk/1");
  services->http_names().Free("splunk/1");
  cancel();
  run.join();
  ASSERT_TRUE(result.has_value()) << result.error().String();
  EXPECT_EQ(services->http_names().Take({"splunk"}), "splunk");
  EXPECT_EQ(services->http_names().Take({"webhook", "notify"}), "webhook/notify");
  EXPECT_TRUE(HealthNames(services->health()).empty())
      << ::testing::PrintToString(HealthNames(services->health()));
}

TEST_F(AgentTest, ArchiveToS3WithoutCredentialsFailsTheStart) {
  config::Config cfg = Decode(Doc());
  cfg.MVSettings.Archive.Name = "s3";
  for (const char* v : {"AWS_ACCESS_KEY_ID", "AWS_ACCESS_KEY", "AWS_SECRET_ACCESS_KEY",
                        "AWS_SECRET_KEY", "AWS_SESSION_TOKEN"}) {
    unsetenv(v);
  }
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto st = RunConfig(ctx, cfg, "", "", false);
  cancel();
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().String(),
              HasSubstr("Failed to initialize archiving, err: Failed to create archive factory aws "
                        "environment credential error: "));
}

// What a document cannot be built into fails its check with the error its start gives, and the
// check leaves nothing behind. Each document skipped validation (or passes it) and fails at one
// step of the assembly.
TEST_F(AgentTest, ACheckFailsWithTheErrorTheStartWouldGive) {
  for (const char* v : {"AWS_ACCESS_KEY_ID", "AWS_ACCESS_KEY", "AWS_SECRET_ACCESS_KEY",
                        "AWS_SECRET_KEY", "AWS_SESSION_TOKEN"}) {
    unsetenv(v);
  }
  struct Case {
    const char* name;
    std::function<void(config::Config&)> edit;
    const char* error;
  };
  const std::vector<Case> cases = {
      // Passes validation: no check reads a kafka stream's topic.
      {"kafka stream without a topic",
       [this](config::Config& c) {
         c =
             Decode(Doc("  streams:\n    - name: k\n      type: kafka\n"
                        "      endpoint: 127.0.0.1:9092\n"));
       },
       "Failed to initialize output streams. err: 1 error occurred:\n\t* failed to create "
       "pusher: kafka. err: failed to initialize kafka pusher. err: kafka producer needs a topic"},
      {"stream of an unknown type",
       [this](config::Config& c) {
         c = Decode(Doc("  streams:\n    - name: k\n      type: carrier-pigeon\n"));
       },
       "Unknown pusher type config error carrier-pigeon"},
      {"trigger of an unknown type",
       [](config::Config& c) { c.Outputs.Triggers[0].Type = "carrier-pigeon"; },
       "failed to create notifier: carrier-pigeon. err: notifier type: carrier-pigeon is not "
       "supported"},
      {"threshold pattern that does not compile",
       [](config::Config& c) {
         c.Thresholds.push_back({});
         c.Thresholds.back().Name = "t";
         c.Thresholds.back().MetricNamePattern = "(";
       },
       "Failed to initialize thresholds. err: threshold t has invalid metric_name_pattern \"(\""},
      {"rule pattern that does not compile",
       [](config::Config& c) { c.ProcessingRules.RegexRules[0].Pattern = "(unclosed"; },
       "Failed to start discovery err "},
      {"archive to s3 without credentials",
       [](config::Config& c) { c.MVSettings.Archive.Name = "s3"; },
       "Failed to initialize archiving, err: Failed to create archive factory aws environment "
       "credential error: "},
      {"archive size that does not read",
       [](config::Config& c) { c.MVSettings.Archive.Size = "lots"; },
       "Failed to initialize archiving, err: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = Decode(Doc());
    c.edit(cfg);
    const std::set<std::string> health = HealthNames(health::DefaultRegistry());
    auto checked = CheckConfig(cfg, "", "");
    ASSERT_FALSE(checked.has_value());
    EXPECT_THAT(checked.error().String(), HasSubstr(c.error));
    EXPECT_EQ(HealthNames(health::DefaultRegistry()), health);
    EXPECT_FALSE(metrics::ProcessRegistries().HasRegistry("wf-main"));

    // The start fails on the same step with the same words (a failed discovery through the
    // fatal path, which the test took over).
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto started = RunConfig(ctx, cfg, "", "", false, runtime::OwnServices());
    cancel();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(checked.error().String(), started.error().String());
    std::lock_guard lock(mu_);
    fatals_.clear();
  }
  EXPECT_THAT(capture_->Text(), Not(HasSubstr("Configuration loaded and running")));
}

// A port nothing listens on when the test begins.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool Listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

std::set<std::string> ExpvarNames(metrics::Registries& registries) {
  std::set<std::string> names;
  const nlohmann::json vars = nlohmann::json::parse(registries.ExpvarJSON());
  for (const auto& [name, value] : vars.items()) {
    names.insert(name);
  }
  return names;
}

// The check of a document runs beside a running instance of that same document, on the same
// services, and takes nothing it holds: the instance keeps its listener, its store names, its
// workflow registries and its identity, and nothing new is registered where it reports.
TEST_F(AgentTest, ACheckBesideARunningInstanceOfTheDocumentTakesNothing) {
  const int port = FreePort();
  std::string doc =
      Doc("  streams:\n    - name: sp\n      type: splunk\n"
          "      endpoint: http://127.0.0.1:1\n      token: tok\n");
  const std::string files = "inputs:\n  files:\n";
  doc.replace(doc.find(files), files.size(),
              "inputs:\n  ports:\n    - {protocol: tcp, port: " + std::to_string(port) +
                  ", labels: app}\n  files:\n");
  config::Config cfg = Decode(doc);
  cfg.Workflows["wf-main"].Destinations = {"hook", "sp"};
  const std::shared_ptr<runtime::Services> services = runtime::OwnServices();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Status result;
  std::thread run([&] { result = RunConfig(ctx, cfg, "", "", false, services); });
  ASSERT_TRUE(capture_->WaitFor("Configuration loaded and running"));
  ASSERT_TRUE(testwait::Eventually([&] { return Listening(port); })) << capture_->Text();
  // The instance has built the pipes of both its sources, and registers nothing more.
  ASSERT_TRUE(testwait::Eventually([&] {
    const std::set<std::string> names = ExpvarNames(services->metrics());
    return std::count_if(names.begin(), names.end(),
                         [](const std::string& n) { return n.starts_with("agent.tailers."); }) == 2;
  })) << services->metrics().ExpvarJSON();
  ASSERT_TRUE(testwait::Eventually([&] {
    const std::set<std::string> before = HealthNames(services->health());
    const std::set<std::string> names = ExpvarNames(services->metrics());
    std::this_thread::sleep_for(300ms);
    return HealthNames(services->health()) == before && ExpvarNames(services->metrics()) == names;
  }));
  const std::set<std::string> health = HealthNames(services->health());
  const std::set<std::string> process_health = HealthNames(health::DefaultRegistry());
  const std::set<std::string> expvar = ExpvarNames(services->metrics());
  const std::set<std::string> process_expvar = ExpvarNames(metrics::ProcessRegistries());
  const std::string process_tag = runtime::GetTag();

  for (int i = 0; i < 2; ++i) {
    auto checked = CheckConfig(cfg, "", "");
    EXPECT_TRUE(checked.has_value()) << checked.error().String();
  }

  EXPECT_TRUE(Listening(port));
  EXPECT_EQ(HealthNames(services->health()), health);
  EXPECT_EQ(HealthNames(health::DefaultRegistry()), process_health);
  EXPECT_EQ(ExpvarNames(services->metrics()), expvar);
  EXPECT_EQ(ExpvarNames(metrics::ProcessRegistries()), process_expvar);
  EXPECT_TRUE(services->metrics().HasRegistry("wf-main"));
  EXPECT_FALSE(metrics::ProcessRegistries().HasRegistry("wf-main"));
  EXPECT_EQ(services->running().Read().Tag, "agent-test");
  EXPECT_EQ(runtime::GetTag(), process_tag);
  // The running instance's store still holds its name: a second store of that name is refused.
  std::string store_name = "wf-main";
  EXPECT_FALSE(services->stores().File(store_name, this));
  cancel();
  run.join();
  EXPECT_TRUE(result.has_value()) << result.error().String();
  const std::string text = capture_->Text();
  EXPECT_THAT(text, Not(HasSubstr("already exists")));
  EXPECT_THAT(text, Not(HasSubstr("address already in use")));
  EXPECT_EQ(text.find("Configuration loaded and running"),
            text.rfind("Configuration loaded and running"));
}

}  // namespace
}  // namespace mv::agent
