// CPU time and peak memory of the file tailer following a 200 MB file built from the Loghub
// samples into the message queue, where one consumer only counts the messages; `wc -l` of the
// same file in the same run is the baseline. Goal: at most twice the CPU of `wc -l`, and a peak
// resident size under 16 MiB.
//
// Each measured run is a process of its own (this program with --tail, and wc), timed with
// wait4's resource usage; the tailing process reports its own peak resident size (VmHWM). The
// tailer is built on an empty file that the prepared file then replaces by rename, so that the
// whole file is new content to it. Skips when the samples are absent.
//
//   tailer_bench [--size-mb N] [--runs N]
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/task/chan.h"
#include "internal/input/file/tailer.h"
#include "internal/input/ingest/ingester.h"
#include "pkg/line/separator.h"
#include "pkg/log/log.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string Status(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

int TailMain(const std::string& file, const std::string& dir, int64_t expected) {
  mv::log::SetLevelWithName("error");
  const std::string path = dir + "/tailed.log";
  { std::ofstream(path, std::ios::trunc); }
  mv::records::SourceDef def;
  def.Tag = "bench";
  def.Host = "h";
  def.Type = "File";
  def.Path = path;
  mv::base::Chan<mv::ilog::Message> queue(1000);
  auto ing = mv::input::ingest::NewDefaultIngester(
      "wf", std::make_shared<mv::input::ingest::QueueSink>(queue), {}, def);
  mv::input::file::TailerOptions opts;
  opts.poll_interval = 100ms;
  auto tailer = mv::input::file::NewTailer(def, ing, opts);
  if (!tailer) return 2;
  int64_t count = 0;
  int64_t bytes = 0;
  std::thread consumer([&] {
    while (count < expected) {
      auto m = queue.Recv();
      if (!m) break;
      ++count;
      bytes += static_cast<int64_t>(m->DataView().size());
    }
  });
  if (!(*tailer)->Start()) return 2;
  // Same inode as the prepared file, put in place in one step.
  const std::string staged = dir + "/staged.log";
  if (::link(file.c_str(), staged.c_str()) != 0 || ::rename(staged.c_str(), path.c_str()) != 0) {
    std::perror("link/rename");
    return 2;
  }
  consumer.join();
  (void)(*tailer)->Stop();
  ::unlink(path.c_str());
  std::printf("messages=%lld bytes=%lld VmHWM=%s\n", static_cast<long long>(count),
              static_cast<long long>(bytes), Status("VmHWM").c_str());
  return count == expected ? 0 : 1;
}

struct Usage {
  double cpu_s = 0;
  double wall_s = 0;
  long maxrss_kib = 0;
  std::string out;
  int status = 0;
};

Usage Run(const std::vector<std::string>& argv) {
  int pipefd[2];
  if (pipe(pipefd) != 0) std::abort();
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 1);
    close(pipefd[0]);
    close(pipefd[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(pipefd[1]);
  Usage u;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) u.out.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  struct rusage ru {};
  int status = 0;
  wait4(pid, &status, 0, &ru);
  u.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  u.cpu_s = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  u.maxrss_kib = ru.ru_maxrss;
  u.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return u;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "--tail") {
    return TailMain(argv[2], argv[3], std::atoll(argv[4]));
  }
  int64_t size_mb = 200;
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--size-mb") size_mb = std::atoll(argv[i + 1]);
    if (std::string(argv[i]) == "--runs") runs = std::atoi(argv[i + 1]);
  }
  const fs::path loghub = MV_LOGHUB_DIR;
  std::vector<std::string> samples;
  std::error_code ec;
  for (const auto& d : fs::directory_iterator(loghub, ec)) {
    if (!d.is_directory()) continue;
    const fs::path f = d.path() / (d.path().filename().string() + "_2k.log");
    std::ifstream in(f, std::ios::binary);
    if (!in) continue;
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    if (!s.empty() && s.back() != '\n') s.push_back('\n');
    samples.push_back(std::move(s));
  }
  if (samples.empty()) {
    std::printf("SKIP: no Loghub samples under %s\n", loghub.c_str());
    return 0;
  }
  std::sort(samples.begin(), samples.end());
  std::vector<int64_t> lines_of;
  for (const auto& s : samples) {
    int64_t n = 0;
    for (auto piece : mv::line::SplitLines(s)) n += mv::line::IsBlank(piece) ? 0 : 1;
    lines_of.push_back(n);
  }

  std::string tmpl = (fs::temp_directory_path() / "tailer-bench-XXXXXX").string();
  const std::string dir = mkdtemp(tmpl.data());
  const std::string file = dir + "/loghub.log";
  int64_t written = 0;
  int64_t expected = 0;
  {
    std::ofstream out(file, std::ios::binary);
    for (size_t i = 0; written < size_mb * 1000 * 1000; i = (i + 1) % samples.size()) {
      out << samples[i];
      written += static_cast<int64_t>(samples[i].size());
      expected += lines_of[i];
    }
  }
  std::printf("file: %lld bytes, %lld lines, from %zu samples\n", static_cast<long long>(written),
              static_cast<long long>(expected), samples.size());

  const std::string self = fs::read_symlink("/proc/self/exe").string();
  double best_wc = 1e9, best_tail = 1e9, tail_wall = 0;
  std::string tail_out;
  long wc_rss = 0;
  for (int r = 0; r < runs; ++r) {
    Usage wc = Run({"wc", "-l", file});
    Usage tail = Run({self, "--tail", file, dir, std::to_string(expected)});
    if (tail.status != 0) {
      std::printf("tail run failed (%d): %s\n", tail.status, tail.out.c_str());
      fs::remove_all(dir);
      return 1;
    }
    std::printf("run %d: wc -l cpu %.3f s; tailer cpu %.3f s (wall %.2f s) %s", r, wc.cpu_s,
                tail.cpu_s, tail.wall_s, tail.out.c_str());
    if (wc.cpu_s < best_wc) best_wc = wc.cpu_s, wc_rss = wc.maxrss_kib;
    if (tail.cpu_s < best_tail)
      best_tail = tail.cpu_s, tail_wall = tail.wall_s, tail_out = tail.out;
  }
  std::printf(
      "best of %d: wc -l cpu %.3f s (maxrss %ld KiB); tailer cpu %.3f s (wall %.2f s); "
      "ratio %.2fx (goal <= 2x); %s",
      runs, best_wc, wc_rss, best_tail, tail_wall, best_tail / std::max(best_wc, 1e-6),
      tail_out.c_str());
  fs::remove_all(dir);
  return 0;
}
