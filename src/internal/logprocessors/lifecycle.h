// Pieces every log processor of this package shares: the running flag that guards `Start` and
// `Stop`, and the health view of the simple kinds.
//
// Thread-safety: `RunningFlag` is lock-free and safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/health/health.h"

namespace mv::logprocessors {

// A 0/1 flag changed only by compare-and-swap, so that a second `Start` or `Stop` does nothing.
class RunningFlag {
 public:
  // True when this call turned the flag on.
  bool TurnOn() {
    int32_t expected = 0;
    return v_.compare_exchange_strong(expected, 1);
  }
  // True when this call turned the flag off.
  bool TurnOff() {
    int32_t expected = 1;
    return v_.compare_exchange_strong(expected, 0);
  }
  bool On() const { return v_.load(std::memory_order_acquire) == 1; }

 private:
  std::atomic<int32_t> v_{0};
};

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
