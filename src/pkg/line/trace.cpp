/*
 * Routes trace and error lines to one process-wide sink and renders byte strings as printable text
 * for them. Callers check `TraceOn`, build the text with `Quote` or `QuoteList`, then pass it to
 * `Trace`. No lock guards the sink, so it must be set before other threads log.
 */
#include "pkg/line/trace.h"

#include <cstdio>
#include <utility>

namespace mv::line {

namespace {
// Built on first use, so it is ready even during static initialisation.
LogSink& Sink() {
  static LogSink sink;
  return sink;
}
}  // namespace

void SetLogSink(LogSink sink) { Sink() = std::move(sink); }

bool TraceOn() { return static_cast<bool>(Sink()); }

void Trace(std::string_view file, std::string_view text) {
  if (Sink()) Sink()(LogLevel::kTrace, file, text);
}

void LogError(std::string_view text) {
  if (Sink()) {
    Sink()(LogLevel::kError, "", text);
    return;
  }
  std::fprintf(stderr, "error %.*s\n", static_cast<int>(text.size()), text.data());
}

std::string Quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // Unsigned, so bytes from 0x80 up don't turn negative and pass the `c < 0x20` test below.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        // Byte 0x1b becomes `\x1b`; bytes from 0x80 up stay raw, keeping UTF-8 readable.
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string QuoteList(const std::vector<std::string_view>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += Quote(items[i]);
  }
  out += ']';
  return out;
}

}  // namespace mv::line
