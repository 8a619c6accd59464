#include "base/strings.h"

#include <gtest/gtest.h>

namespace mv::base {
namespace {

TEST(StringsTest, TrimSpaceIsUnicodeAware) {
  struct {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xC2\xA0nbsp\xC2\xA0", "nbsp"},                // U+00A0
      {"\xE3\x80\x80wide\xE2\x80\x83", "wide"},        // U+3000, U+2003
      {"\xC2\x85next line\xE2\x80\xA8", "next line"},  // U+0085, U+2028
      {"\xE2\x80\x8Bzwsp", "\xE2\x80\x8Bzwsp"},        // U+200B is not white space
      {"caf\xC3\xA9 ", "caf\xC3\xA9"},
      {" \xFF ", "\xFF"},  // invalid bytes are kept
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(StringsTest, SplitKeepsEmptyPieces) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Split("", ","), V{""});
  EXPECT_EQ(Split("a", ","), V{"a"});
  EXPECT_EQ(Split("a,,b,", ","), (V{"a", "", "b", ""}));
  EXPECT_EQ(Split("a::b", "::"), (V{"a", "b"}));
  EXPECT_EQ(Split("a\xC3\xA9", ""), (V{"a", "\xC3\xA9"}));
  EXPECT_EQ(SplitAndTrim(" a , b ,, c ", ","), (V{"a", "b", "", "c"}));
  EXPECT_EQ(SplitAndTrim("", ","), V{""});
  EXPECT_EQ(Join({"a", "", "b"}, "|"), "a||b");
}

TEST(StringsTest, AsciiCase) {
  EXPECT_EQ(ToLower("DeBuG \xC3\x89"), "debug \xC3\x89");
  EXPECT_EQ(ToUpper("warn"), "WARN");
  EXPECT_TRUE(EqualFold("Info", "iNFO"));
  EXPECT_FALSE(EqualFold("info", "infos"));
  EXPECT_FALSE(EqualFold("[", "{"));  // not letters: no folding
  EXPECT_EQ(Trim("--x--", "-"), "x");
  EXPECT_EQ(Trim("---", "-"), "");
  EXPECT_EQ(TrimPrefix("pkg/log", "pkg/"), "log");
  EXPECT_EQ(TrimSuffix("a.cpp", ".h"), "a.cpp");
}

}  // namespace
}  // namespace mv::base
