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

TEST(StringsTest, DecodeRuneRejectsWhatIsNotShortestFormUtf8) {
  struct {
    std::string_view in;
    char32_t value;
    size_t size;
  } cases[] = {
      {"a", 'a', 1},
      {"\xC3\xA9x", 0xE9, 2},
      {"\xE2\x80\xA8", 0x2028, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\x80", 0xFFFD, 1},              // stray continuation byte
      {"\xC3", 0xFFFD, 1},              // truncated at the end of the text
      {"\xE2\x80", 0xFFFD, 1},          // truncated three-byte form
      {"\xC3x", 0xFFFD, 1},             // lead byte without its continuation
      {"\xC0\x80", 0xFFFD, 1},          // overlong NUL
      {"\xE0\x80\x80", 0xFFFD, 1},      // overlong three-byte form
      {"\xF0\x80\x80\x80", 0xFFFD, 1},  // overlong four-byte form
      {"\xED\xA0\x80", 0xFFFD, 1},      // surrogate U+D800
      {"\xF4\x90\x80\x80", 0xFFFD, 1},  // past U+10FFFF
      {"\xFF", 0xFFFD, 1},
  };
  for (const auto& c : cases) {
    Rune r = DecodeRune(c.in, 0);
    EXPECT_EQ(r.value, c.value) << c.in;
    EXPECT_EQ(r.size, c.size) << c.in;
  }
  // Decoding from an offset sees only the bytes that are there.
  EXPECT_EQ(DecodeRune(std::string_view("x\xE2\x80\x83", 3), 1).value, char32_t{0xFFFD});
  EXPECT_EQ(DecodeRune("x\xE2\x80\x83", 1).value, char32_t{0x2003});
}

TEST(StringsTest, SplitKeepsEmptyPieces) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Split("", ","), V{""});
  EXPECT_EQ(Split("a", ","), V{"a"});
  EXPECT_EQ(Split("a,,b,", ","), (V{"a", "", "b", ""}));
  EXPECT_EQ(Split("a::b", "::"), (V{"a", "b"}));
  EXPECT_EQ(Split("a\xC3\xA9", ""), (V{"a", "\xC3\xA9"}));
  // Bytes that are not a valid character come out one at a time.
  EXPECT_EQ(Split("\xED\xA0\x80", ""), (V{"\xED", "\xA0", "\x80"}));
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
