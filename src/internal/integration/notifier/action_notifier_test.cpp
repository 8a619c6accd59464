/*
 * Checks which environment a program run by `PerformAction` sees, by having the shell run a script
 * that prints it and searching the captured output.
 */
#include "internal/integration/notifier/action_notifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace mv::notifier {
namespace {

using namespace std::chrono_literals;

// The agent's variables (proxy settings and the like) reach the program; its credentials do not.
TEST(ActionEnvironmentTest, TheProgramGetsTheAgentsEnvironmentButItsCredentials) {
  const std::filesystem::path script = std::filesystem::temp_directory_path() /
                                       ("mv_action_env_" + std::to_string(::getpid()) + ".sh");
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before the shell opens it.
  std::ofstream(script) << "env\n";
  ::setenv("AWS_SECRET_ACCESS_KEY", "s3cret", 1);
  ::setenv("MV_ACTION_TEST_KUBECONFIG", "/etc/kube/config", 1);
  // Returns only once the script has ended, so the variables and the file can be removed right
  // after.
  const ActionOutcome o = PerformAction("/bin/sh", script.string(), {}, "m", 60s);
  ::unsetenv("AWS_SECRET_ACCESS_KEY");
  ::unsetenv("MV_ACTION_TEST_KUBECONFIG");
  std::filesystem::remove(script);
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.output.find("s3cret"), std::string::npos) << o.output;
  EXPECT_THAT(o.output, ::testing::HasSubstr("MV_ACTION_TEST_KUBECONFIG=/etc/kube/config\n"));
  for (const char* name : {"PATH", "HOME"}) {
    if (const char* v = std::getenv(name)) {
      EXPECT_THAT(o.output, ::testing::HasSubstr(std::string(name) + "=" + v + "\n"));
    }
  }
}

}  // namespace
}  // namespace mv::notifier
