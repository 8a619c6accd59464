// Lines lost and read twice by the whole agent (the built morvantis program, backend disabled)
// while the file it follows is rotated, deleted, matched by a glob, its document edited, or the
// agent itself restarted, under a steady writer.
//
// A writer appends numbered lines ("seq 000123 ...", about 100 bytes each) to app.log at a fixed
// rate while five events of the mode happen, evenly spread over the run:
//   create        logrotate with "create" (app.log -> app.log.1, a new app.log)
//   copytruncate  logrotate with "copytruncate"
//   delete        app.log deleted and created again
//   glob          the input is "app.log*", rotated by logrotate with "create" and "rotate 5", so
//                 that app.log.1 ... appear as new matches
//   reload        config.yml edited (a rule's pattern toggled), so the document is reloaded
//   create-reload logrotate with "create", then config.yml edited 0.3 s later: the next instance
//                 starts in the middle of the rotation
//   restart       SIGTERM, about 2 s of writing while the agent is down, start again (twice)
//   slow-reload   reload, with the receiver answering each post only after `--slow` ms (800)
//   slow-restart  restart (three times), with the receiver as slow
// With a destination slower than the writer, the agent's work queue is full at every stop; what
// the stop drops must be read again by the next instance, so those modes lose nothing either.
// The writer reopens the path when it names another file, as an application told by logrotate's
// postrotate does. logrotate is the real program, run with a generated configuration and
// "-s <state> -f".
//
// The workflow forwards every raw line to an "mvport" stream (features: log) whose HTTP receiver
// runs here, so every number is counted: read once, lost, read more than once. With copytruncate,
// the lines written between logrotate's copy and its truncation cannot be read by any tailer (the
// tailer reads the rest of the copy); a lost range that ends right before a truncation (the writer
// sees each truncation, its next write lands at the file's start) is reported apart as "in the
// truncation instant".
//
// The agent starts on an empty file and the writer begins once the agent forwards a probe line,
// since content a file holds when the agent first meets it is skipped. At the end the run waits
// until every number arrived and nothing more came for 3 s, or nothing came for 10 s, then stops
// the agent (which hands on what it holds) and counts.
//
//   rotation_bench [--rate N] [--seconds S] [--mode M|all] [--agent PATH] [--events N]
//                  [--slow MS] [--keep]
//
// Figures (release build, 5,000 lines/s, lines lost of ~175,000; before and after the tailer kept
// every rotated file until read, same machine and session):
//   create-reload                          20,564 -> 0   (21,462 -> 0 in a second pair of runs)
//   copytruncate, in the truncation instant 14,938 -> 656 (11,030 -> 450): logrotate's own gap
//   --mode create --events 14 --seconds 4.5 (a rotation every 0.3 s, 22,490 lines)
//                                          13,551 -> 0   (whole files created and rotated away
//                                                         between two looks of the tailer)
//   create, delete, glob, reload, restart  0 -> 0
// With positions that follow deliveries as well (one run each, same settings): create-reload 0
// lost; copytruncate 0 lost, 211 in the truncation instant; create, 14 events, 0 lost; with the
// receiver answering after 0.8 s, slow-reload 0 lost (460 read twice) and slow-restart 0 lost
// (175 read twice): the rest of reads that were partly delivered at a stop.
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using mv::bench::FreePort;
using mv::bench::Slurp;

struct Options {
  int rate = 5000;
  double seconds = 35;
  int events = 5;
  std::string mode = "all";
  std::string agent;
  int slow_ms = 800;
  bool keep = false;
};

const std::vector<std::string> kModes = {"create",        "copytruncate", "delete",
                                         "glob",          "reload",       "restart",
                                         "create-reload", "slow-reload",  "slow-restart"};

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string SeqLine(int64_t n) {
  static const char* const kPaths[] = {"/api/v1/orders", "/api/v1/users/login", "/healthz",
                                       "/api/v2/search?q=shoes", "/static/app.js"};
  char line[192];
  const int len = std::snprintf(
      line, sizeof line,
      "seq %06lld 2024-05-14T10:%02lld:%02lld.%03lldZ INFO [worker-%lld] GET %s status=200 "
      "bytes=%lld",
      static_cast<long long>(n), static_cast<long long>(n / 60000 % 60),
      static_cast<long long>(n / 1000 % 60), static_cast<long long>(n % 1000),
      static_cast<long long>(n % 8), kPaths[n % 5], static_cast<long long>(512 + n * 37 % 4096));
  std::string s(line, static_cast<size_t>(len));
  if (s.size() < 99) s.append(99 - s.size(), '.');
  return s + "\n";
}

// Counts the numbers of the messages posted to it.
class Receiver {
 public:
  // Each post is answered (and counted) only after `delay`.
  explicit Receiver(std::chrono::milliseconds delay = 0ms) : delay_(delay) {
    srv_.Post("/lines", [this](const httplib::Request& req, httplib::Response& res) {
      if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
      Take(req.body);
      res.status = 200;
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~Receiver() {
    srv_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/lines"; }
  std::vector<uint32_t> Counts() {
    std::lock_guard lock(mu_);
    return counts_;
  }
  int64_t Distinct() {
    std::lock_guard lock(mu_);
    return distinct_;
  }
  int64_t Records() {
    std::lock_guard lock(mu_);
    return records_;
  }
  bool SawProbe() {
    std::lock_guard lock(mu_);
    return probes_ > 0;
  }
  Clock::time_point LastPost() {
    std::lock_guard lock(mu_);
    return last_post_;
  }

 private:
  void Take(const std::string& body) {
    const auto records = nlohmann::json::parse(body, nullptr, false);
    std::lock_guard lock(mu_);
    last_post_ = Clock::now();
    if (!records.is_array()) return;
    for (const auto& r : records) {
      const auto m = r.find("message");
      if (m == r.end() || !m->is_string()) continue;
      const std::string& text = m->get_ref<const std::string&>();
      long long n = -1;
      if (std::sscanf(text.c_str(), "seq %lld", &n) == 1 && n >= 0) {
        if (static_cast<size_t>(n) >= counts_.size()) counts_.resize(static_cast<size_t>(n) + 1);
        if (counts_[static_cast<size_t>(n)]++ == 0) ++distinct_;
        ++records_;
      } else if (text.starts_with("probe ")) {
        ++probes_;
      }
    }
  }

  const std::chrono::milliseconds delay_;
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<uint32_t> counts_;
  int64_t distinct_ = 0, records_ = 0, probes_ = 0;
  Clock::time_point last_post_ = Clock::now();
};

// Appends numbered lines at `rate` a second, reopening the path when it names another file (after
// a rename or a delete); notes the first number written after each truncation it sees.
class Writer {
 public:
  Writer(fs::path path, int rate) : path_(std::move(path)), rate_(rate) {}
  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  void Stop() {
    stop_ = true;
    thread_.join();
  }
  int64_t Written() const { return written_.load(); }
  std::vector<int64_t> Truncations() {
    std::lock_guard lock(mu_);
    return truncations_;
  }
  int Reopens() const { return reopens_.load(); }

 private:
  void Run() {
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    off_t last_end = 0;
    const auto start = Clock::now();
    int64_t n = 0;
    std::string chunk;
    while (!stop_) {
      struct stat held {
      }, named{};
      if (::fstat(fd, &held) == 0 && ::stat(path_.c_str(), &named) == 0 &&
          (held.st_ino != named.st_ino || held.st_dev != named.st_dev)) {
        ::close(fd);
        fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        last_end = 0;
        ++reopens_;
      }
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      const auto due = static_cast<int64_t>(elapsed * rate_);
      chunk.clear();
      const int64_t first = n;
      for (; n < due; ++n) chunk += SeqLine(n);
      if (!chunk.empty()) {
        if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
          std::perror("write");
        }
        const off_t end = ::lseek(fd, 0, SEEK_CUR);
        // O_APPEND writes at the file's end: ending below the last end means the file was cut
        // before this write.
        if (end < last_end + static_cast<off_t>(chunk.size())) {
          std::lock_guard lock(mu_);
          truncations_.push_back(first);
        }
        last_end = end;
        written_.store(n);
      }
      std::this_thread::sleep_for(2ms);
    }
    ::close(fd);
  }

  const fs::path path_;
  const int rate_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> written_{0};
  std::atomic<int> reopens_{0};
  std::mutex mu_;
  std::vector<int64_t> truncations_;
};

class AgentProcess {
 public:
  AgentProcess(std::string bin, fs::path dir, std::vector<std::string> env)
      : bin_(std::move(bin)), dir_(std::move(dir)), env_(std::move(env)) {}
  ~AgentProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  void Start() {
    ++runs_;
    out_ = dir_ / ("agent-" + std::to_string(runs_) + ".log");
    std::ofstream{out_};
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(127);
      const int fd = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      for (const auto& e : env_) putenv(const_cast<char*>(e.c_str()));
      execl(bin_.c_str(), bin_.c_str(), "-i", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  // SIGTERM and the wait for the exit; the exit code, or -1 when it had to be killed.
  int Stop(std::chrono::seconds bound = 30s) {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    const auto end = Clock::now() + bound;
    while (Clock::now() < end) {
      int status = 0;
      struct rusage ru {};
      if (wait4(pid_, &status, WNOHANG, &ru) == pid_) {
        pid_ = -1;
        cpu_s_ += mv::bench::CpuSeconds(ru);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return -1;
  }
  std::string Output() const { return Slurp(out_); }
  // Every run's output, in order.
  std::string AllOutput() const {
    std::string all;
    for (int i = 1; i <= runs_; ++i) all += Slurp(dir_ / ("agent-" + std::to_string(i) + ".log"));
    return all;
  }
  bool WaitFor(const std::string& part, size_t times, std::chrono::seconds bound) const {
    const auto end = Clock::now() + bound;
    while (Occurrences(Output(), part) < times) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  double CPUSeconds() const { return cpu_s_; }

 private:
  const std::string bin_;
  const fs::path dir_;
  const std::vector<std::string> env_;
  fs::path out_;
  pid_t pid_ = -1;
  int runs_ = 0;
  double cpu_s_ = 0;
};

void WriteDoc(const fs::path& dir, const std::string& input, const std::string& url, int variant) {
  const fs::path tmp = dir / "config.yml.tmp";
  std::ofstream(tmp) << "version: v2\n"
                        "agent_settings:\n  tag: rotation-bench\n"
                        "inputs:\n  files:\n    - {path: '"
                     << input
                     << "', labels: app}\n"
                        "processors:\n  regexes:\n"
                        "    - {name: marks, pattern: 'mark-"
                     << variant
                     << "', interval: 1s}\n"
                        "outputs:\n  streams:\n"
                        "    - {name: rx, type: mvport, features: log, endpoint: '"
                     << url
                     << "'}\n"
                        "workflows:\n"
                        "  wf: {input_labels: [app], processors: [marks], destinations: [rx]}\n";
  fs::rename(tmp, dir / "config.yml");
}

bool Logrotate(const fs::path& dir, const fs::path& log, const std::string& how) {
  const fs::path conf = dir / "logrotate.conf";
  std::ofstream(conf) << log.string() << " {\n  rotate 5\n  " << how
                      << "\n  missingok\n  nocompress\n}\n";
  const std::string cmd = "logrotate -s " + (dir / "logrotate.state").string() + " -f " +
                          conf.string() + " >>" + (dir / "logrotate.out").string() + " 2>&1";
  return std::system(cmd.c_str()) == 0;
}

struct Result {
  std::string mode;
  int64_t written = 0, once = 0, lost = 0, lost_truncation = 0, duplicated = 0, extra = 0;
  int64_t truncations = 0;
  std::string ranges;  // the lost and doubled ranges, shortened
  std::string notes;
  double agent_cpu_s = 0;
};

// The ranges of numbers whose count `pick` selects, as "a-b" texts.
std::vector<std::pair<int64_t, int64_t>> Ranges(const std::vector<uint32_t>& counts,
                                                int64_t written, bool (*pick)(uint32_t)) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (int64_t i = 0; i < written; ++i) {
    if (!pick(counts[static_cast<size_t>(i)])) continue;
    int64_t j = i;
    while (j + 1 < written && pick(counts[static_cast<size_t>(j + 1)])) ++j;
    out.emplace_back(i, j);
    i = j;
  }
  return out;
}

std::string RangeText(const std::vector<std::pair<int64_t, int64_t>>& ranges) {
  std::string out;
  for (size_t i = 0; i < ranges.size() && i < 8; ++i) {
    const auto [a, b] = ranges[i];
    out += ' ';
    out += std::to_string(a);
    if (b > a) out.append("-").append(std::to_string(b));
  }
  if (ranges.size() > 8) out += " ... (" + std::to_string(ranges.size()) + " ranges)";
  return out;
}

Result RunMode(const Options& opt, const std::string& full_mode) {
  Result r;
  r.mode = full_mode;
  const bool slow = full_mode.starts_with("slow-");
  const std::string mode = slow ? full_mode.substr(5) : full_mode;
  std::string tmpl = (fs::temp_directory_path() / ("rotation-bench-" + mode + "-XXXXXX")).string();
  const fs::path dir = mkdtemp(tmpl.data());  // 0700: logrotate refuses an open parent folder
  const fs::path log = dir / "app.log";
  const std::string input = mode == "glob" ? (dir / "app.log*").string() : log.string();
  std::ofstream{log};

  Receiver rx(slow ? std::chrono::milliseconds(opt.slow_ms) : 0ms);
  int variant = 0;
  WriteDoc(dir, input, rx.URL(), variant);
  AgentProcess agent(
      opt.agent, dir,
      {"MV_BACKEND_DISABLED=1", "MORVANTIS_AS_DOCKER=", "STORE_PORT=" + std::to_string(FreePort()),
       "MV_CONF_CHECK_INTERVAL=500ms", "MV_LOG_BUFFER_FLUSH_INTERVAL=500ms",
       "MV_REGISTRY_FILE=" + (dir / "none.reg").string(), "AWS_EC2_METADATA_DISABLED=true"});
  agent.Start();
  if (!agent.WaitFor("File tailer started for", 1, 60s)) {
    r.notes = "the agent did not start its tailer:\n" + agent.Output();
    return r;
  }
  // The first look at the file skips what it holds: begin once a probe line came through.
  bool followed = false;
  for (int i = 0; i < 30 && !followed; ++i) {
    std::ofstream(log, std::ios::app) << "probe " << i << "\n";
    for (const auto end = Clock::now() + 2s; Clock::now() < end && !followed;) {
      followed = rx.SawProbe();
      std::this_thread::sleep_for(20ms);
    }
  }
  if (!followed) {
    r.notes = "no probe line came through:\n" + agent.Output();
    return r;
  }

  Writer writer(log, opt.rate);
  const int events = mode == "restart" ? (slow ? 3 : 2) : opt.events;
  const auto start = Clock::now();
  writer.Start();
  std::string event_log;
  for (int k = 0; k < events; ++k) {
    const auto at =
        start + std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(opt.seconds * (k + 1) / (events + 1)));
    std::this_thread::sleep_until(at);
    const int64_t seq = writer.Written();
    const auto t0 = Clock::now();
    std::string what;
    if (mode == "create" || mode == "glob") {
      if (!Logrotate(dir, log, "create")) what = " logrotate failed";
    } else if (mode == "copytruncate") {
      if (!Logrotate(dir, log, "copytruncate")) what = " logrotate failed";
    } else if (mode == "delete") {
      fs::remove(log);
      std::ofstream{log};
    } else if (mode == "create-reload") {
      if (!Logrotate(dir, log, "create")) what = " logrotate failed";
      std::this_thread::sleep_until(t0 + 300ms);
      WriteDoc(dir, input, rx.URL(), ++variant);
      const bool done =
          agent.WaitFor("Configuration loaded and running", static_cast<size_t>(variant) + 1, 60s);
      if (!done) what += " (no reload seen)";
    } else if (mode == "reload") {
      WriteDoc(dir, input, rx.URL(), ++variant);
      const bool done =
          agent.WaitFor("Configuration loaded and running", static_cast<size_t>(variant) + 1, 60s);
      what = done ? "" : " (no reload seen)";
    } else if (mode == "restart") {
      const int code = agent.Stop();
      if (code != 0) what = " (exit " + std::to_string(code) + ")";
      std::this_thread::sleep_until(t0 + 2s);
      agent.Start();
      if (!agent.WaitFor("File tailer started for", 1, 60s)) what += " (no tailer after start)";
    }
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    char text[160];
    std::snprintf(text, sizeof text, " #%d@%lld(%.1fs)%s", k + 1, static_cast<long long>(seq), took,
                  what.c_str());
    event_log += text;
  }
  std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(opt.seconds)));
  writer.Stop();
  r.written = writer.Written();

  // Drain: every number arrived and nothing more came for 3 s (late copies would still count),
  // or nothing came for 10 s since the writer stopped.
  const auto written_all = Clock::now();
  for (const auto bound = written_all + 180s; Clock::now() < bound;) {
    const auto quiet = Clock::now() - std::max(rx.LastPost(), written_all);
    if (rx.Distinct() >= r.written && quiet > 3s) break;
    if (quiet > 10s) break;
    std::this_thread::sleep_for(100ms);
  }
  const int code = agent.Stop();
  std::this_thread::sleep_for(500ms);
  r.agent_cpu_s = agent.CPUSeconds();

  std::vector<uint32_t> counts = rx.Counts();
  counts.resize(static_cast<size_t>(std::max<int64_t>(r.written, 0)), 0);
  const std::vector<int64_t> truncations = writer.Truncations();
  r.truncations = static_cast<int64_t>(truncations.size());
  const auto lost = Ranges(counts, r.written, [](uint32_t c) { return c == 0; });
  const auto twice = Ranges(counts, r.written, [](uint32_t c) { return c > 1; });
  std::vector<std::pair<int64_t, int64_t>> lost_elsewhere;
  for (const auto& [a, b] : lost) {
    r.lost += b - a + 1;
    // The part of a range that ends right before a cut was written between the last read and the
    // cut; what follows the cut in the same range was lost after it.
    int64_t from = a;
    for (const int64_t cut : truncations) {
      if (cut <= from || cut > b + 1) continue;
      r.lost_truncation += cut - from;
      from = cut;
    }
    if (from <= b) lost_elsewhere.emplace_back(from, b);
  }
  for (const auto& [a, b] : twice) r.duplicated += b - a + 1;
  for (int64_t i = 0; i < r.written; ++i) {
    const uint32_t c = counts[static_cast<size_t>(i)];
    if (c == 1) ++r.once;
    if (c > 1) r.extra += c - 1;
  }
  if (!lost_elsewhere.empty()) r.ranges += " lost:" + RangeText(lost_elsewhere);
  if (!twice.empty()) r.ranges += " twice:" + RangeText(twice);
  const std::string all = agent.AllOutput();
  r.notes = "events" + event_log + "; writer reopened " + std::to_string(writer.Reopens()) +
            "x; agent: exit " + std::to_string(code) + ", " +
            std::to_string(Occurrences(all, "\tWARN\t")) + " warnings, " +
            std::to_string(Occurrences(all, "\tERROR\t")) + " errors";
  if (opt.keep) {
    r.notes += "; kept " + dir.string();
  } else {
    fs::remove_all(dir);
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--rate" && has_value) {
      opt.rate = std::atoi(argv[++i]);
    } else if (a == "--seconds" && has_value) {
      opt.seconds = std::atof(argv[++i]);
    } else if (a == "--mode" && has_value) {
      opt.mode = argv[++i];
    } else if (a == "--agent" && has_value) {
      opt.agent = argv[++i];
    } else if (a == "--events" && has_value) {
      opt.events = std::atoi(argv[++i]);
    } else if (a == "--slow" && has_value) {
      opt.slow_ms = std::atoi(argv[++i]);
    } else if (a == "--keep") {
      opt.keep = true;
    } else {
      std::fprintf(stderr,
                   "usage: rotation_bench [--rate N] [--seconds S] [--mode all|%s|...] "
                   "[--agent PATH] [--events N] [--slow MS] [--keep]\n",
                   kModes[0].c_str());
      return 2;
    }
  }
  if (opt.agent.empty()) {
    const fs::path self = fs::read_symlink("/proc/self/exe");
    opt.agent =
        (self.parent_path().parent_path().parent_path() / "src/cmd/morvantis/morvantis").string();
  }
  if (!fs::exists(opt.agent)) {
    std::printf("SKIP: %s is not built\n", opt.agent.c_str());
    return 0;
  }
  if (std::system("logrotate --version >/dev/null 2>&1") != 0) {
    std::printf("SKIP: logrotate is not installed (Debian package logrotate)\n");
    return 0;
  }
  std::vector<std::string> modes;
  if (opt.mode == "all") {
    modes = kModes;
  } else if (std::find(kModes.begin(), kModes.end(), opt.mode) != kModes.end()) {
    modes = {opt.mode};
  } else {
    std::fprintf(stderr, "unknown mode %s\n", opt.mode.c_str());
    return 2;
  }
  std::printf("agent %s, %d lines/s for %.0f s per mode\n", opt.agent.c_str(), opt.rate,
              opt.seconds);
  std::printf("%-13s %8s %9s %7s %15s %10s %6s\n", "mode", "written", "read once", "lost",
              "in trunc.inst.", "duplicated", "extra");
  std::fflush(stdout);
  std::vector<Result> results;
  for (const auto& m : modes) {
    Result r = RunMode(opt, m);
    std::printf("%-13s %8lld %9lld %7lld %15s %10lld %6lld\n", r.mode.c_str(),
                static_cast<long long>(r.written), static_cast<long long>(r.once),
                static_cast<long long>(r.lost - r.lost_truncation),
                m == "copytruncate" ? (std::to_string(r.lost_truncation) + " (" +
                                       std::to_string(r.truncations) + " cuts)")
                                          .c_str()
                                    : "-",
                static_cast<long long>(r.duplicated), static_cast<long long>(r.extra));
    if (!r.ranges.empty()) std::printf("    %s\n", r.ranges.c_str());
    std::printf("    %s; agent cpu %.1f s\n", r.notes.c_str(), r.agent_cpu_s);
    std::fflush(stdout);
    results.push_back(std::move(r));
  }
  return 0;
}
