// Piped metric names: the text under which every computed statistic travels.
//
// A piped name is "<source>|<metric name>.<stat>", where the source is a
// source or group id that itself holds "|" and the metric name may hold ".".
// Histograms write under such names, the workflow store queues them, and the
// threshold checker and the attribute provider read them back through
// `MetricFromPipedFormat`. All functions here are pure and thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mv::metrics {

// A stat name such as "count" or "p95".
using StatType = std::string;

inline constexpr std::string_view kStatCount = "count";
inline constexpr std::string_view kStatSum = "sum";
inline constexpr std::string_view kStatAvg = "avg";
inline constexpr std::string_view kStatMax = "max";
inline constexpr std::string_view kStatMin = "min";
inline constexpr std::string_view kStatStdDev = "stddev";
inline constexpr std::string_view kStatP25 = "p25";
inline constexpr std::string_view kStatP75 = "p75";
inline constexpr std::string_view kStatP95 = "p95";
inline constexpr std::string_view kStatP99 = "p99";
inline constexpr std::string_view kStatAnomaly1 = "anomaly1";
inline constexpr std::string_view kStatAnomaly2 = "anomaly2";
inline constexpr std::string_view kStatAnomalyMin = "anomalymin";

// True for the three anomaly scores; the comparison is exact.
bool IsAnomaly(std::string_view stat);

// The fraction of a quantile stat ("p95" -> 0.95), or none for other stats.
std::optional<double> QuantileFraction(std::string_view stat);

// The parsed identity of one piped metric text.
struct Metric {
  std::string Source;
  std::string Name;
  std::string Type;
  std::string SourceType;
  std::string SourceName;
  std::string VisibleName;
  // When set, the whole display text; `String` returns it as it is.
  std::string FullName;

  std::string String() const;

  friend bool operator==(const Metric&, const Metric&) = default;
};

// Parses a piped metric text, reading from the right since the source holds
// "|" and the metric name may hold ".". A text without "|" yields an empty
// source and the whole text as the name part.
Metric MetricFromPipedFormat(std::string_view piped);

// Lower-case ASCII letters, digits and single "_", at most 1000 bytes, with
// one leading and one trailing "_" removed.
std::string ToMetricFriendlyName(std::string_view text);

// The entries of `from` that do not occur in `remove`, in order; duplicates
// in `from` stay.
std::vector<StatType> Subtract(const std::vector<StatType>& from,
                               const std::vector<StatType>& remove);

// One metric that caused an alert. The metric is shared so that an alert can
// be queued and read on another task after its producer moved on.
struct TriggeredMetric {
  std::shared_ptr<const ::mv::metrics::Metric> Metric;
  std::optional<double> Val;  // absent when the alert carries no value
  int64_t Timestamp = 0;      // Unix nanoseconds
};

// One raised alert.
struct Alert {
  std::vector<TriggeredMetric> Metrics;
  bool SkipNotify = false;
  bool SkipContextLogFlush = false;
  std::string MVAC;  // anomaly-capture id, empty when none
};

// Where raised alerts are handed on (the workflow store implements it).
class Alerter {
 public:
  virtual ~Alerter() = default;
  // Hands the alert on, waiting while the receiver has no room for it.
  virtual void EnqueueAlert(const Alert& alert) = 0;
  // Hands the alert on only if that needs no wait: false, and nothing handed on, when the
  // receiver has no room for it now. A raiser on a shared worker uses it, so that a slow alert
  // path holds no worker. The default suits alerters that never wait: it hands on and says so.
  virtual bool TryEnqueueAlert(const Alert& alert) {
    EnqueueAlert(alert);
    return true;
  }
};

}  // namespace mv::metrics
