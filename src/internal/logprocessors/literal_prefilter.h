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
// A prefilter finds all its literals in one pass over a text (literal_matcher.h). The prefilters
// of the rules of one source can also share that pass: each adds its literals to
// the source's `SharedLiterals` when it is made, and while a `SharedLiteralScope` is open for a
// line on a thread (the router holds one while it asks a source's pipes whether they take the
// line) the first of them to judge that line scans it for the literals of all, and the others
// read their verdicts from what it found. A source with one rule to ask needs no scope: its
// prefilter screens the line at once (`Screen`). Either way the logs made of the line carry the
// scan (`ilog::Log::Scanned`), and the rules given them judge them from it (`Judge(text, scan)`)
// instead of scanning the line again.
//
// Thread-safety: immutable once built; `Judge` and `MayMatch` are safe from any number of
// threads. `SharedLiterals` takes literals from any thread until its first scan, and scans from
// any number of them. A scope belongs to the thread that opened it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ilog/message.h"
#include "internal/logprocessors/literal_matcher.h"

namespace re2 {
class RE2;
}

namespace mv::logprocessors {

// The literals that the prefilters of several rules look for in the same texts, found in one
// scan for all of them. Literals come in until the first scan (or until there are
// `LiteralMatcher::kMaxLiterals`); from then on the set is fixed and takes no more.
class SharedLiterals {
 public:
  // The index in the set of each of `literals` (lower case ASCII), the ones it holds already
  // reused; nothing when the set is fixed or has no room for them all. `any_suffices`: the one
  // adding them needs to know only whether one of them occurs. While every one that added
  // literals says so, the scans stop looking for literals once each of them has one found
  // (`LiteralMatcher`'s `enough`).
  std::optional<std::vector<int>> Add(const std::vector<std::string>& literals,
                                      bool any_suffices = false);
  LiteralMatcher::Found Scan(std::string_view text) const {
    const LiteralMatcher* matcher = built_.load(std::memory_order_acquire);
    return matcher != nullptr ? matcher->Scan(text) : Build().Scan(text);
  }
  // True when its scans stop once each of those that added literals has one found (see `Add`);
  // fixes the set, as a scan does.
  bool stops_early() const { return Build().stops_early(); }
  // Names the set in the scans that logs carry (`ilog::LiteralScan::set`): never 0, and never
  // the same for two sets of one process.
  uint64_t id() const { return id_; }

 private:
  static uint64_t NextId();

  const uint64_t id_ = NextId();
  // Builds the matcher at the first scan and fixes the set.
  const LiteralMatcher& Build() const;

  mutable std::mutex mu_;
  std::vector<std::string> literals_;  // under `mu_` until fixed
  // Of each adder to which one literal suffices, the indexes of its literals (one bit each);
  // none once one adder needs to know each literal.
  std::vector<uint64_t> enough_;  // under `mu_` until fixed
  bool exhaustive_ = false;       // under `mu_` until fixed
  mutable bool fixed_ = false;    // under `mu_`: the first scan has come
  // Built by the first scan, under `mu_`; immutable, and shared with every other set of the same
  // literals and stops (the sources of a glob whose rules are alike).
  mutable std::shared_ptr<const LiteralMatcher> matcher_;
  // `matcher_` once built: each scan after the first reads it without a lock.
  mutable std::atomic<const LiteralMatcher*> built_{nullptr};
};

// The set that the rules of `source` share, for the prefilters being made: the same one as long
// as it takes literals and some prefilter holds it, a new one after that.
std::shared_ptr<SharedLiterals> SharedLiteralsOf(const std::string& source);

namespace literal_scope_internal {

// The open scope of this thread: its text and the scans made for it.
struct State {
  static constexpr size_t kSets = 4;
  const char* data = nullptr;
  size_t size = 0;
  bool open = false;
  size_t used = 0;
  const SharedLiterals* sets[kSets] = {};
  LiteralMatcher::Found found[kSets];
  bool round = false;  // a `SharedLiteralRound` is open
};

extern thread_local constinit State state;

// What the open round kept of `set`'s scan of `text`; null when it kept none.
const LiteralMatcher::Found* RoundLookup(const SharedLiterals& set, std::string_view text);

}  // namespace literal_scope_internal

// While open, the prefilters that share their literals judge `text` (the very bytes: the same
// data and size) from one scan per set; the scans are kept until the scope closes. A scope
// opened inside another on the same thread does nothing. `text` must outlive the scope and stay
// unchanged.
class SharedLiteralScope {
 public:
  explicit SharedLiteralScope(std::string_view text) {
    literal_scope_internal::State& s = literal_scope_internal::state;
    if (s.open) return;
    s.data = text.data();
    s.size = text.size();
    s.used = 0;
    s.open = true;
    open_ = true;
  }
  ~SharedLiteralScope() {
    if (open_) literal_scope_internal::state.open = false;
  }
  SharedLiteralScope(const SharedLiteralScope&) = delete;
  SharedLiteralScope& operator=(const SharedLiteralScope&) = delete;

  // What `set` found in `text` when a scope of this thread is open for `text` and `set` scanned it
  // already; null otherwise. Calls nothing.
  static const LiteralMatcher::Found* Kept(const SharedLiterals& set, std::string_view text) {
    const literal_scope_internal::State& s = literal_scope_internal::state;
    if (!s.open || s.data != text.data() || s.size != text.size()) return nullptr;
    for (size_t i = 0; i < s.used; ++i) {
      if (s.sets[i] == &set) return &s.found[i];
    }
    return nullptr;
  }

  // What `set` found in `text`, when a scope of this thread is open for `text` or the open round
  // kept it; null otherwise.
  static const LiteralMatcher::Found* Lookup(const SharedLiterals& set, std::string_view text) {
    if (const LiteralMatcher::Found* f = Kept(set, text)) return f;
    return ScanOrRecall(set, text);
  }

  // `Lookup` when `Kept` found nothing: scans `text` for `set` and keeps what it found for the
  // scope, when one is open for `text`; else what the open round kept, or null.
  static const LiteralMatcher::Found* ScanOrRecall(const SharedLiterals& set,
                                                   std::string_view text);

  // The first scan made in the open scope of this thread, for the logs made of its text to carry
  // (see `LiteralPrefilter::Judge`); none (set 0) when no scope is open or none was made.
  static ilog::LiteralScan First() {
    const literal_scope_internal::State& s = literal_scope_internal::state;
    if (!s.open || s.used == 0) return {};
    return {s.sets[0]->id(), s.data, s.size, s.found[0].literals, s.found[0].ascii};
  }
  // How many sets scanned the text of the open scope of this thread (0 when none is open).
  static size_t Scans() {
    const literal_scope_internal::State& s = literal_scope_internal::state;
    return s.open ? s.used : 0;
  }

 private:
  bool open_ = false;
};

// While open on a thread, the scans of records that the router kept (`Keep`, inside the scope of
// the record) serve the prefilters of the same sets that judge those records' bytes again: a rule
// asked whether it takes a line, and then given its log, does not scan the line a second time.
// The round holds the bytes of each record kept, so that no other text can take their place
// while it is open; it lets go of them when it closes. A round opened inside another on the same
// thread does nothing. At most `kMaxKept` scans are kept; past them, a record is scanned again.
class SharedLiteralRound {
 public:
  static constexpr size_t kMaxKept = 256;

  SharedLiteralRound();
  ~SharedLiteralRound();
  SharedLiteralRound(const SharedLiteralRound&) = delete;
  SharedLiteralRound& operator=(const SharedLiteralRound&) = delete;

  // Keeps what the open scope of this thread found, when `bytes` are its text and a round is open.
  static void Keep(const ilog::Bytes& bytes);

 private:
  bool open_ = false;
};

namespace literal_prefilter_internal {
struct Analysis;
}  // namespace literal_prefilter_internal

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

  // With `shared`, the literals are also added to that set, and judged from its scans while a
  // scope is open for the text (when the set has no room left, this prefilter scans alone).
  // `method` is how this prefilter scans alone.
  explicit LiteralPrefilter(const re2::RE2& re, std::shared_ptr<SharedLiterals> shared = nullptr,
                            LiteralMatcher::Method method = LiteralMatcher::Method::kBest);

  // False when the prefilter would let every text through (`MayMatch` is then always true).
  bool active() const { return !literals_->empty(); }
  // True when the literals decide every ASCII text on their own (see above).
  bool decisive() const { return decisive_; }

  Verdict Judge(std::string_view text) const {
    // The rules after the first of a set read the scan that the first made; the call-free look
    // for it comes first.
    if (shared_ != nullptr) {
      if (const LiteralMatcher::Found* f = SharedLiteralScope::Kept(*shared_, text)) {
        return FromShared(*f);
      }
    }
    return JudgeScanning(text);
  }
  // `Judge(text)`, read from `scanned` when it is a scan of this very text by the set this
  // prefilter shares (one a log carries from when its record was screened).
  Verdict Judge(std::string_view text, const ilog::LiteralScan& scanned) const {
    if (scanned.set == shared_id_ && scanned.set != 0 && scanned.data == text.data() &&
        scanned.size == text.size()) {
      return FromShared({scanned.found, scanned.ascii});
    }
    return Judge(text);
  }
  // False only when `re` has no match anywhere in `text`.
  bool MayMatch(std::string_view text) const { return Judge(text) != Verdict::kNoMatch; }
  // `Judge(text)` for a text that no other rule is asked about (no scope is open for it): scanned
  // at once, and, when the scan is the shared set's, what it found is put in `scanned` for the
  // logs made of the text to carry.
  Verdict Screen(std::string_view text, ilog::LiteralScan& scanned) const {
    if (shared_ == nullptr || literals_->empty()) return Judge(text);
    const LiteralMatcher::Found f = shared_->Scan(text);
    scanned = {shared_id_, text.data(), text.size(), f.literals, f.ascii};
    return FromShared(f);
  }

  // The literals looked for, in lower case.
  std::vector<std::string> literals() const { return *literals_; }
  // True when the literals are judged from a shared set's scans.
  bool shares() const { return shared_ != nullptr; }

 private:
  Verdict FromFound(uint64_t found) const {
    if (found == 0) return Verdict::kNoMatch;
    if (passes_->empty()) return any_;
    return (*passes_)[found] != 0 ? Verdict::kMayMatch : Verdict::kNoMatch;
  }
  Verdict FromShared(const LiteralMatcher::Found& f) const {
    if (!f.ascii) return Verdict::kMayMatch;
    const uint64_t mine = f.literals & shared_mask_;
    if (mine == 0) return Verdict::kNoMatch;
    // The first rule of a set (often the only one) holds its literals at their own indexes.
    return FromFound(shared_in_place_ ? mine : Mine(f.literals));
  }
  // The literals of this prefilter among those a shared scan found (bit i: literal i).
  uint64_t Mine(uint64_t shared_found) const;
  // `Judge` when no scan of the open scope serves: one scanned for it, or one the round kept, or
  // this prefilter's own.
  Verdict JudgeScanning(std::string_view text) const;

  // What the expression alone decides (its literals, their matchers and the table of
  // combinations), shared by the prefilters of every source whose rules have the expression.
  std::shared_ptr<const literal_prefilter_internal::Analysis> analysis_;
  const std::vector<std::string>* literals_;  // the analysis's, lower case ASCII
  // For each set of literals found (bit i: literal i), whether the text may match; the analysis's.
  // Empty when any one literal suffices.
  const std::vector<uint8_t>* passes_;
  std::shared_ptr<SharedLiterals> shared_;
  uint64_t shared_id_ = 0;         // `shared_`'s id; 0 without one
  std::vector<int> shared_index_;  // of each literal in `shared_`
  uint64_t shared_mask_ = 0;       // the bits of `shared_index_`
  bool shared_in_place_ = false;   // each literal's index in `shared_` is its own
  bool decisive_ = false;
  Verdict any_ = Verdict::kMayMatch;  // when `passes_` is empty and a literal was found
};

// A prefilter for `re` when it can reject anything; null otherwise (a null pattern, a pattern
// that does not compile, or one without literals to look for).
// With `shared`, as the constructor says.
std::unique_ptr<const LiteralPrefilter> MakeLiteralPrefilter(
    const re2::RE2* re, std::shared_ptr<SharedLiterals> shared = nullptr);

}  // namespace mv::logprocessors
