// Tests only: waiting for a condition another thread makes true, and holding threads until the
// test lets them go.
//
// The bound is generous on purpose: a machine running the whole suite beside other work can be
// many times slower than a quiet one, and a test that gives up early fails for the machine's
// speed instead of for a fault. A test that passes waits only as long as the condition takes.
// MV_TEST_WAIT_SCALE (a positive number) multiplies every bound, for very slow machines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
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

// Holds every thread that calls Wait until Open; counts the threads that came. Thread-safe.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // How many threads came to Wait so far, held or let through.
  int Arrived() {
    std::lock_guard lock(mu_);
    return arrived_;
  }
  // Returns once `n` threads came to Wait.
  void AwaitArrived(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return arrived_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int arrived_ = 0;
};

}  // namespace mv::testwait
