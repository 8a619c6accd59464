// Starting the local commands the agent runs (the exec input, the command notifier).
//
// `ChildEnv` is the environment such a command gets: not the agent's own, which holds the keys
// and tokens of its outputs, but a minimal one made of the variables a command needs to behave as
// it would in a shell (PATH, HOME, LANG, every LC_* and TZ) and the names its caller adds. A name
// that is unset in the agent stays unset in the command.
//
// `SpawnChild` starts a program in a process group of its own (so that a time limit or a stop
// reaches its children too), with standard input from /dev/null and standard output on a new pipe
// whose read end the caller owns.
//
// Thread-safety: both read the process environment, which the agent only changes at start-up; a
// `ChildEnv` is used by one task.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mv::base {

// The variables every command keeps from the agent's environment, and the prefix of the locale
// categories it keeps.
inline constexpr std::string_view kChildEnvNames[] = {"PATH", "HOME", "LANG", "TZ"};
inline constexpr std::string_view kChildEnvLocalePrefix = "LC_";

class ChildEnv {
 public:
  // Takes the kept variables and `extra_names` from `parent`, an array of "NAME=value" ended by a
  // null pointer (the process environment when null), in the order `parent` holds them.
  explicit ChildEnv(std::span<const std::string> extra_names = {}, char* const* parent = nullptr);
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

}  // namespace mv::base
