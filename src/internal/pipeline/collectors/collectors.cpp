#include "internal/pipeline/collectors/collectors.h"

#include <utility>

namespace mv::collectors {

DispatchCollector::DispatchCollector(std::vector<std::shared_ptr<ptypes::StatCollector>> targets,
                                     std::shared_ptr<ptypes::StatCollector> internal)
    : targets_(std::move(targets)), internal_(std::move(internal)) {}

void DispatchCollector::Enqueue(const std::string& name, double value) {
  for (const auto& t : targets_) t->Enqueue(name, value);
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
  for (const auto& [name, value] : stats) stats_.insert_or_assign(name, value);
}

StatValues IntermediateCollector::Peek() {
  std::lock_guard lock(stats_mu_);
  // The caller owns the gathered map from now on; an empty one takes its place.
  return std::exchange(stats_, StatValues{});
}

SelectiveCollector::SelectiveCollector(std::shared_ptr<ptypes::StatCollector> next,
                                       const std::vector<std::string>& allowlist)
    : next_collector_(std::move(next)), allowlist_(allowlist.begin(), allowlist.end()) {}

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

std::shared_ptr<ptypes::StatCollector> NoOp() {
  static const std::shared_ptr<ptypes::StatCollector> noop = std::make_shared<NoopCollector>();
  return noop;
}

}  // namespace mv::collectors
