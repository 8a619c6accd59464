// The records of the document's "outputs", "thresholds", "filters" and "workflows" sections, and
// the look-up of a workflow's inputs by label (its outputs and thresholds are picked by the agent,
// internal/agent/workflow_outputs.h).
//
// Workflows select inputs by label and name their processors, outputs, thresholds and filter;
// every name is checked to exist when the document is validated.
//
// Plain values, safe to read from several threads; the look-ups only read.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/inputs.h"
#include "config/output_kinds.h"
#include "config/strict_yaml.h"
#include "records/enums.h"

namespace mv::config {

struct SASL {
  static constexpr std::string_view kTypeName = "config.SASL";
  std::string Username;
  std::string Password;                  // a secret: no text form of the record shows it
  std::optional<std::string> Mechanism;  // "PLAIN" when absent

  template <typename V>
  void Visit(V& v) {
    v.Field("username", Username);
    v.Field("password", Password);
    v.Field("mechanism", Mechanism);
  }
  friend bool operator==(const SASL&, const SASL&) = default;
};

// An entry of "streams": a destination that receives observations. Which keys a type uses is
// the pusher's affair; `Type` is compared without regard to case (its kinds: `StreamKinds`).
struct StreamDestination {
  static constexpr std::string_view kTypeName = "config.StreamDestination";
  std::string Name;
  std::string Type;
  std::string Features;  // the datasets it accepts; empty for the default set
  std::string Endpoint;
  std::string Token;              // a secret
  std::string APIKey;             // a secret
  int64_t StreamingInterval = 0;  // accepted; no destination uses it
  std::optional<config::TLS> TLS;
  std::string Region;
  std::string LogGroupName;
  std::string LogStreamName;
  std::string LogStreamPrefix;
  bool AllowLabelOverride = false;
  bool AutoCreate = false;
  bool AutoConfigure = false;
  std::string CloudID;
  std::vector<std::string> Addresses;
  std::string Username;
  std::string Password;  // a secret
  std::string Index;
  std::string DB;
  std::string HTTPUsername;
  std::string HTTPPassword;  // a secret
  std::string Host;
  uint64_t Port = 0;
  std::string Topic;
  std::optional<config::SASL> SASL;
  std::string LogIngestionHost;
  std::string MetricIngestionHost;

  // `Type` in lower case, the form every comparison uses.
  std::string LowerType() const;

  template <typename V>
  void Visit(V& v) {
    v.Field("name", Name);
    v.Field("type", Type);
    v.Field("features", Features);
    v.Field("endpoint", Endpoint);
    v.Field("token", Token);
    v.Field("api_key", APIKey);
    v.Field("streaming_interval", StreamingInterval);
    v.Field("tls", TLS);
    v.Field("region", Region);
    v.Field("log_group_name", LogGroupName);
    v.Field("log_stream_name", LogStreamName);
    v.Field("log_stream_prefix", LogStreamPrefix);
    v.Field("allow_label_override", AllowLabelOverride);
    v.Field("auto_create", AutoCreate);
    v.Field("auto_configure", AutoConfigure);
    v.Field("cloud_id", CloudID);
    v.Field("address", Addresses);
    v.Field("user", Username);
    v.Field("password", Password);
    v.Field("index", Index);
    v.Field("db", DB);
    v.Field("http_user", HTTPUsername);
    v.Field("http_password", HTTPPassword);
    v.Field("host", Host);
    v.Field("port", Port);
    v.Field("topic", Topic);
    v.Field("sasl", SASL);
    v.Field("log_host", LogIngestionHost);
    v.Field("metric_host", MetricIngestionHost);
  }
  friend bool operator==(const StreamDestination&, const StreamDestination&) = default;
};

// A notification's title and extra fields, each a text template.
struct NotifyContentConfig {
  static constexpr std::string_view kTypeName = "config.NotifyContentConfig";
  std::string Title;
  std::map<std::string, std::string> CustomFields;

  template <typename V>
  void Visit(V& v) {
    v.Field("title", Title);
    v.Field("custom_fields", CustomFields);
  }
  friend bool operator==(const NotifyContentConfig&, const NotifyContentConfig&) = default;
};

// An entry of "triggers": a destination that receives alert notifications.
struct Trigger {
  static constexpr std::string_view kTypeName = "config.Trigger";
  std::string Name;
  std::string Type;      // "slack", "webhook" or "action", compared in lower case
  std::string Endpoint;  // for "action", the command line (split at blanks)
  std::chrono::nanoseconds SuppressionWindow{0};  // 0: the notifier's default
  std::string SuppressionMode;                    // "global" (any case) or local
  int64_t ContextLogSize = 0;
  NotifyContentConfig NotifyContent;
  std::string Username;
  std::string Password;                    // a secret
  std::map<std::string, RawNode> Payload;  // a webhook body; text values are templates
  std::map<std::string, std::string> CustomHeaders;

  // `Type` in lower case, the form every comparison uses.
  std::string LowerType() const;
  // Global only for "global" exactly; any other text (other cases included) is local.
  records::SuppressionMode GetSuppressionMode() const;

  template <typename V>
  void Visit(V& v) {
    v.Field("name", Name);
    v.Field("type", Type);
    v.Field("endpoint", Endpoint);
    v.Field("suppression_window", SuppressionWindow);
    v.Field("suppression_mode", SuppressionMode);
    v.Field("context_logs_size", ContextLogSize);
    v.Field("notify_content", NotifyContent);
    v.Field("username", Username);
    v.Field("password", Password);
    v.Field("payload", Payload);
    v.Field("custom_headers", CustomHeaders);
  }
  friend bool operator==(const Trigger&, const Trigger&) = default;
};

// The value of "outputs".
struct Output {
  static constexpr std::string_view kTypeName = "config.Output";
  std::vector<Trigger> Triggers;
  std::vector<StreamDestination> Streams;

  template <typename V>
  void Visit(V& v) {
    v.Field("triggers", Triggers);
    v.Field("streams", Streams);
  }
  friend bool operator==(const Output&, const Output&) = default;
};

// The operators a threshold may use, as a table whose text form the messages show.
const std::map<std::string, bool>& ThresholdOperators();

// An entry of "thresholds": a named limit on a metric (or on every metric a pattern names).
struct AdvancedThreshold {
  static constexpr std::string_view kTypeName = "config.AdvancedThreshold";
  std::string Name;
  std::string MetricName;
  std::string MetricNamePattern;
  std::string Operator;
  double Value = 0;
  int64_t ConsecutiveLimit = 0;

  template <typename V>
  void Visit(V& v) {
    v.Field("name", Name);
    v.Field("metric_name", MetricName);
    v.Field("metric_name_pattern", MetricNamePattern);
    v.Field("operator", Operator);
    v.Field("value", Value);
    v.Field("consecutive", ConsecutiveLimit);
  }
  friend bool operator==(const AdvancedThreshold&, const AdvancedThreshold&) = default;
};

// Adds to `errs`, threshold by threshold in order, every broken rule of `thresholds` (one
// threshold may add several).
void validateAdvancedThresholds(const std::vector<AdvancedThreshold>& thresholds,
                                base::MultiError& errs);

// An entry of "filters".
struct Filter {
  static constexpr std::string_view kTypeName = "config.Filter";
  std::string Name;
  std::string Type;     // "" or "regex": by `Pattern`; "buffered-trace": trace sampling
  std::string Pattern;  // the lines that pass a regex filter
  std::string TraceIDPattern;
  std::string FailurePattern;
  double SuccessSampleRate = 0;  // 0 to 1
  std::chrono::nanoseconds TraceDeadline{0};

  template <typename V>
  void Visit(V& v) {
    v.Field("name", Name);
    v.Field("type", Type);
    v.Field("pattern", Pattern);
    v.Field("trace_id_pattern", TraceIDPattern);
    v.Field("failure_pattern", FailurePattern);
    v.Field("success_sample_rate", SuccessSampleRate);
    v.Field("trace_deadline", TraceDeadline);
  }
  friend bool operator==(const Filter&, const Filter&) = default;
};

// A value of "workflows"; the workflow is named by its key there, not by `Name`.
struct WorkflowConfig {
  static constexpr std::string_view kTypeName = "config.WorkflowConfig";
  std::string Name;
  std::string Description;
  std::vector<std::string> InputLabels;
  std::vector<std::string> Processors;
  std::vector<std::string> Destinations;  // stream and trigger names
  std::vector<std::string> Thresholds;
  std::string CombinedSourceName;  // when set, all its sources form one source group
  std::string Filter;
  bool ClusterAgentOnly = false;

  // A copy of the bundle of each of `InputLabels` in order (a label named twice gives its
  // bundle twice); labels without a bundle give nothing.
  std::vector<Inputs> GetSources(const InputsMap& bundles) const;

  template <typename V>
  void Visit(V& v) {
    v.Field("name", Name);
    v.Field("description", Description);
    v.Field("input_labels", InputLabels);
    v.Field("processors", Processors);
    v.Field("destinations", Destinations);
    v.Field("thresholds", Thresholds);
    v.Field("combined_source_name", CombinedSourceName);
    v.Field("filter", Filter);
    v.Field("cluster_agent_only", ClusterAgentOnly);
  }
  friend bool operator==(const WorkflowConfig&, const WorkflowConfig&) = default;
};

}  // namespace mv::config
