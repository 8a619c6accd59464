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

DefaultStatPipe::~DefaultStatPipe() { Stop(); }

void DefaultStatPipe::AddProcessor(std::shared_ptr<ptypes::StatProcessor> processor) {
  std::lock_guard lock(processor_mu_);
  log::Debug("New processor %s is added to stat pipe %s", processor->Name(), name_);
  processors_.push_back(processor);
  if (IsRunning()) processor->Start();
}

void DefaultStatPipe::AddDependent(std::shared_ptr<ptypes::Pipe> pipe) {
  dependents_.push_back(std::move(pipe));
}

void DefaultStatPipe::Start() {
  std::lock_guard life(lifecycle_mu_);
  {
    // With the running flag, so that a processor added meanwhile is started
    // exactly once: here or by AddProcessor.
    std::lock_guard lock(processor_mu_);
    int32_t expected = 0;
    if (!is_running_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return;
    for (const auto& d : dependents_) d->Start();
    for (const auto& p : processors_) p->Start();
  }
  base::TimerService* timers = &StatPipeTimers();
  if (&clock_ != &base::RealClock()) {
    if (own_timers_ == nullptr) {
      own_timers_ = std::make_unique<base::TimerService>(clock_, 1, "stat-pipe", 1);
    }
    timers = own_timers_.get();
  }
  log::Debug("%s started running", name_);
  passes_timer_ = timers->SchedulePeriodic(interval_, [this] { Pass(); });
}

void DefaultStatPipe::Pass() {
  std::lock_guard lock(processor_mu_);
  const ptypes::StatValues snapshot = input_ ? input_->Peek() : ptypes::StatValues{};
  ptypes::StatValues result;
  for (const auto& p : processors_) {
    // Every processor sees the same snapshot; a later one's value wins.
    for (auto& [name, value] : p->Process(snapshot)) result.insert_or_assign(name, value);
  }
  if (output_) output_->EnqueueAll(result);
  passes_.fetch_add(1, std::memory_order_release);
}

void DefaultStatPipe::Stop() {
  std::lock_guard life(lifecycle_mu_);
  int32_t expected = 1;
  if (!is_running_.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) return;
  log::Debug("%s stopping", name_);
  // A pass in progress finishes first.
  passes_timer_.Cancel();
  if (pass_at_stop_) Pass();
  for (const auto& d : dependents_) d->Stop();
  {
    std::lock_guard lock(processor_mu_);
    for (const auto& p : processors_) p->Stop();
  }
  log::Debug("%s stopped", name_);
}

}  // namespace mv::pipeline
