#include "internal/program/service_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "internal/program/program_testing.h"

namespace mv::program {
namespace {

using namespace std::chrono_literals;
using testing::Doc;
using testing::LogCapture;
using testing::ScriptedHandler;

// Collects fatal messages instead of letting them end the process. The function from `Fn` keeps a
// pointer to this object, so the recorder must stay in place for as long as a handler may call it.
struct Recorder {
  std::vector<std::string> fatal;
  FatalFn Fn() {
    return [this](const std::string& m) { fatal.push_back(m); };
  }
};

// Each case checks three traces of the same command: the actions the manager carried out, the
// retry lines logged and the fatal message. A refused try leaves no action, so one failure before
// `install` gives one action and one retry line, while two failures use up both tries and give no
// action, one retry line and one fatal message.
TEST(ServiceControlTest, CommandsGoToTheServiceManagerWithOneRetry) {
  struct Case {
    const char* name;
    std::vector<std::string> commands;
    int failures;  // control actions the manager refuses first
    std::vector<std::string> want_actions;
    std::string want_fatal;  // empty: the last command succeeds
    int want_retry_lines;
  };
  const std::string valid = "Valid commands: [start stop restart install uninstall]";
  const Case cases[] = {
      {"install then start", {"install", "start"}, 0, {"install", "start"}, "", 0},
      {"unknown word fails twice",
       {"launch"},
       0,
       {},
       "Failed to control service: Control command \"launch\" failed with err: Unknown action "
       "launch. " +
           valid,
       1},
      {"one failure then success", {"install"}, 1, {"install"}, "", 1},
      {"two failures",
       {"install"},
       2,
       {},
       "Failed to control service: Control command \"install\" failed with err: Failed to "
       "install Morvantis Agent: access denied. " +
           valid,
       1},
      {"stop before install", {"stop"}, 0, {}, "is not installed", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    base::StandInServiceManager manager;
    manager.FailNextControls(c.failures, "access denied");
    Recorder rec;
    for (const auto& cmd : c.commands) {
      // A new handler for each command, on the same manager: what `install` did has to be found
      // there by the `start` that follows, not in the handler.
      ServiceHandler h(Metadata{}, manager);
      h.SetFatal(rec.Fn());
      h.Handle(cmd);
      EXPECT_EQ(h.md().Mode, RunMode::kServiceControl);
    }
    EXPECT_EQ(manager.Actions(), c.want_actions);
    // The line announces the second try, so a command that fails twice still logs it just once.
    EXPECT_EQ(log->Count("Failed to control service, will try again: "), c.want_retry_lines);
    if (c.want_fatal.empty()) {
      EXPECT_TRUE(rec.fatal.empty());
    } else {
      // An assertion that ends the test, since the next line reads the first element.
      ASSERT_EQ(rec.fatal.size(), 1u);
      EXPECT_THAT(rec.fatal[0], ::testing::HasSubstr(c.want_fatal));
    }
  }
}

// The fatal function returns here, unlike one that ends the process, so the exact match also shows
// that `Handle` reports nothing further after the first message.
TEST(ServiceControlTest, AServiceObjectThatCannotBeMadeEndsTheProcess) {
  LogCapture log;
  base::StandInServiceManager manager;
  manager.FailNewService("no service manager");
  Recorder rec;
  ServiceHandler h(Metadata{}, manager);
  h.SetFatal(rec.Fn());
  h.Handle("");
  EXPECT_THAT(rec.fatal,
              ::testing::ElementsAre("Failed to initialize agent service: no service manager"));
}

// Sets up what a service run reads from its surroundings. The environment and the handler factory
// belong to the whole process, so `TearDown` has to put them back for the tests that follow.
class ServiceRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("MORVANTIS_AS_DOCKER", "", 1);
    // A value inherited from the shell would win over the path built from `AppPath`; the one test
    // that wants this sets it itself.
    unsetenv("MV_CONF_PATH");
    // The function holds `this`, so it must be taken out again before the fixture is destroyed.
    SetConfigHandlerFactory(
        [this](std::vector<config::ManagerOption>) -> base::Result<std::shared_ptr<ConfigHandler>> {
          return handler_;
        });
  }
  void TearDown() override {
    SetConfigHandlerFactory(nullptr);
    unsetenv("MORVANTIS_AS_DOCKER");
    unsetenv("MV_CONF_PATH");
  }
  std::string Registry(const std::string& body) {
    const std::string path = ::testing::TempDir() + "/service_registry.reg";
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before a registry opens it. Each call replaces the text of the one before.
    std::ofstream(path) << body;
    return path;
  }

  LogCapture log_;
  std::shared_ptr<ScriptedHandler> handler_ =
      std::make_shared<ScriptedHandler>(std::vector<base::Result<config::Config>>{Doc("svc")});
};

TEST_F(ServiceRunTest, RunsTheRunnerFromTheAppPathAndStopsOnRequest) {
  base::FileRegistry registry(
      Registry("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvantis]\n\"AppPath\"=\"/opt/morvantis\"\n"));
  base::StandInServiceManager manager;
  manager.SetInteractive(false);
  Metadata md;
  md.DisableMVBackend = true;
  // Given only to show that it loses: the runner must see the path made from `AppPath`.
  md.ConfPath = "ignored-flag.yml";
  ServiceHandler h(md, manager);
  Recorder rec;
  h.SetFatal(rec.Fn());
  h.SetRegistry(registry);
  std::string seen_conf_path;
  // The setup function runs after the runner's initialisation, so the path read here is the one
  // finally settled on.
  h.SetRunnerSetup([&](AgentRunner& ar) { seen_conf_path = ar.md().ConfPath; });
  std::thread stopper([&] {
    manager.WaitForState(base::ServiceState::kRunning);
    // The instance is up once the runner set the current document.
    testing::Eventually([&] { return !handler_->current().empty(); });
    // A shutdown of the machine has to take the same path as a plain stop, which the other tests
    // request.
    manager.RequestShutdown();
  });
  h.Handle("");
  stopper.join();
  EXPECT_TRUE(rec.fatal.empty());
  EXPECT_EQ(seen_conf_path, "/opt/morvantis/config.yml");
  EXPECT_EQ(manager.ExitCode(), 0);
  EXPECT_EQ(manager.State(), base::ServiceState::kStopped);
  EXPECT_TRUE(log_->Has("Running agent as service"));
  EXPECT_TRUE(log_->Has("Exiting because service is stopped"));
  EXPECT_TRUE(log_->Has("Cancelled agent runner context. Shutdown period 15s started"));
  EXPECT_TRUE(log_->Has("Agent runner stopped gracefully. Exiting"));
}

// The order of precedence: the environment variable beats the registry's application path, also
// when the configuration is not downloaded.
TEST_F(ServiceRunTest, MVConfPathStillWinsWithLocalConfiguration) {
  setenv("MV_CONF_PATH", "/etc/override.yml", 1);
  base::FileRegistry registry(
      Registry("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvantis]\n\"AppPath\"=\"/opt/morvantis\"\n"));
  base::StandInServiceManager manager;
  Metadata md;
  md.SkipConfDownload = true;
  ServiceHandler h(md, manager);
  h.SetRegistry(registry);
  std::string seen;
  h.SetRunnerSetup([&](AgentRunner& ar) {
    seen = ar.md().ConfPath;
    // Only the path matters here; the instance just waits for its stop.
    ar.SetRunConfig([](const base::ContextPtr& ctx, const config::Config&, const std::string&,
                       const std::string&, bool) -> base::Status {
      ctx->Wait();
      return base::Ok();
    });
  });
  std::thread stopper([&] {
    manager.WaitForState(base::ServiceState::kRunning);
    manager.RequestStop();
  });
  h.Handle("");
  stopper.join();
  EXPECT_EQ(seen, "/etc/override.yml");
}

// The key exists but holds no `AppPath`. No stopper thread is needed, because the failed start
// ends the run by itself.
TEST_F(ServiceRunTest, AMissingAppPathFailsTheStartWithExitCodeOne) {
  base::FileRegistry registry(Registry("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvantis]\n"));
  base::StandInServiceManager manager;
  ServiceHandler h(Metadata{}, manager);
  Recorder rec;
  h.SetFatal(rec.Fn());
  h.SetRegistry(registry);
  h.Handle("");
  EXPECT_EQ(manager.ExitCode(), 1);
  EXPECT_TRUE(log_->Has("Failed to get service working directory. err: "));
  ASSERT_EQ(rec.fatal.size(), 1u);
  EXPECT_THAT(rec.fatal[0], ::testing::StartsWith("Unable to run service: "));
}

// The instance takes all the time the runner allows it; the service's stop must not give up first.
TEST_F(ServiceRunTest, StopWaitsAsLongAsTheRunnerAllowsItsInstance) {
  base::FileRegistry registry(
      Registry("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvantis]\n\"AppPath\"=\"/opt/morvantis\"\n"));
  base::StandInServiceManager manager;
  Metadata md;
  md.DisableMVBackend = true;
  ServiceHandler h(md, manager);
  Recorder rec;
  h.SetFatal(rec.Fn());
  h.SetRegistry(registry);
  base::FakeClock handler_clock;  // only the handler's wait runs on it
  base::FakeClock runner_clock;   // stands still: the runner's own limit never passes
  h.SetClock(handler_clock);
  // Set on the runner's side and polled by the stopper thread, hence atomic.
  std::atomic<bool> stopping{false};
  base::Chan<int> release(1);
  h.SetRunnerSetup([&](AgentRunner& ar) {
    ar.SetClock(runner_clock);
    ar.SetFatal(rec.Fn());
    ar.SetRunConfig([&](const base::ContextPtr& ctx, const config::Config&, const std::string&,
                        const std::string&, bool) -> base::Status {
      ctx->Wait();
      stopping = true;
      (void)release.Recv();
      return base::Ok();
    });
  });
  std::thread stopper([&] {
    manager.WaitForState(base::ServiceState::kRunning);
    testing::Eventually([&] { return !handler_->current().empty(); });
    manager.RequestStop();
    testing::Eventually([&] { return stopping.load(); });
    // The handler's timer must exist before the clock moves. Advanced earlier, the clock would
    // give the wait a later starting point and the step below would take nothing off its limit.
    ASSERT_TRUE(handler_clock.WaitForTimers(1));
    // Uses up the runner's whole allowance, which leaves the handler 5 s of `kServiceStopTimeout`.
    // With equal limits the handler's wait would end here, before the instance is released.
    handler_clock.Advance(kExitStopTimeout);
    (void)release.Send(1);
  });
  h.Handle("");
  stopper.join();
  // Both the handler and the runner report to this recorder. The streamed `fatal[0]` is evaluated
  // only when the check fails, so an empty list is not indexed.
  EXPECT_TRUE(rec.fatal.empty()) << rec.fatal[0];
  EXPECT_EQ(manager.ExitCode(), 0);
  EXPECT_TRUE(log_->Has("Agent runner stopped gracefully. Exiting"));
}

// `Stop` is called without any `Start`, so there is neither a runner to cancel nor an end to wait
// for; it must succeed instead of blocking.
TEST_F(ServiceRunTest, AStopBeforeTheRunnerExistsReturnsAtOnce) {
  base::StandInServiceManager manager;
  ServiceHandler h(Metadata{}, manager);
  auto svc = manager.NewService(h, {});
  ASSERT_TRUE(svc.has_value());
  EXPECT_TRUE(h.Stop(**svc).has_value());
}

}  // namespace
}  // namespace mv::program
