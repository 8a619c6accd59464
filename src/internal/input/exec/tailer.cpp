/*
 * Runs the source's command on a fixed period and feeds its output to the ingester, using two
 * threads joined by the `data_` channel. The runner starts the program, collects the run's whole
 * output and sends it as one string; the forwarder cuts that string into records and ingests them.
 * While a run lasts, the runner sleeps in `poll`, and a stop or a timer reaches it by setting an
 * atomic flag and then writing to the wake pipe, in that order. Stopping ends the runner through
 * `EndProducer` and the forwarder through `EndTasks`.
 */
#include "internal/input/exec/tailer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/child_process.h"
#include "base/sprintf.h"
#include "base/task/every_tick.h"
#include "base/task/select.h"
#include "internal/ilog/message.h"
#include "pkg/line/get_separator.h"
#include "pkg/log/log.h"
#include "records/text_forms.h"

namespace mv::input::exec {

namespace {

// How often a run's wait re-checks for a stop when the tailer has no wake pipe.
constexpr int kFallbackPollMs = 100;
// The most of a failed run's output that its error line shows.
constexpr size_t kMaxLoggedOutput = 64 * 1024;

// The exec settings of a source (zero ones for a source of another kind).
const records::ExecSettings& Exec(const records::SourceDef& def) {
  return def.SettingsOf<records::ExecSettings>();
}

// A command's arguments and a script may carry credentials: log lines show the program alone.
std::string ShownCommand(const records::SourceDef& def) {
  return records::MaskArguments(Exec(def).Command, "[redacted]");
}
std::string ShownScript(const records::SourceDef& def) {
  // An unset script stays empty, so the log line still tells whether one was configured.
  return Exec(def).Script.empty() ? std::string() : std::string("[redacted]");
}

// A run's output as it is read: a line that reaches `max_record` bytes is ended there by a "\n"
// of its own (so the framer never makes a longer record of it), and nothing is kept past
// `max_output` bytes.
class RunOutput {
 public:
  RunOutput(std::string& text, size_t max_record, size_t max_output)
      : text_(text), max_record_(max_record), max_output_(max_output) {}

  // May be called with pieces that split a line anywhere, as `line_len_` carries over between
  // calls. With `max_record` 4, "abcdef\n" is kept as "abcd\nef\n".
  void Append(std::string_view data) {
    while (!data.empty()) {
      // Checked only while data remains, so output that exactly fills the bound is not marked
      // truncated; one byte more is.
      if (text_.size() >= max_output_) {
        truncated_ = true;
        return;
      }
      const void* nl = std::memchr(data.data(), '\n', data.size());
      const size_t before_nl = nl != nullptr
                                   ? static_cast<size_t>(static_cast<const char*>(nl) - data.data())
                                   : data.size();
      // The cut waits until the line has another byte. A line of exactly `max_record` bytes
      // therefore gets just its own newline, even when that newline comes with the next piece, and
      // no empty line appears after it.
      if (line_len_ == max_record_ && before_nl > 0) {
        text_.push_back('\n');
        line_len_ = 0;
        continue;
      }
      // The check above leaves room in `text_`, so `take` is zero only when a newline comes next;
      // that newline is then consumed below and the loop always advances.
      const size_t take =
          std::min({before_nl, max_record_ - line_len_, max_output_ - text_.size()});
      text_.append(data.data(), take);
      line_len_ += take;
      data.remove_prefix(take);
      // When the line's text uses up the last of the bound, its newline stays in `data` and the
      // next pass records the truncation.
      if (take == before_nl && nl != nullptr && text_.size() < max_output_) {
        text_.push_back('\n');
        line_len_ = 0;
        data.remove_prefix(1);
      }
    }
  }
  bool truncated() const { return truncated_; }

 private:
  // The caller's string, filled in place; it must outlive this object.
  std::string& text_;
  const size_t max_record_;
  const size_t max_output_;
  size_t line_len_ = 0;  // of the unfinished last line of `text_`
  bool truncated_ = false;
};

// The system's error texts start in lower case ("no such file or directory").
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  // Directories usually pass the execute check too, hence the test for a regular file.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return access(path.c_str(), X_OK) == 0;
}

// The program to start for `name`: itself when it names a directory, else the first executable
// file of that name in the directories of PATH (an empty entry is the working directory).
base::Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  if (!name.empty() && env != nullptr) {
    std::string_view dirs = env;
    while (true) {
      // "/usr/bin::/bin" tries "/usr/bin", "." and "/bin" in turn. Without a further colon,
      // `substr` takes the whole rest and the loop ends after that entry.
      const size_t colon = dirs.find(':');
      std::string dir(dirs.substr(0, colon));
      if (dir.empty()) dir = ".";
      std::string candidate = dir + "/" + name;
      if (IsExecutableFile(candidate)) return candidate;
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
  }
  return base::Fail(base::Sprintf("exec: %q: executable file not found in $PATH", name));
}

// Turns a `waitpid` status into error text: exit code 3 gives "exit status 3", a SIGKILL gives
// "signal: killed".
std::string StatusText(int status) {
  if (WIFEXITED(status)) return base::Sprintf("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string s = strsignal(WTERMSIG(status));
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return "signal: " + s;
  }
  return "unknown process state";
}

}  // namespace

std::vector<std::string> CommandWords(const std::string& command, const std::string& script) {
  std::vector<std::string> words;
  size_t start = 0;
  while (true) {
    const size_t blank = command.find(' ', start);
    // On the last word `blank` is npos, and `substr` clamps the huge length to the rest of the
    // string. "ls  -l" gives "ls", "" and "-l"; an empty command gives one empty word, so the
    // result always has a first element.
    words.emplace_back(command.substr(start, blank - start));
    if (blank == std::string::npos) break;
    start = blank + 1;
  }
  if (!script.empty()) words.push_back(script);
  return words;
}

// The base takes its name and ingester before `def` and `ing` are moved from, and `src_name_`
// reads the member `def_`, which is declared ahead of it. A clock passed in the options is held by
// reference and must outlive the tailer. A negative grace falls back to the default, while zero is
// kept and makes SIGKILL due at once.
Tailer::Tailer(records::SourceDef def, std::shared_ptr<types::Ingester> ing, TailerOptions options)
    : TailerBase({base::Sprintf("%s|%s", def.Name(), "tailer"), ing, IngesterStop::kAfterTasks}),
      ing_(std::move(ing)),
      def_(std::move(def)),
      src_name_(def_.Name()),
      error_count_(metrics::BuildCounter({"error", "count"}).Build()),
      last_ten_min_error_count_(
          metrics::BuildCounter({"error", "count"}).WithRate(metrics::kTenMinutes).Build()),
      line_separator_(line::GetSeparator(def_.LinePattern, false, false)),
      clock_(options.clock != nullptr ? *options.clock : base::RealClock()),
      kill_grace_(options.kill_grace.count() >= 0 ? options.kill_grace : kKillGrace),
      time_limit_(options.time_limit.count() > 0 ? options.time_limit
                                                 : std::chrono::nanoseconds::zero()),
      max_record_(options.max_record > 0 ? options.max_record : kMaxRecordSize),
      max_output_(options.max_output > 0 ? options.max_output : kMaxRunOutput) {
  // Non-blocking on both ends: a write to a full pipe must not hold up a stop or a timer, and
  // `drainWake` relies on a read of the empty pipe failing instead of waiting.
  if (pipe2(wake_fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    log::Warn("script %q: no wake pipe (%s), a stop is noticed within %d ms", src_name_,
              ErrnoText(errno), kFallbackPollMs);
    wake_fds_[0] = wake_fds_[1] = -1;
  }
}

// Stopping belongs here and not in the base destructor, where the overrides of this class could no
// longer be reached and its members would be gone. The pipe is closed afterwards because a run in
// progress polls it.
Tailer::~Tailer() {
  (void)Stop();
  for (int fd : wake_fds_) {
    if (fd >= 0) close(fd);
  }
}

base::Status Tailer::StartTasks() {
  runner_ = base::NamedThread("exec-run", [this] { run(); });
  forwarder_ = base::NamedThread("exec-forward", [this] { forward(); });
  log::Info("tailer started for script %q", src_name_);
  return base::Ok();
}

void Tailer::EndProducer() {
  // The flag must be set before the wake: a run woken earlier would find nothing to do, drain the
  // byte and go back to sleep. The value on `stop_run_` is for the tick loop or a blocked send,
  // neither of which is active during a run.
  stopping_.store(true);
  wake();
  (void)stop_run_.Send(true);
  runner_.join();
}

void Tailer::EndTasks() {
  (void)stop_forward_.Send(true);
  forwarder_.join();
}

void Tailer::Stopped() { log::Info("Script tailer %q stopped.", src_name_); }

std::shared_ptr<health::Health> Tailer::Health() const {
  auto h = HealthView();
  h->Metrics[error_count_->Label()] = error_count_->Get();
  h->Metrics[last_ten_min_error_count_->Label()] = last_ten_min_error_count_->Get();
  // A run ended at the time limit is counted here and in both error counters; a truncated one
  // raises only the output limit count unless it also fails.
  h->Metrics["time_limit_count"] = static_cast<double>(time_limits_hit_.load());
  h->Metrics["output_limit_count"] = static_cast<double>(output_limits_hit_.load());
  return h;
}

void Tailer::wake() const {
  if (wake_fds_[1] < 0) return;
  const char b = 1;
  // A full pipe already wakes the reader.
  (void)!write(wake_fds_[1], &b, 1);
}

void Tailer::drainWake() const {
  if (wake_fds_[0] < 0) return;
  char buf[64];
  // Empties the pipe, so several wakes count as one. A byte left behind would make every later
  // `poll` return at once.
  while (read(wake_fds_[0], buf, sizeof buf) > 0) {
  }
}

void Tailer::run() {
  base::EveryTick(Exec(def_).Interval, clock_, stop_run_, [&] {
    std::optional<bool> stop;
    if (stopping_.load()) return true;  // Stop's signal follows
    Outcome o = executeCommand();
    runs_done_.fetch_add(1);
    // Interrupted and timed-out runs usually carry an error as well, from the signal that ended
    // them. They are handled before `err` so that a stop is not counted as a failure and a timeout
    // is not counted twice.
    if (o.interrupted) {
      log::Debug("script %q was ended by the tailer's stop; its output is dropped", src_name_);
      return true;
    }
    // No return here: what was kept of a truncated run still goes on to the forwarder if the run
    // succeeded.
    if (o.truncated) {
      output_limits_hit_.fetch_add(1);
      log::Warn(
          "script [name=%q,command=%q,script=%q] wrote more than %d bytes in one run: the "
          "rest of its output was dropped",
          Exec(def_).Name, ShownCommand(def_), ShownScript(def_), max_output_);
    }
    if (o.timed_out) {
      time_limits_hit_.fetch_add(1);
      error_count_->Add(1);
      last_ten_min_error_count_->Add(1);
      log::Warn(
          "script [name=%q,command=%q,script=%q] did not end within %v: its process group "
          "was ended and its output dropped",
          Exec(def_).Name, ShownCommand(def_), ShownScript(def_), time_limit_);
      return true;
    }
    if (o.err) {
      error_count_->Add(1);
      last_ten_min_error_count_->Add(1);
      const std::string_view shown = std::string_view(o.output).substr(0, kMaxLoggedOutput);
      log::Error("script [name=%q,command=%q,script=%q] execution failure stderr: %s err: %v",
                 Exec(def_).Name, ShownCommand(def_), ShownScript(def_), shown, *o.err);
      return true;
    }
    if (o.output.empty()) return true;
    // Waits for room in the queue or for the stop, whichever comes first; waiting for room alone
    // could block `EndProducer` when the queue is full.
    base::Select put;
    put.Send(data_, &o.output);
    const int k_put_stop = put.Recv(stop_run_, &stop);
    // The stop value has been taken here and will not come again, so the tick loop has to be ended
    // by the return value.
    if (put.Wait() == k_put_stop) return false;
    return true;
  });
}

void Tailer::forward() {
  std::optional<std::string> out;
  std::optional<bool> stop;
  base::Select sel;
  sel.Recv(data_, &out);
  const int k_stop = sel.Recv(stop_forward_, &stop);
  while (true) {
    if (sel.Wait() == k_stop) return;
    if (!out) continue;
    std::vector<std::string> records = line_separator_->Process(*out);
    // Frees the raw output, which can be megabytes, before the records are ingested.
    out.reset();
    for (std::string& rec : records) {
      if (rec.empty()) continue;
      ilog::Message msg;
      msg.ID = src_name_;
      msg.Data = ilog::MakeBytes(std::move(rec));
      ing_->Ingest(std::move(msg));
    }
    // Counted after the last `Ingest` call, so a caller that sees the new count knows the records
    // were handed over.
    outputs_forwarded_.fetch_add(1);
  }
}

Tailer::Outcome Tailer::executeCommand() {
  Outcome o;
  std::vector<std::string> words = CommandWords(Exec(def_).Command, Exec(def_).Script);
  auto path = LookPath(words[0]);
  if (!path) {
    o.err = path.error();
    return o;
  }
  const base::ChildEnv env;
  // The program is started from the path found, while its first argument stays the word written in
  // the command.
  auto child = base::SpawnChild(
      base::SpawnRequest{*path, std::move(words), false, base::ChildStderr::kStdout}, env);
  if (!child) {
    o.err =
        base::Error(child.error().step == "pipe"
                        ? base::Sprintf("pipe: %s", ErrnoText(child.error().err))
                        : base::Sprintf("fork/exec %s: %s", *path, ErrnoText(child.error().err)));
    return o;
  }
  running_pid_.store(child->pid);
  o = collect(child->pid, child->out_fd);
  running_pid_.store(0);
  return o;
}

// Reads until the pipe ends, the grace runs out or `poll` fails, then cancels the timers, reaps
// the child and settles the outcome. `pid` must lead its own process group, since signals go to
// `-pid`.
Tailer::Outcome Tailer::collect(int pid, int out_fd) {
  Outcome o;
  RunOutput output(o.output, max_record_, max_output_);
  bool termed = false;
  base::TimerId grace_timer = 0;
  // Both flags may be left over from the previous run. They are cleared before the limit timer is
  // armed, or its signal could be erased.
  kill_due_.store(false);
  over_time_.store(false);
  // Without a time limit a run lasts as long as its program does; the next one follows at once.
  const base::TimerId limit_timer = time_limit_.count() > 0
                                        ? clock_.AfterFunc(clock_.SteadyNow() + time_limit_,
                                                           [this] {
                                                             over_time_.store(true);
                                                             wake();
                                                           })
                                        : 0;
  char buf[8192];
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
  const nfds_t nfds = wake_fds_[0] >= 0 ? 2 : 1;
  // With the wake pipe the wait can be endless, as every flag change also writes a byte; without
  // it the flags are polled.
  const int timeout = wake_fds_[0] >= 0 ? -1 : kFallbackPollMs;
  while (true) {
    if (!termed && (stopping_.load() || over_time_.load())) {
      // A stop that comes with the time limit wins: the run is interrupted, not failed.
      o.timed_out = !stopping_.load();
      // The negative id addresses the whole group, so processes started by the program get the
      // signal too.
      kill(-pid, SIGTERM);
      termed = true;
      grace_timer = clock_.AfterFunc(clock_.SteadyNow() + kill_grace_, [this] {
        kill_due_.store(true);
        wake();
      });
    }
    if (kill_due_.load()) {
      // Whatever still holds the pipe open is gone with the group; nothing more is read.
      kill(-pid, SIGKILL);
      break;
    }
    fds[0].revents = fds[1].revents = 0;
    const int pr = ::poll(fds, nfds, timeout);
    if (pr < 0) {
      if (errno == EINTR) continue;
      o.err = base::Error(base::Sprintf("poll: %s", ErrnoText(errno)));
      kill(-pid, SIGKILL);
      break;
    }
    if (nfds == 2 && fds[1].revents != 0) drainWake();
    // Any event leads to a read: once all writers have closed, `poll` may report a hang-up without
    // readable data, and the read then returns 0.
    if (fds[0].revents != 0) {
      const ssize_t n = read(out_fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;  // every writer closed its end
      // After SIGTERM the output is still read but thrown away, so a program that writes while
      // shutting down does not block on a full pipe and waste its grace.
      if (!termed) output.Append(std::string_view(buf, static_cast<size_t>(n)));
    }
  }
  if (limit_timer != 0) clock_.StopTimer(limit_timer);
  if (grace_timer != 0) clock_.StopTimer(grace_timer);
  close(out_fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A run the stop or the time limit ended gives nothing: its output is cut short and its status
  // is the signal's.
  o.interrupted = termed && !o.timed_out;
  o.truncated = output.truncated();
  if (termed) o.output.clear();
  // An earlier `poll` error is kept, as the status would only show the SIGKILL that followed it.
  if (!o.err && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    o.err = base::Error(StatusText(status));
  }
  return o;
}

base::Result<std::unique_ptr<Tailer>> NewTailer(records::SourceDef def,
                                                std::shared_ptr<types::Ingester> ing,
                                                TailerOptions options) {
  // Settings of a source of another kind are zero, so such a source is refused here too.
  if (Exec(def).Interval.count() <= 0) {
    return base::Fail(base::Sprintf("invalid interval %v for script %q: it must be positive",
                                    Exec(def).Interval, Exec(def).Name));
  }
  return std::make_unique<Tailer>(std::move(def), std::move(ing), options);
}

}  // namespace mv::input::exec
