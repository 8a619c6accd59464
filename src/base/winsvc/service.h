// The Windows service manager behind a small interface.
//
// The service handler makes a `Service` from the identity and a `ServiceProgram`, then either
// runs it under the service manager or carries out a control action. `SystemServiceManager()` is
// what the program uses: on a system without a Windows service manager it is `NoServiceManager`,
// which refuses every service. `StandInServiceManager` plays the real manager's part for tests: it
// records the control actions and the service's state, and drives the program's Start and Stop
// from requests a test makes, with the exit codes the real manager reports.
//
// Thread-safety: the stand-in may be called from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace mv::base {

struct ServiceConfig {
  std::string Name;
  std::string DisplayName;
  std::string Description;
};

class Service;

// What the service manager calls: Start when the service starts, Stop on a stop or shut-down
// request.
class ServiceProgram {
 public:
  virtual ~ServiceProgram() = default;
  virtual Status Start(Service& s) = 0;
  virtual Status Stop(Service& s) = 0;
};

class Service {
 public:
  virtual ~Service() = default;
  // Runs until the service is stopped; an error of Start or Stop is returned.
  virtual Status Run() = 0;
  // One of "start", "stop", "restart", "install", "uninstall"; anything else fails with
  // "Unknown action %s". A failure reads "Failed to %s %v: %v" (action, display name, cause).
  virtual Status Control(std::string_view action) = 0;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual Result<std::unique_ptr<Service>> NewService(ServiceProgram& program,
                                                      ServiceConfig config) = 0;
  // False when the process was started by the service manager.
  virtual bool Interactive() const = 0;
};

// The service manager of a system that has none (every system but Windows): the process always
// runs interactively, and a service object cannot be made, so that a service command is refused
// with `kNoServiceManager` instead of pretending to install, start or stop anything.
class NoServiceManager : public ServiceManager {
 public:
  static constexpr std::string_view kNoServiceManager =
      "this system has no service manager; service commands need Windows, run the agent in the "
      "foreground (without -s) and let the system's own supervisor restart it";
  Result<std::unique_ptr<Service>> NewService(ServiceProgram& program,
                                              ServiceConfig config) override;
  bool Interactive() const override { return true; }
};

// The service manager of the system the process runs on. Never destroyed.
ServiceManager& SystemServiceManager();

enum class ServiceState { kStopped, kStartPending, kRunning, kStopPending };

class StandInServiceManager : public ServiceManager {
 public:
  Result<std::unique_ptr<Service>> NewService(ServiceProgram& program,
                                              ServiceConfig config) override;
  bool Interactive() const override;

  void SetInteractive(bool interactive);
  // The next `n` control actions fail with `cause`.
  void FailNextControls(int n, std::string cause);
  // Refuses NewService with `cause`.
  void FailNewService(std::string cause);

  // Asks a running service to stop, as the service manager does on a stop or a shut-down.
  void RequestStop();
  void RequestShutdown();

  // Every control action carried out, in order.
  std::vector<std::string> Actions() const;
  bool Installed() const;
  ServiceState State() const;
  // The service-specific exit code of the last run (0 clean, 1 Start failed, 2 Stop failed).
  int ExitCode() const;
  // Blocks until the state is `state`.
  void WaitForState(ServiceState state) const;

 private:
  friend class StandInService;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool interactive_ = true;
  int fail_controls_ = 0;
  std::string fail_cause_;
  std::string fail_new_;
  std::vector<std::string> actions_;
  bool installed_ = false;
  ServiceState state_ = ServiceState::kStopped;
  bool stop_requested_ = false;
  int exit_code_ = 0;
};

}  // namespace mv::base
