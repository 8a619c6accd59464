#include "pkg/stopper/stopper.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "base/sprintf.h"
#include "pkg/log/log.h"

namespace mv::stopper {

Done::Done() : state_(std::make_shared<State>()) {}

void Done::Signal() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->done) return;
  state_->done = true;
  state_->cv.notify_all();
}

bool Done::Signalled() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->done;
}

AddOption WithPriority(int64_t priority) {
  return [priority](PrioritizedStopper& p) { p.priority = priority; };
}

StopRegister::StopRegister(std::string name, std::chrono::nanoseconds timeout, base::Clock& clock)
    : name_(std::move(name)), timeout_(timeout), clock_(clock) {}

void StopRegister::Add(std::shared_ptr<Stopper> stopper, std::initializer_list<AddOption> options) {
  if (!stopper) return;
  PrioritizedStopper p{std::move(stopper), kDefaultPriority};
  for (const auto& opt : options) opt(p);
  mv::log::Debug("Adding stopper %s with priority %v", p.stopper->Name(), p.priority);
  std::lock_guard<std::mutex> lock(mu_);
  stoppers_.push_back(std::move(p));
}

void StopRegister::AddBlocking(std::shared_ptr<BlockingStopper> stopper) {
  if (!stopper) return;
  std::lock_guard<std::mutex> lock(mu_);
  blocking_stoppers_.push_back(std::move(stopper));
}

void StopRegister::AttachChild(std::shared_ptr<StopRegister> child) {
  if (!child || child.get() == this) return;
  std::lock_guard<std::mutex> lock(mu_);
  children_.push_back(std::move(child));
}

base::Status StopRegister::Stop() {
  mv::log::Debug("%s sequence started", name_);
  base::MultiError errs;

  std::vector<std::shared_ptr<StopRegister>> children;
  {
    std::lock_guard<std::mutex> lock(mu_);
    children = children_;
  }
  for (const auto& child : children) errs.Append(child->Stop());

  std::vector<std::shared_ptr<BlockingStopper>> blocking;
  {
    std::lock_guard<std::mutex> lock(mu_);
    blocking = blocking_stoppers_;
  }
  for (auto it = blocking.rbegin(); it != blocking.rend(); ++it) errs.Append(WaitStop(*it));

  std::vector<PrioritizedStopper> plain;
  {
    std::lock_guard<std::mutex> lock(mu_);
    plain = stoppers_;
  }
  std::stable_sort(plain.begin(), plain.end(),
                   [](const PrioritizedStopper& a, const PrioritizedStopper& b) {
                     return a.priority < b.priority;
                   });
  for (auto it = plain.rbegin(); it != plain.rend(); ++it) {
    const std::string stopper_name = it->stopper->Name();
    mv::log::Debug("%s stopping %s.", name_, stopper_name);
    errs.Append(it->stopper->Stop());
    mv::log::Debug("%s stopped %s.", name_, stopper_name);
  }

  mv::log::Debug("%s sequence finished", name_);
  return errs.ErrorOrNil();
}

base::Status StopRegister::WaitStop(const std::shared_ptr<BlockingStopper>& stopper) {
  Done done;
  const std::string stopper_name = stopper->Name();
  mv::log::Debug("%s stopping %s.", name_, stopper_name);

  // The task holds its own reference to the stopper and to the signal, so a
  // stopper that misses the time-out stays alive until its Stop returns, and
  // its late signal lands in state that is still there. A stop in time is
  // waited for until the task let go of its reference too: the stopper may go
  // with it, and its destructor is part of the stop the caller waits for (the
  // caller may take away what it uses once this returns).
  std::thread([held = stopper, done]() mutable {
    held->Stop(done);
    held.reset();
    std::lock_guard<std::mutex> lock(done.state_->mu);
    done.state_->returned = true;
    done.state_->cv.notify_all();
  }).detach();

  std::shared_ptr<Done::State> state = done.state_;
  base::TimerId timer = clock_.AfterFunc(clock_.SteadyNow() + timeout_, [state] {
    std::lock_guard<std::mutex> lock(state->mu);
    state->timed_out = true;
    state->cv.notify_all();
  });

  bool signalled;
  {
    std::unique_lock<std::mutex> lock(state->mu);
    // Signalled but not yet returned by the time-out still counts as stopped.
    state->cv.wait(lock, [&] { return (state->done && state->returned) || state->timed_out; });
    signalled = state->done;
  }
  clock_.StopTimer(timer);

  if (signalled) {
    mv::log::Debug("%s stopped %s.", name_, stopper_name);
    return base::Ok();
  }
  return base::Fail(base::Sprintf("%s timed out after %v while waiting to stop %s", name_, timeout_,
                                  stopper_name));
}

}  // namespace mv::stopper
