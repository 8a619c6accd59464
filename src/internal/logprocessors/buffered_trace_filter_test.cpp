#include "internal/logprocessors/buffered_trace_filter.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/eventually.h"
#include "base/task/clock.h"
#include "base/task/timer_service.h"
#include "internal/logprocessors/fakes_for_test.h"
#include "internal/logprocessors/filter.h"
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
  void SetUp() override { health::internal::ResetForTest(); }
  void TearDown() override { health::internal::ResetForTest(); }

  std::shared_ptr<BufferedTraceProcessor> Make(double rate) {
    ptypes::BufferedTraceProcessorDef def{Re("trace=(\\w*)"), Re("status=fail"), rate, 10s};
    return NewBufferedTraceProcessor("wf", def, {&timers_});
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
  filter.Start(head_);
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

  nlohmann::json v = health::View("wf-buffered-trace-processor");
  EXPECT_EQ(v["component"], "tailer");
  EXPECT_EQ(v["incoming_event_count"], 3);
  EXPECT_EQ(v["outgoing_event_count"], 3);
  EXPECT_EQ(v["failure_trace_count"], 1);
  filter.Stop();
  EXPECT_TRUE(health::View("wf-buffered-trace-processor").is_null());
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
    btp->Start(head);
    Send(*btp, *btp, {MakeLog("trace=ok 1"), MakeLog("trace=ok 2")}, 2);
    clock_.Advance(11s);
    ASSERT_TRUE(Eventually([&] { return btp->counts().successful_traces == 1; }));
    btp->Stop();
    EXPECT_EQ(head.logs().size(), c.released);
    EXPECT_EQ(btp->counts().sampled_successful_traces, c.sampled);
    EXPECT_EQ(btp->counts().failure_traces, 0);
  }
}

TEST_F(BufferedTraceTest, BusyTraceWaitsForQuiet) {
  auto btp = Make(1);
  btp->Start(head_);
  for (int i = 1; i <= 4; ++i) {
    Send(*btp, *btp, {MakeLog("trace=busy n=" + std::to_string(i))}, i);
    clock_.Advance(5s);  // half a deadline between events
    EXPECT_EQ(btp->counts().successful_traces, 0);
  }
  clock_.Advance(6s);
  ASSERT_TRUE(head_.WaitFor(4));
  EXPECT_EQ(btp->counts().successful_traces, 1);
  btp->Stop();
}

TEST_F(BufferedTraceTest, LogsWithoutTraceIdAreDropped) {
  auto btp = Make(1);
  btp->Start(head_);
  // No match, an empty id and no bytes are all dropped; the listener takes logs in order, so
  // once the last one is counted the others have been looked at.
  for (const char* raw : {"no id here", "trace= empty", ""}) {
    EXPECT_TRUE(btp->Process(MakeLog(raw)).StopProcessing);
  }
  Send(*btp, *btp, {MakeLog("trace=x")}, 1);
  btp->Stop();
  ASSERT_EQ(head_.logs().size(), 1u);
  EXPECT_EQ(head_.logs()[0]->Raw(), "trace=x");
}

TEST_F(BufferedTraceTest, StopDecidesEverythingBeforeReturning) {
  auto btp = Make(1);
  ptypes::LogProcessResult before = btp->Process(MakeLog("trace=a"));
  ASSERT_FALSE(before.Error);
  EXPECT_EQ(before.Error.error().message(), "pusher is not in running state");
  EXPECT_TRUE(before.StopProcessing);

  btp->Start(head_);
  Send(*btp, *btp, {MakeLog("trace=a"), MakeLog("trace=b status=fail"), MakeLog("trace=a")}, 3);
  btp->Stop();  // no time passed: every held trace is decided now
  EXPECT_EQ(head_.logs().size(), 3u);
  EXPECT_EQ(btp->counts().failure_traces + btp->counts().successful_traces, 2);

  // Stopped for good.
  btp->Start(head_);
  EXPECT_FALSE(btp->Process(MakeLog("trace=c")).Error.has_value());
  EXPECT_TRUE(health::View(btp->Name()).is_null());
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
