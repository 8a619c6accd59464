// Number, duration and JSON text forms of the records and the backend payloads,
// on top of the base kit's formatting and JSON rules: the default (%v) form of
// a float, the shortest duration text, and a writer of one flat JSON object
// with fields in the order they are added. The functions are thread-safe; a
// writer belongs to one text.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace mv::records {

// Shortest text that reads back as `v`, in exponent form ("1e+06") when the
// decimal exponent is below -4 or at least 6; "+Inf", "-Inf", "NaN".
std::string FormatFloat(double v);
// "%.2f"-style fixed form with `decimals` places.
std::string FormatFixed(double v, int decimals);
// Shortest duration text with units: 10s, 1m0s, 1h30m0s, 1.5ms, 0s.
std::string FormatDuration(std::chrono::nanoseconds d);
// A command line as a log line may show it: the program (its first word; commands are split at
// blanks) followed by `mask` in place of the arguments, which may carry credentials
// ("curl -u user:pw ..."). A command without arguments stays as it is.
std::string MaskArguments(std::string_view command, std::string_view mask);

// Builds one JSON object, fields in the order they are added.
class JsonObjectWriter {
 public:
  JsonObjectWriter() : out_("{") {}

  JsonObjectWriter& String(std::string_view key, std::string_view value);
  JsonObjectWriter& StringOmitEmpty(std::string_view key, std::string_view value) {
    return value.empty() ? *this : String(key, value);
  }
  JsonObjectWriter& Int(std::string_view key, int64_t value);
  JsonObjectWriter& IntOmitZero(std::string_view key, int64_t value) {
    return value == 0 ? *this : Int(key, value);
  }
  JsonObjectWriter& Uint(std::string_view key, uint64_t value);
  JsonObjectWriter& Float(std::string_view key, double value);
  JsonObjectWriter& FloatOmitZero(std::string_view key, double value) {
    return value == 0 ? *this : Float(key, value);
  }
  JsonObjectWriter& Bool(std::string_view key, bool value);
  JsonObjectWriter& BoolOmitFalse(std::string_view key, bool value) {
    return value ? Bool(key, value) : *this;
  }
  // `json` must already be valid JSON text.
  JsonObjectWriter& Raw(std::string_view key, std::string_view json);

  // Closes the object and hands its text out; the writer is spent.
  std::string Finish();

 private:
  void Key(std::string_view key);
  std::string out_;
  bool first_ = true;
};

// A JSON string literal: quotes, backslash and control characters escaped,
// <, >, & and the line/paragraph separators as \u escapes, invalid UTF-8 as
// U+FFFD.
std::string JsonQuote(std::string_view s);
// A JSON number: integral values without a fraction, exponent form below
// 1e-6 and from 1e21 on ("1e-7", "1e+21"). Not-a-number and infinities, which
// JSON cannot hold, are written as null.
std::string JsonFloat(double v);

}  // namespace mv::records
