#include "internal/input/file/tail_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "base/eventually.h"
#include "base/task/clock.h"
#include "internal/input/file/file_testing.h"

namespace mv::input::file {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testwait::Eventually;

void AppendTo(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

// What a member's steps saw: how many ran, on which threads, and whether two ever overlapped.
struct MemberSteps {
  std::atomic<int> running{0};
  std::atomic<int> done{0};
  std::atomic<bool> overlapped{false};
  std::mutex mu;
  std::set<std::thread::id> threads;

  // A step that says it has more `more` times out of `more + 1`.
  std::function<StepOutcome()> Step(int more = 0) {
    return [this, more, n = 0]() mutable {
      if (running.fetch_add(1) != 0) overlapped.store(true);
      {
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
      }
      std::this_thread::yield();
      running.fetch_sub(1);
      done.fetch_add(1);
      return n++ % (more + 1) < more ? StepOutcome::kMore : StepOutcome::kCaughtUp;
    };
  }
};

TailMember OnClock(base::Clock& clock, std::function<StepOutcome()> step) {
  TailMember m;
  m.clock = &clock;
  m.notices = false;
  m.step = std::move(step);
  return m;
}

TEST(TailPoolTest, TheDefaultWorkersAreHalfTheCoresWithinTheBounds) {
  const std::pair<int, int> cases[] = {{0, 2}, {1, 2}, {2, 2}, {4, 2}, {5, 3},
                                       {6, 3}, {7, 4}, {8, 4}, {64, 4}};
  for (const auto& [cores, workers] : cases) EXPECT_EQ(TailWorkersFor(cores), workers) << cores;
  EXPECT_GE(DefaultTailWorkers(), kMinTailWorkers);
  EXPECT_LE(DefaultTailWorkers(), kMaxTailWorkers);
}

TEST(TailPoolTest, ManyMembersShareFewWorkersAndAMembersStepsNeverOverlap) {
  base::FakeClock clock;
  TailPool pool(3, /*notices=*/false);
  ASSERT_EQ(pool.Workers(), 3);
  constexpr int kMembers = 40;
  std::vector<std::unique_ptr<MemberSteps>> steps;
  std::vector<TailPool::Membership> members;
  for (int i = 0; i < kMembers; ++i) {
    steps.push_back(std::make_unique<MemberSteps>());
    members.push_back(pool.Join(OnClock(clock, steps.back()->Step(/*more=*/2))));
  }
  ASSERT_EQ(clock.PendingTimers(), static_cast<size_t>(kMembers));
  // Wake-ups come faster than the steps run: each member's wake-ups that come while its step
  // runs make one more step, never a second one at the same time.
  for (int i = 0; i < 50; ++i) clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] {
    for (const auto& s : steps) {
      if (s->done.load() < 3) return false;
    }
    return true;
  }));
  std::set<std::thread::id> threads;
  for (const auto& s : steps) {
    EXPECT_FALSE(s->overlapped.load());
    // Steps may still run (each wake-up asks for more): the set is read under its lock.
    std::lock_guard lock(s->mu);
    threads.insert(s->threads.begin(), s->threads.end());
  }
  EXPECT_LE(threads.size(), 3u);
  // Leaving waits for a running step; none starts afterwards.
  members.clear();
  std::vector<int> left;
  for (const auto& s : steps) left.push_back(s->done.load());
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(1s);
  for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i]->done.load(), left[i]) << i;
}

// On the real clock the members of an interval share one wake-up. Members that leave, many at
// once, are never stepped again while the ones that stay go on being polled; once all left, a
// member that joins later is polled again.
TEST(TailPoolTest, MembersOnTheRealClockLeaveTheirSharedWakeUp) {
  TailPool pool(2, /*notices=*/false);
  constexpr int kMembers = 60;
  const auto member = [](MemberSteps& steps) {
    TailMember m;
    m.interval = 5ms;
    m.notices = false;
    m.step = steps.Step();
    return m;
  };
  std::vector<std::unique_ptr<MemberSteps>> steps;
  std::vector<TailPool::Membership> members;
  for (int i = 0; i < kMembers; ++i) {
    steps.push_back(std::make_unique<MemberSteps>());
    members.push_back(pool.Join(member(*steps.back())));
  }
  const auto all_polled = [&](int from, int to, int times) {
    return Eventually([&] {
      for (int i = from; i < to; ++i) {
        if (steps[static_cast<size_t>(i)]->done.load() < times) return false;
      }
      return true;
    });
  };
  ASSERT_TRUE(all_polled(0, kMembers, 2));
  // Every other member leaves.
  for (int i = 0; i < kMembers; i += 2) members[static_cast<size_t>(i)].Finish();
  std::vector<int> left(kMembers);
  for (int i = 0; i < kMembers; i += 2) left[i] = steps[static_cast<size_t>(i)]->done.load();
  std::vector<int> stayed(kMembers);
  for (int i = 1; i < kMembers; i += 2) stayed[i] = steps[static_cast<size_t>(i)]->done.load();
  ASSERT_TRUE(Eventually([&] {
    for (int i = 1; i < kMembers; i += 2) {
      if (steps[static_cast<size_t>(i)]->done.load() < stayed[i] + 3) return false;
    }
    return true;
  }));
  for (int i = 0; i < kMembers; i += 2) {
    EXPECT_EQ(steps[static_cast<size_t>(i)]->done.load(), left[i]) << i;
  }
  // All leave; the group's wake-up ends, and a member joining later has one again.
  members.clear();
  std::this_thread::sleep_for(20ms);
  MemberSteps late;
  TailPool::Membership late_member = pool.Join(member(late));
  EXPECT_TRUE(Eventually([&] { return late.done.load() >= 3; }));
  for (int i = 0; i < kMembers; ++i) EXPECT_FALSE(steps[static_cast<size_t>(i)]->overlapped.load());
}

TEST(TailPoolTest, ABusyMemberIsQueuedBehindAQuietOne) {
  base::FakeClock clock;
  TailPool pool(1, /*notices=*/false);
  std::atomic<int> busy_steps{0};
  std::atomic<int> quiet_steps{0};
  // Always more to read: without its turn ending, the quiet member would never run.
  auto busy = pool.Join(OnClock(clock, [&] {
    busy_steps.fetch_add(1);
    return StepOutcome::kMore;
  }));
  auto quiet = pool.Join(OnClock(clock, [&] {
    quiet_steps.fetch_add(1);
    return StepOutcome::kCaughtUp;
  }));
  for (int round = 1; round <= 3; ++round) {
    clock.Advance(1s);
    ASSERT_TRUE(Eventually([&] { return quiet_steps.load() >= round; })) << round;
  }
  EXPECT_GT(busy_steps.load(), 0);
  busy.Finish();
  const int after = busy_steps.load();
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return quiet_steps.load() >= 4; }));
  EXPECT_EQ(busy_steps.load(), after);
}

TEST(TailPoolTest, LeavingWaitsBoundedlyForAStepHeldElsewhere) {
  base::FakeClock clock;
  TailPool pool(2, /*notices=*/false);
  testwait::Gate gate;
  std::atomic<int> held_steps{0};
  MemberSteps other;
  auto held = pool.Join(OnClock(clock, [&] {
    held_steps.fetch_add(1);
    gate.Wait();  // as a step whose pipes take nothing
    return StepOutcome::kCaughtUp;
  }));
  struct OpenAtEnd {
    testwait::Gate& gate;
    ~OpenAtEnd() { gate.Open(); }
  } open_at_end{gate};  // a failed check does not leave the step held
  auto free = pool.Join(OnClock(clock, other.Step()));
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return gate.Arrived() == 1 && other.done.load() == 1; }));
  // Once the held step has run for kHelpAfter, the other worker serves the rest meanwhile.
  for (int i = 1; i <= 3; ++i) {
    clock.Advance(1s);
    ASSERT_TRUE(Eventually([&] { return other.done.load() >= i + 1; }));
  }
  EXPECT_FALSE(held.Leave(20ms));  // still inside its step
  EXPECT_FALSE(held.joined());
  gate.Open();
  held.Finish();
  for (int i = 5; i <= 7; ++i) {
    clock.Advance(1s);
    ASSERT_TRUE(Eventually([&] { return other.done.load() >= i; }));
  }
  EXPECT_EQ(held_steps.load(), 1);
}

TEST(TailPoolTest, AMemberLeavesFromInsideItsOwnStep) {
  base::FakeClock clock;
  TailPool pool(1, /*notices=*/false);
  TailPool::Membership m;
  std::atomic<int> steps{0};
  std::atomic<bool> left{false};
  m = pool.Join(OnClock(clock, [&] {
    steps.fetch_add(1);
    left.store(m.Leave(1h));
    return StepOutcome::kMore;
  }));
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return left.load(); }));
  clock.Advance(1s);
  m.Finish();
  EXPECT_EQ(steps.load(), 1);
}

// A member of `path` that only a change notice wakes within a test, counting its steps in `n`.
TailMember NoticedMember(const std::string& path, std::atomic<int>& n) {
  TailMember m;
  m.interval = 1h;
  m.path = path;
  m.step = [&n] {
    n.fetch_add(1);
    return StepOutcome::kCaughtUp;
  };
  return m;
}

TEST(TailPoolTest, AChangeInTheFolderWakesTheMemberOfThatFileOnly) {
  TailPool pool(2);
  if (!pool.Notifying()) GTEST_SKIP() << "no change notices here";
  testing::TempDir dir;
  const std::string path = dir.File("a.log");
  AppendTo(path, "");
  std::atomic<int> a_steps{0};
  std::atomic<int> b_steps{0};
  auto a = pool.Join(NoticedMember(path, a_steps));
  auto b = pool.Join(NoticedMember(dir.File("b.log"), b_steps));
  EXPECT_EQ(pool.WatchedFolders(), 1u);
  AppendTo(path, "x\n");
  ASSERT_TRUE(Eventually([&] { return a_steps.load() >= 1; }));
  // A rotation renames it to a name that starts with its own, and creates it anew.
  const int before = a_steps.load();
  fs::rename(path, path + ".1");
  ASSERT_TRUE(Eventually([&] { return a_steps.load() > before; }));
  EXPECT_EQ(b_steps.load(), 0);
  a.Finish();
  EXPECT_EQ(pool.WatchedFolders(), 1u);  // b's still
  b.Finish();
  EXPECT_EQ(pool.WatchedFolders(), 0u);
}

// A path that is a symbolic link to a file elsewhere is woken by writes to its target, whose
// folder is watched besides its own; a path reached through a linked folder watches that folder
// once.
TEST(TailPoolTest, ALinkedPathIsWokenByWritesToWhatItNames) {
  TailPool pool(2);
  if (!pool.Notifying()) GTEST_SKIP() << "no change notices here";
  testing::TempDir dir;
  fs::create_directories(dir.File("real"));
  fs::create_directories(dir.File("links"));
  const std::string target = dir.File("real/app.log");
  AppendTo(target, "");
  fs::create_symlink(target, dir.File("links/app.log"));
  fs::create_directory_symlink(dir.File("real"), dir.File("via"));
  std::atomic<int> linked_steps{0};
  std::atomic<int> via_steps{0};
  auto linked = pool.Join(NoticedMember(dir.File("links/app.log"), linked_steps));
  EXPECT_EQ(pool.WatchedFolders(), 2u);  // the link's folder and its target's
  auto via = pool.Join(NoticedMember(dir.File("via/app.log"), via_steps));
  EXPECT_EQ(pool.WatchedFolders(), 2u);  // "via" is the target's folder itself
  AppendTo(target, "x\n");
  EXPECT_TRUE(Eventually([&] { return linked_steps.load() >= 1 && via_steps.load() >= 1; }));
  linked.Finish();
  via.Finish();
  EXPECT_EQ(pool.WatchedFolders(), 0u);
  // Where the caller has just looked, its word is taken instead of a look of the pool's own.
  for (const bool link : {true, false}) {
    SCOPED_TRACE(link);
    std::atomic<int> steps{0};
    TailMember told = NoticedMember(dir.File("links/app.log"), steps);
    told.link = link;
    auto member = pool.Join(std::move(told));
    EXPECT_EQ(pool.WatchedFolders(), link ? 2u : 1u);
    if (link) {
      AppendTo(target, "y\n");
      EXPECT_TRUE(Eventually([&] { return steps.load() >= 1; }));
    }
  }
}

TEST(TailPoolTest, AFolderThatCanNotBeWatchedIsPolledAndWatchedOnceItIsThere) {
  TailPool pool(2);
  if (!pool.Notifying()) GTEST_SKIP() << "no change notices here";
  testing::TempDir dir;
  const std::string folder = dir.File("later");
  std::atomic<int> steps{0};
  TailMember m;
  m.interval = 20ms;
  m.path = folder + "/a.log";
  m.step = [&] {
    steps.fetch_add(1);
    return StepOutcome::kCaughtUp;
  };
  auto member = pool.Join(std::move(m));
  EXPECT_EQ(pool.WatchedFolders(), 0u);
  ASSERT_TRUE(Eventually([&] { return steps.load() >= 3; }));  // polled all the same
  fs::create_directories(folder);
  ASSERT_TRUE(Eventually([&] { return pool.WatchedFolders() == 1; }));
  // Removed: the watch goes with it, and polling goes on.
  fs::remove_all(folder);
  ASSERT_TRUE(Eventually([&] { return pool.WatchedFolders() == 0; }));
  const int before = steps.load();
  ASSERT_TRUE(Eventually([&] { return steps.load() >= before + 3; }));
}

}  // namespace
}  // namespace mv::input::file
