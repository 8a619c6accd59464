#include "pkg/metrics/layer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "base/sprintf.h"
#include "pkg/log/log.h"

namespace mv::metrics {

namespace {

int64_t UnixNanos(base::SysTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

bool IsQuantile(std::string_view stat) { return QuantileFraction(stat).has_value(); }

}  // namespace

double QuantileOfSorted(const std::vector<double>& sorted, double q) {
  const size_t n = sorted.size();
  if (n == 0) return 0;
  const double pos = static_cast<double>(n + 1) * q;
  if (pos < 1) return sorted.front();
  if (pos >= static_cast<double>(n)) return sorted.back();
  const auto k = static_cast<size_t>(pos);  // 1 <= k < n
  const double lo = sorted[k - 1];
  const double hi = sorted[k];
  return lo + (hi - lo) * (pos - static_cast<double>(k));
}

namespace {

// The 0-based ranks that QuantileOfSorted reads for fraction q of n values.
void RanksFor(size_t n, double q, std::vector<size_t>& ranks) {
  const double pos = static_cast<double>(n + 1) * q;
  if (pos < 1) {
    ranks.push_back(0);
  } else if (pos >= static_cast<double>(n)) {
    ranks.push_back(n - 1);
  } else {
    const auto k = static_cast<size_t>(pos);
    ranks.push_back(k - 1);
    ranks.push_back(k);
  }
}

// Reads QuantileOfSorted's result from values whose needed ranks hold their sorted elements.
double QuantileAtRanks(const std::vector<double>& values, double q) {
  const size_t n = values.size();
  const double pos = static_cast<double>(n + 1) * q;
  if (pos < 1) return values[0];
  if (pos >= static_cast<double>(n)) return values[n - 1];
  const auto k = static_cast<size_t>(pos);
  return values[k - 1] + (values[k] - values[k - 1]) * (pos - static_cast<double>(k));
}

}  // namespace

void QuantilesOf(std::vector<double>& values, const std::vector<double>& qs,
                 std::vector<double>& out) {
  out.assign(qs.size(), 0);
  const size_t n = values.size();
  if (n == 0) return;
  std::vector<size_t> ranks;
  ranks.reserve(2 * qs.size());
  for (double q : qs) RanksFor(n, q, ranks);
  std::sort(ranks.begin(), ranks.end());
  ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
  // Each selection leaves only larger elements after its rank, so the next one can search the
  // remainder alone; in the end every needed rank holds the element a full sort would put there.
  auto lo = values.begin();
  for (size_t r : ranks) {
    auto nth = values.begin() + static_cast<std::ptrdiff_t>(r);
    std::nth_element(lo, nth, values.end());
    lo = nth + 1;
  }
  for (size_t i = 0; i < qs.size(); ++i) out[i] = QuantileAtRanks(values, qs[i]);
}

void ValueBatch::Clear() {
  runs_.clear();
  summarized_ = 0;
  totals_ = Totals{};
}

Layer::Layer(int idx, LayerDef def, std::string histogram_name, std::shared_ptr<StatCollector> sc,
             base::Clock& clock)
    : def_(std::move(def)),
      idx_(idx),
      name_(base::Sprintf("layer-%d %v:%v", idx, def_.Resolution, def_.Retention)),
      stat_name_prefix_(std::move(histogram_name)),
      sc_(std::move(sc)),
      clock_(clock),
      started_at_(clock.Now()) {
  if (def_.AnomalyCoefficient > 0) coefficient_ = def_.AnomalyCoefficient;
  for (std::string_view s : {kStatCount, kStatSum, kStatAvg, kStatMax, kStatMin}) {
    required_other_stats_.emplace(s);
  }
  std::set<StatType> quantiles;
  for (const StatType& stat : def_.EnabledStats) {
    if (IsQuantile(stat)) {
      quantiles.insert(stat);
    } else if (stat == kStatAnomaly1) {
      required_anomalies_.insert(stat);
      required_other_stats_.emplace(kStatAvg);
      required_other_stats_.emplace(kStatStdDev);
    } else if (stat == kStatAnomaly2) {
      required_anomalies_.insert(stat);
      quantiles.emplace(kStatP25);
      quantiles.emplace(kStatP75);
    } else if (stat == kStatAnomalyMin) {
      required_anomalies_.insert(stat);
      required_other_stats_.emplace(kStatAvg);
      required_other_stats_.emplace(kStatStdDev);
      quantiles.emplace(kStatP25);
      quantiles.emplace(kStatP75);
    } else {
      // Asked for even when nothing computes it, so that an unknown stat is simply never
      // reported rather than rejected.
      required_other_stats_.insert(stat);
    }
  }
  required_quantiles_.assign(quantiles.begin(), quantiles.end());
  for (const StatType& q : required_quantiles_) required_fractions_.push_back(*QuantileFraction(q));
  single_interval_optimized_ =
      idx_ == 0 && required_quantiles_.empty() && !required_other_stats_.contains(kStatStdDev);
  for (const StatType& stat : def_.EnabledStats) report_names_.emplace_back(stat, StatName(stat));
  if (log::TraceOn()) {
    log::Trace("Created new layer: %+v",
               base::Sprintf("{idx:%d name:%s statNamePrefix:%s singleIntervalOptimized:%v "
                             "requiredQuantiles:%v coefficient:%v}",
                             idx_, name_, stat_name_prefix_, single_interval_optimized_,
                             required_quantiles_, coefficient_));
  }
}

std::string Layer::StatName(std::string_view stat) const {
  if (def_.StatNamePrefix.empty()) return base::Sprintf("%s.%s", stat_name_prefix_, stat);
  return base::Sprintf("%s_%s.%s", stat_name_prefix_, def_.StatNamePrefix, stat);
}

void Layer::Add(double value, bool raw) {
  if (log::TraceOn()) {
    log::Trace("adding %.2f to histogram's layer: %s, statprefix: %s", value, name_,
               stat_name_prefix_);
  }
  if (!raw) CalculateAnomalyScores(value);
  if (single_interval_optimized_) {
    // Only CacheStats and Retire read the running totals and the validity flag, and the owner
    // serialises them with Add, so the hot per-value path takes no lock here.
    cache_valid_ = false;
    // The maximum starts from the first value of the period: starting from 0 would report 0 for
    // a period of negative values only.
    if (current_count_ == 0 || value > current_max_) current_max_ = value;
    if (value < current_min_) current_min_ = value;
    current_count_ += 1;
    current_sum_ += value;
    return;
  }
  std::lock_guard lock(mu_);
  cache_valid_ = false;
  points_.push_back(Point{value, UnixNanos(clock_.Now())});
}

void Layer::AddRaw(const ValueBatch& batch) {
  if (batch.empty()) return;
  const auto n = static_cast<double>(batch.count());
  // Whole numbers whose partial sums stay below 2^53 add exactly in any order, so adding the
  // summary to whole running totals gives the very totals that adding each value would. Traced
  // runs take the value-by-value path, which writes a trace line per value.
  if (single_interval_optimized_ && batch.whole() && !log::TraceOn() &&
      std::trunc(current_sum_) == current_sum_ &&
      std::fabs(current_sum_) + batch.magnitude() < kExactLimit &&
      current_count_ + n < kExactLimit) {
    cache_valid_ = false;
    if (current_count_ == 0 || batch.max() > current_max_) current_max_ = batch.max();
    if (batch.min() < current_min_) current_min_ = batch.min();
    current_count_ += n;
    current_sum_ += batch.sum();
    return;
  }
  if (single_interval_optimized_ || log::TraceOn()) {
    for (const ValueBatch::Run& run : batch.runs()) {
      for (uint64_t i = 0; i < run.n; ++i) Add(run.value, /*raw=*/true);
    }
    return;
  }
  std::lock_guard lock(mu_);
  cache_valid_ = false;
  const int64_t ts = UnixNanos(clock_.Now());
  for (const ValueBatch::Run& run : batch.runs()) {
    for (uint64_t i = 0; i < run.n; ++i) points_.push_back(Point{run.value, ts});
  }
}

void Layer::Retire() {
  log::Trace("layer is retiring old points. name: %s, statprefix: %s", name_, stat_name_prefix_);
  std::lock_guard lock(mu_);
  cache_valid_ = false;
  if (single_interval_optimized_) {
    current_count_ = 0;
    current_sum_ = 0;
    current_min_ = kStartingMinimum;
    current_max_ = 0;
    return;
  }
  const int64_t now = UnixNanos(clock_.Now());
  const int64_t cut_off = now - def_.Retention.count();
  size_t dropped = 0;
  while (!points_.empty() && points_.front().ts < cut_off) {
    points_.pop_front();
    ++dropped;
  }
  if (dropped > 0 && log::TraceOn()) {
    std::vector<int64_t> stamps;
    stamps.reserve(points_.size());
    for (const Point& p : points_) stamps.push_back(p.ts);
    log::Trace(
        "layer retired data point(s). name: %s, statprefix: %s, now: %v, cut-off: %v, remaining "
        "points count: %d, remaining timestamps: %v",
        name_, stat_name_prefix_, now, cut_off, points_.size(), stamps);
  }
}

void Layer::DropPoints() {
  std::lock_guard lock(mu_);
  if (points_.empty()) return;
  cache_valid_ = false;
  points_.clear();
}

void Layer::CacheStats() {
  std::lock_guard lock(mu_);
  CacheStatsLocked();
}

void Layer::CacheStatsLocked() {
  if (cache_valid_) return;
  if (single_interval_optimized_) {
    const bool empty = current_count_ == 0;
    cached_stats_[StatType(kStatCount)] = current_count_;
    cached_stats_[StatType(kStatSum)] = current_sum_;
    cached_stats_[StatType(kStatAvg)] = empty ? 0 : current_sum_ / current_count_;
    cached_stats_[StatType(kStatMax)] = current_max_;
    cached_stats_[StatType(kStatMin)] = empty ? 0 : current_min_;
  } else {
    scratch_.clear();
    scratch_.reserve(points_.size());
    for (const Point& p : points_) scratch_.push_back(p.val);
    const size_t n = scratch_.size();
    const double count = static_cast<double>(n);

    double sum = 0;
    double min = kStartingMinimum;
    double max = n > 0 ? scratch_.front() : 0;  // from the first value, so negatives count
    for (double v : scratch_) {
      sum += v;
      min = std::min(min, v);
      max = std::max(max, v);
    }
    const double avg = n > 0 ? sum / count : 0;
    double stddev = 0;
    if (n > 0 && required_other_stats_.contains(kStatStdDev)) {
      double squares = 0;
      for (double v : scratch_) squares += (v - avg) * (v - avg);
      stddev = std::sqrt(squares / count);
    }
    if (n == 0) min = 0;

    if (!required_quantiles_.empty()) {
      QuantilesOf(scratch_, required_fractions_, quantile_values_);
      for (size_t i = 0; i < required_quantiles_.size(); ++i) {
        cached_stats_[required_quantiles_[i]] = quantile_values_[i];
      }
    }
    const std::pair<std::string_view, double> plain[] = {{kStatAvg, avg}, {kStatStdDev, stddev},
                                                         {kStatMin, min}, {kStatMax, max},
                                                         {kStatSum, sum}, {kStatCount, count}};
    for (const auto& [stat, value] : plain) {
      if (required_other_stats_.contains(stat)) cached_stats_[StatType(stat)] = value;
    }
  }
  if (log::TraceOn()) {
    log::Trace("layer calculated stats: %v. name: %s. statprefix: %s", cached_stats_, name_,
               stat_name_prefix_);
  }
  cache_valid_ = true;
}

bool Layer::InConfidencePeriod() const {
  return clock_.Now() - started_at_ < def_.ConfidencePeriod;
}

void Layer::CalculateAnomalyScores(double x) {
  if (required_anomalies_.empty()) return;
  CacheStats();
  std::lock_guard lock(mu_);
  for (const StatType& score : required_anomalies_) {
    double value = 0;
    if (score == kStatAnomaly1) {
      value = Anomaly1(x);
    } else if (score == kStatAnomaly2) {
      value = Anomaly2(x);
    } else {
      const double a1 = Anomaly1(x);
      const double a2 = Anomaly2(x);
      value = std::min(a1, a2);
      log::Trace("Anomaly1: %.2f, Anomaly2: %.2f, AnomalyMin: %.2f - layer name: %s", a1, a2, value,
                 name_);
    }
    cached_stats_[score] = value;
  }
}

double Layer::Anomaly1(double x) const {
  if (InConfidencePeriod()) return 0;
  auto stddev = cached_stats_.find(kStatStdDev);
  auto avg = cached_stats_.find(kStatAvg);
  if (stddev == cached_stats_.end() || avg == cached_stats_.end()) return 0;
  double spread = stddev->second;
  if (def_.AnomalyTolerance > 0) spread = std::max(spread, def_.AnomalyTolerance * avg->second);
  if (spread == 0) return 0;
  return std::min(coefficient_ * std::abs(x - avg->second) / spread, kAnomalyScoreCeiling);
}

double Layer::Anomaly2(double x) const {
  if (InConfidencePeriod()) return 0;
  auto p25 = cached_stats_.find(kStatP25);
  auto p75 = cached_stats_.find(kStatP75);
  if (p25 == cached_stats_.end() || p75 == cached_stats_.end()) return 0;
  const double centre = 0.5 * (p25->second + p75->second);
  double spread = std::abs(p75->second - p25->second);
  if (def_.AnomalyTolerance > 0) spread = std::max(spread, def_.AnomalyTolerance * centre);
  spread *= coefficient_;
  if (spread == 0) return 0;
  return std::min(kAnomalyScoreCeiling * std::abs(x - centre) / spread, kAnomalyScoreCeiling);
}

void Layer::ReportStats() {
  log::Trace("layer reporting stats. layer name: %s", name_);
  std::lock_guard lock(mu_);
  StatValues report;
  for (const auto& [stat, key] : report_names_) {
    if (rollup_skipped_) {
      report[key] = 0;
      continue;
    }
    auto it = cached_stats_.find(stat);
    if (it != cached_stats_.end()) report[key] = it->second;
  }
  if (sc_ != nullptr) sc_->EnqueueAll(report);
}

LayerStats Layer::CachedStats() const {
  std::lock_guard lock(mu_);
  return cached_stats_;
}

std::optional<double> Layer::CachedStat(std::string_view stat) const {
  std::lock_guard lock(mu_);
  auto it = cached_stats_.find(stat);
  if (it == cached_stats_.end()) return std::nullopt;
  return it->second;
}

size_t Layer::ByteSize() const {
  std::lock_guard lock(mu_);
  return single_interval_optimized_ ? 0 : points_.size() * sizeof(Point);
}

size_t Layer::PointCount() const {
  std::lock_guard lock(mu_);
  return points_.size();
}

void Layer::SetRollupSkipped(bool skipped) {
  std::lock_guard lock(mu_);
  rollup_skipped_ = skipped;
}

}  // namespace mv::metrics
