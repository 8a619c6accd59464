#include "internal/pipeline/collectors/collectors.h"

#include <gtest/gtest.h>

namespace mv::collectors {
namespace {

// Counts what reaches it one by one and in maps.
class Spy : public ptypes::StatCollector {
 public:
  void Enqueue(const std::string& n, double v) override { singles.emplace_back(n, v); }
  void EnqueueAll(const StatValues& s) override { maps.push_back(s); }
  StatValues Peek() override { return {{"spy", 1}}; }
  std::vector<std::pair<std::string, double>> singles;
  std::vector<StatValues> maps;
};

TEST(IntermediateCollector, PeekHandsOverAndStartsAfresh) {
  IntermediateCollector c;
  c.Enqueue("a", 1);
  c.Enqueue("a", 2);
  c.EnqueueAll({{"b", 3}, {"a", 4}});
  c.Enqueue("c", 5);
  StatValues first = c.Peek();
  EXPECT_EQ(first, (StatValues{{"a", 4}, {"b", 3}, {"c", 5}}));
  c.Enqueue("a", 9);  // does not reach the map already handed over
  EXPECT_EQ(first, (StatValues{{"a", 4}, {"b", 3}, {"c", 5}}));
  EXPECT_EQ(c.Peek(), (StatValues{{"a", 9}}));
  EXPECT_TRUE(c.Peek().empty());
}

// A report whose names fall before, between, on and after the ones gathered so far.
TEST(IntermediateCollector, EnqueueAllMergesIntoWhatWasGathered) {
  IntermediateCollector c;
  c.EnqueueAll({{"b", 1}, {"d", 1}, {"f", 1}});
  c.EnqueueAll({{"a", 2}, {"b", 2}, {"c", 2}, {"e", 2}, {"f", 2}, {"g", 2}});
  c.EnqueueAll({{"d", 3}});
  EXPECT_EQ(c.Peek(), (StatValues{{"a", 2}, {"b", 2}, {"c", 2}, {"d", 3}, {"e", 2}, {"f", 2},
                                  {"g", 2}}));
}

TEST(SelectiveCollector, ForwardsAllowedKeepsEverything) {
  auto next = std::make_shared<Spy>();
  auto c = NewSelectiveCollector(next, {"r"});
  c->Enqueue("r", 1);
  c->Enqueue("x", 2);
  c->EnqueueAll({{"r", 3}, {"y", 4}});
  // Allowed entries of a map reach the next collector one by one.
  EXPECT_EQ(next->singles, (std::vector<std::pair<std::string, double>>{{"r", 1}, {"r", 3}}));
  EXPECT_TRUE(next->maps.empty());
  const StatValues all{{"r", 3}, {"x", 2}, {"y", 4}};
  EXPECT_EQ(c->Peek(), all);
  EXPECT_EQ(c->Peek(), all);  // nothing is removed
}

TEST(DispatchCollector, FansOutAndPeeksItsInternal) {
  auto t1 = std::make_shared<Spy>();
  auto t2 = std::make_shared<Spy>();
  auto internal = std::make_shared<IntermediateCollector>();
  DispatchCollector d({t1, t2}, internal);
  d.Enqueue("a", 1);
  d.EnqueueAll({{"b", 2}});
  for (const auto& t : {t1, t2}) {
    EXPECT_EQ(t->singles, (std::vector<std::pair<std::string, double>>{{"a", 1}}));
    EXPECT_EQ(t->maps, (std::vector<StatValues>{{{"b", 2}}}));
  }
  EXPECT_EQ(d.Peek(), (StatValues{{"a", 1}, {"b", 2}}));
  EXPECT_TRUE(d.Peek().empty());  // the internal intermediate collector reset
}

TEST(NoopCollector, KeepsNothing) {
  auto n = NoOp();
  EXPECT_EQ(n, NoOp());  // one shared instance
  n->Enqueue("a", 1);
  n->EnqueueAll({{"b", 2}});
  EXPECT_TRUE(n->Peek().empty());
}

TEST(FeedFanOut, EachFeedSeesEveryStatAndAllButSkipsItsOwn) {
  auto fan = std::make_shared<FeedFanOut>();
  auto anomaly_feed = fan->NewFeed();
  auto agg_feed = fan->NewFeed();
  DispatchCollector dispatch({}, fan);
  dispatch.EnqueueAll({{"g|a.count", 1}, {"g|b.count", 2}});
  // The aggregate pipe's results reach every reader but the aggregate pipe itself.
  fan->AllBut(agg_feed)->EnqueueAll({{"t|stat|h|host|web|cpu", 7}});
  EXPECT_EQ(anomaly_feed->Peek(),
            (StatValues{{"g|a.count", 1}, {"g|b.count", 2}, {"t|stat|h|host|web|cpu", 7}}));
  EXPECT_EQ(agg_feed->Peek(), (StatValues{{"g|a.count", 1}, {"g|b.count", 2}}));
  EXPECT_TRUE(agg_feed->Peek().empty());
  EXPECT_TRUE(dispatch.Peek().empty());
  // A feed whose reader is gone is forgotten.
  agg_feed.reset();
  EXPECT_EQ(fan->Feeds(), 1u);
  dispatch.Enqueue("g|c.count", 3);
  EXPECT_EQ(anomaly_feed->Peek(), (StatValues{{"g|c.count", 3}}));
}

}  // namespace
}  // namespace mv::collectors
