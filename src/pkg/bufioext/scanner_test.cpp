#include "pkg/bufioext/scanner.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pkg/bufioext/regex_split.h"

namespace mv::bufioext {
namespace {

struct ScanOutcome {
  std::vector<std::string> tokens;
  std::string error;  // empty when the scan ended with the input
};

ScanOutcome ScanAll(const std::string& data, SplitFunc split, size_t max_read,
                    size_t max_token = kMaxScanTokenSize) {
  Scanner sc(StringReader(data, max_read));
  sc.Split(std::move(split));
  sc.Buffer(16, max_token);
  ScanOutcome out;
  while (sc.Scan()) out.tokens.push_back(sc.Text());
  if (sc.Err()) out.error = sc.Err()->message();
  return out;
}

// Hands out the text in reads of random sizes from 1 to `max_read`, drawn from a seeded engine.
ReadFunc RandomReader(std::string data, size_t max_read, uint32_t seed) {
  auto rng = std::make_shared<std::mt19937>(seed);
  auto inner = StringReader(std::move(data), 1 << 30);
  return [rng, inner, max_read](char* buf, size_t n) -> base::Result<size_t> {
    size_t want = std::uniform_int_distribution<size_t>(1, max_read)(*rng);
    return inner(buf, std::min(n, want));
  };
}

ScanOutcome ScanWith(ReadFunc read, const SplitFunc& split, size_t max_token) {
  Scanner sc(std::move(read));
  sc.Split(split);
  sc.Buffer(16, max_token);
  ScanOutcome out;
  while (sc.Scan()) out.tokens.push_back(sc.Text());
  if (sc.Err()) out.error = sc.Err()->message();
  return out;
}

TEST(ScanLinesTest, CutsLinesWhateverTheReadSizes) {
  struct Case {
    std::string data;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {"a\nb\nc", {"a", "b", "c"}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"\n\nx", {"", "", "x"}},
      {"a\rb\n", {"a\rb"}},
      {"last\r", {"last"}},
  };
  for (const auto& c : cases) {
    for (size_t max_read : {1, 2, 3, 4096}) {
      auto got = ScanAll(c.data, ScanLines, max_read);
      EXPECT_EQ(got.tokens, c.want) << "data " << c.data << " read " << max_read;
      EXPECT_EQ(got.error, "");
    }
  }
}

TEST(ScannerTest, LineLongerThanTheLimitEndsWithTooLong) {
  std::string data = "short\n" + std::string(100, 'x') + "\nnever\n";
  auto got = ScanAll(data, ScanLines, 7, 64);
  EXPECT_EQ(got.tokens, std::vector<std::string>{"short"});
  EXPECT_EQ(got.error, kErrTooLong);

  // A line of exactly the limit, its newline included, still fits.
  std::string fits = std::string(63, 'y') + "\nz";
  got = ScanAll(fits, ScanLines, 5, 64);
  EXPECT_EQ(got.tokens, (std::vector<std::string>{std::string(63, 'y'), "z"}));
  EXPECT_EQ(got.error, "");
}

TEST(ScannerTest, SplitErrorsAndOverreachEndTheScan) {
  auto failing = [](std::string_view, bool) -> SplitResult {
    return {0, std::nullopt, base::Error("boom")};
  };
  EXPECT_EQ(ScanAll("abc", failing, 10).error, "boom");

  auto overreach = [](std::string_view data, bool) -> SplitResult {
    return {data.size() + 1, data, std::nullopt};
  };
  auto got = ScanAll("abc", overreach, 10);
  EXPECT_TRUE(got.tokens.empty());
  EXPECT_EQ(got.error, kErrNegativeAdvance);

  auto stuck = [](std::string_view, bool) -> SplitResult {
    return {0, std::string_view(), std::nullopt};
  };
  got = ScanAll("abc", stuck, 10);
  EXPECT_EQ(got.error, kErrNoProgress);
  EXPECT_EQ(got.tokens.size(), 100u);
}

TEST(ScannerTest, ReadErrorIsReported) {
  int calls = 0;
  Scanner sc([&calls](char* buf, size_t) -> base::Result<size_t> {
    if (calls++ == 0) {
      buf[0] = 'a';
      buf[1] = '\n';
      return 2;
    }
    return base::Fail("connection reset");
  });
  ASSERT_TRUE(sc.Scan());
  EXPECT_EQ(sc.Text(), "a");
  EXPECT_FALSE(sc.Scan());
  ASSERT_TRUE(sc.Err());
  EXPECT_EQ(sc.Err()->message(), "connection reset");
  EXPECT_FALSE(sc.Scan());
}

// A failed read ends the input: what the scanner holds goes to the split function as at the end
// of the input, then the error is reported.
TEST(ScannerTest, ReadErrorHandsTheHeldBytesOn) {
  auto failing_after = [](std::string data, size_t max_read) -> ReadFunc {
    auto inner = StringReader(std::move(data), max_read);
    return [inner](char* buf, size_t n) -> base::Result<size_t> {
      auto got = inner(buf, n);
      if (got && *got == 0) return base::Fail("connection reset by peer");
      return got;
    };
  };
  auto pattern = SplitLinesByRegexFunc("\\n\\d{4}-");
  ASSERT_TRUE(pattern);
  struct Case {
    std::string name;
    SplitFunc split;
    std::string data;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"pattern",
       *pattern,
       "2021-01-01 a\n at x\n2021-01-02 b\n at y\n",
       {"2021-01-01 a\n at x\n", "2021-01-02 b\n at y\n"}},
      {"lines", ScanLines, "a\nb", {"a", "b"}},
  };
  for (const auto& c : cases) {
    for (size_t max_read : {1, 5, 4096}) {
      Scanner sc(failing_after(c.data, max_read));
      sc.Split(c.split);
      std::vector<std::string> got;
      while (sc.Scan()) got.push_back(sc.Text());
      EXPECT_EQ(got, c.want) << c.name << " read " << max_read;
      ASSERT_TRUE(sc.Err()) << c.name;
      EXPECT_EQ(sc.Err()->message(), "connection reset by peer");
      EXPECT_FALSE(sc.Scan());
    }
  }
}

struct RegexCase {
  std::string name;
  std::string pattern;
  std::string data;
  std::vector<std::string> want;
};

void PrintTo(const RegexCase& c, std::ostream* os) { *os << c.name; }

class RegexSplitTest : public testing::TestWithParam<RegexCase> {};

TEST_P(RegexSplitTest, CutsTheSameAtEveryReadSize) {
  const auto& c = GetParam();
  auto split = SplitLinesByRegexFunc(c.pattern);
  ASSERT_TRUE(split) << split.error().message();
  for (size_t max_read : {1, 3, 4096}) {
    auto got = ScanAll(c.data, *split, max_read);
    EXPECT_EQ(got.tokens, c.want) << "read " << max_read;
    EXPECT_EQ(got.error, "");
    std::string joined;
    for (const auto& t : got.tokens) joined += t;
    EXPECT_EQ(joined, c.data) << "bytes lost or reordered, read " << max_read;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegexSplitTest,
    testing::Values(
        // Patterns that mark record ends keep the line break with the record before.
        RegexCase{"newline", "\\n", "a\nb\nc", {"a\n", "b\n", "c"}},
        RegexCase{"newline_blank_lines", "\\n", "\na\n\n", {"\n", "a\n", "\n"}},
        RegexCase{"newline_date",
                  "\\n\\d{4}-",
                  "2021-01-01 a\n at x\n2021-01-02 b\n at y\n",
                  {"2021-01-01 a\n at x\n", "2021-01-02 b\n at y\n"}},
        // Patterns that mark record starts cut right before each start.
        RegexCase{"start_date",
                  "\\d{4}-",
                  "2021-01-01 a\n at x\n2021-01-02 b\n",
                  {"2021-01-01 a\n at x\n", "2021-01-02 b\n"}},
        RegexCase{"start_after_leading_text",
                  "\\d{4}-",
                  "junk\n2021-01-01 a\n",
                  {"junk\n", "2021-01-01 a\n"}},
        // The match that opens a record is not searched again for a start inside it.
        RegexCase{"start_overlapping_self", "\\d+-", "2021-x\n2022-y\n", {"2021-x\n", "2022-y\n"}},
        RegexCase{"start_anchor_sees_context", "(?m)^E", "E1 E\nE2\n", {"E1 E\n", "E2\n"}},
        RegexCase{"never_matches_ends_as_one_record", "XYZ", "a\nb\n", {"a\nb\n"}},
        RegexCase{"empty_match_pattern", "$", "ab\ncd", {"ab\ncd"}},
        // A line ending at the front of the match stays with the record it ends.
        RegexCase{"crlf_date",
                  "\\r\\n\\d{4}-",
                  "2021-01-01 a\r\n at x\r\n2021-01-02 b\r\n",
                  {"2021-01-01 a\r\n at x\r\n", "2021-01-02 b\r\n"}},
        RegexCase{"optional_cr", "\\r?\\n", "a\r\nb\nc", {"a\r\n", "b\n", "c"}},
        // Matches that depend on what follows the bytes held wait for it.
        RegexCase{"word_boundary",
                  "\\nERROR\\b",
                  "ERROR a\nERRORS b\nERROR c\n",
                  {"ERROR a\nERRORS b\n", "ERROR c\n"}},
        RegexCase{"end_of_text", "x\\z", "axbx", {"axb", "x"}},
        RegexCase{"end_of_line", "(?m)c$", "abc\nc\n", {"ab", "c\n", "c\n"}},
        RegexCase{"empty_input", "\\n", "", {}}),
    [](const auto& info) { return info.param.name; });

// Patterns whose matches look at the bytes after them, and inputs built to put those bytes at
// read boundaries: the cut never depends on how the stream was read.
TEST(RegexSplitFuncTest, RandomReadSizesCutAsOneRead) {
  const char* const patterns[] = {
      "\\n",         "\\n\\d{4}-", "\\d{4}-",   "(?m)^\\S",   "\\nERROR\\b",
      "\\bERROR\\b", "\\b\\d+\\b", "$",         "\\z",        "(?m)$",
      "x*",          "\\s+",       "\\r\\n\\S", "\\r?\\n\\d", "\\n(?:INFO|WARN|ERROR)\\b"};
  const char* const words[] = {"ERROR", "ERRORS", "2021-", "2021-01-01", " ",    "\t",  "at",
                               "\n",    "\r\n",   "x",     "12",         "\n\n", "INFO"};
  std::mt19937 gen(20240301);
  std::vector<std::string> inputs = {"", "x", "ERROR", "\nERROR", std::string(700, 'x') + "\n"};
  for (int i = 0; i < 12; ++i) {
    std::string text;
    size_t n = std::uniform_int_distribution<size_t>(1, 400)(gen);
    for (size_t k = 0; k < n; ++k) text += words[gen() % std::size(words)];
    inputs.push_back(text);
  }
  for (const char* pattern : patterns) {
    auto split = SplitLinesByRegexFunc(pattern);
    ASSERT_TRUE(split) << pattern;
    for (size_t i = 0; i < inputs.size(); ++i) {
      const std::string& data = inputs[i];
      for (size_t max_token : {size_t{64}, kMaxScanTokenSize}) {
        const ScanOutcome want = ScanWith(StringReader(data, data.size() + 1), *split, max_token);
        ASSERT_EQ(want.error, "") << pattern;
        std::string joined;
        for (const auto& t : want.tokens) joined += t;
        ASSERT_EQ(joined, data) << pattern << " input " << i;
        for (uint32_t seed = 1; seed <= 6; ++seed) {
          const ScanOutcome got =
              ScanWith(RandomReader(data, seed % 2 ? 3 : 40, seed), *split, max_token);
          ASSERT_EQ(got.tokens, want.tokens)
              << pattern << " input " << i << " seed " << seed << " limit " << max_token;
          ASSERT_EQ(got.error, "");
        }
      }
    }
  }
}

TEST(RegexSplitFuncTest, DirectAnswers) {
  auto split = SplitLinesByRegexFunc("\\n");
  ASSERT_TRUE(split);
  // Input ended and nothing left: nothing consumed, no token.
  SplitResult r = (*split)("", true);
  EXPECT_EQ(r.advance, 0u);
  EXPECT_FALSE(r.token);
  // No cut yet before the end: ask for more.
  r = (*split)("abc", false);
  EXPECT_EQ(r.advance, 0u);
  EXPECT_FALSE(r.token);
  // A match at offset 0 that is a line break gives that line break alone.
  r = (*split)("\nabc", false);
  EXPECT_EQ(r.advance, 1u);
  EXPECT_EQ(r.token, "\n");

  auto start = SplitLinesByRegexFunc("\\d{4}-");
  ASSERT_TRUE(start);
  // A start at offset 0 with no further start is no cut before the end of the input.
  r = (*start)("2021-01-01 a\n", false);
  EXPECT_EQ(r.advance, 0u);
  EXPECT_FALSE(r.token);
}

// A record longer than the token limit is handed on in pieces of the limit, and the scan reads on.
TEST(RegexSplitFuncTest, RecordPastTheTokenLimitComesInPieces) {
  auto split = SplitLinesByRegexFunc("\\n\\d{4}-");
  ASSERT_TRUE(split);
  std::string data = "2021-a\n" + std::string(70000, 'x') + "\n2021-b\n2021-c\n";
  for (size_t max_read : {7, 4096, 100000}) {
    auto got = ScanAll(data, *split, max_read);
    EXPECT_EQ(got.error, "");
    ASSERT_EQ(got.tokens.size(), 4u) << max_read;
    EXPECT_EQ(got.tokens[0].size(), kMaxScanTokenSize);
    EXPECT_EQ(got.tokens[2], "2021-b\n");
    EXPECT_EQ(got.tokens[3], "2021-c\n");
    std::string joined;
    for (const auto& t : got.tokens) joined += t;
    EXPECT_EQ(joined, data);
  }
  // A cut that the limit leaves at the very end of the bytes held still counts.
  std::string edge = std::string(58, 'x') + "\n2021-" + "tail\n";
  auto got = ScanAll(edge, *split, 3, 64);
  EXPECT_EQ(got.tokens, (std::vector<std::string>{std::string(58, 'x') + "\n", "2021-tail\n"}));
  EXPECT_EQ(got.error, "");
  // The stock line splitter keeps its limit.
  EXPECT_EQ(ScanAll(std::string(100, 'x') + "\n", ScanLines, 9, 64).error, kErrTooLong);
}

// One function serves the scanners of all connections of a port at once.
TEST(RegexSplitFuncTest, SharedByConcurrentScanners) {
  auto split = SplitLinesByRegexFunc("\\n\\d{4}-");
  ASSERT_TRUE(split);
  std::string data;
  for (int i = 0; i < 2000; ++i) {
    data += "2021-01-01 line " + std::to_string(i) + "\n";
    if (i % 5 == 0) data += "\tat frame " + std::to_string(i) + "\n";
  }
  const ScanOutcome want = ScanAll(data, *split, 4096);
  ASSERT_EQ(want.tokens.size(), 2000u);
  std::vector<ScanOutcome> got(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] { got[t] = ScanAll(data, *split, 7 + t * 13); });
  }
  for (auto& th : threads) th.join();
  for (const auto& g : got) {
    EXPECT_EQ(g.tokens, want.tokens);
    EXPECT_EQ(g.error, "");
  }
}

TEST(RegexSplitFuncTest, BadPatternIsAnError) {
  for (const char* bad : {"(", "a)|(b", "[z-a]", "a**"}) {
    auto split = SplitLinesByRegexFunc(bad);
    EXPECT_FALSE(split) << bad;
    if (!split) {
      EXPECT_FALSE(split.error().message().empty());
    }
  }
}

}  // namespace
}  // namespace mv::bufioext
