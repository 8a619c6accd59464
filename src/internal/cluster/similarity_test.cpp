/*
 * Checks the clustering functions from the bottom up: tokenizing, distance and score, then ApplyV1
 * with its matching, creation and re-sorting. A randomized test holds the banded walk to the
 * result of the plain one, and a two-thread test checks that ids do not collide. ApplyV1 leaves a
 * new cluster out of the list, so the tests that need it later append it themselves.
 */
#include "internal/cluster/similarity.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>

namespace mv::cluster {
namespace {

using types::ClusterData;
using types::ClusterList;
using Tokens = std::vector<std::string>;

std::shared_ptr<ClusterData> Make(const std::string& pattern, int64_t count) {
  // Tokenizes the pattern as ApplyV1 does, so a line equal to the pattern scores 1.
  return std::make_shared<ClusterData>(0, pattern, count, Tokenize(pattern), "");
}

TEST(SimilarityTest, TokenizeSplitsAtEveryBlank) {
  struct Case {
    std::string text;
    Tokens tokens;
  } cases[] = {
      {"a b c", {"a", "b", "c"}},
      {"", {""}},
      {"\t", {}},
      {"a  b", {"a", "", "b"}},
      {" a ", {"", "a", ""}},
      {"a \t b", {"a", "b"}},
      {"a\tb", {"a\tb"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Tokenize(c.text), c.tokens) << c.text;
}

TEST(SimilarityTest, DistanceAndScore) {
  Tokens base25, four_off;
  for (int i = 0; i < 25; ++i) base25.push_back("t" + std::to_string(i));
  four_off = base25;
  // Four of 25 tokens differ, a share of 0.16, which puts the score right on the threshold.
  for (int i : {0, 7, 13, 24}) four_off[i] = "x";
  struct Case {
    Tokens a, b;
    int64_t distance;
    double score;
  } cases[] = {
      {Tokenize("user * logged in from *"), Tokenize("user * logged out from *"), 1, 1 - 1.0 / 6},
      {Tokenize("user * logged in from *"), Tokenize("user * logged in from * now"), 1,
       1 - 1.0 / 7},
      {{""}, {""}, 0, 1},
      {{""}, {"a"}, 1, 0},
      {{}, {}, 0, 1},
      {{}, {"a", "b"}, 2, 0},
      {{"a", "b", "c"}, {"c", "b", "a"}, 2, 1 - 2.0 / 3},
      {{"k", "i", "t", "t", "e", "n"}, {"s", "i", "t", "t", "i", "n", "g"}, 3, 1 - 3.0 / 7},
      {base25, four_off, 4, 0.84},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TokenDistance(c.a, c.b), c.distance);
    // The arguments are swapped to cover both choices of the longer list.
    EXPECT_EQ(TokenDistance(c.b, c.a), c.distance);
    EXPECT_DOUBLE_EQ(SimilarityScoreOfTokens(c.a, c.b), c.score);
  }
  // EXPECT_DOUBLE_EQ above tolerates a few units of rounding; this comparison is the exact one
  // that decides a match.
  EXPECT_GE(SimilarityScoreOfTokens(base25, four_off), kSimilarityThreshold);
}

TEST(SimilarityTest, ApplyMatchesOrCreates) {
  ClusterList clusters;
  auto first = ApplyV1(clusters, "user * logged out from *");
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->is_new);
  EXPECT_EQ(first->cluster->Count.load(), 1);
  EXPECT_EQ(first->cluster->Pattern, "user * logged out from *");
  EXPECT_EQ(first->cluster->FriendlyName, "user_logged_out_from");
  EXPECT_GT(first->cluster->ID, 0u);
  clusters.push_back(first->cluster);

  // Score 1 - 1/6 is below the threshold.
  auto second = ApplyV1(clusters, "user * logged in from *");
  EXPECT_TRUE(second->is_new);
  EXPECT_GT(second->cluster->ID, first->cluster->ID);
  clusters.push_back(second->cluster);

  // Score 1 - 1/7 joins the first similar cluster in list order.
  auto third = ApplyV1(clusters, "user * logged in from * now");
  // The first cluster is tried before but is two edits away, 1 - 2/7 = 0.714, so the walk goes on
  // to the second.
  EXPECT_FALSE(third->is_new);
  EXPECT_EQ(third->cluster, second->cluster);
  EXPECT_EQ(second->cluster->Count.load(), 2);
  EXPECT_EQ(second->cluster->Pattern, "user * logged in from *");
  // The match overtook the first cluster's count: the list is re-sorted.
  EXPECT_EQ(clusters[0], second->cluster);

  ClusterList empty_tokens;
  auto e = ApplyV1(empty_tokens, "");
  // Empty text gives one empty token, not none. The same text then scores 1, while "a" differs in
  // its one token and scores 0.
  EXPECT_EQ(e->cluster->Tokens, Tokens{""});
  empty_tokens.push_back(e->cluster);
  EXPECT_FALSE(ApplyV1(empty_tokens, "")->is_new);
  EXPECT_TRUE(ApplyV1(empty_tokens, "a")->is_new);
}

TEST(SimilarityTest, ResortOnlyWhenTheMatchOvertakesItsPredecessor) {
  struct Case {
    std::vector<std::pair<std::string, int64_t>> before;
    std::string line;
    std::vector<std::string> after;  // patterns in list order
  } cases[] = {
      {{{"a", 3}, {"b", 2}, {"c", 2}}, "c", {"a", "c", "b"}},
      {{{"a", 3}, {"b", 3}, {"c", 1}}, "c", {"a", "b", "c"}},
      {{{"a", 1}, {"b", 5}, {"c", 5}}, "a", {"a", "b", "c"}},  // first never sorts
      {{{"a", 2}, {"b", 1}}, "b", {"a", "b"}},                 // equal counts: no sort
  };
  for (const auto& c : cases) {
    ClusterList list;
    for (const auto& [p, n] : c.before) list.push_back(Make(p, n));
    // The patterns are single, different tokens, so a line can match just the cluster that equals
    // it.
    auto r = ApplyV1(list, c.line);
    EXPECT_FALSE(r->is_new);
    std::vector<std::string> got;
    for (const auto& cl : list) got.push_back(cl->Pattern);
    EXPECT_EQ(got, c.after) << c.line;
  }
}

TEST(SimilarityTest, FastWalkPicksTheSameClusterAsThePlainWalk) {
  // The fixed seed makes each run use the same lists and lines, so a failing index can be
  // reproduced.
  std::mt19937 rng(7);
  auto random_tokens = [&](size_t len, int vocab) {
    Tokens t;
    for (size_t i = 0; i < len; ++i)
      t.push_back(std::string(1, static_cast<char>('a' + rng() % vocab)));
    return t;
  };
  ClusterList clusters;
  for (int i = 0; i < 120; ++i) {
    auto c = std::make_shared<ClusterData>();
    // Both walks read nothing but the tokens, so the other fields keep their defaults.
    c->Tokens = random_tokens(1 + rng() % 40, 3);
    clusters.push_back(c);
  }
  int matched = 0;
  for (int i = 0; i < 1500; ++i) {
    Tokens line;
    if (i % 2 == 0) {
      // A perturbed copy of a cluster, so that near-threshold distances occur.
      line = clusters[rng() % clusters.size()]->Tokens;
      // Makes up to seven edits. The emptiness check also keeps the modulo below from dividing by
      // zero after erasures.
      for (int e = static_cast<int>(rng() % 8); e > 0 && !line.empty(); --e) {
        size_t at = rng() % line.size();
        switch (rng() % 3) {
          case 0:
            line[at] = "z";
            break;
          case 1:
            line.erase(line.begin() + static_cast<long>(at));
            break;
          default:
            line.insert(line.begin() + static_cast<long>(at), "y");
        }
      }
    } else {
      // The length may be 0, which covers a line without tokens.
      line = random_tokens(rng() % 40, 3);
    }
    int64_t want = detail::FirstSimilarPlain(clusters, line);
    ASSERT_EQ(detail::FirstSimilar(clusters, line), want) << i;
    matched += want >= 0;
  }
  // Guards against a hollow pass in which both walks agree because nearly nothing matches.
  EXPECT_GT(matched, 250);
}

TEST(SimilarityTest, ConcurrentCreationsGetDistinctIds) {
  constexpr int kPerThread = 500;
  std::vector<uint64_t> ids[2];
  auto run = [&](int t) {
    // Nothing is appended to this list, so each call creates a cluster and draws from the shared
    // counter.
    ClusterList own;
    for (int i = 0; i < kPerThread; ++i) {
      auto r = ApplyV1(
          own, "t" + std::to_string(t) + " unique line " + std::to_string(i) + " x y z w v u");
      // Each thread writes to its own vector, so no lock is needed here.
      ids[t].push_back(r->cluster->ID);
    }
  };
  std::thread a(run, 0), b(run, 1);
  a.join();
  b.join();
  std::set<uint64_t> all(ids[0].begin(), ids[0].end());
  all.insert(ids[1].begin(), ids[1].end());
  // The set drops duplicates, so a single id given out twice would leave fewer than 1000.
  EXPECT_EQ(all.size(), 2u * kPerThread);
}

}  // namespace
}  // namespace mv::cluster
