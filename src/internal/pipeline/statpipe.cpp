/*
 * Runs stat processors over periodic snapshots of an input collector. Start brings up dependents,
 * then processors, and schedules Pass on a timer service; Pass merges the processors' results into
 * the output collector, and Stop cancels the schedule before taking dependents and processors down
 * in that same order. lifecycle_mu_ serialises Start and Stop, while processor_mu_ guards the
 * processor list against passes. Where both are held, lifecycle_mu_ is taken first.
 */
#include "internal/pipeline/statpipe.h"

#include <optional>
#include <utility>

#include "pkg/log/log.h"

namespace mv::pipeline {

base::TimerService& StatPipeTimers() {
  // Never destroyed: pipes may be stopped while the process ends.
  static base::TimerService* timers =
      new base::TimerService(base::RealClock(), kStatPipeWorkers, "stat-pipe", 1);
  return *timers;
}

DefaultStatPipe::DefaultStatPipe(std::string name, ptypes::Duration interval,
                                 std::shared_ptr<ptypes::StatCollector> input,
                                 std::shared_ptr<ptypes::StatCollector> output,
                                 std::vector<std::shared_ptr<ptypes::StatProcessor>> processors,
                                 base::Clock& clock)
    : name_(std::move(name)),
      processors_(std::move(processors)),
      interval_(interval),
      input_(std::move(input)),
      output_(std::move(output)),
      clock_(clock) {}

// The scheduled callback holds a bare `this`, so the schedule has to be cancelled before the
// members go away.
DefaultStatPipe::~DefaultStatPipe() { (void)Stop(); }

void DefaultStatPipe::AddProcessor(std::shared_ptr<ptypes::StatProcessor> processor) {
  std::lock_guard lock(processor_mu_);
  log::Debug("New processor %s is added to stat pipe %s", processor->Name(), name_);
  processors_.push_back(processor);
  if (IsRunning()) (void)processor->Start();
}

void DefaultStatPipe::AddDependent(std::shared_ptr<ptypes::Pipe> pipe) {
  dependents_.push_back(std::move(pipe));
}

// A failed dependent or processor doesn't abort the start: the passes are scheduled anyway and the
// collected errors returned. A call on a running pipe does nothing and returns Ok.
base::Status DefaultStatPipe::Start() {
  std::lock_guard life(lifecycle_mu_);
  base::MultiError errs;
  {
    // With the running flag, so that a processor added meanwhile is started
    // exactly once: here or by AddProcessor.
    std::lock_guard lock(processor_mu_);
    if (!running_.TurnOn()) return base::Ok();
    for (const auto& d : dependents_) errs.Append(d->Start());
    for (const auto& p : processors_) errs.Append(p->Start());
  }
  base::TimerService* timers = &StatPipeTimers();
  // Clocks are compared by address, not by kind. The pipe's own service is kept over a Stop and
  // reused by the next Start.
  if (&clock_ != &base::RealClock()) {
    if (own_timers_ == nullptr) {
      own_timers_ = std::make_unique<base::TimerService>(clock_, 1, "stat-pipe", 1);
    }
    timers = own_timers_.get();
  }
  log::Debug("%s started running", name_);
  passes_timer_ = timers->SchedulePeriodic(interval_, [this] { Pass(); });
  return errs.ErrorOrNil();
}

void DefaultStatPipe::WaitIdle() {
  base::TimerService* timers = &StatPipeTimers();
  {
    // Held only to read the pointer, so that Start and Stop aren't blocked during the wait.
    std::lock_guard life(lifecycle_mu_);
    if (own_timers_ != nullptr) timers = own_timers_.get();
  }
  timers->WaitIdle();
}

void DefaultStatPipe::Pass() {
  std::lock_guard lock(processor_mu_);
  const ptypes::StatValues snapshot = input_ ? input_->Peek() : ptypes::StatValues{};
  ptypes::StatValues result;
  // If one processor returns {a: 1} and the next {a: 2, b: 3}, the output gets {a: 2, b: 3}.
  for (const auto& p : processors_) {
    // Every processor sees the same snapshot; a later one's value wins.
    for (auto& [name, value] : p->Process(snapshot)) result.insert_or_assign(name, value);
  }
  if (output_) output_->EnqueueAll(result);
  // Counted after the enqueue; the release pairs with the acquire in Passes, so whoever sees the
  // new count also sees this pass's effects.
  passes_.fetch_add(1, std::memory_order_release);
}

base::Status DefaultStatPipe::Stop() {
  std::lock_guard life(lifecycle_mu_);
  if (!running_.TurnOff()) return base::Ok();
  log::Debug("%s stopping", name_);
  // A pass in progress finishes first.
  passes_timer_.Cancel();
  // Runs on the stopping thread while the processors are still up. Pass locks processor_mu_
  // itself, so that lock must not be held here.
  if (pass_at_stop_) Pass();
  base::MultiError errs;
  for (const auto& d : dependents_) errs.Append(d->Stop());
  {
    std::lock_guard lock(processor_mu_);
    for (const auto& p : processors_) errs.Append(p->Stop());
  }
  log::Debug("%s stopped", name_);
  return errs.ErrorOrNil();
}

}  // namespace mv::pipeline
