/*
 * Checks what a started program receives by starting real ones and reading what they print.
 * ChildEnv is tested first on a handmade variable list, then through the `env` command. The
 * SpawnChild tests cover open descriptors, the standard streams, the process group and failed
 * starts. Tests that start a program pass the child to OutputOf, which must run once per child
 * because it closes the pipe and reaps the process.
 */
#include "base/child_process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace mv::base {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Reads the child's output to its end and reaps it.
std::string OutputOf(const SpawnedChild& child) {
  std::string out;
  char buf[4096];
  ssize_t n;
  // Zero means that every write end of the pipe is closed, so the loop lasts until the program,
  // and whatever inherited its output, is done. An interrupted read is retried.
  while ((n = read(child.out_fd, buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(child.out_fd);
  int status = 0;
  // Waiting removes the finished child from the process table; the exit status is not examined.
  // Only an interrupted wait is repeated.
  while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  return out;
}

// Text after the last newline is not returned, so "a\nb" gives only "a".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

TEST(ChildEnvTest, KeepsTheAgentsEnvironmentButItsCredentials) {
  // Credentials are mixed with near misses: INFLUX_TOKEN_FILE begins with a credential's name and
  // must stay, since names are compared whole. "=nameless" and "NOEQUALS" must go, while "EMPTY="
  // is a proper variable with an empty value.
  std::vector<std::string> parent_entries = {
      "AWS_SECRET_ACCESS_KEY=k",
      "PATH=/usr/bin:/bin",
      "INFLUX_TOKEN=t",
      "HTTPS_PROXY=http://proxy:3128",
      "MV_API_KEY=0f8fad5b",
      "KUBECONFIG=/etc/kube/config",
      "AWS_SESSION_TOKEN=s",
      "AWS_REGION=eu-west-1",
      "INFLUX_TOKEN_FILE=/run/t",
      "=nameless",
      "NOEQUALS",
      "EMPTY=",
  };
  // These pointers refer into the strings of parent_entries, which must not change while the array
  // is in use.
  std::vector<char*> parent;
  for (auto& e : parent_entries) parent.push_back(e.data());
  parent.push_back(nullptr);

  ChildEnv env(parent.data());
  const std::vector<std::string> want = {
      "PATH=/usr/bin:/bin",   "HTTPS_PROXY=http://proxy:3128", "KUBECONFIG=/etc/kube/config",
      "AWS_REGION=eu-west-1", "INFLUX_TOKEN_FILE=/run/t",      "EMPTY="};
  EXPECT_THAT(env.entries(), ElementsAreArray(want));
  std::vector<std::string> from_envp;
  for (char* const* e = env.envp(); *e != nullptr; ++e) from_envp.emplace_back(*e);
  EXPECT_EQ(from_envp, want);

  // An array holding only the terminator is an empty environment. A null pointer would instead
  // select the process's own.
  char* empty[] = {nullptr};
  ChildEnv none(empty);
  EXPECT_THAT(none.entries(), IsEmpty());
  EXPECT_EQ(none.envp()[0], nullptr);
}

// What the program itself sees, with the agent's own environment as the parent.
TEST(ChildEnvTest, TheProgramGetsTheAgentsVariablesButNotItsCredentials) {
  ::setenv("INFLUX_TOKEN", "s3cret", 1);
  ::setenv("MV_CHILD_ENV_PLAIN", "plain-value", 1);
  // Built after both setenv calls, because the constructor copies the environment as it stands at
  // that moment.
  ChildEnv env;
  // The bare name "env" needs the path search, which is what the third field turns on.
  auto child = SpawnChild(SpawnRequest{"env", {"env"}, true, ChildStderr::kNull}, env);
  ::unsetenv("INFLUX_TOKEN");
  ::unsetenv("MV_CHILD_ENV_PLAIN");
  ASSERT_TRUE(child.has_value());
  const std::vector<std::string> lines = Lines(OutputOf(*child));
  EXPECT_THAT(lines, ::testing::Contains("MV_CHILD_ENV_PLAIN=plain-value"));
  if (const char* path = std::getenv("PATH")) {
    EXPECT_THAT(lines, ::testing::Contains(std::string("PATH=") + path));
  }
  for (const auto& line : lines) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  // One line per entry shows that nothing was added or lost on the way. The count relies on no
  // variable's value containing a newline.
  EXPECT_EQ(lines.size(), env.entries().size());
}

// A descriptor the agent holds without close-on-exec (as libraries and other threads make them)
// does not reach the program: it starts with its three standard streams only.
TEST(SpawnChildTest, TheProgramGetsNoDescriptorButItsStandardStreams) {
  // Neither pipe nor the open below asks for close-on-exec, so without the closing step in
  // SpawnChild these descriptors would reach the shell.
  int leaky[2];
  ASSERT_EQ(pipe(leaky), 0);
  const int file = open("/dev/null", O_RDONLY);
  ASSERT_GE(file, 0);
  const ChildEnv env;
  // $$ expands to the shell's own process id, so the listing is of the process SpawnChild started.
  auto child = SpawnChild(
      SpawnRequest{"/bin/sh", {"sh", "-c", "ls /proc/$$/fd"}, false, ChildStderr::kStdout}, env);
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(Lines(OutputOf(*child)), (std::vector<std::string>{"0", "1", "2"}));
  close(leaky[0]);
  close(leaky[1]);
  close(file);
}

TEST(SpawnChildTest, StreamsGroupsAndFailures) {
  const ChildEnv env;
  // Standard error joins standard output, or is dropped.
  struct Case {
    ChildStderr to;
    std::string want;
  } cases[] = {{ChildStderr::kStdout, "out\nerr\n"}, {ChildStderr::kNull, "out\n"}};
  for (const auto& c : cases) {
    // `read x` would wait for ever on an open terminal or pipe. Standard input from /dev/null ends
    // at once, and `|| true` absorbs the failed read.
    auto child = SpawnChild(
        SpawnRequest{
            "/bin/sh", {"sh", "-c", "echo out; echo err >&2; read x || true"}, false, c.to},
        env);
    ASSERT_TRUE(child.has_value());
    // Asked before OutputOf reaps the child, since after that the process id no longer refers to
    // it.
    EXPECT_EQ(getpgid(child->pid), child->pid) << "a process group of its own";
    EXPECT_EQ(OutputOf(*child), c.want);
  }
  // Without the path search a bare name is not found; with it, a missing program is.
  for (bool search : {false, true}) {
    // The name has no slash: without the search it is taken relative to the working directory,
    // with it each PATH directory is tried. Both end in ENOENT.
    auto child = SpawnChild(SpawnRequest{"no-such-program-c71", {"x"}, search}, env);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().step, "fork/exec");
    EXPECT_EQ(child.error().err, ENOENT);
  }
}

}  // namespace
}  // namespace mv::base
