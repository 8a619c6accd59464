/*
 * Builds JSON text by appending to a string, with no tree of values in between. The writer's
 * methods chain, and each one that starts a value or a key first goes through BeforeValue, which
 * places the commas from a stack holding one flag per open object or array. Strings and floats go
 * through the free append functions, which can also be used without a writer. The writer does not
 * check nesting, so the caller must pair each begin with its end and follow each key with one
 * value.
 */
#include "base/json.h"

#include <cmath>
#include <utility>

#include "base/sprintf.h"

namespace mv::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendU(std::string* out, unsigned v) {
  out->append("\\u");
  for (int k = 3; k >= 0; k--) out->push_back(kHex[(v >> (4 * k)) & 0xF]);
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t ValidRuneLen(std::string_view s, size_t i, unsigned* rune) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // The bound is tested before the byte is read, so a sequence cut off at the end of `s` counts as
  // invalid.
  auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned b0 = b(0);
  if (b0 >= 0xC2 && b0 < 0xE0 && cont(1)) {
    *rune = ((b0 & 0x1F) << 6) | (b(1) & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 < 0xF0 && cont(1) && cont(2)) {
    unsigned r = ((b0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // Refuses overlong forms and surrogates: ED A0 80 decodes to 0xD800 and yields 0.
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) {
      *rune = r;
      return 3;
    }
    return 0;
  }
  if (b0 >= 0xF0 && b0 < 0xF5 && cont(1) && cont(2) && cont(3)) {
    unsigned r = ((b0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (r >= 0x10000 && r <= 0x10FFFF) {
      *rune = r;
      return 4;
    }
  }
  return 0;
}

}  // namespace

// Bytes that need no escape are copied in runs: `start` marks the first byte not yet written, and
// each escape flushes the run before it and moves `start` past itself.
void AppendJsonString(std::string* out, std::string_view s) {
  out->push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        i++;
        continue;
      }
      out->append(s.substr(start, i - start));
      switch (c) {
        case '"':
          out->append("\\\"");
          break;
        case '\\':
          out->append("\\\\");
          break;
        case '\n':
          out->append("\\n");
          break;
        case '\r':
          out->append("\\r");
          break;
        case '\t':
          out->append("\\t");
          break;
        case '\b':
          out->append("\\b");
          break;
        case '\f':
          out->append("\\f");
          break;
        default:
          AppendU(out, c);
          break;
      }
      i++;
      start = i;
      continue;
    }
    unsigned rune = 0;
    size_t n = ValidRuneLen(s, i, &rune);
    if (n == 0) {
      out->append(s.substr(start, i - start));
      out->append("\\ufffd");
      // Only one byte is skipped, so a truncated E2 82 gives two replacement escapes.
      i++;
      start = i;
      continue;
    }
    // JSON allows these two separators raw, but older JavaScript treats them as line ends inside a
    // string literal.
    if (rune == 0x2028 || rune == 0x2029) {
      out->append(s.substr(start, i - start));
      AppendU(out, rune);
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  out->append(s.substr(start));
  out->push_back('"');
}

std::string JsonQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendJsonString(&out, s);
  return out;
}

void AppendJsonFloat(std::string* out, double v) {
  // JSON has no NaN or infinity.
  if (std::isnan(v) || std::isinf(v)) {
    out->append("null");
    return;
  }
  double a = std::fabs(v);
  char fmt = 'f';
  if (a != 0 && (a < 1e-6 || a >= 1e21)) fmt = 'e';
  std::string num = FormatFloat(v, fmt, -1, 64);
  if (fmt == 'e') {
    // "e-07" becomes "e-7", as the record format has it.
    size_t n = num.size();
    // For "1e-07" the test matches and the 0 is erased, while "1e-10" has a 1 there and stays
    // whole.
    if (n >= 4 && num[n - 4] == 'e' && num[n - 3] == '-' && num[n - 2] == '0') {
      num.erase(n - 2, 1);
    }
  }
  out->append(num);
}

std::string JsonFloat(double v) {
  std::string out;
  AppendJsonFloat(&out, v);
  return out;
}

// A value right after its key takes no comma, as Key already placed one if needed. In
// {"a":1,"b":2} the flag is false at "a" and true at "b", so only "b" gets a comma.
void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_element_.empty()) {
    if (has_element_.back()) out_.push_back(',');
    has_element_.back() = true;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  has_element_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_.push_back('}');
  if (!has_element_.empty()) has_element_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  has_element_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_.push_back(']');
  if (!has_element_.empty()) has_element_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendJsonString(&out_, key);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view v) {
  BeforeValue();
  AppendJsonString(&out_, v);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  BeforeValue();
  out_.append(std::to_string(v));
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  out_.append(std::to_string(v));
  return *this;
}

JsonWriter& JsonWriter::Float(double v) {
  BeforeValue();
  AppendJsonFloat(&out_, v);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  BeforeValue();
  out_.append(v ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_.append("null");
  return *this;
}

// The text is not checked or escaped; it must be one complete JSON value.
JsonWriter& JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
  return *this;
}

}  // namespace mv::base
