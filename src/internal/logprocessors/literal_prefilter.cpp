#include "internal/logprocessors/literal_prefilter.h"

#include <re2/filtered_re2.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mv::logprocessors {

namespace {

bool IsAsciiLetter(unsigned char c) { return static_cast<unsigned>((c | 0x20) - 'a') < 26u; }
unsigned char LowerAscii(unsigned char c) {
  return static_cast<unsigned>(c - 'A') < 26u ? static_cast<unsigned char>(c | 0x20) : c;
}

bool IsAllAscii(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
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

// `text` (of at least `literal.size()` bytes) starts with `literal` (lower case), ignoring the
// case of ASCII letters.
bool StartsWithFolded(const unsigned char* text, std::string_view literal) {
  for (size_t i = 0; i < literal.size(); ++i) {
    if (LowerAscii(text[i]) != static_cast<unsigned char>(literal[i])) return false;
  }
  return true;
}

// The words of a pattern that is nothing but a case-insensitive alternation of plain words:
// "(?i)" or the case-insensitive option, then "w1|w2|..." bare or in one group ("(...)",
// "(?:...)", "(?i:...)"), each word made of letters, digits, blanks and a few punctuation marks
// that stand for themselves. Empty for any other pattern.
std::vector<std::string> PlainWords(const re2::RE2& re) {
  const re2::RE2::Options& o = re.options();
  if (o.literal() || o.never_nl()) return {};
  std::string_view s = re.pattern();
  bool fold = !o.case_sensitive();
  if (s.starts_with("(?i)")) {
    fold = true;
    s.remove_prefix(4);
  }
  if (s.ends_with(")")) {
    for (std::string_view open : {"(?i:", "(?:", "("}) {
      if (!s.starts_with(open)) continue;
      if (open == "(?i:") fold = true;
      s = s.substr(open.size(), s.size() - open.size() - 1);
      break;
    }
  }
  if (!fold) return {};
  std::vector<std::string> words(1);
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '|') {
      words.emplace_back();
    } else if (IsAsciiLetter(u) || (c >= '0' && c <= '9') ||
               std::string_view(" _-:=,/'\"<>@#%&!~;").find(c) != std::string_view::npos) {
      words.back() += static_cast<char>(LowerAscii(u));
    } else {
      return {};
    }
  }
  for (const auto& w : words) {
    if (w.empty()) return {};
  }
  return words;
}

}  // namespace

LiteralPrefilter::LiteralPrefilter(const re2::RE2& re) {
  if (!re.ok()) return;
  re2::FilteredRE2 filtered(kMinLiteralLength);
  int id = 0;
  if (filtered.Add(re.pattern(), re.options(), &id) != re2::RE2::NoError) return;
  std::vector<std::string> atoms;
  filtered.Compile(&atoms);

  // Only ASCII literals can be in the texts this prefilter judges; the others count as absent.
  std::vector<int> looked_for;
  for (size_t i = 0; i < atoms.size(); ++i) {
    if (!atoms[i].empty() && IsAllAscii(atoms[i])) looked_for.push_back(static_cast<int>(i));
  }
  // Whether RE2 lets a text through that holds exactly the literals of `mask`.
  auto passes = [&](uint64_t mask) {
    std::vector<int> found;
    for (size_t b = 0; b < looked_for.size(); ++b) {
      if ((mask >> b) & 1u) found.push_back(looked_for[b]);
    }
    std::vector<int> potentials;
    filtered.AllPotentials(found, &potentials);
    return !potentials.empty();
  };
  if (looked_for.empty() || passes(0)) return;  // nothing to reject by

  for (int index : looked_for) {
    Literal l;
    for (char c : atoms[static_cast<size_t>(index)]) {
      l.text += static_cast<char>(LowerAscii(static_cast<unsigned char>(c)));
    }
    l.first = static_cast<unsigned char>(l.text.front());
    l.last = static_cast<unsigned char>(l.text.back());
    l.first_fold = IsAsciiLetter(l.first) ? 0x20 : 0;
    l.last_fold = IsAsciiLetter(l.last) ? 0x20 : 0;
    literals_.push_back(std::move(l));
  }
  // The combinations are monotone (found literals only ever add up to a pass), so when each
  // literal alone passes, any one suffices and no table is needed. Past the table's size any one
  // is taken to suffice: every match holds at least one.
  if (looked_for.size() <= kMaxCombinedLiterals) {
    bool any_suffices = true;
    for (size_t b = 0; b < looked_for.size() && any_suffices; ++b) any_suffices = passes(1u << b);
    if (!any_suffices) {
      passes_.resize(size_t{1} << looked_for.size());
      for (uint64_t mask = 0; mask < passes_.size(); ++mask) passes_[mask] = passes(mask) ? 1 : 0;
      return;
    }
  }
  // Decisive when the literals are exactly the pattern's words: RE2 kept each of them whole.
  std::vector<std::string> words = PlainWords(re);
  std::vector<std::string> found = literals();
  std::sort(words.begin(), words.end());
  std::sort(found.begin(), found.end());
  decisive_ = !words.empty() && words == found;
}

bool LiteralPrefilter::Contains(std::string_view text, const Literal& literal) const {
  const size_t m = literal.text.size();
  if (m > text.size()) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t starts = text.size() - m + 1;  // candidate start positions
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
        if (StartsWithFolded(p + at + static_cast<size_t>(__builtin_ctz(bits)), literal.text)) {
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
    if ((p[at] | literal.first_fold) == literal.first && StartsWithFolded(p + at, literal.text)) {
      return true;
    }
  }
  return false;
}

LiteralPrefilter::Verdict LiteralPrefilter::Judge(std::string_view text) const {
  if (literals_.empty() || !IsAllAscii(text)) return Verdict::kMayMatch;
  const Verdict found_enough = decisive_ ? Verdict::kMatch : Verdict::kMayMatch;
  uint64_t found = 0;
  for (size_t i = 0; i < literals_.size(); ++i) {
    if (!Contains(text, literals_[i])) continue;
    if (passes_.empty()) return found_enough;
    found |= uint64_t{1} << i;
    if (passes_[found] != 0) return Verdict::kMayMatch;
  }
  return Verdict::kNoMatch;
}

std::vector<std::string> LiteralPrefilter::literals() const {
  std::vector<std::string> out;
  out.reserve(literals_.size());
  for (const auto& l : literals_) out.push_back(l.text);
  return out;
}

std::unique_ptr<const LiteralPrefilter> MakeLiteralPrefilter(const re2::RE2* re) {
  if (re == nullptr) return nullptr;
  auto prefilter = std::make_unique<const LiteralPrefilter>(*re);
  if (!prefilter->active()) return nullptr;
  return prefilter;
}

}  // namespace mv::logprocessors
