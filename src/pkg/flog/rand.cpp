/*
 * Draws uniform numbers from one engine under a mutex; `Duration` goes through `Intn`, and
 * `Shared` starts from the clock until reseeded.
 */
#include "pkg/flog/rand.h"

namespace mv::flog {

void Rand::Seed(uint64_t seed) {
  std::lock_guard lock(mu_);
  gen_.seed(seed);
}

int64_t Rand::Intn(int64_t n) {
  // Without this, the upper bound n - 1 would fall below 0, which the distribution does not allow.
  if (n <= 0) return 0;
  std::uniform_int_distribution<int64_t> dist(0, n - 1);
  std::lock_guard lock(mu_);
  return dist(gen_);
}

int64_t Rand::IntRange(int64_t lo, int64_t hi) {
  if (hi <= lo) return lo;
  std::uniform_int_distribution<int64_t> dist(lo, hi);
  std::lock_guard lock(mu_);
  return dist(gen_);
}

std::chrono::nanoseconds Rand::Duration(std::chrono::nanoseconds d) {
  return std::chrono::nanoseconds(Intn(d.count()));
}

Rand& Shared() {
  static auto* r =
      new Rand(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  return *r;
}

}  // namespace mv::flog
