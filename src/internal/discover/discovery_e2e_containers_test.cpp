// Containers and pods that come and go, from discovery to counted lines: the watch master, a source
// watcher with the real ECS or pod strategy against the stand-in engine or API server, the
// pipeline manager and the real file tailer reading the engine's JSON log files, all on one fake
// clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/eventually.h"
#include "base/testpeer.h"
#include "engine_stub/engine_stub.h"
#include "internal/discover/discover_testing.h"
#include "internal/discover/ecs/strategy.h"
#include "internal/discover/kubernetes/strategy.h"
#include "internal/discover/master.h"
#include "k8s_stub/k8s_stub.h"
#include "pkg/dockerext/client.h"
#include "pkg/k8sext/client.h"

namespace mv::discover {
namespace {

namespace fs = std::filesystem;

using testing::Append;
using testwait::Eventually;

// One line as the engine's JSON log driver writes it.
std::string EngineLine(const std::string& text) {
  return R"({"log":")" + text + R"(\n","stream":"stdout","time":"2026-12-15T13:00:00Z"})" + "\n";
}

// The strategies are the real ones, made with the test's roots (and node) through the watcher's
// strategy factory.
class ContainerDiscoveryE2ETest : public testing::DiscoveryE2ETest {
 protected:
  ContainerDiscoveryE2ETest() : DiscoveryE2ETest("discover-e2e-ctr") {}

  bool Running(const std::string& source_name) {
    for (const std::string& id : mgr_->TailerIDsForTest()) {
      if (id == source_name) return true;
    }
    return false;
  }
  void ExpectErrorsCounted(const fs::path& log_file, input::file::Tailer& tailer) {
    DiscoveryE2ETest::ExpectErrorsCounted(log_file, tailer, EngineLine);
  }
};

TEST_F(ContainerDiscoveryE2ETest, AnECSContainerIsTailedUntilItStops) {
  mv::testing::EngineStub engine;
  auto client = dockerext::EngineClient::New({.socket_path = engine.socket_path()});
  ASSERT_TRUE(client) << client.error().message();
  const std::string id(64, 'e');
  // Another task's container is not selected.
  engine.SetContainers({{.id = id,
                         .names = {"/ecs-shop-web"},
                         .image = "shop:7",
                         .labels = {{"com.amazonaws.ecs.container-name", "web"}}},
                        {.id = std::string(64, 'f'),
                         .names = {"/ecs-shop-db"},
                         .image = "db:1",
                         .labels = {{"com.amazonaws.ecs.container-name", "db"}}}});
  const fs::path log_file = root_ / id / (id + "-json.log");
  Append(log_file, EngineLine("started"));
  Append(root_ / std::string(64, 'f') / (std::string(64, 'f') + "-json.log"), EngineLine("x"));

  StartInstance([this, client = *client](const records::SourceDef& def)
                    -> base::Result<std::unique_ptr<watcher::Strategy>> {
    if (def.Type != records::kSourceECS) return watcher::GetStrategy(def);
    auto s = ecs::NewStrategy(def, {.client = client, .containers_root = root_.string()});
    if (!s) return base::Fail(s.error());
    return std::unique_ptr<watcher::Strategy>(std::move(*s));
  });
  config::Inputs in;
  config::ECSContainers web;
  web.Include = {"container-name=^web$"};
  in.ECSContainers = {web};
  ASSERT_TRUE(AddWorkflow(in));

  ASSERT_TRUE(AdvanceUntil([&] { return TailedCount() >= 1; }));
  auto [def, tailer] = Tailed(0);
  EXPECT_EQ(def.Type, "ECS");
  EXPECT_EQ(def.Path, log_file.string());
  EXPECT_EQ(def.ContainerID, id);
  EXPECT_TRUE(def.DockerMode);
  ASSERT_TRUE(Eventually([&] { return Running(def.Name()); }));
  ExpectErrorsCounted(log_file, *tailer);
  EXPECT_EQ(TailedCount(), 1u);

  // Stopped: the engine no longer lists it, its file stays, and its tailer goes.
  engine.StopContainer(id);
  ASSERT_TRUE(AdvanceUntil([&] { return !Running(def.Name()); }));
  EXPECT_TRUE(fs::exists(log_file));
  EXPECT_TRUE(mgr_->TailerIDsForTest().empty());

  // Started again it is found again, with a new tailer of the same file; removed, it goes.
  engine.StartContainer(id);
  ASSERT_TRUE(AdvanceUntil([&] { return TailedCount() >= 2 && Running(def.Name()); }));
  EXPECT_EQ(Tailed(1).first.Path, log_file.string());
  engine.RemoveContainer(id);
  ASSERT_TRUE(AdvanceUntil([&] { return !Running(def.Name()); }));
  EXPECT_EQ(TailedCount(), 2u);

  StopInstance();
}

TEST_F(ContainerDiscoveryE2ETest, APodFileIsTailedUntilThePodIsGone) {
  k8s_stub::K8sStub api;
  if (!api.ok())
    MV_PEER_DID_NOT_START("openssl", "the openssl command could not make test certificates");
  k8sext::Clients clients;
  clients.SetServiceAccountDir(api.ServiceAccountDir());
  clients.SetServerAddress(api.Address());
  const std::string uid = "11111111-2222-3333-4444-555555555555";
  k8s_stub::PodSpec pod;
  pod.name = "web-1";
  pod.ns = "shop";
  pod.uid = uid;
  pod.node = "node-a";
  pod.containers = {{"app", "docker://0123456789abcdef"}};
  api.SetPods({pod});
  const fs::path pod_dir = root_ / ("shop_web-1_" + uid);
  const fs::path log_file = pod_dir / "app/0.log";
  Append(log_file, EngineLine("started"));

  StartInstance([this, &clients](const records::SourceDef& def)
                    -> base::Result<std::unique_ptr<watcher::Strategy>> {
    if (def.Type != records::kSourceK8s) return watcher::GetStrategy(def);
    auto s = kubernetes::NewStrategy(
        def,
        {.root = root_.string(), .clock = &clock_, .node_name = "node-a", .clients = &clients});
    if (!s) return base::Fail(s.error());
    return std::unique_ptr<watcher::Strategy>(std::move(*s));
  });
  config::Inputs in;
  config::KubernetesPods shop;
  shop.Include = {"namespace=^shop$"};
  in.Kubernetes = {shop};
  ASSERT_TRUE(AddWorkflow(in));

  ASSERT_TRUE(AdvanceUntil([&] { return TailedCount() >= 1; }));
  auto [def, tailer] = Tailed(0);
  EXPECT_EQ(def.Type, "K8s");
  EXPECT_EQ(def.Path, log_file.string());
  EXPECT_EQ(def.PodNamespace, "shop");
  EXPECT_EQ(def.PodName, "web-1");
  EXPECT_EQ(def.ContainerName, "app");
  ASSERT_TRUE(Eventually([&] { return Running(def.Name()); }));
  ExpectErrorsCounted(log_file, *tailer);

  // The pod leaves the node and its folder is cleaned away: its tailer goes.
  api.RemovePod(uid);
  fs::remove_all(pod_dir);
  ASSERT_TRUE(AdvanceUntil([&] { return !Running(def.Name()); }));
  EXPECT_TRUE(mgr_->TailerIDsForTest().empty());
  EXPECT_EQ(TailedCount(), 1u);

  StopInstance();
}

}  // namespace
}  // namespace mv::discover
