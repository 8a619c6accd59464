// The watch master: where discovery begins for an agent instance.
//
// While the agent assembly builds an instance it calls `GetWatchMaster` with the instance's slot
// and then `Add` once per workflow. `Add` has the configuration adaptor turn the workflow's inputs
// into pipeline definitions and sends each one as an "Add" on the pipeline manager's operation
// channel, except the definitions of sources that come and go ("File", "K8s", "Docker", "ECS"):
// those go to a shared source watcher, which lists the matching items when it starts and then every
// 5 s, and sends their operations.
//
// One master is current in an instance (the instance holds it), with the table of the instance's
// watchers, which list through the instance's services (its engine and Kubernetes clients); it
// hangs its own stop register
// "WatchMaster" (500 ms per watcher) under the instance's register, so that its watchers stop
// before anything else of the instance. A stopped master is never reused: the next call with its
// slot makes a new one.
//
// Thread-safety: `GetWatchMaster` and `Add` run on the task that assembles an instance, one
// workflow after another; `Stop` runs on the task that stops the instance. `Add` blocks on each
// send until the pipeline manager takes the operation.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/task/chan.h"
#include "config/inputs.h"
#include "config/outputs.h"
#include "config/processors.h"
#include "internal/attributes/provider.h"
#include "internal/discover/watcher/watcher.h"
#include "internal/runtime/runtime.h"
#include "pkg/stopper/stopper.h"
#include "records/rule.h"

namespace mv::discover {

inline constexpr std::string_view kWatchMasterName = "WatchMaster";
inline constexpr std::chrono::milliseconds kWatchMasterStopTimeout{500};

class WatchMaster : public stopper::Stopper {
 public:
  explicit WatchMaster(std::shared_ptr<stopper::StopRegister> sr);

  // Hands the workflow's pipeline definitions to the pipeline manager (`output`) or to watchers.
  // `shared_ports` is `portsWithSeveralProtocols` of the whole document's "ports" (not only this
  // workflow's), so that a listener gets the same source id in every workflow. The adaptor's
  // error is returned before anything is sent; a watcher that cannot be made fails with "unable
  // to get watcher for sourceDef %+v err: %v", and what was handed over before it stays. `env`
  // is the agent instance's (see `fromWorkflowToPipelineDef`).
  base::Status Add(const runtime::Environment& env, const config::WorkflowConfig& workflow,
                   const base::Chan<records::PipelineOp>& output, const config::Rule& rules,
                   const std::vector<config::Inputs>& bundles,
                   const std::vector<config::Filter>& filters,
                   std::shared_ptr<attributes::Provider> attrs,
                   const std::set<uint64_t>& shared_ports);

  std::string Name() const override { return std::string(kWatchMasterName); }
  // Marks the master stopped; never fails.
  base::Status Stop() override;
  bool Stopped() const { return stopped_.load(); }

  // The master's own register (a child of the instance's); null once the instance's register
  // is gone.
  std::shared_ptr<stopper::StopRegister> Register() const { return sr_.lock(); }
  // How the watchers this master makes refresh (clock, interval, strategies); for tests. The
  // master's table and the instance's services go in where the options name none.
  void SetWatcherOptions(watcher::WatcherOptions options) { watcher_options_ = std::move(options); }

 private:
  // Weak: the register holds the master, and the instance's register owns this one.
  std::weak_ptr<stopper::StopRegister> sr_;
  std::atomic<bool> stopped_{false};
  watcher::WatcherOptions watcher_options_;
  const std::shared_ptr<watcher::WatcherTable> table_ = std::make_shared<watcher::WatcherTable>();
};

// The instance's current master (`current`), or a new one under `instance`, put into `current`,
// when there is none or it has stopped.
std::shared_ptr<WatchMaster> GetWatchMaster(std::shared_ptr<WatchMaster>& current,
                                            stopper::StopRegister& instance);

}  // namespace mv::discover
