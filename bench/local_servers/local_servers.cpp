// What hostile peers and documents on loopback cost the agent's own servers and its document
// check, in one process:
//
//   scrape    the local metrics endpoint scraped alone, then beside 50 connections that send
//             nothing and 8 that send a request a byte every 5 s (each reconnects when closed,
//             as a peer that wants to hold the server would): how long each scrape takes, and
//             how many got no answer within the client's time-out, scraping every half second
//             for 12 s (past the server's deadlines, so that the peers are closed and return).
//   template  a 3.3 KB document with one printf of 300 wide verbs, through the load a check
//             runs: how long the load takes and the process's peak resident memory after it.
//
// Usage: local_servers [scrape|template]... (all when none is named). Figures depend on the
// machine; compare runs of two builds on the same machine, against each run's own baseline
// (a scrape with no other peer; the load of a plain document of the same size).
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/free_port.h"
#include "config/load.h"
#include "pkg/exp/exp.h"
#include "pkg/log/log.h"

namespace {

using namespace mv;
using Clock = std::chrono::steady_clock;

constexpr int kIdlePeers = 50;
constexpr int kTricklePeers = 8;
// Long enough for the server's deadlines to close the hostile peers, which then come back.
constexpr std::chrono::seconds kHeldFor{12};
constexpr int kClientTimeoutSeconds = 20;

// A value of /proc/self/status in kB ("VmHWM", "VmRSS").
long Status(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

int Connect(int port) { return testport::ConnectLoopback(port); }

// True when the server closed `fd` (its end of the stream, or an error).
bool ClosedByServer(int fd) {
  char c;
  const ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// The hostile peers: kept connected until `stop`, reconnected when the server closes them.
class Holders {
 public:
  explicit Holders(int port) : port_(port) {
    for (int i = 0; i < kIdlePeers; ++i) idle_.push_back(Connect(port));
    for (int i = 0; i < kTricklePeers; ++i) trickle_.push_back({Connect(port), 0});
    thread_ = std::thread([this] { Run(); });
  }
  ~Holders() {
    stop_ = true;
    thread_.join();
    for (int fd : idle_) close(fd);
    for (auto& t : trickle_) close(t.fd);
  }
  int reconnects() const { return reconnects_.load(); }

 private:
  struct Trickler {
    int fd;
    size_t at;
  };
  void Run() {
    static const std::string kSlow = "GET /metrics HTTP/1.1\r\nX-Slow: " + std::string(100, 'a');
    auto next_byte = Clock::now();
    while (!stop_) {
      for (int& fd : idle_) {
        if (fd < 0 || ClosedByServer(fd)) {
          if (fd >= 0) close(fd);
          fd = Connect(port_);
          ++reconnects_;
        }
      }
      const bool send_now = Clock::now() >= next_byte;
      for (auto& t : trickle_) {
        if (t.fd < 0 || ClosedByServer(t.fd)) {
          if (t.fd >= 0) close(t.fd);
          t = {Connect(port_), 0};
          ++reconnects_;
        }
        if (send_now && t.fd >= 0) {
          send(t.fd, kSlow.data() + (t.at++ % kSlow.size()), 1, MSG_NOSIGNAL);
        }
      }
      if (send_now) next_byte = Clock::now() + std::chrono::seconds(5);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  const int port_;
  std::vector<int> idle_;
  std::vector<Trickler> trickle_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reconnects_{0};
  std::thread thread_;
};

struct ScrapeFigures {
  std::vector<double> ms;  // of the answered scrapes
  int unanswered = 0;
};

// Scrapes `count` times, or for `span` with a pause between scrapes when `span` is given.
ScrapeFigures Scrape(int port, int count, std::chrono::seconds span = {}) {
  ScrapeFigures f;
  const auto end = Clock::now() + span;
  for (int i = 0; span.count() > 0 ? Clock::now() < end : i < count; ++i) {
    if (span.count() > 0 && i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    httplib::Client cli("127.0.0.1", port);
    cli.set_connection_timeout(kClientTimeoutSeconds, 0);
    cli.set_read_timeout(kClientTimeoutSeconds, 0);
    const auto start = Clock::now();
    auto res = cli.Get("/metrics");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (res && res->status == 200) {
      f.ms.push_back(ms);
    } else {
      ++f.unanswered;
    }
  }
  std::sort(f.ms.begin(), f.ms.end());
  return f;
}

void Print(const char* what, const ScrapeFigures& f) {
  if (f.ms.empty()) {
    std::printf("  %-28s no answer within %d s (%d scrapes)\n", what, kClientTimeoutSeconds,
                f.unanswered);
    return;
  }
  std::printf("  %-28s median %8.2f ms  max %8.2f ms  unanswered %d of %zu\n", what,
              f.ms[f.ms.size() / 2], f.ms.back(), f.unanswered, f.ms.size() + f.unanswered);
}

void RunScrape() {
  exp::Endpoint endpoint;
  endpoint.StartOn("127.0.0.1", 0);
  const int port = endpoint.ServedPort();
  if (port <= 0) {
    std::printf("scrape: the endpoint did not start\n");
    return;
  }
  endpoint.PublishProm("bench", [] {
    std::vector<exp::PromMetric> out;
    for (int i = 0; i < 50; ++i) {
      exp::PromMetric m;
      m.Name = "bench_value_" + std::to_string(i);
      m.Value = i;
      out.push_back(m);
    }
    return out;
  });
  std::printf("scrape (port %d):\n", port);
  const ScrapeFigures alone = Scrape(port, 20);
  Print("alone (baseline)", alone);
  Holders holders(port);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const ScrapeFigures held = Scrape(port, 0, kHeldFor);
  Print("beside 50 idle + 8 trickling", held);
  if (!alone.ms.empty() && !held.ms.empty()) {
    std::printf("  median ratio to the baseline: %.1f\n",
                held.ms[held.ms.size() / 2] / alone.ms[alone.ms.size() / 2]);
  }
  std::printf("  hostile peers reconnected after being closed: %d\n", holders.reconnects());
}

void RunTemplate() {
  std::string wide = "{{ printf \"";
  for (int i = 0; i < 300; ++i) wide += "%999999d";
  wide += "\"";
  for (int i = 0; i < 300; ++i) wide += " 1";
  wide += " }}\n";
  std::string plain = "version: v2\nagent_settings:\n  tag: t\n# ";
  plain += std::string(wide.size() > plain.size() ? wide.size() - plain.size() : 0, 'x');
  plain += "\n";
  const auto load = [](const std::string& doc, const char* what) {
    const long before = Status("VmHWM");
    const auto start = Clock::now();
    auto cfg = config::UnmarshalAndValidate(doc);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::printf("  %-34s %zu bytes  %10.2f ms  peak RSS +%ld kB  %s\n", what, doc.size(), ms,
                Status("VmHWM") - before, cfg ? "loaded" : "refused");
  };
  std::printf("template:\n");
  load(plain, "plain document (baseline)");
  load(wide, "printf of 300 wide verbs");
}

}  // namespace

int main(int argc, char** argv) {
  log::SetLevelWithName("error");
  std::vector<std::string> modes(argv + 1, argv + argc);
  if (modes.empty()) modes = {"template", "scrape"};
  for (const auto& m : modes) {
    if (m == "scrape") {
      RunScrape();
    } else if (m == "template") {
      RunTemplate();
    } else {
      std::fprintf(stderr, "unknown mode %s\n", m.c_str());
      return 2;
    }
  }
  return 0;
}
