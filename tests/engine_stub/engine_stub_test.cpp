// The stand-in engine against the real docker command-line client, where it is installed.
#include "engine_stub/engine_stub.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <string>

namespace mv::testing {
namespace {

// A full 64-character id, so the `ps --no-trunc` output can be searched for it whole, while the
// log test asks for its first 12 characters.
const std::string kID = "4f3c2b1a0d9e8f7a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d1e0f9a8b7c6d5e4f3a";

// Tries two fixed paths and does not consult PATH. An empty result means no client was found,
// which SetUp turns into a skip.
std::string DockerBinary() {
  for (const char* p : {"/usr/local/bin/docker", "/usr/bin/docker"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return {};
}

// Runs the docker client against the stub with a private configuration folder.
std::string RunDocker(const EngineStub& stub, const std::string& args, int* rc) {
  // The folder sits beside the socket, so it goes away with the stub's own temporary folder.
  std::string config = std::filesystem::path(stub.socket_path()).parent_path() / "cli";
  std::filesystem::create_directories(config);
  // Unsetting the variables keeps the caller's docker setup out of the run. `args` reaches the
  // shell unquoted, so several words become several arguments. popen reads only standard output,
  // hence the "2>&1" that brings errors into the result.
  std::string cmd = "env -u DOCKER_HOST -u DOCKER_CONTEXT DOCKER_CONFIG=" + config + " " +
                    DockerBinary() + " -H unix://" + stub.socket_path() + " " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *rc = ::pclose(p);
  // `*rc` holds the wait status from pclose, not the plain exit code: an exit code of 1 reads as
  // 256 on Linux. Comparing with 0 works either way.
  return out;
}

class EngineStubCLITest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (DockerBinary().empty()) GTEST_SKIP() << "docker client not installed; skipping";
    // The second container is "exited", so a correct listing leaves it out.
    stub_.SetContainers({{.id = kID, .names = {"/web-1"}, .image = "nginx:1.25"},
                         {.id = std::string(64, 'b'), .names = {"/gone"}, .state = "exited"}});
  }
  EngineStub stub_;
};

TEST_F(EngineStubCLITest, PsListsRunningContainers) {
  int rc = 0;
  std::string out = RunDocker(stub_, "ps --no-trunc", &rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find(kID), std::string::npos) << out;
  EXPECT_NE(out.find("web-1"), std::string::npos) << out;
  EXPECT_NE(out.find("nginx:1.25"), std::string::npos) << out;
  EXPECT_EQ(out.find("gone"), std::string::npos) << out;
  EXPECT_FALSE(stub_.RequestsTo("/containers/json").empty());
}

TEST_F(EngineStubCLITest, LogsFollowPrintsWrittenFramesUntilStopped) {
  // Following logs blocks until the stream ends, so the client runs on its own thread while the
  // test scripts the stub.
  auto run = std::async(std::launch::async, [&] {
    int rc = 0;
    std::string out = RunDocker(stub_, "logs -f " + kID.substr(0, 12), &rc);
    return std::make_pair(rc, out);
  });
  // WriteLogs reaches only streams already open, so writing before this wait could lose the
  // frames.
  ASSERT_TRUE(stub_.WaitForLogStreams(kID, 1));
  EXPECT_EQ(stub_.WriteLogs(
                kID, EngineStub::Frame(1, "first line\n") + EngineStub::Frame(2, "second line\n")),
            1);
  // Ending the stream lets the client exit. Without it run.get() would keep waiting.
  stub_.StopContainer(kID);
  auto [rc, out] = run.get();
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("first line\nsecond line\n"), std::string::npos) << out;
  auto logs = stub_.RequestsTo("/logs");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].query.find("follow=1"), std::string::npos) << logs[0].query;
}

}  // namespace
}  // namespace mv::testing
