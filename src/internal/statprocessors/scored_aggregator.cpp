/*
 * Runs an aggregator and an anomaly calculator as one step, keeping each pass's aggregates in
 * `previous_` so that the calculator sees them one pass late. The calculator's own return value is
 * not used.
 */
#include "internal/statprocessors/scored_aggregator.h"

#include <utility>

namespace mv::statprocessors {

ScoredAggregator::ScoredAggregator(std::shared_ptr<Aggregator> aggregator,
                                   std::shared_ptr<AnomalyCalculator> calculator)
    : aggregator_(std::move(aggregator)), calculator_(std::move(calculator)) {}

ptypes::StatValues ScoredAggregator::Process(const ptypes::StatValues& stats) {
  if (previous_.empty()) {
    calculator_->Process(stats);
  } else {
    // One snapshot as the pipe's input would have held it: the aggregates arrived last.
    ptypes::StatValues scored = stats;
    // An aggregate replaces an input stat of the same name, so the calculator gets one value per
    // name.
    for (auto& [name, value] : previous_) scored.insert_or_assign(name, value);
    calculator_->Process(scored);
  }
  // Must come after the scoring, which still needs the aggregates of the pass before.
  previous_ = aggregator_->Process(stats);
  return previous_;
}

base::Status ScoredAggregator::Start() {
  base::MultiError errs;
  // The calculator is started even when the aggregator fails; both errors are collected.
  errs.Append(aggregator_->Start());
  errs.Append(calculator_->Start());
  return errs.ErrorOrNil();
}

base::Status ScoredAggregator::Stop() {
  base::MultiError errs;
  errs.Append(aggregator_->Stop());
  errs.Append(calculator_->Stop());
  return errs.ErrorOrNil();
}

std::shared_ptr<ScoredAggregator> NewScoredAggregator(
    std::shared_ptr<Aggregator> aggregator, std::shared_ptr<AnomalyCalculator> calculator) {
  return std::make_shared<ScoredAggregator>(std::move(aggregator), std::move(calculator));
}

}  // namespace mv::statprocessors
