// Operation spans: one trace line with an operation's latency and, optionally, its success.
//
// Used by the writers of the backend stores, the in-memory time-series store and the work queues.
// Stateless; safe from any thread. Lines are written only when trace logging allows.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/task/clock.h"
#include "pkg/log/log.h"

namespace mv::span {

// "Operation:<op> latency:<ms>ms <extra joined by ", ">".
std::string TrackLine(std::string_view op, std::chrono::nanoseconds latency,
                      const std::vector<std::string>& extra);
// "Operation:<op> latency:<ms>ms success:<bool> <extra>"; success when `err` is null or holds Ok.
std::string TrackWithErrorLine(std::string_view op, std::chrono::nanoseconds latency,
                               const base::Status* err, const std::vector<std::string>& extra);

template <typename Ctx, typename... Words>
void Track(const Ctx& ctx, std::string_view op, base::SysTime start, const Words&... words) {
  if (!log::TraceOn()) return;
  log::TraceC(ctx, "%s", TrackLine(op, base::RealClock().Now() - start, {std::string(words)...}));
}

// `err` is read now, so a caller running this at the end of an operation reports the error it is
// about to return.
template <typename Ctx, typename... Words>
void TrackWithError(const Ctx& ctx, std::string_view op, base::SysTime start,
                    const base::Status* err, const Words&... words) {
  if (!log::TraceOn()) return;
  log::TraceC(
      ctx, "%s",
      TrackWithErrorLine(op, base::RealClock().Now() - start, err, {std::string(words)...}));
}

}  // namespace mv::span
