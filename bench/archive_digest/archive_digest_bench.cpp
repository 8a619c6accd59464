// Raw-log archive throughput: Loghub lines through `Digest` from 4 tailer threads into a memory
// buffer, against the same lines over a bare rendezvous channel to one reader that appends them
// to a string, measured in the same run. The archive adds a JSON record per line and a locked
// buffer write on the one recorder thread; the goal is at least half the bare hand-over's rate.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/task/chan.h"
#include "internal/input/digest/archive/archive.h"
#include "pkg/log/log.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 4;
constexpr size_t kLinesPerThread = 100000;
// Large enough that the memory bound (4 times this) never drops a record of the run: the figure
// is the cost of digesting, not of dropping.
constexpr int64_t kFlushSize = 64 << 20;

class Discard : public mv::input::digest::archive::ObjectPutter {
 public:
  mv::base::Status Put(const std::string&, std::string_view body) override {
    bytes += body.size();
    return mv::base::Ok();
  }
  std::atomic<size_t> bytes{0};
};

std::vector<std::string> LoadLines() {
  std::vector<std::string> lines;
  std::error_code ec;
  for (const auto& d : fs::directory_iterator(fs::path(MV_LOGHUB_DIR), ec)) {
    const fs::path file = d.path() / (d.path().filename().string() + "_2k.log");
    std::ifstream in(file);
    for (std::string l; std::getline(in, l);) {
      l.push_back('\n');
      lines.push_back(std::move(l));
    }
  }
  return lines;
}

template <typename F>
double LinesPerSecond(const std::vector<std::string>& lines, F&& per_thread) {
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = 0; i < kLinesPerThread; ++i) {
        per_thread(t, lines[(i * kThreads + t) % lines.size()]);
      }
    });
  }
  for (auto& th : threads) th.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return kThreads * kLinesPerThread / secs;
}

double Bare(const std::vector<std::string>& lines) {
  mv::base::Chan<std::string> ch(0);
  const mv::base::ContextPtr ctx = mv::base::Background();
  std::string sink;
  std::thread reader([&] {
    while (auto v = ch.Recv(ctx)) sink += *v;
  });
  const double rate =
      LinesPerSecond(lines, [&](int, const std::string& l) { (void)ch.Send(ctx, std::string(l)); });
  ch.Close();
  reader.join();
  return rate;
}

double Archive(const std::vector<std::string>& lines, int64_t* dropped) {
  auto putter = std::make_shared<Discard>();
  auto f = mv::input::digest::archive::NewFactory("s3", "key", "secret", "", "bucket", "us-east-1",
                                                  "", "host", "tag", "", kFlushSize,
                                                  {.clock = nullptr, .putter = putter});
  if (!f) {
    std::fprintf(stderr, "archive: %s\n", f.error().message().c_str());
    std::exit(1);
  }
  std::vector<std::unique_ptr<mv::types::Digester>> digesters;
  for (int t = 0; t < kThreads; ++t) {
    mv::records::SourceDef s;
    s.Tag = "tag";
    s.Host = "host";
    s.Type = "File";
    s.Path = "/var/log/source-";
    s.Path.append(std::to_string(t)).append(".log");
    digesters.push_back(std::move(*(*f)->Create("wf", s)));
  }
  const double rate = LinesPerSecond(lines, [&](int t, const std::string& l) {
    mv::ilog::Message m;
    m.ID = "id";
    m.Data = mv::ilog::MakeBytes(l);
    digesters[t]->Digest(m);
  });
  (void)(*f)->Stop();
  *dropped = (*f)->drops().over_bound;
  return rate;
}

}  // namespace

int main() {
  mv::log::SetLevelWithName("error");
  const std::vector<std::string> lines = LoadLines();
  if (lines.empty()) {
    std::printf("SKIP: no Loghub samples under %s\n", MV_LOGHUB_DIR);
    return 0;
  }
  // Warm-up, then alternate so that both see the same machine load.
  (void)Bare(lines);
  double bare = 0, archive = 0;
  int64_t dropped = 0;
  constexpr int kRounds = 3;
  for (int r = 0; r < kRounds; ++r) {
    bare += Bare(lines) / kRounds;
    int64_t d = 0;
    archive += Archive(lines, &d) / kRounds;
    dropped += d;
  }
  std::printf("lines: %zu distinct, %d threads x %zu\n", lines.size(), kThreads, kLinesPerThread);
  std::printf("bare rendezvous:  %.0f lines/s\n", bare);
  std::printf("archive Digest:   %.0f lines/s (records dropped at the memory bound: %lld)\n",
              archive, static_cast<long long>(dropped));
  std::printf("ratio archive/bare: %.2f (goal >= 0.5)\n", archive / bare);
  return 0;
}
