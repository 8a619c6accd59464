// Throughput of the timestamp scanner over real log lines and over prose without timestamps,
// each against a plain memchr pass over the same bytes in the same run (the baseline of the
// ratio). Log lines are scanned the way the multi-line framer does it: one call per chunk of
// lines; the per-line variant shows the cost of many short calls.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/regexext/dateparse/dateparse.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// All Loghub samples, lines ended by "\n" as the framer hands them over.
const std::string& LogText() {
  static const std::string text = [] {
    std::string out;
    for (const char* name :
         {"Apache", "BGL", "HDFS", "HealthApp", "Linux", "OpenSSH", "Spark", "Zookeeper"}) {
      std::string raw = ReadFile(std::string(MV_LOGHUB_DIR) + "/" + name + "/" + name + "_2k.log");
      for (char c : raw) {
        if (c == '\r') c = '\n';
        if (c == '\n' && (out.empty() || out.back() == '\n')) continue;
        out += c;
      }
    }
    return out;
  }();
  return text;
}

// Licence texts: English prose with hardly any timestamp in it.
const std::string& ProseText() {
  static const std::string text = [] {
    std::string out;
    for (const char* name : {"GPL-3", "LGPL-3", "GFDL-1.3", "Apache-2.0", "Artistic", "MPL-2.0"}) {
      out += ReadFile(std::string("/usr/share/common-licenses/") + name);
    }
    return out;
  }();
  return text;
}

std::vector<std::string_view> Chunks(const std::string& text, size_t size) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = std::min(text.size(), start + size);
    size_t nl = text.find('\n', end);
    end = nl == std::string::npos ? text.size() : nl + 1;
    out.emplace_back(text.data() + start, end - start);
    start = end;
  }
  return out;
}

void Memchr(benchmark::State& state, const std::string& text) {
  if (text.empty()) state.SkipWithError("input text not found");
  for (auto _ : state) {
    size_t lines = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    while ((p = static_cast<const char*>(std::memchr(p, '\n', end - p))) != nullptr) {
      ++lines;
      ++p;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * text.size());
}

void Scan(benchmark::State& state, const std::string& text, size_t chunk) {
  if (text.empty()) state.SkipWithError("input text not found");
  std::vector<std::string_view> chunks = Chunks(text, chunk);
  size_t finds = 0;
  for (auto _ : state) {
    finds = 0;
    for (std::string_view c : chunks) finds += mv::dateparse::ParseAny(c).size();
    benchmark::DoNotOptimize(finds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * text.size());
  state.counters["finds"] = static_cast<double>(finds);
}

void BM_MemchrLogs(benchmark::State& s) { Memchr(s, LogText()); }
void BM_ParseAnyLogsChunks(benchmark::State& s) { Scan(s, LogText(), 64 * 1024); }
void BM_ParseAnyLogsLines(benchmark::State& s) { Scan(s, LogText(), 1); }
void BM_MemchrProse(benchmark::State& s) { Memchr(s, ProseText()); }
void BM_ParseAnyProse(benchmark::State& s) { Scan(s, ProseText(), 64 * 1024); }

BENCHMARK(BM_MemchrLogs);
BENCHMARK(BM_ParseAnyLogsChunks);
BENCHMARK(BM_ParseAnyLogsLines);
BENCHMARK(BM_MemchrProse);
BENCHMARK(BM_ParseAnyProse);

}  // namespace
