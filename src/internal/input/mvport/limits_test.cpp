#include "internal/input/mvport/limits.h"

#include <gtest/gtest.h>

#include <chrono>

namespace mv::input::mvport {
namespace {

TEST(ByteBudget, BoundsWhatIsHeldTogether) {
  const auto now = std::chrono::steady_clock::now();  // a deadline that never waits
  ByteBudget budget(100);
  Reservation a = budget.Empty();
  Reservation b = budget.Empty();
  EXPECT_TRUE(a.GrowTo(60, now));
  EXPECT_FALSE(b.GrowTo(50, now));
  EXPECT_EQ(b.bytes(), 0u);
  EXPECT_TRUE(b.GrowTo(40, now));
  EXPECT_EQ(budget.used(), 100u);
  {
    Reservation part = a.Split(20);  // moves, takes nothing more
    EXPECT_EQ(budget.used(), 100u);
    EXPECT_EQ(a.bytes(), 40u);
  }
  EXPECT_EQ(budget.used(), 80u);
  a.ShrinkTo(10);
  EXPECT_EQ(budget.used(), 50u);
  b = std::move(a);  // b's 40 given back, a's 10 moved
  EXPECT_EQ(budget.used(), 10u);
  // One share larger than the whole budget is granted when nothing else is held.
  b.Reset();
  Reservation d = budget.Empty();
  EXPECT_TRUE(d.GrowTo(500, now));
  budget.Close();
  Reservation c = budget.Empty();
  EXPECT_FALSE(c.GrowTo(1, now + std::chrono::hours(1)));  // closed: no wait
}

TEST(ConnLimiter, BoundsTotalAndPerAddress) {
  using V = ConnLimiter::Verdict;
  ConnLimiter l(3, 2);
  EXPECT_EQ(l.Admit("a"), V::kAdmitted);
  EXPECT_EQ(l.Admit("a"), V::kAdmitted);
  EXPECT_EQ(l.Admit("a"), V::kAddressFull);
  EXPECT_EQ(l.Admit("b"), V::kAdmitted);
  EXPECT_EQ(l.Admit("c"), V::kTotalFull);
  EXPECT_EQ(l.open(), 3u);
  l.Refused("t", "c");
  l.Refused("t", "c");
  EXPECT_EQ(l.refused(), 2u);
  l.Release("a");
  EXPECT_EQ(l.Admit("c"), V::kAdmitted);
  l.Release("unknown");  // never admitted: no change
  EXPECT_EQ(l.open(), 3u);
}

}  // namespace
}  // namespace mv::input::mvport
