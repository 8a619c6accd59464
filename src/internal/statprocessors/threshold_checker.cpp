/*
 * Turns the stat values gathered between two passes into alerts. Values enter through the feed,
 * and `Process` takes them all at once, parses each piped name and runs the rule thresholds first,
 * then the workflow definitions. Both kinds look for the first breaching value and, where a
 * consecutive limit is set, let a cached counter decide whether the breach raises. Raised alerts
 * go through the `pending_` queue, which is emptied from the front as far as the alerter accepts
 * them, before a pass checks anything and again at its end.
 */
#include "internal/statprocessors/threshold_checker.h"

#include <re2/re2.h>

#include <cmath>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "base/sprintf.h"
#include "pkg/log/log.h"

namespace mv::statprocessors {

namespace {

// The scope ends the hit-counter key, which keeps a metric's rule counter apart from its workflow
// counters.
constexpr const char* kRuleScope = "rule";
constexpr const char* kGlobalScope = "global";

// A definition in its default text form, for the debug line of a hit.
std::string DefText(const records::ThresholdDef& d) {
  return base::Sprintf("{%s %s %s %s %v %d}", d.Name, d.MetricName,
                       records::PatternText(d.MetricNameRegex), d.Operator, d.Value,
                       d.ConsecutiveLimit);
}

// An operator other than these five never breaches, and neither does a NaN value, since its
// comparisons are all false. "==" compares the doubles exactly, without a tolerance.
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
  // The caller must hold `mu_`.
  void AppendLocked(const std::string& name, double value) {
    auto it = series_.find(name);
    if (it == series_.end()) it = series_.emplace(name, std::vector<double>{}).first;
    std::vector<double>& values = it->second;
    // Makes room before adding, so a series never exceeds the depth: with 1024 values held, the
    // next one pushes out the oldest and `dropped_` grows by one.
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
  // The cache sweeps on the same timer service whose clock the checker reads, so a test that
  // supplies its own service controls both.
  cache::ExpiringCache<std::string, Counter>::Options copts;
  copts.timers = &timers_;
  // The sweep period is a positive constant, so the cache is always made.
  hit_counts_ = std::move(
      *cache::NewCache<std::string, Counter>(kHitCountExpiry, kHitCountSweep, nullptr, copts));
}

// Covers a checker that is destroyed without `Stop` having been called.
ThresholdChecker::~ThresholdChecker() { (void)hit_counts_->Stop(); }

base::Status ThresholdChecker::Start() {
  log::Debug("%s started", name_);
  return base::Ok();
}

base::Status ThresholdChecker::Stop() {
  base::Status st = hit_counts_->Stop();
  uint64_t dropped = 0;
  (void)feed_->Take(dropped);
  // Makes one last attempt to hand the alerts on; only what the alerter still refuses is dropped.
  if (!HandOverPending()) {
    log::Warn("%s stopped with %d alerts the alert path had no room for: they are dropped", name_,
              pending_.size());
    pending_.clear();
  }
  log::Debug("%s stopped", name_);
  return st;
}

std::shared_ptr<ptypes::StatCollector> ThresholdChecker::Feed() const { return feed_; }

void ThresholdChecker::SetThreshold(const std::string& source, const std::string& metric_prefix,
                                    const records::RuleThreshold& threshold) {
  // The threshold itself, not its text: the text is made only when debug lines are written.
  log::Debug("Setting threshold for source: %q, metricPrefix: %q. threshold: %s", source,
             metric_prefix, threshold);
  // Registering the same source and prefix again replaces the earlier threshold.
  std::lock_guard lock(mu_);
  thresholds_[source].insert_or_assign(metric_prefix, threshold);
}

// Reading does not create a counter: a key that was never counted, or whose entry has expired,
// gives none, whereas a counter that was reset gives 0.
std::optional<int64_t> ThresholdChecker::HitCount(const std::string& key) const {
  auto c = hit_counts_->Get(key);
  if (!c) return std::nullopt;
  return **c;
}

bool ThresholdChecker::HandOverPending() {
  while (!pending_.empty()) {
    // A refused alert stays at the front, so the order holds for the next attempt. Without an
    // alerter the alerts are simply discarded, and the queue cannot block the checks.
    if (alerter_ != nullptr && !alerter_->TryEnqueueAlert(pending_.front())) return false;
    pending_.pop_front();
  }
  return true;
}

std::map<std::string, double> ThresholdChecker::Process(
    const std::map<std::string, double>& stats) {
  // The alerts of an earlier pass that found no room go first; while some still wait, so do the
  // checks (the feed keeps their values), and the worker goes back to the other pipes.
  if (!HandOverPending()) {
    log::Debug("%s waits for the alert path: %d alerts not handed over yet", name_,
               pending_.size());
    return {};
  }
  uint64_t dropped = 0;
  // Taken during the grace period too, so that its values are never compared after it.
  SeriesFeed::Series series = feed_->Take(dropped);
  // A zero or negative period turns the grace period off. During it the values just taken are
  // thrown away together with their drop count, so no warning is written for them.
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
  // These values join the end of the series: a feed of {1, 2} and a stat of 3 are compared as {1,
  // 2, 3}, so an earlier breach from the feed is the one reported.
  for (const auto& [name, value] : stats) {
    if (name.find('|') == std::string::npos) continue;
    auto it = series.find(name);
    if (it == series.end()) it = series.emplace(name, std::vector<double>{}).first;
    it->second.push_back(value);
  }
  // The map is sorted, so a pass queues its alerts in order of stat name. A stat without values in
  // this pass is not visited, and its consecutive counters stay as they are.
  for (const auto& [name, values] : series) {
    const metrics::Metric m = metrics::MetricFromPipedFormat(name);
    const std::string text = m.String();
    // The pass is one tick of every stat it has values of: a threshold is breached in the tick
    // when any of the values breaches it, and its consecutive counter moves once.
    const std::optional<double> raised = Check(m, text, values);
    if (!raised) continue;
    metrics::Alert alert;
    // The time is that of the pass, in nanoseconds since the clock's epoch, and not the moment the
    // value was reported.
    alert.Metrics.push_back(metrics::TriggeredMetric{
        std::make_shared<const metrics::Metric>(m), *raised,
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch())
            .count()});
    alert.SkipNotify = false;
    alert.SkipContextLogFlush = true;
    pending_.push_back(std::move(alert));
  }
  (void)HandOverPending();
  return {};
}

namespace {

// The first of `values` that `breaches` says breach, or none.
template <typename Pred>
std::optional<double> FirstBreach(std::span<const double> values, Pred breaches) {
  // The values are in order of arrival, so the earliest breach is returned even if a later one is
  // larger.
  for (double v : values) {
    if (breaches(v)) return v;
  }
  return std::nullopt;
}

}  // namespace

std::optional<double> ThresholdChecker::Check(const metrics::Metric& m,
                                              const std::string& metric_text,
                                              std::span<const double> values) {
  // A rule threshold that raises ends the check. The workflow definitions are then not evaluated
  // for this stat, so their consecutive counters do not move in this pass.
  if (auto v = RuleCheck(m, metric_text, values)) return v;
  return WorkflowCheck(m, metric_text, values);
}

std::optional<double> ThresholdChecker::RuleCheck(const metrics::Metric& m,
                                                  const std::string& metric_text,
                                                  std::span<const double> values) {
  // Held for the whole walk, because `threshold` refers into the table and a concurrent
  // `SetThreshold` could replace it. The hit-count cache is used under this lock, so nothing that
  // holds the cache's lock may wait for `mu_`.
  std::lock_guard lock(mu_);
  auto src = thresholds_.find(m.Source);
  if (src == thresholds_.end()) return std::nullopt;
  for (const auto& [prefix, threshold] : src->second) {
    // A plain text prefix, not bound to a name part: "web" covers "web.errors" and "webhook"
    // alike, and an empty prefix covers every metric of the source. Prefixes are tried in sorted
    // order until one raises.
    if (!std::string_view(m.VisibleName).starts_with(prefix)) continue;
    if (auto v = BasicCheck(m, metric_text, values, threshold)) return v;
  }
  return std::nullopt;
}

std::optional<double> ThresholdChecker::BasicCheck(const metrics::Metric& m,
                                                   const std::string& metric_text,
                                                   std::span<const double> values,
                                                   const records::RuleThreshold& t) {
  // The interval limits apply to count stats and the score limit to anomaly stats, so a stat of
  // another type never breaches a rule threshold.
  const bool is_count = m.Type == metrics::kStatCount;
  const bool is_anomaly = metrics::IsAnomaly(m.Type);
  const std::optional<double> breach = FirstBreach(values, [&](double value) {
    bool hit = false;
    // Limits are strict, and an unset one is skipped. With a lower limit of 10 and an upper limit
    // of 100, the values 50, 100, 101, 5 give 101: 100 is still within the limit, and 5 is not
    // reached.
    if (t.IntervalUpperLimit && is_count && value > *t.IntervalUpperLimit) {
      log::Trace("Threshold reached. IntervalUpperLimit %v exceeded for %s. Value: %v",
                 *t.IntervalUpperLimit, metric_text, value);
      hit = true;
    }
    if (t.IntervalLowerLimit && is_count && value < *t.IntervalLowerLimit) {
      log::Trace("Threshold reached. IntervalLowerLimit %v exceeded for %s. Value: %v",
                 *t.IntervalLowerLimit, metric_text, value);
      hit = true;
    }
    if (t.AnomalyScoreLimit && is_anomaly && value > *t.AnomalyScoreLimit) {
      log::Trace("Threshold reached. AnomalyScoreLimit %v exceeded for %s. Value: %v",
                 *t.AnomalyScoreLimit, metric_text, value);
      hit = true;
    }
    return hit;
  });
  // The counter must be told of a quiet pass as well, since that is what resets it. With a limit
  // of 0 no counter is kept and each breaching pass raises.
  if (t.ConsecutiveLimit != 0 &&
      !ConsecutiveCount(metric_text, "", kRuleScope, t.ConsecutiveLimit, breach.has_value())) {
    return std::nullopt;
  }
  return breach;
}

std::optional<double> ThresholdChecker::WorkflowCheck(const metrics::Metric& m,
                                                      const std::string& metric_text,
                                                      std::span<const double> values) {
  // The order of the definitions matters: the first one that raises ends the loop, and the
  // counters of those after it are left untouched in this pass. One that breaches but has not
  // reached its consecutive limit does not stop the search.
  for (const auto& def : defs_) {
    const std::optional<double> v = DefinitionCheck(m, metric_text, values, def);
    if (!v) continue;
    log::Debug("Threshold reached. metrics.Metric %q, Value: %v threshold: %v", metric_text, *v,
               DefText(def));
    return v;
  }
  return std::nullopt;
}

std::optional<double> ThresholdChecker::DefinitionCheck(const metrics::Metric& m,
                                                        const std::string& metric_text,
                                                        std::span<const double> values,
                                                        const records::ThresholdDef& def) {
  // Either the exact name or the pattern is enough. The pattern may match anywhere in the name, so
  // "err" also matches "web.errors" unless the pattern is anchored.
  const bool matches = def.MetricName == m.VisibleName ||
                       (def.MetricNameRegex != nullptr &&
                        re2::RE2::PartialMatch(m.VisibleName, *def.MetricNameRegex));
  if (!matches) return std::nullopt;
  const std::optional<double> breach =
      FirstBreach(values, [&](double value) { return Breaches(def.Operator, value, def.Value); });
  if (def.ConsecutiveLimit != 0 && !ConsecutiveCount(metric_text, def.Name, kGlobalScope,
                                                     def.ConsecutiveLimit, breach.has_value())) {
    return std::nullopt;
  }
  return breach;
}

// Moves one counter by one pass and returns true when this breach completes the run. With a limit
// of 3, the passes breach, breach, quiet, breach, breach, breach leave the counter at 1, 2, 0, 1,
// 2, and the last one reaches 3, raises and sets it back to 0. An alert therefore needs an
// unbroken run, and a lasting breach raises on every third pass.
bool ThresholdChecker::ConsecutiveCount(const std::string& metric_text,
                                        const std::string& threshold_name, const char* scope,
                                        int limit, bool breach) {
  // Rule thresholds pass an empty name, so their keys read "<metric>--rule".
  const std::string key = base::Sprintf("%s-%s-%s", metric_text, threshold_name, scope);
  Counter counter;
  if (auto c = hit_counts_->Get(key)) {
    counter = *c;
  } else {
    counter = std::make_shared<int64_t>(0);
  }
  // Filing it again restarts its expiry.
  hit_counts_->Put(key, counter);
  // This is the count before the current pass is added.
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
