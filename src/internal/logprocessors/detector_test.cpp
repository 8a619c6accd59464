/*
 * Drives the detector filter with single lines on a fake clock, so that windows expire without
 * waiting. A table of steps checks which lines pass and how many were counted; the remaining tests
 * cover the sweep period, a window shorter than one sweep, and the finality of Stop.
 */
#include "internal/logprocessors/detector.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/task/clock.h"
#include "base/task/timer_service.h"
#include "internal/logprocessors/logprocessors_testing.h"
#include "pkg/health/health.h"

namespace mv::logprocessors {
namespace {

using namespace std::chrono_literals;
using testing::FakeHead;
using testing::MakeLog;

constexpr char kOffend[] = "isOffendingField";
constexpr char kSig[] = "ip";

class DetectorTest : public ::testing::Test {
 protected:
  // The filter's cache gets the fixture's timer service, so moving clock_ is what ages detected
  // signatures. Filters are locals of the tests and therefore go before timers_ does.
  std::shared_ptr<DetectorFilter> Make(uint64_t threshold, std::chrono::nanoseconds window) {
    return NewDetectorFilter(
        "wf-src-sec", ptypes::DetectorFilterDef{kOffend, threshold, kSig, window}, {&timers_});
  }

  base::FakeClock clock_;
  base::TimerService timers_{clock_, 0};
  FakeHead head_;
};

// One line handed to the filter, after moving the clock by `advance`.
struct Step {
  std::string sig;     // empty: the line has no signature field
  // An empty text still sets the field, and the filter counts by presence, so "" offends while
  // nullptr does not.
  const char* offend;  // value of the offending field; nullptr: absent
  bool want_pass;
  std::chrono::nanoseconds advance{0};
};

TEST_F(DetectorTest, PassesOnlyDetectedSignatures) {
  struct Case {
    std::string name;
    uint64_t threshold;
    std::vector<Step> steps;
  };
  // The count is compared with a strict "greater than", and no uint64_t exceeds the maximum, so
  // this threshold is out of reach.
  const auto kNever = std::numeric_limits<uint64_t>::max();
  // Traced with the 60 s window, the renewal case detects at 0 s and renews at 50 s and 100 s, so
  // the mark lasts until 160 s: the non-offending line at 150 s passes without renewing, the one
  // at 161 s stops.
  const Case cases[] = {
      {"the fourth offending line passes at threshold 3",
       3,
       {{"1.2.3.4", "true", false},
        {"1.2.3.4", "true", false},
        {"1.2.3.4", "true", false},
        {"1.2.3.4", "true", true},
        {"1.2.3.4", "true", true},
        {"5.6.7.8", "true", false}}},
      {"the offending field counts by presence", 1, {{"a", "false", false}, {"a", "", true}}},
      {"a line without signature stops and counts nothing",
       0,
       {{"", "true", false}, {"a", nullptr, false}}},
      {"a non-offending line of a detected signature passes and clears the count; after the "
       "window the signature must exceed the threshold anew",
       2,
       {{"a", "true", false},
        {"a", "true", false},
        {"a", "true", true},
        {"a", nullptr, true},
        {"a", "true", false, 61s},
        {"a", "true", false},
        {"a", "true", true}}},
      {"detection is renewed by every offending line",
       1,
       {{"a", "true", false},
        {"a", "true", true},
        {"a", "true", true, 50s},
        {"a", "true", true, 50s},
        {"a", nullptr, true, 50s},
        {"a", nullptr, false, 11s}}},
      {"a non-offending line without count stops", 0, {{"b", nullptr, false}}},
      {"a negative threshold never detects", kNever, {{"a", "true", false}, {"a", "true", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new filter for each case keeps counts apart. The clock is shared and runs on between
    // cases, so only the advances within a case matter.
    auto f = Make(c.threshold, 60s);
    (void)f->Start(head_);
    int i = 0;
    uint64_t offending = 0;
    for (const auto& s : c.steps) {
      SCOPED_TRACE(i++);
      clock_.Advance(s.advance);
      ilog::FieldMap fields;
      if (!s.sig.empty()) fields[kSig] = s.sig;
      if (s.offend != nullptr) fields[kOffend] = s.offend;
      // Mirrors Process, which returns before recording when the signature field is absent.
      if (!s.sig.empty() && s.offend != nullptr) ++offending;
      EXPECT_EQ(!f->Process(MakeLog("line", fields)).StopProcessing, s.want_pass);
    }
    // Clearing a signature does not lower the total: the case with the 61 s advance ends at 6,
    // although its non-offending line cleared the first 3.
    EXPECT_EQ(f->TotalCount(), offending) << "only offending lines with a signature are counted";
    (void)f->Stop();
  }
}

TEST_F(DetectorTest, SweepPeriodIsAThousandthOfTheWindowAtLeastOneMillisecond) {
  struct Case {
    std::chrono::nanoseconds window;
    std::chrono::nanoseconds want;
  };
  // 1 s divided by 1000 is exactly the floor. 999 ns divides to zero in whole nanoseconds, which
  // the floor turns into 1 ms.
  const Case cases[] = {{60s, 60ms},  {10s, 10ms},  {1s, 1ms},
                        {500ms, 1ms}, {999ns, 1ms}, {1ns, 1ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window.count());
    EXPECT_EQ(Make(3, c.window)->sweep_period(), c.want);
  }
}

TEST_F(DetectorTest, ShortWindowStillExpires) {
  auto f = Make(0, 500ns);
  (void)f->Start(head_);
  EXPECT_FALSE(f->Process(MakeLog("x", {{kSig, "a"}, {kOffend, "1"}})).StopProcessing);
  // Moves past both the 500 ns window and the 1 ms sweep period. The next line is non-offending,
  // so it cannot renew the mark.
  clock_.Advance(2ms);
  EXPECT_TRUE(f->Process(MakeLog("x", {{kSig, "a"}})).StopProcessing);
  (void)f->Stop();
}

TEST_F(DetectorTest, StopIsFinalAndTwiceDoesNothing) {
  auto f = Make(0, 60s);
  (void)f->Start(head_);
  EXPECT_FALSE(f->Process(MakeLog("x", {{kSig, "a"}, {kOffend, "1"}})).StopProcessing);
  (void)f->Stop();
  (void)f->Stop();
  (void)f->Start(head_);
  // The clock has not moved, so the 60 s window is still open and expiry cannot explain the stop;
  // the second Start does not bring the mark back either.
  EXPECT_TRUE(f->Process(MakeLog("x", {{kSig, "a"}})).StopProcessing)
      << "the detected set was emptied at stop";
}

}  // namespace
}  // namespace mv::logprocessors
