#include "internal/pipeline/statpipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/eventually.h"
#include "base/task/clock.h"
#include "internal/pipeline/collectors/collectors.h"
#include "internal/pipeline/pipeline_testing.h"
#include "internal/statprocessors/threshold_checker.h"

namespace mv::pipeline {
namespace {

using namespace std::chrono_literals;
using ptypes::StatValues;
using testing::CountingPipe;
using testing::Gate;

constexpr auto kInterval = 5s;

// Returns fixed stats and records every input it was given.
class FakeStatProcessor : public ptypes::StatProcessor, public testing::LifecycleCounts {
 public:
  FakeStatProcessor(std::string name, StatValues out) : name_(std::move(name)), out_(out) {}
  std::string Name() const override { return name_; }
  StatValues Process(const StatValues& in) override {
    if (on_process) on_process();
    std::lock_guard l(mu_);
    inputs_.push_back(in);
    return out_;
  }
  base::Status Start() override { return CountStart(); }
  base::Status Stop() override { return CountStop(); }
  std::vector<StatValues> Inputs() {
    std::lock_guard l(mu_);
    return inputs_;
  }
  std::function<void()> on_process;

 private:
  std::string name_;
  StatValues out_;
  std::mutex mu_;
  std::vector<StatValues> inputs_;
};

// Answers every Peek with the same values.
class FixedCollector : public ptypes::StatCollector {
 public:
  explicit FixedCollector(StatValues values) : values_(std::move(values)) {}
  void Enqueue(const std::string&, double) override {}
  void EnqueueAll(const StatValues&) override {}
  StatValues Peek() override { return values_; }

 private:
  const StatValues values_;
};

// Records every EnqueueAll.
class RecordingCollector : public ptypes::StatCollector {
 public:
  void Enqueue(const std::string& n, double v) override { EnqueueAll({{n, v}}); }
  void EnqueueAll(const StatValues& s) override {
    std::lock_guard l(mu_);
    calls_.push_back(s);
  }
  StatValues Peek() override { return {}; }
  std::vector<StatValues> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<StatValues> calls_;
};

// Waits until the pipe made `n` passes.
bool WaitPasses(const DefaultStatPipe& pipe, uint64_t n) {
  return testwait::Eventually([&] { return pipe.Passes() >= n; });
}

TEST(StatPipe, OnePassMergesLaterWins) {
  base::FakeClock clock;
  auto input = std::make_shared<collectors::IntermediateCollector>();
  auto output = std::make_shared<RecordingCollector>();
  auto p1 =
      std::make_shared<FakeStatProcessor>("p1", StatValues{{"a|x.count", 1}, {"a|y.count", 1}});
  auto p2 = std::make_shared<FakeStatProcessor>("p2", StatValues{{"a|y.count", 2}});
  DefaultStatPipe pipe("merge", kInterval, input, output, {p1, p2}, clock);
  EXPECT_EQ(pipe.Interval(), kInterval);
  (void)pipe.Start();
  input->Enqueue("in|s.count", 7);

  clock.Advance(kInterval - 1ns);  // the first pass is due one interval after Start
  clock.Advance(1ns);
  ASSERT_TRUE(WaitPasses(pipe, 1));
  (void)pipe.Stop();
  EXPECT_EQ(pipe.Passes(), 1u);
  const StatValues snapshot{{"in|s.count", 7}};
  EXPECT_EQ(p1->Inputs(), std::vector<StatValues>{snapshot});
  EXPECT_EQ(p2->Inputs(), std::vector<StatValues>{snapshot});
  EXPECT_EQ(output->Calls(), (std::vector<StatValues>{{{"a|x.count", 1}, {"a|y.count", 2}}}));
}

// With an input that holds nothing every processor is still called, and the
// output receives an empty EnqueueAll when they return nothing.
TEST(StatPipe, EmptyInputStillRunsEveryProcessor) {
  base::FakeClock clock;
  auto output = std::make_shared<RecordingCollector>();
  auto p1 = std::make_shared<FakeStatProcessor>("p1", StatValues{});
  auto p2 = std::make_shared<FakeStatProcessor>("p2", StatValues{});
  DefaultStatPipe pipe("empty", kInterval, collectors::NoOp(), output, {p1, p2}, clock);
  (void)pipe.Start();
  clock.Advance(kInterval);
  ASSERT_TRUE(WaitPasses(pipe, 1));
  clock.Advance(kInterval);
  ASSERT_TRUE(WaitPasses(pipe, 2));
  (void)pipe.Stop();
  EXPECT_EQ(p1->Inputs().size(), 2u);
  EXPECT_EQ(p2->Inputs().size(), 2u);
  EXPECT_EQ(output->Calls(), (std::vector<StatValues>{{}, {}}));
}

TEST(StatPipe, AddProcessorStartsItOnce) {
  base::FakeClock clock;
  auto output = std::make_shared<RecordingCollector>();
  auto before = std::make_shared<FakeStatProcessor>("before", StatValues{});
  auto dep = std::make_shared<CountingPipe>("dep");
  DefaultStatPipe pipe("adding", kInterval, collectors::NoOp(), output, {}, clock);
  pipe.AddProcessor(before);  // not running: started by Start
  pipe.AddDependent(dep);
  EXPECT_EQ(before->starts, 0);

  (void)pipe.Stop();  // never started: nothing happens
  (void)pipe.Start();
  (void)pipe.Start();
  EXPECT_EQ(before->starts, 1);
  EXPECT_EQ(dep->starts, 1);

  clock.Advance(kInterval);
  ASSERT_TRUE(WaitPasses(pipe, 1));
  auto during = std::make_shared<FakeStatProcessor>("during", StatValues{{"d|n.count", 1}});
  pipe.AddProcessor(during);  // running: started at once, runs from the next pass
  EXPECT_EQ(during->starts, 1);
  EXPECT_TRUE(during->Inputs().empty());
  clock.Advance(kInterval);
  ASSERT_TRUE(WaitPasses(pipe, 2));
  (void)pipe.Stop();
  (void)pipe.Stop();
  EXPECT_EQ(during->Inputs().size(), 1u);
  EXPECT_EQ(during->starts, 1);
  EXPECT_EQ(before->stops, 1);
  EXPECT_EQ(during->stops, 1);
  EXPECT_EQ(dep->stops, 1);
  EXPECT_EQ(output->Calls().back(), (StatValues{{"d|n.count", 1}}));
}

// Only a pipe told to pass at its stop does so: once, on what its input gathered since the last
// pass, before its processors stop. A pipe never started does not pass.
TEST(StatPipe, PassAtStopReportsWhatTheInputGatheredSince) {
  for (bool pass_at_stop : {false, true}) {
    SCOPED_TRACE(pass_at_stop);
    base::FakeClock clock;
    auto input = std::make_shared<collectors::IntermediateCollector>();
    auto output = std::make_shared<RecordingCollector>();
    auto step = std::make_shared<FakeStatProcessor>("step", StatValues{{"s|ratio", 0.5}});
    int stops_seen_by_pass = -1;
    step->on_process = [&] { stops_seen_by_pass = step->stops; };
    DefaultStatPipe pipe("final", kInterval, input, output, {step}, clock);
    if (pass_at_stop) pipe.PassAtStop();
    input->Enqueue("s|ok.count", 1);
    (void)pipe.Start();
    clock.Advance(kInterval);
    ASSERT_TRUE(WaitPasses(pipe, 1));
    input->Enqueue("s|ok.count", 3);
    (void)pipe.Stop();
    (void)pipe.Stop();
    const auto inputs = step->Inputs();
    ASSERT_EQ(inputs.size(), pass_at_stop ? 2u : 1u);
    EXPECT_EQ(inputs.front(), (StatValues{{"s|ok.count", 1}}));
    if (pass_at_stop) {
      EXPECT_EQ(inputs.back(), (StatValues{{"s|ok.count", 3}}));
      EXPECT_EQ(stops_seen_by_pass, 0) << "the last pass runs before the processors stop";
    }
    EXPECT_EQ(output->Calls().size(), inputs.size());
    EXPECT_EQ(step->stops, 1);

    DefaultStatPipe idle("idle", kInterval, input, output, {step}, clock);
    if (pass_at_stop) idle.PassAtStop();
    (void)idle.Stop();
    EXPECT_EQ(step->Inputs().size(), inputs.size());
  }
}

TEST(StatPipe, StopWaitsForThePassInProgress) {
  base::FakeClock clock;
  Gate entered, release;
  auto output = std::make_shared<RecordingCollector>();
  auto slow = std::make_shared<FakeStatProcessor>("slow", StatValues{{"s|v.count", 1}});
  slow->on_process = [&] {
    entered.Open();
    release.Wait();
  };
  DefaultStatPipe pipe("slow", kInterval, collectors::NoOp(), output, {slow}, clock);
  (void)pipe.Start();
  clock.Advance(kInterval);
  entered.Wait();
  auto stopper = std::async(std::launch::async, [&] { (void)pipe.Stop(); });
  EXPECT_EQ(stopper.wait_for(0s), std::future_status::timeout);
  release.Open();
  ASSERT_EQ(stopper.wait_for(testwait::ScaledWait(60s)), std::future_status::ready);
  // Stop returned only after the pass's EnqueueAll.
  EXPECT_EQ(output->Calls().size(), 1u);
  EXPECT_EQ(slow->stops, 1);
}

// Threshold checks of workflows whose alert path is full (a notifier that hangs: the reporter's
// queue stays full) share the stat-pipe workers with every other stat pipe of the process. More
// of them than there are workers must not hold up the passes of a workflow whose alerts go on.
TEST(StatPipe, WorkflowsWithAFullAlertPathDoNotHoldUpTheOthers) {
  // Refuses every alert that may not wait; one that waits is held until the test ends.
  class FullAlerter : public metrics::Alerter {
   public:
    explicit FullAlerter(Gate& ends) : ends_(ends) {}
    void EnqueueAlert(const metrics::Alert&) override { ends_.Wait(); }
    bool TryEnqueueAlert(const metrics::Alert&) override { return false; }

   private:
    Gate& ends_;
  };
  class CountingAlerter : public metrics::Alerter {
   public:
    void EnqueueAlert(const metrics::Alert&) override { alerts.fetch_add(1); }
    std::atomic<int> alerts{0};
  };
  Gate ends;
  const auto breach = [](const std::shared_ptr<statprocessors::ThresholdChecker>& tc) {
    records::RuleThreshold t;
    t.IntervalUpperLimit = 1;
    tc->SetThreshold("G", "errors", t);
  };
  // Every pass of a threshold-check pipe compares what its collector holds: a breach each time.
  const auto input = std::make_shared<FixedCollector>(StatValues{{"G|errors.count", 5}});
  std::vector<std::unique_ptr<DefaultStatPipe>> pipes;
  for (int i = 0; i < kStatPipeWorkers + 1; ++i) {
    auto tc = statprocessors::NewThresholdChecker("full-" + std::to_string(i), 0s, {},
                                                  std::make_shared<FullAlerter>(ends));
    breach(tc);
    pipes.push_back(
        std::make_unique<DefaultStatPipe>("full-" + std::to_string(i), 10ms, input, nullptr,
                                          std::vector<std::shared_ptr<ptypes::StatProcessor>>{tc}));
  }
  auto counting = std::make_shared<CountingAlerter>();
  auto tc = statprocessors::NewThresholdChecker("ok", 0s, {}, counting);
  breach(tc);
  pipes.push_back(std::make_unique<DefaultStatPipe>(
      "ok", 10ms, input, nullptr, std::vector<std::shared_ptr<ptypes::StatProcessor>>{tc}));
  for (auto& p : pipes) (void)p->Start();
  const bool went_on = testwait::Eventually([&] { return counting->alerts.load() >= 3; });
  ends.Open();
  for (auto& p : pipes) (void)p->Stop();
  EXPECT_TRUE(went_on) << "the other workflow's checks were held up";
}

}  // namespace
}  // namespace mv::pipeline
