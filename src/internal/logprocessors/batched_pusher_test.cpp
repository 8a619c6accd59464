/*
 * Exercises the batched pusher with a fake pusher that records batches and a fake clock that moves
 * only when a test advances it. Lines go in through `Process`, and batches are checked after each
 * of the three ways out: the size limit, a flush tick and `Stop`. Ticks run on the pusher's own
 * thread, so tests wait on `TicksHandled` before looking at their effect. The last test follows a
 * delivery ticket through the buffer to see when a file read counts as delivered.
 */
#include "internal/logprocessors/batched_pusher.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/eventually.h"
#include "base/task/clock.h"
#include "internal/logprocessors/logprocessors_testing.h"
#include "pkg/delivery/delivery.h"
#include "pkg/health/health.h"
#include "pkg/log/capture.h"

namespace mv::logprocessors {
namespace {

using namespace std::chrono_literals;
using testing::FakeHead;
using testing::FakePusher;
using testing::MakeLog;

using testwait::Eventually;

using testing::Texts;

class BatchedPusherTest : public ::testing::Test {
 protected:
  // The fake clock is added last, so it also wins over a clock among the caller's options.
  // `pusher_` is read at the time of the call; a test that wants a fresh one must replace it
  // first.
  std::shared_ptr<LogBufferedPusher> Make(int64_t max_size, std::chrono::nanoseconds interval,
                                          std::vector<LogBufferedPusherOption> opts = {}) {
    opts.push_back(WithPusherClock(clock_));
    return NewLogBufferedPusher("wf-src-forward", max_size, attrs_, interval, pusher_, opts);
  }

  base::FakeClock clock_;
  std::shared_ptr<const records::ObservationAttributes> attrs_ =
      std::make_shared<records::ObservationAttributes>();
  std::shared_ptr<FakePusher> pusher_ = std::make_shared<FakePusher>();
  FakeHead head_;
};

TEST_F(BatchedPusherTest, FlushBySize) {
  struct Case {
    int64_t max_size;
    std::vector<size_t> line_sizes;
    std::vector<size_t> want_batch_lens;  // entries per batch sent before Stop
  };
  // Two lines of 10000 reach 20000, past 16384, and leave together. The fifth line stays buffered,
  // so only two batches of two are seen before `Stop`.
  const Case cases[] = {
      {16384, {10000, 10000, 10000, 10000, 10000}, {2, 2}},
      {0, {3, 1, 2}, {1, 1, 1}},  // every non-empty log goes at once, alone
      {100, {500}, {1}},          // a log longer than the limit goes in a batch of its own
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_size);
    // A new pusher for each case keeps earlier batches out of the counts.
    pusher_ = std::make_shared<FakePusher>();
    // An interval of 0 means the 60 s default, and the clock is never advanced here, so only the
    // size rule can send.
    auto p = Make(c.max_size, 0ns);
    (void)p->Start(head_);
    for (size_t n : c.line_sizes)
      EXPECT_TRUE(p->Process(MakeLog(std::string(n, 'x'))).Error.has_value());
    // Taken before `Stop`, which would add the remainder as one more batch.
    auto batches = pusher_->batches();
    ASSERT_EQ(batches.size(), c.want_batch_lens.size());
    for (size_t i = 0; i < batches.size(); ++i) {
      ASSERT_EQ(batches[i].Groups.size(), 1u);
      EXPECT_EQ(batches[i].Groups[0]->Attributes, attrs_) << "the same record every time";
      EXPECT_EQ(batches[i].Groups[0]->Observations.size(), c.want_batch_lens[i]);
    }
    (void)p->Stop();
  }
}

TEST_F(BatchedPusherTest, FlushByTickAndOnStop) {
  // The limit of 1048576 bytes is far above what is written, which leaves ticks and `Stop` as the
  // only triggers.
  auto p = Make(1 << 20, 5s);
  EXPECT_EQ(p->Name(), "wf-src-forward-buffered-pusher");
  (void)p->Start(head_);
  EXPECT_EQ(head_.health().View(p->Name())["component"], "log_buffered_pusher");
  clock_.Advance(5s);  // a tick with an empty buffer sends nothing
  // The count rises after the flush is done. Without this wait the first tick could still be
  // pending when "first" is buffered and would send it early.
  ASSERT_TRUE(Eventually([&] { return p->TicksHandled() == 1; }));
  p->Process(MakeLog("first"));
  clock_.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return p->TicksHandled() == 2; }));
  ASSERT_EQ(pusher_->batches().size(), 1u);
  EXPECT_EQ(Texts(pusher_->batches()[0]), std::vector<std::string>{"first"});
  // An entry carries the time it was buffered, not the time it was sent; the clock has moved 5 s
  // since then.
  EXPECT_EQ(
      pusher_->batches()[0].Groups[0]->Observations[0]->Timestamp,
      std::chrono::duration_cast<std::chrono::nanoseconds>((clock_.Now() - 5s).time_since_epoch())
          .count());
  p->Process(MakeLog("second"));
  p->Process(MakeLog("third"));
  (void)p->Stop();  // the half-full buffer goes before Stop returns
  ASSERT_EQ(pusher_->batches().size(), 2u);
  EXPECT_EQ(Texts(pusher_->batches()[1]), (std::vector<std::string>{"second", "third"}));
  EXPECT_EQ(pusher_->calls(), 2) << "the empty tick sent nothing";
  EXPECT_TRUE(head_.health().View(p->Name()).is_null());
}

TEST_F(BatchedPusherTest, NotRunning) {
  // With a limit of 1 an accepted line would be pushed at once, so zero calls at the end shows
  // that none was buffered.
  auto p = Make(1, 0ns);
  // The first round processes before any `Start`; the second does so after `Stop` and another
  // `Start`, which must not revive the pusher.
  for (int round = 0; round < 2; ++round) {
    ptypes::LogProcessResult r = p->Process(MakeLog("x"));
    ASSERT_FALSE(r.Error.has_value());
    EXPECT_EQ(r.Error.error().message(), "pusher is not in running state");
    EXPECT_FALSE(r.StopProcessing) << "the log goes on";
    (void)p->Start(head_);
    (void)p->Stop();
    (void)p->Start(head_);  // stays stopped
  }
  EXPECT_EQ(pusher_->calls(), 0);
}

TEST_F(BatchedPusherTest, DataFromFieldAndEmptyTexts) {
  // The size limit and the 5 s tick both stay out of play, so everything buffered shows up in the
  // single batch sent by `Stop`.
  auto p = Make(1 << 20, 5s, {WithDataFromField("_value")});
  (void)p->Start(head_);
  p->Process(MakeLog("raw ignored", {{"_value", "abc"}}));
  // Logs without the field (or with an empty text) are not buffered at all.
  for (int i = 0; i < 100; ++i) p->Process(MakeLog("no field"));
  // Here the field exists but is empty, which must be treated like a missing one and not fall back
  // to the raw text.
  p->Process(MakeLog("raw", {{"_value", ""}}));
  (void)p->Stop();
  ASSERT_EQ(pusher_->batches().size(), 1u);
  EXPECT_EQ(Texts(pusher_->batches()[0]), std::vector<std::string>{"abc"});
}

TEST_F(BatchedPusherTest, FailedPushIsLoggedCountedAndDropped) {
  auto lines = std::make_shared<log::CapturedLines>();
  auto old = log::SetWriterForTest(lines);
  // A limit of 1 makes each line push inside its own `Process` call, so the failure has already
  // been counted when that call returns.
  auto p = Make(1, 0ns);
  (void)p->Start(head_);
  pusher_->set_fail(true);
  // `Process` still reports success: a failed push shows only in the log and the error count.
  EXPECT_TRUE(p->Process(MakeLog("lost")).Error.has_value());
  EXPECT_EQ(p->ErrorCount(), 1);
  EXPECT_EQ(head_.health().View(p->Name())["error_count"], 1);
  pusher_->set_fail(false);
  p->Process(MakeLog("kept"));
  (void)p->Stop();
  // The old writer is restored before the `ASSERT` below, which could leave the test early.
  log::SetWriterForTest(old);
  EXPECT_NE(lines->Text().find("Failed to push, err: backend down"), std::string::npos);
  ASSERT_EQ(pusher_->batches().size(), 1u);
  EXPECT_EQ(Texts(pusher_->batches()[0]), std::vector<std::string>{"kept"}) << "no retry";
}

TEST_F(BatchedPusherTest, ALineIsDeliveredOnceThePushersThatTookItSentIt) {
  // Records how often the ticket completed and whether it was abandoned, meaning that a hold was
  // let go without `Done`.
  struct Owner : delivery::Ticket::Owner {
    int completed = 0;
    bool abandoned = false;
    void Completed(delivery::Ticket&, bool a) override {
      ++completed;
      abandoned = a;
    }
  };
  struct Case {
    const char* name;
    bool fail;
    bool flush_at_stop;  // else at once, while running
    bool want_abandoned;
  };
  const Case cases[] = {
      {"sent while running", false, false, false},
      // Refused while running: counted and dropped, as before; not held back for ever.
      {"refused while running", true, false, false},
      {"sent at the stop", false, true, false},
      // Refused at the stop (the pusher stopped first): to be read again.
      {"refused at the stop", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pusher_ = std::make_shared<FakePusher>();
    pusher_->set_fail(c.fail);
    // A limit of 0 pushes within `Process`; the large one keeps the line buffered until `Stop`.
    auto p = Make(c.flush_at_stop ? 1 << 20 : 0, 0ns);
    (void)p->Start(head_);
    Owner owner;
    delivery::Ticket ticket(&owner);
    {
      // Plays the file reader: `read` is its own hold, and `current` makes the ticket the one
      // `Process` picks up for the buffer. Once `read` is done, only holds taken on behalf of the
      // line keep the ticket open.
      delivery::Hold read(&ticket);
      delivery::Current current(&ticket);
      p->Process(MakeLog("line"));
      read.Done();
    }
    // Only a push refused while running has settled the ticket by now. In the other cases the
    // buffer or the fake pusher still holds it.
    EXPECT_EQ(owner.completed, c.fail && !c.flush_at_stop ? 1 : 0);
    (void)p->Stop();
    // The fake pusher keeps the tickets of an accepted batch until `SendCarried`, like a pusher
    // that queues first and sends later.
    if (!c.fail) {
      EXPECT_EQ(owner.completed, 0) << "held until the pusher sent it";
      pusher_->SendCarried();
    }
    EXPECT_EQ(owner.completed, 1);
    // At the stop the running flag is already off when the push is refused, so the holds are
    // dropped without `Done` and the ticket ends as abandoned.
    EXPECT_EQ(owner.abandoned, c.want_abandoned);
  }
}

}  // namespace
}  // namespace mv::logprocessors
