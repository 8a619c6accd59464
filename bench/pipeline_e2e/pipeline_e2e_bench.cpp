// Whole-road throughput: a file of about 200 MB built from the Loghub samples, read by the file
// tailer, routed and matched by one regex rule into the workflow store. Reports lines per second,
// CPU time against `wc -l` of the same file in the same run, and the process's peak memory.
// It checks its work: every line must reach the router and the rule must count every matching
// line, once, within ten minutes; otherwise it says so and exits 1 with no figures.
//
// Usage: pipeline_e2e_bench [size in MB, default 200] [work dir, default /tmp]
#include <re2/re2.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "file_add_op.h"
#include "internal/attributes/provider.h"
#include "internal/event/event.h"
#include "internal/input/ingest/ingester.h"
#include "internal/pipeline/manager.h"
#include "internal/store/store.h"
#include "pkg/log/log.h"
#include "records/source.h"

namespace fs = std::filesystem;
using namespace mv;

namespace {

double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
         u.ru_stime.tv_usec / 1e6;
}

constexpr char kPattern[] = "(?i)(error|fail|exception)";
constexpr char kRule[] = "problems";

struct Built {
  uint64_t lines = 0;
  uint64_t matching = 0;  // lines that kPattern matches
};

// Appends the samples again and again until the file holds `bytes`.
Built BuildFile(const fs::path& out, uint64_t bytes) {
  std::string samples;
  for (const auto& e : fs::recursive_directory_iterator(MV_LOGHUB_DIR)) {
    if (!e.is_regular_file() || e.path().extension() != ".log") continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    samples += ss.str();
    if (!samples.empty() && samples.back() != '\n') samples += '\n';
  }
  if (samples.empty()) {
    std::cerr << "no Loghub samples under " << MV_LOGHUB_DIR << "\n";
    std::exit(2);
  }
  uint64_t lines_per_copy = 0, matching_per_copy = 0;
  const re2::RE2 re(kPattern);
  std::istringstream each(samples);
  for (std::string line; std::getline(each, line);) {
    ++lines_per_copy;
    matching_per_copy += re2::RE2::PartialMatch(line, re);
  }
  std::ofstream f(out, std::ios::app | std::ios::binary);
  uint64_t written = 0;
  Built b;
  while (written < bytes) {
    f.write(samples.data(), static_cast<std::streamsize>(samples.size()));
    written += samples.size();
    b.lines += lines_per_copy;
    b.matching += matching_per_copy;
  }
  return b;
}

// The rule's count in the store's view, summed over its series (the view adds the counts up).
double Counted(store::Provider& st) {
  double sum = 0;
  for (const auto& m : st.MetricsView()) {
    if (m.Name == std::string(kRule) + ".count") sum += m.Value;
  }
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
  const fs::path dir = fs::path(argc > 2 ? argv[2] : "/tmp") /
                       ("mv-pipeline-e2e-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path path = dir / "loghub.log";
  { std::ofstream touch(path); }
  log::SetLevelWithName("warn");

  auto attrs = attributes::NewProvider();
  auto st = store::New(attrs, nullptr, {store::WithName("bench-workflow")});
  auto wc = std::make_shared<ptypes::WorkflowContext>();
  wc->Name = "bench";
  wc->Store = st;
  auto mgr =
      pipeline::NewManager(input::ingest::NewFactory({}, nullptr), input::combined::NewManager(),
                           attrs, std::make_shared<event::Manager>());
  mgr->RegisterWorkflow(wc);
  mgr->Start();

  records::PipelineOp op = bench::FileAddOp("bench", "tag", path.string());
  records::RegexRule rule;
  rule.Name = kRule;
  rule.Pattern = std::make_shared<re2::RE2>(kPattern);
  // Reports every second, so that the count reaches the store soon after the last line.
  rule.Interval = std::chrono::seconds(1);
  op.Rule.Regexes.push_back(rule);
  (void)mgr->Notification().Send(op);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the tailer's first poll

  // The file is written after the first poll, so all of it is read as appended lines; writing
  // it is timed apart from the road.
  const Built built = BuildFile(path, mb * 1000 * 1000);
  const uint64_t lines = built.lines;
  const uint64_t size = fs::file_size(path);
  const double cpu0 = CpuSeconds(RUSAGE_SELF);
  const auto t0 = std::chrono::steady_clock::now();
  const auto deadline = t0 + std::chrono::minutes(10);
  while (mgr->router().IncomingLines() < static_cast<double>(lines) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The rule's last report comes within its interval of the last line. The figures run from the
  // feed until then: the work is done.
  while (Counted(*st) < static_cast<double>(built.matching) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = CpuSeconds(RUSAGE_SELF) - cpu0;
  // A moment more: a count past the file's would show up now.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const double routed = mgr->router().IncomingLines();
  const double counted = Counted(*st);
  if (routed != static_cast<double>(lines) || counted != static_cast<double>(built.matching)) {
    std::printf(
        "FAILED: the router took %.0f of %llu lines and the rule counted %.0f of %llu "
        "matching lines%s\n",
        routed, static_cast<unsigned long long>(lines), counted,
        static_cast<unsigned long long>(built.matching),
        std::chrono::steady_clock::now() >= deadline ? " within ten minutes" : "");
    stopper::Done done;
    mgr->Stop(done);
    (void)st->Stop();
    fs::remove_all(dir);
    return 1;
  }
  stopper::Done done;
  mgr->Stop(done);

  const double wc0 = CpuSeconds(RUSAGE_CHILDREN);
  const auto w0 = std::chrono::steady_clock::now();
  const std::string cmd = "wc -l '" + path.string() + "' > /dev/null";
  if (std::system(cmd.c_str()) != 0) std::cerr << "wc -l failed\n";
  const double wc_wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  const double wc_cpu = CpuSeconds(RUSAGE_CHILDREN) - wc0;

  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  std::printf("file: %.1f MB, %llu lines, %llu counted by the rule as they should\n", size / 1e6,
              static_cast<unsigned long long>(lines),
              static_cast<unsigned long long>(built.matching));
  std::printf("pipeline: wall %.2f s, cpu %.2f s, %.0f lines/s (wall), %.0f lines/cpu-s\n", wall,
              cpu, lines / wall, lines / cpu);
  std::printf("wc -l:    wall %.3f s, cpu %.3f s\n", wc_wall, wc_cpu);
  std::printf("cpu ratio pipeline / wc -l: %.1fx\n", wc_cpu > 0 ? cpu / wc_cpu : 0.0);
  std::printf("peak RSS: %.1f MiB\n", u.ru_maxrss / 1024.0);
  (void)st->Stop();
  fs::remove_all(dir);
  return 0;
}
