// The cost of the whole agent (the built morvantis program, backend disabled) per line, job by
// job, over a file of about 200 MB built from the Loghub samples. Each job is one configuration:
//
//   none     one workflow without processors: tailing, routing and the source pipe alone;
//   one      one regex rule "(?i)(error|fail|exception)" (interval 1s);
//   ten      ten case-insensitive regex rules in one workflow;
//   five     five workflows on the same input label, one regex rule each;
//   cluster  one regex rule and one cluster rule, compared with `wc -l` as well. Goal: at most
//            five times the CPU of `wc -l`, and a peak resident size under 48 MiB.
//
// The jobs none, one and ten also run over the same lines split into 100 and 1000 files
// (contiguous slices, every line kept), which the agent follows under one glob, "<dir>/*.log".
// The split files appear in the followed folder only once the agent runs, so that its discovery
// finds them as new files and reads them from their start: what it takes to find and open them is
// part of the figures; its wall time includes the wait for that listing (one every 5 s), which
// the time until the first chunk was read shows. A split's row gives its CPU beside the one-file
// row of the same job. The open-files limit is raised (to the hard limit at most) so that the
// agent can hold a descriptor per file; a split that the hard limit can not hold is left out with
// a note.
//
// Every job runs beside GNU grep over the same file(s) as the baseline, doing the job's own count:
// `grep -c ''` (the lines) for none, one `grep -ciE '(error|fail|exception)'` for one, five and
// cluster, and ten `grep -ci <word>` (their CPU summed) for ten; over split files the per-file
// counts (-h) are summed. Per run it prints the agent's CPU (user + system, start-up and shut-down
// included), CPU per line, peak resident size, context switches and minor page faults (all from
// wait4; a minor fault is the first touch of a page the agent had not used, so they follow its
// memory), the peak thread count (/proc/<pid>/status sampled every 50 ms), and the wall time from
// the moment the content is fed until the agent is through with it. It also splits the CPU: what
// the agent used from the feed until it was through (per line as well), what its stop took, and
// the threads that used the most of it over the feed. The summary shows each job's run of least
// CPU.
//
// The feed floor: a loop of `read` (into one 128 KiB buffer) and `memchr` for each line end over
// the same file(s) in this process, the least CPU of the runs. It is the physical cost of reading
// and framing the lines, printed beside the job without rules.
//
// The agent starts on an empty file, which the prepared file then replaces by rename, so that the
// whole file is new content to it. A job is through when the counts on the local metrics endpoint
// reach what RE2 finds in the file (each regex rule's "<rule>_count" on /metrics; the expected
// numbers are computed here with RE2, as the agent matches). The job without rules has no count of
// its own that is published while it runs (the incoming-line histogram reports once a minute), so
// it waits for the router's "incoming_lines_total" on /debug/vars of the same port instead. The
// endpoint is looked at only once the agent has read as many bytes as the file holds (its
// "rchar" in /proc/<pid>/io), since each look costs the agent CPU that the figures count. Then
// the agent gets SIGTERM. Each run starts without a positions file. Skips when the program or the
// samples are absent. Exits 1 when a job never got through or over-counted.
//
//   agent_bench [--job none|one|ten|five|cluster[,...]] [--runs N] [--size-mb N]
//               [--files 1,100,1000]
//
// The file counts to run can also be given as AGENT_BENCH_FILES (the option wins); 1 is the one
// file of every job.
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using mv::bench::FreePort;
using mv::bench::Slurp;
using mv::bench::Spawn;
using Clock = std::chrono::steady_clock;

constexpr const char* kGrepPattern = "(error|fail|exception)";

// What the agent logs once its instance is assembled: its source watchers have started, and each
// lists its files at once.
constexpr const char* kReadyMark = "Configuration loaded and running";

struct Usage {
  double cpu_s = 0;
  double wall_s = 0;
  long maxrss_kib = 0;
  long ctx_switches = 0;
  long minor_faults = 0;
  int status = 0;
};

Usage Reap(pid_t pid, Clock::time_point start) {
  const mv::bench::Reaped r = mv::bench::Reap(pid);
  Usage u;
  u.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
  u.cpu_s = mv::bench::CpuSeconds(r.ru);
  u.maxrss_kib = r.ru.ru_maxrss;
  u.ctx_switches = r.ru.ru_nvcsw + r.ru.ru_nivcsw;
  u.minor_faults = r.ru.ru_minflt;
  u.status = r.status;
  return u;
}

// The "Threads:" field of /proc/<pid>/status; 0 when it cannot be read.
int Threads(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

// User + system CPU seconds the process has used so far (/proc/<pid>/stat); -1 when unreadable.
double CpuSoFar(pid_t pid) {
  const std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream in(stat.substr(paren + 2));
  std::string field;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::atof(field.c_str());
    if (i == 15) stime = std::atof(field.c_str());
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Bytes the process has read so far ("rchar" of /proc/<pid>/io: every read call, positioned
// reads included); -1 when unreadable. Reading it costs the agent nothing.
int64_t BytesRead(pid_t pid) {
  const std::string io = Slurp("/proc/" + std::to_string(pid) + "/io");
  const size_t at = io.find("rchar:");
  return at == std::string::npos ? -1 : std::atoll(io.c_str() + at + 6);
}

// Whether the process has ended; it is left to be reaped.
bool Ended(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// CPU seconds (run time from /proc/<pid>/task/<tid>/schedstat) of each live thread of `pid`, summed
// by thread name: where the time of a run went, as far as the threads that still run can tell.
std::map<std::string, double> CpuByThread(pid_t pid) {
  std::map<std::string, double> out;
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(base, ec)) {
    std::string name = Slurp(task.path().string() + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    const double ns = std::atof(Slurp(task.path().string() + "/schedstat").c_str());
    out[name] += ns / 1e9;
  }
  return out;
}

// Samples the thread count of a running process until it is stopped; the process must not be
// reaped before that (its id could be taken by another).
class ThreadSampler {
 public:
  explicit ThreadSampler(pid_t pid)
      : task_([this, pid] {
          while (!done_.load()) {
            peak_.store(std::max(peak_.load(), Threads(pid)));
            std::this_thread::sleep_for(50ms);
          }
        }) {}
  ~ThreadSampler() { Stop(); }
  int Stop() {
    done_.store(true);
    if (task_.joinable()) task_.join();
    return peak_.load();
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<int> peak_{0};
  std::thread task_;
};

// One count that tells when a job is through: the sum over the series of `metric` on /metrics,
// or, with `expvar` set, the value of that name in the expvar registry on /debug/vars.
struct Target {
  std::string metric;
  int64_t expected = 0;
  bool expvar = false;
};

// One GNU grep run of a job's baseline: its options and pattern (the files follow), and the count
// it should find, summed over the files.
struct Grep {
  std::vector<std::string> args;
  int64_t expected = 0;
};

struct Job {
  std::string name;
  std::string sections;  // the "processors" and "workflows" sections of the configuration
  std::vector<Target> targets;
  bool wc_goal = false;  // the cluster job keeps its `wc -l` comparison and goals
  std::vector<Grep> greps;
  bool splits = false;  // runs over the split files as well
};

// The content a run feeds: one file, or the same lines in several files followed under one glob.
struct Corpus {
  std::vector<std::string> paths;  // in the order of their lines
  int64_t bytes = 0;
  size_t files() const { return paths.size(); }
};

// A client of the agent's local endpoint that opens a connection per look (the job looks every
// 100 ms). A kept connection would cost the agent more than the looks themselves: the HTTP
// server's wait for the next request on a kept connection wakes about every 11 ms, about 13 ms of
// CPU a second (measured), where a fresh connection costs about 0.13 ms.
std::unique_ptr<httplib::Client> EndpointClient(int port) {
  auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
  c->set_connection_timeout(1s);
  c->set_read_timeout(5s);
  c->set_keep_alive(false);
  return c;
}

// Current values of the targets, in their order; -1 where the endpoint did not answer.
std::vector<double> Counts(httplib::Client& c, const std::vector<Target>& targets) {
  std::vector<double> out(targets.size(), -1);
  std::optional<std::string> prom, vars;
  for (size_t i = 0; i < targets.size(); ++i) {
    const Target& t = targets[i];
    if (t.expvar) {
      if (!vars) {
        auto res = c.Get("/debug/vars");
        vars = res && res->status == 200 ? res->body : "";
      }
      const auto j = nlohmann::json::parse(*vars, nullptr, false);
      if (j.is_discarded()) continue;
      const auto reg = j.value("mv", nlohmann::json::object())
                           .value("metrics.registry.expvar", nlohmann::json::object());
      if (auto it = reg.find(t.metric); it != reg.end() && it->is_number()) {
        out[i] = it->get<double>();
      }
      continue;
    }
    if (!prom) {
      auto res = c.Get("/metrics");
      if (!res || res->status != 200) continue;
      prom = res->body;
    }
    double sum = 0;
    std::istringstream lines(*prom);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with(t.metric + "{")) continue;
      // "name{labels} value [timestamp]"
      sum += std::atof(line.substr(line.rfind('}') + 1).c_str());
    }
    out[i] = sum;
  }
  return out;
}

struct AgentRun {
  Usage usage;
  int peak_threads = 0;
  double through_s = -1;      // from the feed until through; -1: not through within the bound
  double startup_cpu_s = -1;  // used before the content was fed
  double first_s = -1;        // from the feed until the first chunk was read
  double through_cpu_s = -1;  // used by the time it was through (before the stop)
  std::string threads_note;   // the threads that used the most CPU, by name
  std::string note;
  bool over = false;  // a count went past what the file holds: the agent counted lines twice
};

// The label of a job's runs over `files` files: its name, with the file count after a split's.
std::string Label(const std::string& job, size_t files) {
  return files == 1 ? job : job + "/" + std::to_string(files);
}

// One run of the agent over the corpus with the job's configuration. One file is followed at a
// fixed path and swapped in by rename; split files are followed under a glob over a folder that is
// empty when the agent starts, and linked into it at once.
AgentRun RunAgent(const std::string& bin, const std::string& dir, const Corpus& corpus,
                  const Job& job) {
  const bool split = corpus.files() > 1;
  const std::string tailed = dir + "/tailed.log";
  const std::string watched = dir + "/watched";
  if (split) {
    fs::remove_all(watched);
    fs::create_directory(watched);
  } else {
    std::ofstream(tailed, std::ios::trunc);
  }
  fs::remove(dir + "/morvantis-positions.json");
  const int port = FreePort();
  std::ofstream(dir + "/config.yml") << "version: v2\n"
                                        "agent_settings:\n  tag: bench\n"
                                        "inputs:\n  files:\n    - {path: "
                                     << (split ? watched + "/*.log" : tailed) << ", labels: a}\n"
                                     << job.sections;
  const std::string label = Label(job.name, corpus.files());
  const std::string out =
      dir + "/agent-" + job.name + "-" + std::to_string(corpus.files()) + ".out";
  const auto start = Clock::now();
  const pid_t pid =
      Spawn({bin, "-i", "-c", "config.yml"},
            {"MV_BACKEND_DISABLED=1", "MORVANTIS_AS_DOCKER=", "STORE_PORT=" + std::to_string(port),
             "MV_REGISTRY_FILE=" + dir + "/none", "AWS_EC2_METADATA_DISABLED=true"},
            dir, out);
  ThreadSampler threads(pid);
  const auto bound = start + 600s;
  // The one file is found by the first discovery pass; its tailer skips what the file holds when
  // it starts, so the content is swapped in only once the tailer has looked at the empty file.
  // Split files must come after the first pass over the empty folder, so that the next pass finds
  // them as new.
  const char* const ready = split ? kReadyMark : "File tailer started for";
  while (Slurp(out).find(ready) == std::string::npos) {
    const std::string text = Slurp(out);
    if (text.find("\tFATAL\t") != std::string::npos || waitpid(pid, nullptr, WNOHANG) == pid) {
      std::fprintf(stderr, "job %s: the agent ended at start:\n%s\n", label.c_str(), text.c_str());
      std::exit(1);
    }
    if (Clock::now() > bound) break;
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(1500ms);  // the tailer's first look at the empty file, or the
                                        // watcher's at the empty folder
  const double startup_cpu_s = CpuSoFar(pid);
  const std::map<std::string, double> startup_threads = CpuByThread(pid);
  if (split) {
    // Linked into a folder of their own that then replaces the empty one: a listing finds all of
    // them or none.
    const std::string linked = dir + "/linked";
    fs::remove_all(linked);
    fs::create_directory(linked);
    for (const std::string& p : corpus.paths) {
      const std::string to = linked + "/" + fs::path(p).filename().string();
      if (::link(p.c_str(), to.c_str()) != 0) std::perror("link");
    }
    if (::rename(linked.c_str(), watched.c_str()) != 0) std::perror("rename");
  } else {
    const std::string staged = dir + "/staged.log";
    if (::link(corpus.paths[0].c_str(), staged.c_str()) != 0 ||
        ::rename(staged.c_str(), tailed.c_str()) != 0) {
      std::perror("link/rename");
    }
  }
  const auto fed = Clock::now();
  const int64_t read_before = BytesRead(pid);
  const int64_t file_size = corpus.bytes;
  // Until the agent has read as many bytes as the file holds it cannot be through, and a look at
  // its endpoint costs it CPU that is counted (about 1 ms each, a fresh connection and the page),
  // so it is watched from outside until then: first its first chunk, then the whole file.
  std::optional<Clock::time_point> first;
  for (;;) {
    const int64_t read = BytesRead(pid) - read_before;
    if (!first && read >= std::min<int64_t>(file_size, 256 * 1024)) first = Clock::now();
    if (read >= file_size || read_before < 0 || Ended(pid) || Clock::now() > bound) break;
    std::this_thread::sleep_for(10ms);
  }
  std::vector<double> seen;
  const std::unique_ptr<httplib::Client> endpoint = EndpointClient(port);
  for (;;) {
    // One look reads each page once.
    seen = Counts(*endpoint, job.targets);
    bool through = true;
    for (size_t i = 0; i < seen.size(); ++i) {
      through = through && seen[i] >= static_cast<double>(job.targets[i].expected);
    }
    if (through || Ended(pid) || Clock::now() > bound) break;
    std::this_thread::sleep_for(100ms);
  }
  AgentRun run;
  run.startup_cpu_s = startup_cpu_s;
  if (first) run.first_s = std::chrono::duration<double>(*first - fed).count();
  bool through = true;
  std::string counts;
  for (size_t i = 0; i < seen.size(); ++i) {
    const Target& t = job.targets[i];
    through = through && seen[i] >= static_cast<double>(t.expected);
    run.over = run.over || seen[i] > static_cast<double>(t.expected);
    if (i < 3 || i + 1 == seen.size()) {
      if (!counts.empty()) counts += ", ";
      counts += t.metric + " " + std::to_string(static_cast<int64_t>(seen[i])) + "/" +
                std::to_string(t.expected);
    } else if (i == 3) {
      counts += ", ...";
    }
  }
  if (through) run.through_s = std::chrono::duration<double>(Clock::now() - fed).count();
  run.through_cpu_s = CpuSoFar(pid);
  {
    std::vector<std::pair<double, std::string>> by_cpu;
    for (const auto& [name, s] : CpuByThread(pid)) {
      auto before = startup_threads.find(name);
      by_cpu.emplace_back(s - (before == startup_threads.end() ? 0 : before->second), name);
    }
    std::sort(by_cpu.rbegin(), by_cpu.rend());
    for (size_t i = 0; i < by_cpu.size() && i < 4; ++i) {
      char part[96];
      std::snprintf(part, sizeof part, "%s%s %.3f", i == 0 ? "" : ", ", by_cpu[i].second.c_str(),
                    by_cpu[i].first);
      run.threads_note += part;
    }
  }
  kill(pid, SIGTERM);
  siginfo_t info{};
  waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  run.peak_threads = threads.Stop();
  run.usage = Reap(pid, start);
  run.note = std::string(!through ? "NOT THROUGH: " : run.over ? "OVER-COUNTED: " : "") + counts;
  if (const std::string text = Slurp(out); text.find("many open files") != std::string::npos) {
    run.note += "; the agent ran out of file descriptors";
  }
  if (split) {
    fs::remove_all(watched);
  } else {
    ::unlink(tailed.c_str());
  }
  return run;
}

// The lines of `text` (without "\n" and a trailing "\r", as the tailer hands them on) for
// which `re` finds a match anywhere.
int64_t Matching(const RE2& re, const std::string& text) {
  int64_t n = 0;
  std::string_view rest(text);
  while (!rest.empty()) {
    const size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    n += RE2::PartialMatch(line, re) ? 1 : 0;
  }
  return n;
}

struct Row {
  std::string job;
  size_t files = 1;
  int64_t lines = 0;
  double cpu_s = 1e18;
  double feed_cpu_s = -1;  // of the run of least CPU: from the feed until through
  double grep_cpu_s = 1e18;
  double wc_cpu_s = 1e18;
  long rss_kib = 0;      // of the run of least CPU
  long max_rss_kib = 0;  // over all runs (the cluster goal)
  int threads = 0;
  double wall_s = -1;
  long ctx = 0;
  long faults = 0;
  bool ran = false;     // a run got through with the right counts: the figures are of such runs
  int not_through = 0;  // runs that did not get through within the bound
  int over = 0;         // runs that counted more than the file holds
};

// The file counts of "1,100,1000"; empty when one is not a positive number.
std::vector<size_t> ParseCounts(const std::string& text) {
  std::vector<size_t> out;
  std::istringstream in(text);
  for (std::string n; std::getline(in, n, ',');) {
    char* end = nullptr;
    const long v = std::strtol(n.c_str(), &end, 10);
    if (n.empty() || *end != '\0' || v < 1) return {};
    if (std::find(out.begin(), out.end(), static_cast<size_t>(v)) == out.end()) {
      out.push_back(static_cast<size_t>(v));
    }
  }
  return out;
}

// Descriptors the agent holds beside one per followed file: its log, sockets, pipes, the state
// file, files kept aside during rotations, and what the libraries open.
constexpr rlim_t kSpareDescriptors = 512;

// Raises the soft open-files limit, which the agent inherits, so that it can hold `files` files;
// returns the largest file count the limit can hold.
size_t RaiseOpenFiles(size_t files) {
  struct rlimit lim {};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return files;
  const rlim_t want = static_cast<rlim_t>(files) + kSpareDescriptors;
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < want) {
    const rlim_t before = lim.rlim_cur;
    lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? want : std::min(want, lim.rlim_max);
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) lim.rlim_cur = before;
    std::printf("open-files limit: soft %llu -> %llu (hard %llu)\n",
                static_cast<unsigned long long>(before),
                static_cast<unsigned long long>(lim.rlim_cur),
                static_cast<unsigned long long>(lim.rlim_max));
  }
  if (lim.rlim_cur == RLIM_INFINITY) return files;
  return lim.rlim_cur > kSpareDescriptors ? static_cast<size_t>(lim.rlim_cur - kSpareDescriptors)
                                          : 0;
}

// Writes the lines of `text` to `files` files in `folder`, contiguous slices of about equal line
// counts in order, every line kept.
Corpus Split(const std::string& text, int64_t lines, size_t files, const std::string& folder) {
  fs::create_directories(folder);
  Corpus c;
  size_t at = 0;
  int64_t line = 0;
  for (size_t k = 0; k < files; ++k) {
    // The slice ends before line (k + 1) * lines / files.
    const int64_t until = static_cast<int64_t>((k + 1) * static_cast<uint64_t>(lines) / files);
    size_t end = at;
    for (; line < until && end < text.size(); ++line) {
      const size_t eol = text.find('\n', end);
      end = eol == std::string::npos ? text.size() : eol + 1;
    }
    if (k + 1 == files) end = text.size();
    char name[32];
    std::snprintf(name, sizeof name, "part-%04zu.log", k);
    const std::string path = folder + "/" + name;
    std::ofstream(path, std::ios::binary).write(text.data() + at, static_cast<long>(end - at));
    c.paths.push_back(path);
    c.bytes += static_cast<int64_t>(end - at);
    at = end;
  }
  return c;
}

// Runs the job's greps over the corpus: their CPU summed, and the count of each (summed over the
// files), in order.
std::pair<Usage, std::vector<int64_t>> RunGreps(const std::vector<Grep>& greps,
                                                const Corpus& corpus, const std::string& dir) {
  Usage total;
  std::vector<int64_t> counts;
  for (const Grep& g : greps) {
    std::vector<std::string> argv = {"grep"};
    argv.insert(argv.end(), g.args.begin(), g.args.end());
    argv.push_back("-h");  // counts only, one line per file
    argv.push_back("--");
    argv.insert(argv.end(), corpus.paths.begin(), corpus.paths.end());
    const auto t0 = Clock::now();
    const Usage u = Reap(Spawn(argv, {}, "", dir + "/grep.out"), t0);
    total.cpu_s += u.cpu_s;
    total.wall_s += u.wall_s;
    int64_t n = 0;
    std::istringstream in(Slurp(dir + "/grep.out"));
    for (std::string line; std::getline(in, line);) n += std::atoll(line.c_str());
    counts.push_back(n);
  }
  return {total, counts};
}

// The buffer of the feed floor's reads.
constexpr size_t kFloorChunk = 128 * 1024;

// The feed floor: `read` and `memchr` for each line end over the corpus in this thread. Returns
// the thread's CPU seconds and the lines found.
std::pair<double, int64_t> FeedFloor(const Corpus& corpus) {
  std::vector<char> buf(kFloorChunk);
  timespec t0{}, t1{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
  int64_t n = 0;
  for (const std::string& p : corpus.paths) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {-1, -1};
    for (ssize_t got; (got = ::read(fd, buf.data(), buf.size())) > 0;) {
      const char* at = buf.data();
      const char* const end = at + got;
      while ((at = static_cast<const char*>(
                  std::memchr(at, '\n', static_cast<size_t>(end - at)))) != nullptr) {
        ++n;
        ++at;
      }
    }
    ::close(fd);
  }
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
  return {static_cast<double>(t1.tv_sec - t0.tv_sec) +
              static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e9,
          n};
}

}  // namespace

int main(int argc, char** argv) {
  int64_t size_mb = 200;
  int runs = 3;
  std::string only = "all";
  const char* files_env = std::getenv("AGENT_BENCH_FILES");
  std::string files_arg = files_env != nullptr && *files_env != '\0' ? files_env : "1,100,1000";
  const char* const usage =
      "usage: agent_bench [--job none|one|ten|five|cluster[,...]] [--runs N] [--size-mb N] "
      "[--files 1,100,1000]\n";
  for (int i = 1; i < argc; i += 2) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s", usage);
      return 2;
    }
    if (arg == "--size-mb") {
      size_mb = std::atoll(argv[i + 1]);
    } else if (arg == "--runs") {
      runs = std::max(1, std::atoi(argv[i + 1]));
    } else if (arg == "--job") {
      only = argv[i + 1];
    } else if (arg == "--files") {
      files_arg = argv[i + 1];
    } else {
      std::fprintf(stderr, "%s", usage);
      return 2;
    }
  }
  std::vector<size_t> counts = ParseCounts(files_arg);
  if (counts.empty()) {
    std::fprintf(stderr, "bad file counts %s: positive numbers, comma-separated\n",
                 files_arg.c_str());
    return 2;
  }
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path bin =
      self.parent_path().parent_path().parent_path() / "src/cmd/morvantis/morvantis";
  if (!fs::exists(bin)) {
    std::printf("SKIP: %s is not built\n", bin.c_str());
    return 0;
  }
  std::vector<std::string> samples;
  std::error_code ec;
  for (const auto& d : fs::directory_iterator(fs::path(MV_LOGHUB_DIR), ec)) {
    if (!d.is_directory()) continue;
    std::string s = Slurp((d.path() / (d.path().filename().string() + "_2k.log")).string());
    if (s.empty()) continue;
    if (s.back() != '\n') s.push_back('\n');
    samples.push_back(std::move(s));
  }
  if (samples.empty()) {
    std::printf("SKIP: no Loghub samples under %s\n", MV_LOGHUB_DIR);
    return 0;
  }
  std::sort(samples.begin(), samples.end());

  // The patterns of every job's rules; the expected counts come from the same patterns in RE2.
  const std::string kOne = "(?i)(error|fail|exception)";
  const std::vector<std::string> kTen = {"error",     "warn", "timeout", "denied",  "refused",
                                         "exception", "fail", "closed",  "connect", "user"};
  std::map<std::string, std::unique_ptr<RE2>> patterns;
  auto add_pattern = [&](const std::string& p) {
    if (patterns.contains(p)) return;
    RE2::Options opts;
    opts.set_log_errors(false);
    auto re = std::make_unique<RE2>(p, opts);
    if (!re->ok()) {
      std::fprintf(stderr, "bad pattern %s: %s\n", p.c_str(), re->error().c_str());
      std::exit(2);
    }
    patterns.emplace(p, std::move(re));
  };
  add_pattern(kOne);
  add_pattern("error");  // the cluster job's rule, as it always was: case-sensitive
  for (const auto& w : kTen) add_pattern("(?i)" + w);

  std::vector<std::map<std::string, int64_t>> matches_of;  // per sample, per pattern
  std::vector<int64_t> lines_of;
  for (const auto& s : samples) {
    std::map<std::string, int64_t> m;
    for (const auto& [p, re] : patterns) m[p] = Matching(*re, s);
    matches_of.push_back(std::move(m));
    lines_of.push_back(std::count(s.begin(), s.end(), '\n'));
  }
  std::string tmpl = (fs::temp_directory_path() / "agent-bench-XXXXXX").string();
  const std::string dir = mkdtemp(tmpl.data());
  const std::string file = dir + "/loghub.log";
  int64_t written = 0, lines = 0;
  std::map<std::string, int64_t> matches;
  {
    std::ofstream out(file, std::ios::binary);
    for (size_t i = 0; written < size_mb * 1000 * 1000; i = (i + 1) % samples.size()) {
      out << samples[i];
      written += static_cast<int64_t>(samples[i].size());
      lines += lines_of[i];
      for (const auto& [p, n] : matches_of[i]) matches[p] += n;
    }
  }
  std::printf("file: %lld bytes, %lld lines from %zu samples; %lld match %s, %lld \"error\"\n",
              static_cast<long long>(written), static_cast<long long>(lines), samples.size(),
              static_cast<long long>(matches[kOne]), kOne.c_str(),
              static_cast<long long>(matches["error"]));

  const Corpus one_file{{file}, written};

  std::vector<Job> jobs;
  {
    Job j{"none", "workflows:\n  wf: {input_labels: [a]}\n", {}, false};
    j.targets.push_back({"incoming_lines_total", lines, true});
    j.greps.push_back({{"-c", ""}, lines});
    j.splits = true;
    jobs.push_back(std::move(j));
  }
  {
    Job j{"one",
          "processors:\n  regexes:\n"
          "    - {name: errors, pattern: '" +
              kOne +
              "', interval: 1s}\n"
              "workflows:\n  wf: {input_labels: [a], processors: [errors]}\n",
          {},
          false};
    j.targets.push_back({"errors_count", matches[kOne], false});
    j.splits = true;
    jobs.push_back(std::move(j));
  }
  {
    std::string rules, names;
    Job j{"ten", "", {}, false};
    for (const auto& w : kTen) {
      rules += "    - {name: r_" + w + ", pattern: '(?i)" + w + "', interval: 1s}\n";
      names += (names.empty() ? "" : ", ") + ("r_" + w);
      j.targets.push_back({"r_" + w + "_count", matches["(?i)" + w], false});
      j.greps.push_back({{"-ci", w}, matches["(?i)" + w]});
    }
    j.sections = "processors:\n  regexes:\n" + rules + "workflows:\n  wf: {input_labels: [a], " +
                 "processors: [" + names + "]}\n";
    j.splits = true;
    jobs.push_back(std::move(j));
  }
  {
    std::string rules, workflows;
    Job j{"five", "", {}, false};
    for (int i = 1; i <= 5; ++i) {
      const std::string n = std::to_string(i);
      rules += "    - {name: errors" + n + ", pattern: '" + kOne + "', interval: 1s}\n";
      workflows += "  wf" + n + ": {input_labels: [a], processors: [errors" + n + "]}\n";
      j.targets.push_back({"errors" + n + "_count", matches[kOne], false});
    }
    j.sections = "processors:\n  regexes:\n" + rules + "workflows:\n" + workflows;
    jobs.push_back(std::move(j));
  }
  {
    Job j{"cluster",
          "processors:\n  regexes:\n"
          "    - {name: errors, pattern: error, interval: 1s}\n"
          "  cluster: {name: patterns, num_of_clusters: 20, reporting_frequency: 30s}\n"
          "workflows:\n"
          "  wf: {input_labels: [a], processors: [errors, patterns]}\n",
          {},
          true};
    j.targets.push_back({"errors_count", matches["error"], false});
    jobs.push_back(std::move(j));
  }
  // The other jobs' baseline is the one rule's grep.
  for (Job& j : jobs) {
    if (j.greps.empty()) j.greps.push_back({{"-ciE", kGrepPattern}, matches[kOne]});
  }
  if (only != "all") {
    std::vector<Job> chosen;
    std::istringstream names(only);
    for (std::string n; std::getline(names, n, ',');) {
      auto it = std::find_if(jobs.begin(), jobs.end(), [&](const Job& j) { return j.name == n; });
      if (it == jobs.end()) {
        std::fprintf(stderr, "unknown job %s (none, one, ten, five, cluster)\n", n.c_str());
        return 2;
      }
      chosen.push_back(*it);
    }
    jobs = std::move(chosen);
  }

  // Which files the agent reads, by file count: the one file, and the splits the open-files limit
  // can hold.
  std::map<size_t, Corpus> corpora;
  {
    const size_t most = *std::max_element(counts.begin(), counts.end());
    const size_t can = most > 1 ? RaiseOpenFiles(most) : most;
    std::optional<std::string> text;
    for (size_t n : counts) {
      if (n == 1) {
        corpora.emplace(1, one_file);
        continue;
      }
      if (n > can) {
        std::printf(
            "SKIP: %zu files: the open-files limit holds %zu files beside the agent's own\n", n,
            can);
        continue;
      }
      if (!text) text = Slurp(file);
      corpora.emplace(n, Split(*text, lines, n, dir + "/split-" + std::to_string(n)));
    }
  }

  // The feed floor of each file count, the least CPU of the runs.
  std::map<size_t, double> floor_s;
  for (const auto& [n, corpus] : corpora) {
    double best = 1e18;
    for (int r = 0; r < runs; ++r) {
      const auto [cpu_s, found] = FeedFloor(corpus);
      if (found != lines) {
        std::fprintf(stderr, "%zu file(s) hold %lld lines, not %lld\n", n,
                     static_cast<long long>(found), static_cast<long long>(lines));
        return 1;
      }
      best = std::min(best, cpu_s);
    }
    floor_s[n] = best;
    std::printf("feed floor over %zu file(s): read + memchr %.3f s = %.1f ns/line\n", n, best,
                best * 1e9 / static_cast<double>(std::max<int64_t>(lines, 1)));
  }

  std::vector<Row> rows;
  for (const auto& [n, corpus] : corpora) {
    for (const Job& job : jobs) {
      if (n > 1 && !job.splits) continue;
      const std::string label = Label(job.name, n);
      Row row;
      row.job = job.name;
      row.files = n;
      row.lines = lines;
      for (int r = 0; r < runs; ++r) {
        const auto [grep, grep_counts] = RunGreps(job.greps, corpus, dir);
        int64_t grep_lines = 0;
        for (size_t g = 0; g < job.greps.size(); ++g) {
          grep_lines += grep_counts[g];
          if (grep_counts[g] != job.greps[g].expected) {
            std::printf("note: grep %s counts %lld lines, RE2 %lld\n",
                        job.greps[g].args.back().c_str(), static_cast<long long>(grep_counts[g]),
                        static_cast<long long>(job.greps[g].expected));
          }
        }
        Usage wc;
        if (job.wc_goal) {
          const auto t0 = Clock::now();
          wc = Reap(Spawn({"wc", "-l", file}, {}, "", dir + "/wc.out"), t0);
        }
        const AgentRun run = RunAgent(bin.string(), dir, corpus, job);
        const Usage& a = run.usage;
        const double ns_line = a.cpu_s * 1e9 / static_cast<double>(std::max<int64_t>(lines, 1));
        std::printf(
            "%-7s run %d: cpu %.3f s (%.3f s of it before the feed), %.3f us/line = %.0f ns/line; "
            "grep %.3f s (%lld lines%s) -> "
            "%.1fx; peak RSS %.1f MiB; peak threads %d; through in %.2f s, first chunk read after "
            "%.2f s (wall %.2f s, exit %d); "
            "ctx switches %ld, minor faults %ld",
            label.c_str(), r, a.cpu_s, run.startup_cpu_s, ns_line / 1e3, ns_line, grep.cpu_s,
            static_cast<long long>(grep_lines),
            job.greps.size() > 1 ? (" over " + std::to_string(job.greps.size()) + " greps").c_str()
                                 : "",
            a.cpu_s / std::max(grep.cpu_s, 1e-3), a.maxrss_kib / 1024.0, run.peak_threads,
            run.through_s, run.first_s, a.wall_s, a.status, a.ctx_switches, a.minor_faults);
        if (job.wc_goal) std::printf("; wc -l cpu %.3f s", wc.cpu_s);
        double fed_s = -1;
        if (run.through_cpu_s >= 0 && run.startup_cpu_s >= 0) {
          fed_s = run.through_cpu_s - run.startup_cpu_s;
          std::printf("; feed to through %.3f s = %.0f ns/line, stop %.3f s; by thread: %s", fed_s,
                      fed_s * 1e9 / static_cast<double>(std::max<int64_t>(lines, 1)),
                      a.cpu_s - run.through_cpu_s, run.threads_note.c_str());
        }
        std::printf("; %s\n", run.note.c_str());
        std::fflush(stdout);
        row.grep_cpu_s = std::min(row.grep_cpu_s, grep.cpu_s);
        if (job.wc_goal) row.wc_cpu_s = std::min(row.wc_cpu_s, wc.cpu_s);
        row.max_rss_kib = std::max(row.max_rss_kib, a.maxrss_kib);
        // A run that did not do the work, or did more than it, tells nothing of its cost.
        if (run.through_s < 0 || run.over) {
          ++(run.over ? row.over : row.not_through);
          continue;
        }
        row.ran = true;
        if (a.cpu_s < row.cpu_s) {
          row.cpu_s = a.cpu_s;
          row.feed_cpu_s = fed_s;
          row.rss_kib = a.maxrss_kib;
          row.threads = run.peak_threads;
          row.wall_s = run.through_s;
          row.ctx = a.ctx_switches;
          row.faults = a.minor_faults;
        }
      }
      if (job.wc_goal && row.ran) {
        std::printf(
            "best: wc -l %.3f s, agent %.3f s = %.1fx (goal <= 5x); peak RSS %.1f MiB (goal < "
            "48)\n",
            row.wc_cpu_s, row.cpu_s, row.cpu_s / std::max(row.wc_cpu_s, 1e-3),
            row.max_rss_kib / 1024.0);
      }
      rows.push_back(row);
    }
  }

  // The one-file row of a job, for the ratio of a split's CPU to it.
  auto one_file_row = [&](const Row& r) -> const Row* {
    for (const Row& o : rows) {
      if (o.job == r.job && o.files == 1 && o.ran) return &o;
    }
    return nullptr;
  };
  std::printf(
      "\nleast CPU of the runs of %d per job that got through with the right counts; wall_s from "
      "the feed until through; x_1file: CPU against the same job over one file\n",
      runs);
  std::printf("%-8s %5s %10s %8s %8s %10s %7s %7s %12s %12s %7s %12s %12s\n", "job", "files",
              "lines", "cpu_s", "ns/line", "grep_cpu_s", "x_grep", "x_1file", "peak_rss_mib",
              "peak_threads", "wall_s", "ctx_switches", "minor_faults");
  int failed_jobs = 0;
  for (const Row& r : rows) {
    if (!r.ran || r.over > 0) ++failed_jobs;
    if (!r.ran) {
      std::printf("%-8s %5zu %10lld   FAILED: no run got through with the right counts\n",
                  r.job.c_str(), r.files, static_cast<long long>(r.lines));
      continue;
    }
    const Row* one = one_file_row(r);
    char x_one[16] = "-";
    if (one != nullptr) std::snprintf(x_one, sizeof x_one, "%.2f", r.cpu_s / one->cpu_s);
    std::printf("%-8s %5zu %10lld %8.3f %8.0f %10.3f %7.1f %7s %12.1f %12d %7.2f %12ld %12ld\n",
                r.job.c_str(), r.files, static_cast<long long>(r.lines), r.cpu_s,
                r.cpu_s * 1e9 / static_cast<double>(std::max<int64_t>(r.lines, 1)), r.grep_cpu_s,
                r.cpu_s / std::max(r.grep_cpu_s, 1e-3), x_one, r.rss_kib / 1024.0, r.threads,
                r.wall_s, r.ctx, r.faults);
  }
  // The job without rules beside the floor of reading and framing the same files.
  for (const Row& r : rows) {
    if (r.job != "none" || !r.ran) continue;
    const double fl = std::max(floor_s[r.files], 1e-6);
    std::printf(
        "%-9s cpu %.3f s = %.1fx the feed floor (%.3f s), feed to through %.3f s = %.1fx (goal: "
        "the feed at most 2x)\n",
        Label(r.job, r.files).c_str(), r.cpu_s, r.cpu_s / fl, fl, r.feed_cpu_s, r.feed_cpu_s / fl);
  }
  fs::remove_all(dir);
  for (const Row& r : rows) {
    if (!r.ran || r.over > 0) {
      std::printf("FAILED: %s: of %d run(s) %d did not get through and %d over-counted\n",
                  Label(r.job, r.files).c_str(), runs, r.not_through, r.over);
    }
  }
  return failed_jobs > 0 ? 1 : 0;
}
