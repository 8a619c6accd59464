#include "internal/runtime/services.h"

#include "pkg/exp/exp.h"
#include "pkg/health/health.h"

namespace mv::runtime {

Services::Services() = default;
Services::~Services() = default;

const ServicesPtr& ProcessServices() {
  static const ServicesPtr* process = [] {
    auto s = std::shared_ptr<Services>(new Services());
    s->endpoint_ = &exp::DefaultEndpoint();
    s->health_ = &health::DefaultRegistry();
    return new ServicesPtr(std::move(s));
  }();
  return *process;
}

std::shared_ptr<Services> OwnServices() {
  auto s = std::shared_ptr<Services>(new Services());
  s->own_endpoint_ = std::make_unique<exp::Endpoint>();
  s->own_health_ = std::make_unique<health::Registry>(s->own_endpoint_.get());
  s->endpoint_ = s->own_endpoint_.get();
  s->health_ = s->own_health_.get();
  return s;
}

}  // namespace mv::runtime
