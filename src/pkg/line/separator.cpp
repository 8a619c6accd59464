#include "pkg/line/separator.h"

#include <string>
#include <utility>

#include "pkg/log/log.h"

namespace mv::line {

namespace {

bool IsSpaceRune(char32_t r) {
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

// Decodes the rune at text[i] for the white-space test; returns its length, or 0 when the bytes
// there are not a (shortest-form) UTF-8 sequence that could be white space.
size_t DecodeSpace(std::string_view text, size_t i, char32_t* r) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    *r = c;
    return 1;
  }
  size_t n = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : 0;
  if (n == 0 || i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
  }
  *r = n == 2 ? ((c & 0x1F) << 6) | (b(1) & 0x3F)
              : ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  return (n == 3 && *r < 0x800) ? 0 : n;
}

void TraceFormatted(const std::vector<std::string>& records) {
  if (!log::TraceOn()) return;
  for (size_t i = 0; i < records.size(); ++i) {
    log::Trace("formatted lines[%d]: <%q>", i, records[i]);
  }
}

}  // namespace

bool IsBlank(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t r = 0;
    size_t n = DecodeSpace(text, i, &r);
    if (n == 0 || !IsSpaceRune(r)) return false;
    i += n;
  }
  return true;
}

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
    RE2 alone(re2::StringPiece(pattern.data(), pattern.size()), opts);
    if (!alone.ok()) return base::Fail(alone.error());
  }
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

std::vector<std::string> Regex::Process(std::string_view chunk) {
  if (chunk.empty()) return {};
  std::vector<std::string_view> pieces = SplitLines(chunk);
  if (pieces.back().empty()) pieces.pop_back();
  auto as_is = [&pieces] { return std::vector<std::string>(pieces.begin(), pieces.end()); };
  if (regex_broken_ || pieces.empty() || !MatchesAtStart(*re_, pieces[0])) return as_is();

  std::vector<std::string> records;
  records.emplace_back(pieces[0]);
  int run = 0;
  for (size_t i = 1; i < pieces.size(); ++i) {
    if (MatchesAtStart(*re_, pieces[i])) {
      records.emplace_back(pieces[i]);
      run = 0;
      continue;
    }
    if (++run > kMaxLine) {
      regex_broken_ = true;
      return as_is();
    }
    // The line break between joined lines stays, so a stack trace keeps its shape.
    records.back().append(kRecordSeparator);
    records.back().append(pieces[i]);
  }
  return records;
}

}  // namespace mv::line
