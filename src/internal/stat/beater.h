// The stat beater: measures the host, the agent, the running containers and chosen process
// groups once a minute and publishes each figure as a self-metric gauge in "expvar" and in the
// registry of every workflow that asked for that kind of figure. The workflows' registry
// snapshot pipes turn the gauges into observations; nothing is sent from here.
//
// One beater per agent instance. The assembly makes it with `NewBeater`, calls `Activate` for
// each enabled stat input of each workflow's bundles while it builds the workflows, `Start`s it
// after the last workflow and adds it to the instance's stop register. The first beat runs when
// the beat task starts, then one per period.
//
// Thread-safety: `Activate` runs before `Start` on the assembly task (no lock); `Start` and
// `Stop` are called once each. `Stop` cancels the running beat's engine requests and returns
// once the beat task has ended, so no beat runs after it. The gauge tables are the ones the beater
// was given (the process's by default) and locked (see gauges.h).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/hoststats.h"
#include "base/lifecycle.h"
#include "base/task/chan.h"
#include "base/task/clock.h"
#include "base/task/context.h"
#include "base/task/thread.h"
#include "config/inputs.h"
#include "internal/stat/gauges.h"
#include "internal/stat/process.h"
#include "internal/types/interfaces.h"
#include "pkg/dockerext/client.h"
#include "pkg/stopper/stopper.h"
#include "records/enums.h"

namespace mv::stat {

using records::StatBeatType;

inline constexpr std::chrono::seconds kBeatPeriod{60};

struct BeaterOptions {
  base::Clock* clock = nullptr;  // default: the real clock
  std::chrono::nanoseconds period = kBeatPeriod;
  base::HostStats* host = nullptr;  // default: this machine's /proc
  // Gives the container-engine client when containers are measured; default the process-wide
  // `dockerext::Client()`. The engine is asked once ("/_ping") before the first beat.
  std::function<base::Result<std::shared_ptr<dockerext::EngineClient>>()> engine_client;
  // The host's processes for the process filters; default `GetOsProcesses` of `host`.
  ProcessLister list_processes;
  // The agent's own process; default the id taken at program start.
  pid_t agent_pid = 0;
  // The gauge tables the beats publish in (which outlive the beater); default the process's.
  Gauges* gauges = nullptr;
  // The registries of the beater's instance (which outlive it), when no `gauges` are given: the
  // process's tables serve the process's registries (null too), tables of the beater's own serve
  // any others.
  metrics::Registries* registries = nullptr;
};

class Beater : public types::StatBeater, public base::Startable {
 public:
  Beater(std::string tag, BeaterOptions options);
  ~Beater() override;
  Beater(const Beater&) = delete;
  Beater& operator=(const Beater&) = delete;

  // Enables `type` for `workflow`. For process beats the groups become the workflow's filters; a
  // later call for the same workflow and type replaces the earlier one.
  void Activate(StatBeatType type, const std::string& workflow,
                const std::vector<records::ProcessGroup>& process_groups) override;
  // The same with the configuration's groups (their labels appear in the debug line only).
  void Activate(StatBeatType type, const std::string& workflow,
                const std::vector<config::ProcessGroup>& process_groups);
  void Activate(StatBeatType type, const std::string& workflow);

  // Starts the beat task; the first beat runs at once.
  base::Status Start() override;
  base::Status Stop() override;
  std::string Name() const override { return "Stat Beater"; }

  // Runs one beat on the calling thread (benchmarks; tests that drive beats by hand). Not while
  // the beat task runs.
  void BeatOnce();

  // Beats completed so far; `WaitForBeats` blocks until `n` completed or `timeout` passed.
  uint64_t Beats() const;
  bool WaitForBeats(uint64_t n, std::chrono::milliseconds timeout = std::chrono::seconds(60));

  const std::string& tag() const { return tag_; }
  Gauges& gauges() const { return *opts_.gauges; }
  bool Active(StatBeatType type) const { return active_types_.contains(type); }

 private:
  struct WorkflowCollectionSpec {
    std::vector<Filter> process_filters;
    RegistryList registries;  // "expvar" and the workflow
  };
  struct CollectionSpec {
    std::map<std::string, WorkflowCollectionSpec> workflows;
    RegistryList registries;  // "expvar" and every workflow, fixed at Start
  };

  void Store(StatBeatType type, const std::string& workflow, std::vector<Filter> filters,
             const std::string& params);
  void Run();
  // Fixes the registry lists and asks for the engine client; once, on the beating thread.
  void Prepare();
  void ConnectEngine();
  void Beat();
  base::Status CollectDocker(const RegistryList& registries);
  void CollectSystem(const RegistryList& registries);

  const std::string tag_;
  BeaterOptions opts_;
  std::map<StatBeatType, CollectionSpec> active_types_;
  base::Chan<int> stop_{0};
  std::shared_ptr<dockerext::EngineClient> cli_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  // The tables made for registries other than the process's; before the collector that uses them.
  std::unique_ptr<Gauges> own_gauges_;
  std::unique_ptr<ProcessCollector> processes_;
  std::vector<base::DiskCounters> disks_;  // reused by every beat
  std::vector<pid_t> pids_;                // likewise
  std::vector<std::string> seen_;          // likewise
  bool started_ = false;
  bool prepared_ = false;
  base::NamedThread task_;

  mutable std::mutex beats_mu_;
  std::condition_variable beats_cv_;
  uint64_t beats_ = 0;
};

std::shared_ptr<Beater> NewBeater(std::string tag, BeaterOptions options = {});

// The collectors' record of one container statistics answer and its figures.
struct ContainerFigures {
  double cpu_system_perc = 0, cpu_user_perc = 0, cpu_host_perc = 0;
  double memory_total = 0, memory_used = 0, memory_used_perc = 0;
  double disk_read_bytes = 0, disk_write_bytes = 0;
  double net_received_bytes = 0, net_sent_bytes = 0;
};

// The ten figures of one statistics answer. The OS type is "linux" or "windows"; the engine
// gives it beside the answer, and `ContainerOSType` tells it from the answer itself.
base::Result<ContainerFigures> ParseContainerStats(std::string_view body, std::string_view os_type);
// "windows" when the answer carries the Windows-only figures ("num_procs", the private working
// set or storage statistics), else "linux".
std::string ContainerOSType(std::string_view body);

// Agent memory as the allocator reports it: bytes allocated and held, and bytes obtained from the
// operating system (tcmalloc's figures when it is linked, else the C library's).
struct AgentMemory {
  uint64_t alloc = 0;
  uint64_t sys = 0;
};
AgentMemory ReadAgentMemory();

}  // namespace mv::stat
