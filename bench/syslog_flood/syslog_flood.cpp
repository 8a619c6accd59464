// The syslog port of the whole agent under a flood, the figures the hardening of the listeners
// is judged by. Runs a built morvantis program (any build: an older one for a baseline) on a
// document with one syslog port and a regex rule that counts the lines of the legitimate
// sender, read from the agent's local metrics endpoint.
//
// 1. tcp: a sender writes numbered lines on one connection while the bench opens --idle
//    connections (2000) that never send a byte, and a second sender connects in the middle of
//    the flood. Reports the agent's threads, open descriptors and resident memory before and
//    during the flood, how many idle connections got in, and whether every line of both
//    senders was counted. --nofile (1024) is the agent's descriptor limit, as on most hosts.
// 2. tls: 300 peers connect to a TLS port and never start their handshake; the agent's threads
//    and descriptors 3 s and 15 s later (past the handshake deadline of 10 s).
// 3. udp: --udp-lines (200000) lines sent over UDP at full rate, by rsyslogd (imfile reading a
//    file, omfwd forwarding it) when installed, else by a plain sender; reports the lines
//    counted, the kernel's receive-buffer errors during the run (/proc/net/snmp) and the port's
//    health view, where the agent reports the drops itself.
//
//   syslog_flood --agent PATH [--mode tcp|tls|udp|all] [--idle N] [--nofile N] [--udp-lines N]
//                [--udp-sender rsyslog|plain]
#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/morvantis/morvantis_testing.h"

namespace {

namespace fs = std::filesystem;
using mv::cmd::testing::FreePort;
using mv::cmd::testing::Slurp;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

int Connect(int port, int type = SOCK_STREAM) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The body of a GET on the loopback, or empty.
std::string HttpGet(int port, const std::string& path) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(5s);
  c.set_read_timeout(5s);
  auto res = c.Get(path);
  return res && res->status == 200 ? res->body : "";
}

// The agent run on one document, in its own directory, with a descriptor limit.
class Agent {
 public:
  Agent(const std::string& binary, const fs::path& dir, int metrics_port, rlim_t nofile)
      : out_(dir / "agent.log"), metrics_port_(metrics_port) {
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir.c_str()) != 0) _exit(127);
      const int fd = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      if (nofile > 0) {
        rlimit rl{nofile, nofile};
        setrlimit(RLIMIT_NOFILE, &rl);
      }
      std::vector<std::string> env = {"MV_REGISTRY_FILE=" + (dir / "none.reg").string(),
                                      "MORVANTIS_AS_DOCKER=",
                                      "MV_BACKEND_DISABLED=1",
                                      "AWS_EC2_METADATA_DISABLED=true",
                                      "STORE_PORT=" + std::to_string(metrics_port),
                                      "PATH=/usr/bin:/bin"};
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      std::vector<char*> argv{const_cast<char*>(binary.c_str()), const_cast<char*>("-i"), nullptr};
      execve(binary.c_str(), argv.data(), envp.data());
      _exit(127);
    }
  }
  ~Agent() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  std::string Output() const { return Slurp(out_); }
  bool WaitFor(const std::string& part, std::chrono::seconds bound) const {
    for (auto end = Steady::now() + bound; Steady::now() < end; std::this_thread::sleep_for(50ms)) {
      if (Output().find(part) != std::string::npos) return true;
    }
    return false;
  }
  // The samples of a statistic on the metrics endpoint by their time stamps (one per
  // interval of the rule); false when the endpoint cannot be read.
  bool Samples(const std::string& metric, std::map<int64_t, double>* out) const {
    const std::string body = HttpGet(metrics_port_, "/metrics");
    if (body.empty()) return false;
    std::istringstream lines(body);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with(metric + "{")) continue;
      std::istringstream rest(line.substr(line.rfind('}') + 1));
      double v = 0;
      int64_t ts = 0;
      if (rest >> v >> ts) (*out)[ts] = v;
    }
    return true;
  }
  // The health view of the port's tailer, as the endpoint shows it.
  std::string PortHealth() const {
    const std::string body = HttpGet(metrics_port_, "/debug/vars");
    const size_t at = body.find("\"Net-Tailer-");
    if (at == std::string::npos) return "(none)";
    const size_t end = body.find('}', at);
    return body.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
  }

 private:
  fs::path out_;
  int metrics_port_;
  pid_t pid_ = -1;
};

// Follows a statistic on the endpoint, which shows one sample stamped with the end of the rule's
// latest interval.
class Counter {
 public:
  Counter(const Agent& agent, std::string metric)
      : thread_([this, &agent, metric = std::move(metric)] {
          while (!stop_.load()) {
            std::map<int64_t, double> seen;
            if (agent.Samples(metric, &seen)) {
              std::lock_guard lock(mu_);
              for (const auto& [ts, v] : seen) seen_[ts] = v;
            }
            std::this_thread::sleep_for(200ms);
          }
        }) {}
  ~Counter() {
    stop_ = true;
    thread_.join();
  }
  // The latest sample: the rule's count since the agent started.
  double Total() {
    std::lock_guard lock(mu_);
    return seen_.empty() ? 0 : seen_.rbegin()->second;
  }
  // Waits until the total reaches `want` or stops growing for a few intervals; the total.
  double Settled(double want, std::chrono::seconds bound) {
    double last = -1;
    auto grew = Steady::now();
    for (auto end = Steady::now() + bound; Steady::now() < end;
         std::this_thread::sleep_for(200ms)) {
      const double now = Total();
      if (now != last) {
        last = now;
        grew = Steady::now();
      }
      if (now >= want || Steady::now() - grew > 8s) break;
    }
    return last;
  }

 private:
  std::mutex mu_;
  std::map<int64_t, double> seen_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Usage {
  long threads = 0;
  long fds = 0;
  long rss_kb = 0;
};

Usage Sample(pid_t pid) {
  Usage u;
  std::istringstream status(Slurp("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) u.threads = std::atol(line.c_str() + 8);
    if (line.starts_with("VmRSS:")) u.rss_kb = std::atol(line.c_str() + 6);
  }
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++u.fds;
  }
  return u;
}

void Print(const char* what, const Usage& u) {
  std::printf("  %-22s threads %5ld  descriptors %5ld  RSS %7.1f MB\n", what, u.threads, u.fds,
              u.rss_kb / 1024.0);
}

std::string Document(const std::string& protocol, int port) {
  return "version: v2\n"
         "agent_settings:\n  tag: flood\n  log:\n    level: info\n"
         "inputs:\n  ports:\n"
         "    - {labels: syslog, protocol: " +
         protocol + ", port: " + std::to_string(port) +
         "}\n"
         "processors:\n  regexes:\n"
         "    - name: legit\n      pattern: 'legit '\n      interval: 1s\n"
         "workflows:\n"
         "  wf: {input_labels: [syslog], processors: [legit]}\n";
}

fs::path MakeDir(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / (name + "-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// A sender that writes numbered lines at a steady pace and connects again when it is closed,
// as syslog daemons do; counts what it wrote.
class Sender {
 public:
  Sender(int port, std::string name, int per_second)
      : thread_([this, port, name = std::move(name), per_second] {
          int fd = -1;
          const auto gap = std::chrono::microseconds(1000000 / per_second);
          auto next = Steady::now();
          while (!stop_.load()) {
            if (fd < 0) {
              fd = Connect(port);
              if (fd < 0) {
                std::this_thread::sleep_for(10ms);
                continue;
              }
              ++connects_;
            }
            const std::string line = "<13>Dec 16 05:00:00 host app: " + name + " legit " +
                                     std::to_string(sent_.load()) + "\n";
            if (!SendAll(fd, line)) {
              close(fd);
              fd = -1;
              continue;
            }
            ++sent_;
            next += gap;
            std::this_thread::sleep_until(next);
          }
          if (fd >= 0) close(fd);
        }) {}
  ~Sender() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long sent() const { return sent_.load(); }
  long connects() const { return connects_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> sent_{0};
  std::atomic<long> connects_{0};
  std::thread thread_;
};

// Starts the agent on `doc` in `dir` and waits until its TCP port accepts; null when it does
// not start.
std::unique_ptr<Agent> StartAgent(const std::string& binary, const fs::path& dir,
                                  const std::string& doc, int port, rlim_t nofile) {
  std::ofstream(dir / "config.yml") << doc;
  auto agent = std::make_unique<Agent>(binary, dir, FreePort(), nofile);
  if (!agent->WaitFor("Configuration loaded and running", 60s)) {
    std::printf("the agent did not start:\n%s\n", agent->Output().c_str());
    return nullptr;
  }
  for (auto end = Steady::now() + 30s; Steady::now() < end; std::this_thread::sleep_for(50ms)) {
    const int fd = Connect(port);
    if (fd >= 0) {
      close(fd);
      break;
    }
  }
  std::this_thread::sleep_for(1s);
  return agent;
}

// TLS peers that connect and never start their handshake.
int RunTls(const std::string& binary, int peers, rlim_t nofile) {
  std::printf("tls: %d peers that never handshake, agent descriptor limit %lu\n", peers,
              static_cast<unsigned long>(nofile));
  const fs::path dir = MakeDir("syslog-flood-tls");
  const std::string crt = (dir / "crt.pem").string(), key = (dir / "key.pem").string();
  const std::string make =
      "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=flood -days 1 "
      "-keyout " +
      key + " -out " + crt + " >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) {
    std::printf("  skipped: openssl could not make a certificate\n");
    return 0;
  }
  const int port = FreePort();
  std::string doc = Document("tcp", port);
  const std::string plain = ", port: " + std::to_string(port) + "}";
  doc.replace(
      doc.find(plain), plain.size(),
      ", port: " + std::to_string(port) + ", tls: {crt_file: " + crt + ", key_file: " + key + "}}");
  auto started = StartAgent(binary, dir, doc, port, nofile);
  if (!started) return 1;
  Print("before the peers", Sample(started->pid()));
  std::vector<int> fds;
  for (int i = 0; i < peers; ++i) {
    if (const int fd = Connect(port); fd >= 0) fds.push_back(fd);
  }
  std::this_thread::sleep_for(3s);
  Print("3 s after they came", Sample(started->pid()));
  std::this_thread::sleep_for(12s);
  Print("15 s after they came", Sample(started->pid()));
  std::printf("  port health: %s\n", started->PortHealth().c_str());
  for (int fd : fds) close(fd);
  fs::remove_all(dir);
  return 0;
}

int RunTcp(const std::string& binary, int idle, rlim_t nofile) {
  std::printf("tcp: %d idle connections, agent descriptor limit %lu\n", idle,
              static_cast<unsigned long>(nofile));
  const fs::path dir = MakeDir("syslog-flood-tcp");
  const int port = FreePort();
  auto started = StartAgent(binary, dir, Document("tcp", port), port, nofile);
  if (!started) return 1;
  Agent& agent = *started;
  Counter counter(agent, "legit_count");
  Print("before the flood", Sample(agent.pid()));

  Sender first(port, "first", 2000);
  std::this_thread::sleep_for(1s);
  std::vector<int> fds;
  int failed = 0;
  const auto t0 = Steady::now();
  for (int i = 0; i < idle; ++i) {
    const int fd = Connect(port);
    if (fd < 0) {
      ++failed;
    } else {
      fds.push_back(fd);
    }
    if (i == idle / 2)
      std::printf("  half the flood open after %.2f s\n",
                  std::chrono::duration<double>(Steady::now() - t0).count());
  }
  Sender second(port, "second", 2000);
  std::this_thread::sleep_for(5s);
  const Usage during = Sample(agent.pid());
  // Idle connections the agent has closed by now read as ended.
  int open = 0;
  for (int fd : fds) {
    char c;
    const ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
    open += n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  Print("during the flood", during);
  std::printf("  idle connections: %zu made, %d failed to connect, %d still open after 5 s\n",
              fds.size(), failed, open);
  std::printf("  port health: %s\n", agent.PortHealth().c_str());
  first.Stop();
  second.Stop();
  const long sent = first.sent() + second.sent();
  const double counted = counter.Settled(static_cast<double>(sent), 60s);
  std::printf("  legitimate lines: %ld sent (%ld + %ld, connections %ld + %ld), %.0f counted\n",
              sent, first.sent(), second.sent(), first.connects(), second.connects(), counted);
  const std::string out = agent.Output();
  size_t emfile = 0;
  for (size_t at = out.find("Too many open files"); at != std::string::npos;
       at = out.find("Too many open files", at + 1)) {
    ++emfile;
  }
  std::printf("  \"Too many open files\" in the agent's log: %zu times\n", emfile);
  for (int fd : fds) close(fd);
  fs::remove_all(dir);
  return 0;
}

long RcvbufErrors() {
  std::istringstream snmp(Slurp("/proc/net/snmp"));
  std::string header, values;
  for (std::string line; std::getline(snmp, line);) {
    if (!line.starts_with("Udp:")) continue;
    if (header.empty()) {
      header = line;
    } else {
      values = line;
      break;
    }
  }
  std::istringstream h(header), v(values);
  for (std::string name, value; h >> name && v >> value;) {
    if (name == "RcvbufErrors") return std::atol(value.c_str());
  }
  return -1;
}

int RunUdp(const std::string& binary, long lines, const std::string& how) {
  const bool rsyslog = how == "rsyslog" && fs::exists("/usr/sbin/rsyslogd");
  std::printf("udp: %ld lines at full rate from %s\n", lines,
              rsyslog ? "rsyslogd (imfile, omfwd)" : "a plain sender");
  const fs::path dir = MakeDir("syslog-flood-udp");
  const int port = FreePort();
  std::ofstream(dir / "config.yml") << Document("udp", port);
  Agent agent(binary, dir, FreePort(), 0);
  if (!agent.WaitFor("Configuration loaded and running", 60s)) {
    std::printf("the agent did not start:\n%s\n", agent.Output().c_str());
    return 1;
  }
  Counter counter(agent, "legit_count");
  std::this_thread::sleep_for(2s);
  const long errors_before = RcvbufErrors();
  const auto t0 = Steady::now();
  if (rsyslog) {
    {
      std::ofstream f(dir / "in.log");
      for (long i = 0; i < lines; ++i) f << "bench legit " << i << " some more text to fill\n";
    }
    std::ofstream(dir / "rsyslog.conf")
        << "global(workDirectory=\"" << dir.string() << "\")\n"
        << "module(load=\"imfile\")\n"
        << "input(type=\"imfile\" File=\"" << (dir / "in.log").string()
        << "\" Tag=\"bench:\" freshStartTail=\"off\")\n"
        << "*.* action(type=\"omfwd\" target=\"127.0.0.1\" port=\"" << port
        << "\" protocol=\"udp\")\n";
    const pid_t pid = fork();
    if (pid == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execl("/usr/sbin/rsyslogd", "rsyslogd", "-n", "-f", (dir / "rsyslog.conf").c_str(), "-i",
            (dir / "rsyslogd.pid").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    counter.Settled(static_cast<double>(lines), 120s);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  } else {
    const int fd = Connect(port, SOCK_DGRAM);
    for (long i = 0; i < lines; ++i) {
      const std::string line =
          "<13>Dec 16 05:00:00 host app: bench legit " + std::to_string(i) + " more text\n";
      send(fd, line.data(), line.size(), 0);
    }
    close(fd);
  }
  const double counted = counter.Settled(static_cast<double>(lines), 60s);
  const double secs = std::chrono::duration<double>(Steady::now() - t0).count();
  const long errors = RcvbufErrors() - errors_before;
  std::printf("  %.0f of %ld lines counted (%.2f %% lost) in %.1f s\n", counted, lines,
              100.0 * (static_cast<double>(lines) - counted) / static_cast<double>(lines), secs);
  std::printf("  kernel receive-buffer errors meanwhile (all UDP sockets): %ld\n", errors);
  std::printf("  port health: %s\n", agent.PortHealth().c_str());
  const std::string out = agent.Output();
  const size_t warn = out.find("the kernel dropped");
  if (warn != std::string::npos) {
    std::printf("  agent warning: %s\n", out.substr(warn, out.find('\n', warn) - warn).c_str());
  }
  fs::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary =
      (fs::canonical("/proc/self/exe").parent_path() / "../../src/cmd/morvantis/morvantis")
          .lexically_normal()
          .string();
  std::string mode = "all";
  std::string udp_sender = "rsyslog";
  int idle = 2000;
  rlim_t nofile = 1024;
  long udp_lines = 200000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--agent") {
      binary = value;
    } else if (flag == "--mode") {
      mode = value;
    } else if (flag == "--idle") {
      idle = std::atoi(value.c_str());
    } else if (flag == "--nofile") {
      nofile = static_cast<rlim_t>(std::atol(value.c_str()));
    } else if (flag == "--udp-lines") {
      udp_lines = std::atol(value.c_str());
    } else if (flag == "--udp-sender") {
      udp_sender = value;
    } else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  if (!fs::exists(binary)) {
    std::fprintf(stderr, "no agent program at %s (--agent PATH)\n", binary.c_str());
    return 2;
  }
  // The bench holds the flood's connections itself.
  rlimit rl{65536, 65536};
  setrlimit(RLIMIT_NOFILE, &rl);
  std::printf("agent: %s\n", binary.c_str());
  int rc = 0;
  if (mode == "tcp" || mode == "all") rc |= RunTcp(binary, idle, nofile);
  if (mode == "tls" || mode == "all") rc |= RunTls(binary, 300, nofile);
  if (mode == "udp" || mode == "all") rc |= RunUdp(binary, udp_lines, udp_sender);
  return rc;
}
