// Text helpers with the semantics the system's configuration and formats rely on.
//
// `TrimSpace` removes Unicode white space (on UTF-8 text), `Split` of "" gives one empty piece,
// case helpers work on ASCII letters only. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mv::base {

// One code point decoded from UTF-8 and the number of bytes it took.
struct Rune {
  char32_t value;
  size_t size;
};

// Decodes the code point starting at s[i] (i < s.size()). Truncated, overlong or otherwise
// invalid sequences, surrogates and values past U+10FFFF decode as U+FFFD of size 1, so a
// scan always moves forward and never reads past `s`.
Rune DecodeRune(std::string_view s, size_t i);

// True for the Unicode white-space runes: \t \n \v \f \r, blank, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool IsUnicodeSpace(char32_t r);

// `s` without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
// `s` without leading and trailing bytes that occur in `cutset` (ASCII cut sets).
std::string_view Trim(std::string_view s, std::string_view cutset);
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);

// Splits at every `sep`: "" gives {""}, "a,,b" gives {"a", "", "b"}. An empty `sep` splits
// into single UTF-8 characters.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Split, then TrimSpace on every piece.
std::vector<std::string> SplitAndTrim(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Equal ignoring the case of ASCII letters.
bool EqualFold(std::string_view a, std::string_view b);

inline bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
inline bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
inline bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

}  // namespace mv::base
