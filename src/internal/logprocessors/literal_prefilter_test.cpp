#include "internal/logprocessors/literal_prefilter.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/logprocessors/field_steps.h"
#include "internal/logprocessors/filter.h"
#include "internal/logprocessors/logprocessors_testing.h"

namespace mv::logprocessors {
namespace {

using testing::MakeLog;
using testing::Re;

bool Matches(const re2::RE2& re, std::string_view text) {
  return re.Match(text, 0, text.size(), re2::RE2::UNANCHORED, nullptr, 0);
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The lines of every Loghub sample; empty when the samples are absent.
std::vector<std::string> LoghubLines() {
  std::vector<std::string> lines;
  std::error_code ec;
  for (const auto& dir : std::filesystem::directory_iterator(MV_LOGHUB_DIR, ec)) {
    for (const auto& f : std::filesystem::directory_iterator(dir.path(), ec)) {
      if (f.path().extension() != ".log") continue;
      std::ifstream in(f.path());
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
  }
  return lines;
}

// Patterns of the kinds rules use, from plain words to groups, classes and anchors.
const char* const kRulePatterns[] = {
    "(?i)(error|fail|exception)",
    "(?i)error",
    "(?i)warn",
    "(?i)timeout",
    "(?i)denied",
    "(?i)refused",
    "(?i)closed",
    "(?i)connect",
    "(?i)user",
    "error",
    "ERROR|WARN",
    "(?i)sshd\\[\\d+\\]: failed password for (invalid user )?(?P<user>\\S+)",
    "(?P<level>INFO|WARN|ERROR) (?P<class>[\\w.$]+):",
    "blk_-?\\d+ (terminating|served)",
    "(?i)(session (opened|closed)) for user (\\w+)",
    "took (?P<ms>\\d+) ?ms",
    "^\\d{6} \\d{6} \\d+ (INFO|WARN)",
    "(?i)kernel: .*(oom|killed)",
    "(?i)\\bpam_unix\\b.*authentication failure",
    "Connection (from|closed by) \\d+\\.\\d+\\.\\d+\\.\\d+",
    "(?i)(rpc|ipc) ?timed? ?out",
    "(?i)[a-z]+exception",
};

TEST(LiteralPrefilterTest, LiteralsAndVerdicts) {
  using V = LiteralPrefilter::Verdict;
  struct Case {
    std::string pattern;
    std::vector<std::string> literals;  // empty: inactive
    bool decisive;
    std::vector<std::pair<std::string, V>> texts;
  };
  const Case cases[] = {
      // Plain words: the literals decide.
      {"(?i)(error|fail|exception)",
       {"error", "exception", "fail"},
       true,
       {{"Disk FAILURE on sda", V::kMatch},
        {"java.io.IOExCePtIoN", V::kMatch},
        {"all good", V::kNoMatch},
        {"err or", V::kNoMatch},
        {"", V::kNoMatch}}},
      {"(?i:warn|fail)", {"fail", "warn"}, true, {{"WARNING", V::kMatch}, {"ok", V::kNoMatch}}},
      {"(?i)disk full", {"disk full"}, true, {{"DISK FULL", V::kMatch}, {"disk", V::kNoMatch}}},
      // Case-sensitive words are judged as if they were not: RE2 has the last word.
      {"ERROR", {"error"}, false, {{"error", V::kMayMatch}, {"no problem", V::kNoMatch}}},
      {"(?:warn|fail)", {"fail", "warn"}, false, {{"WARN", V::kMayMatch}}},
      // More than words: the literals are necessary, not sufficient.
      {"(?i)(error)x", {"errorx"}, false, {{"ERRORX", V::kMayMatch}}},
      {"(?i)err.r", {"err"}, false, {{"ERR0R", V::kMayMatch}, {"zzz", V::kNoMatch}}},
      // Both literals are needed.
      {"error.*timeout",
       {"error", "timeout"},
       false,
       {{"error then timeout", V::kMayMatch},
        {"error only", V::kNoMatch},
        {"timeout only", V::kNoMatch}}},
      // Either both of the first two or the third.
      {"error.*timeout|panic",
       {"error", "panic", "timeout"},
       false,
       {{"timeout after error", V::kMayMatch},
        {"kernel panic", V::kMayMatch},
        {"error alone", V::kNoMatch},
        {"timeout alone", V::kNoMatch}}},
      // Bytes other than letters compare exactly: '{' is '[' with the case bit set.
      {"\\[ERROR\\]",
       {"[error]"},
       false,
       {{"x [Error] y", V::kMayMatch}, {"x {error} y", V::kNoMatch}}},
      {"(?i)@home", {"@home"}, true, {{"at @HOME", V::kMatch}, {"at `home", V::kNoMatch}}},
      // Past the combination table any one literal passes.
      {"(?i)(alpha|bravo|charlie|delta|echo1|foxtrot|golf|hotel|india|juliet|kilo|lima)",
       {"alpha", "bravo", "charlie", "delta", "echo1", "foxtrot", "golf", "hotel", "india",
        "juliet", "kilo", "lima"},
       true,
       {{"LIMA", V::kMatch}, {"xray", V::kNoMatch}}},
      // A text that is not pure ASCII is left to RE2: KELVIN SIGN matches (?i)k.
      {"(?i)kelvin",
       {"kelvin"},
       true,
       {{"\xE2\x84\xAA"
         "elvin",
         V::kMayMatch},
        {"Celsius", V::kNoMatch}}},
      // A word too short to look for leaves nothing to reject by.
      {"(?i)(error|io)", {}, false, {{"zzz", V::kMayMatch}}},
      {"a|b", {}, false, {{"zzz", V::kMayMatch}}},
      {".*", {}, false, {{"", V::kMayMatch}}},
      {"\\d+ ms?", {}, false, {{"zzz", V::kMayMatch}}},
      {"(", {}, false, {{"(", V::kMayMatch}}},  // does not compile
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    re2::RE2::Options options;
    options.set_log_errors(false);
    const re2::RE2 re(c.pattern, options);
    const LiteralPrefilter prefilter(re);
    EXPECT_EQ(Sorted(prefilter.literals()), c.literals);
    EXPECT_EQ(prefilter.active(), !c.literals.empty());
    EXPECT_EQ(prefilter.decisive(), c.decisive);
    EXPECT_EQ(MakeLiteralPrefilter(&re) != nullptr, !c.literals.empty());
    // A second expression of the same pattern (another source's rule) gets the same analysis.
    const re2::RE2 again(c.pattern, options);
    const LiteralPrefilter second(again);
    EXPECT_EQ(Sorted(second.literals()), c.literals);
    EXPECT_EQ(second.decisive(), c.decisive);
    for (const auto& [text, want] : c.texts) {
      SCOPED_TRACE(text);
      EXPECT_EQ(second.Judge(text), want);
      EXPECT_EQ(prefilter.Judge(text), want);
      EXPECT_EQ(prefilter.MayMatch(text), want != V::kNoMatch);
      if (re.ok()) {
        const bool match = Matches(re, text);
        EXPECT_TRUE(match ? want != V::kNoMatch : want != V::kMatch) << "the table is wrong";
      }
    }
  }
  EXPECT_EQ(MakeLiteralPrefilter(nullptr), nullptr);
  // The case-insensitive option counts as "(?i)".
  re2::RE2::Options folded;
  folded.set_case_sensitive(false);
  EXPECT_TRUE(LiteralPrefilter(re2::RE2("error|fail", folded)).decisive());
  // The same pattern under other options is analysed on its own: matched with case, its words
  // are not the whole answer, and "ERROR" is no match.
  const re2::RE2 cased("error|fail");
  const LiteralPrefilter with_case(cased);
  EXPECT_FALSE(with_case.decisive());
  EXPECT_EQ(with_case.Judge("ERROR here"), V::kMayMatch);
  EXPECT_FALSE(Matches(cased, "ERROR here"));
}

// The literal at every place of texts of every length around the 16-byte blocks of the scan,
// the other places holding near misses (first or last byte right, the rest wrong).
TEST(LiteralPrefilterTest, FindsTheLiteralAnywhere) {
  const re2::RE2 re("(?i)(timeout|x-y-z)");
  const LiteralPrefilter prefilter(re);
  ASSERT_TRUE(prefilter.active());
  for (const std::string literal : {"TimeOut", "x-Y-z"}) {
    for (size_t n = literal.size(); n <= 70; ++n) {
      for (size_t at = 0; at + literal.size() <= n; ++at) {
        std::string text(n, '.');
        for (size_t i = 0; i + 1 < n; i += 3) text.replace(i, 2, literal.substr(0, 1) + "t");
        text.replace(at, literal.size(), literal);
        SCOPED_TRACE(text);
        ASSERT_TRUE(Matches(re, text));
        ASSERT_TRUE(prefilter.MayMatch(text));
        // One byte changed inside the literal: no match left, and none claimed.
        std::string broken = text;
        broken[at + literal.size() / 2] = '#';
        if (!Matches(re, broken)) {
          ASSERT_FALSE(prefilter.MayMatch(broken));
        }
      }
    }
  }
}

// Patterns and texts made from the same pieces, in mixed case, with non-ASCII runes that fold
// to ASCII letters: whatever RE2 matches, the prefilter lets through, and it claims a match only
// where RE2 finds one.
TEST(LiteralPrefilterTest, NeverRejectsAMatchOfGeneratedPatterns) {
  const std::vector<std::string> words = {"err",  "error", "fail", "time", "out",
                                          "disk", "sess",  "kilo", "ab",   "xyz"};
  const std::vector<std::string> atoms = {"\\d", "[a-f]", ".", "\\s", "\\w+", "[Kk]", "\\b"};
  const std::vector<std::string> fillers = {" ",        "-",        "0", "9", "_", "\xE2\x84\xAA",
                                            "\xC5\xBF", "\xC3\xA9", "\n"};
  std::mt19937 rng(20240611);
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  auto piece = [&](auto&& self, int depth) -> std::string {
    switch (rng() % (depth > 2 ? 3 : 7)) {
      case 0:
      case 1:
        return pick(words);
      case 2:
        return pick(atoms);
      case 3:
        return "(" + self(self, depth + 1) + "|" + self(self, depth + 1) + ")";
      case 4:
        return "(?:" + self(self, depth + 1) + ")" + std::string(1, "?*+"[rng() % 3]);
      case 5:
        return self(self, depth + 1) + ".*" + self(self, depth + 1);
      default:
        return self(self, depth + 1) + self(self, depth + 1);
    }
  };
  auto text = [&] {
    std::string t;
    const int parts = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < parts; ++i) {
      std::string w = rng() % 3 == 0 ? pick(fillers) : pick(words);
      for (char& ch : w) {
        if (rng() % 2 == 0 && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
      }
      // A non-ASCII look-alike in place of a letter now and then.
      if (rng() % 10 == 0 && !w.empty()) {
        const size_t at = rng() % w.size();
        if (w[at] == 'k' || w[at] == 'K') w.replace(at, 1, "\xE2\x84\xAA");
        if (w[at] == 's' || w[at] == 'S') w.replace(at, 1, "\xC5\xBF");
      }
      t += w;
    }
    return t;
  };
  re2::RE2::Options options;
  options.set_log_errors(false);
  int active = 0, matched = 0, rejected = 0;
  auto plain_words = [&] {
    std::string p;
    for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n) {
      std::string w = pick(words);
      if (rng() % 2 == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
      p += (p.empty() ? "" : "|") + w;
    }
    return rng() % 2 == 0 ? "(" + p + ")" : p;
  };
  int decisive = 0;
  for (int p = 0; p < 800; ++p) {
    std::string pattern = p % 4 == 0 ? plain_words() : piece(piece, 0);
    if (p % 4 == 0 || rng() % 2 == 0) pattern = "(?i)" + pattern;
    const re2::RE2 re(pattern, options);
    if (!re.ok()) continue;
    const LiteralPrefilter prefilter(re);
    active += prefilter.active() ? 1 : 0;
    decisive += prefilter.decisive() ? 1 : 0;
    for (int t = 0; t < 60; ++t) {
      const std::string s = text();
      const LiteralPrefilter::Verdict verdict = prefilter.Judge(s);
      if (Matches(re, s)) {
        ++matched;
        ASSERT_NE(verdict, LiteralPrefilter::Verdict::kNoMatch)
            << "pattern " << pattern << " text " << s;
      } else {
        ASSERT_NE(verdict, LiteralPrefilter::Verdict::kMatch)
            << "pattern " << pattern << " text " << s;
        rejected += verdict == LiteralPrefilter::Verdict::kNoMatch ? 1 : 0;
      }
    }
  }
  // The generator gives the prefilter real work on both sides.
  EXPECT_GT(active, 100);
  EXPECT_GT(decisive, 100);
  EXPECT_GT(matched, 1000);
  EXPECT_GT(rejected, 1000);
}

// The real matching steps over the Loghub samples: with and without the prefilter they let the
// same lines through, and the parser sets the same fields.
TEST(LiteralPrefilterTest, StepsKeepTheirCountsOnLoghub) {
  const std::vector<std::string> lines = LoghubLines();
  if (lines.empty()) GTEST_SKIP() << "no Loghub samples under " << MV_LOGHUB_DIR;
  int prefiltered = 0;
  for (const char* pattern : kRulePatterns) {
    SCOPED_TRACE(pattern);
    auto re = Re(pattern);
    ASSERT_TRUE(re->ok());
    auto fast_filter = NewRegexFilter("f", re);
    auto slow_filter = NewRegexFilter("f", re, {WithoutLiteralPrefilter()});
    auto fast_parser = NewRegexParser("p", re);
    auto slow_parser = NewRegexParser("p", re, {.literal_prefilter = false});
    auto fast_matcher = NewFieldMatcher("m", "msg", WithRegex(re));
    EXPECT_FALSE(slow_filter->prefiltered());
    EXPECT_FALSE(slow_parser->prefiltered());
    prefiltered += fast_filter->prefiltered() ? 1 : 0;
    EXPECT_EQ(fast_parser->prefiltered(), fast_filter->prefiltered());
    int want = 0, filter_got = 0, matcher_got = 0;
    for (const auto& line : lines) {
      const bool match = Matches(*re, line);
      want += match ? 1 : 0;
      filter_got += fast_filter->Process(MakeLog(line)).StopProcessing ? 0 : 1;
      EXPECT_EQ(slow_filter->Process(MakeLog(line)).StopProcessing, !match);
      matcher_got += fast_matcher->Process(MakeLog("", {{"msg", line}})).StopProcessing ? 0 : 1;
      auto fast = MakeLog(line);
      auto slow = MakeLog(line);
      ASSERT_EQ(fast_parser->Process(fast).StopProcessing, !match) << line;
      ASSERT_EQ(slow_parser->Process(slow).StopProcessing, !match) << line;
      ASSERT_EQ(fast->Fields, slow->Fields) << line;
    }
    EXPECT_EQ(filter_got, want);
    EXPECT_EQ(matcher_got, want);
  }
  EXPECT_GE(prefiltered, 18);
}

TEST(SharedLiteralsTest, TakesLiteralsUntilItsFirstScan) {
  SharedLiterals set;
  EXPECT_EQ(set.Add({"error", "fail"}), (std::vector<int>{0, 1}));
  // A literal it holds keeps its index.
  EXPECT_EQ(set.Add({"warn", "fail"}), (std::vector<int>{2, 1}));
  // No room for all of them: none is added.
  std::vector<std::string> many;
  for (int i = 0; i < 62; ++i) many.push_back("w" + std::to_string(i));
  EXPECT_EQ(set.Add(many), std::nullopt);
  many.pop_back();
  ASSERT_TRUE(set.Add(many).has_value());
  EXPECT_EQ(set.Add({"one-too-many"}), std::nullopt);
  EXPECT_EQ(set.Add({"warn"}), (std::vector<int>{2}));

  const LiteralMatcher::Found found = set.Scan("a FAILED warning");
  EXPECT_EQ(found.literals, 0b110u);
  EXPECT_TRUE(found.ascii);
  EXPECT_EQ(set.Add({"error"}), std::nullopt);

  // The rules of one source share a set as long as it takes literals.
  auto a = SharedLiteralsOf("source-a");
  EXPECT_EQ(SharedLiteralsOf("source-a"), a);
  EXPECT_NE(SharedLiteralsOf("source-b"), a);
  (void)a->Scan("");
  auto next = SharedLiteralsOf("source-a");
  EXPECT_NE(next, a);
  EXPECT_TRUE(next->Add({"error"}).has_value());
}

// Threads that scan a set for the first time together all get the same matcher: each finds what
// the set holds, and the set takes no literal after.
TEST(SharedLiteralsTest, FirstScansFromSeveralThreadsBuildOneMatcher) {
  for (int round = 0; round < 20; ++round) {
    SharedLiterals set;
    ASSERT_TRUE(set.Add({"error", "timeout"}).has_value());
    std::vector<uint64_t> found(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < found.size(); ++t) {
      threads.emplace_back([&, t] { found[t] = set.Scan("a Timeout, then an ERROR").literals; });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(found, std::vector<uint64_t>(found.size(), 0b11u));
    EXPECT_EQ(set.Add({"warn"}), std::nullopt);
  }
}

// Sets of many sources built from the same rules scan alike (they share what is built of their
// literals), while a set whose literals or stops differ keeps its own: a set that must report
// every literal never stops at the first, whichever set was built before it.
TEST(SharedLiteralsTest, SetsOfEqualLiteralsScanAlikeAndDifferentOnesStayApart) {
  struct Case {
    std::vector<std::string> literals;
    bool any_suffices;
    bool stops_early;
    uint64_t found;  // in "an error, then a failure"
  };
  const Case cases[] = {
      {{"error", "fail"}, true, true, 0},  // stops at the first: one of the two bits
      {{"error", "fail"}, false, false, 0b11u}, {{"error", "fail"}, true, true, 0},
      {{"fail", "error"}, false, false, 0b11u}, {{"error", "warn"}, false, false, 0b01u},
  };
  std::vector<std::unique_ptr<SharedLiterals>> sets;
  for (int source = 0; source < 3; ++source) {
    for (const Case& c : cases) {
      sets.push_back(std::make_unique<SharedLiterals>());
      SharedLiterals& set = *sets.back();
      ASSERT_TRUE(set.Add(c.literals, c.any_suffices).has_value());
      const uint64_t found = set.Scan("an error, then a failure").literals;
      EXPECT_EQ(set.stops_early(), c.stops_early) << c.literals[0] << " " << c.any_suffices;
      if (c.stops_early) {
        EXPECT_TRUE(found == 0b01u || found == 0b10u || found == 0b11u) << found;
      } else {
        EXPECT_EQ(found, c.found) << c.literals[0] << " " << c.literals[1];
      }
      EXPECT_EQ(set.Scan("nothing here").literals, 0u);
    }
    // Sets that are gone leave nothing behind that a later one could take for its own.
    if (source == 1) sets.clear();
  }
}

TEST(SharedLiteralsTest, ScopeKeepsOneScanPerSetForItsText) {
  SharedLiterals errors, warnings;
  ASSERT_TRUE(errors.Add({"error"}).has_value());
  ASSERT_TRUE(warnings.Add({"warn"}).has_value());
  const std::string line = "ERROR and WARN";
  const std::string same_bytes_elsewhere = line;
  EXPECT_EQ(SharedLiteralScope::Lookup(errors, line), nullptr);
  {
    const SharedLiteralScope scope(line);
    const LiteralMatcher::Found* e = SharedLiteralScope::Lookup(errors, line);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->literals, 1u);
    EXPECT_EQ(SharedLiteralScope::Lookup(errors, line), e);
    ASSERT_NE(SharedLiteralScope::Lookup(warnings, line), nullptr);
    EXPECT_EQ(SharedLiteralScope::Lookup(warnings, line)->literals, 1u);
    // Only the very bytes of the scope: a copy, or a part of them, is scanned by its judge.
    EXPECT_EQ(SharedLiteralScope::Lookup(errors, same_bytes_elsewhere), nullptr);
    EXPECT_EQ(SharedLiteralScope::Lookup(errors, std::string_view(line).substr(0, 5)), nullptr);
    {
      // A scope within a scope does nothing.
      const SharedLiteralScope inner(same_bytes_elsewhere);
      EXPECT_EQ(SharedLiteralScope::Lookup(errors, same_bytes_elsewhere), nullptr);
      EXPECT_EQ(SharedLiteralScope::Lookup(errors, line), e);
    }
    EXPECT_EQ(SharedLiteralScope::Lookup(errors, line), e);
    // Another thread has no scope.
    std::thread([&] { EXPECT_EQ(SharedLiteralScope::Lookup(errors, line), nullptr); }).join();
  }
  EXPECT_EQ(SharedLiteralScope::Lookup(errors, line), nullptr);
}

// A round keeps the scans of the records kept inside their scope, for their very bytes, until it
// closes; it holds those bytes, so that a record made while it is open never takes their place
// and their verdict.
TEST(SharedLiteralsTest, RoundKeepsTheScansOfItsRecordsAndHoldsTheirBytes) {
  SharedLiterals errors, warnings;
  ASSERT_TRUE(errors.Add({"error"}).has_value());
  ASSERT_TRUE(warnings.Add({"warn"}).has_value());
  ilog::Bytes line = ilog::MakeBytes("an ERROR, no WARN");
  const std::string_view text = line.view();
  const ilog::Bytes not_kept = ilog::MakeBytes("an error as well!");
  {
    const SharedLiteralRound round;
    {
      const SharedLiteralScope scope(text);
      ASSERT_NE(SharedLiteralScope::Lookup(errors, text), nullptr);
      SharedLiteralRound::Keep(line);
      // Outside the scope of its own text, a record is not kept.
      SharedLiteralRound::Keep(not_kept);
    }
    const LiteralMatcher::Found* kept = SharedLiteralScope::Lookup(errors, text);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->literals, 1u);
    // Only the sets scanned in the scope, and only these bytes.
    EXPECT_EQ(SharedLiteralScope::Lookup(warnings, text), nullptr);
    EXPECT_EQ(SharedLiteralScope::Lookup(errors, not_kept.view()), nullptr);
    EXPECT_EQ(SharedLiteralScope::Lookup(errors, std::string(text)), nullptr);
    {
      // A round within a round does nothing: what it keeps stays until the outer one closes.
      const SharedLiteralRound inner;
    }
    EXPECT_EQ(SharedLiteralScope::Lookup(errors, text), kept);
    // Let go of here, the record's bytes stay held: a record of the same size made now lies
    // elsewhere, and is judged on its own.
    const void* where = text.data();
    line.reset();
    const ilog::Bytes next = ilog::MakeBytes("all quiet here!!!");
    ASSERT_EQ(next.size(), text.size());
    EXPECT_NE(static_cast<const void*>(next.view().data()), where);
    EXPECT_EQ(SharedLiteralScope::Lookup(errors, next.view()), nullptr);
    std::thread([&] {
      EXPECT_EQ(SharedLiteralScope::Lookup(errors, next.view()), nullptr);
    }).join();
  }
  const ilog::Bytes after = ilog::MakeBytes("an ERROR, no WARN");
  EXPECT_EQ(SharedLiteralScope::Lookup(errors, after.view()), nullptr);
}

// Every rule pattern judged three ways over the Loghub lines, as they are and changed (letters
// in other cases, a byte of 0x80 or above, cut at random places): alone with the best scan,
// alone one literal at a time, and from the one scan that a set shared by all of them makes per
// line. Every verdict is the same.
TEST(LiteralPrefilterTest, SharedAndAloneJudgeAlikeOnLoghub) {
  std::vector<std::string> lines = LoghubLines();
  if (lines.empty()) GTEST_SKIP() << "no Loghub samples under " << MV_LOGHUB_DIR;
  std::mt19937 rng(7474);
  const size_t n = lines.size();
  for (size_t i = 0; i < n; i += 1 + rng() % 4) {
    std::string changed = lines[i];
    if (changed.empty()) continue;
    for (char& c : changed) {
      if (rng() % 3 == 0 && std::isalpha(static_cast<unsigned char>(c))) c ^= 0x20;
    }
    switch (rng() % 3) {
      case 0:
        changed[rng() % changed.size()] = static_cast<char>(0x80 + rng() % 128);
        break;
      case 1:
        changed = changed.substr(rng() % changed.size());
        break;
      default:
        changed.resize(rng() % changed.size());
    }
    lines.push_back(std::move(changed));
  }
  lines.emplace_back();

  auto shared = std::make_shared<SharedLiterals>();
  struct Judges {
    std::string pattern;
    std::unique_ptr<LiteralPrefilter> best, portable, sharing;
  };
  std::vector<Judges> judges;
  int sharing = 0;
  for (const char* pattern : kRulePatterns) {
    const re2::RE2 re(pattern);
    Judges j{pattern, std::make_unique<LiteralPrefilter>(re),
             std::make_unique<LiteralPrefilter>(re, nullptr, LiteralMatcher::Method::kPortable),
             std::make_unique<LiteralPrefilter>(re, shared)};
    sharing += j.sharing->shares() ? 1 : 0;
    EXPECT_EQ(j.sharing->shares(), j.sharing->active());
    judges.push_back(std::move(j));
  }
  EXPECT_GE(sharing, 18);
  size_t differ = 0, rejected = 0;
  for (const auto& line : lines) {
    const SharedLiteralScope scope(line);
    for (const auto& j : judges) {
      const LiteralPrefilter::Verdict want = j.portable->Judge(line);
      rejected += want == LiteralPrefilter::Verdict::kNoMatch ? 1 : 0;
      if (j.best->Judge(line) != want || j.sharing->Judge(line) != want) {
        if (++differ < 10) ADD_FAILURE() << j.pattern << " on \"" << line << "\"";
      }
    }
  }
  EXPECT_EQ(differ, 0u);
  EXPECT_GT(rejected, lines.size());
}

// Rules that share their literals let the same lines through as rules that scan alone, asked
// first whether they may take a line (as the router does, inside a scope) and then given it.
TEST(LiteralPrefilterTest, RulesSharingTheirLiteralsKeepTheirCounts) {
  const std::vector<std::string> lines = LoghubLines();
  if (lines.empty()) GTEST_SKIP() << "no Loghub samples under " << MV_LOGHUB_DIR;
  auto shared = std::make_shared<SharedLiterals>();
  std::vector<std::shared_ptr<ptypes::LogProcessor>> together, alone;
  for (const char* pattern : kRulePatterns) {
    auto re = Re(pattern);
    if (re->NumberOfCapturingGroups() > 0) {
      together.push_back(NewRegexParser("r", re, {.shared_literals = shared}));
      alone.push_back(NewRegexParser("r", re));
    } else {
      together.push_back(NewRegexFilter("r", re, {WithSharedLiterals(shared)}));
      alone.push_back(NewRegexFilter("r", re));
    }
  }
  std::vector<int> want(alone.size()), got(alone.size());
  for (const auto& line : lines) {
    for (size_t r = 0; r < alone.size(); ++r) {
      want[r] += alone[r]->Process(MakeLog(line)).StopProcessing ? 0 : 1;
    }
  }
  // In rounds, as the router hands them on: each line asked about in its scope and kept, then
  // its logs (sharing its bytes) given to the rules that may take it, judged from the round.
  constexpr size_t kRound = 100;
  for (size_t from = 0; from < lines.size(); from += kRound) {
    const SharedLiteralRound round;
    std::vector<std::pair<ilog::LogPtr, std::vector<bool>>> asked;
    for (size_t i = from; i < std::min(lines.size(), from + kRound); ++i) {
      auto log = MakeLog(lines[i]);
      std::vector<bool> may(together.size());
      const SharedLiteralScope scope(log->Raw());
      for (size_t r = 0; r < together.size(); ++r) may[r] = together[r]->MayPass(log->Raw(), {});
      SharedLiteralRound::Keep(log->RawData);
      asked.emplace_back(std::move(log), std::move(may));
    }
    for (const auto& [log, may] : asked) {
      for (size_t r = 0; r < together.size(); ++r) {
        if (!may[r]) continue;
        got[r] += together[r]->Process(std::make_shared<ilog::Log>(*log)).StopProcessing ? 0 : 1;
      }
    }
  }
  EXPECT_EQ(got, want);

  // One rule at a time, as the router asks a source's one screened rule: its prefilter screens
  // the line alone, and the log made for it carries that scan.
  for (size_t r = 0; r < together.size(); ++r) {
    // A rule without literals to look for has no prefilter, and is asked itself.
    const LiteralPrefilter* screen = together[r]->RawScreen();
    int one = 0;
    for (const auto& line : lines) {
      auto log = MakeLog(line);
      if (screen != nullptr) {
        ilog::LiteralScan scanned;
        if (screen->Screen(log->Raw(), scanned) == LiteralPrefilter::Verdict::kNoMatch) continue;
        log->Scanned = scanned;
      } else if (!together[r]->MayPass(log->Raw(), {})) {
        continue;
      }
      one += together[r]->Process(log).StopProcessing ? 0 : 1;
    }
    EXPECT_EQ(one, want[r]) << kRulePatterns[r];
  }
}

// The screen of a source's rules over the Loghub lines, with sets as a source has them: each rule
// the only one of its set (whose scan stops at the first literal that decides), and rules two by
// two in one set (which stops once each has one, or never, when one of them needs to know every
// literal). A line screened out never matches, and the rule given the log of a line it took,
// judging from the scan the log carries, lets exactly the lines through that RE2 matches.
TEST(LiteralPrefilterTest, ScreensOfOneAndOfTwoRulesKeepTheirCountsOnLoghub) {
  const std::vector<std::string> lines = LoghubLines();
  if (lines.empty()) GTEST_SKIP() << "no Loghub samples under " << MV_LOGHUB_DIR;
  const size_t patterns = std::size(kRulePatterns);
  std::vector<std::vector<size_t>> groupings;
  for (size_t r = 0; r < patterns; ++r) groupings.push_back({r});
  for (size_t r = 0; r + 1 < patterns; ++r) groupings.push_back({r, r + 1});
  int stopping = 0;
  for (const std::vector<size_t>& grouping : groupings) {
    auto shared = std::make_shared<SharedLiterals>();
    std::vector<std::shared_ptr<RegexParser>> rules;
    std::vector<std::shared_ptr<const re2::RE2>> res;
    for (size_t r : grouping) {
      res.push_back(Re(kRulePatterns[r]));
      rules.push_back(NewRegexParser("r", res.back(), {.shared_literals = shared}));
    }
    stopping += shared->stops_early() ? 1 : 0;
    for (size_t k = 0; k < rules.size(); ++k) {
      SCOPED_TRACE(kRulePatterns[grouping[k]]);
      const LiteralPrefilter* screen = rules[k]->RawScreen();
      int want = 0, got = 0;
      for (const auto& line : lines) {
        const bool match = Matches(*res[k], line);
        want += match ? 1 : 0;
        auto log = MakeLog(line);
        if (screen != nullptr) {
          ilog::LiteralScan scanned;
          if (screen->Screen(log->Raw(), scanned) == LiteralPrefilter::Verdict::kNoMatch) {
            ASSERT_FALSE(match) << line;
            continue;
          }
          log->Scanned = scanned;
        }
        got += rules[k]->Process(log).StopProcessing ? 0 : 1;
      }
      EXPECT_EQ(got, want);
    }
  }
  // Most of the patterns decide on any one of their literals.
  EXPECT_GE(stopping, 20);
  EXPECT_LT(stopping, static_cast<int>(groupings.size()) - 4);
}

// A log carries the scan of its bytes made when its record was screened; a prefilter reads it
// only when it is its own set's scan of those very bytes, and scans for itself otherwise.
TEST(LiteralPrefilterTest, ReadsTheScanALogCarriesOnlyForItsSetAndItsBytes) {
  const re2::RE2 re("(?i)(error|fail)");
  auto shared = std::make_shared<SharedLiterals>();
  const LiteralPrefilter mine(re, shared);
  const LiteralPrefilter other_set(re, std::make_shared<SharedLiterals>());
  const LiteralPrefilter alone(re);
  ASSERT_TRUE(mine.shares());
  const ilog::Bytes bytes = ilog::MakeBytes("an ERROR here");
  const std::string_view text = bytes.view();

  ilog::LiteralScan scanned;
  EXPECT_EQ(mine.Screen(text, scanned), LiteralPrefilter::Verdict::kMatch);
  EXPECT_EQ(scanned.set, shared->id());
  EXPECT_EQ(scanned.data, text.data());
  EXPECT_EQ(scanned.size, text.size());
  EXPECT_NE(scanned.found, 0u);
  EXPECT_TRUE(scanned.ascii);
  EXPECT_EQ(mine.Judge(text, scanned), LiteralPrefilter::Verdict::kMatch);

  // A scan that found nothing in these bytes is taken at its word: the text is not looked at.
  ilog::LiteralScan nothing = scanned;
  nothing.found = 0;
  EXPECT_EQ(mine.Judge(text, nothing), LiteralPrefilter::Verdict::kNoMatch);
  const std::string copy(text);
  const struct {
    const char* name;
    const LiteralPrefilter& judge;
    std::string_view text;
  } rescanned[] = {
      {"the same text elsewhere", mine, copy},
      {"a part of the bytes", mine, text.substr(0, 8)},
      {"a prefilter of another set", other_set, text},
      {"a prefilter that scans alone", alone, text},
  };
  for (const auto& c : rescanned) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.judge.Judge(c.text, nothing), c.judge.Judge(c.text));
    EXPECT_EQ(c.judge.Judge(c.text), LiteralPrefilter::Verdict::kMatch);
  }

  // The scan of a set that is gone serves no set made after it, wherever that one lies.
  ilog::LiteralScan of_gone;
  {
    const LiteralPrefilter gone(re, std::make_shared<SharedLiterals>());
    ASSERT_EQ(gone.Screen(text, of_gone), LiteralPrefilter::Verdict::kMatch);
  }
  of_gone.found = 0;
  const LiteralPrefilter after(re, std::make_shared<SharedLiterals>());
  EXPECT_NE(of_gone.set, 0u);
  EXPECT_EQ(after.Judge(text, of_gone), LiteralPrefilter::Verdict::kMatch);

  // A prefilter that scans alone has no shared scan to hand on.
  ilog::LiteralScan none;
  EXPECT_EQ(alone.Screen(text, none), LiteralPrefilter::Verdict::kMatch);
  EXPECT_EQ(none.set, 0u);
  // A text with a byte of 0x80 or above is left to RE2, from the carried scan too.
  const ilog::Bytes wide = ilog::MakeBytes("no err\xc3\xa9r here");
  ilog::LiteralScan of_wide;
  EXPECT_EQ(mine.Screen(wide.view(), of_wide), LiteralPrefilter::Verdict::kMayMatch);
  EXPECT_FALSE(of_wide.ascii);
  EXPECT_EQ(mine.Judge(wide.view(), of_wide), LiteralPrefilter::Verdict::kMayMatch);
}

}  // namespace
}  // namespace mv::logprocessors
