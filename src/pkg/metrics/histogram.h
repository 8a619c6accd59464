// Layered histograms: streams of values rolled up into windows of stats and anomaly scores.
//
// Log processors, stat processors, the router and the instrumented HTTP client record values
// (a count per line, a size, a latency) into a histogram. Layer 0 holds the raw values; on every
// tick of the smallest roll-up resolution, each due layer receives one value from the layer below
// (its average, sum or maximum), and the layers report their enabled stats into a stat collector
// under piped names ("<histogram name>.<stat>" or "<histogram name>_<prefix>.<stat>").
//
// Roll-ups run on a shared timer service (one schedule per started histogram, no thread of its
// own), and values are recorded directly under the histogram's mutex, which also serialises the
// roll-up, so what a histogram reports and when is the same as if one task did all the work.
// Callers with many values at once record them as a `ValueBatch` under one lock.
//
// Thread-safety: every operation may be called from any thread. `Start` and `Stop` act once per
// state change. The stat collector is called while a layer's mutex is held and must not call
// back into the histogram.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/lifecycle.h"
#include "base/task/running_flag.h"
#include "base/task/timer_service.h"
#include "pkg/health/health.h"
#include "pkg/metrics/collector.h"
#include "pkg/metrics/layer.h"

namespace mv::exp {
class Endpoint;
class JsonText;
}  // namespace mv::exp

namespace mv::metrics {

class LayeredHistogram;

// Values recorded before the first `Start` wait in a buffer of this many values.
inline constexpr size_t kHistogramQueueSize = 100;

class Histogram : public virtual base::Startable {
 public:
  virtual void RecordValue(double value) = 0;
  // Records the values of `batch` in order, with the same results as `RecordValue` of each; a
  // histogram of its own takes its lock once for the whole batch.
  virtual void RecordBatch(const ValueBatch& batch) {
    for (const ValueBatch::Run& run : batch.runs()) {
      for (uint64_t i = 0; i < run.n; ++i) RecordValue(run.value);
    }
  }
  // Records `value` `n` times, as a batch of one run, through room the calling thread keeps: a
  // thousand sources' counts of their batches hold no batch each.
  void RecordRepeated(double value, uint64_t n);
  // Records values of which only `values`, their summary, is given, when that has the same
  // results as `RecordValue` of each; false, recording nothing, when the histogram needs the
  // values themselves (the caller then records them). Default false.
  virtual bool RecordWhole(const WholeValues& /*values*/) { return false; }
};

// Records `values` in order into `histogram`, as `RecordValue` of each would: by their summary
// where the histogram takes that (`RecordWhole`), else as one batch.
void RecordValues(Histogram& histogram, std::span<const double> values);

// For callers that need a histogram but could not build one.
class NoOpHistogram : public Histogram {
 public:
  void RecordValue(double) override {}
  void RecordBatch(const ValueBatch&) override {}
  bool RecordWhole(const WholeValues&) override { return true; }
  std::string Name() const override { return "noop"; }
  base::Status Start() override { return base::Ok(); }
  base::Status Stop() override { return base::Ok(); }
};

// Where a started histogram makes itself visible: its published value on the local metrics
// endpoint (a member of "mv") and its health function. The default puts both on the endpoint
// and into the health registry; tests and benchmarks pass a table of their own.
class HistogramPublisher {
 public:
  virtual ~HistogramPublisher() = default;
  virtual void Publish(const std::string& var_name, std::function<nlohmann::json()> value) = 0;
  // Publishes the value of `h`, which stays until it is withdrawn: as `Publish` of `h.Value()`
  // unless the publisher lets the histogram write the same text itself.
  virtual void PublishHistogram(const std::string& var_name, const LayeredHistogram& h);
  virtual void Withdraw(const std::string& var_name) = 0;
  // The health function stays until the handle is reset.
  virtual health::Registration RegisterHealth(const std::string& name, health::Fn fn) = 0;
};

// A local metrics endpoint and a health registry, both of which outlive the publisher.
class EndpointHistogramPublisher : public HistogramPublisher {
 public:
  EndpointHistogramPublisher(exp::Endpoint& endpoint, health::Registry& health)
      : endpoint_(endpoint), health_(health) {}
  void Publish(const std::string& var_name, std::function<nlohmann::json()> value) override;
  // The histogram writes its value into the endpoint's page (`LayeredHistogram::WriteValue`).
  void PublishHistogram(const std::string& var_name, const LayeredHistogram& h) override;
  void Withdraw(const std::string& var_name) override;
  health::Registration RegisterHealth(const std::string& name, health::Fn fn) override;

 private:
  exp::Endpoint& endpoint_;
  health::Registry& health_;
};

// The process's local metrics endpoint and health registry.
HistogramPublisher& EndpointPublisher();

// A table of published values and health functions of its own, for tests and benchmarks.
class HistogramTable : public HistogramPublisher {
 public:
  HistogramTable() = default;
  ~HistogramTable() override;
  HistogramTable(const HistogramTable&) = delete;
  HistogramTable& operator=(const HistogramTable&) = delete;

  void Publish(const std::string& var_name, std::function<nlohmann::json()> value) override;
  void Withdraw(const std::string& var_name) override;
  health::Registration RegisterHealth(const std::string& name, health::Fn fn) override;

  // The published values, computed now, keyed by variable name ("histograms.<name>").
  nlohmann::json Values() const;
  // The value of one variable, or null when it is not published.
  nlohmann::json Value(const std::string& var_name) const;
  // The health of one histogram, or null when it is not registered.
  std::shared_ptr<health::Health> Health(const std::string& name) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::function<nlohmann::json()>> values_;
  std::map<std::string, health::Fn> health_;
};

struct HistogramOptions {
  base::TimerService* timers = nullptr;     // default: base::TimerService::Default()
  HistogramPublisher* publisher = nullptr;  // default: EndpointPublisher()
};
using HistogramOption = std::function<void(HistogramOptions&)>;
HistogramOption WithTimerService(base::TimerService& timers);
HistogramOption WithPublisher(HistogramPublisher& publisher);

// Layer definitions checked and made into their layers' plans once, for every histogram built
// from them: the histograms of a thousand sources with the same definitions share one layout
// instead of each checking and looking up its own.
//
// Thread-safety: immutable once made; share it freely.
class HistogramLayout {
 public:
  // Checks `defs` as `ValidateLayerDefs` does and makes a plan of each (`NewHistogram` builds
  // nothing from a layout that failed).
  explicit HistogramLayout(std::vector<LayerDef> defs);

  // Ok, or the first failure of the definitions.
  const base::Status& status() const { return status_; }
  const std::vector<std::shared_ptr<const Layer::Plan>>& plans() const { return plans_; }
  // The resolution of layer 1 (the roll-up period); 0 with fewer than two layers.
  std::chrono::nanoseconds min_resolution() const { return min_resolution_; }

 private:
  base::Status status_;
  std::vector<std::shared_ptr<const Layer::Plan>> plans_;
  std::chrono::nanoseconds min_resolution_{0};
};

// The working histogram. Built stopped; `Start` schedules the roll-ups and publishes it.
class LayeredHistogram : public Histogram {
 public:
  LayeredHistogram(std::string name, std::vector<LayerDef> defs, std::shared_ptr<StatCollector> sc,
                   const HistogramOptions& opts);
  // The layers of `layout`, whose definitions the caller checked.
  LayeredHistogram(std::string name, const HistogramLayout& layout,
                   std::shared_ptr<StatCollector> sc, const HistogramOptions& opts);
  ~LayeredHistogram() override;

  // Adds the value to layer 0. Before the first `Start`, up to kHistogramQueueSize values wait
  // for it and later ones are dropped; while stopped after running, values are not counted.
  // Never blocks for longer than a roll-up pass.
  void RecordValue(double value) override;
  // As `RecordValue` of each value in order, under one lock (see Layer::AddRaw).
  void RecordBatch(const ValueBatch& batch) override;
  // Adds the summary to layer 0 where that is exact (see Layer::AddWhole) while running; false
  // otherwise (before the first start the values themselves wait).
  bool RecordWhole(const WholeValues& values) override;
  std::string Name() const override { return *name_; }
  base::Status Start() override;
  base::Status Stop() override;

  // Memory held by the stored points of all layers.
  size_t ByteSize() const;
  // The published value: layer name -> stat name -> last computed value.
  nlohmann::json Value() const;
  // Writes the text that writing `Value()` writes, without making the value.
  void WriteValue(exp::JsonText& w) const;
  bool running() const { return running_.On(); }
  const std::string& name() const { return *name_; }
  const std::vector<std::unique_ptr<Layer>>& layers() const { return layers_; }

  // One roll-up pass at the clock's current time; the periodic schedule calls it.
  void Rollup();

 private:
  void RollupToLayer(const Layer& lower, Layer& upper, base::SysTime now);
  // Calls `fn(layer)` for each layer in the order of their names, as the published value lists
  // them.
  template <typename Fn>
  void ForEachLayerByName(Fn&& fn) const;
  // "histograms.<name>", the name of the published value.
  std::string VarName() const;

  const std::shared_ptr<const std::string> name_;  // shared with the layers
  const std::chrono::nanoseconds min_resolution_;
  base::TimerService& timers_;
  HistogramPublisher& publisher_;
  std::vector<std::unique_ptr<Layer>> layers_;

  base::RunningFlag running_;
  std::mutex life_mu_;  // orders Start and Stop; never taken by the schedule
  base::TimerHandle tick_;
  health::Registration health_;

  std::mutex mu_;  // serialises recording and roll-ups
  bool ever_started_ = false;
  // Values recorded before the first Start; grown as they come, since most histograms are
  // started before any value arrives.
  std::vector<double> pending_;
};

struct NewHistogramResult {
  std::unique_ptr<Histogram> histogram;
  base::Status status;
};

// Checks the layer definitions; the first failure comes back as the error.
base::Status ValidateLayerDefs(const std::vector<LayerDef>& defs);

// Builds a stopped histogram. On a validation error, returns a do-nothing histogram together
// with the error. A null collector discards reports.
NewHistogramResult NewHistogram(std::string name, std::vector<LayerDef> defs,
                                std::shared_ptr<StatCollector> sc,
                                const std::vector<HistogramOption>& opts = {});
// The same from a layout made once for many histograms.
NewHistogramResult NewHistogram(std::string name, const HistogramLayout& layout,
                                std::shared_ptr<StatCollector> sc,
                                const std::vector<HistogramOption>& opts = {});

}  // namespace mv::metrics
