// Pieces every log processor of this package shares: the running flag that guards `Start` and
// `Stop`, and the health view of the simple kinds.
//
// Thread-safety: `RunningFlag` is lock-free and safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/task/running_flag.h"
#include "pkg/health/health.h"

namespace mv::logprocessors {

// The running flag of the package's steps (see base/task/running_flag.h).
using base::RunningFlag;

// An "ok" health view with "component" and, when `with_running`, "running" read from `flag`.
// `flag` must outlive the registration.
inline health::Fn SimpleHealth(std::string component, const RunningFlag& flag,
                               bool with_running = true) {
  return [component = std::move(component), &flag, with_running] {
    auto h = std::make_shared<health::Health>();
    h->Status = std::string(health::kStatusOK);
    h->Metrics["component"] = component;
    if (with_running) h->Metrics["running"] = flag.On();
    return h;
  };
}

}  // namespace mv::logprocessors
