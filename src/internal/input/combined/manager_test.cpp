#include "internal/input/combined/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "pkg/exp/exp.h"
#include "pkg/health/health.h"

namespace mv::input::combined {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

TEST(ManagerTest, MembershipBothWays) {
  Manager m;
  m.Add("A", "G");
  m.Add("B", "G");
  m.Add("A", "H");  // A is in two groups (two workflows with different combined names)
  m.Add("A", "G");  // repeated pair: one membership
  m.Add("S", "S");  // not combined: its own only group

  EXPECT_THAT(m.GetGroupsBySourceID("A"), UnorderedElementsAre("G", "H"));
  EXPECT_THAT(m.GetGroupsBySourceID("S"), ElementsAre("S"));
  EXPECT_THAT(m.GetGroupsBySourceID("never"), IsEmpty());
  EXPECT_THAT(m.GetSourceByGroupID("G"), UnorderedElementsAre("A", "B"));
  EXPECT_THAT(m.GetSourceByGroupIDIgnoringGivenSourceID("G", "A"), ElementsAre("B"));
  EXPECT_THAT(m.GetSourceByGroupIDIgnoringGivenSourceID("H", "A"), IsEmpty());
  EXPECT_THAT(m.GetSourceByGroupIDIgnoringGivenSourceID("nope", "A"), IsEmpty());

  m.DeleteBySourceID("B");
  EXPECT_THAT(m.GetSourceByGroupIDIgnoringGivenSourceID("G", "A"), IsEmpty());
  EXPECT_THAT(m.GetSourceByGroupID("G"), ElementsAre("A"));

  // A leaves both of its groups at once; the last member's departure drops the group.
  m.DeleteBySourceID("A");
  EXPECT_THAT(m.GetGroupsBySourceID("A"), IsEmpty());
  EXPECT_THAT(m.GetSourceByGroupID("G"), IsEmpty());
  EXPECT_THAT(m.GetSourceByGroupID("H"), IsEmpty());
  m.DeleteBySourceID("A");  // unknown now: nothing happens

  // No empty sets are left behind: the health view shows only S.
  auto h = m.Health();
  EXPECT_EQ(nlohmann::json::parse(std::get<std::string>(h->Metrics["groups"])),
            nlohmann::json::parse(R"({"S":{"S":true}})"));

  m.Clear();
  EXPECT_THAT(m.GetGroupsBySourceID("S"), IsEmpty());
  EXPECT_THAT(m.GetSourceByGroupID("S"), IsEmpty());
}

TEST(ManagerTest, ReusedOutputListIsReplaced) {
  Manager m;
  m.Add("A", "G");
  std::vector<std::string> out = {"stale1", "stale2", "stale3"};
  m.GetGroupsBySourceID("A", out);
  EXPECT_THAT(out, ElementsAre("G"));
  m.GetGroupsBySourceID("unknown", out);
  EXPECT_THAT(out, IsEmpty());
}

TEST(ManagerTest, LifecycleAndHealth) {
  health::Registry health;
  Manager m(health);
  EXPECT_TRUE(m.Stop().has_value());  // Stop without Start does nothing
  EXPECT_TRUE(health.View("combined").is_null());

  (void)m.Start();
  (void)m.Start();  // second Start: no second registration
  auto view = health.View("combined");
  ASSERT_FALSE(view.is_null());
  auto h = m.Health();
  EXPECT_EQ(h->Status, "ok");
  EXPECT_EQ(std::get<std::string>(h->Metrics["component"]), "combined_source_manager");
  EXPECT_EQ(std::get<std::string>(h->Metrics["groups"]), "{}");
  EXPECT_EQ(std::get<std::string>(h->Metrics["sources"]), "{}");

  EXPECT_TRUE(m.Stop().has_value());
  EXPECT_TRUE(health.View("combined").is_null());
  (void)m.Start();  // Start after Stop registers again
  EXPECT_FALSE(health.View("combined").is_null());
  m.Clear();  // keeps the registration
  EXPECT_FALSE(health.View("combined").is_null());
  EXPECT_TRUE(m.Stop().has_value());
  EXPECT_EQ(m.Name(), "CombinedSourceManager");
}

// A manager that stops after the next instance's started keeps its hands off the newer "combined"
// health registration.
TEST(ManagerTest, StoppingLeavesANewerManagersHealth) {
  health::Registry health;
  Manager old_one(health), newer(health);
  ASSERT_TRUE(old_one.Start().has_value());
  ASSERT_TRUE(newer.Start().has_value());
  EXPECT_TRUE(old_one.Stop().has_value());
  EXPECT_FALSE(health.View("combined").is_null());
  EXPECT_TRUE(newer.Stop().has_value());
  EXPECT_TRUE(health.View("combined").is_null());
}

// "/debug/vars" shows the tables as JSON objects, not as text; the health record keeps text.
TEST(ManagerTest, VariablesPageShowsTheTablesAsObjects) {
  exp::Endpoint endpoint;
  endpoint.StartOn("127.0.0.1", 0);
  health::Registry health(&endpoint);
  Manager m(health);
  m.Add("A", "G");
  m.Add("B", "G");
  (void)m.Start();
  const auto vars = nlohmann::json::parse(endpoint.VarsText());
  ASSERT_TRUE(vars.contains("health")) << endpoint.VarsText();
  const auto& view = vars["health"]["combined"];
  EXPECT_EQ(view["groups"], nlohmann::json::parse(R"({"G":{"A":true,"B":true}})"));
  EXPECT_EQ(view["sources"], nlohmann::json::parse(R"({"A":{"G":true},"B":{"G":true}})"));
  EXPECT_EQ(view["component"], "combined_source_manager");
  EXPECT_EQ(view["status"], "ok");
  EXPECT_TRUE(view.contains("since"));
  EXPECT_EQ(std::get<std::string>(m.Health()->Metrics["groups"]), R"({"G":{"A":true,"B":true}})");
  ASSERT_TRUE(m.Stop().has_value());
  EXPECT_FALSE(nlohmann::json::parse(endpoint.VarsText())["health"].contains("combined"));
}

// The router asks while the manager's task changes the tables.
TEST(ManagerTest, ConcurrentQueriesAndChanges) {
  Manager m;
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      m.Add("A", "G" + std::to_string(i % 7));
      if (i % 3 == 0) m.DeleteBySourceID("A");
    }
  });
  std::vector<std::string> out;
  for (int i = 0; i < 2000; ++i) {
    m.GetGroupsBySourceID("A", out);
    for (const auto& g : out) EXPECT_EQ(g[0], 'G');
    (void)m.Health();
  }
  writer.join();
}

}  // namespace
}  // namespace mv::input::combined
