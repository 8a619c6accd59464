/*
 * Drives the framer through chunks, idle calls, flushes and clock moves, and compares the records
 * that come out. Most cases are rows of scenarios run by one parameterized test, in pattern mode
 * and in auto mode with a regex in place of the timestamp scanner. Each scenario has its own
 * framer and fake clock, so a step depends on the steps before it but not on other scenarios. The
 * separate tests look at the held buffer, failed construction, odd scanner offsets and the real
 * scanner, and check that the records do not depend on where the chunks are cut.
 */
#include "pkg/line/buffered_separator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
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
  // Each match moves `input` past itself, which ends the loop once no timestamp is left in the
  // rest.
  while (RE2::FindAndConsume(&input, re, &m)) {
    dateparse::TimestampLex lex;
    // `m` points into `text` itself, so the difference counts from the start of the whole text,
    // not of what is left in `input`. For "x\n2021-01-01 00:00:01 a" this gives Ts 2 and Te 21,
    // one past the last digit.
    lex.Ts = m.data() - text.data();
    lex.Te = lex.Ts + static_cast<int64_t>(m.size());
    lex.Match = std::string(m);
    out.push_back(lex);
  }
  return out;
}

// One step of a scenario: move the clock, hand a chunk (or flush), expect records.
struct Step {
  // Applied before the call of the same step, so that call already sees the later time.
  milliseconds advance{0};
  std::string chunk;
  Records want;
  // When set, the step calls Flush and `chunk` is not used.
  bool flush = false;
};

struct Scenario {
  std::string name;
  bool is_auto;
  std::string pattern;
  std::vector<Step> steps;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the struct's
// raw bytes.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class BufferedTest : public testing::TestWithParam<Scenario> {};

TEST_P(BufferedTest, Frames) {
  const auto& sc = GetParam();
  base::FakeClock clock;
  auto sep =
      newBufferedSeparator(sc.pattern, kFlushInterval, kMaxLine, sc.is_auto, {&clock, FakeFinder});
  // Stops here on a failed construction, since the steps dereference the framer.
  ASSERT_TRUE(sep) << sep.error().message();
  for (size_t i = 0; i < sc.steps.size(); ++i) {
    const Step& st = sc.steps[i];
    clock.Advance(st.advance);
    Records got = st.flush ? (*sep)->Flush() : (*sep)->Process(st.chunk);
    EXPECT_EQ(got, st.want) << "step " << i;
  }
}

// Makes `n` lines that neither the year pattern nor FakeFinder takes for a start. They are
// numbered from 0, so a cut in the wrong place shows in the comparison.
std::string Continuations(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += " at " + std::to_string(i) + "\n";
  return s;
}

// Record openings for auto mode, without a newline so that a scenario can put two on one line.
const std::string kA = "2021-01-01 00:00:01 a";
const std::string kB = "2021-01-01 00:00:02 b";
const std::string kC = "2021-01-01 00:00:03 c";

// The timeout row shows that the age must exceed the interval: a record held at 0 ms stays at 500
// ms and goes at 501. In the cap row, the start, 98 continuations and a white-space line make 100,
// so the record leaves within the same call. The empty line that follows is skipped, and " at 98"
// opens a piece that the next start releases. With "a|b" the line "xb" opens nothing, as both
// alternatives are tied to the line start.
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
        // A record reaching 100 lines (a blank one counts too) is complete; its next line opens
        // the next record of at most 100 lines.
        Scenario{"cap_reached_cuts_the_record",
                 false,
                 "\\d{4}-",
                 {{{},
                   "2021-01-01 a\n" + Continuations(98) + "   \n",
                   {"2021-01-01 a\n" + Continuations(98) + "   \n"}},
                  {{}, "\n at 98\n", {}},
                  {{}, " at 99\n2021-01-02 b\n", {" at 98\n at 99\n"}},
                  {{}, "", {"2021-01-02 b\n"}, true}}},
        Scenario{"flush_hands_out_held_record",
                 false,
                 "\\d{4}-",
                 {{{}, "2021-01-01 a\nat x", {}},
                  {{}, "", {"2021-01-01 a\nat x\n"}, true},
                  {{}, "", {}, true}}}),
    [](const auto& info) { return info.param.name; });

// The pattern is empty because starts come from the finder here. Two timestamps on one line lead
// back to the same line start, so only one record opens. In the cap row, the start and 100
// continuations make 101 lines: the first 100 leave at once, " at 99" is held as the next piece
// until the flush, and a second flush has nothing to give.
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
        Scenario{"cap_reached_cuts_the_record",
                 true,
                 "",
                 {{{}, kA + "\n" + Continuations(100), {kA + "\n" + Continuations(99)}},
                  {{}, "", {" at 99\n"}, true},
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
  // The idle call comes at 400 ms, the record at 800 and the last call at 1200. The record is then
  // 400 ms old and stays; counted from the idle call or from construction, its age would be 800 or
  // 1200 ms and it would be released.
  clock.Advance(milliseconds(400));
  EXPECT_TRUE((*sep)->Process("").empty());
  clock.Advance(milliseconds(400));
  EXPECT_TRUE((*sep)->Process("2021-01-01 a\n").empty());
  clock.Advance(milliseconds(400));
  EXPECT_TRUE((*sep)->Process("").empty());
  // In pattern mode the held text has no closing newline; that is added when the record is
  // released.
  EXPECT_EQ((*sep)->buffer(), "2021-01-01 a");
}

TEST(BufferedSeparatorTest, BadPatternFailsInBothModes) {
  for (bool is_auto : {false, true}) {
    EXPECT_FALSE(newBufferedSeparator("(", kFlushInterval, kMaxLine, is_auto)) << is_auto;
    // This text does not compile alone but would if simply wrapped in a group, as "(?:a)|(b)", so
    // it tells whether the pattern is checked as it was given.
    EXPECT_FALSE(newBufferedSeparator("a)|(b", kFlushInterval, kMaxLine, is_auto)) << is_auto;
  }
}

// A scanner that reports offsets out of order or past the text must not make the framer read
// outside the text or lose bytes.
TEST(BufferedSeparatorTest, ToleratesUnorderedFinds) {
  base::FakeClock clock;
  // The text "abc\ndef\n" has 8 bytes. Offset 4 gives a start at the second line. Offset 1 leads
  // back to 0, which is not after 4, and is ignored. Offset 18 is cut to 8, the end of the text,
  // where no line is left to open. So "abc" stands alone and "def" is held until the flush.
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

// A 151-line trace comes out as records of 100 and 51 lines whether it came in one chunk or in
// several.
TEST(BufferedSeparatorTest, LongRecordIsCutTheSameWhateverTheChunks) {
  std::vector<std::string> lines{"2021-01-01 00:00:01 Exception in thread main"};
  for (int i = 1; i < 151; ++i) lines.push_back("\tat com.example.Frame" + std::to_string(i));
  lines.push_back("2021-01-01 00:00:02 next");
  std::string first, second;
  for (int i = 0; i < 100; ++i) first += lines[i] + "\n";
  for (size_t i = 100; i < 151; ++i) second += lines[i] + "\n";
  const Records want{first, second, lines.back() + "\n"};
  for (bool is_auto : {false, true}) {
    // The cuts lie around the cap and around the end of the trace. At 100 the first chunk ends
    // just as the cap releases its record: nothing is held, yet the next chunk must go on with the
    // same trace instead of giving each line its own record. At 152 the second chunk is empty,
    // which makes it an idle call.
    for (size_t cut : {size_t{1}, size_t{50}, size_t{99}, size_t{100}, size_t{101}, size_t{150},
                       size_t{151}, size_t{152}}) {
      // Never advanced, so no record is released for its age and only the cuts differ between
      // runs.
      base::FakeClock clock;
      auto sep =
          newBufferedSeparator("\\d{4}-", kFlushInterval, kMaxLine, is_auto, {&clock, FakeFinder});
      ASSERT_TRUE(sep);
      std::string a, b;
      for (size_t i = 0; i < lines.size(); ++i) (i < cut ? a : b) += lines[i] + "\n";
      Records got = (*sep)->Process(a);
      for (auto& r : (*sep)->Process(b)) got.push_back(std::move(r));
      for (auto& r : (*sep)->Flush()) got.push_back(std::move(r));
      EXPECT_EQ(got, want) << "auto " << is_auto << " cut " << cut;
    }
  }
}

// Feeds `lines` in chunks of random numbers of whole lines, with idle calls in between, and
// flushes.
Records FrameInRandomChunks(Separator& sep, const std::vector<std::string>& lines, uint32_t seed,
                            size_t max_lines) {
  // A fixed seed lets a failing run be repeated from the seed in its message.
  std::mt19937 gen(seed);
  Records out;
  size_t i = 0;
  while (i < lines.size()) {
    size_t n = std::uniform_int_distribution<size_t>(1, max_lines)(gen);
    std::string chunk;
    for (size_t k = 0; k < n && i < lines.size(); ++k) chunk += lines[i++] + "\n";
    for (auto& r : sep.Process(chunk)) out.push_back(std::move(r));
    // About one chunk in four is followed by an idle call. It may fall right after a cut at the
    // cap, when nothing is held, and must not make the framer forget that the record goes on.
    if (gen() % 4 == 0) {
      for (auto& r : sep.Process("")) out.push_back(std::move(r));
    }
  }
  for (auto& r : sep.Flush()) out.push_back(std::move(r));
  return out;
}

// Records of starts, traces of any length (blank lines among them) and loose lines come out the
// same in random chunks as in one.
TEST(BufferedSeparatorTest, RandomChunksFrameAsOneChunk) {
  std::mt19937 gen(7);
  std::vector<std::string> lines{" loose before any start", ""};
  for (int r = 0; r < 60; ++r) {
    // The seconds run from 10 to 59 and start over, which keeps them at the two digits FakeFinder
    // looks for.
    lines.push_back("2021-01-01 00:00:" + std::to_string(10 + r % 50) + " record " +
                    std::to_string(r));
    // The lengths sit around the cap, counting the start line: 99 trace lines fill one record
    // exactly, 100 leave a piece of one line, and 250 give pieces of 100, 100 and 51. Blank lines
    // lower these counts in auto mode, where they are removed before counting.
    size_t trace = std::vector<size_t>{0, 1, 3, 99, 100, 101, 150, 250}[gen() % 8];
    for (size_t k = 0; k < trace; ++k) {
      lines.push_back(gen() % 17 == 0 ? "  " : "\tat frame " + std::to_string(k));
    }
  }
  for (bool is_auto : {false, true}) {
    // The framer keeps a pointer to the clock, so the clock is made by the caller and outlives it.
    auto make = [&](base::FakeClock& clock) {
      return std::move(*newBufferedSeparator("\\d{4}-", kFlushInterval, kMaxLine, is_auto,
                                             {&clock, FakeFinder}));
    };
    base::FakeClock clock;
    auto one = make(clock);
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    Records want = one->Process(all);
    for (auto& r : one->Flush()) want.push_back(std::move(r));
    for (uint32_t seed = 1; seed <= 20; ++seed) {
      auto sep = make(clock);
      // Odd seeds cut chunks of at most 7 lines, so long traces span many calls; even seeds allow
      // up to 300, so that one chunk can hold several records.
      ASSERT_EQ(FrameInRandomChunks(*sep, lines, seed, seed % 2 ? 7 : 300), want)
          << "auto " << is_auto << " seed " << seed;
    }
  }
}

}  // namespace
}  // namespace mv::line

namespace mv::line {
namespace {

// The same rules with the real timestamp scanner behind auto mode.
TEST(BufferedSeparatorTest, AutoModeWithTheTimestampScanner) {
  base::FakeClock clock;
  // The empty finder makes the framer fall back to dateparse::ParseAny.
  auto sep = newBufferedSeparator("", kFlushInterval, kMaxLine, true, {&clock, {}});
  ASSERT_TRUE(sep);
  const std::string chunk =
      "INFO 2021-01-04 20:15:09 start 2021-01-04 20:15:10\n"
      "  at x\n"
      "WARN [2021-01-04 20:15:11] next\n"
      "  at y\n";
  EXPECT_EQ((*sep)->Process(chunk),
            (Records{"INFO 2021-01-04 20:15:09 start 2021-01-04 20:15:10\n  at x\n"}));
  // The held text begins at "WARN", ahead of the bracketed timestamp, and keeps its last newline,
  // since lines carry their own in auto mode.
  EXPECT_EQ((*sep)->buffer(), "WARN [2021-01-04 20:15:11] next\n  at y\n");
  clock.Advance(milliseconds(501));
  EXPECT_EQ((*sep)->Process(""), (Records{"WARN [2021-01-04 20:15:11] next\n  at y\n"}));
}

}  // namespace
}  // namespace mv::line
