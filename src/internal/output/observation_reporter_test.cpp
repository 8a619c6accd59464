/*
 * Exercises the observation reporter from outside: a test queues metric values or raises alerts in
 * a fake store, moves a fake clock or hands the alert over, and then reads what a recording pusher
 * and notifier were given. Reports and alerts run on pool workers, not on the test's thread, so a
 * test first waits for the handled counts to rise and only then checks results. A gate holds a
 * push or a notification half done where the order of events matters. The fixture stops the one
 * reporter that `Build` makes; tests that call `Make` directly stop theirs themselves.
 */
#include "internal/output/observation_reporter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/sprintf.h"
#include "base/task/clock.h"
#include "base/task/timer_service.h"
#include "internal/output/archive_reporter.h"
#include "internal/output/cluster_reporter.h"
#include "internal/output/output_testing.h"
#include "internal/output/sync_compress_writer.h"
#include "internal/output/work_pool.h"
#include "pkg/health/health.h"

namespace mv::output {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::FakeClusterProvider;
using testing::FakeMetricProvider;
using testing::Gate;
using testing::Line;
using testing::RecordingNotifier;
using testing::RecordingPusher;

// Accepts exactly six characters, all decimal digits, the form of a capture id; leading zeros
// count, so "000001" passes and "1" does not.
bool AllDigits(const std::string& s) {
  return s.size() == 6 && s.find_first_not_of("0123456789") == std::string::npos;
}

// An empty `full` leaves the metric without a full name, so the reporter has to compose the
// attribute key from source, name and type; a given one is used as it stands.
std::shared_ptr<const metrics::Metric> MetricOf(std::string source, std::string name,
                                                std::string type, std::string full = "") {
  auto m = std::make_shared<metrics::Metric>();
  m->Source = std::move(source);
  m->Name = std::move(name);
  m->Type = std::move(type);
  m->FullName = std::move(full);
  return m;
}

// Linux lists one directory per live thread of the process under /proc/self/task, so the number of
// entries is the number of threads, the calling one included.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// An alert that notifies under the capture id `mvac` and pushes no capture.
metrics::Alert NotifyOnly(std::string mvac) {
  metrics::Alert a;
  // The metric is needed although its values are not checked: an alert without metrics is ignored
  // and would never reach the notifier.
  a.Metrics.push_back({MetricOf("src", "m", "count"), 1.0, 0});
  a.MVAC = std::move(mvac);
  // Keeps captures out of the shared pusher, so that tests can count report batches exactly.
  a.SkipContextLogFlush = true;
  return a;
}

// Lists the capture ids in the order the notifier was called. The id is the first field of a
// notification; `at` throws if a call came without fields, instead of reading past the end.
std::vector<std::string> NotifiedIDs(RecordingNotifier& notifier) {
  std::vector<std::string> ids;
  for (const auto& call : notifier.Calls()) ids.push_back(call.fields.at(0).Value);
  return ids;
}

// Half-open range, padded to six digits: IDs(0, 3) gives "000000", "000001", "000002".
std::vector<std::string> IDs(int from, int to) {
  std::vector<std::string> ids;
  for (int i = from; i < to; ++i) ids.push_back(base::Sprintf("%06d", i));
  return ids;
}

// Holds one fake clock, one attribute provider and one pusher that all reporters of a test share,
// so batches of several workflows land in the same recorder. The notifier and store are passed to
// `Make` per reporter, which lets a test tell workflows apart by them.
class ObservationReporterTest : public ::testing::Test {
 protected:
  // Makes the fixture's own reporter from the current `pusher_` and `mp_`, so a test that wants
  // fresh ones must replace them before this call. `result` is what the notifier answers.
  void Build(types::NotifyResult result = {}) {
    notifier_ = std::make_shared<RecordingNotifier>(std::move(result));
    reporter_ = Make("wf", notifier_, mp_);
  }
  // Returns a reporter that is already started, so its first report is due 5 s of fake time after
  // this call. The caller must stop it, unless it is kept in `reporter_`, which `TearDown` stops.
  std::shared_ptr<ObservationReporter> Make(const std::string& wf,
                                            std::shared_ptr<RecordingNotifier> notifier,
                                            std::shared_ptr<FakeMetricProvider> mp,
                                            std::vector<ObservationReporterOption> options = {}) {
    // The clock and the timer service go in together: the report ticks use the given service only
    // if it runs on the reporter's clock, and `timers_` is built on `clock_`.
    options.push_back(WithReporterClock(clock_));
    options.push_back(WithReporterTimerService(timers_));
    auto r =
        NewObservationReporter(wf, pusher_, std::move(notifier), std::move(mp), attrs_, options);
    (void)r->Start();
    return r;
  }
  // Moves time by one interval and waits until that report is done. The count is read before the
  // clock moves, otherwise a quick worker could finish first and the wait would look for one
  // report too many. A report that finds the store empty counts too.
  void Tick() {
    const uint64_t before = reporter_->ReportsHandled();
    clock_.Advance(kObservationReportInterval);
    ASSERT_TRUE(Eventually([&] { return reporter_->ReportsHandled() == before + 1; }));
  }
  // Raises on the fixture's store and waits until the alert is fully handled, not just queued, so
  // notifications, counts and captures can be checked right after. An ignored alert also raises
  // the handled count, so this returns for it as well.
  void Raise(metrics::Alert alert) {
    const uint64_t before = reporter_->AlertsHandled();
    ASSERT_TRUE(mp_->Raise(std::move(alert)));
    ASSERT_TRUE(Eventually([&] { return reporter_->AlertsHandled() == before + 1; }));
  }
  void TearDown() override {
    // Null when a test only used `Make` or has reset it. A test may have stopped the reporter
    // already, as a second stop does nothing. The attribute provider stops afterwards because the
    // reporter's last alerts may still look attributes up.
    if (reporter_) (void)reporter_->Stop();
    (void)attrs_->Stop();
  }

  // The order of these members matters: the timer service takes the clock and the attribute
  // provider takes the timer service. Destruction runs in reverse, so the reporter goes before
  // what it uses.
  base::FakeClock clock_;
  base::TimerService timers_{clock_, 0};
  std::shared_ptr<attributes::Provider> attrs_ =
      attributes::NewProvider(attributes::ProviderOptions{&timers_});
  std::shared_ptr<RecordingPusher> pusher_ = std::make_shared<RecordingPusher>();
  std::shared_ptr<RecordingNotifier> notifier_;
  std::shared_ptr<FakeMetricProvider> mp_ = std::make_shared<FakeMetricProvider>();
  std::shared_ptr<ObservationReporter> reporter_;
};

TEST(MVACTest, DigitsComeFromTheBytesModuloTen) {
  // Remainder 0 gives '1' and remainder 9 gives '0': 0 and 10 become '1', 9 and 19 become '0', and
  // 255 and 5 both leave 5 and become '6'.
  EXPECT_EQ(MVACFromBytes({0, 9, 10, 255, 5, 19}), "101660");
  DefaultMVACGenerator gen;
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(AllDigits(gen.Generate()));
}

TEST_F(ObservationReporterTest, QueuedStatsGoOutAsOneBatchAtTheNextTick) {
  Build();
  mp_->Enqueue("a", 1, 10);
  mp_->Enqueue("b", 2, 20);
  mp_->Enqueue("c", 3, 30);
  // Four seconds fall short of the 5 s interval, so nothing may be pushed yet; the next second
  // completes it.
  clock_.Advance(4s);
  EXPECT_TRUE(pusher_->Batches().empty());
  clock_.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return reporter_->ReportsHandled() == 1; }));
  auto batches = pusher_->Batches();
  ASSERT_EQ(batches.size(), 1u);
  // One group per queued value, in the order queued, so the third group is "c" with value 3.
  ASSERT_EQ(batches[0].Groups.size(), 3u);
  EXPECT_EQ(batches[0].Groups[2]->Attributes->Name, "c");
  EXPECT_EQ(*batches[0].Groups[2]->Observations[0]->FloatValue, 3);

  Tick();  // an empty store: nothing pushed, nothing counted
  EXPECT_EQ(pusher_->Batches().size(), 1u);
  auto h = reporter_->Health();
  // Three values from the first report and none from the empty second one; the count is of values,
  // not of batches or ticks.
  EXPECT_EQ(std::get<double>(h->Metrics["observation.count.ten_minutes"]), 3);
  EXPECT_EQ(h->Status, "ok");
  EXPECT_EQ(std::get<std::string>(h->Metrics["component"]), "reporter");
}

// The recorder keeps a batch even when it answers with an error, so both pushes are seen. The
// second holding "b" first shows that the failed values were neither put back into the store nor
// sent again.
TEST_F(ObservationReporterTest, FailedPushIsDroppedAndTheNextTickGoesOn) {
  Build();
  pusher_->FailWith("queue gone");
  mp_->Enqueue("a", 1, 10);
  Tick();
  mp_->Enqueue("b", 2, 20);
  Tick();
  auto batches = pusher_->Batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[1].Groups[0]->Attributes->Name, "b");  // "a" was not retried
}

TEST_F(ObservationReporterTest, StopReportsWhatWasQueuedAfterTheLastTick) {
  Build();
  mp_->Enqueue("a", 1, 10);
  Tick();
  mp_->Enqueue("late", 7, 70);
  ASSERT_TRUE(reporter_->Stop());
  auto batches = pusher_->Batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[1].Groups[0]->Attributes->Name, "late");
  // Stopping withdraws the health report from the process-wide registry, so the name no longer has
  // a view.
  EXPECT_TRUE(health::DefaultRegistry().View("wf-ObservationReporter").is_null());
  ASSERT_TRUE(reporter_->Stop());  // a second stop does nothing
  EXPECT_EQ(pusher_->Batches().size(), 2u);
}

TEST_F(ObservationReporterTest, StopWaitsForTheReportInFlightThenReportsOnceMore) {
  Build();
  auto gate = std::make_shared<Gate>();
  pusher_->HoldAt(gate);
  mp_->Enqueue("a", 1, 10);
  clock_.Advance(kObservationReportInterval);
  // Once the push has reached the gate, the first report has already drained the store; a value
  // queued from here on can only go out with the last report.
  ASSERT_TRUE(Eventually([&] { return gate->Arrived() == 1; }));
  pusher_->HoldAt(nullptr);  // the last report would go through at once
  mp_->Enqueue("late", 7, 70);
  // Stop waits for the held report, so it runs on its own thread while this one opens the gate;
  // called here directly, it would block for good.
  std::thread stopper([&] { ASSERT_TRUE(reporter_->Stop()); });
  gate->Open();
  stopper.join();
  auto batches = pusher_->Batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].Groups[0]->Attributes->Name, "a");
  EXPECT_EQ(batches[1].Groups[0]->Attributes->Name, "late");
  EXPECT_FALSE(mp_->HasAlertHandler()) << "a stopped reporter takes no more alerts";
  EXPECT_FALSE(mp_->Raise(NotifyOnly("000001")));
}

TEST_F(ObservationReporterTest, AlertsOfEachWorkflowAreHandledInTheOrderRaised) {
  // More alerts than the queue holds, raised from a task per workflow at once: raisers also wait
  // for room now and then.
  constexpr int kWorkflows = 3;
  // 64 * 2 + 7 = 135 alerts per workflow, more than twice what may wait.
  constexpr int kAlerts = static_cast<int>(kAlertQueueDepth) * 2 + 7;
  std::vector<std::shared_ptr<FakeMetricProvider>> stores;
  std::vector<std::shared_ptr<RecordingNotifier>> notifiers;
  std::vector<std::shared_ptr<ObservationReporter>> reporters;
  for (int w = 0; w < kWorkflows; ++w) {
    stores.push_back(std::make_shared<FakeMetricProvider>());
    notifiers.push_back(std::make_shared<RecordingNotifier>());
    reporters.push_back(Make("wf-" + std::to_string(w), notifiers.back(), stores.back()));
  }
  std::vector<std::thread> raisers;
  for (int w = 0; w < kWorkflows; ++w) {
    // `w` is copied because the loop changes it while the threads run. The vectors are complete
    // before the first thread starts and the threads are joined before they go, so references to
    // them are fine.
    raisers.emplace_back([&, w] {
      for (const std::string& id : IDs(0, kAlerts)) ASSERT_TRUE(stores[w]->Raise(NotifyOnly(id)));
    });
  }
  for (auto& t : raisers) t.join();
  for (int w = 0; w < kWorkflows; ++w) {
    SCOPED_TRACE(w);
    // A raise returns once its alert is queued, so joined raisers do not mean handled alerts.
    ASSERT_TRUE(Eventually([&] { return reporters[w]->AlertsHandled() == kAlerts; }));
    EXPECT_EQ(NotifiedIDs(*notifiers[w]), IDs(0, kAlerts));
    EXPECT_EQ(reporters[w]->AlertsTriggered(), kAlerts);
    ASSERT_TRUE(reporters[w]->Stop());
  }
}

TEST_F(ObservationReporterTest, ANotifierThatHangsHoldsNeitherReportsNorOtherWorkflowsAlerts) {
  // Small pools of the test's own: one report worker for both workflows, two alert workers.
  WorkPool reports("test-report", 1);
  // The hung notifier keeps one worker; the second is left for the other workflow. With a single
  // worker the other alert could not be handled until the gate opens.
  WorkPool alerts("test-alert", 2);
  auto gate = std::make_shared<Gate>();
  auto hung_notifier = std::make_shared<RecordingNotifier>(types::NotifyResult{}, gate);
  auto hung_store = std::make_shared<FakeMetricProvider>();
  auto hung = Make("hung", hung_notifier, hung_store, {WithReporterPools(reports, alerts)});
  auto other_notifier = std::make_shared<RecordingNotifier>();
  auto other_store = std::make_shared<FakeMetricProvider>();
  auto other = Make("other", other_notifier, other_store, {WithReporterPools(reports, alerts)});

  ASSERT_TRUE(hung_store->Raise(NotifyOnly("000000")));
  // Makes sure the first alert is in the notifier's hands before the next two are raised, so those
  // two are truly waiting behind it.
  ASSERT_TRUE(Eventually([&] { return gate->Arrived() == 1; }));
  // Queued behind the hung one; the raiser does not wait for the notifier.
  ASSERT_TRUE(hung_store->Raise(NotifyOnly("000001")));
  ASSERT_TRUE(hung_store->Raise(NotifyOnly("000002")));

  hung_store->Enqueue("hung-stat", 1, 10);
  other_store->Enqueue("other-stat", 2, 20);
  clock_.Advance(kObservationReportInterval);
  ASSERT_TRUE(Eventually([&] { return other->ReportsHandled() == 1; }));
  ASSERT_TRUE(Eventually([&] { return hung->ReportsHandled() == 1; }))
      << "the workflow's own reports go on beside its hung notifier";
  // Both reporters push into the fixture's pusher, one batch each.
  EXPECT_EQ(pusher_->Batches().size(), 2u);

  ASSERT_TRUE(other_store->Raise(NotifyOnly("123456")));
  ASSERT_TRUE(Eventually([&] { return other->AlertsHandled() == 1; }));
  EXPECT_EQ(NotifiedIDs(*other_notifier), std::vector<std::string>{"123456"});
  ASSERT_TRUE(other->Stop());

  // Stop handles what the hung reporter had queued, in order, once its notifier answers.
  std::thread stopper([&] { ASSERT_TRUE(hung->Stop()); });
  gate->Open();
  stopper.join();
  // The alert held at the gate and the two queued behind it.
  EXPECT_EQ(hung->AlertsHandled(), 3u);
  EXPECT_EQ(NotifiedIDs(*hung_notifier), IDs(0, 3));
}

// The threshold check raises on a worker every workflow shares: it may not wait for room, so a
// full queue refuses its alert at once, and takes alerts again once the notifier moves on.
TEST_F(ObservationReporterTest, ARaiserThatMayNotWaitIsRefusedWhileTheQueueIsFull) {
  WorkPool reports("test-report", 1);
  WorkPool alerts("test-alert", 1);
  auto gate = std::make_shared<Gate>();
  auto notifier = std::make_shared<RecordingNotifier>(types::NotifyResult{}, gate);
  auto store = std::make_shared<FakeMetricProvider>();
  auto r = Make("full", notifier, store, {WithReporterPools(reports, alerts)});
  ASSERT_TRUE(store->TryRaise(NotifyOnly("000000")));
  // The alert in hand no longer counts as waiting. Without this wait it could still take one of
  // the 64 places, and the last alert of the loop below would be refused.
  ASSERT_TRUE(Eventually([&] { return gate->Arrived() == 1; }));
  for (const std::string& id : IDs(1, static_cast<int>(kAlertQueueDepth) + 1)) {
    ASSERT_TRUE(store->TryRaise(NotifyOnly(id))) << id;
  }
  EXPECT_FALSE(store->TryRaise(NotifyOnly("999999"))) << "refused, not waited for";
  gate->Open();
  // Tries again until the worker has made room. A refused attempt leaves nothing in the queue, so
  // the id is taken exactly once, by the attempt that succeeds.
  ASSERT_TRUE(Eventually([&] { return store->TryRaise(NotifyOnly("999998")); }));
  ASSERT_TRUE(r->Stop());
  const std::vector<std::string> ids = NotifiedIDs(*notifier);
  // One in hand, 64 waiting and the one accepted later: 66. The refused "999999" is not among
  // them.
  ASSERT_EQ(ids.size(), kAlertQueueDepth + 2);
  EXPECT_EQ(ids.back(), "999998");
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "999999"), 0);
}

// Compares the threads of the process with 1 and with 20 workflows. Reporters here use the shared
// pools, so a thread started per reporter would show as growth.
TEST_F(ObservationReporterTest, ThreadsDoNotGrowWithTheNumberOfReporters) {
  auto clusters = std::make_shared<FakeClusterProvider>();
  auto conf = std::make_shared<records::ArchiveStoreConf>();
  conf->Window = "10m";  // a check every 6 s
  // Runs `n` workflows' reporters through a report, an alert, a cluster report and an archive
  // check; returns the threads of the process while they all are running.
  const auto run = [&](int n) {
    std::vector<std::shared_ptr<FakeMetricProvider>> stores;
    std::vector<std::shared_ptr<ObservationReporter>> reporters;
    std::vector<std::shared_ptr<ClusterReporter>> cluster_reporters;
    std::vector<std::shared_ptr<ArchiveReporter>> archive_reporters;
    for (int i = 0; i < n; ++i) {
      const std::string wf = "wf-" + std::to_string(i);
      stores.push_back(std::make_shared<FakeMetricProvider>());
      stores.back()->Enqueue("stat", i, 10);
      reporters.push_back(Make(wf, std::make_shared<RecordingNotifier>(), stores.back()));
      cluster_reporters.push_back(
          NewClusterReporter(wf, clusters, pusher_, attrs_, {WithClusterReporterClock(clock_)}));
      (void)cluster_reporters.back()->Start();
      archive_reporters.push_back(NewArchiveReporter(
          pusher_, NewSyncCompressBinaryWriter(64, nullptr),
          {WithArchiveReporterClock(clock_), WithArchiveReporterTimerService(timers_),
           WithArchiveStoreConf(conf)}));
      (void)archive_reporters.back()->Start();
    }
    for (int i = 0; i < n; ++i) EXPECT_TRUE(stores[i]->Raise(NotifyOnly("000000")));
    clock_.Advance(kClusterReportInterval);
    EXPECT_TRUE(Eventually([&] {
      for (int i = 0; i < n; ++i) {
        // Reports need only be non-zero, as the clock is moved by the cluster interval and not by
        // the reporter's own; the alert, cluster report and archive check must each have run
        // exactly once.
        if (reporters[i]->ReportsHandled() == 0 || reporters[i]->AlertsHandled() != 1 ||
            cluster_reporters[i]->ReportsHandled() != 1 ||
            archive_reporters[i]->ChecksHandled() != 1) {
          return false;
        }
      }
      return true;
    }));
    // Counted before the stops below, while a thread owned by a reporter would still be there.
    const size_t threads = ThreadCount();
    for (int i = 0; i < n; ++i) {
      EXPECT_TRUE(reporters[i]->Stop());
      EXPECT_TRUE(cluster_reporters[i]->Stop());
      EXPECT_TRUE(archive_reporters[i]->Stop());
    }
    return threads;
  };
  // One workflow first: whatever the process starts once (the pools among it) runs by then.
  const size_t one = run(1);
  const size_t twenty = run(20);
  EXPECT_LE(twenty, one) << twenty << " threads with 20 workflows, " << one << " with one";
  EXPECT_EQ(ReportPool().Threads(), kReportPoolThreads);
  EXPECT_EQ(AlertPool().Threads(), kAlertPoolThreads);
}

TEST_F(ObservationReporterTest, RegistersItsHealthUnderTheWorkflowsName) {
  Build();
  EXPECT_EQ(reporter_->Name(), "wf-ObservationReporter");
  nlohmann::json view = health::DefaultRegistry().View("wf-ObservationReporter");
  ASSERT_FALSE(view.is_null());
}

TEST_F(ObservationReporterTest, AlertPathsNotifyCountAndCapture) {
  // One row per path through the alert handling. An empty `mvac` leaves it to the reporter to
  // generate an id. Skipping the notification still counts as triggered, a notifier's error
  // changes neither count nor capture, and a suppressed alert is notified but pushes no capture.
  struct Case {
    const char* name;
    bool skip_notify, skip_flush;
    bool suppressed;
    const char* notify_error;  // null: none
    std::string mvac;
    bool want_notify, want_capture, want_suppressed;
  };
  const Case cases[] = {
      {"plain alert", false, false, false, nullptr, "", true, true, false},
      {"given capture id", false, false, false, nullptr, "123456", true, true, false},
      {"skip notify", true, false, false, nullptr, "", false, true, false},
      {"skip notify and flush", true, true, false, nullptr, "", false, false, false},
      {"skip flush", false, true, false, nullptr, "", true, false, false},
      {"suppressed", false, false, true, nullptr, "", true, false, true},
      {"notify error", false, false, false, "hook down", "", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh recorders for each case, set before `Build` picks them up, so no batches carry over.
    pusher_ = std::make_shared<RecordingPusher>();
    mp_ = std::make_shared<FakeMetricProvider>();
    mp_->SetContext("t|stat|h|File|/app.log", {Line("first line", 100), Line("second line", 200)});
    types::NotifyResult result;
    result.WasSuppressed = c.suppressed;
    if (c.notify_error != nullptr) result.Error = base::Fail(c.notify_error);
    Build(std::move(result));

    metrics::Alert alert;
    alert.Metrics.push_back({MetricOf("t|stat|h|File|/app.log", "errors", "count"), 12.345, 5});
    alert.SkipNotify = c.skip_notify;
    alert.SkipContextLogFlush = c.skip_flush;
    alert.MVAC = c.mvac;
    Raise(alert);

    // The metric has no full name, so the key is source, '|', name, '.', type: "errors" of type
    // "count" ends it in "|errors.count".
    const std::string full = "t|stat|h|File|/app.log|errors.count";
    attributes::AttrPtr attrs = attrs_->Get(full);
    auto calls = notifier_->Calls();
    // Holds the id the capture must carry: the given one, or else the one seen in the
    // notification. If neither exists (notification skipped, no id given) it stays empty, and only
    // the capture's form and consistency are checked.
    std::string mvac = c.mvac;
    if (c.want_notify) {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].title, "Anomaly Detected");
      // Compares addresses: the notifier must get the provider's own record, not a copy.
      EXPECT_EQ(calls[0].attrs, attrs.get());  // looked up by Source|Name.Type
      ASSERT_EQ(calls[0].fields.size(), 1u);
      EXPECT_EQ(calls[0].fields[0].Key, "MVAC");
      if (mvac.empty()) mvac = calls[0].fields[0].Value;
      EXPECT_TRUE(AllDigits(calls[0].fields[0].Value));
      if (!c.mvac.empty()) {
        EXPECT_EQ(calls[0].fields[0].Value, c.mvac);
      }
    } else {
      EXPECT_TRUE(calls.empty());
    }
    EXPECT_EQ(reporter_->AlertsSuppressed(), c.want_suppressed ? 1 : 0);
    EXPECT_EQ(reporter_->AlertsTriggered(), c.want_suppressed ? 0 : 1);

    auto batches = pusher_->Batches();
    if (!c.want_capture) {
      EXPECT_TRUE(batches.empty());
    } else {
      ASSERT_EQ(batches.size(), 1u);
      ASSERT_EQ(batches[0].Groups.size(), 1u);
      const auto& g = *batches[0].Groups[0];
      // The capture's attributes are marked "mvac" on a copy, because the provider's record is
      // shared with other users of the same key.
      EXPECT_EQ(g.Attributes->LogType, "mvac");
      EXPECT_EQ(g.Attributes->Name, attrs->Name);
      EXPECT_EQ(attrs->LogType, "");  // the provider's own record is left alone
      ASSERT_EQ(g.Observations.size(), 2u);
      EXPECT_EQ(*g.Observations[0]->StringValue, "first line");
      EXPECT_EQ(g.Observations[0]->Timestamp, 100);
      EXPECT_EQ(*g.Observations[1]->StringValue, "second line");
      const std::string id = g.Observations[0]->Tags.at("capture_id");
      EXPECT_TRUE(AllDigits(id));
      if (!mvac.empty()) {
        EXPECT_EQ(id, mvac);
      }
      EXPECT_EQ(g.Observations[1]->Tags.at("capture_id"), id);
      // The recent lines are read once, by the bare source and not by the full metric name.
      EXPECT_EQ(mp_->ReadSources(), std::vector<std::string>{"t|stat|h|File|/app.log"});
    }
    auto h = reporter_->Health();
    EXPECT_EQ(std::get<double>(h->Metrics["alerts_triggered"]), c.want_suppressed ? 0 : 1);
    EXPECT_EQ(std::get<double>(h->Metrics["alerts_suppressed"]), c.want_suppressed ? 1 : 0);
    (void)reporter_->Stop();
    // The next case builds a reporter of the same name, so this one is stopped, which withdraws
    // its health report, and then dropped. After the last case `TearDown` finds no reporter.
    reporter_.reset();
  }
}

// Unlike a report of an empty store, which pushes nothing, a capture without lines still goes out
// as one group with no observations. The metric also has no value, which must not keep the alert
// from being handled.
TEST_F(ObservationReporterTest, CaptureOfASourceWithoutContextIsStillPushedEmpty) {
  Build();
  metrics::Alert alert;
  alert.Metrics.push_back({MetricOf("src", "m", "avg", "custom|full.name"), std::nullopt, 0});
  alert.MVAC = "654321";
  Raise(alert);
  auto batches = pusher_->Batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_TRUE(batches[0].Groups[0]->Observations.empty());
  ASSERT_EQ(notifier_->Calls().size(), 1u);
  // A metric's own full name is the attribute key as it stands; "src|m.avg" is not composed.
  EXPECT_EQ(notifier_->Calls()[0].attrs, attrs_->Get("custom|full.name").get());
}

// The alert is taken and counted as handled, which is what `Raise` waits for, but it is neither
// notified, counted as triggered nor captured.
TEST_F(ObservationReporterTest, AlertWithoutMetricsIsIgnored) {
  Build();
  Raise(metrics::Alert{});
  EXPECT_TRUE(notifier_->Calls().empty());
  EXPECT_EQ(reporter_->AlertsTriggered(), 0);
  EXPECT_TRUE(pusher_->Batches().empty());
}

}  // namespace
}  // namespace mv::output
