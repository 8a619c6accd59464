/*
 * Runs an operation again and again with randomized, growing waits until it succeeds or a limit
 * ends the loop. The wait is drawn from the current interval, while the interval itself grows
 * without the randomness, so one short draw does not slow the growth. Time is read from the
 * context's clock.
 */
#include "pkg/retry/retry.h"

#include <random>

#include "base/random.h"

namespace mv::retry {
namespace {

double Uniform() { return std::uniform_real_distribution<double>(0.0, 1.0)(base::ThreadRandom()); }

}  // namespace

// Maps `u` linearly onto half to one and a half times the interval: 20 ms gives 10 ms at u = 0 and
// 20 ms at u = 0.5.
std::chrono::nanoseconds RandomizedWait(std::chrono::nanoseconds interval, double u) {
  const double iv = static_cast<double>(interval.count());
  const double lo = iv * (1 - kRandomizationFactor);
  const double hi = iv * (1 + kRandomizationFactor);
  return std::chrono::nanoseconds(static_cast<int64_t>(lo + u * (hi - lo)));
}

std::chrono::nanoseconds NextInterval(std::chrono::nanoseconds interval) {
  // Compares before multiplying, so a huge interval cannot overflow the conversion back to
  // integers. The cap applies from 40 s on, as 40 s * 1.5 is 60 s.
  if (static_cast<double>(interval.count()) >=
      static_cast<double>(kMaxInterval.count()) / kMultiplier) {
    return kMaxInterval;
  }
  return std::chrono::nanoseconds(
      static_cast<int64_t>(static_cast<double>(interval.count()) * kMultiplier));
}

base::Status DoWithExpBackoffC(const base::ContextPtr& ctx, const Operation& op,
                               std::chrono::nanoseconds initial_interval,
                               std::chrono::nanoseconds max_elapsed) {
  base::Clock& clock = ctx->clock();
  std::chrono::nanoseconds interval = initial_interval;
  const base::SteadyTime start = clock.SteadyNow();
  for (;;) {
    base::Status st = op();
    if (st) return st;
    if (st.error().Is(kPermanent)) return st;
    // Checked only after a failed run, so `op` runs at least once and may start its last run just
    // before the limit.
    if (max_elapsed.count() != 0 && clock.Since(start) > max_elapsed) return st;
    if (ctx->Done()) return st;
    const std::chrono::nanoseconds wait = RandomizedWait(interval, Uniform());
    interval = NextInterval(interval);
    // Gives up now instead of sleeping towards a run that the deadline would forbid.
    if (auto deadline = ctx->Deadline(); deadline && *deadline < clock.SteadyNow() + wait) {
      return st;
    }
    if (base::Status slept = base::Sleep(ctx, wait); !slept) return slept;
  }
}

base::Status DoWithExpBackoff(const Operation& op, std::chrono::nanoseconds initial_interval,
                              std::chrono::nanoseconds max_elapsed) {
  return DoWithExpBackoffC(base::Background(), op, initial_interval, max_elapsed);
}

}  // namespace mv::retry
