#include "internal/agent/pusher_map.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "config/strict_yaml.h"
#include "internal/agent/agent_testing.h"
#include "internal/integration/stream/pusher.h"
#include "internal/runtime/environment_testing.h"
#include "pkg/health/health.h"

namespace mv::agent {
namespace {

using ::testing::HasSubstr;

// The constructors below record what they were given in the pusher's name.
using testing::NamedPusher;

// The default table with "kafka" and "sumologic" rows that build named stand-ins, so that the
// table's own work can be seen without a peer.
PusherTable Standins() {
  PusherTable t = DefaultPusherTable();
  t["kafka"] = [](const records::Features&, const runtime::EnvironmentPtr&,
                  const config::StreamDestination& e) -> PusherResult {
    return std::make_shared<NamedPusher>("kafka:" + e.SettingsOf<config::KafkaStream>().Topic);
  };
  t["sumologic"] = [](const records::Features&, const runtime::EnvironmentPtr&,
                      const config::StreamDestination& e) -> PusherResult {
    return std::make_shared<NamedPusher>("sumo:" +
                                         e.SettingsOf<config::SumoLogicStream>().Endpoint);
  };
  return t;
}

// A stream entry read as the document reads one.
config::StreamDestination Decoded(const std::string& yaml) {
  config::StreamDestination s;
  auto st = config::DecodeStrict(yaml, s);
  EXPECT_TRUE(st.has_value()) << st.error().String();
  return s;
}

config::StreamDestination Stream(const std::string& name, const std::string& type) {
  return Decoded("name: " + name + "\ntype: \"" + type + "\"\nendpoint: a:9092\n");
}

TEST(PusherMapTest, TypesAndFeatures) {
  const auto ctors = Standins();
  auto backend = std::make_shared<NamedPusher>("backend");

  // The type is compared in lower case but not trimmed.
  auto kafka = Stream("k", "KAFKA");
  std::get<config::KafkaStream>(kafka.Settings).Topic = "t";
  auto p = createPusher(runtime::testing::Tagged("tag"), kafka, ctors);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ((*p)->Name(), "kafka:t");

  auto blank = createPusher(runtime::testing::Tagged("tag"), Stream("k", " kafka"), ctors);
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().String(), "Unknown pusher type config error  kafka");

  // The features are read before the type.
  auto unknown = Stream("u", "nope");
  unknown.Features = "metric,bogus";
  auto f = createPusher(runtime::testing::Tagged("tag"), unknown, ctors);
  ASSERT_FALSE(f.has_value());
  EXPECT_THAT(f.error().String(), HasSubstr("Unknown feature type bogus"));

  config::Output none;
  auto [only, ok] = GetPusherMap(runtime::testing::Tagged("tag"), none, backend, ctors);
  EXPECT_TRUE(ok.has_value());
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only.at(std::string(records::kBackendPusherName)), backend);
}

TEST(PusherMapTest, GathersEveryFailureAndKeepsTheRest) {
  // The real "kafka" row: its endpoint is refused before anything is built.
  PusherTable table = Standins();
  table["kafka"] = DefaultPusherTable().at("kafka");
  config::Output out;
  auto bad_kafka = Stream("k", "kafka");
  std::get<config::KafkaStream>(bad_kafka.Settings).Endpoint = " , ";
  out.Streams = {Stream("s", "sumologic"), bad_kafka, Stream("x", "carrier-pigeon")};
  auto backend = std::make_shared<NamedPusher>("backend");
  auto [map, err] = GetPusherMap(runtime::testing::Tagged("tag"), out, backend, table);
  ASSERT_FALSE(err.has_value());
  const std::string text = err.error().String();
  EXPECT_THAT(text, HasSubstr("2 errors occurred"));
  EXPECT_THAT(text, HasSubstr("failed to create pusher: kafka. err: Invalid kafka config, no valid "
                              "broker found in Kafka endpoint: \" , \""));
  EXPECT_THAT(text, HasSubstr("failed to create pusher: carrier-pigeon. err: Unknown pusher type "
                              "config error carrier-pigeon"));
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("s")->Name(), "sumo:a:9092");
  EXPECT_EQ(map.at(std::string(records::kBackendPusherName)), backend);
}

TEST(PusherMapTest, EveryStreamTypeBuildsFromItsEntry) {
  // Construction talks to no peer: every address here is a closed local port.
  setenv("AWS_ACCESS_KEY_ID", "AKID", 1);
  setenv("AWS_SECRET_ACCESS_KEY", "secret", 1);
  config::Output out;
  for (const char* type : {"azure", "kafka", "mvport", "scalyr", "splunk", "datadog", "elastic",
                           "influxdb", "newrelic", "sumologic", "wavefront", "cloudwatch"}) {
    // Every type is given every key here; each reads its own.
    const std::string endpoint =
        std::string(type) == "kafka" ? "127.0.0.1:1" : "http://127.0.0.1:1";
    out.Streams.push_back(Decoded(std::string("name: ") + type + "\ntype: " + type +
                                  "\nendpoint: " + endpoint +
                                  "\ntopic: t\ntoken: tok\nindex: logs\n"
                                  "address: [http://127.0.0.1:1]\nregion: us-west-2\n"
                                  "log_group_name: g\nlog_stream_name: s\ndb: db\n"));
  }
  // An instance with services of its own: every pusher reports its health there.
  const runtime::EnvironmentPtr env = runtime::testing::Tagged("tag");
  auto [map, err] = GetPusherMap(env, out, std::make_shared<NamedPusher>("backend"));
  EXPECT_TRUE(err.has_value()) << err.error().String();
  EXPECT_EQ(map.size(), out.Streams.size() + 1);
  std::set<std::string> reported;
  for (const records::HealthEntry& e : env->health().Get(true)) reported.insert(e.Name);
  // What each kind registers: its queue and clients, the influx client, the bulk indexer.
  std::vector<std::string> expected = {"elastic_bulk_indexer/logs"};
  for (const auto& [name, p] : map) {
    const auto* async = dynamic_cast<const stream::AsyncPusherBase*>(p.get());
    if (async == nullptr) continue;
    expected.push_back(async->Queue().Name());
    for (const auto& c : async->Clients()) expected.push_back(c->Name());
  }
  EXPECT_GE(expected.size(), 10u + 1u);  // the ten kinds with a queue, the indexer
  for (const std::string& name : expected) {
    EXPECT_TRUE(reported.contains(name)) << name << " is not in the instance's registry";
    EXPECT_TRUE(health::DefaultRegistry().View(name).is_null())
        << name << " reports to the process's registry";
  }
  EXPECT_TRUE(std::any_of(reported.begin(), reported.end(), [](const std::string& n) {
    return n.starts_with("influxdb");
  })) << "the influxdb client is not in the instance's registry";
  for (auto& [name, p] : map) {
    if (name != records::kBackendPusherName) {
      EXPECT_TRUE(p->Stop()) << name;
    }
  }
  unsetenv("AWS_ACCESS_KEY_ID");
  unsetenv("AWS_SECRET_ACCESS_KEY");
}

TEST(PusherTableTest, OneRowPerStreamTypeInLowerCase) {
  // Every stream type a document may name; the type is looked up in lower case, so a row under
  // any other spelling could never be reached.
  const std::set<std::string> types = {"azure",    "kafka",     "mvport",    "scalyr",
                                       "splunk",   "datadog",   "elastic",   "influxdb",
                                       "newrelic", "sumologic", "wavefront", "cloudwatch"};
  std::set<std::string> rows;
  for (const auto& [type, make] : DefaultPusherTable()) {
    rows.insert(type);
    EXPECT_TRUE(static_cast<bool>(make)) << type;
  }
  EXPECT_EQ(rows, types);
  // Validation accepts exactly the types that have a row.
  EXPECT_EQ(rows, std::set<std::string>(std::begin(config::kStreamTypes),
                                        std::end(config::kStreamTypes)));

  // A type without a row fails the same way whatever the table holds.
  const PusherTable empty;
  auto p = createPusher(runtime::testing::Tagged("tag"), Stream("a", "Azure"), empty);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().String(), "Unknown pusher type config error Azure");
}

}  // namespace
}  // namespace mv::agent
