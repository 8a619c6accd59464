// Cost of file discovery over a tree of 10,000 log files ("<tmp>/d*/*.log", 100 directories of
// 100 files), each figure beside a baseline measured in the same run:
//
// 1. list: the file strategy's `List` against a bare readdir walk of the same tree that builds the
//    same paths, and against glob(3) of the same pattern (goal: at most 3x the walk, no slower
//    than glob(3));
// 2. refresh: a watcher refresh over 10,000 known files with nothing changed, against `List`
//    alone (goal: at most 1.5x);
// 3. adds: the 10,000 "Add"s of a watcher's first refresh sent to a rendezvous operation channel
//    drained by a consumer thread, against a bare base::Chan rendezvous of 10,000 values between
//    two threads (goal: at least 0.5x the rate).
//
// Refreshes are driven through the watcher's own task: the watcher runs on a fake clock, and a
// strategy that wraps the file strategy advances that clock by one interval as each listing
// returns, so the next tick is already pending when the refresh ends. The time from one listing's
// start to the next one's start is thus one whole refresh (listing, diff and the wait on the
// ticker), with no other thread's wake-up in it. Times are medians of --runs runs, ratios the
// medians of the ratios within each run. Every listing runs off the main thread, as the watcher's.
//
//   discover_bench [--dirs N] [--files N] [--runs N]
#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/task/chan.h"
#include "base/task/clock.h"
#include "base/task/context.h"
#include "internal/attributes/provider.h"
#include "internal/discover/file/strategy.h"
#include "internal/discover/watcher/watcher.h"
#include "pkg/log/log.h"
#include "pkg/stopper/stopper.h"
#include "records/rule.h"
#include "records/source.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double MsSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool HasLogSuffix(const char* name) {
  const size_t n = std::strlen(name);
  return n >= 4 && std::memcmp(name + n - 4, ".log", 4) == 0;
}

// The baseline walk: readdir of the root and of every "d*" directory, keeping the paths of the
// "*.log" entries that are not directories. No sorting, no stat (d_type answers on this tree).
std::vector<std::string> ReaddirWalk(const std::string& root) {
  std::vector<std::string> out;
  DIR* top = ::opendir(root.c_str());
  if (top == nullptr) return out;
  while (const dirent* d = ::readdir(top)) {
    if (d->d_name[0] != 'd' || d->d_type != DT_DIR) continue;
    std::string dir = root + "/" + d->d_name;
    DIR* sub = ::opendir(dir.c_str());
    if (sub == nullptr) continue;
    while (const dirent* e = ::readdir(sub)) {
      if (e->d_type == DT_DIR || !HasLogSuffix(e->d_name)) continue;
      std::string path;
      path.reserve(dir.size() + 1 + std::strlen(e->d_name));
      path.append(dir).append("/").append(e->d_name);
      out.push_back(std::move(path));
    }
    ::closedir(sub);
  }
  ::closedir(top);
  return out;
}

std::vector<std::string> Glob3(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t g{};
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    out.reserve(g.gl_pathc);
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  return out;
}

mv::records::SourceDef FileDef(const std::string& pattern, const std::string& id) {
  mv::records::SourceDef def;
  def.Tag = id;
  def.Host = "bench";
  def.Type = "File";
  def.Path = pattern;
  return def;
}

// Start and end times of every listing the watcher made, shared with the bench thread.
struct Probe {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Clock::time_point> starts;
  std::vector<Clock::time_point> ends;
  size_t items = 0;
  int advances_left = 0;  // listings after which the clock moves on

  bool WaitStarts(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return starts.size() >= n; });
  }
  bool WaitEnds(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return ends.size() >= n; });
  }
};

// The file strategy with its listings timed; after a listing it may advance the watcher's fake
// clock so that the next refresh is due as soon as this one ends.
class ProbedStrategy : public mv::discover::watcher::Strategy {
 public:
  ProbedStrategy(const mv::records::SourceDef& def, std::shared_ptr<Probe> probe,
                 mv::base::FakeClock* clock, std::chrono::nanoseconds interval)
      : inner_(def), probe_(std::move(probe)), clock_(clock), interval_(interval) {}

  std::map<std::string, std::string> GetCustomAttributes(
      const mv::discover::watcher::WatchItem& item) override {
    return inner_.GetCustomAttributes(item);
  }
  mv::base::Result<std::vector<mv::discover::watcher::WatchItemPtr>> List(
      const mv::base::ContextPtr& ctx) override {
    {
      std::lock_guard lock(probe_->mu);
      probe_->starts.push_back(Clock::now());
      probe_->cv.notify_all();
    }
    auto listed = inner_.List(ctx);
    bool advance = false;
    {
      std::lock_guard lock(probe_->mu);
      probe_->ends.push_back(Clock::now());
      probe_->items = listed ? listed->size() : 0;
      if (probe_->advances_left > 0) {
        --probe_->advances_left;
        advance = true;
      }
      probe_->cv.notify_all();
    }
    // The ticker's channel holds the tick until the watcher's loop comes back for it.
    if (advance) clock_->Advance(interval_);
    return listed;
  }
  std::string Name() const override { return inner_.Name(); }
  void PopulateSrcDef(mv::records::SourceDef& def,
                      const mv::discover::watcher::WatchItem& item) override {
    inner_.PopulateSrcDef(def, item);
  }

 private:
  mv::discover::file::Strategy inner_;
  std::shared_ptr<Probe> probe_;
  mv::base::FakeClock* clock_;
  std::chrono::nanoseconds interval_;
};

constexpr auto kInterval = 1s;

struct ProbedWatcher {
  mv::base::FakeClock clock;
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
  std::shared_ptr<mv::discover::watcher::Watcher> watcher;

  explicit ProbedWatcher(const std::string& pattern, const std::string& id) {
    const mv::records::SourceDef def = FileDef(pattern, id);
    mv::discover::watcher::WatcherOptions opts;
    opts.clock = &clock;
    opts.interval = kInterval;
    // Built directly rather than through NewWatcher: each run wants a fresh watcher, not the
    // shared one of an equal definition.
    watcher = std::make_shared<mv::discover::watcher::Watcher>(
        def, mv::discover::watcher::UniqueWatcherName(def),
        std::make_unique<ProbedStrategy>(def, probe, &clock, kInterval), opts);
  }
  ~ProbedWatcher() { Stop(); }

  void Stop() {
    if (watcher == nullptr) return;
    mv::stopper::Done done;
    watcher->Stop(done);
    watcher.reset();
  }
};

struct RefreshRun {
  double first_ms = 0;    // the first refresh, which learns every file (no rules: no sends)
  double refresh_ms = 0;  // median refresh with nothing changed
  double list_in_refresh_ms = 0;
  size_t known = 0;
};

// One watcher, `refreshes` + 1 refreshes back to back: the first learns the files, the others find
// nothing changed. Returns the median of the unchanged ones.
bool MeasureRefresh(const std::string& pattern, int id, int refreshes, RefreshRun* out) {
  ProbedWatcher pw(pattern, "refresh" + std::to_string(id));
  const size_t total = static_cast<size_t>(refreshes) + 2;  // the last one only ends the timing
  pw.probe->advances_left = static_cast<int>(total - 1);
  pw.watcher->Start();
  // The ticker is armed in Start; the first tick starts the chain.
  if (!pw.clock.WaitForTimers(1)) return false;
  pw.clock.Advance(kInterval);
  if (!pw.probe->WaitStarts(total)) return false;
  std::vector<double> refresh;
  std::vector<double> listing;
  {
    std::lock_guard lock(pw.probe->mu);
    const auto& s = pw.probe->starts;
    const auto& e = pw.probe->ends;
    out->first_ms = Ms(s[1] - s[0]);
    for (size_t i = 1; i + 1 < total; ++i) {
      refresh.push_back(Ms(s[i + 1] - s[i]));
      listing.push_back(Ms(e[i] - s[i]));
    }
  }
  out->known = pw.watcher->KnownIDsForTest().size();
  pw.Stop();
  out->refresh_ms = Median(refresh);
  out->list_in_refresh_ms = Median(listing);
  return true;
}

struct AddsRun {
  double sends_ms = 0;  // from the end of the listing to the last "Add" taken
  double whole_ms = 0;  // from the start of the listing to the last "Add" taken
  size_t received = 0;
};

bool MeasureAdds(const std::string& pattern, int id, size_t expected, AddsRun* out) {
  ProbedWatcher pw(pattern, "adds" + std::to_string(id));
  auto attrs = std::make_shared<mv::attributes::Provider>();
  // A rendezvous, as the pipeline manager's notification channel is.
  const mv::base::Chan<mv::records::PipelineOp> ops(0);
  mv::records::RuleDef rule;
  rule.Name = "rule";
  pw.watcher->AddRuleDef("wf", rule, ops, attrs, mv::records::FilterDef{});
  std::atomic<size_t> received{0};
  Clock::time_point last{};
  std::thread consumer([&] {
    auto [ctx, cancel] = mv::base::WithTimeout(mv::base::Background(), 60s);
    size_t n = 0;
    while (n < expected) {
      auto op = ops.Recv(ctx);
      if (!op) break;
      if (op->Operation == "Add") ++n;
    }
    last = Clock::now();
    received.store(n);
    cancel();
  });
  pw.watcher->Start();
  bool ok = pw.clock.WaitForTimers(1);
  if (ok) pw.clock.Advance(kInterval);
  consumer.join();
  ok = ok && pw.probe->WaitEnds(1);
  pw.Stop();
  (void)attrs->Stop();
  out->received = received.load();
  if (!ok || out->received != expected) return false;
  std::lock_guard lock(pw.probe->mu);
  out->sends_ms = Ms(last - pw.probe->ends[0]);
  out->whole_ms = Ms(last - pw.probe->starts[0]);
  return true;
}

// The baseline: `n` values through a rendezvous channel from one thread to another, timed from
// the first send to the last value taken.
template <typename T>
double ChanRendezvous(size_t n, const std::function<T(size_t)>& make) {
  const mv::base::Chan<T> ch(0);
  std::vector<T> values;
  values.reserve(n);
  for (size_t i = 0; i < n; ++i) values.push_back(make(i));
  std::atomic<bool> ready{false};
  Clock::time_point last{};
  // With contexts, as the watcher and its consumer use the channel.
  const auto ctx = mv::base::Background();
  std::thread consumer([&] {
    ready.store(true);
    for (size_t i = 0; i < n; ++i) {
      if (!ch.Recv(ctx)) break;
    }
    last = Clock::now();
  });
  while (!ready.load()) std::this_thread::yield();
  const auto start = Clock::now();
  for (size_t i = 0; i < n; ++i) (void)ch.Send(ctx, std::move(values[i]));
  consumer.join();
  return Ms(last - start);
}

bool MakeTree(const std::string& root, int dirs, int files) {
  for (int d = 0; d < dirs; ++d) {
    const std::string dir = root + "/d" + std::to_string(d);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return false;
    for (int f = 0; f < files; ++f) {
      const std::string p = dir + "/app-" + std::to_string(f) + ".log";
      const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
      if (fd < 0) return false;
      ::close(fd);
    }
    // Noise a real log directory has: files the pattern does not take.
    for (const char* other : {"/app.log.1", "/app.log.gz", "/README"}) {
      const int fd = ::open((dir + other).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
      if (fd < 0) return false;
      ::close(fd);
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int dirs = 100;
  int files = 100;
  int runs = 7;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--dirs") dirs = std::atoi(argv[i + 1]);
    if (a == "--files") files = std::atoi(argv[i + 1]);
    if (a == "--runs") runs = std::atoi(argv[i + 1]);
  }
  if (dirs <= 0 || files <= 0 || runs <= 0) {
    std::fprintf(stderr, "usage: discover_bench [--dirs N] [--files N] [--runs N]\n");
    return 2;
  }
  mv::log::SetLevelWithName("error");

  std::string tmpl = (fs::temp_directory_path() / "discover_bench.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string root = tmpl;
  struct Cleanup {
    std::string root;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(root, ec);
    }
  } cleanup{root};
  if (!MakeTree(root, dirs, files)) {
    std::perror("making the tree");
    return 1;
  }
  const std::string pattern = root + "/d*/*.log";
  const size_t expected = static_cast<size_t>(dirs) * static_cast<size_t>(files);

  mv::discover::file::Strategy strategy(FileDef(pattern, "list"));
  const auto ctx = mv::base::Background();
  // Warm the dentry and inode caches, and check that all three find the same files.
  const size_t walk_n = ReaddirWalk(root).size();
  const size_t glob_n = Glob3(pattern).size();
  auto listed = strategy.List(ctx);
  const size_t list_n = listed ? listed->size() : 0;
  if (walk_n != expected || glob_n != expected || list_n != expected) {
    std::fprintf(stderr, "found walk %zu, glob(3) %zu, List %zu of %zu files\n", walk_n, glob_n,
                 list_n, expected);
    return 1;
  }

  // The machine may be shared, so every ratio is taken within one run (its two sides measured
  // back to back) and the median of those ratios is reported beside the median times.
  auto ratios = [](const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> r;
    for (size_t i = 0; i < a.size(); ++i) r.push_back(a[i] / b[i]);
    return Median(r);
  };

  // 1. List against the walk and glob(3), interleaved so that drift hits all three alike. Each
  // result is freed before the next timing, so that every listing starts from the same heap.
  std::vector<double> walk_ms, glob_ms, list_ms;
  const int list_reps = std::max(runs, 15);
  // On a thread of its own, as the watcher lists (see list_alone below).
  bool sizes_ok = true;
  std::thread([&] {
    for (int r = 0; r < list_reps; ++r) {
      auto t = Clock::now();
      sizes_ok &= ReaddirWalk(root).size() == expected;
      walk_ms.push_back(MsSince(t));
      t = Clock::now();
      sizes_ok &= Glob3(pattern).size() == expected;
      glob_ms.push_back(MsSince(t));
      t = Clock::now();
      auto l = strategy.List(ctx);
      list_ms.push_back(MsSince(t));
      sizes_ok &= l && l->size() == expected;
    }
  }).join();
  if (!sizes_ok) {
    std::fprintf(stderr, "a listing changed size\n");
    return 1;
  }
  std::printf("list: %zu files in %d directories (\"d*/*.log\"), %d runs\n", expected, dirs,
              list_reps);
  std::printf("  %-34s %9.3f ms\n", "readdir walk", Median(walk_ms));
  std::printf("  %-34s %9.3f ms   glob(3)/walk %.2fx\n", "glob(3)", Median(glob_ms),
              ratios(glob_ms, walk_ms));
  std::printf("  %-34s %9.3f ms   List/walk %.2fx (goal <= 3x), List/glob(3) %.2fx (goal <= 1x)\n",
              "file strategy List", Median(list_ms), ratios(list_ms, walk_ms),
              ratios(list_ms, glob_ms));

  // 2. Refresh with nothing changed against List alone, timed just before and after each
  // watcher; each run a fresh watcher.
  std::vector<double> first_ms, refresh_ms, inner_ms, list2_ms, list_free_ms;
  constexpr int kRefreshesPerRun = 9;
  // On a thread of its own like the watcher's: on the main thread the allocator's main arena,
  // trimmed after every large free, made the same List about twice as slow.
  auto list_alone = [&](std::vector<double>& l, std::vector<double>& lf) {
    std::thread([&] {
      for (int i = 0; i < kRefreshesPerRun; ++i) {
        auto t = Clock::now();
        {
          auto got = strategy.List(ctx);
          l.push_back(MsSince(t));
        }
        lf.push_back(MsSince(t));
      }
    }).join();
  };
  for (int r = 0; r < runs; ++r) {
    std::vector<double> l, lf;
    list_alone(l, lf);
    RefreshRun rr;
    if (!MeasureRefresh(pattern, r, kRefreshesPerRun, &rr) || rr.known != expected) {
      std::fprintf(stderr, "refresh run %d failed (knew %zu files)\n", r, rr.known);
      return 1;
    }
    list_alone(l, lf);
    first_ms.push_back(rr.first_ms);
    refresh_ms.push_back(rr.refresh_ms);
    inner_ms.push_back(rr.list_in_refresh_ms);
    list2_ms.push_back(Median(l));
    list_free_ms.push_back(Median(lf));
  }
  std::printf("refresh: %zu known files, nothing changed, %d runs x %d refreshes\n", expected, runs,
              kRefreshesPerRun);
  std::printf("  %-34s %9.3f ms\n", "List alone", Median(list2_ms));
  std::printf("  %-34s %9.3f ms   %.2fx of List\n", "  List and freeing its result",
              Median(list_free_ms), ratios(list_free_ms, list2_ms));
  std::printf("  %-34s %9.3f ms   %.2fx of List\n", "  List inside the refresh", Median(inner_ms),
              ratios(inner_ms, list2_ms));
  std::printf("  %-34s %9.3f ms   %.2fx of the List inside it\n", "  refresh against its own List",
              Median(refresh_ms), ratios(refresh_ms, inner_ms));
  std::printf("  %-34s %9.3f ms   %.2fx of List (goal <= 1.5x)\n", "watcher refresh (unchanged)",
              Median(refresh_ms), ratios(refresh_ms, list2_ms));
  std::printf("  %-34s %9.3f ms   %.2fx of List (for scale)\n", "first refresh (learns, no rule)",
              Median(first_ms), ratios(first_ms, list2_ms));

  // 3. The "Add"s of a first refresh through a rendezvous against a bare rendezvous.
  std::vector<double> sends_ms, whole_ms, int_ms, op_ms;
  mv::records::PipelineOp tmpl_op;
  tmpl_op.Operation = "Add";
  tmpl_op.Workflow = "wf";
  tmpl_op.Source = FileDef(root + "/d0/app-0.log", "adds");
  tmpl_op.Rule.Name = "rule";
  for (int r = 0; r < runs; ++r) {
    int_ms.push_back(ChanRendezvous<size_t>(expected, [](size_t i) { return i; }));
    op_ms.push_back(
        ChanRendezvous<mv::records::PipelineOp>(expected, [&](size_t) { return tmpl_op; }));
    AddsRun ar;
    if (!MeasureAdds(pattern, r, expected, &ar)) {
      std::fprintf(stderr, "adds run %d failed (received %zu)\n", r, ar.received);
      return 1;
    }
    sends_ms.push_back(ar.sends_ms);
    whole_ms.push_back(ar.whole_ms);
  }
  auto rate = [&](double ms) { return static_cast<double>(expected) / (ms / 1000.0); };
  std::printf("adds: %zu \"Add\"s over a rendezvous to a consumer thread, %d runs\n", expected,
              runs);
  std::printf("  %-34s %9.3f ms  %9.0f /s\n", "bare Chan<size_t>", Median(int_ms),
              rate(Median(int_ms)));
  std::printf("  %-34s %9.3f ms  %9.0f /s\n", "bare Chan<PipelineOp> (moved)", Median(op_ms),
              rate(Median(op_ms)));
  std::printf(
      "  %-34s %9.3f ms  %9.0f /s  rate %.2fx of size_t, %.2fx of PipelineOp "
      "(goal >= 0.5x)\n",
      "watcher Adds after the listing", Median(sends_ms), rate(Median(sends_ms)),
      ratios(int_ms, sends_ms), ratios(op_ms, sends_ms));
  std::printf("  %-34s %9.3f ms  %9.0f /s  rate %.2fx of size_t, %.2fx of PipelineOp\n",
              "watcher Adds with the listing", Median(whole_ms), rate(Median(whole_ms)),
              ratios(int_ms, whole_ms), ratios(op_ms, whole_ms));
  return 0;
}
