#include "config/validate.h"

// The steps of the document's validation that look across sections, and their order. The checks
// of one kind of input, stream, trigger or processor are the kind's own (config/input_kinds.cpp,
// config/output_kinds.cpp, config/processors.cpp).

#include <cstddef>
#include <map>
#include <type_traits>
#include <utility>

#include "base/duration.h"
#include "base/sprintf.h"
#include "config/checks.h"

namespace mv::config {

namespace {

using base::Error;
using base::MultiError;
using base::Sprintf;

// Step 1: the ruled fields in the order of the record, from its root.
void validateFieldRules(const Config& cfg, MultiError& errs) {
  CheckField("LinePattern", "Config.Sources.Docker.LinePattern", cfg.Sources.Docker.LinePattern,
             "isRegex", errs);
  base::ForEachType<RuleKinds>([&]<typename K>(std::type_identity<K>) {
    const RuledList<K> ruled = K::RuledFields();
    size_t i = 0;
    ForEachRule<K>(cfg.ProcessingRules, [&](const K& item) {
      for (const FieldRule<K>& rule : ruled.fields) {
        CheckField(rule.field,
                   Sprintf("Config.ProcessingRules.%s[%d].%s", ruled.list, i, rule.path),
                   rule.value(item), rule.rules, errs);
      }
      ++i;
    });
  });
}

// ---- Cross-section checks -------------------------------------------------------------------

// Step 9: every processor name; a name given twice is reported (the cluster rule's name is in
// the set from the start and is not itself checked).
std::set<std::string> allProcessors(const Rule& p, MultiError& errs) {
  using Order = base::TypeList<ClusterRule, RegexRule, TraceRule, RatioRule, SecurityRule, TopKRule,
                               AggregateRule, StatAnomalyRule>;
  static_assert(base::kSameTypes<Order, RuleKinds>, "every rule kind names a processor");
  std::set<std::string> names;
  base::ForEachType<Order>([&]<typename K>(std::type_identity<K>) {
    ForEachRule<K>(p, [&](const K& r) {
      const std::string& name = NameOf(r);
      if (!names.insert(name).second && !std::is_same_v<K, ClusterRule>) {
        errs.Append(Error(Sprintf("duplicate processor found: %s", name)));
      }
    });
  });
  return names;
}

// Step 10: metric names start with the processor's name, so one name that starts another would
// mix their metrics.
void validateProcessingRuleNames(const std::set<std::string>& names, MultiError& errs) {
  // In sorted order the names that start with a given name follow it directly.
  for (auto it = names.begin(); it != names.end(); ++it) {
    for (auto next = std::next(it); next != names.end() && next->starts_with(*it); ++next) {
      errs.Append(
          Error(Sprintf("a processor name must not be a prefix of another processor to "
                        "avoid metric name overlap. Found %q and %q",
                        *it, *next)));
    }
  }
}

// Step 11: every label that some input gives (docker_containers gives none).
std::set<std::string> allLabels(const Inputs& in) {
  std::set<std::string> labels;
  ForEachInputLabels(in, [&labels](const std::string& text) {
    for (std::string& label : SplitLabels(text)) labels.insert(std::move(label));
  });
  return labels;
}

// Step 12: the thresholds' own checks, then their names.
std::set<std::string> allThresholds(const std::vector<AdvancedThreshold>& thresholds,
                                    MultiError& errs) {
  validateAdvancedThresholds(thresholds, errs);
  std::set<std::string> names;
  for (const AdvancedThreshold& t : thresholds) {
    if (!names.insert(t.Name).second) {
      errs.Append(Error(Sprintf("duplicate threshold found: %s", t.Name)));
    }
  }
  return names;
}

// The names a workflow may refer to, gathered by the earlier steps.
struct KnownNames {
  std::set<std::string> processors;
  std::set<std::string> labels;
  std::set<std::string> triggers;
  std::set<std::string> streams;
  std::set<std::string> thresholds;
  std::set<std::string> filters;
};

void validateWorkflowForCombinedSource(const std::string& workflow, const WorkflowConfig& w,
                                       std::set<std::string>& combined, MultiError& errs) {
  if (w.CombinedSourceName.empty()) return;
  if (!combined.insert(w.CombinedSourceName).second) {
    errs.Append(Error(Sprintf("duplicate combined source name %s in workflow %s ",
                              w.CombinedSourceName, workflow)));
  }
}

// Step 14: every name a workflow uses must be defined.
void validateWorkflows(const std::map<std::string, WorkflowConfig>& workflows,
                       const KnownNames& known, MultiError& errs) {
  std::set<std::string> combined;
  for (const auto& [name, w] : workflows) {
    std::set<std::string> seen;
    for (const std::string& p : w.Processors) {
      if (!known.processors.contains(p)) {
        errs.Append(Error(Sprintf("processor %s in workflow %s is not defined", p, name)));
      }
      if (!seen.insert(p).second) {
        errs.Append(Error(Sprintf("duplicate processor %s in workflow %s", p, name)));
      }
    }
    for (const std::string& label : w.InputLabels) {
      if (!known.labels.contains(label)) {
        errs.Append(Error(Sprintf("undefined label %s in workflow %s", label, name)));
      }
    }
    if (w.InputLabels.empty()) {
      errs.Append(Error(Sprintf("workflow %s has no input labels", name)));
    }
    for (const std::string& d : w.Destinations) {
      if (!known.triggers.contains(d) && !known.streams.contains(d)) {
        errs.Append(Error(Sprintf(
            "destination %s in workflow %s is not defined in streams or triggers", d, name)));
      }
    }
    for (const std::string& t : w.Thresholds) {
      if (!known.thresholds.contains(t)) {
        errs.Append(Error(Sprintf("undefined threshold %s in workflow %s", t, name)));
      }
    }
    validateWorkflowForCombinedSource(name, w, combined, errs);
    if (!w.Filter.empty() && !known.filters.contains(w.Filter)) {
      errs.Append(Error(Sprintf("undefined filter %s in workflow %s", w.Filter, name)));
    }
  }
}

}  // namespace

// ---- Section checks -------------------------------------------------------------------------

void validateMVSettings(const MVSetting& s, MultiError& errs) {
  if (!s.CaptureFlushMode.empty() &&
      !OneOf(s.CaptureFlushMode,
             {records::kCaptureFlushLocalPerSource, records::kCaptureFlushLocalAll,
              records::kCaptureFlushTagPerSource, records::kCaptureFlushTagAll})) {
    errs.Append(Error(Sprintf("capture flush mode %s is not valid", s.CaptureFlushMode)));
  }
  if (!s.GracePeriod.empty() && !base::ParseDuration(s.GracePeriod)) {
    errs.Append(Error(Sprintf("grace period %s is not valid", s.GracePeriod)));
  }
  // Refused here rather than when an instance starts, so that neither a start nor a reload can
  // end the process over it.
  if (auto size = s.Archive.ByteSize(); !size) {
    errs.Append(Error::Context("archive size is not valid", size.error()));
  }
}

void validateFilters(const std::vector<Filter>& filters, MultiError& errs) {
  for (const Filter& f : filters) {
    if (f.Type.empty() || f.Type == "regex") {
      if (auto problem = RegexProblem(f.Pattern)) {
        errs.Append(
            Error(Sprintf("regex filter %q has invalid pattern, err: %v", f.Name, *problem)));
      }
    } else if (f.Type == "buffered-trace") {
      if (auto problem = RegexProblem(f.FailurePattern)) {
        errs.Append(Error(Sprintf("buffered trace filter %q has invalid failure_pattern, err: %v",
                                  f.Name, *problem)));
      }
      if (auto problem = RegexProblem(f.TraceIDPattern)) {
        errs.Append(Error(Sprintf("buffered trace filter %q has invalid trace_id_pattern, err: %v",
                                  f.Name, *problem)));
      }
      // Written so that a rate that is not a number fails too.
      if (!(f.SuccessSampleRate >= 0 && f.SuccessSampleRate <= 1)) {
        errs.Append(
            Error(Sprintf("buffered trace filter %q has invalid success_sample_rate. "
                          "Must be between [0, 1] but found: %f",
                          f.Name, f.SuccessSampleRate)));
      }
    }
  }
}

// ---- The document ---------------------------------------------------------------------------

base::Status ValidateConfig(const Config& cfg) {
  if (cfg.Version != "v2") {
    return base::Fail(Sprintf("Config version %q is not supported", cfg.Version));
  }
  return ValidateConfigV2(cfg);
}

base::Status ValidateConfigV2(const Config& cfg) {
  MultiError errs;
  KnownNames known;

  validateFieldRules(cfg, errs);
  validateMVSettings(cfg.MVSettings, errs);
  validateInputs(cfg.Sources, errs);
  validateFilters(cfg.Filters, errs);
  validateStreams(cfg.Outputs.Streams, known.streams, errs);
  validateTriggers(cfg.Outputs.Triggers, known.triggers, errs);

  for (const std::string& name : known.triggers) {
    if (known.streams.contains(name)) {
      errs.Append(Error(Sprintf(
          "All outputs (streams and triggers) must have unique names. Found duplicate: %s", name)));
    }
  }

  known.processors = allProcessors(cfg.ProcessingRules, errs);
  validateProcessingRuleNames(known.processors, errs);
  known.labels = allLabels(cfg.Sources);
  known.thresholds = allThresholds(cfg.Thresholds, errs);
  for (const Filter& f : cfg.Filters) {
    if (!known.filters.insert(f.Name).second) {
      errs.Append(Error(Sprintf("duplicate filter found: %s", f.Name)));
    }
  }
  validateWorkflows(cfg.Workflows, known, errs);

  if (auto st = cfg.ProcessingRules.validate(); !st) errs.Append(st.error());
  return errs.ErrorOrNil();
}

}  // namespace mv::config
