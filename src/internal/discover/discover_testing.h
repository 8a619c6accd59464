// Tests only: what the discovery end-to-end tests share.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/eventually.h"
#include "base/task/clock.h"
#include "base/task/timer_service.h"
#include "internal/attributes/provider.h"
#include "internal/discover/master.h"
#include "internal/input/file/tailer.h"
#include "internal/pipeline/manager.h"
#include "internal/pipeline/pipeline_e2e_testing.h"
#include "internal/runtime/environment_testing.h"
#include "internal/store/store.h"
#include "pkg/log/log.h"

namespace mv::discover::testing {

using pipeline::testing::Append;

// One agent instance from discovery to counted lines: the watch master, the pipeline manager
// with the real file tailer and a store, all on one fake clock, with one workflow "wf" whose
// regex rule "errors" counts the lines holding "error". Each test gets a new folder `root_`.
class DiscoveryE2ETest : public ::testing::Test {
 protected:
  // `prefix` names the test's folder and its store.
  explicit DiscoveryE2ETest(std::string prefix) : prefix_(std::move(prefix)) {}

  void SetUp() override {
    log::SetLevelWithName("warn");
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix_ + "-XXXXXX")).string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    // A test that failed half-way still stops its watchers, so that the next one gets a new
    // master with its own strategies.
    if (instance_ != nullptr && !stopped_) StopInstance();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Starts the manager and the master; a null `strategies` makes the watchers' own strategies.
  void StartInstance(watcher::StrategyFactory strategies = nullptr) {
    attrs_ = attributes::NewProvider({&timers_});
    st_ = pipeline::testing::FakeClockStore(attrs_, prefix_, clock_, timers_);
    mgr_ = pipeline::testing::StartManager(
        pipeline::testing::FakeClockOptions(
            clock_, timers_,
            [this](const records::SourceDef& s, std::shared_ptr<input::file::Tailer> t) {
              std::lock_guard lock(mu_);
              tailed_.push_back({s, std::move(t)});
            }),
        attrs_, pipeline::testing::WorkflowOf(st_));

    instance_ = std::make_shared<stopper::StopRegister>("RunConfig", std::chrono::seconds(10));
    master_ = GetWatchMaster(master_, *instance_);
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
    return master_->Add(*runtime::testing::Tagged("Morv"), wf, mgr_->Notification(), rules, {in},
                        {}, attrs_, {});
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

  // Moves the clock one second (one watcher interval) at a time until `cond` holds.
  bool AdvanceUntil(const std::function<bool()>& cond) {
    return pipeline::testing::AdvanceUntil(clock_, cond);
  }

  size_t TailedCount() {
    std::lock_guard lock(mu_);
    return tailed_.size();
  }
  // The source and the tailer of the `i`th tailer made (counted from 0).
  std::pair<records::SourceDef, std::shared_ptr<input::file::Tailer>> Tailed(size_t i) {
    std::lock_guard lock(mu_);
    return tailed_.at(i);
  }
  // The last tailer made for the file `p`; null when none was.
  std::shared_ptr<input::file::Tailer> TailerOf(const std::filesystem::path& p) {
    std::lock_guard lock(mu_);
    for (auto it = tailed_.rbegin(); it != tailed_.rend(); ++it) {
      if (it->first.Path == p.string()) return it->second;
    }
    return nullptr;
  }

  // Appends three lines, two of them errors, each made a line of the file by `line`, and checks
  // that the rule counted exactly two in the one series whose name holds `series_part`. The sync
  // lines after them make sure every pipe has taken the earlier rounds of the router before the
  // histograms are read.
  void ExpectErrorsCounted(const std::filesystem::path& log_file, input::file::Tailer& tailer,
                           const std::function<std::string(const std::string&)>& line,
                           const std::string& series_part = "") {
    ASSERT_TRUE(AdvanceUntil([&] { return tailer.pollsDone() >= 1; }));
    const double before = mgr_->router().IncomingLines();
    Append(log_file, line("an error") + line("fine") + line("another error"));
    ASSERT_TRUE(AdvanceUntil([&] { return mgr_->router().IncomingLines() >= before + 3; }));
    Append(log_file, line("sync 1"));
    ASSERT_TRUE(AdvanceUntil([&] { return mgr_->router().IncomingLines() >= before + 4; }));
    Append(log_file, line("sync 2"));
    ASSERT_TRUE(AdvanceUntil([&] { return mgr_->router().IncomingLines() >= before + 5; }));
    clock_.Advance(std::chrono::seconds(60));
    std::string key;
    ASSERT_TRUE(testwait::Eventually([&] {
      for (const auto& [name, value] : st_->Peek()) {
        if (name.find(series_part) != std::string::npos && name.ends_with("|errors.count")) {
          key = name;
          return true;
        }
      }
      return false;
    }));
    EXPECT_EQ(st_->Peek()[key], 2) << key;
  }

  const std::string prefix_;
  std::filesystem::path root_;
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

}  // namespace mv::discover::testing
