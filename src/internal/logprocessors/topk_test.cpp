/*
 * Drives the processor with a fake clock and a fake pusher, so a report happens only when a test
 * advances the clock by the 10s interval or stops the processor. Reports by tick run on the
 * processor's own thread, so the tests wait for a push or a handled tick before they check the
 * result. After Stop no wait is needed, as it reports on the calling thread.
 */
#include "internal/logprocessors/topk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "base/eventually.h"
#include "base/task/clock.h"
#include "internal/logprocessors/logprocessors_testing.h"
#include "pkg/health/health.h"

namespace mv::logprocessors {
namespace {

using namespace std::chrono_literals;
using testing::FakeHead;
using testing::FakePusher;
using testing::MakeLog;
using testing::Re;

// Waits for the report thread.
bool WaitTicks(const TopKProcessor& p, uint64_t n) {
  return testwait::Eventually([&] { return p.TicksHandled() >= n; });
}

using testing::Texts;

class TopKTest : public ::testing::Test {
 protected:
  // Hands over the pusher_ current at the call, so a test that wants a fresh one must replace it
  // first. A max_keys of 0 selects the default bound.
  std::shared_ptr<TopKProcessor> Make(const std::string& pattern, int k, int64_t lower,
                                      std::string sep = "", size_t max_keys = 0) {
    ptypes::TopKDef def;
    def.Attributes = attrs_;
    def.Pattern = Re(pattern);
    def.K = k;
    def.LowerLimit = lower;
    def.Separator = std::move(sep);
    def.Interval = 10s;
    return NewTopKProcessor("wf-src-rule", def, pusher_, TopKOptions{&clock_, max_keys});
  }

  base::FakeClock clock_;
  std::shared_ptr<const records::ObservationAttributes> attrs_ =
      std::make_shared<records::ObservationAttributes>();
  std::shared_ptr<FakePusher> pusher_ = std::make_shared<FakePusher>();
  FakeHead head_;
};

// Each case feeds its lines, then lets one tick report them. "bob 404" occurs once, which is not
// above a limit of 1, so the first case keeps only alice,500=3.
TEST_F(TopKTest, ReportsKeysAboveTheLimitMostFrequentFirst) {
  struct Case {
    std::string name;
    std::string pattern;
    std::string separator;
    int k;
    int64_t lower;
    std::vector<std::string> lines;
    std::vector<std::string> want;
  };
  const std::string kUserCode = R"((?P<user>\w+) (?P<code>\d+))";
  const std::vector<std::string> kLines = {"alice 500", "bob 404", "alice 500", "alice 500"};
  const Case cases[] = {
      {"bob at the limit is dropped", kUserCode, "", 10, 1, kLines, {"alice,500=3"}},
      {"K cuts the list", kUserCode, "", 1, 0, kLines, {"alice,500=3"}},
      {"K above the candidates keeps all",
       kUserCode,
       "",
       10,
       0,
       kLines,
       {"alice,500=3", "bob,404=1"}},
      {"unnamed groups take no part",
       R"((?P<user>\w+) (\d+) (?P<code>\d+))",
       "",
       10,
       0,
       {"alice 1 500", "alice 2 500"},
       {"alice,500=2"}},
      {"own separator", kUserCode, "|", 10, 0, {"alice 500"}, {"alice|500=1"}},
      {"no named group gives the empty key", R"(\d+)", "", 10, 0, {"a 1", "b 2"}, {"=2"}},
      {"optional group that did not take part is empty",
       R"((?P<user>\w+)(?: (?P<code>\d+))?)",
       "",
       10,
       0,
       {"alice"},
       {"alice,=1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pusher per case, so that the batch and call counts checked below start from zero.
    pusher_ = std::make_shared<FakePusher>();
    auto p = Make(c.pattern, c.k, c.lower, c.separator);
    (void)p->Start(head_);
    for (const auto& line : c.lines) {
      EXPECT_FALSE(p->Process(MakeLog(line)).StopProcessing);
    }
    clock_.Advance(10s);
    ASSERT_TRUE(pusher_->WaitFor(1));
    auto batches = pusher_->batches();
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0].Groups.size(), 1u);
    EXPECT_EQ(batches[0].Groups[0]->Attributes, attrs_);
    EXPECT_EQ(Texts(batches[0]), c.want);
    const auto& obs = batches[0].Groups[0]->Observations;
    for (const auto& o : obs) {
      EXPECT_EQ(o->Timestamp, obs[0]->Timestamp) << "one instant per report";
      EXPECT_EQ(o->Timestamp, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  clock_.Now().time_since_epoch())
                                  .count());
    }
    (void)p->Stop();
    EXPECT_EQ(pusher_->calls(), 1) << "the report emptied the counts";
  }
}

TEST_F(TopKTest, NonMatchingLinesStopAndCountNothing) {
  auto p = Make(R"((?P<user>\w+) (?P<code>\d+))", 10, 0);
  (void)p->Start(head_);
  EXPECT_TRUE(p->Process(MakeLog("no digits here")).StopProcessing);
  clock_.Advance(10s);
  // Waits for the tick and not for a push, since no push is to come.
  ASSERT_TRUE(WaitTicks(*p, 1));
  EXPECT_EQ(pusher_->calls(), 0) << "an interval without matches pushes nothing";
  (void)p->Stop();
  EXPECT_EQ(pusher_->calls(), 0);
}

TEST_F(TopKTest, CountsRestartAfterEachReport) {
  auto p = Make(R"((?P<user>\w+))", 10, 0);
  (void)p->Start(head_);
  p->Process(MakeLog("alice"));
  clock_.Advance(10s);
  // The push comes after the counts are cleared, so once it is seen the next lines belong to the
  // second interval.
  ASSERT_TRUE(pusher_->WaitFor(1));
  p->Process(MakeLog("alice"));
  p->Process(MakeLog("bob"));
  clock_.Advance(10s);
  ASSERT_TRUE(pusher_->WaitFor(2));
  auto second = Texts(pusher_->batches()[1]);
  // Both counts are 1 and ties have no set order, so the texts are sorted before comparing.
  std::sort(second.begin(), second.end());
  EXPECT_EQ(second, (std::vector<std::string>{"alice=1", "bob=1"}));
  (void)p->Stop();
}

TEST_F(TopKTest, StopReportsOnceAndSecondStopDoesNothing) {
  auto p = Make(R"((?P<user>\w+))", 10, 0);
  (void)p->Stop();  // before Start: nothing
  (void)p->Start(head_);
  (void)p->Start(head_);
  p->Process(MakeLog("alice"));
  p->Process(MakeLog("alice"));
  (void)p->Stop();
  // The clock never moves here, so this one report comes from the Stop just above.
  ASSERT_EQ(pusher_->calls(), 1);
  EXPECT_EQ(Texts(pusher_->batches()[0]), (std::vector<std::string>{"alice=2"}));
  (void)p->Stop();
  EXPECT_EQ(pusher_->calls(), 1);
}

TEST_F(TopKTest, FailedPushLosesTheCounts) {
  auto p = Make(R"((?P<user>\w+))", 10, 0);
  (void)p->Start(head_);
  pusher_->set_fail(true);
  p->Process(MakeLog("alice"));
  clock_.Advance(10s);
  // The tick counts as handled only after the failed push has returned, so set_fail(false) cannot
  // come early and let that push succeed.
  ASSERT_TRUE(WaitTicks(*p, 1));
  pusher_->set_fail(false);
  (void)p->Stop();
  EXPECT_EQ(pusher_->calls(), 1) << "nothing is retried at stop";
}

// Many distinct light keys in one interval: the held set stays at its bound, the heavy keys held
// from the start keep exact counts, and a heavy key that first comes once the set is full still
// gets in, never counted below its true count.
TEST_F(TopKTest, HeavyHittersSurviveManyDistinctLightKeys) {
  constexpr size_t kMaxKeys = 50;
  auto p = Make(R"((?P<k>\S+))", 4, 0, "", kMaxKeys);
  (void)p->Start(head_);
  std::map<std::string, int64_t> truth;
  size_t most_held = 0;
  int64_t lines = 0;
  auto line = [&](const std::string& key) {
    p->Process(MakeLog(key));
    ++truth[key];
    ++lines;
    // Checked after every line, so that even a brief overshoot of the bound would show.
    most_held = std::max(most_held, p->HeldKeys());
  };
  // h1, h2 and h3 all come at i = 0, before the set is full, so they enter with a base of 0. They
  // reach 400, 200 and 100 lines; "late" comes from i = 15015 to 19998, reaches 152 and so ranks
  // third.
  for (int i = 0; i < 20000; ++i) {
    line("light-" + std::to_string(i));
    if (i % 50 == 0) line("h1");
    if (i % 100 == 0) line("h2");
    if (i % 200 == 0) line("h3");
    if (i >= 15000 && i % 33 == 0) line("late");
  }
  EXPECT_EQ(most_held, kMaxKeys);
  EXPECT_GT(p->EvictedKeys(), 0u);
  // Read before Stop, which withdraws the health entry.
  EXPECT_EQ(head_.health().View(p->Name())["evicted_key_count"],
            static_cast<double>(p->EvictedKeys()));
  (void)p->Stop();
  ASSERT_EQ(pusher_->calls(), 1);
  const std::vector<std::string> got = Texts(pusher_->batches()[0]);
  ASSERT_EQ(got.size(), 4u);
  // Equality holds only while these keys are never pushed out; coming back would give them an
  // estimate.
  EXPECT_EQ(got[0], "h1=" + std::to_string(truth["h1"]));
  EXPECT_EQ(got[1], "h2=" + std::to_string(truth["h2"]));
  EXPECT_EQ(got[3], "h3=" + std::to_string(truth["h3"]));
  ASSERT_TRUE(got[2].starts_with("late="));
  const int64_t late = std::stoll(got[2].substr(5));
  EXPECT_GE(late, truth["late"]);
  // The 20852 lines give an allowance of 20852 / 2000 + 1 = 11, so "late" may read 152 to 163.
  EXPECT_LE(late, truth["late"] + lines / 2000 + 1) << "within the sketch's error";
}

// a is held at 3 and b at 1. The first c ties with b; the second is estimated at 2 and replaces
// it, which moves b's 1 into the sketch. The next b is estimated at 2 and ties with c; the last
// reaches 3 and replaces c.
TEST_F(TopKTest, AKeyPushedOutAndBackKeepsItsCount) {
  auto p = Make(R"((?P<k>\S+))", 2, 0, "", 2);
  EXPECT_EQ(p->MaxKeys(), 2u);
  (void)p->Start(head_);
  // c pushes b out, then b, counted in the sketch meanwhile, pushes c out.
  for (const char* key : {"a", "a", "a", "b", "c", "c", "b", "b"}) p->Process(MakeLog(key));
  EXPECT_EQ(p->HeldKeys(), 2u);
  EXPECT_EQ(p->EvictedKeys(), 2u);
  (void)p->Stop();
  ASSERT_EQ(pusher_->calls(), 1);
  auto got = Texts(pusher_->batches()[0]);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a=3", "b=3"}));
  // K above the bound raises it.
  EXPECT_EQ(Make(R"((?P<k>\S+))", 5, 0, "", 2)->MaxKeys(), 5u);
  // The max_keys of 0 selects the default, which is above K and so stays as it is.
  EXPECT_EQ(Make(R"((?P<k>\S+))", 5, 0)->MaxKeys(), kDefaultTopKMaxKeys);
}

}  // namespace
}  // namespace mv::logprocessors
