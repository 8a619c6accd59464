/*
 * Runs the checks that field validation shares and puts failures into the caller's `MultiError`.
 * CheckField and CheckLinePattern take their wording from FillText, and RegexProblem compiles a
 * pattern just to learn whether it compiles, then drops the result.
 */
#include "config/checks.h"

#include <re2/re2.h>

#include "base/strings.h"
#include "pkg/bufioext/regex_split.h"
#include "pkg/line/separator.h"
#include "pkg/regexext/patterns.h"

namespace mv::config {

using base::Error;

std::optional<std::string> RegexProblem(const std::string& pattern) {
  RE2 re(pattern, regexext::PatternOptions());
  if (re.ok()) return std::nullopt;
  return re.error();
}

std::string FillText(std::string_view text, std::string_view field, std::string_view path,
                     std::string_view value) {
  const std::string_view args[] = {field, path, value};
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // The bound keeps both look-aheads inside the text, and a digit above 2 is copied as it
    // stands, so `args` is not indexed past its end.
    if (text[i] == '{' && i + 2 < text.size() && text[i + 2] == '}' && text[i + 1] >= '0' &&
        text[i + 1] <= '2') {
      out += args[text[i + 1] - '0'];
      i += 2;
      continue;
    }
    out += text[i];
  }
  return out;
}

void CheckField(std::string_view field, const std::string& path, const std::string& value,
                std::string_view rules, base::MultiError& errs) {
  for (const std::string& rule : base::Split(rules, ",")) {
    if (rule == "required") {
      if (value.empty()) {
        errs.Append(Error(FillText(kRequiredText, field, path, value)));
        return;
      }
    } else if (rule == "isRegex") {
      // The empty value compiles, so a field with "isRegex" alone may be left out; with
      // "required,isRegex" it has already stopped above.
      if (RegexProblem(value)) {
        errs.Append(Error(FillText(kIsRegexText, field, path, value)));
        return;
      }
    }
  }
}

bool OneOf(std::string_view value, std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed) {
    if (value == a) return true;
  }
  return false;
}

void CheckLinePattern(const std::string& path, const std::string& pattern, LineReader reader,
                      base::MultiError& errs) {
  // An empty pattern means that none was written, so there is nothing to compile.
  if (pattern.empty()) return;
  const bool ok = reader == LineReader::kFile
                      ? line::CompileLinePattern(pattern).has_value()
                      : bufioext::SplitLinesByRegexFunc(pattern).has_value();
  if (!ok) errs.Append(Error(FillText(kIsRegexText, "LinePattern", path, pattern)));
}

}  // namespace mv::config
