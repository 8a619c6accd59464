// Cost of recording into one histogram and of one roll-up pass over a full layer.
//
// Baselines in the same run: a mutex-guarded running sum (the least a thread-safe recorder can
// do per value) and a copy-and-sort of a window of the same size (the least a quantile roll-up
// can do). Report the histogram figures as ratios to these.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "base/task/clock.h"
#include "base/task/timer_service.h"
#include "pkg/metrics/histogram.h"

namespace {

using mv::metrics::LayerDef;
using std::chrono::seconds;

class Discard : public mv::metrics::StatCollector {
 public:
  void EnqueueAll(const mv::metrics::StatValues& stats) override {
    benchmark::DoNotOptimize(stats.size());
  }
};

// A fake clock with callbacks run inside Advance, so roll-ups happen only when asked for.
struct Rig {
  mv::base::FakeClock clock;
  mv::base::TimerService timers{clock, 0, "histo-bench"};
  mv::metrics::HistogramTable table;
  std::unique_ptr<mv::metrics::Histogram> histogram;

  explicit Rig(std::vector<LayerDef> defs) {
    auto [h, st] = mv::metrics::NewHistogram(
        "prod|stat|web-1|file|/var/log/app.log|errors", std::move(defs),
        std::make_shared<Discard>(),
        {mv::metrics::WithTimerService(timers), mv::metrics::WithPublisher(table)});
    histogram = std::move(h);
    (void)histogram->Start();
  }
  ~Rig() { (void)histogram->Stop(); }
};

// The shape every rule's histogram has: raw counts, then one averaged value per 10 s kept 3 h
// and scored.
std::vector<LayerDef> RuleLayers(std::vector<mv::metrics::StatType> raw_stats) {
  LayerDef raw;
  raw.Retention = seconds(12);
  raw.EnabledStats = std::move(raw_stats);
  LayerDef up;
  up.Resolution = seconds(10);
  up.Retention = std::chrono::hours(3);
  up.EnabledStats = {"avg", "p95", "anomaly1", "anomaly2", "anomalymin"};
  return {raw, up};
}

void BM_BaselineLockedSum(benchmark::State& state) {
  static std::mutex mu;
  static double sum = 0;
  double v = 0;
  for (auto _ : state) {
    std::lock_guard lock(mu);
    sum += v;
    v += 1;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineLockedSum)->Threads(1)->Threads(4);

void BM_RecordValue(benchmark::State& state) {
  static Rig* rig = nullptr;
  if (state.thread_index() == 0) rig = new Rig(RuleLayers({"count", "sum"}));
  double v = 0;
  for (auto _ : state) {
    rig->histogram->RecordValue(v);
    v += 1;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete rig;
    rig = nullptr;
  }
}
BENCHMARK(BM_RecordValue)->Threads(1)->Threads(4);

// Layer 0 with a quantile stores every point: the dearer recording path.
void BM_RecordValueStoringPoints(benchmark::State& state) {
  Rig rig(RuleLayers({"count", "p95"}));
  double v = 0;
  int64_t n = 0;
  for (auto _ : state) {
    rig.histogram->RecordValue(v);
    v += 1;
    if (++n % 100000 == 0) {
      state.PauseTiming();
      rig.clock.Advance(seconds(10));  // keeps the window bounded, as the live ticks would
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordValueStoringPoints);

void BM_BaselineSortWindow(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> dist(0, 100);
  std::vector<double> window(n);
  for (double& v : window) v = dist(rng);
  std::vector<double> scratch;
  size_t oldest = 0;
  for (auto _ : state) {
    // Slide the window by one value, as a roll-up does, so that no two sorts see the same input
    // (a repeated identical sort trains the branch predictor and flatters the baseline).
    window[oldest] = dist(rng);
    oldest = (oldest + 1) % n;
    scratch.assign(window.begin(), window.end());
    std::sort(scratch.begin(), scratch.end());
    benchmark::DoNotOptimize(scratch.data());
  }
}
BENCHMARK(BM_BaselineSortWindow)->Arg(1080)->Arg(10000);

// One roll-up pass of a rule histogram whose 3 h layer is full (1080 points): retire the oldest,
// score the new value, recompute quantiles and stats, report both layers.
void BM_RollupFullLayer(benchmark::State& state) {
  Rig rig(RuleLayers({"count"}));
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> dist(0, 100);
  for (int i = 0; i < 1080; ++i) {
    rig.histogram->RecordValue(dist(rng));
    rig.clock.Advance(seconds(10));
  }
  // The one recorded value per pass costs tens of nanoseconds, far below the pass itself, so it
  // stays inside the timing rather than paying the dearer pause and resume.
  for (auto _ : state) {
    rig.histogram->RecordValue(dist(rng));
    rig.clock.Advance(seconds(10));
  }
}
BENCHMARK(BM_RollupFullLayer);

// A raw layer that stores points (for "p95") holding state.range(0) values of one interval.
void BM_RollupRawPoints(benchmark::State& state) {
  Rig rig(RuleLayers({"count", "p95", "stddev"}));
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> dist(0, 100);
  for (auto _ : state) {
    state.PauseTiming();
    for (int64_t i = 0; i < state.range(0); ++i) rig.histogram->RecordValue(dist(rng));
    state.ResumeTiming();
    rig.clock.Advance(seconds(10));
  }
}
BENCHMARK(BM_RollupRawPoints)->Arg(10000);

}  // namespace
