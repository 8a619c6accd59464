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
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"
#include "config/inputs.h"
#include "config/output_kinds.h"
#include "config/strict_yaml.h"
#include "records/enums.h"

namespace mv::config {

// An entry of "streams": a destination that receives observations. `Type` is compared without
// regard to case (its kinds: `StreamKinds`); the keys its type reads are in that type's record,
// `Settings`, which its pusher reads.
//
// Every stream accepts every type's keys, as the document always has. A key that its own type
// does not read is decoded all the same (a value of the wrong kind is refused) and held in
// `Unread`, in the record of the first type of `StreamKinds` that reads it, so that comparisons
// and the text form see the entry as it was written; nothing else reads it.
struct StreamDestination {
  static constexpr std::string_view kTypeName = "config.StreamDestination";
  // The decoder reads this key first and hands its value to `SelectKind` (see strict_yaml.h).
  static constexpr std::string_view kKindKey = "type";

  std::string Name;
  std::string Type;
  std::string Features;           // the datasets it accepts; empty for the default set
  int64_t StreamingInterval = 0;  // accepted; no destination uses it
  StreamSettings Settings;        // the record of its type; none for an unknown type
  StreamSettingsSet Unread;

  // `Type` in lower case, the form every comparison uses.
  std::string LowerType() const;

  // Holds the zero record of the type `type` names (any case) in `Settings`, or none.
  void SelectKind(std::string_view type);

  // The record of kind S: the one held, or a zero record when the stream holds another's.
  template <typename S>
  const S& SettingsOf() const {
    if (const S* held = std::get_if<S>(&Settings)) return *held;
    static const S kZero{};
    return kZero;
  }

  // The value of `key` wherever the stream holds it (its type's record or `Unread`), or none
  // when no type reads the key or its value is not a T. The records are read through their
  // `Visit`, which is not const, so this looks the key up in a copy of the stream: for tests and
  // diagnostics, not for a pusher (which reads `SettingsOf`).
  template <typename T>
  std::optional<T> KeyValue(std::string_view key) const {
    StreamDestination copy = *this;
    std::optional<T> out;
    copy.WithField(key, [&]<typename F>(F& field) {
      if constexpr (std::is_same_v<F, T>) out = std::move(field);
    });
    return out;
  }

  template <typename V>
  void Visit(V& v) {
    v.Field("name", Name);
    v.Field("type", Type);
    v.Field("features", Features);
    for (std::string_view key : SettingKeys()) {
      if (key == kStreamingIntervalKey) {
        v.Field(kStreamingIntervalKey, StreamingInterval);
        continue;
      }
      WithField(key, [&](auto& field) { v.Field(key, field); });
    }
  }
  friend bool operator==(const StreamDestination&, const StreamDestination&) = default;

 private:
  static constexpr std::string_view kStreamingIntervalKey = "streaming_interval";

  // The keys after name, type and features, in the order the text form writes them: every key of
  // every type once, with "streaming_interval".
  static const std::vector<std::string_view>& SettingKeys();

  // Finds the field of `key` in one record.
  template <typename F>
  struct KeyFinder {
    std::string_view key;
    F* f;
    bool found = false;
    template <typename T>
    void Field(std::string_view k, T& field) {
      if (!found && k == key) {
        found = true;
        (*f)(field);
      }
    }
  };

  // Calls `f(field)` with the field that holds `key`: in `Settings` when its type reads the key,
  // else in the record of the first type that does among `Unread`. False when no type does.
  template <typename F>
  bool WithField(std::string_view key, F&& f) {
    KeyFinder<std::remove_reference_t<F>> finder{key, &f};
    std::visit(
        [&]<typename S>(S& own) {
          if constexpr (!std::is_same_v<S, std::monostate>) own.Visit(finder);
        },
        Settings);
    base::ForEachType<StreamKinds>([&]<typename K>(std::type_identity<K>) {
      if (!finder.found) std::get<K>(Unread).Visit(finder);
      return !finder.found;
    });
    return finder.found;
  }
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
