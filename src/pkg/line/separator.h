// Framers: what an input cuts each chunk of bytes it reads into log records with.
//
// Every input picks one `Separator` when it is built (see `GetSeparator`) and calls `Process`
// from its forwarding task for each chunk; each returned record becomes one message. Two framers
// live here: `NoOp`, the plain newline splitter, and `Regex`, which joins continuation lines to
// the line that starts a record within one chunk. The buffered framer, which holds a record
// across chunks, is in buffered_separator.h.
//
// A framer belongs to the one task that calls it; only the shared `NoOp` (which has no state) is
// called from many tasks at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "re2/re2.h"

namespace mv::line {

// Process-wide framing settings.
inline constexpr std::string_view kRecordSeparator = "\n";
inline constexpr std::chrono::milliseconds kFlushInterval{500};
inline constexpr int kMaxLine = 100;  // the most lines a record of a multi-line framer holds

class Separator {
 public:
  virtual ~Separator() = default;

  // Cuts `chunk` (possibly empty) into the records that are complete, in order.
  virtual std::vector<std::string> Process(std::string_view chunk) = 0;

  // Hands out whatever the framer still holds. Inputs call it when they stop, so that the last
  // record of a source is not lost; framers that hold nothing return no records.
  virtual std::vector<std::string> Flush() { return {}; }
};

// The plain splitter: one record per non-blank line, each ended by exactly one "\n" (a "\r"
// before it stays).
class NoOp : public Separator {
 public:
  std::vector<std::string> Process(std::string_view chunk) override;
};

// The process-wide plain splitter that every input without a pattern shares.
std::shared_ptr<Separator> SharedNoOp();

// Joins continuation lines to the line that starts a record, within one chunk. A record's lines
// stay separated by "\n"; records carry no newline at their end. A record has at most kMaxLine
// lines: a longer one is cut into records of kMaxLine lines, the last one shorter. A chunk that
// starts with a continuation line comes back line by line.
class Regex : public Separator {
 public:
  std::vector<std::string> Process(std::string_view chunk) override;

  const RE2& LinePattern() const { return *re_; }

 private:
  friend base::Result<std::unique_ptr<Regex>> NewRegex(std::string_view pattern);
  explicit Regex(std::unique_ptr<RE2> re) : re_(std::move(re)) {}

  std::unique_ptr<RE2> re_;
};

// Builds the pattern framer. The whole pattern is tied to the start of a line, alternatives
// included: "a|b" starts a record at lines that begin with a or with b. Fails with the
// compiler's error when the pattern does not compile.
base::Result<std::unique_ptr<Regex>> NewRegex(std::string_view pattern);

// Compiles a start-of-record pattern anchored as a whole at the start of the text. The pattern is
// checked on its own first, so that a text such as "a)|(b" cannot break out of the group that
// anchors it.
base::Result<std::unique_ptr<RE2>> CompileLinePattern(std::string_view pattern);

// True when the pattern matches at the start of `line`.
bool MatchesAtStart(const RE2& re, std::string_view line);

// The finishing step of the plain and buffered framers: pieces that are empty or white space only
// (Unicode white space) are dropped; every other piece is kept as it is with one "\n" appended.
std::vector<std::string> formatLines(const std::vector<std::string_view>& pieces);

namespace detail {
bool IsBlankText(std::string_view text);
// An ASCII byte (below 0x80) that is not white space.
inline bool IsAsciiNonSpace(unsigned char c) { return c != ' ' && (c < '\t' || c > '\r'); }
}  // namespace detail

// True when `text` is empty or made only of Unicode white space. Nearly every line is told at
// its first byte, here, without a call.
inline bool IsBlank(std::string_view text) {
  if (!text.empty()) {
    const auto c = static_cast<unsigned char>(text.front());
    if (c < 0x80 && detail::IsAsciiNonSpace(c)) return false;
  }
  return detail::IsBlankText(text);
}

// Cuts `text` at every "\n"; a text that ends with "\n" gives an empty last piece.
std::vector<std::string_view> SplitLines(std::string_view text);

}  // namespace mv::line
