/*
 * Pins the step from a matched text to its record. The first suite feeds whole texts to
 * ParseFormat and compares names, values and offsets of the parts; the second calls storeMatches
 * with a given span and id and compares the fields of the record, above all how the fraction and
 * the monotonic reading are written into the layouts. Three single tests cover the unchanged
 * table, an unknown id and the printed form. The expected values in the tables are literals, apart
 * from the letter pattern, which is looked up in formatByID().
 */
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/regexext/dateparse/dateparse.h"
#include "pkg/regexext/dateparse/layouts.h"

namespace mv::dateparse {
namespace {

// An expected part; the offsets are half-open, so end - start is the length of val.
struct Part {
  std::string val;
  int64_t start;
  int64_t end;
};

struct FormatCase {
  std::string text;
  std::optional<Part> millisecond;
  std::optional<Part> timezone;
  std::optional<Part> monoclock;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FormatCase; without it a failing case would be shown as raw bytes.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ParseFormatTest : public testing::TestWithParam<FormatCase> {};

TEST_P(ParseFormatTest, RecordsParts) {
  const FormatCase& c = GetParam();
  std::map<std::string, ParsedFields> want;
  auto put = [&](const char* name, const std::optional<Part>& p) {
    if (p) want[name] = ParsedFields{p->val, p->start, p->end};
  };
  put("Millisecond", c.millisecond);
  put("Timezone", c.timezone);
  put("Monoclock", c.monoclock);
  std::map<std::string, ParsedFields> got = ParseFormat(c.text);
  // Equal sizes plus every wanted name present mean that the two maps have the same keys, so an
  // extra part fails the test as well.
  ASSERT_EQ(got.size(), want.size()) << testing::PrintToString(got);
  for (const auto& [name, f] : want) {
    // Must stop the test, since got[name] below would otherwise insert an empty entry.
    ASSERT_TRUE(got.count(name)) << name;
    EXPECT_EQ(got[name].val, f.val) << name;
    EXPECT_EQ(got[name].start, f.start) << name;
    EXPECT_EQ(got[name].end, f.end) << name;
    EXPECT_EQ(got[name].val, c.text.substr(f.start, f.end - f.start)) << name;
  }
}

const std::nullopt_t none = std::nullopt;

// In 2021-01-04 20:15:09.123 the date takes 10 bytes, the blank 1 and the clock 8, so the point is
// byte 19 and the digits are [20, 23). A text that breaks a field range before the fraction gives
// no part at all, while one that leaves the shapes after it, like 2021-01-04 20:15:09.12345+0100
// CET, keeps the fraction and loses the zone: an offset joined to the fraction needs a colon.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseFormatTest,
    testing::Values(
        FormatCase{"", none, none, none},
        // No shape begins with a month name.
        FormatCase{"Jan 04 2021 20:15:09.123", none, none, none},
        // Four-digit years from 1970 to 2099 only.
        FormatCase{"1969-01-04 20:15:09.123", none, none, none},
        FormatCase{"2100-01-04 20:15:09.123", none, none, none},
        FormatCase{"2019-01-04 20:15:09.123", Part{"123", 20, 23}, none, none},
        FormatCase{"1970-01-04 20:15:09.123", Part{"123", 20, 23}, none, none},
        FormatCase{"95-01-04 20:15:09,123", Part{"123", 18, 21}, none, none},
        // Field ranges.
        FormatCase{"2021-13-04 20:15:09.123", none, none, none},
        FormatCase{"2021-12-32 20:15:09.123", none, none, none},
        FormatCase{"2021-12-31 24:15:09.123", none, none, none},
        FormatCase{"2021-12-31 23:60:09.123", none, none, none},
        FormatCase{"2021-01-04 20:15:09.123", Part{"123", 20, 23}, none, none},
        // At most three digits, and no zone, after a bare time of day.
        FormatCase{"20:15:09,123456", Part{"123", 9, 12}, none, none},
        FormatCase{"20:15:09.123 UTC", Part{"123", 9, 12}, none, none},
        FormatCase{"2021-1-4 8:5:9,5", Part{"5", 15, 16}, none, none},
        FormatCase{"01/04/2021 08:15:09 PM:1234", Part{"123", 23, 26}, none, none},
        FormatCase{"01/04/2021 13:15:09 PM:123", none, none, none},
        FormatCase{"2021-01-04 20:15:09:123", none, none, none},
        FormatCase{"2021-01-04*20:15:09:123", Part{"123", 20, 23}, none, none},
        FormatCase{"04 Jan 2021 20:15:09 123", none, none, none},
        FormatCase{"04 Jan 2021 20:15:09*123", Part{"123", 21, 24}, none, none},
        // Zones: three or four letters after a fraction; "AM" is none, "AMT" is one.
        FormatCase{"2021-01-04 20:15:09.123 CEST", Part{"123", 20, 23}, Part{"CEST", 24, 28}, none},
        FormatCase{"2021-01-04 20:15:09.123 UTCXY", Part{"123", 20, 23}, Part{"UTCX", 24, 28},
                   none},
        FormatCase{"2021-01-04 20:15:09.123 AM", Part{"123", 20, 23}, none, none},
        FormatCase{"2021-01-04 20:15:09.123 AMT", Part{"123", 20, 23}, Part{"AMT", 24, 27}, none},
        FormatCase{"2021 Jan 04 20:15:09.123 UTCX", Part{"123", 21, 24}, Part{"UTC", 25, 28}, none},
        FormatCase{"2021 Jan 04 20:15:09. UTC", none, Part{"UTC", 22, 25}, none},
        FormatCase{"2021 Jan 04 20:15:09.1234 UTC", Part{"123", 21, 24}, none, none},
        FormatCase{"2021 jan 04 20:15:09.12*PST", Part{"12", 21, 23}, Part{"PST", 24, 27}, none},
        FormatCase{"2021-01-04 20:15:09.123-07:00 CEST", Part{"123", 20, 23}, Part{"CEST", 30, 34},
                   none},
        FormatCase{"2021-01-04 20:15:09.12345+0100 CET", Part{"12345", 20, 25}, none, none},
        // Monotonic clock readings.
        FormatCase{"2021-01-04 20:15:09.123456789 +0000 UTC m=+0.000123456",
                   Part{"123456789", 20, 29}, Part{"UTC", 36, 39}, Part{"m=+0.000123456", 40, 54}},
        FormatCase{"2021-01-04 20:15:09 +0000 UTC m=+0.000123456", none, Part{"UTC", 26, 29},
                   Part{"m=+0.000123456", 30, 44}},
        FormatCase{"2021-01-04 20:15:09 +0000 UTC m=-.5", none, Part{"UTC", 26, 29},
                   Part{"m=-.5", 30, 35}},
        FormatCase{"2021-01-04 20:15:09 +0000 UTC m=+5.", none, Part{"UTC", 26, 29},
                   Part{"m=+5.", 30, 35}}));

// One call of storeMatches and its expected record. text is the whole input and [ts, te) the find
// in it; a negative te stands for the end of text.
struct RecordCase {
  std::string id;
  std::string text;
  int64_t ts;
  int64_t te;
  std::string match;
  std::vector<std::string> layouts;
  bool expecting_zone;
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.id << " \"" << c.text << '"'; }

class StoreMatchesTest : public testing::TestWithParam<RecordCase> {};

TEST_P(StoreMatchesTest, AdaptsLayoutsToTheMatch) {
  const RecordCase& c = GetParam();
  int64_t te = c.te < 0 ? static_cast<int64_t>(c.text.size()) : c.te;
  // The id is passed in rather than found by a scan, so a case can pair an id with a text the
  // scanner would not give it, as with the year 1969.
  TimestampLex lex = storeMatches(c.ts, te, c.text, c.id);
  EXPECT_EQ(lex.Ts, c.ts);
  EXPECT_EQ(lex.Te, te);
  EXPECT_EQ(lex.Match, c.match);
  EXPECT_EQ(lex.matchIndex, c.id);
  // Compared with the table itself: the letter pattern is not adapted to the match, unlike the
  // layouts.
  EXPECT_EQ(lex.matchFormat, formatByID().at(c.id));
  EXPECT_EQ(lex.MatchLayouts, c.layouts);
  EXPECT_EQ(lex.IsExpectingTimeZone, c.expecting_zone);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoreMatchesTest,
    testing::Values(
        RecordCase{"21",
                   "x 2021-01-04 20:15:09.123 y",
                   2,
                   25,
                   "2021-01-04 20:15:09..123",
                   {"2006-1-2 15:4:5..000"},
                   true},
        RecordCase{"16",
                   "2021-01-04 20:15:09,123456",
                   0,
                   -1,
                   "2021-01-04 20:15:09,.123456",
                   {"2006-1-2 15:4:5,.000000"},
                   true},
        RecordCase{"131",
                   "2021-01-04 20:15:09.123 UTC",
                   0,
                   -1,
                   "2021-01-04 20:15:09..123 UTC",
                   {"2006-1-2 15:4:5..000 MST"},
                   false},
        RecordCase{"137",
                   "2021-01-04 20:15:09.123 -07:00 CEST",
                   0,
                   -1,
                   "2021-01-04 20:15:09..123 -07:00 CEST",
                   {"2006-1-2 15:4:5..000 -07:00 MST"},
                   true},
        RecordCase{"129",
                   "2021-01-04 20:15:09.123456789 +0000 UTC m=+0.000123456",
                   0,
                   -1,
                   "2021-01-04 20:15:09..123456789 +0000 UTC m=+0.000123456",
                   {"2006-1-2 15:4:5..000000000 -0700 MST m=+0.000123456"},
                   true},
        RecordCase{"128",
                   "2021-01-04 20:15:09 +0000 UTC m=+0.000123456",
                   0,
                   -1,
                   "2021-01-04 20:15:09 +0000 UTC m=+0.000123456",
                   {"2006-1-2 15:4:5 -0700 MST m=+0.000123456"},
                   true},
        RecordCase{"12",
                   "2021-01-04T20:15:09.123Z",
                   0,
                   -1,
                   "2021-01-04T20:15:09..123Z",
                   {"2006-1-2'T'15:4:5..000'-0700'", "2006-1-2'T'15:4:5..000Z"},
                   true},
        RecordCase{"51",
                   "01/04/2021 08:15:09 PM:123",
                   0,
                   -1,
                   "01/04/2021 08:15:09 PM:.123",
                   {"1/2/2006 3:4:5 PM:.000", "1/2/2006 3:4:5 pm:.000"},
                   true},
        RecordCase{"41", "20:15:09,1234", 0, -1, "20:15:09,.1234", {"15:4:5,.000"}, true},
        RecordCase{"2",
                   "2021 Jan 04 20:15:09. UTC",
                   0,
                   -1,
                   "2021 Jan 04 20:15:09. UTC",
                   {"2006 Jan 2 15:4:5.SSS MST"},
                   false},
        // A year the parser does not take leaves the record as the table has it.
        RecordCase{"21",
                   "1969-01-04 20:15:09.123",
                   0,
                   -1,
                   "1969-01-04 20:15:09.123",
                   {"2006-1-2 15:4:5.SSS"},
                   false},
        RecordCase{"21",
                   "2019-01-04 20:15:09.123",
                   0,
                   -1,
                   "2019-01-04 20:15:09..123",
                   {"2006-1-2 15:4:5..000"},
                   true},
        RecordCase{"114", "2021-01-04 20:15", 0, -1, "2021-01-04 20:15", {"2006-1-2 15:4"}, false},
        RecordCase{"21", "", 0, 0, "", {"2006-1-2 15:4:5.SSS"}, false}));

TEST(StoreMatchesTest, LeavesTheTableUnchanged) {
  // A copy, not a reference, so that a change to the table would show.
  std::vector<std::string> before = layoutsByID().at("12");
  TimestampLex lex = storeMatches(0, 24, "2021-01-04T20:15:09.123Z", "12");
  // Id 12 has SSS in both of its layouts; were it replaced in the shared table, the next match of
  // id 12 would find nothing to replace and would carry the zeros of this one.
  EXPECT_NE(lex.MatchLayouts, before);
  EXPECT_EQ(layoutsByID().at("12"), before);
}

// 999 is no key of the table: the call must still return the span [1, 3), with the pattern and
// layouts left empty, instead of throwing.
TEST(StoreMatchesTest, UnknownIdGivesABareRecord) {
  TimestampLex lex = storeMatches(1, 3, "abcd", "999");
  EXPECT_EQ(lex.Match, "bc");
  EXPECT_EQ(lex.matchFormat, "");
  EXPECT_TRUE(lex.MatchLayouts.empty());
  EXPECT_FALSE(lex.IsExpectingTimeZone);
}

TEST(TimestampLexTest, StringNamesEveryField) {
  TimestampLex lex = storeMatches(0, 16, "2021-01-04 20:15", "114");
  EXPECT_EQ(lex.String(),
            "{Ts:0 Te:16 Match:2021-01-04 20:15 matchIndex:114 matchFormat:yyyy-MM-dd HH:mm "
            "MatchLayouts:[2006-1-2 15:4] IsExpectingTimeZone:false}");
}

}  // namespace
}  // namespace mv::dateparse
