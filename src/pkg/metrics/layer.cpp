#include "pkg/metrics/layer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <set>
#include <tuple>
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

namespace {

// Two doubles at once, for the sums of `SummarizeWhole`, and the bits of two.
typedef double Pair __attribute__((vector_size(16)));
typedef int64_t PairBits __attribute__((vector_size(16)));

}  // namespace

std::optional<WholeValues> SummarizeWhole(std::span<const double> values) {
  WholeValues out;
  if (values.empty()) return out;
  // Below 2^52, adding 2^52 rounds a magnitude to a whole number, so taking it off again gives the
  // magnitude back exactly when it is whole (NaN and infinities spoil the sums). Odd values past
  // 2^52 round too: they count as not whole and take the caller's other path. No conversion and no
  // branch per value, and two values at a time: a tracker sums a value per line. The order of the
  // additions does not matter where the outcome is used: every partial sum of whole values below
  // the limit is exact.
  constexpr double kWholeUnit = 4503599627370496.0;  // 2^52
  const Pair unit = {kWholeUnit, kWholeUnit};
  const PairBits no_sign = {INT64_MAX, INT64_MAX};
  Pair max = {values[0], values[0]}, min = {kStartingMinimum, kStartingMinimum};
  Pair sum = {0, 0}, magnitude = {0, 0};
  PairBits off = {0, 0};
  auto add = [&](Pair v) {
    max = v > max ? v : max;
    min = v < min ? v : min;
    const Pair m = reinterpret_cast<Pair>(reinterpret_cast<PairBits>(v) & no_sign);
    off |= ((m + unit) - unit) != m;
    magnitude += m;
    sum += v;
  };
  size_t i = 0;
  for (; i + 2 <= values.size(); i += 2) {
    Pair v;
    std::memcpy(&v, values.data() + i, sizeof(v));
    add(v);
  }
  // The odd one out pairs with a 0, which changes no sum; the bounds of its pair are kept.
  if (i < values.size()) {
    const Pair was_max = max, was_min = min;
    add(Pair{values[i], 0});
    max[1] = was_max[1];
    min[1] = was_min[1];
  }
  const double total_magnitude = magnitude[0] + magnitude[1];
  if ((off[0] | off[1]) != 0 || !(total_magnitude < kExactLimit)) return std::nullopt;
  // A bound is the first value that reaches it; each half holds the first of its own, and which
  // of them came first is not known. That tells only between 0 and -0: the summary then keeps out.
  auto signs_differ = [](Pair p) {
    return p[0] == p[1] && std::bit_cast<uint64_t>(p[0]) != std::bit_cast<uint64_t>(p[1]);
  };
  if (signs_differ(max) || signs_differ(min)) return std::nullopt;
  out.count = values.size();
  out.sum = sum[0] + sum[1];
  out.magnitude = total_magnitude;
  out.min = min[0] < min[1] ? min[0] : min[1];
  out.max = max[0] > max[1] ? max[0] : max[1];
  return out;
}

void ValueBatch::Clear() {
  runs_.clear();
  summarized_ = 0;
  totals_ = Totals{};
}

namespace {

// The fields of a definition, doubles by their bits, so that equal definitions share a plan.
using PlanKey = std::tuple<int, std::string, int64_t, AggregateFn, bool, int64_t,
                           std::vector<StatType>, bool, uint64_t, int64_t, uint64_t>;

PlanKey KeyOf(int idx, const LayerDef& d) {
  // Every field by name: a field added to the definition fails to compile here until it joins
  // the key, so that two definitions that differ in it never share a plan.
  const auto& [prefix, resolution, rollup, skip_rollup, retention, enabled, send, tolerance,
               confidence, coefficient] = d;
  return {idx,
          prefix,
          resolution.count(),
          rollup,
          skip_rollup,
          retention.count(),
          enabled,
          send,
          std::bit_cast<uint64_t>(tolerance),
          confidence.count(),
          std::bit_cast<uint64_t>(coefficient)};
}

}  // namespace

int Layer::Plan::SlotOf(std::string_view stat) const {
  auto it = std::lower_bound(slots.begin(), slots.end(), stat, std::less<>());
  return it != slots.end() && *it == stat ? static_cast<int>(it - slots.begin()) : -1;
}

std::shared_ptr<const Layer::Plan> Layer::PlanFor(int idx, LayerDef def) {
  // Plans in use, by definition; a plan goes with its last layer, and the table is swept of gone
  // plans whenever it doubled since the last sweep.
  static auto* mu = new std::mutex();
  static auto* plans = new std::map<PlanKey, std::weak_ptr<const Plan>>();
  static size_t swept_at = 0;
  PlanKey key = KeyOf(idx, def);
  std::lock_guard lock(*mu);
  if (auto it = plans->find(key); it != plans->end()) {
    if (auto plan = it->second.lock()) return plan;
  }

  auto p = std::make_shared<Plan>();
  p->def = std::move(def);
  p->idx = idx;
  p->name = base::Sprintf("layer-%d %v:%v", idx, p->def.Resolution, p->def.Retention);
  if (p->def.AnomalyCoefficient > 0) p->coefficient = p->def.AnomalyCoefficient;
  std::set<StatType, std::less<>> other{StatType(kStatCount), StatType(kStatSum),
                                        StatType(kStatAvg), StatType(kStatMax), StatType(kStatMin)};
  std::set<StatType, std::less<>> anomalies;
  std::set<StatType> quantiles;
  for (const StatType& stat : p->def.EnabledStats) {
    if (IsQuantile(stat)) {
      quantiles.insert(stat);
    } else if (stat == kStatAnomaly1) {
      anomalies.insert(stat);
      other.emplace(kStatStdDev);
    } else if (stat == kStatAnomaly2) {
      anomalies.insert(stat);
      quantiles.emplace(kStatP25);
      quantiles.emplace(kStatP75);
    } else if (stat == kStatAnomalyMin) {
      anomalies.insert(stat);
      other.emplace(kStatStdDev);
      quantiles.emplace(kStatP25);
      quantiles.emplace(kStatP75);
    } else {
      // Asked for even when nothing computes it, so that an unknown stat is simply never
      // reported rather than rejected.
      other.insert(stat);
    }
  }
  p->needs_stddev = other.contains(kStatStdDev);
  p->required_quantiles.assign(quantiles.begin(), quantiles.end());
  for (const StatType& q : p->required_quantiles) {
    p->required_fractions.push_back(*QuantileFraction(q));
  }
  p->required_anomalies.assign(anomalies.begin(), anomalies.end());
  p->single_interval_optimized = idx == 0 && p->required_quantiles.empty() && !p->needs_stddev;
  std::set<StatType> slots(other.begin(), other.end());
  slots.insert(quantiles.begin(), quantiles.end());
  slots.insert(anomalies.begin(), anomalies.end());
  p->slots.assign(slots.begin(), slots.end());
  for (const StatType& stat : p->def.EnabledStats) p->enabled_slots.push_back(p->SlotOf(stat));
  const std::string_view known[] = {kStatCount, kStatSum,    kStatAvg, kStatMax,
                                    kStatMin,   kStatStdDev, kStatP25, kStatP75};
  for (size_t i = 0; i < std::size(known); ++i) p->known_slots[i] = p->SlotOf(known[i]);
  for (const StatType& q : p->required_quantiles) p->quantile_slots.push_back(p->SlotOf(q));
  for (const StatType& a : p->required_anomalies) p->anomaly_slots.push_back(p->SlotOf(a));

  if (plans->size() >= 2 * swept_at + 16) {
    std::erase_if(*plans, [](const auto& entry) { return entry.second.expired(); });
    swept_at = plans->size();
  }
  (*plans)[std::move(key)] = p;
  return p;
}

Layer::Layer(int idx, LayerDef def, std::string histogram_name, std::shared_ptr<StatCollector> sc,
             base::Clock& clock)
    : Layer(idx, std::move(def), std::make_shared<const std::string>(std::move(histogram_name)),
            std::move(sc), clock) {}

Layer::Layer(int idx, LayerDef def, std::shared_ptr<const std::string> histogram_name,
             std::shared_ptr<StatCollector> sc, base::Clock& clock)
    : Layer(PlanFor(idx, std::move(def)), std::move(histogram_name), std::move(sc), clock) {}

Layer::Layer(std::shared_ptr<const Plan> plan, std::shared_ptr<const std::string> histogram_name,
             std::shared_ptr<StatCollector> sc, base::Clock& clock)
    : plan_(std::move(plan)),
      stat_name_prefix_(std::move(histogram_name)),
      sc_(std::move(sc)),
      clock_(clock),
      started_at_(clock.Now()),
      cached_(std::make_unique<uint64_t[]>(plan_->slots.size() + (plan_->slots.size() + 63) / 64)) {
  if (log::TraceOn()) {
    log::Trace(
        "Created new layer: %+v",
        base::Sprintf("{idx:%d name:%s statNamePrefix:%s singleIntervalOptimized:%v "
                      "requiredQuantiles:%v coefficient:%v}",
                      plan_->idx, plan_->name, *stat_name_prefix_, plan_->single_interval_optimized,
                      plan_->required_quantiles, plan_->coefficient));
  }
}

std::string Layer::StatName(std::string_view stat) const {
  std::string out;
  StatNameTo(stat, out);
  return out;
}

void Layer::StatNameTo(std::string_view stat, std::string& out) const {
  const std::string& prefix = plan_->def.StatNamePrefix;
  // Room for the whole name at once: a fresh string would otherwise grow twice on the way.
  out.reserve(stat_name_prefix_->size() + prefix.size() + stat.size() + 2);
  out.assign(*stat_name_prefix_);
  if (!prefix.empty()) {
    out += '_';
    out += prefix;
  }
  out += '.';
  out += stat;
}

void Layer::Add(double value, bool raw) {
  if (log::TraceOn()) {
    log::Trace("adding %.2f to histogram's layer: %s, statprefix: %s", value, plan_->name,
               *stat_name_prefix_);
  }
  if (!raw) CalculateAnomalyScores(value);
  if (plan_->single_interval_optimized) {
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

bool Layer::AddWhole(const WholeValues& values) {
  const auto n = static_cast<double>(values.count);
  // Whole numbers whose partial sums stay below 2^53 add exactly in any order, so adding the
  // summary to whole running totals gives the very totals that adding each value would. Traced
  // runs take the value-by-value path, which writes a trace line per value.
  if (!plan_->single_interval_optimized || log::TraceOn() ||
      std::trunc(current_sum_) != current_sum_ ||
      !(std::fabs(current_sum_) + values.magnitude < kExactLimit) ||
      !(current_count_ + n < kExactLimit)) {
    return false;
  }
  cache_valid_ = false;
  if (current_count_ == 0 || values.max > current_max_) current_max_ = values.max;
  if (values.min < current_min_) current_min_ = values.min;
  current_count_ += n;
  current_sum_ += values.sum;
  return true;
}

void Layer::AddRaw(const ValueBatch& batch) {
  if (batch.empty()) return;
  if (plan_->single_interval_optimized && batch.whole() && AddWhole(batch.summary())) return;
  if (plan_->single_interval_optimized || log::TraceOn()) {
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
  log::Trace("layer is retiring old points. name: %s, statprefix: %s", plan_->name,
             *stat_name_prefix_);
  std::lock_guard lock(mu_);
  cache_valid_ = false;
  if (plan_->single_interval_optimized) {
    current_count_ = 0;
    current_sum_ = 0;
    current_min_ = kStartingMinimum;
    current_max_ = 0;
    return;
  }
  const int64_t now = UnixNanos(clock_.Now());
  const int64_t cut_off = now - plan_->def.Retention.count();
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
        plan_->name, *stat_name_prefix_, now, cut_off, points_.size(), stamps);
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
  if (plan_->single_interval_optimized) {
    const bool empty = current_count_ == 0;
    SetCached(Known::kCount, current_count_);
    SetCached(Known::kSum, current_sum_);
    SetCached(Known::kAvg, empty ? 0 : current_sum_ / current_count_);
    SetCached(Known::kMax, current_max_);
    SetCached(Known::kMin, empty ? 0 : current_min_);
  } else {
    const size_t n = points_.size();
    const double count = static_cast<double>(n);
    // The points in their order, read where they lie (the scratch copy below is for quantiles
    // only, which reorder their values).
    double sum = 0;
    double min = kStartingMinimum;
    double max = n > 0 ? points_.front().val : 0;  // from the first value, so negatives count
    for (const Point& p : points_) {
      sum += p.val;
      min = std::min(min, p.val);
      max = std::max(max, p.val);
    }
    const double avg = n > 0 ? sum / count : 0;
    double stddev = 0;
    if (n > 0 && plan_->needs_stddev) {
      double squares = 0;
      for (const Point& p : points_) squares += (p.val - avg) * (p.val - avg);
      stddev = std::sqrt(squares / count);
    }
    if (n == 0) min = 0;

    if (!plan_->required_quantiles.empty()) {
      // Scratch room of the thread rather than of each layer: a thousand sources' layers would
      // each keep room for their largest window.
      thread_local std::vector<double> scratch;
      thread_local std::vector<double> quantiles;
      scratch.clear();
      scratch.reserve(n);
      for (const Point& p : points_) scratch.push_back(p.val);
      QuantilesOf(scratch, plan_->required_fractions, quantiles);
      for (size_t i = 0; i < plan_->quantile_slots.size(); ++i) {
        SetCached(plan_->quantile_slots[i], quantiles[i]);
      }
    }
    SetCached(Known::kAvg, avg);
    if (plan_->needs_stddev) SetCached(Known::kStdDev, stddev);
    SetCached(Known::kMin, min);
    SetCached(Known::kMax, max);
    SetCached(Known::kSum, sum);
    SetCached(Known::kCount, count);
  }
  if (log::TraceOn()) {
    log::Trace("layer calculated stats: %v. name: %s. statprefix: %s", CachedStatsLocked(),
               plan_->name, *stat_name_prefix_);
  }
  cache_valid_ = true;
}

bool Layer::InConfidencePeriod() const {
  return clock_.Now() - started_at_ < plan_->def.ConfidencePeriod;
}

void Layer::CalculateAnomalyScores(double x) {
  if (plan_->required_anomalies.empty()) return;
  CacheStats();
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < plan_->required_anomalies.size(); ++i) {
    const StatType& score = plan_->required_anomalies[i];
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
                 plan_->name);
    }
    SetCached(plan_->anomaly_slots[i], value);
  }
}

double Layer::Anomaly1(double x) const {
  if (InConfidencePeriod()) return 0;
  const std::optional<double> stddev = Cached(Known::kStdDev);
  const std::optional<double> avg = Cached(Known::kAvg);
  if (!stddev || !avg) return 0;
  double spread = *stddev;
  const double tolerance = plan_->def.AnomalyTolerance;
  if (tolerance > 0) spread = std::max(spread, tolerance * *avg);
  if (spread == 0) return 0;
  return std::min(plan_->coefficient * std::abs(x - *avg) / spread, kAnomalyScoreCeiling);
}

double Layer::Anomaly2(double x) const {
  if (InConfidencePeriod()) return 0;
  const std::optional<double> p25 = Cached(Known::kP25);
  const std::optional<double> p75 = Cached(Known::kP75);
  if (!p25 || !p75) return 0;
  const double centre = 0.5 * (*p25 + *p75);
  double spread = std::abs(*p75 - *p25);
  const double tolerance = plan_->def.AnomalyTolerance;
  if (tolerance > 0) spread = std::max(spread, tolerance * centre);
  spread *= plan_->coefficient;
  if (spread == 0) return 0;
  return std::min(kAnomalyScoreCeiling * std::abs(x - centre) / spread, kAnomalyScoreCeiling);
}

namespace {

// The report a layer hands its collector, made in the nodes of the thread's earlier reports: a
// thousand sources' layers report every second, and a fresh table with fresh names allocated
// twice per stat each time. A report made while the thread's is being handed on (a collector
// that reports in turn) gets a table of its own.
struct ReportRoom {
  static constexpr size_t kKeptNodes = 64;
  StatValues report;
  std::vector<StatValues::node_type> spare;
  bool busy = false;
};

thread_local ReportRoom report_room;

}  // namespace

void Layer::ReportStats() {
  log::Trace("layer reporting stats. layer name: %s", plan_->name);
  std::lock_guard lock(mu_);
  ReportRoom& room = report_room;
  StatValues own;
  const bool pooled = !room.busy;
  StatValues& report = pooled ? room.report : own;
  room.busy = true;
  // The report's keys are made here rather than kept: a thousand sources' layers would keep
  // thousands of them between reports.
  auto put = [&](const StatType& stat, double value) {
    StatValues::node_type node;
    if (pooled && !room.spare.empty()) {
      node = std::move(room.spare.back());
      room.spare.pop_back();
      StatNameTo(stat, node.key());
      node.mapped() = value;
    } else {
      // A node of its own, with its key and value, from a table of one.
      StatValues one;
      one.emplace(StatName(stat), value);
      node = one.extract(one.begin());
    }
    // A stat enabled twice: its later value stands, as an assignment would leave it.
    auto placed = report.insert(std::move(node));
    if (!placed.inserted) {
      placed.position->second = value;
      if (pooled) room.spare.push_back(std::move(placed.node));
    }
  };
  const std::vector<StatType>& stats = plan_->def.EnabledStats;
  for (size_t i = 0; i < stats.size(); ++i) {
    if (rollup_skipped_) {
      put(stats[i], 0);
      continue;
    }
    if (const std::optional<double> v = Cached(plan_->enabled_slots[i])) put(stats[i], *v);
  }
  if (sc_ != nullptr) sc_->EnqueueAll(report);
  if (pooled) {
    while (!report.empty()) {
      StatValues::node_type node = report.extract(report.begin());
      if (room.spare.size() < ReportRoom::kKeptNodes) room.spare.push_back(std::move(node));
    }
    room.busy = false;
  }
}

LayerStats Layer::CachedStatsLocked() const {
  LayerStats out;
  for (size_t i = 0; i < plan_->slots.size(); ++i) {
    if (HasCached(i)) out.emplace_hint(out.end(), plan_->slots[i], CachedAt(i));
  }
  return out;
}

LayerStats Layer::CachedStats() const {
  std::lock_guard lock(mu_);
  return CachedStatsLocked();
}

std::optional<double> Layer::CachedStat(std::string_view stat) const {
  std::lock_guard lock(mu_);
  return Cached(plan_->SlotOf(stat));
}

std::optional<double> Layer::CachedStat(Known stat) const {
  std::lock_guard lock(mu_);
  return Cached(stat);
}

size_t Layer::ByteSize() const {
  std::lock_guard lock(mu_);
  return plan_->single_interval_optimized ? 0 : points_.size() * sizeof(Point);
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
