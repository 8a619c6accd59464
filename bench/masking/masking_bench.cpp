// Masking throughput over the Loghub sample lines: the scanner variant, the
// regular-expression variant, and as the baseline a byte-class loop over the
// same bytes (one table lookup per byte), all in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "internal/cluster/preprocess.h"
#include "loghub_lines.h"

namespace {

const std::vector<std::string>& Lines() { return mv::bench::LoghubLines(); }

int64_t TotalBytes() {
  int64_t n = 0;
  for (const auto& l : Lines()) n += static_cast<int64_t>(l.size());
  return n;
}

void BM_ByteClassLoop(benchmark::State& state) {
  static bool table[256] = {};
  for (char c : std::string_view("}{><)(\"'|,;.:[]-0123456789 \t")) {
    table[static_cast<unsigned char>(c)] = true;
  }
  for (auto _ : state) {
    size_t hits = 0;
    for (const auto& l : Lines()) {
      for (char c : l) hits += table[static_cast<unsigned char>(c)];
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(state.iterations() * TotalBytes());
}
BENCHMARK(BM_ByteClassLoop);

void BM_PreprocessV1Ragel(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& l : Lines()) benchmark::DoNotOptimize(mv::cluster::PreprocessV1Ragel(l));
  }
  state.SetBytesProcessed(state.iterations() * TotalBytes());
}
BENCHMARK(BM_PreprocessV1Ragel);

void BM_PreprocessV1(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& l : Lines()) benchmark::DoNotOptimize(mv::cluster::PreprocessV1(l));
  }
  state.SetBytesProcessed(state.iterations() * TotalBytes());
}
BENCHMARK(BM_PreprocessV1);

// Long lines built to defeat per-position rescans: a scanner that looked
// ahead from every byte would be quadratic here. Bytes per second should stay
// in the range of the sample lines.
void BM_PreprocessV1RagelLongLine(benchmark::State& state) {
  static const std::string kShapes[] = {"a", "ab1 ", "x.ex", "select ", "C:\\a b "};
  const std::string& unit = kShapes[state.range(0)];
  std::string line;
  while (line.size() < (1 << 20)) line += unit;
  for (auto _ : state) benchmark::DoNotOptimize(mv::cluster::PreprocessV1Ragel(line));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
  state.SetLabel(unit);
}
BENCHMARK(BM_PreprocessV1RagelLongLine)->DenseRange(0, 4);

// Not a speed figure: how many sample lines the two variants mask differently.
void BM_VariantsDisagree(benchmark::State& state) {
  size_t differ = 0;
  for (auto _ : state) {
    differ = 0;
    for (const auto& l : Lines()) {
      differ += mv::cluster::PreprocessV1Ragel(l) != mv::cluster::PreprocessV1(l);
    }
  }
  state.counters["lines"] = static_cast<double>(Lines().size());
  state.counters["differ"] = static_cast<double>(differ);
}
BENCHMARK(BM_VariantsDisagree)->Iterations(1);

}  // namespace
