#include "pkg/line/buffered_separator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "re2/re2.h"

namespace mv::line {
namespace {

using Records = std::vector<std::string>;
using std::chrono::milliseconds;

// Stands in for the timestamp scanner: finds yyyy-mm-dd hh:mm:ss stretches, left to right.
std::vector<dateparse::TimestampLex> FakeFinder(std::string_view text) {
  static const RE2 re("(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d)");
  std::vector<dateparse::TimestampLex> out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece m;
  while (RE2::FindAndConsume(&input, re, &m)) {
    dateparse::TimestampLex lex;
    lex.Ts = m.data() - text.data();
    lex.Te = lex.Ts + static_cast<int64_t>(m.size());
    lex.Match = std::string(m);
    out.push_back(lex);
  }
  return out;
}

// One step of a scenario: move the clock, hand a chunk (or flush), expect records.
struct Step {
  milliseconds advance{0};
  std::string chunk;
  Records want;
  bool flush = false;
};

struct Scenario {
  std::string name;
  bool is_auto;
  std::string pattern;
  std::vector<Step> steps;
};

class BufferedTest : public testing::TestWithParam<Scenario> {};

TEST_P(BufferedTest, Frames) {
  const auto& sc = GetParam();
  base::FakeClock clock;
  auto sep =
      newBufferedSeparator(sc.pattern, kFlushInterval, kMaxLine, sc.is_auto, {&clock, FakeFinder});
  ASSERT_TRUE(sep) << sep.error().message();
  for (size_t i = 0; i < sc.steps.size(); ++i) {
    const Step& st = sc.steps[i];
    clock.Advance(st.advance);
    Records got = st.flush ? (*sep)->Flush() : (*sep)->Process(st.chunk);
    EXPECT_EQ(got, st.want) << "step " << i;
  }
}

std::string Continuations(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += " at " + std::to_string(i) + "\n";
  return s;
}

Records ContinuationRecords(int n) {
  Records r;
  for (int i = 0; i < n; ++i) r.push_back(" at " + std::to_string(i) + "\n");
  return r;
}

const std::string kA = "2021-01-01 00:00:01 a";
const std::string kB = "2021-01-01 00:00:02 b";
const std::string kC = "2021-01-01 00:00:03 c";

INSTANTIATE_TEST_SUITE_P(
    Pattern, BufferedTest,
    testing::Values(
        Scenario{"holds_last_record_until_timeout",
                 false,
                 "\\d{4}-",
                 {{{}, "2021-01-01 a\nat x\n2021-01-01 b\nat y\n", {"2021-01-01 a\nat x\n"}},
                  {milliseconds(500), "", {}},
                  {milliseconds(1), "", {"2021-01-01 b\nat y\n"}},
                  {milliseconds(1000), "", {}}}},
        Scenario{"held_record_takes_next_chunk_continuations",
                 false,
                 "\\d{4}-",
                 {{{}, "2021-01-01 a\nat x\n", {}},
                  {milliseconds(100),
                   "at y\nat z\n2021-01-02 c\n",
                   {"2021-01-01 a\nat x\nat y\nat z\n"}},
                  {{}, "2021-01-03 d\n", {"2021-01-02 c\n"}}}},
        Scenario{
            "held_record_then_chunk_opening_with_start",
            false,
            "\\d{4}-",
            {{{}, "2021-01-01 a\n", {}},
             {{}, "2021-01-02 b\nat\n2021-01-03 c\n", {"2021-01-01 a\n", "2021-01-02 b\nat\n"}}}},
        Scenario{"lines_before_first_start_are_records",
                 false,
                 "\\d{4}-",
                 {{{}, "x\n\ny\n2021-01-01 a\n", {"x\n", "y\n"}}}},
        Scenario{"no_start_nothing_held", false, "\\d{4}-", {{{}, "x\n \ny", {"x\n", "y\n"}}}},
        // The age counts from when the record began to be held, not from its last line.
        Scenario{"age_counts_from_hold",
                 false,
                 "\\d{4}-",
                 {{{}, "2021-01-01 a\n", {}},
                  {milliseconds(300), "at 1\n", {}},
                  {milliseconds(300), "at 2\n", {"2021-01-01 a\nat 1\nat 2\n"}}}},
        Scenario{"white_space_line_stays_inside",
                 false,
                 "\\d{4}-",
                 {{{}, "2021-01-01 a\n   \nat x\n2021-01-02 b\n", {"2021-01-01 a\n   \nat x\n"}}}},
        Scenario{"alternation_anchored", false, "a|b", {{{}, "a1\nxb\nb2\n", {"a1\nxb\n"}}}},
        // 100 lines are held; the 101st (a blank one counts too) releases them line by line,
        // the blank dropped.
        Scenario{"cap_passed_lines_come_out_one_by_one",
                 false,
                 "\\d{4}-",
                 {{{}, "2021-01-01 a\n" + Continuations(98) + "   \n", {}},
                  {{},
                   "\n at 98\n",
                   [] {
                     Records r{"2021-01-01 a\n"};
                     for (auto& l : ContinuationRecords(99)) r.push_back(l);
                     return r;
                   }()},
                  {{}, "", {}, true}}},
        Scenario{"flush_hands_out_held_record",
                 false,
                 "\\d{4}-",
                 {{{}, "2021-01-01 a\nat x", {}},
                  {{}, "", {"2021-01-01 a\nat x\n"}, true},
                  {{}, "", {}, true}}}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Auto, BufferedTest,
    testing::Values(
        Scenario{"two_timestamps_on_one_line_open_one_record",
                 true,
                 "",
                 {{{}, kA + " " + kB + "\n at x\n" + kC + "\n", {kA + " " + kB + "\n at x\n"}},
                  {milliseconds(501), "", {kC + "\n"}}}},
        // What stands before a timestamp on its line stays with the record it opens.
        Scenario{"prefix_before_timestamp_stays_with_its_line",
                 true,
                 "",
                 {{{},
                   "INFO " + kA + "\nINFO " + kB + "\nINFO " + kC + "\n",
                   {"INFO " + kA + "\n", "INFO " + kB + "\n"}},
                  {{}, "", {"INFO " + kC + "\n"}, true}}},
        Scenario{"lines_before_first_timestamp_are_records",
                 true,
                 "",
                 {{{}, "x\n\ny\n" + kA + "\n", {"x\n", "y\n"}}}},
        Scenario{"no_timestamp_joins_held_record",
                 true,
                 "",
                 {{{}, kA + "\n", {}},
                  {{}, " at x\n\n at y\n", {}},
                  {{}, kB + "\n", {kA + "\n at x\n at y\n"}}}},
        Scenario{"no_timestamp_nothing_held", true, "", {{{}, "x\n \t\ny\n", {"x\n", "y\n"}}}},
        // Blank lines go before the scan, so they never reach a record.
        Scenario{"blank_line_removed",
                 true,
                 "",
                 {{{}, kA + "\n   \n at x\n" + kB + "\n", {kA + "\n at x\n"}}}},
        Scenario{
            "held_record_takes_lines_before_timestamp",
            true,
            "",
            {{{}, kA + "\n", {}},
             {{}, " at x\n" + kB + "\n at y\n" + kC + "\n", {kA + "\n at x\n", kB + "\n at y\n"}}}},
        Scenario{"cap_passed_comes_out_whole",
                 true,
                 "",
                 {{{}, kA + "\n" + Continuations(100), {kA + "\n" + Continuations(100)}},
                  {{}, "", {}, true}}},
        Scenario{
            "timeout_then_idle",
            true,
            "",
            {{{}, kA + "\n", {}}, {milliseconds(499), "", {}}, {milliseconds(2), "", {kA + "\n"}}}},
        Scenario{"flush_hands_out_held_record",
                 true,
                 "",
                 {{{}, kA + "\n at x\n", {}}, {{}, "", {kA + "\n at x\n"}, true}}}),
    [](const auto& info) { return info.param.name; });

TEST(BufferedSeparatorTest, IdleCallWithNothingHeldRestartsTheAge) {
  base::FakeClock clock;
  auto sep = newBufferedSeparator("\\d{4}-", kFlushInterval, kMaxLine, false, {&clock, {}});
  ASSERT_TRUE(sep);
  clock.Advance(milliseconds(400));
  EXPECT_TRUE((*sep)->Process("").empty());
  clock.Advance(milliseconds(400));
  EXPECT_TRUE((*sep)->Process("2021-01-01 a\n").empty());
  clock.Advance(milliseconds(400));
  EXPECT_TRUE((*sep)->Process("").empty());
  EXPECT_EQ((*sep)->buffer(), "2021-01-01 a");
}

TEST(BufferedSeparatorTest, BadPatternFailsInBothModes) {
  for (bool is_auto : {false, true}) {
    EXPECT_FALSE(newBufferedSeparator("(", kFlushInterval, kMaxLine, is_auto)) << is_auto;
    EXPECT_FALSE(newBufferedSeparator("a)|(b", kFlushInterval, kMaxLine, is_auto)) << is_auto;
  }
}

// A scanner that reports offsets out of order or past the text must not make the framer read
// outside the text or lose bytes.
TEST(BufferedSeparatorTest, ToleratesUnorderedFinds) {
  base::FakeClock clock;
  auto finder = [](std::string_view text) {
    std::vector<dateparse::TimestampLex> out(3);
    out[0].Ts = 4;
    out[1].Ts = 1;
    out[2].Ts = static_cast<int64_t>(text.size()) + 10;
    return out;
  };
  auto sep = newBufferedSeparator("", kFlushInterval, kMaxLine, true, {&clock, finder});
  ASSERT_TRUE(sep);
  Records got = (*sep)->Process("abc\ndef\n");
  Records rest = (*sep)->Flush();
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, (Records{"abc\n", "def\n"}));
}

}  // namespace
}  // namespace mv::line

namespace mv::line {
namespace {

// The same rules with the real timestamp scanner behind auto mode.
TEST(BufferedSeparatorTest, AutoModeWithTheTimestampScanner) {
  base::FakeClock clock;
  auto sep = newBufferedSeparator("", kFlushInterval, kMaxLine, true, {&clock, {}});
  ASSERT_TRUE(sep);
  const std::string chunk =
      "INFO 2021-01-04 20:15:09 start 2021-01-04 20:15:10\n"
      "  at x\n"
      "WARN [2021-01-04 20:15:11] next\n"
      "  at y\n";
  EXPECT_EQ((*sep)->Process(chunk),
            (Records{"INFO 2021-01-04 20:15:09 start 2021-01-04 20:15:10\n  at x\n"}));
  EXPECT_EQ((*sep)->buffer(), "WARN [2021-01-04 20:15:11] next\n  at y\n");
  clock.Advance(milliseconds(501));
  EXPECT_EQ((*sep)->Process(""), (Records{"WARN [2021-01-04 20:15:11] next\n  at y\n"}));
}

}  // namespace
}  // namespace mv::line
