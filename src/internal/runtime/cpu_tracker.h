// The self CPU tracker: measures the CPU use of the agent's own container
// for the CPU-driven drop-rate limiter.
//
// It measures only while it has subscribers and only when the agent runs as
// a container ("MORVANTIS_AS_DOCKER" present). Every 3 s it asks the
// container engine for one statistics sample of the agent's container and
// stores the percentage; failures are logged at trace and leave the last
// value in place. Measurements run on the shared timer service's blocking
// lane, since each one waits on the engine.
//
// Thread-safety: every operation is safe from any thread; `CPUPercentage`
// never locks.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/task/timer_service.h"

namespace mv::dockerext {
class Engine;
}  // namespace mv::dockerext

namespace mv::runtime {

// The part of the container-engine client the tracker needs: one statistics
// sample (not a stream) of a container, as the engine's statistics JSON.
class ContainerStatsClient {
 public:
  virtual ~ContainerStatsClient() = default;
  virtual base::Result<std::string> ContainerStatsOnce(const std::string& container_id) = 0;
};

// The CPU percentage of one statistics sample: cpu delta / system delta x
// CPUs x 100 when both deltas are above 0, else 0. CPUs is the number of
// online CPUs, or the number of per-CPU entries when that is 0.
base::Result<double> CPUPercentFromStats(std::string_view stats_json);

class SelfCPUTracker {
 public:
  struct Options {
    base::TimerService* timers = nullptr;  // default: the shared service
    std::chrono::nanoseconds period = std::chrono::seconds(3);
    // Whether the agent runs as a container; default reads the environment.
    std::function<bool()> running_as_container;
    // Makes the container-engine client at the first subscription.
    std::function<base::Result<std::shared_ptr<ContainerStatsClient>>()> make_client;
    // The id of the container the agent runs in.
    std::function<std::string()> container_id;
  };

  explicit SelfCPUTracker(Options options);
  ~SelfCPUTracker();
  SelfCPUTracker(const SelfCPUTracker&) = delete;
  SelfCPUTracker& operator=(const SelfCPUTracker&) = delete;

  void Subscribe(const std::string& name);
  void Unsubscribe(const std::string& name);
  double CPUPercentage() const { return percent_.load(); }
  // True while a tracking task is scheduled.
  bool Tracking() const;

 private:
  void Measure();

  Options opts_;
  mutable std::mutex mu_;
  std::optional<std::set<std::string>> subscribers_;
  std::shared_ptr<ContainerStatsClient> client_;
  base::TimerHandle task_;
  std::atomic<double> percent_{0};
};

// True when "MORVANTIS_AS_DOCKER" is present, whatever its value.
bool IsAgentRunningAsContainer();

// The id of the container the agent runs in: the 64-hex id found in
// /proc/self/cgroup, else the host name (which the engine sets to the short
// id by default).
std::string SelfContainerID();

// The client of `engine` as a statistics client: an agent's tracker makes its client with it at
// the first subscription. What it returns holds the engine's client of its own, not `engine`.
base::Result<std::shared_ptr<ContainerStatsClient>> EngineStatsClientOf(dockerext::Engine& engine);

// The process's tracker, over the process's engine (the program's services' tracker).
SelfCPUTracker& ProcessCPUTracker();
// The process's tracker, for the CPU-driven limiters that were given no tracker of their own.
void SubscribeSelfCPUTracker(const std::string& name);
void UnsubscribeSelfCPUTracker(const std::string& name);
double CPUPercentage();

}  // namespace mv::runtime
