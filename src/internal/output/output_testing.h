// Recording pushers and notifiers and a hand-filled store for the reporters' tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/eventually.h"
#include "internal/output/providers.h"
#include "internal/types/interfaces.h"

namespace mv::output::testing {

using testwait::Eventually;

using testwait::Gate;

class RecordingPusher final : public types::Pusher {
 public:
  base::Status BatchPush(const records::Observations& batch) override {
    std::shared_ptr<Gate> gate;
    {
      std::lock_guard lock(mu_);
      gate = gate_;
    }
    // Recorded only once through the gate: a batch in the list is a push that has finished.
    if (gate != nullptr) gate->Wait();
    std::lock_guard lock(mu_);
    batches_.push_back(batch);
    if (!fail_with_.empty()) return base::Fail(fail_with_);
    return base::Ok();
  }
  // Every push from now on waits at `gate` (null: none) before it finishes.
  void HoldAt(std::shared_ptr<Gate> gate) {
    std::lock_guard lock(mu_);
    gate_ = std::move(gate);
  }
  records::Features Features() const override { return {}; }

  std::vector<records::Observations> Batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }
  void FailWith(std::string text) {
    std::lock_guard lock(mu_);
    fail_with_ = std::move(text);
  }

 private:
  std::mutex mu_;
  std::vector<records::Observations> batches_;
  std::string fail_with_;
  std::shared_ptr<Gate> gate_;
};

class RecordingNotifier final : public types::Notifier {
 public:
  struct Call {
    const records::ObservationAttributes* attrs;
    std::vector<types::NotifyObject> fields;
    std::string title;
  };

  // With a gate, every call waits there after it was recorded, as a notifier whose peer hangs.
  explicit RecordingNotifier(types::NotifyResult result = {}, std::shared_ptr<Gate> gate = nullptr)
      : result_(std::move(result)), gate_(std::move(gate)) {}
  types::NotifyResult Notify(const records::ObservationAttributes& attrs,
                             const std::vector<types::NotifyObject>& fields,
                             const std::string& title) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back({&attrs, fields, title});
    }
    if (gate_ != nullptr) gate_->Wait();
    return result_;
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<Call> calls_;
  types::NotifyResult result_;
  const std::shared_ptr<Gate> gate_;
};

class FakeMetricProvider final : public MetricProvider {
 public:
  void SetAlertHandler(AlertHandler handler) override {
    std::lock_guard lock(alert_mu_);
    handler_ = std::move(handler);
  }
  records::Observations DequeueAll() override {
    std::lock_guard lock(mu_);
    records::Observations out;
    out.Groups = std::move(queued_);
    queued_.clear();
    return out;
  }
  std::vector<ilog::ConstLogPtr> ReadContext(const std::string& source) override {
    std::lock_guard lock(mu_);
    read_sources_.push_back(source);
    auto it = context_.find(source);
    return it == context_.end() ? std::vector<ilog::ConstLogPtr>{} : it->second;
  }

  // One metric value, as the store queues it.
  void Enqueue(const std::string& name, double value, int64_t ts) {
    auto obs = std::make_shared<records::Observation>();
    obs->FloatValue = value;
    obs->Timestamp = ts;
    auto attrs = std::make_shared<records::ObservationAttributes>();
    attrs->Name = name;
    auto g = std::make_shared<records::ObservationGroup>();
    g->Attributes = attrs;
    g->Observations.push_back(obs);
    std::lock_guard lock(mu_);
    queued_.push_back(g);
  }
  void SetContext(const std::string& source, std::vector<ilog::ConstLogPtr> lines) {
    std::lock_guard lock(mu_);
    context_[source] = std::move(lines);
  }
  std::vector<std::string> ReadSources() {
    std::lock_guard lock(mu_);
    return read_sources_;
  }
  // Hands the alert to the handler, as the store does; false when none is set.
  bool Raise(metrics::Alert alert) {
    std::lock_guard lock(alert_mu_);
    if (!handler_) return false;
    (void)handler_(std::make_shared<const metrics::Alert>(std::move(alert)), true);
    return true;
  }
  // As the store's hand-over that must not wait: false when no handler is set or it had no room.
  bool TryRaise(metrics::Alert alert) {
    std::lock_guard lock(alert_mu_);
    if (!handler_) return false;
    return handler_(std::make_shared<const metrics::Alert>(std::move(alert)), false);
  }
  bool HasAlertHandler() {
    std::lock_guard lock(alert_mu_);
    return static_cast<bool>(handler_);
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<const records::ObservationGroup>> queued_;
  std::map<std::string, std::vector<ilog::ConstLogPtr>> context_;
  std::vector<std::string> read_sources_;
  std::mutex alert_mu_;
  AlertHandler handler_;
};

// Clusters handed in by the test; counters guarded by the provider's own lock.
class FakeClusterProvider final : public ClusterProvider {
 public:
  std::vector<std::shared_ptr<types::Clusters>> Clusters() override {
    std::lock_guard lock(mu_);
    return records_;
  }
  uint64_t TakePeriodicCounter(types::Cluster& cluster) override {
    std::lock_guard lock(mu_);
    return std::exchange(cluster.PeriodicCounter, 0);
  }
  void Set(std::vector<std::shared_ptr<types::Clusters>> records) {
    std::lock_guard lock(mu_);
    records_ = std::move(records);
  }
  void SetCounter(types::Cluster& cluster, uint64_t v) {
    std::lock_guard lock(mu_);
    cluster.PeriodicCounter = v;
  }
  uint64_t Counter(const types::Cluster& cluster) {
    std::lock_guard lock(mu_);
    return cluster.PeriodicCounter;
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<types::Clusters>> records_;
};

inline ilog::ConstLogPtr Line(const std::string& text, int64_t ts) {
  auto log = std::make_shared<ilog::Log>();
  log->RawData = ilog::MakeBytes(text);
  log->Timestamp = ts;
  return log;
}

}  // namespace mv::output::testing
