#include "base/winsvc/service.h"

#include "base/sprintf.h"

namespace mv::base {

// Holds the manager and the program by reference, so both must outlive the service.
class StandInService : public Service {
 public:
  StandInService(StandInServiceManager& m, ServiceProgram& p, ServiceConfig c)
      : m_(m), p_(p), c_(std::move(c)) {}

  Status Run() override {
    {
      std::lock_guard lock(m_.mu_);
      m_.state_ = ServiceState::kStartPending;
      // Clears a request left from an earlier run, which would otherwise end this one as soon as
      // it started.
      m_.stop_requested_ = false;
      m_.cv_.notify_all();
    }
    // Called without the lock, so that the program and other threads can use the manager
    // meanwhile. A stop requested during Start stays set and ends the wait below at once.
    if (auto s = p_.Start(*this); !s) {
      // Stop is not called after a failed Start.
      SetEnd(1);
      return s;
    }
    {
      std::unique_lock lock(m_.mu_);
      m_.state_ = ServiceState::kRunning;
      m_.cv_.notify_all();
      m_.cv_.wait(lock, [&] { return m_.stop_requested_; });
      m_.state_ = ServiceState::kStopPending;
      m_.cv_.notify_all();
    }
    if (auto s = p_.Stop(*this); !s) {
      SetEnd(2);
      return s;
    }
    SetEnd(0);
    return Ok();
  }

  Status Control(std::string_view action) override {
    static constexpr std::string_view kActions[] = {"start", "stop", "restart", "install",
                                                    "uninstall"};
    bool known = false;
    for (auto a : kActions) known = known || a == action;
    // Rejected before the planned failures are looked at, so an unknown action does not use one
    // up.
    if (!known) return Fail(Errorf("Unknown action %s", action));
    std::lock_guard lock(m_.mu_);
    std::string cause;
    // A planned failure comes before the installed checks: after FailNextControls(2, cause), the
    // next two known actions fail with that cause whether or not the service is installed.
    if (m_.fail_controls_ > 0) {
      --m_.fail_controls_;
      cause = m_.fail_cause_;
    } else if (action == "install" && m_.installed_) {
      cause = "service " + c_.Name + " already exists";
    } else if (action != "install" && !m_.installed_) {
      cause = "service " + c_.Name + " is not installed";
    }
    if (!cause.empty()) {
      return Fail(Errorf("Failed to %s %v: %v", action, c_.DisplayName, cause));
    }
    // Reached on success alone, so failed actions are not recorded. Start, stop and restart are
    // just recorded here; the service state changes in Run.
    m_.actions_.emplace_back(action);
    if (action == "install") m_.installed_ = true;
    if (action == "uninstall") m_.installed_ = false;
    return Ok();
  }

 private:
  // Sets the code and the stopped state under one lock, so a thread woken by the stopped state
  // reads the code of the same run.
  void SetEnd(int code) {
    std::lock_guard lock(m_.mu_);
    m_.exit_code_ = code;
    m_.state_ = ServiceState::kStopped;
    m_.cv_.notify_all();
  }

  StandInServiceManager& m_;
  ServiceProgram& p_;
  ServiceConfig c_;
};

Result<std::unique_ptr<Service>> NoServiceManager::NewService(ServiceProgram&, ServiceConfig) {
  return Fail(std::string(kNoServiceManager));
}

ServiceManager& SystemServiceManager() {
  static NoServiceManager* manager = new NoServiceManager();
  return *manager;
}

Result<std::unique_ptr<Service>> StandInServiceManager::NewService(ServiceProgram& program,
                                                                   ServiceConfig config) {
  {
    std::lock_guard lock(mu_);
    // Unlike the counted control failures, this refusal lasts until FailNewService is called with
    // an empty cause.
    if (!fail_new_.empty()) return Fail(fail_new_);
  }
  return std::unique_ptr<Service>(new StandInService(*this, program, std::move(config)));
}

bool StandInServiceManager::Interactive() const {
  std::lock_guard lock(mu_);
  return interactive_;
}
void StandInServiceManager::SetInteractive(bool interactive) {
  std::lock_guard lock(mu_);
  interactive_ = interactive;
}
void StandInServiceManager::FailNextControls(int n, std::string cause) {
  std::lock_guard lock(mu_);
  fail_controls_ = n;
  fail_cause_ = std::move(cause);
}
void StandInServiceManager::FailNewService(std::string cause) {
  std::lock_guard lock(mu_);
  fail_new_ = std::move(cause);
}
void StandInServiceManager::RequestStop() {
  std::lock_guard lock(mu_);
  // The flag stays set if no service is running; the next Run clears it.
  stop_requested_ = true;
  cv_.notify_all();
}
void StandInServiceManager::RequestShutdown() { RequestStop(); }
std::vector<std::string> StandInServiceManager::Actions() const {
  std::lock_guard lock(mu_);
  return actions_;
}
bool StandInServiceManager::Installed() const {
  std::lock_guard lock(mu_);
  return installed_;
}
ServiceState StandInServiceManager::State() const {
  std::lock_guard lock(mu_);
  return state_;
}
int StandInServiceManager::ExitCode() const {
  std::lock_guard lock(mu_);
  return exit_code_;
}
void StandInServiceManager::WaitForState(ServiceState state) const {
  std::unique_lock lock(mu_);
  // Stopped is also the initial state, so waiting for it before Run has begun returns at once;
  // wait for running first. A state that passes quickly can be missed, since the check sees the
  // state at wake-up.
  cv_.wait(lock, [&] { return state_ == state; });
}

}  // namespace mv::base
