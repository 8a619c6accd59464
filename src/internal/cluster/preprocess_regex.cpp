// The regular-expression variant of the masking and the helpers both share.
#include <memory>

#include "base/strings.h"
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

}  // namespace

void WarmPreprocessV1() { (void)GetExpressions(); }

namespace detail {

std::string_view TrimUnicodeSpace(std::string_view s) { return base::TrimSpace(s); }

}  // namespace detail

std::string PreprocessV1(std::string_view text) {
  const Expressions& e = GetExpressions();
  // RE2 reads its input as UTF-8, where a stray byte matches neither "\S" nor
  // a negated class; as U+FFFD it is one character like any other.
  thread_local std::string valid;
  std::string s = detail::ReplaceDockerJSONLogChars(detail::ValidUTF8(text, valid));
  RE2::GlobalReplace(&s, *e.pattern, "*");
  RE2::GlobalReplace(&s, *e.special_chars, " ");
  RE2::GlobalReplace(&s, *e.multi_space, " ");
  RE2::GlobalReplace(&s, *e.stars, "*");
  std::string_view trimmed = detail::TrimUnicodeSpace(s);
  if (trimmed.size() == s.size()) return s;
  return std::string(trimmed);
}

}  // namespace mv::cluster
