/*
 * Keeps a percentage of the CPU use of the agent's own container fresh while anyone is subscribed.
 * The first subscriber starts a periodic task; each run fetches one statistics sample, computes
 * the percentage and stores it in an atomic that readers load without a lock. The last subscriber
 * to leave cancels the task, while the client and the last value stay. The mutex guards the
 * subscriber set and the task handle, not the measurement.
 */
#include "internal/runtime/cpu_tracker.h"

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "pkg/dockerext/client.h"
#include "pkg/host/host.h"
#include "pkg/log/log.h"

namespace mv::runtime {
namespace {

// Answers 0 for a missing key, a non-object on the way or a value that is not an integer, so a
// partial sample yields zeros, not an exception.
uint64_t U64At(const nlohmann::json& j, std::initializer_list<const char*> path) {
  const nlohmann::json* cur = &j;
  for (const char* key : path) {
    if (!cur->is_object()) return 0;
    auto it = cur->find(key);
    if (it == cur->end()) return 0;
    cur = &*it;
  }
  return cur->is_number_unsigned() || cur->is_number_integer() ? cur->get<uint64_t>() : 0;
}

size_t PerCPUCount(const nlohmann::json& j) {
  auto cpu = j.find("cpu_stats");
  if (cpu == j.end() || !cpu->is_object()) return 0;
  auto usage = cpu->find("cpu_usage");
  if (usage == cpu->end() || !usage->is_object()) return 0;
  auto per = usage->find("percpu_usage");
  return per != usage->end() && per->is_array() ? per->size() : 0;
}

// An engine client as the tracker's statistics client.
class EngineStatsClient : public ContainerStatsClient {
 public:
  explicit EngineStatsClient(std::shared_ptr<dockerext::EngineClient> c) : c_(std::move(c)) {}
  base::Result<std::string> ContainerStatsOnce(const std::string& container_id) override {
    // Bounded by the client's request timeout.
    return c_->ContainerStatsOnce(base::Background(), container_id);
  }

 private:
  std::shared_ptr<dockerext::EngineClient> c_;
};

}  // namespace

base::Result<double> CPUPercentFromStats(std::string_view stats_json) {
  // With exceptions off, bad text comes back as a discarded value, which becomes an error below.
  // An empty object is accepted and ends as 0.0.
  nlohmann::json j = nlohmann::json::parse(stats_json, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return base::Fail("invalid container stats JSON");
  uint64_t total = U64At(j, {"cpu_stats", "cpu_usage", "total_usage"});
  uint64_t pre_total = U64At(j, {"precpu_stats", "cpu_usage", "total_usage"});
  uint64_t system = U64At(j, {"cpu_stats", "system_cpu_usage"});
  uint64_t pre_system = U64At(j, {"precpu_stats", "system_cpu_usage"});
  uint64_t cpus = U64At(j, {"cpu_stats", "online_cpus"});
  if (cpus == 0) cpus = PerCPUCount(j);
  // Deltas as signed values: a counter that went backwards is no use.
  double cpu_delta = static_cast<double>(total) - static_cast<double>(pre_total);
  // Subtracting as uint64_t would wrap: 900 - 1000 would become a huge positive number and pass
  // the check below. As doubles it is -100 and gives 0.0.
  double system_delta = static_cast<double>(system) - static_cast<double>(pre_system);
  if (cpu_delta > 0 && system_delta > 0) {
    // With total going from 1000 to 1500 and system from 10000 to 12000 on 2 CPUs, this is 500 /
    // 2000 * 2 * 100 = 50. The check above also keeps a system delta of 0 out of the division.
    return cpu_delta / system_delta * static_cast<double>(cpus) * 100.0;
  }
  return 0.0;
}

SelfCPUTracker::SelfCPUTracker(Options options) : opts_(std::move(options)) {
  // Fills these three options so that the other methods can use them unchecked. make_client may
  // stay empty, which Subscribe treats as a failed client.
  if (opts_.timers == nullptr) opts_.timers = &base::TimerService::Default();
  if (!opts_.running_as_container) opts_.running_as_container = IsAgentRunningAsContainer;
  if (!opts_.container_id) opts_.container_id = SelfContainerID;
}

SelfCPUTracker::~SelfCPUTracker() {
  base::TimerHandle task;
  {
    std::lock_guard<std::mutex> lock(mu_);
    task = std::move(task_);
  }
  task.Cancel();
}

void SelfCPUTracker::Subscribe(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!opts_.running_as_container()) {
    mv::log::Warn("Non-docker cpu tracker is not implemented yet");
    return;
  }
  // The set is created at the first accepted subscription and stays, even when emptied, so this
  // block runs once per tracker. A client that could not be made is therefore not tried again; the
  // task below still runs but measures nothing.
  if (!subscribers_.has_value()) {
    subscribers_.emplace();
    base::Result<std::shared_ptr<ContainerStatsClient>> c =
        opts_.make_client ? opts_.make_client()
                          : base::Result<std::shared_ptr<ContainerStatsClient>>(
                                base::Fail("no container-engine client is available"));
    if (c.has_value() && *c) {
      client_ = *c;
    } else {
      std::string err = c.has_value() ? "no container-engine client" : c.error().message();
      mv::log::Warn(
          "CPU tracker initialization failed to initialize docker client. CPU rate limiter will "
          "not activate err: %v",
          err);
    }
  }
  subscribers_->insert(name);
  mv::log::Debug("Component %s subscribed to cpu tracker", name);
  // The size is 1 when a name arrives at an empty set, which starts the task, also after everyone
  // had left. A second name makes it 2 and shares the running task.
  if (subscribers_->size() == 1) {
    mv::log::Debug("CPU tracker goroutine started");
    // A measurement is a request to the container engine: blocking work.
    task_ = opts_.timers->SchedulePeriodic(
        opts_.period, [this] { Measure(); }, base::TimerWork::kMayBlock);
  }
}

void SelfCPUTracker::Unsubscribe(const std::string& name) {
  base::TimerHandle stopping;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!subscribers_.has_value() || subscribers_->empty()) {
      mv::log::Warn("UnsubscribeSelfCPUTracker(%s) is called but there's no subscribers", name);
      return;
    }
    subscribers_->erase(name);
    mv::log::Debug("Component %s unsubscribed from cpu tracker", name);
    if (!subscribers_->empty()) return;
    stopping = std::move(task_);
    mv::log::Debug("Stopped tracking self cpu because there's no subscribers left");
  }
  // Outside the tracker lock, so a measurement in progress never holds up
  // other subscriptions; it finishes and no further one starts.
  stopping.Cancel();
  mv::log::Debug("CPU tracker goroutine is stopped");
}

bool SelfCPUTracker::Tracking() const {
  std::lock_guard<std::mutex> lock(mu_);
  return task_.active();
}

// Runs without taking mu_, so a slow engine does not hold up Subscribe or Unsubscribe. Each early
// return leaves percent_ at its last good value.
void SelfCPUTracker::Measure() {
  // The client is set once, before the first task starts, and never changed.
  ContainerStatsClient* client = client_.get();
  if (client == nullptr) return;
  base::Result<std::string> body = client->ContainerStatsOnce(opts_.container_id());
  if (!body) {
    mv::log::Trace("failed to get self container stats. err: %v", body.error().message());
    return;
  }
  base::Result<double> pct = CPUPercentFromStats(*body);
  if (!pct) {
    mv::log::Trace("failed to unmarshal container stat json. err: %v", pct.error().message());
    return;
  }
  mv::log::Trace("agent cpu measured as %v", *pct);
  percent_.store(*pct);
}

bool IsAgentRunningAsContainer() { return std::getenv("MORVANTIS_AS_DOCKER") != nullptr; }

std::string SelfContainerID() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    int run = 0;
    for (size_t i = 0; i < line.size(); ++i) {
      char c = line[i];
      bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      run = hex ? run + 1 : 0;
      // At the 64th digit i is the last index of the run, so the id began at i - 63: in
      // "0::/docker/" followed by an id, i is 74 and the id starts at 11. A longer run never
      // matches, because the count passes 64 just once before a non-hex character resets it.
      if (run == 64 && (i + 1 == line.size() || !std::isxdigit(line[i + 1]))) {
        return line.substr(i - 63, 64);
      }
    }
  }
  return host::HostName();
}

base::Result<std::shared_ptr<ContainerStatsClient>> EngineStatsClientOf(dockerext::Engine& engine) {
  auto c = engine.Client();
  if (!c) return std::unexpected(c.error());
  return std::make_shared<EngineStatsClient>(*c);
}

// The static is built once, on the first call, even if threads race for it. The constructor
// replaces the null options with the defaults.
SelfCPUTracker& ProcessCPUTracker() {
  // Whoever subscribes first, the tracker takes the process's engine client then: a CPU-driven
  // limiter needs no container input or discovery beside it. Never destroyed.
  static SelfCPUTracker* t = new SelfCPUTracker(SelfCPUTracker::Options{
      .timers = nullptr,
      .period = std::chrono::seconds(3),
      .running_as_container = nullptr,
      .make_client = [] { return EngineStatsClientOf(dockerext::ProcessEngine()); },
      .container_id = nullptr,
  });
  return *t;
}

void SubscribeSelfCPUTracker(const std::string& name) { ProcessCPUTracker().Subscribe(name); }
void UnsubscribeSelfCPUTracker(const std::string& name) { ProcessCPUTracker().Unsubscribe(name); }
double CPUPercentage() { return ProcessCPUTracker().CPUPercentage(); }

}  // namespace mv::runtime
