/*
 * Builds the agent's counters and gauges and reads their values. A builder gathers labels,
 * attributes and options; Build makes a value object (PlainCount, RateCount or GaugeValue) and
 * wraps it in a CounterImpl or GaugeImpl, which shares it with whoever asks for InternalMetric.
 * Metrics from BuildCounter and BuildGauge start with a reference to one agent record per kind and
 * copy it under their own label when Attr is first called. The tag in that record comes from a
 * process-wide function, which has a lock of its own.
 */
#include "pkg/metrics/counter.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <string_view>
#include <utility>

#include "pkg/host/host.h"
#include "pkg/log/log.h"

namespace mv::metrics {
namespace {

std::string Join(const std::vector<std::string>& parts, char sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string TextForm(const std::string& label, double v) {
  if (label.empty()) return "";
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.6f", v);
  return label + ": " + buf;
}

// Drops the fraction. Values outside the 64-bit range (and NaN) would be
// undefined to convert; they saturate (NaN adds nothing).
int64_t Truncate(double v) {
  if (std::isnan(v)) return 0;
  // As a double this constant rounds up to 2^63, one more than the largest int64_t, so a value
  // equal to it must saturate too: hence >= and not >. On the other side -2^63 is exactly the
  // smallest int64_t.
  constexpr double kMax = 9223372036854775807.0;
  if (v >= kMax) return std::numeric_limits<int64_t>::max();
  if (v <= -kMax) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

class PlainCount : public StoredMetric {
 public:
  Kind kind() const override { return Kind::kCounter; }
  // A double holds whole numbers exactly up to 2^53; a larger total is read rounded.
  double Value() const override { return static_cast<double>(n.load()); }
  std::atomic<int64_t> n{0};
};

class RateCount : public StoredMetric {
 public:
  RateCount(std::chrono::nanoseconds window, int slots, base::TimerService& timers)
      : r(window, slots, timers) {}
  Kind kind() const override { return Kind::kRateCounter; }
  double Value() const override { return static_cast<double>(r.Count()); }
  RateCounter r;
};

using SharedAttr = std::shared_ptr<const records::ObservationAttributes>;

// A record of its own made from the shared agent attributes, named `name`.
AttrPtr OwnAttr(const SharedAttr& agent, const std::string& name) {
  // The agent's record is shared by many metrics and const, so the name may be written to a copy
  // only.
  auto a = std::make_shared<records::ObservationAttributes>(*agent);
  a->Name = name;
  return a;
}

// Build sets exactly one of plain_ and rate_, and that choice decides where Add and Get go. The
// members are const, so it can't change while other threads use the counter.
class CounterImpl : public Counter {
 public:
  // `agent`, when given instead of `attr`, is copied into the counter's own attributes at the
  // first `Attr`.
  CounterImpl(std::string label, AttrPtr attr, SharedAttr agent, std::shared_ptr<PlainCount> plain,
              std::shared_ptr<RateCount> rate)
      : label_(std::move(label)),
        attr_(std::move(attr)),
        agent_(std::move(agent)),
        plain_(std::move(plain)),
        rate_(std::move(rate)) {}
  void Add(double v) override {
    int64_t n = Truncate(v);
    if (rate_) {
      rate_->r.Add(n);
    } else {
      // Relaxed order is enough: the addition itself is atomic, and no other data is handed over
      // through the count.
      plain_->n.fetch_add(n, std::memory_order_relaxed);
    }
  }
  double Get() const override { return rate_ ? rate_->Value() : plain_->Value(); }
  std::string Label() const override { return label_; }
  AttrPtr Attr() const override {
    // Threads that ask first at the same moment wait here for one copy to be made, and then share
    // it. Without an agent record attr_ is never written after construction, so it is read without
    // the flag.
    if (agent_ != nullptr) std::call_once(made_, [this] { attr_ = OwnAttr(agent_, label_); });
    return attr_;
  }
  // Shares ownership, so the number stays readable after the counter itself is gone.
  std::shared_ptr<StoredMetric> InternalMetric() const override {
    if (rate_) return rate_;
    return plain_;
  }

 private:
  const std::string label_;
  mutable AttrPtr attr_;  // set once: at the build, or by the first Attr from `agent_`
  const SharedAttr agent_;
  mutable std::once_flag made_;
  const std::shared_ptr<PlainCount> plain_;
  const std::shared_ptr<RateCount> rate_;
};

// Holds either a function or a stored number, fixed at construction. The function runs on the
// thread that reads the gauge, at each read.
class GaugeValue : public StoredMetric {
 public:
  explicit GaugeValue(std::function<double()> fn) : fn_(std::move(fn)) {}
  Kind kind() const override { return Kind::kGauge; }
  double Value() const override { return fn_ ? fn_() : v.load(std::memory_order_relaxed); }
  bool has_fn() const { return static_cast<bool>(fn_); }
  std::atomic<double> v{0};

 private:
  const std::function<double()> fn_;
};

class GaugeImpl : public Gauge {
 public:
  // `agent` as a counter's.
  GaugeImpl(std::string label, AttrPtr attr, SharedAttr agent, std::shared_ptr<GaugeValue> value)
      : label_(std::move(label)),
        attr_(std::move(attr)),
        agent_(std::move(agent)),
        value_(std::move(value)) {}
  double Get() const override { return value_->Value(); }
  void Set(double v) override {
    if (!value_->has_fn()) value_->v.store(v, std::memory_order_relaxed);
  }
  void SetAttr(AttrPtr attr) override {
    // A once-flag as in the counter would not do here, since SetAttr may replace the record at any
    // time.
    std::lock_guard<std::mutex> lock(mu_);
    attr_ = std::move(attr);
    // Without this the next Attr would make the agent's record and put it over the one just set,
    // even over a null set on purpose.
    agent_.reset();
  }
  AttrPtr Attr() const override {
    std::lock_guard<std::mutex> lock(mu_);
    // The exchange empties agent_ as the copy is made, so later calls return that same copy.
    if (agent_ != nullptr) attr_ = OwnAttr(std::exchange(agent_, nullptr), label_);
    return attr_;
  }
  std::string Label() const override { return label_; }
  std::shared_ptr<StoredMetric> InternalMetric() const override { return value_; }

 private:
  const std::string label_;
  mutable std::mutex mu_;  // guards only the attributes references
  mutable AttrPtr attr_;
  mutable SharedAttr agent_;  // until the first Attr or SetAttr
  const std::shared_ptr<GaugeValue> value_;
};

std::mutex tag_mu;
std::function<std::string()>& TagSource() {
  // Never deleted, so metrics built while the program's static objects are being destroyed can
  // still read it.
  static auto* fn = new std::function<std::string()>();
  return *fn;
}

std::string Tag() {
  std::function<std::string()> fn;
  {
    std::lock_guard lock(tag_mu);
    // Copied under the lock and called after it is released, so a slow function holds nobody up,
    // and one that calls SetTagSource does not deadlock.
    fn = TagSource();
  }
  return fn ? fn() : std::string();
}

// The agent's attributes of `kind` without a name, under the tag of now. One record per kind is
// kept while the tag stays the same, so that a thousand sources' counters share it.
SharedAttr AgentAttributes(const char* kind) {
  // Read before mu is taken, so the tag function never runs under the lock of the kept records.
  const std::string tag = Tag();
  const std::string& host = host::HostName();
  static std::mutex mu;
  static auto* made = new std::map<std::string, SharedAttr, std::less<>>();  // by kind
  // The source of now, made in room kept from call to call: a thousand sources' counters ask.
  static auto* source = new std::string();
  std::lock_guard lock(mu);
  auto it = made->find(std::string_view(kind));
  if (it == made->end()) it = made->emplace(kind, nullptr).first;
  SharedAttr& kept = it->second;
  source->clear();
  for (std::string_view part :
       {std::string_view(tag), std::string_view("|"), std::string_view(kind), std::string_view("|"),
        std::string_view(host), std::string_view("|agent|"), std::string_view(host)}) {
    *source += part;
  }
  // A changed tag puts a new record in the map and leaves the old one untouched. Metrics built
  // earlier hold the old one by their own reference, so they keep the tag they were built under.
  if (kept == nullptr || kept->Source != *source) {  // the source names the host too
    auto a = std::make_shared<records::ObservationAttributes>();
    a->Source = *source;
    a->SourceType = "agent";
    a->SourceName = host;
    kept = std::move(a);
  }
  return kept;
}

}  // namespace

// A null function brings back the empty tag.
void SetTagSource(std::function<std::string()> fn) {
  std::lock_guard lock(tag_mu);
  TagSource() = std::move(fn);
}

// The table is in the order of the RateType values, starting at 1: kTenMinutes is 3 and finds
// kRates[2], 600 seconds. It is static, so the pointer stays good after the call.
const Rate* RateOf(RateType t) {
  static const Rate kRates[] = {
      {std::chrono::seconds(60), "one_minute"},
      {std::chrono::seconds(300), "five_minutes"},
      {std::chrono::seconds(600), "ten_minutes"},
      {std::chrono::seconds(3600), "one_hour"},
  };
  if (t < kOneMinute || t > kOneHour) return nullptr;
  return &kRates[t - 1];
}

std::string Counter::String() const { return TextForm(Label(), Get()); }
std::string Gauge::String() const { return TextForm(Label(), Get()); }

CounterBuilder::CounterBuilder(std::vector<std::string> labels) : labels_(std::move(labels)) {}

CounterBuilder& CounterBuilder::WithAttr(AttrPtr attr) {
  attr_ = std::move(attr);
  // Must go, or the counter's first Attr would replace the given record with a copy of the
  // agent's. A null given here thus leaves the counter without attributes.
  agent_attr_.reset();
  return *this;
}
CounterBuilder& CounterBuilder::WithRate(RateType rate) {
  rate_ = rate;
  return *this;
}
CounterBuilder& CounterBuilder::WithRateAndResolution(RateType rate, int resolution) {
  rate_ = rate;
  resolution_ = resolution;
  return *this;
}
CounterBuilder& CounterBuilder::WithTimerService(base::TimerService& timers) {
  timers_ = &timers;
  return *this;
}

std::shared_ptr<Counter> CounterBuilder::Build() {
  // Works on a copy, so that the rate's word added below does not stay in the builder and show up
  // twice in a second Build.
  std::vector<std::string> labels = labels_;
  std::shared_ptr<PlainCount> plain;
  std::shared_ptr<RateCount> rate;
  const Rate* r = RateOf(rate_);
  // RateOf gives null for kNoRate as well, which is a normal plain counter; only an unknown type
  // deserves the warning.
  if (rate_ != kNoRate && r == nullptr) {
    mv::log::Warn("counter %s: unknown rate type %d, building a plain counter", Join(labels, '.'),
                  static_cast<int>(rate_));
  }
  if (r != nullptr) {
    // A resolution of 0 means it was not chosen. The default of 20 slots makes 3 seconds a slot
    // for the one-minute window.
    int slots = resolution_ == 0 ? kDefaultRateSlots : resolution_;
    if (slots < 0) {
      mv::log::Warn("counter %s: negative resolution %d, using %d slots", Join(labels, '.'),
                    resolution_, kDefaultRateSlots);
      slots = kDefaultRateSlots;
    }
    // A slot shorter than a nanosecond could never turn.
    if (slots > r->interval.count()) slots = static_cast<int>(r->interval.count());
    rate = std::make_shared<RateCount>(
        r->interval, slots, timers_ != nullptr ? *timers_ : base::TimerService::Default());
    // {"http", "sent"} with kOneMinute is labelled "http.sent.one_minute".
    labels.push_back(r->suffix);
  } else {
    plain = std::make_shared<PlainCount>();
  }
  std::string label = Join(labels, '.');
  // Writes into the caller's own record, not a copy, so counters built from one builder share it
  // and it bears the label of the last. This has to come before label is moved away below.
  if (attr_) attr_->Name = label;
  return std::make_shared<CounterImpl>(std::move(label), attr_, agent_attr_, std::move(plain),
                                       std::move(rate));
}

GaugeBuilder::GaugeBuilder(std::vector<std::string> labels) : label_(Join(labels, '/')) {}

GaugeBuilder& GaugeBuilder::WithAttr(AttrPtr attr) {
  attr_ = std::move(attr);
  agent_attr_.reset();
  return *this;
}
GaugeBuilder& GaugeBuilder::WithFunc(std::function<double()> fn) {
  fn_ = std::move(fn);
  return *this;
}
// Each call makes a new value starting at 0, or one with its own copy of the function. A record
// given by WithAttr is passed on as it is; the label becomes the Name only in a record made from
// the agent's.
std::shared_ptr<Gauge> GaugeBuilder::Build() {
  return std::make_shared<GaugeImpl>(label_, attr_, agent_attr_, std::make_shared<GaugeValue>(fn_));
}

CounterBuilder BuildCounter(std::vector<std::string> labels) {
  CounterBuilder b(std::move(labels));
  // The tag is read here, when the builder is made, and not at Build or at the first Attr.
  b.agent_attr_ = AgentAttributes("stat");
  return b;
}

GaugeBuilder BuildGauge(std::vector<std::string> labels) {
  GaugeBuilder b(std::move(labels));
  b.agent_attr_ = AgentAttributes("systat");
  return b;
}

}  // namespace mv::metrics
