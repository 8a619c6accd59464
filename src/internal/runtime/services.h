// The services of an agent: the objects its parts report to, as opposed to the settings they
// read (runtime.h): the health registry and the local metrics endpoint. Each part reaches them
// through the environment of its instance, a log step through the pipe that runs it.
//
// The program uses the process's services (`ProcessServices`, the process default of each
// package; it starts the endpoint) and the assembly hands them to each instance it builds, so
// that an instance being replaced at a reload and the one replacing it report side by side, as
// one agent. A test makes services of its own (`OwnServices`) and needs no reset: what its parts
// register goes away with them.
//
// Lifetime: services outlive every part that was given them (the environment holds them). The
// process's are never destroyed. Thread-safety: the object never changes once made; each service
// states its own guarantees.
#pragma once

#include <memory>

namespace mv::health {
class Registry;
}  // namespace mv::health
namespace mv::exp {
class Endpoint;
}  // namespace mv::exp

namespace mv::runtime {

class Services {
 public:
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // Where the parts register their health; its views show on `endpoint()`.
  health::Registry& health() const { return *health_; }
  // The local metrics endpoint the parts publish on (silently ignored until it is started).
  exp::Endpoint& endpoint() const { return *endpoint_; }

 private:
  friend const std::shared_ptr<const Services>& ProcessServices();
  friend std::shared_ptr<Services> OwnServices();
  Services();

  // Null for the process's; the endpoint goes after the registry that shows on it.
  std::unique_ptr<exp::Endpoint> own_endpoint_;
  std::unique_ptr<health::Registry> own_health_;
  exp::Endpoint* endpoint_ = nullptr;
  health::Registry* health_ = nullptr;
};
using ServicesPtr = std::shared_ptr<const Services>;

// The process's services: the default registry and endpoint of each package.
const ServicesPtr& ProcessServices();
// Services of their own, shared with nothing else in the process; the endpoint is not started.
std::shared_ptr<Services> OwnServices();

}  // namespace mv::runtime
