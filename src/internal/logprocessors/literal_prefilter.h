// A quick look for the literals that every match of one regular expression contains, so that
// the lines that hold none of them skip RE2 altogether.
//
// The literals and the way they combine ("error" or "fail"; "error" and "timeout") come from
// RE2's own FilteredRE2, which derives them from the parsed expression and keeps only what every
// match must hold: the prefilter rejects a text only when the expression cannot match it. A
// pattern without such literals of at least three bytes (".*", "a|b", "\d+ ms?") gets an inactive
// prefilter, which lets everything through.
//
// RE2 states its literals in lower case and compares them with the text lowered rune by rune
// under Unicode rules; this prefilter lowers ASCII letters only. It therefore judges pure ASCII
// texts alone and lets every text with a byte of 0x80 or above through: "(?i)kelvin" also
// matches "\u212Aelvin" (KELVIN SIGN), which no ASCII lowering turns into "kelvin".
//
// For a pattern that is nothing but a case-insensitive alternation of plain words
// ("(?i)error", "(?i)(error|fail|exception)") the literals are the whole answer on an ASCII
// text: the prefilter then also says when the pattern matches, and RE2 need not run at all
// unless its groups are wanted.
//
// Thread-safety: immutable once built; `Judge` and `MayMatch` are safe from any number of
// threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace mv::logprocessors {

class LiteralPrefilter {
 public:
  // Literals shorter than this are not looked for (they would let most lines through anyway).
  static constexpr int kMinLiteralLength = 3;
  // Up to this many literals the prefilter knows exactly which combinations let a text through;
  // past it, any one of them does (every match contains at least one).
  static constexpr size_t kMaxCombinedLiterals = 10;

  enum class Verdict {
    kNoMatch,   // `re` has no match in the text
    kMayMatch,  // only RE2 can tell
    kMatch,     // `re` matches somewhere in the text
  };

  explicit LiteralPrefilter(const re2::RE2& re);

  // False when the prefilter would let every text through (`MayMatch` is then always true).
  bool active() const { return !literals_.empty(); }
  // True when the literals decide every ASCII text on their own (see above).
  bool decisive() const { return decisive_; }

  Verdict Judge(std::string_view text) const;
  // False only when `re` has no match anywhere in `text`.
  bool MayMatch(std::string_view text) const { return Judge(text) != Verdict::kNoMatch; }

  // The literals looked for, in lower case.
  std::vector<std::string> literals() const;

 private:
  struct Literal {
    std::string text;  // lower case ASCII
    // The first and last byte, and what to OR into a text byte before comparing it with them:
    // 0x20 for a letter (so that either case compares equal), 0 otherwise.
    unsigned char first = 0, last = 0, first_fold = 0, last_fold = 0;
  };

  bool Contains(std::string_view text, const Literal& literal) const;

  std::vector<Literal> literals_;
  // For each set of literals found (bit i: literal i), whether the text may match. Empty when
  // any one literal suffices.
  std::vector<uint8_t> passes_;
  bool decisive_ = false;
};

// A prefilter for `re` when it can reject anything; null otherwise (a null pattern, a pattern
// that does not compile, or one without literals to look for).
std::unique_ptr<const LiteralPrefilter> MakeLiteralPrefilter(const re2::RE2* re);

}  // namespace mv::logprocessors
