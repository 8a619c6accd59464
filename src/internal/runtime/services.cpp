#include "internal/runtime/services.h"

#include <utility>

#include "base/sprintf.h"
#include "internal/input/file/positions.h"
#include "pkg/exp/exp.h"
#include "pkg/health/health.h"
#include "pkg/k8sext/client.h"

namespace mv::runtime {

bool StoreNames::File(std::string& name, const void* owner) {
  std::lock_guard lock(mu_);
  if (name.empty()) name = base::Sprintf("store-%d", names_.size());
  return names_.emplace(name, owner).second;
}

void StoreNames::Free(const std::string& name, const void* owner) {
  std::lock_guard lock(mu_);
  auto it = names_.find(name);
  if (it != names_.end() && it->second == owner) names_.erase(it);
}

void RunningBoard::Publish(RunningIdentity identity) {
  std::lock_guard lock(mu_);
  identity_ = std::move(identity);
}

RunningIdentity RunningBoard::Read() const {
  std::lock_guard lock(mu_);
  return identity_;
}

Services::Services() = default;
Services::~Services() = default;

const ServicesPtr& ProcessServices() {
  // Never destroyed: tasks may read them until the very end.
  static const ServicesPtr* process = [] {
    auto s = std::shared_ptr<Services>(new Services());
    s->endpoint_ = &exp::DefaultEndpoint();
    s->health_ = &health::DefaultRegistry();
    s->stores_ = new StoreNames();
    s->positions_ = &input::file::PositionBook::Process();
    s->k8s_ = &k8sext::ProcessClients();
    s->running_ = new RunningBoard();
    return new ServicesPtr(std::move(s));
  }();
  return *process;
}

std::shared_ptr<Services> OwnServices() {
  auto s = std::shared_ptr<Services>(new Services());
  s->own_endpoint_ = std::make_unique<exp::Endpoint>();
  s->own_health_ = std::make_unique<health::Registry>(s->own_endpoint_.get());
  s->own_stores_ = std::make_unique<StoreNames>();
  s->own_positions_ = std::make_unique<input::file::PositionBook>();
  s->own_k8s_ = std::make_unique<k8sext::Clients>(s->own_health_.get());
  s->own_running_ = std::make_unique<RunningBoard>();
  s->endpoint_ = s->own_endpoint_.get();
  s->health_ = s->own_health_.get();
  s->stores_ = s->own_stores_.get();
  s->positions_ = s->own_positions_.get();
  s->k8s_ = s->own_k8s_.get();
  s->running_ = s->own_running_.get();
  return s;
}

}  // namespace mv::runtime
