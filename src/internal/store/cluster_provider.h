// ClusterProvider: one workflow's store of log-pattern clusters, kept per source group. For each
// cluster it keeps a ring of sample lines, a periodic counter of the lines clustered into it since
// its last report, and a sentiment score of its pattern; per group it keeps the drop-rate recorder
// of the group's rate-limited cluster pipe, so that counters can be scaled back up to what the
// source produced before rate limiting.
//
// The clustering processors file samples, the cluster reporter takes the reporting snapshot every
// 10 s (through the workflow store) and the workflow store's Prometheus view takes view snapshots.
//
// Thread-safety: one process-wide lock (`ClusterLock`) serves every cluster store of the process
// and is held for each whole operation. Snapshots hand out the live `Cluster` records: their
// `PeriodicCounter` and the order of a group's list are read and changed only under that lock
// (`ResetPeriodicCounters` is the reporter's way to clear what it reported). A cluster's sample
// ring has a lock of its own. The lock is never held while a workflow store lock is wanted.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backend/core/records.h"
#include "base/error.h"
#include "base/task/clock.h"
#include "internal/ilog/message.h"
#include "internal/ratelimit/ratelimit.h"
#include "internal/types/cluster_data.h"
#include "internal/types/clusters.h"
#include "records/rule.h"
#include "records/source.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace mv::store {

// The lock shared by every cluster store of the process.
std::mutex& ClusterLock();

// Scores a pattern text by the sentiment words the backend supplied: 0 when a positive word
// occurs, otherwise minus the number of negative words found. Words are matched as literals,
// case-insensitively, also inside longer words. Immutable after construction; thread-safe.
class SentimentScorer {
 public:
  explicit SentimentScorer(const core::SentimentWords& words);
  ~SentimentScorer();
  SentimentScorer(const SentimentScorer&) = delete;
  SentimentScorer& operator=(const SentimentScorer&) = delete;

  double Score(std::string_view pattern) const;
  bool HasNegative() const { return negative_ != nullptr; }
  bool HasPositive() const { return positive_ != nullptr; }

 private:
  std::unique_ptr<re2::RE2> negative_;
  std::unique_ptr<re2::RE2> positive_;
};

// "(?i)(w1|w2|...)" of the words, each quoted as a literal; empty for no words (empty words are
// passed over: an empty alternative would match every text).
std::string SentimentPattern(const std::set<std::string>& words);

struct ClusterProviderOptions {
  base::Clock* clock = nullptr;  // times registrations and snapshots; default the real clock
};

class ClusterProvider {
 public:
  explicit ClusterProvider(const core::SentimentWords& words, ClusterProviderOptions options = {});
  ClusterProvider(const ClusterProvider&) = delete;
  ClusterProvider& operator=(const ClusterProvider&) = delete;

  // Files an empty record for the source's group, replacing (and emptying) an earlier one.
  void RegisterClusterSource(const records::SourceDef& source,
                             std::shared_ptr<const records::ClusterRule> rule);
  // Forgets the group's clusters and its drop-rate record.
  void UnregisterClusters(const records::SourceDef& source);
  void RegisterDropRateRecorder(const records::SourceDef& source,
                                std::shared_ptr<ratelimit::DropRateRecorder> recorder);
  // Counts one line into the cluster (made at its first sample, which fixes its data) and keeps
  // the line in the cluster's ring. Fails with "input must be registered first to store cluster,
  // %s" for a group not registered.
  base::Status AddClusterSample(const records::SourceDef& source,
                                const std::shared_ptr<types::ClusterData>& data,
                                const ilog::LogPtr& line);
  // Fails with "source: %s is not registered so not removing cluster %d" or "cluster id:%d not
  // found in source:%s". The last cluster takes the removed one's place in the list.
  base::Status RemoveCluster(const records::SourceDef& source, uint64_t cluster_id);

  // Per group, the top min(n, TopLimit) clusters by periodic counter and up to TopLimit more from
  // the bottom, as new records holding the live clusters. `view` off (the reporting snapshot):
  // only groups due by their load frequency, counters rescaled by the limiter's pass share since
  // the last snapshot, load time moved on. `view` on: every group, nothing changed but the order
  // of the live lists.
  std::vector<std::shared_ptr<types::Clusters>> SnapshotCluster(bool view);

  // Sets to 0, under the cluster lock, the periodic counter of every cluster in `snapshot`: what
  // the cluster reporter calls once it has reported them.
  static void ResetPeriodicCounters(const std::vector<std::shared_ptr<types::Clusters>>& snapshot);

  // Waits for a running operation of any cluster store to finish.
  void Stop();

  const SentimentScorer& Scorer() const { return scorer_; }

 private:
  struct DropRateInfo {
    std::shared_ptr<ratelimit::DropRateRecorder> recorder;
    double last_drop_count = 0;
    double last_pass_count = 0;
  };

  // Needs the cluster lock.
  double PassRateLocked(const std::string& group_id);

  std::unordered_map<std::string, types::Clusters> clusters_;
  std::unordered_map<std::string, DropRateInfo> drop_rate_infos_;
  SentimentScorer scorer_;
  base::Clock& clock_;
};

// A provider scored by the agent instance's sentiment words.
std::shared_ptr<ClusterProvider> NewClusterProvider(const core::SentimentWords& words,
                                                    ClusterProviderOptions options = {});

// `counter` / `rate` as a count: 0 when the rate is 0 (or the quotient is not a positive number),
// clamped to the largest count instead of wrapping.
uint64_t RescaleCounter(uint64_t counter, double rate);

}  // namespace mv::store
