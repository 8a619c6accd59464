#include "internal/logprocessors/literal_prefilter.h"

#include <re2/filtered_re2.h>
#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

namespace mv::logprocessors {

namespace {

bool IsAsciiLetter(unsigned char c) { return static_cast<unsigned>((c | 0x20) - 'a') < 26u; }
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

uint64_t SharedLiterals::NextId() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::optional<std::vector<int>> SharedLiterals::Add(const std::vector<std::string>& literals,
                                                    bool any_suffices) {
  std::lock_guard lock(mu_);
  if (fixed_) return std::nullopt;
  std::vector<int> index;
  std::vector<std::string> added = literals_;
  uint64_t mask = 0;
  for (const std::string& l : literals) {
    auto it = std::find(added.begin(), added.end(), l);
    if (it == added.end()) it = added.insert(added.end(), l);
    index.push_back(static_cast<int>(it - added.begin()));
    if (index.back() < 64) mask |= uint64_t{1} << index.back();
  }
  if (added.size() > LiteralMatcher::kMaxLiterals) return std::nullopt;
  literals_ = std::move(added);
  if (!literals.empty()) {
    if (!any_suffices) {
      exhaustive_ = true;
    } else if (!exhaustive_) {
      enough_.push_back(mask);
    }
  }
  return index;
}

namespace {

// The matcher of `literals` with the stops of `enough`, shared by every set that asks for the
// same: a thousand sources with the same rules have a thousand sets and one matcher. Matchers in
// use are kept by their literals and stops; the table is swept of gone ones whenever it doubled
// since the last sweep.
std::shared_ptr<const LiteralMatcher> SharedMatcher(const std::vector<std::string>& literals,
                                                    const std::vector<uint64_t>& enough) {
  using Key = std::pair<std::vector<std::string>, std::vector<uint64_t>>;
  static auto* mu = new std::mutex();
  static auto* kept = new std::map<Key, std::weak_ptr<const LiteralMatcher>>();
  static size_t swept_at = 0;
  Key key{literals, enough};
  std::lock_guard lock(*mu);
  if (auto it = kept->find(key); it != kept->end()) {
    if (auto m = it->second.lock()) return m;
  }
  auto m = std::make_shared<const LiteralMatcher>(literals, /*fold_case=*/true,
                                                  LiteralMatcher::Method::kBest, enough);
  if (kept->size() >= 2 * swept_at + 16) {
    std::erase_if(*kept, [](const auto& entry) { return entry.second.expired(); });
    swept_at = kept->size();
  }
  (*kept)[std::move(key)] = m;
  return m;
}

}  // namespace

const LiteralMatcher& SharedLiterals::Build() const {
  std::lock_guard lock(mu_);
  if (matcher_ == nullptr) {
    fixed_ = true;
    matcher_ = SharedMatcher(literals_, exhaustive_ ? std::vector<uint64_t>{} : enough_);
    built_.store(matcher_.get(), std::memory_order_release);
  }
  return *matcher_;
}

std::shared_ptr<SharedLiterals> SharedLiteralsOf(const std::string& source) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<SharedLiterals>, std::less<>> sets;
  // The sets of sources that are gone are swept out once the table doubled since the last sweep,
  // not at every call: a thousand sources made one after the other would sweep a thousand times.
  static size_t swept_size = 0;
  std::lock_guard lock(mu);
  if (sets.size() >= 2 * swept_size + 16) {
    std::erase_if(sets, [](const auto& entry) { return entry.second.expired(); });
    swept_size = sets.size();
  }
  std::shared_ptr<SharedLiterals> set = sets[source].lock();
  if (set == nullptr || !set->Add({}).has_value()) {
    set = std::make_shared<SharedLiterals>();
    sets[source] = set;
  }
  return set;
}

namespace literal_scope_internal {

thread_local constinit State state;

namespace {

// The scans a round kept, by the text's address and the set: open addressing over a table twice
// the size of what a round keeps, so that a look-up probes a slot or two.
struct RoundTable {
  static constexpr size_t kSlots = 2 * SharedLiteralRound::kMaxKept;
  struct Slot {
    const char* data = nullptr;  // null: free
    size_t size = 0;
    const SharedLiterals* set = nullptr;
    LiteralMatcher::Found found;
  };
  Slot slots[kSlots];
  std::vector<size_t> filled;     // the slots in use
  std::vector<ilog::Bytes> held;  // the bytes of the records kept

  static size_t Home(const char* data, const SharedLiterals* set) {
    const auto key = reinterpret_cast<uintptr_t>(data) ^ (reinterpret_cast<uintptr_t>(set) << 7);
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) % kSlots;
  }
  void Clear() {
    for (size_t i : filled) slots[i].data = nullptr;
    filled.clear();
    held.clear();
  }
};

// Made on the first keep of the thread: only threads that route records to rules have one.
thread_local std::unique_ptr<RoundTable> round_table;

}  // namespace

const LiteralMatcher::Found* RoundLookup(const SharedLiterals& set, std::string_view text) {
  if (round_table == nullptr || round_table->filled.empty()) return nullptr;
  const RoundTable& t = *round_table;
  for (size_t i = RoundTable::Home(text.data(), &set);; i = (i + 1) % RoundTable::kSlots) {
    const RoundTable::Slot& slot = t.slots[i];
    if (slot.data == nullptr) return nullptr;
    if (slot.data == text.data() && slot.size == text.size() && slot.set == &set) {
      return &slot.found;
    }
  }
}

}  // namespace literal_scope_internal

SharedLiteralRound::SharedLiteralRound() {
  literal_scope_internal::State& s = literal_scope_internal::state;
  if (s.round) return;
  s.round = true;
  open_ = true;
}

SharedLiteralRound::~SharedLiteralRound() {
  if (!open_) return;
  literal_scope_internal::state.round = false;
  if (literal_scope_internal::round_table != nullptr) literal_scope_internal::round_table->Clear();
}

void SharedLiteralRound::Keep(const ilog::Bytes& bytes) {
  const literal_scope_internal::State& s = literal_scope_internal::state;
  const std::string_view text = bytes.view();
  if (!s.round || !s.open || s.used == 0 || s.data != text.data() || s.size != text.size()) {
    return;
  }
  auto& table = literal_scope_internal::round_table;
  if (table == nullptr) table = std::make_unique<literal_scope_internal::RoundTable>();
  literal_scope_internal::RoundTable& t = *table;
  if (t.filled.size() + s.used > kMaxKept) return;
  for (size_t k = 0; k < s.used; ++k) {
    size_t i = literal_scope_internal::RoundTable::Home(text.data(), s.sets[k]);
    // A set is scanned once per scope, and a record is kept once: the slot is never taken.
    while (t.slots[i].data != nullptr) i = (i + 1) % literal_scope_internal::RoundTable::kSlots;
    t.slots[i] = {text.data(), text.size(), s.sets[k], s.found[k]};
    t.filled.push_back(i);
  }
  t.held.push_back(bytes);
}

namespace {

// `SharedLiteralScope::ScanOrRecall`, inline for the prefilters of this file.
[[gnu::always_inline]] inline const LiteralMatcher::Found* ScanOrRecallInline(
    const SharedLiterals& set, std::string_view text) {
  literal_scope_internal::State& s = literal_scope_internal::state;
  if (!s.open || s.data != text.data() || s.size != text.size()) {
    return s.round ? literal_scope_internal::RoundLookup(set, text) : nullptr;
  }
  // Past the room kept, a set's scan serves the one asking only.
  const size_t slot = s.used < literal_scope_internal::State::kSets
                          ? s.used++
                          : literal_scope_internal::State::kSets - 1;
  s.sets[slot] = &set;
  s.found[slot] = set.Scan(text);
  return &s.found[slot];
}

}  // namespace

const LiteralMatcher::Found* SharedLiteralScope::ScanOrRecall(const SharedLiterals& set,
                                                              std::string_view text) {
  return ScanOrRecallInline(set, text);
}

// What a prefilter derives from its expression alone; the same for every source whose rules have
// the expression, so it is worked out once (see `AnalysisOf`) and held by all of them.
struct literal_prefilter_internal::Analysis {
  std::vector<std::string> literals;  // lower case ASCII
  // The literals in runs of at most `LiteralMatcher::kMaxLiterals`, one matcher each.
  std::vector<LiteralMatcher> matchers;
  std::vector<uint8_t> passes;
  bool decisive = false;
};

namespace {

using literal_prefilter_internal::Analysis;

Analysis Analyse(const re2::RE2& re, LiteralMatcher::Method method) {
  Analysis a;
  if (!re.ok()) return a;
  re2::FilteredRE2 filtered(LiteralPrefilter::kMinLiteralLength);
  int id = 0;
  if (filtered.Add(re.pattern(), re.options(), &id) != re2::RE2::NoError) return a;
  std::vector<std::string> atoms;
  filtered.Compile(&atoms);

  // Only ASCII literals can be in the texts this prefilter judges; the others count as absent.
  std::vector<int> looked_for;
  for (size_t i = 0; i < atoms.size(); ++i) {
    if (!atoms[i].empty() && logprocessors::IsAllAscii(atoms[i])) {
      looked_for.push_back(static_cast<int>(i));
    }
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
  if (looked_for.empty() || passes(0)) return a;  // nothing to reject by

  for (int index : looked_for) {
    std::string l;
    for (char c : atoms[static_cast<size_t>(index)]) {
      l += static_cast<char>(LowerAscii(static_cast<unsigned char>(c)));
    }
    a.literals.push_back(std::move(l));
  }
  // The literals in runs of a matcher's size; when any one of them suffices, a matcher stops at
  // the first it finds.
  auto make_matchers = [&](bool any_suffices) {
    for (size_t i = 0; i < a.literals.size(); i += LiteralMatcher::kMaxLiterals) {
      const size_t end = std::min(a.literals.size(), i + LiteralMatcher::kMaxLiterals);
      std::vector<uint64_t> enough;
      if (any_suffices) {
        enough.push_back(end - i >= 64 ? ~uint64_t{0} : (uint64_t{1} << (end - i)) - 1);
      }
      a.matchers.emplace_back(
          std::vector<std::string>(a.literals.begin() + static_cast<ptrdiff_t>(i),
                                   a.literals.begin() + static_cast<ptrdiff_t>(end)),
          /*fold_case=*/true, method, std::move(enough));
    }
  };
  // The combinations are monotone (found literals only ever add up to a pass), so when each
  // literal alone passes, any one suffices and no table is needed. Past the table's size any one
  // is taken to suffice: every match holds at least one.
  if (looked_for.size() <= LiteralPrefilter::kMaxCombinedLiterals) {
    bool any_suffices = true;
    for (size_t b = 0; b < looked_for.size() && any_suffices; ++b) any_suffices = passes(1u << b);
    if (!any_suffices) {
      a.passes.resize(size_t{1} << looked_for.size());
      for (uint64_t mask = 0; mask < a.passes.size(); ++mask) {
        a.passes[mask] = passes(mask) ? 1 : 0;
      }
      make_matchers(false);
      return a;
    }
  }
  make_matchers(true);
  // Decisive when the literals are exactly the pattern's words: RE2 kept each of them whole.
  std::vector<std::string> words = PlainWords(re);
  std::vector<std::string> found = a.literals;
  std::sort(words.begin(), words.end());
  std::sort(found.begin(), found.end());
  a.decisive = !words.empty() && words == found;
  return a;
}

// The analysis of `re`, shared by the prefilters of every source with the same expression: a glob
// over a thousand files has a thousand copies of each of its rules, and working out the literals
// (RE2 parses and compiles the expression again for it) cost more than all the rest of making a
// source's pipes. Keyed by the pattern and every option that changes what it matches.
std::shared_ptr<const Analysis> AnalysisOf(const re2::RE2& re, LiteralMatcher::Method method) {
  const re2::RE2::Options& o = re.options();
  std::string key = re.pattern();
  key += '\0';
  for (bool b : {o.posix_syntax(), o.longest_match(), o.literal(), o.never_nl(), o.dot_nl(),
                 o.never_capture(), o.case_sensitive(), o.perl_classes(), o.word_boundary(),
                 o.one_line(), o.encoding() == re2::RE2::Options::EncodingLatin1, re.ok()}) {
    key += b ? '1' : '0';
  }
  key += std::to_string(static_cast<int>(method));
  // Bounded: a configuration has a few hundred expressions at most; past that it starts over.
  constexpr size_t kMaxKept = 512;
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const Analysis>, std::less<>> kept;
  {
    std::lock_guard lock(mu);
    if (auto it = kept.find(key); it != kept.end()) return it->second;
  }
  auto a = std::make_shared<const Analysis>(Analyse(re, method));
  std::lock_guard lock(mu);
  if (kept.size() >= kMaxKept) kept.clear();
  return kept.try_emplace(std::move(key), std::move(a)).first->second;
}

}  // namespace

LiteralPrefilter::LiteralPrefilter(const re2::RE2& re, std::shared_ptr<SharedLiterals> shared,
                                   LiteralMatcher::Method method)
    : analysis_(AnalysisOf(re, method)),
      literals_(&analysis_->literals),
      passes_(&analysis_->passes) {
  if (literals_->empty()) return;
  decisive_ = analysis_->decisive;
  any_ = decisive_ ? Verdict::kMatch : Verdict::kMayMatch;
  if (shared != nullptr && literals_->size() <= LiteralMatcher::kMaxLiterals) {
    if (std::optional<std::vector<int>> index = shared->Add(*literals_, passes_->empty())) {
      shared_ = std::move(shared);
      shared_id_ = shared_->id();
      shared_index_ = std::move(*index);
      shared_in_place_ = true;
      for (size_t i = 0; i < shared_index_.size(); ++i) {
        shared_mask_ |= uint64_t{1} << shared_index_[i];
        shared_in_place_ = shared_in_place_ && shared_index_[i] == static_cast<int>(i);
      }
    }
  }
}

uint64_t LiteralPrefilter::Mine(uint64_t shared_found) const {
  uint64_t found = 0;
  for (size_t i = 0; i < shared_index_.size(); ++i) {
    found |= ((shared_found >> shared_index_[i]) & 1u) << i;
  }
  return found;
}

LiteralPrefilter::Verdict LiteralPrefilter::JudgeScanning(std::string_view text) const {
  if (literals_->empty()) return Verdict::kMayMatch;
  if (shared_ != nullptr) {
    if (const LiteralMatcher::Found* f = ScanOrRecallInline(*shared_, text)) {
      return FromShared(*f);
    }
  }
  // Out of line, so that the look-up above needs no frame for what this keeps across its calls.
  auto alone = [this](std::string_view text) __attribute__((noinline)) {
    const std::vector<LiteralMatcher>& matchers = analysis_->matchers;
    if (matchers.size() == 1) {
      const LiteralMatcher::Found f = matchers.front().Scan(text);
      return f.ascii ? FromFound(f.literals) : Verdict::kMayMatch;
    }
    // Past one matcher's literals there is no table of combinations: any literal passes.
    bool any = false;
    for (const LiteralMatcher& m : matchers) {
      const LiteralMatcher::Found f = m.Scan(text);
      if (!f.ascii) return Verdict::kMayMatch;
      any = any || f.literals != 0;
    }
    return FromFound(any ? 1 : 0);
  };
  return alone(text);
}

std::unique_ptr<const LiteralPrefilter> MakeLiteralPrefilter(
    const re2::RE2* re, std::shared_ptr<SharedLiterals> shared) {
  if (re == nullptr) return nullptr;
  auto prefilter = std::make_unique<const LiteralPrefilter>(*re, std::move(shared));
  if (!prefilter->active()) return nullptr;
  return prefilter;
}

}  // namespace mv::logprocessors
