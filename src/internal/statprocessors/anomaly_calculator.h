// The anomaly calculator: a stat step that watches every stat whose key ends with one metric
// name and gives each such key a two-layer histogram that scores the key's interval values
// ("<key up to its last '.'>.anomaly1", once per interval). The pipe builder puts one in the
// workflow's all-metrics anomaly pipe per stat-anomaly rule, which reads the workflow's stats, and
// one beside the aggregator of an aggregate rule with anomalies on (see scored_aggregator.h),
// which also gets the aggregator's stats of the pass before; both write into the workflow's
// dispatch collector.
//
// Only the score leaves the calculator: the lower layer, which sums or averages the values of
// one interval, reports nothing, because its stat would carry the watched stat's own name and
// overwrite the real value (a count of 42 would become the number of samples, 1) in the store
// and in the next pass's input. `Process` itself returns no stats.
//
// Histograms are kept in an expiring cache (three intervals, swept every interval), so a key that
// stops arriving loses its histogram; they roll up on the shared timer service. On first sight
// of a key the rule's threshold is registered with the workflow's threshold checker.
//
// Thread-safety: `Process` runs on the owning stat pipe's task; the cache's sweep evicts on the
// timer service; one mutex makes recording and eviction exclude each other. `Start` and `Stop`
// are safe from any task.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/task/running_flag.h"
#include "internal/pipeline/ptypes/ptypes.h"
#include "internal/types/interfaces.h"
#include "pkg/cache/cache.h"
#include "pkg/health/health.h"
#include "pkg/metrics/histogram.h"
#include "records/rule.h"

namespace mv::statprocessors {

class AnomalyCalculator;
using AnomalyCalculatorOption = std::function<void(AnomalyCalculator&)>;

// Registers `threshold` with `tc` for every new key (source = key before its last "|", prefix =
// the key's friendly metric name).
AnomalyCalculatorOption WithThreshold(std::shared_ptr<types::ThresholdChecker> tc,
                                      records::RuleThreshold threshold);
AnomalyCalculatorOption WithAnomalySettings(records::AnomalySettings settings);
// Where the histograms roll up and publish, and where the cache sweeps (the first timer service
// given wins for both). Default: the shared timer service and the local endpoint.
AnomalyCalculatorOption WithHistogramOptions(std::vector<metrics::HistogramOption> options);
// Where its health is registered (its instance's registry, which must outlive it); default the
// process's.
AnomalyCalculatorOption WithHealthRegistry(health::Registry& registry);

class AnomalyCalculator final : public ptypes::StatProcessor {
 public:
  AnomalyCalculator(const std::string& name, std::chrono::nanoseconds interval,
                    std::chrono::nanoseconds retention, std::string metric_name,
                    std::shared_ptr<metrics::StatCollector> collector,
                    const std::vector<AnomalyCalculatorOption>& options = {});
  ~AnomalyCalculator() override;

  std::string Name() const override { return name_; }
  ptypes::StatValues Process(const ptypes::StatValues& stats) override;
  base::Status Start() override;
  base::Status Stop() override;

  // The two layer definitions of every histogram of this calculator.
  std::vector<metrics::LayerDef> LayerDefs() const;
  // Live histograms (keys seen within the last three intervals, not yet swept).
  size_t HistogramCount() const { return hist_cache_->Size(); }

 private:
  friend AnomalyCalculatorOption WithThreshold(std::shared_ptr<types::ThresholdChecker>,
                                               records::RuleThreshold);
  friend AnomalyCalculatorOption WithAnomalySettings(records::AnomalySettings);
  friend AnomalyCalculatorOption WithHistogramOptions(std::vector<metrics::HistogramOption>);
  friend AnomalyCalculatorOption WithHealthRegistry(health::Registry&);

  using HistPtr = std::shared_ptr<metrics::Histogram>;
  using HistCache = cache::ExpiringCache<std::string, HistPtr>;

  void Record(const std::string& key, double value);
  base::Result<HistPtr> BuildHistogram(const std::string& key) const;
  void OnEvicted(const std::string& key, const cache::Item<HistPtr>& item);

  const std::string name_;
  base::RunningFlag running_;
  const std::chrono::nanoseconds interval_;
  const std::chrono::nanoseconds retention_;
  const std::string metric_name_;
  const std::shared_ptr<metrics::StatCollector> sc_;
  std::mutex mu_;
  std::unique_ptr<HistCache> hist_cache_;
  // Every histogram started and not yet stopped, by key; guarded by `mu_`.
  std::unordered_map<std::string, HistPtr> live_;
  metrics::AggregateFn rollup_fn_ = metrics::kAggregateAvg;
  // The stat the lower layer computes and rolls up ("count" or "avg"); not reported.
  metrics::StatType layer0_stat_;
  std::shared_ptr<types::ThresholdChecker> tc_;
  records::RuleThreshold threshold_;
  records::AnomalySettings anom_settings_;
  std::vector<metrics::HistogramOption> histogram_options_;
  health::Registry* health_registry_ = &health::DefaultRegistry();
  // After the members its health function reads, so that it is withdrawn before they go.
  health::Registration health_;
};

std::shared_ptr<AnomalyCalculator> NewAnomalyCalculator(
    const std::string& name, std::chrono::nanoseconds interval, std::chrono::nanoseconds retention,
    std::string metric_name, std::shared_ptr<metrics::StatCollector> collector,
    const std::vector<AnomalyCalculatorOption>& options = {});

}  // namespace mv::statprocessors
