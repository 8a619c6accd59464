/*
 * Runs the clusterer with its real masking and clustering functions against a recording store, a
 * fake head and a clock that moves only when a test advances it. `Make` builds the processor from
 * the fixture's current `store_` and a new rule, so a test that wants a clean store must replace
 * it before calling `Make`. Retirement is reached in two ways: by calling `Retire` directly, or by
 * advancing the clock and waiting for the background thread to report its ticks.
 */
#include "internal/logprocessors/clusterer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/eventually.h"
#include "base/task/clock.h"
#include "base/task/timer_service.h"
#include "internal/logprocessors/logprocessors_testing.h"
#include "pkg/health/health.h"

namespace mv::logprocessors {
namespace {

using namespace std::chrono_literals;
using testing::FakeHead;
using testing::MakeLog;

// Records what the clusterer asks of its store and can be told to fail. The mutex is needed
// because the retire thread may call `RemoveCluster` while the test thread reads the results.
class FakeClusterStore : public ClusterProvider {
 public:
  base::Status AddClusterSample(const records::SourceDef&,
                                const std::shared_ptr<types::ClusterData>& cluster,
                                const ilog::LogPtr&) override {
    std::lock_guard lock(mu_);
    // A failed sample is not filed, so `samples` counts successes only.
    if (fail_) return base::Fail("store down");
    samples_[cluster->ID].push_back(cluster);
    return {};
  }
  void RegisterClusterSource(const records::SourceDef&,
                             std::shared_ptr<const records::ClusterRule>) override {
    std::lock_guard lock(mu_);
    ++registered_;
  }
  void RegisterDropRateRecorder(const records::SourceDef&,
                                std::shared_ptr<ratelimit::DropRateRecorder>) override {}
  base::Status RemoveCluster(const records::SourceDef&, uint64_t id) override {
    std::lock_guard lock(mu_);
    // Noted before the failure check, so `removed` lists attempts, including those that were
    // answered with an error.
    removed_.push_back(id);
    if (fail_) return base::Fail("store down");
    return {};
  }
  void UnregisterClusters(const records::SourceDef&) override {
    std::lock_guard lock(mu_);
    ++unregistered_;
  }

  void set_fail(bool f) {
    std::lock_guard lock(mu_);
    fail_ = f;
  }
  std::vector<uint64_t> removed() {
    std::lock_guard lock(mu_);
    return removed_;
  }
  size_t samples(uint64_t id) {
    std::lock_guard lock(mu_);
    // An id that was never sampled gives 0, as the lookup creates an empty entry for it.
    return samples_[id].size();
  }
  // Whether the first `n` samples of `id` were filed with one and the same record.
  bool OneRecord(uint64_t id, size_t n) {
    std::lock_guard lock(mu_);
    const auto& list = samples_[id];
    if (list.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
      if (list[i] != list.front()) return false;
    return true;
  }
  int registered() {
    std::lock_guard lock(mu_);
    return registered_;
  }
  int unregistered() {
    std::lock_guard lock(mu_);
    return unregistered_;
  }

 private:
  std::mutex mu_;
  bool fail_ = false;
  std::map<uint64_t, std::vector<std::shared_ptr<types::ClusterData>>> samples_;
  std::vector<uint64_t> removed_;
  int registered_ = 0;
  int unregistered_ = 0;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // A null value unsets the variable for the scope.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // The variable ends up unset whatever it held before; an earlier value is not restored.
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the object, as the literals used here do.
  const char* name_;
};

class ClustererTest : public ::testing::Test {
 protected:
  std::shared_ptr<Clusterer> Make(records::Duration retention = 0ns,
                                  records::Duration load_frequency = 30s) {
    // The fixture keeps its own reference to the rule, which lets a test see what the constructor
    // writes into it.
    rule_ = std::make_shared<records::ClusterRule>();
    rule_->Retention = retention;
    rule_->LoadFrequency = load_frequency;
    ptypes::ClusterDef def{"text", records::SourceDef{}, rule_};
    return NewClusterer("wf-src-clustering", def, store_, {&clock_, &timers_});
  }
  // Puts the text under the field that `Make` names in the definition; without that field
  // `Process` would skip the line.
  static ilog::LogPtr Line(const std::string& text) { return MakeLog(text, {{"text", text}}); }

  base::FakeClock clock_;
  // Built from `clock_`, so it has to be declared after it.
  base::TimerService timers_{clock_, 0};
  std::shared_ptr<FakeClusterStore> store_ = std::make_shared<FakeClusterStore>();
  std::shared_ptr<records::ClusterRule> rule_;
  FakeHead head_;
};

TEST_F(ClustererTest, EnvironmentChoosesTheAlgorithms) {
  struct Case {
    const char* algo;
    const char* skip_fsm;
    bool want_tree, want_regex;
  };
  // The near misses "Drain", "drain " and "true" must leave the defaults in place, and the last
  // case shows that the two switches act independently.
  const Case cases[] = {
      {"drain", nullptr, true, false},   {"Drain", nullptr, false, false},
      {"drain ", nullptr, false, false}, {nullptr, "1", false, true},
      {nullptr, "true", false, false},   {"drain", "1", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.algo ? c.algo : "<unset>") + "/" + (c.skip_fsm ? c.skip_fsm : ""));
    // Set before `Make`, since the variables are read in the constructor.
    ScopedEnv algo("MV_CLUSTERING_ALGO", c.algo);
    ScopedEnv fsm("MV_SKIP_FSM", c.skip_fsm);
    auto p = Make();
    EXPECT_EQ(p->uses_prefix_tree(), c.want_tree);
    EXPECT_EQ(p->uses_regex_masking(), c.want_regex);
  }
}

TEST_F(ClustererTest, LineWithoutFieldPassesUnchanged) {
  auto p = Make();
  (void)p->Start(head_);
  auto log = MakeLog("raw only");
  EXPECT_FALSE(p->Process(log).StopProcessing);
  EXPECT_TRUE(p->GetAllClusters().empty());
  EXPECT_TRUE(log->Fields.empty());
  (void)p->Stop();
}

TEST_F(ClustererTest, ZeroRetentionBecomesOneHour) {
  auto p = Make(0ns);
  EXPECT_EQ(rule_->Retention, 1h) << "written into the shared rule";
}

// Both cluster functions retire a cluster one retention after its last line, and remove it from
// the store with it; a cluster that comes back after retirement retires again.
TEST_F(ClustererTest, RetiresByLastUse) {
  for (const char* algo : {"", "drain"}) {
    SCOPED_TRACE(algo);
    ScopedEnv env("MV_CLUSTERING_ALGO", algo);
    // A new store for each algorithm, so that the removal counts below start from zero.
    store_ = std::make_shared<FakeClusterStore>();
    auto p = Make(0ns);  // 1 h
    (void)p->Start(head_);
    const std::string kLine = "Receiving block blk_123 src: /10.0.0.1:5000 dest: /10.0.0.2:50010";
    p->Process(Line(kLine));
    ASSERT_EQ(p->GetAllClusters().size(), 1u);
    const uint64_t id = p->GetAllClusters()[0]->ID;
    // The second line arrives at 50 minutes and the check comes at 110. The cluster is then 60
    // minutes idle but 110 minutes old, so it would be gone if retirement went by age.
    clock_.Advance(50min);
    p->Process(Line(kLine));  // keeps it alive
    clock_.Advance(60min);    // 60 min idle: exactly one retention, stays
    p->Retire();
    EXPECT_EQ(p->GetAllClusters().size(), 1u);
    EXPECT_TRUE(store_->removed().empty());
    clock_.Advance(1ns);
    // The background thread also ticks on this clock and may retire the cluster first. Both go
    // through the processor lock, so the id is removed once either way.
    p->Retire();
    EXPECT_TRUE(p->GetAllClusters().empty());
    EXPECT_EQ(store_->removed(), (std::vector<uint64_t>{id}));

    p->Process(Line(kLine));  // back again: tracked again
    ASSERT_EQ(p->GetAllClusters().size(), 1u);
    // Read afresh, so the test does not depend on whether the returning cluster gets its former
    // id.
    const uint64_t again = p->GetAllClusters()[0]->ID;
    clock_.Advance(1h + 1ns);
    p->Retire();
    EXPECT_EQ(store_->removed().size(), 2u) << "the re-created entry retires too";
    EXPECT_EQ(store_->removed().back(), again);
    EXPECT_TRUE(store_->OneRecord(id, 2))
        << "every match before retirement reaches the store as one record";
    (void)p->Stop();
  }
}

TEST_F(ClustererTest, RetireTaskTicksEveryMinute) {
  auto p = Make(1min);
  (void)p->Start(head_);
  p->Process(Line("a line"));
  clock_.Advance(60s);
  // The thread handles the tick in its own time, so the test waits for the count rather than
  // looking at the list straight after the advance.
  ASSERT_TRUE(testwait::Eventually([&] { return p->RetiresHandled() >= 1; }));
  EXPECT_EQ(p->GetAllClusters().size(), 1u) << "idle exactly one retention";
  // At the second tick the cluster is 120 seconds idle against a retention of 60, so it goes.
  clock_.Advance(60s);
  ASSERT_TRUE(testwait::Eventually([&] { return p->RetiresHandled() >= 2; }));
  EXPECT_TRUE(p->GetAllClusters().empty());
  (void)p->Stop();
}

TEST_F(ClustererTest, SamplesAndRegistrationFollowTheLoadFrequency) {
  struct Case {
    records::Duration load_frequency;
    int want_registered;
    size_t want_samples;
  };
  // A load frequency of zero turns off registration, samples and unregistration together, while
  // clustering itself goes on.
  for (const Case& c : {Case{30s, 1, 2}, Case{0ns, 0, 0}}) {
    SCOPED_TRACE(c.load_frequency.count());
    store_ = std::make_shared<FakeClusterStore>();
    auto p = Make(0ns, c.load_frequency);
    (void)p->Stop();  // before Start: nothing
    (void)p->Start(head_);
    (void)p->Start(head_);
    p->Process(Line("one line"));
    p->Process(Line("one line"));
    EXPECT_EQ(store_->registered(), c.want_registered);
    // Both lines are identical and share one cluster, so its id accounts for both samples.
    EXPECT_EQ(store_->samples(p->GetAllClusters()[0]->ID), c.want_samples);
    (void)p->Stop();
    (void)p->Stop();
    // One at most, although `Stop` is called three times: the call before `Start` and the repeated
    // one at the end must not reach the store.
    EXPECT_EQ(store_->unregistered(), c.want_registered);
  }
}

TEST_F(ClustererTest, HealthTurnsNokAboveFiveErrorsInTenMinutes) {
  auto p = Make(1min);
  (void)p->Start(head_);
  store_->set_fail(true);
  const char* kWords[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta"};
  // Each word forms a cluster of its own and each sample fails, which makes one error per line.
  // The limit is crossed only by going above five, so the status is still "ok" here.
  for (int i = 0; i < 5; ++i) p->Process(Line(kWords[i]));
  EXPECT_EQ(head_.health().View(p->Name())["status"], "ok") << "five errors are tolerated";
  p->Process(Line(kWords[5]));
  EXPECT_EQ(p->ErrorCount(), 6);
  auto view = head_.health().View(p->Name());
  EXPECT_EQ(view["status"], "nok");
  EXPECT_EQ(view["component"], "clusterer");
  EXPECT_EQ(view["running"], true);
  EXPECT_EQ(view[p->Name() + ".error.count"], 6);

  // Two minutes idle exceeds the one-minute retention, so all six clusters are due. Each removal
  // fails and adds an error, taking the total from 6 to 12.
  clock_.Advance(2min);
  p->Retire();  // six failed removals
  EXPECT_EQ(store_->removed().size(), 6u);
  EXPECT_EQ(p->ErrorCount(), 12);
  EXPECT_TRUE(p->GetAllClusters().empty()) << "retired even though the store call failed";
  // Moves past the ten-minute window: the recent count falls back and the status recovers, while
  // the total never decreases.
  clock_.Advance(12min);
  EXPECT_LE(p->RecentErrorCount(), 5);
  EXPECT_EQ(head_.health().View(p->Name())["status"], "ok");
  (void)p->Stop();
  // `Stop` withdraws the health entry, so nothing is left under the name.
  EXPECT_TRUE(head_.health().View(p->Name()).is_null());
}

}  // namespace
}  // namespace mv::logprocessors
