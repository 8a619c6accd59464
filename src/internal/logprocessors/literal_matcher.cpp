#include "internal/logprocessors/literal_matcher.h"

#include <algorithm>
#include <climits>
#include <cstring>

#if defined(__x86_64__) || defined(__SSE2__)
#include <immintrin.h>
#endif

namespace mv::logprocessors {

// What the scans below read of a matcher.
struct MatcherAccess {
  static const literal_matcher_internal::Tables& Of(const LiteralMatcher& m) { return m.tables_; }
};

namespace {

using literal_matcher_internal::kBuckets;
using literal_matcher_internal::kMaxFingerprint;
using literal_matcher_internal::kMaxPairLiterals;
using literal_matcher_internal::kMaxPairOffset;
using literal_matcher_internal::Pairs;
using literal_matcher_internal::Tables;

bool IsLowerAsciiLetter(unsigned char c) { return static_cast<unsigned>(c - 'a') < 26u; }
bool IsAllAscii(const unsigned char* p, size_t n) {
#if defined(__SSE2__)
  if (n >= 16) {
    // The last block overlaps the one before rather than leaving a tail.
    __m128i any = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
    for (size_t i = 0; i + 16 <= n; i += 16) {
      any = _mm_or_si128(any, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    }
    return _mm_movemask_epi8(any) == 0;
  }
#endif
  unsigned char any = 0;
  for (size_t i = 0; i < n; ++i) any |= p[i];
  return any < 0x80;
}

// `text` (of at least `n` bytes) starts with the `n` bytes of `literal`, the text's ASCII letters
// lowered first when `fold`.
bool StartsWith(const unsigned char* text, const char* literal, size_t n, bool fold) {
  if (!fold) return std::memcmp(text, literal, n) == 0;
  for (size_t i = 0; i < n; ++i) {
    if (LowerAscii(text[i]) != static_cast<unsigned char>(literal[i])) return false;
  }
  return true;
}
bool StartsWith(const unsigned char* text, const std::string& literal, bool fold) {
  return StartsWith(text, literal.data(), literal.size(), fold);
}

// The `width` bytes at `p` (1, 2, 4 or 8) as a word, in memory order.
[[gnu::always_inline]] inline uint64_t LoadWord(const unsigned char* p, size_t width) {
  switch (width) {
    case 8: {
      uint64_t v;
      std::memcpy(&v, p, 8);
      return v;
    }
    case 4: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
    case 2: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    default:
      return *p;
  }
}

literal_matcher_internal::Words WordsOf(const std::string& literal, bool fold) {
  literal_matcher_internal::Words w;
  const size_t n = literal.size();
  w.width = n >= 8 ? 8 : n >= 4 ? 4 : n >= 2 ? 2 : 1;
  w.size = n;
  if (n == 0) return w;
  for (size_t k = 0; k < w.width; ++k) {
    const auto head = static_cast<unsigned char>(literal[k]);
    const auto tail = static_cast<unsigned char>(literal[n - w.width + k]);
    w.head |= uint64_t{head} << (8 * k);
    w.tail |= uint64_t{tail} << (8 * k);
    if (fold && IsLowerAsciiLetter(head)) w.head_case |= uint64_t{0x20} << (8 * k);
    if (fold && IsLowerAsciiLetter(tail)) w.tail_case |= uint64_t{0x20} << (8 * k);
  }
  return w;
}

// `text` (of at least `literal.size()` bytes) starts with `literal` (of `words`), as
// `StartsWith` says.
[[gnu::always_inline]] inline bool Holds(const unsigned char* text, const std::string& literal,
                                         const literal_matcher_internal::Words& words, bool fold) {
  const size_t n = words.size;
  const size_t w = words.width;
  if ((LoadWord(text, w) | words.head_case) != words.head) return false;
  if ((LoadWord(text + n - w, w) | words.tail_case) != words.tail) return false;
  return n <= 2 * w || StartsWith(text + w, literal.data() + w, n - 2 * w, fold);
}

// Each of the sets of literals of which one is enough has one in `found` (never, without sets).
[[gnu::always_inline]] inline bool Enough(const Tables& t, uint64_t found) {
  if (t.enough_count == 0) return false;
  for (size_t g = 0; g < t.enough_count; ++g) {
    if ((found & t.enough[g]) == 0) return false;
  }
  return true;
}

#if defined(__x86_64__)

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

// The two scans over blocks of 32 start positions (`ScanBlocks` below). Each gives
//  - `Candidates`: for the block at `q`, a byte that is not zero for each start position where a
//    literal may start (it reads 31 + `Tables::reach` bytes from `q`);
//  - `Verify`: compares in full, at each candidate of the block at `at`, the literals that may
//    start there and are not in `found` yet, and returns `found` with those it found (out of
//    line: most blocks have no candidate).
// Their tables are read from memory in each block rather than kept in registers: the loop calls
// `Verify`, after which registers would be restored from the stack anyway, and a comparison with
// memory costs no more instructions than one with a register.

template <size_t kFingerprint>
struct BucketScan {
  __attribute__((target("avx2"), always_inline)) static inline __m256i Candidates(
      const Tables& t, const unsigned char* q) {
    const __m256i nibble = _mm256_set1_epi8(0x0f);
    __m256i m = _mm256_set1_epi8(static_cast<char>(0xff));
#pragma GCC unroll 3
    for (size_t k = 0; k < kFingerprint; ++k) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + k));
      const __m256i low = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.buckets.low[k]));
      const __m256i high = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.buckets.high[k]));
      m = _mm256_and_si256(
          m, _mm256_and_si256(
                 _mm256_shuffle_epi8(low, _mm256_and_si256(v, nibble)),
                 _mm256_shuffle_epi8(high, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble))));
    }
    return m;
  }

  [[gnu::noinline]] __attribute__((target("avx2"))) static uint64_t Verify(const Tables& t,
                                                                           const unsigned char* p,
                                                                           size_t n, size_t at,
                                                                           unsigned /*starts*/,
                                                                           uint64_t found) {
    alignas(32) unsigned char buckets[32];
    const __m256i c = Candidates(t, p + at);
    _mm256_store_si256(reinterpret_cast<__m256i*>(buckets), c);
    auto starts =
        ~static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(c, _mm256_setzero_si256())));
    for (; starts != 0; starts &= starts - 1) {
      const auto j = static_cast<size_t>(__builtin_ctz(starts));
      for (unsigned b = buckets[j]; b != 0; b &= b - 1) {
        for (uint64_t left = t.buckets.literals[__builtin_ctz(b)] & ~found; left != 0;
             left &= left - 1) {
          const int i = __builtin_ctzll(left);
          const std::string& literal = t.literals[static_cast<size_t>(i)];
          if (at + j + literal.size() <= n &&
              Holds(p + at + j, literal, t.words[static_cast<size_t>(i)], t.fold)) {
            found |= uint64_t{1} << i;
            if (Enough(t, found)) return found;
          }
        }
      }
    }
    return found;
  }
};

template <size_t kPairs, bool kFold>
struct PairScan {
  // Where the pairs of literal `l` agree in the block at `q`: a byte of all ones per position.
  __attribute__((target("avx2"), always_inline)) static inline __m256i Agree(const Pairs& t,
                                                                             const unsigned char* q,
                                                                             size_t l) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + t.offset[l][0]));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + t.offset[l][1]));
    if constexpr (kFold) {
      const __m256i case_bit = _mm256_set1_epi8(0x20);
      a = _mm256_or_si256(a, case_bit);
      b = _mm256_or_si256(b, case_bit);
    }
    return _mm256_and_si256(
        _mm256_cmpeq_epi8(a, _mm256_load_si256(reinterpret_cast<const __m256i*>(t.bytes[l][0]))),
        _mm256_cmpeq_epi8(b, _mm256_load_si256(reinterpret_cast<const __m256i*>(t.bytes[l][1]))));
  }

  __attribute__((target("avx2"), always_inline)) static inline __m256i Candidates(
      const Tables& t, const unsigned char* q) {
    __m256i any = Agree(t.pairs, q, 0);
#pragma GCC unroll 4
    for (size_t l = 1; l < kPairs; ++l) any = _mm256_or_si256(any, Agree(t.pairs, q, l));
    return any;
  }

  // Each literal not found yet is compared at the start positions where its own pair agrees,
  // up to the first that holds it: a line that holds "error" often has other places where "rr"
  // or "xc" agree, which the other literals need not be compared at.
  [[gnu::noinline]] __attribute__((target("avx2"))) static uint64_t Verify(const Tables& t,
                                                                           const unsigned char* p,
                                                                           size_t n, size_t at,
                                                                           unsigned /*starts*/,
                                                                           uint64_t found) {
#pragma GCC unroll 4
    for (size_t l = 0; l < kPairs; ++l) {
      const size_t i = t.pairs.literal[l];
      if ((found >> i & 1) != 0) continue;
      const literal_matcher_internal::Words& words = t.pairs.words[l];
      for (auto starts = static_cast<unsigned>(_mm256_movemask_epi8(Agree(t.pairs, p + at, l)));
           starts != 0; starts &= starts - 1) {
        const size_t start = at + static_cast<size_t>(__builtin_ctz(starts));
        if (start + words.size <= n && Holds(p + start, t.literals[i], words, kFold)) {
          found |= uint64_t{1} << i;
          break;
        }
      }
      if (Enough(t, found)) return found;
    }
    return found;
  }
};

// The blocks of a text start at 0, 32, 64, ... and, last, 31 + reach bytes before its end: the
// last block overlaps the one before rather than leaving a tail, and looking at a position twice
// does no harm.
//
// `Look` looks at the blocks from `at` on up to the last one, at `last`, and returns the first
// with a candidate (`kNone` if none has) with the high bits of its candidates' bytes, and the high
// bits of the bytes it looked at (with the tail of the last block, whose bytes no block starts
// at). It calls nothing, so that its tables stay in registers without a frame to keep them in.
struct Next {
  size_t at;
  unsigned high;
  unsigned starts;  // bit j: the candidates of position j have their high bit set
};
constexpr size_t kNone = SIZE_MAX;

template <class Scan>
__attribute__((target("avx2"), always_inline)) inline Next Look(const Tables& t,
                                                                const unsigned char* p, size_t last,
                                                                size_t at) {
  __m256i ascii = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + last + t.reach - 1));
  __m256i c;
  auto look = [&](size_t block) __attribute__((target("avx2"), always_inline)) {
    ascii = _mm256_or_si256(ascii, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + block)));
    c = Scan::Candidates(t, p + block);
    return !_mm256_testz_si256(c, c);
  };
  for (; at < last; at += 32) {
    if (look(at)) [[unlikely]] {
      return {at, static_cast<unsigned>(_mm256_movemask_epi8(ascii)),
              static_cast<unsigned>(_mm256_movemask_epi8(c))};
    }
  }
  const size_t found = look(last) ? last : kNone;
  return {found, static_cast<unsigned>(_mm256_movemask_epi8(ascii)),
          static_cast<unsigned>(_mm256_movemask_epi8(c))};
}

template <class Scan>
[[gnu::noinline]] __attribute__((target("avx2"))) Next LookOn(const Tables& t,
                                                              const unsigned char* p, size_t last,
                                                              size_t at) {
  return Look<Scan>(t, p, last, at);
}

// The high bits of the bytes from `from` up to the end of the last block, at `last` (`from` at
// most `last`).
__attribute__((target("avx2"))) unsigned HighBits(const unsigned char* p, size_t from,
                                                  size_t last) {
  __m256i any = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + last));
  for (size_t b = from; b < last; b += 32) {
    any = _mm256_or_si256(any, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + b)));
  }
  return static_cast<unsigned>(_mm256_movemask_epi8(any));
}

// The rest of a scan from the candidate block at `at` on (`high`: as `Look` says, for the blocks
// looked at so far). Once the literals found are enough, the rest of the text is only looked at
// for its high bits.
template <class Scan>
[[gnu::noinline]] LiteralMatcher::Found ScanOn(const Tables& t, const unsigned char* p, size_t n,
                                               size_t last, Next next) {
  uint64_t found = t.empty;
  unsigned high = next.high;
  for (;;) {
    found = Scan::Verify(t, p, n, next.at, next.starts, found);
    if (next.at == last) break;
    if (Enough(t, found)) {
      high |= HighBits(p, next.at + 32, last);
      break;
    }
    next = LookOn<Scan>(t, p, last, next.at + 32);
    high |= next.high;
    if (next.at == kNone) break;
  }
  return {found, high == 0};
}

// A text shorter than a block is looked at in a zeroed copy; what would match past its end does
// not count.
template <class Scan>
[[gnu::noinline]] LiteralMatcher::Found ScanShort(const Tables& t, const unsigned char* p,
                                                  size_t n) {
  unsigned char padded[64] = {};
  if (n > 0) std::memcpy(padded, p, n);
  const Next next = LookOn<Scan>(t, padded, 0, 0);
  if (next.at == kNone) return {t.empty, next.high == 0};
  return ScanOn<Scan>(t, padded, n, 0, next);
}

// A block scan. Most texts have no candidate at all: for them the scan is this function alone,
// without a frame; the others go on in `ScanOn`.
template <class Scan>
__attribute__((target("avx2"))) LiteralMatcher::Found ScanBlocks(const LiteralMatcher& matcher,
                                                                 std::string_view text) {
  const Tables& t = MatcherAccess::Of(matcher);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  if (n < 31 + t.reach) [[unlikely]]
    return ScanShort<Scan>(t, p, n);
  const size_t last = n - (31 + t.reach);
  const Next next = Look<Scan>(t, p, last, 0);
  if (next.at == kNone) [[likely]]
    return {t.empty, next.high == 0};
  return ScanOn<Scan>(t, p, n, last, next);
}

#endif

}  // namespace

bool IsAllAscii(std::string_view text) {
  return IsAllAscii(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

namespace {

// How often a byte is about in log text, roughly (English letters, digits, blanks and the usual
// punctuation), and with its other case added when the matcher folds case: the pair scan compares
// the two rarest bytes of a literal, so that few places agree on both.
int Commonness(unsigned char c, bool fold) {
  static constexpr int kLetters[26] = {
      82, 15, 28, 43, 127, 22, 20, 61, 70, 2,  8, 40, 24,  // a..m
      67, 75, 19, 1,  60,  63, 91, 28, 10, 24, 2, 20, 1,   // n..z
  };
  if (c >= 'a' && c <= 'z') return kLetters[c - 'a'] * (fold ? 6 : 5) / 5;
  if (c >= 'A' && c <= 'Z') return fold ? Commonness(c | 0x20, true) : kLetters[c - 'A'] / 5;
  if (c >= '0' && c <= '9') return c <= '2' ? 60 : 35;
  switch (c) {
    case ' ':
      return 180;
    case '.':
    case ':':
      return 35;
    case '-':
    case '/':
    case '=':
    case ',':
    case '_':
      return 15;
    case '[':
    case ']':
    case '(':
    case ')':
    case '\'':
    case '"':
      return 8;
    default:
      return c < 0x80 ? 3 : 1;
  }
}

}  // namespace

LiteralMatcher::LiteralMatcher(std::vector<std::string> literals, bool fold_case, Method method,
                               std::vector<uint64_t> enough) {
  tables_.literals = std::move(literals);
  tables_.fold = fold_case;
  std::vector<std::string>& all = tables_.literals;
  if (all.size() > kMaxLiterals) all.resize(kMaxLiterals);
  UseEnough(std::move(enough));
  bool any = false;
  for (size_t i = 0; i < all.size(); ++i) {
    std::string& l = all[i];
    if (fold_case) {
      for (char& c : l) c = static_cast<char>(LowerAscii(static_cast<unsigned char>(c)));
    }
    Literal e;
    if (!l.empty()) {
      e.first = static_cast<unsigned char>(l.front());
      e.last = static_cast<unsigned char>(l.back());
      e.first_fold = fold_case && IsLowerAsciiLetter(e.first) ? 0x20 : 0;
      e.last_fold = fold_case && IsLowerAsciiLetter(e.last) ? 0x20 : 0;
      any = true;
    } else {
      tables_.empty |= uint64_t{1} << i;
    }
    ends_.push_back(e);
    tables_.words.push_back(WordsOf(l, fold_case));
  }
#if defined(__x86_64__)
  if (method == Method::kPortable || !any || !HasAvx2()) return;
  if (method == Method::kBest && UsePairs()) return;
  UseBuckets();
#else
  (void)method;
  (void)any;
#endif
}

void LiteralMatcher::UseEnough(std::vector<uint64_t> enough) {
  const size_t n = tables_.literals.size();
  const uint64_t held = n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
  for (uint64_t& set : enough) {
    set &= held;
    // A set without a literal is never satisfied: the scans would never stop early anyway.
    if (set == 0) return;
  }
  // A set that contains another has one found whenever that other has: it need not be asked.
  std::sort(enough.begin(), enough.end());
  enough.erase(std::unique(enough.begin(), enough.end()), enough.end());
  std::vector<uint64_t> kept;
  for (uint64_t set : enough) {
    const bool implied = std::any_of(enough.begin(), enough.end(), [&](uint64_t other) {
      return other != set && (other & set) == other;
    });
    if (!implied) kept.push_back(set);
  }
  if (kept.size() > literal_matcher_internal::kMaxEnough) return;
  std::copy(kept.begin(), kept.end(), tables_.enough);
  tables_.enough_count = kept.size();
}

bool LiteralMatcher::UsePairs() {
#if defined(__x86_64__)
  const bool fold = tables_.fold;
  Pairs& t = tables_.pairs;
  size_t shortest = SIZE_MAX;
  for (size_t i = 0; i < tables_.literals.size(); ++i) {
    const std::string& l = tables_.literals[i];
    if (l.empty()) continue;
    if (t.count == kMaxPairLiterals) return false;
    shortest = std::min(shortest, l.size());
    t.literal[t.count++] = i;
  }
  if (shortest < 2) return false;
  // Every start position whose literal could end within the text is looked at: a pair's offsets
  // stay below the shortest literal's length.
  const size_t within = std::min(shortest, kMaxPairOffset + 1);
  size_t reach = 2;
  for (size_t l = 0; l < t.count; ++l) {
    const std::string& literal = tables_.literals[t.literal[l]];
    auto byte = [&](size_t k) { return static_cast<unsigned char>(literal[k]); };
    size_t best_a = 0, best_b = 1;
    long best = LONG_MAX;
    for (size_t a = 0; a < within; ++a) {
      for (size_t b = a + 1; b < within; ++b) {
        // Two bytes side by side are often of one common syllable ("rr" of "current", "correct"
        // and "error"): such a pair agrees at more places than its bytes apart would, and
        // counts as twice as common.
        const long score = long{Commonness(byte(a), fold)} * Commonness(byte(b), fold) *
                           (b == a + 1 ? 2 : 1);
        if (score < best) {
          best = score;
          best_a = a;
          best_b = b;
        }
      }
    }
    t.words[l] = tables_.words[t.literal[l]];
    t.offset[l][0] = best_a;
    t.offset[l][1] = best_b;
    reach = std::max(reach, best_b + 1);
    for (size_t k = 0; k < 2; ++k) {
      const unsigned char c = byte(t.offset[l][k]);
      std::memset(t.bytes[l][k], fold ? c | 0x20 : c, 32);
    }
  }
  tables_.reach = reach;
  const size_t n = t.count;
  if (fold) {
    scan_ = n == 1   ? &ScanBlocks<PairScan<1, true>>
            : n == 2 ? &ScanBlocks<PairScan<2, true>>
            : n == 3 ? &ScanBlocks<PairScan<3, true>>
                     : &ScanBlocks<PairScan<4, true>>;
  } else {
    scan_ = n == 1   ? &ScanBlocks<PairScan<1, false>>
            : n == 2 ? &ScanBlocks<PairScan<2, false>>
            : n == 3 ? &ScanBlocks<PairScan<3, false>>
                     : &ScanBlocks<PairScan<4, false>>;
  }
  return true;
#else
  return false;
#endif
}

void LiteralMatcher::UseBuckets() {
#if defined(__x86_64__)
  literal_matcher_internal::Buckets& t = tables_.buckets;
  size_t shortest = kMaxFingerprint;
  for (const std::string& l : tables_.literals) {
    if (!l.empty()) shortest = std::min(shortest, l.size());
  }
  tables_.reach = shortest;
  int bucket = 0;
  for (size_t i = 0; i < tables_.literals.size(); ++i) {
    const std::string& l = tables_.literals[i];
    if (l.empty()) continue;
    const int b = bucket;
    bucket = (bucket + 1) % kBuckets;
    t.literals[b] |= uint64_t{1} << i;
    for (size_t k = 0; k < shortest; ++k) {
      const auto c = static_cast<unsigned char>(l[k]);
      const auto bit = static_cast<unsigned char>(1u << b);
      // A lower and an upper case letter share the low nibble: the pairs allowed are the two.
      t.low[k][c & 0x0f] |= bit;
      t.high[k][c >> 4] |= bit;
      if (tables_.fold && IsLowerAsciiLetter(c)) t.high[k][(c ^ 0x20) >> 4] |= bit;
    }
  }
  for (size_t k = 0; k < shortest; ++k) {
    std::memcpy(t.low[k] + 16, t.low[k], 16);
    std::memcpy(t.high[k] + 16, t.high[k], 16);
  }
  scan_ = shortest == 1   ? &ScanBlocks<BucketScan<1>>
          : shortest == 2 ? &ScanBlocks<BucketScan<2>>
                          : &ScanBlocks<BucketScan<3>>;
#endif
}

LiteralMatcher::Found LiteralMatcher::ScanPortable(const LiteralMatcher& m, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  Found found{m.tables_.empty, IsAllAscii(p, text.size())};
  for (size_t i = 0; i < m.tables_.literals.size(); ++i) {
    if (!m.tables_.literals[i].empty() && m.Contains(p, text.size(), i)) {
      found.literals |= uint64_t{1} << i;
      if (Enough(m.tables_, found.literals)) break;
    }
  }
  return found;
}

bool LiteralMatcher::Contains(const unsigned char* p, size_t n, size_t i) const {
  const std::string& text = tables_.literals[i];
  const bool fold = tables_.fold;
  const Literal& literal = ends_[i];
  const size_t m = text.size();
  if (m > n) return false;
  const size_t starts = n - m + 1;  // candidate start positions
#if defined(__SSE2__)
  if (starts >= 16) {
    // Sixteen start positions at a time: their first and last bytes against the literal's, then
    // the whole literal where both agree. The last block overlaps the one before instead of
    // leaving a tail to a byte loop; looking at a position twice does no harm.
    const __m128i first = _mm_set1_epi8(static_cast<char>(literal.first));
    const __m128i last = _mm_set1_epi8(static_cast<char>(literal.last));
    const __m128i first_fold = _mm_set1_epi8(static_cast<char>(literal.first_fold));
    const __m128i last_fold = _mm_set1_epi8(static_cast<char>(literal.last_fold));
    auto block = [&](size_t at) {
      const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
      const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at + m - 1));
      const __m128i eq = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(head, first_fold), first),
                                       _mm_cmpeq_epi8(_mm_or_si128(tail, last_fold), last));
      for (auto bits = static_cast<unsigned>(_mm_movemask_epi8(eq)); bits != 0; bits &= bits - 1) {
        if (StartsWith(p + at + static_cast<size_t>(__builtin_ctz(bits)), text, fold)) {
          return true;
        }
      }
      return false;
    };
    size_t at = 0;
    for (; at + 16 <= starts; at += 16) {
      if (block(at)) return true;
    }
    return at < starts && block(starts - 16);
  }
#endif
  for (size_t at = 0; at < starts; ++at) {
    if ((p[at] | literal.first_fold) == literal.first && StartsWith(p + at, text, fold)) {
      return true;
    }
  }
  return false;
}

}  // namespace mv::logprocessors
