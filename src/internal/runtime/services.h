// The services of an agent: the objects its parts report to and share, as opposed to the
// settings they read (runtime.h): the health registry, the self-metrics registries, the local
// metrics endpoint and the histograms' publisher on them, the names of the workflow stores and of
// the HTTP clients, the book of file read positions, the Kubernetes API clients, the
// container-engine client, the self CPU tracker, the notices told once and who the running
// instance is. Each part reaches them through the environment of its instance, a log step through
// the pipe that runs it.
//
// The program uses the process's services (`ProcessServices`, the process default of each
// package; it starts the endpoint) and the assembly hands them to each instance it builds, so
// that an instance being replaced at a reload and the one replacing it report side by side, as
// one agent, and the next instance's file tailers resume where the last one's stopped. A test
// makes services of its own (`OwnServices`) and needs no reset: what its parts register, file and
// make goes away with them.
//
// Lifetime: services outlive every part that was given them (the environment holds them). The
// process's are never destroyed. Thread-safety: the object never changes once made; each service
// states its own guarantees.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace mv::health {
class Registry;
}  // namespace mv::health
namespace mv::exp {
class Endpoint;
}  // namespace mv::exp
namespace mv::input::file {
class PositionBook;
}  // namespace mv::input::file
namespace mv::k8sext {
class Clients;
}  // namespace mv::k8sext
namespace mv::dockerext {
class Engine;
}  // namespace mv::dockerext
namespace mv::metrics {
class HistogramPublisher;
class Registries;
}  // namespace mv::metrics
namespace mv::httpext {
class ClientNames;
}  // namespace mv::httpext

namespace mv::runtime {

// The names of the workflow stores, each filed from the store's making to its stop: a name is
// held by one store at a time. Thread-safety: safe from any thread.
class StoreNames {
 public:
  // Files `owner` under `name`; an empty name first becomes "store-<n>", n the number of names
  // filed. False, filing nothing, when another owner holds the name.
  bool File(std::string& name, const void* owner);
  // Frees `name` when `owner` holds it.
  void Free(const std::string& name, const void* owner);

 private:
  std::mutex mu_;
  std::map<std::string, const void*> names_;
};

// Who the running instance is, for what names it (the self-metrics' tag, the health entries'
// identity). Empty before the first instance.
struct RunningIdentity {
  std::string Tag;
  std::string OrgID;
  std::string ConfigID;
};

// Where the assembly publishes the running instance's identity. Thread-safety: safe from any
// thread; a read sees the whole of one publication.
class RunningBoard {
 public:
  void Publish(RunningIdentity identity);
  RunningIdentity Read() const;

 private:
  mutable std::mutex mu_;
  RunningIdentity identity_;
};

// What an agent tells once however many instances it runs (a setting that is missing for good,
// say). Thread-safety: safe from any thread.
class Notices {
 public:
  // True the first time `notice` is asked for, false ever after.
  bool First(std::string_view notice);

 private:
  std::mutex mu_;
  std::set<std::string, std::less<>> told_;
};

class SelfCPUTracker;

class Services {
 public:
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // Where the parts register their health; its views show on `endpoint()`.
  health::Registry& health() const { return *health_; }
  // Where the parts register their self-metrics: the "expvar" registry and one registry per
  // workflow.
  metrics::Registries& metrics() const { return *metrics_; }
  // The local metrics endpoint the parts publish on (silently ignored until it is started).
  exp::Endpoint& endpoint() const { return *endpoint_; }
  // Shows the "expvar" registry of `metrics()` on `endpoint()`; does nothing until the endpoint
  // is started (the program calls it once it started the process's).
  void PublishExpvar() const;
  // Where the histograms publish their values and health: `endpoint()` and `health()`.
  metrics::HistogramPublisher& histograms() const { return *histograms_; }
  // The names the workflow stores are filed under.
  StoreNames& stores() const { return *stores_; }
  // The names the HTTP clients hold; their statistics go into `metrics()`, their latency
  // histograms into `histograms()`.
  httpext::ClientNames& http_names() const { return *http_names_; }
  // The book the file tailers put their read positions into and resume from.
  input::file::PositionBook& positions() const { return *positions_; }
  // The in-cluster API clients of pod discovery and the Kubernetes event input.
  k8sext::Clients& k8s() const { return *k8s_; }
  // The container-engine client of the tracker, the statistics beats, container discovery and
  // the container input.
  dockerext::Engine& engine() const { return *engine_; }
  // The CPU use of the agent's own container, measured through `engine()`.
  SelfCPUTracker& cpu() const { return *cpu_; }
  // What the agent tells once.
  Notices& notices() const { return *notices_; }
  // Who the running instance is.
  RunningBoard& running() const { return *running_; }

  struct OwnOptions {
    // Whether the agent runs as a container, for the CPU tracker; null: the environment says.
    std::function<bool()> running_as_container;
  };

 private:
  friend const std::shared_ptr<const Services>& ProcessServices();
  friend std::shared_ptr<Services> OwnServices(OwnOptions options);
  Services();

  // Null for the process's. The registries go after the endpoint that shows them and after every
  // part below that registers in them; the endpoint goes after the registry that shows on it.
  std::unique_ptr<metrics::Registries> own_metrics_;
  std::unique_ptr<exp::Endpoint> own_endpoint_;
  std::unique_ptr<health::Registry> own_health_;
  std::unique_ptr<metrics::HistogramPublisher> own_histograms_;
  std::unique_ptr<StoreNames> own_stores_;
  std::unique_ptr<httpext::ClientNames> own_http_names_;
  std::unique_ptr<input::file::PositionBook> own_positions_;
  std::unique_ptr<k8sext::Clients> own_k8s_;
  // The tracker goes before the engine it measures through.
  std::unique_ptr<dockerext::Engine> own_engine_;
  std::unique_ptr<SelfCPUTracker> own_cpu_;
  std::unique_ptr<Notices> own_notices_;
  std::unique_ptr<RunningBoard> own_running_;
  metrics::Registries* metrics_ = nullptr;
  exp::Endpoint* endpoint_ = nullptr;
  health::Registry* health_ = nullptr;
  metrics::HistogramPublisher* histograms_ = nullptr;
  StoreNames* stores_ = nullptr;
  httpext::ClientNames* http_names_ = nullptr;
  input::file::PositionBook* positions_ = nullptr;
  k8sext::Clients* k8s_ = nullptr;
  dockerext::Engine* engine_ = nullptr;
  SelfCPUTracker* cpu_ = nullptr;
  Notices* notices_ = nullptr;
  RunningBoard* running_ = nullptr;
};
using ServicesPtr = std::shared_ptr<const Services>;

// The process's services: the default registry, registries, endpoint, position book, clients and
// tracker of each package, and the process's store names, notices and running instance.
const ServicesPtr& ProcessServices();
// Services of their own, shared with nothing else in the process: registries holding only an
// empty "expvar", an endpoint that is not started, an empty book, clients with the default
// settings (the engine at its default socket), a tracker that measures through their engine, no
// notice told.
std::shared_ptr<Services> OwnServices(Services::OwnOptions options = {});

}  // namespace mv::runtime
