// Starting the local commands the agent runs (the exec input, the command notifier).
//
// `ChildEnv` is the environment such a command gets: the agent's own, without the variables that
// hold the agent's credentials (`kCredentialEnvNames`), so that proxy settings, KUBECONFIG and what
// a service unit sets reach scripts as they would in a shell.
//
// `HideCredentialVariables` keeps those same variables out of /proc/<agent>/environ: the kernel
// shows there the block the process was started with, whatever unsetenv does later, and any
// process of the same user (a command the agent starts included) may read it.
//
// `SpawnChild` starts a program in a process group of its own (so that a time limit or a stop
// reaches its children too), with standard input from /dev/null, standard output on a new pipe
// whose read end the caller owns, and no other descriptor of the agent: every descriptor from 3
// on is closed in the child before the program starts, whether or not it was close-on-exec.
//
// Thread-safety: `ChildEnv` and `SpawnChild` read the process environment, which the agent only
// changes at start-up; a `ChildEnv` is used by one task. `HideCredentialVariables` is called once,
// first thing in the program, before any other thread reads the environment.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace mv::base {

// The variables that hold the agent's own credentials: its API key, the token of the built-in
// time-series endpoint and the archive uploader's AWS key pair, session and container tokens.
inline constexpr std::string_view kCredentialEnvNames[] = {
    "MV_API_KEY",
    "INFLUX_TOKEN",
    "AWS_ACCESS_KEY_ID",
    "AWS_ACCESS_KEY",
    "AWS_SECRET_ACCESS_KEY",
    "AWS_SECRET_KEY",
    "AWS_SESSION_TOKEN",
    "AWS_CONTAINER_AUTHORIZATION_TOKEN",
};

bool IsCredentialEnvName(std::string_view name);

// Moves the process environment to memory of its own (getenv, setenv and the agent's readers keep
// working, credentials included) and blanks the credential entries of the block the program was
// started with, which is what /proc/<pid>/environ shows. The other entries stay readable there,
// as they are in a child's own environment.
void HideCredentialVariables();

class ChildEnv {
 public:
  // Takes every variable but the credential ones from `parent`, an array of "NAME=value" ended by
  // a null pointer (the process environment when null), in the order `parent` holds them.
  explicit ChildEnv(char* const* parent = nullptr);
  ChildEnv(const ChildEnv&) = delete;
  ChildEnv& operator=(const ChildEnv&) = delete;

  // The "NAME=value" entries, ended by a null pointer, as the spawn calls take them.
  char* const* envp() const { return ptrs_.data(); }
  const std::vector<std::string>& entries() const { return entries_; }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> ptrs_;
};

// Where a started program's standard error goes.
enum class ChildStderr { kNull, kStdout };

struct SpawnRequest {
  std::string path;  // the program; looked up in PATH when `search_path` and it names no directory
  std::vector<std::string> argv;
  bool search_path = false;
  ChildStderr stderr_to = ChildStderr::kNull;
};

struct SpawnedChild {
  int pid = 0;      // also the id of its process group
  int out_fd = -1;  // the read end of its standard output, close-on-exec; the caller closes it
};

// Why a start failed: the step ("pipe" or "fork/exec") and its errno, for the callers' own texts.
struct SpawnFailure {
  std::string_view step;
  int err = 0;
};

std::expected<SpawnedChild, SpawnFailure> SpawnChild(const SpawnRequest& req, const ChildEnv& env);

// Marks a descriptor the agent made without SOCK_CLOEXEC or O_CLOEXEC (the sockets Asio opens and
// accepts) close-on-exec, so that no program started by any means inherits it. A negative `fd`
// is left alone.
void SetCloseOnExec(int fd);

}  // namespace mv::base
