// The rule pipes of one workflow over one source group, one operation per rule kind.
#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <type_traits>
#include <utility>

#include "base/type_list.h"
#include "internal/logprocessors/batched_pusher.h"
#include "internal/logprocessors/clusterer.h"
#include "internal/logprocessors/detector.h"
#include "internal/logprocessors/field_steps.h"
#include "internal/logprocessors/filter.h"
#include "internal/logprocessors/generators.h"
#include "internal/logprocessors/topk.h"
#include "internal/logprocessors/tracer.h"
#include "internal/logprocessors/tsdb_writer.h"
#include "internal/pipeline/builder.h"
#include "internal/pipeline/collectors/collectors.h"
#include "internal/pipeline/logpipe.h"
#include "internal/pipeline/statpipe.h"
#include "internal/runtime/cpu_tracker.h"
#include "internal/statprocessors/aggregator.h"
#include "internal/statprocessors/anomaly_calculator.h"
#include "internal/statprocessors/ratio_calculator.h"
#include "internal/statprocessors/scored_aggregator.h"
#include "pkg/log/log.h"
#include "pkg/metrics/names.h"
#include "pkg/mvtsdb/mvtsdb.h"

namespace mv::pipeline {

namespace {

// The pattern's subexpression names in order; entry 0 (the whole match) and unnamed groups are
// empty.
std::vector<std::string> SubexpNames(const records::Pattern& re) {
  // Even a null pattern yields entry 0, so callers can treat a size of one as "no groups" and
  // start reading names at index 1.
  if (re == nullptr) return {""};
  // RE2 does not count the whole match as a group, hence the extra slot. A pattern such as
  // (?P<host>a)(b) gives three entries: empty, "host", empty.
  std::vector<std::string> names(static_cast<size_t>(re->NumberOfCapturingGroups()) + 1);
  for (const auto& [index, name] : re->CapturingGroupNames()) {
    // RE2 lists named groups only, keyed by group number, so the slots of unnamed groups keep the
    // empty string they were created with.
    if (index > 0 && static_cast<size_t>(index) < names.size()) names[index] = name;
  }
  return names;
}

// Builds a fresh object on each call, so a caller may set LogType on its own copy without touching
// the attributes of another rule over the same source.
std::shared_ptr<records::ObservationAttributes> RuleAttributes(const records::PipelineDef& def,
                                                               std::string name) {
  auto attrs = std::make_shared<records::ObservationAttributes>();
  attrs->Name = std::move(name);
  attrs->Source = def.Source.GroupID();
  attrs->SourceType = def.Source.Type;
  attrs->SourceName = def.Source.ShortName();
  return attrs;
}

// A parser when the pattern has capture groups, else a plain filter. The parser copies only the
// groups whose fields the rest of its pipe reads (`fields_read`).
// With `shared`, the step finds its literals in the scan it shares with the source's other rules.
std::shared_ptr<ptypes::LogProcessor> MatchStep(
    const std::string& pipe_name, const records::Pattern& re, std::vector<std::string> fields_read,
    std::shared_ptr<logprocessors::SharedLiterals> shared = nullptr) {
  // Entry 0 is present even without groups, so more than one entry means at least one capture
  // group. An unnamed group is enough to choose the parser.
  if (SubexpNames(re).size() > 1) {
    return logprocessors::NewRegexParser(
        pipe_name, re, {.fields_read = std::move(fields_read), .shared_literals = shared});
  }
  return logprocessors::NewRegexFilter(pipe_name, re,
                                       {logprocessors::WithSharedLiterals(std::move(shared))});
}

}  // namespace

// Depends only on its arguments and fixed field names, so the trace rule's pipe builder can call
// it twice, once for the tracer and once to learn which fields to copy, and get the same paths
// both times.
ptypes::TraceCaptureDef Builder::TraceDef(const records::PipelineDef& def,
                                          const records::TraceRule& rule) const {
  const std::string friendly = metrics::ToMetricFriendlyName(rule.Name);
  ptypes::TraceCaptureDef d;
  std::vector<std::string> names = SubexpNames(rule.Start);
  // The ID is made of the start pattern's groups in pattern order, without entry 0. Unnamed groups
  // stay in the list as empty paths, and a null start pattern gives an empty list.
  d.IDFieldPaths.assign(names.begin() + 1, names.end());
  d.IsStartedFieldPath = std::string(kTraceStartedField);
  d.IsFinishedFieldPath = std::string(kTraceFinishedField);
  // The same group and friendly name, joined by "|", that the trace rule's threshold is registered
  // under. The two must be changed together.
  d.GeneratedMetricPrefix = def.Source.GroupID() + "|" + friendly;
  d.Attributes = RuleAttributes(def, friendly);
  if (rule.Threshold.MaxDuration.has_value()) {
    // Whole milliseconds, truncated towards zero; a negative or absurd value means none.
    const double ms = std::trunc(*rule.Threshold.MaxDuration);
    // The upper bound is about 9.2e12 ms, so that the value times 1,000,000, its count in
    // nanoseconds, still fits in int64_t. 1500.9 becomes 1500 ms; 0.7 truncates to 0 and leaves
    // MaxDuration unset, as does NaN, which fails both comparisons.
    if (ms > 0 && ms < static_cast<double>(std::numeric_limits<int64_t>::max() / 1000000)) {
      d.MaxDuration = std::chrono::milliseconds(static_cast<int64_t>(ms));
    }
  }
  return d;
}

// The single source of the interval, retention and bucket that the log writer, the aggregator and
// the anomaly calculator of an aggregate rule work with, which keeps the writing and reading sides
// on the same bucket.
ptypes::AggregatorDef Builder::AggDef(const records::PipelineDef& def,
                                      const records::AggregateRule& rule) const {
  ptypes::AggregatorDef d;
  d.Interval = interval(rule.Interval);
  d.Retention = retention(rule.Retention);
  // A zero offset counts as "not set" and falls back to the recording interval, so a rule cannot
  // ask for an offset of exactly zero.
  d.Offset = rule.Offset.count() != 0 ? rule.Offset : recording_interval_;
  d.SourceID = def.Source.GroupID();
  d.MetricName = rule.MetricName;
  d.SourceReducers = rule.SourceReducers;
  d.AggregateFn = rule.AggregateFn;
  d.EnableAnomalies = rule.EnableAnomalies;
  d.Bucket = std::string(kAggregateBucket);
  return d;
}

// The CPU limiter takes precedence: a rule with CPUFriendly set and a limit of 100 gets
// kCPULimiter. With neither setting the result is empty, and the cluster pipe is built without a
// limiter or a drop recorder.
std::optional<int> ClusterLimiterKind(const records::ClusterRule& rule) {
  if (rule.CPUFriendly) return ratelimit::kCPULimiter;
  if (rule.ThrottleLimitPerSecond > 0) return ratelimit::kStaticLimiter;
  return std::nullopt;
}

void Builder::createRulePipes(const records::PipelineDef& def, ptypes::WorkflowContext& wc,
                              bool first_of_workflow, LogPipes& out) {
  // The order the pipes are made in. The stat-anomaly rules make no pipe: they join the
  // workflow's anomaly pipe, once per workflow.
  using Order = base::TypeList<records::RegexRule, records::RatioRule, records::TraceRule,
                               records::SecurityRule, records::TopKRule, records::AggregateRule,
                               records::StatAnomalyRule, records::ClusterRule>;
  // A rule kind added to RuleDefKinds but not to Order fails to compile here instead of being
  // silently left without pipes.
  static_assert(base::kSameTypes<Order, records::RuleDefKinds>, "every rule kind is built");
  // The lambda runs once for each type in Order, and the type of the rule then selects the
  // buildRulePipe overload. A new kind therefore needs both a place in Order and an overload.
  base::ForEachType<Order>([&]<typename K>(std::type_identity<K>) {
    if constexpr (std::is_same_v<K, records::StatAnomalyRule>) {
      // A workflow may cover several source groups, and this function runs for them one at a time.
      // Without the flag, the same calculators would be added to the shared anomaly pipe again for
      // a further group.
      if (first_of_workflow) updateWorkflowAnomalyPipe(def, wc);
    } else {
      // One rule adds one entry to the output. Where a rule needs several pipes, the overload
      // returns the head and hangs the others on it as successors or dependents.
      records::ForEachRule<K>(def.Rule,
                              [&](const K& rule) { out.push_back(buildRulePipe(def, wc, rule)); });
    }
  });
}

// Builds a small tree: a forker that applies the workflow filter, and below it a start pipe and a
// finish pipe that end in the same tracer. Only the forker is returned; the other two are reached
// through it.
std::shared_ptr<ptypes::LogPipe> Builder::buildRulePipe(const records::PipelineDef& def,
                                                        ptypes::WorkflowContext& wc,
                                                        const records::TraceRule& rule) {
  const std::string friendly = metrics::ToMetricFriendlyName(rule.Name);
  logprocessors::TracerOptions tracer_options;
  tracer_options.timers = options_.timers;
  tracer_options.anomaly_coefficient = env().settings.AnomalyCoefficient;
  // One tracer behind both pipes: it pairs what the start pipe and the finish pipe mark. It is
  // named after its rule: its health and counters are published under its name, and a workflow
  // may have several trace rules over one group.
  auto tracer = logprocessors::NewTracer(BuildPipeName(def, {rule.Name}), TraceDef(def, rule),
                                         interval(rule.Interval), retention(rule.Retention),
                                         wc.DispatchCollector, wc.Notifier, tracer_options);
  if (wc.ThresholdChecker) {
    wc.ThresholdChecker->SetThreshold(def.Source.GroupID(), friendly, rule.Threshold);
  }

  // What the tracer reads of a log: the start pattern's groups (its key, in both halves) and the
  // two marks. A group of either pattern that sets none of these is not copied.
  const ptypes::TraceCaptureDef trace_def = TraceDef(def, rule);
  // These names go to both match steps, so the finish pattern has to name its key groups as the
  // start pattern does. A finish group with another name is not copied and cannot help the tracer
  // pair the two halves.
  std::vector<std::string> read = trace_def.IDFieldPaths;
  read.push_back(trace_def.IsStartedFieldPath);
  read.push_back(trace_def.IsFinishedFieldPath);

  const std::string start_name = BuildPipeName(def, {rule.Name, "trace-start"});
  // The mark is added after the match, so that a log carries it to the tracer only once it has got
  // past the start pattern. Swapping the two steps would mark logs before they are known to be
  // starts.
  auto start = newPipe(
      start_name, {WithProcessors({MatchStep(start_name, rule.Start, read),
                                   logprocessors::NewFieldAdder(
                                       start_name, {{std::string(kTraceStartedField), "true"}}),
                                   tracer})});
  // The finish pipe matches by the finish pattern's own groups: a start pattern with groups
  // over a finish pattern without any would otherwise parse nothing and stop every finish.
  const std::string finish_name = BuildPipeName(def, {rule.Name, "trace-finish"});
  auto finish = newPipe(
      finish_name, {WithProcessors({MatchStep(finish_name, rule.Finish, read),
                                    logprocessors::NewFieldAdder(
                                        finish_name, {{std::string(kTraceFinishedField), "true"}}),
                                    tracer})});

  const std::string forker_name = BuildPipeName(def, {rule.Name, "forker"});
  // The workflow filter sits here, ahead of the fork, which is why neither the start pipe nor the
  // finish pipe has a filter step of its own.
  auto forker =
      newPipe(forker_name, {WithProcessors({logprocessors::NewFilter(forker_name, def.Filter)})});
  forker->AddSuccessor(start);
  forker->AddSuccessor(finish);
  return forker;
}

// Lines are narrowed step by step: workflow filter, pattern, match on one captured field, mark,
// detector, and finally a pusher to wc.Pusher. The mark has to come after the field match and
// before the detector, which looks for it.
std::shared_ptr<ptypes::LogPipe> Builder::buildRulePipe(const records::PipelineDef& def,
                                                        ptypes::WorkflowContext& wc,
                                                        const records::SecurityRule& rule) {
  const std::string name = BuildPipeName(def, {rule.Name});
  auto attrs = RuleAttributes(def, metrics::ToMetricFriendlyName(rule.Name));
  attrs->LogType = std::string(kSecurityLogType);
  const records::DetectionFilter& df = rule.DetectionFilter;

  ptypes::DetectorFilterDef detector;
  // The same constant names the field that the field adder below writes and the one the parser is
  // told about. All three uses have to stay the same for the detector to find the mark.
  detector.IsOffendFieldPath = std::string(kOffendingField);
  // A negative threshold never detects: no count exceeds the largest one.
  detector.OffendingThreshold = df.Threshold >= 0 ? static_cast<uint64_t>(df.Threshold)
                                                  : std::numeric_limits<uint64_t>::max();
  detector.CaptureKeyFieldPath = df.SignatureField;
  detector.DetectionWindow = df.Window;
  logprocessors::DetectorFilterOptions detector_options;
  detector_options.timers = options_.timers;

  std::vector<logprocessors::LogBufferedPusherOption> pusher_options;
  // The option takes the clock by dereferencing the pointer, so it is added only when a clock was
  // configured; otherwise the pusher is built without one.
  if (options_.clock != nullptr) {
    pusher_options.push_back(logprocessors::WithPusherClock(*options_.clock));
  }
  std::vector<std::shared_ptr<ptypes::LogProcessor>> processors{
      logprocessors::NewFilter(name, def.Filter),
      // Always a parser, even without groups: the pattern only selects the lines to inspect. Of
      // its groups only those read further on are copied: the matched field, the signature and
      // the mark (the pusher sends the raw line alone).
      logprocessors::NewRegexParser(
          name, rule.Pattern,
          {.fields_read = std::vector<std::string>{df.Field, df.SignatureField,
                                                   std::string(kOffendingField)}}),
      logprocessors::NewFieldMatcher(name, df.Field, logprocessors::WithRegex(df.MatchPattern)),
      logprocessors::NewFieldAdder(name, {{std::string(kOffendingField), "true"}}),
      logprocessors::NewDetectorFilter(name, std::move(detector), detector_options),
      logprocessors::NewLogBufferedPusher(name, kSecurityPusherSize, std::move(attrs),
                                          std::chrono::nanoseconds::zero(), wc.Pusher,
                                          pusher_options)};
  return newPipe(name, PipeParts{.processors = std::move(processors)});
}

// Builds a single pipe with one step: the processor gets the pattern itself and sends its results
// to wc.Pusher, so no separate match step or stat collector is involved.
std::shared_ptr<ptypes::LogPipe> Builder::buildRulePipe(const records::PipelineDef& def,
                                                        ptypes::WorkflowContext& wc,
                                                        const records::TopKRule& rule) {
  const std::string name = BuildPipeName(def, {rule.Name});
  // The suffix is added after the conversion, so the dot is not subject to it: a friendly name of
  // "paths" is reported as "paths.topk".
  auto attrs = RuleAttributes(def, metrics::ToMetricFriendlyName(rule.Name) + ".topk");
  attrs->LogType = std::string(kTopKLogType);
  ptypes::TopKDef topk;
  topk.Attributes = std::move(attrs);
  topk.Pattern = rule.Pattern;
  topk.K = rule.K;
  topk.LowerLimit = rule.LowerLimit;
  topk.Separator = rule.Separator;
  topk.Interval = interval(rule.Interval);
  logprocessors::TopKOptions topk_options;
  topk_options.clock = options_.clock;
  // No workflow filter: it does not apply to top-K rules.
  return newPipe(name, {WithProcessors({logprocessors::NewTopKProcessor(
                           name, std::move(topk), wc.Pusher, topk_options)})});
}

// Joins two pipes through one database. The log pipe writes the metric's values into a bucket, and
// a stat pipe attached as its dependent aggregates them from there at the rule's interval.
std::shared_ptr<ptypes::LogPipe> Builder::buildRulePipe(const records::PipelineDef& def,
                                                        ptypes::WorkflowContext& wc,
                                                        const records::AggregateRule& rule) {
  const std::string name = BuildPipeName(def, {rule.Name});
  ptypes::AggregatorDef agg = AggDef(def, rule);

  mvtsdb::Options db_options;
  db_options.clock = options_.clock;
  auto opened = mvtsdb::DB::Open("", db_options);
  if (!opened) {
    log::Error("Failed to open mv-tsdb so will not create processors for pipe %q. err : %v", name,
               opened.error());
    // A failure to open yields a pipe without processors rather than a null pointer, because
    // createRulePipes stores the result unchecked. The workflow's other rules are still built.
    return newPipe(name);
  }
  // Shared because the writer in the log pipe and the aggregator in the stat pipe are both handed
  // the same database.
  std::shared_ptr<mvtsdb::DB> db = std::move(*opened);
  // The bucket is set up before the writer and the aggregator are created, since both are given
  // its name and expect to work in it.
  if (auto st = db->CreateOrUpdateBucket(agg.Bucket, agg.Retention); !st) {
    log::Error(
        "Failed to create bucket on mv-tsdb so will not create processors for pipe %q. "
        "pipeName, err : %v",
        name, st.error());
    // The database is already open here but has not been handed to a writer or an aggregator, so
    // this path closes it itself before giving up. A failed close is only logged.
    if (auto closed = db->Close(); !closed) {
      log::Error("Failed to close mv-tsdb, err: %v", closed.error());
    }
    return newPipe(name);
  }

  // After the workflow filter, only logs whose "_name" field equals the rule's metric name reach
  // the writer. Without that match the bucket would mix in the values of other metrics.
  std::vector<std::shared_ptr<ptypes::LogProcessor>> processors{
      logprocessors::NewFilter(name, def.Filter),
      logprocessors::NewFieldMatcher(name, "_name",
                                     logprocessors::WithStringEquals(rule.MetricName)),
      logprocessors::NewMVTSDBWriter(name, db, agg.Bucket, rule.SourceReducers)};
  auto pipe = newPipe(name, PipeParts{.processors = std::move(processors)});

  const std::string stat_name = BuildPipeName(def, {rule.Name, "stat-pipe"});
  statprocessors::AggregatorOptions agg_options;
  agg_options.clock = options_.clock;
  // Holds the environment and looks the tag up on each call, so the aggregator sees the value
  // current at that moment rather than the one at build time.
  agg_options.tag = [env = options_.env] { return env->settings.Tag; };
  agg_options.health = &env().health();
  auto aggregator = statprocessors::NewAggregator(stat_name, agg, db, agg_options);

  // Only an anomaly calculator reads the pipe's input (the aggregator asks its store), so only
  // then does the pipe take a feed of the workflow's stats, and it is its own: another reader of
  // the workflow's stats would otherwise take part of them. Its results reach every other
  // reader, but never its own feed; the calculator gets them from the step itself.
  std::shared_ptr<ptypes::StatCollector> input = collectors::NoOp();
  // The fallback when the workflow has no state or no feeds: results go straight to the dispatch
  // collector, and the input stays the no-op collector even if anomalies are enabled.
  std::shared_ptr<ptypes::StatCollector> output = wc.DispatchCollector;
  if (auto it = workflows_.find(wc.Name); it != workflows_.end() && it->second.feeds != nullptr) {
    WorkflowState& ws = it->second;
    // With anomalies enabled the pipe reads its own new feed and writes to the store, the
    // threshold feed and the workflow's other feeds. With them disabled no feed is made, and the
    // input remains the no-op collector.
    std::shared_ptr<ptypes::StatCollector> own =
        rule.EnableAnomalies ? ws.feeds->NewFeed() : nullptr;
    if (own != nullptr) input = own;
    std::vector<std::shared_ptr<ptypes::StatCollector>> targets;
    // The store and the threshold feed are optional and are listed only when present, so the
    // dispatch collector is not given null targets.
    if (wc.Store != nullptr) targets.push_back(wc.Store);
    if (ws.threshold_feed != nullptr) targets.push_back(ws.threshold_feed);
    output =
        std::make_shared<collectors::DispatchCollector>(std::move(targets), ws.feeds->AllBut(own));
  }
  std::vector<std::shared_ptr<ptypes::StatProcessor>> steps;
  if (rule.EnableAnomalies) {
    std::vector<statprocessors::AnomalyCalculatorOption> options{
        statprocessors::WithHealthRegistry(env().health())};
    if (!options_.histogram_options.empty()) {
      options.push_back(statprocessors::WithHistogramOptions(options_.histogram_options));
    }
    // The aggregator and the calculator are wrapped into one step so that fresh aggregates are
    // handed to the calculator directly. As two separate steps the calculator would miss them,
    // since the output skips this pipe's own feed.
    steps.push_back(statprocessors::NewScoredAggregator(
        std::move(aggregator),
        statprocessors::NewAnomalyCalculator(stat_name, agg.Interval, agg.Retention,
                                             rule.MetricName, wc.DispatchCollector, options)));
  } else {
    steps.push_back(std::move(aggregator));
  }
  // Attached as a dependent of the log pipe, so the caller has only the one returned pipe to
  // manage.
  pipe->AddDependent(std::make_shared<DefaultStatPipe>(
      stat_name, agg.Interval, std::move(input), std::move(output), std::move(steps), clock()));
  return pipe;
}

// Builds one pipe that turns a log into text, clusters it and keeps the clusters in the workflow's
// store. A limiter and a drop recorder are added only if the rule asks for throttling.
std::shared_ptr<ptypes::LogPipe> Builder::buildRulePipe(const records::PipelineDef& def,
                                                        ptypes::WorkflowContext& wc,
                                                        const records::ClusterRule& rule) {
  const std::string name = BuildPipeName(def, {rule.Name, "clustering"});
  // Checked first because the store is needed below, both as the clusterer's provider and to
  // register the drop recorder. As elsewhere, a pipe without processors stands in for the failed
  // one.
  if (wc.Store == nullptr) {
    log::Error("workflow %s has no store for its clusters; cluster pipe %s gets no processors",
               wc.Name, name);
    return newPipe(name);
  }
  ptypes::ClusterDef cluster;
  // Has to name the field handed to the string convertor below, because that is the text the
  // clusterer reads.
  cluster.ClusterFieldPath = std::string(kClusterTextField);
  cluster.SourceDef = def.Source;
  // The clusterer may settle the rule's retention; the definition's own record stays as it is.
  cluster.Rule = std::make_shared<records::ClusterRule>(rule);
  logprocessors::ClustererOptions cluster_options;
  cluster_options.clock = options_.clock;
  cluster_options.timers = options_.timers;

  std::vector<Option> options{WithProcessors(
      {logprocessors::NewFilter(name, def.Filter),
       logprocessors::NewStringConvertor(name, std::string(kClusterTextField)),
       logprocessors::NewClusterer(name, std::move(cluster),
                                   logprocessors::ClusterProviderOf(wc.Store), cluster_options)})};
  if (const std::optional<int> kind = ClusterLimiterKind(rule); kind.has_value()) {
    // One recorder is shared: the store gets it under the source, and the pipe gets the same
    // object. Making a second one for either would separate the drops the pipe records from the
    // figures the store holds.
    std::shared_ptr<ratelimit::DropRateRecorder> recorder =
        ratelimit::NewRecorder(name, &env().services->metrics());
    wc.Store->RegisterDropRateRecorder(def.Source, recorder);
    ratelimit::Options limiter_options;
    limiter_options.timers = options_.timers;
    limiter_options.registries = &env().services->metrics();
    // Copies the limit when the pipe is built, so a later change of the setting does not reach
    // this limiter. The CPU reading below is different: it is fetched anew on each call.
    limiter_options.soft_cpu_limit = [limit = env().settings.SoftCPULimit] { return limit; };
    // The instance's tracker measures the agent's CPU; the limiter holds its services for it.
    limiter_options.cpu_percentage = [services = env().services] {
      return services->cpu().CPUPercentage();
    };
    limiter_options.subscribe = [services = env().services](const std::string& who) {
      services->cpu().Subscribe(who);
    };
    limiter_options.unsubscribe = [services = env().services](const std::string& who) {
      services->cpu().Unsubscribe(who);
    };
    // The per-second limit is passed whichever kind was chosen, so for a CPU-friendly rule it may
    // be zero.
    std::shared_ptr<ratelimit::RateLimiter> limiter =
        ratelimit::New(name, *kind, rule.ThrottleLimitPerSecond, kClusterThrottlePeriod,
                       std::move(limiter_options));
    options.push_back(WithRateLimiters({std::move(limiter)}));
    options.push_back(WithDropRateRecorder(std::move(recorder)));
  }
  return newPipe(name, std::move(options));
}

// The named groups decide what is generated: none gives plain occurrence stats, dimensions alone
// give occurrences by dimension, numerics alone give value stats, and both together give value
// stats by dimension. Matching and field capture come first, since the generators read the
// captured fields.
std::shared_ptr<ptypes::LogPipe> Builder::buildRulePipe(const records::PipelineDef& def,
                                                        ptypes::WorkflowContext& wc,
                                                        const records::RegexRule& rule) {
  const std::string group = def.Source.GroupID();
  const std::string friendly = metrics::ToMetricFriendlyName(rule.Name);
  const std::string prefix = group + "|" + friendly;
  const auto iv = interval(rule.Interval);
  const auto ret = retention(rule.Retention);
  const std::string pipe_name = BuildPipeName(def, {rule.Name});
  // A view of the rule's AnomalySettings base; assigning it to a capture definition copies just
  // that part of the rule.
  const records::AnomalySettings& anomaly = rule;
  const std::vector<metrics::StatType> stats = ToStatTypes(rule.EnabledStats);

  std::vector<std::shared_ptr<ptypes::LogProcessor>> processors;
  processors.push_back(logprocessors::NewFilter(pipe_name, def.Filter));

  // Only the named groups feed the generators below, each of them one: the unnamed group 1 that
  // a parser would copy under the empty name is read by nothing in this pipe.
  const std::vector<std::string> groups = SubexpNames(rule.Pattern);
  std::vector<std::string> named;
  for (size_t i = 1; i < groups.size(); ++i) {
    if (!groups[i].empty()) named.push_back(groups[i]);
  }
  // The literals are shared under the source group's ID, so regex rules over the same group get
  // the same scan.
  processors.push_back(
      MatchStep(pipe_name, rule.Pattern, std::move(named), logprocessors::SharedLiteralsOf(group)));

  std::vector<ptypes::DimensionCaptureDef> dimensions;
  std::vector<ptypes::NumericCaptureDef> numerics;
  for (size_t i = 1; i < groups.size(); ++i) {
    const std::string& field = groups[i];
    if (field.empty()) continue;
    // With a friendly rule name of "http" and a group whose friendly form is "latency", the metric
    // is "http_latency" and its stats are prefixed with the group ID, "|" and that name. The
    // threshold uses the same two parts.
    const std::string metric = friendly + "_" + metrics::ToMetricFriendlyName(field);
    if (wc.ThresholdChecker) wc.ThresholdChecker->SetThreshold(group, metric, rule.Threshold);
    const std::string stat_prefix = group + "|" + metric;
    // Dimensions are matched by the group's exact name, not its friendly form. A named group that
    // the rule does not list as a dimension is treated as numeric.
    if (std::ranges::find(rule.Dimensions, field) != rule.Dimensions.end()) {
      ptypes::DimensionCaptureDef d;
      d.FieldPath = field;
      d.GeneratedMetricPrefix = stat_prefix;
      d.EnabledStats = stats;
      d.AnomalySettings = anomaly;
      d.DimensionNumberLimit = rule.DimensionNumberLimit;
      dimensions.push_back(std::move(d));
    } else {
      ptypes::NumericCaptureDef n;
      n.FieldPath = field;
      n.GeneratedMetricPrefix = stat_prefix;
      n.EnabledStats = stats;
      n.AnomalySettings = anomaly;
      numerics.push_back(std::move(n));
    }
  }

  const auto& hopts = options_.histogram_options;
  // Also reached when the pattern has only unnamed groups, since those were skipped above. The
  // threshold is then set on the rule's own name, because no field metric was registered.
  if (dimensions.empty() && numerics.empty()) {
    processors.push_back(logprocessors::NewOccurrenceStatGenerator(
        pipe_name, iv, ret, stats, prefix, anomaly, wc.DispatchCollector, hopts));
    if (wc.ThresholdChecker) wc.ThresholdChecker->SetThreshold(group, friendly, rule.Threshold);
  } else if (!dimensions.empty() && !numerics.empty()) {
    // One generator for each pair: two dimensions and three numerics give six. The dimension
    // supplies the prefix, stats and settings, while the numeric contributes only its field path.
    for (const auto& d : dimensions) {
      for (const auto& n : numerics) {
        processors.push_back(logprocessors::NewDimensionNumericStatGenerator(
            pipe_name, iv, ret, d, n.FieldPath, wc.DispatchCollector, hopts));
      }
    }
  } else if (!dimensions.empty()) {
    for (const auto& d : dimensions) {
      processors.push_back(logprocessors::NewDimensionOccurrenceStatGenerator(
          pipe_name, iv, ret, d, wc.DispatchCollector, hopts));
    }
  } else {
    for (const auto& n : numerics) {
      processors.push_back(logprocessors::NewNumericCaptureStatGenerator(
          pipe_name, iv, ret, n, wc.DispatchCollector, hopts));
    }
  }
  return newPipe(pipe_name, PipeParts{.processors = std::move(processors)});
}

// Builds one half of a ratio rule. The matches of one pattern are counted under stat_name and sent
// to the given collector rather than to the workflow, where the ratio calculator picks them up.
std::shared_ptr<ptypes::LogPipe> Builder::buildCountPipe(
    const records::PipelineDef& def, const records::RatioRule& rule, std::string_view part,
    const records::Pattern& pattern, const std::string& stat_name,
    const std::shared_ptr<ptypes::LogProcessor>& filter,
    const std::shared_ptr<ptypes::StatCollector>& counts) {
  const std::string name = BuildPipeName(def, {rule.Name, part});
  // The count stat has to stay in this list: the ratio calculator looks the numbers up under the
  // stat name followed by ".count".
  const std::vector<metrics::StatType> stats{std::string(metrics::kStatCount),
                                             std::string(metrics::kStatAnomaly1),
                                             std::string(metrics::kStatAnomaly2)};
  // A plain filter even if the pattern has groups, since only the number of matching lines matters
  // and no field is read afterwards.
  std::vector<std::shared_ptr<ptypes::LogProcessor>> processors{
      filter, logprocessors::NewRegexFilter(name, pattern),
      logprocessors::NewOccurrenceStatGenerator(
          name, interval(rule.Interval), retention(rule.Retention), stats, stat_name,
          records::AnomalySettings{}, counts, options_.histogram_options)};
  return newPipe(name, PipeParts{.processors = std::move(processors)});
}

// Logs fan out from an empty main pipe to a success and a failure count pipe. Both write to one
// intermediate collector, which the ratio pipe reads to work out the ratio and its anomalies for
// the workflow.
std::shared_ptr<ptypes::LogPipe> Builder::buildRulePipe(const records::PipelineDef& def,
                                                        ptypes::WorkflowContext& wc,
                                                        const records::RatioRule& rule) {
  const std::string group = def.Source.GroupID();
  const std::string friendly = metrics::ToMetricFriendlyName(rule.Name);
  const std::string prefix = group + "|" + friendly;
  const auto iv = interval(rule.Interval);
  const auto ret = retention(rule.Retention);
  // The only link between the two count pipes and the ratio pipe: the former write to it and the
  // latter takes it as input. All three must be given this same object.
  auto counts = std::make_shared<collectors::IntermediateCollector>();
  // The suffix keeps the two counts apart. For a friendly name of "checkout" the calculator is
  // told to read the names ending in "checkout_success.count" and "checkout_failure.count".
  const std::string success = prefix + "_success";
  const std::string failure = prefix + "_failure";
  const std::string main_name = BuildPipeName(def, {rule.Name, "main"});
  // One filter serves both count pipes; it acts on the first Start and Stop only.
  auto filter = logprocessors::NewFilter(main_name, def.Filter);
  auto success_pipe =
      buildCountPipe(def, rule, "success", rule.SuccessPattern, success, filter, counts);
  auto failure_pipe =
      buildCountPipe(def, rule, "failure", rule.FailurePattern, failure, filter, counts);
  // Has no processors of its own; it exists to fan logs out to both count pipes and to carry the
  // ratio pipe as a dependent.
  auto main = newPipe(main_name);
  main->AddSuccessor(success_pipe);
  main->AddSuccessor(failure_pipe);
  if (wc.ThresholdChecker) wc.ThresholdChecker->SetThreshold(group, friendly, rule.Threshold);

  // Lists the ratio and the two anomaly stats as the names meant for the workflow. The calculator
  // and the ratio pipe are both given this collector, so a further output stat has to be added
  // here too.
  auto output = collectors::NewSelectiveCollector(
      wc.DispatchCollector, {prefix + ".ratio", prefix + "." + std::string(metrics::kStatAnomaly1),
                             prefix + "." + std::string(metrics::kStatAnomaly2)});
  const std::string ratio_name = BuildPipeName(def, {rule.Name, "ratio"});
  std::vector<std::shared_ptr<ptypes::StatProcessor>> steps{
      statprocessors::NewRatioCalculator(ratio_name, success + ".count", failure + ".count", prefix,
                                         iv, ret, output, options_.histogram_options)};
  // Passes twice per interval, so with a 60-second interval the counts are picked up every 30
  // seconds.
  auto ratio_pipe = std::make_shared<DefaultStatPipe>(ratio_name, iv / 2, counts, output,
                                                      std::move(steps), clock());
  // The main pipe stops its count pipes before its dependents: their last partial counts are in
  // `counts` by the time the ratio pipe passes once more.
  ratio_pipe->PassAtStop();
  main->AddDependent(ratio_pipe);
  return main;
}

// Adds one calculator for each stat-anomaly rule to the workflow's existing anomaly pipe. Running
// it twice for the same rules would add them twice, so createRulePipes calls it for the first
// source group only.
void Builder::updateWorkflowAnomalyPipe(const records::PipelineDef& def,
                                        ptypes::WorkflowContext& wc) {
  // Without an anomaly pipe the workflow's stat-anomaly rules are skipped without a log message.
  if (wc.AnomalyPipe == nullptr) return;
  for (const auto& rule : def.Rule.StatAnomalies) {
    // The threshold checker and the rule's threshold are handed to the calculator as an option,
    // unlike in the other rule kinds, where the builder registers the threshold under a group and
    // metric name.
    std::vector<statprocessors::AnomalyCalculatorOption> options{
        statprocessors::WithThreshold(wc.ThresholdChecker, rule.Threshold),
        statprocessors::WithAnomalySettings(static_cast<const records::AnomalySettings&>(rule)),
        statprocessors::WithHealthRegistry(env().health())};
    if (!options_.histogram_options.empty()) {
      options.push_back(statprocessors::WithHistogramOptions(options_.histogram_options));
    }
    // The calculators share the pipe's name and interval and use the builder's metric retention,
    // so these values cannot differ from one stat-anomaly rule to the next.
    wc.AnomalyPipe->AddProcessor(statprocessors::NewAnomalyCalculator(
        wc.AnomalyPipe->Name(), wc.AnomalyPipe->Interval(), metric_retention_, rule.MetricName,
        wc.DispatchCollector, options));
  }
}

}  // namespace mv::pipeline
