/*
 * Decides for each log line whether it may pass, and counts the outcomes. The CPU-driven limiter
 * has no timer: it adjusts its drop rate inside `Allow`, on the caller's thread. The static
 * limiter's `Allow` only takes a number from an atomic counter, which a periodic timer sets back
 * to zero. `Start` and `Stop` do not switch the limiting or counting on and off; they publish and
 * withdraw the metrics and, for the CPU-driven limiter, subscribe to the CPU tracker.
 */
#include "internal/ratelimit/ratelimit.h"

#include <algorithm>
#include <random>
#include <utility>

#include "internal/runtime/cpu_tracker.h"
#include "pkg/log/log.h"
#include "pkg/metrics/registry.h"

namespace mv::ratelimit {
namespace {

// The CPU-driven limiter takes its clock from the same service, so one replaced service steers the
// time of both limiters.
base::TimerService& TimersOf(const Options& o) {
  return o.timers != nullptr ? *o.timers : base::TimerService::Default();
}

metrics::Registries& RegistriesOf(metrics::Registries* given) {
  return given != nullptr ? *given : metrics::ProcessRegistries();
}

class NoOpLimiter : public RateLimiter {
 public:
  explicit NoOpLimiter(std::string name) : name_(std::move(name)) {}
  bool Allow() override { return true; }
  std::string Name() const override { return name_; }
  base::Status Start() override { return base::Ok(); }
  base::Status Stop() override { return base::Ok(); }

 private:
  std::string name_;
};

// `name_` is declared before the counters and so is initialised before they use it as the first
// part of their labels; the order of these members matters. The name "pipe" gives the label
// "pipe-drop-rate-recorder.dropped".
class DefaultRecorder : public DropRateRecorder {
 public:
  DefaultRecorder(const std::string& name, metrics::Registries& registries)
      : name_(name + "-drop-rate-recorder"),
        registries_(registries),
        dropped_(metrics::BuildCounter({name_, "dropped"}).Build()),
        passed_(metrics::BuildCounter({name_, "passed"}).Build()) {}
  ~DefaultRecorder() override { (void)Stop(); }

  // Counts whether or not the recorder is running, since the running flag governs only the
  // publishing.
  void Add(bool passed) override { (passed ? passed_ : dropped_)->Add(1); }
  // The comparison keeps the unsigned difference from wrapping round. With 2 of 7 passed, it adds
  // 2 and 5.
  void AddMany(uint64_t passed, uint64_t offered) override {
    if (passed > 0) passed_->Add(static_cast<double>(passed));
    if (offered > passed) dropped_->Add(static_cast<double>(offered - passed));
  }
  double GetDropCount() const override { return dropped_->Get(); }
  double GetPassCount() const override { return passed_->Get(); }
  std::string Name() const override { return name_; }
  base::Status Start() override {
    if (!running_.TurnOn()) return base::Ok();
    (void)registries_.Register(metrics::kExpvarRegistry, {passed_, dropped_});
    return base::Ok();
  }
  // The counters are withdrawn but not reset, so a later `Start` publishes the totals reached so
  // far.
  base::Status Stop() override {
    if (!running_.TurnOff()) return base::Ok();
    registries_.UnRegister(metrics::kExpvarRegistry, {passed_, dropped_});
    return base::Ok();
  }

 private:
  const std::string name_;
  metrics::Registries& registries_;
  base::RunningFlag running_;
  std::shared_ptr<metrics::Counter> dropped_;
  std::shared_ptr<metrics::Counter> passed_;
};

class NoOpRecorder : public DropRateRecorder {
 public:
  void Add(bool) override {}
  void AddMany(uint64_t, uint64_t) override {}
  double GetDropCount() const override { return 0; }
  double GetPassCount() const override { return 0; }
  std::string Name() const override { return "noop-drop-rate-recorder"; }
  base::Status Start() override { return base::Ok(); }
  base::Status Stop() override { return base::Ok(); }
};

}  // namespace

// ---- CPU-driven limiter ---------------------------------------------------------------------

CPULimiter::CPULimiter(const std::string& name, Options options)
    : name_(name + "-cpu-RateLimiter"),
      opts_(std::move(options)),
      clock_(TimersOf(opts_).clock()),
      drop_rate_gauge_(metrics::BuildGauge({name_ + ".drop_rate"}).Build()) {
  // Empty functions are replaced here so that the rest of the class can call them unchecked; this
  // has to come before the soft limit is read below.
  if (!opts_.soft_cpu_limit) opts_.soft_cpu_limit = [] { return 0.0; };
  if (!opts_.cpu_percentage) opts_.cpu_percentage = [] { return runtime::CPUPercentage(); };
  if (!opts_.subscribe) opts_.subscribe = runtime::SubscribeSelfCPUTracker;
  if (!opts_.unsubscribe) opts_.unsubscribe = runtime::UnsubscribeSelfCPUTracker;
  rand_ = opts_.rand;
  if (!rand_) {
    auto seed = static_cast<uint64_t>(clock_.Now().time_since_epoch().count());
    // Held by a shared pointer so that copies of the function go on drawing from one generator
    // instead of each repeating the same sequence.
    auto gen = std::make_shared<std::mt19937_64>(seed);
    rand_ = [gen] { return static_cast<int32_t>((*gen)() % 100); };
  }
  // The conversion cuts the fraction off: 0.5 gives 50 and 0.255 gives 25. Any limit below 0.01
  // gives 0, which turns the evaluation off.
  cpu_threshold_ = static_cast<int32_t>(opts_.soft_cpu_limit() * 100);
}

CPULimiter::~CPULimiter() { (void)Stop(); }

base::Status CPULimiter::Start() {
  if (!running_.TurnOn()) return base::Ok();
  opts_.subscribe(name_);
  (void)RegistriesOf(opts_.registries).Register(metrics::kExpvarRegistry, {drop_rate_gauge_});
  log::Debug("%s started", name_);
  return base::Ok();
}

base::Status CPULimiter::Stop() {
  if (!running_.TurnOff()) return base::Ok();
  opts_.unsubscribe(name_);
  RegistriesOf(opts_.registries).UnRegister(metrics::kExpvarRegistry, {drop_rate_gauge_});
  log::Debug("%s stopped", name_);
  return base::Ok();
}

// The draw lies in 0 to 99, so at a drop rate of 25 the 75 values from 25 up pass. At rate 0 no
// number is drawn.
bool CPULimiter::Allow() {
  Refresh();
  if (drop_rate_ == 0) return true;
  return rand_() >= drop_rate_;
}

// Moves the drop rate by at most one step per call. With a threshold of 50, the readings 90, 80,
// 70 give 5, then a hold at 5, then 10.
void CPULimiter::Refresh() {
  if (cpu_threshold_ < 1) return;
  base::SteadyTime now = clock_.SteadyNow();
  // The time is that of the last change or hold, not of the last reading. An evaluation that does
  // neither leaves it alone, so the next call reads the CPU again.
  if (last_op_time_.has_value() && now - *last_op_time_ < kCPUEvaluationPeriod) return;
  // Cut to a whole number: 50.9 counts as 50 and is not above a threshold of 50.
  auto cpu = static_cast<int32_t>(opts_.cpu_percentage());
  if (cpu <= cpu_threshold_) {
    // The rate is a multiple of the step, so this keeps it from going below 0.
    if (drop_rate_ >= kDropRateStep) {
      drop_rate_ -= kDropRateStep;
      last_op_ = Op::kDecrease;
      last_op_time_ = now;
      drop_rate_gauge_->Set(drop_rate_);
      log::Trace(
          "%s - CPU usage %d is lower than threshold %d and last measurement %d. So "
          "decreasing drop rate to %d",
          name_, cpu, cpu_threshold_, last_cpu_, drop_rate_);
    }
  } else if (last_op_ == Op::kIncrease && last_cpu_ >= cpu) {
    // CPU use has not risen since the last increase, so the rate gets one more period to work.
    // Clearing the operation limits the hold to one evaluation: a next reading above the threshold
    // raises the rate again, even if it is lower still.
    last_op_ = Op::kNone;
    last_op_time_ = now;
    log::Trace(
        "%s - drop rate was incremented and cpu usage is dropping. current cpu usage: %d. "
        "last cpu usage: %d. So keeping same drop rate %d",
        name_, cpu, last_cpu_, drop_rate_);
  } else if (drop_rate_ < kMaxDropRate) {
    // Nineteen steps of 5 reach the maximum of 95 exactly, so the rate cannot jump past it.
    last_op_ = Op::kIncrease;
    last_op_time_ = now;
    drop_rate_ += kDropRateStep;
    drop_rate_gauge_->Set(drop_rate_);
    log::Trace("%s - CPU usage is higher than threshold. %d > %d. So increasing drop rate to %d",
               name_, cpu, cpu_threshold_, drop_rate_);
  } else {
    log::Trace(
        "%s is already dropping %d of logs but cpu usage is still higher than threshold. "
        "%d > %d",
        name_, drop_rate_, cpu, cpu_threshold_);
  }
  // Kept after every evaluation, including those that changed nothing, so the next comparison is
  // with the latest reading.
  last_cpu_ = cpu;
}

// ---- Static limiter -------------------------------------------------------------------------

StaticLimiter::StaticLimiter(const std::string& name, int32_t limit,
                             std::chrono::nanoseconds period, Options options)
    : name_(name + "-static-rate-limiter"),
      limit_(limit),
      period_(period > std::chrono::nanoseconds::zero() ? period : std::chrono::seconds(1)),
      total_pass_count_(metrics::BuildCounter({name_, "total_pass_count"}).Build()),
      total_drop_count_(metrics::BuildCounter({name_, "total_drop_count"}).Build()),
      registries_(RegistriesOf(options.registries)) {
  // The window turns from the moment the limiter exists, not from `Start`: a
  // limiter used without being started would otherwise never reset and drop
  // every line after its first `limit`.
  window_ = TimersOf(options).SchedulePeriodic(period_, [this] { EndPeriod(); });
}

StaticLimiter::~StaticLimiter() {
  (void)Stop();
  window_.Cancel();
}

// Each caller gets its own number within the period, so with a limit of 200 the 200th call passes
// and the 201st does not, however many threads call. Refused calls are counted too, since
// `EndPeriod` derives the drops from them.
bool StaticLimiter::Allow() {
  int64_t n = total_in_period_.fetch_add(1, std::memory_order_relaxed) + 1;
  return n <= limit_;
}

void StaticLimiter::EndPeriod() {
  // Reading and resetting in one step puts each concurrent call in either the old period or the
  // new one, and loses none.
  int64_t n = total_in_period_.exchange(0);
  // With 250 calls and a limit of 200, 200 passed and 50 were dropped. A negative limit is taken
  // as 0, or the pass count would go down.
  int64_t passed = std::min<int64_t>(n, std::max<int64_t>(limit_, 0));
  total_pass_count_->Add(static_cast<double>(passed));
  total_drop_count_->Add(static_cast<double>(n - passed));
}

base::Status StaticLimiter::Start() {
  if (!running_.TurnOn()) return base::Ok();
  (void)registries_.Register(metrics::kExpvarRegistry, {total_pass_count_, total_drop_count_});
  log::Debug("%s started", name_);
  return base::Ok();
}

// The window keeps turning after this, so a stopped limiter still limits and still adds to its
// totals.
base::Status StaticLimiter::Stop() {
  if (!running_.TurnOff()) return base::Ok();
  registries_.UnRegister(metrics::kExpvarRegistry, {total_pass_count_, total_drop_count_});
  log::Debug("%s stopped", name_);
  return base::Ok();
}

// ---- Factories ------------------------------------------------------------------------------

std::unique_ptr<RateLimiter> New(const std::string& name, int kind, int32_t limit,
                                 std::chrono::nanoseconds period, Options options) {
  // `limit` and `period` matter to the static limiter alone. An unknown kind is not an error but
  // means no limiting.
  switch (kind) {
    case kCPULimiter:
      return std::make_unique<CPULimiter>(name, std::move(options));
    case kStaticLimiter:
      return std::make_unique<StaticLimiter>(name, limit, period, std::move(options));
    default:
      return std::make_unique<NoOpLimiter>(name + "-noOp-RateLimiter");
  }
}

std::unique_ptr<DropRateRecorder> NewRecorder(const std::string& name,
                                              metrics::Registries* registries) {
  return std::make_unique<DefaultRecorder>(name, RegistriesOf(registries));
}

DropRateRecorder& NoOpDropRateRecorder() {
  // Never deleted, so the reference stays valid even for code that runs while the process is
  // shutting down.
  static NoOpRecorder* recorder = new NoOpRecorder();
  return *recorder;
}

}  // namespace mv::ratelimit
