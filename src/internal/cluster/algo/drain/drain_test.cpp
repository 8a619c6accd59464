/*
 * Feeds short lines to fresh parsers and pins which cluster each line lands in, the template that
 * cluster then shows and its running count. The order of lines matters throughout, because a line
 * is matched against the clusters that earlier Parse calls left behind. RunSteps replays tables of
 * such sequences, while the tests for ties, the child limit and the dump build their state by
 * hand. The detail helpers are also called directly, for their values and error texts.
 */
#include "internal/cluster/algo/drain/drain.h"

#include <gtest/gtest.h>

#include <sstream>

namespace mv::drain {
namespace {

using Tokens = std::vector<std::string>;

// One input line with the state expected right after it is parsed. The template and count already
// include this line, so a step that opens a cluster has a count of 1 and its own tokens as the
// template.
struct Step {
  std::string line;
  int cluster;  // index of the expected cluster in order of creation
  bool is_new;
  Tokens tmpl;
  int64_t count;
};

// Runs the steps against one fresh parser; clusters are named by creation order.
void RunSteps(const std::vector<Step>& steps, const std::string& label) {
  auto parser = NewLogParser();
  std::vector<uint64_t> ids;
  for (const auto& s : steps) {
    auto r = parser->Parse({}, s.line);
    ASSERT_TRUE(r.has_value()) << label << ": " << r.error().message();
    // A new ID is stored before the index check below, so the step that opens a cluster can
    // already refer to it.
    if (r->is_new) ids.push_back(r->cluster->ID);
    // This guards the indexing on the next line. A failed ASSERT returns from RunSteps only, so
    // the caller's remaining cases still run.
    ASSERT_LT(static_cast<size_t>(s.cluster), ids.size()) << label << ": " << s.line;
    EXPECT_EQ(r->cluster->ID, ids[static_cast<size_t>(s.cluster)]) << label << ": " << s.line;
    EXPECT_EQ(r->is_new, s.is_new) << label << ": " << s.line;
    EXPECT_EQ(r->cluster->Tokens, s.tmpl) << label << ": " << s.line;
    EXPECT_EQ(r->cluster->Count.load(), s.count) << label << ": " << s.line;
    // Pattern must be the raw text of the latest line, also when that line joined an older
    // cluster: after " \t " joins the cluster opened by "", Pattern is " \t ".
    EXPECT_EQ(r->cluster->Pattern, s.line) << label;
  }
}

TEST(DrainTest, ParseSequences) {
  // Similarity is tested around one half: 4 equal tokens of 9 open a new cluster, 4 of 8 join.
  // Routing comes first, so "a1 b c" opens a cluster although 2 of its 3 tokens equal those of "x
  // b c". Steps within a case build on each other and can't be reordered freely.
  const std::pair<std::string, std::vector<Step>> cases[] = {
      {"join and widen",
       {{"a b c", 0, true, {"a", "b", "c"}, 1},
        {"a b d", 0, false, {"a", "b", "*"}, 2},
        {"a b *", 0, false, {"a", "b", "*"}, 3},
        {"x b c", 1, true, {"x", "b", "c"}, 1},
        {"a1 b c", 2, true, {"a1", "b", "c"}, 1},
        // "x" now finds its child; "y" falls to the "*" branch made for "a1".
        {"y b c", 2, false, {"*", "b", "c"}, 2}}},
      {"only the first four tokens route",
       {{"p q r s t u", 0, true, {"p", "q", "r", "s", "t", "u"}, 1},
        {"p q r s v w", 0, false, {"p", "q", "r", "s", "*", "*"}, 2},
        {"p q r s v w", 0, false, {"p", "q", "r", "s", "*", "*"}, 3}}},
      {"below half is a new cluster in the same leaf",
       {{"p q r s a b c d e", 0, true, {"p", "q", "r", "s", "a", "b", "c", "d", "e"}, 1},
        {"p q r s v w x y z", 1, true, {"p", "q", "r", "s", "v", "w", "x", "y", "z"}, 1},
        {"p q r s a b c d e", 0, false, {"p", "q", "r", "s", "a", "b", "c", "d", "e"}, 2},
        {"p q r s v w x y e", 1, false, {"p", "q", "r", "s", "v", "w", "x", "y", "*"}, 2}}},
      {"exactly half joins",
       {{"p q r s a b c d", 0, true, {"p", "q", "r", "s", "a", "b", "c", "d"}, 1},
        {"p q r s w x y z", 0, false, {"p", "q", "r", "s", "*", "*", "*", "*"}, 2}}},
      {"short lines route by all tokens but the last",
       {{"a b", 0, true, {"a", "b"}, 1},
        {"a c", 0, false, {"a", "*"}, 2},
        {"c b", 1, true, {"c", "b"}, 1}}},
      {"one token lines",
       {{"a", 0, true, {"a"}, 1}, {"b", 1, true, {"b"}, 1}, {"a", 0, false, {"a"}, 2}}},
      {"lines without tokens share one cluster",
       {{"", 0, true, {}, 1}, {" \t ", 0, false, {}, 2}, {"\xc2\xa0", 0, false, {}, 3}}},
      {"unicode white space and digits",
       {{"x\xe2\x80\x83y z", 0, true, {"x", "y", "z"}, 1},
        {"x y \xd9\xa3", 0, false, {"x", "y", "*"}, 2}}},
  };
  for (const auto& [label, steps] : cases) RunSteps(steps, label);
}

TEST(DrainTest, TiesPreferMoreWildcardsThenTheOlderCluster) {
  // Both parsers hold two clusters in the leaf of prefix "k a b c".
  for (bool widen : {true, false}) {
    auto parser = NewLogParser();
    auto c0 = parser->Parse({}, "k a b c d e f g h");
    auto c1 = parser->Parse({}, "k a b c s t u v w");  // 4/9 against c0: new
    ASSERT_TRUE(c1->is_new);
    if (widen) {
      // Eight of nine tokens equal those of c1, so the line joins it and only the last position
      // widens. From here c1 holds one wildcard and c0 none.
      auto w = parser->Parse({}, "k a b c s t u v x");
      ASSERT_EQ(w->cluster->ID, c1->cluster->ID);
      ASSERT_EQ(w->cluster->Tokens.back(), "*");
    }
    // 6 of 9 positions equal against either cluster.
    auto r = parser->Parse({}, "k a b c d e u v z");
    EXPECT_FALSE(r->is_new);
    // With the widened c1 the extra wildcard decides, although c0 is older. Without it neither has
    // a wildcard, and the first created wins.
    EXPECT_EQ(r->cluster->ID, widen ? c1->cluster->ID : c0->cluster->ID) << widen;
  }
}

TEST(DrainTest, ChildLimitSendsNewTokensToTheWildcardBranch) {
  auto parser = NewLogParser();
  std::vector<uint64_t> ids;
  // Gives distinct words made of letters only: 0 is "wa", 25 is "wz", 26 is "waa", 99 is "wcv". A
  // digit would send the token straight to the "*" branch, as "a1" shows above, and the children
  // would not fill up.
  auto word = [](int i) {
    std::string w;
    for (int k = i; k >= 0; k = k / 26 - 1) w.insert(w.begin(), static_cast<char>('a' + k % 26));
    return "w" + w;
  };
  // The lines share 2 of 3 tokens, enough to join if they met in one leaf. That each one is new
  // shows that each first token got its own child.
  for (int i = 0; i < 99; ++i) {
    auto r = parser->Parse({}, word(i) + " tail end");
    ASSERT_TRUE(r->is_new) << i;
  }
  // The 100th distinct token takes the last slot as "*"; the 101st joins it.
  auto hundredth = parser->Parse({}, word(99) + " tail end");
  EXPECT_TRUE(hundredth->is_new);
  auto next = parser->Parse({}, word(100) + " tail end");
  EXPECT_FALSE(next->is_new);
  EXPECT_EQ(next->cluster->ID, hundredth->cluster->ID);
  // "wcv tail end" and "wcw tail end" agree in 2 of 3 positions, so they merge and the first token
  // widens.
  EXPECT_EQ(next->cluster->Tokens, (Tokens{"*", "tail", "end"}));
  // A known token still finds its own child.
  auto again = parser->Parse({}, word(5) + " tail end");
  EXPECT_FALSE(again->is_new);
  EXPECT_EQ(again->cluster->Tokens, (Tokens{word(5), "tail", "end"}));
}

TEST(DrainTest, HelpersAndErrors) {
  // The shared "*" is reported as one param, and 2 of the 3 positions count as similar.
  auto d = detail::SeqDist({"a", "*", "c"}, {"a", "*", "x"});
  ASSERT_TRUE(d.has_value());
  EXPECT_DOUBLE_EQ(d->similarity, 2.0 / 3);
  EXPECT_EQ(d->params, 1);
  // Sequences of unequal length give an error instead of a comparison of their common prefix.
  EXPECT_EQ(detail::SeqDist({"a"}, {"a", "b"}).error().message(),
            "len(seq1) is not equal to len(seq2)");
  EXPECT_EQ(detail::GetTemplate({"a"}, {"a", "b"}).error().message(),
            "len(seq1) 1 is not equal to len(seq2) 2");
  EXPECT_EQ(*detail::GetTemplate({"a", "b"}, {"a", "c"}), (Tokens{"a", "*"}));

  // Numeric characters beyond ASCII digits count, such as a fraction or a Roman numeral. An
  // invalid byte is no number itself but does not end the search: "\xff\x31" still finds the "1".
  struct Case {
    std::string token;
    bool numbers;
  } cases[] = {{"abc", false},
               {"a1", true},
               {"\xd9\xa3", true} /* ARABIC-INDIC 3 */,
               {"\xc2\xbd", true} /* 1/2 */,
               {"\xe2\x85\xa0", true} /* ROMAN I */,
               {"\xff\x31", true},
               {"\xff\xfe", false},
               {"", false}};
  for (const auto& c : cases) EXPECT_EQ(detail::HasNumbers(c.token), c.numbers) << c.token;

  // U+0085 separates fields like a blank. The literal is split because a hex escape takes in every
  // hex digit after it, and "c" is one.
  EXPECT_EQ(detail::Fields("  a \t b\xc2\x85"
                           "c  "),
            (std::vector<std::string_view>{"a", "b", "c"}));
  // An invalid byte stays inside its field and does not split it.
  EXPECT_EQ(detail::Fields("a\xff b"), (std::vector<std::string_view>{"a\xff", "b"}));
}

TEST(DrainTest, DumpSortsByCountKeepingCreationOrder) {
  auto parser = NewLogParser();
  // The "a b" and "x y" clusters both reach a count of 2, which makes the tie in the dump; "a b"
  // was created first and must be printed first.
  for (const char* line : {"a b c", "x y", "a b d", "p q", "x y"}) parser->Parse({}, line);
  std::ostringstream out;
  ASSERT_TRUE(parser->Dump(out).has_value());
  EXPECT_EQ(out.str(), "cluster_size: 3\n2 - a b *\n2 - x y\n1 - p q\n");

  std::ostringstream bad;
  // The stream has failed before Dump writes, and the failure must come back as an error.
  bad.setstate(std::ios::badbit);
  EXPECT_FALSE(parser->Dump(bad).has_value());
}

}  // namespace
}  // namespace mv::drain
