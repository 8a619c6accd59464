/*
 * Checks Select on both of its paths: cases that are ready when polled, and cases that must wake a
 * parked thread. Where blocking matters, the select runs on a NamedThread and publishes its result
 * through an atomic that starts at -1, so the test can tell "still waiting" from any case index.
 * Plain variables shared with such a thread are read after joining it. Several tests then probe
 * the channels again, because a node left queued by a losing case would show up there as a stray
 * hand-over.
 */
#include "base/task/select.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/task/thread.h"

namespace mv::base {
namespace {

using namespace std::chrono_literals;

TEST(SelectTest, NoReadyCaseStarves) {
  // Three channels that are always ready: each must be picked often, not just the first added.
  std::vector<Chan<int>> chans = {Chan<int>(1), Chan<int>(1), Chan<int>(1)};
  // One buffered value keeps each receive ready, and the winner is refilled at the end of the
  // round, so all three compete every time.
  for (auto& ch : chans) ASSERT_TRUE(ch.TrySend(0));
  std::vector<int> hits(chans.size(), 0);
  constexpr int kRounds = 3000;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::optional<int>> out(chans.size());
    Select sel;
    for (size_t i = 0; i < chans.size(); ++i) sel.Recv(chans[i], &out[i]);
    const int fired = sel.Wait();
    ASSERT_GE(fired, 0);
    ASSERT_TRUE(out[fired].has_value());
    ++hits[fired];
    ASSERT_TRUE(chans[fired].TrySend(0));
  }
  // A fair pick gives about 1000 hits per channel. The limit of 500 lies far below normal random
  // spread, yet fails a poll that favours the first case.
  for (int h : hits) EXPECT_GT(h, kRounds / 6) << "a ready case was starved";
}

// Waits three times on one Select. Receiving 4 empties b again, so the third call falls back to
// the default, which shows that no readiness carries over between calls.
TEST(SelectTest, ReadyChannelBeatsNothingAndDefaultOnlyWhenNothingReady) {
  Chan<int> a(1);
  Chan<int> b(1);
  std::optional<int> va;
  std::optional<int> vb;
  Select sel;
  const int ka = sel.Recv(a, &va);
  const int kb = sel.Recv(b, &vb);
  const int kdef = sel.Default();
  EXPECT_EQ(sel.Wait(), kdef);
  ASSERT_TRUE(b.TrySend(4));
  EXPECT_EQ(sel.Wait(), kb);
  EXPECT_EQ(vb, std::optional<int>(4));
  EXPECT_EQ(sel.Wait(), kdef);
  (void)ka;
}

// The full buffer blocks the send, so the first Wait can only take the receive. Draining "x" then
// frees the place while the other channel is empty, leaving the send as the only possible winner.
TEST(SelectTest, SendCaseMovesValueOnlyWhenItFires) {
  Chan<std::string> full(1);
  ASSERT_TRUE(full.TrySend("x"));
  Chan<int> ready(1);
  ASSERT_TRUE(ready.TrySend(1));
  std::string value = "payload";
  Status st;
  std::optional<int> got;
  Select sel;
  const int ks = sel.Send(full, &value, &st);
  const int kr = sel.Recv(ready, &got);
  EXPECT_EQ(sel.Wait(), kr);
  EXPECT_EQ(value, "payload");  // not consumed
  EXPECT_EQ(full.TryRecv(), std::optional<std::string>("x"));
  EXPECT_EQ(sel.Wait(), ks);
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(full.TryRecv(), std::optional<std::string>("payload"));
}

TEST(SelectTest, BlockedSelectWakesForTheCaseThatBecomesReady) {
  struct Case {
    const char* name;
    // Equals the index Wait returns, because the thread adds its cases in this same order.
    int expect;  // 0: receive, 1: send, 2: context
  };
  for (const Case& c : {Case{"receive", 0}, Case{"send", 1}, Case{"cancel", 2}}) {
    SCOPED_TRACE(c.name);
    Chan<int> in(0);
    Chan<int> out(0);
    auto [ctx, cancel] = WithCancel(Background());
    std::optional<int> got;
    int to_send = 11;
    Status st;
    std::atomic<int> fired{-1};
    NamedThread t("t-select", [&, ctx = ctx] {
      Select sel;
      sel.Recv(in, &got);
      sel.Send(out, &to_send, &st);
      sel.Done(ctx);
      fired = sel.Wait();
    });
    // Gives the select time to park, so the events below exercise the wake-up and not the first
    // poll.
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(fired.load(), -1);
    if (c.expect == 0) {
      ASSERT_TRUE(in.Send(5).has_value());
    } else if (c.expect == 1) {
      EXPECT_EQ(out.Recv(), std::optional<int>(11));
    } else {
      cancel();
    }
    t.join();
    EXPECT_EQ(fired.load(), c.expect);
    if (c.expect == 0) {
      EXPECT_EQ(got, std::optional<int>(5));
    }
    if (c.expect == 1) {
      EXPECT_TRUE(st.has_value());
    }
    // Nothing of the losing cases stays queued: both channels still pair up normally, and no
    // stray value was taken or delivered.
    EXPECT_FALSE(in.TrySend(1));
    EXPECT_EQ(out.TryRecv(), std::nullopt);
    // Joined at the end of the round, before the channels declared above it are destroyed.
    NamedThread peer("t-peer", [&] { EXPECT_EQ(in.Recv(), std::optional<int>(2)); });
    ASSERT_TRUE(in.Send(2).has_value());
  }
}

// The receive is closed while the select is probably parked, the send before its Wait starts, so
// both the wake-up and the poll report a closed channel.
TEST(SelectTest, ClosedChannelsCompleteTheirCases) {
  Chan<int> r(0);
  Chan<int> s(0);
  // Starts non-empty so that the later nullopt proves the closed receive cleared it.
  std::optional<int> got = 3;
  int v = 1;
  Status st;
  NamedThread closer("t-close", [&] {
    std::this_thread::sleep_for(5ms);
    r.Close();
  });
  Select sel;
  const int kr = sel.Recv(r, &got);
  EXPECT_EQ(sel.Wait(), kr);
  EXPECT_EQ(got, std::nullopt);
  closer.join();

  s.Close();
  Select sel2;
  const int ks = sel2.Send(s, &v, &st);
  EXPECT_EQ(sel2.Wait(), ks);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(kKindClosed));
}

TEST(SelectTest, TimeoutOnFakeClock) {
  FakeClock clock;
  Chan<int> never(0);
  std::optional<int> got;
  std::atomic<int> fired{-1};
  int timeout_index = -1;
  NamedThread t("t-select", [&] {
    Select sel;
    sel.Recv(never, &got);
    timeout_index = sel.After(5s, clock);
    fired = sel.Wait();
  });
  // The 5 s count starts inside Wait. Advancing before the timer is armed would move the deadline
  // along, and 4 s plus 1 s would no longer reach it.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(4s);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(fired.load(), -1);
  clock.Advance(1s);
  t.join();
  EXPECT_EQ(fired.load(), timeout_index);
  EXPECT_EQ(clock.PendingTimers(), 0u);
  EXPECT_FALSE(never.TrySend(1));  // the receive was withdrawn

  // With a delay of 0 the deadline equals the current time, so the poll completes the case without
  // arming a timer.
  Select zero;
  zero.Recv(never, &got);
  const int k = zero.After(0s, clock);
  EXPECT_EQ(zero.Wait(), k);
}

// Polling finishes before any node is queued, so neither case can see the other as a peer. Listing
// one channel twice also exercises the removal of duplicates before locking.
TEST(SelectTest, SameChannelOnBothSidesDoesNotPairWithItself) {
  Chan<int> ch(0);
  std::optional<int> got;
  int v = 8;
  Select sel;
  sel.Recv(ch, &got);
  sel.Send(ch, &v);
  const int kdef = sel.Default();
  EXPECT_EQ(sel.Wait(), kdef);
}

TEST(SelectTest, EmptySelectReturnsAtOnce) {
  Select sel;
  EXPECT_EQ(sel.Wait(), -1);
}

// Each token grows by one per hop: 0 arrives on a, 1 on b, 2 on a, and so on. Even values travel
// on a, so 1000 is reached by a relay that reads from a, which passes it to results instead of
// sending it on.
TEST(SelectTest, ConcurrentSelectsShareChannelsWithoutLossOrDeadlock) {
  // Two relays move values between the same pair of channels in opposite directions, each
  // selecting on both: a classic lock-order trap.
  Chan<int> a(0);
  Chan<int> b(0);
  Chan<int> results(64);
  auto [ctx, cancel] = WithCancel(Background());
  auto relay = [&, ctx = ctx](Chan<int> from, Chan<int> to) {
    for (;;) {
      std::optional<int> v;
      Select sel;
      sel.Recv(from, &v);
      const int kdone = sel.Done(ctx);
      if (sel.Wait() == kdone || !v) return;
      if (*v >= 1000) {
        ASSERT_TRUE(results.Send(ctx, *v).has_value() || ctx->Done());
        continue;
      }
      int next = *v + 1;
      Select out;
      out.Send(to, &next);
      const int kdone2 = out.Done(ctx);
      if (out.Wait() == kdone2) return;
    }
  };
  NamedThread r1("t-relay", [&] { relay(a, b); });
  NamedThread r2("t-relay", [&] { relay(b, a); });
  NamedThread r3("t-relay", [&] { relay(a, b); });
  // Two tokens for three relays: one relay is always free to take the next hand-over.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(a.Send(ctx, 0).has_value());
  // Both tokens must arrive with the exact count; a lost hand-over would leave this receive
  // waiting.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(results.Recv(ctx), std::optional<int>(1000));
  // The relays are parked in their receive by now and ignore the thread's stop token, so without
  // this the joins at scope end would not return.
  cancel();
}

TEST(SelectTest, ValueAndCancellationNeverBothWin) {
  // A receive racing a cancellation: the value counts as delivered exactly when the select
  // reports the receive, never lost and never duplicated.
  for (int round = 0; round < 100; ++round) {
    Chan<int> ch(0);
    auto [ctx, cancel] = WithCancel(Background());
    std::optional<int> got;
    std::atomic<int> fired{-1};
    int krecv = -1;
    NamedThread receiver("t-recv", [&, ctx = ctx] {
      Select sel;
      krecv = sel.Recv(ch, &got);
      sel.Done(ctx);
      fired = sel.Wait();
    });
    bool delivered = false;
    NamedThread sender("t-send", [&] {
      // Retries until its value is taken or the select has returned, so the loop ends whichever
      // side wins.
      while (fired.load() < 0) {
        if (ch.TrySend(round)) {
          delivered = true;
          return;
        }
      }
    });
    // Yielding on even rounds only varies which of the two threads tends to get ahead of the
    // cancel.
    if (round % 2 == 0) std::this_thread::yield();
    cancel();
    receiver.join();
    sender.join();
    // Compares both directions at once: a value taken without the receive reported, and a receive
    // reported without a value, each fail.
    EXPECT_EQ(delivered, fired.load() == krecv) << "round " << round;
    EXPECT_EQ(got.has_value(), delivered);
  }
}

TEST(SelectTest, BlockedSendOnFullBufferCancelledLeavesNoValue) {
  for (int round = 0; round < 100; ++round) {
    Chan<int> ch(1);
    ASSERT_TRUE(ch.TrySend(-1));
    auto [ctx, cancel] = WithCancel(Background());
    int value = round;
    Status st;
    int ksend = -1;
    std::atomic<int> fired{-1};
    NamedThread sender("t-send", [&, ctx = ctx] {
      Select sel;
      ksend = sel.Send(ch, &value, &st);
      sel.Done(ctx);
      fired = sel.Wait();
    });
    // Free the place while cancelling: either the send completes or it leaves nothing behind.
    NamedThread drainer("t-drain", [&] { EXPECT_EQ(ch.TryRecv(), std::optional<int>(-1)); });
    cancel();
    sender.join();
    drainer.join();
    const bool sent = fired.load() == ksend;
    // The drainer removed -1, so what remains is the sent value or nothing.
    EXPECT_EQ(ch.Len(), sent ? 1u : 0u) << "round " << round;
    if (sent) {
      EXPECT_TRUE(st.has_value());
      EXPECT_EQ(ch.TryRecv(), std::optional<int>(round));
    }
  }
}

}  // namespace
}  // namespace mv::base
