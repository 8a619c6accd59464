// TailPool: the few threads that every file tailer of the process reads on.
//
// A tailer joins the pool with its step (one bounded piece of its poll: read, frame and hand on
// a few chunks) and the pool runs that step on one of its workers whenever the tailer's poll
// interval elapses on the tailer's clock, or the kernel tells that its file's folder changed. So
// hundreds of files cost a handful of threads instead of one each.
//
// Timing: every member is polled at its interval on its own clock, as a ticker would: the wake-up
// is re-armed when it fires, a wake-up that comes while the member's step runs makes the step run
// once more right after it, and missed ones are not made up. On the real clock the members of one
// interval share one wake-up (a new member's first poll comes within one interval of its join),
// so that a thousand files cost the clock one timer, not a thousand. The pool also watches, through
// one inotify instance, the folder of each member's path (and the folder of the file it names, when
// that is a symbolic link elsewhere); a change to a file in it whose name starts with the path's
// file name (the file itself, or where a rotation renamed it) wakes the member at once. Where there
// is no notice (a folder that can not be watched, a file system without them, a member that asks
// for none) the polling alone moves the member; a folder that could not be watched is tried again
// at each poll.
//
// Order and fairness: a member's step never runs on two workers at once, and steps of one member
// run in the order they were asked for. A step that says it has more to read is queued again
// behind the other members that are due, so that a busy file does not hold a worker while quiet
// ones wait.
//
// Workers at work: one worker runs the queued steps while it keeps up with them, and another
// takes the queue only while every step that runs has run for kHelpAfter or more. Steps are
// bounded pieces of work that take a millisecond or so, so one worker reads a backlog of many
// files in turn, at the CPU cost of reading them one after the other: workers that read at once
// share the memory's bandwidth and cost more CPU for the same lines. The others stand by for a
// step held up, by its pipes' back-pressure or a slow file system.
//
// Back-pressure: a step hands its records on itself, and when the source's pipes are full it
// waits there, holding its worker. While every worker is held so, the other members wait too.
// `Leave` with a bounded wait lets the owner stop its ingester under such a step.
//
// Thread-locals: a worker runs one step at a time; a step sets what it needs (the delivery
// ticket) around its own work. The blocks a worker keeps for the next lines go back once it has
// nothing left to run.
//
// `Default()` is the process-wide pool, on half as many workers as there are cores (at least 2, at
// most kMaxTailWorkers), never destroyed. Members may join and leave while the pool runs; a pool
// is destroyed only once every member left. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/task/clock.h"
#include "base/task/thread.h"

namespace mv::input::file {

inline constexpr int kMinTailWorkers = 2;
inline constexpr int kMaxTailWorkers = 4;
// How long every running step must have run before another worker takes queued steps.
inline constexpr std::chrono::milliseconds kHelpAfter{20};

// The workers of the process-wide pool: half the cores (rounded up), within [kMinTailWorkers,
// kMaxTailWorkers].
//
// A step's work is mostly moving bytes (the kernel's copy out of the page cache, cutting, copying
// each line once), so workers beyond a few share the memory's bandwidth rather than add to it:
// with 16 files of 50 MB waiting on 8 cores, 4 workers read them in little more time than 8, while 8
// reading at once spend more CPU on the same lines, and each worker holds its own blocks and
// allocator cache. An agent also shares its host with what it watches.
int DefaultTailWorkers();
// The workers for `cores` cores.
int TailWorkersFor(int cores);

// What a step tells the pool.
enum class StepOutcome {
  kCaughtUp,  // nothing more to read until the next wake-up
  kMore,      // more is waiting: queue the member again behind the others
};

struct TailMember {
  // Where the interval is measured; null: the real clock.
  base::Clock* clock = nullptr;
  std::chrono::nanoseconds interval{std::chrono::seconds(1)};
  // The followed path, whose folder is watched; empty: polling only.
  std::string path;
  // Wake on the kernel's change notices too.
  bool notices = true;
  // Whether the path is a symbolic link, where the caller has just looked; none: `Join` looks.
  std::optional<bool> link;
  std::function<StepOutcome()> step;
};

class TailPool {
 public:
  class Membership;

  // `workers` (at least 1) threads; `notices` false: polling only.
  explicit TailPool(int workers = DefaultTailWorkers(), bool notices = true,
                    std::string name = "file-tail");
  ~TailPool();
  TailPool(const TailPool&) = delete;
  TailPool& operator=(const TailPool&) = delete;

  static TailPool& Default();

  // The first step runs one interval from now, or at a change notice before that.
  [[nodiscard]] Membership Join(TailMember member);

  int Workers() const { return static_cast<int>(workers_.size()); }
  // True when change notices work (an inotify instance could be made).
  bool Notifying() const { return notify_fd_ >= 0; }
  // Folders watched right now.
  size_t WatchedFolders() const;

  // A member's place in the pool. Destroying it leaves and waits for a running step.
  class Membership {
   public:
    Membership() = default;
    Membership(Membership&& other) noexcept;
    Membership& operator=(Membership&& other) noexcept;
    ~Membership();

    // No step starts from now on. Waits at most `wait` for a step that runs; true when none runs
    // any more (also from inside the step itself, which is then not waited for).
    bool Leave(std::chrono::nanoseconds wait);
    // Leaves, and waits as long as a running step takes. Idempotent.
    void Finish();
    // True while it is a member (joined and not left).
    bool joined() const { return pool_ != nullptr && !left_; }

   private:
    friend class TailPool;
    Membership(TailPool* pool, uint64_t id) : pool_(pool), id_(id) {}
    TailPool* pool_ = nullptr;
    uint64_t id_ = 0;
    bool left_ = false;
  };

 private:
  enum class State { kIdle, kQueued, kRunning };
  struct Entry {
    uint64_t id = 0;
    TailMember member;
    base::Clock* clock = nullptr;
    State state = State::kIdle;
    bool again = false;  // woken while its step ran
    bool left = false;
    base::TimerId timer = 0;
    // The folders to watch and the file name it follows in each (the path's, and the one a
    // symbolic link points at).
    struct Want {
      std::string dir;
      std::string name;
      int wd = -1;  // -1: not watched (yet)
    };
    std::vector<Want> wants;
    std::thread::id runner;
  };
  // The members on the real clock that share an interval.
  struct Group {
    base::TimerId timer = 0;
    std::vector<uint64_t> ids;
  };
  using Want = Entry::Want;
  struct Folder {
    std::vector<std::string> dirs;  // the folder names that gave this watch
    // Members by the file name they follow in the folder.
    std::map<std::string, std::vector<uint64_t>, std::less<>> names;
  };

  void Due(uint64_t id, base::SteadyTime when);
  void GroupDue(std::chrono::nanoseconds interval, base::SteadyTime when);
  void ArmGroup(Group& g, std::chrono::nanoseconds interval, base::SteadyTime when);
  void Arm(Entry& e, base::SteadyTime when);
  // Queues the member to run (or to run once more after its running step); true when it was
  // queued. `notify` false: the caller tells the workers.
  bool Wake(const std::shared_ptr<Entry>& e, bool notify = true);
  // Worker `self` of `workers_`.
  void Worker(size_t self);
  // When a worker may take a queued step: at once while no step runs, else once every running
  // step has run for kHelpAfter. Under `mu_`.
  std::chrono::steady_clock::time_point HelpFrom() const;
  void Notifier();
  // Watches what the member wants that is not watched yet. Under `mu_`.
  void Watch(Entry& e);
  void Unwatch(Entry& e);
  bool Leave(uint64_t id, std::chrono::nanoseconds wait, bool unbounded);

  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::unordered_map<uint64_t, std::shared_ptr<Entry>> entries_;
  std::deque<std::shared_ptr<Entry>> ready_;
  // Per worker, when its running step started; none while it runs none.
  std::vector<std::optional<std::chrono::steady_clock::time_point>> running_since_;
  uint64_t next_id_ = 1;
  bool stopping_ = false;
  int notify_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd that ends the notifier
  std::map<std::chrono::nanoseconds, Group> groups_;
  std::unordered_map<int, Folder> folders_;
  std::unordered_map<std::string, int> folder_wd_;
  std::vector<base::NamedThread> workers_;
  base::NamedThread notifier_;
};

}  // namespace mv::input::file
