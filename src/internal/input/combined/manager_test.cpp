#include "internal/input/combined/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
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

// Whatever the order of memberships and departures, the manager answers as the two plain tables
// do: a source that is its own only group, one that later joins another group or gains another
// member, and back. Ids serve as sources and as groups alike, so every mix of the two is met.
TEST(ManagerTest, AnswersAsThePlainTablesWhateverTheOrder) {
  using Table = std::map<std::string, std::set<std::string>>;
  const std::vector<std::string> ids = {"a", "b", "c", "d"};
  const auto json_of = [](const Table& t) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [id, members] : t) {
      for (const auto& m : members) out[id][m] = true;
    }
    return out;
  };
  const auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  Manager m;
  Table source_groups, group_sources;
  uint32_t seed = 12345;
  const auto next = [&](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  for (int step = 0; step < 3000; ++step) {
    const std::string s = ids[next(4)];
    // Mostly a source's own group, as sources that are not combined are.
    const std::string g = next(3) == 0 ? ids[next(4)] : s;
    std::string op;
    switch (next(7)) {
      case 0:
      case 1:
        op = "delete " + s;
        m.DeleteBySourceID(s);
        if (auto it = source_groups.find(s); it != source_groups.end()) {
          for (const auto& group : it->second) {
            group_sources[group].erase(s);
            if (group_sources[group].empty()) group_sources.erase(group);
          }
          source_groups.erase(it);
        }
        break;
      case 2:
        if (next(50) == 0) {
          op = "clear";
          m.Clear();
          source_groups.clear();
          group_sources.clear();
          break;
        }
        [[fallthrough]];
      default:
        op = "add " + s + " " + g;
        m.Add(s, g);
        source_groups[s].insert(g);
        group_sources[g].insert(s);
    }
    SCOPED_TRACE("step " + std::to_string(step) + ": " + op);
    for (const std::string& id : ids) {
      const std::vector<std::string> groups(source_groups[id].begin(), source_groups[id].end());
      const std::vector<std::string> members(group_sources[id].begin(), group_sources[id].end());
      if (source_groups[id].empty()) source_groups.erase(id);
      if (group_sources[id].empty()) group_sources.erase(id);
      ASSERT_EQ(sorted(m.GetGroupsBySourceID(id)), groups) << id;
      std::vector<std::string> reused = {"stale"};
      m.GetGroupsBySourceID(id, reused);
      ASSERT_EQ(sorted(reused), groups) << id;
      ASSERT_EQ(sorted(m.GetSourceByGroupID(id)), members) << id;
      for (const std::string& other : ids) {
        std::vector<std::string> others;
        for (const auto& x : members) {
          if (x != other) others.push_back(x);
        }
        ASSERT_EQ(sorted(m.GetSourceByGroupIDIgnoringGivenSourceID(id, other)), others)
            << id << " without " << other;
      }
    }
    auto h = m.Health();
    ASSERT_EQ(std::get<std::string>(h->Metrics["groups"]), json_of(group_sources).dump());
    ASSERT_EQ(std::get<std::string>(h->Metrics["sources"]), json_of(source_groups).dump());
  }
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
  // The page writes the view itself: the text is the dump of the view, solo sources (before,
  // between and after the tables' ids) and ids that need escapes included.
  for (const char* id : {"0 first", "H solo", "\"quoted\" \\ id\n", "z last", "caf\xc3\xa9"}) {
    m.Add(id, id);
  }
  m.Add("C", "H2");
  m.Add("\x01D", "G");
  const std::string page = endpoint.VarsText();
  EXPECT_THAT(page, ::testing::HasSubstr(",\n\"health\": {\"combined\":" + m.VarsView().dump() +
                                         "},\n\"memstats\": "));
  ASSERT_TRUE(m.Stop().has_value());
  EXPECT_FALSE(nlohmann::json::parse(endpoint.VarsText())["health"].contains("combined"));
}

// The page is read while the manager's task changes the tables: both tables of every page are
// of one moment (each source's groups list it as a member).
TEST(ManagerTest, PageReadWhileTheTablesChange) {
  exp::Endpoint endpoint;
  endpoint.StartOn("127.0.0.1", 0);
  health::Registry health(&endpoint);
  Manager m(health);
  ASSERT_TRUE(m.Start().has_value());
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; !done; ++i) {
      const std::string source = "S" + std::to_string(i % 5);
      m.Add(source, i % 2 == 0 ? source : "G" + std::to_string(i % 3));
      if (i % 4 == 0) m.DeleteBySourceID(source);
    }
  });
  for (int page = 0; page < 200; ++page) {
    const auto view = nlohmann::json::parse(endpoint.VarsText())["health"]["combined"];
    const auto& groups_table = view.at("groups");
    ASSERT_TRUE(groups_table.is_object()) << view.dump();
    for (const auto& [source, groups] : view.at("sources").items()) {
      for (const auto& [group, member] : groups.items()) {
        EXPECT_TRUE(groups_table.contains(group) && groups_table.at(group).value(source, false))
            << source << " in " << group << ": " << view.dump();
      }
    }
  }
  done = true;
  writer.join();
  ASSERT_TRUE(m.Stop().has_value());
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
