// The whole agent as a user runs it: the built program over real files, its local metrics
// endpoint and a webhook receiver on the loopback, documents edited while it runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "base/testpeer.h"
#include "cmd/morvantis/morvantis_testing.h"

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

using mv::cmd::testing::Agent;
using mv::cmd::testing::Binary;
using mv::cmd::testing::FreePort;
using mv::cmd::testing::Receiver;
using mv::cmd::testing::Slurp;

void Append(const fs::path& p, const std::string& line, int times) {
  std::ofstream f(p, std::ios::app);
  for (int i = 0; i < times; ++i) f << line << " " << i << "\n";
}

// The shared wait, checking less often than its default: each check reads the program's output
// or asks its metrics endpoint.
bool Eventually(const std::function<bool()>& cond) {
  return mv::testwait::Eventually(cond, 30s, 50ms);
}

class InstanceProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(Binary()))
      MV_SKIP_WITHOUT_PEER("the morvantis binary is not built beside the test");
    dir_ = fs::temp_directory_path() /
           ("morvantis-instance-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "a.log") << "before the agent\n";
    std::ofstream(dir_ / "b.log") << "before the agent\n";
    port_ = FreePort();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The sum of the named statistic of one workflow on the local endpoint.
  double Stat(const std::string& metric, const std::string& workflow) {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(2s);
    auto res = c.Get("/metrics");
    if (!res || res->status != 200) return -1;
    double sum = 0;
    std::istringstream lines(res->body);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with(metric + "{")) continue;
      if (line.find("workflow=\"" + workflow + "\"") == std::string::npos) continue;
      const auto close = line.rfind('}');
      std::istringstream value(line.substr(close + 1));
      double v = 0;
      value >> v;
      sum += v;
    }
    return sum;
  }
  // Waits until the statistic holds `want` and stays there for a few intervals.
  bool StatSettlesAt(const std::string& metric, const std::string& workflow, double want) {
    if (!Eventually([&] { return Stat(metric, workflow) >= want; })) return false;
    std::this_thread::sleep_for(2500ms);
    return Stat(metric, workflow) == want;
  }

  // A document tailing a.log under the label a, with the regex rules `rules` (list items).
  std::string RegexDoc(const std::string& rules) const {
    return "version: v2\n"
           "inputs:\n  files:\n    - {path: " +
           (dir_ / "a.log").string() + ", labels: a}\n" + "processors:\n  regexes:\n" + rules;
  }

  void WriteDoc(const std::string& text) {
    const fs::path tmp = dir_ / "config.yml.tmp";
    std::ofstream(tmp) << text;
    fs::rename(tmp, dir_ / "config.yml");
  }

  std::vector<std::string> AgentEnv() const {
    return {"STORE_PORT=" + std::to_string(port_), "MV_CONF_CHECK_INTERVAL=200ms"};
  }

  fs::path dir_;
  int port_ = 0;
};

TEST_F(InstanceProcessTest, TwoWorkflowsCountTheirFilesAndAlertTheReceiver) {
  Receiver receiver;
  WriteDoc(
      "version: v2\n"
      "agent_settings:\n  tag: proc\n"
      "inputs:\n  files:\n"
      "    - {path: " +
      (dir_ / "a.log").string() +
      ", labels: a}\n"
      "    - {path: " +
      (dir_ / "b.log").string() +
      ", labels: b}\n"
      "processors:\n  regexes:\n"
      "    - name: errors\n      pattern: error\n      interval: 1s\n"
      "      trigger_thresholds: {upper_limit_per_interval: 3}\n"
      "outputs:\n  triggers:\n"
      "    - {name: hook, type: webhook, endpoint: '" +
      receiver.URL() +
      "',\n"
      "       payload: {text: '{{ .MetricName }} on {{ .Source }}'}}\n"
      "workflows:\n"
      "  wf-a: {input_labels: [a], processors: [errors], destinations: [hook]}\n"
      "  wf-b: {input_labels: [b], processors: [errors]}\n");
  Agent agent(dir_, AgentEnv());
  ASSERT_TRUE(Eventually([&] { return agent.Count("Configuration loaded and running") > 0; }))
      << agent.Output();
  // Files are found by the discovery pass at the instance's start and their tailers skip what the
  // files held then; wait until both tailers have started and looked once.
  ASSERT_TRUE(Eventually([&] { return agent.Count("File tailer started for") >= 2; }))
      << agent.Output();
  std::this_thread::sleep_for(2s);
  Append(dir_ / "a.log", "an error line", 10);
  Append(dir_ / "a.log", "a fine line", 5);
  Append(dir_ / "b.log", "an error line", 4);
  EXPECT_TRUE(StatSettlesAt("errors_count", "wf-a", 10)) << Stat("errors_count", "wf-a");
  EXPECT_TRUE(StatSettlesAt("errors_count", "wf-b", 4)) << Stat("errors_count", "wf-b");

  // Ten errors in one interval are over the limit of three: wf-a's trigger posts the alert.
  ASSERT_TRUE(Eventually([&] { return !receiver.Bodies().empty(); })) << agent.Output();
  EXPECT_THAT(receiver.Bodies()[0], HasSubstr("errors"));
  EXPECT_THAT(receiver.Bodies()[0], HasSubstr("a.log"));

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(15000ms), 0) << agent.Output();
  EXPECT_THAT(agent.Output(), HasSubstr("context is done so returning from RunConfig"));
}

TEST_F(InstanceProcessTest, AnEditedDocumentAppliesToTheLinesWrittenAfterIt) {
  const std::string head = RegexDoc("    - {name: errors, pattern: error, interval: 1s}\n");
  WriteDoc(head + "workflows:\n  wf: {input_labels: [a], processors: [errors]}\n");
  Agent agent(dir_, AgentEnv());
  ASSERT_TRUE(Eventually([&] { return agent.Count("Configuration loaded and running") > 0; }))
      << agent.Output();
  ASSERT_TRUE(Eventually([&] { return agent.Count("File tailer started for") >= 1; }))
      << agent.Output();
  std::this_thread::sleep_for(2s);
  Append(dir_ / "a.log", "error before", 6);
  Append(dir_ / "a.log", "warn before", 3);
  ASSERT_TRUE(StatSettlesAt("errors_count", "wf", 6)) << Stat("errors_count", "wf");

  WriteDoc(head + "    - {name: warns, pattern: warn, interval: 1s}\n" +
           "workflows:\n  wf: {input_labels: [a], processors: [errors, warns]}\n");
  // Written once the old instance's tailer has stopped and before the new one's has started: the
  // new tailer goes on where the old one stopped, so they are counted.
  ASSERT_TRUE(Eventually([&] { return agent.Count("File tailer stopped for") >= 1; }))
      << agent.Output();
  Append(dir_ / "a.log", "warn during", 4);
  ASSERT_TRUE(Eventually([&] { return agent.Count("Configuration loaded and running") > 1; }))
      << agent.Output();
  EXPECT_TRUE(StatSettlesAt("warns_count", "wf", 4)) << Stat("warns_count", "wf");
  const double errors = Stat("errors_count", "wf");
  // The lines of before the reload are not read again by the new instance.
  EXPECT_EQ(errors, 0);

  Append(dir_ / "a.log", "error after", 7);
  Append(dir_ / "a.log", "warn after", 5);
  EXPECT_TRUE(StatSettlesAt("errors_count", "wf", 7)) << Stat("errors_count", "wf");
  EXPECT_TRUE(StatSettlesAt("warns_count", "wf", 4 + 5)) << Stat("warns_count", "wf");

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(15000ms), 0) << agent.Output();
}

TEST_F(InstanceProcessTest, LinesWrittenWhileTheAgentWasDownAreCountedAfterTheRestart) {
  WriteDoc(
      "version: v2\n"
      "inputs:\n  files:\n    - {path: " +
      (dir_ / "a.log").string() +
      ", labels: a}\n"
      "processors:\n  regexes:\n"
      "    - {name: errors, pattern: error, interval: 1s}\n"
      "workflows:\n  wf: {input_labels: [a], processors: [errors]}\n");
  const fs::path state = dir_ / "morvantis-positions.json";
  {
    Agent agent(dir_, AgentEnv());
    ASSERT_TRUE(Eventually([&] { return agent.Count("File tailer started for") >= 1; }))
        << agent.Output();
    std::this_thread::sleep_for(2s);
    Append(dir_ / "a.log", "error before", 6);
    ASSERT_TRUE(StatSettlesAt("errors_count", "wf", 6)) << Stat("errors_count", "wf");
    agent.Signal(SIGTERM);
    ASSERT_EQ(agent.Wait(15000ms), 0) << agent.Output();
  }
  ASSERT_TRUE(fs::exists(state));
  EXPECT_EQ(fs::status(state).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  Append(dir_ / "a.log", "error while down", 5);
  Agent agent(dir_, AgentEnv());
  ASSERT_TRUE(Eventually([&] { return agent.Count("Configuration loaded and running") > 0; }))
      << agent.Output();
  // Neither skipped nor read twice with the lines of before the stop.
  EXPECT_TRUE(StatSettlesAt("errors_count", "wf", 5)) << Stat("errors_count", "wf");
  Append(dir_ / "a.log", "error after", 2);
  EXPECT_TRUE(StatSettlesAt("errors_count", "wf", 7)) << Stat("errors_count", "wf");
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(15000ms), 0) << agent.Output();
}

TEST_F(InstanceProcessTest, AnUnknownOutputTypeIsRefusedAtStart) {
  WriteDoc(
      "version: v2\n"
      "agent_settings:\n  log:\n    level: debug\n"
      "inputs:\n  files:\n    - {path: " +
      (dir_ / "a.log").string() +
      ", labels: a}\n"
      "outputs:\n  streams:\n"
      "    - {name: sp, type: carrier-pigeon, endpoint: 'https://127.0.0.1:1', token: tok-secret}\n"
      "workflows:\n  wf: {input_labels: [a], destinations: [sp]}\n");
  Agent agent(dir_, AgentEnv());
  EXPECT_EQ(agent.Wait(20000ms), 1) << agent.Output();
  const std::string out = agent.Output();
  // Refused when the document is read, naming the output and the types there are.
  EXPECT_THAT(out, HasSubstr("stream output \"sp\" has unknown type \"carrier-pigeon\". Valid "
                             "types are: azure, cloudwatch, datadog"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("Configuration loaded and running")));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("tok-secret")));
}

// A typo in the type of a stream or a trigger of an edited document is refused as every other bad
// document is: the running document stays and goes on counting, and the agent stops cleanly.
TEST_F(InstanceProcessTest, AReloadWithAnUnknownOutputTypeKeepsTheRunningDocument) {
  const std::string head = RegexDoc("    - {name: errors, pattern: error, interval: 1s}\n");
  const std::string workflow =
      "workflows:\n  wf: {input_labels: [a], processors: [errors], destinations: [out]}\n";
  WriteDoc(head + "workflows:\n  wf: {input_labels: [a], processors: [errors]}\n");
  Agent agent(dir_, AgentEnv());
  ASSERT_TRUE(Eventually([&] { return agent.Count("File tailer started for") >= 1; }))
      << agent.Output();
  WriteDoc(head +
           "outputs:\n  streams:\n    - {name: out, type: splunkk, endpoint: "
           "'http://127.0.0.1:1', token: t}\n" +
           workflow);
  ASSERT_TRUE(Eventually([&] {
    return agent.Count("stream output \"out\" has unknown type \"splunkk\"") >= 1;
  })) << agent.Output();
  WriteDoc(head +
           "outputs:\n  triggers:\n    - {name: out, type: webhookk, endpoint: "
           "'http://127.0.0.1:1'}\n" +
           workflow);
  ASSERT_TRUE(Eventually([&] {
    return agent.Count("trigger output \"out\" has unknown type \"webhookk\"") >= 1;
  })) << agent.Output();
  EXPECT_THAT(agent.Output(), HasSubstr("Failed to check new config updates"));
  Append(dir_ / "a.log", "error after the typos", 5);
  EXPECT_TRUE(StatSettlesAt("errors_count", "wf", 5)) << Stat("errors_count", "wf");
  EXPECT_EQ(agent.Count("Configuration loaded and running"), 1u) << agent.Output();
  EXPECT_EQ(agent.Count("Unknown pusher type"), 0u) << agent.Output();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(15000ms), 0) << agent.Output();
}

// A changed document that passes loading and validation but cannot be built (its kafka stream
// names no topic) is built beside the running instance first: the failure is logged, the running
// document goes on counting, and the agent goes on reading its file, so that the next document
// that can be built replaces it.
TEST_F(InstanceProcessTest, AReloadWithADocumentThatCannotBeBuiltKeepsTheRunningDocument) {
  const std::string errors = "    - {name: errors, pattern: error, interval: 1s}\n";
  WriteDoc(RegexDoc(errors) + "workflows:\n  wf: {input_labels: [a], processors: [errors]}\n");
  Agent agent(dir_, AgentEnv());
  ASSERT_TRUE(Eventually([&] { return agent.Count("File tailer started for") >= 1; }))
      << agent.Output();
  WriteDoc(RegexDoc(errors) +
           "outputs:\n  streams:\n    - {name: out, type: kafka, endpoint: '127.0.0.1:1'}\n"
           "workflows:\n  wf: {input_labels: [a], processors: [errors], destinations: [out]}\n");
  ASSERT_TRUE(Eventually([&] { return agent.Count("kafka producer needs a topic") >= 1; }))
      << agent.Output();
  EXPECT_THAT(agent.Output(), HasSubstr("Failed to check new config updates. err: failed to build "
                                        "new config so cannot reload. err: Failed to initialize "
                                        "output streams. err: 1 error occurred:"));
  Append(dir_ / "a.log", "error after the unbuildable document", 5);
  EXPECT_TRUE(StatSettlesAt("errors_count", "wf", 5)) << Stat("errors_count", "wf");
  EXPECT_EQ(agent.Count("Configuration loaded and running"), 1u) << agent.Output();
  EXPECT_EQ(agent.Count("failed to start the agent"), 0u) << agent.Output();
  EXPECT_EQ(agent.Count("Config has changed and workflows will be reloaded"), 0u) << agent.Output();

  WriteDoc(RegexDoc(errors + "    - {name: warns, pattern: warn, interval: 1s}\n") +
           "workflows:\n  wf: {input_labels: [a], processors: [errors, warns]}\n");
  ASSERT_TRUE(Eventually([&] { return agent.Count("Configuration loaded and running") == 2; }))
      << agent.Output();
  Append(dir_ / "a.log", "warn after the reload", 3);
  EXPECT_TRUE(StatSettlesAt("warns_count", "wf", 3)) << Stat("warns_count", "wf");
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(15000ms), 0) << agent.Output();
}

// A named group's values with quantiles among its stats: the agent keeps a window of points for
// them, a little longer than the interval. Its count on the local endpoint is the number of lines.
TEST_F(InstanceProcessTest, ANumericGroupCountsEachLineOnce) {
  WriteDoc(RegexDoc("    - {name: latency, pattern: 'took (?P<duration>\\d+) ms', interval: 1s,"
                    " enabled_stats: [count, avg, p95, p99]}\n") +
           "workflows:\n  wf: {input_labels: [a], processors: [latency]}\n");
  Agent agent(dir_, AgentEnv());
  ASSERT_TRUE(Eventually([&] { return agent.Count("File tailer started for") >= 1; }))
      << agent.Output();
  Append(dir_ / "a.log", "request took 12 ms, request", 37);
  EXPECT_TRUE(StatSettlesAt("latency_duration_count", "wf", 37))
      << Stat("latency_duration_count", "wf");
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(15000ms), 0) << agent.Output();
}

// A document naming one stream of every type starts, with a workflow sending to all of them, and
// stops on SIGTERM within the limit though no peer answers.
TEST_F(InstanceProcessTest, EveryStreamTypeIsBuiltAndStopped) {
  std::string streams;
  std::string names;
  for (const char* type : {"azure", "kafka", "mvport", "scalyr", "splunk", "datadog", "elastic",
                           "influxdb", "newrelic", "sumologic", "wavefront", "cloudwatch"}) {
    const std::string t(type);
    // librdkafka starts its threads with C11 thrd_create, which ThreadSanitizer does not see: a
    // program of that build dies at their first allocation. The other builds run the kafka stream.
    if (kThreadSanitizer && t == "kafka") continue;
    const std::string endpoint = t == "kafka" ? "127.0.0.1:1" : "http://127.0.0.1:1";
    streams += "    - {name: s-" + t + ", type: " + t + ", endpoint: '" + endpoint +
               "', token: tok, api_key: key, index: logs, db: db, topic: t, region: us-west-2,"
               " log_group_name: g, log_stream_name: s, address: ['http://127.0.0.1:1']}\n";
    names += std::string(names.empty() ? "" : ", ") + "s-" + t;
  }
  WriteDoc(
      "version: v2\n"
      "inputs:\n  files:\n    - {path: " +
      (dir_ / "a.log").string() +
      ", labels: a}\n"
      "outputs:\n  streams:\n" +
      streams + "workflows:\n  wf: {input_labels: [a], destinations: [" + names + "]}\n");
  std::vector<std::string> env = AgentEnv();
  env.push_back("AWS_ACCESS_KEY_ID=AKID");
  env.push_back("AWS_SECRET_ACCESS_KEY=secret");
  Agent agent(dir_, env);
  ASSERT_TRUE(Eventually([&] { return agent.Count("Configuration loaded and running") > 0; }))
      << agent.Output();
  ASSERT_TRUE(Eventually([&] { return agent.Count("File tailer started for") >= 1; }))
      << agent.Output();
  Append(dir_ / "a.log", "a line for every stream", 3);
  std::this_thread::sleep_for(1s);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(20000ms), 0) << agent.Output();
}

}  // namespace
