// Count-min sketch Add throughput against a hash-map counter of the same
// strings, and the sketch's resident memory when idle and after use.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/bloomfilter/count_min_sketch.h"

namespace {

std::vector<std::string> Signatures() {
  std::vector<std::string> out;
  for (int i = 0; i < 4096; ++i) out.push_back("sig-" + std::to_string(i * 7919) + "-/etc/passwd");
  return out;
}

double RssMiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) /
         (1024.0 * 1024.0);
}

// Registered first so that no earlier benchmark has left freed memory for
// the sketch to reuse. Resident memory: before, with an idle sketch, and after 4096 distinct
// strings were added (each touches 14 pages at most).
void BM_SketchResidentMemory(benchmark::State& state) {
  for (auto _ : state) {
    double before = RssMiB();
    auto sketch = mv::bloomfilter::NewCountMinSketch(1e-5, 1e-6);
    double idle = RssMiB();
    for (const auto& s : Signatures()) (*sketch)->Add(s);
    double used = RssMiB();
    state.counters["nominal_MiB"] = 271829.0 * 14 * 8 / (1024 * 1024);
    state.counters["idle_extra_MiB"] = idle - before;
    state.counters["after_4096_adds_extra_MiB"] = used - before;
  }
}
BENCHMARK(BM_SketchResidentMemory)->Iterations(1);

void BM_UnorderedMapCount(benchmark::State& state) {
  auto sigs = Signatures();
  std::unordered_map<std::string, uint64_t> counts;
  size_t i = 0;
  for (auto _ : state) {
    ++counts[sigs[i++ & 4095]];
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnorderedMapCount);

// The detector's parameters: width 271829, depth 14.
void BM_SketchAdd(benchmark::State& state) {
  auto sigs = Signatures();
  auto sketch = mv::bloomfilter::NewCountMinSketch(1e-5, 1e-6);
  size_t i = 0;
  for (auto _ : state) {
    (*sketch)->Add(sigs[i++ & 4095]);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SketchAdd);

void BM_SketchCount(benchmark::State& state) {
  auto sigs = Signatures();
  auto sketch = mv::bloomfilter::NewCountMinSketch(1e-5, 1e-6);
  for (const auto& s : sigs) (*sketch)->Add(s);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize((*sketch)->Count(sigs[i++ & 4095]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SketchCount);

}  // namespace
