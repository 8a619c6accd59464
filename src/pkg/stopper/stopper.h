// The stop register: the ordered shutdown list of one agent instance.
//
// While an instance is assembled, every long-lived part is added here; when
// the instance ends, one `Stop` stops child registers first, then the
// blocking stoppers newest first (each in a task of its own, under a
// time-out), then the plain stoppers by descending priority, newest first
// among equal priorities. Every failure is gathered into one error; the
// sequence never stops early.
//
// Thread-safety: `Add`, `AddBlocking` and `AttachChild` may be called from
// several threads at once and while `Stop` runs (a stopper may add to its own
// register). The lock is held only while a list is read or appended to.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/lifecycle.h"
#include "base/task/clock.h"

namespace mv::stopper {

// What stops in the caller's task: any component.
using Stopper = base::Component;

// The signal a blocking stopper gives once it has stopped. Copies share one
// state; only the first `Signal` counts, later ones are kept out harmlessly
// (the register may have stopped waiting long before).
class Done {
 public:
  Done();
  void Signal() const;
  bool Signalled() const;

 private:
  friend class StopRegister;
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool timed_out = false;
    bool returned = false;  // the stop task is through and let go of its stopper
  };
  std::shared_ptr<State> state_;
};

// A part whose stop takes its own task and ends with a done signal.
class BlockingStopper {
 public:
  virtual ~BlockingStopper() = default;
  virtual std::string Name() const = 0;
  virtual void Stop(Done done) = 0;
};

inline constexpr int64_t kDefaultPriority = std::numeric_limits<int64_t>::max();

struct PrioritizedStopper {
  std::shared_ptr<Stopper> stopper;
  int64_t priority = kDefaultPriority;
};

// Applied to a stopper before it is added; `WithPriority` makes the only one.
using AddOption = std::function<void(PrioritizedStopper&)>;
AddOption WithPriority(int64_t priority);

class StopRegister {
 public:
  // `clock` times the wait for each blocking stopper; it must outlive every
  // `Stop` call.
  StopRegister(std::string name, std::chrono::nanoseconds timeout,
               base::Clock& clock = base::RealClock());
  StopRegister(const StopRegister&) = delete;
  StopRegister& operator=(const StopRegister&) = delete;

  const std::string& name() const { return name_; }
  std::chrono::nanoseconds timeout() const { return timeout_; }

  // The register shares ownership of what it stops, so that a part is alive
  // whenever its stop runs, however the rest of the instance is torn down.
  void Add(std::shared_ptr<Stopper> stopper, std::initializer_list<AddOption> options = {});
  void AddBlocking(std::shared_ptr<BlockingStopper> stopper);
  void AttachChild(std::shared_ptr<StopRegister> child);

  // Runs the whole sequence; may be called again, which runs it again.
  base::Status Stop();

 private:
  base::Status WaitStop(const std::shared_ptr<BlockingStopper>& stopper);

  const std::string name_;
  const std::chrono::nanoseconds timeout_;
  base::Clock& clock_;

  std::mutex mu_;
  std::vector<PrioritizedStopper> stoppers_;
  std::vector<std::shared_ptr<BlockingStopper>> blocking_stoppers_;
  std::vector<std::shared_ptr<StopRegister>> children_;
};

}  // namespace mv::stopper
