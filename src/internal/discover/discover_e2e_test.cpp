// Files that come and go, from discovery to counted lines: the watch master, a file watcher with
// the real file strategy, the pipeline manager and the real file tailer, all on one fake clock.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "base/task/clock.h"
#include "base/task/timer_service.h"
#include "internal/attributes/provider.h"
#include "internal/discover/discover_testing.h"
#include "internal/discover/master.h"
#include "internal/event/event.h"
#include "internal/input/file/tailer.h"
#include "internal/input/ingest/ingester.h"
#include "internal/pipeline/manager.h"
#include "internal/runtime/runtime.h"
#include "internal/store/store.h"
#include "pkg/log/capture.h"
#include "pkg/log/log.h"

namespace mv::discover {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing::Append;
using testing::SharedTailer;
using testwait::Eventually;

class DiscoverE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime::ResetForTest();
    log::SetLevelWithName("warn");
    std::string tmpl = (fs::temp_directory_path() / "discover-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "logs");
  }
  void TearDown() override { fs::remove_all(dir_); }

  bool HasTailer(pipeline::Manager& mgr, const fs::path& p) {
    for (const std::string& id : mgr.TailerIDsForTest()) {
      if (id.ends_with("|" + p.string())) return true;
    }
    return false;
  }
  std::shared_ptr<input::file::Tailer> TailerOf(const fs::path& p) {
    std::lock_guard lock(mu_);
    auto it = tailers_.find(p.string());
    return it == tailers_.end() ? nullptr : it->second;
  }
  // Moves the clock one watcher interval at a time until `cond` holds.
  bool AdvanceUntil(const std::function<bool()>& cond) {
    return Eventually([&] {
      if (cond()) return true;
      clock_.Advance(1s);
      std::this_thread::sleep_for(5ms);
      return cond();
    });
  }

  fs::path dir_;
  base::FakeClock clock_;
  base::TimerService timers_{clock_, 2};
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<input::file::Tailer>> tailers_;
};

TEST_F(DiscoverE2ETest, FilesComeAndGo) {
  // The watcher's debug lines tell when a listing has missed a file and found it again.
  auto captured = std::make_shared<log::CapturedLines>();
  auto old_writer = log::SetWriterForTest(captured);
  log::SetLevelWithName("debug");
  auto logged = [&](const std::string& text) {
    return Eventually([&] { return captured->Text().find(text) != std::string::npos; });
  };

  const fs::path a = dir_ / "logs/a.log", b = dir_ / "logs/b.log";
  Append(a, "before\n");

  auto attrs = attributes::NewProvider({&timers_});
  auto st = store::New(attrs, nullptr,
                       {store::WithName("discover-e2e"), store::WithClock(clock_),
                        store::WithTimerService(timers_)});
  auto wc = std::make_shared<ptypes::WorkflowContext>();
  wc->Name = "wf";
  wc->Store = st;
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
    tailers_[s.Path] = shared;
    return std::make_unique<SharedTailer>(shared);
  };
  auto mgr =
      pipeline::NewManager(input::ingest::NewFactory({}, nullptr), input::combined::NewManager(),
                           attrs, std::make_shared<event::Manager>(), std::move(o));
  mgr->RegisterWorkflow(wc);
  mgr->Start();

  auto instance = std::make_shared<stopper::StopRegister>("RunConfig", 10s);
  auto master = GetWatchMaster(*instance);
  watcher::WatcherOptions wo;
  wo.clock = &clock_;
  master->SetWatcherOptions(wo);

  config::WorkflowConfig wf;
  wf.Name = "wf";
  wf.Processors = {"errors"};
  config::Rule rules;
  config::RegexRule errors;
  errors.Commons.Name = "errors";
  errors.Pattern = "error";
  rules.RegexRules = {errors};
  config::Inputs in;
  config::InputFile files;
  files.Path = (dir_ / "logs/*.log").string();
  in.InputFiles = {files};
  ASSERT_TRUE(master->Add("Morv", wf, mgr->Notification(), rules, {in}, {}, attrs, {}));

  // a.log is found by the listing at start, without the clock moving; b.log once it appears.
  ASSERT_TRUE(Eventually([&] { return HasTailer(*mgr, a); }));
  EXPECT_FALSE(HasTailer(*mgr, b));
  Append(b, "");
  ASSERT_TRUE(AdvanceUntil([&] { return HasTailer(*mgr, b); }));

  // A rotation renames a.log away and creates it again with a listing in between: its source is
  // neither removed nor added again, so the tailer made at start goes on (and follows the
  // rotation itself).
  const auto tailer_a = TailerOf(a);
  ASSERT_NE(tailer_a, nullptr);
  fs::rename(a, dir_ / "logs/a.log.1");
  clock_.Advance(watcher::kRefreshInterval);
  ASSERT_TRUE(logged(a.string() + " is not listed"));
  EXPECT_TRUE(HasTailer(*mgr, a));
  Append(a, "");
  clock_.Advance(watcher::kRefreshInterval);
  ASSERT_TRUE(logged(a.string() + " is listed again"));
  EXPECT_TRUE(HasTailer(*mgr, a));
  EXPECT_EQ(TailerOf(a), tailer_a);

  // Rotated away for good: a.log's source is removed once the grace has passed.
  fs::rename(a, dir_ / "logs/a.log.2");
  ASSERT_TRUE(AdvanceUntil([&] { return !HasTailer(*mgr, a); }));
  EXPECT_TRUE(HasTailer(*mgr, b));

  // b.log's lines reach the regex rule. The two lines after them only make sure every pipe has
  // taken the earlier rounds of the router before the histograms are read.
  auto tb = TailerOf(b);
  ASSERT_NE(tb, nullptr);
  ASSERT_TRUE(AdvanceUntil([&] { return tb->pollsDone() >= 1; }));
  const double before = mgr->router().IncomingLines();
  Append(b, "an error\nfine\nanother error\n");
  ASSERT_TRUE(AdvanceUntil([&] { return mgr->router().IncomingLines() >= before + 3; }));
  Append(b, "sync 1\n");
  ASSERT_TRUE(AdvanceUntil([&] { return mgr->router().IncomingLines() >= before + 4; }));
  Append(b, "sync 2\n");
  ASSERT_TRUE(AdvanceUntil([&] { return mgr->router().IncomingLines() >= before + 5; }));
  clock_.Advance(60s);
  std::string key;
  ASSERT_TRUE(Eventually([&] {
    for (const auto& [name, value] : st->Peek()) {
      if (name.find(b.string()) != std::string::npos && name.ends_with("|errors.count")) {
        key = name;
        return true;
      }
    }
    return false;
  }));
  EXPECT_EQ(st->Peek()[key], 2);

  // The watchers stop first, then the manager.
  ASSERT_TRUE(instance->Stop().has_value());
  stopper::Done done;
  mgr->Stop(done);
  EXPECT_TRUE(done.Signalled());
  (void)st->Stop();
  log::SetLevelWithName("warn");
  log::SetWriterForTest(old_writer);
}

}  // namespace
}  // namespace mv::discover
