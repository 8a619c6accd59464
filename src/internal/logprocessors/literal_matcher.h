// Finds which of a set of literals occur in a text, in one pass over it.
//
// Up to 64 literals, each compared exactly or, when the matcher folds case, with the ASCII
// letters of the text lowered (the literals are then given in lower case; other bytes, those of
// 0x80 and above included, compare exactly). The same pass tells whether the text is pure ASCII.
//
// On x86-64 processors with AVX2 the scan looks at 32 start positions at a time: the first
// bytes of the literals (up to three) are split into nibbles, and two table look-ups per byte
// and position tell which literals may start there (a filter of the "Teddy" kind, with the
// literals spread over eight buckets); only those are compared in full. Elsewhere each literal
// is looked for on its own (SSE2, or bytes one by one off x86).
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

// What the bucket scan looks up.
struct Buckets {
  size_t fingerprint = 0;  // the leading bytes of every literal looked up: 1 to 3
  // For each of them, the buckets whose literals allow a low (resp. high) nibble there; 32 bytes
  // each, the same 16 twice (one per 128-bit lane).
  alignas(32) unsigned char low[kMaxFingerprint][32] = {};
  alignas(32) unsigned char high[kMaxFingerprint][32] = {};
  uint64_t literals[kBuckets] = {};  // the literals of each bucket, one bit each
};

}  // namespace literal_matcher_internal

class LiteralMatcher {
 public:
  static constexpr size_t kMaxLiterals = 64;

  enum class Method {
    kBest,      // the fastest the processor runs
    kPortable,  // one literal at a time (what runs where AVX2 is missing)
  };

  struct Found {
    uint64_t literals = 0;  // bit i: literal i occurs
    bool ascii = true;      // no byte of the text is 0x80 or above
  };

  // Literals past `kMaxLiterals` are ignored. An empty literal occurs in every text.
  explicit LiteralMatcher(std::vector<std::string> literals, bool fold_case = true,
                          Method method = Method::kBest);

  Found Scan(std::string_view text) const { return scan_(*this, text); }

  size_t size() const { return literals_.size(); }
  const std::string& literal(size_t i) const { return literals_[i]; }
  bool fold_case() const { return fold_case_; }

 private:
  struct Literal {
    // The first and last byte, and what to OR into a text byte before comparing it with them:
    // 0x20 for a letter when folding (so that either case compares equal), 0 otherwise.
    unsigned char first = 0, last = 0, first_fold = 0, last_fold = 0;
  };
  bool Contains(const unsigned char* p, size_t n, size_t i) const;
  static Found ScanPortable(const LiteralMatcher& m, std::string_view text);
  // The bucket scan for a fingerprint of `kFingerprint` bytes.
  template <size_t kFingerprint>
  static Found ScanBuckets(const LiteralMatcher& m, std::string_view text);

  std::vector<std::string> literals_;
  std::vector<Literal> ends_;
  bool fold_case_ = true;
  bool buckets_ = false;  // the bucket scan runs (else the portable one)
  uint64_t empty_ = 0;    // the empty literals
  literal_matcher_internal::Buckets tables_;
  // The scan chosen when the matcher was built.
  Found (*scan_)(const LiteralMatcher&, std::string_view) = &ScanPortable;
};

}  // namespace mv::logprocessors
