// Recording rate of the statistic generators against the bare histogram, and the memory and
// threads a dimension histogram costs.
//
// Baselines in the same run: `RecordValue` straight into one histogram of the same layers
// (for the occurrence generator) and round robin into 100 such histograms (for the dimension
// generator over 100 values). Report the generator figures as ratios to these. Roll-ups run on a
// fake clock that never advances, so only recording is measured.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/task/clock.h"
#include "base/task/timer_service.h"
#include "internal/logprocessors/generators.h"
#include "internal/pipeline/ptypes/defs.h"
#include "pkg/metrics/histogram.h"

namespace {

using namespace std::chrono_literals;
namespace lp = mv::logprocessors;

class Discard : public mv::metrics::StatCollector {
 public:
  void EnqueueAll(const mv::metrics::StatValues& stats) override {
    benchmark::DoNotOptimize(stats.size());
  }
};

class NoHead : public mv::ptypes::LogPipeHead {
 public:
  void Add(mv::ilog::LogPtr) override {}
  void AddBatch(mv::ptypes::LogBatch&& logs) override { logs.clear(); }
};

struct Rig {
  mv::base::FakeClock clock;
  mv::base::TimerService timers{clock, 0, "gen-bench"};
  mv::metrics::HistogramTable table;
  std::shared_ptr<Discard> sc = std::make_shared<Discard>();
  NoHead head;
  lp::HistogramOptionList Opts() {
    return {mv::metrics::WithTimerService(timers), mv::metrics::WithPublisher(table)};
  }
  std::unique_ptr<mv::metrics::Histogram> Bare(const std::string& name) {
    auto r =
        mv::metrics::NewHistogram(name, lp::GeneratorLayerDefs(10s, 3h, {}, {}, true), sc, Opts());
    (void)r.histogram->Start();
    return std::move(r.histogram);
  }
};

mv::ilog::LogPtr MakeLog(std::string value) {
  auto log = std::make_shared<mv::ilog::Log>();
  log->SourceID = "group";
  log->RawData = mv::ilog::MakeBytes("GET /index.html 200");
  log->Fields["status"] = std::move(value);
  return log;
}

std::vector<mv::ilog::LogPtr> HundredLogs() {
  std::vector<mv::ilog::LogPtr> logs;
  for (int i = 0; i < 100; ++i) logs.push_back(MakeLog("v" + std::to_string(i)));
  return logs;
}

void BM_BareRecordValue(benchmark::State& state) {
  Rig rig;
  auto h = rig.Bare("G|errors");
  for (auto _ : state) h->RecordValue(1);
  state.SetItemsProcessed(state.iterations());
  (void)h->Stop();
}
BENCHMARK(BM_BareRecordValue);

void BM_OccurrenceGenerator(benchmark::State& state) {
  Rig rig;
  auto g = lp::NewOccurrenceStatGenerator("r", 10s, 3h, {}, "G|errors", {}, rig.sc, rig.Opts());
  (void)g->Start(rig.head);
  auto log = MakeLog("404");
  for (auto _ : state) benchmark::DoNotOptimize(g->Process(log));
  state.SetItemsProcessed(state.iterations());
  (void)g->Stop();
}
BENCHMARK(BM_OccurrenceGenerator);

void BM_BareRecordValue100(benchmark::State& state) {
  Rig rig;
  std::vector<std::unique_ptr<mv::metrics::Histogram>> hs;
  for (int i = 0; i < 100; ++i) hs.push_back(rig.Bare("G|errors_status_v" + std::to_string(i)));
  size_t i = 0;
  for (auto _ : state) {
    hs[i]->RecordValue(1);
    if (++i == hs.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  for (auto& h : hs) (void)h->Stop();
}
BENCHMARK(BM_BareRecordValue100);

void BM_DimensionGenerator100(benchmark::State& state) {
  Rig rig;
  mv::ptypes::DimensionCaptureDef def{"status", "G|errors_status", {}, {}, 100};
  auto g = lp::NewDimensionOccurrenceStatGenerator("r", 10s, 3h, def, rig.sc, rig.Opts());
  (void)g->Start(rig.head);
  auto logs = HundredLogs();
  for (const auto& l : logs) g->Process(l);  // every value has its histogram before timing
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(g->Process(logs[i]));
    if (++i == logs.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  (void)g->Stop();
}
BENCHMARK(BM_DimensionGenerator100);

int Threads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Heap and threads per dimension histogram: one generator given `n` distinct values (its limit
// raised to `n`), measured after each value got its histogram, at its first roll-up and after a
// full retention window of roll-ups on the shared timer service.
void BM_DimensionHistogramMemory(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Rig rig;
    std::vector<mv::ilog::LogPtr> logs;
    for (int i = 0; i < n; ++i) logs.push_back(MakeLog("v" + std::to_string(i)));
    const int threads_before = Threads();
    malloc_trim(0);
    const size_t before = mallinfo2().uordblks;
    mv::ptypes::DimensionCaptureDef def{"status", "G|errors_status", {}, {}, n};
    auto g = lp::NewDimensionOccurrenceStatGenerator("r", 10s, 10min, def, rig.sc, rig.Opts());
    (void)g->Start(rig.head);
    for (const auto& l : logs) g->Process(l);
    const size_t built = mallinfo2().uordblks;
    // A full upper-layer window: 60 roll-ups of 10 s, each value recorded once per interval.
    for (int t = 0; t < 60; ++t) {
      for (const auto& l : logs) g->Process(l);
      rig.clock.Advance(10s);
    }
    const size_t full = mallinfo2().uordblks;
    state.counters["bytes_per_hist_built"] = static_cast<double>(built - before) / n;
    state.counters["bytes_per_hist_full_window"] = static_cast<double>(full - before) / n;
    state.counters["threads_added"] = Threads() - threads_before;
    state.counters["schedules"] = static_cast<double>(rig.timers.ActiveCount());
    (void)g->Stop();
  }
}
BENCHMARK(BM_DimensionHistogramMemory)
    ->Arg(100)
    ->Arg(10000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
