/*
 * Drives `CheckpointPacer` on a fake clock against a checkpointer that records offsets, so the
 * tests pin down when a position is written, kept back or tried again. The tests act as the
 * receiver: they pass positions to `Accepted`, advance the clock by hand and call `Flush`
 * themselves. What reached the store is then read from `written`, in write order.
 */
#include "pkg/eventhubs/checkpoint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/task/clock.h"

namespace mv::eventhubs {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Records the offsets written; fails while `down`.
class RecordingCheckpointer : public Checkpointer {
 public:
  Checkpoint Read(const std::string&, const std::string&) override { return {}; }
  base::Status Write(const std::string& group, const std::string& partition,
                     const Checkpoint& cp) override {
    EXPECT_EQ(group, "$Default");
    EXPECT_EQ(partition, "3");
    // Fails before recording, so `written` holds successful writes alone.
    if (down) return base::Fail("the store is down");
    written.push_back(cp.Offset);
    return base::Ok();
  }
  bool down = false;
  std::vector<std::string> written;
};

Checkpoint At(int offset) { return Checkpoint{std::to_string(offset), offset, kZeroTime}; }

class PacerTest : public ::testing::Test {
 protected:
  base::FakeClock clock_;
  RecordingCheckpointer store_;
  // Takes the default interval of one second, and comes after the clock and the store because it
  // points to both.
  CheckpointPacer pacer_{&store_, "$Default", "3", clock_};
};

TEST_F(PacerTest, ABurstIsWrittenOnceASecondAndItsLastPositionAtStop) {
  // Events every 100 ms for 2.5 s; the receiver flushes when the pacer says.
  std::optional<base::SteadyTime> flush_at;
  for (int i = 0; i < 25; ++i) {
    // Checked before the event is accepted: at 1000 ms the flush writes offset 9, and event 10 is
    // then kept for the flush at 2000 ms.
    if (flush_at && clock_.SteadyNow() >= *flush_at) {
      ASSERT_TRUE(pacer_.Flush());
      flush_at.reset();
    }
    if (auto due = pacer_.Accepted(At(i))) {
      EXPECT_FALSE(flush_at.has_value()) << "one flush is asked for at a time";
      flush_at = clock_.SteadyNow() + *due;
    }
    clock_.Advance(milliseconds(100));
  }
  // The first at once, then the last position of each second when the second ends.
  EXPECT_EQ(store_.written, (std::vector<std::string>{"0", "9", "19"}));
  EXPECT_TRUE(pacer_.Pending());
  ASSERT_TRUE(pacer_.Flush());  // the stop
  EXPECT_EQ(store_.written, (std::vector<std::string>{"0", "9", "19", "24"}));
  EXPECT_FALSE(pacer_.Pending());
  ASSERT_TRUE(pacer_.Flush());
  EXPECT_EQ(store_.written.size(), 4u) << "nothing is written twice";
}

TEST_F(PacerTest, AnEventAfterAQuietSecondIsWrittenAtOnce) {
  EXPECT_EQ(pacer_.Accepted(At(1)), std::nullopt);
  clock_.Advance(milliseconds(300));
  // The write at 0 ms opened the interval, so 300 ms later 700 ms of it are left.
  EXPECT_EQ(pacer_.Accepted(At(2)), milliseconds(700));
  clock_.Advance(milliseconds(700));
  ASSERT_TRUE(pacer_.Flush());
  clock_.Advance(seconds(5));
  EXPECT_EQ(pacer_.Accepted(At(3)), std::nullopt);
  clock_.Advance(seconds(1));
  EXPECT_EQ(pacer_.Accepted(At(4)), std::nullopt) << "exactly a second later";
  EXPECT_EQ(store_.written, (std::vector<std::string>{"1", "2", "3", "4"}));
}

TEST_F(PacerTest, AFailedWriteIsTriedAgainAtTheNextFlush) {
  store_.down = true;
  EXPECT_EQ(pacer_.Accepted(At(1)), std::nullopt);
  // No delay was returned, yet the position is kept, as the write at once failed.
  EXPECT_TRUE(pacer_.Pending());
  // Within the second the failed write started, the store is not asked again.
  EXPECT_EQ(pacer_.Accepted(At(2)), milliseconds(1000));
  clock_.Advance(seconds(1));
  EXPECT_FALSE(pacer_.Flush());
  store_.down = false;
  ASSERT_TRUE(pacer_.Flush());  // the stop
  // Position 2 replaced the kept position 1, so 1 is not written later.
  EXPECT_EQ(store_.written, std::vector<std::string>{"2"});
}

}  // namespace
}  // namespace mv::eventhubs
