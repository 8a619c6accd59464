// Finds which of a set of literals occur in a text, in one pass over it.
//
// Up to 64 literals, each compared exactly or, when the matcher folds case, with the ASCII
// letters of the text lowered (the literals are then given in lower case; other bytes, those of
// 0x80 and above included, compare exactly). The same pass tells whether the text is pure ASCII.
//
// A matcher may also be told which sets of literals its user only needs one of ("error" or
// "fail" or "exception", any one decides): a scan then stops looking for literals once each of
// those sets has one found, and only finishes the look for bytes of 0x80 and above.
//
// On x86-64 processors with AVX2 the scan looks at 32 start positions at a time, in one of two
// ways. For a few literals (up to `kMaxPairLiterals`, each of two bytes or more) it compares two
// bytes of each literal, a pair chosen among its first ones for being rare in log text ("x" and
// "c" of "exception"), with the text at both offsets, and compares the literal in full only
// where both agree. For more literals the first bytes of all of them (up to three) are split
// into nibbles, and two table look-ups per byte and position tell which literals may start there
// (a filter of the "Teddy" kind, with the literals spread over eight buckets); only those are
// compared in full. Elsewhere each literal is looked for on its own (SSE2, or bytes one by one
// off x86).
//
// Thread-safety: immutable once built; `Scan` is safe from any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mv::logprocessors {

// `c` with an upper case ASCII letter made lower case.
inline unsigned char LowerAscii(unsigned char c) {
  return static_cast<unsigned>(c - 'A') < 26u ? static_cast<unsigned char>(c | 0x20) : c;
}

// No byte of `text` is 0x80 or above.
bool IsAllAscii(std::string_view text);

namespace literal_matcher_internal {

inline constexpr int kBuckets = 8;
inline constexpr size_t kMaxFingerprint = 3;
inline constexpr size_t kMaxPairLiterals = 4;
// The pair of a literal is taken among its first bytes: a block reads this many bytes past its
// last start position at most.
inline constexpr size_t kMaxPairOffset = 15;
// The sets of literals of which one is enough (`LiteralMatcher`'s `enough`), at most.
inline constexpr size_t kMaxEnough = 8;

// What the bucket scan looks up.
struct Buckets {
  // For each leading byte looked up (`Tables::reach` of them, 1 to 3), the buckets whose literals
  // allow a low (resp. high) nibble there; 32 bytes each, the same 16 twice (one per 128-bit
  // lane).
  alignas(32) unsigned char low[kMaxFingerprint][32] = {};
  alignas(32) unsigned char high[kMaxFingerprint][32] = {};
  uint64_t literals[kBuckets] = {};  // the literals of each bucket, one bit each
};

// A literal's first and last bytes as two words (overlapping when it is short), which tell in a
// few instructions whether a place of the text holds it.
struct Words {
  uint64_t head = 0, tail = 0;            // the literal's bytes (lower case when folding)
  uint64_t head_case = 0, tail_case = 0;  // 0x20 in the bytes that are letters, when folding
  size_t width = 1;                       // of each word: 1, 2, 4 or 8 bytes, at most the length
  size_t size = 0;                        // the literal's
};

// What the pair scan compares.
struct Pairs {
  size_t count = 0;                         // the literals compared, 1 to `kMaxPairLiterals`
  size_t offset[kMaxPairLiterals][2] = {};  // of the two bytes in their literal
  size_t literal[kMaxPairLiterals] = {};    // the literal's index
  Words words[kMaxPairLiterals];            // the literal's
  // The two bytes, 32 times each; with the case bit (0x20) set when the matcher folds case, since
  // the scan sets it in the text's bytes too.
  alignas(32) unsigned char bytes[kMaxPairLiterals][2][32] = {};
};

// What a scan reads of its matcher.
struct Tables {
  std::vector<std::string> literals;
  std::vector<Words> words;  // of each literal
  bool fold = true;
  uint64_t empty = 0;  // the empty literals
  // A scan may stop once each of these sets of literals has one found; none: it never stops.
  uint64_t enough[kMaxEnough] = {};
  size_t enough_count = 0;
  size_t reach = 1;  // a block reads 31 + reach bytes from its start
  Buckets buckets;
  Pairs pairs;
};

}  // namespace literal_matcher_internal

class LiteralMatcher {
 public:
  static constexpr size_t kMaxLiterals = 64;

  enum class Method {
    kBest,      // the fastest the processor runs: pairs for a few literals, else buckets
    kBuckets,   // the nibble look-up over the first bytes (where AVX2 runs; else portable)
    kPortable,  // one literal at a time (what runs where AVX2 is missing)
  };

  struct Found {
    uint64_t literals = 0;  // bit i: literal i occurs
    bool ascii = true;      // no byte of the text is 0x80 or above
  };

  // Literals past `kMaxLiterals` are ignored. An empty literal occurs in every text.
  //
  // With `enough` (sets of literals, bit i: literal i), a scan reports, of each of those sets,
  // whether one of its literals occurs, but not necessarily every one that does: it stops looking
  // once each set has one found. Literals in none of the sets may then go unreported; whatever it
  // reports does occur, and `ascii` is always exact. More than `kMaxEnough` sets (after those that
  // contain another are left out) or an empty one: every literal is reported, as without.
  explicit LiteralMatcher(std::vector<std::string> literals, bool fold_case = true,
                          Method method = Method::kBest, std::vector<uint64_t> enough = {});

  Found Scan(std::string_view text) const { return scan_(*this, text); }

  size_t size() const { return tables_.literals.size(); }
  const std::string& literal(size_t i) const { return tables_.literals[i]; }
  bool fold_case() const { return tables_.fold; }
  // True when a scan may stop before it found every literal (see `enough` above).
  bool stops_early() const { return tables_.enough_count > 0; }

 private:
  struct Literal {
    // The first and last byte, and what to OR into a text byte before comparing it with them:
    // 0x20 for a letter when folding (so that either case compares equal), 0 otherwise.
    unsigned char first = 0, last = 0, first_fold = 0, last_fold = 0;
  };
  friend struct MatcherAccess;

  bool Contains(const unsigned char* p, size_t n, size_t i) const;
  static Found ScanPortable(const LiteralMatcher& m, std::string_view text);
  // Keeps the sets of literals of which one is enough (see the constructor).
  void UseEnough(std::vector<uint64_t> enough);
  // Sets up the pair scan; false when it does not apply (too many literals, or a short one).
  bool UsePairs();
  // Sets up the bucket scan.
  void UseBuckets();

  std::vector<Literal> ends_;
  literal_matcher_internal::Tables tables_;
  // The scan chosen when the matcher was built.
  Found (*scan_)(const LiteralMatcher&, std::string_view) = &ScanPortable;
};

}  // namespace mv::logprocessors
