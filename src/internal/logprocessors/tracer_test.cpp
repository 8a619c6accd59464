/*
 * Drives a tracer with a fake clock, a recording notifier and a recording collector, so that
 * timeouts of an hour take no real time. Pending starts and counters are read straight after the
 * clock moves, whereas reports and notifications come from the tracer's own threads and need a
 * wait or a stop first. The cases cover pairing, key building, timeouts, shared stopping, the
 * limit on pending starts and the interval reports.
 */
#include "internal/logprocessors/tracer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/eventually.h"
#include "base/task/clock.h"
#include "base/task/timer_service.h"
#include "internal/logprocessors/logprocessors_testing.h"
#include "pkg/health/health.h"

namespace mv::logprocessors {
namespace {

using namespace std::chrono_literals;
using testing::FakeHead;
using testing::MakeLog;

// Records every notification and can be made to block inside Notify. One condition variable serves
// both the blocked caller and the test in WaitFor, hence notify_all throughout.
class FakeNotifier : public types::Notifier {
 public:
  struct Call {
    std::string name;
    std::vector<types::NotifyObject> fields;
    std::string title;
  };
  types::NotifyResult Notify(const records::ObservationAttributes& attrs,
                             const std::vector<types::NotifyObject>& fields,
                             const std::string& title) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !blocked_; });
    calls_.push_back({attrs.Name, fields, title});
    cv_.notify_all();
    return {};
  }
  void set_blocked(bool b) {
    std::lock_guard lock(mu_);
    blocked_ = b;
    cv_.notify_all();
  }
  // Waits in real time, not on the fake clock, for at least n calls; zero is met at once, so cases
  // without messages can use it too.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testwait::ScaledWait(60s), [&] { return calls_.size() >= n; });
  }
  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Works on the copy that calls() returns, so the lock is not held while the texts are collected.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.fields.empty() ? "" : c.fields[0].Value);
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  bool blocked_ = false;
};

// Flattens every report into one list of name and value pairs. The tracer's counters and the
// histogram's stats both arrive here, told apart by the suffix of the name.
class FakeCollector : public ptypes::StatCollector {
 public:
  void EnqueueAll(const ptypes::StatValues& stats) override {
    std::lock_guard lock(mu_);
    for (const auto& [k, v] : stats) reports_.push_back({k, v});
  }
  void Enqueue(const std::string& name, double value) override { EnqueueAll({{name, value}}); }
  ptypes::StatValues Peek() override { return {}; }
  // The reported values of one name, in order.
  std::vector<double> Of(const std::string& name) {
    std::lock_guard lock(mu_);
    std::vector<double> out;
    for (const auto& [k, v] : reports_)
      if (k == name) out.push_back(v);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, double>> reports_;
};

// Names are built as prefix, dot, suffix, so the success counter is "group|rule.success".
constexpr char kPrefix[] = "group|rule";

class TracerTest : public ::testing::Test {
 protected:
  // Stops a tracer the test left running, while the clock and the fakes it uses still exist. After
  // a test's own last stop this does nothing, and the pointer is null where a test has reset it.
  void TearDown() override {
    if (tracer_) (void)tracer_->Stop();
  }

  // Builds and starts a tracer with a 60 s report interval. A retention of zero selects the
  // one-hour default. The tracer takes the notifier that is set at this moment, so a test that
  // wants a new one must replace it first.
  Tracer& Make(std::chrono::nanoseconds max_duration, std::vector<std::string> ids = {"id"},
               std::chrono::nanoseconds retention = 0ns) {
    ptypes::TraceCaptureDef def;
    def.IDFieldPaths = std::move(ids);
    def.IsStartedFieldPath = "trace-started";
    def.IsFinishedFieldPath = "trace-finished";
    def.GeneratedMetricPrefix = kPrefix;
    auto attrs = std::make_shared<records::ObservationAttributes>();
    attrs->Name = "rule";
    def.Attributes = attrs;
    def.MaxDuration = max_duration;
    tracer_ = NewTracer("wf-src-rule", def, 60s, retention, collector_, notifier_, {&timers_});
    (void)tracer_->Start(head_);
    return *tracer_;
  }

  static ilog::LogPtr Start(const std::string& id) {
    return MakeLog("start", {{"id", id}, {"trace-started", "true"}});
  }
  static ilog::LogPtr Finish(const std::string& id) {
    return MakeLog("finish", {{"id", id}, {"trace-finished", "true"}});
  }
  // Indexing the copied map yields 0 for a counter that does not exist yet, so tests need not tell
  // an absent count from a zero one.
  double Count(const char* which) {
    auto c = tracer_->Counters();
    return c[std::string(kPrefix) + "." + which];
  }

  // Declared before the timer service that refers to it, so that it is destroyed after it.
  base::FakeClock clock_;
  base::TimerService timers_{clock_, 0};
  std::shared_ptr<FakeNotifier> notifier_ = std::make_shared<FakeNotifier>();
  std::shared_ptr<FakeCollector> collector_ = std::make_shared<FakeCollector>();
  FakeHead head_;  // before the tracer, whose services it holds
  std::shared_ptr<Tracer> tracer_;
};

// The unfinished case moves 1500 ms so that a sweep falls after the 500 ms expiry, and still
// expects 500ms in the text. The 59 s case stays below the 60 s interval, because a tick would
// zero the success count before it is read.
TEST_F(TracerTest, PairsStartAndFinish) {
  struct Case {
    std::string name;
    std::chrono::nanoseconds max;
    std::chrono::nanoseconds finish_after;  // negative: no finish
    std::chrono::nanoseconds wait_after;    // clock moved after the finish (or start)
    double want_success, want_failure;
    std::vector<std::string> want_messages;
  };
  const Case cases[] = {
      {"on time", 500ms, 300ms, 0ns, 1, 0, {}},
      {"late finish before the sweep",
       500ms,
       700ms,
       0ns,
       0,
       1,
       {"[id=7] did not finish in expected time 700ms\n"}},
      {"no finish: the sweep reports the max duration",
       500ms,
       -1ns,
       1500ms,
       0,
       1,
       {"[id=7] did not finish in expected time 500ms\n"}},
      {"no max duration: measured, never late", 0ns, 59s, 0ns, 1, 0, {}},
      {"no max duration: an unfinished start expires silently after the retention",
       0ns,
       -1ns,
       1h + 2s,
       0,
       0,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own notifier, so the calls of earlier cases do not count towards this
    // one.
    notifier_ = std::make_shared<FakeNotifier>();
    Tracer& t = Make(c.max);
    EXPECT_TRUE(t.Process(Start("7")).StopProcessing);
    EXPECT_EQ(t.Pending(), 1u);
    if (c.finish_after >= 0ns) {
      clock_.Advance(c.finish_after);
      EXPECT_FALSE(t.Process(Finish("7")).StopProcessing);
    }
    clock_.Advance(c.wait_after);
    EXPECT_EQ(t.Pending(), 0u);
    EXPECT_EQ(Count("success"), c.want_success);
    EXPECT_EQ(Count("failure"), c.want_failure);
    // The failure is counted before its text is sent, so the counters above can be read at once
    // while the messages need this wait.
    ASSERT_TRUE(notifier_->WaitFor(c.want_messages.size()));
    EXPECT_EQ(notifier_->messages(), c.want_messages);
    for (const auto& call : notifier_->calls()) {
      EXPECT_EQ(call.title, "Event Trace Timeout");
      EXPECT_EQ(call.name, "rule");
      EXPECT_EQ(call.fields[0].Key, "Message");
    }
    // The key has been finished or has expired by now, so this finish must neither count nor
    // notify.
    EXPECT_FALSE(t.Process(Finish("7")).StopProcessing) << "a finish without start is ignored";
    (void)tracer_->Stop();
    // Stop has joined the notification thread, so the number of calls is final and needs no wait.
    EXPECT_EQ(notifier_->calls().size(), c.want_messages.size()) << "nothing pending at stop";
    tracer_.reset();
  }
}

// Uses two id fields to show that both are required and that they appear in the key in the order
// of the definition.
TEST_F(TracerTest, KeysAndFieldCases) {
  Tracer& t = Make(500ms, {"user", "req"});
  auto log = [](ilog::FieldMap f) { return MakeLog("x", std::move(f)); };
  EXPECT_TRUE(t.Process(log({{"user", "alice"}, {"trace-started", "1"}})).StopProcessing)
      << "a missing id field stops";
  EXPECT_EQ(t.Pending(), 0u);
  EXPECT_FALSE(t.Process(log({{"user", "alice"}, {"req", "42"}})).StopProcessing)
      << "neither field: no effect";
  EXPECT_TRUE(
      t.Process(
           log({{"user", "alice"}, {"req", "42"}, {"trace-started", "1"}, {"trace-finished", "1"}}))
          .StopProcessing)
      << "both fields count as a start";
  EXPECT_EQ(t.Pending(), 1u);
  // Passes the 500 ms expiry and at least one sweep, so the start is reported without a finish.
  clock_.Advance(1500ms);
  ASSERT_TRUE(notifier_->WaitFor(1));
  EXPECT_EQ(notifier_->messages()[0],
            "[user=alice][req=42] did not finish in expected time 500ms\n");
}

// With no id paths every log has the same empty key, so any finish pairs with the latest start.
TEST_F(TracerTest, EmptyIdFieldsShareTheEmptyKey) {
  Tracer& t = Make(500ms, {});
  t.Process(MakeLog("s", {{"trace-started", "1"}}));
  clock_.Advance(100ms);
  t.Process(MakeLog("f", {{"trace-finished", "1"}}));
  EXPECT_EQ(Count("success"), 1);
}

// The finish comes 800 ms after the first start but 400 ms after the second, which is within the
// limit of 500 ms. The replaced start must not count as a failure either.
TEST_F(TracerTest, RepeatedStartRestartsTheClock) {
  Tracer& t = Make(500ms);
  t.Process(Start("7"));
  clock_.Advance(400ms);
  t.Process(Start("7"));
  clock_.Advance(400ms);
  t.Process(Finish("7"));
  EXPECT_EQ(Count("success"), 1);
  EXPECT_EQ(Count("failure"), 0);
}

// The counts and latencies since the last interval's report go out at the stop; the failures the
// stop makes of pending starts are not part of that interval.
TEST_F(TracerTest, StopReportsTheLastPartialInterval) {
  const std::string p = kPrefix;
  Tracer& t = Make(500ms);
  t.Process(Start("1"));
  clock_.Advance(100ms);
  t.Process(Finish("1"));
  // Crosses the tick due at 60 s, which reports the first trace and resets the counters.
  clock_.Advance(60s);
  // The report is made on the tracer's thread; without this wait the second trace could be counted
  // in the first interval.
  ASSERT_TRUE(testwait::Eventually([&] { return !collector_->Of(p + ".success").empty(); }));
  t.Process(Start("2"));
  clock_.Advance(200ms);
  t.Process(Finish("2"));
  t.Process(Start("3"));  // still pending at the stop
  (void)tracer_->Stop();
  // One success from the tick and one from the partial interval at the stop.
  EXPECT_EQ(collector_->Of(p + ".success"), (std::vector<double>{1, 1}));
  ASSERT_FALSE(collector_->Of(p + ".failure").empty());
  // The third trace fails only after the closing report has been sent, so the last reported value
  // is still zero.
  EXPECT_EQ(collector_->Of(p + ".failure").back(), 0);
  EXPECT_EQ(collector_->Of(p + ".count"), (std::vector<double>{1, 1}));
  ASSERT_EQ(collector_->Of(p + ".max").size(), 2u);
  // The last interval holds only the second trace: 200 ms is 200e6 nanoseconds.
  EXPECT_EQ(collector_->Of(p + ".max").back(), 200e6);
  EXPECT_EQ(notifier_->calls().size(), 1u) << "the pending start still fails at the stop";
}

// The start pipe and the finish pipe of a rule both start and stop the tracer: it keeps pairing
// until the second stop, so that the finish pipe's last logs still count.
TEST_F(TracerTest, RunsUntilTheLastOfItsPipesStops) {
  const std::string p = kPrefix;
  Tracer& t = Make(500ms);
  (void)t.Start(head_);  // the second pipe
  t.Process(Start("1"));
  (void)tracer_->Stop();
  clock_.Advance(100ms);
  EXPECT_FALSE(t.Process(Finish("1")).StopProcessing) << "still running after the first stop";
  EXPECT_EQ(Count("success"), 1);
  (void)tracer_->Stop();
  EXPECT_TRUE(t.Process(Finish("1")).StopProcessing) << "stopped by the second";
  // A single value shows that the first stop reported nothing; the count went out with the second.
  EXPECT_EQ(collector_->Of(p + ".success"), (std::vector<double>{1}));
  // The health entry is withdrawn with the last stop.
  EXPECT_TRUE(head_.health().View(t.Name()).is_null());
}

// Stop drains the queue and joins the sending thread, so the three calls are checked without
// waiting. The second stop finds no users left and must not report the failures again.
TEST_F(TracerTest, StopTurnsPendingStartsIntoFailures) {
  Tracer& t = Make(500ms);
  for (const char* id : {"1", "2", "3"}) t.Process(Start(id));
  (void)tracer_->Stop();
  EXPECT_EQ(notifier_->calls().size(), 3u) << "notified before Stop returns";
  (void)tracer_->Stop();
  EXPECT_EQ(notifier_->calls().size(), 3u);
  (void)t;
}

// Each round is one failure whichever path finds it. The third start, at 1400 ms, expires at 1900
// ms, so a sweep at 2000 ms can take it before its finish at 2100 ms; that finish then passes
// through uncounted.
TEST_F(TracerTest, SlowNotifierDoesNotHoldThePipe) {
  Tracer& t = Make(500ms);
  notifier_->set_blocked(true);
  for (int i = 0; i < 3; ++i) {
    t.Process(Start("7"));
    clock_.Advance(700ms);
    EXPECT_FALSE(t.Process(Finish("7")).StopProcessing);  // returns while the notifier waits
  }
  EXPECT_EQ(Count("failure"), 3);
  // Must come before the teardown, where Stop waits for the thread that is blocked in the
  // notifier.
  notifier_->set_blocked(false);
  ASSERT_TRUE(notifier_->WaitFor(3));
}

// No maximum duration is set and the clock never moves, so entries leave the table only through a
// finish.
TEST_F(TracerTest, PendingStartsAreBounded) {
  Tracer& t = Make(0ns);
  for (size_t i = 0; i < Tracer::kMaxPendingStarts; ++i) t.Process(Start(std::to_string(i)));
  EXPECT_EQ(t.Pending(), Tracer::kMaxPendingStarts);
  t.Process(Start("one-too-many"));
  t.Process(Start("0"));  // a pending key may start again
  EXPECT_EQ(t.Pending(), Tracer::kMaxPendingStarts);
  EXPECT_EQ(t.DroppedStarts(), 1u);
  // Frees one place, so the key refused before now fits and the drop count stays at 1.
  t.Process(Finish("0"));
  t.Process(Start("one-too-many"));
  EXPECT_EQ(t.Pending(), Tracer::kMaxPendingStarts);
  EXPECT_EQ(t.DroppedStarts(), 1u);
}

TEST_F(TracerTest, CountersGoToTheCollectorEveryInterval) {
  Tracer& t = Make(500ms);
  t.Process(Start("7"));
  clock_.Advance(100ms);
  t.Process(Finish("7"));
  const std::string success = std::string(kPrefix) + ".success";
  const std::string failure = std::string(kPrefix) + ".failure";
  // Together with the 100 ms above this lands exactly on the first tick at 60 s.
  clock_.Advance(60s - 100ms);
  // The first tick must be handled before the clock moves on, so that each interval gives a report
  // of its own.
  ASSERT_TRUE(testwait::Eventually([&] { return t.TicksHandled() >= 1; }));
  clock_.Advance(60s);
  ASSERT_TRUE(testwait::Eventually([&] { return t.TicksHandled() >= 2; }));
  ASSERT_EQ(t.TicksHandled(), 2u);
  // The trace shows in the first report only; the second is zero because the counters were reset.
  EXPECT_EQ(collector_->Of(success), (std::vector<double>{1, 0}));
  EXPECT_EQ(collector_->Of(failure), (std::vector<double>{0})) << "untouched: absent at first";
  auto max = collector_->Of(std::string(kPrefix) + ".max");
  ASSERT_FALSE(max.empty());
  // 100 ms is 1e8 nanoseconds.
  EXPECT_EQ(max[0], 1e8) << "latency in nanoseconds";
}

}  // namespace
}  // namespace mv::logprocessors
