// Retry of an operation with exponential back-off.
//
// Used by the HTTP client's retry layer and by writers of outside stores and work queues. The
// operation runs on the caller's thread; waits run on the context's clock, so tests drive them
// with a FakeClock. Stateless and safe to call from any thread.
#pragma once

#include <chrono>
#include <functional>

#include "base/error.h"
#include "base/task/context.h"

namespace mv::retry {

using Operation = std::function<base::Status()>;

inline constexpr double kRandomizationFactor = 0.5;
inline constexpr double kMultiplier = 1.5;
inline constexpr std::chrono::nanoseconds kMaxInterval = std::chrono::seconds(60);

// The kind of an error that trying again cannot mend (a refused credential, a request the peer
// rejects as malformed): the retries below return it at once.
inline constexpr std::string_view kPermanent = "permanent";
inline base::Error Permanent(base::Error cause) {
  return base::Error::Wrap(cause.message(), base::Error(cause.message(), std::string(kPermanent)));
}

// Runs `op` until it succeeds or `max_elapsed` (0: no limit) has passed since the first run.
// Returns the error that ended the retries.
base::Status DoWithExpBackoff(const Operation& op, std::chrono::nanoseconds initial_interval,
                              std::chrono::nanoseconds max_elapsed);

// The same, giving up when `ctx` ends (its error is returned when it ends during a wait) or when
// its deadline would pass before the next attempt (the operation's last error is returned).
base::Status DoWithExpBackoffC(const base::ContextPtr& ctx, const Operation& op,
                               std::chrono::nanoseconds initial_interval,
                               std::chrono::nanoseconds max_elapsed);

// The wait drawn before the next attempt for the current `interval`, given a uniform draw `u` in
// [0, 1); exposed so tests can check the bounds without randomness.
std::chrono::nanoseconds RandomizedWait(std::chrono::nanoseconds interval, double u);
// The interval after `interval`: grown by the multiplier, capped at the largest interval.
std::chrono::nanoseconds NextInterval(std::chrono::nanoseconds interval);

}  // namespace mv::retry
