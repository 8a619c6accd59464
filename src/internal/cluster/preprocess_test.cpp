/*
 * Pins the exact text that both masking variants give for a line, first where they must agree and
 * then where they are meant to differ. The scanners are also tested on their own, by token
 * positions and by running them stage by stage: the staged result must equal PreprocessV1Ragel,
 * which fuses the later stages into one pass. The last test does this on real log samples from
 * MV_LOGHUB_DIR and is skipped when the HDFS sample can't be opened.
 */
#include "internal/cluster/preprocess.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace mv::cluster {
namespace {

// One input with a separate expectation per variant, for lines on which the two outputs differ.
struct MaskCase {
  std::string text;
  std::string regex;    // PreprocessV1
  std::string scanner;  // PreprocessV1Ragel
};

TEST(PreprocessTest, BothVariantsMaskTheSameLines) {
  // Two digits in a run mask the whole run, so "id=42" becomes "*", while "[id=7]" loses only its
  // digit and ends as "id=*". The brackets, like other punctuation, turn into blanks after the
  // masking. "select from b where c" stays because "from" starts at 7, and a statement needs it at
  // 8 or later, with something between the two words. A Windows path runs over blanks up to "?" or
  // "*", which is why "now" disappears.
  const std::pair<std::string, std::string> cases[] = {
      {"took 12 ms", "took * ms"},
      {"error at line 1", "error at line *"},
      {"GET /api/users?id=42 returned 200 in 35ms", "GET * returned * in *"},
      {"user id=42 logged in from 10.0.0.1:8080", "user * logged in from *"},
      {"run notepad.exe now", "run * now"},
      {"x.EXE", "x EXE"},
      {"id 0f1e2d3c-4b5a-6c7d-8a9b-acbdcedf0a1b done", "id * done"},
      {"Connection [id=7] closed: \"timeout\"", "Connection id=* closed timeout"},
      {"error: user bob (uid 1001) denied", "error user bob uid * denied"},
      {R"(a\u0009b\nc)", "a b c"},
      {R"(a\\nb)", R"(a\ b)"},
      {R"(a\tb\r)", R"(a\tb\r)"},
      {"  * * x *|* ", "* x *"},
      {"hello world", "hello world"},
      {"", ""},
      {"   ", ""},
      {"\t\r\n \f", ""},
      {"foo.exe123", "*"},
      {"x -5 and +7 and .5 y", "x * and * and * y"},
      {"ratio 0.25 of a1", "ratio * of a*"},
      {"user@host:22 up", "* up"},
      {"open C:\\Users\\bob\\file.txt now", "open *"},
      {"share \\\\srv\\dir?x", "share *?x"},
      {"C:notapath", "C notapath"},
      {"select from b where c", "select from b where c"},
      {"key=value a-b {x} <y> 'q'", "key=value a b x y q"},
      {"\xc2\xa0 padded \xc2\x85", "padded"},
      {"\xe3\x80\x80wide\xe2\x80\x83", "wide"},
      {"bad \xff\xfe bytes \xc3", "bad \uFFFD\uFFFD bytes \uFFFD"},
      {"p=/usr/lib/x.so,q=1", "p=*"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(PreprocessV1(text), want) << "regex: " << text;
    EXPECT_EQ(PreprocessV1Ragel(text), want) << "scanner: " << text;
  }
}

// A byte that is not UTF-8 is one character U+FFFD in both variants: it neither
// ends a number, digit run or path token nor is kept raw.
TEST(PreprocessTest, BytesThatAreNotUTF8ReadAsReplacementCharacters) {
  // The replacement character belongs to a digit run, so "id=12", the bad byte and "34" form one
  // run with four digits and become one star. With a single digit, as in "took 1\xff", only the
  // digit is masked. Some literals are split so that the hex escape does not take in the digits
  // that follow.
  const std::pair<std::string, std::string> cases[] = {
      {"id=12\xff"
       "34 done",
       "* done"},
      {"took 1\xff ms", "took *\uFFFD ms"},
      {"at /var/log/\xe9t\xe9.log now", "at * now"},
      {"x 7\xc3", "x *\uFFFD"},  // a sequence cut short at the end
      {"v\xff"
       "1 ok",
       "v\uFFFD* ok"},
      {"\xed\xa0\x80 surrogate 42", "\uFFFD\uFFFD\uFFFD surrogate *"},
      {"\xc0\xaf overlong", "\uFFFD\uFFFD overlong"},
      {"kept \uFFFD and \u00e9", "kept \uFFFD and \u00e9"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(PreprocessV1(text), want) << "regex: " << text;
    EXPECT_EQ(PreprocessV1Ragel(text), want) << "scanner: " << text;
  }
  std::string scratch;
  const std::string_view ok = "caf\u00e9 \uFFFD ok";
  // Comparing the data pointers proves that the view returned is the input itself. A genuine
  // U+FFFD must not trigger the copy: it decodes with a size of 3, whereas an invalid byte gives
  // the same value with a size of 1.
  EXPECT_EQ(detail::ValidUTF8(ok, scratch).data(), ok.data()) << "valid text is not copied";
  EXPECT_EQ(detail::ValidUTF8("a\x80"
                              "b",
                              scratch),
            "a\uFFFD"
            "b");
}

TEST(PreprocessTest, DocumentedDifferencesBetweenVariants) {
  // The scanner needs a lower-case "select" and then masks to the end of the text, so "myselect a
  // from b where c" keeps "my". The expression needs no such word: "Users fetched from cache where
  // ok" shrinks to "User*". For the UUID followed by "x", the scanner takes the whole digit run,
  // the expression just the UUID. The vertical tab ends a scanner's token and becomes a blank, but
  // the expression carries it through.
  const MaskCase cases[] = {
      {"select a from b where c", "selec*", "*"},
      {"select a from b where", "selec*", "*"},
      {"Users fetched from cache where ok", "User*", "Users fetched from cache where ok"},
      {"SELECT a FROM b WHERE c", "SELEC*", "SELECT a FROM b WHERE c"},
      {"myselect a from b where c", "myselec*", "my*"},
      {"n * rows from t where x", "n *", "n * rows from t where x"},
      {"Is a From b Where c", "I*", "Is a From b Where c"},
      // The scanner's SQL tail runs over line breaks; the expression's stops at one.
      {"select a\nb from c where d", "select a b from c where d", "*"},
      {"0f1e2d3c-4b5a-6c7d-8a9b-acbdcedf0a1bx", "*x", "*"},
      {"line1\vline2", "line*\vline*", "line* line*"},
      {"/a\vb c", "* c", "* b c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PreprocessV1(c.text), c.regex) << "regex: " << c.text;
    EXPECT_EQ(PreprocessV1Ragel(c.text), c.scanner) << "scanner: " << c.text;
  }
}

TEST(PreprocessTest, PatternScannerTakesLongestTokenAtEachPosition) {
  using detail::Span;
  // Tokens are byte offset and length. In "a.exe.exe1" the last "exe" starts at 6, so the first
  // token is 9 bytes long and the digit left over is a second one. "exe" alone gives none, since a
  // name needs at least one character before it.
  struct Case {
    std::string text;
    std::vector<Span> tokens;
  } cases[] = {
      {"a 12 b", {{2, 2}}},
      {"x/y z", {{1, 2}}},
      {"abexe", {{0, 5}}},
      {"exe", {}},
      {"foo.exe.bar", {{0, 7}}},
      {"a.exe.exe1", {{0, 9}, {9, 1}}},
      {"v1 v", {{1, 1}}},
      {"-.5", {{1, 2}}},
      {"1.2.3", {{0, 5}}},
      {"abcdefab-abcd-abcd-abcd-abcdefabcdef;", {{0, 36}}},
      {"x select  from  where", {{2, 19}}},
      {"select a from b whereas", {{0, 23}}},
      {"select a from bwhere c", {}},
  };
  // "x select  from  where" is the tightest statement that matches: "select" starts at 2, "from"
  // at 10, which is 2 + 8, and "where" at 16, which is 10 + 6. The token then runs to the end, 19
  // bytes. "where" needs white space before it but not after, hence "whereas" passes and "bwhere"
  // does not.
  for (const auto& c : cases) {
    EXPECT_EQ(detail::ScanPatternTokens(c.text), c.tokens) << c.text;
  }
}

TEST(PreprocessTest, OneMatchReplacementEqualsReplacingInPlace) {
  // Repeated and nested tokens are the hard part: in "a12 12 a12" the text "12" also occurs inside
  // "a12". It works because tokens are replaced in scan order, so the earlier "a12" is gone when
  // "12" is searched.
  const std::string texts[] = {
      "a12 12 a12", "/x /x 5 5", "** x ** |*", "a\t\tb\tc  d", "{x}(y)[z]",
  };
  using ScanFn = std::vector<detail::Span> (*)(std::string_view);
  const ScanFn scanners[] = {detail::ScanPatternTokens, detail::ScanSpecialChars,
                             detail::ScanMultiSpace, detail::ScanStars};
  for (const auto& t : texts) {
    for (ScanFn scan : scanners) {
      auto spans = scan(t);
      std::vector<std::string> found;
      for (const auto& s : spans) found.emplace_back(t.substr(s.pos, s.len));
      // "#" occurs in none of the texts, so no search can match across a place already replaced.
      EXPECT_EQ(detail::ReplaceByOneMatch(found, t, "#"), detail::ReplaceSpans(t, spans, "#")) << t;
    }
  }
  // Each entry uses up one occurrence, so "b" is listed twice to replace both, and the absent "zz"
  // changes nothing.
  EXPECT_EQ(detail::ReplaceByOneMatch({"b", "b", "zz"}, "abcb", "*"), "a*c*");
}

TEST(PreprocessTest, LoghubLinesGiveNormalisedTextsAndStagesAgree) {
  const std::string dir = MV_LOGHUB_DIR;
  std::ifstream probe(dir + "/HDFS/HDFS_2k.log");
  if (!probe) GTEST_SKIP() << "Loghub samples not found in " << dir;
  size_t lines = 0;
  for (const char* name :
       {"Apache", "BGL", "HDFS", "HealthApp", "Linux", "OpenSSH", "Spark", "Zookeeper"}) {
    std::ifstream in(dir + "/" + name + "/" + name + "_2k.log");
    std::string line;
    while (std::getline(in, line)) {
      ++lines;
      std::string scratch;
      std::string staged = detail::ReplaceDockerJSONLogChars(detail::ValidUTF8(line, scratch));
      // The trimmed view points into a temporary string, which lives until the assignment has
      // copied it.
      staged = detail::TrimUnicodeSpace(
          detail::ReplaceSpans(staged, detail::ScanPatternTokens(staged), "*"));
      // The order matters: "*,*" becomes "* *" here, and only then can the star stage join it into
      // "*".
      staged = detail::ReplaceSpans(staged, detail::ScanSpecialChars(staged), " ");
      staged = detail::ReplaceSpans(staged, detail::ScanMultiSpace(staged), " ");
      staged = detail::ReplaceSpans(staged, detail::ScanStars(staged), "*");
      EXPECT_EQ(PreprocessV1Ragel(line), detail::TrimUnicodeSpace(staged)) << line;
      // These rules hold for both variants. The vertical tab is left out of the forbidden set
      // because the expressions may keep it.
      for (const std::string& out : {PreprocessV1Ragel(line), PreprocessV1(line)}) {
        EXPECT_EQ(out.find("  "), std::string::npos) << line;
        EXPECT_EQ(out.find("**"), std::string::npos) << line;
        EXPECT_EQ(out.find("* *"), std::string::npos) << line;
        EXPECT_EQ(out.find_first_of("{}<>()\"'|,;.:[]-\t"), std::string::npos) << line;
        // A line may be masked down to nothing, and front() and back() are undefined on an empty
        // string.
        if (!out.empty()) {
          EXPECT_NE(out.front(), ' ') << line;
          EXPECT_NE(out.back(), ' ') << line;
        }
      }
    }
  }
  // A sample that can't be opened reads as no lines and raises no error, so this total is what
  // notices when several are absent.
  EXPECT_GT(lines, 10000u);
}

}  // namespace
}  // namespace mv::cluster
