/*
 * Makes the two kinds of services and implements the small locked classes they carry. The
 * accessors read plain pointers, so both makers must set every one of them: ProcessServices points
 * them at the packages' defaults, while OwnServices first builds objects the instance owns and
 * then points at those. The process's instance is made once and kept for good; each call of
 * OwnServices gives a new one that destroys its parts with itself.
 */
#include "internal/runtime/services.h"

#include <utility>

#include "base/sprintf.h"
#include "internal/input/file/positions.h"
#include "internal/runtime/cpu_tracker.h"
#include "pkg/dockerext/client.h"
#include "pkg/exp/exp.h"
#include "pkg/health/health.h"
#include "pkg/httpext/client.h"
#include "pkg/k8sext/client.h"
#include "pkg/metrics/histogram.h"
#include "pkg/metrics/registry.h"

namespace mv::runtime {

// The count and the insertion happen under one lock, so no other thread can file a name in
// between. An existing entry is never overwritten, so even the holder gets false when it files the
// same name again.
bool StoreNames::File(std::string& name, const void* owner) {
  std::lock_guard lock(mu_);
  if (name.empty()) name = base::Sprintf("store-%d", names_.size());
  return names_.emplace(name, owner).second;
}

// The owner is checked so that a store that was refused a name cannot release it from the one
// holding it. An unknown name is ignored.
void StoreNames::Free(const std::string& name, const void* owner) {
  std::lock_guard lock(mu_);
  auto it = names_.find(name);
  if (it != names_.end() && it->second == owner) names_.erase(it);
}

void RunningBoard::Publish(RunningIdentity identity) {
  std::lock_guard lock(mu_);
  identity_ = std::move(identity);
}

// Returns a copy made under the lock, so a later Publish cannot change what the caller holds.
RunningIdentity RunningBoard::Read() const {
  std::lock_guard lock(mu_);
  return identity_;
}

bool Notices::First(std::string_view notice) {
  std::lock_guard lock(mu_);
  // The set stores its own string, so the caller's text need not outlive the call.
  return told_.emplace(notice).second;
}

// Defined here because the header only declares the owned types, and unique_ptr needs them
// complete to destroy them.
Services::Services() = default;
Services::~Services() = default;

void Services::PublishExpvar() const {
  // Written straight into the page: neither a text of its own nor parsed back.
  exp::Endpoint& endpoint = *endpoint_;
  metrics_->PublishExpvar([&endpoint](const std::string& name, exp::WriterFn write) {
    endpoint.PublishWriter(name, std::move(write));
  });
}

const ServicesPtr& ProcessServices() {
  // Never destroyed: tasks may read them until the very end.
  static const ServicesPtr* process = [] {
    // The constructor is private, so make_shared cannot reach it; this function is a friend.
    auto s = std::shared_ptr<Services>(new Services());
    s->metrics_ = &metrics::ProcessRegistries();
    s->endpoint_ = &exp::DefaultEndpoint();
    s->health_ = &health::DefaultRegistry();
    s->histograms_ = &metrics::EndpointPublisher();
    // The store names, the notices and the running board have no package default, so they are
    // created here and, like the rest, never freed.
    s->stores_ = new StoreNames();
    s->http_names_ = &httpext::ProcessClientNames();
    s->positions_ = &input::file::PositionBook::Process();
    s->k8s_ = &k8sext::ProcessClients();
    s->engine_ = &dockerext::ProcessEngine();
    s->cpu_ = &ProcessCPUTracker();
    s->notices_ = new Notices();
    s->running_ = new RunningBoard();
    return new ServicesPtr(std::move(s));
  }();
  return *process;
}

std::shared_ptr<Services> OwnServices(Services::OwnOptions options) {
  auto s = std::shared_ptr<Services>(new Services());
  // The order matters: the registry needs the endpoint, the histograms need both, and the client
  // names and Kubernetes clients need those before them.
  s->own_metrics_ = std::make_unique<metrics::Registries>();
  s->own_endpoint_ = std::make_unique<exp::Endpoint>();
  s->own_health_ = std::make_unique<health::Registry>(s->own_endpoint_.get());
  s->own_histograms_ =
      std::make_unique<metrics::EndpointHistogramPublisher>(*s->own_endpoint_, *s->own_health_);
  s->own_stores_ = std::make_unique<StoreNames>();
  s->own_http_names_ =
      std::make_unique<httpext::ClientNames>(*s->own_metrics_, s->own_histograms_.get());
  s->own_positions_ = std::make_unique<input::file::PositionBook>();
  s->own_k8s_ = std::make_unique<k8sext::Clients>(s->own_health_.get(), s->own_http_names_.get());
  s->own_engine_ = std::make_unique<dockerext::Engine>();
  SelfCPUTracker::Options cpu;
  cpu.running_as_container = std::move(options.running_as_container);
  // The raw engine pointer stays valid because the tracker is declared after the engine and so is
  // destroyed first.
  cpu.make_client = [engine = s->own_engine_.get()] { return EngineStatsClientOf(*engine); };
  s->own_cpu_ = std::make_unique<SelfCPUTracker>(std::move(cpu));
  s->own_notices_ = std::make_unique<Notices>();
  s->own_running_ = std::make_unique<RunningBoard>();
  s->metrics_ = s->own_metrics_.get();
  s->endpoint_ = s->own_endpoint_.get();
  s->health_ = s->own_health_.get();
  s->histograms_ = s->own_histograms_.get();
  s->stores_ = s->own_stores_.get();
  s->http_names_ = s->own_http_names_.get();
  s->positions_ = s->own_positions_.get();
  s->k8s_ = s->own_k8s_.get();
  s->engine_ = s->own_engine_.get();
  s->cpu_ = s->own_cpu_.get();
  s->notices_ = s->own_notices_.get();
  s->running_ = s->own_running_.get();
  return s;
}

}  // namespace mv::runtime
