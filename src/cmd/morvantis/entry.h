// The agent process's start-up: flags, environment, mode decision, and the interactive run that
// ends on SIGINT or SIGTERM and checks the configuration at once on SIGHUP.
#pragma once

#include <string>
#include <vector>

#include "base/winsvc/service.h"
#include "internal/program/metadata.h"
#include "internal/program/runner.h"

namespace mv::cmd {

// The start-up settings from the environment and the `-c` value.
program::Metadata MetadataFromEnv(const std::string& conf_path);

// The default base URL of the backend API.
std::string DefaultAPIEndpoint();

enum class Mode { kInteractive, kService, kServiceControl };
Mode DecideMode(bool interactive_flag, const std::string& service_command,
                const base::ServiceManager& manager);

// The interactive run once the runner is initialised: starts `Run` on a task of its own and waits
// for a termination signal, read as an int from `signal_fd`; a SIGHUP read there has the runner
// check its document at once (`AgentRunner::CheckNow`) and the wait goes on. `wake_fd` is the write
// end of that pipe; the runner's task writes `kRunnerEnded` there when `Run` returns. Returns the
// exit code: 0 after a signal and a graceful stop, 1 when the runner ended on its own (the agent
// instance stopped unexpectedly), so that a supervisor restarts the process instead of leaving it
// idle.
inline constexpr int kRunnerEnded = 0;
int RunInteractive(program::AgentRunner& runner, int signal_fd, int wake_fd);

// The whole program; returns the exit code.
int Main(int argc, char** argv);

}  // namespace mv::cmd
