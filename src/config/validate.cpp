#include "config/validate.h"

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "base/duration.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "base/tmpl/template.h"
#include "config/discovery_rules.h"
#include "config/load.h"
#include "pkg/bufioext/regex_split.h"
#include "pkg/line/separator.h"
#include "pkg/regexext/patterns.h"
#include "records/features.h"
#include "records/source.h"

namespace mv::config {

namespace {

using base::Error;
using base::MultiError;
using base::Sprintf;

// The compiler's message when `pattern` is not a valid regular expression. The empty pattern
// compiles. Patterns are compiled with the same options as the adaptor compiles them, so that
// whatever passes here also compiles there.
std::optional<std::string> RegexProblem(const std::string& pattern) {
  RE2 re(pattern, regexext::PatternOptions());
  if (re.ok()) return std::nullopt;
  return re.error();
}

// ---- Field rules ----------------------------------------------------------------------------
//
// A few text fields carry rules that are tried in their written order, the first failing one
// giving the field's only finding, worded with the field's name and its path in the record.

constexpr std::string_view kRequiredText = "{0} field of {1} is required.";
constexpr std::string_view kIsRegexText =
    "{0} field of {1} does not have a valid regex. Given invalid regex is: `{2}`.";

// `text` with {0}, {1} and {2} replaced once each by the given values (a value that itself holds
// such a placeholder is left as it is).
std::string FillText(std::string_view text, std::string_view field, std::string_view path,
                     std::string_view value) {
  const std::string_view args[] = {field, path, value};
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '{' && i + 2 < text.size() && text[i + 2] == '}' && text[i + 1] >= '0' &&
        text[i + 1] <= '2') {
      out += args[text[i + 1] - '0'];
      i += 2;
      continue;
    }
    out += text[i];
  }
  return out;
}

// Tries the comma-separated `rules` ("required", "isRegex") on one field in order and appends
// the first failure.
void CheckField(std::string_view field, const std::string& path, const std::string& value,
                std::string_view rules, MultiError& errs) {
  for (const std::string& rule : base::Split(rules, ",")) {
    if (rule == "required") {
      if (value.empty()) {
        errs.Append(Error(FillText(kRequiredText, field, path, value)));
        return;
      }
    } else if (rule == "isRegex") {
      if (RegexProblem(value)) {
        errs.Append(Error(FillText(kIsRegexText, field, path, value)));
        return;
      }
    }
  }
}

// One ruled field of a list element: its path below the element (the shared rule part is
// written by its record name, `RuleCommons`), the field's declared name and its rules.
template <typename R>
struct FieldRule {
  std::string_view path;
  std::string_view field;
  std::string_view rules;
  const std::string& (*value)(const R&);
};

const FieldRule<RegexRule> kRegexRuleFields[] = {
    {"RuleCommons.Name", "Name", "required",
     [](const RegexRule& r) -> const std::string& { return r.Commons.Name; }},
    {"Pattern", "Pattern", "isRegex,required",
     [](const RegexRule& r) -> const std::string& { return r.Pattern; }},
};
const FieldRule<RatioRule> kRatioRuleFields[] = {
    {"RuleCommons.Name", "Name", "required",
     [](const RatioRule& r) -> const std::string& { return r.Commons.Name; }},
    {"SuccessPattern", "SuccessPattern", "isRegex",
     [](const RatioRule& r) -> const std::string& { return r.SuccessPattern; }},
    {"FailurePattern", "FailurePattern", "isRegex",
     [](const RatioRule& r) -> const std::string& { return r.FailurePattern; }},
};
const FieldRule<TraceRule> kTraceRuleFields[] = {
    {"RuleCommons.Name", "Name", "required",
     [](const TraceRule& r) -> const std::string& { return r.Commons.Name; }},
    {"StartPattern", "StartPattern", "isRegex",
     [](const TraceRule& r) -> const std::string& { return r.StartPattern; }},
    {"FinishPattern", "FinishPattern", "isRegex",
     [](const TraceRule& r) -> const std::string& { return r.FinishPattern; }},
};
const FieldRule<TopKRule> kTopKRuleFields[] = {
    {"RuleCommons.Name", "Name", "required",
     [](const TopKRule& r) -> const std::string& { return r.Commons.Name; }},
    {"Pattern", "Pattern", "isRegex",
     [](const TopKRule& r) -> const std::string& { return r.Pattern; }},
};

// The ruled fields of a kind with the name of its list in the record. Every kind answers here,
// those without ruled fields with an empty table: a kind that does not fails to compile below.
template <typename R>
struct RuledList {
  std::string_view list;
  std::span<const FieldRule<R>> fields;
};
template <typename K>
auto RuledListOf() {
  if constexpr (std::is_same_v<K, RegexRule>) return RuledList<K>{"RegexRules", kRegexRuleFields};
  if constexpr (std::is_same_v<K, RatioRule>) return RuledList<K>{"RatioRules", kRatioRuleFields};
  if constexpr (std::is_same_v<K, TraceRule>) return RuledList<K>{"TraceRules", kTraceRuleFields};
  if constexpr (std::is_same_v<K, TopKRule>) return RuledList<K>{"TopKRules", kTopKRuleFields};
  // Checked by their own `validate` alone.
  if constexpr (base::TypeList<ClusterRule, SecurityRule, AggregateRule,
                               StatAnomalyRule>::contains<K>) {
    return RuledList<K>{};
  }
}

// Step 1: the ruled fields in the order of the record, from its root.
void validateFieldRules(const Config& cfg, MultiError& errs) {
  CheckField("LinePattern", "Config.Sources.Docker.LinePattern", cfg.Sources.Docker.LinePattern,
             "isRegex", errs);
  base::ForEachType<RuleKinds>([&]<typename K>(std::type_identity<K>) {
    const RuledList<K> ruled = RuledListOf<K>();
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

// ---- Trigger templates ----------------------------------------------------------------------

enum class TemplateFailure { kParse, kRender };

struct TemplateProblem {
  TemplateFailure failure;
  Error error;
};

base::TemplateValue SampleRecord(const records::TriggerCustomTemplateData& d) {
  base::TemplateValue::Map fields;
  fields["Tag"] = base::TemplateValue(d.Tag);
  fields["ConfigID"] = base::TemplateValue(d.ConfigID);
  fields["Host"] = base::TemplateValue(d.Host);
  fields["MVAC"] = base::TemplateValue(d.MVAC);
  fields["Source"] = base::TemplateValue(d.Source);
  fields["SourceType"] = base::TemplateValue(d.SourceType);
  fields["MetricName"] = base::TemplateValue(d.MetricName);
  fields["Epoch"] = base::TemplateValue(d.Epoch);
  return base::TemplateValue::Record("types.TriggerCustomTemplateData", std::move(fields));
}

// The sample that titles and custom fields are rendered against.
const base::TemplateValue& ContentSample() {
  static const base::TemplateValue sample = SampleRecord(records::TriggerCustomTemplateData{
      .Tag = "f",
      .ConfigID = "",
      .Host = "b",
      .MVAC = "a",
      .Source = "d",
      .SourceType = "e",
      .MetricName = "c",
      .Epoch = "0",
  });
  return sample;
}

// The sample that payload and header values are rendered against: each field holds its name.
const records::TriggerCustomTemplateData& NamedSampleData() {
  static const records::TriggerCustomTemplateData data{
      .Tag = "Tag",
      .ConfigID = "ConfigID",
      .Host = "HOST",
      .MVAC = "MVAC",
      .Source = "Source",
      .SourceType = "SourceType",
      .MetricName = "MetricName",
      .Epoch = "0",
  };
  return data;
}

const base::TemplateValue& NamedSample() {
  static const base::TemplateValue sample = SampleRecord(NamedSampleData());
  return sample;
}

// Parsed and run as the notifiers run them: HTML-escaping text templates with no added
// functions. Run with the document's own bounds, since a title such as
// {{ range 100000000000 }}x{{ end }} would otherwise hold the load for good.
std::optional<TemplateProblem> TryTemplate(std::string_view name, std::string_view text,
                                           const base::TemplateValue& data) {
  auto tmpl = base::Template::Parse(
      name, text, {},
      base::TemplateOptions{
          .html_escape = true, .max_output = kMaxDocumentBytes, .max_steps = kMaxTemplateSteps});
  if (!tmpl) return TemplateProblem{TemplateFailure::kParse, tmpl.error()};
  auto out = tmpl->Execute(data);
  if (!out) return TemplateProblem{TemplateFailure::kRender, out.error()};
  return std::nullopt;
}

void AppendTriggerContentProblems(const Trigger& t, MultiError& errs) {
  const NotifyContentConfig& content = t.NotifyContent;
  if (!content.Title.empty()) {
    if (auto problem = TryTemplate("title", content.Title, ContentSample())) {
      errs.Append(Error(Sprintf("trigger %q has invalid title: %s. Error: %v", t.Name,
                                content.Title, problem->error)));
    }
  }
  for (const auto& [key, value] : content.CustomFields) {
    if (auto problem = TryTemplate(key, value, ContentSample())) {
      errs.Append(Error(Sprintf("trigger %q has invalid field %s: %s. Error: %v", t.Name, key,
                                value, problem->error)));
    }
  }
}

bool IsNullOrBoolWord(std::string_view s) {
  static constexpr std::string_view kWords[] = {
      "",      "~",     "null",  "Null",  "NULL",  "true", "True", "TRUE", "false",
      "False", "FALSE", "yes",   "Yes",   "YES",   "no",   "No",   "NO",   "on",
      "On",    "ON",    "off",   "Off",   "OFF",   ".inf", ".Inf", ".INF", "+.inf",
      "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", ".nan", ".NaN", ".NAN"};
  for (std::string_view w : kWords) {
    if (s == w) return true;
  }
  return false;
}

// Whether a plain scalar reads as a number (integers in decimal, hexadecimal or octal, with
// optional sign and digit separators; decimal fractions with optional exponent).
bool IsNumberWord(std::string_view s) {
  std::string digits;
  for (char c : s) {
    if (c != '_') digits += c;
  }
  std::string_view v = digits;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) v.remove_prefix(1);
  if (v.empty()) return false;
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'o')) {
    const int base = v[1] == 'x' ? 16 : 8;
    v.remove_prefix(2);
    uint64_t u = 0;
    auto r = std::from_chars(v.data(), v.data() + v.size(), u, base);
    return r.ptr == v.data() + v.size();
  }
  if (v[0] != '.' && (v[0] < '0' || v[0] > '9')) return false;
  double f = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), f);
  return r.ec != std::errc::invalid_argument && r.ptr == v.data() + v.size();
}

// Whether a payload value is a text, as a YAML reader resolves it: quoted or tagged as a text,
// or a plain scalar that reads as no null, boolean or number. Lists, maps and other values are
// sent as they are and hold no templates.
bool IsTextValue(const YAML::Node& n) {
  if (!n.IsDefined() || !n.IsScalar()) return false;
  const std::string& tag = n.Tag();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return true;
  if (!tag.empty() && tag != "?") return false;
  return !IsNullOrBoolWord(n.Scalar()) && !IsNumberWord(n.Scalar());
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
  auto add = [&labels](const std::string& text) {
    for (std::string& label : SplitLabels(text)) labels.insert(std::move(label));
  };
  add(in.SystemStats.Labels);
  add(in.ContainerStats.Labels);
  add(in.AgentStats.Labels);
  add(in.K8sEvents.Commons.Labels);
  for (const auto& g : in.ProcessStats.ProcessGroups) add(g.Labels);
  for (const auto& e : in.Containers) add(e.Commons.Labels);
  for (const auto& e : in.Kubernetes) add(e.Commons.Labels);
  for (const auto& e : in.ECSContainers) add(e.Commons.Labels);
  for (const auto& e : in.InputFiles) add(e.Commons.Labels);
  for (const auto& e : in.WinEvents) add(e.Commons.Labels);
  for (const auto& e : in.Ports) add(e.Commons.Labels);
  for (const auto& e : in.Execs) add(e.Commons.Labels);
  for (const auto& e : in.Demos) add(e.Commons.Labels);
  for (const auto& e : in.MVPortCollectors) add(e.Commons.Labels);
  for (const auto& e : in.EventHubs) add(e.Commons.Labels);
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

// How the reader of an input compiles its "line_pattern": files (also those of pods and ECS
// containers) anchor it at the start of a line, container streams and ports search it as
// written.
enum class LineReader { kFile, kStream };

// The "isRegex" text for a line pattern that its reader would not compile (and so would quietly
// replace by plain lines).
void CheckLinePattern(const std::string& path, const std::string& pattern, LineReader reader,
                      MultiError& errs) {
  if (pattern.empty()) return;
  const bool ok = reader == LineReader::kFile
                      ? line::CompileLinePattern(pattern).has_value()
                      : bufioext::SplitLinesByRegexFunc(pattern).has_value();
  if (!ok) errs.Append(Error(FillText(kIsRegexText, "LinePattern", path, pattern)));
}

template <typename E>
void CheckLinePatterns(std::string_view list, const std::vector<E>& entries, LineReader reader,
                       MultiError& errs) {
  for (size_t i = 0; i < entries.size(); ++i) {
    CheckLinePattern(Sprintf("Config.Sources.%s[%d].LinePattern", list, i), entries[i].LinePattern,
                     reader, errs);
  }
}

// Every include and exclude rule of a container, pod or ECS input, read as the discovery reads
// it.
template <typename E>
void CheckDiscoveryRules(std::string_view key, std::string_view source_type,
                         const std::vector<E>& entries, MultiError& errs) {
  for (const E& e : entries) {
    const std::pair<std::string_view, const std::vector<std::string>*> lists[] = {
        {"include", &e.Include}, {"exclude", &e.Exclude}};
    for (const auto& [kind, rules] : lists) {
      for (const std::string& rule : *rules) {
        if (auto parsed = ParseDiscoveryRule(rule, source_type); !parsed) {
          errs.Append(Error(
              Sprintf("invalid %s rule %q of %s input, err: %v", kind, rule, key, parsed.error())));
        }
      }
    }
  }
}

bool OneOf(std::string_view value, std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed) {
    if (value == a) return true;
  }
  return false;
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

// The listener bounds of a syslog port; zero values are the listener's defaults.
static void validatePortBounds(const InputPort& p, MultiError& errs) {
  // A kernel socket buffer is an int, and more than this is a mistake in the unit.
  constexpr uint64_t kMaxReceiveBuffer = uint64_t{1} << 30;
  if (p.IdleTimeout.count() < 0) {
    errs.Append(Error(Sprintf("port %d idle timeout %v is not valid", p.Port, p.IdleTimeout)));
  }
  if (p.HandshakeTimeout.count() < 0) {
    errs.Append(
        Error(Sprintf("port %d handshake timeout %v is not valid", p.Port, p.HandshakeTimeout)));
  }
  if (auto size = p.ReceiveBufferBytes(); !size) {
    errs.Append(
        Error::Context(Sprintf("port %d receive buffer size is not valid", p.Port), size.error()));
  } else if (*size > kMaxReceiveBuffer) {
    errs.Append(Error(Sprintf("port %d receive buffer size %s is more than %d bytes", p.Port,
                              p.ReceiveBufferSize, kMaxReceiveBuffer)));
  }
}

void validateInputs(const Inputs& in, MultiError& errs) {
  for (const InputPort& p : in.Ports) {
    if (!OneOf(p.Protocol, {"tcp", "udp"})) {
      errs.Append(Error(Sprintf("protocol %s is not support by port inputs", p.Protocol)));
    }
    validatePortBounds(p, errs);
  }
  for (const InputExec& e : in.Execs) {
    if (e.Interval.count() == 0) {
      errs.Append(Error("exec input interval field is required, e.g. '1m','5s' or '1h'"));
    }
  }
  for (const InputDemo& d : in.Demos) {
    if (d.ErrorInterval.count() == 0) {
      errs.Append(Error("error interval field is required, e.g. '1ms','1s' or '1m'"));
    }
    if (d.Speed.count() == 0) {
      errs.Append(Error("speed field is required, e.g. '1ms','1s' or '1m'"));
    }
  }
  for (const MVPortCollector& c : in.MVPortCollectors) {
    if (!OneOf(c.Protocol, {"tcp", "http"})) {
      errs.Append(Error(Sprintf("protocol %s is not support by mvport input", c.Protocol)));
    }
  }
  for (const EventHubCollector& h : in.EventHubs) {
    const records::EventHub hub = records::ParseEventHubConnStr(h.ConnectionString);
    if (hub.Endpoint.empty()) errs.Append(Error("eventhub input must have Endpoint"));
    if (hub.EntityPath.empty()) errs.Append(Error("eventhub input must have EntityPath"));
    if (h.PartitionIDs.empty()) {
      if (h.StorageAccountKey.empty()) {
        errs.Append(
            Error("eventhub storage account key must be non-empty when EPH mode is enabled"));
      }
      if (h.StorageAccountName.empty()) {
        errs.Append(
            Error("eventhub storage account name must be non-empty when EPH mode is enabled"));
      }
      if (h.StorageContainerName.empty()) {
        errs.Append(
            Error("eventhub storage container name must be non-empty when EPH mode is enabled"));
      }
    } else if (h.CheckpointDirectory.empty()) {
      errs.Append(
          Error("eventhub checkpoint directory must be non-empty when custom partitions mode is "
                "enabled"));
    }
  }
}

void validateInputPatterns(const Inputs& in, MultiError& errs) {
  CheckLinePatterns("InputFiles", in.InputFiles, LineReader::kFile, errs);
  CheckLinePatterns("Ports", in.Ports, LineReader::kStream, errs);
  CheckLinePatterns("Containers", in.Containers, LineReader::kStream, errs);
  CheckLinePatterns("Kubernetes", in.Kubernetes, LineReader::kFile, errs);
  CheckLinePatterns("ECSContainers", in.ECSContainers, LineReader::kFile, errs);
  CheckDiscoveryRules("containers", records::kSourceDocker, in.Containers, errs);
  CheckDiscoveryRules("kubernetes", records::kSourceK8s, in.Kubernetes, errs);
  CheckDiscoveryRules("ecs", records::kSourceECS, in.ECSContainers, errs);
}

void validateProcessGroups(const ProcessStats& stats, MultiError& errs) {
  for (const ProcessGroup& g : stats.ProcessGroups) {
    for (const std::string& cmd : g.Include.Cmds) {
      if (auto problem = RegexProblem(cmd)) {
        errs.Append(Error(Sprintf("invalid include cmdline regex: %v", *problem)));
      }
    }
    for (const std::string& cmd : g.Exclude.Cmds) {
      if (auto problem = RegexProblem(cmd)) {
        errs.Append(Error(Sprintf("invalid exclude cmdline regex: %v", *problem)));
      }
    }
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

// "a, b, c" of the valid types, for the errors that name them.
template <size_t N>
std::string TypeList(const std::string_view (&types)[N]) {
  std::string out;
  for (std::string_view t : types) {
    if (!out.empty()) out += ", ";
    out += t;
  }
  return out;
}

template <size_t N>
bool Known(std::string_view type, const std::string_view (&types)[N]) {
  for (std::string_view t : types) {
    if (t == type) return true;
  }
  return false;
}

base::Status validateStream(const StreamDestination& s) {
  // The pushers pick their kind from the type in lower case, so the rules must too: otherwise
  // "Elastic" would skip its checks here and fail only when an instance builds its pusher.
  const std::string type = s.LowerType();
  if (!Known(type, kStreamTypes)) {
    return base::Fail(Sprintf("stream output %q has unknown type %q. Valid types are: %s", s.Name,
                              s.Type, TypeList(kStreamTypes)));
  }
  if (auto [features, st] = records::NewFeatures(s.Features); !st) {
    return base::Fail(
        Sprintf("stream output %q has invalid features %q: %v", s.Name, s.Features, st.error()));
  }
  if (type == "elastic") {
    const bool has_cloud = !s.CloudID.empty();
    const bool has_addresses = !s.Addresses.empty();
    if (has_cloud && has_addresses) {
      return base::Fail("not allowed to provide both cloud_id and address list in elastic stream");
    }
    if (!has_cloud && !has_addresses) {
      return base::Fail("cloud_id or address must be provided in elastic stream");
    }
  } else if (type == "mvport") {
    if (!s.Host.empty() && !s.Endpoint.empty()) {
      return base::Fail("not allowed to provide both host and enpoint in mvport stream");
    }
    if (s.Host.empty() && s.Port == 0 && s.Endpoint.empty()) {
      return base::Fail("host, port or endpoint definition must be provided for mvport stream");
    }
    if (!s.Host.empty() && s.Port == 0) {
      return base::Fail(
          "port must be provided except 0 value when you define host for mvport stream");
    }
  } else if (type == "cloudwatch") {
    if (s.AutoConfigure) {
      if (!s.LogGroupName.empty() || !s.LogStreamName.empty() || !s.LogStreamPrefix.empty() ||
          s.Region.empty()) {
        return base::Fail("when auto configured is set, only region field can be set");
      }
    } else {
      if (s.Region.empty() || s.LogGroupName.empty()) {
        return base::Fail("region, group are required fields for cluster watcher");
      }
      if (!s.LogStreamPrefix.empty() && !s.LogStreamName.empty()) {
        return base::Fail(
            "both log stream prefix and log stream name can not be set at the same time");
      }
      if (s.LogStreamPrefix.empty() && s.LogStreamName.empty()) {
        return base::Fail("either log stream prefix or log stream name is required");
      }
    }
  }
  return base::Ok();
}

void validateStreams(const std::vector<StreamDestination>& streams, std::set<std::string>& names,
                     MultiError& errs) {
  for (const StreamDestination& s : streams) {
    if (names.contains(s.Name)) {
      errs.Append(Error(Sprintf("Duplicate streaming output found: %s", s.Name)));
    } else {
      errs.Append(validateStream(s));
    }
    names.insert(s.Name);
  }
}

base::Status validateCustomTriggerField(std::string_view name, std::string_view text,
                                        const records::TriggerCustomTemplateData& data) {
  if (auto problem = TryTemplate(name, text, SampleRecord(data))) {
    return base::Fail(std::move(problem->error));
  }
  return base::Ok();
}

base::Status validateCustomTriggerContent(const Trigger& trigger) {
  MultiError errs;
  AppendTriggerContentProblems(trigger, errs);
  return errs.ErrorOrNil();
}

base::Status validateTriggerPayload(const Trigger& t) {
  for (const auto& [key, raw] : t.Payload) {
    if (!IsTextValue(raw.node())) continue;
    const std::string& value = raw.node().Scalar();
    auto problem = TryTemplate(key, value, NamedSample());
    if (!problem) continue;
    if (problem->failure == TemplateFailure::kParse) return base::Fail(problem->error);
    return base::Fail(Sprintf("trigger %s has invalid payload field %q:%q. error: %v", t.Name, key,
                              value, problem->error));
  }
  return base::Ok();
}

constexpr std::string_view kRedacted = "[redacted]";

base::Status validateTriggerHeaders(const Trigger& t) {
  for (const auto& [key, value] : t.CustomHeaders) {
    auto problem = TryTemplate(key, value, NamedSample());
    if (!problem) continue;
    if (problem->failure == TemplateFailure::kParse) return base::Fail(problem->error);
    // Header values often carry tokens, and this error is logged: the value is not shown. The
    // template's name (the key) and the renderer's error point at the failing action.
    return base::Fail(Sprintf("trigger %s has invalid header value %q:%q. error: %v", t.Name, key,
                              kRedacted, problem->error));
  }
  return base::Ok();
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
  validateInputPatterns(cfg.Sources, errs);
  validateProcessGroups(cfg.Sources.ProcessStats, errs);
  validateFilters(cfg.Filters, errs);
  validateStreams(cfg.Outputs.Streams, known.streams, errs);

  for (const Trigger& t : cfg.Outputs.Triggers) {
    if (!known.triggers.insert(t.Name).second) {
      errs.Append(Error(Sprintf("Duplicate trigger output found: %s", t.Name)));
    }
    if (!Known(t.LowerType(), kTriggerTypes)) {
      errs.Append(Error(Sprintf("trigger output %q has unknown type %q. Valid types are: %s",
                                t.Name, t.Type, TypeList(kTriggerTypes))));
    }
    AppendTriggerContentProblems(t, errs);
    errs.Append(validateTriggerPayload(t));
    errs.Append(validateTriggerHeaders(t));
  }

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
