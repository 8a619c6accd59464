// Container log stream throughput: the Loghub samples as an engine would send them (frames of
// 1 to 16 KiB, stdout and stderr mixed, read from the socket in 16 KiB pieces), from memory
// through the demultiplexer, the record scanner and one copy per record into a counting
// ingester. The baseline is a memchr line split of the same payload bytes in the same run;
// compare the bytes_per_second of each case to it. BM_FramesPlainLines does per record what the
// tailer does (a Message with the source id and a shared copy of the record); the NoCopy and Copy
// cases take the message, then the copy, away, to show where the time goes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "internal/ilog/message.h"
#include "internal/input/docker/stream.h"
#include "internal/types/interfaces.h"
#include "pkg/bufioext/regex_split.h"

namespace {

namespace fs = std::filesystem;

struct Corpus {
  std::string payload;  // the joined text
  std::string body;     // the same text in engine frames
};

const Corpus& Load() {
  static const Corpus corpus = [] {
    Corpus c;
    for (const char* name :
         {"Apache", "BGL", "HDFS", "HealthApp", "Linux", "OpenSSH", "Spark", "Zookeeper"}) {
      fs::path file = fs::path(MV_LOGHUB_DIR) / name / (std::string(name) + "_2k.log");
      std::ifstream in(file, std::ios::binary);
      c.payload.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::mt19937 gen(7);
    std::uniform_int_distribution<size_t> size(1024, 16384);
    for (size_t pos = 0; pos < c.payload.size();) {
      const size_t n = std::min(size(gen), c.payload.size() - pos);
      char header[8] = {static_cast<char>(1 + gen() % 2), 0, 0, 0};
      header[4] = static_cast<char>(n >> 24);
      header[5] = static_cast<char>(n >> 16);
      header[6] = static_cast<char>(n >> 8);
      header[7] = static_cast<char>(n);
      c.body.append(header, sizeof header);
      c.body.append(c.payload, pos, n);
      pos += n;
    }
    return c;
  }();
  return corpus;
}

bool Ready(benchmark::State& state) {
  if (Load().payload.empty()) {
    state.SkipWithError("Loghub samples not found");
    return false;
  }
  return true;
}

// What the pipeline side costs least: count messages and bytes.
class CountingIngester : public mv::types::Ingester {
 public:
  void Ingest(mv::ilog::Message msg) override {
    ++messages;
    bytes += msg.DataView().size();
  }
  std::string Name() const override { return "counting"; }
  mv::base::Status Stop() override { return mv::base::Ok(); }
  uint64_t messages = 0;
  uint64_t bytes = 0;
};

void BM_MemchrLines(benchmark::State& state) {
  if (!Ready(state)) return;
  const std::string& text = Load().payload;
  for (auto _ : state) {
    size_t lines = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
      if (nl == nullptr) break;
      benchmark::DoNotOptimize(std::string_view(p, nl - p));
      ++lines;
      p = nl + 1;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MemchrLines);

enum class Sink { kNone, kCopy, kMessage };

void RunStream(benchmark::State& state, mv::bufioext::SplitFunc split, Sink what = Sink::kMessage) {
  const Corpus& c = Load();
  CountingIngester ing;
  const std::string id = "t|stat|h|Docker|web-0123456789ab";
  mv::input::docker::StreamReader reader(std::move(split), [&](std::string_view rec, bool) {
    switch (what) {
      case Sink::kNone:
        ++ing.messages;
        ing.bytes += rec.size();
        break;
      case Sink::kCopy: {
        std::string copy(rec);
        benchmark::DoNotOptimize(copy.data());
        ++ing.messages;
        ing.bytes += copy.size();
        break;
      }
      case Sink::kMessage: {
        // What the tailer does per record.
        mv::ilog::Message msg;
        msg.ID = id;
        msg.Data = mv::ilog::MakeBytes(std::string(rec));
        ing.Ingest(std::move(msg));
        break;
      }
    }
    return mv::base::Ok();
  });
  constexpr size_t kRead = 16384;
  for (auto _ : state) {
    reader.Begin(false);
    for (size_t pos = 0; pos < c.body.size(); pos += kRead) {
      if (!reader.Feed(std::string_view(c.body).substr(pos, kRead))) {
        state.SkipWithError("stream failed");
        return;
      }
    }
    if (!reader.End(mv::base::Ok())) state.SkipWithError("stream end failed");
  }
  benchmark::DoNotOptimize(ing.bytes);
  state.counters["records"] = static_cast<double>(ing.messages) / state.iterations();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.payload.size()));
}

void BM_FramesPlainLines(benchmark::State& state) {
  if (!Ready(state)) return;
  RunStream(state, mv::input::docker::PlainLines);
}
BENCHMARK(BM_FramesPlainLines);

// The same without the message: the demultiplexer and scanner alone, then with the record copy.
void BM_FramesPlainLinesNoCopy(benchmark::State& state) {
  if (!Ready(state)) return;
  RunStream(state, mv::input::docker::PlainLines, Sink::kNone);
}
BENCHMARK(BM_FramesPlainLinesNoCopy);

void BM_FramesPlainLinesCopy(benchmark::State& state) {
  if (!Ready(state)) return;
  RunStream(state, mv::input::docker::PlainLines, Sink::kCopy);
}
BENCHMARK(BM_FramesPlainLinesCopy);

void BM_FramesLinePattern(benchmark::State& state) {
  if (!Ready(state)) return;
  auto split = mv::bufioext::SplitLinesByRegexFunc(R"(\n\S)");
  RunStream(state, *split);
}
BENCHMARK(BM_FramesLinePattern);

}  // namespace
