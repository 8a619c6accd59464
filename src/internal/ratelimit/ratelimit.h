// Drop-rate limiters: whether a log line may enter a pipe, and the counts of
// what passed and what was dropped.
//
// The pipeline engine puts a limiter and a recorder in front of every cluster
// pipe. Three limiters share `RateLimiter`:
//  - the CPU-driven limiter drops a growing share of lines, chosen at random,
//    while the agent's own CPU use stays above its soft CPU limit, and drops
//    less again when it falls;
//  - the static limiter lets at most `limit` lines pass in each period;
//  - the no-op limiter lets everything pass.
// These are the only places where lines are dropped between an input and the
// processors.
//
// Thread-safety: the static limiter's `Allow` may be called from any number of
// threads; the CPU-driven limiter's `Allow` from one thread at a time (the
// pipe's feeder). `Start`/`Stop` of every limiter and recorder are safe from
// any thread and act only on a change of the running flag. Recorders are
// safe for concurrent use.
#pragma once

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/lifecycle.h"
#include "base/task/clock.h"
#include "base/task/running_flag.h"
#include "base/task/timer_service.h"
#include "pkg/metrics/counter.h"

namespace mv::metrics {
class Registries;
}  // namespace mv::metrics

namespace mv::ratelimit {

// Kinds accepted by `New`; any other value gives the no-op limiter.
inline constexpr int kCPULimiter = 1;
inline constexpr int kStaticLimiter = 3;

// CPU-driven limiter constants.
inline constexpr int32_t kDropRateStep = 5;
// Not 100: at the top about one line in twenty still passes.
inline constexpr int32_t kMaxDropRate = 95;
// The measuring interval of the self CPU tracker.
inline constexpr std::chrono::seconds kCPUEvaluationPeriod{3};

class RateLimiter : public virtual base::Startable {
 public:
  // True when the line may pass.
  virtual bool Allow() = 0;
};

class DropRateRecorder : public virtual base::Startable {
 public:
  // `passed`: whether the line passed.
  virtual void Add(bool passed) = 0;
  // Of `offered` lines, `passed` passed and the others were dropped: the counts of `Add` for each
  // line, told once for a whole batch. `passed` must not exceed `offered`.
  virtual void AddMany(uint64_t passed, uint64_t offered) {
    for (uint64_t i = 0; i < offered; ++i) Add(i < passed);
  }
  virtual double GetDropCount() const = 0;
  virtual double GetPassCount() const = 0;
};

// Where limiters find time, CPU figures and randomness. The defaults are the
// process-wide ones; tests replace them.
struct Options {
  // The static limiter's windows run here; its clock is the CPU-driven
  // limiter's clock too. Must outlive the limiter. Default: the shared service.
  base::TimerService* timers = nullptr;
  // The soft CPU limit as a fraction (0.5 is 50%), read when the limiter is
  // made. Default: 0. The pipeline builder gives the agent instance's.
  std::function<double()> soft_cpu_limit;
  // The agent's current CPU percentage. Default: the self CPU tracker's.
  std::function<double()> cpu_percentage;
  // Subscription to the CPU tracker while running. Default: the process-wide
  // tracker.
  std::function<void(const std::string&)> subscribe;
  std::function<void(const std::string&)> unsubscribe;
  // A uniform whole number in [0, 99]. Default: the limiter's own generator
  // seeded with the creation time.
  std::function<int32_t()> rand;
  // Where the limiter's counters or gauge are registered while it runs (which
  // outlive the limiter). Default: the process's. The pipeline builder gives
  // the agent instance's.
  metrics::Registries* registries = nullptr;
};

// Kind 1 gives the CPU-driven limiter named "<name>-cpu-RateLimiter", kind 3
// the static limiter "<name>-static-rate-limiter" of `limit` lines per
// `period` (a non-positive period is taken as 1 s), any other kind the no-op
// limiter "<name>-noOp-RateLimiter". Limiters are made stopped.
std::unique_ptr<RateLimiter> New(const std::string& name, int kind, int32_t limit,
                                 std::chrono::nanoseconds period, Options options = {});

// A recorder named "<name>-drop-rate-recorder" whose counters are published
// in the "expvar" registry of `registries` (the process's when null; they
// outlive the recorder) while it runs, as "<recorder name>.passed" and
// "<recorder name>.dropped".
std::unique_ptr<DropRateRecorder> NewRecorder(const std::string& name,
                                              metrics::Registries* registries = nullptr);

// The limiters behind `New`, public so that their state can be watched.

class CPULimiter : public RateLimiter {
 public:
  CPULimiter(const std::string& name, Options options);
  ~CPULimiter() override;
  bool Allow() override;
  std::string Name() const override { return name_; }
  base::Status Start() override;
  base::Status Stop() override;

  int32_t DropRate() const { return drop_rate_; }
  int32_t CPUThreshold() const { return cpu_threshold_; }

 private:
  enum class Op { kNone = 0, kIncrease = 1, kDecrease = 2 };
  void Refresh();

  const std::string name_;
  Options opts_;
  base::Clock& clock_;
  std::function<int32_t()> rand_;
  int32_t drop_rate_ = 0;
  std::shared_ptr<metrics::Gauge> drop_rate_gauge_;
  Op last_op_ = Op::kNone;
  // No time yet: the first call evaluates at once.
  std::optional<base::SteadyTime> last_op_time_;
  int32_t last_cpu_ = INT32_MAX;
  int32_t cpu_threshold_ = 0;
  base::RunningFlag running_;
};

class StaticLimiter : public RateLimiter {
 public:
  StaticLimiter(const std::string& name, int32_t limit, std::chrono::nanoseconds period,
                Options options);
  ~StaticLimiter() override;
  bool Allow() override;
  std::string Name() const override { return name_; }
  base::Status Start() override;
  base::Status Stop() override;

  double TotalPassCount() const { return total_pass_count_->Get(); }
  double TotalDropCount() const { return total_drop_count_->Get(); }

 private:
  void EndPeriod();

  const std::string name_;
  const int32_t limit_;
  std::atomic<int64_t> total_in_period_{0};
  const std::chrono::nanoseconds period_;
  std::shared_ptr<metrics::Counter> total_pass_count_;
  std::shared_ptr<metrics::Counter> total_drop_count_;
  metrics::Registries& registries_;
  base::RunningFlag running_;
  // Last: cancelled first on destruction, before what the window uses.
  base::TimerHandle window_;
};

// The shared recorder that counts nothing and reports 0 for both counts.
DropRateRecorder& NoOpDropRateRecorder();

}  // namespace mv::ratelimit
