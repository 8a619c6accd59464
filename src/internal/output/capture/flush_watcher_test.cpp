/*
 * Runs the watcher against a real event bus and real stores, with a fake admin client in place of
 * the backend. The tests file pipelines and raise alerts by emitting events, then look at what
 * reaches a store, read either by a Drain thread or by an alert handler. The fixture's two pods
 * belong to one deployment and so share a logical source, which is what separates the local modes
 * from the tag modes. Hand-overs happen on the watcher's thread, so the tests wait for results
 * instead of reading them at once.
 */
#include "internal/output/capture/flush_watcher.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/eventually.h"
#include "internal/event/event.h"
#include "internal/runtime/runtime.h"
#include "internal/store/store.h"
#include "pkg/health/health.h"
#include "pkg/host/host.h"
#include "pkg/log/log.h"

namespace mv::capture {
namespace {

using namespace std::chrono_literals;

// Takes every alert a store's alerting loop would take, until stopped.
class Drain {
 public:
  explicit Drain(std::shared_ptr<store::Provider> s) : store_(std::move(s)) {
    auto cc = base::WithCancel(base::Background());
    ctx_ = cc.ctx;
    cancel_ = cc.cancel;
    // Started last, once the context it receives with is set. Recv comes back empty after the
    // cancellation, which ends the loop.
    thread_ = std::thread([this] {
      while (auto a = store_->AlertsChannel().Recv(ctx_)) {
        std::lock_guard l(mu_);
        got_.push_back(*a);
      }
    });
  }
  // Cancels before joining, as the thread otherwise stays in Recv and the join does not return.
  ~Drain() {
    cancel_();
    thread_.join();
  }
  // Gives back whatever has arrived, even when fewer than n came in time, so callers have to check
  // the size. With n = 0 it merely lets 50 ms pass and then reports.
  std::vector<std::shared_ptr<const metrics::Alert>> WaitFor(size_t n) {
    testwait::Eventually([&] { return Count() >= n; });
    std::this_thread::sleep_for(50ms);  // room for an unexpected extra one to show up
    std::lock_guard l(mu_);
    return got_;
  }
  size_t Count() {
    std::lock_guard l(mu_);
    return got_.size();
  }

 private:
  std::shared_ptr<store::Provider> store_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::vector<std::shared_ptr<const metrics::Alert>> got_;
  std::thread thread_;
};

// Gives the same prepared answer to each poll and ignores the time window. The lock is there
// because the watcher polls from its own thread.
class FakeAdmin : public runtime::NoopAdminClient {
 public:
  base::Result<std::vector<records::AlertRecord>> GetAlertsByTag(const types::ContextPtr&,
                                                                 types::TimePoint,
                                                                 types::TimePoint) override {
    std::lock_guard l(mu);
    ++calls;
    return answer;
  }
  std::mutex mu;
  int calls = 0;
  std::vector<records::AlertRecord> answer;
};

// Two calls that differ only in the workflow describe the same source; a different pod name gives
// another source with the same rule. The rule is named "Error Rule" on purpose: it is filed as
// "error_rule", the form the alerts use.
records::PipelineDef Pod(const std::string& wf, const std::string& pod) {
  records::PipelineDef d;
  d.Workflow = wf;
  d.Source.Tag = "tg";
  d.Source.Host = host::HostName();
  d.Source.Type = "K8s";
  d.Source.PodNamespace = "ns";
  d.Source.PodName = pod;
  d.Source.ContainerName = "app";
  d.Source.Path = "/var/log/pods/" + pod;
  d.Rule.Name = "rules";
  records::RegexRule r;
  r.Name = "Error Rule";
  d.Rule.Regexes.push_back(r);
  return d;
}

// Registers tags for p1 and p2 that differ only in the pod name. Namespace, controller and
// container are equal, so the definitions of both pods are filed under one key. The tags are
// registered under the source's full name, the id KeysOf looks them up with.
class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    attrs = attributes::NewProvider();
    for (const auto& pod : {"p1", "p2"}) {
      attrs->RegisterCustomTags(Pod("a", pod).Source.Name(),
                                records::TagMap{{"namespace_name", "ns"},
                                                {"controllerKind", "Deployment"},
                                                {"controllerLogicalName", "web"},
                                                {"container_name", "app"},
                                                {"pod_name", pod}});
    }
  }
  void TearDown() override { (void)attrs->Stop(); }

  std::shared_ptr<ptypes::WorkflowContext> Workflow(const std::string& name,
                                                    std::shared_ptr<store::Provider> s) {
    auto wc = std::make_shared<ptypes::WorkflowContext>();
    wc->Name = name;
    wc->Store = std::move(s);
    return wc;
  }
  std::shared_ptr<store::Provider> Store(const std::string& name) {
    // The counter gives each store of a test its own name.
    return store::New(attrs, nullptr, {store::WithName(name + std::to_string(++n_))});
  }
  // Emits the definition itself as the payload. The bus calls the watcher within Emit, so the
  // index is up to date when this returns and can be checked straight away.
  static void Add(event::Manager& bus, const records::PipelineDef& d, bool add = true) {
    bus.Emit(
        {std::string(add ? records::kEventPipelineDefAdded : records::kEventPipelineDefRemoved),
         d});
  }
  // The fields have to agree with Pod for the lookup to work. SourceName must equal the
  // definition's short name, for p1 "ns#p1#app#/var/log/pods/p1", because the local per-source
  // mode compares the two. The K8s fields lead to the same logical name as the registered tags.
  static records::AlertRecord Alert(const std::string& pod, const std::string& mvac,
                                    const std::string& rule = "error_rule") {
    records::AlertRecord r;
    r.MVAC = mvac;
    r.MetricName = rule + ".count";
    r.SourceType = "K8s";
    r.SourceName = "ns#" + pod + "#app#/var/log/pods/" + pod;
    r.K8sNamespace = "ns";
    r.K8sControllerKind = "Deployment";
    r.K8sControllerLogicalName = "web";
    r.K8sContainerName = "app";
    return r;
  }
  std::shared_ptr<attributes::Provider> attrs;
  int n_ = 0;
};

// Counts captures per mode for one alert on p1. The per-source modes need a matching rule: the
// local one reaches p1 alone, the tag one p2 as well. "error_rule_v2" has no key of its own and is
// found through its prefix "error_rule". The "all" modes ignore the rule, so even "other" reaches
// both pods.
TEST_F(WatcherTest, ModesWithTwoPodsOfOneDeployment) {
  struct Case {
    std::string mode;
    std::string rule;
    size_t want;
  } cases[] = {
      {"local_per_source", "error_rule", 1},
      {"tag_per_source", "error_rule", 2},
      {"local_per_source", "error_rule_v2", 1},  // prefix search
      {"local_all", "other", 2},
      {"tag_all", "other", 2},
  };
  for (const auto& c : cases) {
    event::Manager bus;
    auto admin = std::make_shared<FakeAdmin>();
    auto w =
        NewCaptureFlushWatcher(&bus, attrs, {.clock = nullptr, .mode = c.mode, .admin = admin});
    auto s = Store("wf");
    w->RegisterWorkflow(Workflow("a", s));
    Drain drain(s);
    Add(bus, Pod("a", "p1"));
    Add(bus, Pod("a", "p2"));
    // Were the repeated add filed as a second entry, the per-source cases would give one capture
    // more than wanted.
    Add(bus, Pod("a", "p1"));  // twice: no double capture
    (void)w->Start();
    bus.Emit({std::string(records::kEventAlertTriggered), Alert("p1", "cap", c.rule)});
    auto got = drain.WaitFor(c.want);
    // An assertion, not an expectation, since the lines below index into got.
    ASSERT_EQ(got.size(), c.want) << c.mode << " " << c.rule;
    EXPECT_TRUE(got[0]->SkipNotify);
    EXPECT_EQ(got[0]->MVAC, "cap");
    ASSERT_EQ(got[0]->Metrics.size(), 1u);
    EXPECT_FALSE(got[0]->Metrics[0].Val.has_value());
    // With a single capture the source is known to be p1; with two, this test does not fix their
    // order.
    if (c.want == 1) {
      EXPECT_EQ(got[0]->Metrics[0].Metric->Source, Pod("a", "p1").Source.Name());
      EXPECT_EQ(got[0]->Metrics[0].Metric->VisibleName, c.rule + ".count");
    }
    EXPECT_TRUE(w->Stop());
  }
}

// Covers the other way out of a store: a handler is set, so the capture arrives by a call instead
// of through the alerts channel.
TEST_F(WatcherTest, CapturesReachTheHandlerOfARunningReporter) {
  event::Manager bus;
  auto w = NewCaptureFlushWatcher(
      &bus, attrs,
      {.clock = nullptr, .mode = "local_per_source", .admin = std::make_shared<FakeAdmin>()});
  auto s = Store("wf");
  // The handler runs outside the test's own thread, so got is shared and needs the lock.
  std::mutex mu;
  std::vector<store::AlertPtr> got;
  // As the workflow's observation reporter takes the store's alerts while it runs.
  s->SetAlertHandler([&](store::AlertPtr a) {
    std::lock_guard l(mu);
    got.push_back(std::move(a));
  });
  w->RegisterWorkflow(Workflow("a", s));
  Add(bus, Pod("a", "p1"));
  (void)w->Start();
  bus.Emit({std::string(records::kEventAlertTriggered), Alert("p1", "cap")});
  ASSERT_TRUE(testwait::Eventually([&] {
    std::lock_guard l(mu);
    return got.size() == 1;
  }));
  EXPECT_EQ(got[0]->MVAC, "cap");
  EXPECT_TRUE(got[0]->SkipNotify);
  EXPECT_TRUE(w->Stop());
  // The handler refers to mu and got, which are destroyed before the store, so it is taken off
  // while they still exist.
  s->SetAlertHandler(nullptr);
}

// Both workflows read the same source, so one key holds two targets, yet an alert may give only
// one capture in total. Removal is then checked entry by entry: the count under the key goes from
// 2 to 1, and the key disappears with the last entry.
TEST_F(WatcherTest, AllModeOncePerSourceAndRemoveKeepsOtherWorkflow) {
  event::Manager bus;
  auto w = NewCaptureFlushWatcher(
      &bus, attrs, {.clock = nullptr, .mode = "local_all", .admin = std::make_shared<FakeAdmin>()});
  auto sa = Store("wa");
  auto sb = Store("wb");
  w->RegisterWorkflow(Workflow("a", sa));
  w->RegisterWorkflow(Workflow("b", sb));
  Drain da(sa), db(sb);
  Add(bus, Pod("a", "p1"));
  Add(bus, Pod("b", "p1"));
  const auto key = w->KeysOf(Pod("a", "p1")).at(0);
  EXPECT_EQ(key.ruleName, "error_rule");
  EXPECT_EQ(key.logicalSrcName, "K8s,ns,Deployment,web,app");
  EXPECT_EQ(w->IndexedCount(key), 2u);
  (void)w->Start();
  bus.Emit({std::string(records::kEventAlertTriggered), Alert("p1", "c1")});
  ASSERT_TRUE(testwait::Eventually([&] { return da.Count() + db.Count() >= 1; }));
  // Adds up both drains, since it does not matter here which workflow got the capture. The two
  // WaitFor(0) calls leave time for a wrong second one to appear.
  EXPECT_EQ(da.WaitFor(0).size() + db.WaitFor(0).size(), 1u);

  // Removing workflow a's definition leaves b's under the same key.
  Add(bus, Pod("a", "p1"), false);
  EXPECT_EQ(w->IndexedCount(key), 1u);
  Add(bus, Pod("b", "p1"), false);
  EXPECT_EQ(w->IndexSize(), 0u);

  // A cluster-only definition is never indexed.
  auto cl = Pod("a", "p2");
  cl.Rule.Regexes.clear();
  cl.Rule.Cluster = std::make_shared<records::ClusterRule>();
  Add(bus, cl);
  EXPECT_EQ(w->IndexSize(), 0u);
  (void)w->Stop();
}

TEST_F(WatcherTest, FullQueueDropsWithoutBlockingAndStopEndsAHangingHandOver) {
  struct W : log::Writer {
    std::mutex mu;
    std::vector<std::string> lines;
    void Write(std::string_view l) override {
      std::lock_guard g(mu);
      lines.emplace_back(l);
    }
  };
  auto logs = std::make_shared<W>();
  // The writer is shared by the whole process, so the previous one is put back below, before the
  // lines are counted.
  auto prev = log::SetWriterForTest(logs);
  event::Manager bus;
  auto w = NewCaptureFlushWatcher(
      &bus, attrs,
      {.clock = nullptr, .mode = "local_per_source", .admin = std::make_shared<FakeAdmin>()});
  auto s = Store("wf");  // nobody takes its alerts: its alerting loop has ended
  w->RegisterWorkflow(Workflow("a", s));
  Add(bus, Pod("a", "p1"));
  // The watcher has not been started, so nothing empties the queue: c0 to c9 take its ten places
  // and c10 is dropped. If Emit waited for room, the test would hang here.
  for (int i = 0; i < 11; ++i) {
    bus.Emit({std::string(records::kEventAlertTriggered), Alert("p1", "c" + std::to_string(i))});
  }
  // Refused for its type before it gets to the queue, so it adds an error line but no dropped
  // alert.
  bus.Emit({std::string(records::kEventAlertTriggered), std::string("not a record")});
  (void)w->Start();
  // Gives the loop time to take c0 and get stuck handing it to the store.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(w->Stop());  // returns although the hand-over never completes
  log::SetWriterForTest(prev);
  int dropped = 0, invalid = 0;
  for (const auto& l : logs->lines) {
    if (l.find("dropped the alert with capture id c10") != std::string::npos) ++dropped;
    if (l.find("invalid payload type") != std::string::npos) ++invalid;
  }
  EXPECT_EQ(dropped, 1);
  EXPECT_EQ(invalid, 1);
}

// The answer holds one alert from this host and one from another; only the second may be queued.
// It names pod p7, which is not filed here, but its logical source matches, so the capture goes to
// the local p1.
TEST_F(WatcherTest, SiblingPollQueuesOtherHostsAlerts) {
  base::FakeClock clock;
  event::Manager bus;
  auto admin = std::make_shared<FakeAdmin>();
  auto own = Alert("p9", "mine");
  own.Host = host::HostName();
  auto sib = Alert("p7", "sibling");
  sib.Host = "other-host";
  sib.Timestamp = 1700000000000;
  admin->answer = {own, sib};
  auto w = NewCaptureFlushWatcher(&bus, attrs,
                                  {.clock = &clock, .mode = "tag_per_source", .admin = admin});
  auto s = Store("wf");
  w->RegisterWorkflow(Workflow("a", s));
  Drain drain(s);
  Add(bus, Pod("a", "p1"));
  (void)w->Start();
  // Waits until the poll is asleep on the fake clock; time advanced earlier would not count
  // towards that sleep. The 10 s then equal one poll interval. The clock stands still afterwards,
  // so the unchanged answer is not fetched a second time.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(10s);
  auto got = drain.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->MVAC, "sibling");
  EXPECT_EQ(got[0]->Metrics[0].Metric->Source, Pod("a", "p1").Source.Name());
  EXPECT_EQ(w->SiblingAlertCount(), 1);
  // The sibling's millisecond timestamp in nanoseconds plus one millisecond, the start of the next
  // window.
  EXPECT_EQ(w->LastSiblingAlertNanosec(), 1700000000000LL * 1000000 + 1000000);
  EXPECT_TRUE(w->Stop());
}

// The watcher reports its health where it is told (the instance's registry), from start to stop.
TEST_F(WatcherTest, ReportsItsHealthToTheRegistryItIsGiven) {
  event::Manager bus;
  health::Registry registry;
  // The admin client may be null here although the mode polls: the loop sleeps 10 s before its
  // first request, and the test stops the watcher long before that.
  auto w = NewCaptureFlushWatcher(
      &bus, attrs, {.mode = "tag_per_source", .admin = nullptr, .health = &registry});
  const std::string name = w->Name();
  EXPECT_TRUE(registry.View(name).is_null());
  ASSERT_TRUE(w->Start());
  const nlohmann::json view = registry.View(name);
  ASSERT_FALSE(view.is_null());
  EXPECT_EQ(view.value("component", ""), "capture_flush_watcher");
  EXPECT_EQ(view.value("mode", ""), "tag_per_source");
  EXPECT_TRUE(health::DefaultRegistry().View(name).is_null()) << "not the process's registry";
  EXPECT_TRUE(w->Stop());
  // Stop gives up the registration, so the entry is gone while the watcher object still exists.
  EXPECT_TRUE(registry.View(name).is_null());
}

}  // namespace
}  // namespace mv::capture
