#include "cmd/morvantis/entry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/child_process.h"
#include "base/sprintf.h"
#include "base/task/select.h"
#include "base/task/thread.h"
#include "cmd/morvantis/flags.h"
#include "internal/agent/agent.h"
#include "internal/input/file/positions.h"
#include "internal/program/runner.h"
#include "internal/program/service_handler.h"
#include "internal/runtime/runtime.h"
#include "pkg/exp/exp.h"
#include "pkg/health/health.h"
#include "pkg/log/log.h"
#include "pkg/metrics/counter.h"
#include "pkg/profiler/profiler.h"

#ifndef MV_DEFAULT_API_ENDPOINT
#define MV_DEFAULT_API_ENDPOINT "https://api.morvantis.example"
#endif
#ifndef MV_BUILD_VERSION
#define MV_BUILD_VERSION "dev"
#endif
#ifndef MV_BUILD_TIME
#define MV_BUILD_TIME __DATE__ " " __TIME__
#endif

namespace mv::cmd {

namespace {

bool NonEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

constexpr auto kShutdownPeriod = std::chrono::seconds(10);
// How long the process waits, once the agent stopped, for outputs still delivering.
constexpr auto kLingeringStopWait = std::chrono::seconds(5);

int g_signal_pipe[2] = {-1, -1};

// Later signals fill the pipe unread, which changes nothing once the shutdown has begun.
void OnSignal(int sig) {
  const int saved = errno;
  (void)!write(g_signal_pipe[1], &sig, sizeof(sig));
  errno = saved;
}

}  // namespace

std::string DefaultAPIEndpoint() { return MV_DEFAULT_API_ENDPOINT; }

program::Metadata MetadataFromEnv(const std::string& conf_path) {
  program::Metadata md;
  md.SSLKeyLogFile = Env("SSLKEYLOGFILE");
  md.SkipConfDownload = NonEmpty("MV_SKIP_CONF_DOWNLOAD");
  md.APIEndpoint = NonEmpty("MV_API_ENDPOINT") ? Env("MV_API_ENDPOINT") : DefaultAPIEndpoint();
  md.DisableMVBackend = NonEmpty("MV_BACKEND_DISABLED");
  md.DisableConfigReload = NonEmpty("MV_DISABLE_CONF_RELOAD");
  md.ConfPath = conf_path;
  md.PositionsFile = input::file::PositionsFile();
  return md;
}

Mode DecideMode(bool interactive_flag, const std::string& service_command,
                const base::ServiceManager& manager) {
  if (interactive_flag) return Mode::kInteractive;
  if (!manager.Interactive()) return Mode::kService;
  return service_command.empty() ? Mode::kInteractive : Mode::kServiceControl;
}

int Main(int argc, char** argv) {
  // The commands the agent runs read /proc/<agent>/environ as easily as their own environment:
  // the agent's credentials leave the block shown there before anything else runs.
  base::HideCredentialVariables();
  // Threads started before main (the sanitizers', the timer service) would take a signal that is
  // only masked here; a handler that writes the number to a pipe works whichever thread gets it.
  // The pipe is close-on-exec: a command the agent runs must not be able to write into it.
  if (pipe2(g_signal_pipe, O_CLOEXEC) != 0) {
    std::perror("pipe");
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);

  std::vector<std::string> args(argv, argv + argc);
  auto parsed = ParseFlags(args);
  if (!parsed.flags) {
    std::fputs(parsed.err_output.c_str(), stderr);
    return parsed.exit_code;
  }
  const Flags& flags = *parsed.flags;
  program::Metadata md = MetadataFromEnv(flags.conf_path);
  // Self-metrics and health entries name the running instance; its context is read when used.
  metrics::SetTagSource(runtime::GetTag);
  const runtime::Services& services = *runtime::ProcessServices();
  services.health().SetIdentitySource([] {
    return health::Identity{runtime::GetOrgID(), runtime::GetConfigID(), runtime::GetTag()};
  });
  profiler::CheckAndStart(flags.pprof);
  if (services.endpoint().TryStartFromEnv("STORE_PORT")) services.PublishExpvar();

  base::ServiceManager& manager = base::SystemServiceManager();
  const Mode mode = DecideMode(flags.interactive, flags.service_command, manager);
  if (mode != Mode::kInteractive) {
    program::ServiceHandler handler(md, manager);
    handler.Handle(flags.service_command);
    return 0;
  }

  log::Info("Running agent in non-service mode");
  program::AgentRunner runner(md);
  if (auto s = runner.InitGlobals(); !s) log::Fatal("%s", s.error().String());
  log::Info("Build version %q time %q", MV_BUILD_VERSION, MV_BUILD_TIME);
  log::Info("Running on os %s arch %s built with gcc %s", "linux",
#if defined(__x86_64__)
            "amd64",
#elif defined(__aarch64__)
            "arm64",
#else
            "unknown",
#endif
            __VERSION__);

  const int code = RunInteractive(runner, g_signal_pipe[0], g_signal_pipe[1]);
  // A pusher whose stop outlived its bound may still be delivering the last report.
  if (!agent::WaitForLingeringStops(kLingeringStopWait)) {
    log::Warn("Exiting while an output is still stopping; what it had still to deliver is lost");
    // Its task still uses the instance's objects: end without running destructors under it.
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}

int RunInteractive(program::AgentRunner& runner, int signal_fd, int wake_fd) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  program::SignalChan done(1);
  base::NamedThread runner_task("agent-runner", [&runner, ctx = ctx, done, wake_fd] {
    runner.Run(ctx, done);
    const int ended = kRunnerEnded;
    (void)!write(wake_fd, &ended, sizeof(ended));
  });

  log::Info("Waiting for termination signals SIGINT or SIGTERM");
  int sig = 0;
  for (;;) {
    if (read(signal_fd, &sig, sizeof(sig)) != static_cast<ssize_t>(sizeof(sig))) continue;
    if (sig == SIGHUP) {
      // Operators send SIGHUP to have a log agent take up its edited document: it is checked at
      // once, as at the next check period, and the agent keeps running either way.
      log::Info("Received signal \"hangup\": checking the configuration for changes now");
      runner.CheckNow();
      continue;
    }
    if (sig == SIGINT || sig == SIGTERM) break;
    if (sig != kRunnerEnded) continue;  // nothing this loop sends or the handler writes
    // The runner sends on `done` before it wakes this loop; a wake without it is left over from
    // an earlier run on the same pipe.
    if (!done.TryRecv().has_value()) continue;
    // Only a signal cancels the runner's context, so the runner ended by itself: a process that
    // idled on without an agent would look alive to its supervisor.
    runner_task.join();
    log::Error("Agent runner ended without a termination signal. Exiting with status 1");
    return 1;
  }
  log::Info("Received termination signal %q",
            std::string(sig == SIGINT ? "interrupt" : "terminated"));
  cancel();
  log::Debug("Cancelled agent runner context. Shutdown period %v started",
             std::chrono::nanoseconds(kShutdownPeriod));
  std::optional<program::Signal> ended;
  base::Select wait;
  const int done_case = wait.Recv(done, &ended);
  wait.After(kShutdownPeriod);
  if (wait.Wait() != done_case) {
    log::Fatal("Agent runner did not stop within allowed shutdown period %v",
               std::chrono::nanoseconds(kShutdownPeriod));
  }
  log::Debug("Agent runner stopped gracefully. Exiting");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  runner_task.join();
  return 0;
}

}  // namespace mv::cmd
