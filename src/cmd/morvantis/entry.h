// The agent process's start-up: flags, environment, mode decision, and the interactive run that
// ends on SIGINT or SIGTERM.
#pragma once

#include <string>
#include <vector>

#include "base/winsvc/service.h"
#include "internal/program/metadata.h"

namespace mv::cmd {

// The start-up settings from the environment and the `-c` value.
program::Metadata MetadataFromEnv(const std::string& conf_path);

// The default base URL of the backend API.
std::string DefaultAPIEndpoint();

enum class Mode { kInteractive, kService, kServiceControl };
Mode DecideMode(bool interactive_flag, const std::string& service_command,
                const base::ServiceManager& manager);

// The whole program; returns the exit code.
int Main(int argc, char** argv);

}  // namespace mv::cmd
