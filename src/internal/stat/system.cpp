// The system collector: host CPU, memory, network, disks and processes, and the agent itself.

#include <dlfcn.h>
#include <malloc.h>

#include "internal/stat/beater.h"
#include "pkg/log/log.h"

namespace mv::stat {
namespace {

double Percent(double part, double total) { return total > 0 ? part / total * 100 : 0; }

// tcmalloc is looked up at run time, as the metrics endpoint does, so that no build has to link
// it: when it replaces malloc, the C library's figures describe an arena nobody uses.
using TcmallocPropertyFn = int (*)(const char*, size_t*);
TcmallocPropertyFn TcmallocProperty() {
  static const auto fn = reinterpret_cast<TcmallocPropertyFn>(
      dlsym(RTLD_DEFAULT, "MallocExtension_GetNumericProperty"));
  return fn;
}

}  // namespace

AgentMemory ReadAgentMemory() {
  AgentMemory m;
  if (TcmallocPropertyFn prop = TcmallocProperty(); prop != nullptr) {
    size_t allocated = 0, heap = 0;
    prop("generic.current_allocated_bytes", &allocated);
    prop("generic.heap_size", &heap);
    m.alloc = allocated;
    m.sys = heap;
    return m;
  }
  // A sanitizer's allocator replaces malloc too, and the C library then reports nothing.
  using SizeFn = size_t (*)();
  static const auto san_alloc =
      reinterpret_cast<SizeFn>(dlsym(RTLD_DEFAULT, "__sanitizer_get_current_allocated_bytes"));
  static const auto san_heap =
      reinterpret_cast<SizeFn>(dlsym(RTLD_DEFAULT, "__sanitizer_get_heap_size"));
  if (san_alloc != nullptr && san_heap != nullptr) {
    m.alloc = san_alloc();
    m.sys = san_heap();
    return m;
  }
  struct mallinfo2 mi = mallinfo2();
  m.alloc = mi.uordblks;
  m.sys = mi.arena + mi.hblkhd;
  return m;
}

void Beater::CollectSystem(const RegistryList& regs) {
  base::HostStats& host = *opts_.host;

  // totalCPU: shares of the host's time since boot.
  if (auto cpu = host.TotalCPUTimes(); !cpu) {
    log::Error("Collecting cpu metrics failed: %v \n", cpu.error());
  } else {
    const double t = cpu->Total();
    gauges().UpdateSystemMetricValue(tag_, regs, "cpu_user_perc.value", Percent(cpu->user, t));
    gauges().UpdateSystemMetricValue(tag_, regs, "cpu_system_perc.value", Percent(cpu->system, t));
  }

  // totalMemory
  if (auto mem = host.Memory(); !mem) {
    log::Error("Collecting memory metrics failed: %v \n", mem.error());
  } else {
    gauges().UpdateSystemMetricValue(tag_, regs, "memory_total.value",
                                     static_cast<double>(mem->total));
    gauges().UpdateSystemMetricValue(tag_, regs, "memory_used.value",
                                     static_cast<double>(mem->used));
    gauges().UpdateSystemMetricValue(tag_, regs, "memory_used_perc.value", mem->used_percent);
  }

  // netIO: all interfaces together.
  if (auto net = host.NetIO(); !net) {
    log::Error("Collecting net metrics: %v \n", net.error());
  } else {
    gauges().UpdateSystemMetricValue(tag_, regs, "net_received_bytes.value",
                                     static_cast<double>(net->bytes_recv));
    gauges().UpdateSystemMetricValue(tag_, regs, "net_sent_bytes.value",
                                     static_cast<double>(net->bytes_sent));
  }

  // diskIO: the sum over whole disks; partitions and stacked devices would count bytes twice.
  if (auto st = host.DiskIO(disks_); !st) {
    log::Warn("Collecting disk metrics failed: %v \n", st.error());
  } else {
    uint64_t read = 0, written = 0;
    for (const auto& d : disks_) {
      if (!d.whole_disk) continue;
      read += d.read_bytes;
      written += d.write_bytes;
    }
    gauges().UpdateSystemMetricValue(tag_, regs, "disk_read_bytes.value",
                                     static_cast<double>(read));
    gauges().UpdateSystemMetricValue(tag_, regs, "disk_write_bytes.value",
                                     static_cast<double>(written));
  }

  // processCount
  if (auto st = host.Pids(pids_); !st) {
    log::Error("Error while collecting process counts: %v \n", st.error());
  } else {
    int64_t running = 0;
    for (pid_t pid : pids_) {
      auto r = host.IsRunning(pid);
      if (r && *r) ++running;
    }
    gauges().UpdateSystemMetricValue(tag_, regs, "process_count.value",
                                     static_cast<double>(running));
  }

  // agentRuntimeStats, and agentCPU from the same read of the agent's stat file.
  AgentMemory mem = ReadAgentMemory();
  gauges().UpdateSystemMetricValue(tag_, regs, "agent_alloc.value", static_cast<double>(mem.alloc));
  gauges().UpdateSystemMetricValue(tag_, regs, "agent_virtual.value", static_cast<double>(mem.sys));
  auto self = host.ProcessCPUInfo(opts_.agent_pid);
  if (self) {
    gauges().UpdateSystemMetricValue(tag_, regs, "agent_num_go_routine.value",
                                     static_cast<double>(self->num_threads));
  }

  if (!self) {
    log::Debug("Error while collecting agent cpu: %v", self.error());
    return;
  }
  auto cpu = host.TotalCPUTimes();
  if (!cpu) {
    log::Debug("Collecting cpu metrics failed: %v \n", cpu.error());
    return;
  }
  gauges().UpdateSystemMetricValue(tag_, regs, "agent_cpu_perc.value",
                                   Percent(self->times.Total(), cpu->Total()));
}

}  // namespace mv::stat
