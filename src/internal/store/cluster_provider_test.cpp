/*
 * Exercises cluster bookkeeping through the provider's public calls: a source is registered with a
 * rule, samples are filed under cluster ids, and snapshots are compared with expected counters.
 * The helpers build the smallest source, rule, cluster and log line a case needs. A snapshot taken
 * with true is the view and one taken with false is the report; the tests pin down where the two
 * differ, namely rescaling by pass rate and the load frequency. Sentiment scoring is tested on its
 * own and once through a newly filed cluster.
 */
#include "internal/store/cluster_provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/task/clock.h"

namespace mv::store {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Lets a test set the counts directly through the public fields. Only GetDropCount is counted in
// `reads`, which is how a test sees whether a snapshot consulted the recorder.
class FakeRecorder : public ratelimit::DropRateRecorder {
 public:
  void Add(bool passed) override { (passed ? pass : drop) += 1; }
  double GetDropCount() const override {
    ++reads;
    return drop;
  }
  double GetPassCount() const override { return pass; }
  std::string Name() const override { return "fake-recorder"; }
  base::Status Start() override { return base::Ok(); }
  base::Status Stop() override { return base::Ok(); }
  double drop = 0, pass = 0;
  // Mutable because GetDropCount is const and still has to count its calls.
  mutable int reads = 0;
};

records::SourceDef Src(const std::string& path) {
  records::SourceDef s;
  s.Tag = "t";
  s.Host = "h";
  s.Type = std::string(records::kSourceFile);
  s.Path = path;
  return s;
}

// With the default load of zero, tests take a report right after registering and expect the group
// in it. The rule is returned non-const so that a test can change it after registration.
std::shared_ptr<records::ClusterRule> Rule(int top, int samples, records::Duration load = 0s) {
  auto r = std::make_shared<records::ClusterRule>();
  r->TopLimit = top;
  r->SampleSize = samples;
  r->LoadFrequency = load;
  return r;
}

// Each call makes a new object, even for an id used before, so a test can tell by pointer which
// one a cluster kept.
std::shared_ptr<types::ClusterData> Data(uint64_t id, std::string pattern = "p") {
  return std::make_shared<types::ClusterData>(id, std::move(pattern), 0, std::vector<std::string>{},
                                              "cluster_" + std::to_string(id));
}

ilog::LogPtr Line(std::string text) {
  auto l = std::make_shared<ilog::Log>();
  l->RawData = ilog::MakeBytes(std::move(text));
  return l;
}

// Files clusters whose ids equal their counters, `counter` samples each.
void Fill(ClusterProvider& cp, const records::SourceDef& src,
          const std::vector<uint64_t>& counters) {
  // A counter of zero would file no sample, so its cluster would not exist at all. A failing
  // ASSERT leaves this helper only; the calling test runs on.
  for (uint64_t c : counters) {
    auto d = Data(c);
    for (uint64_t i = 0; i < c; ++i) ASSERT_TRUE(cp.AddClusterSample(src, d, Line("x")));
  }
}

// Keeps the order of the items, so comparing the result also checks the order in which clusters
// were picked.
std::vector<uint64_t> Counters(const types::Clusters& record) {
  std::vector<uint64_t> out;
  for (const auto& c : record.Items) out.push_back(c->PeriodicCounter);
  return out;
}

TEST(ClusterProviderTest, SnapshotPicksTopAndBottom) {
  struct Case {
    int top_limit;
    std::vector<uint64_t> counters;
    std::vector<uint64_t> want;
  };
  // The largest counters come first in descending order, then the smallest in ascending order, and
  // no cluster appears twice. With limit 3, {5, 1, 9, 3, 7} gives 9, 7, 5 and then the remaining
  // 1, 3; of eight clusters, 4 and 5 fall in neither part. A limit of zero or below picks nothing.
  const std::vector<Case> cases = {
      {3, {5, 1, 9, 3, 7}, {9, 7, 5, 1, 3}},
      {3, {1, 2, 3, 4, 5, 6, 7, 8}, {8, 7, 6, 1, 2, 3}},
      {3, {4, 2}, {4, 2}},
      {3, {6, 5, 4, 3}, {6, 5, 4, 3}},
      {0, {3, 2, 1}, {}},
      {-1, {3, 2, 1}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.counters) + " top " + std::to_string(c.top_limit));
    ClusterProvider cp(core::SentimentWords{});
    const auto src = Src("/a.log");
    cp.RegisterClusterSource(src, Rule(c.top_limit, 1));
    Fill(cp, src, c.counters);
    // View and report must agree here: no recorder is registered to rescale by, and the load
    // frequency is zero.
    for (bool view : {true, false}) {
      auto snap = cp.SnapshotCluster(view);
      ASSERT_EQ(snap.size(), 1u);  // present even with nothing picked
      EXPECT_THAT(Counters(*snap[0]), ElementsAreArray(c.want));
      EXPECT_EQ(snap[0]->SourceDef, src);
      EXPECT_TRUE(snap[0]->ClustersByID.empty());
    }
  }
}

TEST(ClusterProviderTest, ReportingSnapshotRescalesByPassRate) {
  struct Case {
    const char* name;
    bool recorder;
    double drop, pass;
    uint64_t counter, want;
  };
  // The pass rate is pass / (pass + drop): 100 / 400 is 0.25, so a counter of 10 is reported as 10
  // / 0.25 = 40. With both counts at zero there is no rate and the counter stays as it is.
  const std::vector<Case> cases = {
      {"quarter passed", true, 300, 100, 10, 40},
      {"nothing offered", true, 0, 0, 10, 10},
      {"only drops", true, 5, 0, 10, 0},
      {"no recorder", false, 0, 0, 10, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClusterProvider cp(core::SentimentWords{});
    const auto src = Src("/a.log");
    cp.RegisterClusterSource(src, Rule(5, 0));
    // Made even for the case that does not register it, so that its `reads` can be checked to stay
    // at zero.
    auto rec = std::make_shared<FakeRecorder>();
    if (c.recorder) cp.RegisterDropRateRecorder(src, rec);
    Fill(cp, src, {c.counter});
    rec->drop = c.drop;
    rec->pass = c.pass;
    // A view snapshot in between changes nothing and reads no recorder.
    auto view = cp.SnapshotCluster(true);
    EXPECT_EQ(Counters(*view[0]), std::vector<uint64_t>{c.counter});
    EXPECT_EQ(rec->reads, 0);
    auto report = cp.SnapshotCluster(false);
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(Counters(*report[0]), std::vector<uint64_t>{c.want});
    EXPECT_EQ(rec->reads, c.recorder ? 1 : 0);
  }
}

// A rate of zero, a negative rate and NaN all give 0. Results too large for the type stop at the
// maximum: kMax / 2 over 0.25 would be about twice kMax, and kMax over 1e-300 is beyond even a
// double.
TEST(ClusterProviderTest, RescaleCounterNeverWraps) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(RescaleCounter(10, 0.25), 40u);
  EXPECT_EQ(RescaleCounter(10, 1), 10u);
  EXPECT_EQ(RescaleCounter(10, 0), 0u);
  EXPECT_EQ(RescaleCounter(10, -0.5), 0u);
  EXPECT_EQ(RescaleCounter(kMax / 2, 0.25), kMax);
  EXPECT_EQ(RescaleCounter(kMax, 1e-300), kMax);
  EXPECT_EQ(RescaleCounter(10, std::numeric_limits<double>::quiet_NaN()), 0u);
}

// Counted from registration, the group is due at 60s and, once reported there, again at 120s; the
// checks at 30s and 119s fall short. The view at 30s must not move the due time, or the report at
// 60s would be empty.
TEST(ClusterProviderTest, LoadFrequencyDecidesWhenAGroupIsReported) {
  base::FakeClock clock;
  ClusterProvider cp(core::SentimentWords{}, {.clock = &clock});
  const auto src = Src("/a.log");
  cp.RegisterClusterSource(src, Rule(0, 0, 60s));
  clock.Advance(30s);
  EXPECT_TRUE(cp.SnapshotCluster(false).empty());  // not yet due
  EXPECT_EQ(cp.SnapshotCluster(true).size(), 1u);  // the view shows it anyway
  clock.Advance(30s);
  EXPECT_EQ(cp.SnapshotCluster(false).size(), 1u);  // due; TopLimit 0 picks nothing
  clock.Advance(59s);
  EXPECT_TRUE(cp.SnapshotCluster(false).empty());  // its time moved on
  clock.Advance(1s);
  EXPECT_EQ(cp.SnapshotCluster(false).size(), 1u);
}

// The steps share one provider and build on each other, so their order matters: the errors need an
// unregistered source, and the last check needs both groups registered before.
TEST(ClusterProviderTest, SamplesAndErrors) {
  ClusterProvider cp(core::SentimentWords{});
  const auto src = Src("/a.log");
  auto st = cp.AddClusterSample(src, Data(1), Line("x"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "input must be registered first to store cluster, " + src.GroupID());
  st = cp.RemoveCluster(src, 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "source: " + src.GroupID() + " is not registered so not removing cluster 1");

  // Ring of two: keeps the latest two lines; the first sample's data stays the cluster's.
  cp.RegisterClusterSource(src, Rule(10, 2));
  // Kept in a variable because the check below compares pointers; the later samples carry the same
  // id but other objects.
  auto first = Data(1, "first");
  ASSERT_TRUE(cp.AddClusterSample(src, first, Line("a")));
  ASSERT_TRUE(cp.AddClusterSample(src, Data(1, "other"), Line("b")));
  ASSERT_TRUE(cp.AddClusterSample(src, Data(1, "other"), Line("c")));
  auto snap = cp.SnapshotCluster(true);
  ASSERT_EQ(snap[0]->Items.size(), 1u);
  const auto& c = *snap[0]->Items[0];
  EXPECT_EQ(c.Data, first);
  EXPECT_EQ(c.PeriodicCounter, 3u);
  ASSERT_NE(c.Samples, nullptr);
  auto lines = c.Samples->Read();
  ASSERT_EQ(lines.size(), 2u);
  // Line "a" was pushed out by the third sample, and the ring reads oldest first.
  EXPECT_EQ(lines[0]->Raw(), "b");
  EXPECT_EQ(lines[1]->Raw(), "c");

  // SampleSize 0: no ring, still counted.
  const auto other = Src("/b.log");
  cp.RegisterClusterSource(other, Rule(10, 0));
  ASSERT_TRUE(cp.AddClusterSample(other, Data(7), Line("x")));
  ASSERT_TRUE(cp.AddClusterSample(other, Data(7), Line("y")));
  for (const auto& rec : cp.SnapshotCluster(true)) {
    // Both sources are in the snapshot; the loop finds the wanted one without assuming an order of
    // groups.
    if (rec->SourceDef != other) continue;
    EXPECT_EQ(rec->Items[0]->Samples, nullptr);
    EXPECT_EQ(rec->Items[0]->PeriodicCounter, 2u);
  }

  // Registering again empties the group.
  cp.RegisterClusterSource(src, Rule(10, 2));
  for (const auto& rec : cp.SnapshotCluster(true)) {
    if (rec->SourceDef == src) {
      EXPECT_TRUE(rec->Items.empty());
    }
  }
  cp.UnregisterClusters(other);
  EXPECT_EQ(cp.SnapshotCluster(true).size(), 1u);
}

TEST(ClusterProviderTest, RemoveClusterMovesTheLastIntoItsPlace) {
  ClusterProvider cp(core::SentimentWords{});
  const auto src = Src("/a.log");
  cp.RegisterClusterSource(src, Rule(10, 0));
  // A, B, C with equal counters keep their list order through the view's sort? Not promised, so
  // give them counters that sort them as A, B, C.
  Fill(cp, src, {3, 2, 1});
  // Id 3 was filed first, with 2 and 1 after it. Removing it again must fail rather than take out
  // a cluster that is still there.
  ASSERT_TRUE(cp.RemoveCluster(src, 3));
  auto st = cp.RemoveCluster(src, 3);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "cluster id:3 not found in source:" + src.GroupID());
  auto snap = cp.SnapshotCluster(true);
  std::vector<uint64_t> ids;
  for (const auto& c : snap[0]->Items) ids.push_back(c->Data->ID);
  EXPECT_EQ(ids, (std::vector<uint64_t>{2, 1}));
}

TEST(ClusterProviderTest, ResetPeriodicCountersClearsWhatWasReported) {
  ClusterProvider cp(core::SentimentWords{});
  const auto src = Src("/a.log");
  auto rule = Rule(1, 0);
  cp.RegisterClusterSource(src, rule);
  Fill(cp, src, {5, 4, 3});  // top 1 and bottom 1: the middle one is not reported
  auto report = cp.SnapshotCluster(false);
  ClusterProvider::ResetPeriodicCounters(report);
  // Works only because the provider reads the limit through the shared rule at each snapshot, not
  // from a copy taken at registration.
  rule->TopLimit = 10;  // let the view show all three
  auto view = cp.SnapshotCluster(true);
  std::vector<uint64_t> all;
  for (const auto& c : view[0]->Items) all.push_back(c->PeriodicCounter);
  // The reported 5 and 3 are back at zero, while the unreported 4 keeps its count. The reset is
  // given only the report, so the report must share its clusters with the provider.
  EXPECT_THAT(all, ::testing::UnorderedElementsAre(4, 0, 0));
}

TEST(SentimentTest, Scores) {
  core::SentimentWords words;
  // "a.b", "fail(" and "(ok" hold regex metacharacters; unescaped, the lone brackets would not
  // even compile.
  words.NegativeWords = {"error", "failed", "a.b", "fail("};
  words.PositiveWords = {"expected", "(ok"};
  SentimentScorer s(words);
  ASSERT_TRUE(s.HasNegative());
  ASSERT_TRUE(s.HasPositive());
  struct Case {
    const char* pattern;
    double want;
  };
  // Each match of a negative word takes one off, and a single positive match makes the score 0.
  // "a.b went fail(ed" matches "a.b" and "fail(" and scores -2.
  const std::vector<Case> cases = {
      {"one error and one failed", -2},
      {"error expected", 0},      // a positive word wins
      {"ERRORS everywhere", -1},  // case-insensitive, inside longer words
      {"error error error", -3},  // every non-overlapping match counts
      {"", 0},
      {"all fine", 0},
      {"axb", 0},                 // "." is a dot, not any character
      {"a.b went fail(ed", -2},   // words with metacharacters match as written
      {"not (ok yet, error", 0},  // "(" in a positive word keeps that side working
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s.Score(c.pattern), c.want) << c.pattern;
  }
  EXPECT_EQ(SentimentPattern({"a.b", "fail("}), R"((?i)(a\.b|fail\())");
  EXPECT_EQ(SentimentPattern({}), "");
  // An empty word must be dropped, since an empty alternative would match at every position.
  EXPECT_EQ(SentimentPattern({""}), "");

  SentimentScorer none(core::SentimentWords{});
  EXPECT_FALSE(none.HasNegative());
  EXPECT_EQ(none.Score("error"), 0);
}

TEST(ClusterProviderTest, NewClusterSampleGetsItsSentimentScore) {
  core::SentimentWords words;
  words.NegativeWords = {"timeout"};
  ClusterProvider cp(words);
  const auto src = Src("/a.log");
  cp.RegisterClusterSource(src, Rule(5, 0));
  ASSERT_TRUE(cp.AddClusterSample(src, Data(1, "Timeout after timeout"), Line("x")));
  // "Timeout" and "timeout" both match the one negative word whatever their case, hence -2.
  EXPECT_EQ(cp.SnapshotCluster(true)[0]->Items[0]->SentimentScore, -2);
}

}  // namespace
}  // namespace mv::store
