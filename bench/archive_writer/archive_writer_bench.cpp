// Archive buffer throughput: Loghub lines wrapped in archive records go through the shared
// compressed writer's `Write` from 1 and 4 threads, cut every 16 MiB as the archive reporter
// would, against one bare zlib deflate stream (same level, gzip wrapper) over the same bytes fed
// in 64 KiB chunks, measured in the same run. The goal is at least 0.8 of the bare stream's rate
// on one thread; with more threads the one lock serialises compression, so the rate stays flat.
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/output/sync_compress_writer.h"
#include "records/features.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kRecords = 400000;

std::vector<std::string> LoadRecords() {
  std::vector<std::string> raw;
  std::error_code ec;
  for (const auto& d : fs::directory_iterator(fs::path(MV_LOGHUB_DIR), ec)) {
    const fs::path file = d.path() / (d.path().filename().string() + "_2k.log");
    std::ifstream in(file);
    for (std::string l; std::getline(in, l);) raw.push_back(std::move(l));
  }
  std::vector<std::string> records;
  if (raw.empty()) return records;
  records.reserve(kRecords);
  for (size_t i = 0; i < kRecords; ++i) {
    mv::records::ArchiveLogPayload p;
    p.Timestamp = 1'765'000'000'000 + static_cast<int64_t>(i);
    p.Tag = "bench";
    p.Host = "host-1";
    p.SourceType = "file";
    p.Source = "/var/log/app.log";
    p.Raw = raw[i % raw.size()];
    p.Level = "info";
    p.AgentBuildVersion = "1.0.0";
    records.push_back(mv::records::ToJSON(p));
  }
  return records;
}

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One bare deflate stream over the records and their newlines.
double BareLinesPerSecond(const std::vector<std::string>& records, size_t* out_bytes) {
  std::string all;
  for (const auto& r : records) {
    all += r;
    all += '\n';
  }
  std::vector<unsigned char> out(1 << 20);
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  size_t produced = 0;
  const auto start = Clock::now();
  constexpr size_t kChunk = 64 << 10;
  for (size_t off = 0; off <= all.size(); off += kChunk) {
    const size_t n = std::min(kChunk, all.size() - off);
    const int flush = off + kChunk >= all.size() ? Z_FINISH : Z_NO_FLUSH;
    zs.next_in = reinterpret_cast<Bytef*>(all.data() + off);
    zs.avail_in = static_cast<uInt>(n);
    do {
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
      deflate(&zs, flush);
      produced += out.size() - zs.avail_out;
    } while (zs.avail_out == 0);
    if (flush == Z_FINISH) break;
  }
  const double secs = Seconds(start);
  deflateEnd(&zs);
  *out_bytes = produced;
  return static_cast<double>(records.size()) / secs;
}

double WriterLinesPerSecond(const std::vector<std::string>& records, int threads,
                            size_t* out_bytes) {
  auto w = mv::output::NewSyncCompressBinaryWriter(mv::output::kArchiveWriterInitSize, nullptr);
  std::atomic<size_t> produced{0};
  const auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (size_t i = static_cast<size_t>(t); i < records.size(); i += threads) {
        if (!w->Write(records[i])) std::abort();
        // The reporter's size check, done inline: a cut at the default limit.
        if (t == 0 && w->Len() >= mv::output::kArchiveWriterInitSize) {
          auto batch = w->GetDataAsObservationsAndReset();
          produced += batch->Groups[0]->Observations[0]->BinaryValue->size();
        }
      }
    });
  }
  for (auto& th : pool) th.join();
  auto batch = w->GetDataAsObservationsAndReset();
  const double secs = Seconds(start);
  produced += batch->Groups[0]->Observations[0]->BinaryValue->size();
  *out_bytes = produced;
  return static_cast<double>(records.size()) / secs;
}

}  // namespace

int main() {
  const std::vector<std::string> records = LoadRecords();
  if (records.empty()) {
    std::printf("no Loghub samples under %s: nothing measured\n", MV_LOGHUB_DIR);
    return 0;
  }
  size_t in_bytes = 0;
  for (const auto& r : records) in_bytes += r.size() + 1;
  std::printf("%zu archive records, %.1f MB uncompressed\n", records.size(), in_bytes / 1e6);

  // The machine is shared: the best of each over the rounds is the steadiest figure.
  double best_bare = 0, best_one = 0, best_four = 0;
  for (int round = 0; round < 5; ++round) {
    size_t bare_out = 0, one_out = 0, four_out = 0;
    const double bare = BareLinesPerSecond(records, &bare_out);
    const double one = WriterLinesPerSecond(records, 1, &one_out);
    const double four = WriterLinesPerSecond(records, 4, &four_out);
    std::printf(
        "round %d: bare deflate %.0f lines/s (%.1f MB out); writer 1 thread %.0f lines/s "
        "(%.2fx, %.1f MB out); writer 4 threads %.0f lines/s (%.2fx)\n",
        round, bare, bare_out / 1e6, one, one / bare, one_out / 1e6, four, four / bare);
    best_bare = std::max(best_bare, bare);
    best_one = std::max(best_one, one);
    best_four = std::max(best_four, four);
  }
  std::printf("best: bare %.0f lines/s; writer 1 thread %.2fx; 4 threads %.2fx\n", best_bare,
              best_one / best_bare, best_four / best_bare);
  return 0;
}
