#include "cmd/morvantis/entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <future>

#include "base/eventually.h"
#include "internal/program/program_testing.h"

namespace mv::cmd {
namespace {

using namespace std::chrono_literals;
using program::testing::Doc;
using program::testing::LogCapture;
using program::testing::ScriptedHandler;

// A runner whose instance ends when its context does, or at once when `ends_alone` is set.
class InteractiveRunTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(pipe(fds_), 0); }
  void TearDown() override {
    close(fds_[0]);
    close(fds_[1]);
  }

  std::unique_ptr<program::AgentRunner> Runner(bool ends_alone) {
    program::Metadata md;
    md.DisableMVBackend = true;
    auto r = std::make_unique<program::AgentRunner>(md);
    r->SetConfigHandler(
        std::make_shared<ScriptedHandler>(std::vector<base::Result<config::Config>>{Doc("first")}));
    r->SetConfCheckPeriod(1h);
    r->SetFatal([](const std::string& m) { ADD_FAILURE() << "fatal: " << m; });
    r->SetRunConfig([ends_alone](const base::ContextPtr& ctx, const config::Config&,
                                 const std::string&, const std::string&, bool) {
      if (!ends_alone) ctx->Wait();
      return base::Status(base::Ok());
    });
    return r;
  }

  // Runs the interactive wait on a task; a run that would wait for ever is ended with a signal
  // after a generous bound so that the test reports instead of hanging.
  int Run(program::AgentRunner& runner, std::optional<int> signal) {
    auto result =
        std::async(std::launch::async, [&] { return RunInteractive(runner, fds_[0], fds_[1]); });
    if (signal.has_value()) {
      (void)!write(fds_[1], &*signal, sizeof(int));
    }
    if (result.wait_for(testwait::ScaledWait(60s)) != std::future_status::ready) {
      std::string lines;
      for (const auto& l : log_->Lines()) lines += l;
      ADD_FAILURE() << "the process kept waiting; log:\n" << lines;
      const int sig = SIGTERM;
      (void)!write(fds_[1], &sig, sizeof(sig));
    }
    return result.get();
  }

  LogCapture log_;
  int fds_[2] = {-1, -1};
};

TEST_F(InteractiveRunTest, AnInstanceThatEndsOnItsOwnEndsTheProcessWithStatusOne) {
  auto runner = Runner(/*ends_alone=*/true);
  EXPECT_EQ(Run(*runner, std::nullopt), 1);
  EXPECT_TRUE(log_->Has("Agent stopped unexpectedly"));
  EXPECT_TRUE(log_->Has("Agent runner ended without a termination signal. Exiting with status 1"));
  EXPECT_FALSE(log_->Has("Received termination signal"));
}

TEST_F(InteractiveRunTest, ASignalStopsTheRunnerGracefully) {
  for (int sig : {SIGTERM, SIGINT}) {
    auto runner = Runner(/*ends_alone=*/false);
    EXPECT_EQ(Run(*runner, sig), 0) << sig;
    EXPECT_TRUE(log_->Has("Agent runner stopped gracefully. Exiting"));
    EXPECT_FALSE(log_->Has("Agent stopped unexpectedly"));
  }
}

// SIGHUP has the document checked at once (the check period is an hour) and a changed one
// replaces the instance; neither it nor a value no signal gives ends the wait.
TEST_F(InteractiveRunTest, ASighupChecksTheDocumentAndTheRunGoesOn) {
  program::Metadata md;
  md.DisableMVBackend = true;
  program::AgentRunner runner(md);
  auto handler = std::make_shared<ScriptedHandler>(
      std::vector<base::Result<config::Config>>{Doc("first"), Doc("second")});
  runner.SetConfigHandler(handler);
  runner.SetConfCheckPeriod(1h);
  runner.SetFatal([](const std::string& m) { ADD_FAILURE() << "fatal: " << m; });
  runner.SetRunConfig([](const base::ContextPtr& ctx, const config::Config&, const std::string&,
                         const std::string&, bool) {
    ctx->Wait();
    return base::Status(base::Ok());
  });
  auto result =
      std::async(std::launch::async, [&] { return RunInteractive(runner, fds_[0], fds_[1]); });
  ASSERT_TRUE(testwait::Eventually([&] { return handler->current().size() == 1; }));
  for (int value : {SIGHUP, 0x64636261}) (void)!write(fds_[1], &value, sizeof(int));
  EXPECT_TRUE(testwait::Eventually([&] { return handler->current().size() == 2; }));
  EXPECT_EQ(handler->current(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout) << "the run went on";
  EXPECT_TRUE(log_->Has("Received signal \"hangup\": checking the configuration for changes now"));
  const int sig = SIGTERM;
  (void)!write(fds_[1], &sig, sizeof(sig));
  ASSERT_EQ(result.wait_for(testwait::ScaledWait(60s)), std::future_status::ready);
  EXPECT_EQ(result.get(), 0);
  EXPECT_TRUE(log_->Has("Agent runner stopped gracefully. Exiting"));
}

}  // namespace
}  // namespace mv::cmd
