// From a file on disk to stats and alerts: the real file tailer, ingester, router, pipes,
// processors and workflow store, with every timer on one fake clock.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/task/clock.h"
#include "base/task/context.h"
#include "base/task/timer_service.h"
#include "internal/attributes/provider.h"
#include "internal/event/event.h"
#include "internal/input/file/tailer.h"
#include "internal/input/ingest/ingester.h"
#include "internal/pipeline/manager.h"
#include "internal/runtime/runtime.h"
#include "internal/store/store.h"
#include "internal/types/source.h"
#include "pkg/health/health.h"
#include "pkg/log/log.h"

namespace mv::pipeline {
namespace {

using namespace std::chrono_literals;

// Lets the test watch the file tailer after the manager has dropped it.
class SharedTailer : public input::Tailer {
 public:
  explicit SharedTailer(std::shared_ptr<input::file::Tailer> t) : t_(std::move(t)) {}
  base::Status Start() override { return t_->Start(); }
  void Stop() override { t_->Stop(); }

 private:
  std::shared_ptr<input::file::Tailer> t_;
};

// Waits for a condition that another task makes true; the bound only ends a broken test.
bool Eventually(const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

void Append(const std::filesystem::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::app | std::ios::binary);
  f << text;
}

class PipelineE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime::ResetForTest();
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

  std::filesystem::path dir_, path_;
  base::FakeClock clock_;
  base::TimerService timers_{clock_, 2};
  std::shared_ptr<input::file::Tailer> tailer_;
};

TEST_F(PipelineE2ETest, FileToStatsAndAlertsAndRemove) {
  auto attrs = attributes::NewProvider({&timers_});
  auto st = store::New(attrs, nullptr,
                       {store::WithName("e2e-workflow"), store::WithClock(clock_),
                        store::WithTimerService(timers_)});
  auto wc = std::make_shared<ptypes::WorkflowContext>();
  wc->Name = "wf";
  wc->Store = st;

  ManagerOptions o;
  o.timers = &timers_;
  o.router.clock = &clock_;
  o.builder.clock = &clock_;
  o.builder.timers = &timers_;
  o.builder.histogram_options = {metrics::WithTimerService(timers_)};
  o.builder.init_time = [] { return base::SysTime{}; };
  o.new_tailer =
      [this](
          const types::SourceDef& s, std::shared_ptr<types::Ingester> ing,
          std::shared_ptr<attributes::Provider>) -> base::Result<std::unique_ptr<input::Tailer>> {
    input::file::TailerOptions to;
    to.clock = &clock_;
    auto t = input::file::NewTailer(s, std::move(ing), to);
    if (!t) return base::Fail(t.error());
    tailer_ = std::shared_ptr<input::file::Tailer>(std::move(*t));
    return std::make_unique<SharedTailer>(tailer_);
  };
  auto bus = std::make_shared<event::Manager>();
  auto mgr =
      NewManager(ingest::NewFactory({}, nullptr), combined::NewManager(), attrs, bus, std::move(o));
  mgr->RegisterWorkflow(wc);
  mgr->Start();

  types::PipelineOp op;
  op.Operation = "Add";
  op.Workflow = "wf";
  op.Source.Tag = "tag";
  op.Source.Host = "host";
  op.Source.Type = std::string(types::kSourceFile);
  op.Source.Path = path_.string();
  op.Rule.Name = "wf";
  // The workflow filter passes the test's lines and stops its "sync" lines, which only order
  // the test's steps.
  op.Filter.Name = "only-lines";
  op.Filter.Type = "regex";
  op.Filter.Pattern = std::make_shared<re2::RE2>("^line ");
  types::RegexRule rule;
  rule.Name = "Errors";
  rule.Pattern = std::make_shared<re2::RE2>("error");
  rule.Threshold.IntervalUpperLimit = 1;
  op.Rule.Regexes.push_back(rule);
  const std::string group = op.Source.GroupID();
  ASSERT_TRUE(mgr->Notification().Send(op));
  types::PipelineOp sync;
  sync.Operation = "Sync";
  ASSERT_TRUE(mgr->Notification().Send(sync));
  ASSERT_NE(tailer_, nullptr);

  // The first poll takes the file's size: what it held before is not read.
  // The poller arms its ticker on its own thread: advance until it has polled once (a few fake
  // seconds at most, well inside the first histogram interval).
  ASSERT_TRUE(Eventually([&] {
    if (tailer_->pollsDone() >= 1) return true;
    clock_.Advance(1s);
    std::this_thread::sleep_for(20ms);
    return tailer_->pollsDone() >= 1;
  }));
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

  // The next threshold check sees the count over its limit and raises an alert.
  clock_.Advance(5s);
  auto waited = base::WithTimeout(base::Background(), 20s);
  auto alert = st->AlertsChannel().Recv(waited.ctx);
  waited.cancel();
  ASSERT_TRUE(alert.has_value());
  ASSERT_FALSE((*alert)->Metrics.empty());
  EXPECT_EQ((*alert)->Metrics[0].Metric->String(), errors);
  EXPECT_EQ((*alert)->Metrics[0].Val, 2);

  // Remove: every pipe of the source stops and the file is no longer read.
  ASSERT_TRUE(Eventually([&] { return !health::View(op.Source.Name()).is_null(); }));
  op.Operation = "Remove";
  ASSERT_TRUE(mgr->Notification().Send(op));
  ASSERT_TRUE(mgr->Notification().Send(sync));
  EXPECT_TRUE(health::View(op.Source.Name()).is_null());
  EXPECT_TRUE(health::View(group + "-wf-Errors").is_null());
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

}  // namespace
}  // namespace mv::pipeline
