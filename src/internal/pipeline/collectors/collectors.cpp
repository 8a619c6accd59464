/*
 * Passes named values from producers to readers: they are pushed in through Enqueue or EnqueueAll
 * and read through Peek, which drains the gathering buffer but only copies the filtering
 * collector's map. The dispatcher and the fan-out store no values themselves; one forwards to a
 * fixed list, the other to whichever feeds still have an owner. A feed is such a gathering buffer,
 * and its reader peeks it directly, since peeking the fan-out gives an empty map.
 */
#include "internal/pipeline/collectors/collectors.h"

#include <iterator>
#include <optional>
#include <utility>
#include <vector>

namespace mv::collectors {

DispatchCollector::DispatchCollector(std::vector<std::shared_ptr<ptypes::StatCollector>> targets,
                                     std::shared_ptr<ptypes::StatCollector> internal)
    : targets_(std::move(targets)), internal_(std::move(internal)) {}

void DispatchCollector::Enqueue(const std::string& name, double value) {
  for (const auto& t : targets_) t->Enqueue(name, value);
  // The internal collector may be null, a target may not: the loop above calls each one unchecked.
  if (internal_) internal_->Enqueue(name, value);
}

void DispatchCollector::EnqueueAll(const StatValues& stats) {
  for (const auto& t : targets_) t->EnqueueAll(stats);
  if (internal_) internal_->EnqueueAll(stats);
}

StatValues DispatchCollector::Peek() { return internal_ ? internal_->Peek() : StatValues{}; }

void IntermediateCollector::Enqueue(const std::string& name, double value) {
  std::lock_guard lock(stats_mu_);
  stats_.insert_or_assign(name, value);
}

void IntermediateCollector::EnqueueAll(const StatValues& stats) {
  std::lock_guard lock(stats_mu_);
  // The names come in the table's own order: after the first, each is looked for next to the one
  // before rather than from the top.
  std::optional<StatValues::iterator> at;
  for (const auto& [name, value] : stats) {
    // The hint is the entry right after the one just written. With b, d, f gathered and a, b, c
    // arriving, a is looked up from the top, b meets hint b and overwrites it, and c goes in
    // before hint d. A hint that is off, because gathered names lie in between, costs time but not
    // correctness.
    at = std::next(at ? stats_.insert_or_assign(*at, name, value)
                      : stats_.insert_or_assign(name, value).first);
  }
}

StatValues IntermediateCollector::Peek() {
  // Taking the map and leaving an empty one is one step under the lock, so a concurrent value
  // lands in this map or the next, never in both or neither.
  std::lock_guard lock(stats_mu_);
  // The caller owns the gathered map from now on; an empty one takes its place.
  return std::exchange(stats_, StatValues{});
}

SelectiveCollector::SelectiveCollector(std::shared_ptr<ptypes::StatCollector> next,
                                       const std::vector<std::string>& allowlist)
    : next_collector_(std::move(next)), allowlist_(allowlist.begin(), allowlist.end()) {}

// Needs stats_mu_ held by the caller. Storing and forwarding under one lock gives the next
// collector the values of a name in the order they were stored here.
void SelectiveCollector::EnqueueLocked(const std::string& name, double value) {
  stats_.insert_or_assign(name, value);
  if (next_collector_ && allowlist_.contains(name)) next_collector_->Enqueue(name, value);
}

void SelectiveCollector::Enqueue(const std::string& name, double value) {
  std::lock_guard lock(stats_mu_);
  EnqueueLocked(name, value);
}

void SelectiveCollector::EnqueueAll(const StatValues& stats) {
  std::lock_guard lock(stats_mu_);
  for (const auto& [name, value] : stats) EnqueueLocked(name, value);
}

StatValues SelectiveCollector::Peek() {
  std::lock_guard lock(stats_mu_);
  return stats_;
}

std::shared_ptr<ptypes::StatCollector> NewSelectiveCollector(
    std::shared_ptr<ptypes::StatCollector> next, const std::vector<std::string>& allowlist) {
  return std::make_shared<SelectiveCollector>(std::move(next), allowlist);
}

std::shared_ptr<ptypes::StatCollector> FeedFanOut::NewFeed() {
  auto feed = std::make_shared<IntermediateCollector>();
  std::lock_guard lock(mu_);
  // Expired entries are removed only here; the other methods just skip them.
  std::erase_if(feeds_, [](const auto& w) { return w.expired(); });
  feeds_.push_back(feed);
  return feed;
}

namespace {

// The fan-out seen from a pipe that must not feed itself.
class AllButCollector final : public ptypes::StatCollector {
 public:
  // Holding own strongly keeps its address from being reused by a later feed, which would then be
  // skipped by mistake. It also keeps that feed live; a null own skips nobody.
  AllButCollector(std::shared_ptr<FeedFanOut> fan_out, std::shared_ptr<ptypes::StatCollector> own)
      : fan_out_(std::move(fan_out)), own_(std::move(own)) {}
  void Enqueue(const std::string& name, double value) override {
    fan_out_->EnqueueExcept(name, value, own_.get());
  }
  void EnqueueAll(const StatValues& stats) override {
    fan_out_->EnqueueAllExcept(stats, own_.get());
  }
  StatValues Peek() override { return {}; }

 private:
  const std::shared_ptr<FeedFanOut> fan_out_;
  const std::shared_ptr<ptypes::StatCollector> own_;
};

}  // namespace

std::shared_ptr<ptypes::StatCollector> FeedFanOut::AllBut(
    std::shared_ptr<ptypes::StatCollector> own) {
  // shared_from_this throws std::bad_weak_ptr if no shared_ptr owns the fan-out.
  return std::make_shared<AllButCollector>(shared_from_this(), std::move(own));
}

void FeedFanOut::Enqueue(const std::string& name, double value) {
  EnqueueExcept(name, value, nullptr);
}

void FeedFanOut::EnqueueAll(const StatValues& stats) { EnqueueAllExcept(stats, nullptr); }

void FeedFanOut::EnqueueExcept(const std::string& name, double value,
                               const ptypes::StatCollector* skip) {
  std::lock_guard lock(mu_);
  for (const auto& w : feeds_) {
    // The locked pointer keeps the feed alive through the call even if its reader lets go
    // meanwhile.
    if (auto feed = w.lock(); feed != nullptr && feed.get() != skip) feed->Enqueue(name, value);
  }
}

void FeedFanOut::EnqueueAllExcept(const StatValues& stats, const ptypes::StatCollector* skip) {
  if (stats.empty()) return;
  std::lock_guard lock(mu_);
  for (const auto& w : feeds_) {
    if (auto feed = w.lock(); feed != nullptr && feed.get() != skip) feed->EnqueueAll(stats);
  }
}

size_t FeedFanOut::Feeds() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  // Expired entries still in the list count as zero.
  for (const auto& w : feeds_) n += w.expired() ? 0 : 1;
  return n;
}

std::shared_ptr<ptypes::StatCollector> NoOp() {
  static const std::shared_ptr<ptypes::StatCollector> noop = std::make_shared<NoopCollector>();
  return noop;
}

}  // namespace mv::collectors
