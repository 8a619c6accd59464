#include "internal/statprocessors/threshold_checker.h"

#include <re2/re2.h>

#include <cmath>
#include <cstdint>
#include <string_view>
#include <utility>

#include "base/sprintf.h"
#include "pkg/log/log.h"

namespace mv::statprocessors {

namespace {

constexpr const char* kRuleScope = "rule";
constexpr const char* kGlobalScope = "global";

// A definition in its default text form, for the debug line of a hit.
std::string DefText(const records::ThresholdDef& d) {
  return base::Sprintf("{%s %s %s %s %v %d}", d.Name, d.MetricName,
                       records::PatternText(d.MetricNameRegex), d.Operator, d.Value,
                       d.ConsecutiveLimit);
}

bool Breaches(const std::string& op, double value, double limit) {
  if (op == "<") return value < limit;
  if (op == ">") return value > limit;
  if (op == "<=") return value <= limit;
  if (op == "==") return value == limit;
  if (op == ">=") return value >= limit;
  return false;
}

}  // namespace

// Gathers the values the checker compares at its next pass. Histograms report into it while they
// hold their layer's lock, so it takes nothing but its own lock and never calls out.
class ThresholdChecker::SeriesFeed final : public ptypes::StatCollector {
 public:
  using Series = std::map<std::string, std::vector<double>, std::less<>>;

  void Enqueue(const std::string& name, double value) override {
    if (name.find('|') == std::string::npos) return;
    std::lock_guard lock(mu_);
    AppendLocked(name, value);
  }
  void EnqueueAll(const ptypes::StatValues& stats) override {
    std::lock_guard lock(mu_);
    for (const auto& [name, value] : stats) {
      if (name.find('|') != std::string::npos) AppendLocked(name, value);
    }
  }
  ptypes::StatValues Peek() override { return {}; }

  // Hands over what was gathered and starts afresh; `dropped` gets the values that did not fit.
  Series Take(uint64_t& dropped) {
    std::lock_guard lock(mu_);
    dropped = std::exchange(dropped_, 0);
    return std::exchange(series_, Series{});
  }

 private:
  void AppendLocked(const std::string& name, double value) {
    auto it = series_.find(name);
    if (it == series_.end()) it = series_.emplace(name, std::vector<double>{}).first;
    std::vector<double>& values = it->second;
    if (values.size() >= kThresholdFeedDepth) {
      values.erase(values.begin());
      ++dropped_;
    }
    values.push_back(value);
  }

  std::mutex mu_;
  Series series_;
  uint64_t dropped_ = 0;
};

ThresholdChecker::ThresholdChecker(const std::string& workflow,
                                   std::chrono::nanoseconds grace_period,
                                   std::vector<records::ThresholdDef> defs,
                                   std::shared_ptr<metrics::Alerter> alerter,
                                   ThresholdCheckerOptions options)
    : name_(workflow + "-threshold-checker"),
      defs_(std::move(defs)),
      timers_(options.timers != nullptr ? *options.timers : base::TimerService::Default()),
      clock_(timers_.clock()),
      init_time_(options.init_time
                     ? std::move(options.init_time)
                     : std::function<base::SysTime()>([] { return base::SysTime{}; })),
      grace_period_(grace_period),
      alerter_(std::move(alerter)),
      feed_(std::make_shared<SeriesFeed>()) {
  cache::ExpiringCache<std::string, Counter>::Options copts;
  copts.timers = &timers_;
  // The sweep period is a positive constant, so the cache is always made.
  hit_counts_ = std::move(
      *cache::NewCache<std::string, Counter>(kHitCountExpiry, kHitCountSweep, nullptr, copts));
}

ThresholdChecker::~ThresholdChecker() { (void)hit_counts_->Stop(); }

base::Status ThresholdChecker::Start() {
  log::Debug("%s started", name_);
  return base::Ok();
}

base::Status ThresholdChecker::Stop() {
  base::Status st = hit_counts_->Stop();
  uint64_t dropped = 0;
  (void)feed_->Take(dropped);
  log::Debug("%s stopped", name_);
  return st;
}

std::shared_ptr<ptypes::StatCollector> ThresholdChecker::Feed() const { return feed_; }

void ThresholdChecker::SetThreshold(const std::string& source, const std::string& metric_prefix,
                                    const records::RuleThreshold& threshold) {
  log::Debug("Setting threshold for source: %q, metricPrefix: %q. threshold: %s", source,
             metric_prefix, threshold.String());
  std::lock_guard lock(mu_);
  thresholds_[source].insert_or_assign(metric_prefix, threshold);
}

std::optional<int64_t> ThresholdChecker::HitCount(const std::string& key) const {
  auto c = hit_counts_->Get(key);
  if (!c) return std::nullopt;
  return **c;
}

std::map<std::string, double> ThresholdChecker::Process(
    const std::map<std::string, double>& stats) {
  uint64_t dropped = 0;
  // Taken during the grace period too, so that its values are never compared after it.
  SeriesFeed::Series series = feed_->Take(dropped);
  if (grace_period_ > std::chrono::nanoseconds::zero() &&
      clock_.Now() - init_time_() < grace_period_) {
    return {};
  }
  if (dropped > 0) {
    log::Warn(
        "%s fell behind: %d stat values did not fit in the %d kept per stat between two passes "
        "and were not compared",
        name_, dropped, kThresholdFeedDepth);
  }
  for (const auto& [name, value] : stats) {
    if (name.find('|') == std::string::npos) continue;
    auto it = series.find(name);
    if (it == series.end()) it = series.emplace(name, std::vector<double>{}).first;
    it->second.push_back(value);
  }
  for (const auto& [name, values] : series) {
    const metrics::Metric m = metrics::MetricFromPipedFormat(name);
    const std::string text = m.String();
    // Every value moves the consecutive counters, also after the one that raises the alert.
    std::optional<double> raised;
    for (double value : values) {
      if (Check(m, text, value) && !raised) raised = value;
    }
    if (!raised) continue;
    metrics::Alert alert;
    alert.Metrics.push_back(metrics::TriggeredMetric{
        std::make_shared<const metrics::Metric>(m), *raised,
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch())
            .count()});
    alert.SkipNotify = false;
    alert.SkipContextLogFlush = true;
    if (alerter_ != nullptr) alerter_->EnqueueAlert(alert);
  }
  return {};
}

bool ThresholdChecker::Check(const metrics::Metric& m, const std::string& metric_text,
                             double value) {
  return RuleCheck(m, metric_text, value) || WorkflowCheck(m, metric_text, value);
}

bool ThresholdChecker::RuleCheck(const metrics::Metric& m, const std::string& metric_text,
                                 double value) {
  std::lock_guard lock(mu_);
  auto src = thresholds_.find(m.Source);
  if (src == thresholds_.end()) return false;
  for (const auto& [prefix, threshold] : src->second) {
    if (!std::string_view(m.VisibleName).starts_with(prefix)) continue;
    if (BasicCheck(m, metric_text, value, threshold)) return true;
  }
  return false;
}

bool ThresholdChecker::BasicCheck(const metrics::Metric& m, const std::string& metric_text,
                                  double value, const records::RuleThreshold& t) {
  bool breach = false;
  const bool is_count = m.Type == metrics::kStatCount;
  if (t.IntervalUpperLimit && is_count && value > *t.IntervalUpperLimit) {
    log::Trace("Threshold reached. IntervalUpperLimit %v exceeded for %s. Value: %v",
               *t.IntervalUpperLimit, metric_text, value);
    breach = true;
  }
  if (t.IntervalLowerLimit && is_count && value < *t.IntervalLowerLimit) {
    log::Trace("Threshold reached. IntervalLowerLimit %v exceeded for %s. Value: %v",
               *t.IntervalLowerLimit, metric_text, value);
    breach = true;
  }
  if (t.AnomalyScoreLimit && metrics::IsAnomaly(m.Type) && value > *t.AnomalyScoreLimit) {
    log::Trace("Threshold reached. AnomalyScoreLimit %v exceeded for %s. Value: %v",
               *t.AnomalyScoreLimit, metric_text, value);
    breach = true;
  }
  if (t.ConsecutiveLimit != 0) {
    return ConsecutiveCount(metric_text, "", kRuleScope, t.ConsecutiveLimit, breach);
  }
  return breach;
}

bool ThresholdChecker::WorkflowCheck(const metrics::Metric& m, const std::string& metric_text,
                                     double value) {
  for (const auto& def : defs_) {
    if (!DefinitionCheck(m, metric_text, value, def)) continue;
    log::Debug("Threshold reached. metrics.Metric %q, Value: %v threshold: %v", metric_text, value,
               DefText(def));
    return true;
  }
  return false;
}

bool ThresholdChecker::DefinitionCheck(const metrics::Metric& m, const std::string& metric_text,
                                       double value, const records::ThresholdDef& def) {
  const bool matches = def.MetricName == m.VisibleName ||
                       (def.MetricNameRegex != nullptr &&
                        re2::RE2::PartialMatch(m.VisibleName, *def.MetricNameRegex));
  if (!matches) return false;
  const bool breach = Breaches(def.Operator, value, def.Value);
  if (def.ConsecutiveLimit != 0) {
    return ConsecutiveCount(metric_text, def.Name, kGlobalScope, def.ConsecutiveLimit, breach);
  }
  return breach;
}

bool ThresholdChecker::ConsecutiveCount(const std::string& metric_text,
                                        const std::string& threshold_name, const char* scope,
                                        int limit, bool breach) {
  const std::string key = base::Sprintf("%s-%s-%s", metric_text, threshold_name, scope);
  Counter counter;
  if (auto c = hit_counts_->Get(key)) {
    counter = *c;
  } else {
    counter = std::make_shared<int64_t>(0);
  }
  // Filing it again restarts its expiry.
  hit_counts_->Put(key, counter);
  log::Trace("Hit count is %d for metric: %s, thresholdName: %s, thresholdScope: %s", *counter,
             metric_text, threshold_name, scope);
  if (breach) {
    *counter += 1;
    if (*counter == limit) {
      log::Debug(
          "Hit count is reset because it reached the consecutive limit for metric: %s, "
          "thresholdName: %s, thresholdScope: %s",
          metric_text, threshold_name, scope);
      *counter = 0;
      return true;
    }
    return false;
  }
  log::Trace(
      "Hit count is reset because threshold not exceeded for metric: %s, thresholdName: %s, "
      "thresholdScope: %s",
      metric_text, threshold_name, scope);
  *counter = 0;
  return false;
}

std::shared_ptr<ThresholdChecker> NewThresholdChecker(const std::string& workflow,
                                                      std::chrono::nanoseconds grace_period,
                                                      std::vector<records::ThresholdDef> defs,
                                                      std::shared_ptr<metrics::Alerter> alerter,
                                                      ThresholdCheckerOptions options) {
  return std::make_shared<ThresholdChecker>(workflow, grace_period, std::move(defs),
                                            std::move(alerter), std::move(options));
}

}  // namespace mv::statprocessors
