// Cost of the self-log upload: 4 threads log Loghub lines through the real logger, once with the
// no-op hooks and once with the uploader posting to the backend stand-in; a third mode deflates
// the same records on one thread as the baseline. Each mode runs in its own process so that the
// peak RSS is its own:
//   selflog_bench noop|uploader|deflate <lines>
// prints one line: mode, lines, CPU ns per line, lines posted, peak RSS in KiB.
#include <sys/resource.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "backend_stub/backend_stub.h"
#include "internal/admin/client.h"
#include "internal/admin/selflog_uploader.h"
#include "internal/runtime/runtime.h"
#include "pkg/log/log.h"
#include "records/features.h"

namespace {

using namespace mv;

class NullWriter : public log::Writer {
 public:
  void Write(std::string_view) override {}
};

std::vector<std::string> LoadLines() {
  std::vector<std::string> lines;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(MV_LOGHUB_DIR, ec)) {
    if (!e.is_regular_file() || e.path().extension() != ".log") continue;
    std::ifstream in(e.path());
    for (std::string l; std::getline(in, l);) {
      if (!l.empty()) lines.push_back(l);
    }
  }
  return lines;
}

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
         ru.ru_stime.tv_usec / 1e6;
}

long PeakRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

uint64_t CountRecords(const std::string& gz) {
  z_stream zs{};
  inflateInit2(&zs, 15 + 16);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  uint64_t n = 0;
  static thread_local char buf[1 << 16];
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    int rc = inflate(&zs, Z_NO_FLUSH);
    for (size_t i = 0; i < sizeof(buf) - zs.avail_out; ++i) n += buf[i] == '\n';
    if (rc != Z_OK) break;
  }
  inflateEnd(&zs);
  return n;
}

// The real API client, counting the records of every stream it is given to post.
class CountingClient : public runtime::NoopAdminClient {
 public:
  explicit CountingClient(std::shared_ptr<types::AdminClient> real) : real_(std::move(real)) {}
  base::Result<std::shared_ptr<const records::AgentSelfLogsBackend>> GetAgentLogConfiguration(
      const types::ContextPtr& ctx) override {
    return real_->GetAgentLogConfiguration(ctx);
  }
  base::Status PostSelfLogs(const types::ContextPtr& ctx,
                            const core::LogIngestRequest& req) override {
    auto st = real_->PostSelfLogs(ctx, req);
    if (st) posted += CountRecords(req.Content);
    return st;
  }
  std::string Name() const override { return real_->Name(); }
  base::Status Stop() override { return real_->Stop(); }
  std::atomic<uint64_t> posted{0};

 private:
  std::shared_ptr<types::AdminClient> real_;
};

void LogAll(const std::vector<std::string>& lines, uint64_t total) {
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t i = t; i < total; i += kThreads) log::Info(lines[i % lines.size()]);
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s noop|uploader|deflate <lines>\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const uint64_t total = std::strtoull(argv[2], nullptr, 10);
  std::vector<std::string> lines = LoadLines();
  if (lines.empty()) {
    std::fprintf(stderr, "no Loghub samples under %s\n", MV_LOGHUB_DIR);
    return 0;
  }
  log::SetWriterForTest(std::make_shared<NullWriter>());
  uint64_t posted = 0;
  double cpu0 = CpuSeconds();
  if (mode == "noop") {
    LogAll(lines, total);
  } else if (mode == "uploader") {
    backend_stub::BackendStub stub;
    stub.SetReply(
        "GET", "/v1/orgs/-/discovery/agent_log_ingest",
        {200, nlohmann::json::array({{{"type", "agent_log_ingest"},
                                      {"payload", R"({"enabled":true,"window":3600000000000})"}}})
                  .dump()});
    auto client = std::make_shared<CountingClient>(
        admin::NewClient(stub.URL(), "0123456789abcdef0123456789abcdef0123"));
    cpu0 = CpuSeconds();
    auto u = admin::NewSelfLogUploader(client, "Morv", "org-1");
    std::atomic<bool> done{false};
    // The stand-in keeps every request; forget them as they come so that its memory is not
    // counted as the uploader's.
    std::thread sweeper([&] {
      while (!done) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stub.ClearRequests();
      }
    });
    LogAll(lines, total);
    (void)u->Stop();
    done = true;
    sweeper.join();
    posted = client->posted;
  } else if (mode == "deflate") {
    // The same records, built and deflated on one thread into a 16 MiB stream that restarts.
    z_stream zs{};
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::vector<unsigned char> out(admin::kDefaultSelfLogByteLimit);
    size_t in_stream = 0;
    for (uint64_t i = 0; i < total; ++i) {
      records::ArchiveLogPayload rec{1704067200000,           "Morv", "host",  "", "",
                                     lines[i % lines.size()], "info", "v0.1.1"};
      std::string json = records::ToJSON(rec) + "\n";
      zs.next_in = reinterpret_cast<Bytef*>(json.data());
      zs.avail_in = static_cast<uInt>(json.size());
      do {
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        deflate(&zs, Z_NO_FLUSH);
      } while (zs.avail_in > 0);
      in_stream += json.size();
      if (in_stream >= admin::kDefaultSelfLogByteLimit) {
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        deflate(&zs, Z_FINISH);
        deflateReset(&zs);
        in_stream = 0;
      }
    }
    deflateEnd(&zs);
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  double cpu = CpuSeconds() - cpu0;
  std::printf("mode=%s lines=%llu cpu_ns_per_line=%.1f posted=%llu peak_rss_kib=%ld\n",
              mode.c_str(), static_cast<unsigned long long>(total), cpu * 1e9 / total,
              static_cast<unsigned long long>(posted), PeakRssKiB());
  return 0;
}
