// The ECS strategy under a real source watcher, against the stand-in engine: a container that
// appears is added with its JSON log file, one that stops is removed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/eventually.h"
#include "base/task/clock.h"
#include "engine_stub/engine_stub.h"
#include "internal/discover/ecs/strategy.h"
#include "internal/discover/watcher/watcher.h"

namespace mv::discover::ecs {
namespace {

using namespace std::chrono_literals;
using mv::testing::EngineStub;

TEST(ECSDiscoveryTest, WatcherAddsTheLogFileAndRemovesAStoppedContainer) {
  EngineStub stub;
  const std::string id(64, 'e');
  stub.SetContainers({{.id = id,
                       .names = {"/ecs-shop-web"},
                       .image = "shop:7",
                       .labels = {{"com.amazonaws.ecs.container-name", "web"},
                                  {"com.amazonaws.ecs.cluster", "prod"}}}});
  std::string root = std::filesystem::path(stub.socket_path()).parent_path() / "containers";
  std::filesystem::create_directories(root + "/" + id);
  const std::string log_file = root + "/" + id + "/" + id + "-json.log";
  std::ofstream(log_file) << R"({"log":"hello\n","stream":"stdout","time":"2026-12-15T13:00:00Z"})"
                          << "\n";

  base::FakeClock clock;
  watcher::WatcherOptions opts;
  opts.clock = &clock;
  // The removal of a stopped container is what is checked here, so at the first listing that
  // misses it; the watcher's grace for missing items is tested with the watcher.
  opts.missing_grace = std::chrono::nanoseconds(0);
  opts.new_strategy =
      [&](const records::SourceDef& def) -> base::Result<std::unique_ptr<watcher::Strategy>> {
    auto client = dockerext::EngineClient::New({.socket_path = stub.socket_path()});
    if (!client) return std::unexpected(client.error());
    auto s = NewStrategy(def, {.client = *client, .containers_root = root});
    if (!s) return std::unexpected(s.error());
    return std::unique_ptr<watcher::Strategy>(std::move(*s));
  };
  records::SourceDef def;
  def.Tag = "t";
  def.Host = "h";
  def.Type = "ECS";
  def.DockerMode = true;
  def.Containers.Include = {"container-name=^web$"};
  auto w = watcher::NewWatcher(def, opts);
  ASSERT_TRUE(w.has_value()) << w.error().message();
  base::Chan<records::PipelineOp> ops;
  auto attrs = std::make_shared<attributes::Provider>();
  records::RuleDef rule;
  rule.Name = "errors";
  (*w)->AddRuleDef("wf", rule, ops, attrs, {});
  (*w)->Start();

  auto take = [&] {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), testwait::ScaledWait(60s));
    auto op = ops.Recv(ctx);
    cancel();
    return op;
  };
  auto add = take();  // from the listing at start
  ASSERT_TRUE(add.has_value());
  EXPECT_EQ(add->Operation, "Add");
  EXPECT_EQ(add->Workflow, "wf");
  EXPECT_EQ(add->Source.Path, log_file);
  EXPECT_TRUE(std::filesystem::exists(add->Source.Path));
  EXPECT_EQ(add->Source.ContainerID, id);
  EXPECT_EQ(add->Source.Name(), "t|stat|h|ECS|shop:7-eeeeeeeeeeee");
  auto tags = attrs->GetCustomTags(add->Source.Name());
  ASSERT_NE(tags, nullptr);
  EXPECT_EQ(tags->at("labels.com.amazonaws.ecs.cluster"), "prod");

  stub.StopContainer(id);
  clock.Advance(5s);
  auto remove = take();
  ASSERT_TRUE(remove.has_value());
  EXPECT_EQ(remove->Operation, "Remove");
  EXPECT_EQ(remove->Source.Path, log_file);

  stopper::Done done;
  (*w)->Stop(done);
  EXPECT_TRUE(done.Signalled());
}

}  // namespace
}  // namespace mv::discover::ecs
