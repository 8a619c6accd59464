/*
 * Starts a local program for each alert and logs how it went. `Notify` formats what it needs from
 * its arguments, counts the action in the shared tracker and hands it to a detached thread that
 * calls `PerformAction`. That picks the argument list and has `Run` spawn the program, gather its
 * standard output and reap it. Errors travel as text, the empty string meaning success. The
 * tracker's mutex guards the count that `Running` and `WaitIdle` read.
 */
#include "internal/integration/notifier/action_notifier.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/child_process.h"
#include "base/duration.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "internal/integration/notifier/web_notifier.h"
#include "pkg/log/log.h"
#include "records/text_forms.h"

namespace mv::notifier {
namespace {

// The arguments of an action may carry credentials: its log lines show the program alone.
constexpr std::string_view kMask = "[redacted]";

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

// Runs argv[0] (looked up in PATH) with argv and the agent's environment less its credentials,
// standard output into `out` (capped), standard input and error from and to /dev/null; kills the
// process group once `limit` has passed. Gives the error text.
std::string Run(const std::vector<std::string>& argv, std::chrono::nanoseconds limit,
                std::string& out) {
  const base::ChildEnv env;
  auto child =
      base::SpawnChild(base::SpawnRequest{argv[0], argv, true, base::ChildStderr::kNull}, env);
  if (!child) {
    if (child.error().step == "pipe") {
      return base::Sprintf("pipe: %s", std::strerror(child.error().err));
    }
    return base::Sprintf("fork/exec %s: %s", argv[0], std::strerror(child.error().err));
  }
  const int pid = child->pid;
  const int out_fd = child->out_fd;

  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool killed = false;
  char buf[4096];
  for (;;) {
    int wait_ms = -1;
    if (!killed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // The time left is clamped to 0..1000 ms: with 60 s left, poll still returns after a second
      // at the latest, and a deadline already passed gives 0 instead of a negative number, which
      // poll takes as waiting without limit.
      wait_ms = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left.count(), 1000)));
    }
    pollfd p{out_fd, POLLIN, 0};
    const int pr = poll(&p, 1, wait_ms);
    if (pr < 0 && errno == EINTR) continue;
    if (pr > 0) {
      const ssize_t n = read(out_fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // every writer closed its end
      // With 65000 bytes kept, `room` is 536, so a read of 4096 adds only 536; from then on `room`
      // is 0 and reading goes on without storing.
      const size_t room = kMaxActionOutput - std::min(out.size(), kMaxActionOutput);
      out.append(buf, std::min(static_cast<size_t>(n), room));
      continue;
    }
    if (!killed && std::chrono::steady_clock::now() >= deadline) {
      // The negative pid signals the whole process group, so helpers in it die too and release
      // their ends of the pipe. `killed` then prevents a second signal and lets poll wait for the
      // end of output.
      kill(-pid, SIGKILL);
      killed = true;
    }
  }
  close(out_fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Tested before the exit status, which would say only that a signal ended the program.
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
  // Any command with this prefix qualifies, "cmd.exe" too. `file` and `args` go unused in this
  // branch, and `message` is used in no other.
  if (command.size() >= 3 && command.starts_with("cmd")) {
    o.description = base::Sprintf("%s since anomaly detected on %s", command, message);
    // The Windows form: the interpreter gets its command word alone as the whole command line.
    argv = {"cmd"};
  } else {
    o.description = base::Sprintf("%s %s %s", command, file, Join(args));
    // The endpoint "/bin/sh a.sh x y" gives the three words "/bin/sh", "a.sh" and "x y": the
    // program sees the trailing words as one argument.
    argv = {command, file, Join(args)};
  }
  o.error = Run(argv, time_limit, o.output);
  if (!o.error.empty()) {
    log::Error("Performing the action %q returned the error: %q",
               records::MaskArguments(o.description, kMask), o.error);
  }
  log::Info("Performing the action %q returned the output: %q",
            records::MaskArguments(o.description, kMask), o.output);
  return o;
}

ActionNotifier::ActionNotifier(std::string command, std::string file, std::vector<std::string> args,
                               ActionOptions options)
    : command_(std::move(command)),
      file_(std::move(file)),
      args_(std::move(args)),
      options_(options) {}

types::NotifyResult ActionNotifier::Notify(const records::ObservationAttributes& attrs,
                                           const std::vector<types::NotifyObject>& objects,
                                           const std::string&) {
  const std::string key = attrs.Source + "|" + attrs.Name;
  // Formatted before the thread starts, since `attrs` and `objects` are borrowed from the caller
  // and may be gone when it runs.
  std::string message = base::Sprintf("key: %s\n%s\n", key, CaptureID(objects));
  {
    // Counted before the thread exists, so a `WaitIdle` right after `Notify` cannot find zero
    // while the action has yet to start.
    std::lock_guard lock(tracker_->mu);
    ++tracker_->running;
  }
  // The thread owns copies of all it uses, the tracker's shared pointer included, so it may
  // outlive the notifier.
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
  // Padding to three keeps the indexing below valid: "run.sh" becomes the command "run.sh", an
  // empty file and one empty argument.
  std::vector<std::string> words = base::Split(endpoint, " ");
  while (words.size() < 3) words.emplace_back();
  std::vector<std::string> args(words.begin() + 2, words.end());
  return std::make_unique<ActionNotifier>(words[0], words[1], std::move(args), options);
}

}  // namespace mv::notifier
