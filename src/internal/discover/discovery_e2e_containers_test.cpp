// Containers and pods that come and go, from discovery to counted lines: the watch master, a source
// watcher with the real ECS or pod strategy against the stand-in engine or API server, the
// pipeline manager and the real file tailer reading the engine's JSON log files, all on one fake
// clock.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "base/task/clock.h"
#include "base/task/timer_service.h"
#include "engine_stub/engine_stub.h"
#include "internal/attributes/provider.h"
#include "internal/discover/discover_testing.h"
#include "internal/discover/ecs/strategy.h"
#include "internal/discover/kubernetes/strategy.h"
#include "internal/discover/master.h"
#include "internal/event/event.h"
#include "internal/input/file/tailer.h"
#include "internal/input/ingest/ingester.h"
#include "internal/pipeline/manager.h"
#include "internal/runtime/runtime.h"
#include "internal/store/store.h"
#include "k8s_stub/k8s_stub.h"
#include "pkg/dockerext/client.h"
#include "pkg/k8sext/client.h"
#include "pkg/log/log.h"

namespace mv::discover {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing::Append;
using testing::SharedTailer;
using testwait::Eventually;

// One line as the engine's JSON log driver writes it.
std::string EngineLine(const std::string& text) {
  return R"({"log":")" + text + R"(\n","stream":"stdout","time":"2026-12-15T13:00:00Z"})" + "\n";
}

// The manager, store and master of one agent instance; the strategies are the real ones, made
// with the test's roots (and node) through the watcher's strategy factory.
class ContainerDiscoveryE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime::ResetForTest();
    log::SetLevelWithName("warn");
    std::string tmpl = (fs::temp_directory_path() / "discover-e2e-ctr-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    // A test that failed half-way still stops its watchers, so that the next one gets a new
    // master with its own strategies.
    if (instance_ != nullptr && !stopped_) StopInstance();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void StartInstance(watcher::StrategyFactory strategies) {
    attrs_ = attributes::NewProvider({&timers_});
    st_ = store::New(attrs_, nullptr,
                     {store::WithName("discover-e2e-ctr"), store::WithClock(clock_),
                      store::WithTimerService(timers_)});
    auto wc = std::make_shared<ptypes::WorkflowContext>();
    wc->Name = "wf";
    wc->Store = st_;
    pipeline::ManagerOptions o;
    o.timers = &timers_;
    o.router.clock = &clock_;
    o.builder.clock = &clock_;
    o.builder.timers = &timers_;
    o.builder.histogram_options = {metrics::WithTimerService(timers_)};
    o.builder.init_time = [] { return base::SysTime{}; };
    o.new_tailer =
        [this](
            const records::SourceDef& s, std::shared_ptr<types::Ingester> ing,
            std::shared_ptr<attributes::Provider>) -> base::Result<std::unique_ptr<input::Tailer>> {
      input::file::TailerOptions to;
      to.clock = &clock_;
      auto t = input::file::NewTailer(s, std::move(ing), to);
      if (!t) return base::Fail(t.error());
      auto shared = std::shared_ptr<input::file::Tailer>(std::move(*t));
      std::lock_guard lock(mu_);
      tailed_.push_back({s, shared});
      return std::make_unique<SharedTailer>(shared);
    };
    mgr_ =
        pipeline::NewManager(input::ingest::NewFactory({}, nullptr), input::combined::NewManager(),
                             attrs_, std::make_shared<event::Manager>(), std::move(o));
    mgr_->RegisterWorkflow(wc);
    mgr_->Start();

    instance_ = std::make_shared<stopper::StopRegister>("RunConfig", 10s);
    master_ = GetWatchMaster(*instance_);
    watcher::WatcherOptions wo;
    wo.clock = &clock_;
    wo.new_strategy = std::move(strategies);
    master_->SetWatcherOptions(std::move(wo));
  }

  base::Status AddWorkflow(const config::Inputs& in) {
    config::WorkflowConfig wf;
    wf.Name = "wf";
    wf.Processors = {"errors"};
    config::Rule rules;
    config::RegexRule errors;
    errors.Commons.Name = "errors";
    errors.Pattern = "error";
    rules.RegexRules = {errors};
    return master_->Add("Morv", wf, mgr_->Notification(), rules, {in}, {}, attrs_, {});
  }

  void StopInstance() {
    // The watchers stop first, then the manager.
    stopped_ = true;
    ASSERT_TRUE(instance_->Stop().has_value());
    stopper::Done done;
    mgr_->Stop(done);
    EXPECT_TRUE(done.Signalled());
    (void)st_->Stop();
  }

  // Moves the clock one second at a time until `cond` holds.
  bool AdvanceUntil(const std::function<bool()>& cond) {
    return Eventually([&] {
      if (cond()) return true;
      clock_.Advance(1s);
      std::this_thread::sleep_for(5ms);
      return cond();
    });
  }

  bool Running(const std::string& source_name) {
    for (const std::string& id : mgr_->TailerIDsForTest()) {
      if (id == source_name) return true;
    }
    return false;
  }
  size_t TailedCount() {
    std::lock_guard lock(mu_);
    return tailed_.size();
  }
  std::pair<records::SourceDef, std::shared_ptr<input::file::Tailer>> Tailed(size_t i) {
    std::lock_guard lock(mu_);
    return tailed_.at(i);
  }

  // Appends three lines, two of them errors, and checks the rule counted exactly two. The sync
  // lines after them make sure every pipe has taken the earlier rounds of the router before the
  // histograms are read.
  void ExpectErrorsCounted(const fs::path& log_file, input::file::Tailer& tailer) {
    ASSERT_TRUE(AdvanceUntil([&] { return tailer.pollsDone() >= 1; }));
    const double before = mgr_->router().IncomingLines();
    Append(log_file, EngineLine("an error") + EngineLine("fine") + EngineLine("another error"));
    ASSERT_TRUE(AdvanceUntil([&] { return mgr_->router().IncomingLines() >= before + 3; }));
    Append(log_file, EngineLine("sync 1"));
    ASSERT_TRUE(AdvanceUntil([&] { return mgr_->router().IncomingLines() >= before + 4; }));
    Append(log_file, EngineLine("sync 2"));
    ASSERT_TRUE(AdvanceUntil([&] { return mgr_->router().IncomingLines() >= before + 5; }));
    clock_.Advance(60s);
    std::string key;
    ASSERT_TRUE(Eventually([&] {
      for (const auto& [name, value] : st_->Peek()) {
        if (name.ends_with("|errors.count")) {
          key = name;
          return true;
        }
      }
      return false;
    }));
    EXPECT_EQ(st_->Peek()[key], 2) << key;
  }

  fs::path root_;
  base::FakeClock clock_;
  base::TimerService timers_{clock_, 2};
  std::shared_ptr<attributes::Provider> attrs_;
  std::shared_ptr<store::Provider> st_;
  std::unique_ptr<pipeline::Manager> mgr_;
  std::shared_ptr<stopper::StopRegister> instance_;
  std::shared_ptr<WatchMaster> master_;
  bool stopped_ = false;
  std::mutex mu_;
  std::vector<std::pair<records::SourceDef, std::shared_ptr<input::file::Tailer>>> tailed_;
};

TEST_F(ContainerDiscoveryE2ETest, AnECSContainerIsTailedUntilItStops) {
  mv::testing::EngineStub engine;
  const std::string previous_socket = dockerext::SocketPath();
  dockerext::SetSocketPath(engine.socket_path());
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

  StartInstance(
      [this](const records::SourceDef& def) -> base::Result<std::unique_ptr<watcher::Strategy>> {
        if (def.Type != records::kSourceECS) return watcher::GetStrategy(def);
        auto s = ecs::NewStrategy(def, {.containers_root = root_.string()});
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
  dockerext::SetSocketPath(previous_socket);
}

TEST_F(ContainerDiscoveryE2ETest, APodFileIsTailedUntilThePodIsGone) {
  k8s_stub::K8sStub api;
  if (!api.ok()) GTEST_SKIP() << "the openssl command could not make test certificates";
  k8sext::SetServiceAccountDir(api.ServiceAccountDir());
  k8sext::SetServerAddress(api.Address());
  k8sext::ResetClientsForTest();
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

  StartInstance(
      [this](const records::SourceDef& def) -> base::Result<std::unique_ptr<watcher::Strategy>> {
        if (def.Type != records::kSourceK8s) return watcher::GetStrategy(def);
        auto s = kubernetes::NewStrategy(
            def, {.root = root_.string(), .clock = &clock_, .node_name = "node-a"});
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
  k8sext::ResetClientsForTest();
  k8sext::SetServiceAccountDir(std::string(k8sext::kServiceAccountDir));
  k8sext::SetServerAddress("");
}

}  // namespace
}  // namespace mv::discover
