// Self-metric counters and gauges: the agent's own numbers (requests and
// failures of its HTTP clients, lines and errors of processors and pushers,
// queue lengths) with a label and the observation attributes under which a
// registry snapshot reports them.
//
// Counters label their parts joined by "."; a rate counter counts what was
// added during its last window and adds the rate's word ("one_minute", ...)
// as the last label part. Gauges join their parts with "/". Counters and
// gauges are changed and read from any thread without locks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/task/timer_service.h"
#include "pkg/metrics/rate_counter.h"
#include "records/observation.h"

namespace mv::metrics {

using AttrPtr = std::shared_ptr<records::ObservationAttributes>;

// 0 a plain counter; 1..4 rate counters over 60 s, 300 s, 600 s, 3600 s.
using RateType = int8_t;
inline constexpr RateType kNoRate = 0;
inline constexpr RateType kOneMinute = 1;
inline constexpr RateType kFiveMinutes = 2;
inline constexpr RateType kTenMinutes = 3;
inline constexpr RateType kOneHour = 4;

struct Rate {
  std::chrono::nanoseconds interval;
  std::string suffix;
};
// The window and label word of a rate type; none for 0 and unknown types.
const Rate* RateOf(RateType t);

inline constexpr int kDefaultRateSlots = 20;

// What a registry stores for a counter or gauge.
class StoredMetric {
 public:
  enum class Kind { kCounter, kRateCounter, kGauge };
  virtual ~StoredMetric() = default;
  virtual Kind kind() const = 0;
  virtual double Value() const = 0;
};

// What a registry accepts.
class Registerable {
 public:
  virtual ~Registerable() = default;
  // The attributes under which a snapshot reports the metric; none leaves
  // it out of snapshots.
  virtual AttrPtr Attr() const = 0;
  virtual std::shared_ptr<StoredMetric> InternalMetric() const = 0;
  virtual std::string Label() const = 0;
};

class Counter : public Registerable {
 public:
  // Adds the value with its fraction dropped (0.9 adds 0, -1.5 adds -1).
  virtual void Add(double v) = 0;
  // Plain: the total since built. Rate: the sum over the last window.
  virtual double Get() const = 0;
  // "<label>: <count with six decimals>", or empty when the label is.
  std::string String() const;
};

class Gauge : public Registerable {
 public:
  virtual double Get() const = 0;
  // No effect on a gauge with a value function.
  virtual void Set(double v) = 0;
  virtual void SetAttr(AttrPtr attr) = 0;
  std::string String() const;
};

class CounterBuilder {
 public:
  explicit CounterBuilder(std::vector<std::string> labels);
  CounterBuilder& WithAttr(AttrPtr attr);
  CounterBuilder& WithRate(RateType rate);
  CounterBuilder& WithRateAndResolution(RateType rate, int resolution);
  // Where a rate counter turns its slots; default the shared service.
  CounterBuilder& WithTimerService(base::TimerService& timers);
  // A rate type outside 0..4 or a negative resolution is refused: the
  // counter is built plain, or with the default slots, and a warning is
  // logged. Nothing in the agent passes either.
  std::shared_ptr<Counter> Build();

 private:
  friend CounterBuilder BuildCounter(std::vector<std::string> labels);

  std::vector<std::string> labels_;
  RateType rate_ = kNoRate;
  int resolution_ = 0;
  AttrPtr attr_;
  // The agent's attributes but the name, shared by every counter of the agent: each counter makes
  // its own record from it only when asked for its attributes (see BuildCounter).
  std::shared_ptr<const records::ObservationAttributes> agent_attr_;
  base::TimerService* timers_ = nullptr;
};

class GaugeBuilder {
 public:
  explicit GaugeBuilder(std::vector<std::string> labels);
  GaugeBuilder& WithAttr(AttrPtr attr);
  GaugeBuilder& WithFunc(std::function<double()> fn);
  std::shared_ptr<Gauge> Build();

 private:
  friend GaugeBuilder BuildGauge(std::vector<std::string> labels);

  std::string label_;
  AttrPtr attr_;
  std::shared_ptr<const records::ObservationAttributes> agent_attr_;  // as CounterBuilder's
  std::function<double()> fn_;
};

// Where the builders take the agent's tag from. The runtime context that holds it is above this
// package, so the program gives a function that reads it; until then the tag is empty.
void SetTagSource(std::function<std::string()> fn);

// Attributes "<tag>|stat|<host>|agent|<host>", source type "agent", source
// name the host, named by the counter's label. Each counter built so has a
// record of its own, made when its attributes are first asked for (the tag
// is the one at the build), so that counters nobody reports cost no record.
CounterBuilder BuildCounter(std::vector<std::string> labels);
// Attributes "<tag>|systat|<host>|agent|<host>", named by the label; made as
// a counter's are.
GaugeBuilder BuildGauge(std::vector<std::string> labels);

}  // namespace mv::metrics
