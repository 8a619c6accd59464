#include "internal/agent/notifier_map.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <any>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/integration/notifier/action_notifier.h"
#include "internal/runtime/environment_testing.h"

namespace mv::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

config::Trigger Trig(std::string name, std::string type,
                     std::string endpoint = "http://127.0.0.1:1/x") {
  config::Trigger t;
  t.Name = std::move(name);
  t.Type = std::move(type);
  t.Endpoint = std::move(endpoint);
  return t;
}

TEST(NotifierSettingsTest, DefaultsAndCopies) {
  config::Trigger t = Trig("hook", "webhook");
  t.Username = "u";
  t.Password = "p";
  t.ContextLogSize = 7;
  t.NotifyContent.Title = "title";
  t.NotifyContent.CustomFields = {{"f", "v"}};
  t.CustomHeaders = {{"X-Token", "secret"}};
  t.Payload["text"] = config::RawNode(YAML::Load("'3'"));
  t.Payload["count"] = config::RawNode(YAML::Load("3"));
  t.Payload["ok"] = config::RawNode(YAML::Load("true"));
  t.Payload["nested"] = config::RawNode(YAML::Load("{a: [1, two]}"));

  auto def = fromTriggerToTriggerNotificationDef(t);
  EXPECT_EQ(def.SuppressionWindow, 20min);
  EXPECT_EQ(def.SuppressionMode, records::SuppressionMode::kLocal);
  EXPECT_EQ(def.ContextLogSize, 7);
  EXPECT_EQ(def.Title, "title");
  EXPECT_EQ(def.CustomFields, t.NotifyContent.CustomFields);
  EXPECT_EQ(def.CustomHeaders, t.CustomHeaders);
  EXPECT_EQ(def.Username, "u");
  EXPECT_EQ(def.Password, "p");
  // A quoted number stays a text; plain scalars keep their YAML kinds; nested values are JSON.
  EXPECT_EQ(std::any_cast<std::string>(def.Payload.at("text")), "3");
  EXPECT_EQ(std::any_cast<int64_t>(def.Payload.at("count")), 3);
  EXPECT_TRUE(std::any_cast<bool>(def.Payload.at("ok")));
  EXPECT_EQ(std::any_cast<nlohmann::json>(def.Payload.at("nested")),
            nlohmann::json::parse(R"({"a":[1,"two"]})"));

  struct Case {
    std::chrono::nanoseconds window;
    std::string mode;
    std::chrono::nanoseconds want_window;
    records::SuppressionMode want_mode;
  };
  for (const Case& c : std::vector<Case>{
           {0ns, "global", 20min, records::SuppressionMode::kGlobal},
           {5min, "Global", 5min, records::SuppressionMode::kLocal},
           {1s, "local", 1s, records::SuppressionMode::kLocal},
       }) {
    t.SuppressionWindow = c.window;
    t.SuppressionMode = c.mode;
    auto d = fromTriggerToTriggerNotificationDef(t);
    EXPECT_EQ(d.SuppressionWindow, c.want_window) << c.mode;
    EXPECT_EQ(d.SuppressionMode, c.want_mode) << c.mode;
  }
}

TEST(NotifierMapTest, ActionEndpointSplitsAtSingleBlanks) {
  struct Case {
    std::string endpoint, command, file;
    std::vector<std::string> args;
  };
  for (const Case& c : std::vector<Case>{
           {"notify", "notify", "", {""}},
           {"", "", "", {""}},
           {"a b c d e", "a", "b", {"c", "d", "e"}},
           {"a  b", "a", "", {"b"}},
       }) {
    auto n = createNotifier(runtime::testing::Tagged("tag"), Trig("act", "Action", c.endpoint));
    ASSERT_TRUE(n.has_value()) << c.endpoint;
    auto* action = dynamic_cast<notifier::ActionNotifier*>(n->get());
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(action->Command(), c.command) << c.endpoint;
    EXPECT_EQ(action->File(), c.file) << c.endpoint;
    EXPECT_EQ(action->Args(), c.args) << c.endpoint;
  }
}

TEST(NotifierMapTest, BuildsByTypeAndGathersEveryFailure) {
  config::Output out;
  out.Triggers = {Trig("s", "SLACK"), Trig("bad1", "email"), Trig("w", "webhook"),
                  Trig("bad2", " slack"), Trig("a", "action", "true")};
  auto [map, err] = GetNotifierMap(runtime::testing::Tagged("tag"), out);
  ASSERT_FALSE(err.has_value());
  const std::string text = err.error().String();
  EXPECT_THAT(text, HasSubstr("2 errors occurred"));
  EXPECT_THAT(text, HasSubstr("failed to create notifier: email. err: notifier type: email is "
                              "not supported"));
  EXPECT_THAT(text, HasSubstr("failed to create notifier:  slack. err: notifier type:  slack is "
                              "not supported"));
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map.at("s")->Name(), "SlackNotifier");
  EXPECT_EQ(map.at("w")->Name(), "WebhookNotifier");
  EXPECT_EQ(map.at("a")->Name(), "ActionNotifier");
  for (auto& [name, n] : map) EXPECT_TRUE(n->Stop().has_value()) << name;

  auto [empty, ok] = GetNotifierMap(runtime::testing::Tagged("tag"), config::Output{});
  EXPECT_TRUE(ok.has_value());
  EXPECT_TRUE(empty.empty());
}

TEST(NotifierTableTest, OneRowPerTriggerTypeInLowerCase) {
  // Every trigger type a document may name; the type is looked up in lower case.
  const std::set<std::string> types = {"slack", "webhook", "action"};
  std::set<std::string> rows;
  for (const auto& [type, make] : DefaultNotifierTable()) {
    rows.insert(type);
    EXPECT_NE(make, nullptr) << type;
  }
  EXPECT_EQ(rows, types);
  // Validation accepts exactly the types that have a row.
  EXPECT_EQ(rows, std::set<std::string>(std::begin(config::kTriggerTypes),
                                        std::end(config::kTriggerTypes)));
}

TEST(NotifierMapTest, TemplateThatDoesNotParseFailsItsTrigger) {
  config::Output out;
  out.Triggers = {Trig("s", "slack")};
  out.Triggers[0].NotifyContent.Title = "{{ .Tag ";
  auto [map, err] = GetNotifierMap(runtime::testing::Tagged("tag"), out);
  ASSERT_FALSE(err.has_value());
  EXPECT_THAT(err.error().String(), HasSubstr("failed to create notifier: slack. err: "));
  EXPECT_TRUE(map.empty());
}

TEST(ThresholdMapTest, PatternsCompiledOnceAndBadOnesRefused) {
  std::vector<config::AdvancedThreshold> ts(2);
  ts[0] = {"exact", "errors.count", "", ">", 3, 2};
  ts[1] = {"pattern", "", "^.*error.*$", ">=", 1.5, 0};
  auto map = GetThresholdMap(ts);
  ASSERT_TRUE(map.has_value());
  ASSERT_EQ(map->size(), 2u);
  const auto& exact = map->at("exact");
  EXPECT_EQ(exact.MetricName, "errors.count");
  EXPECT_EQ(exact.MetricNameRegex, nullptr);
  EXPECT_EQ(exact.Operator, ">");
  EXPECT_EQ(exact.Value, 3);
  EXPECT_EQ(exact.ConsecutiveLimit, 2);
  const auto& pattern = map->at("pattern");
  ASSERT_NE(pattern.MetricNameRegex, nullptr);
  EXPECT_TRUE(re2::RE2::FullMatch("x|errors.count", *pattern.MetricNameRegex));
  // Copies for each workflow share the compiled pattern.
  records::ThresholdDef copy = pattern;
  EXPECT_EQ(copy.MetricNameRegex.get(), pattern.MetricNameRegex.get());

  ts[1].MetricNamePattern = "(";
  auto bad = GetThresholdMap(ts);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().String(),
              HasSubstr("threshold pattern has invalid metric_name_pattern \"(\""));
}

}  // namespace
}  // namespace mv::agent
