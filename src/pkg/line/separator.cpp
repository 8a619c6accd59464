/*
 * Cuts chunks into records without keeping anything between calls. Both framers start from
 * SplitLines, which returns views into the chunk, and copy the bytes into strings before
 * returning. NoOp makes one newline-ended record of each non-blank line, while Regex joins lines
 * up to the next one that matches its pattern and leaves off the final newline.
 */
#include "pkg/line/separator.h"

#include <string>
#include <utility>

#include "base/strings.h"
#include "pkg/log/log.h"

namespace mv::line {

namespace {

void TraceFormatted(const std::vector<std::string>& records) {
  if (!log::TraceOn()) return;
  for (size_t i = 0; i < records.size(); ++i) {
    log::Trace("formatted lines[%d]: <%q>", i, records[i]);
  }
}

}  // namespace

namespace detail {
// Empty text counts as blank. The scan stops at the first character that is not a space.
bool IsBlankText(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    // ASCII, nearly every byte of nearly every line, is judged without decoding.
    if (const auto c = static_cast<unsigned char>(text[i]); c < 0x80) {
      if (IsAsciiNonSpace(c)) return false;
      ++i;
      continue;
    }
    // Moves on by the decoded size, since a Unicode space takes several bytes.
    base::Rune r = base::DecodeRune(text, i);
    if (!base::IsUnicodeSpace(r.value)) return false;
    i += r.size;
  }
  return true;
}
}  // namespace detail

// Gives one piece more than there are newlines: "a\nb\n" becomes "a", "b" and "", and empty text
// becomes one empty piece. The pieces point into `text`, which must outlive them.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// Dropping blank pieces also removes the empty one SplitLines leaves after a final newline.
std::vector<std::string> formatLines(const std::vector<std::string_view>& pieces) {
  std::vector<std::string> records;
  records.reserve(pieces.size());
  for (std::string_view piece : pieces) {
    if (IsBlank(piece)) continue;
    std::string record;
    record.reserve(piece.size() + kRecordSeparator.size());
    record.append(piece);
    record.append(kRecordSeparator);
    records.push_back(std::move(record));
  }
  TraceFormatted(records);
  return records;
}

std::vector<std::string> NoOp::Process(std::string_view chunk) {
  if (chunk.empty()) return {};
  std::vector<std::string_view> pieces = SplitLines(chunk);
  if (log::TraceOn()) log::Trace("noop process lines<%q>", pieces);
  return formatLines(pieces);
}

std::shared_ptr<Separator> SharedNoOp() {
  static const std::shared_ptr<Separator> instance = std::make_shared<NoOp>();
  return instance;
}

base::Result<std::unique_ptr<RE2>> CompileLinePattern(std::string_view pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  {
    // Compiled by itself first because the wrapping below can make a broken pattern valid: "a)(b"
    // fails alone, yet "^(?:a)(b)" compiles.
    RE2 alone(re2::StringPiece(pattern.data(), pattern.size()), opts);
    if (!alone.ok()) return base::Fail(alone.error());
  }
  // The group makes ^ apply to every alternative: "a|b" becomes "^(?:a|b)", whereas "^a|b" would
  // leave b unanchored.
  std::string anchored = "^(?:";
  anchored.append(pattern);
  anchored += ")";
  auto re = std::make_unique<RE2>(anchored, opts);
  if (!re->ok()) return base::Fail(re->error());
  return re;
}

bool MatchesAtStart(const RE2& re, std::string_view line) {
  return re.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::ANCHOR_START,
                  nullptr, 0);
}

base::Result<std::unique_ptr<Regex>> NewRegex(std::string_view pattern) {
  auto re = CompileLinePattern(pattern);
  if (!re) return base::Fail(re.error());
  return std::unique_ptr<Regex>(new Regex(std::move(*re)));
}

// When the first line does not match, every line becomes its own record, even if later ones match.
// Otherwise, with \d, "1 a\nat\n2 b\n" gives "1 a\nat" and "2 b". Blank lines are kept, and a
// record never continues into the next chunk.
std::vector<std::string> Regex::Process(std::string_view chunk) {
  if (chunk.empty()) return {};
  std::vector<std::string_view> pieces = SplitLines(chunk);
  // A final newline ends the last line rather than starting an empty one.
  if (pieces.back().empty()) pieces.pop_back();
  if (pieces.empty() || !MatchesAtStart(*re_, pieces[0])) {
    return std::vector<std::string>(pieces.begin(), pieces.end());
  }
  std::vector<std::string> records;
  records.emplace_back(pieces[0]);
  int lines = 1;  // lines of the last record
  for (size_t i = 1; i < pieces.size(); ++i) {
    // A record reaching the line cap is complete: its next line opens the next piece.
    if (lines >= kMaxLine || MatchesAtStart(*re_, pieces[i])) {
      records.emplace_back(pieces[i]);
      lines = 1;
      continue;
    }
    ++lines;
    // The line break between joined lines stays, so a stack trace keeps its shape.
    records.back().append(kRecordSeparator);
    records.back().append(pieces[i]);
  }
  return records;
}

}  // namespace mv::line
