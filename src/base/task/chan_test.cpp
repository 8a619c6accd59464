/*
 * Exercises channels with real threads: one side blocks in a send or receive while the test thread
 * acts as its peer, closes the channel or cancels the context. Results written by a helper thread
 * are plain variables in places, so they are read only after that thread is joined; atomics serve
 * the checks made while it still runs. Where a test needs the peer to be blocked, it either polls
 * the channel's state through Eventually or sleeps briefly. Capacity 0 and buffered channels are
 * both covered, since values take different paths through them.
 */
#include "base/task/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "base/task/context.h"
#include "base/task/thread.h"

namespace mv::base {
namespace {

using namespace std::chrono_literals;

using testwait::Eventually;

TEST(ChanTest, RendezvousSendReturnsOnlyAfterReceive) {
  Chan<int> ch(0);
  std::atomic<bool> sent{false};
  NamedThread sender("t-sender", [&] {
    // A failed ASSERT leaves only this lambda, so `sent` then stays false and the check after the
    // join fails as well.
    ASSERT_TRUE(ch.Send(Background(), 7).has_value());
    sent = true;
  });
  // No receiver yet: the sender must stay blocked, the value invisible to TryRecv's counters.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent.load());
  // With capacity 0 there is no buffer slot: the value stays with the blocked sender and is not
  // counted.
  EXPECT_EQ(ch.Len(), 0u);
  std::optional<int> v = ch.Recv(Background());
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 7);
  // Recv can return before the sender has run on to set `sent`, so the flag is checked only after
  // the join.
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(ChanTest, RendezvousTryOpsNeedAWaitingPeer) {
  Chan<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1));
  EXPECT_FALSE(ch.TryRecv().has_value());
  NamedThread receiver("t-recv", [&] {
    auto v = ch.Recv();
    EXPECT_EQ(v, std::optional<int>(5));
  });
  // Retried because the receiver may not be queued yet. A refused TrySend leaves nothing behind,
  // so 5 is delivered just once.
  ASSERT_TRUE(Eventually([&] { return ch.TrySend(5); }));
  receiver.join();
}

TEST(ChanTest, BufferedBlocksWhenFullAndKeepsOrder) {
  Chan<std::string> ch(2);
  EXPECT_EQ(ch.Cap(), 2u);
  ASSERT_TRUE(ch.Send("a").has_value());
  ASSERT_TRUE(ch.Send("b").has_value());
  EXPECT_EQ(ch.Len(), 2u);
  EXPECT_FALSE(ch.TrySend("x"));
  std::atomic<bool> third_done{false};
  NamedThread sender("t-sender", [&] {
    ASSERT_TRUE(ch.Send("c").has_value());
    third_done = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(third_done.load());
  // Taking "a" frees a slot, and the same locked step moves the blocked sender's "c" into it. The
  // length goes 2, 1, 2 inside this one call, which is why it is 2 again below.
  EXPECT_EQ(ch.Recv(), std::optional<std::string>("a"));
  sender.join();
  EXPECT_TRUE(third_done.load());
  EXPECT_EQ(ch.Len(), 2u);
  EXPECT_EQ(ch.Recv(), std::optional<std::string>("b"));
  EXPECT_EQ(ch.Recv(), std::optional<std::string>("c"));
  EXPECT_EQ(ch.Len(), 0u);
}

TEST(ChanTest, TryRecvManyTakesBufferedThenBlockedSendersInOrder) {
  Chan<std::string> ch(2);
  ASSERT_TRUE(ch.Send("a").has_value());
  ASSERT_TRUE(ch.Send("b").has_value());
  std::atomic<bool> sending{false};
  std::atomic<bool> third_done{false};
  NamedThread sender("t-sender", [&] {
    sending = true;
    ASSERT_TRUE(ch.Send("c").has_value());
    third_done = true;
  });
  // Let the sender block on the full channel, then take everything at once.
  ASSERT_TRUE(Eventually([&] { return ch.HasBlockedSender(); }));
  EXPECT_TRUE(sending.load());
  EXPECT_FALSE(third_done.load());
  std::vector<std::string> all;
  // Three values come out of a channel of capacity 2: taking "a" pulls "c" into the buffer behind
  // "b", and the loop goes on until nothing is left.
  EXPECT_EQ(ch.TryRecvMany(all, 10), 3u);
  EXPECT_EQ(all, (std::vector<std::string>{"a", "b", "c"}));
  sender.join();
  EXPECT_TRUE(third_done.load());
  EXPECT_EQ(ch.Len(), 0u);
  // At most `max`, and nothing from an empty or closed channel.
  ASSERT_TRUE(ch.Send("d").has_value());
  ASSERT_TRUE(ch.Send("e").has_value());
  std::vector<std::string> got;
  EXPECT_EQ(ch.TryRecvMany(got, 1), 1u);
  EXPECT_EQ(got, std::vector<std::string>{"d"});
  ch.Close();
  // Close leaves "e" in the buffer, so one more value comes out before the closed channel yields
  // 0.
  EXPECT_EQ(ch.TryRecvMany(got, 10), 1u);
  EXPECT_EQ(ch.TryRecvMany(got, 10), 0u);
  EXPECT_EQ(got, (std::vector<std::string>{"d", "e"}));
}

TEST(ChanTest, SendManyFillsTheRoomThenWaitsForMoreInOrder) {
  // More values than room: as many as fit at once, the rest as the receiver makes room.
  Chan<int> ch(3);
  std::vector<int> values{1, 2, 3, 4, 5, 6, 7};
  std::atomic<size_t> sent{0};
  // The thread works on `values` by reference, so the test does not touch the vector again until
  // after the join.
  NamedThread sender("t-many", [&] { sent = ch.SendMany(Background(), values); });
  ASSERT_TRUE(Eventually([&] { return ch.Len() == 3; }));
  std::vector<int> got;
  while (got.size() < 7) {
    auto v = ch.Recv();
    ASSERT_TRUE(v.has_value());
    got.push_back(*v);
  }
  sender.join();
  EXPECT_EQ(sent.load(), 7u);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_TRUE(values.empty());

  // A context that ends while it waits, or a closed channel: fewer sent, the rest dropped.
  std::vector<int> more{8, 9, 10, 11};
  auto cc = WithCancel(Background());
  NamedThread cancelled("t-cancel", [&] { sent = ch.SendMany(cc.ctx, more); });
  ASSERT_TRUE(Eventually([&] { return ch.Len() == 3; }));
  // SendMany fills the buffer and queues its wait under one lock, so a length of 3 means the
  // sender is already waiting with 11 when the cancel comes.
  cc.cancel();
  cancelled.join();
  // 8, 9 and 10 count as sent because they are in the buffer; 11 was never taken and is dropped.
  EXPECT_EQ(sent.load(), 3u);
  EXPECT_TRUE(more.empty());
  ch.Close();
  std::vector<int> late{12};
  // The buffer is still full here, but the closed check comes before the one for room, so this
  // returns 0 instead of blocking.
  EXPECT_EQ(ch.SendMany(Background(), late), 0u);
}

// The values a SendMany waits with are taken one by one, each by a receive (on a rendezvous
// channel nothing is queued), and the sender returns only once the last is taken or it gives up;
// it then reports exactly how many were taken.
TEST(ChanTest, SendManyWaitsWithTheRestUntilEachIsTaken) {
  enum class End { kAllTaken, kCancelled, kClosed };
  struct Case {
    const char* what;
    size_t capacity;
    End end;
    size_t received;  // values received before the end
    size_t want_sent;
  };
  const Case cases[] = {
      {"rendezvous, all taken", 0, End::kAllTaken, 5, 5},
      {"rendezvous, cancelled", 0, End::kCancelled, 2, 2},
      {"rendezvous, closed", 0, End::kClosed, 3, 3},
      {"buffered, all taken", 2, End::kAllTaken, 5, 5},
      // Two wait in the buffer: those were sent.
      {"buffered, cancelled", 2, End::kCancelled, 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Chan<std::string> ch(c.capacity);
    std::vector<std::string> values{"a", "b", "c", "d", "e"};
    auto cc = WithCancel(Background());
    std::atomic<bool> done{false};
    std::atomic<size_t> sent{0};
    NamedThread sender("t-many", [&] {
      sent = ch.SendMany(cc.ctx, values);
      done = true;
    });
    // The sender queues itself only after filling the buffer, so from here on the buffered cases
    // hold "a" and "b" and wait with the other three.
    ASSERT_TRUE(Eventually([&] { return ch.HasBlockedSender(); }));
    std::string got;
    for (size_t i = 0; i < c.received; ++i) {
      // Still waiting with what is left: the sender returns once the last value is taken (or
      // has room in the buffer).
      if (i + c.capacity < 5) {
        // With capacity 2 this runs for i = 0, 1 and 2. The third receive moves "e" into the
        // buffer, so from i = 3 on the sender may have returned.
        EXPECT_FALSE(done.load()) << i;
      }
      // The context is cancelled only after this loop, so each receive here must bring a value.
      auto v = ch.Recv(cc.ctx);
      ASSERT_TRUE(v.has_value());
      got += *v;
    }
    if (c.end == End::kCancelled) cc.cancel();
    if (c.end == End::kClosed) ch.Close();
    sender.join();
    // For "buffered, cancelled" the 3 is made up of two values buffered at once and one taken from
    // the waiting sender when "a" was received.
    EXPECT_EQ(sent.load(), c.want_sent);
    EXPECT_EQ(got, std::string("abcde").substr(0, c.received));
    // What was sent and not yet received is buffered, in order; nothing else arrives.
    while (auto v = ch.TryRecv()) got += *v;
    // In that case "a" was received and "b" and "c" are drained here, giving "abc". The closed
    // case has no buffer, so its text stays at the 3 values received.
    EXPECT_EQ(got, std::string("abcde").substr(0, c.end == End::kClosed ? 3 : c.want_sent));
    EXPECT_TRUE(values.empty());
    // The wait's node lives on the sender's stack, so it must be off the channel's list once
    // SendMany has returned.
    EXPECT_FALSE(ch.HasBlockedSender());
  }
}
TEST(ChanTest, CloseDrainsThenReportsClosed) {
  Chan<int> ch(3);
  ASSERT_TRUE(ch.Send(1).has_value());
  ASSERT_TRUE(ch.Send(2).has_value());
  EXPECT_TRUE(ch.Close());
  // Only the first Close reports true; repeating it is harmless and changes nothing.
  EXPECT_FALSE(ch.Close());
  EXPECT_TRUE(ch.Closed());
  Status st = ch.Send(3);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(kKindClosed));
  EXPECT_EQ(st.error().message(), "send on closed channel");
  EXPECT_FALSE(ch.TrySend(4));
  // Values buffered before the close still come out in order, through Recv and TryRecv alike; only
  // then do both return empty.
  EXPECT_EQ(ch.Recv(), std::optional<int>(1));
  EXPECT_EQ(ch.TryRecv(), std::optional<int>(2));
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

TEST(ChanTest, CloseWakesBlockedSendersAndReceivers) {
  for (size_t cap : {0u, 1u}) {
    SCOPED_TRACE(cap);
    Chan<int> ch(cap);
    if (cap == 1) {
      ASSERT_TRUE(ch.Send(0).has_value());  // full, so the next send blocks
    }
    // A second channel keeps the two threads apart; on a shared one the sender would hand its
    // value to the receiver and neither would stay blocked.
    Chan<int> empty(0);
    std::atomic<int> finished{0};
    Status send_status;
    // Starts non-empty, so the final check proves that Recv returned empty rather than that
    // nothing was assigned.
    std::optional<int> received = 99;
    NamedThread sender("t-sender", [&] {
      send_status = ch.Send(1);
      ++finished;
    });
    NamedThread receiver("t-recv", [&] {
      received = empty.Recv();
      ++finished;
    });
    // Gives both threads time to block. One that arrives after the close gets the same result,
    // because the closed flag is also checked on entry.
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(finished.load(), 0);
    ch.Close();
    empty.Close();
    sender.join();
    receiver.join();
    ASSERT_FALSE(send_status.has_value());
    EXPECT_TRUE(send_status.error().Is(kKindClosed));
    EXPECT_EQ(received, std::nullopt);
  }
}

TEST(ChanTest, CancellationWhileBlocked) {
  struct Case {
    const char* name;
    size_t cap;
    bool send;
  };
  for (const Case& c : {Case{"send rendezvous", 0, true}, Case{"send full buffer", 1, true},
                        Case{"recv rendezvous", 0, false}, Case{"recv empty buffer", 4, false}}) {
    SCOPED_TRACE(c.name);
    Chan<int> ch(c.cap);
    if (c.send && c.cap > 0) {
      // Fills the only slot, so the send under test has to wait.
      ASSERT_TRUE(ch.Send(0).has_value());
    }
    auto [ctx, cancel] = WithCancel(Background());
    Status st;
    std::optional<int> got = 1;
    std::atomic<bool> done{false};
    NamedThread t("t-blocked", [&, ctx = ctx] {
      if (c.send) {
        st = ch.Send(ctx, 42);
      } else {
        got = ch.Recv(ctx);
      }
      done = true;
    });
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(done.load());
    cancel();
    t.join();
    if (c.send) {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(st.error().Is(kKindCanceled));
      // The abandoned value must not have been delivered.
      if (c.cap > 0) {
        // The 0 that filled the buffer comes out first; a 42 after it would mean the cancelled
        // send had still gone through.
        EXPECT_EQ(ch.TryRecv(), std::optional<int>(0));
      }
      EXPECT_EQ(ch.TryRecv(), std::nullopt);
    } else {
      EXPECT_EQ(got, std::nullopt);
    }
    // The channel still works after the abandoned wait.
    NamedThread peer("t-peer", [&] { EXPECT_EQ(ch.Recv(), std::optional<int>(9)); });
    // A node left behind by the abandoned wait would still point into the finished thread's stack,
    // and this exchange would run into it.
    ASSERT_TRUE(ch.Send(9).has_value());
    peer.join();
  }
}

TEST(ChanTest, EndedContextFailsAtOnceEvenWhenReady) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  Chan<int> ch(1);
  Status st = ch.Send(ctx, 1);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(kKindCanceled));
  ASSERT_TRUE(ch.Send(2).has_value());
  // A value is ready, yet the ended context wins and the value stays. The length of 1 below also
  // shows that the first send did not slip its value in.
  EXPECT_EQ(ch.Recv(ctx), std::nullopt);
  EXPECT_EQ(ch.Len(), 1u);
}

TEST(ChanTest, ManyProducersManyConsumersLoseNothing) {
  for (size_t cap : {0u, 1u, 16u}) {
    SCOPED_TRACE(cap);
    Chan<int> ch(cap);
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 2000;
    std::atomic<long> sum{0};
    std::atomic<int> count{0};
    std::vector<NamedThread> consumers;
    for (int i = 0; i < 3; ++i) {
      consumers.emplace_back("t-cons", [&] {
        // Without a context, an empty result can only mean closed and drained, so each consumer
        // runs until the last value is gone.
        while (auto v = ch.Recv()) {
          sum += *v;
          ++count;
        }
      });
    }
    {
      // The producers must be finished when this scope ends: a Close that came earlier would make
      // their remaining sends fail.
      std::vector<NamedThread> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back("t-prod", [&, p] {
          for (int i = 0; i < kPerProducer; ++i) {
            // Gives each value once over the whole range: producer 0 sends 0..1999, producer 3
            // sends 6000..7999.
            ASSERT_TRUE(ch.Send(p * kPerProducer + i).has_value());
          }
        });
      }
    }
    ch.Close();
    // The totals are final only once the consumers have ended, so they go before the checks.
    consumers.clear();
    const long n = kProducers * kPerProducer;
    EXPECT_EQ(count.load(), n);
    // For n = 8000 the sum is 31996000. It catches a value delivered twice in place of a lost one,
    // which the count alone would miss.
    EXPECT_EQ(sum.load(), n * (n - 1) / 2);
  }
}

TEST(ChanTest, MoveOnlyValues) {
  Chan<std::unique_ptr<int>> ch(0);
  // The pointer is moved from the sender's stack into the receiver's result, so a copy anywhere on
  // that path would not compile.
  NamedThread t("t-sender", [&] { ASSERT_TRUE(ch.Send(std::make_unique<int>(3)).has_value()); });
  auto v = ch.Recv();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(**v, 3);
}

}  // namespace
}  // namespace mv::base
