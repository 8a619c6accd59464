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
// Every job runs beside GNU `grep -ciE '(error|fail|exception)'` over the same file as the
// baseline. Per run it prints the agent's CPU (user + system, start-up and shut-down included),
// CPU per line, peak resident size and context switches (all from wait4), the peak thread count
// (/proc/<pid>/status sampled every 50 ms), and the wall time from the moment the content is fed
// until the agent is through with it. It also splits the CPU: what the agent used from the feed
// until it was through (per line as well), what its stop took, and the threads that used the
// most of it over the feed. The summary shows each job's run of least CPU.
//
// The agent starts on an empty file, which the prepared file then replaces by rename, so that the
// whole file is new content to it. A job is through when the counts on the local metrics endpoint
// reach what RE2 finds in the file (each regex rule's "<rule>_count" on /metrics; the expected
// numbers are computed here with RE2, as the agent matches). The job without rules has no count of
// its own that is published while it runs (the incoming-line histogram reports once a minute), so
// it waits for the router's "incoming_lines_total" on /debug/vars of the same port instead. The
// endpoint is looked at only once the agent has read as many bytes as the file holds (its
// "rchar" in /proc/<pid>/io), since each look costs the agent CPU that the figures count. Then
// the agent gets SIGTERM. Skips when the program or the samples are absent.
//
//   agent_bench [--job none|one|ten|five|cluster[,...]] [--runs N] [--size-mb N]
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

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kGrepPattern = "(error|fail|exception)";

struct Usage {
  double cpu_s = 0;
  double wall_s = 0;
  long maxrss_kib = 0;
  long ctx_switches = 0;
  int status = 0;
};

Usage Reap(pid_t pid, Clock::time_point start) {
  struct rusage ru {};
  int status = 0;
  wait4(pid, &status, 0, &ru);
  Usage u;
  u.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
  u.cpu_s = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  u.maxrss_kib = ru.ru_maxrss;
  u.ctx_switches = ru.ru_nvcsw + ru.ru_nivcsw;
  u.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return u;
}

pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& dir, const std::string& out) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(127);
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

std::string Slurp(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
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

struct Job {
  std::string name;
  std::string sections;  // the "processors" and "workflows" sections of the configuration
  std::vector<Target> targets;
  bool wc_goal = false;  // the cluster job keeps its `wc -l` comparison and goals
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

// One run of the agent over `file` with the job's configuration.
AgentRun RunAgent(const std::string& bin, const std::string& dir, const std::string& file,
                  const Job& job) {
  const std::string tailed = dir + "/tailed.log";
  { std::ofstream(tailed, std::ios::trunc); }
  const int port = FreePort();
  std::ofstream(dir + "/config.yml") << "version: v2\n"
                                        "agent_settings:\n  tag: bench\n"
                                        "inputs:\n  files:\n    - {path: "
                                     << tailed << ", labels: a}\n"
                                     << job.sections;
  const std::string out = dir + "/agent-" + job.name + ".out";
  const auto start = Clock::now();
  const pid_t pid =
      Spawn({bin, "-i", "-c", "config.yml"},
            {"MV_BACKEND_DISABLED=1", "MORVANTIS_AS_DOCKER=", "STORE_PORT=" + std::to_string(port),
             "MV_REGISTRY_FILE=" + dir + "/none", "AWS_EC2_METADATA_DISABLED=true"},
            dir, out);
  ThreadSampler threads(pid);
  const auto bound = start + 600s;
  // The file is found by the first discovery pass; its tailer skips what the file holds when it
  // starts, so the content is swapped in only once the tailer has looked at the empty file.
  while (Slurp(out).find("File tailer started for") == std::string::npos) {
    const std::string text = Slurp(out);
    if (text.find("\tFATAL\t") != std::string::npos || waitpid(pid, nullptr, WNOHANG) == pid) {
      std::fprintf(stderr, "job %s: the agent ended at start:\n%s\n", job.name.c_str(),
                   text.c_str());
      std::exit(1);
    }
    if (Clock::now() > bound) break;
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(1500ms);  // the tailer's first look at the empty file
  const double startup_cpu_s = CpuSoFar(pid);
  const std::map<std::string, double> startup_threads = CpuByThread(pid);
  const std::string staged = dir + "/staged.log";
  if (::link(file.c_str(), staged.c_str()) != 0 || ::rename(staged.c_str(), tailed.c_str()) != 0) {
    std::perror("link/rename");
  }
  const auto fed = Clock::now();
  const int64_t read_before = BytesRead(pid);
  const int64_t file_size = static_cast<int64_t>(fs::file_size(file));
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
  ::unlink(tailed.c_str());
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
  int64_t lines = 0;
  double cpu_s = 1e18;
  double grep_cpu_s = 1e18;
  double wc_cpu_s = 1e18;
  long rss_kib = 0;      // of the run of least CPU
  long max_rss_kib = 0;  // over all runs (the cluster goal)
  int threads = 0;
  double wall_s = -1;
  long ctx = 0;
  bool ran = false;     // a run got through with the right counts: the figures are of such runs
  int not_through = 0;  // runs that did not get through within the bound
  int over = 0;         // runs that counted more than the file holds
};

}  // namespace

int main(int argc, char** argv) {
  int64_t size_mb = 200;
  int runs = 3;
  std::string only = "all";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--size-mb") {
      size_mb = std::atoll(argv[i + 1]);
    } else if (arg == "--runs") {
      runs = std::max(1, std::atoi(argv[i + 1]));
    } else if (arg == "--job") {
      only = argv[i + 1];
    } else {
      std::fprintf(stderr,
                   "usage: agent_bench [--job none|one|ten|five|cluster[,...]] [--runs N] "
                   "[--size-mb N]\n");
      return 2;
    }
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

  std::vector<Job> jobs;
  {
    Job j{"none", "workflows:\n  wf: {input_labels: [a]}\n", {}, false};
    j.targets.push_back({"incoming_lines_total", lines, true});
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
    jobs.push_back(std::move(j));
  }
  {
    std::string rules, names;
    Job j{"ten", "", {}, false};
    for (const auto& w : kTen) {
      rules += "    - {name: r_" + w + ", pattern: '(?i)" + w + "', interval: 1s}\n";
      names += (names.empty() ? "" : ", ") + ("r_" + w);
      j.targets.push_back({"r_" + w + "_count", matches["(?i)" + w], false});
    }
    j.sections = "processors:\n  regexes:\n" + rules + "workflows:\n  wf: {input_labels: [a], " +
                 "processors: [" + names + "]}\n";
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

  std::vector<Row> rows;
  for (const Job& job : jobs) {
    Row row;
    row.job = job.name;
    row.lines = lines;
    for (int r = 0; r < runs; ++r) {
      auto t0 = Clock::now();
      const Usage grep =
          Reap(Spawn({"grep", "-ciE", kGrepPattern, file}, {}, "", dir + "/grep.out"), t0);
      const int64_t grep_count = std::atoll(Slurp(dir + "/grep.out").c_str());
      if (grep_count != matches[kOne]) {
        std::printf("note: grep counts %lld lines, RE2 %lld\n", static_cast<long long>(grep_count),
                    static_cast<long long>(matches[kOne]));
      }
      Usage wc;
      if (job.wc_goal) {
        t0 = Clock::now();
        wc = Reap(Spawn({"wc", "-l", file}, {}, "", dir + "/wc.out"), t0);
      }
      const AgentRun run = RunAgent(bin.string(), dir, file, job);
      const Usage& a = run.usage;
      const double ns_line = a.cpu_s * 1e9 / static_cast<double>(std::max<int64_t>(lines, 1));
      std::printf(
          "%-7s run %d: cpu %.3f s (%.3f s of it before the feed), %.3f us/line = %.0f ns/line; "
          "grep %.3f s (%lld lines) -> "
          "%.1fx; peak RSS %.1f MiB; peak threads %d; through in %.2f s, first chunk read after "
          "%.2f s (wall %.2f s, exit %d); "
          "ctx switches %ld",
          job.name.c_str(), r, a.cpu_s, run.startup_cpu_s, ns_line / 1e3, ns_line, grep.cpu_s,
          static_cast<long long>(grep_count), a.cpu_s / std::max(grep.cpu_s, 1e-3),
          a.maxrss_kib / 1024.0, run.peak_threads, run.through_s, run.first_s, a.wall_s, a.status,
          a.ctx_switches);
      if (job.wc_goal) std::printf("; wc -l cpu %.3f s", wc.cpu_s);
      if (run.through_cpu_s >= 0 && run.startup_cpu_s >= 0) {
        const double fed_s = run.through_cpu_s - run.startup_cpu_s;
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
        row.rss_kib = a.maxrss_kib;
        row.threads = run.peak_threads;
        row.wall_s = run.through_s;
        row.ctx = a.ctx_switches;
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

  std::printf(
      "\nleast CPU of the runs of %d per job that got through with the right counts; wall_s from "
      "the feed until through\n",
      runs);
  std::printf("%-8s %10s %8s %8s %10s %7s %12s %12s %7s %12s\n", "job", "lines", "cpu_s", "ns/line",
              "grep_cpu_s", "x_grep", "peak_rss_mib", "peak_threads", "wall_s", "ctx_switches");
  int failed_jobs = 0;
  for (const Row& r : rows) {
    if (!r.ran || r.over > 0) ++failed_jobs;
    if (!r.ran) {
      std::printf("%-8s %10lld   FAILED: no run got through with the right counts\n", r.job.c_str(),
                  static_cast<long long>(r.lines));
      continue;
    }
    std::printf("%-8s %10lld %8.3f %8.0f %10.3f %7.1f %12.1f %12d %7.2f %12ld\n", r.job.c_str(),
                static_cast<long long>(r.lines), r.cpu_s,
                r.cpu_s * 1e9 / static_cast<double>(std::max<int64_t>(r.lines, 1)), r.grep_cpu_s,
                r.cpu_s / std::max(r.grep_cpu_s, 1e-3), r.rss_kib / 1024.0, r.threads, r.wall_s,
                r.ctx);
  }
  fs::remove_all(dir);
  for (const Row& r : rows) {
    if (!r.ran || r.over > 0) {
      std::printf("FAILED: %s: of %d run(s) %d did not get through and %d over-counted\n",
                  r.job.c_str(), runs, r.not_through, r.over);
    }
  }
  return failed_jobs > 0 ? 1 : 0;
}
