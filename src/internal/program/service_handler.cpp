/*
 * Runs the agent as a system service or passes one control command to the service manager. Handle
 * first creates the service object with this handler attached, then either issues the command or
 * enters the service's run loop. Start builds an AgentRunner and puts it on its own task; Stop
 * cancels that runner's context and waits a bounded time for its signal. The two share ar_,
 * cancel_ and stopped_, which stay unset until a start has succeeded.
 */
#include "internal/program/service_handler.h"

#include <filesystem>
#include <thread>

#include "base/sprintf.h"
#include "base/task/select.h"
#include "config/registry_values.h"
#include "pkg/log/log.h"

namespace mv::program {

const std::vector<std::string>& ValidServiceCommands() {
  static const std::vector<std::string> commands = {"start", "stop", "restart", "install",
                                                    "uninstall"};
  return commands;
}

ServiceHandler::ServiceHandler(Metadata md, base::ServiceManager& manager)
    : md_(std::move(md)),
      manager_(manager),
      fatal_([](const std::string& msg) { log::Fatal("%s", msg); }),
      clock_(&base::RealClock()) {}

// The context is cancelled before the join, which would otherwise wait for a runner that was never
// told to end. The task holds a plain pointer to the runner, so it must finish before ar_ is
// destroyed.
ServiceHandler::~ServiceHandler() {
  if (cancel_) cancel_();
  if (runner_task_.joinable()) runner_task_.join();
}

void ServiceHandler::Handle(const std::string& command) {
  if (auto s = InitService(); !s) {
    fatal_(base::Sprintf("Failed to initialize agent service: %v", s.error()));
    // The return matters when fatal_ is a function that comes back: svc_ is not set at this point,
    // and the code below uses it.
    return;
  }
  if (!command.empty()) {
    log::Info("Running agent in service control command mode");
    auto s = ControlService(command);
    if (!s) {
      log::Info("Failed to control service, will try again: %v", s.error());
      // A failed command gets exactly one more attempt, and only the second failure is fatal.
      s = ControlService(command);
      if (!s) fatal_(base::Sprintf("Failed to control service: %v", s.error()));
    }
    return;
  }
  if (auto s = RunService(); !s) fatal_(base::Sprintf("Unable to run service: %v", s.error()));
}

base::Status ServiceHandler::InitService() {
  auto svc = manager_.NewService(
      *this, base::ServiceConfig{"morvantis", "Morvantis Agent", "Morvantis Agent"});
  if (!svc) return std::unexpected(svc.error());
  svc_ = std::move(*svc);
  return base::Ok();
}

base::Status ServiceHandler::ControlService(const std::string& command) {
  md_.Mode = RunMode::kServiceControl;
  if (auto s = svc_->Control(command); !s) {
    return base::Fail(base::Errorf("Control command %q failed with err: %v. Valid commands: %v",
                                   command, s.error(), ValidServiceCommands()));
  }
  return base::Ok();
}

base::Status ServiceHandler::RunService() {
  md_.Mode = RunMode::kService;
  log::Info("Running agent as service");
  auto s = svc_->Run();
  if (!s) log::Error("%v", s.error());
  return s;
}

base::Status ServiceHandler::Start(base::Service&) {
  auto app = registry_ != nullptr ? config::AppPath(*registry_) : config::AppPath();
  if (!app) {
    log::Error("Failed to get service working directory. err: %v", app.error());
    return std::unexpected(app.error());
  }
  // The service takes config.yml in the application directory, replacing any path set in the
  // metadata before.
  md_.ConfPath = (std::filesystem::path(*app) / "config.yml").string();
  Metadata md = md_;
  md.Mode = RunMode::kService;
  auto ar = std::make_unique<AgentRunner>(md);
  if (registry_ != nullptr) ar->SetRegistry(*registry_);
  if (auto s = ar->InitGlobals(); !s) {
    log::Error("Failed to initialize agent runner. err: %v", s.error());
    return s;
  }
  if (setup_) setup_(*ar);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The members are filled only after InitGlobals has succeeded, so a failed first start leaves
  // them empty and a later Stop returns at once.
  ar_ = std::move(ar);
  cancel_ = cancel;
  // A new channel for each start keeps a signal from an earlier run out of the next Stop.
  stopped_.emplace(0);
  runner_task_ = base::NamedThread("agent-runner", [runner = ar_.get(), ctx = ctx,
                                                    done = *stopped_] { runner->Run(ctx, done); });
  return base::Ok();
}

base::Status ServiceHandler::Stop(base::Service&) {
  log::Info("Exiting because service is stopped");
  if (ar_ == nullptr || !cancel_ || !stopped_.has_value()) return base::Ok();
  cancel_();
  log::Debug("Cancelled agent runner context. Shutdown period %v started", kServiceStopTimeout);
  std::optional<Signal> done;
  base::Select wait;
  const int done_case = wait.Recv(*stopped_, &done);
  wait.After(kServiceStopTimeout, *clock_);
  // Whichever comes first decides: the runner's signal or the time-out. After a time-out the task
  // is still running, and the destructor joins it later.
  if (wait.Wait() != done_case) {
    return base::Fail(base::Errorf("Agent runner did not stop within allowed shutdown period %v",
                                   kServiceStopTimeout));
  }
  log::Debug("Agent runner stopped gracefully. Exiting");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return base::Ok();
}

}  // namespace mv::program
