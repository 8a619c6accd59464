// The agent's host name: the name used in every source id, health entry,
// alert and heartbeat. Fixed the first time it is read and never changed
// afterwards; safe to read from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace mv::host {

// The process-wide host name: "MV_HOST_OVERRIDE" when set and not empty,
// else the machine's host name, else "unknown".
const std::string& HostName();

// The rule behind `HostName`, with its inputs supplied by the caller: the
// override (absent when the variable is unset) and a reader of the machine's
// name that returns none when the name cannot be read.
std::string ResolveHostName(const std::optional<std::string>& override_value,
                            const std::function<std::optional<std::string>()>& machine_name);

// The operating system's host name, or none when it cannot be read.
std::optional<std::string> MachineHostName();

}  // namespace mv::host
