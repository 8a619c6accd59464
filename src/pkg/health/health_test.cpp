#include "pkg/health/health.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "pkg/exp/exp.h"
#include "pkg/exp/json_text.h"
#include "pkg/log/capture.h"
#include "pkg/log/log.h"

namespace mv::health {
namespace {

using ::testing::HasSubstr;

using Lines = log::CapturedLines;

// Stands in for the backend pusher's SaveHealth.
class FakePusher {
 public:
  base::Status SaveHealth(const records::HealthEntry& e) {
    std::lock_guard lock(mu);
    saved.push_back(e);
    if (fail) return base::Fail("store down");
    return base::Ok();
  }
  // Names saved since the last call, in order.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    std::vector<std::string> names;
    for (const auto& e : saved) names.push_back(e.Name);
    saved.clear();
    return names;
  }
  std::mutex mu;
  std::vector<records::HealthEntry> saved;
  bool fail = false;
};

Fn Returning(std::string status, std::map<std::string, MetricValue> metrics = {}) {
  return [status, metrics] { return std::make_shared<Health>(Health{status, metrics}); };
}

class HealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lines_ = std::make_shared<Lines>();
    previous_ = log::SetWriterForTest(lines_);
  }
  void TearDown() override { log::SetWriterForTest(previous_); }
  Registry r_;
  std::shared_ptr<Lines> lines_;
  std::shared_ptr<log::Writer> previous_;
};

// The metrics read as the std::map of the same steps would: keys once each, in byte order,
// whatever order they were added in and however they were added.
TEST(MetricMapTest, ReadsAsTheMapOfTheSameSteps) {
  using Map = std::map<std::string, MetricValue>;
  struct Step {
    enum { kSet, kEmplace, kEmplaceAtEnd, kErase } op;
    std::string key;
    MetricValue value;
  };
  struct Case {
    const char* name;
    MetricMap start;
    Map start_map;
    std::vector<Step> steps;
  } cases[] = {
      {"keys out of order, set twice",
       {},
       {},
       {{Step::kSet, "running", true},
        {Step::kSet, "component", std::string("tailer")},
        {Step::kSet, "error.count.ten_minutes", 2.0},
        {Step::kSet, "error.count", 1.0},
        {Step::kSet, "running", false},
        {Step::kSet, "", 0.5}}},
      {"added at the end, in and out of order",
       {},
       {},
       {{Step::kEmplaceAtEnd, "component", std::string("tailer")},
        {Step::kEmplaceAtEnd, "running", true},
        {Step::kEmplaceAtEnd, "docker_mode", false},  // not after the last: still in order
        {Step::kEmplaceAtEnd, "running", false},      // there already: kept
        {Step::kEmplace, "a", 1.0},
        {Step::kEmplace, "a", 2.0}}},
      {"more keys than the first room, some erased",
       {},
       {},
       {{Step::kSet, "k9", 9.0},
        {Step::kSet, "k1", 1.0},
        {Step::kSet, "k8", 8.0},
        {Step::kSet, "k2", 2.0},
        {Step::kSet, "k7", 7.0},
        {Step::kSet, "k3", 3.0},
        {Step::kSet, "k6", 6.0},
        {Step::kSet, "k4", 4.0},
        {Step::kSet, "k5", 5.0},
        {Step::kSet, "k10", 10.0},
        {Step::kErase, "k1", {}},
        {Step::kErase, "absent", {}},
        {Step::kSet, "k0", 0.0}}},
      {"from a list with a key twice, unordered",
       {{"z", 1.0}, {"a", std::string("x")}, {"z", 2.0}},
       {{"z", 1.0}, {"a", std::string("x")}, {"z", 2.0}},
       {{Step::kSet, "m", true}}},
      {"from a map",
       Map{{"b", 1.0}, {"a", true}},
       Map{{"b", 1.0}, {"a", true}},
       {{Step::kEmplaceAtEnd, "c", 3.0}}},
  };
  for (auto& c : cases) {
    MetricMap got = c.start;
    Map want = c.start_map;
    for (const Step& step : c.steps) {
      switch (step.op) {
        case Step::kSet:
          got[step.key] = step.value;
          want[step.key] = step.value;
          break;
        case Step::kEmplace:
          EXPECT_EQ(got.emplace(step.key, step.value).second,
                    want.emplace(step.key, step.value).second)
              << c.name << " " << step.key;
          break;
        case Step::kEmplaceAtEnd:
          got.emplace_hint(got.end(), step.key, step.value);
          want.emplace_hint(want.end(), step.key, step.value);
          break;
        case Step::kErase:
          EXPECT_EQ(got.erase(step.key), want.erase(step.key)) << c.name << " " << step.key;
          break;
      }
    }
    EXPECT_EQ(got, want) << c.name;
    EXPECT_EQ(got.size(), want.size()) << c.name;
    for (const auto& [key, value] : want) {
      ASSERT_TRUE(got.contains(key)) << c.name << " " << key;
      EXPECT_EQ(got.at(key), value) << c.name << " " << key;
      EXPECT_EQ(got.find(key)->first, key) << c.name;
    }
    EXPECT_EQ(got.find("absent"), got.end()) << c.name;
    EXPECT_THROW((void)got.at("absent"), std::out_of_range) << c.name;
  }
}

TEST_F(HealthTest, EntryFields) {
  struct Case {
    std::string name;
    std::map<std::string, MetricValue> metrics;
    std::string component;
    bool running;
    double errors, errors10, successes, successes10;
    std::string properties;
  } cases[] = {
      {"plain",
       {{"running", true}, {"component", std::string("histogram")}},
       "histogram",
       true,
       0,
       0,
       0,
       0,
       "{}"},
      {"counts",
       {{"error.count", 2.0},
        {"error.count.ten_minutes", 1.0},
        {"success.count", 7.5},
        {"success.count.ten_minutes", 3.0},
        {"zeta", std::string("z")},
        {"alpha", 1.0},
        {"mid", false}},
       "",
       true,
       2,
       1,
       7.5,
       3,
       "{\"alpha\":1,\"mid\":false,\"zeta\":\"z\"}"},
      // Kinds that do not fit count as absent; they are never moved to the properties.
      {"wrong kinds",
       {{"component", 3.0}, {"error.count", std::string("2")}, {"running", std::string("yes")}},
       "",
       true,
       0,
       0,
       0,
       0,
       "{}"},
      {"stopped",
       {{"running", false}, {"component", std::string("pipe")}},
       "pipe",
       false,
       0,
       0,
       0,
       0,
       "{}"},
      {"not encodable", {{"ratio", std::nan("")}}, "", true, 0, 0, 0, 0, ""},
  };
  for (const auto& c : cases) r_.Register(c.name, Returning("nok", c.metrics));
  std::map<std::string, records::HealthEntry> got;
  for (auto& e : r_.Get(false)) got[e.Name] = e;
  ASSERT_EQ(got.size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const records::HealthEntry& e = got[c.name];
    EXPECT_EQ(e.Type, "agentComponentHealth");
    EXPECT_EQ(e.Status, "nok");
    EXPECT_EQ(e.IP, "");
    EXPECT_EQ(e.Component, c.component);
    EXPECT_EQ(e.Running, c.running);
    EXPECT_EQ(e.ErrorCount, c.errors);
    EXPECT_EQ(e.ErrorCountTenMinutes, c.errors10);
    EXPECT_EQ(e.SuccessCount, c.successes);
    EXPECT_EQ(e.SuccessCountTenMinutes, c.successes10);
    EXPECT_EQ(e.Properties, c.properties);
    EXPECT_EQ(e.Timestamp % 1000, 0);
    EXPECT_GT(e.Timestamp, 0);
  }
  EXPECT_THAT(lines_->Text(),
              HasSubstr("failed to marshaling properties, component: not encodable, "
                        "propertiesMap: map[ratio:NaN], err: "));
}

TEST_F(HealthTest, RegistryReplacesAndSelects) {
  r_.Register("a", Returning("nok", {{"v", 1.0}}));
  r_.Register("a", Returning("nok", {{"v", 2.0}}));
  r_.Register("b", Returning("ok"));
  auto failing = r_.Get(false);
  ASSERT_EQ(failing.size(), 1u);
  EXPECT_EQ(failing[0].Properties, "{\"v\":2}");
  EXPECT_EQ(r_.Get(true).size(), 2u);
  r_.UnRegister("a");
  r_.UnRegister("never-registered");
  EXPECT_TRUE(r_.Get(false).empty());
}

// A held registration withdraws only itself: the component of a new instance that took the name
// while the old one was still stopping stays registered.
TEST_F(HealthTest, AHeldRegistrationWithdrawsOnlyItself) {
  Registration old_one = r_.Hold("streamer", Returning("nok", {{"v", 1.0}}));
  EXPECT_TRUE(old_one.active());
  {
    Registration newer = r_.Hold("streamer", Returning("nok", {{"v", 2.0}}));
    old_one.Reset();  // late: the newer one has the name now
    EXPECT_FALSE(old_one.active());
    auto failing = r_.Get(false);
    ASSERT_EQ(failing.size(), 1u);
    EXPECT_EQ(failing[0].Properties, "{\"v\":2}");
    // Moved, it is still one registration, withdrawn once.
    Registration moved = std::move(newer);
    EXPECT_FALSE(newer.active());
    EXPECT_TRUE(moved.active());
  }
  EXPECT_TRUE(r_.Get(true).empty());
  // A plain registration under the name of a held one is not withdrawn by the handle either.
  Registration held = r_.Hold("x", Returning("ok"));
  r_.Register("x", Returning("nok"));
  held.Reset();
  EXPECT_EQ(r_.Get(false).size(), 1u);
  r_.UnRegister("x");
}

// Names registered in any order, near the last one registered or far from it, registered again
// and withdrawn in between, are reported in name order, each once with its newest function: the
// order a source registers its components in, the reverse, one source's names interleaved with
// another's, and a shuffle.
TEST_F(HealthTest, EntriesInNameOrderWhateverTheOrderOfRegistration) {
  const std::vector<std::string> parts = {"-anomaly", "|lines", "|bytes",
                                          "-tracker", "",       "-tailer"};
  std::vector<std::string> names;
  for (int src = 0; src < 6; ++src) {
    for (const std::string& part : parts) {
      names.push_back("tag|stat|vm|File|/var/log/p/part-" + std::to_string(src) + ".log" + part);
    }
  }
  std::vector<std::string> reversed(names.rbegin(), names.rend());
  std::vector<std::string> interleaved;
  for (size_t i = 0; i < names.size() / 2; ++i) {
    interleaved.push_back(names[i]);
    interleaved.push_back(names[names.size() / 2 + i]);
  }
  std::vector<std::string> shuffled = names;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(3));
  for (const auto* order : {&names, &reversed, &interleaved, &shuffled}) {
    Registry r;
    std::map<std::string, Registration> held;  // the newest of each name
    std::map<std::string, std::string> want;   // the newest one's properties
    int serial = 0;
    auto hold = [&](const std::string& name) {
      ++serial;
      held[name] = r.Hold(name, Returning("ok", {{"v", static_cast<double>(serial)}}));
      want[name] = "{\"v\":" + std::to_string(serial) + "}";
    };
    for (size_t i = 0; i < order->size(); ++i) {
      hold((*order)[i]);
      // Now and then the one before goes, or is registered again.
      const std::string& before = i > 0 ? (*order)[i - 1] : (*order)[i];
      if (i % 5 == 4) {
        held.erase(before);
        want.erase(before);
      } else if (i % 7 == 6) {
        hold(before);
      } else if (i % 11 == 10) {
        hold((*order)[i / 2]);  // far from the last one
      }
    }
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& e : r.Get(true)) got.emplace_back(e.Name, e.Properties);
    const std::vector<std::pair<std::string, std::string>> in_order(want.begin(), want.end());
    EXPECT_EQ(got, in_order) << (*order)[0];
  }
}

// Many held registrations, some of them replaced by later ones of their name, withdrawn in an
// order that is neither theirs nor their names': each withdraws exactly its own entry, and the
// names still held stay, each with its newest function.
TEST_F(HealthTest, HeldRegistrationsWithdrawInAnyOrder) {
  constexpr int kNames = 40;
  std::vector<Registration> held;
  for (int i = 0; i < kNames; ++i) {
    held.push_back(r_.Hold("/var/log/p/part-" + std::to_string(i), Returning("nok", {{"v", 1.0}})));
  }
  // Every third name is taken over by a newer registration; the older handles stay.
  for (int i = 0; i < kNames; i += 3) {
    held.push_back(r_.Hold("/var/log/p/part-" + std::to_string(i), Returning("nok", {{"v", 2.0}})));
  }
  std::set<std::string> expected;
  for (int i = 0; i < kNames; ++i) expected.insert("/var/log/p/part-" + std::to_string(i));
  const auto names = [&] {
    std::set<std::string> out;
    for (const auto& e : r_.Get(false)) {
      out.insert(e.Name);
      EXPECT_EQ(e.Properties,
                std::string("{\"v\":") + (std::stoi(e.Name.substr(16)) % 3 == 0 ? "2}" : "1}"))
          << e.Name;
    }
    return out;
  };
  // The replaced handles first (they withdraw nothing), then every seventh of the rest.
  for (int i = 0; i < kNames; i += 3) held[static_cast<size_t>(i)].Reset();
  EXPECT_EQ(names(), expected);
  for (size_t step = 0, at = 5; step < held.size(); ++step, at = (at + 7) % held.size()) {
    if (!held[at].active()) continue;
    const int name = at < kNames ? static_cast<int>(at) : static_cast<int>(at - kNames) * 3;
    held[at].Reset();
    expected.erase("/var/log/p/part-" + std::to_string(name));
    ASSERT_EQ(names(), expected) << "after withdrawing " << name;
  }
  for (Registration& h : held) h.Reset();
  EXPECT_TRUE(r_.Get(true).empty());
}

// Two registries (two agents in one process, or a test beside the process's) share nothing: a
// name in one is not in the other, and each counts its own saved entries.
TEST_F(HealthTest, RegistriesAreIndependent) {
  Registry other;
  r_.Register("pipe", Returning("nok", {{"v", 1.0}}));
  other.Register("pipe", Returning("nok", {{"v", 2.0}}));
  other.SetIdentitySource([] { return Identity{"org-2", "conf-2", "tag-2"}; });
  ASSERT_EQ(r_.Get(true).size(), 1u);
  EXPECT_EQ(r_.Get(true)[0].Properties, "{\"v\":1}");
  EXPECT_EQ(r_.Get(true)[0].Tag, "");
  EXPECT_EQ(other.Get(true)[0].Tag, "tag-2");
  r_.UnRegister("pipe");
  EXPECT_TRUE(r_.View("pipe").is_null());
  EXPECT_EQ(other.View("pipe")["v"], 2);
  EXPECT_EQ(other.AddSuccess(), 1u);
  EXPECT_EQ(r_.SuccessCount(), 0u);
  EXPECT_TRUE(DefaultRegistry().View("pipe").is_null());
}

// A registration kept elsewhere withdraws once: on the first reset, by the handle it was moved
// to, or when that handle goes away; the handle it was moved from and a default one do nothing.
TEST_F(HealthTest, AnOwnRegistrationWithdrawsOnce) {
  int withdrawn = 0;
  {
    Registration r([&] { ++withdrawn; });
    EXPECT_TRUE(r.active());
    Registration moved = std::move(r);
    r.Reset();
    EXPECT_EQ(withdrawn, 0);
    moved.Reset();
    moved.Reset();
    EXPECT_EQ(withdrawn, 1);
    Registration kept([&] { ++withdrawn; });
    Registration assigned;
    assigned = std::move(kept);
    Registration().Reset();
  }
  EXPECT_EQ(withdrawn, 2);
  // Assigning over an active handle withdraws what it held first.
  Registration a([&] { ++withdrawn; });
  a = Registration([&] { withdrawn += 10; });
  EXPECT_EQ(withdrawn, 3);
  a.Reset();
  EXPECT_EQ(withdrawn, 13);
}

TEST_F(HealthTest, ViewOnEndpoint) {
  exp::Endpoint endpoint;
  endpoint.StartOn("127.0.0.1", 0);
  Registry r(&endpoint);
  r.Register("h1", Returning("ok", {{"component", std::string("histogram")}, {"running", true}}));
  r.Register("h2", Returning("", {{"status", std::string("custom")}}));
  auto vars = nlohmann::json::parse(endpoint.VarsText());
  const auto& h1 = vars["health"]["h1"];
  EXPECT_EQ(h1["status"], "ok");
  EXPECT_EQ(h1["component"], "histogram");
  EXPECT_EQ(h1["running"], true);
  ASSERT_TRUE(h1["since"].is_string());
  EXPECT_THAT(
      h1["since"].get<std::string>(),
      ::testing::MatchesRegex(
          "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}(\\.[0-9]*[1-9])?(Z|[+-][0-9]{2}:[0-9]{2})"));
  EXPECT_EQ(vars["health"]["h2"]["status"], "custom");
  r.UnRegister("h1");
  EXPECT_FALSE(nlohmann::json::parse(endpoint.VarsText())["health"].contains("h1"));
  // A registry shows nothing on an endpoint it was not given.
  r_.Register("h3", Returning("ok"));
  EXPECT_FALSE(nlohmann::json::parse(endpoint.VarsText())["health"].contains("h3"));
}

// A component's view as it has always been made: the time it registered, its status unless
// empty, then each metric, over those two where a key is the same.
nlohmann::json ReferenceView(const nlohmann::json& since, const std::shared_ptr<Health>& h) {
  nlohmann::json view = nlohmann::json::object();
  view["since"] = since;
  if (h && !h->Status.empty()) view["status"] = h->Status;
  if (!h) return view;
  for (const auto& [key, value] : h->Metrics) {
    if (const bool* b = std::get_if<bool>(&value)) {
      view[key] = *b;
    } else if (const std::string* t = std::get_if<std::string>(&value)) {
      view[key] = *t;
    } else {
      view[key] = std::get<double>(value);
    }
  }
  return view;
}

// The text between two markers of the page.
std::string Section(const std::string& page, const std::string& from, const std::string& to) {
  const size_t a = page.find(from);
  const size_t b = page.find(to, a);
  if (a == std::string::npos || b == std::string::npos) return "<no section>";
  return page.substr(a + from.size(), b - a - from.size());
}

// The page writes each component's view itself; the text must be the dump of the view as it has
// always been made, whatever keys the metrics use (the view's own among them), whatever the
// values hold and whatever the function does.
TEST_F(HealthTest, PageViewsAreTheDumpsOfTheViews) {
  exp::Endpoint endpoint;
  endpoint.StartOn("127.0.0.1", 0);
  Registry r(&endpoint);
  const double inf = std::numeric_limits<double>::infinity();
  const struct Case {
    std::string name;
    Fn fn;
  } cases[] = {
      {"tailer", Returning("ok", {{"component", std::string("tailer")},
                                  {"running", true},
                                  {"last_error", std::string("<nil>")},
                                  {"error.count", 0.0}})},
      {"no status", Returning("", {{"a", 1.5}})},
      {"own keys", Returning("nok", {{"since", std::string("yesterday")},
                                     {"status", std::string("custom")},
                                     {"sinc", true},
                                     {"sincf", 2.0},
                                     {"st", std::string("y")},
                                     {"statut", std::string("x")},
                                     {"", false}})},
      {"only since", Returning("", {{"since", 1.0}})},
      {"texts", Returning("o\"k\n", {{"k\"e\\y\t", std::string("quote \" \\ \x01 caf\xc3\xa9")},
                                     {"empty", std::string()}})},
      {"numbers", Returning("ok", {{"nan", std::nan("")},
                                   {"inf", inf},
                                   {"big", 1e300},
                                   {"tiny", 5e-324},
                                   {"negative zero", -0.0},
                                   {"whole", 42.0},
                                   {"third", 1.0 / 3}})},
      {"empty", Returning("")},
      {"null health", [] { return std::shared_ptr<Health>(); }},
      {"throws", []() -> std::shared_ptr<Health> { throw std::runtime_error("broken"); }},
      {"no function", Fn()},
      {"a \"name\"\\ \xc3\xa9", Returning("ok")},
  };
  for (const auto& c : cases) r.Register(c.name, c.fn);
  const std::string page = endpoint.VarsText();
  nlohmann::json want = nlohmann::json::object();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Health> h;
    try {
      h = c.fn ? c.fn() : nullptr;
    } catch (...) {
    }
    // The registration time as the DOM-free view shows it where no metric hides it.
    nlohmann::json since = r.View(c.name).value("since", nlohmann::json("hidden"));
    if (h && h->Metrics.contains("since")) since = "hidden";
    want[c.name] = ReferenceView(since, h);
    EXPECT_EQ(r.View(c.name).dump(), want[c.name].dump());  // NaN is not equal to itself
  }
  EXPECT_EQ(Section(page, ",\n\"health\": ", ",\n\"memstats\": "), want.dump());
}

// A view's own fields are written in with the component's, over those of the same key; a name
// that is not registered is null, and its fields are not written.
TEST_F(HealthTest, ViewFieldsWinOverTheComponentsOwn) {
  r_.Register("c", Returning("ok", {{"groups", std::string("{\"as\":\"text\"}")},
                                    {"component", std::string("x")},
                                    {"zeta", 1.0}}));
  const nlohmann::json since = r_.View("c")["since"];
  int written = 0;
  const auto writes = [&](nlohmann::json v) {
    return [&written, v](exp::JsonText& w) {
      ++written;
      w.Value(v);
    };
  };
  const ViewField fields[] = {
      {"aaa", writes(1)},
      {"groups", writes({{"G", {{"A", true}}}})},
      {"since", writes("mine")},
      {"status", writes(nullptr)},
      {"zzz", writes(nlohmann::json::array())},
  };
  nlohmann::json want =
      ReferenceView(since, Returning("ok", {{"component", std::string("x")}, {"zeta", 1.0}})());
  want["aaa"] = 1;
  want["groups"] = {{"G", {{"A", true}}}};
  want["since"] = "mine";
  want["status"] = nullptr;
  want["zzz"] = nlohmann::json::array();
  std::string out;
  {
    exp::JsonText w(out, exp::JsonText::BadText::kRefuse);
    r_.WriteView("c", w, fields);
  }
  EXPECT_EQ(out, want.dump());
  EXPECT_EQ(written, 5);
  out.clear();
  {
    exp::JsonText w(out, exp::JsonText::BadText::kRefuse);
    r_.WriteView("absent", w, fields);
  }
  EXPECT_EQ(out, "null");
  EXPECT_EQ(written, 5);
}

// "since" in local time: nine fractional digits at most, trailing zeros dropped, the zone's offset.
TEST(SinceTest, LocalTimeText) {
  const char* old_tz = getenv("TZ");
  const std::string saved = old_tz == nullptr ? "" : old_tz;
  const auto at = [](int64_t secs, int64_t ns) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(secs) + std::chrono::nanoseconds(ns)));
  };
  const struct Case {
    const char* tz;
    std::chrono::system_clock::time_point t;
    std::string want;
  } cases[] = {
      {"UTC0", at(1797532278, 268937392), "2026-12-17T18:31:18.268937392Z"},
      {"UTC0", at(1797532278, 0), "2026-12-17T18:31:18Z"},
      {"UTC0", at(1797532278, 100000000), "2026-12-17T18:31:18.1Z"},
      {"UTC0", at(1797532278, 1), "2026-12-17T18:31:18.000000001Z"},
      {"UTC0", at(951782400, 0), "2000-02-29T00:00:00Z"},
      {"UTC0", at(0, -1), "1969-12-31T23:59:59.999999999Z"},
      {"XST-5:30", at(946684799, 50), "2000-01-01T05:29:59.00000005+05:30"},
      {"YST3:30", at(946684799, 0), "1999-12-31T20:29:59-03:30"},
      {"ZST-14", at(1797532278, 0), "2026-12-18T08:31:18+14:00"},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(internal::Rfc3339Local(c.t), c.want) << c.tz;
  }
  if (old_tz == nullptr) {
    unsetenv("TZ");
  } else {
    setenv("TZ", saved.c_str(), 1);
  }
  tzset();
}

// A page converts the registration times in the zone as it is when the page is built: a zone set
// between two pages shows in the next one, as it does in the view of the same component.
TEST(SinceTest, EachPageShowsTheZoneOfItsTime) {
  const char* old_tz = getenv("TZ");
  const std::string saved = old_tz == nullptr ? "" : old_tz;
  exp::Endpoint endpoint;
  endpoint.StartOn("127.0.0.1", 0);
  Registry r(&endpoint);
  r.Register("c", Returning("ok"));
  for (const auto& [tz, offset] : {std::pair{"UTC0", "Z"}, std::pair{"XST-5:30", "+05:30"},
                                   std::pair{"YST3:30", "-03:30"}, std::pair{"UTC0", "Z"}}) {
    setenv("TZ", tz, 1);
    tzset();
    const std::string since =
        nlohmann::json::parse(endpoint.VarsText())["health"]["c"]["since"].get<std::string>();
    EXPECT_TRUE(since.ends_with(offset)) << tz << ": " << since;
    EXPECT_EQ(since, r.View("c")["since"]) << tz;
  }
  if (old_tz == nullptr) {
    unsetenv("TZ");
  } else {
    setenv("TZ", saved.c_str(), 1);
  }
  tzset();
}

// The endpoint shows the newest registration of a name: the handle of one it replaced withdraws
// nothing there, and the newest one's handle takes the view away.
TEST_F(HealthTest, EndpointViewFollowsTheNewestRegistration) {
  exp::Endpoint endpoint;
  endpoint.StartOn("127.0.0.1", 0);
  Registry r(&endpoint);
  Registration old_one = r.Hold("pipe", Returning("nok", {{"v", 1.0}}));
  Registration newer = r.Hold("pipe", Returning("nok", {{"v", 2.0}}));
  old_one.Reset();
  EXPECT_EQ(nlohmann::json::parse(endpoint.VarsText())["health"]["pipe"]["v"], 2);
  EXPECT_EQ(r.Size(), 1u);
  newer.Reset();
  EXPECT_FALSE(nlohmann::json::parse(endpoint.VarsText())["health"].contains("pipe"));
  EXPECT_EQ(r.Size(), 0u);
  // Registered again after it went, the name is shown again.
  Registration again = r.Hold("pipe", Returning("ok"));
  EXPECT_EQ(nlohmann::json::parse(endpoint.VarsText())["health"]["pipe"]["status"], "ok");
}

// Drives a manager tick by tick on a fake clock.
class Reporter {
 public:
  Reporter(std::shared_ptr<FakePusher> pusher, Registry& registry)
      : manager_(
            NewManager([pusher](const records::HealthEntry& e) { return pusher->SaveHealth(e); },
                       registry, clock_)) {
    manager_->Start();
    EXPECT_TRUE(clock_.WaitForTimers(1));
  }
  ~Reporter() { manager_->Stop(stopper::Done()); }
  void Tick() {
    const uint64_t want = manager_->TicksHandled() + 1;
    clock_.Advance(Manager::kTick);
    testwait::Eventually([&] { return manager_->TicksHandled() >= want; });
    ASSERT_EQ(manager_->TicksHandled(), want);
  }

 private:
  base::FakeClock clock_;
  std::unique_ptr<Manager> manager_;
};

TEST_F(HealthTest, HealthyAgentSendsOnlyTheHourlyReport) {
  auto pusher = std::make_shared<FakePusher>();
  r_.Register("a", Returning("ok"));
  r_.Register("b", Returning("ok"));
  Reporter r(pusher, r_);
  for (int tick = 1; tick <= 59; ++tick) r.Tick();  // 59 min: not more than 3540 s
  EXPECT_TRUE(pusher->Take().empty());
  r.Tick();  // 60 min
  EXPECT_THAT(pusher->Take(), ::testing::UnorderedElementsAre("a", "b"));
  for (int tick = 61; tick <= 119; ++tick) r.Tick();
  EXPECT_TRUE(pusher->Take().empty());
  r.Tick();
  EXPECT_EQ(pusher->Take().size(), 2u);
}

TEST_F(HealthTest, FailingComponentEveryTickAndFullReportAtThirdSuccess) {
  auto pusher = std::make_shared<FakePusher>();
  r_.Register("good", Returning("ok"));
  r_.Register("bad", Returning("nok", {{"running", false}}));
  Reporter r(pusher, r_);
  for (int i = 0; i < 3; ++i) {
    r.Tick();
    EXPECT_THAT(pusher->Take(), ::testing::ElementsAre("bad"));
  }
  EXPECT_EQ(r_.SuccessCount(), 3u);
  r.Tick();  // the count is exactly 3: a full report
  EXPECT_THAT(pusher->Take(), ::testing::UnorderedElementsAre("bad", "good"));
  EXPECT_EQ(r_.SuccessCount(), 5u);
  r.Tick();
  EXPECT_THAT(pusher->Take(), ::testing::ElementsAre("bad"));
}

TEST_F(HealthTest, FailedFullReportStillRenewsTheReportTime) {
  auto pusher = std::make_shared<FakePusher>();
  pusher->fail = true;
  r_.Register("a", Returning("ok"));
  Reporter r(pusher, r_);
  for (int tick = 1; tick <= 60; ++tick) r.Tick();
  EXPECT_EQ(pusher->Take().size(), 1u);
  EXPECT_THAT(lines_->Text(), HasSubstr("failed to send health data, err: store down"));
  EXPECT_THAT(lines_->Text(),
              HasSubstr("failed to write components health data to elasticsearch backend. all: "
                        "true, err: "));
  for (int tick = 61; tick <= 119; ++tick) r.Tick();
  EXPECT_TRUE(pusher->Take().empty());
  EXPECT_EQ(r_.SuccessCount(), 0u);
}

TEST_F(HealthTest, StopBeforeStartSignalsDone) {
  auto m = NewManager(nullptr, r_);
  stopper::Done done;
  m->Stop(done);
  EXPECT_TRUE(done.Signalled());
  EXPECT_EQ(m->Name(), "HealthManager");
  EXPECT_THAT(lines_->Text(), ::testing::Not(HasSubstr("HealthManager stopped")));
}

// Entries carry the identity the program gives; without one the fields are empty.
TEST_F(HealthTest, EntriesCarryTheInjectedIdentity) {
  r_.Register("c", Returning("nok"));
  auto before = r_.Get(true);
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].Tag, "");
  r_.SetIdentitySource([] { return Identity{"org-1", "conf-1", "tag-1"}; });
  auto after = r_.Get(true);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].OrgID, "org-1");
  EXPECT_EQ(after[0].ConfID, "conf-1");
  EXPECT_EQ(after[0].Tag, "tag-1");
}

// A view calls the function outside the health mutex; UnRegister must not return while it runs,
// so that the owner may then free what the function reads.
TEST_F(HealthTest, UnRegisterWaitsForARunningView) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  auto owned = std::make_unique<int>(7);
  int* raw = owned.get();
  r_.Register("slow", [&] {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return std::make_shared<Health>(Health{"ok", {{"v", static_cast<double>(*raw)}}});
  });
  nlohmann::json seen;
  std::thread viewer([&] { seen = r_.View("slow"); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  std::atomic<bool> unregistered{false};
  std::thread stopper([&] {
    r_.UnRegister("slow");
    unregistered = true;
  });
  // Once the name has left the table, UnRegister is waiting for the view.
  while (r_.Size() != 0) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(unregistered.load());
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  stopper.join();
  owned.reset();  // what the owner does after UnRegister returned
  viewer.join();
  EXPECT_TRUE(unregistered.load());
  EXPECT_EQ(seen["v"], 7);
  EXPECT_FALSE(seen.contains("since"));
  EXPECT_TRUE(r_.View("slow").is_null());
}

}  // namespace
}  // namespace mv::health
