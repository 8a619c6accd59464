/*
 * Drives AgentRunner and Poller through start, reload, failure and stop on a fake clock, then
 * checks the start-up settings that InitGlobals derives from environment, registry file and
 * metadata. In the runner tests a scripted handler supplies the documents, Instances stands in for
 * the running agent, and the tag of a document decides how its instance behaves. The runner works
 * on its own task, so the test body advances the clock and then waits for a visible effect, such
 * as a log line or a recorded start, before it asserts. The fatal hook only records its message,
 * which lets the code after a fatal error be observed.
 */
#include "internal/program/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <utility>

#include "base/task/clock.h"
#include "base/task/thread.h"
#include "internal/program/program_testing.h"

namespace mv::program {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::Doc;
using testing::Eventually;
using testing::LogCapture;
using testing::ScriptedHandler;

// Records every instance the runner starts. An instance normally runs until its context ends;
// `stubborn` ones ignore the context until released, `short_lived` ones end at once.
class Instances {
 public:
  // The returned function captures this, so the Instances object has to outlive every runner that
  // holds it. The fixture meets this by joining its task and dropping the runner in TearDown.
  RunConfigFn Fn() {
    return [this](const base::ContextPtr& ctx, const config::Config& cfg, const std::string&,
                  const std::string&, bool backend) -> base::Status {
      {
        // The lock covers only the recording. If it were held during the waits below, started()
        // and Release() would block for as long as an instance runs. The tag is noted before any
        // outcome is chosen, so a "broken" document counts as started too.
        std::lock_guard lock(mu_);
        started_.push_back(cfg.MVSettings.Tag);
        backend_ = backend;
      }
      if (cfg.MVSettings.Tag == "broken") return base::Fail("no pipelines");
      if (cfg.MVSettings.Tag == "short_lived") return base::Ok();
      if (cfg.MVSettings.Tag == "stubborn") {
        std::unique_lock lock(mu_);
        // The predicate makes the release permanent: a stubborn instance that gets here after
        // Release() returns at once instead of waiting for a notification already sent.
        cv_.wait(lock, [this] { return released_; });
        return base::Ok();
      }
      ctx->Wait();
      std::lock_guard lock(mu_);
      // Only instances that end through their context are counted. Stubborn, short-lived and
      // broken ones return earlier and leave the number as it was.
      ++stopped_;
      return base::Ok();
    };
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> started() const {
    std::lock_guard lock(mu_);
    return started_;
  }
  int stopped() const {
    std::lock_guard lock(mu_);
    return stopped_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> started_;
  int stopped_ = 0;
  bool released_ = false;
  bool backend_ = false;
};

// One runner on a fake clock with a 1 s check period, run on its own task.
class RunnerFixture : public ::testing::Test {
 protected:
  // Each script entry answers one fetch: the first serves the start, the following ones serve the
  // polls. Pass false for wait_for_ticker when the runner may finish before a ticker can be seen,
  // as with a failed first fetch.
  void Start(std::vector<base::Result<config::Config>> script, bool wait_for_ticker = true) {
    handler_ = std::make_shared<ScriptedHandler>(std::move(script));
    Metadata md;
    md.DisableMVBackend = true;
    md.ConfCheckPeriod = 1s;
    runner_ = std::make_unique<AgentRunner>(md);
    runner_->SetConfigHandler(handler_);
    runner_->SetRunConfig(instances_.Fn());
    // The check notes each document with the number of instances stopped by then.
    runner_->SetCheckConfig(
        [this](const config::Config& cfg, const std::string&, const std::string&) -> base::Status {
          // Read before mu_ is taken, so the fixture's mutex and the one inside Instances are
          // never held together.
          const int stopped = instances_.stopped();
          std::lock_guard lock(mu_);
          checks_.emplace_back(cfg.MVSettings.Tag, stopped);
          if (cfg.MVSettings.Tag == "unbuildable") return base::Fail("stream s cannot be built");
          return base::Ok();
        });
    runner_->SetClock(clock_);
    runner_->SetFatal([this](const std::string& m) {
      std::lock_guard lock(mu_);
      fatal_.push_back(m);
    });
    // The context is built on the same fake clock as the runner, so no part of the run depends on
    // real time.
    auto [ctx, cancel] = base::WithCancel(base::Background(clock_));
    ctx_ = ctx;
    cancel_ = cancel;
    // The task reads ctx_ and done_ through this, which is why both are members and why ctx_ is
    // assigned before the task begins.
    task_ = base::NamedThread("runner-test", [this] { runner_->Run(ctx_, done_); });
    // The poller's ticker is armed once the runner is up.
    if (wait_for_ticker) {
      ASSERT_TRUE(clock_.WaitForTimers(1));
    }
  }

  void TearDown() override {
    // Cancelling ends ordinary instances and Release() ends stubborn ones; both must come before
    // the join, or the runner could still be waiting for an instance. The runner is destroyed last
    // because the task uses it. Tests that already joined are covered by the joinable() check.
    if (cancel_) cancel_();
    instances_.Release();
    if (task_.joinable()) task_.join();
    runner_.reset();
  }

  // One check period passes; returns once the poll's outcome is visible through `seen`.
  void Tick(const std::function<bool()>& seen) {
    clock_.Advance(1s);
    ASSERT_TRUE(Eventually(seen));
  }

  // Receiving takes the signal out of the channel, so a second call does not see the same signal
  // again.
  bool DoneSignalled() { return done_.TryRecv().has_value(); }
  std::vector<std::string> fatal() {
    std::lock_guard lock(mu_);
    return fatal_;
  }
  std::vector<std::pair<std::string, int>> checks() {
    std::lock_guard lock(mu_);
    return checks_;
  }

  LogCapture log_;
  base::FakeClock clock_;
  Instances instances_;
  std::shared_ptr<ScriptedHandler> handler_;
  std::unique_ptr<AgentRunner> runner_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  // Room for one signal lets the runner leave it behind and return, so a test can join the task
  // first and look for the signal afterwards.
  SignalChan done_{1};
  base::NamedThread task_;
  std::mutex mu_;
  std::vector<std::string> fatal_;
  std::vector<std::pair<std::string, int>> checks_;
};

TEST_F(RunnerFixture, ReplacesTheInstanceWhenTheDocumentChangesAndStopsOnCancel) {
  Start({Doc("one"), Doc("two")});
  ASSERT_TRUE(Eventually([&] { return instances_.started().size() == 1; }));

  Tick([&] { return instances_.started().size() == 2; });
  EXPECT_THAT(instances_.started(), ::testing::ElementsAre("one", "two"));
  EXPECT_THAT(handler_->current(), ::testing::ElementsAre("one", "two"));
  // The second start implies the first stop: the runner starts "two" only after "one" has
  // returned, so no waiting is needed here.
  EXPECT_EQ(instances_.stopped(), 1);
  // The new document was checked while the old instance still ran; the first start has none.
  EXPECT_THAT(checks(), ::testing::ElementsAre(std::pair<std::string, int>("two", 0)));
  EXPECT_TRUE(log_->Has("config should be reloaded"));
  EXPECT_TRUE(
      log_->Has("Config has changed and workflows will be reloaded. Stopping existing workflows"));
  EXPECT_TRUE(log_->Has("Successfully stopped existing workflows."));

  // The same document again changes nothing.
  const int fetches = handler_->fetches();
  // The fetch count alone can rise before the outcome of the poll is settled. Waiting for the log
  // line as well gives the unchanged list of starts below its meaning.
  Tick([&] { return handler_->fetches() > fetches && log_->Has("LastUpdated: "); });
  EXPECT_EQ(instances_.started().size(), 2u);

  cancel_();
  // After the join nothing is still in motion, so the signal, the counters and the log can be read
  // without waiting.
  task_.join();
  EXPECT_TRUE(DoneSignalled());
  // "one" stopped for the reload and "two" through the cancelled context, which makes two.
  EXPECT_EQ(instances_.stopped(), 2);
  // The instance ends with the runner's context; that is no unexpected stop.
  EXPECT_TRUE(
      log_->Has("context is done so agent runner loop is going to exit after stopping "
                "agent internals"));
  EXPECT_FALSE(log_->Has("Agent stopped unexpectedly"));
  EXPECT_TRUE(log_->Has("Poller stopped."));
  EXPECT_TRUE(fatal().empty());
}

// A check falls due while the old instance takes its time to stop: it still compares the new
// document with the old one and asks for a reload, which the runner receives once the new
// instance runs. One change of the document is one new instance.
TEST_F(RunnerFixture, ACheckDuringASlowStopDoesNotBuildTheNewDocumentTwice) {
  // "stubborn" keeps the stop open for as long as the test wants. The second check falls one
  // second into a stop that may take 30 s for a reload, so the time-out plays no part.
  Start({Doc("stubborn"), Doc("two")});
  ASSERT_TRUE(Eventually([&] { return instances_.started().size() == 1; }));
  // This message marks the beginning of the stop. Without waiting for it, the second period could
  // pass before the runner is inside the stop, and the overlap would not be exercised.
  Tick([&] { return log_->Has("Config has changed and workflows will be reloaded."); });
  // The stop is under way (well within its bound); the next check asks for "two" again.
  Tick([&] { return log_->Count("config should be reloaded") == 2; });
  instances_.Release();
  // The new instance's start is recorded on its own thread, which may come after the runner
  // passed over the second request.
  ASSERT_TRUE(Eventually([&] {
    return log_->Has(
               "config checked before the last reload is the running one; nothing to reload") &&
           instances_.started().size() >= 2;
  }));
  // Had the second request been acted on, the list would read "stubborn", "two", "two".
  EXPECT_THAT(instances_.started(), ::testing::ElementsAre("stubborn", "two"));
  EXPECT_THAT(handler_->current(), ::testing::ElementsAre("stubborn", "two"));
  EXPECT_TRUE(fatal().empty());
}

TEST_F(RunnerFixture, WithReloadDisabledEveryPollLogsAndTheInstanceStays) {
  Start({Doc("one"), Doc("two")});
  // Switching reload off after Start is early enough: the first poll needs a clock advance, and
  // none has happened yet.
  handler_->DisableReload();
  ASSERT_TRUE(Eventually([&] { return instances_.started().size() == 1; }));
  for (int i = 1; i <= 3; ++i) {
    Tick([&] {
      // Waiting for the exact count ties each period to its own poll. Advancing faster could merge
      // ticks, since the poller keeps just one that falls due during a poll.
      return log_->Count("config did not change or config reload is disabled. LastUpdated: ") == i;
    });
  }
  EXPECT_EQ(log_->Count("checking with backend for config updates"), 3);
  EXPECT_THAT(instances_.started(), ::testing::ElementsAre("one"));
}

TEST_F(RunnerFixture, AFailedPollWarnsAndKeepsTheInstance) {
  // The start fetches "one", the first poll gets the error and the second poll gets "two".
  Start({Doc("one"), base::Fail("connection refused"), Doc("two")});
  ASSERT_TRUE(Eventually([&] { return instances_.started().size() == 1; }));
  Tick([&] { return log_->Has("Failed to check new config updates."); });
  EXPECT_TRUE(
      log_->Has("Failed to check new config updates. err: failed to fetch config so "
                "cannot reload. err: connection refused"));
  EXPECT_THAT(instances_.started(), ::testing::ElementsAre("one"));
  // The next period polls again and the reload goes ahead.
  Tick([&] { return instances_.started().size() == 2; });
}

// A changed document that cannot be built is a failed poll: the running instance is neither
// stopped nor replaced, and the document is checked again at every period until it can be built.
TEST_F(RunnerFixture, ADocumentThatCannotBeBuiltKeepsTheRunningInstance) {
  Start({Doc("one"), Doc("unbuildable"), Doc("unbuildable"), Doc("two")});
  ASSERT_TRUE(Eventually([&] { return instances_.started().size() == 1; }));
  for (int i = 1; i <= 2; ++i) {
    // The same document fails twice. Had the first failure made it the current one, the second
    // poll would have found no change and logged no second warning.
    Tick([&] { return log_->Count("Failed to check new config updates.") == i; });
  }
  EXPECT_EQ(log_->Count("Failed to check new config updates. err: failed to build new config so "
                        "cannot reload. err: stream s cannot be built"),
            2);
  EXPECT_THAT(instances_.started(), ::testing::ElementsAre("one"));
  EXPECT_EQ(instances_.stopped(), 0);
  EXPECT_THAT(handler_->current(), ::testing::ElementsAre("one"));
  EXPECT_FALSE(log_->Has("Config has changed and workflows will be reloaded."));

  Tick([&] { return instances_.started().size() == 2; });
  EXPECT_THAT(instances_.started(), ::testing::ElementsAre("one", "two"));
  EXPECT_EQ(instances_.stopped(), 1);
  // There is no entry for "one", because the first start is not checked. The zero beside "two"
  // shows that "one" was still running when its successor passed the check.
  EXPECT_THAT(checks(), ::testing::ElementsAre(std::pair<std::string, int>("unbuildable", 0),
                                               std::pair<std::string, int>("unbuildable", 0),
                                               std::pair<std::string, int>("two", 0)));
  EXPECT_TRUE(fatal().empty());
}

TEST_F(RunnerFixture, AnInstanceEndingOnItsOwnEndsTheRunner) {
  // This instance returns immediately, so the runner may be gone before a ticker could be
  // observed; waiting for one might never succeed.
  Start({Doc("short_lived")}, /*wait_for_ticker=*/false);
  // Nothing has cancelled the context, so the join returns only because the runner ends by itself.
  task_.join();
  EXPECT_TRUE(log_->Has("\tERROR\t"));
  EXPECT_TRUE(log_->Has("Agent stopped unexpectedly"));
  EXPECT_TRUE(DoneSignalled());
  // Absence of this text tells the unexpected end apart from the ordinary exit through a cancelled
  // context.
  EXPECT_FALSE(log_->Has("context is done"));
  EXPECT_TRUE(fatal().empty());
}

TEST_F(RunnerFixture, AnInstanceThatEndedBeforeTheRunnerSawItsContextEndIsAnError) {
  Start({Doc("stubborn"), base::Fail("connection refused")});
  ASSERT_TRUE(Eventually([&] { return instances_.started().size() == 1; }));
  // The runner looks away while it logs the failed poll; meanwhile the instance ends on its own
  // and then the runner's context ends too, so both are there when it looks again.
  log_->HoldOn("Failed to check new config updates");
  clock_.Advance(1s);
  // The runner must be held inside its log call before the instance is released. Otherwise it
  // could notice the end of the instance first, and the two events would not be pending together.
  ASSERT_TRUE(Eventually([&] { return log_->Holding(); }));
  instances_.Release();
  // Waiting for this line before cancelling fixes the order: the instance has returned while the
  // context was still alive, which is what makes its end unexpected.
  ASSERT_TRUE(Eventually([&] { return log_->Has("agent instance has returned"); }));
  cancel_();
  log_->Let();
  task_.join();
  EXPECT_TRUE(DoneSignalled());
  EXPECT_EQ(log_->Count("Agent stopped unexpectedly"), 1);
  bool at_error = false;
  // The level is looked up on the very line that carries the message, since an ERROR elsewhere in
  // the log would prove nothing. The count of one above means a single line decides the flag.
  for (const auto& line : log_->Lines()) {
    if (line.find("Agent stopped unexpectedly") != std::string::npos) {
      at_error = line.find("\tERROR\t") != std::string::npos;
    }
  }
  EXPECT_TRUE(at_error);
  EXPECT_TRUE(fatal().empty());
}

struct StopTimeoutCase {
  const char* name;
  bool reload;  // stopped for a reload rather than at the end
  // Fake time from the start of the stop to the fatal error. It has to agree with the duration
  // spelled out in message.
  std::chrono::seconds wait;
  const char* message;
};

class StopTimeoutTest : public RunnerFixture,
                        public ::testing::WithParamInterface<StopTimeoutCase> {};

TEST_P(StopTimeoutTest, AnInstanceThatDoesNotStopInTimeEndsTheProcess) {
  const StopTimeoutCase& c = GetParam();
  Start({Doc("stubborn"), Doc("next")});
  ASSERT_TRUE(Eventually([&] { return instances_.started().size() == 1; }));
  if (c.reload) {
    // One period passes and the poll finds "next", which makes the runner stop the stubborn
    // instance; in the other case the cancelled context does so.
    clock_.Advance(1s);
  } else {
    cancel_();
  }
  // The stop's time-out is armed beside the poller's ticker.
  ASSERT_TRUE(clock_.WaitForTimers(2));
  // With both timers armed, the limit is approached in two steps. For the 10 s case, 9 s pass
  // without a fatal error and one more second reaches the limit; for 30 s the steps are 29 s and 1
  // s. Advancing before the time-out is armed would shift its deadline.
  clock_.Advance(c.wait - 1s);
  EXPECT_TRUE(fatal().empty());
  clock_.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return !fatal().empty(); }));
  EXPECT_THAT(fatal(), ::testing::ElementsAre(c.message));
}

// The last argument turns the name field into the suffix of the test name, so names may hold only
// letters, digits and underscores and must be unique.
INSTANTIATE_TEST_SUITE_P(
    Stops, StopTimeoutTest,
    ::testing::Values(StopTimeoutCase{"end", false, 10s,
                                      "Agent did not stop within allowed timeout period 10s"},
                      StopTimeoutCase{"reload", true, 30s,
                                      "Agent did not stop within allowed timeout period 30s"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunnerFixture, AFailedFirstFetchEndsTheProcess) {
  // The failure comes before any ticker is armed, so there is none to wait for. With the recording
  // fatal hook the runner simply returns, and the join needs no cancel.
  Start({base::Fail("file not found")}, /*wait_for_ticker=*/false);
  task_.join();
  EXPECT_THAT(fatal(), ::testing::ElementsAre("failed to fetch config. err: file not found"));
  EXPECT_TRUE(instances_.started().empty());
}

TEST_F(RunnerFixture, AnInstanceThatCannotBeAssembledEndsTheProcess) {
  Start({Doc("broken")});
  ASSERT_TRUE(Eventually([&] { return !fatal().empty(); }));
  EXPECT_THAT(fatal(), ::testing::ElementsAre("failed to start the agent. err: no pipelines"));
  // The process would have ended; the runner still waits for an instance that never answers.
  cancel_();
  // The second timer is the limit for stopping at the end, 10 s. Since the failed instance never
  // reports back, the runner leaves only when that time has passed, and the join would block
  // without the advance below.
  ASSERT_TRUE(clock_.WaitForTimers(2));
  clock_.Advance(10s);
  task_.join();
}

TEST_F(RunnerFixture, SetsTheLogLevelFromEachDocument) {
  // The second argument of Doc is the log level. The start applies "error" and the reload one
  // period later applies "warn"; both happen on the runner's task, hence the waiting.
  Start({Doc("one", "error"), Doc("two", "warn")});
  ASSERT_TRUE(Eventually([&] { return log::CurrentLevel() == log::kErrorLevel; }));
  clock_.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return log::CurrentLevel() == log::kWarnLevel; }));
}

// ---- Poller ------------------------------------------------------------------------------------

TEST(PollerTest, StopIsNotHeldUpByAResultNobodyTakes) {
  LogCapture log;
  base::FakeClock clock;
  // Without a buffer a send completes only when somebody receives. Nobody does here, so the poller
  // is left with an undelivered result when Stop() is called.
  base::Chan<PollResult> results(0);
  std::atomic<int> polls{0};
  Poller poller(
      results, 1s,
      [&](const base::ContextPtr&) {
        ++polls;
        return base::Result<std::optional<config::Config>>(Doc("x"));
      },
      clock);
  base::NamedThread task("poller-test", [&] { poller.Start(base::Background(clock)); });
  // The clock may move only after the ticker is armed; an earlier advance would not count towards
  // its first period.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return polls.load() == 1; }));
  poller.Stop();
  task.join();
  EXPECT_EQ(polls.load(), 1);
  EXPECT_TRUE(log->Has("Poller started with period 1s"));
  EXPECT_TRUE(log->Has("Poller stopping."));
  EXPECT_TRUE(log->Has("Poller stopped."));
}

TEST(PollerTest, KeepsOneTickThatFallsDueDuringAPollAndNeverOverlaps) {
  LogCapture log;
  base::FakeClock clock;
  base::Chan<PollResult> results(0);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> polls{0};
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  Poller poller(
      results, 1s,
      [&](const base::ContextPtr&) {
        // fetch_add returns the value before the increment, so anything but zero means another
        // poll is still inside this function.
        if (inside.fetch_add(1) != 0) overlapped = true;
        ++polls;
        {
          std::unique_lock lock(mu);
          // The flag stays set after the release, so the second poll passes straight through.
          cv.wait(lock, [&] { return release; });
        }
        inside.fetch_sub(1);
        // An empty optional without an error is the poll's way of saying that nothing changed; the
        // receiving loop below expects exactly this shape.
        return base::Result<std::optional<config::Config>>(std::nullopt);
      },
      clock);
  base::NamedThread task("poller-test", [&] { poller.Start(base::Background(clock)); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return polls.load() == 1; }));
  // Five more periods pass while the first poll is still running.
  for (int i = 0; i < 5; ++i) clock.Advance(1s);
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  // Two results come out: the running poll's and the one kept tick's.
  for (int i = 0; i < 2; ++i) {
    auto r = results.Recv();
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->result.has_value());
    EXPECT_FALSE(r->err.has_value());
  }
  EXPECT_FALSE(results.TryRecv().has_value());
  // Six periods passed in all: one began the first poll and five fell due while it ran. One of
  // those five was kept and four were dropped, which gives two polls.
  EXPECT_EQ(polls.load(), 2);
  poller.Stop();
  task.join();
  EXPECT_FALSE(overlapped.load());
}

TEST(PollerTest, DrainTakesAwayAWaitingResult) {
  LogCapture log;
  base::FakeClock clock;
  base::Chan<PollResult> results(1);  // room for one, as a result left behind would sit
  Poller poller(
      results, 1s,
      [&](const base::ContextPtr&) {
        return base::Result<std::optional<config::Config>>(Doc("x"));
      },
      clock);
  base::NamedThread task("poller-test", [&] { poller.Start(base::Background(clock)); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(1s);
  // The result has to be in the buffer before the drain begins, or an empty channel at the end
  // would prove nothing.
  ASSERT_TRUE(Eventually([&] { return results.Len() == 1; }));
  StopPollerAndDrainResults(poller, results);
  task.join();
  // Checked after the join, when the poller can no longer add a result.
  EXPECT_EQ(results.Len(), 0u);
}

// ---- Start-up settings -------------------------------------------------------------------------

TEST(ConfCheckPeriodTest, OnlyAPositiveDurationReplacesTheDefault) {
  struct Case {
    const char* value;
    std::chrono::nanoseconds want;
    bool warns;
  };
  // An empty value means the setting is absent and gives the default silently. "abc" and "10" are
  // not durations, the latter for want of a unit, while "0s" and "-5s" are durations but not
  // positive; these four warn and fall back to 60 s.
  const Case cases[] = {
      {"", 60s, false},   {"30s", 30s, false}, {"1m30s", 90s, false}, {"250ms", 250ms, false},
      {"abc", 60s, true}, {"0s", 60s, true},   {"-5s", 60s, true},    {"10", 60s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // A fresh capture for each case keeps a warning from one value out of the check of the next.
    LogCapture log;
    EXPECT_EQ(ConfCheckPeriodFrom(c.value), c.want);
    EXPECT_EQ(log->Has("\tWARN\t"), c.warns);
    if (c.warns) {
      EXPECT_TRUE(log->Has("MV_CONF_CHECK_INTERVAL"));
      EXPECT_TRUE(log->Has(c.value));
      // The warning also names the default in use, 60 s, written as "1m0s".
      EXPECT_TRUE(log->Has("1m0s"));
    }
  }
}

// Sets environment variables for one scope and restores them.
class ScopedEnv {
 public:
  void Set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    // The old value is copied at once, because setenv or unsetenv may invalidate the pointer from
    // getenv. The had flag keeps an unset variable distinct from one set to an empty string.
    saved_.push_back({name, old != nullptr, old != nullptr ? old : ""});
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }
  ~ScopedEnv() {
    // Undoing in reverse matters when a name is set twice. Going from a to b to c saves a and then
    // b; restoring b first and a last brings back the original.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->had) {
        setenv(it->name.c_str(), it->value.c_str(), 1);
      } else {
        unsetenv(it->name.c_str());
      }
    }
  }

 private:
  struct Saved {
    std::string name;
    bool had;
    std::string value;
  };
  std::vector<Saved> saved_;
};

TEST(InitGlobalsTest, KeyAndPathDependOnWhereTheDocumentComesFrom) {
  const std::string with_key = ::testing::TempDir() + "/program_registry_key.reg";
  {
    // The inner scope closes the stream, so the text is on disk before a registry reads the file.
    std::ofstream f(with_key);
    // The key is written in upper case with blanks around it, while the cases expect it trimmed
    // and in lower case, so normalising is covered as well.
    f << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvantis]\n"
         "\"ApiKey\"=\" 0F8FAD5B-D9CB-469F-A165-70867728950E \"\n";
  }
  // This test writes no file under this name; the path stands for a registry without a key.
  const std::string no_key = ::testing::TempDir() + "/program_registry_none.reg";
  struct Case {
    const char* name;
    bool skip_download;
    bool backend_disabled;
    const std::string* registry;
    const char* conf_path_env;
    std::string want_key;
    std::string want_path;
    std::string want_error;  // a part of it
  };
  const Case cases[] = {
      {"local without key uses the fallback", true, false, &no_key, nullptr, FallbackAPIKey(),
       "from-flag.yml", ""},
      {"local with key uses it", false, true, &with_key, nullptr,
       "0f8fad5b-d9cb-469f-a165-70867728950e", "from-flag.yml", ""},
      {"local takes MV_CONF_PATH", true, false, &no_key, "/etc/env.yml", FallbackAPIKey(),
       "/etc/env.yml", ""},
      {"backend ignores MV_CONF_PATH", false, false, &with_key, "/etc/env.yml",
       "0f8fad5b-d9cb-469f-a165-70867728950e", "from-flag.yml", ""},
      {"backend without key fails", false, false, &no_key, nullptr, "", "",
       "Failed to init api key. err: invalid MV_API_KEY agent will not start, error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ScopedEnv env;
    env.Set("MORVANTIS_AS_DOCKER", "");
    env.Set("MV_CONF_PATH", c.conf_path_env);
    env.Set("MV_CONF_CHECK_INTERVAL", "5s");
    base::FileRegistry registry(*c.registry);
    std::vector<config::ManagerOption> seen_options;
    SetConfigHandlerFactory([&](std::vector<config::ManagerOption> options)
                                -> base::Result<std::shared_ptr<ConfigHandler>> {
      seen_options = options;
      return std::make_shared<ScriptedHandler>(std::vector<base::Result<config::Config>>{Doc("x")});
    });
    // A backend link whose client the configuration source must use.
    SetBackendLinkFactory([](const std::string&, const std::string&) -> base::Result<BackendLink> {
      return BackendLink{};
    });
    Metadata md;
    md.ConfPath = "from-flag.yml";
    md.SkipConfDownload = c.skip_download;
    md.DisableMVBackend = c.backend_disabled;
    AgentRunner runner(md);
    runner.SetRegistry(registry);
    auto s = runner.InitGlobals();
    // Both factories outlive this scope unless cleared, and the first one refers to the
    // seen_options of this iteration. Clearing them ahead of the checks covers the exits through
    // ASSERT and continue.
    SetConfigHandlerFactory(nullptr);
    SetBackendLinkFactory(nullptr);
    // For a case that expects an error, want_key and want_path are not looked at.
    if (!c.want_error.empty()) {
      ASSERT_FALSE(s.has_value());
      EXPECT_THAT(s.error().String(), ::testing::HasSubstr(c.want_error));
      continue;
    }
    ASSERT_TRUE(s.has_value()) << s.error().String();
    EXPECT_EQ(runner.md().APIKey, c.want_key);
    EXPECT_EQ(runner.md().ConfPath, c.want_path);
    EXPECT_EQ(runner.md().ConfCheckPeriod, 5s);
    // The message shows the path from the flag even where MV_CONF_PATH replaces it: in that case
    // the log says "from-flag.yml" while the final ConfPath is "/etc/env.yml". Either of the two
    // switches is enough to skip the download.
    EXPECT_EQ(log->Has("Skipping config download. Agent will use config from local path "
                       "\"from-flag.yml\""),
              c.skip_download || c.backend_disabled);
  }
}

TEST(InitGlobalsTest, ABackendLinkThatCannotBeBuiltFailsAtTheConfigurationManager) {
  // A file name of its own keeps this test independent of the one above.
  const std::string reg = ::testing::TempDir() + "/program_registry_key2.reg";
  {
    std::ofstream f(reg);
    f << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvantis]\n"
         "\"ApiKey\"=\"0f8fad5b-d9cb-469f-a165-70867728950e\"\n";
  }
  LogCapture log;
  ScopedEnv env;
  env.Set("MORVANTIS_AS_DOCKER", "1");
  base::FileRegistry registry(reg);
  SetBackendLinkFactory([](const std::string&, const std::string&) -> base::Result<BackendLink> {
    return base::Fail("no link");
  });
  AgentRunner runner(Metadata{});
  runner.SetRegistry(registry);
  auto s = runner.InitGlobals();
  SetBackendLinkFactory(nullptr);
  ASSERT_FALSE(s.has_value());
  // The link's own error, "no link", is not what the caller gets. InitGlobals carries on without a
  // client, and the failure surfaces where the configuration manager finds neither a client nor a
  // local path.
  EXPECT_EQ(s.error().String(),
            "Failed to create new config manager. err: either WithAdminClient or WithLocalPath "
            "option must be provided");
}

}  // namespace
}  // namespace mv::program
