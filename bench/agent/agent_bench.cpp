// CPU time and peak memory of the whole agent (the built morvantis program, backend disabled)
// reading a 200 MB file built from the Loghub samples through one workflow with one regex rule
// and one cluster rule; `wc -l` of the same file in the same run is the baseline. Goal: at most
// five times the CPU of `wc -l`, and a peak resident size under 48 MiB.
//
// The agent starts on an empty file, which the prepared file then replaces by rename, so that the
// whole file is new content to it. The run ends when the regex rule's count on the local metrics
// endpoint reaches the number of matching lines; then the agent gets SIGTERM and its resource
// usage is read with wait4 (start-up and shut-down included). Skips when the samples are absent.
//
//   agent_bench [--size-mb N] [--runs N]
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Usage {
  double cpu_s = 0;
  double wall_s = 0;
  long maxrss_kib = 0;
  int status = 0;
};

Usage Finish(pid_t pid, std::chrono::steady_clock::time_point start) {
  struct rusage ru {};
  int status = 0;
  wait4(pid, &status, 0, &ru);
  Usage u;
  u.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  u.cpu_s = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  u.maxrss_kib = ru.ru_maxrss;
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

double Count(int port, const std::string& metric) {
  httplib::Client c("127.0.0.1", port);
  auto res = c.Get("/metrics");
  if (!res || res->status != 200) return -1;
  double sum = 0;
  std::istringstream lines(res->body);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(metric + "{")) continue;
    sum += std::atof(line.substr(line.rfind('}') + 1).c_str());
  }
  return sum;
}

// One run of the agent over `file`; the count of matching lines tells when it is through.
Usage RunAgent(const std::string& bin, const std::string& dir, const std::string& file,
               int64_t matches, std::string& note) {
  const std::string tailed = dir + "/tailed.log";
  { std::ofstream(tailed, std::ios::trunc); }
  const int port = FreePort();
  std::ofstream(dir + "/config.yml")
      << "version: v2\n"
         "agent_settings:\n  tag: bench\n"
         "inputs:\n  files:\n    - {path: "
      << tailed
      << ", labels: a}\n"
         "processors:\n  regexes:\n"
         "    - {name: errors, pattern: error, interval: 1s}\n"
         "  cluster: {name: patterns, num_of_clusters: 20, reporting_frequency: 30s}\n"
         "workflows:\n"
         "  wf: {input_labels: [a], processors: [errors, patterns]}\n";
  const std::string out = dir + "/agent.out";
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid =
      Spawn({bin, "-i", "-c", "config.yml"},
            {"MV_BACKEND_DISABLED=1", "MORVANTIS_AS_DOCKER=", "STORE_PORT=" + std::to_string(port),
             "MV_REGISTRY_FILE=" + dir + "/none", "AWS_EC2_METADATA_DISABLED=true"},
            dir, out);
  const auto bound = start + 600s;
  // The file is found by the first discovery pass; its tailer skips what the file holds when it
  // starts, so the content is swapped in only once the tailer has looked at the empty file.
  bool failed = false;
  while (Slurp(out).find("File tailer started for") == std::string::npos) {
    if (Slurp(out).find("\tFATAL\t") != std::string::npos) {
      std::fprintf(stderr, "the agent ended at start:\n%s\n", Slurp(out).c_str());
      failed = true;
      break;
    }
    if (std::chrono::steady_clock::now() > bound) break;
    std::this_thread::sleep_for(50ms);
  }
  if (failed) std::exit(1);
  std::this_thread::sleep_for(1500ms);  // the tailer's first look at the empty file
  const std::string staged = dir + "/staged.log";
  if (::link(file.c_str(), staged.c_str()) != 0 || ::rename(staged.c_str(), tailed.c_str()) != 0) {
    std::perror("link/rename");
  }
  const auto fed = std::chrono::steady_clock::now();
  double seen = 0;
  while ((seen = Count(port, "errors_count")) < static_cast<double>(matches)) {
    if (std::chrono::steady_clock::now() > bound) break;
    std::this_thread::sleep_for(100ms);
  }
  const double through_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - fed).count();
  kill(pid, SIGTERM);
  Usage u = Finish(pid, start);
  note = "matched " + std::to_string(static_cast<int64_t>(seen)) + "/" + std::to_string(matches) +
         ", through in " + std::to_string(through_s) + " s";
  ::unlink(tailed.c_str());
  return u;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t size_mb = 200;
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--size-mb") size_mb = std::atoll(argv[i + 1]);
    if (std::string(argv[i]) == "--runs") runs = std::atoi(argv[i + 1]);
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
  std::vector<int64_t> matches_of;
  for (const auto& s : samples) {
    int64_t n = 0;
    std::istringstream in(s);
    for (std::string line; std::getline(in, line);) n += line.find("error") != std::string::npos;
    matches_of.push_back(n);
  }
  std::string tmpl = (fs::temp_directory_path() / "agent-bench-XXXXXX").string();
  const std::string dir = mkdtemp(tmpl.data());
  const std::string file = dir + "/loghub.log";
  int64_t written = 0, matches = 0;
  {
    std::ofstream out(file, std::ios::binary);
    for (size_t i = 0; written < size_mb * 1000 * 1000; i = (i + 1) % samples.size()) {
      out << samples[i];
      written += static_cast<int64_t>(samples[i].size());
      matches += matches_of[i];
    }
  }
  std::printf("file: %lld bytes, %lld lines with \"error\", from %zu samples\n",
              static_cast<long long>(written), static_cast<long long>(matches), samples.size());

  double best_wc = 1e9, best_agent = 1e9;
  long best_rss = 0;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    Usage wc = Finish(Spawn({"wc", "-l", file}, {}, "", dir + "/wc.out"), t0);
    std::string note;
    Usage agent = RunAgent(bin.string(), dir, file, matches, note);
    std::printf(
        "run %d: wc -l cpu %.3f s; agent cpu %.3f s (wall %.2f s, exit %d) peak RSS %.1f "
        "MiB; %s\n",
        r, wc.cpu_s, agent.cpu_s, agent.wall_s, agent.status, agent.maxrss_kib / 1024.0,
        note.c_str());
    best_wc = std::min(best_wc, wc.cpu_s);
    if (agent.cpu_s < best_agent) best_agent = agent.cpu_s;
    best_rss = std::max(best_rss, agent.maxrss_kib);
  }
  std::printf(
      "best: wc -l %.3f s, agent %.3f s = %.1fx (goal <= 5x); peak RSS %.1f MiB (goal < 48)\n",
      best_wc, best_agent, best_agent / std::max(best_wc, 1e-3), best_rss / 1024.0);
  fs::remove_all(dir);
  return 0;
}
