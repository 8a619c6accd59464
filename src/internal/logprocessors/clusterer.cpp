/*
 * Each log passes through `Process`, which masks one field, matches the masked text to a cluster
 * under `mu_`, stamps that cluster with the current time and then files a sample with the
 * provider. `Start` launches a thread on which `Run` waits for ticks and calls `Retire`, which
 * uses those stamps to drop idle clusters. Failed provider calls from both paths end in
 * `CountError`, whose counters `HealthView` turns into a status. `life_mu_` serialises `Start` and
 * `Stop`, while `mu_` guards the cluster list and the id map.
 */
#include "internal/logprocessors/clusterer.h"

#include <cstdlib>
#include <utility>

#include "base/task/select.h"
#include "internal/cluster/algo/drain/drain.h"
#include "internal/cluster/preprocess.h"
#include "internal/cluster/similarity.h"
#include "pkg/log/log.h"

namespace mv::logprocessors {
namespace {

// The comparison is exact, with no trimming or case folding, and an unset variable matches
// nothing.
bool EnvIs(const char* name, std::string_view want) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string_view(v) == want;
}

// Forwards each call unchanged to the store it shares, so the clusterer depends only on
// `ClusterProvider` and the store lives at least as long as this adapter.
class StoreAsClusterProvider final : public ClusterProvider {
 public:
  explicit StoreAsClusterProvider(std::shared_ptr<ptypes::MetricProvider> store)
      : store_(std::move(store)) {}
  base::Status AddClusterSample(const records::SourceDef& source,
                                const std::shared_ptr<types::ClusterData>& cluster,
                                const ilog::LogPtr& log) override {
    return store_->AddClusterSample(source, cluster, log);
  }
  void RegisterClusterSource(const records::SourceDef& source,
                             std::shared_ptr<const records::ClusterRule> rule) override {
    store_->RegisterClusterSource(source, std::move(rule));
  }
  void RegisterDropRateRecorder(const records::SourceDef& source,
                                std::shared_ptr<ratelimit::DropRateRecorder> recorder) override {
    store_->RegisterDropRateRecorder(source, std::move(recorder));
  }
  base::Status RemoveCluster(const records::SourceDef& source, uint64_t cluster_id) override {
    return store_->RemoveCluster(source, cluster_id);
  }
  void UnregisterClusters(const records::SourceDef& source) override {
    store_->UnregisterClusters(source);
  }

 private:
  std::shared_ptr<ptypes::MetricProvider> store_;
};

}  // namespace

std::shared_ptr<ClusterProvider> ClusterProviderOf(std::shared_ptr<ptypes::MetricProvider> store) {
  return std::make_shared<StoreAsClusterProvider>(std::move(store));
}

Clusterer::Clusterer(const std::string& name, ptypes::ClusterDef def,
                     std::shared_ptr<ClusterProvider> provider, ClustererOptions options)
    : name_(name + "-clusterer"),
      def_(std::move(def)),
      prov_(std::move(provider)),
      clock_(options.clock != nullptr ? options.clock : &base::RealClock()) {
  // `def_` is const, but its rule is reached through a pointer, so this write is seen by everyone
  // who shares the rule. A null rule is allowed; `Retire` then falls back to the same default.
  if (def_.Rule != nullptr && def_.Rule->Retention == records::Duration::zero()) {
    def_.Rule->Retention = std::chrono::duration_cast<records::Duration>(kDefaultRetention);
  }
  if (EnvIs("MV_CLUSTERING_ALGO", "drain")) {
    log::Debug("Cluster algo switched to drain.");
    prefix_tree_ = true;
    std::shared_ptr<drain::LogParser> parser = drain::NewLogParser();
    // The lambda owns the parser, so one parser serves this clusterer for life and what it has
    // learnt carries over from line to line.
    cluster_fn_ = [parser](types::ClusterList& list, std::string_view text) {
      return parser->Parse(list, text);
    };
  } else {
    cluster_fn_ = cluster::ApplyV1;
  }
  if (EnvIs("MV_SKIP_FSM", "1")) {
    log::Debug("Regex will be used for preprocessing.");
    regex_masking_ = true;
    preprocess_fn_ = cluster::PreprocessV1;
    cluster::WarmPreprocessV1();
  } else {
    preprocess_fn_ = cluster::PreprocessV1Ragel;
  }
  error_count_ = metrics::BuildCounter({name_, "error", "count"}).Build();
  // Same name parts as the total above, but with a ten-minute rate: this is the counter that
  // decides the health status, so old errors stop weighing on it.
  auto recent = metrics::BuildCounter({name_, "error", "count"});
  recent.WithRate(metrics::kTenMinutes);
  if (options.timers != nullptr) recent.WithTimerService(*options.timers);
  last_ten_min_error_count_ = recent.Build();
}

// The thread runs on `this`, so it has to be joined before the members go. `Stop` does nothing if
// the clusterer is not running.
Clusterer::~Clusterer() { (void)Stop(); }

ptypes::LogProcessResult Clusterer::Process(const ilog::LogPtr& log) {
  auto field = log->Fields.find(def_.ClusterFieldPath);
  if (field == log->Fields.end()) return ptypes::ContinueResult;
  std::shared_ptr<types::ClusterData> cluster;
  {
    std::lock_guard lock(mu_);
    std::string masked = preprocess_fn_(field->second);
    // On failure the function leaves before the list, the id map or any access time changes.
    base::Result<types::ClusterMatch> match = cluster_fn_(clusters_, masked);
    if (!match) {
      log::Error("failed to find cluster, err: %v", match.error());
      return ptypes::StopResult;
    }
    cluster = std::move(match->cluster);
    bool is_new = match->is_new;
    if (prefix_tree_) {
      // The tree answers with a fresh record each time: keep the first one per id, so that its
      // access time and the store's entry follow every later match.
      auto [it, inserted] = by_id_.try_emplace(cluster->ID, cluster);
      // For an id already held, only the count is carried over from the fresh record, and the held
      // record takes its place. If id 7 comes back with count 2, the record stored at the first
      // match gets count 2 and is the one stamped and sampled below.
      if (!inserted) {
        it->second->Count.store(cluster->Count.load(std::memory_order_relaxed),
                                std::memory_order_relaxed);
        cluster = it->second;
      }
      // The tree's own answer is not enough here: it may still know a cluster that `Retire`
      // dropped from the list. Whether the id was missing from `by_id_` decides if the list needs
      // the record again.
      is_new = inserted;
    }
    if (is_new) {
      clusters_.push_back(cluster);
      log::Debug(
          "Clusterer detected new cluster. Friendly name: %q. Pattern: %q. Text: %q. Current "
          "cluster count: %d, clusterer name: %s",
          cluster->FriendlyName, cluster->Pattern, masked, clusters_.size(), name_);
    } else {
      log::Trace(
          "Clusterer detected existing cluster. Friendly name: %q. Pattern: %q. Text: %q. Current "
          "cluster count: %d, clusterer name: %s",
          cluster->FriendlyName, cluster->Pattern, masked, clusters_.size(), name_);
    }
    // Stamped for new and known clusters alike, and before the lock is released, so `Retire`
    // cannot meet a newly listed cluster that has no access time yet.
    cluster->LastAccessTime = clock_->Now();
  }
  if (sample_reporting_enabled_) {
    base::Status st = prov_->AddClusterSample(def_.SourceDef, cluster, log);
    // A failed sample is counted, but the log still continues down the pipe.
    if (!st) {
      CountError();
      log::Trace("failed to add cluster sample, err: %v", st.error());
    }
  }
  return ptypes::ContinueResult;
}

void Clusterer::CountError() {
  error_count_->Add(1);
  last_ten_min_error_count_->Add(1);
}

void Clusterer::Retire() {
  std::lock_guard lock(mu_);
  // Read once, so that all clusters in this pass are measured against the same instant.
  const base::SysTime now = clock_->Now();
  const records::Duration retention =
      def_.Rule != nullptr ? def_.Rule->Retention
                           : std::chrono::duration_cast<records::Duration>(kDefaultRetention);
  std::erase_if(clusters_, [&](const std::shared_ptr<types::ClusterData>& c) {
    // Idle for exactly the retention still counts as alive: with one hour, a cluster idle for 60
    // minutes stays and one idle for a nanosecond more goes.
    if (now - c->LastAccessTime <= retention) return false;
    base::Status st = prov_->RemoveCluster(def_.SourceDef, c->ID);
    // The failure is only counted. The cluster leaves the list and the map regardless, so its
    // removal is not tried again on the next tick.
    if (!st) {
      CountError();
      log::Trace("Failed to remove cluster from cluster_provider. err: %v", st.error());
    }
    by_id_.erase(c->ID);
    return true;
  });
}

base::Status Clusterer::Start(ptypes::LogPipeHead& head) {
  std::lock_guard lock(life_mu_);
  // A second `Start` while running succeeds without registering again or launching another thread.
  if (!running_.TurnOn()) return base::Ok();
  if (def_.Rule != nullptr && def_.Rule->LoadFrequency > records::Duration::zero()) {
    prov_->RegisterClusterSource(def_.SourceDef, def_.Rule);
    sample_reporting_enabled_ = true;
  }
  // `Stop` closes the channel, so each start needs a new one. Both it and the ticker must exist
  // before the thread begins, because `Run` uses them at once.
  stop_ = std::make_unique<base::Chan<bool>>(0);
  // Made here, not on the thread, so that the first tick is due one interval after Start.
  ticker_ = std::make_unique<base::Ticker>(kRetireInterval, *clock_);
  thread_ = base::NamedThread("cluster-retire", [this] { Run(); });
  health_ = head.Services().health().Hold(name_, [this] { return HealthView(); });
  return base::Ok();
}

void Clusterer::Run() {
  std::optional<base::SysTime> tick;
  std::optional<bool> stop;
  base::Select sel;
  const int kTick = sel.Recv(ticker_->C(), &tick);
  sel.Recv(*stop_, &stop);
  // Nothing is sent on `stop_`; closing it in `Stop` wakes the wait with the other case and ends
  // the loop.
  while (sel.Wait() == kTick) {
    Retire();
    // Counted after the retirement, so whoever sees the new number also sees its effect on the
    // list.
    retires_handled_.fetch_add(1);
  }
}

base::Status Clusterer::Stop() {
  std::lock_guard lock(life_mu_);
  if (!running_.TurnOff()) return base::Ok();
  if (def_.Rule != nullptr && def_.Rule->LoadFrequency > records::Duration::zero()) {
    prov_->UnregisterClusters(def_.SourceDef);
  }
  // The order matters: closing the channel lets the thread finish, the join waits for it, and only
  // then is the ticker it was reading stopped.
  stop_->Close();
  if (thread_.joinable()) thread_.join();
  ticker_->Stop();
  health_.Reset();
  return base::Ok();
}

types::ClusterList Clusterer::GetAllClusters() const {
  std::lock_guard lock(mu_);
  // The caller gets its own list, but the records in it are shared with the processor and may
  // still change.
  return clusters_;
}

std::shared_ptr<health::Health> Clusterer::HealthView() const {
  auto h = std::make_shared<health::Health>();
  // Read once, so that the status and the reported metric agree. Five recent errors still give OK;
  // the sixth gives NOK.
  const double recent = last_ten_min_error_count_->Get();
  h->Status = std::string(recent > kMaxRecentErrors ? health::kStatusNOK : health::kStatusOK);
  h->Metrics[base::Sprintf("%s.error.count", name_)] = error_count_->Get();
  h->Metrics[base::Sprintf("%s.error.count.ten_minutes", name_)] = recent;
  h->Metrics["running"] = running_.On();
  h->Metrics["component"] = "clusterer";
  return h;
}

std::shared_ptr<Clusterer> NewClusterer(const std::string& name, ptypes::ClusterDef def,
                                        std::shared_ptr<ClusterProvider> provider,
                                        ClustererOptions options) {
  return std::make_shared<Clusterer>(name, std::move(def), std::move(provider), options);
}

}  // namespace mv::logprocessors
