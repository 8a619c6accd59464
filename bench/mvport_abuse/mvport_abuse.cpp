// What hostile peers on loopback cost the collector port, in one process with the port's tailer:
//
//   tcp-line   one line of 6 MB `[{},{},...]` without this agent's identity, sent over TCP:
//              the process's peak resident memory before and after the tailer dealt with it.
//   http-idle  8 connections that send nothing and 8 that send a request's headers a line at a
//              time, then one real request: whether it is answered, and how fast.
//   tcp-flood  2000 connections that send nothing: threads, descriptors and resident memory
//              while they are open, and whether a sender's line still arrives.
//
// Usage: mvport_abuse [tcp-line|http-idle|tcp-flood]... (all when none is named). Figures depend
// on the machine; compare runs of two builds on the same machine.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/input/mvport/mvport_testing.h"
#include "internal/input/mvport/tailer.h"
#include "internal/runtime/runtime.h"
#include "pkg/log/log.h"

namespace {

using namespace mv;
using Clock = std::chrono::steady_clock;

constexpr const char* kConfigID = "11111111-2222-3333-4444-555555555555";
constexpr const char* kTag = "bench";

class CountingIngester : public types::Ingester {
 public:
  void Ingest(ilog::Message) override { count.fetch_add(1); }
  std::string Name() const override { return "counting"; }
  base::Status Stop() override { return base::Ok(); }
  std::atomic<int64_t> count{0};
};

// A value of /proc/self/status in kB ("VmHWM", "VmRSS") or as a count ("Threads").
long Status(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0)
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

long OpenFds() {
  long n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n - 2;
}

// Forgets the peak so far, so that the next VmHWM reading is the peak from now on.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

using input::mvport::testing::Dial;
using input::mvport::testing::WriteAll;

std::string ReadUntilClosed(int fd, std::chrono::milliseconds limit) {
  std::string got;
  input::mvport::testing::ReadUntilClosed(fd, limit, &got);
  return got;
}

// The instance the senders claim to belong to.
const runtime::EnvironmentPtr& Instance() {
  static const runtime::EnvironmentPtr env = [] {
    runtime::Config c;
    c.ConfigID = kConfigID;
    c.Tag = kTag;
    return runtime::NewEnvironment(c, nullptr, nullptr);
  }();
  return env;
}

std::unique_ptr<input::mvport::Tailer> Start(const std::string& protocol,
                                             std::shared_ptr<CountingIngester> ing) {
  records::SourceDef def;
  def.Type = std::string(records::kSourceMVPortCollector);
  def.Tag = kTag;
  def.Protocol = protocol;
  input::mvport::TailerOptions opts;
  opts.listen_host = "127.0.0.1";
  opts.env = Instance();
  auto t = input::mvport::NewTailer(def, std::move(ing), opts);
  if (!t || !(*t)->Start()) {
    std::fprintf(stderr, "the %s tailer did not start\n", protocol.c_str());
    std::exit(1);
  }
  return std::move(*t);
}

std::string OwnLine() {
  return std::string(R"([{"source_type":"File","source_name":"app","log_type":"metric","tag":")") +
         kTag + R"(","config_id":")" + kConfigID + R"(","timestamp":1,"metric_value":1}])" + "\n";
}

void TCPLine() {
  auto ing = std::make_shared<CountingIngester>();
  auto t = Start("tcp", ing);
  std::string line = "[{}";
  while (line.size() < 6'000'000) line += ",{}";
  line += "]\n";
  ResetPeak();
  const long before = Status("VmHWM");
  const auto start = Clock::now();
  const int fd = Dial(t->Port());
  WriteAll(fd, line);
  ::shutdown(fd, SHUT_WR);
  ReadUntilClosed(fd, std::chrono::seconds(60));
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  const long after = Status("VmHWM");
  std::printf(
      "tcp-line: %zu bytes, %zu records without identity: peak RSS %ld MB before, %ld MB "
      "after (+%ld MB), dealt with in %.2f s, %lld records ingested\n",
      line.size(), (line.size() - 2) / 3, before / 1024, after / 1024, (after - before) / 1024,
      secs, static_cast<long long>(ing->count.load()));
  (void)t->Stop();
}

void HTTPIdle() {
  auto ing = std::make_shared<CountingIngester>();
  auto t = Start("http", ing);
  std::vector<int> peers;
  for (int i = 0; i < 16; ++i) {
    const int fd = Dial(t->Port());
    if (i >= 8) WriteAll(fd, "POST /v0/collect HTTP/1.1\r\nHost: x\r\n");
    peers.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the server take them all
  const std::string body = OwnLine().substr(0, OwnLine().size() - 1);
  const std::string req = std::string("POST /v0/collect HTTP/1.1\r\nHost: x\r\nX-MV-Config-Id: ") +
                          kConfigID + "\r\nX-MV-Tag: " + kTag +
                          "\r\nContent-Type: application/json\r\nConnection: close\r\n"
                          "Content-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  const auto start = Clock::now();
  const int fd = Dial(t->Port());
  WriteAll(fd, req);
  const std::string answer = ReadUntilClosed(fd, std::chrono::seconds(20));
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  const bool ok = answer.rfind("HTTP/1.1 200", 0) == 0;
  std::printf("http-idle: 8 idle and 8 slow connections: a real request %s after %.3f s (%s)\n",
              ok ? "answered 200" : "NOT answered", secs,
              answer.empty() ? "no bytes" : answer.substr(0, answer.find('\r')).c_str());
  for (int p : peers) ::close(p);
  (void)t->Stop();
}

void TCPFlood() {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  auto ing = std::make_shared<CountingIngester>();
  auto t = Start("tcp", ing);
  const long threads0 = Status("Threads"), fds0 = OpenFds(), rss0 = Status("VmRSS");
  std::vector<int> peers;
  for (int i = 0; i < 2000; ++i) {
    const int fd = Dial(t->Port());
    if (fd >= 0) peers.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the server take them all
  const long threads1 = Status("Threads"), fds1 = OpenFds() - static_cast<long>(peers.size()),
             rss1 = Status("VmRSS");
  int sent = 0;
  for (int i = 0; i < 20; ++i) {
    const int fd = Dial(t->Port());
    if (fd >= 0 && WriteAll(fd, OwnLine())) ++sent;
    if (fd >= 0) ::close(fd);
  }
  const auto end = Clock::now() + std::chrono::seconds(15);
  while (ing->count.load() < sent && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::printf(
      "tcp-flood: %zu idle connections: threads %ld -> %ld, server descriptors %ld -> %ld, "
      "RSS %ld -> %ld MB; a sender's lines %lld of %d arrived while they were open\n",
      peers.size(), threads0, threads1, fds0, fds1, rss0 / 1024, rss1 / 1024,
      static_cast<long long>(ing->count.load()), sent);
  for (int p : peers) ::close(p);
  (void)t->Stop();
}

}  // namespace

int main(int argc, char** argv) {
  log::SetLevelWithName("fatal");
  std::vector<std::string> runs(argv + 1, argv + argc);
  if (runs.empty()) runs = {"tcp-line", "http-idle", "tcp-flood"};
  for (const std::string& r : runs) {
    if (r == "tcp-line") {
      TCPLine();
    } else if (r == "http-idle") {
      HTTPIdle();
    } else if (r == "tcp-flood") {
      TCPFlood();
    } else {
      std::fprintf(stderr, "unknown run %s\n", r.c_str());
      return 2;
    }
  }
  return 0;
}
