// The rule pipes of one workflow over one source group: regex, ratio and stat-anomaly rules. The
// trace, security, top-K, aggregate and cluster kinds are not built yet; each such rule leaves a
// debug line in its place in the rule order.
#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <utility>

#include "internal/logprocessors/field_steps.h"
#include "internal/logprocessors/filter.h"
#include "internal/logprocessors/generators.h"
#include "internal/pipeline/builder.h"
#include "internal/pipeline/collectors/collectors.h"
#include "internal/pipeline/logpipe.h"
#include "internal/pipeline/statpipe.h"
#include "internal/statprocessors/anomaly_calculator.h"
#include "internal/statprocessors/ratio_calculator.h"
#include "pkg/log/log.h"
#include "pkg/metrics/names.h"

namespace mv::pipeline {

namespace {

// The pattern's subexpression names in order; entry 0 (the whole match) and unnamed groups are
// empty.
std::vector<std::string> SubexpNames(const types::Pattern& re) {
  if (re == nullptr) return {""};
  std::vector<std::string> names(static_cast<size_t>(re->NumberOfCapturingGroups()) + 1);
  for (const auto& [index, name] : re->CapturingGroupNames()) {
    if (index > 0 && static_cast<size_t>(index) < names.size()) names[index] = name;
  }
  return names;
}

void NotBuilt(std::string_view kind, const std::string& rule, const types::PipelineDef& def) {
  log::Debug("%s rule %s of pipeline %s not built: %s rules are not supported yet", kind, rule,
             def.Name(), kind);
}

}  // namespace

void Builder::createRulePipes(const types::PipelineDef& def, ptypes::WorkflowContext& wc,
                              bool first_of_workflow, LogPipes& out) {
  const types::RuleDef& rules = def.Rule;
  for (const auto& rule : rules.Regexes) out.push_back(buildFromRegexRule(def, wc, rule));
  for (const auto& rule : rules.Ratios) out.push_back(buildFromRatioRule(def, wc, rule));
  for (const auto& rule : rules.Traces) NotBuilt("trace", rule.Name, def);
  for (const auto& rule : rules.Securities) NotBuilt("security", rule.Name, def);
  for (const auto& rule : rules.TopKs) NotBuilt("top-K", rule.Name, def);
  for (const auto& rule : rules.Aggregates) NotBuilt("aggregate", rule.Name, def);
  if (first_of_workflow) updateWorkflowAnomalyPipe(def, wc);
  if (rules.Cluster != nullptr) NotBuilt("cluster", rules.Cluster->Name, def);
}

std::shared_ptr<ptypes::LogPipe> Builder::buildFromRegexRule(const types::PipelineDef& def,
                                                             ptypes::WorkflowContext& wc,
                                                             const types::RegexRule& rule) {
  const std::string group = def.Source.GroupID();
  const std::string friendly = metrics::ToMetricFriendlyName(rule.Name);
  const std::string prefix = group + "|" + friendly;
  const auto iv = interval(rule.Interval);
  const auto ret = retention(rule.Retention);
  const std::string pipe_name = BuildPipeName(def, {rule.Name});
  const types::AnomalySettings& anomaly = rule;
  const std::vector<metrics::StatType> stats = ToStatTypes(rule.EnabledStats);

  std::vector<std::shared_ptr<ptypes::LogProcessor>> processors;
  processors.push_back(logprocessors::NewFilter(pipe_name, def.Filter));

  const std::vector<std::string> groups = SubexpNames(rule.Pattern);
  if (groups.size() > 1) {
    processors.push_back(logprocessors::NewRegexParser(pipe_name, rule.Pattern));
  } else {
    processors.push_back(logprocessors::NewRegexFilter(pipe_name, rule.Pattern));
  }

  std::vector<ptypes::DimensionCaptureDef> dimensions;
  std::vector<ptypes::NumericCaptureDef> numerics;
  for (size_t i = 1; i < groups.size(); ++i) {
    const std::string& field = groups[i];
    if (field.empty()) continue;
    const std::string metric = friendly + "_" + metrics::ToMetricFriendlyName(field);
    if (wc.ThresholdChecker) wc.ThresholdChecker->SetThreshold(group, metric, rule.Threshold);
    const std::string stat_prefix = group + "|" + metric;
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
  if (dimensions.empty() && numerics.empty()) {
    processors.push_back(logprocessors::NewOccurrenceStatGenerator(
        pipe_name, iv, ret, stats, prefix, anomaly, wc.DispatchCollector, hopts));
    if (wc.ThresholdChecker) wc.ThresholdChecker->SetThreshold(group, friendly, rule.Threshold);
  } else if (!dimensions.empty() && !numerics.empty()) {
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
  return NewLogPipe(pipe_name, {WithProcessors(std::move(processors))});
}

std::shared_ptr<ptypes::LogPipe> Builder::buildCountPipe(
    const types::PipelineDef& def, const types::RatioRule& rule, std::string_view part,
    const types::Pattern& pattern, const std::string& stat_name,
    const std::shared_ptr<ptypes::LogProcessor>& filter,
    const std::shared_ptr<ptypes::StatCollector>& counts) {
  const std::string name = BuildPipeName(def, {rule.Name, part});
  const std::vector<metrics::StatType> stats{std::string(metrics::kStatCount),
                                             std::string(metrics::kStatAnomaly1),
                                             std::string(metrics::kStatAnomaly2)};
  std::vector<std::shared_ptr<ptypes::LogProcessor>> processors{
      filter, logprocessors::NewRegexFilter(name, pattern),
      logprocessors::NewOccurrenceStatGenerator(
          name, interval(rule.Interval), retention(rule.Retention), stats, stat_name,
          types::AnomalySettings{}, counts, options_.histogram_options)};
  return NewLogPipe(name, {WithProcessors(std::move(processors))});
}

std::shared_ptr<ptypes::LogPipe> Builder::buildFromRatioRule(const types::PipelineDef& def,
                                                             ptypes::WorkflowContext& wc,
                                                             const types::RatioRule& rule) {
  const std::string group = def.Source.GroupID();
  const std::string friendly = metrics::ToMetricFriendlyName(rule.Name);
  const std::string prefix = group + "|" + friendly;
  const auto iv = interval(rule.Interval);
  const auto ret = retention(rule.Retention);
  auto counts = std::make_shared<collectors::IntermediateCollector>();
  const std::string success = prefix + "_success";
  const std::string failure = prefix + "_failure";
  const std::string main_name = BuildPipeName(def, {rule.Name, "main"});
  // One filter serves both count pipes; it acts on the first Start and Stop only.
  auto filter = logprocessors::NewFilter(main_name, def.Filter);
  auto success_pipe =
      buildCountPipe(def, rule, "success", rule.SuccessPattern, success, filter, counts);
  auto failure_pipe =
      buildCountPipe(def, rule, "failure", rule.FailurePattern, failure, filter, counts);
  auto main = NewLogPipe(main_name);
  main->AddSuccessor(success_pipe);
  main->AddSuccessor(failure_pipe);
  if (wc.ThresholdChecker) wc.ThresholdChecker->SetThreshold(group, friendly, rule.Threshold);

  auto output = collectors::NewSelectiveCollector(
      wc.DispatchCollector, {prefix + ".ratio", prefix + "." + std::string(metrics::kStatAnomaly1),
                             prefix + "." + std::string(metrics::kStatAnomaly2)});
  const std::string ratio_name = BuildPipeName(def, {rule.Name, "ratio"});
  std::vector<std::shared_ptr<ptypes::StatProcessor>> steps{
      statprocessors::NewRatioCalculator(ratio_name, success + ".count", failure + ".count", prefix,
                                         iv, ret, output, options_.histogram_options)};
  auto ratio_pipe = std::make_shared<DefaultStatPipe>(ratio_name, iv / 2, counts, output,
                                                      std::move(steps), clock());
  main->AddDependent(ratio_pipe);
  return main;
}

void Builder::updateWorkflowAnomalyPipe(const types::PipelineDef& def,
                                        ptypes::WorkflowContext& wc) {
  if (wc.AnomalyPipe == nullptr) return;
  for (const auto& rule : def.Rule.StatAnomalies) {
    std::vector<statprocessors::AnomalyCalculatorOption> options{
        statprocessors::WithThreshold(wc.ThresholdChecker, rule.Threshold),
        statprocessors::WithAnomalySettings(static_cast<const types::AnomalySettings&>(rule))};
    if (!options_.histogram_options.empty()) {
      options.push_back(statprocessors::WithHistogramOptions(options_.histogram_options));
    }
    wc.AnomalyPipe->AddProcessor(statprocessors::NewAnomalyCalculator(
        wc.AnomalyPipe->Name(), wc.AnomalyPipe->Interval(), metric_retention_, rule.MetricName,
        wc.DispatchCollector, options));
  }
}

}  // namespace mv::pipeline
