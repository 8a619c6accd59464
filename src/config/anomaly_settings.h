// Anomaly-scoring settings, written inline in the agent settings and in rules.
//
// Plain values, safe to read from several threads.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace mv::config {

// Absent values fall back: a rule's to the agent's, the agent's to the defaults.
struct AnomalySettings {
  static constexpr std::string_view kTypeName = "config.AnomalySettings";
  std::optional<std::chrono::nanoseconds> AnomalyConfidencePeriod;
  std::optional<double> AnomalyTolerance;
  std::optional<bool> SkipEmptyIntervals;
  std::optional<double> AnomalyCoefficient;

  template <typename V>
  void Visit(V& v) {
    v.Field("anomaly_confidence_period", AnomalyConfidencePeriod);
    v.Field("anomaly_tolerance", AnomalyTolerance);
    v.Field("skip_empty_intervals", SkipEmptyIntervals);
    v.Field("anomaly_coefficient", AnomalyCoefficient);
  }
  friend bool operator==(const AnomalySettings&, const AnomalySettings&) = default;
};

}  // namespace mv::config
