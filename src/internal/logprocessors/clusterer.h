// The clusterer: the last step of a workflow's cluster pipe. It masks the variable parts of each
// line, assigns the line to a log-pattern cluster, and records the cluster with the line as a
// sample in the workflow's cluster store.
//
// The cluster function is the similarity clustering, or the prefix-tree clustering when
// "MV_CLUSTERING_ALGO" is exactly "drain"; the masking is the scanner, or the regular expressions
// when "MV_SKIP_FSM" is exactly "1" (both read at construction). Once a minute clusters that saw
// no line for longer than the rule's retention (1 h when the rule gives none) are retired: they
// leave the processor's list and the store. Both cluster functions retire by last use: the
// prefix tree hands out a fresh record on every match, so the list keeps one record per cluster
// id, stamps it on every match, and takes a cluster in again when it comes back after being
// retired, so that the store's re-created entry retires too.
//
// Thread-safety: `Process` runs on the pipe's task and the retirement on the processor's own
// thread; the processor lock guards the list and each call of the cluster function, and is taken
// before the clustering lock and the store's lock. Samples go to the store after the processor
// lock is released. The health view reads atomic counters.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/task/chan.h"
#include "base/task/clock.h"
#include "base/task/thread.h"
#include "base/task/ticker.h"
#include "base/task/timer_service.h"
#include "internal/logprocessors/lifecycle.h"
#include "internal/pipeline/ptypes/ptypes.h"
#include "internal/types/cluster_data.h"
#include "pkg/metrics/counter.h"

namespace mv::logprocessors {

// The workflow's cluster store as the clusterer sees it.
class ClusterProvider {
 public:
  virtual ~ClusterProvider() = default;
  virtual base::Status AddClusterSample(const records::SourceDef& source,
                                        const std::shared_ptr<types::ClusterData>& cluster,
                                        const ilog::LogPtr& log) = 0;
  virtual void RegisterClusterSource(const records::SourceDef& source,
                                     std::shared_ptr<const records::ClusterRule> rule) = 0;
  virtual void RegisterDropRateRecorder(const records::SourceDef& source,
                                        std::shared_ptr<ratelimit::DropRateRecorder> recorder) = 0;
  virtual base::Status RemoveCluster(const records::SourceDef& source, uint64_t cluster_id) = 0;
  virtual void UnregisterClusters(const records::SourceDef& source) = 0;
};

// The workflow store seen as a `ClusterProvider`.
std::shared_ptr<ClusterProvider> ClusterProviderOf(std::shared_ptr<ptypes::MetricProvider> store);

struct ClustererOptions {
  // The clock of the retire ticks and of the clusters' access times; default the real one.
  base::Clock* clock = nullptr;
  // Where the ten-minute error window turns; default the shared service.
  base::TimerService* timers = nullptr;
};

class Clusterer final : public ptypes::LogProcessor {
 public:
  using ClusterFn =
      std::function<base::Result<types::ClusterMatch>(types::ClusterList&, std::string_view)>;
  using PreprocessFn = std::function<std::string(std::string_view)>;

  static constexpr std::chrono::seconds kRetireInterval{60};
  static constexpr std::chrono::hours kDefaultRetention{1};
  // Errors within ten minutes above which the health turns "nok".
  static constexpr double kMaxRecentErrors = 5;

  // Named "<name>-clusterer". A rule retention of zero is set to one hour in the shared rule.
  Clusterer(const std::string& name, ptypes::ClusterDef def,
            std::shared_ptr<ClusterProvider> provider, ClustererOptions options = {});
  ~Clusterer() override;

  std::string Name() const override { return name_; }
  ptypes::LogProcessResult Process(const ilog::LogPtr& log) override;
  base::Status Start(ptypes::LogPipeHead& head) override;
  base::Status Stop() override;

  // The processor's clusters, under its lock.
  types::ClusterList GetAllClusters() const;
  bool uses_prefix_tree() const { return prefix_tree_; }
  bool uses_regex_masking() const { return regex_masking_; }
  double ErrorCount() const { return error_count_->Get(); }
  double RecentErrorCount() const { return last_ten_min_error_count_->Get(); }
  // Retire ticks fully handled so far; lets tests wait for the thread without sleeping.
  uint64_t RetiresHandled() const { return retires_handled_.load(); }
  // Runs one retirement now (what every tick does).
  void Retire();

 private:
  void Run();
  void CountError();
  std::shared_ptr<health::Health> HealthView() const;

  const std::string name_;
  const ptypes::ClusterDef def_;
  const std::shared_ptr<ClusterProvider> prov_;
  base::Clock* clock_;
  bool prefix_tree_ = false;
  bool regex_masking_ = false;
  bool sample_reporting_enabled_ = false;
  ClusterFn cluster_fn_;
  PreprocessFn preprocess_fn_;
  std::shared_ptr<metrics::Counter> error_count_;
  std::shared_ptr<metrics::Counter> last_ten_min_error_count_;
  RunningFlag running_;
  std::mutex life_mu_;

  mutable std::mutex mu_;  // the processor lock
  types::ClusterList clusters_;
  // Prefix tree only: the list's record of each cluster id.
  std::unordered_map<uint64_t, std::shared_ptr<types::ClusterData>> by_id_;

  std::atomic<uint64_t> retires_handled_{0};
  std::unique_ptr<base::Chan<bool>> stop_;
  std::unique_ptr<base::Ticker> ticker_;
  base::NamedThread thread_;
  // After the members its health function reads, so that it is withdrawn before they go.
  health::Registration health_;
};

std::shared_ptr<Clusterer> NewClusterer(const std::string& name, ptypes::ClusterDef def,
                                        std::shared_ptr<ClusterProvider> provider,
                                        ClustererOptions options = {});

}  // namespace mv::logprocessors
