#include "internal/pipeline/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/eventually.h"
#include "base/task/clock.h"
#include "base/task/context.h"
#include "base/task/timer_service.h"
#include "internal/pipeline/pipeline_testutil.h"
#include "pkg/health/health.h"
#include "pkg/log/capture.h"
#include "pkg/log/log.h"
#include "pkg/metrics/registry.h"

namespace mv::pipeline {
namespace {

using namespace std::chrono_literals;

// A log pipe that records what reaches it. A held pipe takes nothing until it is released, or
// until the producer gives up.
class RecordingPipe : public ptypes::LogPipe {
 public:
  explicit RecordingPipe(std::string name,
                         ptypes::Scope scope = std::string(ptypes::kRuleSourceScope))
      : name_(std::move(name)), scope_(std::move(scope)) {}

  std::string Name() const override { return name_; }
  ptypes::Scope Scope() const override { return scope_; }
  void AddDependent(std::shared_ptr<ptypes::Pipe>) override {}
  void AddSuccessor(std::shared_ptr<ptypes::LogPipe>) override {}
  void Add(ilog::LogPtr log) override {
    ptypes::LogBatch b{std::move(log)};
    AddBatch(std::move(b));
  }
  void AddBatch(ptypes::LogBatch&& logs) override {
    (void)AddBatchUntil(std::move(logs), base::Background());
  }
  size_t AddBatchUntil(ptypes::LogBatch&& logs, const base::ContextPtr& give_up) override {
    // Registered before the lock is taken: a context that has already ended runs it at once.
    base::CancelRegistration wake = give_up->OnCancel([this] { Wake(); });
    std::unique_lock lock(mu_);
    ++offers_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_ || give_up->Done(); });
    if (held_) {
      const size_t n = logs.size();
      given_up_ += n;
      logs.clear();
      return n;
    }
    ++batches_;
    for (auto& l : logs) logs_.push_back(std::move(l));
    logs.clear();
    cv_.notify_all();
    return 0;
  }
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // Waits (bounded, as a safety net only) until the producer has offered `n` batches.
  bool WaitForOffers(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testwait::ScaledWait(60s), [&] { return offers_ >= n; });
  }
  size_t given_up() {
    std::lock_guard lock(mu_);
    return given_up_;
  }
  void Start() override {
    std::lock_guard lock(mu_);
    ++starts_;
    running_ = true;
  }
  void Stop() override {
    std::lock_guard lock(mu_);
    ++stops_;
    running_ = false;
  }

  // Waits (bounded, as a safety net only) until `n` logs arrived.
  std::vector<ilog::LogPtr> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, testwait::ScaledWait(60s), [&] { return logs_.size() >= n; });
    return logs_;
  }
  std::vector<ilog::LogPtr> Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  int starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }
  int stops() {
    std::lock_guard lock(mu_);
    return stops_;
  }
  bool running() {
    std::lock_guard lock(mu_);
    return running_;
  }
  int batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }

 private:
  const std::string name_;
  const ptypes::Scope scope_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ilog::LogPtr> logs_;
  void Wake() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

  int starts_ = 0, stops_ = 0, batches_ = 0, offers_ = 0;
  size_t given_up_ = 0;
  bool running_ = false;
  bool held_ = false;
};

class CountingCollector : public ptypes::StatCollector {
 public:
  void EnqueueAll(const ptypes::StatValues&) override { ++calls; }
  void Enqueue(const std::string&, double) override { ++calls; }
  ptypes::StatValues Peek() override { return {}; }
  std::atomic<int> calls{0};
};

// Records which histograms started.
class RecordingPublisher : public metrics::HistogramPublisher {
 public:
  void Publish(const std::string& var_name, std::function<nlohmann::json()>) override {
    std::lock_guard lock(mu);
    published.push_back(var_name);
  }
  void Withdraw(const std::string& var_name) override {
    std::lock_guard lock(mu);
    withdrawn.push_back(var_name);
  }
  void RegisterHealth(const std::string&, health::Fn) override {}
  void UnregisterHealth(const std::string&) override {}
  std::mutex mu;
  std::vector<std::string> published, withdrawn;
};

using testing::FileSource;

ilog::Message Msg(const types::SourceDef& src, std::string data, int64_t ts = 0,
                  ilog::FieldMap fields = {}) {
  ilog::Message m;
  m.ID = src.Name();
  m.Data = ilog::MakeBytes(std::move(data));
  m.Timestamp = ts;
  m.Fields = std::move(fields);
  return m;
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    health::internal::ResetForTest();
    RouterOptions opts;
    opts.clock = &clock_;
    opts.measure_process_durations = false;
    router_ = NewRouter(queue_, combined_, opts);
    router_->Start();
  }
  void TearDown() override { router_->Stop(); }

  // Returns once the router's task has finished everything it took before: a "Remove" of a
  // source that has nothing filed is carried out after the rounds and requests ahead of it.
  void Sync() { router_->RemovePipes(FileSource("/nothing-filed.log")); }

  // Files a pipe the way the pipeline manager does: pipe first, then the membership.
  void File(const types::SourceDef& src, const std::shared_ptr<RecordingPipe>& pipe) {
    router_->RegisterPipe(src, pipe);
    combined_->Add(src.Name(), src.GroupID());
  }

  base::FakeClock clock_;
  base::Chan<ilog::Message> queue_{1000};
  std::shared_ptr<combined::Manager> combined_ = combined::NewManager();
  std::unique_ptr<Router> router_;
};

TEST_F(RouterTest, LogFieldsFromMessage) {
  const auto src = FileSource("/a.log");
  auto pipe = std::make_shared<RecordingPipe>("p");
  File(src, pipe);
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch()).count();
  struct Case {
    const char* name;
    std::string data;
    int64_t ts;
    int64_t custom_size;
    int64_t want_ts;
    double want_size;
  };
  const std::vector<Case> cases = {
      {"zero timestamp stamped", "hello", 0, 0, now, 5},
      {"timestamp kept", "hello!", 42, 0, 42, 6},
      {"custom size without bytes", "", 7, 300, 7, 300},
      {"bytes win over custom size", "abc", 7, 300, 7, 3},
  };
  for (const auto& c : cases) {
    auto m = Msg(src, c.data, c.ts, {{"k", "v"}});
    m.CustomSize = c.custom_size;
    ASSERT_TRUE(queue_.Send(std::move(m)));
  }
  auto logs = pipe->WaitFor(cases.size());
  ASSERT_EQ(logs.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(logs[i]->Timestamp, cases[i].want_ts);
    EXPECT_EQ(logs[i]->OriginalByteSize, cases[i].want_size);
    EXPECT_EQ(logs[i]->Raw(), cases[i].data);
    EXPECT_EQ(logs[i]->SourceID, src.GroupID());
    EXPECT_EQ(logs[i]->Fields, (ilog::FieldMap{{"k", "v"}}));
    EXPECT_TRUE(logs[i]->Metadata.empty());
  }
}

TEST_F(RouterTest, SourceInTwoGroupsGivesEachPipeItsOwnLog) {
  // One source, two workflows with different combined names: two groups.
  const auto in_g1 = FileSource("/shared.log", "g1");
  const auto in_g2 = FileSource("/shared.log", "g2");
  auto p1a = std::make_shared<RecordingPipe>("p1a");
  auto p1b = std::make_shared<RecordingPipe>("p1b");
  auto p2 = std::make_shared<RecordingPipe>("p2");
  File(in_g1, p1a);
  File(in_g1, p1b);
  File(in_g2, p2);
  ASSERT_EQ(in_g1.Name(), in_g2.Name());

  ASSERT_TRUE(queue_.Send(Msg(in_g1, "line", 5, {{"f", "1"}})));
  auto a = p1a->WaitFor(1), b = p1b->WaitFor(1), c = p2->WaitFor(1);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(a[0]->SourceID, in_g1.GroupID());
  EXPECT_EQ(b[0]->SourceID, in_g1.GroupID());
  EXPECT_EQ(c[0]->SourceID, in_g2.GroupID());
  // Raw bytes shared, logs and field maps distinct.
  EXPECT_EQ(a[0]->RawData.get(), c[0]->RawData.get());
  EXPECT_NE(a[0].get(), b[0].get());
  a[0]->Fields["added"] = "by p1a";
  EXPECT_EQ(b[0]->Fields, (ilog::FieldMap{{"f", "1"}}));
  EXPECT_EQ(c[0]->Fields, (ilog::FieldMap{{"f", "1"}}));
}

TEST_F(RouterTest, UngroupedSourceOnlyCounts) {
  const auto known = FileSource("/known.log");
  auto pipe = std::make_shared<RecordingPipe>("p");
  File(known, pipe);
  ASSERT_TRUE(queue_.Send(Msg(FileSource("/unknown.log"), "lost")));
  ASSERT_TRUE(queue_.Send(Msg(known, "kept")));
  auto logs = pipe->WaitFor(1);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]->Raw(), "kept");
  Sync();
  EXPECT_EQ(router_->IncomingLines(), 2);
  auto h = router_->Health();
  EXPECT_EQ(std::get<double>(h->Metrics["incoming_lines_total"]), 2);
  EXPECT_EQ(std::get<bool>(h->Metrics["running"]), true);
  EXPECT_EQ(std::get<std::string>(h->Metrics["component"]), "router");
  EXPECT_FALSE(health::View("router").is_null());
}

TEST_F(RouterTest, RemovingSourcesOfACombinedGroup) {
  const auto a = FileSource("/a.log", "grp");
  const auto b = FileSource("/b.log", "grp");
  auto pipe = std::make_shared<RecordingPipe>("grp-pipe");
  File(a, pipe);
  File(b, pipe);  // the same pipe again under its name: kept, not stopped
  Sync();
  EXPECT_EQ(pipe->stops(), 0);

  router_->RemovePipes(a);
  EXPECT_EQ(pipe->stops(), 0);
  EXPECT_TRUE(pipe->running());
  ASSERT_TRUE(queue_.Send(Msg(b, "from b")));
  EXPECT_EQ(pipe->WaitFor(1).size(), 1u);
  EXPECT_TRUE(combined_->GetGroupsBySourceID(a.Name()).empty());

  router_->RemovePipes(b);
  EXPECT_EQ(pipe->stops(), 1);
  EXPECT_TRUE(combined_->GetSourceByGroupID(b.GroupID()).empty());
}

TEST_F(RouterTest, ReplacingPipeUnderSameNameStopsTheOldOne) {
  const auto src = FileSource("/a.log");
  auto old_pipe = std::make_shared<RecordingPipe>("same");
  auto new_pipe = std::make_shared<RecordingPipe>("same");
  File(src, old_pipe);
  File(src, new_pipe);
  Sync();
  EXPECT_EQ(old_pipe->stops(), 1);
  EXPECT_EQ(new_pipe->starts(), 1);
  ASSERT_TRUE(queue_.Send(Msg(src, "x")));
  EXPECT_EQ(new_pipe->WaitFor(1).size(), 1u);
  EXPECT_TRUE(old_pipe->Logs().empty());
}

TEST_F(RouterTest, WorkflowScopePipeStartedNeverFedStoppedAtStop) {
  const auto src = FileSource("/a.log");
  auto wf = std::make_shared<RecordingPipe>("wf", std::string(ptypes::kWorkflowScope));
  auto fed = std::make_shared<RecordingPipe>("fed");
  File(src, wf);
  File(src, fed);
  Sync();
  EXPECT_EQ(wf->starts(), 1);
  ASSERT_TRUE(queue_.Send(Msg(src, "x")));
  EXPECT_EQ(fed->WaitFor(1).size(), 1u);
  router_->RemovePipes(src);
  EXPECT_EQ(wf->stops(), 0);
  EXPECT_EQ(fed->stops(), 1);
  router_->Stop();
  EXPECT_EQ(wf->stops(), 1);
  EXPECT_TRUE(wf->Logs().empty());
  EXPECT_TRUE(health::View("router").is_null());
}

TEST_F(RouterTest, StopStopsEveryPipe) {
  auto p1 = std::make_shared<RecordingPipe>("p1");
  auto p2 = std::make_shared<RecordingPipe>("p2");
  File(FileSource("/1.log"), p1);
  File(FileSource("/2.log", "g"), p2);
  router_->Stop();
  router_->Stop();
  EXPECT_EQ(p1->stops(), 1);
  EXPECT_EQ(p2->stops(), 1);
  // A stopped router does not hang its callers.
  router_->RemovePipes(FileSource("/1.log"));
  router_->RegisterPipe(FileSource("/1.log"), p1);
}

// Lines queued while the router is busy reach each pipe in queue order, in fewer hand-overs
// than lines.
TEST_F(RouterTest, OrderKeptAcrossBatches) {
  const auto src = FileSource("/a.log");
  auto p1 = std::make_shared<RecordingPipe>("p1");
  auto p2 = std::make_shared<RecordingPipe>("p2");
  File(src, p1);
  File(src, p2);
  constexpr int kLines = 1000;  // fits the queue, so it is all queued before routing catches up
  for (int i = 0; i < kLines; ++i) ASSERT_TRUE(queue_.Send(Msg(src, std::to_string(i), 1)));
  for (auto* p : {p1.get(), p2.get()}) {
    auto logs = p->WaitFor(kLines);
    ASSERT_EQ(logs.size(), static_cast<size_t>(kLines));
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(logs[i]->Raw(), std::to_string(i));
    EXPECT_LT(p->batches(), kLines);
  }
}

// What was queued when a pipe's end was asked for reaches it first: at the router's stop and at
// the removal of the source (whose tailer has stopped, so all of its lines are queued). One
// message per round, so that a router taking the request between two rounds would leave most of
// them behind.
TEST(RouterQueuedTest, QueuedMessagesReachThePipesBeforeTheyStop) {
  health::internal::ResetForTest();
  constexpr int kLines = 200;
  const std::vector<std::string> ends = {"stop", "remove"};
  for (const std::string& end : ends) {
    SCOPED_TRACE(end);
    base::FakeClock clock;
    base::Chan<ilog::Message> queue(1000);
    auto combined = combined::NewManager();
    RouterOptions opts;
    opts.clock = &clock;
    opts.measure_process_durations = false;
    opts.max_batch = 1;
    auto router = NewRouter(queue, combined, opts);
    router->Start();
    const auto src = FileSource("/queued.log");
    auto pipe = std::make_shared<RecordingPipe>("p");
    router->RegisterPipe(src, pipe);
    combined->Add(src.Name(), src.GroupID());

    // The router waits on the first hand-over while the rest is queued behind it.
    pipe->Hold();
    ASSERT_TRUE(queue.Send(Msg(src, "0", 1)));
    ASSERT_TRUE(pipe->WaitForOffers(1));
    for (int i = 1; i < kLines; ++i) ASSERT_TRUE(queue.Send(Msg(src, std::to_string(i), 1)));
    std::thread ending([&] {
      if (end == "stop") {
        router->Stop();
      } else {
        router->RemovePipes(src);
      }
    });
    pipe->Release();
    ending.join();

    const auto logs = pipe->Logs();
    ASSERT_EQ(logs.size(), static_cast<size_t>(kLines));
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(logs[i]->Raw(), std::to_string(i));
    EXPECT_EQ(pipe->stops(), 1);
    EXPECT_EQ(router->IncomingLines(), kLines);
    router->Stop();
  }
}

// A pipe that never takes its logs holds a stop only for the stop time-out; what was not handed
// on is counted in the warning.
TEST(RouterQueuedTest, StopGivesUpOnAPipeThatNeverTakesItsLogs) {
  health::internal::ResetForTest();
  auto captured = std::make_shared<log::CapturedLines>();
  auto previous = log::SetWriterForTest(captured);
  base::FakeClock clock;
  base::Chan<ilog::Message> queue(1000);
  auto combined = combined::NewManager();
  RouterOptions opts;
  opts.clock = &clock;
  opts.measure_process_durations = false;
  opts.max_batch = 4;
  opts.stop_timeout = 3s;
  auto router = NewRouter(queue, combined, opts);
  router->Start();
  const auto stuck_src = FileSource("/stuck.log");
  const auto other_src = FileSource("/other.log");
  auto stuck = std::make_shared<RecordingPipe>("stuck");
  auto other = std::make_shared<RecordingPipe>("other");
  for (const auto& [s, p] : {std::pair{stuck_src, stuck}, std::pair{other_src, other}}) {
    router->RegisterPipe(s, p);
    combined->Add(s.Name(), s.GroupID());
  }

  stuck->Hold();
  ASSERT_TRUE(queue.Send(Msg(stuck_src, "first", 1)));
  ASSERT_TRUE(stuck->WaitForOffers(1));
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(queue.Send(Msg(stuck_src, "s", 1)));
    ASSERT_TRUE(queue.Send(Msg(other_src, "o", 1)));
  }
  std::atomic<bool> stopped{false};
  std::thread stopping([&] {
    router->Stop();
    stopped = true;
  });
  // Time moves on only on the fake clock: the stop ends once its time-out has passed there.
  const bool ended = testwait::Eventually([&] {
    clock.Advance(1s);
    return stopped.load();
  });
  stuck->Release();  // lets a broken router go, so that the test ends either way
  stopping.join();
  log::SetWriterForTest(previous);
  ASSERT_TRUE(ended);

  EXPECT_TRUE(stuck->Logs().empty());
  EXPECT_EQ(stuck->given_up(), 1u);
  EXPECT_TRUE(other->Logs().empty());
  EXPECT_EQ(stuck->stops(), 1);
  EXPECT_EQ(other->stops(), 1);
  EXPECT_EQ(router->IncomingLines(), 21);
  EXPECT_NE(captured->Text().find("Router gave up waiting for pipes [stuck] after 3s at stop: 1 "
                                  "logs were not taken and 20 queued messages were dropped"),
            std::string::npos)
      << captured->Text();
}

TEST(RouterDurationTest, MeasuredOnlyWhenOnAndCollectorFiled) {
  health::internal::ResetForTest();
  auto captured = std::make_shared<log::CapturedLines>();
  auto previous = log::SetWriterForTest(captured);
  log::SetLevelWithName("debug");
  base::FakeClock clock;
  base::TimerService timers(clock, 0);
  RecordingPublisher publisher;

  for (bool on : {false, true}) {
    SCOPED_TRACE(on ? "on" : "off");
    base::Chan<ilog::Message> queue(1000);
    auto combined = combined::NewManager();
    RouterOptions opts;
    opts.clock = &clock;
    opts.measure_process_durations = on;
    opts.histogram_options = {metrics::WithTimerService(timers), metrics::WithPublisher(publisher)};
    auto router = NewRouter(queue, combined, opts);
    EXPECT_EQ(router->MeasuresProcessDurations(), on);
    router->Start();
    const auto with = FileSource(on ? "/with-on.log" : "/with-off.log");
    const auto without = FileSource(on ? "/without-on.log" : "/without-off.log");
    auto collector = std::make_shared<CountingCollector>();
    router->RegisterStatCollector(with.Name(), collector);
    for (const auto& s : {with, without}) {
      auto pipe = std::make_shared<RecordingPipe>("p");
      router->RegisterPipe(s, pipe);
      combined->Add(s.Name(), s.GroupID());
      ASSERT_TRUE(queue.Send(Msg(s, "x", 1)));
      pipe->WaitFor(1);
    }
    router->Stop();
    std::lock_guard lock(publisher.mu);
    const bool made =
        std::find(publisher.published.begin(), publisher.published.end(),
                  "histograms." + with.Name() + "|router_process_dur") != publisher.published.end();
    EXPECT_EQ(made, on);
    EXPECT_EQ(publisher.published.size(), on ? 1u : 0u);
    const bool missing_logged = captured->Text().find("No stat collector found for source " +
                                                      without.Name()) != std::string::npos;
    EXPECT_EQ(missing_logged, on);
  }
  log::SetWriterForTest(previous);
  log::SetLevelWithName("info");
}

TEST(RouterDurationTest, LayersAreValid) {
  EXPECT_TRUE(metrics::ValidateLayerDefs(ProcessDurationLayers()).has_value());
}

}  // namespace
}  // namespace mv::pipeline
