/*
 * Computes a success ratio from two counts on each pass, and turns a metrics registry into a flat
 * map of stats. The ratio leaves by two paths: `Process` returns it directly and also records it
 * into a histogram, whose upper layer scores each interval's maximum. The last counts are kept
 * between passes, so a result can depend on earlier input. The snapshotter keeps no values and
 * reads the registry afresh on each pass.
 */
#include "internal/statprocessors/ratio_calculator.h"

#include <utility>

#include "pkg/log/log.h"
#include "pkg/metrics/names.h"

namespace mv::statprocessors {

std::vector<metrics::LayerDef> RatioCalculator::LayerDefs(std::chrono::nanoseconds interval,
                                                          std::chrono::nanoseconds retention) {
  metrics::LayerDef raw;
  raw.Resolution = std::chrono::nanoseconds(0);
  // With an interval of 60 s, samples are kept for 62 s, slightly longer than the span one roll-up
  // covers.
  raw.Retention = interval + std::chrono::seconds(2);
  // This stat's name ends in "max", so it cannot overwrite the ".ratio" value that `Process`
  // returns.
  raw.EnabledStats = {std::string(metrics::kStatMax)};

  metrics::LayerDef rolled;
  rolled.Resolution = interval;
  rolled.Retention = retention;
  // Ratios of 0.2, 0.9 and 0.5 within one interval are scored as 0.9.
  rolled.RollupFn = metrics::kAggregateMax;
  rolled.EnabledStats = {std::string(metrics::kStatAnomaly1)};
  return {std::move(raw), std::move(rolled)};
}

RatioCalculator::RatioCalculator(const std::string& name, std::string success_key,
                                 std::string failure_key, const std::string& prefix,
                                 std::chrono::nanoseconds interval,
                                 std::chrono::nanoseconds retention,
                                 std::shared_ptr<metrics::StatCollector> collector,
                                 const std::vector<metrics::HistogramOption>& histogram_options)
    : name_(name + "-ratio-calculator"),
      field1_(std::move(success_key)),
      field2_(std::move(failure_key)),
      ratio_stat_name_(prefix + ".ratio") {
  metrics::NewHistogramResult r = metrics::NewHistogram(prefix, LayerDefs(interval, retention),
                                                        std::move(collector), histogram_options);
  if (!r.status) {
    log::Error("Unable to build histogram for ratio calculator %s, err: %v", prefix,
               r.status.error());
  }
  hist_ = std::move(r.histogram);
}

RatioCalculator::~RatioCalculator() { (void)hist_->Stop(); }

base::Status RatioCalculator::Start() {
  log::Debug("%s started for field1: %s, field2: %s", name_, field1_, field2_);
  return hist_->Start();
}

base::Status RatioCalculator::Stop() { return hist_->Stop(); }

ptypes::StatValues RatioCalculator::Process(const ptypes::StatValues& stats) {
  // After success 8 and failure 2 the ratio is 0.8; if the next pass brings only failure 8, the
  // old success count is reused and gives 8 / 16 = 0.5. A count not seen yet is 0.
  if (auto it = stats.find(field1_); it != stats.end()) field1_last_val_ = it->second;
  if (auto it = stats.find(field2_); it != stats.end()) field2_last_val_ = it->second;
  const double sum = field1_last_val_ + field2_last_val_;
  // Without the zero check, 0 / 0 would yield NaN, which would be both returned and recorded.
  const double ratio = sum != 0 ? field1_last_val_ / sum : 0;
  log::Trace("%s ratio=%v, field1=%v, field2=%v", name_, ratio, field1_last_val_, field2_last_val_);
  hist_->RecordValue(ratio);
  return ptypes::StatValues{{ratio_stat_name_, ratio}};
}

std::shared_ptr<RatioCalculator> NewRatioCalculator(
    const std::string& name, std::string success_key, std::string failure_key,
    const std::string& prefix, std::chrono::nanoseconds interval,
    std::chrono::nanoseconds retention, std::shared_ptr<metrics::StatCollector> collector,
    const std::vector<metrics::HistogramOption>& histogram_options) {
  return std::make_shared<RatioCalculator>(name, std::move(success_key), std::move(failure_key),
                                           prefix, interval, retention, std::move(collector),
                                           histogram_options);
}

ptypes::StatValues RegistrySnapshotter::Process(const ptypes::StatValues&) {
  std::optional<records::Observations> snap = registries_.Snapshot(reg_name_, clock_);
  if (!snap) return {};
  ptypes::StatValues out;
  for (const auto& group : snap->Groups) {
    // Groups that cannot yield a key and a value are skipped one by one, so the rest of the
    // snapshot is still reported.
    if (group == nullptr || group->Observations.empty() || group->Attributes == nullptr) continue;
    // Only the first observation of a group is used; if it has no float value the group is
    // dropped, without trying the later ones.
    const auto& first = group->Observations.front();
    if (first == nullptr || !first->FloatValue) continue;
    // Source "wf" and name "errors" become "wf|errors". If two groups share a key, the later one
    // replaces the earlier.
    out.insert_or_assign(group->Attributes->Source + "|" + group->Attributes->Name,
                         *first->FloatValue);
  }
  return out;
}

}  // namespace mv::statprocessors
