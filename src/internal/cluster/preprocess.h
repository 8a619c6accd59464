// Masking of the variable parts of a log line before it is clustered.
//
// Paths, executables, identifiers, SQL statements, numbers and tokens full of
// digits become "*", punctuation becomes blanks, runs of white space and of
// stars shrink to one character, so that lines differing only in values give
// one text. Two interchangeable variants with one signature:
//   - PreprocessV1Ragel, the default: single left-to-right scanners, one per
//     stage, longest token at each position;
//   - PreprocessV1: RE2 expressions of the named-pattern library, first
//     alternative at each position.
// They differ in a few documented corner cases (SQL keywords, UUIDs followed
// by text, the vertical tab). Both are pure functions, safe from any thread,
// and accept any bytes: both first read every byte that is not part of valid
// UTF-8 as U+FFFD, so such a byte is one character of its token in either
// variant (an expression would otherwise end a token there and a scanner not).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mv::cluster {

std::string PreprocessV1Ragel(std::string_view text);
std::string PreprocessV1(std::string_view text);
// Compiles the expressions of PreprocessV1, which its first call does otherwise: a clusterer
// that will use them calls it when it is made, so that its first line does not pay for them.
void WarmPreprocessV1();

namespace detail {

// One token a scanner found: its offset and length in the scanned text.
struct Span {
  size_t pos;
  size_t len;
  friend bool operator==(const Span&, const Span&) = default;
};

// `text` itself when it is valid UTF-8; otherwise `scratch`, filled with the
// text where every byte outside a valid sequence is U+FFFD (one per byte).
std::string_view ValidUTF8(std::string_view text, std::string& scratch);

// Backslash-u0009 becomes a tab, backslash-n a blank; one pass, no overlaps.
std::string ReplaceDockerJSONLogChars(std::string_view text);

// The token scanners of the four masking stages.
std::vector<Span> ScanPatternTokens(std::string_view text);
std::vector<Span> ScanSpecialChars(std::string_view text);
std::vector<Span> ScanMultiSpace(std::string_view text);
std::vector<Span> ScanStars(std::string_view text);

// Replaces each span by `replacement`, left to right.
std::string ReplaceSpans(std::string_view text, const std::vector<Span>& spans,
                         std::string_view replacement);

// For each found text in order, replaces its first occurrence in the current
// text by `replacement`, once.
std::string ReplaceByOneMatch(const std::vector<std::string>& found, std::string_view text,
                              std::string_view replacement);

// `text` without Unicode white space at either end (U+0085, U+00A0 and the
// other White_Space code points included); invalid UTF-8 is not white space.
std::string_view TrimUnicodeSpace(std::string_view text);

}  // namespace detail
}  // namespace mv::cluster
