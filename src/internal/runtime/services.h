// The services of an agent: the objects its parts report to and share, as opposed to the
// settings they read (runtime.h): the health registry, the local metrics endpoint, the names of
// the workflow stores, the book of file read positions, the Kubernetes API clients and who the
// running instance is. Each part reaches them through the environment of its instance, a log
// step through the pipe that runs it.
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

#include <map>
#include <memory>
#include <mutex>
#include <string>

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

class Services {
 public:
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // Where the parts register their health; its views show on `endpoint()`.
  health::Registry& health() const { return *health_; }
  // The local metrics endpoint the parts publish on (silently ignored until it is started).
  exp::Endpoint& endpoint() const { return *endpoint_; }
  // The names the workflow stores are filed under.
  StoreNames& stores() const { return *stores_; }
  // The book the file tailers put their read positions into and resume from.
  input::file::PositionBook& positions() const { return *positions_; }
  // The in-cluster API clients of pod discovery and the Kubernetes event input.
  k8sext::Clients& k8s() const { return *k8s_; }
  // Who the running instance is.
  RunningBoard& running() const { return *running_; }

 private:
  friend const std::shared_ptr<const Services>& ProcessServices();
  friend std::shared_ptr<Services> OwnServices();
  Services();

  // Null for the process's. The endpoint goes after the registry that shows on it.
  std::unique_ptr<exp::Endpoint> own_endpoint_;
  std::unique_ptr<health::Registry> own_health_;
  std::unique_ptr<StoreNames> own_stores_;
  std::unique_ptr<input::file::PositionBook> own_positions_;
  std::unique_ptr<k8sext::Clients> own_k8s_;
  std::unique_ptr<RunningBoard> own_running_;
  exp::Endpoint* endpoint_ = nullptr;
  health::Registry* health_ = nullptr;
  StoreNames* stores_ = nullptr;
  input::file::PositionBook* positions_ = nullptr;
  k8sext::Clients* k8s_ = nullptr;
  RunningBoard* running_ = nullptr;
};
using ServicesPtr = std::shared_ptr<const Services>;

// The process's services: the default registry, endpoint, position book and clients of each
// package, and the process's store names and running instance.
const ServicesPtr& ProcessServices();
// Services of their own, shared with nothing else in the process: an endpoint that is not
// started, an empty book, clients with the default settings.
std::shared_ptr<Services> OwnServices();

}  // namespace mv::runtime
