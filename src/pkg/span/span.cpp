/*
 * Builds the text of the trace lines that the `Track` templates hand to the logger; nothing here
 * reads a clock or writes a log.
 */
#include "pkg/span/span.h"

#include "base/sprintf.h"

namespace mv::span {
namespace {

std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ", ";
    out += words[i];
  }
  return out;
}

// The cast drops the fraction: 12999 µs gives 12, and anything under one millisecond gives 0.
int64_t Millis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

std::string TrackLine(std::string_view op, std::chrono::nanoseconds latency,
                      const std::vector<std::string>& extra) {
  // With no extras the joined part is empty, so the line ends in a space.
  return base::Sprintf("Operation:%s latency:%dms %s", op, Millis(latency), Join(extra));
}

std::string TrackWithErrorLine(std::string_view op, std::chrono::nanoseconds latency,
                               const base::Status* err, const std::vector<std::string>& extra) {
  const bool success = err == nullptr || err->has_value();
  return base::Sprintf("Operation:%s latency:%dms success:%v %s", op, Millis(latency), success,
                       Join(extra));
}

}  // namespace mv::span
