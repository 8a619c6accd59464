#include "internal/discover/master.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "base/task/clock.h"
#include "base/task/context.h"
#include "internal/runtime/environment_testing.h"
#include "pkg/log/capture.h"
#include "pkg/log/log.h"

namespace mv::discover {
namespace {

using namespace std::chrono_literals;

// Takes every operation sent on a channel, as "<op> <workflow> <type> <detail>".
class Collector {
 public:
  Collector() {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    thread_ = std::thread([this] {
      while (auto op = ch_.Recv(ctx_)) {
        std::lock_guard lock(mu_);
        ops_.push_back(op->Operation + " " + op->Workflow + " " + op->Source.Type + " " +
                       op->Source.ShortName());
        defs_.push_back(*op);
        cv_.notify_all();
      }
    });
  }
  ~Collector() {
    cancel_();
    thread_.join();
  }
  const base::Chan<records::PipelineOp>& ch() const { return ch_; }
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, testwait::ScaledWait(60s), [&] { return ops_.size() >= n; });
    return ops_;
  }
  std::vector<std::string> Ops() {
    std::lock_guard lock(mu_);
    return ops_;
  }
  std::vector<records::PipelineOp> Defs() {
    std::lock_guard lock(mu_);
    return defs_;
  }

 private:
  base::Chan<records::PipelineOp> ch_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> ops_;
  std::vector<records::PipelineOp> defs_;
  std::thread thread_;
};

class WatchMasterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "master-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    EXPECT_TRUE(instance_->Stop().has_value());
    std::filesystem::remove_all(dir_);
  }
  std::shared_ptr<WatchMaster> Master() {
    auto m = GetWatchMaster(current_, *instance_);
    watcher::WatcherOptions o;
    o.clock = &clock_;
    m->SetWatcherOptions(o);
    return m;
  }
  config::WorkflowConfig Workflow(const std::string& name, const std::string& combined = "") {
    config::WorkflowConfig w;
    w.Name = name;
    w.CombinedSourceName = combined;
    return w;
  }
  std::string Touch(const std::string& name) {
    const std::string p = dir_ + "/" + name;
    std::ofstream(p) << "x\n";
    return p;
  }
  base::Status Add(WatchMaster& m, const config::WorkflowConfig& w, const config::Inputs& in,
                   const std::vector<config::Filter>& filters = {},
                   const std::set<uint64_t>& shared_ports = {}) {
    return m.Add(*runtime::testing::Tagged("Morv"), w, out_.ch(), config::Rule{}, {in}, filters,
                 attrs_, shared_ports);
  }

  base::FakeClock clock_;  // outlives the watchers, which the instance's register holds
  std::shared_ptr<stopper::StopRegister> instance_ =
      std::make_shared<stopper::StopRegister>("RunConfig", 10s);
  std::shared_ptr<WatchMaster> current_;  // the instance's master
  Collector out_;
  std::shared_ptr<attributes::Provider> attrs_ = std::make_shared<attributes::Provider>();
  std::string dir_;
};

config::InputFile FileInput(const std::string& path) {
  config::InputFile f;
  f.Path = path;
  return f;
}

TEST_F(WatchMasterTest, SendsOtherSourcesAtOnceAndWatchesFiles) {
  auto m = Master();
  const std::string a = Touch("a.log");
  config::Inputs in;
  config::InputPort port;
  port.Port = 5140;
  port.Protocol = "tcp";
  in.Ports = {port};
  in.InputFiles = {FileInput(dir_ + "/*.log")};
  config::InputDemo demo;
  demo.Name = "demo1";
  in.Demos = {demo};
  ASSERT_TRUE(Add(*m, Workflow("wf"), in).has_value());
  // Ports and demos go out during Add, in order; the file comes from its watcher's first listing,
  // which runs when the watcher starts (the clock does not move), so it may come between them.
  std::vector<std::string> others;
  std::vector<records::PipelineOp> files;
  for (const std::string& op : out_.WaitFor(3)) {
    if (op.find(" File ") == std::string::npos) others.push_back(op);
  }
  for (const records::PipelineOp& op : out_.Defs()) {
    if (op.Source.Type == "File") files.push_back(op);
  }
  EXPECT_EQ(others, (std::vector<std::string>{"Add wf Port 5140", "Add wf Demo demo1"}));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].Source.ShortName(), a);
  EXPECT_EQ(attrs_->GetCustomTags(files[0].Source.Name())->at("globPath"), dir_ + "/*.log");

  // A workflow without inputs sends nothing.
  ASSERT_TRUE(Add(*m, Workflow("empty"), config::Inputs{}).has_value());
  EXPECT_EQ(out_.Ops().size(), 3u);
}

TEST_F(WatchMasterTest, TwoWorkflowsShareOneWatcher) {
  auto m = Master();
  const std::string a = Touch("a.log");
  config::Inputs in;
  in.InputFiles = {FileInput(a)};
  ASSERT_TRUE(Add(*m, Workflow("wf1", "g"), in).has_value());
  ASSERT_TRUE(Add(*m, Workflow("wf2", "g"), in).has_value());
  // Whether the first listing comes before the second workflow joins or after, each workflow gets
  // one "Add", in the order they joined.
  EXPECT_EQ(out_.WaitFor(2), (std::vector<std::string>{"Add wf1 File " + a, "Add wf2 File " + a}));
  // A third workflow joining later gets the known file at once.
  ASSERT_TRUE(Add(*m, Workflow("wf3", "g"), in).has_value());
  EXPECT_EQ(out_.WaitFor(3).back(), "Add wf3 File " + a);
  // Another group is another watcher.
  ASSERT_TRUE(Add(*m, Workflow("wf4", "other"), in).has_value());
  EXPECT_EQ(out_.WaitFor(4).back(), "Add wf4 File " + a);
}

TEST_F(WatchMasterTest, FailuresKeepWhatWasHandedOver) {
  auto m = Master();
  // The adaptor's error comes before anything is sent.
  config::Inputs in;
  config::InputPort port;
  port.Port = 5141;
  port.Protocol = "udp";
  in.Ports = {port};
  config::Filter bad;
  bad.Name = "f";
  bad.Pattern = "(";
  auto wf = Workflow("wf");
  wf.Filter = "f";
  EXPECT_FALSE(Add(*m, wf, in, {bad}).has_value());
  EXPECT_TRUE(out_.Ops().empty());

  // A pod input whose strategy cannot be made (no service-account token here): the port before it
  // went out, the file before it is watched, and the error names the pod definition.
  const std::string a = Touch("a.log");
  in.InputFiles = {FileInput(a)};
  config::KubernetesPods c;
  c.Include = {"name=web"};
  in.Kubernetes = {c};
  auto st = Add(*m, Workflow("wf"), in);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("unable to get watcher for sourceDef {"), std::string::npos)
      << st.error().message();
  EXPECT_NE(st.error().message().find("Type:K8s"), std::string::npos);
  EXPECT_NE(st.error().message().find("service token is unavailable"), std::string::npos);
  // The port goes out during Add, before the file's watcher starts and lists at once.
  EXPECT_EQ(out_.WaitFor(2), (std::vector<std::string>{"Add wf Port 5141", "Add wf File " + a}));

  // Later workflows are handled as usual.
  config::Inputs more;
  more.Ports = {port};
  ASSERT_TRUE(Add(*m, Workflow("wf2"), more).has_value());
  EXPECT_EQ(out_.WaitFor(3).back(), "Add wf2 Port 5141");
}

TEST_F(WatchMasterTest, DocumentWidePortsKeepTheProtocolInTheId) {
  auto m = Master();
  config::Inputs in;
  config::InputPort port;
  port.Port = 514;
  port.Protocol = "udp";
  in.Ports = {port};
  // The document also listens on 514/tcp in another workflow's bundle.
  ASSERT_TRUE(Add(*m, Workflow("wf"), in, {}, {514}).has_value());
  out_.WaitFor(1);
  ASSERT_EQ(out_.Defs().size(), 1u);
  EXPECT_TRUE(out_.Defs()[0].Source.ProtocolInID);
}

// Another instance building beside a running one has a master of its own, which stops with it.
TEST_F(WatchMasterTest, EachInstanceHasAMasterOfItsOwn) {
  auto m = Master();
  auto beside = std::make_shared<stopper::StopRegister>("RunConfig", 10s);
  std::shared_ptr<WatchMaster> beside_current;
  auto other = GetWatchMaster(beside_current, *beside);
  EXPECT_NE(other.get(), m.get());
  EXPECT_EQ(GetWatchMaster(beside_current, *beside).get(), other.get());
  EXPECT_TRUE(beside->Stop().has_value());
  EXPECT_TRUE(other->Stopped());
  EXPECT_FALSE(m->Stopped());
  EXPECT_EQ(GetWatchMaster(current_, *instance_).get(), m.get());
}

// Two instances side by side (the next one built while the old one still runs) watch apart: each
// has a watcher of its own for the same files, and the one that stops takes only its own along.
TEST_F(WatchMasterTest, InstancesBesideEachOtherWatchApart) {
  auto m = Master();
  auto beside = std::make_shared<stopper::StopRegister>("RunConfig", 10s);
  std::shared_ptr<WatchMaster> beside_current;
  auto other = GetWatchMaster(beside_current, *beside);
  watcher::WatcherOptions o;
  o.clock = &clock_;
  other->SetWatcherOptions(o);
  const std::string a = Touch("a.log");
  config::Inputs in;
  in.InputFiles = {FileInput(dir_ + "/*.log")};
  ASSERT_TRUE(Add(*m, Workflow("wf1"), in).has_value());
  ASSERT_TRUE(Add(*other, Workflow("wf1"), in).has_value());
  EXPECT_EQ(out_.WaitFor(2), (std::vector<std::string>{"Add wf1 File " + a, "Add wf1 File " + a}));
  ASSERT_TRUE(beside->Stop().has_value());
  // The instance that still runs still watches: a file that appears is added once, by its own.
  const std::string b = Touch("b.log");
  clock_.Advance(watcher::kRefreshInterval);
  EXPECT_EQ(out_.WaitFor(3).back(), "Add wf1 File " + b);
}

TEST_F(WatchMasterTest, StopsWatchersAndIsReplaced) {
  auto captured = std::make_shared<log::CapturedLines>();
  auto old_writer = log::SetWriterForTest(captured);
  log::SetLevelWithName("debug");

  auto m = Master();
  EXPECT_EQ(GetWatchMaster(current_, *instance_).get(), m.get());
  const std::string a = Touch("a.log");
  config::Inputs in;
  in.InputFiles = {FileInput(a)};
  ASSERT_TRUE(Add(*m, Workflow("wf1"), in).has_value());
  ASSERT_TRUE(Add(*m, Workflow("wf2"), in).has_value());
  auto w = watcher::NewWatcher(records::SourceDef{});  // not a watched type
  EXPECT_FALSE(w.has_value());

  ASSERT_TRUE(instance_->Stop().has_value());
  EXPECT_TRUE(m->Stopped());
  ASSERT_TRUE(m->Stop().has_value());
  const std::string text = captured->Text();
  size_t count = 0;
  // The master's own line, not the register's "WatchMaster stopped <stopper>." lines.
  for (size_t pos = text.find("\tWatchMaster stopped\n"); pos != std::string::npos;
       pos = text.find("\tWatchMaster stopped\n", pos + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u);
  EXPECT_NE(text.find("FileWatcher:" + a + " watcher stopped"), std::string::npos);

  // A stopped master is replaced: the next call makes a new one under the register it is given.
  auto next = std::make_shared<stopper::StopRegister>("RunConfig", 10s);
  auto m2 = GetWatchMaster(current_, *next);
  EXPECT_NE(m2.get(), m.get());
  EXPECT_TRUE(next->Stop().has_value());
  log::SetLevelWithName("info");
  log::SetWriterForTest(old_writer);
}

}  // namespace
}  // namespace mv::discover
