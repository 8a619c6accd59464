// Start-up settings of the agent process.
//
// The entry fills one `Metadata` from the command line and the environment; the initialisation
// sequence of the runner completes it. The runner and the service handler each hold their own
// copy, so a value is never shared between tasks after the runner's task starts.
#pragma once

#include <chrono>
#include <string>

namespace mv::program {

enum class RunMode : int { kInteractive = 0, kService = 1, kServiceControl = 2 };

struct Metadata {
  bool DisableMVBackend = false;
  std::string ConfPath;
  bool SkipConfDownload = false;
  std::string APIEndpoint;
  std::string APIKey;
  std::string SSLKeyLogFile;
  RunMode Mode = RunMode::kInteractive;
  std::string AppPath;
  std::chrono::nanoseconds ConfCheckPeriod{0};
  bool DisableConfigReload = false;
  // The state file that keeps the file tailers' read positions across restarts; empty keeps none.
  std::string PositionsFile;

  // The document comes from the local file rather than from the backend.
  bool LocalConfig() const { return SkipConfDownload || DisableMVBackend; }
};

}  // namespace mv::program
