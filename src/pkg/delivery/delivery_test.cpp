/*
 * Exercises tickets through a recording owner: completion happens once, after the last hold,
 * whether holds go on one thread or many. The first test follows a read from the reader's hold
 * through a buffer into two queued items. The last one checks that nested `Replay` scopes restore
 * the outer value.
 */
#include "pkg/delivery/delivery.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace mv::delivery {
namespace {

// Counts calls rather than noting one, so a second completion would show.
struct Recorder : Ticket::Owner {
  int completed = 0;
  bool abandoned = false;
  void Completed(Ticket&, bool a) override {
    ++completed;
    abandoned = a;
  }
};

TEST(DeliveryTest, TicketCompletesOnceWhenItsLastHoldGoes) {
  struct Case {
    const char* name;
    bool abandon_one;
  };
  for (const Case& c : {Case{"all done", false}, Case{"one abandoned", true}}) {
    SCOPED_TRACE(c.name);
    Recorder owner;
    Ticket ticket(&owner);
    // The reader's own hold keeps the ticket open while the buffer and items take theirs.
    Hold opener(&ticket);
    Holds buffer;
    {
      Current current(&ticket);
      buffer.AddCurrent();
      buffer.AddCurrent();  // the same ticket again: still one hold
    }
    EXPECT_EQ(buffer.size(), 1u);
    EXPECT_EQ(CurrentTicket(), nullptr);
    Holds item_a, item_b;
    {
      Carry carry(buffer);
      // Each call shares the buffer's hold anew, so four holds are out: opener, buffer and two
      // items.
      item_a = Carried();
      item_b = Carried();
    }
    EXPECT_TRUE(Carried().empty());
    buffer.Done();
    opener.Done();
    item_a.Done();
    // `item_b` still holds the ticket.
    EXPECT_EQ(owner.completed, 0);
    if (c.abandon_one) {
      // Move assignment abandons the old holds first.
      item_b = Holds();  // dropped unsent
    } else {
      item_b.Done();
    }
    EXPECT_EQ(owner.completed, 1);
    EXPECT_EQ(owner.abandoned, c.abandon_one);
  }
}

TEST(DeliveryTest, HoldsLetGoOfFromManyThreadsCompleteOnce) {
  Recorder owner;
  Ticket ticket(&owner);
  std::vector<Hold> holds;
  {
    Hold opener(&ticket);
    // 64 shares plus the opener make 65 holds; the opener goes before the threads start.
    for (int i = 0; i < 64; ++i) holds.push_back(opener.Share());
    opener.Done();
  }
  std::vector<std::thread> threads;
  for (Hold& h : holds) threads.emplace_back([&h] { h.Done(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(owner.completed, 1);
  EXPECT_FALSE(owner.abandoned);
}

TEST(DeliveryTest, ReplayAndCurrentNest) {
  EXPECT_FALSE(Replaying());
  {
    Replay on(true);
    EXPECT_TRUE(Replaying());
    {
      Replay off(false);
      EXPECT_FALSE(Replaying());
    }
    EXPECT_TRUE(Replaying());
  }
  EXPECT_FALSE(Replaying());
}

}  // namespace
}  // namespace mv::delivery
