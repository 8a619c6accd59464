// Tests only: waiting for a condition another thread makes true.
//
// The bound is generous on purpose: a machine running the whole suite beside other work can be
// many times slower than a quiet one, and a test that gives up early fails for the machine's
// speed instead of for a fault. A test that passes waits only as long as the condition takes.
// MV_TEST_WAIT_SCALE (a positive number) multiplies every bound, for very slow machines.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace mv::testwait {

// `bound` multiplied by MV_TEST_WAIT_SCALE when that is set to a positive number.
inline std::chrono::milliseconds ScaledWait(std::chrono::milliseconds bound) {
  static const double scale = [] {
    const char* v = std::getenv("MV_TEST_WAIT_SCALE");
    const double s = v ? std::strtod(v, nullptr) : 1.0;
    return s > 0 ? s : 1.0;
  }();
  return std::chrono::milliseconds(static_cast<long long>(bound.count() * scale));
}

// True once `cond` holds, checking every `poll`; false when it still does not after `bound`.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds bound = std::chrono::seconds(60),
                       std::chrono::milliseconds poll = std::chrono::milliseconds(2)) {
  const auto end = std::chrono::steady_clock::now() + ScaledWait(bound);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return cond();
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace mv::testwait
