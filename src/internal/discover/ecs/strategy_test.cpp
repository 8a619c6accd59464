/*
 * Checks the ECS strategy against a stub engine reached over a socket: which containers the rules
 * let through, what an item puts into a source definition, and how errors surface. Tests set the
 * stub's containers or failure first, then build a strategy through the real NewStrategy, so
 * filter compilation and listing are exercised together.
 */
#include "internal/discover/ecs/strategy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine_stub/engine_stub.h"

namespace mv::discover::ecs {
namespace {

using mv::testing::EngineStub;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A full-length container ID made of one repeated character, which must be a hexadecimal digit or
// List skips the container.
std::string Hex(char c) { return std::string(64, c); }

// Rules use short names such as "task-family"; the filter looks them up under these full label
// keys.
const std::map<std::string, std::string> kWebLabels = {
    {"com.amazonaws.ecs.container-name", "web"},
    {"com.amazonaws.ecs.task-definition-family", "shop"},
    {"com.amazonaws.ecs.task-definition-version", "7"},
    {"com.amazonaws.ecs.cluster", "prod"},
};

class ECSStrategyTest : public ::testing::Test {
 protected:
  std::unique_ptr<Strategy> Make(std::vector<std::string> include,
                                 std::vector<std::string> exclude = {},
                                 std::string root = std::string(kDefaultContainersRoot)) {
    records::SourceDef def;
    def.Type = "ECS";
    def.DockerMode = true;
    def.Containers.Include = std::move(include);
    def.Containers.Exclude = std::move(exclude);
    auto client = dockerext::EngineClient::New({.socket_path = stub_.socket_path()});
    EXPECT_TRUE(client.has_value());
    auto s = NewStrategy(def, {.client = *client, .containers_root = root});
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return std::move(*s);
  }
  // A member, so the engine outlives the strategies made in a test body.
  EngineStub stub_;
};

// Each case lists one container with a fresh strategy, so the expected size is 1 or 0. A rule may
// join two conditions with a comma, a matching exclude rule beats a matching include rule, and an
// empty include list follows nothing.
TEST_F(ECSStrategyTest, FollowsByTheEngineLabels) {
  struct Case {
    std::string what;
    std::vector<std::string> include, exclude;
    std::map<std::string, std::string> labels;
    bool followed;
  } cases[] = {
      {"container name", {"container-name=^web$"}, {}, kWebLabels, true},
      {"family and version", {"task-family=shop,task-version=^7$"}, {}, kWebLabels, true},
      {"excluded version", {"task-family=shop"}, {"task-version=7"}, kWebLabels, false},
      {"no ECS labels", {"container-name="}, {}, {{"name", "web"}}, false},
      {"empty include list", {}, {}, kWebLabels, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stub_.SetContainers({{.id = Hex('a'), .names = {"/ecs-web"}, .labels = c.labels}});
    auto items = Make(c.include, c.exclude)->List(base::Background());
    ASSERT_TRUE(items.has_value()) << items.error().message();
    EXPECT_EQ(items->size(), c.followed ? 1u : 0u);
  }
}

TEST_F(ECSStrategyTest, ItemPointsAtTheEnginesJSONLogFile) {
  // Only the first can be listed: the second is not running and the third has an ID that fails the
  // validity check.
  stub_.SetContainers({
      {.id = Hex('b'), .names = {"/zeta", "/alpha"}, .image = "shop:7", .labels = kWebLabels},
      {.id = Hex('c'), .names = {"/stopped"}, .labels = kWebLabels, .state = "exited"},
      {.id = "not-an-id", .names = {"/odd"}, .labels = kWebLabels},
  });
  // The trailing slash of the root must not show up as a double slash in the path expected below.
  auto s = Make({"container-name=web"}, {}, "/tmp/root/containers/");
  EXPECT_EQ(s->Name(), "ECSWatcher-incl:container-name=web-excl:");
  auto items = s->List(base::Background());
  ASSERT_TRUE(items.has_value()) << items.error().message();
  ASSERT_EQ(items->size(), 1u);
  const auto& item = *items->front();
  EXPECT_EQ(item.ID(), Hex('b'));

  records::SourceDef def;
  def.Type = "ECS";
  s->PopulateSrcDef(def, item);
  EXPECT_EQ(def.ContainerID, Hex('b'));
  EXPECT_EQ(def.ContainerImage, "shop:7");
  EXPECT_EQ(def.ContainerName, "/alpha-/zeta");
  EXPECT_EQ(def.Path, "/tmp/root/containers/" + Hex('b') + "/" + Hex('b') + "-json.log");

  auto tags = s->GetCustomAttributes(item);
  EXPECT_EQ(tags.size(), kWebLabels.size());
  EXPECT_EQ(tags["labels.com.amazonaws.ecs.cluster"], "prod");
  EXPECT_EQ(tags["labels.com.amazonaws.ecs.container-name"], "web");

  // The item came from the other strategy, but the path depends only on the item's ID and this
  // strategy's own root.
  auto standard = Make({"container-name=web"});
  standard->PopulateSrcDef(def, item);
  EXPECT_EQ(def.Path, "/var/lib/docker/containers/" + Hex('b') + "/" + Hex('b') + "-json.log");
}

TEST_F(ECSStrategyTest, ListFailureIsWrapped) {
  stub_.SetFailure("/containers/json", 500, R"({"message":"boom"})");
  auto items = Make({"container-name="})->List(base::Background());
  ASSERT_FALSE(items.has_value());
  EXPECT_THAT(items.error().message(),
              StartsWith("failed to list containers via docker client, err: "));
  // The engine's own message must survive the wrapping.
  EXPECT_THAT(items.error().message(), HasSubstr("boom"));

  // An unsupported rule name fails while the strategy is made, before any listing.
  records::SourceDef def;
  def.Containers.Include = {"name=web"};
  auto client = dockerext::EngineClient::New({.socket_path = stub_.socket_path()});
  auto bad = NewStrategy(def, {.client = *client});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "name is not supported for source ECS");
}

}  // namespace
}  // namespace mv::discover::ecs
