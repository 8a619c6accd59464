// Cost of the agent's text formatting and of log calls that the level filters out, each beside
// a baseline from the C library measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "base/json.h"
#include "base/sprintf.h"
#include "pkg/log/log.h"

namespace {

void BM_SnprintfBaseline(benchmark::State& state) {
  char buf[128];
  int i = 0;
  for (auto _ : state) {
    // The return value is the length the full text needs, even when the buffer is too small. It
    // serves as the string's length here, so the text has to fit in `buf`; this one is about 50
    // characters.
    int n = std::snprintf(buf, sizeof(buf), "source %s line %d took %.2f ms", "nginx|access", i++,
                          1.25);
    // Copying into a string charges the baseline for an owned result, not just for filling a stack
    // buffer.
    benchmark::DoNotOptimize(std::string(buf, static_cast<size_t>(n)));
  }
}
BENCHMARK(BM_SnprintfBaseline);

void BM_Sprintf(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        mv::base::Sprintf("source %s line %d took %.2f ms", "nginx|access", i++, 1.25));
  }
}
BENCHMARK(BM_Sprintf);

void BM_SnprintfShortestDouble(benchmark::State& state) {
  char buf[64];
  double v = 0.1;
  for (auto _ : state) {
    // 17 significant digits are enough to read any double back exactly, but 0.1 comes out as
    // 0.10000000000000001.
    int n = std::snprintf(buf, sizeof(buf), "%.17g", v);
    v += 1e-3;
    benchmark::DoNotOptimize(std::string(buf, static_cast<size_t>(n)));
  }
}
BENCHMARK(BM_SnprintfShortestDouble);

void BM_SprintfShortestDouble(benchmark::State& state) {
  double v = 0.1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(mv::base::Sprintf("%v", v));
    // Same start and step as the baseline, so both format the same sequence of values.
    v += 1e-3;
  }
}
BENCHMARK(BM_SprintfShortestDouble);

void BM_JsonQuote(benchmark::State& state) {
  // Mixes quotes, `&`, `<`, `>` and a two-byte UTF-8 character. Built before the loop, so its
  // construction is not timed.
  std::string text = "GET /index.html?a=1&b=<2> HTTP/1.1 \"Mozilla/5.0\" caf\xC3\xA9";
  for (auto _ : state) benchmark::DoNotOptimize(mv::base::JsonQuote(text));
}
BENCHMARK(BM_JsonQuote);

// A debug call while the level is info: one byte comparison, no formatting.
void BM_DebugFilteredOut(benchmark::State& state) {
  mv::log::SetLevelWithName("info");
  int i = 0;
  for (auto _ : state) {
    mv::log::Debug("record %d of %s", i++, "nginx|access");
    // The call leaves no result to hold on to, so this barrier makes the compiler assume memory is
    // read here.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DebugFilteredOut);

void BM_TraceOff(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    mv::log::Trace("chunk %q", i++);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_TraceOff);

class DiscardWriter : public mv::log::Writer {
 public:
  void Write(std::string_view line) override { benchmark::DoNotOptimize(line.data()); }
};

// Baseline for a written line: the same parts put together with the C library.
void BM_SnprintfLineBaseline(benchmark::State& state) {
  char buf[256];
  int i = 0;
  for (auto _ : state) {
    // Time, level and source position are constants, so the baseline pays for joining them but not
    // for reading a clock.
    int n = std::snprintf(buf, sizeof(buf), "%s\t%s\t%s:%d\trecord %d of %s\n",
                          "2024-05-01T12:00:00.123+0200", "INFO", "texts/texts_bench.cpp", 99, i++,
                          "nginx|access");
    benchmark::DoNotOptimize(std::string(buf, static_cast<size_t>(n)));
  }
}
BENCHMARK(BM_SnprintfLineBaseline);

void BM_InfoLineWritten(benchmark::State& state) {
  auto previous = mv::log::SetWriterForTest(std::make_shared<DiscardWriter>());
  mv::log::SetLevelWithName("info");
  int i = 0;
  for (auto _ : state) mv::log::Info("record %d of %s", i++, "nginx|access");
  // Puts the earlier writer back; otherwise later log lines would still go to the discarding one.
  mv::log::SetWriterForTest(previous);
}
BENCHMARK(BM_InfoLineWritten);

}  // namespace
