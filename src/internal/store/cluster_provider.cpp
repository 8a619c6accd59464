/*
 * Counts log lines into pattern clusters per source group and picks the busiest and quietest ones
 * for reporting. A source has to be registered first; each sample then finds or makes its cluster,
 * which is shared between an ID map for lookup and a list for ranking. A pattern is scored by
 * sentiment only when its cluster is made. The reporting snapshot scales the live counters in
 * place by the limiter's pass share, so the caller clears them through ResetPeriodicCounters
 * before the next one falls due.
 */
#include "internal/store/cluster_provider.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/sprintf.h"
#include "pkg/log/log.h"

namespace mv::store {

// The function-local static is built on first use, and thread-safely. The mutex is not recursive,
// so code that holds it must not call a provider method that takes it again.
std::mutex& ClusterLock() {
  static std::mutex mu;
  return mu;
}

// The set iterates in sorted order, so equal word sets give equal patterns: {"fail", "a.b"}
// becomes (?i)(a\.b|fail).
std::string SentimentPattern(const std::set<std::string>& words) {
  std::string joined;
  for (const auto& w : words) {
    if (w.empty()) continue;
    if (!joined.empty()) joined += '|';
    // The words come from the backend: quoted, so that a word such as "(" or "a.b" is the text
    // itself and cannot break or widen the whole pattern.
    joined += RE2::QuoteMeta(w);
  }
  if (joined.empty()) return {};
  return "(?i)(" + joined + ")";
}

namespace {

// Null stands both for "no words" and for a pattern that failed to compile; the scorer treats the
// two alike, so a bad word list switches off one side instead of failing construction.
std::unique_ptr<RE2> CompileSentiment(const std::set<std::string>& words, const char* side) {
  const std::string pattern = SentimentPattern(words);
  if (pattern.empty()) return nullptr;
  RE2::Options opts;
  // RE2's own error logging is off because the failure is logged below.
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, opts);
  if (!re->ok()) {
    log::Error(side[0] == 'n' ? "Unable to create negative sentiment regex %v"
                              : "Unable to create positive sentiment regex %v",
               re->error());
    return nullptr;
  }
  return re;
}

// Non-overlapping matches of `re` in `text`.
int CountMatches(const RE2& re, std::string_view text) {
  int n = 0;
  size_t pos = 0;
  // Matching runs over the whole text with a moving start position. With the words "err" and
  // "error", the text "error error" counts 2: each match takes "err", and the search resumes after
  // it.
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    ++n;
    const size_t end = static_cast<size_t>(match.data() - text.data()) + match.size();
    // An empty match would leave the position where it is and loop forever, so it steps one byte
    // further.
    pos = match.empty() ? end + 1 : end;
  }
  return n;
}

}  // namespace

SentimentScorer::SentimentScorer(const core::SentimentWords& words)
    : negative_(CompileSentiment(words.NegativeWords, "negative")),
      positive_(CompileSentiment(words.PositiveWords, "positive")) {}

// Defined here because the header only forward-declares RE2, and the unique_ptr members need the
// complete type to delete it.
SentimentScorer::~SentimentScorer() = default;

double SentimentScorer::Score(std::string_view pattern) const {
  if (pattern.empty()) return 0;
  // The positive side is tested first and overrides any negative count: with "failover" positive
  // and "fail" negative, "failover fail" scores 0 rather than -2.
  if (positive_ != nullptr &&
      RE2::PartialMatch(re2::StringPiece(pattern.data(), pattern.size()), *positive_)) {
    log::Debug("Pattern %s positive exception sentiment score: 0", std::string(pattern));
    return 0;
  }
  if (negative_ == nullptr) return 0;
  const double score = -static_cast<double>(CountMatches(*negative_, pattern));
  log::Debug("Pattern %s sentiment score: %f", std::string(pattern), score);
  return score;
}

// The fraction is cut off, not rounded: 10 lines at a rate of 0.25 give 40, and 10 at 0.3 give 33.
uint64_t RescaleCounter(uint64_t counter, double rate) {
  if (rate == 0) return 0;
  const double estimate = static_cast<double>(counter) / rate;
  // Written so that NaN lands on 0 as well.
  if (!(estimate > 0)) return 0;
  // 2^64: any double at or above it does not fit (the conversion would be undefined).
  constexpr double kLimit = 18446744073709551616.0;
  if (estimate >= kLimit) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(estimate);
}

// The clock is kept by reference, so one passed in the options must outlive the provider.
ClusterProvider::ClusterProvider(const core::SentimentWords& words, ClusterProviderOptions options)
    : scorer_(words), clock_(options.clock != nullptr ? *options.clock : base::RealClock()) {}

void ClusterProvider::RegisterClusterSource(const records::SourceDef& source,
                                            std::shared_ptr<const records::ClusterRule> rule) {
  std::string group = source.GroupID();
  types::Clusters record;
  record.SourceDef = source;
  record.Config = std::move(rule);
  std::lock_guard lock(ClusterLock());
  // Load frequency is measured from registration, so a new group first becomes due for reporting
  // one full interval later.
  record.LastLoadedTime = clock_.Now();
  clusters_.insert_or_assign(std::move(group), std::move(record));
}

void ClusterProvider::UnregisterClusters(const records::SourceDef& source) {
  const std::string group = source.GroupID();
  std::lock_guard lock(ClusterLock());
  clusters_.erase(group);
  drop_rate_infos_.erase(group);
}

void ClusterProvider::RegisterDropRateRecorder(
    const records::SourceDef& source, std::shared_ptr<ratelimit::DropRateRecorder> recorder) {
  std::string group = source.GroupID();
  std::lock_guard lock(ClusterLock());
  // Both baselines start at 0, so the first pass rate covers everything the recorder has counted
  // so far. Registering again replaces the recorder and its baselines together.
  drop_rate_infos_.insert_or_assign(std::move(group), DropRateInfo{std::move(recorder), 0, 0});
}

base::Status ClusterProvider::AddClusterSample(const records::SourceDef& source,
                                               const std::shared_ptr<types::ClusterData>& data,
                                               const ilog::LogPtr& line) {
  const std::string group = source.GroupID();
  std::lock_guard lock(ClusterLock());
  auto it = clusters_.find(group);
  if (it == clusters_.end()) {
    return base::Fail(base::Sprintf("input must be registered first to store cluster, %s", group));
  }
  types::Clusters& record = it->second;
  const int sample_size = record.Config != nullptr ? record.Config->SampleSize : 0;
  // operator[] leaves a null slot for an unknown ID; the block below fills it.
  auto& slot = record.ClustersByID[data->ID];
  if (slot == nullptr) {
    auto cluster = std::make_shared<types::Cluster>();
    cluster->Data = data;
    // A sample size of 0 wants no samples: the cluster keeps no ring.
    if (sample_size != 0) {
      auto ring = ilog::NewLogBuffer(sample_size);
      if (ring) {
        // Without a ring the cluster is still made and counted; the null check before Write covers
        // that case.
        cluster->Samples = std::move(*ring);
      } else {
        log::Trace("Failed to create circular buffer for cluster %s. err: %v", data->FriendlyName,
                   ring.error());
      }
    }
    cluster->SentimentScore = scorer_.Score(data->Pattern);
    // List and map share one Cluster, so an increment through the slot is what the snapshot ranks
    // by.
    record.Items.push_back(cluster);
    slot = std::move(cluster);
  }
  if (sample_size > 0 && slot->Samples != nullptr) slot->Samples->Write(line);
  ++slot->PeriodicCounter;
  return base::Ok();
}

base::Status ClusterProvider::RemoveCluster(const records::SourceDef& source, uint64_t cluster_id) {
  const std::string group = source.GroupID();
  std::lock_guard lock(ClusterLock());
  auto it = clusters_.find(group);
  if (it == clusters_.end()) {
    return base::Fail(base::Sprintf("source: %s is not registered so not removing cluster %d",
                                    group, cluster_id));
  }
  types::Clusters& record = it->second;
  if (record.ClustersByID.erase(cluster_id) == 0) {
    return base::Fail(base::Sprintf("cluster id:%d not found in source:%s", cluster_id, group));
  }
  auto& items = record.Items;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i]->Data->ID == cluster_id) {
      // Filling the gap from the back avoids shifting the list; its order is free to change
      // because SnapshotCluster sorts before picking.
      items[i] = std::move(items.back());
      items.pop_back();
      break;
    }
  }
  return base::Ok();
}

// Each call moves the baselines, so it must run once per reporting snapshot and not for a view,
// which would use up the delta. If drops go from 100 to 130 and passes from 50 to 60, the rate is
// 10 / 40 = 0.25.
double ClusterProvider::PassRateLocked(const std::string& group_id) {
  auto it = drop_rate_infos_.find(group_id);
  if (it == drop_rate_infos_.end() || it->second.recorder == nullptr) return 1;
  DropRateInfo& info = it->second;
  const double drop = info.recorder->GetDropCount();
  const double pass = info.recorder->GetPassCount();
  const double delta_drop = drop - info.last_drop_count;
  const double delta_pass = pass - info.last_pass_count;
  const double delta_total = delta_drop + delta_pass;
  info.last_drop_count = drop;
  info.last_pass_count = pass;
  // No traffic since the last call would divide 0 by 0; a rate of 1 leaves the counters as they
  // are.
  if (delta_total == 0) return 1;
  log::Trace("deltaDrop: %v, deltaPass: %v, deltaTotal: %v", delta_drop, delta_pass, delta_total);
  return delta_pass / delta_total;
}

std::vector<std::shared_ptr<types::Clusters>> ClusterProvider::SnapshotCluster(bool view) {
  std::vector<std::shared_ptr<types::Clusters>> out;
  std::lock_guard lock(ClusterLock());
  const base::SysTime now = clock_.Now();
  for (auto& [group, record] : clusters_) {
    const auto load_frequency =
        record.Config != nullptr ? record.Config->LoadFrequency : records::Duration{0};
    if (!view && now - record.LastLoadedTime < load_frequency) continue;

    auto& items = record.Items;
    std::sort(items.begin(), items.end(),
              [](const auto& a, const auto& b) { return a->PeriodicCounter > b->PeriodicCounter; });
    const int64_t n = static_cast<int64_t>(items.size());
    const int64_t limit = record.Config != nullptr ? record.Config->TopLimit : 0;
    // A missing rule or a limit of 0 or less gives no top clusters and, through the floor below,
    // no bottom ones, so the group yields an empty record.
    const int64_t top = std::max<int64_t>(0, std::min(n, limit));

    auto snap = std::make_shared<types::Clusters>();
    snap->SourceDef = record.SourceDef;
    snap->Items.reserve(static_cast<size_t>(top) * 2);
    for (int64_t i = 0; i < top; ++i) snap->Items.push_back(items[static_cast<size_t>(i)]);
    // From the end backwards: above the last top index and within TopLimit of the end.
    const int64_t floor = std::max(top - 1, n - limit - 1);
    // With n = 5 and limit 3, the top takes 0 to 2, the floor is 2 and the bottom takes 4 and 3,
    // so none is picked twice. With n = 10 the floor is 6 and the bottom takes 9, 8 and 7.
    int64_t bottom = 0;
    for (int64_t i = n - 1; i > floor; --i, ++bottom) {
      snap->Items.push_back(items[static_cast<size_t>(i)]);
    }
    log::Trace(
        "Picked %d top clusters and %d bottom clusters, total clusters to be reported: %d. "
        "source: %s",
        top, bottom, top + bottom, group);

    if (!view) {
      const double rate = PassRateLocked(group);
      log::Trace("Log pass rate is %f for source %s", rate, group);
      for (const auto& c : snap->Items) {
        const uint64_t estimate = RescaleCounter(c->PeriodicCounter, rate);
        log::Trace("Cluster %s, periodic count: %v, estimate: %v", c->Data->FriendlyName,
                   c->PeriodicCounter, estimate);
        // This writes to the live cluster, not a copy. A counter not cleared before the next due
        // snapshot would have its estimate scaled a second time.
        c->PeriodicCounter = estimate;
      }
      record.LastLoadedTime = now;
    }
    out.push_back(std::move(snap));
  }
  return out;
}

// The snapshot shares ownership of its clusters, so clearing works even for one that has since
// been removed or whose source was unregistered.
void ClusterProvider::ResetPeriodicCounters(
    const std::vector<std::shared_ptr<types::Clusters>>& snapshot) {
  std::lock_guard lock(ClusterLock());
  for (const auto& record : snapshot) {
    for (const auto& c : record->Items) c->PeriodicCounter = 0;
  }
}

// Taking and releasing the lock is all it does: stored clusters stay, and later calls still work.
void ClusterProvider::Stop() { std::lock_guard lock(ClusterLock()); }

std::shared_ptr<ClusterProvider> NewClusterProvider(const core::SentimentWords& words,
                                                    ClusterProviderOptions options) {
  return std::make_shared<ClusterProvider>(words, options);
}

}  // namespace mv::store
