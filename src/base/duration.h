// Durations written as text, as the configuration document and the agent's lines use them.
//
// `ParseDuration` reads "90s", "1m30s", "0.5h", "-1.5ms", "300us" or "300µs" (and a lone "0");
// `FormatDuration` writes the shortest form with units from the largest down: "1h30m0s",
// "1m0s", "10s", "250ms", "1.5µs", "0s". Both are pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace mv::base {

// Parses a signed sequence of decimal numbers, each with an optional fraction and a unit
// ("ns", "us", "µs", "μs", "ms", "s", "m", "h"). Errors read as the platform reports them:
// `time: invalid duration "x"`, `time: missing unit in duration "1"`,
// `time: unknown unit "x" in duration "1x"`.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The shortest text with units for `d` (see the file comment).
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace mv::base
