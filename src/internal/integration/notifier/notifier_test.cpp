/*
 * Tests the alert path from suppressor to fan-out and the running of action scripts. A fake clock
 * drives expiry, so windows of many minutes pass at once, while a recording pusher, an event
 * subscriber and a captured log show what an alert caused. The action tests run real shell scripts
 * from a temporary directory and wait in real time. Both groups share one fixture, whose
 * environment carries the ids that the records are checked against.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "backend_stub/backend_stub.h"
#include "base/eventually.h"
#include "base/task/clock.h"
#include "base/task/timer_service.h"
#include "internal/admin/client.h"
#include "internal/event/event.h"
#include "internal/integration/notifier/action_notifier.h"
#include "internal/integration/notifier/multi_notifier.h"
#include "internal/integration/notifier/suppressor.h"
#include "internal/runtime/runtime.h"
#include "pkg/log/log.h"

namespace mv::notifier {
namespace {

using namespace std::chrono_literals;

// Collects log lines in memory for substring checks. The lock is needed because detached actions
// may log while the test reads.
class LogCapture : public log::Writer {
 public:
  void Write(std::string_view line) override {
    std::lock_guard l(mu);
    lines.emplace_back(line);
  }
  bool Has(std::string_view part) {
    std::lock_guard l(mu);
    for (const auto& s : lines) {
      if (s.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

records::ObservationAttributes Attrs(std::string name, std::string source = "tag|file|h|File|/a") {
  records::ObservationAttributes a;
  a.Name = std::move(name);
  a.Source = std::move(source);
  a.SourceType = "File";
  a.SourceName = "/a";
  return a;
}

// Stores the record before deciding on failure, so `saved` counts attempts, including those
// answered with "backend down".
class RecordingPusher : public runtime::NoopMVPusher {
 public:
  base::Status SaveAlert(const records::AlertRecord& r) override {
    std::lock_guard l(mu);
    saved.push_back(r);
    if (fail) return base::Fail("backend down");
    return base::Ok();
  }
  std::mutex mu;
  std::vector<records::AlertRecord> saved;
  bool fail = false;
};

// Has no lock: the tests read `events` straight after `Notify`, so they count on the bus
// delivering on the calling task. A payload of another type would make the cast throw.
class Recorder : public types::Subscriber {
 public:
  std::string Name() const override { return "rec"; }
  void ProcessEvent(const types::EventData& e) override {
    events.push_back(std::any_cast<records::AlertRecord>(e.Payload));
  }
  std::vector<records::AlertRecord> events;
};

// Suppression and failure are set independently, so a member can fail and still count as having
// let the alert through.
class FakeNotifier : public types::StoppableNotifier {
 public:
  FakeNotifier(bool suppress, bool fail) : suppress_(suppress), fail_(fail) {}
  types::NotifyResult Notify(const records::ObservationAttributes&,
                             const std::vector<types::NotifyObject>&, const std::string&) override {
    ++calls;
    if (fail_) return {base::Fail("post failed"), suppress_};
    return {base::Ok(), suppress_};
  }
  std::string Name() const override { return "fake"; }
  base::Status Stop() override { return base::Ok(); }
  int calls = 0;

 private:
  bool suppress_, fail_;
};

class AlertPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs = std::make_shared<LogCapture>();
    // The previous writer is kept and put back in `TearDown`, so later tests do not log into this
    // capture.
    prev = log::SetWriterForTest(logs);
    pusher = std::make_shared<RecordingPusher>();
    runtime::Config cfg;
    cfg.ConfigID = "cfg";
    cfg.OrgID = "org";
    cfg.Tag = "tg";
    // `admin` is still null at this point; a test that needs the backend sets it and builds a new
    // environment.
    env = runtime::NewEnvironment(cfg, pusher, admin);
    bus.Subscribe(std::string(records::kEventAlertTriggered), &rec).value();
  }
  void TearDown() override {
    log::SetWriterForTest(prev);
    // The process environment is shared by the tests, so a mode set by one must not leak into the
    // next.
    unsetenv("MV_SUPPRESSION_MODE");
  }
  // Declared before `timers`, which refers to it, so that it is constructed first and destroyed
  // last.
  base::FakeClock clock;
  base::TimerService timers{clock, 0};
  std::shared_ptr<LogCapture> logs;
  std::shared_ptr<log::Writer> prev;
  std::shared_ptr<RecordingPusher> pusher;
  std::shared_ptr<types::AdminClient> admin;
  runtime::EnvironmentPtr env;
  event::Manager bus;
  Recorder rec;
};

TEST_F(AlertPathTest, LocalSuppressionFollowsWindowAndCleanUp) {
  auto s = NewSuppressor(10min, records::SuppressionMode::kLocal, {.timers = &timers, .env = env})
               .value();
  const auto a = Attrs("error_rule.count");
  EXPECT_FALSE(s->WasSuppressed(a));
  s->Suppress(a);
  // One second short of the 10-minute window, so the entry must still hold.
  clock.Advance(9min + 59s);
  EXPECT_TRUE(s->WasSuppressed(a));
  // Two stats of one rule share a key; another source has its own.
  EXPECT_TRUE(s->WasSuppressed(Attrs("error_rule.anomaly1")));
  EXPECT_FALSE(s->WasSuppressed(Attrs("error_rule.count", "other|src")));
  // 9 min 59 s plus 61 s makes 11 min: the 10-minute window and the 1-minute clean-up period, a
  // tenth of it.
  clock.Advance(61s);  // past the window and one clean-up period (1 min)
  EXPECT_FALSE(s->WasSuppressed(a));
  (void)s->Stop();
  (void)s->Stop();
}

// The clean-up period is a tenth of the window in whole nanoseconds: 5ns / 10 is 0 and -1s / 10 is
// negative, so both are refused, while 0 is replaced by the default before that check.
TEST_F(AlertPathTest, WindowRules) {
  EXPECT_EQ(
      NewSuppressor(0ns, records::SuppressionMode::kLocal, {.timers = &timers}).value()->Window(),
      20min);
  EXPECT_FALSE(NewSuppressor(5ns, records::SuppressionMode::kLocal, {.timers = &timers}));
  EXPECT_FALSE(NewSuppressor(-1s, records::SuppressionMode::kLocal, {.timers = &timers}));
}

TEST_F(AlertPathTest, GlobalSuppressionAgainstBackend) {
  backend_stub::BackendStub stub;
  admin = admin::NewClient(stub.URL(), "key", {"tg", "cfg"});
  runtime::Config cfg;
  cfg.ConfigID = "cfg";
  cfg.Tag = "tg";
  // The environment from `SetUp` was built with a null admin client, so it is replaced by one that
  // reaches the stub.
  env = runtime::NewEnvironment(cfg, pusher, admin);
  auto s = NewSuppressor(20min, records::SuppressionMode::kGlobal, {.timers = &timers, .env = env})
               .value();
  const auto a = Attrs("r.count");

  // Backend fails: not suppressed, nothing cached, asked again next time.
  stub.SetReply("GET", "/v1/orgs/-/alerts", {400, "bad", {}});
  EXPECT_FALSE(s->WasSuppressed(a));
  EXPECT_TRUE(logs->Has("global suppression will not be honored"));
  // No record: not suppressed.
  stub.SetReply("GET", "/v1/orgs/-/alerts", {200, "[]", {}});
  EXPECT_FALSE(s->WasSuppressed(a));
  // Two calls made two requests, which shows that neither the failure nor the empty reply was
  // cached.
  EXPECT_EQ(stub.RequestsTo("/v1/orgs/-/alerts").size(), 2u);
  EXPECT_EQ(stub.RequestsTo("/v1/orgs/-/alerts")[1].params["lookback"], "20m0s");

  // Two records a minute apart: suppressed until 20 min after the later one.
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count();
  stub.SetReply("GET", "/v1/orgs/-/alerts",
                {200,
                 "[{\"Timestamp\":" + std::to_string(now_ms - 120000) +
                     "},{\"Timestamp\":" + std::to_string(now_ms - 60000) + "}]",
                 {}});
  // The newer record is 1 minute old, so 20 - 1 = 19 minutes of suppression remain and are cached.
  EXPECT_TRUE(s->WasSuppressed(a));
  // Now cached: no further query.
  EXPECT_TRUE(s->WasSuppressed(a));
  // Still three: the second call was answered from the cache.
  EXPECT_EQ(stub.RequestsTo("/v1/orgs/-/alerts").size(), 3u);
  // One second before the 19 minutes are over.
  clock.Advance(18min + 59s);
  EXPECT_TRUE(s->WasSuppressed(a));
  // 18 min 59 s plus 2 min 2 s is 21 min 1 s, one second past 19 min plus the 2-minute clean-up
  // period.
  clock.Advance(2min + 2s);  // past the expiry plus the 2-min clean-up
  // The old reply has to go: with the entry expired the backend is asked again, and any non-empty
  // reply suppresses.
  stub.SetReply("GET", "/v1/orgs/-/alerts", {200, "[]", {}});
  EXPECT_FALSE(s->WasSuppressed(a));
  (void)admin->Stop();
}

TEST_F(AlertPathTest, FanOutWithoutNotifiersSuppressesItself) {
  // Must be set before the notifier is built, as the mode is read during construction.
  setenv("MV_SUPPRESSION_MODE", "Global", 1);  // capital G: local
  auto m = NewMultiNotifier("wf", {}, &bus, {.timers = &timers, .env = env}).value();
  ASSERT_TRUE(m->HasOwnSuppressor());
  EXPECT_EQ(m->OwnSuppressor()->Mode(), records::SuppressionMode::kLocal);
  EXPECT_EQ(m->OwnSuppressor()->Window(), 30min);
  const std::vector<types::NotifyObject> objs{{"MVAC", "cap-1"}};
  auto r1 = m->Notify(Attrs("r.count"), objs, "Anomaly Detected");
  EXPECT_FALSE(r1.WasSuppressed);
  // Another statistic of the same rule, so it falls under the entry made by the first call; hence
  // one save and one event below.
  auto r2 = m->Notify(Attrs("r.anomaly1"), objs, "Anomaly Detected");
  EXPECT_TRUE(r2.WasSuppressed);
  EXPECT_EQ(pusher->saved.size(), 1u);
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(rec.events[0].MVAC, "cap-1");
  EXPECT_EQ(rec.events[0].Title, "Anomaly Detected");
  EXPECT_EQ(rec.events[0].ConfigID, "cfg");
  EXPECT_EQ(rec.events[0].OrgID, "org");
  EXPECT_EQ(rec.events[0].Tag, "tg");
  EXPECT_EQ(m->Name(), "MultiNotifier: wf");
  EXPECT_TRUE(m->Stop());
}

TEST_F(AlertPathTest, FanOutJudgesMembers) {
  struct Case {
    // The first flag is whether the member suppresses, the second whether it returns an error.
    std::vector<std::pair<bool, bool>> members;  // suppress, fail
    std::vector<types::NotifyObject> objs;
    bool want_suppressed;
    size_t want_saved;
    bool want_error;
  };
  const std::vector<types::NotifyObject> cap{{"MVAC", "a"}, {"MVAC", "b"}};
  // In order: one of two members passes the alert, which is reported as suppressed yet saved; both
  // suppress, so nothing is saved; a failing member still counts as passed; and an alert without a
  // capture id passes but leaves no record.
  const Case cases[] = {
      {{{true, false}, {false, false}}, cap, true, 1, false},
      {{{true, false}, {true, false}}, cap, true, 0, false},
      {{{false, true}}, cap, false, 1, true},
      {{{false, false}}, {{"Message", "trace timed out"}}, false, 0, false},
  };
  for (const auto& c : cases) {
    // The pusher and the recorder live across the rows, so each row starts by emptying them.
    pusher->saved.clear();
    rec.events.clear();
    // Typed pointers to the same objects as `members`, kept to read the call counts afterwards.
    std::vector<std::shared_ptr<FakeNotifier>> fakes;
    std::vector<std::shared_ptr<types::StoppableNotifier>> members;
    for (auto [s, f] : c.members) {
      fakes.push_back(std::make_shared<FakeNotifier>(s, f));
      members.push_back(fakes.back());
    }
    auto m = NewMultiNotifier("wf", members, &bus, {.timers = &timers, .env = env}).value();
    EXPECT_FALSE(m->HasOwnSuppressor());
    auto r = m->Notify(Attrs("r.count"), c.objs, "Anomaly Detected");
    EXPECT_EQ(r.WasSuppressed, c.want_suppressed);
    // A status is true when it is ok, so the negation means that an error was returned.
    EXPECT_EQ(!r.Error, c.want_error);
    EXPECT_EQ(pusher->saved.size(), c.want_saved);
    // Saves and events go together here: an alert that yields a record is both handed to the
    // pusher and announced.
    EXPECT_EQ(rec.events.size(), c.want_saved);
    if (c.want_saved == 1) {
      EXPECT_EQ(rec.events[0].MVAC, "b");
    }  // the last MVAC object
    // Each member is called exactly once, even after an earlier one suppressed.
    for (const auto& f : fakes) EXPECT_EQ(f->calls, 1);
    (void)m->Stop();
  }
  EXPECT_TRUE(logs->Has("Notify object doesn't have MVAC. Skipping saving alert"));
}

TEST_F(AlertPathTest, SaveFailureStillAnnouncesAndGaugesNameTypes) {
  pusher->fail = true;
  auto action = std::make_shared<ActionNotifier>("/bin/true", "", std::vector<std::string>{""});
  auto m = NewMultiNotifier("wf", {action}, &bus, {.timers = &timers, .env = env}).value();
  EXPECT_EQ(m->GaugeNames(),
            std::vector<std::string>{"agent.workflows.wf.notifiers.*integration.ActionNotifier"});
  auto r = m->Notify(Attrs("r.count"), {{"MVAC", "x"}}, "t");
  EXPECT_FALSE(r.WasSuppressed);
  // The event goes out although the pusher refused the record.
  EXPECT_EQ(rec.events.size(), 1u);
  EXPECT_TRUE(logs->Has("Failed to save triggered alert to morvantis backend. err: backend down"));
  // The action runs detached, so the test waits for it to end before stopping the notifier and
  // tearing down the fixture.
  EXPECT_TRUE(action->WaitIdle(testwait::ScaledWait(60s)));
  (void)m->Stop();
}

TEST_F(AlertPathTest, RecordMapsSourceTags) {
  auto a = Attrs("r.count");
  a.SourceType = "K8s";
  a.CustomTags = {{"pod_name", "p1"}};
  auto r = BuildAlertRecord(a, "c", "t", 5, env->settings);
  EXPECT_EQ(r.K8sPodName, "p1");
  EXPECT_EQ(r.K8sNamespace, "");
  // The source type is matched with its case, so the pod name is not mapped for the lower-case
  // form.
  a.SourceType = "k8s";
  EXPECT_EQ(BuildAlertRecord(a, "c", "t", 5, env->settings).K8sPodName, "");
}

class ActionTest : public AlertPathTest {
 protected:
  void SetUp() override {
    AlertPathTest::SetUp();
    // The process id and test name keep parallel runs and other tests out of each other's
    // directory.
    dir = std::filesystem::temp_directory_path() /
          ("mv_action_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    // Removed before the base fixture is torn down; a script still running would lose its files,
    // so tests wait for their actions first.
    std::filesystem::remove_all(dir);
    AlertPathTest::TearDown();
  }
  // The temporary stream closes at the end of its statement, so the file is complete and no longer
  // open for writing when it is run. The owner's execute permission is then added.
  std::string Script(const std::string& name, const std::string& body) {
    auto p = dir / name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    return p.string();
  }
  std::filesystem::path dir;
};

TEST_F(ActionTest, ArgumentsOfTheGenericForm) {
  // Prints the argument count and the first two arguments, each followed by "|", so empty
  // arguments and inner spaces stay visible.
  const std::string s = Script("script.sh", "printf '%s|' \"$#\" \"$1\" \"$2\"\n");
  struct Case {
    std::string rest;
    std::string want;
  } cases[] = {
      {" a b c", "2|a|b c|"},
      {"", "2|||"},
      {"  b", "2||b|"},
      {" --level high", "2|--level|high|"},
  };
  for (const auto& c : cases) {
    auto n = NewActionNotifierFromEndpoint(s + c.rest);
    auto o = PerformAction(n->Command(), n->File(), n->Args(), "m", 60s);
    EXPECT_EQ(o.output, c.want) << c.rest;
    EXPECT_EQ(o.error, "");
  }
}

TEST_F(ActionTest, NotifyRunsDetachedAndLogsFailure) {
  const std::string s = Script("fail.sh", "echo out; exit 3\n");
  ActionNotifier n(s, "f", {"s3cr3t"});
  auto r = n.Notify(Attrs("r.count"), {{"MVAC", "c"}}, "t");
  EXPECT_FALSE(r.WasSuppressed);
  // The result is ok although the script exits with 3: it runs detached, and its failure shows up
  // in the log alone.
  EXPECT_TRUE(r.Error);
  // The log lines below are complete only after the action has ended.
  ASSERT_TRUE(n.WaitIdle(testwait::ScaledWait(60s)));
  EXPECT_TRUE(logs->Has("returned the error: \"exit status 3\""));
  EXPECT_TRUE(logs->Has("returned the output: \"out\\n\""));
  // The arguments may carry credentials: the lines show the program alone.
  EXPECT_TRUE(logs->Has("Performing the action \"" + s + " [redacted]\""));
  EXPECT_FALSE(logs->Has("s3cr3t"));
}

TEST_F(ActionTest, HungActionIsKilledWithItsChildren) {
  const std::string pidfile = (dir / "child.pid").string();
  // The script starts a sleeping child, writes its pid and waits, so killing the shell alone would
  // leave the child running.
  const std::string s = Script("hang.sh", "sleep 30 & echo $! > " + pidfile + "\nwait\n");
  const auto start = std::chrono::steady_clock::now();
  // Long enough for the script to write the pid of its child first.
  auto o = PerformAction(s, "", {""}, "m", 1s);
  // Less than the child's 30 s sleep, so waiting for the child to finish by itself would fail
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_NE(o.error.find("did not end within 1s and was killed"), std::string::npos) << o.error;
  std::ifstream in(pidfile);
  int child = 0;
  in >> child;
  ASSERT_GT(child, 0);
  // The grandchild went with the group (it may linger as a zombie of init for a moment).
  testwait::Eventually(
      [&] {
        // Signal 0 delivers nothing and merely tests whether the process exists.
        if (::kill(child, 0) != 0) return true;
        std::ifstream st("/proc/" + std::to_string(child) + "/stat");
        std::string pid, comm, state;
        st >> pid >> comm >> state;
        // The third field of the stat line is the state. A failed read means that the process
        // vanished between the two checks.
        return state == "Z" || !st;
      },
      std::chrono::seconds(60), 20ms);
  std::ifstream st("/proc/" + std::to_string(child) + "/stat");
  std::string pid, comm, state;
  // If the entry can still be read after the wait, it must be a zombie.
  if (st >> pid >> comm >> state) {
    EXPECT_EQ(state, "Z");
  }
}

TEST_F(ActionTest, CmdFormRunsTheInterpreterAlone) {
  // "cmdtool.exe" is treated as the cmd form while "Cmd.exe" with a capital is not. The
  // description is all that is checked, so the programs need not exist.
  for (const auto& [cmd, is_cmd] : std::vector<std::pair<std::string, bool>>{
           {"cmd", true}, {"cmdtool.exe", true}, {"Cmd.exe", false}}) {
    auto o = PerformAction(cmd, "/c", {"echo", "hi"}, "key: k\nc\n", 60s);
    EXPECT_EQ(o.description.find("since anomaly detected on") != std::string::npos, is_cmd) << cmd;
  }
}

}  // namespace
}  // namespace mv::notifier
