// The fixed cost of the program: what every run pays before and after its work, whatever it does.
// It runs the built morvantis program (release build) in two ways, each several times:
//
//   flag   with an unknown flag, so that it ends as soon as it has read its command line: the
//          dynamic loader, the libraries' set-up, the allocator's first allocation and the exit;
//   idle   on an empty file, as bench/agent's job without rules starts (backend disabled, the local
//          metrics endpoint on a free port, no positions file), until its tailer has started and
//          then one second more, when it gets SIGTERM: the whole start and stop of an agent with
//          one source and nothing to read.
//
// Beside them runs GNU grep over the same empty file (`grep -c ''`), a small program's start and
// exit on the same machine in the same run, as the baseline. For each it prints the CPU (user +
// system, from wait4), the minor page faults and, for idle, the wall time from SIGTERM to the exit;
// the summary gives the median and the least of the runs and the CPU against grep's. Skips when the
// program is not built. Exits 1 when an idle run did not start or did not end by itself.
//
//   startstop_bench [--runs N]
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// What the agent logs once its one tailer has looked at the file.
constexpr const char* kStartedMark = "File tailer started for";

struct Run {
  double cpu_s = 0;
  long faults = 0;
  double stop_s = -1;  // idle runs: from SIGTERM until the process ended
  int status = 0;
};

Run Reap(pid_t pid) {
  const mv::bench::Reaped reaped = mv::bench::Reap(pid);
  Run r;
  r.cpu_s = mv::bench::CpuSeconds(reaped.ru);
  r.faults = reaped.ru.ru_minflt;
  r.status = reaped.status;
  return r;
}

// One idle run: start on the empty file, wait for the tailer and one second, SIGTERM, reap.
// The status is 1000 when the agent did not start within a minute.
Run Idle(const std::string& bin, const std::string& dir) {
  fs::remove(dir + "/morvantis-positions.json");
  std::ofstream(dir + "/config.yml") << "version: v2\n"
                                        "agent_settings:\n  tag: bench\n"
                                        "inputs:\n  files:\n    - {path: "
                                     << dir << "/empty.log, labels: a}\n"
                                     << "workflows:\n  wf: {input_labels: [a]}\n";
  const std::string out = dir + "/agent.out";
  const pid_t pid = Spawn(
      {bin, "-i", "-c", "config.yml"},
      {"MV_BACKEND_DISABLED=1", "MORVANTIS_AS_DOCKER=", "STORE_PORT=" + std::to_string(FreePort()),
       "MV_REGISTRY_FILE=" + dir + "/none", "AWS_EC2_METADATA_DISABLED=true"},
      dir, out);
  const auto bound = Clock::now() + 60s;
  bool started = false;
  while (Clock::now() < bound) {
    if (Slurp(out).find(kStartedMark) != std::string::npos) {
      started = true;
      break;
    }
    if (waitpid(pid, nullptr, WNOHANG | WNOWAIT) == pid) break;
    std::this_thread::sleep_for(20ms);
  }
  if (started) std::this_thread::sleep_for(1s);
  const auto term = Clock::now();
  kill(pid, SIGTERM);
  Run r = Reap(pid);
  r.stop_s = std::chrono::duration<double>(Clock::now() - term).count();
  if (!started) {
    std::fprintf(stderr, "the agent did not start:\n%s\n", Slurp(out).c_str());
    r.status = 1000;
  }
  return r;
}

struct Summary {
  double cpu_median = 0, cpu_least = 0, stop_median = -1;
  long faults_median = 0;
};

template <typename T>
T Median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Summary Summarise(const std::vector<Run>& runs) {
  std::vector<double> cpu, stop;
  std::vector<long> faults;
  for (const Run& r : runs) {
    cpu.push_back(r.cpu_s);
    faults.push_back(r.faults);
    stop.push_back(r.stop_s);
  }
  Summary s;
  s.cpu_median = Median(cpu);
  s.cpu_least = *std::min_element(cpu.begin(), cpu.end());
  s.faults_median = Median(faults);
  s.stop_median = Median(stop);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: startstop_bench [--runs N]\n");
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
  char tmpl[] = "/tmp/startstop-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  const std::string empty = dir + "/empty.log";
  std::ofstream(empty).close();

  std::vector<Run> grep, flag, idle;
  bool failed = false;
  // The three kinds take turns, so that a change in the machine's load meets all of them.
  for (int i = 0; i < runs; ++i) {
    grep.push_back(Reap(Spawn({"grep", "-c", "", empty}, {}, "", dir + "/grep.out")));
    flag.push_back(Reap(Spawn({bin.string(), "-no-such-flag"}, {}, dir, dir + "/flag.out")));
    idle.push_back(Idle(bin.string(), dir));
    const Run& r = idle.back();
    std::printf(
        "run %d: grep cpu %.4f s, %ld faults; flag cpu %.4f s, %ld faults (exit %d); "
        "idle cpu %.4f s, %ld faults, stop %.3f s (exit %d)\n",
        i, grep.back().cpu_s, grep.back().faults, flag.back().cpu_s, flag.back().faults,
        flag.back().status, r.cpu_s, r.faults, r.stop_s, r.status);
    failed = failed || r.status != 0;
  }
  const Summary g = Summarise(grep), f = Summarise(flag), s = Summarise(idle);
  std::printf("\nmedian (least) of %d runs; x_grep: median CPU against grep's\n", runs);
  std::printf("%-6s %18s %8s %12s %8s\n", "what", "cpu_s", "x_grep", "page_faults", "stop_s");
  std::printf("%-6s %8.4f (%.4f) %8s %12ld %8s\n", "grep", g.cpu_median, g.cpu_least, "1.0",
              g.faults_median, "-");
  std::printf("%-6s %8.4f (%.4f) %8.1f %12ld %8s\n", "flag", f.cpu_median, f.cpu_least,
              g.cpu_median > 0 ? f.cpu_median / g.cpu_median : 0.0, f.faults_median, "-");
  std::printf("%-6s %8.4f (%.4f) %8.1f %12ld %8.3f\n", "idle", s.cpu_median, s.cpu_least,
              g.cpu_median > 0 ? s.cpu_median / g.cpu_median : 0.0, s.faults_median, s.stop_median);
  fs::remove_all(dir);
  if (failed) std::printf("FAILED: an idle run did not start or did not end by itself\n");
  return failed ? 1 : 0;
}
