// What the reporters need of a workflow's store, as small interfaces, with adapters for any store
// type that offers the same operations.
//
// `MetricProvider` serves the observation reporter: the hand-out of alerts, the queued metric
// values and the context lines of a source. `ClusterProvider` serves the cluster reporter: the
// clusters due for a report, and the taking of a cluster's periodic counter, which must read the
// counter and set it to 0 as one step under whatever guards it, so that no line counted meanwhile
// is lost. Implementations are safe for use from the reporters' tasks while the pipes feed the
// store.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/ilog/message.h"
#include "internal/types/clusters.h"
#include "pkg/metrics/names.h"
#include "records/features.h"

namespace mv::output {

using AlertPtr = std::shared_ptr<const metrics::Alert>;
// Takes one raised alert, on the raiser's task. With `wait` false it must not wait for room: it
// returns false, and keeps nothing, when it has none now. True when it took the alert.
using AlertHandler = std::function<bool(AlertPtr alert, bool wait)>;

class MetricProvider {
 public:
  virtual ~MetricProvider() = default;
  // Hands every alert raised from now on to `handler`, one call at a time and in the order they
  // were raised; the raiser waits for the call (which waits for room unless the raiser asked it
  // not to). An empty handler ends that: once it returns, no call of the earlier handler is
  // running.
  virtual void SetAlertHandler(AlertHandler handler) = 0;
  // Removes every queued metric value: one group with one numeric observation per metric.
  virtual records::Observations DequeueAll() = 0;
  // The recent lines kept for the source's alert context, oldest first; empty when none.
  virtual std::vector<ilog::ConstLogPtr> ReadContext(const std::string& source) = 0;
};

class ClusterProvider {
 public:
  virtual ~ClusterProvider() = default;
  // The records of the sources due for a report, each with a selection of its clusters.
  virtual std::vector<std::shared_ptr<types::Clusters>> Clusters() = 0;
  // The cluster's periodic counter, set to 0 in the same step.
  virtual uint64_t TakePeriodicCounter(types::Cluster& cluster) = 0;
};

// A `MetricProvider` over a store that has `SetAlertHandler`, `DequeueAll` and `ReadContext`.
template <typename Store>
class StoreMetricProvider final : public MetricProvider {
 public:
  explicit StoreMetricProvider(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  void SetAlertHandler(AlertHandler handler) override {
    store_->SetAlertHandler(std::move(handler));
  }
  records::Observations DequeueAll() override { return store_->DequeueAll(); }
  std::vector<ilog::ConstLogPtr> ReadContext(const std::string& source) override {
    return store_->ReadContext(source);
  }

 private:
  std::shared_ptr<Store> store_;
};

// A `ClusterProvider` over a store that has `Clusters` and guards the periodic counters with
// `lock` (the process-wide cluster lock).
template <typename Store>
class StoreClusterProvider final : public ClusterProvider {
 public:
  StoreClusterProvider(std::shared_ptr<Store> store, std::mutex& lock)
      : store_(std::move(store)), lock_(lock) {}
  std::vector<std::shared_ptr<types::Clusters>> Clusters() override { return store_->Clusters(); }
  uint64_t TakePeriodicCounter(types::Cluster& cluster) override {
    std::lock_guard guard(lock_);
    return std::exchange(cluster.PeriodicCounter, 0);
  }

 private:
  std::shared_ptr<Store> store_;
  std::mutex& lock_;
};

}  // namespace mv::output
