// The small checks that the kinds' own validation shares: whether a pattern compiles, the
// wording of the field rules ("required", "isRegex") and a value's membership of a fixed set.
//
// Nothing here keeps state; every function is safe from any thread.
#pragma once

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace mv::config {

// The compiler's message when `pattern` is not a valid regular expression. The empty pattern
// compiles. Patterns are compiled with the same options as the adaptor compiles them, so that
// whatever passes here also compiles there.
std::optional<std::string> RegexProblem(const std::string& pattern);

// A few text fields carry rules that are tried in their written order, the first failing one
// giving the field's only finding, worded with the field's name and its path in the record.
inline constexpr std::string_view kRequiredText = "{0} field of {1} is required.";
inline constexpr std::string_view kIsRegexText =
    "{0} field of {1} does not have a valid regex. Given invalid regex is: `{2}`.";

// `text` with {0}, {1} and {2} replaced once each by the given values (a value that itself holds
// such a placeholder is left as it is).
std::string FillText(std::string_view text, std::string_view field, std::string_view path,
                     std::string_view value);

// Tries the comma-separated `rules` ("required", "isRegex") on one field in order and appends
// the first failure.
void CheckField(std::string_view field, const std::string& path, const std::string& value,
                std::string_view rules, base::MultiError& errs);

// One ruled field of a list element of kind R: its path below the element (the shared rule part
// is written by its record name, `RuleCommons`), the field's declared name and its rules.
template <typename R>
struct FieldRule {
  std::string_view path;
  std::string_view field;
  std::string_view rules;
  const std::string& (*value)(const R&);
};

// The ruled fields of a kind with the name of its list in the record.
template <typename R>
struct RuledList {
  std::string_view list;
  std::span<const FieldRule<R>> fields;
};

// Whether `value` is one of `allowed`.
bool OneOf(std::string_view value, std::initializer_list<std::string_view> allowed);

// How the reader of an input compiles its "line_pattern": files (also those of pods and ECS
// containers) anchor it at the start of a line, container streams and ports search it as
// written.
enum class LineReader { kFile, kStream };

// The "isRegex" text for a line pattern that its reader would not compile (and so would quietly
// replace by plain lines).
void CheckLinePattern(const std::string& path, const std::string& pattern, LineReader reader,
                      base::MultiError& errs);

}  // namespace mv::config
