// From a file on disk to stats and alerts: the real file tailer, ingester, router, pipes,
// processors and workflow store, with every timer on one fake clock.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "base/task/clock.h"
#include "base/task/context.h"
#include "base/task/timer_service.h"
#include "internal/attributes/provider.h"
#include "internal/event/event.h"
#include "internal/input/file/tailer.h"
#include "internal/input/ingest/ingester.h"
#include "internal/pipeline/builder.h"
#include "internal/pipeline/manager.h"
#include "internal/pipeline/pipeline_e2e_testing.h"
#include "internal/pipeline/pipeline_testing.h"
#include "internal/pipeline/statpipe.h"
#include "internal/runtime/environment_testing.h"
#include "internal/runtime/runtime.h"
#include "internal/store/store.h"
#include "pkg/exp/exp.h"
#include "pkg/health/health.h"
#include "pkg/log/log.h"
#include "records/source.h"

namespace mv::pipeline {
namespace {

using namespace std::chrono_literals;

using testing::AdvanceUntil;
using testing::Append;
using testing::FakeClockOptions;
using testing::FakeClockStore;
using testing::WorkflowOf;
using testwait::Eventually;

// A workflow filter that passes the test's lines, which start with "line ", and stops the others.
records::FilterDef OnlyLines() {
  records::FilterDef filter;
  filter.Name = "only-lines";
  filter.Type = "regex";
  filter.Pattern = std::make_shared<re2::RE2>("^line ");
  return filter;
}

class PipelineE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetLevelWithName("warn");
    dir_ =
        std::filesystem::temp_directory_path() / ("mv-pipeline-e2e-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    path_ = dir_ / "app.log";
    Append(path_, "line 0 error that was there before\n");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // One poll of the tailer, then waits until the router took `lines` messages in all.
  void PollUntilRouted(Manager& mgr, double lines) {
    const uint64_t polls = tailer_->pollsDone();
    clock_.Advance(1s);
    ASSERT_TRUE(Eventually([&] { return tailer_->pollsDone() > polls; }));
    ASSERT_TRUE(Eventually([&] { return mgr.router().IncomingLines() >= lines; }))
        << mgr.router().IncomingLines();
  }

  // A manager whose tailers, pipes and processors all run on the fake clock.
  std::unique_ptr<Manager> StartManager(const std::shared_ptr<ptypes::WorkflowContext>& wc,
                                        std::shared_ptr<attributes::Provider> attrs) {
    ManagerOptions o = FakeClockOptions(
        clock_, timers_, [this](const records::SourceDef&, std::shared_ptr<input::file::Tailer> t) {
          tailer_ = std::move(t);
        });
    o.env = env_;
    return testing::StartManager(std::move(o), std::move(attrs), wc);
  }

  // Adds the source with `rules` to workflow "wf" and waits for the tailer's first poll.
  records::PipelineOp AddSource(Manager& mgr, const records::RuleDef& rules,
                                const records::FilterDef& filter = {}) {
    records::PipelineOp op;
    op.Operation = "Add";
    op.Workflow = "wf";
    op.Source = testing::FileSource(path_.string());
    op.Rule = rules;
    op.Rule.Name = "wf";
    op.Filter = filter;
    EXPECT_TRUE(mgr.Notification().Send(op));
    records::PipelineOp sync;
    sync.Operation = "Sync";
    EXPECT_TRUE(mgr.Notification().Send(sync));
    EXPECT_NE(tailer_, nullptr);
    if (tailer_ == nullptr) return op;
    // The poller arms its ticker on its own thread: advance until it has polled once (a few fake
    // seconds at most, well inside the first histogram interval).
    EXPECT_TRUE(AdvanceUntil(
        clock_, [&] { return tailer_->pollsDone() >= 1; }, 20ms));
    return op;
  }

  std::filesystem::path dir_, path_;
  // The instance the managers run for, with services of its own (health, the local endpoint).
  const runtime::EnvironmentPtr env_ = runtime::testing::WithOwnServices();
  base::FakeClock clock_;
  base::TimerService timers_{clock_, 2};
  std::shared_ptr<input::file::Tailer> tailer_;
};

TEST_F(PipelineE2ETest, FileToStatsAndAlertsAndRemove) {
  auto attrs = attributes::NewProvider({&timers_});
  auto st = FakeClockStore(attrs, "e2e-workflow", clock_, timers_, &env_->endpoint());
  auto wc = WorkflowOf(st);
  auto mgr = StartManager(wc, attrs);

  records::RuleDef rules;
  records::RegexRule rule;
  rule.Name = "Errors";
  rule.Pattern = std::make_shared<re2::RE2>("error");
  rule.Threshold.IntervalUpperLimit = 1;
  rules.Regexes.push_back(rule);
  // The workflow filter stops the "sync" lines, which only order the test's steps.
  // The first poll takes the file's size: what it held before is not read.
  auto op = AddSource(*mgr, rules, OnlyLines());
  ASSERT_NE(tailer_, nullptr);
  const std::string group = op.Source.GroupID();
  Append(path_, "line 1 error: disk full\nline 2 ok\nline 3 error: disk full\n");
  PollUntilRouted(*mgr, 3);
  // Each pipe takes a round of the router only after it finished the earlier ones: once the
  // router took the second sync line, the round of the first one was taken by every pipe, so
  // the three lines are processed.
  Append(path_, "sync 1\n");
  PollUntilRouted(*mgr, 4);
  Append(path_, "sync 2\n");
  PollUntilRouted(*mgr, 5);
  EXPECT_EQ(mgr->router().IncomingLines(), 5);

  // The next report: one interval of the histograms.
  clock_.Advance(60s);
  const std::string errors = group + "|errors.count";
  const std::string incoming = group + "|incoming_lines.count";
  ASSERT_TRUE(Eventually([&] {
    auto stats = st->Peek();
    return stats.contains(errors) && stats.contains(incoming);
  }));
  auto stats = st->Peek();
  EXPECT_EQ(stats[errors], 2);
  EXPECT_EQ(stats[incoming], 3);

  // The first threshold check after the report sees the count over its limit and raises the
  // alert: the check of the report's own moment when it ran after the report, else the next one.
  // A receiver waits for it meanwhile (a check hands its alert over only to a receiver). Once the
  // report and that check ran, each on its own timer worker, the next check is armed, and one
  // check interval more brings it about; a later one never comes.
  auto* threshold_pipe = dynamic_cast<DefaultStatPipe*>(wc->ThresholdPipe.get());
  ASSERT_NE(threshold_pipe, nullptr);
  std::optional<store::AlertPtr> alert;
  std::atomic<bool> received{false};
  auto waited = base::WithTimeout(base::Background(), testwait::ScaledWait(60s));
  std::thread receiver([&] {
    alert = st->AlertsChannel().Recv(waited.ctx);
    received = true;
  });
  timers_.WaitIdle();
  threshold_pipe->WaitIdle();
  // A check hands an alert only to a receiver that waits (else it keeps it for its next pass):
  // the next check comes once the receiver waits, however late its thread starts.
  if (!received.load()) {
    EXPECT_TRUE(
        Eventually([&] { return received.load() || st->AlertsChannel().HasBlockedReceiver(); }));
    if (!received.load()) clock_.Advance(kThresholdCheckInterval);
  }
  receiver.join();
  waited.cancel();
  ASSERT_TRUE(alert.has_value()) << "no alert at the first check after the report";
  ASSERT_FALSE((*alert)->Metrics.empty());
  EXPECT_EQ((*alert)->Metrics[0].Metric->String(), errors);
  EXPECT_EQ((*alert)->Metrics[0].Val, 2);

  // Remove: every pipe of the source stops and the file is no longer read.
  ASSERT_TRUE(Eventually([&] { return !env_->health().View(op.Source.Name()).is_null(); }));
  op.Operation = "Remove";
  ASSERT_TRUE(mgr->Notification().Send(op));
  records::PipelineOp sync;
  sync.Operation = "Sync";
  ASSERT_TRUE(mgr->Notification().Send(sync));
  EXPECT_TRUE(env_->health().View(op.Source.Name()).is_null());
  EXPECT_TRUE(env_->health().View(group + "-wf-Errors").is_null());
  EXPECT_TRUE(mgr->TailerIDsForTest().empty());
  const uint64_t polls = tailer_->pollsDone();
  Append(path_, "line 4 error after removal\n");
  clock_.Advance(3s);
  EXPECT_EQ(tailer_->pollsDone(), polls);
  EXPECT_EQ(mgr->router().IncomingLines(), 5);

  stopper::Done done;
  mgr->Stop(done);
  EXPECT_TRUE(done.Signalled());
  (void)st->Stop();
}

// Records the notifications it is given.
class RecordingNotifier : public types::Notifier {
 public:
  types::NotifyResult Notify(const records::ObservationAttributes&,
                             const std::vector<types::NotifyObject>& fields,
                             const std::string& title) override {
    std::lock_guard l(mu_);
    for (const auto& f : fields) calls_.push_back(title + ": " + f.Value);
    return {};
  }
  std::vector<std::string> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

TEST_F(PipelineE2ETest, TraceRuleMeasuresLatencyAndNotifiesATimeout) {
  auto attrs = attributes::NewProvider({&timers_});
  auto st = FakeClockStore(attrs, "e2e-trace", clock_, timers_, &env_->endpoint());
  auto notifier = std::make_shared<RecordingNotifier>();
  auto wc = WorkflowOf(st);
  wc->Notifier = notifier;
  auto mgr = StartManager(wc, attrs);

  records::RuleDef rules;
  records::TraceRule trace;
  trace.Name = "Job";
  trace.Start = std::make_shared<re2::RE2>("^line (?P<id>\\d+) start");
  trace.Finish = std::make_shared<re2::RE2>("^line (?P<id>\\d+) done");
  trace.Threshold.MaxDuration = 30000.9;  // 30 s
  rules.Traces.push_back(trace);
  auto op = AddSource(*mgr, rules, OnlyLines());
  ASSERT_NE(tailer_, nullptr);
  const std::string group = op.Source.GroupID();

  // A start reaches the tracer through the start pipe and its finish through the finish pipe:
  // lines that pass the workflow filter but neither pattern settle both pipes in between, as
  // each pipe takes a batch only once it finished the one before.
  double lines = 0;
  auto route = [&](const std::string& text) {
    Append(path_, text);
    lines += static_cast<double>(std::count(text.begin(), text.end(), '\n'));
    PollUntilRouted(*mgr, lines);
  };
  auto settle = [&] {
    for (int i = 0; i < 3; ++i) route("line settle\n");
  };
  route("line 7 start\nline 8 start\n");
  settle();
  route("line 7 done\n");
  settle();

  // 8 never finishes: the sweep finds it when its 30 s are up. On a loaded machine the tracer
  // may take the start a moment after the line was routed, so the clock creeps on until the
  // sweep has seen it expire.
  clock_.Advance(30s);
  ASSERT_TRUE(Eventually([&] {
    if (!notifier->Calls().empty()) return true;
    clock_.Advance(100ms);
    return false;
  }));
  EXPECT_EQ(notifier->Calls(),
            (std::vector<std::string>{"Event Trace Timeout: [id=8] did not finish in expected "
                                      "time 30s\n"}));

  // The interval's report: one latency measured, one success and one failure.
  clock_.Advance(30s);
  const std::string prefix = group + "|job";
  ASSERT_TRUE(Eventually([&] {
    auto stats = st->Peek();
    return stats.contains(prefix + ".count") && stats.contains(prefix + ".failure");
  }));
  auto stats = st->Peek();
  EXPECT_EQ(stats[prefix + ".count"], 1);
  EXPECT_GT(stats[prefix + ".max"], 0);
  EXPECT_LT(stats[prefix + ".max"], 30e9);  // nanoseconds
  EXPECT_EQ(stats[prefix + ".success"], 1);
  EXPECT_EQ(stats[prefix + ".failure"], 1);

  stopper::Done done;
  mgr->Stop(done);
  EXPECT_TRUE(done.Signalled());
  (void)st->Stop();
}

// Ten regex rules of one source, whose prefilters find their literals in one scan of each line,
// count what RE2 finds in the lines, non-ASCII ones and changed case included.
TEST_F(PipelineE2ETest, RegexRulesOfASourceCountWhatRE2Finds) {
  const std::filesystem::path sample =
      std::filesystem::path(MV_LOGHUB_DIR) / "HDFS" / "HDFS_2k.log";
  if (!std::filesystem::exists(sample)) {
    GTEST_SKIP() << "Loghub HDFS sample not found at " << sample;
  }
  std::ifstream in(sample, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string content = text.str() +
                              "line ERROR on disk\n"
                              "Failure in \xE2\x84\xAA"
                              "elvin, exception\n"
                              "WARN: eXcEpTiOn\n"
                              "PacketResponder \xC3\xA9 TERMINATING\n"
                              "blk_-12 served\n";
  std::vector<std::string> lines;
  std::istringstream split(content);
  for (std::string line; std::getline(split, line);) lines.push_back(line);

  auto attrs = attributes::NewProvider({&timers_});
  auto st = FakeClockStore(attrs, "e2e-rules", clock_, timers_, &env_->endpoint());
  auto mgr = StartManager(WorkflowOf(st), attrs);
  const char* const patterns[] = {"(?i)(error|fail|exception)",
                                  "(?i)packetresponder",
                                  "(?i)terminating",
                                  "blk_-?\\d+ (terminating|served)",
                                  "(?i)receiving block",
                                  "(?i)warn",
                                  "(?i)deleting block",
                                  "(?i)allocate ?block",
                                  "(?i)verification succeeded",
                                  "(?i)addstoredblock"};
  records::RuleDef rules;
  std::vector<int64_t> want;
  for (const char* pattern : patterns) {
    records::RegexRule rule;
    rule.Name = "r" + std::to_string(want.size());
    rule.Pattern = std::make_shared<re2::RE2>(pattern);
    int64_t n = 0;
    for (const auto& line : lines) n += re2::RE2::PartialMatch(line, *rule.Pattern) ? 1 : 0;
    ASSERT_GT(n, 0) << pattern;
    want.push_back(n);
    rules.Regexes.push_back(rule);
  }
  auto op = AddSource(*mgr, rules);
  ASSERT_NE(tailer_, nullptr);
  const std::string group = op.Source.GroupID();
  Append(path_, content);
  const auto total = static_cast<double>(lines.size());
  PollUntilRouted(*mgr, total);
  // As above: once the router took the second sync line, every pipe ran the lines before.
  Append(path_, "sync 1\n");
  PollUntilRouted(*mgr, total + 1);
  Append(path_, "sync 2\n");
  PollUntilRouted(*mgr, total + 2);

  clock_.Advance(60s);
  ASSERT_TRUE(Eventually([&] {
    auto stats = st->Peek();
    for (size_t r = 0; r < want.size(); ++r) {
      if (!stats.contains(group + "|r" + std::to_string(r) + ".count")) return false;
    }
    return true;
  }));
  auto stats = st->Peek();
  for (size_t r = 0; r < want.size(); ++r) {
    EXPECT_EQ(stats[group + "|r" + std::to_string(r) + ".count"], want[r]) << patterns[r];
  }

  stopper::Done done;
  mgr->Stop(done);
  EXPECT_TRUE(done.Signalled());
  (void)st->Stop();
}

// The endpoint's text for the stats of a plain count, a numeric group with its quantiles, a
// dimension and a ratio: names, labels, values and their order, as scrapers read them. Totals add
// up across reports and the others replace, so a count is shown once per line and an average is
// the interval's own. (The trailing sample times are the moments of the reports; they are only
// told apart.)
TEST_F(PipelineE2ETest, EndpointShowsEachKindOfRuleStat) {
  env_->endpoint().StartOn("127.0.0.1", 0);
  auto attrs = attributes::NewProvider({&timers_});
  auto st = FakeClockStore(attrs, "e2e-view", clock_, timers_, &env_->endpoint());
  auto mgr = StartManager(WorkflowOf(st), attrs);

  records::RuleDef rules;
  records::RegexRule errors;
  errors.Name = "Errors";
  errors.Pattern = std::make_shared<re2::RE2>("error");
  errors.EnabledStats = {"count"};
  errors.Interval = 10s;
  records::RegexRule latency;
  latency.Name = "Latency";
  latency.Pattern = std::make_shared<re2::RE2>(R"(took (?P<duration>\d+) ms)");
  latency.EnabledStats = {"count", "avg", "p95", "p99"};
  latency.Interval = 10s;
  records::RegexRule status;
  status.Name = "Status";
  status.Pattern = std::make_shared<re2::RE2>(R"(status=(?P<code>[a-z.|]+))");
  status.Dimensions = {"code"};
  status.EnabledStats = {"count"};
  status.Interval = 10s;
  rules.Regexes = {errors, latency, status};
  records::RatioRule ratio;
  ratio.Name = "Served";
  ratio.SuccessPattern = std::make_shared<re2::RE2>("status=ok");
  ratio.FailurePattern = std::make_shared<re2::RE2>("error");
  ratio.Interval = 10s;
  rules.Ratios = {ratio};
  AddSource(*mgr, rules, OnlyLines());
  ASSERT_NE(tailer_, nullptr);

  Append(path_,
         "line 1 error\nline 2 error\nline 3 error\n"
         "line 4 took 10 ms\nline 5 took 20 ms\nline 6 took 30 ms\nline 7 took 40 ms\n"
         "line 8 status=ok\nline 9 status=ok\nline 10 status=bad.x|y\n");
  PollUntilRouted(*mgr, 10);
  Append(path_, "sync 1\n");
  PollUntilRouted(*mgr, 11);
  Append(path_, "sync 2\n");
  PollUntilRouted(*mgr, 12);

  // The lines of the rules' stats (the source's own line counts report at another interval), in
  // the endpoint's order, each with its trailing sample time apart.
  struct Line {
    std::string text;
    std::string time;
  };
  const auto lines = [this] {
    std::vector<Line> out;
    std::istringstream text(env_->endpoint().MetricsText());
    for (std::string line; std::getline(text, line);) {
      if (line.find("workflow=\"e2e-view\"") == std::string::npos) continue;
      if (line.starts_with("incoming_")) continue;
      const size_t space = line.rfind(' ');
      EXPECT_GT(space, line.rfind('}')) << line;  // a sample time follows the value
      out.push_back({line.substr(0, space), line.substr(space + 1)});
    }
    return out;
  };
  const std::string labels = "{host=\"host\",metricType=\"stat\",source=\"" + path_.string() +
                             "\",sourceType=\"File\",tag=\"tag\",workflow=\"e2e-view\"} ";
  const std::vector<std::string> want = {
      "errors_count" + labels + "3.000000",
      "latency_duration_avg" + labels + "25.000000",
      "latency_duration_count" + labels + "4.000000",
      "latency_duration_p95" + labels + "40.000000",
      "latency_duration_p99" + labels + "40.000000",
      "status_code_bad_x_y_count" + labels + "1.000000",
      "status_code_ok_count" + labels + "2.000000",
  };
  const auto name_of = [](const std::string& text) { return text.substr(0, text.find('{')); };
  // A dimension's histograms start with its first value, so their reports come at another
  // moment than the group's: each line as its first report showed it, a second at a time.
  std::map<std::string, Line> first;
  ASSERT_TRUE(AdvanceUntil(
      clock_,
      [&] {
        for (const Line& l : lines()) first.try_emplace(name_of(l.text), l);
        return first.size() >= want.size();
      },
      50ms));
  std::vector<std::string> got;
  for (const Line& l : lines()) got.push_back(first.at(name_of(l.text)).text);
  EXPECT_EQ(got, want);

  // One interval later every stat reported again, of an interval without lines: the totals stay
  // as they were, whatever the others became.
  clock_.Advance(10s);
  ASSERT_TRUE(Eventually([&] {
    return std::ranges::all_of(
        lines(), [&](const Line& l) { return l.time != first.at(name_of(l.text)).time; });
  }));
  for (const Line& l : lines()) {
    if (name_of(l.text).ends_with("_count")) {
      EXPECT_EQ(l.text, first.at(name_of(l.text)).text);
    }
  }
  EXPECT_EQ(lines().size(), want.size());
  // The ratio goes to the backend's queue only: it has no line on the endpoint (above).
  const std::string served = testing::FileSource(path_.string()).GroupID() + "|served.ratio";
  EXPECT_TRUE(AdvanceUntil(clock_, [&] { return st->Peek().contains(served); }));

  stopper::Done done;
  mgr->Stop(done);
  EXPECT_TRUE(done.Signalled());
  (void)st->Stop();
}

TEST_F(PipelineE2ETest, ClusterRuleFillsTheClusterStoreAndItsView) {
  const std::filesystem::path sample =
      std::filesystem::path(MV_LOGHUB_DIR) / "HDFS" / "HDFS_2k.log";
  if (!std::filesystem::exists(sample)) {
    GTEST_SKIP() << "Loghub HDFS sample not found at " << sample
                 << " (set MV_LOGHUB_DIR when configuring)";
  }
  std::ifstream in(sample, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string content = text.str();
  const auto lines = static_cast<double>(std::count(content.begin(), content.end(), '\n'));
  ASSERT_GT(lines, 1000);

  // The views are published only while the local endpoint runs.
  env_->endpoint().StartOn("127.0.0.1", 0);
  auto attrs = attributes::NewProvider({&timers_});
  auto st = FakeClockStore(attrs, "e2e-clusters", clock_, timers_, &env_->endpoint());
  auto mgr = StartManager(WorkflowOf(st), attrs);

  records::RuleDef rules;
  auto cluster = std::make_shared<records::ClusterRule>();
  cluster->Name = "patterns";
  cluster->TopLimit = 50;
  cluster->SampleSize = 3;
  cluster->LoadFrequency = std::chrono::seconds(10);
  cluster->ThrottleLimitPerSecond = 100000;
  rules.Cluster = cluster;
  AddSource(*mgr, rules);
  ASSERT_NE(tailer_, nullptr);

  Append(path_, content);
  ASSERT_TRUE(AdvanceUntil(clock_, [&] { return mgr->router().IncomingLines() >= lines; }));
  // Every line lands in one cluster of the source.
  ASSERT_TRUE(Eventually([&] {
    int64_t n = 0;
    for (const auto& m : st->ClustersView()) n += static_cast<int64_t>(m.Value);
    return n >= static_cast<int64_t>(lines);
  }));
  auto view = st->ClustersView();
  EXPECT_GE(view.size(), 5u);
  EXPECT_LE(view.size(), 100u);  // a handful of templates, not one cluster per line
  for (const auto& m : view) {
    EXPECT_EQ(m.Labels.at("metricType"), "cluster");
    EXPECT_EQ(m.Labels.at("workflow"), "e2e-clusters");
    EXPECT_FALSE(m.Labels.at("pattern").empty());
  }
  // The same view as the endpoint shows it.
  EXPECT_NE(env_->endpoint().MetricsText().find("metricType=\"cluster\""), std::string::npos);

  stopper::Done done;
  mgr->Stop(done);
  EXPECT_TRUE(done.Signalled());
  (void)st->Stop();
}

}  // namespace
}  // namespace mv::pipeline
