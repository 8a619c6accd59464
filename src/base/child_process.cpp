#include "base/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace mv::base {

void SetCloseOnExec(int fd) {
  if (fd < 0) return;
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

bool IsCredentialEnvName(std::string_view name) {
  return std::find(std::begin(kCredentialEnvNames), std::end(kCredentialEnvNames), name) !=
         std::end(kCredentialEnvNames);
}

void HideCredentialVariables() {
  char** original = environ;
  if (original == nullptr) return;
  size_t n = 0;
  while (original[n] != nullptr) ++n;
  // Never freed: getenv hands out pointers into these for the life of the process.
  char** copy = new char*[n + 1];
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    if (char* entry = strdup(original[i]); entry != nullptr) copy[kept++] = entry;
  }
  copy[kept] = nullptr;
  environ = copy;
  for (size_t i = 0; i < n; ++i) {
    const std::string_view entry = original[i];
    const size_t eq = entry.find('=');
    if (eq != std::string_view::npos && IsCredentialEnvName(entry.substr(0, eq))) {
      std::memset(original[i], 0, entry.size());
    }
  }
}

ChildEnv::ChildEnv(char* const* parent) {
  if (parent == nullptr) parent = environ;
  for (char* const* e = parent; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry = *e;
    const size_t eq = entry.find('=');
    // An entry without "=" or without a name is no variable a command could read.
    if (eq == std::string_view::npos || eq == 0) continue;
    if (!IsCredentialEnvName(entry.substr(0, eq))) entries_.emplace_back(entry);
  }
  ptrs_.reserve(entries_.size() + 1);
  for (std::string& entry : entries_) ptrs_.push_back(entry.data());
  ptrs_.push_back(nullptr);
}

std::expected<SpawnedChild, SpawnFailure> SpawnChild(const SpawnRequest& req, const ChildEnv& env) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(SpawnFailure{"pipe", errno});
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  if (req.stderr_to == ChildStderr::kStdout) {
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // Descriptors another thread makes without close-on-exec, or that reached the agent from its
  // own parent, stay out of the program as well.
  posix_spawn_file_actions_addclosefrom_np(&fa, STDERR_FILENO + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so that signals to the group reach the program's children too.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> argv;
  argv.reserve(req.argv.size() + 1);
  for (const std::string& a : req.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp searches the agent's PATH, which the child keeps.
  const int rc = req.search_path
                     ? posix_spawnp(&pid, req.path.c_str(), &fa, &attr, argv.data(), env.envp())
                     : posix_spawn(&pid, req.path.c_str(), &fa, &attr, argv.data(), env.envp());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return std::unexpected(SpawnFailure{"fork/exec", rc});
  }
  return SpawnedChild{pid, fds[0]};
}

}  // namespace mv::base
