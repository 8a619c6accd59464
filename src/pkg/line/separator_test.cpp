#include "pkg/line/separator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace mv::line {
namespace {

using Records = std::vector<std::string>;

TEST(NoOpTest, SplitsIntoNonBlankLinesEndedByOneNewline) {
  struct Case {
    std::string name;
    std::string chunk;
    Records want;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"only_newline", "\n", {}},
      {"blank_lines_dropped", "first\n\n   \nlast", {"first\n", "last\n"}},
      {"carriage_return_kept", "a\r\nb\r\n", {"a\r\n", "b\r\n"}},
      {"own_white_space_kept", "  x \t\n", {"  x \t\n"}},
      {"unicode_blank_dropped", "\xC2\xA0\xE3\x80\x80\x0B\x0C\nz\n", {"z\n"}},
      // A byte that is not white space (a lone continuation byte) keeps the line.
      {"invalid_utf8_kept", "\x80\n", {"\x80\n"}},
      {"nel_is_blank", "\xC2\x85\n", {}},
      // An overlong encoding of a blank is no blank.
      {"overlong_space_kept", "\xE0\x80\xA0\n", {"\xE0\x80\xA0\n"}},
  };
  NoOp noop;
  for (const auto& c : cases) {
    EXPECT_EQ(noop.Process(c.chunk), c.want) << c.name;
  }
}

TEST(NoOpTest, SharedInstanceIsOne) {
  EXPECT_EQ(SharedNoOp().get(), SharedNoOp().get());
  EXPECT_EQ(SharedNoOp()->Process("a\n"), Records{"a\n"});
}

struct RegexCase {
  std::string name;
  std::string pattern;
  std::vector<std::string> chunks;  // processed in order by one framer
  std::vector<Records> want;        // records of each chunk
};

void PrintTo(const RegexCase& c, std::ostream* os) { *os << c.name; }

class RegexTest : public testing::TestWithParam<RegexCase> {};

TEST_P(RegexTest, FramesChunks) {
  const auto& c = GetParam();
  auto re = NewRegex(c.pattern);
  ASSERT_TRUE(re) << re.error().message();
  ASSERT_EQ(c.chunks.size(), c.want.size());
  for (size_t i = 0; i < c.chunks.size(); ++i) {
    EXPECT_EQ((*re)->Process(c.chunks[i]), c.want[i]) << "chunk " << i;
  }
}

std::string Lines(const std::string& first, int continuation, const std::string& last = "") {
  std::string s = first + "\n";
  for (int i = 0; i < continuation; ++i) s += " at " + std::to_string(i) + "\n";
  return s + last;
}

std::string Joined(const std::string& first, int continuation) {
  std::string s = first;
  for (int i = 0; i < continuation; ++i) s += "\n at " + std::to_string(i);
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegexTest,
    testing::Values(
        RegexCase{"empty_chunk", "\\d{4}", {""}, {{}}},
        // Joined lines keep their line break; records carry none at the end.
        RegexCase{"joins_continuations",
                  "\\d{4}",
                  {"2021 a\nat x\nat y\n2021 b\n"},
                  {{"2021 a\nat x\nat y", "2021 b"}}},
        RegexCase{"empty_continuation_kept", "\\d{4}", {"2021 a\n\nat x\n"}, {{"2021 a\n\nat x"}}},
        // Nothing carries over: a chunk that opens with a continuation comes back as it is.
        RegexCase{"first_line_not_a_start",
                  "\\d{4}",
                  {"at x\n\n2021 b\nat y\n", "2021 c\nat z"},
                  {{"at x", "", "2021 b", "at y"}, {"2021 c\nat z"}}},
        RegexCase{"only_last_empty_piece_dropped", "\\d{4}", {"at x\n\n"}, {{"at x", ""}}},
        RegexCase{"carriage_return_kept", "\\d{4}", {"2021 a\r\nat\r\n"}, {{"2021 a\r\nat\r"}}},
        // The whole alternation is tied to the line start.
        RegexCase{"alternation_anchored", "a|b", {"a1\nxb\nb2\n"}, {{"a1\nxb", "b2"}}},
        RegexCase{"leading_caret_kept", "^E", {"E1\n E2\nE3\n"}, {{"E1\n E2", "E3"}}},
        RegexCase{"empty_pattern_every_line_starts", "", {"a\nb\n"}, {{"a", "b"}}},
        RegexCase{"record_of_the_cap_joined",
                  "\\d{4}",
                  {Lines("2021 a", 99, "2021 b\n")},
                  {{Joined("2021 a", 99), "2021 b"}}},
        // Past the cap a record is cut into records of at most 100 lines, and the framer goes on.
        RegexCase{"cap_passed_cuts_the_record",
                  "\\d{4}",
                  {Lines("2021 a", 101), "2021 c\nat z\n"},
                  {{Joined("2021 a", 99), " at 99\n at 100"}, {"2021 c\nat z"}}},
        RegexCase{"long_record_in_pieces", "\\d{4}", {Lines("2021 a", 249, "2021 b\n")}, {[] {
                    Records r{Joined("2021 a", 99)};
                    for (int p : {99, 199}) {
                      std::string piece = " at " + std::to_string(p);
                      for (int i = p + 1; i < std::min(p + 100, 249); ++i) {
                        piece += "\n at " + std::to_string(i);
                      }
                      r.push_back(piece);
                    }
                    r.push_back("2021 b");
                    return r;
                  }()}},
        // The run counter restarts at every start.
        RegexCase{"cap_counts_consecutive_only",
                  "\\d{4}",
                  {Lines("2021 a", 60, Lines("2021 b", 60))},
                  {{Joined("2021 a", 60), Joined("2021 b", 60)}}}),
    [](const auto& info) { return info.param.name; });

TEST(NewRegexTest, RejectsBadPatterns) {
  // "a)|(b" would compile once wrapped in the anchoring group; it must still be refused.
  for (const char* bad : {"(", "a)|(b", "[", "x{2,1}"}) {
    EXPECT_FALSE(NewRegex(bad)) << bad;
  }
}

TEST(FormatLinesTest, KeepsOrderAndBytes) {
  std::vector<std::string_view> pieces{"b", " ", "", "a\r", "\t\t"};
  EXPECT_EQ(formatLines(pieces), (Records{"b\n", "a\r\n"}));
}

}  // namespace
}  // namespace mv::line
