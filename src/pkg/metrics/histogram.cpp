/*
 * Records values into a stack of layers and carries them upward on a timer. Raw values enter layer
 * 0; each tick of Rollup takes one stat of a layer (average, sum or maximum) and adds it to the
 * layer above when that one is due. Start and Stop, serialised by life_mu_, turn on and off the
 * timer, the published value and the health entry, while mu_ guards the recording, the waiting
 * values and the roll-up. The publishers hold functions that refer to the histogram, so it has to
 * be stopped before it goes away. NewHistogram checks the layer definitions before it builds
 * anything on them.
 */
#include "pkg/metrics/histogram.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/sprintf.h"
#include "base/task/mutex_end.h"
#include "pkg/exp/exp.h"
#include "pkg/exp/json_text.h"
#include "pkg/log/log.h"

namespace mv::metrics {

void Histogram::RecordRepeated(double value, uint64_t n) {
  // Taken out while in use, so that a recording that comes back here on this thread makes its own.
  thread_local ValueBatch spare;
  ValueBatch batch = std::move(spare);
  batch.AddRepeated(value, n);
  RecordBatch(batch);
  // The next call adds to whatever is in the spare batch, so values left here would be recorded a
  // second time.
  batch.Clear();
  spare = std::move(batch);
}

// Tries the cheap way first, one summary for the whole span. A false from RecordWhole must mean
// that nothing was recorded, because the same values then go through RecordBatch and would
// otherwise count twice.
void RecordValues(Histogram& histogram, std::span<const double> values) {
  if (const std::optional<WholeValues> whole = SummarizeWhole(values);
      whole.has_value() && histogram.RecordWhole(*whole)) {
    return;
  }
  // Taken out while in use, as `RecordRepeated` does with its own.
  thread_local ValueBatch spare;
  ValueBatch batch = std::move(spare);
  batch.AddEach(values, [](double value) { return value; });
  histogram.RecordBatch(batch);
  batch.Clear();
  spare = std::move(batch);
}

namespace {

// Returned with a validation error: takes values and does nothing with them.
class InvalidHistogram : public Histogram {
 public:
  void RecordValue(double) override {}
  void RecordBatch(const ValueBatch&) override {}
  // True tells RecordValues that the values are dealt with, so it does not go on to fill a batch
  // for nothing.
  bool RecordWhole(const WholeValues&) override { return true; }
  std::string Name() const override { return "invalid"; }
  base::Status Start() override { return base::Ok(); }
  base::Status Stop() override { return base::Ok(); }
};

}  // namespace

// Tests keep tables as locals, one after another at the same address.
HistogramTable::~HistogramTable() { base::MutexEnds(mu_); }

// A second function under the same name replaces the first.
void HistogramTable::Publish(const std::string& var_name, std::function<nlohmann::json()> value) {
  std::lock_guard lock(mu_);
  values_[var_name] = std::move(value);
}

void HistogramTable::Withdraw(const std::string& var_name) {
  std::lock_guard lock(mu_);
  values_.erase(var_name);
}

health::Registration HistogramTable::RegisterHealth(const std::string& name, health::Fn fn) {
  std::lock_guard lock(mu_);
  health_[name] = std::move(fn);
  // The registration refers to this table, so the table has to outlive it.
  return health::Registration([this, name] {
    std::lock_guard lock(mu_);
    health_.erase(name);
  });
}

// The functions run while mu_ is held, so none of them may publish to or withdraw from this table:
// the mutex is not recursive.
nlohmann::json HistogramTable::Values() const {
  std::lock_guard lock(mu_);
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [name, fn] : values_) out[name] = fn();
  return out;
}

nlohmann::json HistogramTable::Value(const std::string& var_name) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(var_name);
  // An unknown name gives JSON null.
  if (it == values_.end()) return nullptr;
  return it->second();
}

std::shared_ptr<health::Health> HistogramTable::Health(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = health_.find(name);
  if (it == health_.end()) return nullptr;
  return it->second();
}

void HistogramPublisher::PublishHistogram(const std::string& var_name, const LayeredHistogram& h) {
  // Captures the histogram by reference and makes the value at each reading.
  // LayeredHistogram::Stop withdraws the name, which keeps the reference from outliving its
  // target.
  Publish(var_name, [&h] { return h.Value(); });
}

void EndpointHistogramPublisher::PublishHistogram(const std::string& var_name,
                                                  const LayeredHistogram& h) {
  // Writes the text straight into the endpoint's writer, without first building a JSON tree as
  // Value does.
  endpoint_.PublishWriter(var_name, [&h](exp::JsonText& w) { h.WriteValue(w); });
}

void EndpointHistogramPublisher::Publish(const std::string& var_name,
                                         std::function<nlohmann::json()> value) {
  endpoint_.Publish(var_name, std::move(value));
}

void EndpointHistogramPublisher::Withdraw(const std::string& var_name) {
  endpoint_.UnPublish(var_name);
}

health::Registration EndpointHistogramPublisher::RegisterHealth(const std::string& name,
                                                                health::Fn fn) {
  return health_.Hold(name, std::move(fn));
}

HistogramPublisher& EndpointPublisher() {
  // Never deleted, so a histogram that ends during program exit can still withdraw its name.
  static auto* endpoint =
      new EndpointHistogramPublisher(exp::DefaultEndpoint(), health::DefaultRegistry());
  return *endpoint;
}

HistogramOption WithTimerService(base::TimerService& timers) {
  return [&timers](HistogramOptions& o) { o.timers = &timers; };
}

HistogramOption WithPublisher(HistogramPublisher& publisher) {
  return [&publisher](HistogramOptions& o) { o.publisher = &publisher; };
}

// Layer 1's resolution is the unit of the whole histogram, because the roll-up ticks at that pace.
// With 10 s in layer 1, a layer 2 of 60 s kept for 600 s passes, while a resolution of 25 s leaves
// 5 s over and fails.
base::Status ValidateLayerDefs(const std::vector<LayerDef>& defs) {
  if (defs.size() < 2) return base::Fail("should have at least 1 layers");
  if (defs[0].Resolution != std::chrono::nanoseconds(0)) {
    return base::Fail("layer 0 should have 0 resolution for actual data points");
  }
  // Has to come before the loop, which divides by this value.
  if (defs[1].Resolution <= std::chrono::nanoseconds(0)) {
    return base::Fail("layer 1 resolution should be greater than 0");
  }
  const std::chrono::nanoseconds min_resolution = defs[1].Resolution;
  // Starts at 1, so the retention of layer 0 is not held to the unit.
  for (size_t i = 1; i < defs.size(); ++i) {
    if (defs[i].Retention % min_resolution != std::chrono::nanoseconds(0)) {
      return base::Fail(base::Sprintf(
          "layer %d - retention: %v should be multiplier of histogram's minResolution: %v", i,
          defs[i].Retention, min_resolution.count()));
    }
    if (defs[i].Resolution % min_resolution != std::chrono::nanoseconds(0)) {
      return base::Fail(base::Sprintf(
          "layer %d - resolution: %v should be multiplier of histogram's minResolution: %v", i,
          defs[i].Resolution, min_resolution.count()));
    }
  }
  return base::Ok();
}

HistogramLayout::HistogramLayout(std::vector<LayerDef> defs)
    : status_(ValidateLayerDefs(defs)),
      min_resolution_(defs.size() > 1 ? defs[1].Resolution : std::chrono::nanoseconds(0)) {
  // The definitions live on in the layers' shared plans.
  plans_.reserve(defs.size());
  // The checks in the initialisers read defs before this loop moves them out. Plans are made even
  // from definitions that failed; NewHistogram looks at the status before it uses them.
  for (size_t i = 0; i < defs.size(); ++i) {
    plans_.push_back(Layer::PlanFor(static_cast<int>(i), std::move(defs[i])));
  }
}

NewHistogramResult NewHistogram(std::string name, std::vector<LayerDef> defs,
                                std::shared_ptr<StatCollector> sc,
                                const std::vector<HistogramOption>& opts) {
  return NewHistogram(std::move(name), HistogramLayout(std::move(defs)), std::move(sc), opts);
}

NewHistogramResult NewHistogram(std::string name, const HistogramLayout& layout,
                                std::shared_ptr<StatCollector> sc,
                                const std::vector<HistogramOption>& opts) {
  // A failed check still returns a histogram that can be called, so a caller that only logs the
  // error needs no null test before recording.
  if (!layout.status()) return {std::make_unique<InvalidHistogram>(), layout.status()};
  HistogramOptions o;
  // Applied in the order given, so of two options for the same setting the later one wins.
  for (const auto& opt : opts) opt(o);
  auto h = std::make_unique<LayeredHistogram>(std::move(name), layout, std::move(sc), o);
  log::Debug("Created new histogram %s", h->name());
  return {std::move(h), base::Ok()};
}

LayeredHistogram::LayeredHistogram(std::string name, std::vector<LayerDef> defs,
                                   std::shared_ptr<StatCollector> sc, const HistogramOptions& opts)
    : LayeredHistogram(std::move(name), HistogramLayout(std::move(defs)), std::move(sc), opts) {}

LayeredHistogram::LayeredHistogram(std::string name, const HistogramLayout& layout,
                                   std::shared_ptr<StatCollector> sc, const HistogramOptions& opts)
    : name_(std::make_shared<const std::string>(std::move(name))),
      min_resolution_(layout.min_resolution()),
      timers_(opts.timers != nullptr ? *opts.timers : base::TimerService::Default()),
      publisher_(opts.publisher != nullptr ? *opts.publisher : EndpointPublisher()) {
  layers_.reserve(layout.plans().size());
  for (const auto& plan : layout.plans()) {
    // The layers get the clock of the service that runs the roll-ups, so a service given as an
    // option governs both the ticks and the layers' time.
    layers_.push_back(std::make_unique<Layer>(plan, name_, sc, timers_.clock()));
  }
}

// Start publishes and Stop withdraws under this name, so it must come out the same both times.
std::string LayeredHistogram::VarName() const {
  constexpr std::string_view kPrefix = "histograms.";
  std::string out;
  out.reserve(kPrefix.size() + name_->size());
  out += kPrefix;
  out += *name_;
  return out;
}

// The timer, the publisher and the health entry hold functions that use this object; stopping
// removes them before its members go. It does nothing when the histogram is not running.
LayeredHistogram::~LayeredHistogram() { (void)Stop(); }

// Running, the value goes straight to layer 0. After a stop it is dropped: ever_started_ stays
// true, so nothing is buffered for a later start.
void LayeredHistogram::RecordValue(double value) {
  std::lock_guard lock(mu_);
  if (running_.On()) {
    layers_[0]->Add(value, /*raw=*/true);
    return;
  }
  // Before the first start the values wait, as they would in a queue; a full buffer drops
  // rather than holding the caller until a start that may never come.
  if (!ever_started_ && pending_.size() < kHistogramQueueSize) pending_.push_back(value);
}

void LayeredHistogram::RecordBatch(const ValueBatch& batch) {
  if (batch.empty()) return;
  std::lock_guard lock(mu_);
  if (running_.On()) {
    layers_[0]->AddRaw(batch);
    return;
  }
  if (ever_started_) return;
  for (const ValueBatch::Run& run : batch.runs()) {
    // The buffer holds single values, so a run of 5.0 three times takes three places. When the
    // buffer fills up in the middle of a run, the rest of the batch is dropped.
    for (uint64_t i = 0; i < run.n; ++i) {
      if (pending_.size() >= kHistogramQueueSize) return;
      pending_.push_back(run.value);
    }
  }
}

bool LayeredHistogram::RecordWhole(const WholeValues& values) {
  if (values.count == 0) return true;
  std::lock_guard lock(mu_);
  // False while not running, so that before the first start RecordValues falls back to
  // RecordBatch, which can keep the values waiting.
  return running_.On() && layers_[0]->AddWhole(values);
}

base::Status LayeredHistogram::Start() {
  std::lock_guard life(life_mu_);
  // Starting a running histogram succeeds without doing anything, so there is never a second
  // timer.
  if (!running_.TurnOn()) return base::Ok();
  log::Debug("histogram %s started", *name_);
  {
    // Recording takes the same lock, so no value can be added to the buffer while it is emptied
    // into layer 0.
    std::lock_guard lock(mu_);
    ever_started_ = true;
    for (double v : pending_) layers_[0]->Add(v, /*raw=*/true);
    // Never used again: a histogram that is not started again holds no buffer.
    std::vector<double>().swap(pending_);
  }
  // Ticks at the finest resolution; Rollup decides for each layer whether its turn has come.
  tick_ = timers_.SchedulePeriodic(min_resolution_, [this] { Rollup(); });
  publisher_.PublishHistogram(VarName(), *this);
  health_ = publisher_.RegisterHealth(*name_, [this] {
    return std::make_shared<health::Health>(
        health::Health{std::string(health::kStatusOK),
                       {{"running", running()}, {"component", std::string("histogram")}}});
  });
  return base::Ok();
}

base::Status LayeredHistogram::Stop() {
  std::lock_guard life(life_mu_);
  // Also the way out when the histogram was never started; the values waiting for a start are then
  // left in place.
  if (!running_.TurnOff()) return base::Ok();
  // Waits for a roll-up in progress, so nothing runs on the layers once this returns.
  tick_.Cancel();
  log::Debug("histogram %s task stopped", *name_);
  publisher_.Withdraw(VarName());
  health_.Reset();
  {
    // Taken only after the cancel. Rollup needs mu_ as well, so waiting for it with the lock held
    // would never end.
    std::lock_guard lock(mu_);
    pending_.clear();
  }
  log::Debug("histogram %s is stopped", *name_);
  return base::Ok();
}

void LayeredHistogram::Rollup() {
  std::lock_guard lock(mu_);
  const base::SysTime now = timers_.clock().Now();
  // Lets a tick that comes slightly early still count. With a unit of 10 s the margin is about 3.3
  // s, so a 60 s layer is due from about 56.7 s after its last roll-up: the sixth tick is enough
  // even if early, the fifth at 50 s is not.
  const auto margin = min_resolution_ / 3;
  // Goes from the bottom up, so a value just added to one layer is already there when that layer
  // is the lower one in the next step.
  for (size_t i = 0; i + 1 < layers_.size(); ++i) {
    Layer& lower = *layers_[i];
    Layer& upper = *layers_[i + 1];
    // A layer that has no roll-up time yet is due at once, whatever its resolution.
    if (upper.last_rollup_time &&
        now < *upper.last_rollup_time + (upper.def().Resolution - margin)) {
      continue;
    }
    // An ordinary layer retires before its stats are taken, a single-interval one after the
    // roll-up below, so the latter's stats still cover what it held until now.
    if (!lower.single_interval_optimized()) lower.Retire();
    // Has to run before RollupToLayer, which reads the cached stats and not the points.
    lower.CacheStats();
    lower.ReportStats();
    RollupToLayer(lower, upper, now);
    if (lower.single_interval_optimized()) {
      lower.Retire();
    } else if (i == 0) {
      lower.DropPoints();
    }
    // The top layer is never the lower one of a pair, so its stats are refreshed here, right after
    // its own turn. With three layers this happens at i = 1.
    if (i + 2 == layers_.size()) {
      upper.Retire();
      upper.CacheStats();
      upper.ReportStats();
    }
  }
}

void LayeredHistogram::RollupToLayer(const Layer& lower, Layer& upper, base::SysTime now) {
  // Set before the checks, so a skipped roll-up uses up the turn too and is not tried again at the
  // next tick.
  upper.last_rollup_time = now;
  const double count = lower.CachedStat(Layer::Known::kCount).value_or(0);
  // Written as a negation so that a count that is not a number is taken as no data too.
  if (upper.def().SkipRollupWhenNoData && !(count > 0)) {
    upper.SetRollupSkipped(true);
    log::Trace(
        "Skipping rollup to layer because SkipRollupWhenNoData: %v, lower.Count: %.2f. "
        "layer: %s",
        upper.def().SkipRollupWhenNoData, count, upper.name());
    return;
  }
  upper.SetRollupSkipped(false);
  Layer::Known stat;
  switch (upper.def().RollupFn) {
    case kAggregateAvg:
      stat = Layer::Known::kAvg;
      break;
    case kAggregateSum:
      stat = Layer::Known::kSum;
      break;
    case kAggregateMax:
      stat = Layer::Known::kMax;
      break;
    default:
      log::Warn("no rollup function is provided for layer %d in histogram %s", upper.idx(), *name_);
      return;
  }
  // When data is missing and skipping is off, a stat that is not cached goes up as 0, so the upper
  // layer still gets an entry for the interval.
  upper.Add(lower.CachedStat(stat).value_or(0), /*raw=*/false);
}

size_t LayeredHistogram::ByteSize() const {
  size_t total = 0;
  for (const auto& l : layers_) total += l->ByteSize();
  return total;
}

template <typename Fn>
void LayeredHistogram::ForEachLayerByName(Fn&& fn) const {
  const auto by_name = [](const auto& a, const auto& b) { return a->name() < b->name(); };
  // Up to ten layers, the order of their indices ("layer-0 ..." to "layer-9 ..."): nothing is
  // kept or made for it.
  if (std::is_sorted(layers_.begin(), layers_.end(), by_name)) {
    for (const auto& l : layers_) fn(*l);
    return;
  }
  std::vector<const Layer*> sorted;
  sorted.reserve(layers_.size());
  for (const auto& l : layers_) sorted.push_back(l.get());
  std::stable_sort(sorted.begin(), sorted.end(), by_name);
  for (const Layer* l : sorted) fn(*l);
}

nlohmann::json LayeredHistogram::Value() const {
  // Built in its final order, each member placed at the end: the layers by name, and a layer's
  // stats by stat, which is the order of their names (they share their beginning).
  nlohmann::json out = nlohmann::json::object();
  auto& layers = out.get_ref<nlohmann::json::object_t&>();
  ForEachLayerByName([&](const Layer& l) {
    nlohmann::json stats = nlohmann::json::object();
    auto& members = stats.get_ref<nlohmann::json::object_t&>();
    l.ForEachCachedStat([&](std::string_view stat, double value) {
      // The hint saves the search when the names come in rising order. If they did not, the map
      // would still place them rightly, only more slowly.
      members.emplace_hint(members.end(), l.StatName(stat), value);
    });
    layers.emplace_hint(layers.end(), l.name(), std::move(stats));
  });
  return out;
}

// Writes the same shape as Value, an object of layers that each hold an object of stats, such as
// {"a":{"x":1,"y":2},"b":{}}. Commas and braces go directly into the writer's text between its
// keys and numbers, so the order of the calls is the order of the output.
void LayeredHistogram::WriteValue(exp::JsonText& w) const {
  std::string& out = w.out();
  out += '{';
  std::string name;  // room for the stat names, kept from stat to stat
  bool first_layer = true;
  ForEachLayerByName([&](const Layer& l) {
    if (!first_layer) out += ',';
    first_layer = false;
    w.Key(l.name());
    out += '{';
    // Starts anew for each layer, so the first stat after an opening brace gets no comma.
    bool first = true;
    l.ForEachCachedStat([&](std::string_view stat, double value) {
      if (!first) out += ',';
      first = false;
      l.StatNameTo(stat, name);
      w.Key(name);
      w.Number(value);
    });
    out += '}';
  });
  out += '}';
}

}  // namespace mv::metrics
