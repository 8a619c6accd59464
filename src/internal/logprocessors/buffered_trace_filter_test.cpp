#include "internal/logprocessors/buffered_trace_filter.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/eventually.h"
#include "base/task/clock.h"
#include "base/task/timer_service.h"
#include "internal/logprocessors/filter.h"
#include "internal/logprocessors/logprocessors_testing.h"
#include "pkg/health/health.h"

namespace mv::logprocessors {
namespace {

using namespace std::chrono_literals;
using testing::FakeHead;
using testing::MakeLog;
using testing::Re;

using testwait::Eventually;

class BufferedTraceTest : public ::testing::Test {
 protected:
  std::shared_ptr<BufferedTraceProcessor> Make(double rate, BufferedTraceOptions options = {}) {
    ptypes::BufferedTraceProcessorDef def{Re("trace=(\\w*)"), Re("status=fail"), rate, 10s};
    options.timers = &timers_;
    return NewBufferedTraceProcessor("wf", def, options);
  }
  // Sends the logs and waits until the listener put `held` events in the cache.
  void Send(ptypes::LogProcessor& p, const BufferedTraceProcessor& btp,
            const std::vector<ilog::LogPtr>& logs, int64_t held) {
    for (const auto& l : logs) EXPECT_TRUE(p.Process(l).StopProcessing);
    ASSERT_TRUE(Eventually([&] { return btp.counts().incoming_events == held; }));
  }

  base::FakeClock clock_;
  base::TimerService timers_{clock_, 0};
  FakeHead head_;
};

TEST_F(BufferedTraceTest, FailedTraceIsReleasedInFullAndPassesTheFilter) {
  auto btp = Make(0);
  Filter filter("wf", "buffered-trace", btp);
  EXPECT_EQ(btp->Name(), "wf-buffered-trace-processor");
  (void)filter.Start(head_);
  std::vector<ilog::LogPtr> logs = {MakeLog("trace=a step=1"), MakeLog("trace=a status=fail"),
                                    MakeLog("trace=a step=3")};
  Send(filter, *btp, logs, 3);
  clock_.Advance(9s);
  EXPECT_EQ(btp->counts().failure_traces, 0);
  clock_.Advance(2s);  // one deadline after the last event, plus one sweep
  ASSERT_TRUE(head_.WaitFor(3));
  std::vector<ilog::LogPtr> got = head_.logs();
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].get(), logs[i].get()) << "arrival order";
    EXPECT_EQ(got[i]->Metadata.at("trace-passed"), "1");
    // The second pass goes through, and the filter counts it as a hit.
    EXPECT_FALSE(filter.Process(got[i]).StopProcessing);
  }
  BufferedTraceProcessor::Counts c = btp->counts();
  EXPECT_EQ(c.failure_traces, 1);
  EXPECT_EQ(c.successful_traces, 0);
  EXPECT_EQ(c.outgoing_events, 3);
  EXPECT_DOUBLE_EQ(filter.HitRatio(), 0.5);

  nlohmann::json v = head_.health().View("wf-buffered-trace-processor");
  EXPECT_EQ(v["component"], "tailer");
  EXPECT_EQ(v["incoming_event_count"], 3);
  EXPECT_EQ(v["outgoing_event_count"], 3);
  EXPECT_EQ(v["failure_trace_count"], 1);
  (void)filter.Stop();
  EXPECT_TRUE(head_.health().View("wf-buffered-trace-processor").is_null());
}

TEST_F(BufferedTraceTest, SuccessSampling) {
  struct Case {
    double rate;
    size_t released;
    int64_t sampled;
  };
  for (const Case& c : {Case{0, 0, 0}, Case{1, 2, 1}}) {
    SCOPED_TRACE(c.rate);
    FakeHead head;
    auto btp = Make(c.rate);
    (void)btp->Start(head);
    Send(*btp, *btp, {MakeLog("trace=ok 1"), MakeLog("trace=ok 2")}, 2);
    clock_.Advance(11s);
    ASSERT_TRUE(Eventually([&] { return btp->counts().successful_traces == 1; }));
    (void)btp->Stop();
    EXPECT_EQ(head.logs().size(), c.released);
    EXPECT_EQ(btp->counts().sampled_successful_traces, c.sampled);
    EXPECT_EQ(btp->counts().failure_traces, 0);
  }
}

TEST_F(BufferedTraceTest, BusyTraceWaitsForQuiet) {
  auto btp = Make(1);
  (void)btp->Start(head_);
  for (int i = 1; i <= 4; ++i) {
    Send(*btp, *btp, {MakeLog("trace=busy n=" + std::to_string(i))}, i);
    clock_.Advance(5s);  // half a deadline between events
    EXPECT_EQ(btp->counts().successful_traces, 0);
  }
  clock_.Advance(6s);
  ASSERT_TRUE(head_.WaitFor(4));
  EXPECT_EQ(btp->counts().successful_traces, 1);
  (void)btp->Stop();
}

TEST_F(BufferedTraceTest, LogsWithoutTraceIdAreDropped) {
  auto btp = Make(1);
  (void)btp->Start(head_);
  // No match, an empty id and no bytes are all dropped; the listener takes logs in order, so
  // once the last one is counted the others have been looked at.
  for (const char* raw : {"no id here", "trace= empty", ""}) {
    EXPECT_TRUE(btp->Process(MakeLog(raw)).StopProcessing);
  }
  Send(*btp, *btp, {MakeLog("trace=x")}, 1);
  (void)btp->Stop();
  ASSERT_EQ(head_.logs().size(), 1u);
  EXPECT_EQ(head_.logs()[0]->Raw(), "trace=x");
}

TEST_F(BufferedTraceTest, StopDecidesEverythingBeforeReturning) {
  auto btp = Make(1);
  ptypes::LogProcessResult before = btp->Process(MakeLog("trace=a"));
  ASSERT_FALSE(before.Error);
  EXPECT_EQ(before.Error.error().message(), "pusher is not in running state");
  EXPECT_TRUE(before.StopProcessing);

  (void)btp->Start(head_);
  Send(*btp, *btp, {MakeLog("trace=a"), MakeLog("trace=b status=fail"), MakeLog("trace=a")}, 3);
  (void)btp->Stop();  // no time passed: every held trace is decided now
  EXPECT_EQ(head_.logs().size(), 3u);
  EXPECT_EQ(btp->counts().failure_traces + btp->counts().successful_traces, 2);

  // Stopped for good.
  (void)btp->Start(head_);
  EXPECT_FALSE(btp->Process(MakeLog("trace=c")).Error.has_value());
  EXPECT_TRUE(head_.health().View(btp->Name()).is_null());
}

// A sender that never lets its trace go quiet: the trace is decided at its maximum age, and the
// events after it start a trace of their own.
TEST_F(BufferedTraceTest, BusyTraceIsDecidedAtItsMaximumAge) {
  EXPECT_EQ(Make(1)->max_trace_age(), 100s) << "ten deadlines by default";
  BufferedTraceOptions opts;
  opts.max_trace_age = 30s;
  auto btp = Make(1, opts);
  (void)btp->Start(head_);
  for (int i = 1; i <= 6; ++i) {
    Send(*btp, *btp, {MakeLog("trace=busy n=" + std::to_string(i))}, i);
    EXPECT_EQ(btp->counts().successful_traces, 0) << i;
    clock_.Advance(5s);  // half a deadline between events
  }
  // 30 s after the first event: the six events go, though the last came 5 s ago.
  ASSERT_TRUE(head_.WaitFor(6));
  BufferedTraceProcessor::Counts c = btp->counts();
  EXPECT_EQ(c.successful_traces, 1);
  EXPECT_EQ(c.age_limited_traces, 1);
  EXPECT_EQ(c.held_events, 0);
  Send(*btp, *btp, {MakeLog("trace=busy n=7")}, 7);
  EXPECT_EQ(btp->counts().held_traces, 1);
  nlohmann::json v = head_.health().View(btp->Name());
  EXPECT_EQ(v["trace_age_limit_count"], 1);
  EXPECT_EQ(v["held_event_count"], 1);
  EXPECT_EQ(v["held_trace_count"], 1);
  clock_.Advance(11s);  // the new trace goes quiet and is decided on its own
  ASSERT_TRUE(head_.WaitFor(7));
  EXPECT_EQ(btp->counts().successful_traces, 2);
  EXPECT_EQ(btp->counts().age_limited_traces, 1);
  (void)btp->Stop();
}

// The bounds on what is held decide the oldest traces at once, without any time passing.
TEST_F(BufferedTraceTest, HeldBoundsDecideTheOldestTracesEarly) {
  struct Case {
    const char* what;
    size_t max_events, max_traces;
    std::vector<std::string> sent;
    std::vector<std::string> early;  // released before Stop, in this order
    int64_t event_limited, trace_limited, held_events, held_traces;
  } cases[] = {
      {"a third trace pushes the oldest out",
       100,
       2,
       {"trace=a 1", "trace=b 1", "trace=a 2", "trace=c 1"},
       {"trace=a 1", "trace=a 2"},
       0,
       1,
       2,
       2},
      {"an event past the bound pushes the oldest trace out",
       3,
       100,
       {"trace=a 1", "trace=a 2", "trace=b 1", "trace=b 2"},
       {"trace=a 1", "trace=a 2"},
       1,
       0,
       2,
       1},
      {"a trace alone past the bound is decided with the event that passed it",
       2,
       100,
       {"trace=a 1", "trace=a 2", "trace=a 3", "trace=a 4"},
       {"trace=a 1", "trace=a 2", "trace=a 3"},
       1,
       0,
       1,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHead head;
    BufferedTraceOptions opts;
    opts.max_held_events = c.max_events;
    opts.max_held_traces = c.max_traces;
    auto btp = Make(1, opts);
    (void)btp->Start(head);
    std::vector<ilog::LogPtr> logs;
    for (const auto& raw : c.sent) logs.push_back(MakeLog(raw));
    Send(*btp, *btp, logs, static_cast<int64_t>(logs.size()));
    ASSERT_TRUE(head.WaitFor(c.early.size()));
    BufferedTraceProcessor::Counts n = btp->counts();
    EXPECT_EQ(n.event_limited_traces, c.event_limited);
    EXPECT_EQ(n.trace_limited_traces, c.trace_limited);
    EXPECT_EQ(n.held_events, c.held_events);
    EXPECT_EQ(n.held_traces, c.held_traces);
    EXPECT_EQ(n.age_limited_traces, 0);
    nlohmann::json v = head.health().View(btp->Name());
    EXPECT_EQ(v["held_event_limit_count"], c.event_limited);
    EXPECT_EQ(v["held_trace_limit_count"], c.trace_limited);
    (void)btp->Stop();  // the rest goes now
    std::vector<std::string> got;
    for (const auto& l : head.logs()) got.emplace_back(l->Raw());
    ASSERT_EQ(got.size(), logs.size());
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + c.early.size()), c.early);
  }
}

TEST(BufferedTraceSweepTest, SweepPeriodHasAFloor) {
  base::FakeClock clock;
  base::TimerService timers(clock, 0);
  struct Case {
    std::chrono::nanoseconds deadline, want;
  };
  for (const Case& c : {Case{0ns, 1ms}, Case{5ns, 1ms}, Case{9ms, 1ms}, Case{10s, 1s}}) {
    ptypes::BufferedTraceProcessorDef def{Re("(x)"), Re("y"), 1, c.deadline};
    EXPECT_EQ(NewBufferedTraceProcessor("n", def, {&timers})->sweep_period(), c.want)
        << c.deadline.count();
  }
}

}  // namespace
}  // namespace mv::logprocessors
