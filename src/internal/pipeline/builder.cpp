/*
 * Builds the log pipes a pipeline definition still lacks and hooks them to the workflow's stat
 * collectors. `BuildPipes` goes from the workflow to the source group, then to the rules and the
 * log forwarder, and each stage looks in a table of its own to see whether its part was built
 * before. The workflow stage must come first, because it fills the `WorkflowContext` fields, such
 * as the dispatch collector, that later stages read. `RemoveSource` clears the entries of a group
 * so that a later definition builds them again. The helpers at the top make the names, keys and
 * environment settings used on the way.
 */
#include "internal/pipeline/builder.h"

#include <cstdlib>
#include <limits>
#include <utility>

#include "base/duration.h"
#include "base/size.h"
#include "internal/logprocessors/batched_pusher.h"
#include "internal/logprocessors/filter.h"
#include "internal/logprocessors/last_interval.h"
#include "internal/logprocessors/line_tracker.h"
#include "internal/output/capture/flush_watcher.h"
#include "internal/pipeline/collectors/collectors.h"
#include "internal/pipeline/logpipe.h"
#include "internal/pipeline/statpipe.h"
#include "internal/runtime/runtime.h"
#include "internal/statprocessors/ratio_calculator.h"
#include "internal/statprocessors/threshold_checker.h"
#include "pkg/log/log.h"
#include "pkg/metrics/names.h"

namespace mv::pipeline {

namespace {

// Puts a dash before a part only once something has been written: {"a", "b"} gives "a-b" and {"",
// "b"} gives "b", but an empty part at the end leaves its dash, as in "a-".
std::string JoinParts(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out += '-';
    out += p;
  }
  return out;
}

}  // namespace

// Workflow "app" and group "g1" give "app_:#:_g1". `BuildPipes` and `RemoveSource` must both make
// their keys here, or a removed group would keep its marks and never get its rule pipes again.
std::string RuleKey(std::string_view workflow, std::string_view group_id) {
  std::string key(workflow);
  key += kRuleKeySeparator;
  key += group_id;
  return key;
}

std::string BuildPipeName(const records::PipelineDef& def,
                          std::initializer_list<std::string_view> parts) {
  return def.Name() + "-" + JoinParts(parts);
}

// Leaves the source out, since the workflow-level pipes are built from whichever definition comes
// first and their names should not depend on its source.
std::string BuildPipeNameWithoutSource(const records::PipelineDef& def,
                                       std::initializer_list<std::string_view> parts) {
  return def.Rule.Name + "-" + JoinParts(parts);
}

std::vector<metrics::StatType> ToStatTypes(const std::vector<std::string>& stats) {
  return std::vector<metrics::StatType>(stats.begin(), stats.end());
}

int64_t GetEnvSize(const char* name, int64_t def) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return def;
  auto size = base::ParseSize(v);
  // The parser's result is unsigned; a value above the int64 maximum would turn negative in the
  // cast below, so it counts as unusable. There is no lower bound: a parsed 0 is returned as it
  // is.
  if (!size || *size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return def;
  return static_cast<int64_t>(*size);
}

std::chrono::nanoseconds GetDurationEnv(const char* name, std::chrono::nanoseconds def) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return def;
  auto d = base::ParseDuration(v);
  // Unlike a size, a zero duration is refused, so a flush interval taken from here is above zero
  // whenever the default is.
  if (!d || d->count() <= 0) return def;
  return *d;
}

namespace {

// The options with the defaults that come from the environment filled in.
BuilderOptions Completed(BuilderOptions o) {
  // Comes first, because the default `init_time` below captures the completed environment.
  o.env = runtime::OrEmpty(std::move(o.env));
  // Captures a copy of the pointer and not `o`, which is gone once this function returns. The time
  // is read when the function is called, not here.
  if (!o.init_time) o.init_time = [env = o.env] { return env->init_time; };
  return o;
}

}  // namespace

Builder::Builder(std::chrono::nanoseconds recording_interval,
                 std::chrono::nanoseconds metric_retention,
                 std::shared_ptr<attributes::Provider> attrs, BuilderOptions options)
    : recording_interval_(recording_interval),
      metric_retention_(metric_retention),
      attributes_provider_(std::move(attrs)),
      options_(Completed(std::move(options))) {}

std::shared_ptr<DefaultLogPipe> Builder::newPipe(const std::string& name,
                                                 std::vector<Option> options) const {
  options.push_back(WithServices(env().services));
  return NewLogPipe(name, std::move(options));
}

// Services already set in `parts` are replaced by the instance's.
std::shared_ptr<DefaultLogPipe> Builder::newPipe(const std::string& name, PipeParts parts) const {
  parts.services = env().services;
  return NewLogPipe(name, std::move(parts));
}

LogPipes Builder::BuildPipes(const records::PipelineDef& def,
                             const std::shared_ptr<ptypes::WorkflowContext>& wc_ptr) {
  return BuildPipes(def, wc_ptr, def.Source.Name(), def.Source.GroupID());
}

// Only what is new comes back. The first definition of a workflow over a new log source yields the
// parent pipe and the source pipe, then the rule pipes and perhaps a forwarder. A second workflow
// over the same group gets a parent and rule pipes of its own but no source pipe. Repeating a
// definition with nothing removed and the same pusher features adds nothing.
LogPipes Builder::BuildPipes(const records::PipelineDef& def,
                             const std::shared_ptr<ptypes::WorkflowContext>& wc_ptr,
                             const std::string& source_id, const std::string& group_id) {
  LogPipes out;
  ptypes::WorkflowContext& wc = *wc_ptr;
  bool first_of_workflow = false;
  if (!workflows_.contains(wc.Name)) {
    first_of_workflow = true;
    statprocessors::ThresholdCheckerOptions tc_options;
    tc_options.timers = options_.timers;
    tc_options.init_time = options_.init_time;
    // Made before the dispatch collector, which needs the checker's feed as one of its targets.
    auto checker = statprocessors::NewThresholdChecker(
        wc.Name, env().settings.GracePeriod, wc.ThresholdDefs, wc.Store, std::move(tc_options));
    // The checker's own feed keeps every report until its next pass: a rule interval shorter
    // than the pass reports a stat several times in between, and a hand-over buffer that keeps
    // only the latest value would let a quiet interval replace a breaching one.
    std::shared_ptr<ptypes::StatCollector> threshold_feed = checker->Feed();
    wc.ThresholdChecker = checker;
    // Every stat pipe that reads the workflow's stats gets a feed of its own from here.
    auto feeds = std::make_shared<collectors::FeedFanOut>();
    // Without a store the stats still reach the threshold feed and the fan-out. The fan-out is
    // handed over empty; the anomaly pipe's feed is taken from it later, in
    // `createWorkflowLevelPipes`.
    std::vector<std::shared_ptr<ptypes::StatCollector>> targets;
    if (wc.Store != nullptr) targets.push_back(wc.Store);
    targets.push_back(threshold_feed);
    wc.DispatchCollector =
        std::make_shared<collectors::DispatchCollector>(std::move(targets), feeds);
    wc.FilterDef = def.Filter;
    // Must be in the table before the source-level pipe is made: `trackerReports` looks the
    // workflow up and otherwise falls back to the bare dispatch collector. It also fills the two
    // null members on first use. The kept context is how `RemoveSource` finds the store from a
    // workflow name.
    workflows_[wc.Name] = WorkflowState{wc_ptr, threshold_feed, feeds, nullptr, nullptr};
    LogPipes parent = createWorkflowLevelPipes(def, wc, *feeds);
    out.insert(out.end(), parent.begin(), parent.end());
  }

  // The store learns the parts of the group's id before any of its stats arrive.
  if (wc.Store != nullptr) wc.Store->RegisterMetricSource(def.Source);
  // Null when the group already has its pipe or the source is a stat source.
  if (auto source_pipe = createSourceLevelPipe(def, wc, source_id, group_id);
      source_pipe != nullptr) {
    out.push_back(std::move(source_pipe));
  }

  const std::string key = RuleKey(wc.Name, group_id);
  // Marked before they are made: one look in the table for both.
  if (!rules_.insert(key).second) {
    // The text form of a definition redacts its credentials: log lines may be uploaded.
    log::Debug("skipping rule pipes creation for pipeline def %v", def);
  } else {
    createRulePipes(def, wc, first_of_workflow, out);
    log::Debug("rule pipes created for key %s", key);
  }

  if (wc.Pusher != nullptr) {
    const records::Features features = wc.Pusher->Features();
    // An empty feature set builds no forwarder. The mark is per workflow and group, so two
    // workflows over one group each forward its lines to their own pusher.
    if (!features.Set.empty() && features.Contains("log") && !log_forwarders_.contains(key)) {
      out.push_back(createLogForwarderPipe(def, wc));
      log_forwarders_.insert(key);
    }
  }
  return out;
}

// Returns the parent alone; the three stat pipes hang on it as dependents and are not in the list.
// `wc.ThresholdChecker` and `wc.DispatchCollector` must be set before the call.
LogPipes Builder::createWorkflowLevelPipes(const records::PipelineDef& def,
                                           ptypes::WorkflowContext& wc,
                                           collectors::FeedFanOut& feeds) {
  auto parent = newPipe(BuildPipeNameWithoutSource(def, {kWorkflowParentPipe}),
                        {WithScope(std::string(ptypes::kWorkflowScope))});
  // A checker that is missing or is no stat processor gives null, and the threshold pipe is then
  // built without a step.
  auto tc = std::dynamic_pointer_cast<ptypes::StatProcessor>(wc.ThresholdChecker);
  std::vector<std::shared_ptr<ptypes::StatProcessor>> tc_steps;
  if (tc != nullptr) tc_steps.push_back(tc);
  // No input: the checker takes what its own feed gathered at each pass.
  auto threshold_pipe = std::make_shared<DefaultStatPipe>(
      BuildPipeNameWithoutSource(def, {kThresholdCheckPipe}), kThresholdCheckInterval,
      collectors::NoOp(), collectors::NoOp(), std::move(tc_steps), clock());

  const std::string snapshot_name = BuildPipeNameWithoutSource(def, {kRegistrySnapshotPipe});
  // This pipe has no input collector either: its step is given the metrics registry of the
  // instance's services, and the results go to the dispatch collector.
  std::vector<std::shared_ptr<ptypes::StatProcessor>> snapshot_steps{
      std::make_shared<statprocessors::RegistrySnapshotter>(
          snapshot_name + "-registry-snapshotter", env().services->metrics(), wc.Name, clock())};
  auto snapshot_pipe =
      std::make_shared<DefaultStatPipe>(snapshot_name, kWorkflowStatInterval, collectors::NoOp(),
                                        wc.DispatchCollector, std::move(snapshot_steps), clock());

  // Starts without steps. The pointer left in `wc.AnomalyPipe` below keeps the pipe within reach
  // of the stat-anomaly rules, which are applied afterwards.
  auto anomaly_pipe = std::make_shared<DefaultStatPipe>(
      BuildPipeNameWithoutSource(def, {kWorkflowAnomalyPipe}), kWorkflowStatInterval,
      feeds.NewFeed(), wc.DispatchCollector, std::vector<std::shared_ptr<ptypes::StatProcessor>>{},
      clock());

  parent->AddDependent(threshold_pipe);
  parent->AddDependent(snapshot_pipe);
  parent->AddDependent(anomaly_pipe);
  wc.AnomalyPipe = anomaly_pipe;
  wc.ThresholdPipe = threshold_pipe;
  return LogPipes{parent};
}

// Looked up by group alone, so the first workflow to bring a group decides the filter, the archive
// and where the line counts are reported; later workflows only attach their stores to the existing
// ring.
std::shared_ptr<ptypes::LogPipe> Builder::createSourceLevelPipe(const records::PipelineDef& def,
                                                                ptypes::WorkflowContext& wc,
                                                                const std::string& source_name,
                                                                const std::string& group) {
  if (def.Source.IsStatSource()) return nullptr;
  // The group's context lines are read only by the captures of alerts, which the capture watcher
  // hands to the stores of the definitions it filed under their rules; a ring that no such
  // definition reaches keeps no line.
  const bool read = wc.Store != nullptr && !capture::FiledRuleNames(def.Rule).empty();
  // A ring made without keeping lines starts to keep them when the first definition that needs
  // them arrives. Nothing here switches it off again, since another workflow may be reading it.
  if (auto it = source_level_providers_.find(group); it != source_level_providers_.end()) {
    if (wc.Store != nullptr) wc.Store->RegisterContextSource(group, it->second.ctxProvider);
    if (read) it->second.ctxProvider->KeepLines();
    return nullptr;
  }
  auto ctx = logprocessors::NewAnomalyContextRecorder(group, env().settings.CaptureSize, read);
  auto tracker = logprocessors::NewIncomingLineTracker(
      group, recording_interval_, metric_retention_, trackerReports(wc),
      def.Source.EnableIncomingLineAnomalies, options_.histogram_options, env().AnomalyDefaults());
  // Each filter registers its health under its own name; the workflow name alone would be shared
  // by every pipe of the workflow.
  auto filter = logprocessors::NewFilter(wc.Name + "-" + source_name, def.Filter);
  std::shared_ptr<logprocessors::ArchiveRecorder> archive;
  // `archive` stays null when archiving is off, and also when there is no writer; the second case
  // is logged and the pipe is built without that step.
  if (wc.ArchiveEnabled) {
    if (wc.ObservationWriter != nullptr) {
      logprocessors::ArchiveRecorderOptions arc_options;
      arc_options.clock = options_.clock;
      arc_options.timers = options_.timers;
      archive = logprocessors::NewArchiveRecorder(def.Source, wc.ObservationWriter, arc_options);
    } else {
      log::Warn(
          "archive is on for workflow %s but it has no archive writer; source %s is not archived",
          wc.Name, source_name);
    }
  }
  // The filter stands first, so the ring, the line counts and the archive come after it in the
  // pipe.
  std::vector<std::shared_ptr<ptypes::LogProcessor>> processors{filter, ctx, tracker};
  if (archive != nullptr) processors.push_back(archive);
  if (wc.Store != nullptr) wc.Store->RegisterContextSource(group, ctx);
  // Shares the processors with the pipe returned below, and its presence marks the group as built.
  source_level_providers_[group] = SourceLevelProviders{ctx, archive, tracker};
  return newPipe(source_name,
                 PipeParts{.processors = std::move(processors), .scope = ptypes::kSourceScope});
}

// One gathering collector serves all trackers of a workflow, so it is cached in the workflow's
// state.
std::shared_ptr<metrics::StatCollector> Builder::trackerReports(ptypes::WorkflowContext& wc) {
  auto it = workflows_.find(wc.Name);
  // With no state to cache in, or nothing to wrap, the tracker gets the dispatch collector as it
  // is, which may be null.
  if (it == workflows_.end() || wc.DispatchCollector == nullptr) return wc.DispatchCollector;
  WorkflowState& state = it->second;
  // Compared by pointer: if the context has been given another dispatch collector, a new wrapper
  // is made for it. Trackers built earlier keep the one they hold.
  if (state.tracker_reports == nullptr || state.reports_of != wc.DispatchCollector) {
    state.reports_of = wc.DispatchCollector;
    // The last reports of a stop of every pipe come once the pipes reading the threshold and
    // anomaly feeds stopped: of the dispatch collector's targets only the store still reads them.
    std::shared_ptr<metrics::StatCollector> last_reports_to = wc.Store;
    state.tracker_reports =
        std::make_shared<logprocessors::GatheringCollector>(state.reports_of, last_reports_to);
  }
  return state.tracker_reports;
}

// Reads the buffer settings from the environment each time, so a changed variable affects only
// forwarders built after it.
std::shared_ptr<ptypes::LogPipe> Builder::createLogForwarderPipe(const records::PipelineDef& def,
                                                                 ptypes::WorkflowContext& wc) {
  const int64_t size = GetEnvSize(kLogBufferSizeEnv, kDefaultLogBufferSize);
  const auto flush = GetDurationEnv(kLogBufferFlushIntervalEnv, kDefaultLogBufferFlushInterval);
  auto attrs = std::make_shared<records::ObservationAttributes>();
  attrs->Name = metrics::ToMetricFriendlyName(wc.Name + ".forward");
  attrs->Source = def.Source.GroupID();
  attrs->SourceType = def.Source.Type;
  attrs->SourceName = def.Source.ShortName();
  attrs->LogType = "log";
  if (attributes_provider_ != nullptr) {
    // Tags are looked up by the source's name, not its group id. With no provider or no tags,
    // `CustomTags` stays as constructed.
    if (auto tags = attributes_provider_->GetCustomTags(def.Source.Name()); tags != nullptr) {
      attrs->CustomTags = *tags;
    }
  }
  // Workflow "app" and source "web" give "app-web-forward", used for the pipe, its filter and its
  // pusher alike.
  const std::string name = wc.Name + "-" + def.Source.Name() + "-forward";
  std::vector<logprocessors::RegexFilterOption> filter_options;
  std::vector<logprocessors::LogBufferedPusherOption> pusher_options;
  // Both options go together: the filter has to match on the same field that the pusher sends.
  if (def.Source.Type == kMVPortCollectorType) {
    filter_options.push_back(logprocessors::WithRegexDataFromField(std::string(kMVPortValueField)));
    pusher_options.push_back(logprocessors::WithDataFromField(std::string(kMVPortValueField)));
  }
  if (options_.clock != nullptr) {
    pusher_options.push_back(logprocessors::WithPusherClock(*options_.clock));
  }
  auto filter = logprocessors::NewFilter(name, def.Filter, filter_options);
  auto pusher = logprocessors::NewLogBufferedPusher(name, size, std::move(attrs), flush, wc.Pusher,
                                                    pusher_options);
  return newPipe(name,
                 PipeParts{.processors = {filter, pusher}, .scope = ptypes::kWorkflowSourceScope});
}

// Afterwards the next definition of this workflow over the group builds its source-level and rule
// pipes anew. The workflow's own entry stays, so no second parent pipe is made. Unknown names are
// harmless, as erasing an absent key does nothing.
void Builder::RemoveSource(const std::string& group_id, const std::string& workflow) {
  // Drops only the builder's references; a pipe still running holds its processors through its own
  // shared pointers.
  source_level_providers_.erase(group_id);
  // The store is optional, so both the workflow and its store are checked before anything is
  // unregistered.
  if (auto it = workflows_.find(workflow); it != workflows_.end() && it->second.wc->Store) {
    it->second.wc->Store->UnRegisterContextSource(group_id);
    it->second.wc->Store->UnRegisterMetricSource(group_id);
  }
  const std::string key = RuleKey(workflow, group_id);
  rules_.erase(key);
  log_forwarders_.erase(key);
}

}  // namespace mv::pipeline
