/*
 * Turns numbers, durations and command lines into text and builds a JSON object piece by piece.
 * The number, duration and quoting functions hand over to the base kit, so its rules hold here. In
 * the writer, each field method calls `Key` first, which places the comma, and then appends the
 * value; `Finish` adds the closing brace.
 */
#include "records/text_forms.h"

#include <algorithm>

#include "base/duration.h"
#include "base/json.h"
#include "base/sprintf.h"

namespace mv::records {

std::string FormatFloat(double v) { return base::FormatFloat(v); }

std::string FormatFixed(double v, int decimals) { return base::FormatFloat(v, 'f', decimals); }

std::string FormatDuration(std::chrono::nanoseconds d) { return base::FormatDuration(d); }

std::string MaskArguments(std::string_view command, std::string_view mask) {
  const size_t program = command.find_first_not_of(' ');
  if (program == std::string_view::npos) return std::string(command);
  const size_t end = std::min(command.find(' ', program), command.size());
  // Only blanks after the program mean there are no arguments, so the command comes back
  // unchanged, trailing blanks included.
  if (command.find_first_not_of(' ', end) == std::string_view::npos) return std::string(command);
  // The cut starts at the beginning of the text, so leading blanks stay: "  env A=1 run" with the
  // mask "*" gives "  env *".
  std::string out(command.substr(0, end));
  out += ' ';
  out += mask;
  return out;
}

std::string JsonQuote(std::string_view s) { return base::JsonQuote(s); }

std::string JsonFloat(double v) { return base::JsonFloat(v); }

void JsonObjectWriter::Key(std::string_view key) {
  // The first field goes without a comma: String("a", "x") and then Int("b", 2) give
  // {"a":"x","b":2 until `Finish` closes it.
  if (!first_) out_ += ',';
  first_ = false;
  out_ += JsonQuote(key);
  out_ += ':';
}

JsonObjectWriter& JsonObjectWriter::String(std::string_view key, std::string_view value) {
  Key(key);
  out_ += JsonQuote(value);
  return *this;
}

JsonObjectWriter& JsonObjectWriter::Int(std::string_view key, int64_t value) {
  Key(key);
  out_ += std::to_string(value);
  return *this;
}

JsonObjectWriter& JsonObjectWriter::Uint(std::string_view key, uint64_t value) {
  Key(key);
  out_ += std::to_string(value);
  return *this;
}

JsonObjectWriter& JsonObjectWriter::Float(std::string_view key, double value) {
  Key(key);
  out_ += JsonFloat(value);
  return *this;
}

JsonObjectWriter& JsonObjectWriter::Bool(std::string_view key, bool value) {
  Key(key);
  out_ += value ? "true" : "false";
  return *this;
}

JsonObjectWriter& JsonObjectWriter::Raw(std::string_view key, std::string_view json) {
  Key(key);
  out_ += json;
  return *this;
}

std::string JsonObjectWriter::Finish() {
  out_ += '}';
  return std::move(out_);
}

}  // namespace mv::records
