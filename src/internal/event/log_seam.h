// Trace output of the event bus. Messages are built only when tracing is on.
#pragma once

#include <any>
#include <functional>
#include <string>

namespace mv::event::internal {

inline bool TraceOn() { return false; }

template <typename Fn>
void Tracef(Fn&& build) {
  if (!TraceOn()) return;
  (void)build();
}

inline std::string PayloadText(const std::any& payload) {
  if (!payload.has_value()) return "<nil>";
  if (const auto* s = std::any_cast<std::string>(&payload)) return *s;
  return payload.type().name();
}

}  // namespace mv::event::internal
