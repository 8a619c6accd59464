/*
 * Checks the parsing of event times and the watch loop that turns streamed lines into events on a
 * channel. The time tests call ParseUTCTimestamp directly over tables of accepted and refused
 * texts. The watch tests run WatchEvents on a thread of its own against a stub server: a test
 * pushes lines into the stub, takes events from the channel and reads the captured log. The fake
 * clock moves only when a test advances it, so a pause passes at a known point. A started thread
 * has to be joined before the fixture is destroyed, which TearDown sees to.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "base/eventually.h"
#include "base/task/clock.h"
#include "pkg/k8sext/client.h"
#include "pkg/k8sext/k8sext_testing.h"

namespace mv::k8sext {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

TEST(ParseUTCTimestampTest, AcceptsOnlyTheZuluForm) {
  using std::chrono::sys_days;
  using namespace std::chrono;
  const base::SysTime base_time = sys_days(2030y / March / 1) + 8h + 30min;
  // The rows fix the edges of the form: a one-digit hour reads, fraction digits past the ninth do
  // not make a text fail, but a dot with no digit after it does, as do hour 24 and a day the month
  // lacks.
  struct Case {
    std::string text;
    bool ok;
    base::SysTime want{};
  } cases[] = {
      {"2030-03-01T08:30:00Z", true, base_time},
      {"2030-03-01T08:30:00.5Z", true, base_time + 500ms},
      {"2030-03-01T8:30:00Z", true, base_time},
      {"2030-03-01T08:30:00.123456789123Z", true, base_time + 123456789ns},
      {"2030-03-01T08:30:00+01:00", false},
      {"2030-03-01T08:30:00", false},
      {"2030-03-01T08:30:00.Z", false},
      {"2030-02-30T08:30:00Z", false},
      {"2030-13-01T08:30:00Z", false},
      {"2030-03-01T24:00:00Z", false},
      {"2030-03-01 08:30:00Z", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto got = ParseUTCTimestamp(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    // A text accepted by mistake has failed already; its `want` is only the default and would add
    // a meaningless mismatch.
    if (got && c.ok) {
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
  EXPECT_THAT(ParseUTCTimestamp("x").error().message(), HasSubstr("parsing time \"x\""));
}

// The time point spans 1677-09-21 to 2262-04-11: years outside it are unreadable times, where
// chrono's arithmetic used to overflow.
TEST(ParseUTCTimestampTest, YearsOutsideTheTimePointAreErrors) {
  using namespace std::chrono;
  // The limits are those of a signed 64-bit count of nanoseconds from 1970. The largest count is
  // 2262-04-11T23:47:16.854775807Z, so the row ending in 808 must fail; the smallest ends in
  // .145224192, so the row ending in 191, one nanosecond earlier, must fail too.
  struct Case {
    const char* text;
    std::optional<base::SysTime> want;
  } cases[] = {
      {"0001-01-01T00:00:00Z", std::nullopt},
      {"1000-01-01T00:00:00Z", std::nullopt},
      {"1677-01-01T00:00:00Z", std::nullopt},
      {"1677-09-21T00:12:43.145224191Z", std::nullopt},
      {"1678-01-01T00:00:00Z", sys_days(1678y / January / 1)},
      {"2262-01-01T00:00:00Z", sys_days(2262y / January / 1)},
      {"2262-04-11T23:47:16.854775807Z", base::SysTime::max()},
      {"2262-04-11T23:47:16.854775808Z", std::nullopt},
      {"2263-01-01T00:00:00Z", std::nullopt},
      {"9999-12-31T23:59:59.999999999Z", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseUTCTimestamp(c.text);
    // Stops the test on a disagreement, because the branch below reads `*c.want` whenever `got`
    // holds a time.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_THAT(got.error().message(), HasSubstr("year out of range")) << c.text;
    }
  }
}

// A watch on a fake clock (2024-01-01T00:00:00Z) against the stand-in, with bounded waits.
class WatchTest : public testing::StubTest {
 protected:
  void StartWatch(bool with_stop = true) {
    auto client = clients_->Watch();
    ASSERT_TRUE(client) << client.error().message();
    // Kept for StopWatch, which must not wait for a report from a watch that has no channel to
    // send it on.
    with_stop_ = with_stop;
    std::optional<base::Chan<Empty>> stop;
    if (with_stop) stop = stop_;
    thread_ = std::thread([c = *client, ctx = cc_.ctx, ev = events_, stop] {
      c->WatchEvents(ctx, ev, stop);
      // Nothing is sent when no stop channel was given: the thread just ends.
    });
  }
  // The watch ends before the base class tears down, and before the members go: destroying a
  // std::thread that is still joinable ends the process.
  void TearDown() override {
    StopWatch();
    testing::StubTest::TearDown();
  }
  // Ends the watch; true when it reported its stop once (or had no channel to report on).
  bool StopWatch() {
    // Covers a watch that never started and one already stopped, so TearDown can follow a test
    // that called StopWatch itself.
    if (!thread_.joinable()) return true;
    cc_.cancel();
    bool reported = true;
    if (with_stop_) {
      // Receiving comes before the join: stop_ has no room, so the watch's send may need this
      // receiver before the thread can finish. The context is built without clock_, whose time
      // stands still here.
      auto t = base::WithTimeout(base::Background(), testwait::ScaledWait(60s));
      reported = stop_.Recv(t.ctx).has_value();
    }
    thread_.join();
    return reported;
  }
  // Returns null when no event comes in time, so callers assert the result before reading it.
  WatchedEventPtr Next() {
    auto t = base::WithTimeout(base::Background(), testwait::ScaledWait(60s));
    auto ev = events_.Recv(t.ctx);
    return ev ? *ev : nullptr;
  }
  // Waits until the watch sleeps, then lets the pause pass.
  void PassThePause() {
    ASSERT_TRUE(LoggedEventually("will sleep for 3m0s and try streaming events again"));
    // The pause must be waiting on the fake clock before the clock moves; time advanced earlier
    // would not count towards it.
    ASSERT_TRUE(clock_.WaitForTimers(1));
    clock_.Advance(kWatchPause);
  }

  // Declared before cc_, whose initializer uses it: members are built in the order of their
  // declaration.
  base::FakeClock clock_;
  base::ContextAndCancel cc_ = base::WithCancel(base::Background(clock_));
  base::Chan<WatchedEventPtr> events_{100};
  base::Chan<Empty> stop_{0};
  bool with_stop_ = true;
  std::thread thread_;
};

TEST_F(WatchTest, HandsOverLaterEventsAndSkipsBadLines) {
  StartWatch();
  stub_->PushEvent("ADDED", "a", "2030-03-01T08:30:00Z");
  stub_->PushEvent("ADDED", "old", "2020-01-01T00:00:00Z");  // before the watch began
  stub_->PushEventLine("{oops\n");
  stub_->PushEvent("ADDED", "zone", "2030-03-01T08:30:00+01:00");
  stub_->PushEvent("ADDED", "empty", "");
  stub_->PushEvent("ADDED", "year-1000", "1000-01-01T00:00:00Z");
  stub_->PushEvent("ADDED", "year-9999", "9999-12-31T23:59:59Z");
  // An object without lastTimestamp must be skipped like the one whose time is empty.
  stub_->PushEventLine(R"({"type":"ADDED","object":{"reason":"none"}})"
                       "\n");
  stub_->PushEvent("MODIFIED", "b", "2030-03-01T08:30:00.5Z");
  // One line in two pieces, longer than the read buffer.
  const std::string message(10000, 'm');
  const std::string line = R"({"type":"ADDED","object":{"reason":"long","message":")" + message +
                           R"(","lastTimestamp":"2030-03-01T09:00:00Z","count":3}})"
                           "\n";
  stub_->PushEventLine(line.substr(0, 5000));
  stub_->PushEventLine(line.substr(5000));

  // Events arrive in stream order, so getting "a", "b" and the long one in turn shows that the
  // seven lines between "a" and "b" were all skipped.
  auto a = Next();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Type, "ADDED");
  EXPECT_EQ(a->Object.Reason, "a");
  EXPECT_EQ(a->Object.InvolvedObject.Name, "web-1");
  auto b = Next();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Object.Reason, "b");
  auto long_one = Next();
  ASSERT_TRUE(long_one);
  EXPECT_EQ(long_one->Object.Message, message);
  EXPECT_EQ(long_one->Object.Count, 3);
  // The long event was pushed last, so an empty channel now means that nothing else was handed
  // over.
  EXPECT_EQ(events_.Len(), 0u);

  const std::string logged = Logged();
  EXPECT_THAT(logged, HasSubstr("Started streaming k8s events that occurs after"));
  EXPECT_THAT(logged, HasSubstr("Failed to decode k8s event to json, err: invalid JSON at byte"));
  EXPECT_THAT(logged, HasSubstr("Failed to parse k8s event's LastTimestamp: "
                                "\"2030-03-01T08:30:00+01:00\", err: parsing time"));
  EXPECT_THAT(logged, HasSubstr("Failed to parse k8s event's LastTimestamp: \"\", err:"));
  EXPECT_THAT(logged, HasSubstr("Failed to parse k8s event's LastTimestamp: "
                                "\"1000-01-01T00:00:00Z\", err: parsing time"));
  EXPECT_EQ(stub_->Watches(), 1u);  // bad lines did not end the stream
  EXPECT_TRUE(StopWatch());
  EXPECT_THAT(Logged(), HasSubstr("K8s event watch is terminating because context is done"));
}

TEST_F(WatchTest, TheNextStreamHandsOverWhatHappenedInThePause) {
  StartWatch();
  stub_->PushEvent("ADDED", "first", "2030-03-01T08:30:00Z");
  ASSERT_TRUE(Next());
  stub_->EndStream();
  PassThePause();
  ASSERT_TRUE(stub_->WaitForWatches(2));
  // The clock stood at 00:00:00 when the first stream ended and stands at 00:03:00 now. An event
  // of 00:01:00 must still come out, so the second stream cannot use its own start as the cutoff;
  // one of 23:59:00 the day before is dropped.
  stub_->PushEvent("ADDED", "in-pause", "2024-01-01T00:01:00Z");
  stub_->PushEvent("ADDED", "before-end", "2023-12-31T23:59:00Z");
  stub_->PushEvent("ADDED", "later", "2030-03-01T08:30:00Z");
  auto in_pause = Next();
  ASSERT_TRUE(in_pause);
  EXPECT_EQ(in_pause->Object.Reason, "in-pause");
  auto later = Next();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->Object.Reason, "later");
  EXPECT_THAT(Logged(), HasSubstr("K8s event response stream ended"));
  EXPECT_THAT(Logged(), Not(HasSubstr("Failed to read from k8s event response stream")));
}

TEST_F(WatchTest, AnUnfinishedLastLineOrADroppedStreamIsAReadError) {
  StartWatch();
  // The JSON is complete and its time is late enough, but the closing newline is missing, so the
  // line must not become an event.
  stub_->PushEventLine(R"({"type":"ADDED","object":{"lastTimestamp":"2030-03-01T08:30:00Z"}})");
  stub_->EndStream();
  PassThePause();
  EXPECT_THAT(Logged(), HasSubstr("Failed to read from k8s event response stream, err: "
                                  "unexpected EOF in the middle of a line"));
  ASSERT_TRUE(stub_->WaitForWatches(2));
  stub_->PushEventLine(R"({"type":)");
  stub_->DropStream();
  ASSERT_TRUE(LoggedEventually("will sleep for 3m0s"));
  // The first stream already logged this error, so one occurrence says nothing about the dropped
  // stream. The search goes on from `first + 1` to find a second.
  EXPECT_TRUE(testing::Eventually([&] {
    std::string t = Logged();
    size_t first = t.find("Failed to read from k8s event response stream, err: ");
    return first != std::string::npos &&
           t.find("Failed to read from k8s event response stream, err: ", first + 1) !=
               std::string::npos;
  })) << Logged();
  EXPECT_EQ(events_.Len(), 0u);
}

TEST_F(WatchTest, ARefusedWatchIsNotReadAsEvents) {
  // Queued before the watch starts, so that its first request gets the refusal. The body is a
  // valid event line with no reason: had it been read as events, Next would return it ahead of
  // "after-refusal".
  stub_->QueueWatchReply({403,
                          R"({"type":"ADDED","object":{"lastTimestamp":"2030-03-01T08:30:00Z"}})"
                          "\n"});
  StartWatch();
  PassThePause();
  EXPECT_THAT(Logged(), HasSubstr("k8s event watch not ok response, url: " + stub_->Address() +
                                  "/api/v1/events?watch=true, status: 403 Forbidden"));
  ASSERT_TRUE(stub_->WaitForWatches(2));
  stub_->PushEvent("ADDED", "after-refusal", "2030-03-01T08:30:00Z");
  auto ev = Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Object.Reason, "after-refusal");
}

TEST_F(WatchTest, EndsOnceTheContextEndsInThePauseOrInAHandOver) {
  StartWatch();
  stub_->EndStream();
  ASSERT_TRUE(LoggedEventually("will sleep for 3m0s"));
  EXPECT_TRUE(StopWatch());
  // Cancelling during the pause must not open another stream.
  EXPECT_EQ(stub_->Watches(), 1u);

  // A hand-over that waits for room gives way; and with no stop channel nothing is sent.
  cc_ = base::WithCancel(base::Background(clock_));
  // Replaced only after StopWatch has joined the first thread. With no room and no call to Next,
  // the hand-over can only wait until the context ends.
  events_ = base::Chan<WatchedEventPtr>(0);
  StartWatch(/*with_stop=*/false);
  stub_->PushEvent("ADDED", "nobody-takes-it", "2030-03-01T08:30:00Z");
  // The stub's count goes on from the first half, so the second watch of this test is this
  // thread's first.
  ASSERT_TRUE(stub_->WaitForWatches(2));
  EXPECT_TRUE(StopWatch());
  EXPECT_EQ(stop_.Len(), 0u);
}

}  // namespace
}  // namespace mv::k8sext
