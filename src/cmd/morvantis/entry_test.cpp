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

}  // namespace
}  // namespace mv::cmd
