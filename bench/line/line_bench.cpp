// Framing throughput over the Loghub samples, in chunks of 64 lines as the file tailer hands them
// over. The baseline is a memchr line split of the same bytes in the same run; compare the
// bytes_per_second of each case to it.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/task/clock.h"
#include "pkg/bufioext/regex_split.h"
#include "pkg/bufioext/scanner.h"
#include "pkg/line/buffered_separator.h"
#include "pkg/line/separator.h"
#include "pkg/regexext/dateparse/dateparse.h"

namespace {

namespace fs = std::filesystem;

// Each chunk holds 64 lines, the last perhaps fewer, and every line ends in a newline. `bytes` is
// the sum of the chunk sizes.
struct Corpus {
  std::vector<std::string> chunks;
  size_t bytes = 0;
};

// The static is filled on the first call and shared afterwards. Each benchmark gets here through
// Ready before its loop, so file reading is never timed.
const Corpus& Load() {
  static const Corpus corpus = [] {
    Corpus c;
    const char* const names[] = {"Apache", "BGL",     "HDFS",  "HealthApp",
                                 "Linux",  "OpenSSH", "Spark", "Zookeeper"};
    std::string chunk;
    // The count and the partial chunk carry over from one file to the next, so a chunk may span
    // two samples: 2000 lines fill 31 chunks and leave 16 lines to start the next.
    size_t in_chunk = 0;
    for (const char* name : names) {
      fs::path file = fs::path(MV_LOGHUB_DIR) / name / (std::string(name) + "_2k.log");
      // A file that can't be opened yields no lines and is passed over. Only when nothing at all
      // was read does Ready skip the benchmark.
      std::ifstream in(file, std::ios::binary);
      std::string line;
      while (std::getline(in, line)) {
        chunk += line;
        // getline strips the newline, so it is put back, even after a last line that had none.
        chunk += '\n';
        if (++in_chunk == 64) {
          // The size has to be taken before the move, which leaves `chunk` unspecified until
          // clear() empties it.
          c.bytes += chunk.size();
          c.chunks.push_back(std::move(chunk));
          chunk.clear();
          in_chunk = 0;
        }
      }
    }
    if (!chunk.empty()) {
      c.bytes += chunk.size();
      c.chunks.push_back(std::move(chunk));
    }
    return c;
  }();
  return corpus;
}

// On false the state is already marked as skipped, and the caller returns before its loop.
bool Ready(benchmark::State& state) {
  if (Load().bytes == 0) {
    state.SkipWithError("Loghub samples not found");
    return false;
  }
  return true;
}

void BM_MemchrLines(benchmark::State& state) {
  if (!Ready(state)) return;
  const Corpus& c = Load();
  for (auto _ : state) {
    size_t lines = 0;
    for (const std::string& chunk : c.chunks) {
      const char* p = chunk.data();
      const char* end = p + chunk.size();
      while (p < end) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
        if (nl == nullptr) break;
        benchmark::DoNotOptimize(std::string_view(p, nl - p));
        ++lines;
        p = nl + 1;
      }
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}
BENCHMARK(BM_MemchrLines);

// The same separator serves all passes. Flushing inside the loop counts the records still held at
// the end in the pass that fed them.
void RunSeparator(benchmark::State& state, mv::line::Separator& sep) {
  const Corpus& c = Load();
  for (auto _ : state) {
    size_t records = 0;
    for (const std::string& chunk : c.chunks) records += sep.Process(chunk).size();
    records += sep.Flush().size();
    benchmark::DoNotOptimize(records);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}

void BM_PlainSplitter(benchmark::State& state) {
  if (!Ready(state)) return;
  mv::line::NoOp sep;
  RunSeparator(state, sep);
}
BENCHMARK(BM_PlainSplitter);

void BM_BufferedPattern(benchmark::State& state) {
  if (!Ready(state)) return;
  // Declared before the separator that holds its address, so it is destroyed after it. Nothing
  // here advances it.
  mv::base::FakeClock clock;
  auto sep = mv::line::newBufferedSeparator("\\d", mv::line::kFlushInterval, mv::line::kMaxLine,
                                            false, {&clock, {}});
  RunSeparator(state, **sep);
}
BENCHMARK(BM_BufferedPattern);

void BM_BufferedAuto(benchmark::State& state) {
  if (!Ready(state)) return;
  mv::base::FakeClock clock;
  auto sep = mv::line::newBufferedSeparator("", mv::line::kFlushInterval, mv::line::kMaxLine, true,
                                            {&clock, {}});
  RunSeparator(state, **sep);
}
BENCHMARK(BM_BufferedAuto);

// The timestamp scan alone over the same bytes, to tell the framer's own cost in auto mode from
// the scanner's.
void BM_TimestampScanOnly(benchmark::State& state) {
  if (!Ready(state)) return;
  const Corpus& c = Load();
  for (auto _ : state) {
    size_t finds = 0;
    for (const std::string& chunk : c.chunks) finds += mv::dateparse::ParseAny(chunk).size();
    benchmark::DoNotOptimize(finds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}
BENCHMARK(BM_TimestampScanOnly);

void BM_StreamRegexSplit(benchmark::State& state) {
  if (!Ready(state)) return;
  const Corpus& c = Load();
  std::string all;
  for (const auto& chunk : c.chunks) all += chunk;
  // The pattern matches a newline only before a non-space character: in "a\n b\nc" the second
  // newline matches and the first does not. It is compiled once, outside the timing.
  auto split = mv::bufioext::SplitLinesByRegexFunc("\\n\\S");
  for (auto _ : state) {
    // Each pass reads the text to its end, so the next one needs a new reader and scanner.
    mv::bufioext::Scanner sc(mv::bufioext::StringReader(all, 32 * 1024));
    sc.Split(*split);
    size_t records = 0;
    while (sc.Scan()) ++records;
    // Scan returns false both at the end and on an error; Err tells them apart.
    if (sc.Err()) {
      state.SkipWithError(sc.Err()->message().c_str());
      return;
    }
    benchmark::DoNotOptimize(records);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}
BENCHMARK(BM_StreamRegexSplit);

}  // namespace
