// One stat beat (host figures and a process group keeping every process) against a bare read of
// the same /proc files, and the allocations of publishing to gauges that already exist.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "internal/stat/beater.h"
#include "internal/stat/gauges.h"
#include "pkg/metrics/registry.h"

namespace {

std::atomic<uint64_t> g_allocs{0};

}  // namespace

void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// GCC pairs the replaced operator delete with its own new and warns on free; this new uses malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

char g_buf[1 << 16];

void ReadFile(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  while (::read(fd, g_buf, sizeof(g_buf)) > 0) {
  }
  ::close(fd);
}

std::vector<pid_t> ListPids() {
  std::vector<pid_t> pids;
  DIR* d = ::opendir("/proc");
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') pids.push_back(std::atoi(e->d_name));
  }
  ::closedir(d);
  return pids;
}

// The files one beat reads, each as often as the beat reads it, without parsing anything.
void BM_BareRead(benchmark::State& state) {
  char path[64];
  for (auto _ : state) {
    ReadFile("/proc/stat");
    ReadFile("/proc/meminfo");
    ReadFile("/proc/net/dev");
    ReadFile("/proc/diskstats");
    std::vector<pid_t> pids = ListPids();
    for (pid_t p : pids) {
      std::snprintf(path, sizeof(path), "/proc/%d/stat", p);
      ReadFile(path);
    }
    ReadFile("/proc/self/stat");
    ReadFile("/proc/stat");
    ReadFile("/proc/meminfo");
    pids = ListPids();
    for (pid_t p : pids) {
      std::snprintf(path, sizeof(path), "/proc/%d/status", p);
      ReadFile(path);
      std::snprintf(path, sizeof(path), "/proc/%d/cmdline", p);
      ReadFile(path);
      std::snprintf(path, sizeof(path), "/proc/%d/exe", p);
      char target[4096];
      if (::readlink(path, target, sizeof(target)) < 0) continue;
      std::snprintf(path, sizeof(path), "/proc/%d/stat", p);
      ReadFile(path);
      std::snprintf(path, sizeof(path), "/proc/%d/statm", p);
      ReadFile(path);
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BareRead)->Unit(benchmark::kMillisecond);

void BM_Beat(benchmark::State& state) {
  (void)mv::metrics::ProcessRegistries().AddRegistry("bench-wf");
  auto beater = mv::stat::NewBeater("bench");
  beater->Activate(mv::stat::StatBeatType::kSystem, "bench-wf");
  beater->Activate(mv::stat::StatBeatType::kProcess, "bench-wf",
                   std::vector<mv::records::ProcessGroup>{mv::records::ProcessGroup{}});
  beater->BeatOnce();  // builds the gauges
  uint64_t allocs = 0;
  for (auto _ : state) {
    uint64_t before = g_allocs.load();
    beater->BeatOnce();
    allocs += g_allocs.load() - before;
  }
  state.counters["allocs_per_beat"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_Beat)->Unit(benchmark::kMillisecond);

// Publishing figures to gauges that exist: the part of a beat that must not allocate.
void BM_PublishExisting(benchmark::State& state) {
  (void)mv::metrics::ProcessRegistries().AddRegistry("bench-wf");
  const mv::stat::RegistryList regs = {"expvar", "bench-wf"};
  const std::string alias = "some_process_alias", user = "someuser";
  mv::stat::Gauges gauges;
  gauges.UpdateSystemMetricValue("tag", regs, "memory_used_perc.value", 1);
  gauges.UpdateProcessMetricValue("tag", regs, alias, 4'000'000, user, 1, "cpu_perc.value", 1);
  uint64_t allocs = 0;
  double v = 0;
  for (auto _ : state) {
    uint64_t before = g_allocs.load();
    gauges.UpdateSystemMetricValue("tag", regs, "memory_used_perc.value", v);
    gauges.UpdateProcessMetricValue("tag", regs, alias, 4'000'000, user, 1, "cpu_perc.value", v);
    allocs += g_allocs.load() - before;
    v += 1;
  }
  state.counters["allocs_per_update"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()) / 2);
}
BENCHMARK(BM_PublishExisting);

}  // namespace
