/*
 * Turns numbers, durations and strings into text, and assembles JSON objects from them. Each value
 * method of JsonObjectWriter first calls Key, which adds the comma and the quoted name, and then
 * appends its value to the shared buffer. Finish closes the object and hands the buffer over, so
 * it comes last and once.
 */
#include "backend/core/text_forms.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace mv::core {
namespace {

// Without a precision, to_chars gives the shortest digits that read back as the same double. The
// callers use the fixed format only for limited magnitudes, which keeps the text within the
// buffer; 1e300 would need over 300 characters.
std::string ToChars(double v, std::chars_format fmt) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, fmt);
  return std::string(buf, res.ptr);
}

// Decimal exponent of the shortest scientific form of a finite, non-zero v.
int DecimalExponent(const std::string& sci) {
  auto e = sci.find('e');
  return std::atoi(sci.c_str() + e + 1);
}

// Integer part and trimmed fraction of v / 10^prec, as in "1.5".
std::string Frac(uint64_t v, int prec) {
  uint64_t div = 1;
  for (int i = 0; i < prec; ++i) div *= 10;
  std::string out = std::to_string(v / div);
  uint64_t f = v % div;
  if (f != 0) {
    std::string digits(prec, '0');
    // Fills from the right so that zeros after the point survive: for v 1050 and prec 3, f is 50,
    // the digits are "050", and the result is "1.05".
    for (int i = prec - 1; i >= 0; --i, f /= 10) digits[i] = static_cast<char>('0' + f % 10);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  return out;
}

}  // namespace

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  std::string sci = ToChars(v, std::chars_format::scientific);
  int exp = DecimalExponent(sci);
  // Exponents -4 to 5 print in fixed form: 123456 stays "123456", while 1000000 becomes "1e+06"
  // and 0.00001 becomes "1e-05".
  if (exp < -4 || exp >= 6) return sci;
  return ToChars(v, std::chars_format::fixed);
}

std::string FormatFixed(double v, int decimals) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The largest double has 309 integer digits, so sign, point and terminator leave room for 88
  // decimals; snprintf cuts anything longer.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Negates in unsigned arithmetic because the smallest int64_t has no positive counterpart, and
  // negating it as signed would overflow.
  uint64_t u = neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u == 0) return "0s";
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    out = Frac(u, 3) + "\xC2\xB5s";
  } else if (u < 1000000000) {
    out = Frac(u, 6) + "ms";
  } else {
    // Seconds within the minute come first, and larger units are put in front. 90.5 s gives
    // "30.5s" and then "1m30.5s"; one hour gives "1h0m0s".
    out = Frac(u % 60000000000ULL, 9) + "s";
    uint64_t mins = u / 60000000000ULL;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string JsonQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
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
        case '<':
        case '>':
        case '&':
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Validate one multi-byte sequence; invalid bytes become U+FFFD.
    size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // A stray continuation byte has n 0 and fails here, as does a sequence cut off by the end of
    // the text.
    bool ok = n != 0 && i + n <= s.size();
    uint32_t r = n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (size_t k = 1; ok && k < n; ++k) {
      unsigned char b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      r = (r << 6) | (b & 0x3F);
    }
    if (ok) {
      // The minimum rejects overlong forms: the bytes C0 80 decode to 0, below 0x80. Surrogates
      // and values above 0x10FFFF are refused as well.
      uint32_t min = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
      ok = r >= min && r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF);
    }
    if (!ok) {
      out += "\\ufffd";
      // Skips one byte only, so a valid character right after a bad byte is still read.
      ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string JsonFloat(double v) {
  if (!std::isfinite(v)) return "null";
  double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string s = ToChars(v, std::chars_format::scientific);
    size_t n = s.size();
    // Drops the padding zero of a one-digit negative exponent: "1e-07" becomes "1e-7", while
    // "1e-10" is kept.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
  }
  return ToChars(v, std::chars_format::fixed);
}

void JsonObjectWriter::Key(std::string_view key) {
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

// The text is inserted without quoting or checking, so it must already be one complete JSON value.
JsonObjectWriter& JsonObjectWriter::Raw(std::string_view key, std::string_view json) {
  Key(key);
  out_ += json;
  return *this;
}

std::string JsonObjectWriter::Finish() {
  out_ += '}';
  return std::move(out_);
}

}  // namespace mv::core
