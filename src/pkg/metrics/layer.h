// One level of a layered histogram: the values of its window, the stats computed over them, and
// the anomaly scores of the values rolled up into it.
//
// Layer 0 receives raw values; every layer above receives one roll-up value per period from the
// layer below (see histogram.h). A layer that needs neither quantiles nor the standard deviation
// and is layer 0 keeps four running totals instead of storing points, so its cost per value and
// per report stays constant whatever the rate.
//
// Thread-safety: the owning histogram must serialise `Add`, `AddRaw`, `Retire`, `CacheStats` and
// `ReportStats` (the running totals rely on that alone); one mutex guards the points and the
// computed stats, so `CachedStats`, `CachedStat` and `ByteSize` may be called from any thread.
// Reports reach the stat collector while the mutex is held, so a collector must never call back
// into the histogram.
#pragma once

#include <bit>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/task/clock.h"
#include "pkg/metrics/collector.h"
#include "pkg/metrics/names.h"

namespace mv::metrics {

// Which stat of the layer below becomes a layer's roll-up value. Kept as a plain integer because
// definitions come from configuration and an out-of-range value must be carried and warned about.
using AggregateFn = int;
inline constexpr AggregateFn kAggregateAvg = 0;
inline constexpr AggregateFn kAggregateSum = 1;
inline constexpr AggregateFn kAggregateMax = 2;

// The definition of one layer; layer 0 (raw values) comes first.
struct LayerDef {
  std::string StatNamePrefix;
  std::chrono::nanoseconds Resolution{0};
  AggregateFn RollupFn = kAggregateAvg;
  bool SkipRollupWhenNoData = false;
  std::chrono::nanoseconds Retention{0};
  std::vector<StatType> EnabledStats;
  bool SendStatsToMVBackend = false;  // carried for the callers; the histogram ignores it
  double AnomalyTolerance = 0;
  std::chrono::nanoseconds ConfidencePeriod{0};
  double AnomalyCoefficient = 0;  // 0 or less: kDefaultAnomalyCoefficient
};

inline constexpr double kDefaultAnomalyCoefficient = 10;
inline constexpr double kAnomalyScoreCeiling = 100;
inline constexpr double kStartingMinimum = 1.7976931348623157e308;

// Whole numbers below this magnitude are exact doubles, and so is every sum of them that stays
// below it.
inline constexpr double kExactLimit = 9007199254740992.0;  // 2^53

// The summary of values that are all whole numbers whose magnitudes add up to below kExactLimit:
// any order of adding them gives the same totals, so a raw layer of running totals can add the
// summary alone (`Layer::AddWhole`). `magnitude` is the sum of the values' magnitudes.
struct WholeValues {
  uint64_t count = 0;
  double sum = 0;
  double magnitude = 0;
  double min = kStartingMinimum;
  double max = 0;
};

// The summary of `values` (the count, the sum, the least and the greatest by the rules of a
// layer's running totals) when they are all whole numbers whose magnitudes add up to below
// kExactLimit; none otherwise.
std::optional<WholeValues> SummarizeWhole(std::span<const double> values);

// Values gathered for one recording into a histogram: every value in order (a run of equal values
// kept once, with its length) and a summary of them (count, sum, minimum and maximum, by the rules
// of a layer's running totals). A histogram records a batch with the same results as recording
// each value in order; a raw layer of running totals adds the summary alone where that is exact
// (see `whole`). The log processors gather one per batch of logs, so that the histogram's lock is
// taken once per batch instead of once per value.
//
// Adding only stores the value; the summary is worked out when first read, in one pass over the
// values added since (a log processor adds a value per log and reads the summary once a batch).
//
// Thread-safety: none; one caller fills it, records it and clears it.
class ValueBatch {
 public:
  struct Run {
    double value;
    uint64_t n;
  };

  void Add(double value) { AddRepeated(value, 1); }
  // Adds `n` values equal to `value`.
  void AddRepeated(double value, uint64_t n) {
    if (n == 0) return;
    // Runs are replayed value by value where the summary cannot stand for them.
    if (Extends(value)) {
      runs_.back().n += n;
      // A run already in the summary takes the added values into it now.
      if (summarized_ == runs_.size()) Fold(value, n);
      return;
    }
    runs_.push_back(Run{value, n});
  }
  // Adds `value_of(x)` for each `x` of `items`, in order, as `Add` of each would. One pass: the
  // values go into the summary as they are stored when it is up to date.
  //
  // The whole-number tests of FoldInto are taken for the lot: every value whole and below the
  // limit, and the total of the magnitudes below it, which bounds every partial sum (magnitudes
  // only grow). The outcome is the same as testing value by value.
  //
  // A log processor adds a value per log, so the pass keeps what it needs in locals: the places
  // for the runs are made at once and trimmed after, the last value's bits are kept to tell a
  // run's next value, and the first value of an empty summary is bounded before the loop, which
  // then compares with the bounds alone.
  template <typename Items, typename ValueOf>
  void AddEach(const Items& items, ValueOf value_of) {
    const size_t count = std::size(items);
    if (count == 0) return;
    size_t used = runs_.size();
    const bool summarize = summarized_ == used;
    runs_.resize(used + count);
    Run* const out = runs_.data();
    auto it = std::begin(items);
    const auto end = std::end(items);
    uint64_t last_bits = used > 0 ? std::bit_cast<uint64_t>(out[used - 1].value) : 0;
    auto store = [&](double value) {
      const uint64_t bits = std::bit_cast<uint64_t>(value);
      if (used > 0 && bits == last_bits) {
        ++out[used - 1].n;
      } else {
        out[used++] = Run{value, 1};
        last_bits = bits;
      }
    };
    if (!summarize) {
      for (; it != end; ++it) store(value_of(*it));
      runs_.resize(used);
      return;
    }
    Totals t = totals_;
    bool whole = true;
    double magnitude = 0, sum = 0;
    if (t.count == 0) {
      const double value = value_of(*it);
      ++it;
      Bound(t, value);
      whole = WholeBelowLimit(value);
      magnitude += std::fabs(value);
      sum += value;
      store(value);
    }
    double max = t.max, min = t.min;
    for (; it != end; ++it) {
      const double value = value_of(*it);
      // Bound with a count above 0.
      max = value > max ? value : max;
      min = value < min ? value : min;
      if (whole) whole = WholeBelowLimit(value);
      magnitude += std::fabs(value);
      sum += value;
      store(value);
    }
    t.max = max;
    t.min = min;
    t.count = totals_.count + count;
    runs_.resize(used);
    if (t.whole && whole && t.magnitude + magnitude < kExactLimit) {
      t.magnitude += magnitude;
      t.sum += sum;
    } else {
      t.whole = false;
    }
    totals_ = t;
    summarized_ = runs_.size();
  }
  // Empties the batch; its storage is kept for the next one.
  void Clear();

  bool empty() const { return runs_.empty(); }
  uint64_t count() const { return Summary().count; }
  const std::vector<Run>& runs() const { return runs_; }
  // The summary. `sum` is the exact sum when `whole()`, and meaningless otherwise.
  double sum() const { return Summary().sum; }
  double min() const { return Summary().min; }
  double max() const { return Summary().max; }
  // The sum of the values' magnitudes (when `whole()`).
  double magnitude() const { return Summary().magnitude; }
  // True when every value is a whole number and `magnitude()` stays below kExactLimit: then every
  // partial sum, in any order, is exact, and the summary stands for the values.
  bool whole() const { return Summary().whole; }
  // The summary as `Layer::AddWhole` takes it (when `whole()`).
  const WholeValues& summary() const { return Summary(); }

 private:
  // The summary, and whether it stands for the values.
  struct Totals : WholeValues {
    bool whole = true;
  };

  // Whether `value` continues the last run: equal bits, so that 0 and -0 stay apart.
  bool Extends(double value) const {
    return !runs_.empty() &&
           std::bit_cast<uint64_t>(runs_.back().value) == std::bit_cast<uint64_t>(value);
  }
  // The same rules as the running totals of Layer::Add, so that merging the two is exact.
  // The maximum and minimum, taken before `t.count` counts `value`.
  static void Bound(Totals& t, double value) {
    if (t.count == 0 || value > t.max) t.max = value;
    if (value < t.min) t.min = value;
  }
  // NaN and infinities fail the first test, which guards the conversion. Below 2^53 a value is
  // whole when it survives the trip through an integer (a conversion, where trunc may be a
  // library call).
  static bool WholeBelowLimit(double value) {
    return std::fabs(value) < kExactLimit &&
           static_cast<double>(static_cast<int64_t>(value)) == value;
  }
  static void FoldInto(Totals& t, double value, uint64_t n) {
    Bound(t, value);
    t.count += n;
    if (!t.whole) return;
    const double magnitude = std::fabs(value) * static_cast<double>(n);
    if (WholeBelowLimit(value) && magnitude < kExactLimit &&
        t.magnitude + magnitude < kExactLimit) {
      t.magnitude += magnitude;
      t.sum += value * static_cast<double>(n);
    } else {
      t.whole = false;
    }
  }
  void Fold(double value, uint64_t n) const { FoldInto(totals_, value, n); }
  const Totals& Summary() const {
    if (summarized_ < runs_.size()) {
      // In locals, so that the pass keeps them in registers.
      Totals t = totals_;
      for (size_t i = summarized_; i < runs_.size(); ++i) FoldInto(t, runs_[i].value, runs_[i].n);
      totals_ = t;
      summarized_ = runs_.size();
    }
    return totals_;
  }

  std::vector<Run> runs_;
  // The summary of runs_[0, summarized_).
  mutable size_t summarized_ = 0;
  mutable Totals totals_;
};

// Computed stats and scores by stat name.
using LayerStats = std::map<StatType, double, std::less<>>;

// Quantiles of `sorted` (ascending) at fraction `q`: position (n + 1) * q, interpolated between
// neighbours, clamped to the first and last value; 0 for no values.
double QuantileOfSorted(const std::vector<double>& sorted, double q);

// The same quantiles for several fractions of unsorted `values`, which are reordered. Selects only
// the ranks the fractions need instead of sorting the whole window. `out[i]` is for `qs[i]`.
void QuantilesOf(std::vector<double>& values, const std::vector<double>& qs,
                 std::vector<double>& out);

class Layer {
 public:
  // What follows from a layer's definition and position alone. The layers of every histogram
  // built from the same definitions (a thousand sources' line counts) share one, made once.
  struct Plan {
    LayerDef def;
    int idx = 0;
    std::string name;  // "layer-<idx> <resolution>:<retention>"
    double coefficient = kDefaultAnomalyCoefficient;
    std::vector<StatType> required_quantiles;
    std::vector<double> required_fractions;    // of required_quantiles, in the same order
    std::vector<StatType> required_anomalies;  // ascending, each once
    bool needs_stddev = false;
    bool single_interval_optimized = false;
    // Every stat the layer may compute, ascending, each once: the slots of its computed values.
    std::vector<StatType> slots;
    // For each enabled stat, in order: its slot, or -1 for a stat nothing computes.
    std::vector<int> enabled_slots;
    // The slots of the known stats (by `Known`), of `required_quantiles` and of
    // `required_anomalies`, in their orders; -1 for a stat the layer does not compute.
    int known_slots[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    std::vector<int> quantile_slots;
    std::vector<int> anomaly_slots;

    // The slot of `stat`; -1 when the layer never computes it.
    int SlotOf(std::string_view stat) const;
  };
  // The plan of layer `idx` with definition `def`: the one in use for an equal definition, or a
  // new one.
  static std::shared_ptr<const Plan> PlanFor(int idx, LayerDef def);

  Layer(int idx, LayerDef def, std::string histogram_name, std::shared_ptr<StatCollector> sc,
        base::Clock& clock);
  // The same with the histogram's name shared: every layer of a histogram keeps the one name.
  Layer(int idx, LayerDef def, std::shared_ptr<const std::string> histogram_name,
        std::shared_ptr<StatCollector> sc, base::Clock& clock);
  // The same with the plan made already (`PlanFor`), as every histogram of one layout does.
  Layer(std::shared_ptr<const Plan> plan, std::shared_ptr<const std::string> histogram_name,
        std::shared_ptr<StatCollector> sc, base::Clock& clock);
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;

  // Adds a value. A roll-up value (`raw` false) is scored against the window first.
  void Add(double value, bool raw);
  // Adds the raw values of `batch` in order, with the same results as `Add` of each; a layer of
  // running totals adds the batch's summary where it is exact, a layer of points takes its mutex
  // and the clock once (every point of the batch has the same time).
  void AddRaw(const ValueBatch& batch);
  // Adds raw values of which only `values`, their summary, is given, when that has the same
  // results as `Add` of each (a layer of running totals whose totals stay exact); false, adding
  // nothing, otherwise.
  bool AddWhole(const WholeValues& values);
  // Drops points older than the retention; a running-totals layer starts over.
  void Retire();
  // Drops every stored point, as a running-totals layer starts over after its roll-up: the owner
  // calls it on layer 0 once a roll-up reported its points, so that each raw value is in one
  // report only. (The retention of layer 0 is a little longer than the roll-up period; without
  // this, values recorded in the last part of a period were reported at the next roll-up too,
  // and a count or sum that readers add up across reports counted them twice.)
  void DropPoints();
  // Recomputes the stats when the data changed since the last computation.
  void CacheStats();
  // Hands the enabled stats, under their piped names, to the stat collector.
  void ReportStats();

  // "<histogram>.<stat>" or "<histogram>_<prefix>.<stat>".
  std::string StatName(std::string_view stat) const;
  // Makes `out` the stat name of `stat`, in the room it has.
  void StatNameTo(std::string_view stat, std::string& out) const;

  // The stats a layer computes whatever its definition, and those its scores read.
  enum class Known { kCount, kSum, kAvg, kMax, kMin, kStdDev, kP25, kP75 };

  // A copy of the computed stats and scores.
  LayerStats CachedStats() const;
  // Calls `fn(stat, value)` for each computed stat and score, in ascending order of the stats,
  // with the layer's mutex held (`fn` must not call back into the layer).
  template <typename Fn>
  void ForEachCachedStat(Fn&& fn) const {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < plan_->slots.size(); ++i) {
      if (HasCached(i)) fn(std::string_view(plan_->slots[i]), CachedAt(i));
    }
  }
  std::optional<double> CachedStat(std::string_view stat) const;
  std::optional<double> CachedStat(Known stat) const;
  // Memory held by stored points; 0 for a running-totals layer.
  size_t ByteSize() const;
  size_t PointCount() const;

  const std::string& name() const { return plan_->name; }
  const LayerDef& def() const { return plan_->def; }
  int idx() const { return plan_->idx; }
  bool single_interval_optimized() const { return plan_->single_interval_optimized; }

  // Roll-up bookkeeping, used only by the owning histogram under its own serialisation.
  std::optional<base::SysTime> last_rollup_time;
  void SetRollupSkipped(bool skipped);

 private:
  struct Point {
    double val;
    int64_t ts;  // Unix nanoseconds
  };
  // The stored points, oldest first, in one array that grows with them: an upper layer holds a
  // point or two for a long while after its start (a deque took about 600 bytes for its first
  // point), and a layer of running totals never stores a point (a thousand sources have thousands
  // of layers). Dropping the oldest moves a start index; the dropped room is reclaimed once it is
  // half of the array. A large array is let go of when emptied, so that a burst of raw points is
  // not held until the next burst.
  class Points {
   public:
    bool empty() const { return head_ == v_.size(); }
    size_t size() const { return v_.size() - head_; }
    const Point& front() const { return v_[head_]; }
    void pop_front() {
      if (++head_ == v_.size()) {
        clear();
      } else if (head_ >= kCompactAfter && head_ * 2 >= v_.size()) {
        v_.erase(v_.begin(), v_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
      }
    }
    void push_back(const Point& p) { v_.push_back(p); }
    void clear() {
      head_ = 0;
      if (v_.capacity() > kKeptWhenEmptied) {
        std::vector<Point>().swap(v_);
      } else {
        v_.clear();
      }
    }
    std::vector<Point>::const_iterator begin() const {
      return v_.begin() + static_cast<std::ptrdiff_t>(head_);
    }
    std::vector<Point>::const_iterator end() const { return v_.end(); }

   private:
    static constexpr size_t kCompactAfter = 16;
    static constexpr size_t kKeptWhenEmptied = 64;
    std::vector<Point> v_;
    size_t head_ = 0;  // v_[0, head_) are dropped
  };

  void CacheStatsLocked();
  void CalculateAnomalyScores(double x);
  bool InConfidencePeriod() const;
  double Anomaly1(double x) const;
  double Anomaly2(double x) const;

  // The computed value of the stat in `slot`, when there is one.
  std::optional<double> Cached(int slot) const {
    if (slot < 0 || !HasCached(static_cast<size_t>(slot))) return std::nullopt;
    return CachedAt(static_cast<size_t>(slot));
  }
  std::optional<double> Cached(Known stat) const {
    return Cached(plan_->known_slots[static_cast<int>(stat)]);
  }
  bool HasCached(size_t slot) const {
    return (cached_[plan_->slots.size() + slot / 64] >> (slot % 64)) & 1;
  }
  double CachedAt(size_t slot) const { return std::bit_cast<double>(cached_[slot]); }
  void SetCached(int slot, double value) {
    const auto i = static_cast<size_t>(slot);
    cached_[i] = std::bit_cast<uint64_t>(value);
    cached_[plan_->slots.size() + i / 64] |= uint64_t{1} << (i % 64);
  }
  void SetCached(Known stat, double value) {
    SetCached(plan_->known_slots[static_cast<int>(stat)], value);
  }
  LayerStats CachedStatsLocked() const;

  const std::shared_ptr<const Plan> plan_;
  const std::shared_ptr<const std::string> stat_name_prefix_;  // the histogram's name
  std::shared_ptr<StatCollector> sc_;
  base::Clock& clock_;
  const base::SysTime started_at_;

  mutable std::mutex mu_;
  Points points_;
  double current_sum_ = 0;
  double current_count_ = 0;
  double current_min_ = kStartingMinimum;
  double current_max_ = 0;
  // The computed stats and scores by slot of the plan (a double's bits a slot), then one bit a slot
  // for those computed (a stat stays once computed): one array of `slots.size()` values and
  // `(slots.size() + 63) / 64` words, half the room of an optional a slot.
  std::unique_ptr<uint64_t[]> cached_;
  bool cache_valid_ = false;
  bool rollup_skipped_ = false;
};

}  // namespace mv::metrics
