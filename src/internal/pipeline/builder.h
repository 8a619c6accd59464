// The pipe builder: turns one pipeline definition of a workflow into the log pipes that the router
// must feed for it, and wires the workflow's stat side (dispatch collector, threshold checker and
// the workflow's stat pipes) the first time it meets the workflow.
//
// One definition arrives per source and rule set, and one source group may be shared by several
// workflows, so each kind of pipe is built at its own grain:
//   - per workflow: the threshold and anomaly feeds, the dispatch collector, the threshold checker
//     and the parent pipe "<w>-workflow-stat-pipes-parent" with the stat pipes
//     "<w>-threshold-check-pipe" (5 s), "<w>-registry-metrics-snapshot-pipe" (60 s) and
//     "<w>-workflow-all-metrics-anomaly-pipe" (60 s);
//   - per source group, across workflows: the source-level pipe (filter, alert-context ring,
//     incoming-line counts, archive), never for a stat source;
//   - per workflow and group: the rule pipes (regex, ratio, trace, security, top-K, aggregate and
//     cluster rules, in that order), and the log forwarder when the workflow's pushers accept
//     the "log" dataset.
// Each stat pipe that reads the workflow's stats (the all-metrics anomaly pipe, an aggregate pipe
// with anomalies on) reads a feed of its own behind the dispatch collector, so none of them takes
// what another should see; an aggregate pipe's results reach every feed but its own.
// The pipeline manager owns one builder per agent instance. Pipes are not kept here: the router
// owns, starts and stops them.
//
// Thread-safety: none. `BuildPipes` and `RemoveSource` run only on the pipeline manager's task
// (and in tests on one thread). The `WorkflowContext` fields it fills are written before the
// workflow's first pipe reaches the router.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/task/clock.h"
#include "base/task/timer_service.h"
#include "internal/attributes/provider.h"
#include "internal/logprocessors/archive_recorder.h"
#include "internal/logprocessors/context_ring.h"
#include "internal/pipeline/collectors/collectors.h"
#include "internal/pipeline/logpipe.h"
#include "internal/pipeline/ptypes/ptypes.h"
#include "internal/runtime/runtime.h"
#include "pkg/metrics/histogram.h"
#include "records/rule.h"

namespace mv::pipeline {

inline constexpr std::string_view kRuleKeySeparator = "_:#:_";
inline constexpr std::string_view kWorkflowParentPipe = "workflow-stat-pipes-parent";
inline constexpr std::string_view kThresholdCheckPipe = "threshold-check-pipe";
inline constexpr std::string_view kRegistrySnapshotPipe = "registry-metrics-snapshot-pipe";
inline constexpr std::string_view kWorkflowAnomalyPipe = "workflow-all-metrics-anomaly-pipe";
inline constexpr std::chrono::seconds kThresholdCheckInterval{5};
inline constexpr std::chrono::seconds kWorkflowStatInterval{60};

inline constexpr const char* kLogBufferSizeEnv = "MV_LOG_BUFFER_SIZE";
inline constexpr const char* kLogBufferFlushIntervalEnv = "MV_LOG_BUFFER_FLUSH_INTERVAL";
inline constexpr int64_t kDefaultLogBufferSize = 262144;
inline constexpr std::chrono::seconds kDefaultLogBufferFlushInterval{60};
inline constexpr std::string_view kMVPortCollectorType = "mvportcollector";
inline constexpr std::string_view kMVPortValueField = "_value";

inline constexpr std::string_view kTraceStartedField = "trace-started";
inline constexpr std::string_view kTraceFinishedField = "trace-finished";
inline constexpr std::string_view kOffendingField = "isOffendingField";
inline constexpr std::string_view kSecurityLogType = "mvac";
inline constexpr int64_t kSecurityPusherSize = 16384;
inline constexpr std::string_view kTopKLogType = "topk";
inline constexpr std::string_view kAggregateBucket = "b";
inline constexpr std::string_view kClusterTextField = "text";
inline constexpr std::chrono::seconds kClusterThrottlePeriod{1};

// Where the built parts keep time, and the agent instance they belong to. Unset fields mean the
// real clock, the shared timer service and the empty environment; tests give a fake clock and a
// timer service on it.
struct BuilderOptions {
  base::Clock* clock = nullptr;                             // stat pipes, pushers, recorders
  std::vector<metrics::HistogramOption> histogram_options;  // every histogram built here
  base::TimerService* timers = nullptr;                     // threshold checker's hit counts
  // The threshold checker's grace start; default the environment's initialisation time.
  std::function<base::SysTime()> init_time;
  // The instance's settings: grace period, capture size, anomaly defaults, soft CPU limit, tag;
  // and its services (the health registry of every part built here).
  runtime::EnvironmentPtr env = nullptr;
};

// The source-level processors of one group, kept so that later workflows over the group can
// register its context ring with their stores.
struct SourceLevelProviders {
  std::shared_ptr<logprocessors::AnomalyContextRecorder> ctxProvider;
  std::shared_ptr<logprocessors::ArchiveRecorder> arcProvider;  // null when archiving is off
  std::shared_ptr<ptypes::LogProcessor> incomingLineTracker;
};

using LogPipes = std::vector<std::shared_ptr<ptypes::LogPipe>>;

class Builder {
 public:
  // `attrs` may be null (forwarded logs then carry no custom tags).
  Builder(std::chrono::nanoseconds recording_interval, std::chrono::nanoseconds metric_retention,
          std::shared_ptr<attributes::Provider> attrs, BuilderOptions options = {});

  // The pipes of `def` that do not exist yet, in the order: workflow parent pipe, source-level
  // pipe, rule pipes, log forwarder. Completes `wc` on the workflow's first definition. Never
  // fails; the list may be empty.
  LogPipes BuildPipes(const records::PipelineDef& def,
                      const std::shared_ptr<ptypes::WorkflowContext>& wc);
  // The same, given the source's id and group id (`def.Source.Name()` and `GroupID()`), which the
  // caller has made already.
  LogPipes BuildPipes(const records::PipelineDef& def,
                      const std::shared_ptr<ptypes::WorkflowContext>& wc,
                      const std::string& source_id, const std::string& group_id);

  // Forgets the group's source-level parts (unregistering its context ring from the workflow's
  // store) and the workflow's rule and forwarder marks for the group. Stops no pipe.
  void RemoveSource(const std::string& group_id, const std::string& workflow);

  // Introspection for tests and for the manager's log lines.
  bool HasWorkflow(const std::string& name) const { return workflows_.contains(name); }
  bool HasSourceLevel(const std::string& group_id) const {
    return source_level_providers_.contains(group_id);
  }
  bool HasRules(const std::string& key) const { return rules_.contains(key); }
  bool HasLogForwarder(const std::string& key) const { return log_forwarders_.contains(key); }

  std::chrono::nanoseconds interval(std::chrono::nanoseconds d) const {
    return d.count() != 0 ? d : recording_interval_;
  }
  std::chrono::nanoseconds retention(std::chrono::nanoseconds d) const {
    return d.count() != 0 ? d : metric_retention_;
  }

  // The definitions that a trace rule's tracer and an aggregate rule's aggregator get.
  ptypes::TraceCaptureDef TraceDef(const records::PipelineDef& def,
                                   const records::TraceRule& rule) const;
  ptypes::AggregatorDef AggDef(const records::PipelineDef& def,
                               const records::AggregateRule& rule) const;

 private:
  struct WorkflowState {
    std::shared_ptr<ptypes::WorkflowContext> wc;
    std::shared_ptr<ptypes::StatCollector> threshold_feed;
    std::shared_ptr<collectors::FeedFanOut> feeds;  // behind the dispatch collector
    // What the source-level trackers report through: the dispatch collector `reports_of`, with
    // the last reports of a stop of every pipe handed on together, to the store.
    std::shared_ptr<metrics::StatCollector> tracker_reports;
    std::shared_ptr<metrics::StatCollector> reports_of;
  };
  // The collector the source-level trackers of `wc` report through.
  std::shared_ptr<metrics::StatCollector> trackerReports(ptypes::WorkflowContext& wc);

  LogPipes createWorkflowLevelPipes(const records::PipelineDef& def, ptypes::WorkflowContext& wc,
                                    collectors::FeedFanOut& feeds);
  std::shared_ptr<ptypes::LogPipe> createSourceLevelPipe(const records::PipelineDef& def,
                                                         ptypes::WorkflowContext& wc,
                                                         const std::string& source_name,
                                                         const std::string& group);
  std::shared_ptr<ptypes::LogPipe> createLogForwarderPipe(const records::PipelineDef& def,
                                                          ptypes::WorkflowContext& wc);
  // builder_rules.cpp: the rule pipes of one workflow over one group.
  // `first_of_workflow`: this call built the workflow-level pipes, so the stat-anomaly rules are
  // applied now (once per workflow).
  void createRulePipes(const records::PipelineDef& def, ptypes::WorkflowContext& wc,
                       bool first_of_workflow, LogPipes& out);
  // The pipe of one rule, one overload per kind that makes a pipe of its own.
  std::shared_ptr<ptypes::LogPipe> buildRulePipe(const records::PipelineDef& def,
                                                 ptypes::WorkflowContext& wc,
                                                 const records::RegexRule& rule);
  std::shared_ptr<ptypes::LogPipe> buildRulePipe(const records::PipelineDef& def,
                                                 ptypes::WorkflowContext& wc,
                                                 const records::RatioRule& rule);
  std::shared_ptr<ptypes::LogPipe> buildCountPipe(
      const records::PipelineDef& def, const records::RatioRule& rule, std::string_view part,
      const records::Pattern& pattern, const std::string& stat_name,
      const std::shared_ptr<ptypes::LogProcessor>& filter,
      const std::shared_ptr<ptypes::StatCollector>& counts);
  std::shared_ptr<ptypes::LogPipe> buildRulePipe(const records::PipelineDef& def,
                                                 ptypes::WorkflowContext& wc,
                                                 const records::TraceRule& rule);
  std::shared_ptr<ptypes::LogPipe> buildRulePipe(const records::PipelineDef& def,
                                                 ptypes::WorkflowContext& wc,
                                                 const records::SecurityRule& rule);
  std::shared_ptr<ptypes::LogPipe> buildRulePipe(const records::PipelineDef& def,
                                                 ptypes::WorkflowContext& wc,
                                                 const records::TopKRule& rule);
  std::shared_ptr<ptypes::LogPipe> buildRulePipe(const records::PipelineDef& def,
                                                 ptypes::WorkflowContext& wc,
                                                 const records::AggregateRule& rule);
  std::shared_ptr<ptypes::LogPipe> buildRulePipe(const records::PipelineDef& def,
                                                 ptypes::WorkflowContext& wc,
                                                 const records::ClusterRule& rule);
  void updateWorkflowAnomalyPipe(const records::PipelineDef& def, ptypes::WorkflowContext& wc);

  base::Clock& clock() const { return options_.clock ? *options_.clock : base::RealClock(); }
  // `NewLogPipe` with the instance's services for the pipe and its steps.
  std::shared_ptr<DefaultLogPipe> newPipe(const std::string& name,
                                          std::vector<Option> options = {}) const;
  std::shared_ptr<DefaultLogPipe> newPipe(const std::string& name, PipeParts parts) const;
  // Never null: the constructor puts the empty environment in place of none.
  const runtime::Environment& env() const { return *options_.env; }

  const std::chrono::nanoseconds recording_interval_;
  const std::chrono::nanoseconds metric_retention_;
  std::unordered_map<std::string, SourceLevelProviders> source_level_providers_;
  std::map<std::string, WorkflowState> workflows_;
  std::set<std::string> rules_;
  std::set<std::string> log_forwarders_;
  const std::shared_ptr<attributes::Provider> attributes_provider_;
  const BuilderOptions options_;
};

// "<workflow>_:#:_<group>": the key of the rule and forwarder marks.
std::string RuleKey(std::string_view workflow, std::string_view group_id);
// "<group>-<rule set>-<parts joined by '-'>".
std::string BuildPipeName(const records::PipelineDef& def,
                          std::initializer_list<std::string_view> parts);
// "<rule set>-<parts joined by '-'>".
std::string BuildPipeNameWithoutSource(const records::PipelineDef& def,
                                       std::initializer_list<std::string_view> parts);
// The limiter kind in front of a cluster pipe: CPU-driven when the rule is CPU-friendly, else
// static when it has a throttle limit, else none.
std::optional<int> ClusterLimiterKind(const records::ClusterRule& rule);
std::vector<metrics::StatType> ToStatTypes(const std::vector<std::string>& stats);
// A size with decimal units from the environment; unset, empty or unparsable text gives `def`.
int64_t GetEnvSize(const char* name, int64_t def);
// A duration from the environment; unset, empty, unparsable or not above zero gives `def`.
std::chrono::nanoseconds GetDurationEnv(const char* name, std::chrono::nanoseconds def);

}  // namespace mv::pipeline
