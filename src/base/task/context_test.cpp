/*
 * Checks how contexts end: by cancel, by deadline, through a parent, and while another thread is
 * blocked on them. Timed cases build their root on a local FakeClock, so a due deadline runs
 * inside Advance and its effect can be checked once that call returns. Where a thread waits on
 * fake time, WaitForTimers first holds the test back until that thread has armed its timer;
 * advancing sooner would move time before the wait had fixed its end. The clock is declared ahead
 * of its contexts because their destructors still call StopTimer on it.
 */
#include "base/task/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/task/clock.h"
#include "base/task/thread.h"

namespace mv::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  ContextPtr bg = Background();
  EXPECT_FALSE(bg->Done());
  EXPECT_TRUE(bg->Err().has_value());
  EXPECT_FALSE(bg->stop_token().stop_possible());
  EXPECT_FALSE(bg->Deadline().has_value());
  // Both calls return copies of one static shared pointer, so the pointers compare equal.
  EXPECT_EQ(bg, Background());
}

TEST(ContextTest, CancelReachesEveryDescendantButNotTheParent) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  // The parent links run inside this call, so the grandchild has ended by the time it returns.
  cancel_child();
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(grandchild->Done());
  EXPECT_FALSE(parent->Done());
  EXPECT_FALSE(sibling->Done());

  cancel_parent();
  EXPECT_TRUE(sibling->Done());
  for (const ContextPtr& c : {parent, child, grandchild, sibling}) {
    Status err = c->Err();
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error().message(), "context canceled");
    EXPECT_TRUE(err.error().Is(kKindCanceled));
    EXPECT_TRUE(c->stop_token().stop_requested());
  }
  // Cancelling again, or after the fact, changes nothing.
  cancel_child();
  cancel_grandchild();
  EXPECT_TRUE(child->Err().error().Is(kKindCanceled));
}

TEST(ContextTest, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = WithCancel(Background());
  cancel();
  // The link's stop callback runs during its construction when the parent's token is already
  // stopped, so the child is returned ended, with the parent's reason.
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(child->Err().error().Is(kKindCanceled));
}

TEST(ContextTest, DeadlinesOnFakeClock) {
  FakeClock clock;
  ContextPtr root = Background(clock);
  auto [outer, cancel_outer] = WithTimeout(root, 10s);
  auto [inner, cancel_inner] = WithTimeout(outer, 1h);  // bounded by the outer deadline
  auto [early, cancel_early] = WithTimeout(outer, 3s);
  ASSERT_TRUE(inner->Deadline().has_value());
  EXPECT_EQ(*inner->Deadline(), *outer->Deadline());
  EXPECT_EQ(*early->Deadline(), clock.SteadyNow() + 3s);

  clock.Advance(3s - 1ns);
  EXPECT_FALSE(early->Done());
  clock.Advance(1ns);
  EXPECT_TRUE(early->Done());
  EXPECT_FALSE(outer->Done());
  Status err = early->Err();
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(), "context deadline exceeded");
  EXPECT_TRUE(err.error().Is(kKindDeadline));

  // Brings the clock to 3s + 7s = 10s, the due time of both outer and inner. Outer's timer has the
  // lower id and runs first, ending inner through its parent link.
  clock.Advance(7s);
  EXPECT_TRUE(outer->Done());
  EXPECT_TRUE(inner->Done());
  // The child ended because of its parent's deadline and says so.
  EXPECT_TRUE(inner->Err().error().Is(kKindDeadline));
}

// A child keeps the deadline it took over even when its parent's object goes first, as a
// request context made from a short-lived timeout context does.
TEST(ContextTest, ChildKeepsTheInheritedDeadlineWhenTheParentIsGone) {
  FakeClock clock;
  ContextPtr child;
  CancelFunc cancel_parent;
  {
    auto [parent, cancel] = WithTimeout(Background(clock), 5s);
    // The cancel function holds only a weak pointer, so keeping it past the block does not keep
    // the parent alive.
    cancel_parent = cancel;
    child = WithCancel(parent).ctx;
  }
  // The earlier deadline wins: the child's inherited 5s stays in force against the requested 1h.
  ContextPtr grandchild = WithTimeout(child, 1h).ctx;
  ASSERT_TRUE(child->Deadline().has_value());
  clock.Advance(5s - 1ns);
  EXPECT_FALSE(child->Done());
  clock.Advance(1ns);
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(grandchild->Done());
  EXPECT_TRUE(child->Err().error().Is(kKindDeadline));
  EXPECT_TRUE(grandchild->Err().error().Is(kKindDeadline));
  cancel_parent();  // the parent is gone: nothing to do
  child.reset();
  grandchild.reset();
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(ContextTest, CancelBeforeDeadlineWinsAndFreesTheTimer) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Background(clock), 5s);
  EXPECT_EQ(clock.PendingTimers(), 1u);
  // Cancelling also stops the deadline timer, so the count drops while `ctx` is still held.
  cancel();
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(10s);
  EXPECT_TRUE(ctx->Err().error().Is(kKindCanceled));
}

TEST(ContextTest, PastDeadlineEndsAtOnce) {
  FakeClock clock;
  // A deadline equal to the current time counts as passed, as does one before it, and no timer is
  // armed for either.
  for (std::chrono::nanoseconds d : {0ns, std::chrono::nanoseconds(-1s)}) {
    auto [ctx, cancel] = WithTimeout(Background(clock), d);
    EXPECT_TRUE(ctx->Done());
    EXPECT_TRUE(ctx->Err().error().Is(kKindDeadline));
  }
}

TEST(ContextTest, DestroyedContextLeavesNoTimerBehind) {
  FakeClock clock;
  {
    auto [ctx, cancel] = WithTimeout(Background(clock), 5s);
    EXPECT_EQ(clock.PendingTimers(), 1u);
  }
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(10s);  // nothing left to fire at a freed context
}

TEST(ContextTest, OnCancelRunsOnceAndCanBeRemoved) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> kept{0};
  std::atomic<int> removed{0};
  // The registration has to be kept in a variable, since destroying it would remove the callback
  // before the cancel.
  CancelRegistration a = ctx->OnCancel([&] { ++kept; });
  CancelRegistration b = ctx->OnCancel([&] { ++removed; });
  b.Reset();
  cancel();
  cancel();
  EXPECT_EQ(kept.load(), 1);
  EXPECT_EQ(removed.load(), 0);
  // Registered after the end: runs at once.
  CancelRegistration c = ctx->OnCancel([&] { ++kept; });
  EXPECT_EQ(kept.load(), 2);
}

TEST(ContextTest, WaitForOnFakeClock) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Background(clock));
  std::atomic<int> result{-1};
  NamedThread waiter("t-wait", [&, ctx = ctx] { result = ctx->WaitFor(2s) ? 1 : 0; });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(1s);
  // Only 1s of the 2s has passed on the fake clock. The real pause gives a waiter that woke too
  // early time to store its result, so -1 shows it is still blocked.
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(result.load(), -1);
  clock.Advance(1s);
  waiter.join();
  EXPECT_EQ(result.load(), 0);

  NamedThread waiter2("t-wait", [&, ctx = ctx] { result = ctx->WaitFor(1h) ? 1 : 0; });
  // The first wait stopped its timer before its thread was joined, so a count of one can only come
  // from the second waiter.
  ASSERT_TRUE(clock.WaitForTimers(1));
  cancel();
  waiter2.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_TRUE(ctx->WaitFor(0ns));
  ctx->Wait();  // returns at once once ended
}

TEST(ContextTest, WaitReturnsOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Background());
  NamedThread canceller("t-cancel", [cancel = cancel] {
    // Wait arms no timer that the test could watch for, so the pause just makes it likely that
    // Wait is blocked first. If the cancel wins, Wait returns at once and the test still holds.
    std::this_thread::sleep_for(5ms);
    cancel();
  });
  ctx->Wait();
  EXPECT_TRUE(ctx->Done());
}

TEST(ContextTest, SleepOnFakeClock) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Background(clock));
  // Starts as a failure so that an Ok seen later must come from Sleep. It is a plain variable,
  // read only after the sleeping thread is joined.
  Status st = Fail("unset");
  NamedThread sleeper("t-sleep", [&, ctx = ctx] { st = Sleep(ctx, 30s); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(30s);
  sleeper.join();
  EXPECT_TRUE(st.has_value());

  NamedThread sleeper2("t-sleep", [&, ctx = ctx] { st = Sleep(ctx, 30s); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  cancel();
  sleeper2.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(kKindCanceled));
  // An ended context fails even a zero sleep.
  EXPECT_FALSE(Sleep(ctx, 0ns).has_value());
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(ContextTest, ConcurrentCancelAndDeadlineSettleOnOneReason) {
  // Both threads try to swap the reason from kNone, and one swap succeeds. Either outcome is
  // accepted, and the repeated rounds give the two a chance to meet in different orders.
  for (int i = 0; i < 200; ++i) {
    FakeClock clock;
    auto [ctx, cancel] = WithTimeout(Background(clock), 1s);
    NamedThread advancer("t-adv", [&] { clock.Advance(1s); });
    cancel();
    advancer.join();
    Status err = ctx->Err();
    ASSERT_FALSE(err.has_value());
    EXPECT_TRUE(err.error().Is(kKindCanceled) || err.error().Is(kKindDeadline));
    EXPECT_EQ(err.error().Is(kKindCanceled), ctx->reason() == Context::Reason::kCanceled);
  }
}

}  // namespace
}  // namespace mv::base
