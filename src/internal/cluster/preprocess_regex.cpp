// The regular-expression variant of the masking and the helpers both share.
#include <memory>

#include "internal/cluster/preprocess.h"
#include "pkg/log/log.h"
#include "pkg/regexext/patterns.h"
#include "re2/re2.h"

namespace mv::cluster {
namespace {

struct Expressions {
  std::unique_ptr<RE2> pattern;
  std::unique_ptr<RE2> stars;
  std::unique_ptr<RE2> special_chars;
  std::unique_ptr<RE2> multi_space;
};

template <size_t N>
std::unique_ptr<RE2> MustGet(base::Result<std::unique_ptr<RE2>> re, const char (&what)[N]) {
  if (!re) log::Fatal(what, re.error());
  return std::move(*re);
}

// Built once, on first use, and only read afterwards. The built-in table
// always compiles, so the fatal branches guard against a broken edit of it.
const Expressions& GetExpressions() {
  static const Expressions* const kExpressions = [] {
    auto builder = regexext::NewBuilder();
    if (!builder) log::Fatal("Unable to get regex builder: %v", builder.error());
    auto* e = new Expressions();
    e->pattern = MustGet((*builder)->GetCombinedRegex(
                             {"PATH", "EXECUTABLE", "UUID", "SQL_QUERY", "DIGITS", "NUMBER"}),
                         "Unable to compile patternRegex error: %v");
    e->stars = MustGet((*builder)->GetRegex("STARS"), "Unable to compile starRegexV1 error: %v");
    e->special_chars = MustGet((*builder)->GetRegex("SPECIAL_CHARS"),
                               "Unable to compile specialCharRegex error: %v");
    e->multi_space =
        MustGet((*builder)->GetRegex("MULTISPACE"), "Unable to compile multiSpaceRegex error: %v");
    return e;
  }();
  return *kExpressions;
}

// Built at load time so that the first clustered line does not pay for it.
[[maybe_unused]] const Expressions& kWarm = GetExpressions();

// One code point decoded from UTF-8; invalid input gives U+FFFD of width 1.
struct Rune {
  char32_t cp;
  size_t len;
};

Rune DecodeAt(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (len == 0 || c > 0xF4 || i + len > s.size()) return {0xFFFD, 1};
  char32_t cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
  return {cp, len};
}

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

namespace detail {

std::string_view TrimUnicodeSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    Rune r = DecodeAt(s, start);
    if (!IsUnicodeSpace(r.cp)) break;
    start += r.len;
  }
  size_t end = s.size();
  while (end > start) {
    // The last code point starts at most three continuation bytes back.
    size_t lead = end - 1;
    while (lead > start && end - lead < 4 && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) {
      --lead;
    }
    Rune r = DecodeAt(s, lead);
    if (lead + r.len != end) r = {0xFFFD, 1};
    if (!IsUnicodeSpace(r.cp)) break;
    end -= r.len;
  }
  return s.substr(start, end - start);
}

}  // namespace detail

std::string PreprocessV1(std::string_view text) {
  const Expressions& e = GetExpressions();
  std::string s = detail::ReplaceDockerJSONLogChars(text);
  RE2::GlobalReplace(&s, *e.pattern, "*");
  RE2::GlobalReplace(&s, *e.special_chars, " ");
  RE2::GlobalReplace(&s, *e.multi_space, " ");
  RE2::GlobalReplace(&s, *e.stars, "*");
  std::string_view trimmed = detail::TrimUnicodeSpace(s);
  if (trimmed.size() == s.size()) return s;
  return std::string(trimmed);
}

}  // namespace mv::cluster
