// The command line of the agent: four single-dash flags, each value as the next argument or
// after "=". Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace mv::cmd {

struct Flags {
  bool interactive = false;              // -i
  std::string service_command;           // -s
  bool pprof = false;                    // -p
  std::string conf_path = "config.yml";  // -c
};

struct ParsedFlags {
  std::optional<Flags> flags;  // absent when the process must end
  int exit_code = 0;           // 0 after a help request, 2 after a bad flag
  std::string err_output;      // what goes to the standard error stream
};

ParsedFlags ParseFlags(const std::vector<std::string>& args);

// The list of flags with their help texts and defaults.
std::string Usage(const std::string& program);

}  // namespace mv::cmd
