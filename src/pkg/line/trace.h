// Where the framers write their error and trace lines.
//
// Trace lines quote whole chunks, so their text is built only after `TraceOn` says someone is
// listening. Tests install a sink to see the lines; without one, error lines go to stderr and
// tracing is off.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace mv::line {

enum class LogLevel { kTrace, kError };
using LogSink = std::function<void(LogLevel level, std::string_view file, std::string_view text)>;

// Replaces the sink (an empty function restores the default). Not for use while framers run.
void SetLogSink(LogSink sink);

bool TraceOn();
void Trace(std::string_view file, std::string_view text);
void LogError(std::string_view text);

// A byte string as a double-quoted text with backslash escapes.
std::string Quote(std::string_view text);
// A list of byte strings as quoted texts in brackets.
std::string QuoteList(const std::vector<std::string_view>& items);

}  // namespace mv::line
