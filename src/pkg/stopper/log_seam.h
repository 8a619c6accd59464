// Formatting and debug logging used by the stop register.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace mv::stopper::internal {

inline std::string FormatDuration(std::chrono::nanoseconds d) {
  // Shortest form with units, as the system prints durations: 10s, 500ms, 1m0s.
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating the smallest int64_t would overflow, so one is added before the negation and put back
  // in unsigned arithmetic.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  auto frac = [](uint64_t v, uint64_t unit) {
    std::string out = std::to_string(v / unit);
    uint64_t rem = v % unit;
    if (rem == 0) return out;
    // Adding `unit`, a power of ten, keeps leading zeros: 1050000 over 1000000 leaves 50000, which
    // becomes "1050000", then "050000", then "05", giving 1.05 and not 1.5.
    std::string digits = std::to_string(rem + unit).substr(1);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return out + "." + digits;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + frac(u, 1000) + "\xc2\xb5s";
  if (u < 1000000000) return sign + frac(u, 1000000) + "ms";
  uint64_t secs_ns = u % 60000000000ULL;
  uint64_t mins = u / 60000000000ULL;
  std::string s = frac(secs_ns, 1000000000) + "s";
  if (mins == 0) return sign + s;
  // Zero minutes are kept below an hour mark: 3600 s gives 60 minutes, so "0m0s" and then
  // "1h0m0s".
  std::string out = std::to_string(mins % 60) + "m" + s;
  if (mins >= 60) out = std::to_string(mins / 60) + "h" + out;
  return sign + out;
}

inline std::string ToText(const std::string& s) { return s; }
inline std::string ToText(const char* s) { return s; }
inline std::string ToText(std::chrono::nanoseconds d) { return FormatDuration(d); }
template <typename T>
requires std::is_integral_v<T> std::string ToText(T v) { return std::to_string(v); }

inline void AppendFormatted(std::string& out, std::string_view& fmt) { out += fmt; }
// Each step uses up the text through one verb, taken as "%" and exactly one character. That
// character is not looked at; the argument's type picks the `ToText` overload, so "%d" and "%v"
// print alike.
template <typename T, typename... Rest>
void AppendFormatted(std::string& out, std::string_view& fmt, const T& first, const Rest&... rest) {
  size_t pct = fmt.find('%');
  // Without a verb left, the remaining arguments are dropped.
  if (pct == std::string_view::npos || pct + 1 >= fmt.size()) {
    out += fmt;
    return;
  }
  out += fmt.substr(0, pct);
  out += ToText(first);
  fmt.remove_prefix(pct + 2);
  AppendFormatted(out, fmt, rest...);
}

template <typename... Args>
std::string Sprintf(std::string_view fmt, const Args&... args) {
  std::string out;
  AppendFormatted(out, fmt, args...);
  return out;
}

// Arguments are still evaluated by the caller, but nothing is formatted.
template <typename... Args>
void Debugf(std::string_view, const Args&...) {}

}  // namespace mv::stopper::internal
