// The handler that runs the agent as the "morvantis" service, or carries out one `-s` control
// command.
//
// As a service, the manager calls `Start`, which prepares a runner and starts it on a task of its
// own, and `Stop`, which cancels the runner and waits for it at most `kServiceStopTimeout`, longer
// than the runner allows its instance to stop, so that a slow but sound stop is never cut short
// and the runner's own time-out is the one that speaks. The handler is used from
// the entry's thread and the service manager's; `Start` and `Stop` are never called at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/task/clock.h"
#include "base/task/thread.h"
#include "base/windows/registry.h"
#include "base/winsvc/service.h"
#include "internal/program/runner.h"

namespace mv::program {

// The runner's limit for its instance plus time for the poller and the backend link to end.
inline constexpr std::chrono::nanoseconds kServiceStopTimeout =
    kExitStopTimeout + std::chrono::seconds(5);
static_assert(kServiceStopTimeout > kExitStopTimeout);

// The control commands, in the order they are listed to the user.
const std::vector<std::string>& ValidServiceCommands();

class ServiceHandler : public base::ServiceProgram {
 public:
  ServiceHandler(Metadata md, base::ServiceManager& manager);
  ~ServiceHandler() override;

  // Runs the service (empty `command`) or carries out the control command.
  void Handle(const std::string& command);

  base::Status Start(base::Service& s) override;
  base::Status Stop(base::Service& s) override;

  // Seams, set before `Handle`.
  void SetFatal(FatalFn fn) { fatal_ = std::move(fn); }
  void SetRegistry(base::Registry& registry) { registry_ = &registry; }
  void SetClock(base::Clock& clock) { clock_ = &clock; }
  // Called on each runner after its initialisation, before it runs.
  void SetRunnerSetup(std::function<void(AgentRunner&)> fn) { setup_ = std::move(fn); }

  const Metadata& md() const { return md_; }

 private:
  base::Status InitService();
  base::Status ControlService(const std::string& command);
  base::Status RunService();

  std::unique_ptr<base::Service> svc_;
  Metadata md_;
  std::unique_ptr<AgentRunner> ar_;
  base::CancelFunc cancel_;
  std::optional<SignalChan> stopped_;
  base::NamedThread runner_task_;

  base::ServiceManager& manager_;
  FatalFn fatal_;
  base::Registry* registry_ = nullptr;
  base::Clock* clock_;
  std::function<void(AgentRunner&)> setup_;
};

}  // namespace mv::program
