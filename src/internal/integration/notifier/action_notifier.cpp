#include "internal/integration/notifier/action_notifier.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/duration.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "internal/integration/notifier/web_notifier.h"
#include "pkg/log/log.h"

extern char** environ;

namespace mv::integration {
namespace {

std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  return out;
}

std::string StatusText(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status) == 0 ? "" : base::Sprintf("exit status %d", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return base::Sprintf("signal: %s", strsignal(WTERMSIG(status)));
  return "unknown process state";
}

// Runs argv[0] with argv, standard output into `out` (capped), standard input and error from and
// to /dev/null; kills the process group once `limit` has passed. Gives the error text.
std::string Run(const std::vector<std::string>& argv, std::chrono::nanoseconds limit,
                std::string& out) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return base::Sprintf("pipe: %s", std::strerror(errno));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so that the time limit reaches the program's children too.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return base::Sprintf("fork/exec %s: %s", argv[0], std::strerror(rc));
  }

  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool killed = false;
  char buf[4096];
  for (;;) {
    int wait_ms = -1;
    if (!killed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      wait_ms = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left.count(), 1000)));
    }
    pollfd p{fds[0], POLLIN, 0};
    const int pr = poll(&p, 1, wait_ms);
    if (pr < 0 && errno == EINTR) continue;
    if (pr > 0) {
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // every writer closed its end
      const size_t room = kMaxActionOutput - std::min(out.size(), kMaxActionOutput);
      out.append(buf, std::min(static_cast<size_t>(n), room));
      continue;
    }
    if (!killed && std::chrono::steady_clock::now() >= deadline) {
      kill(-pid, SIGKILL);
      killed = true;
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (killed) {
    return base::Sprintf("the action did not end within %s and was killed",
                         base::FormatDuration(limit));
  }
  return StatusText(status);
}

}  // namespace

ActionOutcome PerformAction(const std::string& command, const std::string& file,
                            const std::vector<std::string>& args, const std::string& message,
                            std::chrono::nanoseconds time_limit) {
  ActionOutcome o;
  std::vector<std::string> argv;
  if (command.size() >= 3 && command.starts_with("cmd")) {
    o.description = base::Sprintf("%s since anomaly detected on %s", command, message);
    // The Windows form: the interpreter gets its command word alone as the whole command line.
    argv = {"cmd"};
  } else {
    o.description = base::Sprintf("%s %s %s", command, file, Join(args));
    argv = {command, file, Join(args)};
  }
  o.error = Run(argv, time_limit, o.output);
  if (!o.error.empty()) {
    log::Error("Performing the action %q returned the error: %q", o.description, o.error);
  }
  log::Info("Performing the action %q returned the output: %q", o.description, o.output);
  return o;
}

ActionNotifier::ActionNotifier(std::string command, std::string file, std::vector<std::string> args,
                               ActionOptions options)
    : command_(std::move(command)),
      file_(std::move(file)),
      args_(std::move(args)),
      options_(options) {}

types::NotifyResult ActionNotifier::Notify(const types::ObservationAttributes& attrs,
                                           const std::vector<types::NotifyObject>& objects,
                                           const std::string&) {
  const std::string key = attrs.Source + "|" + attrs.Name;
  std::string message = base::Sprintf("key: %s\n%s\n", key, CaptureID(objects));
  {
    std::lock_guard lock(tracker_->mu);
    ++tracker_->running;
  }
  std::thread([tracker = tracker_, command = command_, file = file_, args = args_,
               limit = options_.time_limit, message = std::move(message)] {
    PerformAction(command, file, args, message, limit);
    std::lock_guard lock(tracker->mu);
    --tracker->running;
    tracker->cv.notify_all();
  }).detach();
  return {base::Ok(), false};
}

size_t ActionNotifier::Running() const {
  std::lock_guard lock(tracker_->mu);
  return tracker_->running;
}

bool ActionNotifier::WaitIdle(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(tracker_->mu);
  return tracker_->cv.wait_for(lock, timeout, [&] { return tracker_->running == 0; });
}

std::unique_ptr<ActionNotifier> NewActionNotifierFromEndpoint(const std::string& endpoint,
                                                              ActionOptions options) {
  std::vector<std::string> words = base::Split(endpoint, " ");
  while (words.size() < 3) words.emplace_back();
  std::vector<std::string> args(words.begin() + 2, words.end());
  return std::make_unique<ActionNotifier>(words[0], words[1], std::move(args), options);
}

}  // namespace mv::integration
