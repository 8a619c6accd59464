/*
 * Runs whole `StopRegister` sequences over small parts that note their names in a shared
 * `Journal`, then compares order, threads and gathered errors. Plain parts write to the journal on
 * the thread that called `Stop`, blocking parts on a task of their own, so the journal is locked
 * and has to outlive the sequence. The time-out test moves a fake clock by hand; the other tests
 * use the default clock with time-outs their parts are not meant to reach.
 */
#include "pkg/stopper/stopper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/eventually.h"
#include "base/task/clock.h"
#include "pkg/log/log.h"

namespace mv::stopper {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Shared journal of stop calls, with the thread each one ran on.
struct Journal {
  std::mutex mu;
  std::vector<std::string> order;
  // Entry i belongs to entry i of `order`, as long as neither list is cleared alone.
  std::vector<std::thread::id> threads;
  void Note(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu);
    order.push_back(name);
    threads.push_back(std::this_thread::get_id());
  }
};

class Plain : public Stopper {
 public:
  Plain(std::string name, Journal* j, std::string fail = "") : name_(name), j_(j), fail_(fail) {}
  std::string Name() const override { return name_; }
  base::Status Stop() override {
    // Noted before the failure is returned, so a failing part still shows up in the order.
    j_->Note(name_);
    if (!fail_.empty()) return base::Fail(fail_);
    return base::Ok();
  }

 private:
  std::string name_;
  Journal* j_;
  std::string fail_;
};

class Blocking : public BlockingStopper {
 public:
  Blocking(std::string name, Journal* j) : name_(name), j_(j) {}
  std::string Name() const override { return name_; }
  void Stop(Done done) override {
    // The note comes before the signal, so the entry is in place when the register moves on to the
    // next part.
    j_->Note(name_);
    done.Signal();
  }

 private:
  std::string name_;
  Journal* j_;
};

TEST(StopRegisterTest, PlainStoppersByDescendingPriorityNewestFirst) {
  struct Case {
    const char* what;
    // No value means `Add` is called without an option, which tests the default priority itself.
    std::vector<std::pair<std::string, std::optional<int64_t>>> added;
    std::vector<std::string> want;
  };
  // In the third row the stable ascending sort gives x, y, w, z; walking that backwards gives z,
  // w, y, x, so the higher priority leads and equal ones run newest first.
  const Case cases[] = {
      {"defaults newest first, priority 0 last",
       {{"A", std::nullopt}, {"B", 0}, {"C", std::nullopt}},
       {"C", "A", "B"}},
      {"uploader at -1 added first still stops last",
       {{"uploader", -1}, {"A", std::nullopt}, {"fanout", 0}, {"B", std::nullopt}},
       {"B", "A", "fanout", "uploader"}},
      {"equal explicit priorities keep newest first",
       {{"x", 5}, {"y", 5}, {"z", 7}, {"w", 5}},
       {"z", "w", "y", "x"}},
      {"default priority is the largest",
       {{"big", std::numeric_limits<int64_t>::max() - 1}, {"dflt", std::nullopt}},
       {"dflt", "big"}},
  };
  for (const auto& c : cases) {
    Journal j;
    StopRegister reg("RunConfig", std::chrono::seconds(10));
    for (const auto& [name, prio] : c.added) {
      auto s = std::make_shared<Plain>(name, &j);
      if (prio) {
        reg.Add(s, {WithPriority(*prio)});
      } else {
        reg.Add(s);
      }
    }
    EXPECT_TRUE(reg.Stop().has_value()) << c.what;
    EXPECT_EQ(j.order, c.want) << c.what;
    // Plain parts must run on the thread that called `Stop`.
    for (auto id : j.threads) EXPECT_EQ(id, std::this_thread::get_id()) << c.what;
  }
}

TEST(StopRegisterTest, FullSequenceOrderAndJoinedErrors) {
  Journal j;
  auto child = std::make_shared<StopRegister>("WatchMaster", std::chrono::milliseconds(500));
  child->Add(std::make_shared<Plain>("watcher", &j, "watcher broke"));
  // Added after the watcher yet stopped before it, since a register finishes its blocking parts
  // before its plain ones.
  child->AddBlocking(std::make_shared<Blocking>("child-blocking", &j));

  StopRegister reg("RunConfig", std::chrono::seconds(10));
  reg.Add(std::make_shared<Plain>("plain-1", &j, "plain-1 broke"));
  reg.AddBlocking(std::make_shared<Blocking>("P", &j));
  reg.AddBlocking(std::make_shared<Blocking>("H", &j));
  reg.Add(std::make_shared<Plain>("plain-2", &j));
  reg.AttachChild(child);

  base::Status st = reg.Stop();
  // The child's whole sequence comes first, then the parent's blocking parts with H, the newer,
  // ahead of P, then its plain parts, newest first. The failing watcher holds nothing up.
  EXPECT_THAT(j.order, ElementsAre("child-blocking", "watcher", "H", "P", "plain-2", "plain-1"));
  // Blocking stoppers run in tasks of their own.
  EXPECT_NE(j.threads[2], std::this_thread::get_id());
  // Entries 2 and 3 are H and P; entry 4 is plain-2, back on the calling thread.
  EXPECT_NE(j.threads[3], std::this_thread::get_id());
  EXPECT_EQ(j.threads[4], std::this_thread::get_id());
  ASSERT_FALSE(st.has_value());
  // The child's joined error is spliced into the parent's, item by item.
  EXPECT_EQ(st.error().message(), "2 errors occurred:\n\t* watcher broke\n\t* plain-1 broke\n\n");

  // A second Stop runs the whole sequence again.
  j.order.clear();
  EXPECT_FALSE(reg.Stop().has_value());
  // `Stop` works on copies of the lists and removes nothing, so all six parts run again and the
  // two failing ones fail again.
  EXPECT_EQ(j.order.size(), 6u);
}

class CapturingWriter : public mv::log::Writer {
 public:
  // Lines are appended without a separator, which is enough for the substring searches made on
  // them.
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu);
    text += line;
  }
  std::mutex mu;
  std::string text;
};

TEST(StopRegisterTest, DebugLinesOfTheSequence) {
  auto writer = std::make_shared<CapturingWriter>();
  auto previous = mv::log::SetWriterForTest(writer);
  // Set before any part is added, because `Add` writes its own debug line.
  mv::log::SetLevelWithName("debug");
  Journal j;
  // A register with nothing in it still logs its start and finish, and succeeds.
  StopRegister empty("Empty", std::chrono::seconds(1));
  EXPECT_TRUE(empty.Stop().has_value());
  StopRegister reg("RunConfig", std::chrono::seconds(1));
  reg.Add(std::make_shared<Plain>("A", &j));
  reg.Add(std::make_shared<Plain>("B", &j), {WithPriority(-1)});
  reg.AddBlocking(std::make_shared<Blocking>("P", &j));
  EXPECT_TRUE(reg.Stop().has_value());
  mv::log::SetLevelWithName("info");
  mv::log::SetWriterForTest(previous);
  for (const char* want :
       {"Empty sequence started", "Empty sequence finished",
        "Adding stopper A with priority 9223372036854775807", "Adding stopper B with priority -1",
        "RunConfig stopping P.", "RunConfig stopped P.", "RunConfig stopping A.",
        "RunConfig stopped A.", "RunConfig sequence finished"}) {
    EXPECT_THAT(writer->text, HasSubstr(want));
  }
  // `AddBlocking` logs nothing when a part is added, unlike `Add`.
  EXPECT_EQ(writer->text.find("Adding stopper P"), std::string::npos);
}

// Never signals until the test lets it go; notes its own destruction so the
// test can see that the register kept it alive past the time-out.
class Stuck : public BlockingStopper {
 public:
  explicit Stuck(std::atomic<bool>* destroyed) : destroyed_(destroyed) {}
  ~Stuck() override { destroyed_->store(true); }
  std::string Name() const override { return "PipelineManager"; }
  void Stop(Done done) override {
    // A promise can be set only once, so one object supports a single `Stop` call; a second would
    // throw here.
    entered.set_value();
    release.get_future().wait();
    done.Signal();  // late: lands in the signal's room, harmlessly
    finished.store(true);
  }
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<bool> finished{false};

 private:
  std::atomic<bool>* destroyed_;
};

TEST(StopRegisterTest, TimedOutBlockingStopperCostsOneTimeoutAndStaysAlive) {
  base::FakeClock clock;
  Journal j;
  std::atomic<bool> destroyed{false};
  auto stuck = std::make_shared<Stuck>(&destroyed);
  std::weak_ptr<Stuck> weak = stuck;
  // Taken while the test still holds the stopper, because that reference is given up before the
  // sequence starts.
  std::future<void> entered = stuck->entered.get_future();

  auto reg = std::make_unique<StopRegister>("RunConfig", std::chrono::seconds(10), clock);
  reg->AddBlocking(std::make_shared<Blocking>("early", &j));
  reg->AddBlocking(stuck);
  reg->Add(std::make_shared<Plain>("after", &j));
  // Does not keep the object alive. It stays valid through the register's reference and later
  // through the stop task's.
  Stuck* raw = stuck.get();
  // Without this the test's own reference would keep the stopper alive, and the checks after the
  // register is gone would prove nothing.
  stuck.reset();

  // `Stop` blocks until the clock moves, and this thread is the one that moves it.
  auto result = std::async(std::launch::async, [&] { return reg->Stop(); });
  entered.wait();
  // The deadline is the clock's time at arming plus 10 s. Advancing 9 s before the timer exists
  // would put it at 19 s, and the later steps, 10 s in all, would never reach it.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::seconds(9));
  // At 9 s of 10 the wait must still be on; the 20 ms of real time give a wrongly early return a
  // chance to show.
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  clock.Advance(std::chrono::seconds(1));
  // "early" is stopped after the time-out and signals by itself, so the clock needs no further
  // move.
  base::Status st = result.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(),
              HasSubstr("RunConfig timed out after 10s while waiting to stop PipelineManager"));
  // The sequence went on after the time-out.
  EXPECT_THAT(j.order, ElementsAre("early", "after"));

  // Dropping the register must not free the stopper that is still stopping.
  reg.reset();
  // The stop task's own reference is now the last one.
  EXPECT_FALSE(weak.expired());
  EXPECT_FALSE(destroyed.load());
  // From here the task may destroy the stopper at any moment, so `raw` must not be used again.
  raw->release.set_value();
  // Destruction happens on the detached task, hence the polling. It also keeps the local
  // `destroyed` in scope until the destructor has written to it.
  EXPECT_TRUE(testwait::Eventually([&] { return destroyed.load(); }));
}

// Adds a part to the parent register while the child sequence runs.
class AddsToParent : public Stopper {
 public:
  AddsToParent(StopRegister* parent, Journal* j) : parent_(parent), j_(j) {}
  std::string Name() const override { return "adder"; }
  base::Status Stop() override {
    j_->Note("adder");
    // Runs inside the parent's own `Stop`, on the same thread. This works because the parent
    // releases its lock before stopping a child; holding it here would deadlock.
    parent_->Add(std::make_shared<Plain>("late-ingester", j_));
    return base::Ok();
  }

 private:
  StopRegister* parent_;
  Journal* j_;
};

TEST(StopRegisterTest, PartsAddedDuringEarlierStepsAreStoppedInTheirStep) {
  Journal j;
  StopRegister reg("RunConfig", std::chrono::seconds(10));
  auto child = std::make_shared<StopRegister>("WatchMaster", std::chrono::milliseconds(500));
  child->Add(std::make_shared<AddsToParent>(&reg, &j));
  reg.AttachChild(child);
  reg.Add(std::make_shared<Plain>("early-plain", &j));
  EXPECT_TRUE(reg.Stop().has_value());
  // The parent copies its plain list only after its children have stopped, so the late part is in
  // the copy and, being newest, goes ahead of early-plain. A part added during the plain step
  // itself would miss that copy.
  EXPECT_THAT(j.order, ElementsAre("adder", "late-ingester", "early-plain"));
}

TEST(StopRegisterTest, ConcurrentAddsAreAllStopped) {
  Journal j;
  StopRegister reg("RunConfig", std::chrono::seconds(10));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        reg.Add(std::make_shared<Plain>(std::to_string(t * 100 + i), &j));
        // True for i = 0, 10, 20, 30 and 40, so each thread adds 5 blocking parts to its 50 plain
        // ones: 4 * 50 + 4 * 5 = 220 entries.
        if (i % 10 == 0) reg.AddBlocking(std::make_shared<Blocking>("b", &j));
      }
    });
  }
  // Every add has to be finished before `Stop`, or a part could miss the copy of its list.
  for (auto& t : threads) t.join();
  EXPECT_TRUE(reg.Stop().has_value());
  EXPECT_EQ(j.order.size(), 4u * 50u + 4u * 5u);
}

TEST(DoneTest, OnlyFirstSignalCounts) {
  Done d;
  EXPECT_FALSE(d.Signalled());
  Done copy = d;
  copy.Signal();
  copy.Signal();
  EXPECT_TRUE(d.Signalled());
}

// A blocking stopper whose last holder is its stop task (it lingers after signalling) is gone
// by the time the register's Stop returns, so its destructor never runs after the caller took
// away what the stopper uses.
TEST(StopRegister, ABlockingStopperGoesBeforeStopReturns) {
  struct Lingering : BlockingStopper {
    std::atomic<bool>* gone;
    explicit Lingering(std::atomic<bool>* g) : gone(g) {}
    ~Lingering() override { gone->store(true); }
    std::string Name() const override { return "lingering"; }
    void Stop(Done done) override {
      // Signals first and lingers 50 ms. A register that waited for the signal alone would return
      // while the task still held its reference.
      done.Signal();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  };
  // Declared outside the block because the stopper's destructor writes to it.
  std::atomic<bool> gone{false};
  {
    StopRegister sr("sr", std::chrono::seconds(30));
    // No local pointer is kept, so only the register and the stop task ever own the stopper.
    sr.AddBlocking(std::make_shared<Lingering>(&gone));
    EXPECT_TRUE(sr.Stop().has_value());
    EXPECT_FALSE(gone.load());  // the register still holds it
  }
  // The register was its last holder: the stop task let go of it before Stop returned.
  EXPECT_TRUE(gone.load());
}

}  // namespace
}  // namespace mv::stopper
