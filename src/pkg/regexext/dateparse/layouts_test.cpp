/*
 * Checks the layout tables and the splitting of letter patterns into groups. The first test pins
 * the full set of ids and the number of layouts for each, the second compares chosen entries with
 * literal text, and the last two cover SplitLetterPattern and the building of a shape for every
 * scanner id. A change to the table that adds or removes an id has to be matched by the counts
 * here.
 */
#include "pkg/regexext/dateparse/layouts.h"

#include <set>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/regexext/dateparse/shapes.h"

namespace mv::dateparse {
namespace {

TEST(LayoutsTest, EveryKeyIsInBothMapsWithItsNumberOfLayouts) {
  std::set<std::string> keys;
  for (int i = 1; i <= 152; ++i) keys.insert(std::to_string(i));
  for (const char* named :
       {"10_DIGIT_EPOCH", "10_DIGIT_EPOCH_WITH_BRACKET", "10_DIGIT_EPOCH_WITH_BRACKET_REST",
        "13_DIGIT_EPOCH", "13_DIGIT_EPOCH_WITH_DOT", "16_DIGIT_EPOCH", "16_DIGIT_EPOCH_WITH_DOT",
        "19_DIGIT_EPOCH", "19_DIGIT_EPOCH_WITH_DOT", "JSON_FIFTH_FIELD_EPOCH",
        "JSON_TIMESTAMP_EPOCH"}) {
    keys.insert(named);
  }
  // 152 numbers and 11 names make 163. Checking this first means that equal map sizes plus a hit
  // for every key prove the maps hold exactly these ids.
  ASSERT_EQ(keys.size(), 163u);
  EXPECT_EQ(formatByID().size(), 163u);
  EXPECT_EQ(layoutsByID().size(), 163u);
  const std::set<std::string> two = {"5",   "12",  "13",  "25",  "51",  "52",  "57",  "61",
                                     "68",  "69",  "71",  "73",  "74",  "101", "102", "107",
                                     "108", "116", "117", "144", "145", "146"};
  for (const std::string& key : keys) {
    ASSERT_TRUE(formatByID().count(key)) << key;
    ASSERT_TRUE(layoutsByID().count(key)) << key;
    // 78 has one layout for each of the endings th, nd, st and rd, as the spot checks below show.
    size_t want = (key == "78" || key == "79") ? 4 : two.count(key) ? 2 : 1;
    EXPECT_EQ(layoutsByID().at(key).size(), want) << key;
  }
}

TEST(LayoutsTest, SpotChecksOfTheTranscription) {
  EXPECT_EQ(formatByID().at("54"), "MMM dd, 'yy");
  EXPECT_EQ(layoutsByID().at("54"), std::vector<std::string>{"Jan 2, '06"});
  EXPECT_EQ(formatByID().at("JSON_TIMESTAMP_EPOCH"), "\"timestamp\":\"123456789013\"");
  // 11 bytes for the quoted key, 1 for the colon and 14 for the twelve quoted digits.
  EXPECT_EQ(formatByID().at("JSON_TIMESTAMP_EPOCH").size(), 26u);
  EXPECT_EQ(layoutsByID().at("10_DIGIT_EPOCH"), std::vector<std::string>{"1234567890"});
  EXPECT_EQ(layoutsByID().at("78"),
            (std::vector<std::string>{"January 2th, 2006", "January 2nd, 2006", "January 2st, 2006",
                                      "January 2rd, 2006"}));
  EXPECT_EQ(layoutsByID().at("12"),
            (std::vector<std::string>{"2006-1-2'T'15:4:5.SSS'-0700'", "2006-1-2'T'15:4:5.SSSZ"}));
  // Same layout, different letter patterns.
  EXPECT_EQ(layoutsByID().at("64"), layoutsByID().at("65"));
  EXPECT_EQ(layoutsByID().at("66"), layoutsByID().at("67"));
  EXPECT_NE(formatByID().at("64"), formatByID().at("65"));
  EXPECT_NE(formatByID().at("66"), formatByID().at("67"));
  // Distinct ids with the same pattern and layouts.
  for (auto [a, b] : {std::pair{"13", "146"}, {"16", "118"}, {"21", "115"}}) {
    EXPECT_EQ(formatByID().at(a), formatByID().at(b));
    EXPECT_EQ(layoutsByID().at(a), layoutsByID().at(b));
  }
}

TEST(LetterPatternTest, SplitsLongestGroupFirst) {
  struct Case {
    const char* pattern;
    std::vector<std::string> groups;
  };
  // A shorter group must not win over a longer one that starts alike: zzzzZZZZ is zzzz and ZZZZ,
  // not zzz and a stray z. A byte that begins no group stands alone, as the quote before yy does,
  // while the quotes of 'T' and 'Z' belong to their group.
  const Case cases[] = {
      {"ddd MMM dd HH:mm:ss zzzzZZZZ yyyy",
       {"ddd", " ", "MMM", " ", "dd", " ", "HH", ":", "mm", ":", "ss", " ", "zzzz", "ZZZZ", " ",
        "yyyy"}},
      {"ddd MMM dd HH:mm:ss zzzZZZZ yyyy",
       {"ddd", " ", "MMM", " ", "dd", " ", "HH", ":", "mm", ":", "ss", " ", "zzz", "ZZZZ", " ",
        "yyyy"}},
      {"MMMM ddTH_ND, yyyy", {"MMMM", " ", "dd", "TH_ND", ",", " ", "yyyy"}},
      {"yyyy-MM-ddTHH:mm'Z'", {"yyyy", "-", "MM", "-", "dd", "T", "HH", ":", "mm", "'Z'"}},
      {"yyyy-MM-dd'T'HH:mm:ss*SSSZZZZ",
       {"yyyy", "-", "MM", "-", "dd", "'T'", "HH", ":", "mm", ":", "ss", "*", "SSS", "ZZZZ"}},
      {"MMM dd, 'yy", {"MMM", " ", "dd", ",", " ", "'", "yy"}},
      {"yyMMdd HH:mm:ss", {"yy", "MM", "dd", " ", "HH", ":", "mm", ":", "ss"}},
      {"MMMM dd, yyyy at_at hh:mmAM_PM zzzZZZ",
       {"MMMM", " ", "dd", ",", " ", "yyyy", " ", "at_at", " ", "hh", ":", "mm", "AM_PM", " ",
        "zzz", "ZZZ"}},
      {"yyyy-MM-dd HH:mm:ss ZZZZ zzz m=",
       {"yyyy", "-", "MM", "-", "dd", " ", "HH", ":", "mm", ":", "ss", " ", "ZZZZ", " ", "zzz", " ",
        "m="}},
      {"yyyy-MM-dd HH:mm:ssZ:Z",
       {"yyyy", "-", "MM", "-", "dd", " ", "HH", ":", "mm", ":", "ss", "Z:Z"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::SplitLetterPattern(c.pattern), c.groups) << c.pattern;
  }
}

TEST(LetterPatternTest, EveryScannerPatternUsesOnlyKnownGroups) {
  // ShapeOf aborts on a group it does not know; building every shape proves there is none.
  EXPECT_EQ(internal::ScannerIds().size(), 140u);
  for (const std::string& id : internal::ScannerIds()) {
    EXPECT_NE(internal::ShapeOf(id), nullptr) << id;
  }
}

}  // namespace
}  // namespace mv::dateparse
