// Host statistics: CPU times, memory, network and disk counters, and the process table, read
// from /proc (and /sys for telling whole disks from partitions).
//
// The stat beater and its benchmarks read the host through the `HostStats` interface so that
// tests can put a fixture tree (or a fake) in place of the machine's /proc. `ProcHostStats` is
// the one real implementation; `SystemHostStats()` is its process-wide instance over "/proc" and
// "/sys". Times are in seconds, sizes in bytes.
//
// Thread-safety: every method of `ProcHostStats` may be called from any thread; the only shared
// state is the user-name cache and the boot time, both under a mutex.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace mv::base {

// CPU time by component, in seconds. A process has only user, system and iowait.
struct CPUTimes {
  double user = 0, system = 0, idle = 0, nice = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  double guest = 0, guest_nice = 0;
  // The eight components without guest times: the kernel already counts guest time in user and
  // nice, so adding it again would count it twice.
  double Total() const { return user + system + idle + nice + iowait + irq + softirq + steal; }
};

struct VirtualMemory {
  uint64_t total = 0;
  uint64_t available = 0;
  uint64_t used = 0;  // total minus available
  double used_percent = 0;
};

struct NetCounters {
  uint64_t bytes_recv = 0;
  uint64_t bytes_sent = 0;
};

struct DiskCounters {
  std::string name;
  uint64_t read_bytes = 0;
  uint64_t write_bytes = 0;
  // A whole disk (not a partition, nor a loop, RAM or device-mapper device stacked on disks):
  // summing whole disks counts each byte once.
  bool whole_disk = false;
};

// One process's CPU figures from a single read of its stat file.
struct ProcessCPU {
  CPUTimes times;
  int64_t create_time_ms = 0;  // Unix milliseconds
  int64_t num_threads = 0;
  char state = '?';
};

struct ProcessMemory {
  uint64_t vms = 0;  // virtual size
  uint64_t rss = 0;  // resident size
};

class HostStats {
 public:
  virtual ~HostStats() = default;

  // The CPU times of all CPUs together.
  virtual Result<CPUTimes> TotalCPUTimes() = 0;
  virtual Result<VirtualMemory> Memory() = 0;
  // All interfaces together.
  virtual Result<NetCounters> NetIO() = 0;
  // One record per block device, into `out` (cleared first; its strings are reused).
  virtual Status DiskIO(std::vector<DiskCounters>& out) = 0;

  // The ids of every process, into `out` (cleared first).
  virtual Status Pids(std::vector<pid_t>& out) = 0;
  // True while the process exists and is not a zombie.
  virtual Result<bool> IsRunning(pid_t pid) = 0;
  // The name of the process's real user; its number as text when it has no name.
  virtual Result<std::string> ProcessUser(pid_t pid) = 0;
  // The arguments joined by blanks.
  virtual Result<std::string> ProcessCmdline(pid_t pid) = 0;
  // The path of the executable (the link target, " (deleted)" dropped).
  virtual Result<std::string> ProcessExe(pid_t pid) = 0;
  virtual Result<ProcessCPU> ProcessCPUInfo(pid_t pid) = 0;
  virtual Result<ProcessMemory> ProcessMemoryInfo(pid_t pid) = 0;
};

class ProcHostStats : public HostStats {
 public:
  explicit ProcHostStats(std::string proc_root = "/proc", std::string sys_root = "/sys");

  Result<CPUTimes> TotalCPUTimes() override;
  Result<VirtualMemory> Memory() override;
  Result<NetCounters> NetIO() override;
  Status DiskIO(std::vector<DiskCounters>& out) override;
  Status Pids(std::vector<pid_t>& out) override;
  Result<bool> IsRunning(pid_t pid) override;
  Result<std::string> ProcessUser(pid_t pid) override;
  Result<std::string> ProcessCmdline(pid_t pid) override;
  Result<std::string> ProcessExe(pid_t pid) override;
  Result<ProcessCPU> ProcessCPUInfo(pid_t pid) override;
  Result<ProcessMemory> ProcessMemoryInfo(pid_t pid) override;

 private:
  Result<int64_t> BootTime();
  std::string UserName(uid_t uid);
  bool WholeDisk(std::string_view name) const;

  const std::string proc_;
  const std::string sys_;
  const double ticks_per_second_;
  const uint64_t page_size_;
  std::mutex mu_;
  int64_t boot_time_ = -1;                        // guarded by mu_
  std::unordered_map<uid_t, std::string> users_;  // guarded by mu_
};

// The process-wide reader of this machine's /proc. Never destroyed.
HostStats& SystemHostStats();

// Reads a whole file with plain system calls into `out` (replaced). Files under /proc report no
// size, so it reads until the end.
Status ReadWholeFile(const std::string& path, std::string& out);

}  // namespace mv::base
