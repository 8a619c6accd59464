#include "pkg/metrics/counter.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "pkg/host/host.h"

namespace mv::metrics {
namespace {

// The agent's counters and gauges share what their attributes have in common, but each one's
// record is its own: named by its label, the same record every time it is asked for, and made
// under the tag of its build.
TEST(AgentAttributesTest, EachMetricHasARecordOfItsOwn) {
  SetTagSource([] { return std::string("first"); });
  const std::string& host = host::HostName();
  auto a = BuildCounter({"lines", "read"}).Build();
  auto b = BuildCounter({"lines", "sent"}).Build();
  auto g = BuildGauge({"queue", "len"}).Build();
  // Built under one tag, asked for under another: the build's tag holds.
  SetTagSource([] { return std::string("second"); });
  auto later = BuildCounter({"lines", "read"}).Build();

  ASSERT_NE(a->Attr(), nullptr);
  ASSERT_NE(b->Attr(), nullptr);
  EXPECT_NE(a->Attr().get(), b->Attr().get());
  EXPECT_NE(a->Attr().get(), later->Attr().get());
  EXPECT_EQ(a->Attr().get(), a->Attr().get());
  EXPECT_EQ(a->Attr()->Name, "lines.read");
  EXPECT_EQ(b->Attr()->Name, "lines.sent");
  EXPECT_EQ(a->Attr()->Source, "first|stat|" + host + "|agent|" + host);
  EXPECT_EQ(later->Attr()->Source, "second|stat|" + host + "|agent|" + host);
  EXPECT_EQ(g->Attr()->Name, "queue/len");
  EXPECT_EQ(g->Attr()->Source, "first|systat|" + host + "|agent|" + host);
  EXPECT_EQ(g->Attr()->SourceType, "agent");

  // A change made through the record stays with the metric, and touches no other.
  a->Attr()->StatType = "changed";
  EXPECT_EQ(a->Attr()->StatType, "changed");
  EXPECT_EQ(b->Attr()->StatType, "");
  EXPECT_EQ(later->Attr()->StatType, "");
  SetTagSource(nullptr);
}

TEST(AgentAttributesTest, GivenAttributesWinOverTheAgents) {
  auto mine = std::make_shared<records::ObservationAttributes>();
  mine->Source = "mine";
  auto c = BuildCounter({"x"}).WithAttr(mine).Build();
  EXPECT_EQ(c->Attr().get(), mine.get());
  EXPECT_EQ(mine->Name, "x");

  auto g = BuildGauge({"y"}).Build();
  auto replaced = BuildGauge({"y"}).Build();
  g->SetAttr(mine);
  EXPECT_EQ(g->Attr().get(), mine.get());
  (void)replaced->Attr();
  replaced->SetAttr(nullptr);
  EXPECT_EQ(replaced->Attr(), nullptr);
  auto none = BuildGauge({"z"}).Build();
  none->SetAttr(nullptr);  // before anything asked for the agent's record
  EXPECT_EQ(none->Attr(), nullptr);
}

// Asked for from several threads at once, a counter still hands out one record.
TEST(AgentAttributesTest, OneRecordUnderConcurrentAsking) {
  auto c = BuildCounter({"racy"}).Build();
  auto g = BuildGauge({"racy"}).Build();
  std::vector<const void*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      seen[i] = i % 2 == 0 ? static_cast<const void*>(c->Attr().get())
                           : static_cast<const void*>(g->Attr().get());
    });
  }
  for (auto& t : threads) t.join();
  std::set<const void*> distinct(seen.begin(), seen.end());
  EXPECT_EQ(distinct.size(), 2u);
  EXPECT_EQ(distinct.count(nullptr), 0u);
}

}  // namespace
}  // namespace mv::metrics
