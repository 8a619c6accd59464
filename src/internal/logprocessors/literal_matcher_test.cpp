#include "internal/logprocessors/literal_matcher.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace mv::logprocessors {
namespace {

using Method = LiteralMatcher::Method;

// What a scan must find: each literal looked for at every place, byte by byte.
LiteralMatcher::Found Naive(const std::vector<std::string>& literals, std::string_view text,
                            bool fold) {
  auto lower = [&](char c) {
    return fold && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  LiteralMatcher::Found found;
  for (char c : text) found.ascii = found.ascii && static_cast<unsigned char>(c) < 0x80;
  for (size_t i = 0; i < literals.size() && i < LiteralMatcher::kMaxLiterals; ++i) {
    std::string l = literals[i];
    for (char& c : l) c = lower(c);
    for (size_t at = 0; at + l.size() <= text.size(); ++at) {
      size_t k = 0;
      while (k < l.size() && lower(text[at + k]) == l[k]) ++k;
      if (k == l.size()) {
        found.literals |= uint64_t{1} << i;
        break;
      }
    }
  }
  return found;
}

// The matchers of `literals`, one per method.
std::vector<LiteralMatcher> Matchers(const std::vector<std::string>& literals, bool fold) {
  std::vector<LiteralMatcher> matchers;
  for (Method method : {Method::kBest, Method::kBuckets, Method::kPortable}) {
    matchers.emplace_back(literals, fold, method);
  }
  return matchers;
}

void ExpectSame(const std::vector<LiteralMatcher>& matchers,
                const std::vector<std::string>& literals, std::string_view text, bool fold) {
  const LiteralMatcher::Found want = Naive(literals, text, fold);
  for (size_t method = 0; method < matchers.size(); ++method) {
    const LiteralMatcher::Found got = matchers[method].Scan(text);
    ASSERT_EQ(got.literals, want.literals) << "text \"" << text << "\" method " << method;
    ASSERT_EQ(got.ascii, want.ascii) << "text \"" << text << "\"";
  }
}

void ExpectSame(const std::vector<std::string>& literals, std::string_view text, bool fold) {
  ExpectSame(Matchers(literals, fold), literals, text, fold);
}

std::vector<std::string> Words(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("w" + std::to_string(i * 37) + "x");
  return out;
}

TEST(LiteralMatcherTest, FindsWhatTheNaiveScanFinds) {
  struct Case {
    std::vector<std::string> literals;
    bool fold;
    std::vector<std::string> texts;
  };
  const std::string long_line = std::string(5000, 'e') + "rror" + std::string(3000, 'r');
  const Case cases[] = {
      {{"error", "fail", "exception"},
       true,
       {"", "e", "er", "err", "error", "ERROR", "Fail", "FAILURE at start", "at the end: Exception",
        "err or fai l exceptio", "java.io.IOExCePtIoN thrown", long_line, long_line + "fail"}},
      // Overlapping literals and literals inside one another, all found at one place.
      {{"err", "error", "rror", "ror", "errors"},
       true,
       {"error", "ERRORS", "xerrorx", "ror", "rr", "errerrerror"}},
      // Bytes other than letters compare exactly: '{' is '[' with the case bit set, '@' is '`'.
      {{"[error]", "@home", "a-b"},
       true,
       {"x [Error] y", "x {error} y", "at @HOME", "at `home", "A-B", "A\rB", "a_b"}},
      // Without folding the case counts.
      {{"ERROR", "warn"}, false, {"ERROR", "error", "Warn", "warn", "xWARNwarn"}},
      // Bytes of 0x80 and above: the text is not ASCII; a literal holding them compares exactly.
      {{"caf\xC3\xA9", "kelvin"},
       true,
       {"caf\xC3\xA9 au lait", "CAF\xC3\x89",
        "\xE2\x84\xAA"
        "elvin",
        "\xFF\xFF kelvin \xFF", std::string(40, '\x80') + "KELVIN"}},
      // Short literals: the scan's fingerprint is as long as the shortest.
      {{"a", "bc", "xyz"}, true, {"", "A", "zzbCzz", "xy", "..xyz", std::string(33, 'q') + "a"}},
      // An empty literal is in every text.
      {{"", "abc"}, true, {"", "ab", "ABC"}},
      // More literals than buckets: several share one.
      {Words(20),
       true,
       {"w0x w37x W740X", "w703x", "w0 x", std::string(100, 'w') + "w370x" + std::string(7, 'x')}},
      {Words(64), true, {"w2331x", "w2368x w0x", "w2405x"}},
  };
  for (const auto& c : cases) {
    for (const auto& text : c.texts) ExpectSame(c.literals, text, c.fold);
  }
}

// Each literal at every place of texts of every length around the scan's blocks, the other
// places holding near misses (its first bytes right, the rest wrong, or its last byte wrong).
// The sets: a few literals of which the rare pair of bytes compared first is not at their start
// ("x" and "c" of "exception"), literals whose comparison word by word overlaps, spans them or
// leaves a middle (2 to 24 bytes), and sets of more literals or of a short one, which the scan of
// first bytes serves.
TEST(LiteralMatcherTest, FindsALiteralAtEveryPlace) {
  const std::vector<std::vector<std::string>> sets = {
      {"timeout", "x-y-z", "fa", "connection reset"},
      {"error", "fail", "exception"},
      {"ab", "q_z", "kelvin", "connection reset by peer"},
      {"quit", "12345678", "denied!", "socket closed"},
      {"error", "warn", "timeout", "denied", "refused", "exception"},
      {"e", "rror", "fail"},
  };
  for (const auto& literals : sets) {
    const std::vector<LiteralMatcher> matchers = Matchers(literals, true);
    for (size_t which = 0; which < literals.size(); ++which) {
      std::string literal = literals[which];
      literal[0] = static_cast<char>(std::toupper(literal[0]));
      const std::string head = literal.substr(0, std::min<size_t>(2, literal.size() - 1));
      for (size_t n = literal.size(); n <= 100; ++n) {
        for (size_t at = 0; at + literal.size() <= n; ++at) {
          std::string text(n, '.');
          if (!head.empty()) {
            for (size_t i = 0; i + head.size() < n; i += head.size() + 1) {
              text.replace(i, head.size(), head);
            }
          }
          text.replace(at, literal.size(), literal);
          ExpectSame(matchers, literals, text, true);
          std::string broken = text;
          broken[at + literal.size() - 1] = '#';
          ExpectSame(matchers, literals, broken, true);
          broken = text;
          broken[at] = '#';
          ExpectSame(matchers, literals, broken, true);
        }
      }
    }
  }
}

// Random literals over a small alphabet, so that they overlap and occur often, in texts of
// random lengths and case, now and then with a byte of 0x80 or above.
TEST(LiteralMatcherTest, AgreesWithTheNaiveScanOnRandomTexts) {
  std::mt19937 rng(7411);
  const std::string alphabet = "abcAB-e ";
  auto random_text = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    if (n > 0 && rng() % 8 == 0) s[rng() % n] = static_cast<char>(0x80 + rng() % 128);
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> literals;
    // Often few literals, which the pair scan serves, now and then a long one.
    const int count = 1 + static_cast<int>(rng() % 2 == 0 ? rng() % 4 : rng() % 12);
    for (int i = count; i > 0; --i) {
      std::string l = random_text(1 + (rng() % 8 == 0 ? rng() % 20 : rng() % 5));
      for (char& c : l) {
        if (static_cast<unsigned char>(c) >= 0x80) c = 'c';
      }
      literals.push_back(l);
    }
    const bool fold = rng() % 4 != 0;
    if (fold) {
      for (auto& l : literals) {
        for (char& c : l) c = static_cast<char>(std::tolower(c));
      }
    }
    for (int t = 0; t < 40; ++t) ExpectSame(literals, random_text(rng() % 90), fold);
  }
}

// A matcher told that one literal of some sets is enough reports of each set whether one of its
// literals occurs, only literals that occur, and whether the text is ASCII, by every method:
// over texts that hold a literal early, late, several of them, or none, around the blocks.
TEST(LiteralMatcherTest, StopsOnceEachSetHasALiteralAndStillTellsTheSets) {
  struct Case {
    std::vector<std::string> literals;
    std::vector<uint64_t> enough;
  };
  const Case cases[] = {
      {{"error", "fail", "exception"}, {0b111}},
      {{"error", "fail", "warn"}, {0b011, 0b100}},
      // Sets that overlap, and one that holds another (which alone decides).
      {{"error", "fail", "timeout", "refused"}, {0b0011, 0b0110, 0b1111}},
      // More literals than the pair scan takes: the scan of first bytes.
      {Words(12), {0x00f, 0xff0}},
      {{"a", "bc", "xyz"}, {0b111}},
  };
  std::mt19937 rng(7412);
  auto filler = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "..rr xc fl w1x Wa "[rng() % 18];
    return s;
  };
  for (const auto& c : cases) {
    std::vector<LiteralMatcher> matchers;
    for (Method method : {Method::kBest, Method::kBuckets, Method::kPortable}) {
      matchers.emplace_back(c.literals, true, method, c.enough);
      EXPECT_TRUE(matchers.back().stops_early());
    }
    for (int round = 0; round < 2000; ++round) {
      std::string text = filler(rng() % 150);
      for (int k = static_cast<int>(rng() % 4); k > 0; --k) {
        std::string l = c.literals[rng() % c.literals.size()];
        if (rng() % 2 == 0) l[0] = static_cast<char>(std::toupper(l[0]));
        text.insert(rng() % (text.size() + 1), l);
      }
      if (!text.empty() && rng() % 8 == 0) text[rng() % text.size()] = '\xE9';
      const LiteralMatcher::Found want = Naive(c.literals, text, true);
      for (size_t method = 0; method < matchers.size(); ++method) {
        const LiteralMatcher::Found got = matchers[method].Scan(text);
        SCOPED_TRACE("text \"" + text + "\" method " + std::to_string(method));
        ASSERT_EQ(got.ascii, want.ascii);
        ASSERT_EQ(got.literals & ~want.literals, 0u);
        for (uint64_t set : c.enough)
          ASSERT_EQ((got.literals & set) != 0, (want.literals & set) != 0);
      }
    }
  }
  // Without sets, or with one that holds no literal, every literal is reported.
  for (const std::vector<uint64_t>& enough : {std::vector<uint64_t>{}, {0b01, 0b100}}) {
    const LiteralMatcher m({"error", "fail"}, true, Method::kBest, enough);
    EXPECT_FALSE(m.stops_early());
    EXPECT_EQ(m.Scan(std::string(40, '.') + "fail error").literals, 0b11u);
  }
}

}  // namespace
}  // namespace mv::logprocessors
