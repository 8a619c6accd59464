// Fakes of the workflow store and the pusher fan-out for the builder and manager tests.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/eventually.h"
#include "internal/pipeline/ptypes/ptypes.h"
#include "internal/ratelimit/ratelimit.h"
#include "records/features.h"
#include "records/source_id.h"

namespace mv::pipeline::testing {

// Keeps every stat and alert it receives; safe from any task.
class FakeStore : public ptypes::MetricProvider {
 public:
  // A later value for the same name replaces the earlier one, so only the latest is kept. The
  // notification makes WaitForStat check its name again.
  void Enqueue(const std::string& name, double value) override {
    std::lock_guard l(mu_);
    stats_[name] = value;
    cv_.notify_all();
  }
  // Merges into what is already stored: {a: 1, b: 2} followed by {b: 3} leaves {a: 1, b: 3}. The
  // lock is held for the whole loop, so a reader sees all of one call's stats or none of them.
  void EnqueueAll(const ptypes::StatValues& stats) override {
    std::lock_guard l(mu_);
    for (const auto& [k, v] : stats) stats_[k] = v;
    cv_.notify_all();
  }
  // Returns a copy and removes nothing, as the MetricProvider contract asks, so stats pile up for
  // the life of the fake.
  ptypes::StatValues Peek() override {
    std::lock_guard l(mu_);
    return stats_;
  }
  // Adds one entry per metric in the alert, so a metric alerted twice is listed twice. It does not
  // signal cv_, so a test can't wait for an alert through WaitForStat.
  void EnqueueAlert(const metrics::Alert& alert) override {
    std::lock_guard l(mu_);
    for (const auto& m : alert.Metrics) alerted_.push_back(m.Metric->String());
  }
  base::Status AddClusterSample(const records::SourceDef&,
                                const std::shared_ptr<types::ClusterData>&,
                                const ilog::LogPtr&) override {
    return {};
  }
  void RegisterClusterSource(const records::SourceDef&,
                             std::shared_ptr<const records::ClusterRule>) override {}
  void RegisterContextSource(const std::string& group_id,
                             std::shared_ptr<types::ContextProvider> provider) override {
    std::lock_guard l(mu_);
    // Registering a group again replaces its provider.
    contexts_[group_id] = std::move(provider);
  }
  void RegisterDropRateRecorder(const records::SourceDef&,
                                std::shared_ptr<ratelimit::DropRateRecorder> recorder) override {
    std::lock_guard l(mu_);
    // The source is ignored; recorders are kept in order of registration, and nothing removes
    // them.
    recorders_.push_back(std::move(recorder));
  }
  // The list is a copy but the recorders in it are shared, so their counts keep moving after the
  // call.
  std::vector<std::shared_ptr<ratelimit::DropRateRecorder>> Recorders() {
    std::lock_guard l(mu_);
    return recorders_;
  }
  base::Status RemoveCluster(const records::SourceDef&, uint64_t) override { return {}; }
  void UnRegisterContextSource(const std::string& group_id) override {
    std::lock_guard l(mu_);
    contexts_.erase(group_id);
  }
  void UnregisterClusters(const records::SourceDef&) override {}
  void RegisterMetricSource(const records::SourceDef& source) override {
    std::lock_guard l(mu_);
    metric_sources_[source.GroupID()] = records::GroupIDParts(source);
  }
  void UnRegisterMetricSource(const std::string& group_id) override {
    std::lock_guard l(mu_);
    metric_sources_.erase(group_id);
  }
  std::map<std::string, records::SourceIDParts> MetricSources() {
    std::lock_guard l(mu_);
    return metric_sources_;
  }

  // The context provider registered for the group; null when none is.
  std::shared_ptr<types::ContextProvider> Context(const std::string& group_id) {
    std::lock_guard l(mu_);
    auto it = contexts_.find(group_id);
    // The caller shares ownership, so the provider stays valid even if the group is unregistered
    // afterwards.
    return it == contexts_.end() ? nullptr : it->second;
  }
  std::vector<std::string> ContextSources() {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    // The map iterates in key order, so the ids come out sorted.
    for (const auto& [k, v] : contexts_) out.push_back(k);
    return out;
  }
  // Sorted names of the alerted metrics.
  std::vector<std::string> AlertedMetrics() {
    std::lock_guard l(mu_);
    // Sorts a copy, which leaves alerted_ in order of arrival.
    auto out = alerted_;
    std::sort(out.begin(), out.end());
    return out;
  }
  bool HasStat(const std::string& name) {
    std::lock_guard l(mu_);
    return stats_.contains(name);
  }
  // Waits for a stat written by another task; the bound only ends a broken test.
  bool WaitForStat(const std::string& name) {
    std::unique_lock l(mu_);
    // The predicate is tested before sleeping, so a stat that arrived earlier returns true at
    // once; false means the time ran out without it.
    return cv_.wait_for(l, testwait::ScaledWait(std::chrono::seconds(60)),
                        [&] { return stats_.contains(name); });
  }

 private:
  // Guards every container below; cv_ is signalled only when stats_ is written.
  std::mutex mu_;
  std::condition_variable cv_;
  ptypes::StatValues stats_;
  std::vector<std::string> alerted_;
  std::vector<std::shared_ptr<ratelimit::DropRateRecorder>> recorders_;
  std::map<std::string, std::shared_ptr<types::ContextProvider>> contexts_;
  std::map<std::string, records::SourceIDParts> metric_sources_;
};

// Accepts the given datasets and keeps the text of every pushed observation.
class FakePusher : public types::Pusher {
 public:
  explicit FakePusher(const std::vector<std::string>& datasets) {
    for (const auto& d : datasets) features_.Set[d] = true;
  }
  base::Status BatchPush(const records::Observations& batch) override {
    std::lock_guard l(mu_);
    for (const auto& g : batch.Groups) {
      // An observation without a string value is kept as "", so there is one text per observation:
      // values "x", none, "y" give three entries.
      for (const auto& o : g->Observations) texts_.push_back(o->StringValue.value_or(""));
    }
    return {};
  }
  // Needs no lock because features_ is filled in the constructor and not changed afterwards.
  records::Features Features() const override { return features_; }
  // Texts come back in push order, unsorted.
  std::vector<std::string> Texts() {
    std::lock_guard l(mu_);
    return texts_;
  }

 private:
  records::Features features_;
  std::mutex mu_;
  std::vector<std::string> texts_;
};

}  // namespace mv::pipeline::testing
