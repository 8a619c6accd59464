// The security detector filter: lets an offending line through only once its signature has been
// seen offending more often than the rule's threshold.
//
// A security rule pipe marks offending lines with a field ("isOffendingField") and carries each
// line's signature in another field. This step counts offending lines per signature in a
// count-min sketch, so that its memory (about 29 MiB) does not grow with the number of
// signatures. A signature whose count exceeds the threshold is marked detected for the detection
// window, renewed with every further offending line; a non-offending line clears its count. Only
// lines whose signature is marked detected go on to the pusher.
//
// Thread-safety: `Process` runs on the pipe's task alone, which is the only user of the sketch.
// The detected set is an expiring cache with its own lock and sweeps on the timer service.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/task/timer_service.h"
#include "internal/logprocessors/lifecycle.h"
#include "internal/pipeline/ptypes/ptypes.h"
#include "pkg/bloomfilter/count_min_sketch.h"
#include "pkg/cache/cache.h"

namespace mv::logprocessors {

// Approximate counts of text keys in a count-min sketch: never below the true count while
// nothing is removed. One user at a time.
class ApproxStore {
 public:
  explicit ApproxStore(std::unique_ptr<bloomfilter::CountMinSketch> cms) : cms_(std::move(cms)) {}
  void Record(std::string_view key) { cms_->Add(key); }
  uint64_t Frequency(std::string_view key) { return cms_->Count(key); }
  // Removes the key's whole count; true when it had any.
  bool Reset(std::string_view key) { return cms_->TestAndRemoveAll(key); }
  uint64_t Size() const { return cms_->TotalCount(); }

 private:
  std::unique_ptr<bloomfilter::CountMinSketch> cms_;
};

struct DetectorFilterOptions {
  // Where the detected set's sweeps run (and whose clock times the window); default the shared
  // service.
  base::TimerService* timers = nullptr;
};

class DetectorFilter final : public ptypes::LogProcessor {
 public:
  static constexpr double kEpsilon = 1e-5;
  static constexpr double kDelta = 1e-6;
  // The sweep runs every window / 1000, but never more often than this: a window under 1 µs
  // would otherwise give no sweep period at all.
  static constexpr std::chrono::milliseconds kMinSweep{1};

  // Named "<name>-dynamic-filter". The sketch is made and the detected set's sweeps start here.
  DetectorFilter(const std::string& name, ptypes::DetectorFilterDef def,
                 DetectorFilterOptions options = {});
  ~DetectorFilter() override;

  std::string Name() const override { return name_; }
  ptypes::LogProcessResult Process(const ilog::LogPtr& log) override;
  base::Status Start(ptypes::LogPipeHead& head) override;
  // Ends the detected set's sweeps for good: a stopped filter cannot be started again.
  base::Status Stop() override;

  std::chrono::nanoseconds sweep_period() const { return sweep_; }
  // Offending lines counted in the sketch (removals not deducted).
  uint64_t TotalCount() const { return store_.Size(); }

 private:
  const std::string name_;
  const ptypes::DetectorFilterDef def_;
  const std::chrono::nanoseconds sweep_;
  ApproxStore store_;
  std::unique_ptr<cache::ExpiringCache<std::string, bool>> detected_;
  RunningFlag running_;
  bool finished_ = false;  // under life_mu_
  std::mutex life_mu_;
  // After the members its health function reads, so that it is withdrawn before they go.
  health::Registration health_;
};

std::shared_ptr<DetectorFilter> NewDetectorFilter(const std::string& name,
                                                  ptypes::DetectorFilterDef def,
                                                  DetectorFilterOptions options = {});

}  // namespace mv::logprocessors
