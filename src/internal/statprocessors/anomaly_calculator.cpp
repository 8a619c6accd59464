#include "internal/statprocessors/anomaly_calculator.h"

#include <string_view>
#include <utility>

#include "base/sprintf.h"
#include "pkg/log/log.h"
#include "pkg/metrics/names.h"

namespace mv::statprocessors {

AnomalyCalculatorOption WithThreshold(std::shared_ptr<types::ThresholdChecker> tc,
                                      records::RuleThreshold threshold) {
  return [tc = std::move(tc), threshold = std::move(threshold)](AnomalyCalculator& c) {
    c.tc_ = tc;
    c.threshold_ = threshold;
  };
}

AnomalyCalculatorOption WithAnomalySettings(records::AnomalySettings settings) {
  return [settings](AnomalyCalculator& c) { c.anom_settings_ = settings; };
}

AnomalyCalculatorOption WithHistogramOptions(std::vector<metrics::HistogramOption> options) {
  return [options = std::move(options)](AnomalyCalculator& c) {
    for (const auto& o : options) c.histogram_options_.push_back(o);
  };
}

AnomalyCalculatorOption WithHealthRegistry(health::Registry& registry) {
  return [&registry](AnomalyCalculator& c) { c.health_registry_ = &registry; };
}

AnomalyCalculator::AnomalyCalculator(const std::string& name, std::chrono::nanoseconds interval,
                                     std::chrono::nanoseconds retention, std::string metric_name,
                                     std::shared_ptr<metrics::StatCollector> collector,
                                     const std::vector<AnomalyCalculatorOption>& options)
    : name_(name + "-anomaly-calculator"),
      interval_(interval),
      retention_(retention),
      metric_name_(std::move(metric_name)),
      sc_(std::move(collector)) {
  for (const auto& opt : options) opt(*this);
  if (std::string_view(metric_name_).ends_with(".count")) {
    rollup_fn_ = metrics::kAggregateSum;
    layer0_stat_ = std::string(metrics::kStatCount);
  } else {
    rollup_fn_ = metrics::kAggregateAvg;
    layer0_stat_ = std::string(metrics::kStatAvg);
  }
  metrics::HistogramOptions resolved;
  for (const auto& o : histogram_options_) o(resolved);
  HistCache::Options copts;
  copts.timers = resolved.timers;
  // An interval that is not positive builds no histogram (every key fails, see BuildHistogram);
  // the cache still needs a positive sweep period to exist.
  const std::chrono::nanoseconds sweep =
      interval_ > std::chrono::nanoseconds::zero() ? interval_ : std::chrono::seconds(60);
  hist_cache_ = std::move(*HistCache::New(
      3 * interval_, sweep,
      [this](const std::string& key, const cache::Item<HistPtr>& item) { OnEvicted(key, item); },
      copts));
}

AnomalyCalculator::~AnomalyCalculator() {
  (void)Stop();
  // Stops what a never-started calculator built; no-op after Stop.
  (void)hist_cache_->Stop();
}

std::vector<metrics::LayerDef> AnomalyCalculator::LayerDefs() const {
  metrics::LayerDef raw;
  raw.Resolution = std::chrono::nanoseconds(0);
  raw.Retention = 2 * interval_;
  // The lower layer only feeds the roll-up: its sum or average is computed whatever it enables,
  // and reporting it would overwrite the watched stat under its own name.
  raw.EnabledStats = {};

  metrics::LayerDef rolled;
  rolled.Resolution = interval_;
  rolled.Retention = retention_;
  rolled.RollupFn = rollup_fn_;
  rolled.EnabledStats = {std::string(metrics::kStatAnomaly1)};
  rolled.SkipRollupWhenNoData = anom_settings_.SkipEmptyIntervals;
  rolled.AnomalyTolerance = anom_settings_.AnomalyTolerance;
  rolled.ConfidencePeriod = anom_settings_.AnomalyConfidencePeriod;
  rolled.AnomalyCoefficient = anom_settings_.AnomalyCoefficient;
  return {std::move(raw), std::move(rolled)};
}

base::Status AnomalyCalculator::Start() {
  if (!running_.TurnOn()) return base::Ok();
  health_ = health_registry_->Hold(name_, [this] {
    auto h = std::make_shared<health::Health>();
    h->Status = std::string(health::kStatusOK);
    h->Metrics["running"] = running_.On();
    h->Metrics["component"] = std::string("anomaly_calculator");
    return h;
  });
  log::Debug("%s started with metric name: %v", name_, metric_name_);
  return base::Ok();
}

base::Status AnomalyCalculator::Stop() {
  if (!running_.TurnOff()) return base::Ok();
  health_.Reset();
  base::Status st = hist_cache_->Stop();
  log::Debug("%s stopped", name_);
  return st;
}

ptypes::StatValues AnomalyCalculator::Process(const ptypes::StatValues& stats) {
  for (const auto& [key, value] : stats) {
    if (std::string_view(key).ends_with(metric_name_)) Record(key, value);
  }
  return {};
}

base::Result<AnomalyCalculator::HistPtr> AnomalyCalculator::BuildHistogram(
    const std::string& key) const {
  const size_t dot = key.rfind('.');
  if (dot == std::string::npos) {
    return base::Fail(
        base::Sprintf("invalid metric name %q. couldn't find last index of '.'", key));
  }
  metrics::NewHistogramResult r =
      metrics::NewHistogram(key.substr(0, dot), LayerDefs(), sc_, histogram_options_);
  if (!r.status) return base::Fail(r.status.error());
  return HistPtr(std::move(r.histogram));
}

void AnomalyCalculator::Record(const std::string& key, double value) {
  std::lock_guard lock(mu_);
  HistPtr h;
  if (auto cached = hist_cache_->Get(key)) {
    h = *cached;
  } else {
    // The sweep may have taken the key's histogram out of the cache without having stopped it
    // yet. It is stopped before its successor starts: both carry one name, and a later stop of
    // the old one would withdraw the new one's health and published value.
    if (auto old = live_.find(key); old != live_.end()) {
      (void)old->second->Stop();
      live_.erase(old);
    }
    auto built = BuildHistogram(key);
    if (!built) {
      log::Error("Failed to create histogram for metric %s, err: %v", key, built.error());
      return;
    }
    h = std::move(*built);
    (void)h->Start();
    hist_cache_->Put(key, h);
    live_[key] = h;
    // A key without "|" has no source to register a threshold under; it is still scored.
    if (tc_ != nullptr && key.find('|') != std::string::npos) {
      const metrics::Metric m = metrics::MetricFromPipedFormat(key);
      tc_->SetThreshold(m.Source, m.Name, threshold_);
    }
  }
  h->RecordValue(value);
  // Filing it again restarts its expiry.
  hist_cache_->Put(key, h);
}

void AnomalyCalculator::OnEvicted(const std::string& key, const cache::Item<HistPtr>& item) {
  std::lock_guard lock(mu_);
  // The sweep takes an entry out before it calls here, without `mu_`; a `Record` in between may
  // have found the histogram, fed it and filed it again. Then it is live and stays running.
  if (auto now = hist_cache_->Get(key); now && *now == item.Data) return;
  if (auto it = live_.find(key); it != live_.end() && it->second == item.Data) live_.erase(it);
  // Does nothing when `Record` already stopped it on the way to a successor.
  (void)item.Data->Stop();
  log::Debug("Histogram is evicted. key: %v", key);
}

std::shared_ptr<AnomalyCalculator> NewAnomalyCalculator(
    const std::string& name, std::chrono::nanoseconds interval, std::chrono::nanoseconds retention,
    std::string metric_name, std::shared_ptr<metrics::StatCollector> collector,
    const std::vector<AnomalyCalculatorOption>& options) {
  return std::make_shared<AnomalyCalculator>(name, interval, retention, std::move(metric_name),
                                             collector, options);
}

}  // namespace mv::statprocessors
