// The pipeline manager: turns the pipeline operations that discovery sends into running parts.
//
// For an "Add" it builds the definition's pipes (through the pipe builder), files them with the
// router, points the router at the workflow's dispatch collector, starts the source's tailer (one
// per source id, none for stat sources), announces "pipeline-def-added" on the event bus and
// records the source in its group with the combined-source manager. For a "Remove" it stops the
// source's tailer, has the router stop the source's pipes, announces "pipeline-def-removed" and
// makes the builder forget the groups left without sources. It owns the router (the message sink
// every ingester delivers to), the workflow table that the agent assembly fills, the tailers and
// the builder.
//
// A new source's pipes are filed and the source recorded in its group before its tailer starts, so
// that the first lines the tailer reads reach the pipes; when the tailer cannot be made or
// started, the pipes and the group record are taken back, and nothing of the source remains.
//
// The agent assembly makes one manager per instance, starts it, files every workflow with
// `RegisterWorkflow` and hands it to the stop register as a blocking stopper.
//
// Thread-safety: operations are carried out one at a time on the manager's own task; `Notification`
// is an unbuffered queue, so a sender waits until the task takes its operation. `RegisterWorkflow`
// is safe from any task (the workflow table has a lock). `Start` and `Stop` are guarded by an
// atomic running flag.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/task/chan.h"
#include "base/task/thread.h"
#include "base/task/timer_service.h"
#include "internal/attributes/provider.h"
#include "internal/ilog/message.h"
#include "internal/input/combined/manager.h"
#include "internal/input/tailer.h"
#include "internal/pipeline/builder.h"
#include "internal/pipeline/ptypes/ptypes.h"
#include "internal/pipeline/router.h"
#include "internal/types/interfaces.h"
#include "pkg/health/health.h"
#include "pkg/metrics/counter.h"
#include "pkg/stopper/stopper.h"
#include "records/rule.h"

namespace mv::pipeline {

inline constexpr std::string_view kManagerName = "PipelineManager";
inline constexpr std::string_view kManagerComponent = "pipeline_manager";
inline constexpr std::chrono::seconds kRecordingInterval{60};
inline constexpr std::chrono::hours kMetricRetention{3};
// Failed "Add" operations within ten minutes above which the health turns "nok".
inline constexpr double kMaxRecentErrors = 5;

// Makes the tailer of one source (by default `input::factory::NewTailer`).
using TailerFactory = std::function<base::Result<std::unique_ptr<input::Tailer>>(
    const records::SourceDef& source, std::shared_ptr<types::Ingester> ingester,
    std::shared_ptr<attributes::Provider> attrs)>;

struct ManagerOptions {
  // The agent instance the manager runs for; default the empty environment. The builder and the
  // tailers take it unless `builder.env` names another, and the router's duration measurement
  // follows it unless `router.measure_process_durations` is set.
  runtime::EnvironmentPtr env = nullptr;
  TailerFactory new_tailer;  // null: input::factory::NewTailer
  RouterOptions router;
  BuilderOptions builder;
  base::TimerService* timers = nullptr;  // turns the ten-minute error counter; default shared
};

class Manager : public stopper::BlockingStopper {
 public:
  Manager(std::shared_ptr<types::IngesterFactory> factory,
          std::shared_ptr<input::combined::Manager> combined,
          std::shared_ptr<attributes::Provider> attrs, std::shared_ptr<types::EventManager> events,
          ManagerOptions options = {});
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Files the workflow's context under its name, replacing an earlier one of that name. Called
  // before the workflow's definitions are sent.
  void RegisterWorkflow(std::shared_ptr<ptypes::WorkflowContext> wc);

  // Starts the router and the manager's task and registers the health function (first call only).
  void Start();
  // Ends the task, stops every tailer (each delivers what it read before its stop returns), stops
  // the router, which stops every pipe (their processors report the last partial interval),
  // clears the combined groups and withdraws the health function; then signals `done`. A manager
  // that is not running signals at once.
  void Stop(stopper::Done done) override;
  std::string Name() const override { return std::string(kManagerName); }

  // The operation queue through which discovery drives the manager (unbuffered).
  const base::Chan<records::PipelineOp>& Notification() const { return notification_; }

  std::shared_ptr<health::Health> Health() const;
  bool IsRunning() const { return is_running_.load() == 1; }
  // Source ids whose tailer runs; for tests. Only meaningful between operations.
  std::vector<std::string> TailerIDsForTest() const;
  Router& router() { return *router_; }

 private:
  struct RunningTailer {
    std::unique_ptr<input::Tailer> t;
    std::shared_ptr<metrics::Gauge> g;
  };

  void Run();
  // Takes the operation: an "Add" that succeeded hands its definition on to the event bus.
  void Handle(records::PipelineOp&& op);
  // `id` and `group` are the definition's source id and group id.
  base::Status AddPipeline(const records::PipelineDef& def, const std::string& id,
                           const std::string& group);
  void RemovePipeline(const records::PipelineDef& def, const std::string& id);
  // Makes and starts the source's tailer unless it has one or is a stat source.
  base::Status EnsureTailer(const records::PipelineDef& def, bool& started);
  void StopTailer(const std::string& id);
  void StopAllTailers();
  void CountError();
  std::shared_ptr<ptypes::WorkflowContext> Workflow(const std::string& name);

  // The instance's environment, first so that its services outlive the router and the builder.
  const runtime::EnvironmentPtr env_;
  const base::Chan<records::PipelineOp> notification_{0};
  // Written only on the manager's task (and in Stop after it ended); the lock serves readers on
  // other tasks.
  mutable std::mutex tailers_mu_;
  std::map<std::string, RunningTailer> tailers_;
  std::mutex workflows_mu_;
  std::map<std::string, std::shared_ptr<ptypes::WorkflowContext>> workflows_;
  std::shared_ptr<Router> router_;
  const std::shared_ptr<types::IngesterFactory> factory_;
  Builder builder_;
  const std::shared_ptr<input::combined::Manager> combined_manager_;
  std::shared_ptr<metrics::Counter> error_count_;
  std::shared_ptr<metrics::Counter> last_ten_min_error_count_;
  std::atomic<int32_t> is_running_{0};
  const std::shared_ptr<types::EventManager> event_mgr_;
  const std::shared_ptr<attributes::Provider> attr_prov_;
  TailerFactory new_tailer_;
  std::mutex lifecycle_mu_;
  base::NamedThread task_;
  // After the members its health function reads, so that it is withdrawn before they go.
  health::Registration health_;
};

std::unique_ptr<Manager> NewManager(std::shared_ptr<types::IngesterFactory> factory,
                                    std::shared_ptr<input::combined::Manager> combined,
                                    std::shared_ptr<attributes::Provider> attrs,
                                    std::shared_ptr<types::EventManager> events,
                                    ManagerOptions options = {});

}  // namespace mv::pipeline
