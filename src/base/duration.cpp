/*
 * Converts between nanosecond counts and unit text in both directions. Parsing consumes the text
 * from the left, one number with its unit per pass, gathers an unsigned total and applies the sign
 * last. Formatting writes characters from the last to the first and reverses them at the end. Both
 * work on unsigned magnitudes because the most negative 64-bit count has a magnitude of 2^63,
 * which no signed 64-bit integer holds.
 */
#include "base/duration.h"

#include <cstdint>

namespace mv::base {
namespace {

// One more than the largest int64_t: only a negative duration may reach it, so the positive case
// is checked separately at the end of parsing.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

// Quotes as the duration errors do: blanks kept, quotes and backslashes escaped, every byte of a
// control or non-ASCII character written as \xHH.
std::string QuoteForError(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Nanoseconds in one unit, matched exactly and by case. Zero means unknown, and the caller must
// test for it before dividing by the result.
uint64_t UnitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ULL * 1000000000;
  if (u == "h") return 3600ULL * 1000000000;
  return 0;
}

// Writes the fraction of v / 10^prec before `w`, without trailing zeros and without the point
// when the fraction is zero; returns v / 10^prec.
uint64_t FmtFrac(std::string* rev, uint64_t v, int prec) {
  // Once a nonzero digit is seen, later zeros count as interior and are kept. For v = 1500 and
  // prec = 3 the two zeros are dropped, '5' and '.' are pushed, and 1 is returned.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) rev->push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) rev->push_back('.');
  return v;
}

void FmtInt(std::string* rev, uint64_t v) {
  // The loop below would write nothing for zero, and "0.5s" or "1m0s" would lose a digit.
  if (v == 0) {
    rev->push_back('0');
    return;
  }
  while (v > 0) {
    rev->push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  }
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return Fail("time: invalid duration " + QuoteForError(orig)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is gone, so "-0" and "+0" pass too; the loop would reject a bare zero
  // for its missing unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    // Whole part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); i++) {
      // Checked before multiplying: v * 10 + 9 then stays below 2^64, so the second check sees a
      // value that has not wrapped.
      if (v > kMaxMagnitude / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMaxMagnitude) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits past what fits are ignored.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && IsDigit(s[j]); j++) {
        // Surplus digits are still consumed so that the unit is found after them, but f and scale
        // stop growing together and keep their ratio.
        if (overflow) continue;
        if (f > (kMaxMagnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMaxMagnitude) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // A point needs a digit on at least one side: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    // Unit.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !IsDigit(s[k])) k++;
    if (k == 0) return Fail("time: missing unit in duration " + QuoteForError(orig));
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = UnitOf(u);
    if (unit == 0) {
      return Fail("time: unknown unit " + QuoteForError(u) + " in duration " + QuoteForError(orig));
    }
    // Dividing the limit avoids a wrapped product. For hours the quotient is 2562047, so
    // "3000000h" fails here.
    if (v > kMaxMagnitude / unit) return invalid();
    v *= unit;
    // For "0.5h", f = 5 and scale = 10, giving 5 * (3.6e12 / 10) = 1.8e12 ns, or 30 minutes. The
    // cast drops what is below a nanosecond.
    if (f > 0) {
      // A double keeps fractions of hours accurate to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return invalid();
    }
    total += v;
    if (total > kMaxMagnitude) return invalid();
  }
  // Negating while unsigned lets a total of 2^63 become the smallest int64_t without signed
  // overflow.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kMaxMagnitude - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  bool neg = n < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  // Built back to front, then reversed.
  std::string rev;
  rev.reserve(24);
  // Below one second a single unit is used, and prec is the number of decimal digits between it
  // and a nanosecond.
  if (u < 1000000000ULL) {
    rev.push_back('s');
    int prec;
    if (u == 0) {
      return "0s";
    } else if (u < 1000ULL) {
      prec = 0;
      rev.push_back('n');
    } else if (u < 1000000ULL) {
      prec = 3;
      rev.push_back('\xB5');  // the micro sign U+00B5, bytes reversed
      rev.push_back('\xC2');
    } else {
      prec = 6;
      rev.push_back('m');
    }
    u = FmtFrac(&rev, u, prec);
    FmtInt(&rev, u);
  } else {
    rev.push_back('s');
    // Takes off nine fraction digits and leaves whole seconds. For 90 minutes u is 5400: 0
    // seconds, then 90 % 60 = 30 minutes, then 1 hour. Hours are the largest unit and may grow
    // past 24.
    u = FmtFrac(&rev, u, 9);
    FmtInt(&rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      FmtInt(&rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        FmtInt(&rev, u);
      }
    }
  }
  if (neg) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

}  // namespace mv::base
