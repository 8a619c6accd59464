#include "internal/logprocessors/literal_matcher.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__SSE2__)
#include <immintrin.h>
#endif

namespace mv::logprocessors {

namespace {

using literal_matcher_internal::Buckets;
using literal_matcher_internal::kBuckets;
using literal_matcher_internal::kMaxFingerprint;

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

// `text` (of at least `literal.size()` bytes) starts with `literal`, the text's ASCII letters
// lowered first when `fold`.
bool StartsWith(const unsigned char* text, const std::string& literal, bool fold) {
  if (!fold) return std::memcmp(text, literal.data(), literal.size()) == 0;
  for (size_t i = 0; i < literal.size(); ++i) {
    if (LowerAscii(text[i]) != static_cast<unsigned char>(literal[i])) return false;
  }
  return true;
}

// Compares the literals of `buckets` (one bit each), those not found yet, in full at `at` of the
// text `p` of `n` bytes.
[[gnu::noinline, gnu::cold]] void Verify(const Buckets& tables,
                                         const std::vector<std::string>& literals, bool fold,
                                         const unsigned char* p, size_t n, size_t at,
                                         unsigned buckets, uint64_t& found) {
  for (; buckets != 0; buckets &= buckets - 1) {
    for (uint64_t left = tables.literals[__builtin_ctz(buckets)] & ~found; left != 0;
         left &= left - 1) {
      const int i = __builtin_ctzll(left);
      const std::string& literal = literals[static_cast<size_t>(i)];
      if (at + literal.size() <= n && StartsWith(p + at, literal, fold)) {
        found |= uint64_t{1} << i;
      }
    }
  }
}

#if defined(__x86_64__)

// The candidates among the 32 start positions at `q`: one byte per position, its buckets.
template <size_t kFingerprint>
__attribute__((target("avx2"), always_inline)) inline __m256i Candidates(const Buckets& t,
                                                                         const unsigned char* q,
                                                                         __m256i& ascii) {
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  __m256i m = _mm256_set1_epi8(static_cast<char>(0xff));
#pragma GCC unroll 3
  for (size_t k = 0; k < kFingerprint; ++k) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + k));
    if (k == 0 || k + 1 == kFingerprint) ascii = _mm256_or_si256(ascii, v);
    const __m256i low = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.low[k]));
    const __m256i high = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.high[k]));
    m = _mm256_and_si256(
        m, _mm256_and_si256(
               _mm256_shuffle_epi8(low, _mm256_and_si256(v, nibble)),
               _mm256_shuffle_epi8(high, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble))));
  }
  return m;
}

// Verifies the candidates of the block at `at`, the buckets of each of its 32 start positions
// (out of line: most blocks have none, and the scan's loop keeps its tables in registers).
[[gnu::noinline]] __attribute__((target("avx2"))) void VerifyBlock(
    const Buckets& t, const std::vector<std::string>& literals, bool fold, const unsigned char* p,
    size_t n, size_t at, const unsigned char* buckets, uint64_t& found) {
  const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buckets));
  auto bits =
      ~static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(m, _mm256_setzero_si256())));
  for (; bits != 0; bits &= bits - 1) {
    const int j = __builtin_ctz(bits);
    Verify(t, literals, fold, p, n, at + static_cast<size_t>(j), buckets[j], found);
  }
}

template <size_t kFingerprint>
__attribute__((target("avx2"))) LiteralMatcher::Found ScanAvx2(
    const Buckets& t, const std::vector<std::string>& literals, bool fold, const unsigned char* p,
    size_t n, uint64_t found) {
  __m256i ascii = _mm256_setzero_si256();
  auto block = [&](const unsigned char* q, size_t at) __attribute__((target("avx2"))) {
    const __m256i m = Candidates<kFingerprint>(t, q, ascii);
    if (!_mm256_testz_si256(m, m)) [[unlikely]] {
      unsigned char buckets[32];
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(buckets), m);
      VerifyBlock(t, literals, fold, p, n, at, buckets, found);
    }
  };
  // A block reads 32 + kFingerprint - 1 bytes from its start.
  if (n >= 32 + kFingerprint - 1) {
    const size_t last = n - (32 + kFingerprint - 1);
    size_t at = 0;
    for (; at <= last; at += 32) block(p + at, at);
    // The last block overlaps the one before rather than leaving a tail; looking at a position
    // twice does no harm.
    if (at - 32 != last) block(p + last, last);
  } else {
    // A short text is looked at in a zeroed copy; what would match past its end does not count.
    unsigned char padded[64] = {};
    if (n > 0) std::memcpy(padded, p, n);
    block(padded, 0);
  }
  return {found, _mm256_testz_si256(ascii, _mm256_set1_epi8(static_cast<char>(0x80))) != 0};
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

#endif

}  // namespace

bool IsAllAscii(std::string_view text) {
  return IsAllAscii(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

LiteralMatcher::LiteralMatcher(std::vector<std::string> literals, bool fold_case, Method method)
    : literals_(std::move(literals)), fold_case_(fold_case) {
  if (literals_.size() > kMaxLiterals) literals_.resize(kMaxLiterals);
  size_t shortest = kMaxFingerprint;
  int bucket = 0;
  std::vector<std::pair<size_t, int>> in_buckets;  // (literal, bucket)
  for (size_t i = 0; i < literals_.size(); ++i) {
    std::string& l = literals_[i];
    if (fold_case_) {
      for (char& c : l) c = static_cast<char>(LowerAscii(static_cast<unsigned char>(c)));
    }
    Literal e;
    if (!l.empty()) {
      e.first = static_cast<unsigned char>(l.front());
      e.last = static_cast<unsigned char>(l.back());
      e.first_fold = fold_case_ && IsLowerAsciiLetter(e.first) ? 0x20 : 0;
      e.last_fold = fold_case_ && IsLowerAsciiLetter(e.last) ? 0x20 : 0;
      shortest = std::min(shortest, l.size());
      in_buckets.emplace_back(i, bucket);
      bucket = (bucket + 1) % kBuckets;
    } else {
      empty_ |= uint64_t{1} << i;
    }
    ends_.push_back(e);
  }
#if defined(__x86_64__)
  buckets_ = method == Method::kBest && !in_buckets.empty() && HasAvx2();
#else
  (void)method;
#endif
  if (!buckets_) return;
  tables_.fingerprint = shortest;
  for (const auto& [i, b] : in_buckets) {
    const std::string& l = literals_[i];
    tables_.literals[b] |= uint64_t{1} << i;
    for (size_t k = 0; k < shortest; ++k) {
      const auto c = static_cast<unsigned char>(l[k]);
      const auto bit = static_cast<unsigned char>(1u << b);
      // A lower and an upper case letter share the low nibble: the pairs allowed are the two.
      tables_.low[k][c & 0x0f] |= bit;
      tables_.high[k][c >> 4] |= bit;
      if (fold_case_ && IsLowerAsciiLetter(c)) tables_.high[k][(c ^ 0x20) >> 4] |= bit;
    }
  }
  for (size_t k = 0; k < shortest; ++k) {
    std::memcpy(tables_.low[k] + 16, tables_.low[k], 16);
    std::memcpy(tables_.high[k] + 16, tables_.high[k], 16);
  }
  switch (tables_.fingerprint) {
    case 1:
      scan_ = &ScanBuckets<1>;
      break;
    case 2:
      scan_ = &ScanBuckets<2>;
      break;
    default:
      scan_ = &ScanBuckets<3>;
  }
}

template <size_t kFingerprint>
LiteralMatcher::Found LiteralMatcher::ScanBuckets(const LiteralMatcher& m, std::string_view text) {
#if defined(__x86_64__)
  return ScanAvx2<kFingerprint>(m.tables_, m.literals_, m.fold_case_,
                                reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                m.empty_);
#else
  return ScanPortable(m, text);
#endif
}

LiteralMatcher::Found LiteralMatcher::ScanPortable(const LiteralMatcher& m, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  Found found{m.empty_, IsAllAscii(p, text.size())};
  for (size_t i = 0; i < m.literals_.size(); ++i) {
    if (!m.literals_[i].empty() && m.Contains(p, text.size(), i)) {
      found.literals |= uint64_t{1} << i;
    }
  }
  return found;
}

bool LiteralMatcher::Contains(const unsigned char* p, size_t n, size_t i) const {
  const std::string& text = literals_[i];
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
        if (StartsWith(p + at + static_cast<size_t>(__builtin_ctz(bits)), text, fold_case_)) {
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
    if ((p[at] | literal.first_fold) == literal.first && StartsWith(p + at, text, fold_case_)) {
      return true;
    }
  }
  return false;
}

}  // namespace mv::logprocessors
