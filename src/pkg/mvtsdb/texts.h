// The value texts of the time-series store: float, time and duration texts,
// Go-style quoting for messages, and the escaping of key parts.
//
// All functions are pure and thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace mv::mvtsdb {

using TimePoint = std::chrono::system_clock::time_point;

// Shortest text that reads back as the same double: plain digits for decimal
// exponents -4 to 5, exponent form otherwise (1e+06, 2.5e-05); "NaN", "+Inf",
// "-Inf" for the special values.
std::string FloatText(double v);
// Reads a float text (and any other decimal or exponent form).
base::Result<double> ParseFloatText(std::string_view text);

// "1970-01-01T00:01:00.250Z": the UTC clock reading cut to milliseconds.
std::string TimeText(TimePoint t);
// Reads exactly the layout of `TimeText`, as UTC.
base::Result<TimePoint> ParseTimeText(std::string_view text);
// A time in its default long form, "2024-01-01 10:00:00.5 +0000 UTC".
std::string TimeString(TimePoint t);

// Durations as "3h0m0s", "1.5s", "100ms", "0s".
std::string DurationText(std::chrono::nanoseconds d);
base::Result<std::chrono::nanoseconds> ParseDurationText(std::string_view text);

// A text between double quotes with special characters escaped.
std::string Quote(std::string_view s);

// Key parts are joined by "."; inside a part "." and "%" are written as
// "%2E" and "%25", so no part can hold the separator. The escape keeps the
// order of texts that hold "." at the same positions (all time texts).
std::string EscapeKeyPart(std::string_view s);
// The reverse of `EscapeKeyPart`; none for a malformed escape.
std::optional<std::string> UnescapeKeyPart(std::string_view s);

}  // namespace mv::mvtsdb
