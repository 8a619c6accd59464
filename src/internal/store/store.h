// Provider: one workflow's store, where the workflow's pipes and its reporters meet.
//
// It keeps the latest value of every named statistic the workflow's dispatch collector hands it,
// until the observation reporter drains it (every 5 s) into observations; it passes raised alerts
// on to the handler the reporter sets (to the alert channel while none is set); it keeps, per
// source group, the ring of recent lines that an alert's context is read from; it fronts the
// workflow's cluster store; and, when the local metrics endpoint runs, it shows two Prometheus
// views (the workflow's stats under its name, its clusters under "<name>_clusters") and forgets
// view values not refreshed for 30 s. The stats view is keyed by `MetricKey`: the source's parts
// come from the sources registered with `RegisterMetricSource` (else from the id's text, which
// must then have five parts), and the stat's kind decides whether reports add up.
//
// The agent builds one per workflow with `New` and `WithName`; every store is filed under its name
// in its services' store names (`WithServices`; the process's by default) from `New` to `Stop`,
// and a name may be filed once at a time.
//
// Thread-safety: every operation is safe from any task. Locks, in the order they may nest: the
// queue lock before the view-table lock (only `EnqueueAll` holds both), and the metric-source lock
// last (`EnqueueAll` takes it inside both for a name whose source it has to look up again); the
// attribute provider's and the endpoint's locks are taken inside; the cluster lock is never taken
// while a store lock is held, and no store lock is held across a blocking hand-over
// (`EnqueueAlert`); no other lock is taken while the metric-source lock is held; the alert lock is
// held only around the alert handler's call and is never taken with another store lock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/task/chan.h"
#include "base/task/clock.h"
#include "base/task/timer_service.h"
#include "internal/attributes/provider.h"
#include "internal/ilog/message.h"
#include "internal/pipeline/ptypes/ptypes.h"
#include "internal/runtime/services.h"
#include "internal/store/cluster_provider.h"
#include "internal/store/metric_key.h"
#include "internal/types/interfaces.h"
#include "pkg/exp/exp.h"
#include "pkg/metrics/names.h"
#include "pkg/stopper/stopper.h"
#include "records/features.h"
#include "records/source_id.h"

namespace mv::store {

// View values not refreshed for this long are forgotten, checked every kPromTTLTick.
inline constexpr std::chrono::seconds kPromTTL{30};
inline constexpr std::chrono::seconds kPromTTLTick{5};

struct StampedValue {
  double Value = 0;
  base::SysTime Timestamp;
};

using AlertPtr = std::shared_ptr<const metrics::Alert>;
// Takes one alert on the raiser's task; with `wait` false it must not wait for room and returns
// false, keeping nothing, when it has none now. True when it took the alert.
using AlertHandler = std::function<bool(AlertPtr alert, bool wait)>;

class Provider;
// Adjusts a store while `New` builds it.
using Option = std::function<void(Provider&)>;

Option WithName(std::string name);
// The clock that stamps values; default the real clock.
Option WithClock(base::Clock& clock);
// Where the expiry check runs (its clock times the ticks); default the shared service.
Option WithTimerService(base::TimerService& timers);
// The local endpoint the views are published on (its instance's, which outlives the store);
// default the process's.
Option WithEndpoint(exp::Endpoint& endpoint);
// The services of its instance, which outlive the store: the endpoint the views are published on
// and the names the store is filed under. Default the process's.
Option WithServices(const runtime::Services& services);

class Provider : public ptypes::MetricProvider, public stopper::Stopper {
 public:
  ~Provider() override;
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  std::string Name() const override { return name_; }

  // Queues one value (the latest per name is kept). Names without "|" are ignored.
  void Enqueue(const std::string& name, double value) override;
  // Queues every value and feeds the view table, keyed by `MetricKey`: values of a total stat
  // ("count", "sum") add up there, others replace. Names without "|" are ignored.
  void EnqueueAll(const ptypes::StatValues& values) override;
  // Tells the view the parts of the source's group id, so that stats under that id are shown
  // with those parts however the id's text reads (a path may hold "|"). Registering an id again
  // replaces its parts.
  void RegisterMetricSource(const records::SourceDef& source) override;
  // Forgets the parts of a group id; its stats are read from the id's text again.
  void UnRegisterMetricSource(const std::string& group_id) override;
  // A copy of the queued values; nothing is removed.
  ptypes::StatValues Peek() override;
  // Drains the queue: one group per queued name, with one observation carrying the last value
  // and the time of the last enqueue.
  records::Observations DequeueAll();

  // Hands the alert to the alert handler and waits for that call; without a handler, to the alert
  // channel, waiting until a receiver takes it.
  void EnqueueAlert(const metrics::Alert& alert) override;
  // As `EnqueueAlert`, but a wait on the channel gives up when `ctx` ends; false then.
  bool HandOverAlert(const base::ContextPtr& ctx, const metrics::Alert& alert);
  // Hands the alert on only without a wait: to a handler with room for it, or to a receiver
  // already waiting on the channel; false otherwise (the raiser keeps it).
  bool TryEnqueueAlert(const metrics::Alert& alert) override;
  // The receiving end of the alert channel (unbuffered, never closed), used while no handler is
  // set.
  base::Chan<AlertPtr> AlertsChannel() const { return alerts_ch_; }
  // Hands every alert raised from now on to `handler` instead of the channel, on the raiser's
  // task, one call at a time, in the order of the raisers' turns (a handler that waits holds up
  // the store's other raisers with it). An empty handler restores the channel; once this returns,
  // no call of the earlier handler is running.
  void SetAlertHandler(AlertHandler handler);
  // A handler that takes every alert it is given, waiting as long as it needs.
  void SetAlertHandler(std::function<void(AlertPtr)> handler);
  void SetAlertHandler(std::nullptr_t) { SetAlertHandler(AlertHandler{}); }

  void RegisterContextSource(const std::string& group_id,
                             std::shared_ptr<types::ContextProvider> provider) override;
  void UnRegisterContextSource(const std::string& group_id) override;
  // The recent lines of the group, oldest first; empty when the group has no context source.
  std::vector<ilog::ConstLogPtr> ReadContext(const std::string& source);

  // The cluster store's reporting snapshot.
  std::vector<std::shared_ptr<types::Clusters>> Clusters();
  base::Status AddClusterSample(const records::SourceDef& source,
                                const std::shared_ptr<types::ClusterData>& cluster,
                                const ilog::LogPtr& log) override;
  void RegisterClusterSource(const records::SourceDef& source,
                             std::shared_ptr<const records::ClusterRule> rule) override;
  void RegisterDropRateRecorder(const records::SourceDef& source,
                                std::shared_ptr<ratelimit::DropRateRecorder> recorder) override;
  base::Status RemoveCluster(const records::SourceDef& source, uint64_t cluster_id) override;
  void UnregisterClusters(const records::SourceDef& source) override;

  // The two Prometheus views' samples.
  std::vector<exp::PromMetric> MetricsView();
  std::vector<exp::PromMetric> ClustersView();
  // Write the lines of those samples, as the endpoint reads them on every scrape, without a
  // sample or a label map of each (a thousand sources have thousands).
  void WriteMetricsView(exp::PromText& w);
  void WriteClustersView(exp::PromText& w);

  // Ends the expiry check, withdraws the views, stops the cluster store and frees the name.
  // Queued values, context sources and the alert queue stay as they are. Later calls do nothing.
  base::Status Stop() override;

 private:
  friend std::shared_ptr<Provider> New(std::shared_ptr<attributes::Provider>,
                                       std::shared_ptr<ClusterProvider>, std::vector<Option>);
  friend Option WithName(std::string);
  friend Option WithClock(base::Clock&);
  friend Option WithTimerService(base::TimerService&);
  friend Option WithEndpoint(exp::Endpoint&);
  friend Option WithServices(const runtime::Services&);

  Provider(std::shared_ptr<attributes::Provider> attrs, std::shared_ptr<ClusterProvider> clusters);
  void ExpireViewValues();
  attributes::AttrPtr AttributesOf(std::string_view piped_name);
  // Calls `fn(sample name, attributes, source parts, value, timestamp)` for each value of the
  // view, in its order.
  template <typename Fn>
  void ForEachViewSample(Fn&& fn);
  // Calls `fn(name, custom tags, own labels, value)` for each cluster of the cluster view.
  template <typename Fn>
  void ForEachClusterSample(Fn&& fn);
  // The parts of the last id a run of names was read under.
  struct SourceOfId {
    bool known = false;
    std::string_view id;
    std::shared_ptr<const records::SourceIDParts> parts;  // null: the id has no view
  };
  // The parts of the source id of a piped name; none for a name without "|" or over an
  // unregistered id that does not have five parts. `last` keeps the parts of the id between the
  // names of one run.
  std::shared_ptr<const records::SourceIDParts> ViewSourceOf(std::string_view piped_name,
                                                             SourceOfId& last);

  using QueueTable = std::map<std::string, StampedValue>;
  // One value of the view; its attributes are looked up by its key's piped name. It also keeps
  // what lets a later report of its name skip the lookups a first report needs: the version of
  // the registered sources its parts were found at (the same version gives the same parts), and
  // the name's entry in the queue while that queue has not been drained.
  struct ViewValue {
    StampedValue Stamped;
    uint64_t checked_at = 0;  // a version of `metric_sources_`
    uint64_t queued_in = 0;   // 1 + the drains of the queue when `queued` was set; 0 for none
    QueueTable::iterator queued;
  };

  std::string name_;
  std::mutex contexts_mu_;
  // Hashed: group ids of one host share long beginnings, which an ordered table compares again
  // at every step.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::shared_ptr<types::ContextProvider>> context_providers_;
  std::shared_ptr<attributes::Provider> attr_provider_;
  std::shared_ptr<ClusterProvider> cluster_provider_;
  std::mutex temp_metrics_mu_;
  QueueTable temp_metrics_;
  // How often the queue was drained (each drain takes its entries away); under the queue lock.
  uint64_t drains_ = 0;
  std::mutex prom_metrics_mu_;
  using ViewTable = std::map<MetricKey, ViewValue, MetricKeyLess>;
  ViewTable prom_metrics_;
  // The view's entries by their piped name (a view of the key's own text), so that a report of a
  // stat already shown finds its entry at once; under `prom_metrics_mu_`. Of two entries of one
  // name (the id's parts changed), the one last reported.
  std::unordered_map<std::string_view, ViewTable::iterator> prom_index_;
  std::mutex metric_sources_mu_;
  std::unordered_map<std::string, std::shared_ptr<const records::SourceIDParts>, TextHash,
                     std::equal_to<>>
      metric_sources_;
  // Raised, under the metric-source lock, by every change of `metric_sources_`.
  std::atomic<uint64_t> metric_sources_version_{0};
  base::Chan<AlertPtr> alerts_ch_{0};
  std::mutex alert_mu_;
  AlertHandler alert_handler_;

  base::Clock* clock_ = nullptr;
  base::TimerService* timers_ = nullptr;
  exp::Endpoint* endpoint_ = nullptr;
  runtime::StoreNames* names_ = nullptr;
  base::TimerHandle expiry_;
  bool published_ = false;
  bool registered_ = false;
  std::atomic<bool> stopped_{false};
};

// Builds, names, registers and (endpoint on) publishes a store. A null cluster store gets an
// empty one of its own. A name already registered ends the process ("duplicate store provider
// registration with name %s"); without `WithName` the name is "store-%d" with the number of
// stores filed in its services.
std::shared_ptr<Provider> New(std::shared_ptr<attributes::Provider> attr_provider,
                              std::shared_ptr<ClusterProvider> cluster_provider,
                              std::vector<Option> options = {});

}  // namespace mv::store
