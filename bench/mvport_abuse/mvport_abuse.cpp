// What hostile peers on loopback cost the collector port, in one process with the port's tailer:
//
//   tcp-line   one line of 6 MB `[{},{},...]` without this agent's identity, sent over TCP:
//              the process's peak resident memory before and after the tailer dealt with it.
//   http-idle  8 connections that send nothing and 8 that send a request's headers a line at a
//              time, then one real request: whether it is answered, and how fast.
//   tcp-flood  2000 connections that send nothing: threads, descriptors and resident memory
//              while they are open, and whether a sender's line still arrives.
//   http-body-256k, http-body-1m, http-body-2m, http-null-1m
//              a body of `[{},{},...]` (256 KiB, 1 MiB, 2 MiB) or of `[null,...]` (1 MiB) with
//              this agent's identity in the headers: peak resident memory before and after it
//              was forwarded, and the answer.
//   tcp-own    one TCP line of 1 MiB of records carrying this agent's identity and nothing else:
//              peak resident memory before and after.
//   conn-hold  256 connections (8 addresses x 32) that each sent one byte, then a real request
//              and a real TCP line: whether they get through, and how fast.
//   slow-body  8 requests whose bodies come a byte at a time, then a real request: how fast it
//              is answered.
//
// Usage: mvport_abuse [RUN]... (all when none is named). With more than one run each runs in a
// process of its own, so that one run's memory does not hide the next one's peak. Figures depend
// on the machine; compare runs of two builds on the same machine.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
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

using input::mvport::testing::CountingIngester;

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

// A connection to 127.0.0.1:`port` from the loopback address 127.0.0.`host`, or -1.
int DialFrom(int host, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + static_cast<uint32_t>(host));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}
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

std::string Request(const std::string& body) {
  return std::string("POST /v0/collect HTTP/1.1\r\nHost: x\r\nX-MV-Config-Id: ") + kConfigID +
         "\r\nX-MV-Tag: " + kTag +
         "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The status line of the answer to `req` on a new connection, and how long it took.
std::pair<std::string, double> Post(int port, const std::string& req,
                                    std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto start = Clock::now();
  const int fd = Dial(port);
  WriteAll(fd, req);
  const std::string answer = ReadUntilClosed(fd, limit);
  ::close(fd);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return {answer.empty() ? "no answer" : answer.substr(0, answer.find('\r')), secs};
}

// An array of `item` repeated to about `bytes` bytes.
std::string Array(const std::string& item, size_t bytes) {
  std::string s = "[" + item;
  while (s.size() < bytes) s += "," + item;
  return s + "]";
}

// Waits (up to a minute) until `n` records were ingested.
void WaitIngested(const CountingIngester& ing, int64_t n) {
  const auto end = Clock::now() + std::chrono::seconds(60);
  while (ing.count.load() < n && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void HTTPBody(const std::string& name, const std::string& item, size_t bytes) {
  auto ing = std::make_shared<CountingIngester>();
  auto t = Start("http", ing);
  const std::string body = Array(item, bytes);
  const int64_t items = static_cast<int64_t>(std::count(body.begin(), body.end(), ',') + 1);
  const std::string req = Request(body);
  ResetPeak();
  const long before = Status("VmHWM");
  const auto [status, secs] = Post(t->Port(), req);
  if (status.rfind("HTTP/1.1 200", 0) == 0) WaitIngested(*ing, items);
  const long after = Status("VmHWM");
  std::printf(
      "http-body: %s of %s (%lld records): peak RSS %ld MB before, %ld MB after (+%ld MB), %s "
      "after %.2f s, %lld records ingested\n",
      name.c_str(), item.c_str(), static_cast<long long>(items), before / 1024, after / 1024,
      (after - before) / 1024, status.c_str(), secs, static_cast<long long>(ing->count.load()));
  (void)t->Stop();
}

void TCPOwn() {
  auto ing = std::make_shared<CountingIngester>();
  auto t = Start("tcp", ing);
  const std::string item =
      std::string(R"({"tag":")") + kTag + R"(","config_id":")" + kConfigID + R"("})";
  const std::string line = Array(item, 1 << 20) + "\n";
  ResetPeak();
  const long before = Status("VmHWM");
  const auto start = Clock::now();
  const int fd = Dial(t->Port());
  WriteAll(fd, line);
  ::shutdown(fd, SHUT_WR);
  ReadUntilClosed(fd, std::chrono::seconds(60));
  ::close(fd);
  WaitIngested(*ing, static_cast<int64_t>((line.size() - 2) / (item.size() + 1)));
  const long after = Status("VmHWM");
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf(
      "tcp-own: %zu bytes of records with the identity only: peak RSS %ld MB before, %ld MB "
      "after (+%ld MB), dealt with in %.2f s, %lld records ingested\n",
      line.size(), before / 1024, after / 1024, (after - before) / 1024, secs,
      static_cast<long long>(ing->count.load()));
  (void)t->Stop();
}

void ConnHold() {
  for (const std::string protocol : {"http", "tcp"}) {
    auto ing = std::make_shared<CountingIngester>();
    auto t = Start(protocol, ing);
    std::vector<int> peers;
    for (int host = 2; host < 10; ++host) {
      for (int i = 0; i < 32; ++i) {
        const int fd = DialFrom(host, t->Port());
        if (fd < 0) continue;
        WriteAll(fd, protocol == "http" ? "P" : "[");
        peers.push_back(fd);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the server read them
    int through = 0;
    double slowest = 0;
    constexpr int kTries = 5;
    for (int i = 0; i < kTries; ++i) {
      const auto start = Clock::now();
      if (protocol == "http") {
        const std::string body = OwnLine().substr(0, OwnLine().size() - 1);
        const auto [status, secs] = Post(t->Port(), Request(body), std::chrono::seconds(15));
        if (status.rfind("HTTP/1.1 200", 0) == 0) ++through;
      } else {
        const int fd = Dial(t->Port());
        const int64_t want = ing->count.load() + 1;
        if (fd >= 0) WriteAll(fd, OwnLine());
        const auto end = Clock::now() + std::chrono::seconds(15);
        while (ing->count.load() < want && Clock::now() < end) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (ing->count.load() >= want) ++through;
        if (fd >= 0) ::close(fd);
      }
      slowest = std::max(slowest, std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::printf(
        "conn-hold: %s: %zu connections that sent one byte: %d of %d real %s got through, the "
        "slowest after %.3f s\n",
        protocol.c_str(), peers.size(), through, kTries, protocol == "http" ? "requests" : "lines",
        slowest);
    for (int p : peers) ::close(p);
    (void)t->Stop();
  }
}

// `n` connections to `port` that each sent `first`.
std::vector<int> Peers(int port, int n, const std::string& first) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    const int fd = Dial(port);
    if (fd < 0) continue;
    if (!first.empty()) WriteAll(fd, first);
    fds.push_back(fd);
  }
  return fds;
}

void SlowBody() {
  auto ing = std::make_shared<CountingIngester>();
  auto t = Start("http", ing);
  const std::string head = Request(std::string(1000, ' '));
  const std::vector<int> slow = Peers(t->Port(), 8, head.substr(0, head.size() - 1000) + "[");
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done.load()) {
      for (int fd : slow) WriteAll(fd, " ");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string body = OwnLine().substr(0, OwnLine().size() - 1);
  const auto [status, secs] = Post(t->Port(), Request(body), std::chrono::seconds(30));
  std::printf("slow-body: 8 bodies sent a byte at a time: a real request %s after %.3f s\n",
              status.c_str(), secs);
  done.store(true);
  trickle.join();
  for (int fd : slow) ::close(fd);
  (void)t->Stop();
}

void HTTPIdle() {
  auto ing = std::make_shared<CountingIngester>();
  auto t = Start("http", ing);
  std::vector<int> peers = Peers(t->Port(), 8, "");
  const std::vector<int> slow = Peers(t->Port(), 8, "POST /v0/collect HTTP/1.1\r\nHost: x\r\n");
  peers.insert(peers.end(), slow.begin(), slow.end());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the server take them all
  const std::string body = OwnLine().substr(0, OwnLine().size() - 1);
  const auto [status, secs] = Post(t->Port(), Request(body), std::chrono::seconds(20));
  const bool ok = status.rfind("HTTP/1.1 200", 0) == 0;
  std::printf("http-idle: 8 idle and 8 slow connections: a real request %s after %.3f s (%s)\n",
              ok ? "answered 200" : "NOT answered", secs,
              status == "no answer" ? "no bytes" : status.c_str());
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
  if (runs.empty()) {
    runs = {"tcp-line",     "http-idle",    "tcp-flood", "http-body-256k", "http-body-1m",
            "http-body-2m", "http-null-1m", "tcp-own",   "conn-hold",      "slow-body"};
  }
  if (runs.size() > 1) {
    for (const std::string& r : runs) {
      std::fflush(stdout);
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::execl("/proc/self/exe", argv[0], r.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
    }
    return 0;
  }
  const std::string& r = runs.front();
  if (r == "tcp-line") {
    TCPLine();
  } else if (r == "http-idle") {
    HTTPIdle();
  } else if (r == "tcp-flood") {
    TCPFlood();
  } else if (r == "http-body-256k") {
    HTTPBody("256 KiB", "{}", 256 << 10);
  } else if (r == "http-body-1m") {
    HTTPBody("1 MiB", "{}", 1 << 20);
  } else if (r == "http-body-2m") {
    HTTPBody("2 MiB", "{}", 2 << 20);
  } else if (r == "http-null-1m") {
    HTTPBody("1 MiB", "null", 1 << 20);
  } else if (r == "tcp-own") {
    TCPOwn();
  } else if (r == "conn-hold") {
    ConnHold();
  } else if (r == "slow-body") {
    SlowBody();
  } else {
    std::fprintf(stderr, "unknown run %s\n", r.c_str());
    return 2;
  }
  return 0;
}
