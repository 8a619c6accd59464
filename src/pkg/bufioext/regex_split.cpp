#include "pkg/bufioext/regex_split.h"

#include <algorithm>
#include <memory>
#include <string>

#include "re2/re2.h"

namespace mv::bufioext {

namespace {

// True when the pattern holds an assertion that looks past the end of its match ($, \z, \b, \B
// outside a character class): whether such a match holds at the end of the bytes held depends on
// the bytes that follow. Errs on the side of true.
bool LooksPastItsMatch(std::string_view p) {
  bool in_class = false;
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\') {
      if (i + 1 < p.size() && !in_class &&
          (p[i + 1] == 'b' || p[i + 1] == 'B' || p[i + 1] == 'z')) {
        return true;
      }
      ++i;
      continue;
    }
    if (in_class) {
      if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
        size_t close = p.find(":]", i + 2);
        if (close != std::string_view::npos) i = close + 1;
      } else if (c == ']') {
        in_class = false;
      }
      continue;
    }
    if (c == '$') return true;
    if (c == '[') {
      in_class = true;
      // A "]" right after "[" or "[^" is a member, not the end of the class.
      if (i + 1 < p.size() && p[i + 1] == '^') ++i;
      if (i + 1 < p.size() && p[i + 1] == ']') ++i;
    }
  }
  return false;
}

struct Pattern {
  Pattern(std::string_view text, const RE2::Options& opts)
      : re(re2::StringPiece(text.data(), text.size()), opts), looks_past(LooksPastItsMatch(text)) {}
  RE2 re;
  bool looks_past;
};

// Where the record that begins `data` ends, or 0 when `data` holds no cut yet. Before the end of
// the input a match that reaches the end of the bytes held is trusted only when more bytes could
// not change where it cuts; otherwise the cut waits for them, so that records do not depend on
// how the stream was read.
size_t FindCut(const Pattern& p, std::string_view data, bool at_eof) {
  size_t pos = 0;
  re2::StringPiece match;
  while (pos <= data.size()) {
    // Searching from `pos` with the whole data as context keeps ^, \b and lookbehind-like
    // anchors honest about the bytes before `pos`.
    if (!p.re.Match(re2::StringPiece(data.data(), data.size()), pos, data.size(), RE2::UNANCHORED,
                    &match, 1)) {
      return 0;
    }
    std::string_view m(match.data(), match.size());
    size_t s = static_cast<size_t>(match.data() - data.data());
    // A line ending at the front of the match stays with the record it ends.
    size_t cut = m.starts_with("\r\n") ? s + 2 : m.starts_with('\n') ? s + 1 : s;
    if (!at_eof && s + m.size() == data.size()) {
      // At the end of the bytes held: an assertion may fail once more bytes come, an empty match
      // or a lone "\r" may grow into another cut, and the length of a record's own opening match
      // (which the search skips) may change.
      if (p.looks_past || m.empty() || m == "\r" || cut == 0) return 0;
    }
    if (cut > 0) return cut;
    // The match that opens the data is this record's own start; look for the next one behind it,
    // not inside it, or a pattern such as \d+- would find "021-" inside "2021-".
    pos = s + std::max<size_t>(m.size(), 1);
  }
  return 0;
}

}  // namespace

base::Result<SplitFunc> SplitLinesByRegexFunc(std::string_view pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto p = std::make_shared<const Pattern>(pattern, opts);
  if (!p->re.ok()) return base::Fail(p->re.error());
  return SplitFunc([p](std::string_view data, bool at_eof) -> SplitResult {
    if (data.empty()) return {};
    size_t cut = FindCut(*p, data, at_eof);
    if (cut > 0) return {cut, data.substr(0, cut), std::nullopt};
    if (at_eof) return {data.size(), data, std::nullopt};
    // No cut yet: read on, and past the scanner's limit take what it holds as one piece.
    SplitResult more;
    more.pieces = true;
    return more;
  });
}

}  // namespace mv::bufioext
