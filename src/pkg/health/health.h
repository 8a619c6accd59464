// Component health: the process-wide registry of health functions, the health views shown on the
// local metrics endpoint, and the `Manager`, the reporter that turns the registered components
// into health entries and saves them through the backend pusher.
//
// Every component (histograms, HTTP clients, pipes, pushers, ...) reports through the one record
// `Health` and registers its function itself when it starts. The registry is guarded by the
// health mutex and safe from any thread. Collecting entries calls every health function with
// that mutex held, so a health function must not call `Register` or `UnRegister`. Once
// `UnRegister` returns, the component's function is neither running nor called again, so an
// owner may unregister and then destroy what its function reads. The endpoint's lock is always
// taken before the health mutex, never after.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/task/chan.h"
#include "base/task/clock.h"
#include "base/task/thread.h"
#include "pkg/stopper/stopper.h"
#include "records/records.h"

namespace mv::health {

using Status = std::string;
inline constexpr std::string_view kStatusOK = "ok";
inline constexpr std::string_view kStatusNOK = "nok";

// A metric of a component: a boolean, a text or a number.
using MetricValue = std::variant<bool, std::string, double>;

struct Health {
  health::Status Status;
  std::map<std::string, MetricValue> Metrics;
};

using Fn = std::function<std::shared_ptr<Health>()>;

// Who the entries are about. The agent's runtime context is above this package, so the program
// gives a function that reads it; until then the fields are empty.
struct Identity {
  std::string OrgID;
  std::string ConfID;
  std::string Tag;
};
void SetIdentitySource(std::function<Identity()> fn);

// Where the reporter saves entries: the backend pusher's `SaveHealth`.
using SaveFn = std::function<base::Status(const records::HealthEntry&)>;

// Sets (or replaces, renewing its time) the component's health function and shows its view on
// the local endpoint.
void Register(const std::string& name, Fn fn);
void UnRegister(const std::string& name);

// A registration that withdraws only itself: once a later registration of the same name has
// replaced it (a component of a new instance under the name of one still stopping), resetting it
// leaves the newer one in place. Move-only; reset when destroyed. Same guarantees as
// `UnRegister` once `Reset` returns.
class Registration {
 public:
  Registration() = default;
  // A registration kept elsewhere than in the registry (a table of a test's own): `withdraw` runs
  // on the first `Reset`.
  explicit Registration(std::function<void()> withdraw) : withdraw_(std::move(withdraw)) {}
  Registration(Registration&& other) noexcept;
  Registration& operator=(Registration&& other) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();

  // Withdraws the registration unless another one of its name has replaced it; later calls do
  // nothing.
  void Reset();
  bool active() const { return withdraw_ != nullptr; }

 private:
  std::function<void()> withdraw_;
};

// As `Register`, with a handle that withdraws only this registration.
Registration Hold(const std::string& name, Fn fn);

// The view of one component as the local endpoint shows it; null when the name is unknown.
nlohmann::json View(const std::string& name);

// The entries of the registered components: every one when `all`, else those whose status is
// not "ok". Never fails.
std::vector<records::HealthEntry> Get(bool all);

// Health entries saved without error by every manager of the process.
uint32_t SuccessCount();

// The health reporter of one agent instance. Every 60 s it sends the entries of the components
// that are not "ok"; about once an hour (and at the tick where the process-wide success count is
// exactly 3) it sends every component. Start and Stop are safe from any thread.
class Manager : public stopper::BlockingStopper {
 public:
  static constexpr std::chrono::seconds kTick{60};
  static constexpr std::chrono::seconds kFullReportAfter{3540};

  explicit Manager(SaveFn save, base::Clock& clock = base::RealClock());
  ~Manager() override;

  std::string Name() const override { return "HealthManager"; }
  void Start();
  void Stop(stopper::Done done) override;

  // Ticks fully handled so far; lets tests wait for the reporter without sleeping.
  uint64_t TicksHandled() const { return ticks_handled_.load(); }

 private:
  void Run();
  base::Status SendToPusher(bool all);

  SaveFn save_;
  base::Clock& clock_;
  std::atomic<int32_t> is_running_{0};
  base::Chan<bool> stop_{0};
  base::SysTime last_report_time_;
  std::atomic<uint64_t> ticks_handled_{0};
  base::NamedThread thread_;
};

std::unique_ptr<Manager> NewManager(SaveFn save, base::Clock& clock = base::RealClock());

namespace internal {
size_t RegisteredForTest();  // the number of registered names
void ResetForTest();         // empties the registry, zeroes the success count, forgets the identity
}  // namespace internal

}  // namespace mv::health
