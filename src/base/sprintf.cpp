/*
 * Formats text in the manner of Go's fmt, along with times, quoted strings and floats. FormatTo
 * scans the format, fills a FormatSpec for each directive and hands it with the next argument to
 * AppendArg, which picks a formatter by the argument's kind. The formatters build their text first
 * and then pad it to the width in runes. Mistakes in a format do not stop the work: they appear in
 * the output as "%!" notes, while a false result means the size limit was exceeded. The public
 * time, quote and float functions reuse the same helpers or work on their own.
 */
#include "base/sprintf.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/duration.h"
#include "base/strings.h"

namespace mv::base {
namespace {

using fmt_internal::Arg;
using fmt_internal::Kind;

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// Decodes one UTF-8 rune at `s[i]`; returns its length, setting `*r` to U+FFFD (with length 1)
// for an invalid sequence.
size_t RuneAt(std::string_view s, size_t i, char32_t* r) {
  const Rune d = DecodeRune(s, i);
  *r = d.value;
  return d.size;
}

// Encodes one rune as UTF-8. Surrogates and values above U+10FFFF have no valid encoding and
// become U+FFFD. As an example, U+20AC takes the three-byte branch and gives E2 82 AC.
void AppendRune(std::string* out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Counts code points, not bytes or screen columns; an invalid byte counts as one rune because
// RuneAt reports length 1 for it.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  char32_t r;
  for (size_t i = 0; i < s.size(); n++) i += RuneAt(s, i, &r);
  return n;
}

// Printable runes as Go's strconv sees them: letters, marks, numbers, punctuation, symbols and
// the ASCII blank. The non-ASCII exclusions cover the control, format, separator and private-use
// ranges that occur in practice.
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Excludes the C1 control characters, the no-break space and the soft hyphen.
  if (r <= 0xA0 || r == 0xAD) return false;
  if (r >= 0x600 && r <= 0x605) return false;
  if (r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x1680 || r == 0x180E) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  // Covers the surrogates and the private-use area directly after them.
  if (r >= 0xD800 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xE0000) return false;
  return r <= 0x10FFFF;
}

// Writes exactly `digits` hex digits, highest first, with leading zeros; bits above them are
// dropped, so the caller picks a count that holds the value.
void AppendHex(std::string* out, uint32_t v, int digits) {
  for (int k = digits - 1; k >= 0; k--) out->push_back(kLowerHex[(v >> (4 * k)) & 0xF]);
}

void AppendEscapedRune(std::string* out, char32_t r, char quote, bool ascii_only) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out->push_back('\\');
    out->push_back(static_cast<char>(r));
    return;
  }
  if (ascii_only ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out->append("\\a");
      return;
    case '\b':
      out->append("\\b");
      return;
    case '\f':
      out->append("\\f");
      return;
    case '\n':
      out->append("\\n");
      return;
    case '\r':
      out->append("\\r");
      return;
    case '\t':
      out->append("\\t");
      return;
    case '\v':
      out->append("\\v");
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out->append("\\x");
    AppendHex(out, r, 2);
  } else if (r < 0x10000) {
    out->append("\\u");
    AppendHex(out, r, 4);
  } else {
    out->append("\\U");
    AppendHex(out, r, 8);
  }
}

void AppendQuoted(std::string* out, std::string_view s, char quote, bool ascii_only) {
  out->push_back(quote);
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = RuneAt(s, i, &r);
    // A one-byte U+FFFD means decoding failed, since a genuine U+FFFD takes three bytes in UTF-8.
    // The original byte is written as hex, such as \xff, so it is not lost in a replacement
    // character.
    if (n == 1 && r == 0xFFFD && static_cast<unsigned char>(s[i]) >= 0x80) {
      out->append("\\x");
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else {
      AppendEscapedRune(out, r, quote, ascii_only);
    }
    i += n;
  }
  out->push_back(quote);
}

// A backquoted text has no escapes, so everything in it must be able to stand unchanged. Invalid
// UTF-8, a backquote, U+FEFF and control characters other than tab, the newline included, force
// the double-quoted form. An empty text passes.
bool CanBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = RuneAt(s, i, &r);
    if (n == 1 && r == 0xFFFD && static_cast<unsigned char>(s[i]) >= 0x80) return false;
    if (r == '`' || r == 0xFEFF) return false;
    if ((r < ' ' && r != '\t') || r == 0x7F) return false;
    i += n;
  }
  return true;
}

// Pads `text` to the spec's width (counted in runes). `zero_ok` allows '0' as the pad byte.
void Pad(std::string* out, std::string_view text, const FormatSpec& spec, bool zero_ok = true) {
  if (spec.width <= 0) {
    out->append(text);
    return;
  }
  size_t n = RuneCount(text);
  if (n >= static_cast<size_t>(spec.width)) {
    out->append(text);
    return;
  }
  // A width of 5 and the text "né", two runes in three bytes, give a fill of 3. Text that is
  // already wide enough was written whole above; padding never cuts.
  size_t fill = static_cast<size_t>(spec.width) - n;
  if (spec.minus) {
    out->append(text);
    out->append(fill, ' ');
  } else {
    // Zeros go in front of the whole text, a sign included, so callers with signed numbers must
    // place the sign themselves before asking for zeros.
    out->append(fill, spec.zero && zero_ok ? '0' : ' ');
    out->append(text);
  }
}

// Integers as Go's fmt writes them: sign, prefix, precision as a minimum digit count, and zero
// padding to the width when asked.
void FmtInteger(std::string* out, uint64_t mag, bool neg, int base, char verb,
                const FormatSpec& spec) {
  const char* digits = verb == 'X' ? kUpperHex : kLowerHex;
  // Digits are written backwards from the end. Base 2 needs the most room, 64 digits for a 64-bit
  // value.
  char buf[80];
  int pos = sizeof(buf);
  // An explicit precision of 0 with the value 0 yields no digits at all, only a possible sign,
  // prefix and padding.
  if (!(spec.precision == 0 && mag == 0)) {
    uint64_t v = mag;
    do {
      buf[--pos] = digits[v % static_cast<uint64_t>(base)];
      v /= static_cast<uint64_t>(base);
    } while (v != 0);
  }
  int prec = spec.precision;
  // Zero padding is turned into a minimum digit count so that the zeros land after the sign:
  // "%05d" of -42 gives a count of 4 and "-0042". A prefix is not counted, so "%#06x" of 42 gives
  // "0x00002a". An explicit precision takes over and this step is skipped.
  if (prec < 0 && spec.zero && !spec.minus && spec.width > 0) {
    prec = spec.width;
    if (neg || spec.plus || spec.space) prec--;
  }
  std::string num;
  int ndigits = static_cast<int>(sizeof(buf)) - pos;
  if (neg) {
    num.push_back('-');
  } else if (spec.plus) {
    num.push_back('+');
  } else if (spec.space) {
    num.push_back(' ');
  }
  if (spec.sharp) {
    if (base == 16) num.append(verb == 'X' ? "0X" : "0x");
    if (base == 2) num.append("0b");
    // Octal gets its leading 0 only when the digits or the precision zeros do not already supply
    // one: 8 gives "010" and 0 stays "0". The digit count is tested first because with no digits
    // `pos` is one past the buffer.
    if (base == 8 && !(ndigits > 0 && buf[pos] == '0') && prec <= ndigits) num.push_back('0');
  }
  if (verb == 'O') num.append("0o");
  if (prec > ndigits) num.append(static_cast<size_t>(prec - ndigits), '0');
  num.append(buf + pos, static_cast<size_t>(ndigits));
  FormatSpec pad = spec;
  // The zeros that were wanted are already in `num`. What remains is blank fill, so "%08.3d" of 7
  // gives five blanks and "007".
  pad.zero = false;
  Pad(out, num, pad);
}

// The digits and decimal point position of the shortest round-trip form of `v`.
struct Digits {
  bool neg = false;
  std::string d;  // significant digits, no leading zeros (except the value zero: "0")
  int dp = 0;     // position of the decimal point relative to the start of `d`
};

// Takes the scientific text of std::to_chars apart into digits and exponent. For 32 bits the value
// is narrowed first, so a float 0.1 gives the single digit 1 instead of the long expansion of its
// double value. Needs a finite value, because the parsing expects digits and an exponent.
Digits ShortestDigits(double v, int bits) {
  char buf[64];
  std::to_chars_result res;
  if (bits == 32) {
    res =
        std::to_chars(buf, buf + sizeof(buf), static_cast<float>(v), std::chars_format::scientific);
  } else {
    res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  }
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  Digits d;
  size_t i = 0;
  if (s[i] == '-') {
    d.neg = true;
    i++;
  }
  for (; i < s.size() && s[i] != 'e'; i++) {
    if (s[i] != '.') d.d.push_back(s[i]);
  }
  int exp = 0;
  // std::from_chars accepts a minus sign but no plus sign, so a '+' after the 'e' is stepped over.
  if (i < s.size()) std::from_chars(s.data() + i + 1 + (s[i + 1] == '+'), s.data() + s.size(), exp);
  // Scientific form has one digit before the point, so the point's position is the exponent plus
  // one: 1.25e-03 gives -2.
  d.dp = exp + 1;
  return d;
}

// Go's %e with `prec` decimals (prec < 0: all digits) from the digit record.
std::string FmtE(const Digits& d, int prec, char e) {
  std::string s;
  if (d.neg) s.push_back('-');
  s.push_back(d.d.empty() ? '0' : d.d[0]);
  if (prec < 0) prec = static_cast<int>(d.d.size()) - 1;
  if (prec > 0) {
    s.push_back('.');
    for (int k = 1; k <= prec; k++) {
      s.push_back(k < static_cast<int>(d.d.size()) ? d.d[static_cast<size_t>(k)] : '0');
    }
  }
  s.push_back(e);
  int exp = d.d == "0" ? 0 : d.dp - 1;
  s.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  if (exp < 10) s.push_back('0');
  s.append(std::to_string(exp));
  return s;
}

// Go's %f with `prec` decimals from the digit record.
std::string FmtF(const Digits& d, int prec) {
  std::string s;
  if (d.neg) s.push_back('-');
  int nd = static_cast<int>(d.d.size());
  if (d.dp > 0) {
    for (int k = 0; k < d.dp; k++) s.push_back(k < nd ? d.d[static_cast<size_t>(k)] : '0');
  } else {
    s.push_back('0');
  }
  if (prec > 0) {
    s.push_back('.');
    for (int k = 0; k < prec; k++) {
      int j = d.dp + k;
      s.push_back(j >= 0 && j < nd ? d.d[static_cast<size_t>(j)] : '0');
    }
  }
  return s;
}

// The shortest %g/%v text, exponent form when the exponent is below -4 or at least 6.
std::string ShortestG(double v, int bits, char e) {
  Digits d = ShortestDigits(v, bits);
  int exp = d.dp - 1;
  if (d.d == "0") exp = 0;
  if (exp < -4 || exp >= 6) return FmtE(d, -1, e);
  // The decimals are the digits left after the point: "125" with dp 2 needs one, and a whole
  // number needs none.
  return FmtF(d, std::max(static_cast<int>(d.d.size()) - d.dp, 0));
}

// %e, %f and %g with an explicit precision: correctly rounded, as the C library and Go print
// them. Finite values only.
std::string FixedPrecision(double v, char verb, int prec) {
  // A whole number in fixed notation, the usual case of settings and thresholds, is its digits
  // and `prec` zeros: written directly, without the general conversion. Exact below 2^53.
  if (verb == 'f' && prec <= 32 && std::fabs(v) < 9007199254740992.0 && v == std::trunc(v)) {
    char buf[64];
    // Digits are written backwards from offset 24. Values below 2^53 have at most 16 digits, which
    // leaves room for the sign.
    char* p = buf + 24;
    char* const end = p;
    auto n = static_cast<uint64_t>(std::fabs(v));
    do {
      *--p = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n != 0);
    // The sign bit is tested rather than v < 0, so negative zero keeps its minus, as in "-0.00".
    if (std::signbit(v)) *--p = '-';
    std::string num(p, end);
    if (prec > 0) {
      num += '.';
      num.append(static_cast<size_t>(prec), '0');
    }
    return num;
  }
  std::chars_format f = std::chars_format::general;
  if (verb == 'e' || verb == 'E') f = std::chars_format::scientific;
  if (verb == 'f') f = std::chars_format::fixed;
  if ((verb == 'g' || verb == 'G') && prec == 0) prec = 1;
  char buf[384];
  auto res = std::to_chars(buf, buf + sizeof(buf), v, f, prec);
  std::string num;
  if (res.ec == std::errc()) {
    num.assign(buf, static_cast<size_t>(res.ptr - buf));
  } else {
    // Very wide fixed texts (1e300 with many decimals) do not fit the buffer.
    char cfmt[8] = {'%', '.', '*', verb == 'E' || verb == 'G' ? static_cast<char>(verb + 32) : verb,
                    0};
    // The first call only measures and the second writes. The string is made one longer for the
    // terminating zero, which the last resize removes.
    int n = std::snprintf(nullptr, 0, cfmt, prec, v);
    num.resize(static_cast<size_t>(n) + 1);
    std::snprintf(num.data(), num.size(), cfmt, prec, v);
    num.resize(static_cast<size_t>(n));
  }
  // Both conversions above produce a lower-case exponent letter, so the upper-case verbs are
  // finished here.
  if (verb == 'E' || verb == 'G') {
    for (char& c : num) {
      if (c == 'e') c = 'E';
    }
  }
  return num;
}

// Floats as Go's fmt writes them, Inf and NaN included.
void FmtFloat(std::string* out, double v, int bits, char verb, const FormatSpec& spec) {
  std::string num;
  if (std::isnan(v)) {
    num = "NaN";
  } else if (std::isinf(v)) {
    num = v > 0 ? "+Inf" : "-Inf";
  } else {
    char fmt_verb = verb == 'v' ? 'g' : verb;
    if (fmt_verb == 'F') fmt_verb = 'f';
    if ((fmt_verb == 'g' || fmt_verb == 'G') && spec.precision < 0) {
      num = ShortestG(v, bits, fmt_verb == 'G' ? 'E' : 'e');
    } else {
      // Without a precision, the e and f verbs print six decimals; only the g forms and 'v' use
      // the shortest text.
      num = FixedPrecision(v, fmt_verb, spec.precision < 0 ? 6 : spec.precision);
    }
    if (num[0] != '-') num.insert(num.begin(), '+');
  }
  if (num == "NaN") {
    if (spec.plus) {
      num = "+NaN";
    } else if (spec.space) {
      num = " NaN";
    }
    FormatSpec p = spec;
    p.zero = false;
    Pad(out, num, p);
    return;
  }
  if (spec.space && num[0] == '+' && !spec.plus) num[0] = ' ';
  // The character after the sign is 'I' only for an infinity, which is padded with blanks because
  // zeros in front of a word would make no sense.
  if (num[1] == 'I') {
    FormatSpec p = spec;
    p.zero = false;
    Pad(out, num, p);
    return;
  }
  if (spec.plus || num[0] != '+') {
    // The sign must come before the zeros: "%+07.2f" of 3.14159 starts as "+3.14", gets two zeros
    // after the plus and becomes "+003.14".
    if (spec.zero && !spec.minus && spec.width > static_cast<int>(num.size())) {
      out->push_back(num[0]);
      out->append(static_cast<size_t>(spec.width) - num.size(), '0');
      out->append(num, 1);
      return;
    }
    Pad(out, num, spec);
    return;
  }
  // A positive number without a sign flag loses its '+', and with no sign left Pad can fill with
  // zeros directly.
  Pad(out, std::string_view(num).substr(1), spec);
}

// Writes nothing for a verb outside its cases, so callers check the verb first or set it
// themselves.
void FmtString(std::string* out, std::string_view s, const FormatSpec& spec) {
  switch (spec.verb) {
    case 'v':
    case 's':
    case 'w': {
      if (spec.precision >= 0) {
        size_t i = 0;
        char32_t r;
        // Precision counts runes, so a multi-byte character is never split: "%.2s" of "né!" keeps
        // the three bytes of "né".
        for (int n = 0; n < spec.precision && i < s.size(); n++) i += RuneAt(s, i, &r);
        s = s.substr(0, i);
      }
      Pad(out, s, spec);
      return;
    }
    case 'q': {
      std::string q;
      if (spec.sharp && CanBackquote(s)) {
        q.push_back('`');
        q.append(s);
        q.push_back('`');
      } else {
        AppendQuoted(&q, s, '"', spec.plus);
      }
      Pad(out, q, spec);
      return;
    }
    case 'x':
    case 'X': {
      const char* digits = spec.verb == 'X' ? kUpperHex : kLowerHex;
      std::string h;
      for (size_t i = 0; i < s.size(); i++) {
        // For "hi", "% x" gives "68 69", "%#x" gives "0x6869" and "%# x" gives "0x68 0x69".
        if (spec.space && i > 0) h.push_back(' ');
        if (spec.sharp && (spec.space || i == 0)) h.append(spec.verb == 'X' ? "0X" : "0x");
        // A plain char may be negative, which would make the shifted value a bad table index.
        auto b = static_cast<unsigned char>(s[i]);
        h.push_back(digits[b >> 4]);
        h.push_back(digits[b & 0xF]);
      }
      Pad(out, h, spec);
      return;
    }
    default:
      break;
  }
}

bool IsStringVerb(char verb) {
  return verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X' || verb == 'w';
}

std::string TypeNameOfArg(const Arg& a) {
  if (a.kind == Kind::kNil && a.type_name == nullptr) return "<nil>";
  return a.type_name != nullptr ? a.type_name() : std::string("<nil>");
}

// Writes a mismatch as "%!verb(type=value)". The value goes through AppendArg with a default
// FormatSpec, whose verb every kind has to accept, or the two functions would call each other
// without end. Nil has no type or value to show and is written directly.
void BadVerb(std::string* out, const Arg& a, std::string_view verb) {
  out->append("%!");
  out->append(verb);
  out->push_back('(');
  if (a.kind == Kind::kNil) {
    out->append("<nil>");
  } else {
    out->append(TypeNameOfArg(a));
    out->push_back('=');
    FormatSpec v;
    fmt_internal::AppendArg(out, a, v);
  }
  out->push_back(')');
}

// With '#' a printable rune is shown as itself even if '+' asks for ASCII. The apostrophe is left
// to the escaping branch, since it would end the quotes early.
void FmtRuneQuoted(std::string* out, uint64_t r, const FormatSpec& spec) {
  std::string q;
  char32_t rune = r > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(r);
  if (spec.sharp && rune != '\'' && IsPrint(rune)) {
    q.push_back('\'');
    AppendRune(&q, rune);
    q.push_back('\'');
  } else {
    q.push_back('\'');
    AppendEscapedRune(&q, rune, '\'', spec.plus);
    q.push_back('\'');
  }
  Pad(out, q, spec);
}

// Integer verbs shared by the integer-like kinds; false when the verb does not apply.
bool FmtIntegerVerb(std::string* out, uint64_t mag, bool neg, const FormatSpec& spec) {
  switch (spec.verb) {
    case 'v':
    case 'd':
      FmtInteger(out, mag, neg, 10, 'd', spec);
      return true;
    case 'b':
      FmtInteger(out, mag, neg, 2, 'b', spec);
      return true;
    case 'o':
    case 'O':
      FmtInteger(out, mag, neg, 8, spec.verb, spec);
      return true;
    case 'x':
    case 'X':
      FmtInteger(out, mag, neg, 16, spec.verb, spec);
      return true;
    case 'c': {
      std::string s;
      // A negative number or one above U+10FFFF is no code point and prints as U+FFFD.
      AppendRune(&s, neg || mag > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(mag));
      Pad(out, s, spec);
      return true;
    }
    case 'q':
      FmtRuneQuoted(out, neg ? 0xFFFD : mag, spec);
      return true;
    case 'U': {
      std::string s = "U+";
      char buf[20];
      // Four digits are the minimum, not the limit: 0x41 gives "U+0041" and 0x1F600 gives
      // "U+1F600".
      std::snprintf(buf, sizeof(buf), "%04llX", static_cast<unsigned long long>(mag));
      s.append(buf);
      if (spec.sharp && mag <= 0x10FFFF && IsPrint(static_cast<char32_t>(mag))) {
        s.append(" '");
        AppendRune(&s, static_cast<char32_t>(mag));
        s.push_back('\'');
      }
      Pad(out, s, spec);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

namespace fmt_internal {

// Dispatches on the kind first and the verb second. A verb that does not suit the kind goes to
// BadVerb, so the output shows the mismatch and formatting carries on.
void AppendArg(std::string* out, const Arg& a, const FormatSpec& spec) {
  char verb = spec.verb;
  switch (a.kind) {
    case Kind::kNil:
      if (verb == 'v' || verb == 'w') {
        // Words such as "<nil>", "true" and "false" are padded with blanks even when the '0' flag
        // is set.
        Pad(out, "<nil>", spec, false);
      } else {
        BadVerb(out, a, std::string_view(&verb, 1));
      }
      return;
    case Kind::kBool:
      if (verb == 'v' || verb == 't') {
        Pad(out, a.b ? "true" : "false", spec, false);
      } else {
        BadVerb(out, a, std::string_view(&verb, 1));
      }
      return;
    case Kind::kInt: {
      // Negating the smallest int64 directly would overflow. Adding 1 first gives the largest
      // int64 after negation, and the final 1 is added in unsigned arithmetic, giving 2^63.
      uint64_t mag = a.i < 0 ? static_cast<uint64_t>(-(a.i + 1)) + 1 : static_cast<uint64_t>(a.i);
      if (!FmtIntegerVerb(out, mag, a.i < 0, spec)) BadVerb(out, a, std::string_view(&verb, 1));
      return;
    }
    case Kind::kUint:
      if (!FmtIntegerVerb(out, a.u, false, spec)) BadVerb(out, a, std::string_view(&verb, 1));
      return;
    case Kind::kChar:
      if (verb == 'v' || verb == 's' || verb == 'c') {
        // The byte is copied as it is, not encoded as UTF-8, so a character written byte by byte
        // comes out whole. Other verbs treat it as a number.
        std::string s(1, static_cast<char>(a.u));
        Pad(out, s, spec);
      } else if (!FmtIntegerVerb(out, a.u, false, spec)) {
        BadVerb(out, a, std::string_view(&verb, 1));
      }
      return;
    case Kind::kFloat64:
    case Kind::kFloat32:
      switch (verb) {
        case 'v':
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
          FmtFloat(out, a.f, a.kind == Kind::kFloat32 ? 32 : 64, verb, spec);
          return;
        default:
          BadVerb(out, a, std::string_view(&verb, 1));
          return;
      }
    case Kind::kString:
      if (IsStringVerb(verb)) {
        FmtString(out, a.s, spec);
      } else {
        BadVerb(out, a, std::string_view(&verb, 1));
      }
      return;
    case Kind::kStringer:
      if (IsStringVerb(verb)) {
        // The callback is told about "%+v" so it can give a fuller text; the result is then
        // padded, cut or quoted like a string.
        FmtString(out, a.text(a.obj, spec.plus && verb == 'v'), spec);
      } else {
        BadVerb(out, a, std::string_view(&verb, 1));
      }
      return;
    case Kind::kDuration:
      if (verb == 'v' || verb == 's' || verb == 'q') {
        // The text verbs show a readable duration, while the integer verbs below show the plain
        // count of nanoseconds.
        FmtString(out, FormatDuration(std::chrono::nanoseconds(a.i)), spec);
      } else {
        uint64_t mag = a.i < 0 ? static_cast<uint64_t>(-(a.i + 1)) + 1 : static_cast<uint64_t>(a.i);
        if (!FmtIntegerVerb(out, mag, a.i < 0, spec)) BadVerb(out, a, std::string_view(&verb, 1));
      }
      return;
    case Kind::kTime:
      if (verb == 'v' || verb == 's' || verb == 'q') {
        std::chrono::system_clock::time_point t{};
        // A zero time leaves `t` at the epoch, the value FormatTime prints as the year 1 date.
        if (!a.zero_time) {
          t += std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::nanoseconds(a.i));
        }
        FmtString(out, FormatTime(t), spec);
      } else {
        BadVerb(out, a, std::string_view(&verb, 1));
      }
      return;
    case Kind::kPointer:
      if (verb == 'v' || verb == 'p') {
        FormatSpec s = spec;
        // Forces the "0x" prefix for 'v' and 'p'; the plain integer verbs below add it only when
        // the format has '#'.
        s.sharp = true;
        s.verb = 'x';
        FmtInteger(out, a.u, false, 16, 'x', s);
      } else if (verb == 'd' || verb == 'x' || verb == 'X' || verb == 'o' || verb == 'b') {
        FmtIntegerVerb(out, a.u, false, spec);
      } else {
        BadVerb(out, a, std::string_view(&verb, 1));
      }
      return;
    case Kind::kComposite:
      // The callback receives the whole spec and writes straight to the output, so flags, width
      // and verb are its own to apply.
      a.render(a.obj, spec, out);
      return;
  }
}

// Key and value both get the full spec, so a width pads each of them separately. Entries are
// joined as "a:1 b:2", with `first` suppressing the leading blank.
void AppendMapEntry(std::string* out, const Arg& key, const Arg& value, const FormatSpec& spec,
                    bool first) {
  if (!first) out->push_back(' ');
  AppendArg(out, key, spec);
  out->push_back(':');
  AppendArg(out, value, spec);
}

// The limit applies to the whole of `*out`, including text that was there before the call. On
// false the output keeps what was written so far and may be longer than the limit, because the
// size of an argument is known only after it is appended.
bool FormatTo(std::string* out, std::string_view fmt, std::span<const Arg> args, size_t limit) {
  const auto fits = [&](size_t more) {
    // The first test keeps the subtraction from wrapping when the output is already too long, and
    // subtracting avoids an overflow in a sum of sizes.
    return out->size() <= limit && more <= limit - out->size();
  };
  size_t arg_num = 0;
  const size_t end = fmt.size();
  size_t i = 0;
  // Takes the value for a '*'. The argument is used up even if it has the wrong kind or lies
  // beyond one million, so later directives keep their places.
  auto int_arg = [&](int* value) {
    if (arg_num >= args.size()) return false;
    const Arg& a = args[arg_num++];
    if (a.kind == Kind::kInt && a.i >= -1000000 && a.i <= 1000000) {
      *value = static_cast<int>(a.i);
      return true;
    }
    if (a.kind == Kind::kUint && a.u <= 1000000) {
      *value = static_cast<int>(a.u);
      return true;
    }
    return false;
  };
  while (i < end) {
    size_t pct = fmt.find('%', i);
    if (pct == std::string_view::npos) {
      if (!fits(end - i)) return false;
      out->append(fmt.substr(i));
      break;
    }
    if (!fits(pct - i)) return false;
    out->append(fmt.substr(i, pct - i));
    i = pct + 1;
    FormatSpec spec;
    // Flags.
    for (; i < end; i++) {
      char c = fmt[i];
      if (c == '#') {
        spec.sharp = true;
      } else if (c == '0') {
        // Left alignment beats zero fill in either order: '0' is ignored after '-', and '-' clears
        // an earlier '0'.
        spec.zero = !spec.minus;
      } else if (c == '+') {
        spec.plus = true;
      } else if (c == '-') {
        spec.minus = true;
        spec.zero = false;
      } else if (c == ' ') {
        spec.space = true;
      } else {
        break;
      }
    }
    // Width.
    if (i < end && fmt[i] == '*') {
      i++;
      int w = 0;
      if (!int_arg(&w)) {
        out->append("%!(BADWIDTH)");
      } else {
        // A negative width from an argument means left alignment: -8 acts like "%-8".
        if (w < 0) {
          spec.minus = true;
          spec.zero = false;
          w = -w;
        }
        spec.width = w;
      }
    } else {
      int w = 0;
      bool any = false;
      // Reading stops once the value reaches one million, which keeps the int from overflowing;
      // the largest width is seven digits, 9999999.
      while (i < end && fmt[i] >= '0' && fmt[i] <= '9' && w < 1000000) {
        w = w * 10 + (fmt[i] - '0');
        i++;
        any = true;
      }
      if (any) spec.width = w;
    }
    // Precision.
    if (i < end && fmt[i] == '.') {
      i++;
      if (i < end && fmt[i] == '*') {
        i++;
        int p = 0;
        if (!int_arg(&p)) {
          out->append("%!(BADPREC)");
        } else if (p >= 0) {
          spec.precision = p;
        }
      } else {
        int p = 0;
        while (i < end && fmt[i] >= '0' && fmt[i] <= '9' && p < 1000000) {
          p = p * 10 + (fmt[i] - '0');
          i++;
        }
        // A point without digits means precision 0, unlike no point at all, which leaves the
        // precision unset. A negative '*' value also leaves it unset.
        spec.precision = p;
      }
    }
    if (i >= end) {
      out->append("%!(NOVERB)");
      break;
    }
    char32_t rune;
    // The verb is decoded as a full rune so that a non-ASCII one is reported whole and scanning
    // resumes after it.
    size_t n = RuneAt(fmt, i, &rune);
    std::string_view verb_text = fmt.substr(i, n);
    i += n;
    if (rune == '%') {
      out->push_back('%');
      continue;
    }
    if (arg_num >= args.size()) {
      out->append("%!");
      out->append(verb_text);
      out->append("(MISSING)");
      continue;
    }
    const Arg& a = args[arg_num++];
    // Tested before formatting, so a huge width is refused without first building the padding.
    if (spec.width > 0 && !fits(static_cast<size_t>(spec.width))) return false;
    if (rune == 'T') {
      FormatSpec s = spec;
      s.verb = 's';
      FmtString(out, TypeNameOfArg(a), s);
      continue;
    }
    if (rune >= 0x80) {
      BadVerb(out, a, verb_text);
      continue;
    }
    // 'w' is formatted exactly like 'v' from here on.
    spec.verb = static_cast<char>(rune == 'w' ? 'v' : rune);
    AppendArg(out, a, spec);
    if (!fits(0)) return false;
  }
  // Arguments that no directive used are listed with type and value, so a mismatch between format
  // and call shows up in the text.
  if (arg_num < args.size()) {
    out->append("%!(EXTRA ");
    for (size_t k = arg_num; k < args.size(); k++) {
      if (k > arg_num) out->append(", ");
      const Arg& a = args[k];
      if (a.kind == Kind::kNil) {
        out->append("<nil>");
        continue;
      }
      out->append(TypeNameOfArg(a));
      out->push_back('=');
      AppendArg(out, a, FormatSpec{});
    }
    out->push_back(')');
  }
  return fits(0);
}

}  // namespace fmt_internal

namespace {

// Splits nanoseconds since the epoch into whole seconds (floored) and the nanosecond remainder.
void SplitNanos(std::chrono::system_clock::time_point t, int64_t* sec, int64_t* nsec) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  *sec = ns / 1000000000;
  *nsec = ns % 1000000000;
  // Division rounds toward zero, so times before the epoch need a correction: -1 ns first splits
  // into 0 and -1, then becomes second -1 with 999999999 ns.
  if (*nsec < 0) {
    *nsec += 1000000000;
    *sec -= 1;
  }
}

std::string FormatTimeParts(const std::tm& tm, int64_t nsec, long offset, const char* zone) {
  char buf[96];
  std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string s(buf);
  // Half a second is written as ".500000000" and trimmed to ".5". A zero is skipped, as trimming
  // would leave a bare point.
  if (nsec != 0) {
    char frac[16];
    std::snprintf(frac, sizeof(frac), ".%09lld", static_cast<long long>(nsec));
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    s += f;
  }
  long off = offset < 0 ? -offset : offset;
  // An offset of -12600 seconds gives "-0330"; working on the absolute value keeps the minus out
  // of the minutes.
  std::snprintf(buf, sizeof(buf), " %c%02ld%02ld ", offset < 0 ? '-' : '+', off / 3600,
                (off / 60) % 60);
  s += buf;
  if (zone != nullptr && zone[0] != '\0') {
    s += zone;
  } else {
    // Zones without an abbreviation are named by their offset, as "+03" or "-0330".
    std::snprintf(buf, sizeof(buf), "%c%02ld", offset < 0 ? '-' : '+', off / 3600);
    s += buf;
    if ((off / 60) % 60 != 0) {
      std::snprintf(buf, sizeof(buf), "%02ld", (off / 60) % 60);
      s += buf;
    }
  }
  return s;
}

}  // namespace

std::string FormatTime(std::chrono::system_clock::time_point t) {
  // The epoch stands for an unset time and prints as the year 1 date, so the real instant
  // 1970-01-01 00:00:00 UTC reads the same way.
  if (t == std::chrono::system_clock::time_point{}) return "0001-01-01 00:00:00 +0000 UTC";
  int64_t sec, nsec;
  SplitNanos(t, &sec, &nsec);
  std::time_t tt = static_cast<std::time_t>(sec);
  std::tm tm{};
  // Uses the process's time zone and fills the caller's struct, whereas localtime shares a static
  // one between threads. The offset and zone name are those in force at `t`, so daylight saving is
  // reflected.
  localtime_r(&tt, &tm);
  return FormatTimeParts(tm, nsec, tm.tm_gmtoff, tm.tm_zone);
}

std::string FormatTimeUTC(std::chrono::system_clock::time_point t) {
  if (t == std::chrono::system_clock::time_point{}) return "0001-01-01 00:00:00 +0000 UTC";
  int64_t sec, nsec;
  SplitNanos(t, &sec, &nsec);
  std::time_t tt = static_cast<std::time_t>(sec);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return FormatTimeParts(tm, nsec, 0, "UTC");
}

// Shifts the time by the offset and splits it as if it were UTC, so no time zone data is
// consulted. The caller must supply a zone name that fits the offset.
void AppendTimeOffset(std::string* out, std::chrono::system_clock::time_point t,
                      long offset_seconds, std::string_view zone) {
  if (t == std::chrono::system_clock::time_point{}) {
    out->append("0001-01-01 00:00:00 +0000 UTC");
    return;
  }
  // Plain arithmetic rather than gmtime and snprintf: receivers print a time for every line.
  int64_t sec, nsec;
  SplitNanos(t, &sec, &nsec);
  const int64_t local = sec + offset_seconds;
  int64_t days = local / 86400;
  int64_t rem = local % 86400;
  // Floors the division for times before 1970: local second -1 becomes day -1 and second 86399,
  // which is 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  // The longest text is 35 bytes: 19 for date and time, 10 for the fraction and 6 for the offset.
  // The zone is appended separately because its length is not bounded.
  char buf[64];
  char* p = buf;
  auto two = [&p](unsigned v) {
    *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
  };
  const int year = static_cast<int>(ymd.year());
  // The year is written as exactly four digits, so others go to FormatTimeUTC, which shows UTC
  // instead of the given offset.
  if (year < 0 || year > 9999) {
    out->append(FormatTimeUTC(t));
    return;
  }
  two(static_cast<unsigned>(year / 100));
  two(static_cast<unsigned>(year % 100));
  *p++ = '-';
  two(static_cast<unsigned>(ymd.month()));
  *p++ = '-';
  two(static_cast<unsigned>(ymd.day()));
  *p++ = ' ';
  two(static_cast<unsigned>(rem / 3600));
  *p++ = ':';
  two(static_cast<unsigned>(rem / 60 % 60));
  *p++ = ':';
  two(static_cast<unsigned>(rem % 60));
  if (nsec != 0) {
    *p++ = '.';
    // Writes all nine digits and then steps back over trailing zeros. Since nsec is not zero, at
    // least one digit stays after the point.
    char* frac = p;
    for (int64_t div = 100000000; div > 0; div /= 10)
      *p++ = static_cast<char>('0' + nsec / div % 10);
    while (p > frac && p[-1] == '0') --p;
  }
  // The remainder keeps the hours below 24, and so within two digits.
  const long off = (offset_seconds < 0 ? -offset_seconds : offset_seconds) % 86400;
  // Points past the blank to where the sign will stand, so the five offset characters can be
  // copied again as the zone name.
  char* sign_at = p + 1;
  *p++ = ' ';
  *p++ = offset_seconds < 0 ? '-' : '+';
  two(static_cast<unsigned>(off / 3600));
  two(static_cast<unsigned>(off / 60 % 60));
  out->append(buf, static_cast<size_t>(p - buf));
  out->push_back(' ');
  if (zone.empty()) {
    // A numeric offset has no abbreviation: it names itself in full, "+0200" or "-0330".
    out->append(sign_at, 5);
  } else {
    out->append(zone);
  }
}

std::string FormatTimeOffset(std::chrono::system_clock::time_point t, long offset_seconds,
                             std::string_view zone) {
  std::string out;
  AppendTimeOffset(&out, t, offset_seconds, zone);
  return out;
}

std::string Quote(std::string_view s, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(&out, s, '"', ascii_only);
  return out;
}

// Here a negative precision means the shortest digits for 'e' and 'f' as well: 12.5 with 'f' gives
// "12.5", where "%f" would print six decimals. `bits` matters only in that case. NaN and
// infinities are handled first because the helpers accept finite values only.
std::string FormatFloat(double v, char fmt, int prec, int bits) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (prec < 0) {
    Digits d = ShortestDigits(v, bits);
    switch (fmt) {
      case 'e':
      case 'E':
        return FmtE(d, -1, fmt);
      case 'f':
      case 'F':
        return FmtF(d, std::max(static_cast<int>(d.d.size()) - d.dp, 0));
      default:
        return ShortestG(v, bits, fmt == 'G' ? 'E' : 'e');
    }
  }
  return FixedPrecision(v, fmt == 'F' ? 'f' : fmt, prec);
}

// Gives the same text as a plain "%v": no plus on positive numbers, "+Inf" for infinity, and
// 1000000 as "1e+06".
std::string FormatFloat(double v) {
  std::string out;
  FormatSpec spec;
  FmtFloat(&out, v, 64, 'v', spec);
  return out;
}

}  // namespace mv::base
