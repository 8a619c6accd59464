// The rule half of the configuration adaptor: the processors a workflow names become one
// `records::RuleDef`, with every pattern compiled, trigger thresholds turned into optional limits,
// the agent-wide anomaly defaults filled in and the clustering throttle defaulted.
//
// Used by `fromWorkflowToPipelineDef` (adaptor.h) once per workflow conversion. The functions
// keep no state and only read the document; the anomaly defaults are read from the runtime
// context at the time of the call, so a conversion after a reload sees the new values. Safe to
// call from any thread. The compiled patterns of one result are shared read-only by every copy
// of its rule definition.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/outputs.h"
#include "config/processors.h"
#include "records/rule.h"

namespace mv::discover {

// The pattern compiled with the options validation uses (RE2 syntax, the empty text matches
// everything), or the compiler's message.
base::Result<records::Pattern> compileRegex(std::string_view pattern);

// The pattern compiled, or none when it does not compile (the reason is dropped). Callers that
// must not end up with an absent pattern use `compileRegex`.
records::Pattern parseRegex(std::string_view pattern);

// One converter per rule kind, each keeping the order of its input. Those that compile patterns
// fail on the first pattern that does not compile, naming the rule, the key and the pattern:
// validation refuses such documents, and an absent pattern would only fail later, in the
// processor that reads it.
base::Result<std::vector<records::TraceRule>> fromTraceToTraceDef(
    const std::vector<config::TraceRule>& rules);
base::Result<std::vector<records::RatioRule>> fromRatioToRatioDef(
    const std::vector<config::RatioRule>& rules);
// The rules whose anomaly settings leave some out take them from `defaults`, the agent
// instance's.
base::Result<std::vector<records::RegexRule>> fromRegexToRegexDef(
    const std::vector<config::RegexRule>& rules, const records::AnomalySettings& defaults = {});
base::Result<std::vector<records::SecurityRule>> fromSecuritySecurityDef(
    const std::vector<config::SecurityRule>& rules);
base::Result<std::vector<records::TopKRule>> fromTopKToTopKDef(
    const std::vector<config::TopKRule>& rules);
std::vector<records::AggregateRule> fromAggregateToAggregateDef(
    const std::vector<config::AggregateRule>& rules);
std::vector<records::StatAnomalyRule> fromAnomalyRuleToAnomalyRuleDef(
    const std::vector<config::StatAnomalyRule>& rules,
    const records::AnomalySettings& defaults = {});

// The cluster rule with the throttle defaulted: 200 lines per second when the document gives
// none (or 0) and the rule is not CPU-friendly.
records::ClusterRule fromClusterToClusterDef(const config::ClusterRule& rule);
inline constexpr int kDefaultClusterThrottlePerSecond = 200;

// The workflow's rule definition, named after the workflow, as a list of exactly one. For each
// name of the workflow's "processors", in order: the cluster rule when its name matches (no list
// is searched then), else every rule of that name in "traces", "ratios", "regexes", "security",
// "top_ks", "heavy_aggregators" and "anomaly_detectors", in that order. Names that match
// nothing add nothing. Anomaly settings a rule leaves out come from `anomaly_defaults`. Fails
// only on a pattern that does not compile.
base::Result<std::vector<records::RuleDef>> fromRuleMapToRuleDefs(
    const config::WorkflowConfig& workflow, const config::Rule& rules,
    const records::AnomalySettings& anomaly_defaults = {});

}  // namespace mv::discover
