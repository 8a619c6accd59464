// One agent instance: everything that runs for one configuration document.
//
// `RunConfig` builds an instance from a validated document, runs it until its context ends and
// stops it again through one stop register named "RunConfig". The runner calls it on a task of its
// own for each document it loads and cancels its context to replace the instance. The order of
// assembly is fixed, since later parts read what earlier ones set up (the instance's environment,
// the event bus, the pipeline manager's task), and the order of registration decides the order of
// stopping. An assembly that fails stops everything it had started before it returns its error.
//
// That order carries what the instance read to its outputs: after discovery, the pipeline manager
// (the register's blocking stopper) stops first: its inputs, then the router, which hands on what
// is queued, then the pipes, whose processors report their last partial interval into the stores.
// Only then does each workflow's observation reporter make its last report and its store withdraw
// its views (newest first), and the pusher fan-outs (priority 0), which deliver that report, stop
// last.
//
// Before a changed document replaces the running instance, `CheckConfig` builds what of it only
// the document decides, beside that instance and on services of its own.
//
// Thread-safety: `RunConfig` and `buildWorkflow` run on the instance's task; only one instance
// runs at a time. `CheckConfig` may run on any task, beside a running instance: it shares nothing
// with it but what is safe from any thread (the log, the shared timers). The parts started during
// assembly run their own tasks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/task/context.h"
#include "config/config.h"
#include "internal/agent/notifier_map.h"
#include "internal/agent/pusher_map.h"
#include "internal/attributes/provider.h"
#include "internal/event/event.h"
#include "internal/output/capture/flush_watcher.h"
#include "internal/pipeline/manager.h"
#include "internal/runtime/runtime.h"
#include "internal/types/interfaces.h"
#include "pkg/stopper/stopper.h"

namespace mv::stat {
class Beater;
}  // namespace mv::stat
namespace mv::discover {
class WatchMaster;
}  // namespace mv::discover

namespace mv::agent {

inline constexpr std::string_view kRunConfigRegister = "RunConfig";
inline constexpr std::string_view kCheckConfigRegister = "CheckConfig";
inline constexpr std::chrono::seconds kRunConfigStopTimeout{10};
// How long the stop of an instance waits for a workflow's pusher fan-out. Its stop delivers the
// last report and may wait on peers that do not answer; the instance's stop must stay within the
// runner's limits.
inline constexpr std::chrono::seconds kPusherStopTimeout{3};

// The archive side of an instance, as runtime initialisation leaves it.
struct ArchiveConfig {
  bool enabled = false;
  std::shared_ptr<types::ObservationsWriter> writer;
  // Subscribed to "alert-triggered" when the first workflow is built; null when off.
  std::shared_ptr<types::Subscriber> reporter;
};

// What runtime initialisation leaves for the rest of the assembly: the instance's environment,
// which every later part is given, and the archive side.
struct InstanceRuntime {
  runtime::EnvironmentPtr env;
  ArchiveConfig archive;
};

// The backend part of the instance and its environment on `services`, which it also publishes as
// the running instance's (`runtime::SetRunning`).
base::Result<InstanceRuntime> initializeRuntime(
    const base::ContextPtr& ctx, stopper::StopRegister& sr, const config::Config& cfg,
    const std::string& api_endpoint, const std::string& api_key, const std::string& org_id,
    bool mv_backend, const runtime::ServicesPtr& services);

// The environment's settings record from the agent settings, with their defaults.
runtime::Config runtimeConfig(const config::Config& cfg, const std::string& api_endpoint,
                              const std::string& api_key, const std::string& org_id);

// What `getIngesterFactory` fails on in the archive settings, with its errors; makes nothing.
base::Status checkIngesterFactory(const config::MVSetting& settings);

// The ingester factory with the raw-log archive's digester creator; the archive's digester
// factory is added to `sr`, and so is every ingester the factory makes.
base::Result<std::shared_ptr<types::IngesterFactory>> getIngesterFactory(
    const config::MVSetting& settings, const std::shared_ptr<stopper::StopRegister>& sr);

// The API key as logs may show it.
std::string maskAPIKey(const std::string& key);

// Ends the process with the message ("Agent could not be stopped properly, error: %v" and the
// assembly's fatal texts); tests replace it and see the assembly return an error instead.
using FatalFn = std::function<void(const std::string& message)>;
void SetFatalForTest(FatalFn fn);

// `services`: what the instance reports to and shares; the process's unless a test gives its own.
base::Status RunConfig(const base::ContextPtr& ctx, const config::Config& cfg,
                       const std::string& api_endpoint, const std::string& api_key, bool mv_backend,
                       runtime::ServicesPtr services = runtime::ProcessServices());

// Builds what of an instance only the document decides, beside a running instance and without
// starting one: the archive settings, every trigger's notifier and every stream's pusher, the
// thresholds, and for each workflow this agent runs its metrics registry, its notifier and the
// pipeline definitions of its inputs, rules and filter. The parts are made on services of their
// own and stopped before it returns, so nothing is registered, filed or published on the
// process's (or a running instance's) services; no port is bound, no input, task or backend
// request is started, and the running identity stays. An error is the one `RunConfig` would give
// for the same step ("Failed to initialize output streams. err: %v", "Failed to get notifier err:
// %v", "Failed to start discovery err %v", ...). What depends on the world rather than on the
// document (the backend's answers, a port or a store name held by another, the container
// engine) is left to the start.
base::Status CheckConfig(const config::Config& cfg, const std::string& api_endpoint,
                         const std::string& api_key);

// What the workflows of one instance share.
struct InstanceParts {
  // Declared first, so destroyed last: the capture-flush watcher in the register unsubscribes
  // from the bus when it goes.
  std::shared_ptr<event::Manager> events;
  std::shared_ptr<stopper::StopRegister> sr;
  const config::Config* cfg = nullptr;
  runtime::EnvironmentPtr env;
  NotifierMap notifiers;
  PusherMap pushers;
  config::InputsMap inputs;
  std::shared_ptr<pipeline::Manager> manager;
  std::shared_ptr<stat::Beater> stat_beater;
  ThresholdMap thresholds;
  ArchiveConfig archive;
  std::shared_ptr<attributes::Provider> attrs;
  capture::CaptureFlushWatcher* watcher = nullptr;
  // Where discovery begins for the instance: made with its first workflow.
  std::shared_ptr<discover::WatchMaster> master;
};

// Builds one workflow and adds its parts to the instance's register. The fatal texts "Failed to
// get notifier err: %v" and "Failed to start discovery err %v" end the process; where the fatal
// function returns (tests), the error is returned.
base::Status buildWorkflow(const std::string& name, const config::WorkflowConfig& settings,
                           InstanceParts& parts);

// True when the document has a cluster processor and the workflow lists its name.
bool clusteringEnabled(const config::WorkflowConfig& settings, const config::Rule& processors);

// Activates the stat beats the workflow's inputs ask for. Without a stat beater (`beater` null)
// every enabled stat source is logged as not available.
void updateStatBeater(const config::Config& cfg, const config::WorkflowConfig& settings,
                      const std::vector<config::Inputs>& inputs, types::StatBeater* beater);

// Stops the register; an error is fatal ("Agent could not be stopped properly, error: %v").
void mustStop(stopper::StopRegister& sr);

// A stopper whose `Stop` always succeeds: `part`'s failure is logged ("%s did not stop cleanly:
// %v") instead of ending the instance's stop (and so the process) as a failure.
std::shared_ptr<stopper::Stopper> loggedStopper(std::shared_ptr<stopper::Stopper> part);

// A stopper that runs `part`'s stop on a task of its own and waits for it at most `limit`. A stop
// that takes longer is logged as a warning and left to finish on its own (the task keeps `part`
// alive until then); the register goes on as if it had stopped. Otherwise `part`'s result.
std::shared_ptr<stopper::Stopper> boundedStopper(std::shared_ptr<stopper::Stopper> part,
                                                 std::chrono::nanoseconds limit);

// Waits at most `limit` for the stops that outlived their bound to end; true when none runs.
// The process calls it before it ends, so that what they still deliver is not cut off.
bool WaitForLingeringStops(std::chrono::nanoseconds limit);

}  // namespace mv::agent
