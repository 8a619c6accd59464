// The settings records ("...Def") with which the pipe builder configures the
// processors: each is filled by the builder and handed to one processor
// constructor, which keeps its own copy. Plain values; the shared parts
// (compiled patterns, attributes, the cluster rule) are read-only except
// where a field says otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/metrics/names.h"
#include "records/features.h"
#include "records/rule.h"
#include "records/source.h"

namespace mv::ptypes {

// One numeric capture: a histogram fed with the number in one field.
struct NumericCaptureDef {
  std::string FieldPath;                        // key of the field holding the number
  std::string GeneratedMetricPrefix;            // histogram name, first part of every stat name
  std::vector<metrics::StatType> EnabledStats;  // empty: the kind's defaults
  records::AnomalySettings AnomalySettings;
};

// One dimension capture: one histogram per value of a field.
struct DimensionCaptureDef {
  std::string FieldPath;              // key of the dimension field
  std::string GeneratedMetricPrefix;  // prefix of the per-value histogram names
  std::vector<metrics::StatType> EnabledStats;
  records::AnomalySettings AnomalySettings;
  // Distinct values given a histogram; values beyond are not tracked. 0 or less means 100.
  int DimensionNumberLimit = 0;
};

// The clustering processor's definition.
struct ClusterDef {
  std::string ClusterFieldPath;  // field to cluster; the builder sets "text"
  records::SourceDef SourceDef;  // passed whole to every call into the store
  // Shared with the store; the processor reads LoadFrequency and Retention
  // and may adjust Retention when it is built, before the store sees it.
  std::shared_ptr<records::ClusterRule> Rule;
};

// The tracer's definition.
struct TraceCaptureDef {
  std::vector<std::string> IDFieldPaths;  // fields that identify one traced event, in key order
  std::string IsStartedFieldPath;         // a log holding this field is a start
  std::string IsFinishedFieldPath;        // a log holding this field is a finish
  std::string GeneratedMetricPrefix;      // latency histogram name and counter prefix
  std::vector<metrics::StatType> DisableStats;  // removed from the latency histogram
  std::shared_ptr<const records::ObservationAttributes> Attributes;  // of timeout notifications
  std::chrono::nanoseconds MaxDuration{0};  // longest accepted start-to-finish; 0: none
};

// The buffered trace filter's definition, filled from the workflow's filter.
struct BufferedTraceProcessorDef {
  records::Pattern TraceIDPattern;            // first capture group is the trace id
  records::Pattern FailurePattern;            // a matching event marks its trace failed
  double SuccessSampleRate = 0;               // share of successful traces released, in [0, 1]
  std::chrono::nanoseconds TraceDeadline{0};  // decided this long after the last event
};

// The top-K processor's definition.
struct TopKDef {
  std::shared_ptr<const records::ObservationAttributes> Attributes;  // of the pushed group
  records::Pattern Pattern;              // what a counted line must match
  int K = 0;                             // keys pushed at most; positive
  int64_t LowerLimit = 0;                // a key is pushed only when its count is above this
  std::string Separator;                 // joins the group values of one key; empty means ","
  std::chrono::nanoseconds Interval{0};  // report period
};

// The security detector filter's definition.
struct DetectorFilterDef {
  std::string IsOffendFieldPath;                // presence of this field marks an offending line
  uint64_t OffendingThreshold = 0;              // the count a signature must exceed
  std::string CaptureKeyFieldPath;              // field holding the signature
  std::chrono::nanoseconds DetectionWindow{0};  // detected this long after last confirmed
};

// The batched log pusher's definition.
struct LogBufferedPusherDef {
  int64_t MaxSize = 0;  // buffered bytes at which the buffer is sent at once
  std::shared_ptr<const records::ObservationAttributes> Attributes;  // of every batch
  std::chrono::nanoseconds FlushInterval{0};  // timed send period; 0 means 60 s
};

// The aggregator's definition.
struct AggregatorDef {
  std::chrono::nanoseconds Interval{0};   // slice queried per tick, also the pipe's period
  std::chrono::nanoseconds Retention{0};  // of the rule's bucket
  std::chrono::nanoseconds Offset{0};     // how long before the tick the slice ends
  std::string SourceID;                   // the pipe's source group id
  std::string MetricName;                 // the metric whose points are aggregated
  std::vector<std::string> SourceReducers;
  std::string AggregateFn;  // "min", "max", "sum", "avg", "last" or "count"
  std::string Bucket;       // the bucket to read
  bool EnableAnomalies = false;
};

}  // namespace mv::ptypes
