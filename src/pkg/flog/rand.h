// Rand: the process-wide pseudo-random generator behind the synthetic log lines.
//
// The demo tailer reseeds it when it starts; the line makers and the fake-data source draw from
// it. One generator for all of them keeps a demo run reproducible from its seed.
//
// Thread-safety: every call takes the generator's lock, so any number of tasks may draw at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>

namespace mv::flog {

class Rand {
 public:
  explicit Rand(uint64_t seed = 1) : gen_(seed) {}

  void Seed(uint64_t seed);
  // Uniform in [0, n); 0 when n <= 0.
  int64_t Intn(int64_t n);
  // Uniform in [lo, hi], both included; lo when hi < lo.
  int64_t IntRange(int64_t lo, int64_t hi);
  // Uniform in [0, d); zero when d <= 0.
  std::chrono::nanoseconds Duration(std::chrono::nanoseconds d);

 private:
  std::mutex mu_;
  std::mt19937_64 gen_;
};

// The shared generator. Never destroyed.
Rand& Shared();

}  // namespace mv::flog
