/*
 * Drives a real manager, with its router and builder, from the outside: operations go in through
 * the notification queue, and the outcome is read from pipe health entries, tailer ids, bus events
 * and error counts. Fakes replace the tailers, the ingesters and, in all but one of the fixture's
 * tests, the store. The fixture subscribes to the bus and starts the manager; a test then
 * registers its workflow before sending definitions that should succeed. One task serves the
 * unbuffered queue, so a further operation being taken proves the previous one complete. Pipe
 * starts are the exception and are polled for. The fake clock is never advanced.
 */
#include "internal/pipeline/manager.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "base/sprintf.h"
#include "base/task/clock.h"
#include "base/task/timer_service.h"
#include "internal/event/event.h"
#include "internal/pipeline/pipeline_fakes_testing.h"
#include "internal/pipeline/pipeline_testing.h"
#include "internal/runtime/runtime.h"
#include "internal/store/store.h"
#include "pkg/exp/exp.h"
#include "pkg/health/health.h"
#include "pkg/log/capture.h"
#include "records/source.h"

namespace mv::pipeline {
namespace {

using testing::FakeStore;

// Shared by the fake tailers of one test. It lives in the fixture, ahead of the manager, because
// the tailers that the manager owns keep a reference to it. The counters are atomic since the
// manager's task writes them while the test's thread reads them.
struct TailerLog {
  // `made` counts factory calls and `starts` counts start attempts, failed ones included; `stops`
  // counts only tailers that were running when stopped.
  std::atomic<int> made{0}, starts{0}, stops{0};
  std::vector<std::string> ids;  // written on the manager's task only, read after a Sync
};

class FakeTailer : public input::Tailer {
 public:
  FakeTailer(TailerLog& log, bool fail) : log_(log), fail_(fail) {}
  base::Status Start() override {
    log_.starts++;
    // The attempt is already counted here, but `running_` stays false, so a later Stop of this
    // tailer leaves `stops` unchanged.
    if (fail_) return base::Fail("port in use");
    running_ = true;
    return {};
  }
  std::string Name() const override { return "fake-tailer"; }
  base::Status Stop() override {
    if (!running_) return base::Ok();
    running_ = false;
    log_.stops++;
    return base::Ok();
  }

 private:
  TailerLog& log_;
  bool fail_;
  bool running_ = false;
};

// Drops what it is given, so tests that need lines deliver them to the router themselves. Stop has
// no guard against a second call: stopping one ingester twice would raise the count and break the
// exact comparisons.
class FakeIngester : public types::Ingester {
 public:
  explicit FakeIngester(std::atomic<int>& stops) : stops_(stops) {}
  void Ingest(ilog::Message) override {}
  std::string Name() const override { return "fake-ingester"; }
  base::Status Stop() override {
    stops_++;
    return {};
  }

 private:
  std::atomic<int>& stops_;
};

class FakeIngesterFactory : public types::IngesterFactory {
 public:
  base::Result<std::unique_ptr<types::Ingester>> Create(const std::string&,
                                                        const std::shared_ptr<types::MessageSink>&,
                                                        const records::SourceDef&) override {
    made++;
    return std::make_unique<FakeIngester>(stops);
  }
  // Each ingester made here holds a reference to `stops`, so the factory has to outlive them; the
  // fixture keeps its own shared pointer for the whole test.
  std::atomic<int> made{0}, stops{0};
};

// Keeps each event as its type, a space and the source id, in order of arrival, so that a test can
// compare whole sequences. The lock is needed because events may arrive on another thread than the
// one that calls Events.
class RecordingSubscriber : public types::Subscriber {
 public:
  std::string Name() const override { return "recorder"; }
  void ProcessEvent(const types::EventData& e) override {
    std::lock_guard l(mu_);
    // The cast throws unless the payload is exactly a `PipelineDef` held by value, so the
    // payload's type is checked along with the text.
    events_.push_back(e.Type + " " + std::any_cast<records::PipelineDef>(e.Payload).Source.Name());
  }
  std::vector<std::string> Events() {
    std::lock_guard l(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

using testing::FileSource;

// Builds an operation whose rule has a single regex, "errors". Workflow and rule share one name,
// so the resulting pipe is found under group id, workflow and "errors" joined by dashes, for
// example "<group>-w1-errors".
records::PipelineOp Op(const std::string& operation, const std::string& workflow,
                       records::SourceDef source) {
  records::PipelineOp op;
  op.Operation = operation;
  op.Workflow = workflow;
  op.Source = std::move(source);
  op.Rule.Name = workflow;
  records::RegexRule r;
  r.Name = "errors";
  r.Pattern = std::make_shared<re2::RE2>("error");
  op.Rule.Regexes.push_back(r);
  return op;
}

// A pipe counts as running while the default health registry has a view under its name. The tests
// use this directly for absence, since a removal is finished once the next operation is taken;
// presence right after an "Add" needs StartsRunning.
bool Running(const std::string& pipe) { return !health::DefaultRegistry().View(pipe).is_null(); }

// The router files and starts a pipe on its own task after taking the request, so a pipe of an
// "Add" may start just after the manager moved on.
bool StartsRunning(const std::string& pipe) {
  return testwait::Eventually([&] { return Running(pipe); });
}

// Members are destroyed in reverse order, so the manager, declared last, goes before the clock,
// timers, subscriber and tailer log that it or its parts refer to.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetLevelWithName("warn");
    // Both subscriptions come before Start, so no event of the manager can be missed.
    ASSERT_TRUE(bus_->Subscribe(std::string(records::kEventPipelineDefAdded), &subscriber_));
    ASSERT_TRUE(bus_->Subscribe(std::string(records::kEventPipelineDefRemoved), &subscriber_));
    ManagerOptions o;
    o.timers = &timers_;
    o.builder.clock = &clock_;
    o.builder.timers = &timers_;
    o.builder.histogram_options = {metrics::WithTimerService(timers_)};
    // Runs on the manager's task. The path of the source selects the outcome: "/unbuildable" fails
    // here, "/unstartable" yields a tailer whose Start fails, and other paths work.
    o.new_tailer =
        [this](
            const records::SourceDef& s, std::shared_ptr<types::Ingester>,
            std::shared_ptr<attributes::Provider>) -> base::Result<std::unique_ptr<input::Tailer>> {
      tailers_.made++;
      // Recorded before the path is looked at, so `ids` lists attempts in order, including those
      // that produce no tailer.
      tailers_.ids.push_back(s.Name());
      if (s.Path == "/unbuildable") return base::Fail("unsupported source type");
      return std::make_unique<FakeTailer>(tailers_, s.Path == "/unstartable");
    };
    mgr_ = NewManager(factory_, combined_, nullptr, bus_, std::move(o));
    mgr_->Start();
  }
  // Also runs after tests that stopped the manager themselves; the second Stop finds it not
  // running and signals at once. The check directly after the call relies on Stop blocking until
  // it is done.
  void TearDown() override {
    stopper::Done done;
    mgr_->Stop(done);
    EXPECT_TRUE(done.Signalled());
  }
  std::shared_ptr<ptypes::WorkflowContext> Register(const std::string& name) {
    auto wc = std::make_shared<ptypes::WorkflowContext>();
    wc->Name = name;
    wc->Store = std::make_shared<FakeStore>();
    mgr_->RegisterWorkflow(wc);
    return wc;
  }
  // The assertions return from this helper only, so after a failed send the test itself goes on.
  void Send(records::PipelineOp op) {
    ASSERT_TRUE(mgr_->Notification().Send(std::move(op)));
    // An unknown operation word is only logged; once the task takes it, the operation before is
    // complete.
    records::PipelineOp sync;
    sync.Operation = "Sync";
    ASSERT_TRUE(mgr_->Notification().Send(std::move(sync)));
  }
  // Gives the status word for "status" and otherwise the metric as text, so a count of 1 reads
  // "1". An unknown key or a metric that is not a double throws.
  std::string Health(const std::string& key) {
    auto h = mgr_->Health();
    if (key == "status") return h->Status;
    return base::Sprintf("%v", std::get<double>(h->Metrics.at(key)));
  }

  base::FakeClock clock_;
  // Built on `clock_`, which must therefore be declared first. With time standing still, no
  // interval ends and no error ages out of the ten-minute count.
  base::TimerService timers_{clock_, 1};
  std::shared_ptr<FakeIngesterFactory> factory_ = std::make_shared<FakeIngesterFactory>();
  std::shared_ptr<input::combined::Manager> combined_ = input::combined::NewManager();
  std::shared_ptr<event::Manager> bus_ = std::make_shared<event::Manager>();
  RecordingSubscriber subscriber_;
  TailerLog tailers_;
  std::unique_ptr<Manager> mgr_;
};

TEST_F(ManagerTest, UnregisteredWorkflowFailsAndBuildsNothing) {
  auto lines = std::make_shared<log::CapturedLines>();
  auto old = log::SetWriterForTest(lines);
  const auto s = FileSource("/a.log");
  Send(Op("Add", "nowhere", s));
  log::SetWriterForTest(old);
  EXPECT_NE(lines->Text().find("failed to add pipeline " + s.GroupID() +
                               "-nowhere to workflow nowhere. err: workflow: nowhere not "
                               "registered to pipeline"),
            std::string::npos);
  EXPECT_EQ(Health("error.count"), "1");
  EXPECT_EQ(Health("error.count.ten_minutes"), "1");
  // The workflow is looked up before anything is built, so a failure there has no ingester, group
  // record or event to undo.
  EXPECT_EQ(factory_->made.load(), 0);
  EXPECT_TRUE(combined_->GetGroupsBySourceID(s.Name()).empty());
  EXPECT_TRUE(subscriber_.Events().empty());
}

// Each operation is logged in one line, the one the format of its parts gives: a "%" of a path
// stays as it is, and the "Stop" that ends the task is logged as well.
TEST_F(ManagerTest, EachOperationIsLoggedInOneLine) {
  Register("w1");
  auto lines = std::make_shared<log::CapturedLines>();
  auto old = log::SetWriterForTest(lines);
  log::SetLevelWithName("info");
  // If the path were ever used as a format string, its "%s" and "%d" would be replaced and the
  // line would no longer match.
  const auto s = FileSource("/var/log/100%s %d.log");
  const records::PipelineOp op = Op("Add", "w1", s);
  Send(op);
  stopper::Done done;
  // Stopping before the text is read ensures that the line of the final "Stop" operation has been
  // written.
  mgr_->Stop(done);
  log::SetLevelWithName("warn");
  log::SetWriterForTest(old);
  const std::string text = lines->Text();
  const std::string want =
      base::Sprintf("Notification received operation:%+v source:%s group:%s pipeline def:%+v",
                    op.Operation, s.Name(), s.GroupID(), op.Def());
  EXPECT_NE(text.find("\tINFO\tpipeline/manager.cpp:"), std::string::npos) << text;
  EXPECT_NE(text.find("\t" + want + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\tNotification received operation:Stop source:"), std::string::npos);
}

TEST_F(ManagerTest, SixFailuresInTenMinutesTurnHealthNok) {
  for (int i = 1; i <= 6; ++i) {
    Send(Op("Add", "nowhere", FileSource("/a.log")));
    // The limit is exceeded only above `kMaxRecentErrors`, which is 5: the fifth failure still
    // reads "ok" and the sixth turns it "nok".
    EXPECT_EQ(Health("status"), i <= 5 ? "ok" : "nok") << i << " failures";
  }
}

TEST_F(ManagerTest, StopTracesItsStepsInOrder) {
  log::TraceCapture capture;
  stopper::Done done;
  mgr_->Stop(done);
  capture.Release();
  ASSERT_TRUE(done.Signalled());
  const std::string text = capture.Text();
  const size_t tailers =
      text.find("PipelineManager stopping tailers so they stop sending data to router's queue");
  const size_t router = text.find("PipelineManager stopping router");
  ASSERT_NE(tailers, std::string::npos) << text;
  ASSERT_NE(router, std::string::npos) << text;
  // Tailers deliver what they have read before their stop returns, so the router must still be
  // running then; the position of the two trace lines shows that order.
  EXPECT_LT(tailers, router);
}

TEST_F(ManagerTest, OneTailerPerSourceIdAndNoneForStatSources) {
  Register("w1");
  Register("w2");
  const auto file = FileSource("/a.log");
  records::SourceDef stats;
  stats.Tag = "tag";
  stats.Host = "host";
  stats.SystemStats = true;
  // Two listeners of one port, told apart by protocol in their ids, are two sources.
  records::SourceDef tcp;
  tcp.Tag = "tag";
  tcp.Host = "host";
  tcp.Type = std::string(records::kSourcePort);
  tcp.Port = 514;
  tcp.Protocol = "tcp";
  tcp.ProtocolInID = true;
  auto udp = tcp;
  udp.Protocol = "udp";
  // A precondition of the test: with equal ids the two listeners would share one tailer and the
  // counts below would mean nothing.
  ASSERT_NE(tcp.Name(), udp.Name());

  Send(Op("Add", "w1", file));
  // The same source under a second workflow gets its own pipes but reuses the running tailer.
  Send(Op("Add", "w2", file));
  Send(Op("Add", "w1", stats));
  Send(Op("Add", "w1", tcp));
  Send(Op("Add", "w1", udp));
  auto ids = mgr_->TailerIDsForTest();
  std::vector<std::string> want{file.Name(), tcp.Name(), udp.Name()};
  // The manager keeps its tailers in a map ordered by id, so the expected list has to be sorted as
  // well.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
  // Five "Add" operations give three starts: one for the file, one each for tcp and udp, none for
  // the second workflow or the stat source.
  EXPECT_EQ(tailers_.starts.load(), 3);
  EXPECT_TRUE(StartsRunning(file.GroupID() + "-w1-errors"));
  EXPECT_TRUE(StartsRunning(file.GroupID() + "-w2-errors"));
  EXPECT_TRUE(StartsRunning(stats.GroupID() + "-w1-errors"));
  EXPECT_EQ(combined_->GetGroupsBySourceID(file.Name()),
            (std::vector<std::string>{file.GroupID()}));
  // Events are counted per definition, not per tailer, so all five operations announce one.
  EXPECT_EQ(subscriber_.Events().size(), 5u);
  EXPECT_EQ(Health("error.count"), "0");
}

TEST_F(ManagerTest, RemoveStopsPipesAlsoOfStatSources) {
  Register("w");
  records::SourceDef stats;
  stats.Tag = "tag";
  stats.Host = "host";
  stats.AgentStats = true;
  const auto file = FileSource("/a.log");
  Send(Op("Add", "w", stats));
  Send(Op("Add", "w", file));
  ASSERT_TRUE(StartsRunning(stats.GroupID() + "-w-errors"));
  // Besides the pipe of each rule, a file source has a pipe named by its source id alone.
  ASSERT_TRUE(StartsRunning(file.Name()));

  Send(Op("Remove", "w", stats));
  EXPECT_FALSE(Running(stats.GroupID() + "-w-errors"));
  Send(Op("Remove", "w", file));
  EXPECT_FALSE(Running(file.Name()));
  EXPECT_FALSE(Running(file.GroupID() + "-w-errors"));
  EXPECT_TRUE(mgr_->TailerIDsForTest().empty());
  // Two removals but one stop, because the stat source never had a tailer.
  EXPECT_EQ(tailers_.stops.load(), 1);
  EXPECT_TRUE(
      StartsRunning("w-workflow-stat-pipes-parent"));  // the workflow's stat side carries on
  EXPECT_EQ(subscriber_.Events(),
            (std::vector<std::string>{
                "pipeline-def-added " + stats.Name(), "pipeline-def-added " + file.Name(),
                "pipeline-def-removed " + stats.Name(), "pipeline-def-removed " + file.Name()}));

  // The builder forgot the group: a new Add builds its pipes again.
  Send(Op("Add", "w", file));
  EXPECT_TRUE(StartsRunning(file.Name()));
  EXPECT_TRUE(StartsRunning(file.GroupID() + "-w-errors"));
}

// Operations that arrive together (a watcher hands a refresh's over in batches) are carried out
// one by one in their order: each source is built once, and a "Remove" within the batch takes
// down what an "Add" before it built, which a later "Add" builds again.
TEST_F(ManagerTest, OperationsSentTogetherAreEachCarriedOutOnceInOrder) {
  Register("w");
  std::vector<records::PipelineOp> ops;
  std::vector<std::string> made, events;
  std::vector<records::SourceDef> sources;
  for (int i = 0; i < 40; ++i) {
    sources.push_back(FileSource("/batch" + std::to_string(i) + ".log"));
    ops.push_back(Op("Add", "w", sources.back()));
    made.push_back(sources.back().Name());
    events.push_back("pipeline-def-added " + sources.back().Name());
  }
  // These references stay valid because `sources` does not grow after the loop above.
  const records::SourceDef& again = sources[7];
  const records::SourceDef& gone = sources[30];
  for (const auto& [operation, s] :
       {std::pair{"Remove", again}, std::pair{"Add", again}, std::pair{"Remove", gone}}) {
    ops.push_back(Op(operation, "w", s));
    const bool add = std::string_view(operation) == "Add";
    // Only an "Add" reaches the tailer factory, so a "Remove" extends the expected events but not
    // the expected tailers.
    if (add) made.push_back(s.Name());
    events.push_back((add ? "pipeline-def-added " : "pipeline-def-removed ") + s.Name());
  }
  records::PipelineOp sync;
  sync.Operation = "Sync";
  ops.push_back(std::move(sync));
  const size_t n = ops.size();
  // Returns once the last one is taken: every operation before it has been carried out.
  ASSERT_EQ(mgr_->Notification().SendMany(base::Background(), ops), n);

  EXPECT_EQ(tailers_.ids, made);
  // 40 sources plus the one added again make 41 ingesters and 41 tailer starts; the two removals
  // account for the two stops, which leaves 39 tailers running.
  EXPECT_EQ(factory_->made.load(), 41);
  EXPECT_EQ(tailers_.starts.load(), 41);
  EXPECT_EQ(tailers_.stops.load(), 2);
  std::vector<std::string> running;
  for (const auto& s : sources) {
    if (s.Name() != gone.Name()) running.push_back(s.Name());
  }
  std::sort(running.begin(), running.end());
  EXPECT_EQ(mgr_->TailerIDsForTest(), running);
  EXPECT_EQ(subscriber_.Events(), events);
  EXPECT_TRUE(StartsRunning(again.Name()));
  EXPECT_TRUE(StartsRunning(again.GroupID() + "-w-errors"));
  EXPECT_FALSE(Running(gone.Name()));
  EXPECT_FALSE(Running(gone.GroupID() + "-w-errors"));
  EXPECT_TRUE(combined_->GetGroupsBySourceID(gone.Name()).empty());
  EXPECT_EQ(Health("error.count"), "0");
}

TEST_F(ManagerTest, TailerThatCannotBeBuiltOrStartedLeavesNothingBehind) {
  Register("w");
  for (const char* path : {"/unbuildable", "/unstartable"}) {
    SCOPED_TRACE(path);
    const auto s = FileSource(path);
    Send(Op("Add", "w", s));
    EXPECT_FALSE(Running(s.Name()));
    EXPECT_FALSE(Running(s.GroupID() + "-w-errors"));
    EXPECT_TRUE(combined_->GetGroupsBySourceID(s.Name()).empty());
    EXPECT_TRUE(mgr_->TailerIDsForTest().empty());
  }
  // The ingester is made before the tailer, so both failing paths create one that has to be
  // stopped again.
  EXPECT_EQ(factory_->made.load(), 2);
  EXPECT_EQ(factory_->stops.load(), 2);  // both ingesters stopped
  EXPECT_EQ(Health("error.count"), "2");
  EXPECT_TRUE(subscriber_.Events().empty());
}

// Lines ingested just before the removal of their source or the manager's stop are all counted:
// the router hands on what is queued and the processors report their last partial interval. No
// interval has ended on the fake clock, so the store holds exactly what was ingested.
TEST_F(ManagerTest, LinesIngestedJustBeforeTheEndAreReported) {
  auto wc = std::make_shared<ptypes::WorkflowContext>();
  wc->Name = "w";
  // A real store, since the test reads back the reported values. It shares the fake clock and
  // timers, so no interval of its own ends during the test.
  wc->Store = store::New(nullptr, nullptr,
                         {store::WithName("manager-last-interval"), store::WithClock(clock_),
                          store::WithTimerService(timers_)});
  mgr_->RegisterWorkflow(wc);
  const auto removed = FileSource("/removed.log");
  const auto stopped = FileSource("/stopped.log");
  Send(Op("Add", "w", removed));
  Send(Op("Add", "w", stopped));

  // What the ingesters would deliver.
  std::map<std::string, std::pair<int, int>> sent;  // source id: lines, error lines
  // Delivers `n` messages one at a time straight to the router and keeps the expected totals per
  // source. Every third line, starting with the first, is an error line: 120 lines hold 40 errors
  // and 300 hold 100.
  auto ingest = [&](const records::SourceDef& src, int n) {
    for (int i = 0; i < n; ++i) {
      ilog::Message m;
      m.ID = src.Name();
      const bool error = i % 3 == 0;
      m.Data = ilog::MakeBytes(error ? "an error line" : "a fine line");
      std::vector<ilog::Message> one;
      one.push_back(std::move(m));
      ASSERT_EQ(mgr_->router().Deliver(one, nullptr), 0u);
      auto& [lines, errors] = sent[src.Name()];
      ++lines;
      errors += error ? 1 : 0;
    }
  };
  for (int i = 0; i < 6; ++i) {
    ingest(removed, 120);
    ingest(stopped, 120);
  }
  // Sent with no wait after the last delivery, so lines of this source may still be queued when
  // its pipes are told to stop.
  Send(Op("Remove", "w", removed));
  // Delivered after the other source is gone and right before the stop: this source ends at 6 *
  // 120 + 300 = 1020 lines with 340 errors, the removed one at 720 with 240.
  ingest(stopped, 300);
  stopper::Done done;
  mgr_->Stop(done);
  ASSERT_TRUE(done.Signalled());

  auto store = std::static_pointer_cast<store::Provider>(wc->Store);
  // Read only after Stop, because the processors report their last partial interval while they are
  // being stopped.
  const ptypes::StatValues queued = store->Peek();
  const std::vector<exp::PromMetric> view = store->MetricsView();
  for (const auto& src : {removed, stopped}) {
    SCOPED_TRACE(src.Path);
    const auto [lines, errors] = sent[src.Name()];
    EXPECT_EQ(queued.at(src.GroupID() + "|incoming_lines.count"), lines);
    EXPECT_EQ(queued.at(src.GroupID() + "|errors.count"), errors);
    // What the local metrics endpoint shows of the store.
    double shown = -1;
    // `shown` starts at -1, a value no line count can have, so a metric missing from the view
    // fails the comparison below.
    for (const auto& m : view) {
      if (m.Name == "incoming_lines.count" && m.Labels.at("source") == src.Path) shown = m.Value;
    }
    EXPECT_EQ(shown, lines);
  }
  // Both sources together: six rounds of 240 lines and the final 300 make 1740, and removing a
  // source does not take its lines off the total.
  EXPECT_EQ(mgr_->router().IncomingLines(), 6 * 240 + 300);
  (void)store->Stop();
}

// The manager is never started, so there is no task to end; Stop must still signal, or whoever
// waits on `done` would hang.
TEST(ManagerLifecycle, StopOfAManagerNotRunningSignalsAtOnce) {
  auto mgr = NewManager(std::make_shared<FakeIngesterFactory>(), input::combined::NewManager(),
                        nullptr, nullptr);
  stopper::Done done;
  mgr->Stop(done);
  EXPECT_TRUE(done.Signalled());
  EXPECT_EQ(mgr->Name(), "PipelineManager");
}

// The router measures per-source durations as the instance's organisation asks, unless the
// options say otherwise.
TEST(ManagerEnvironmentTest, RouterMeasuresDurationsAsTheInstanceAsks) {
  struct Case {
    const char* what;
    std::optional<std::string> org;  // none: no environment given
    std::optional<bool> measure;
    bool want;
  };
  // Formed from the prefix constant with a suffix added, so the case passes only if the
  // organisation is matched by prefix and not as a whole.
  const std::string measured = std::string(runtime::kDurationMeasurementOrgPrefix) + "-1";
  const Case cases[] = {
      {"measured organisation", measured, std::nullopt, true},
      {"other organisation", "org-1", std::nullopt, false},
      {"options turn it off", measured, false, false},
      {"options turn it on", "org-1", true, true},
      {"no environment", std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    ManagerOptions o;
    // Without an organisation `env` stays null, which covers the default empty environment.
    if (c.org) {
      runtime::Config rc;
      rc.OrgID = *c.org;
      o.env = runtime::NewEnvironment(rc, nullptr, nullptr);
    }
    // An empty optional leaves the choice to the environment, while true or false overrides it in
    // either direction.
    o.router.measure_process_durations = c.measure;
    auto mgr = NewManager(std::make_shared<FakeIngesterFactory>(), input::combined::NewManager(),
                          nullptr, std::make_shared<event::Manager>(), std::move(o));
    // Read without calling Start, since the router settles this when the manager is constructed.
    EXPECT_EQ(mgr->router().MeasuresProcessDurations(), c.want) << c.what;
  }
}

}  // namespace
}  // namespace mv::pipeline
