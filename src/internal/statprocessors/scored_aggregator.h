// The stat step of an aggregate rule with anomalies on: its aggregator and the anomaly calculator
// that scores the aggregator's stats.
//
// Each pass returns the aggregator's stats of that pass at once and hands them to the calculator
// on the next pass, beside what the pipe's input holds then: the calculator scores the previous
// pass's aggregates, as it would if they came back through the pipe's input, while the pipe's
// input itself never carries them (nothing the aggregator reads is its own output, and no other
// reader of the workflow's stats sees them twice). The builder makes it the pipe's only step.
//
// Thread-safety: `Process` runs on the stat pipe's task under the pipe's processor lock; `Start`
// and `Stop` may come from any task (they only forward to the two parts, which are safe so).
#pragma once

#include <memory>
#include <string>

#include "internal/pipeline/ptypes/ptypes.h"
#include "internal/statprocessors/aggregator.h"
#include "internal/statprocessors/anomaly_calculator.h"

namespace mv::statprocessors {

class ScoredAggregator final : public ptypes::StatProcessor {
 public:
  ScoredAggregator(std::shared_ptr<Aggregator> aggregator,
                   std::shared_ptr<AnomalyCalculator> calculator);

  // The aggregator's name: the calculator keeps its own name for its health.
  std::string Name() const override { return aggregator_->Name(); }
  ptypes::StatValues Process(const ptypes::StatValues& stats) override;
  base::Status Start() override;
  base::Status Stop() override;

 private:
  const std::shared_ptr<Aggregator> aggregator_;
  const std::shared_ptr<AnomalyCalculator> calculator_;
  ptypes::StatValues previous_;  // the aggregates of the last pass; guarded by the pipe's lock
};

std::shared_ptr<ScoredAggregator> NewScoredAggregator(
    std::shared_ptr<Aggregator> aggregator, std::shared_ptr<AnomalyCalculator> calculator);

}  // namespace mv::statprocessors
