#include "pkg/bufioext/regex_split.h"

#include <algorithm>
#include <memory>
#include <string>

#include "re2/re2.h"

namespace mv::bufioext {

namespace {

// Where the record that begins `data` ends, or 0 when `data` holds no cut yet.
size_t FindCut(const RE2& re, std::string_view data) {
  size_t pos = 0;
  re2::StringPiece match;
  while (pos <= data.size()) {
    // Searching from `pos` with the whole data as context keeps ^, \b and lookbehind-like
    // anchors honest about the bytes before `pos`.
    if (!re.Match(re2::StringPiece(data.data(), data.size()), pos, data.size(), RE2::UNANCHORED,
                  &match, 1)) {
      return 0;
    }
    size_t s = static_cast<size_t>(match.data() - data.data());
    size_t cut = (!match.empty() && data[s] == '\n') ? s + 1 : s;
    // An empty match at the end of the bytes held says nothing about the record: more data may
    // follow, and cutting there would make record ends depend on how the stream was read.
    bool empty_at_end = match.empty() && s == data.size();
    if (cut > 0 && !empty_at_end) return cut;
    // The match that opens the data is this record's own start; look for the next one behind it,
    // not inside it, or a pattern such as \d+- would find "021-" inside "2021-".
    pos = s + std::max<size_t>(match.size(), 1);
  }
  return 0;
}

}  // namespace

base::Result<SplitFunc> SplitLinesByRegexFunc(std::string_view pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) return base::Fail(re->error());
  return SplitFunc([re](std::string_view data, bool at_eof) -> SplitResult {
    if (data.empty()) return {};
    size_t cut = FindCut(*re, data);
    if (cut > 0) return {cut, data.substr(0, cut), std::nullopt};
    if (at_eof) return {data.size(), data, std::nullopt};
    return {};
  });
}

}  // namespace mv::bufioext
