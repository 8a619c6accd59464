// The stat pipe: at a fixed interval takes one snapshot of named stats from
// an input collector, runs every stat processor on it and puts the merged
// results into an output collector.
//
// The pipe builder makes every stat pipe (threshold checks, all-metrics
// anomalies, registry snapshots, ratio and aggregate rules); the log pipe that
// carries a stat pipe as a dependent starts and stops it. A running pipe's
// passes are a periodic schedule of the stat pipes' own small timer service
// (`StatPipeTimers`; a service of its own when the pipe runs on another clock
// than the real one, as tests do), so stat pipes add no threads however many
// there are. So a pass must not wait: a threshold check hands its alerts on
// only where there is room and keeps the others for its own next pass, so a
// slow alert path delays the checks of its workflow only. The first pass
// comes one interval after `Start`, and passes of one pipe never overlap. A pipe whose input holds
// counts of the interval so far (a ratio rule's) may pass once more at `Stop`, so that the last
// partial interval is reported too.
//
// Thread-safety: `AddProcessor`, `Start` and `Stop` are safe from any task;
// the processor lock orders them against the passes, so `AddProcessor` and
// `Stop` wait for a pass in progress. `AddDependent` is called before `Start`
// only. Processors must not call back into their pipe from `Process`.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/task/clock.h"
#include "base/task/context.h"
#include "base/task/running_flag.h"
#include "base/task/timer_service.h"
#include "internal/pipeline/ptypes/ptypes.h"

namespace mv::pipeline {

// Workers that run the passes of every stat pipe of the process.
inline constexpr int kStatPipeWorkers = 2;
base::TimerService& StatPipeTimers();

class DefaultStatPipe final : public ptypes::StatPipe {
 public:
  // A null input reads as empty; a null output drops the results.
  DefaultStatPipe(std::string name, ptypes::Duration interval,
                  std::shared_ptr<ptypes::StatCollector> input,
                  std::shared_ptr<ptypes::StatCollector> output,
                  std::vector<std::shared_ptr<ptypes::StatProcessor>> processors = {},
                  base::Clock& clock = base::RealClock());
  ~DefaultStatPipe() override;
  DefaultStatPipe(const DefaultStatPipe&) = delete;
  DefaultStatPipe& operator=(const DefaultStatPipe&) = delete;

  std::string Name() const override { return name_; }
  ptypes::Duration Interval() const override { return interval_; }

  void AddProcessor(std::shared_ptr<ptypes::StatProcessor> processor) override;
  void AddDependent(std::shared_ptr<ptypes::Pipe> pipe);
  // Makes `Stop` run one more pass once the task has ended, before the dependents and processors
  // stop. Called before `Start` only.
  void PassAtStop() { pass_at_stop_ = true; }

  base::Status Start() override;
  base::Status Stop() override;

  bool IsRunning() const { return running_.On(); }
  // Passes completed since construction; lets tests wait without sleeping.
  uint64_t Passes() const { return passes_.load(std::memory_order_acquire); }
  // Tests: returns once no pass is due, queued or running; the next pass is armed by then, so a
  // clock moved on afterwards brings it about.
  void WaitIdle();

 private:
  void Pass();

  const std::string name_;
  std::vector<std::shared_ptr<ptypes::Pipe>> dependents_;
  std::mutex processor_mu_;
  std::vector<std::shared_ptr<ptypes::StatProcessor>> processors_;
  const ptypes::Duration interval_;
  std::shared_ptr<ptypes::StatCollector> input_;
  std::shared_ptr<ptypes::StatCollector> output_;
  base::RunningFlag running_;
  base::Clock& clock_;
  std::atomic<uint64_t> passes_{0};
  bool pass_at_stop_ = false;

  std::mutex lifecycle_mu_;
  // Made at the first `Start` when the clock is not the real one.
  std::unique_ptr<base::TimerService> own_timers_;
  base::TimerHandle passes_timer_;
};

}  // namespace mv::pipeline
