/*
 * Lets a log line pass only while its signature is marked detected. The constructor builds a
 * count-min sketch and an expiring set; Process counts offending lines in the first, and a count
 * above the threshold puts the signature into the second, which alone decides the result. Start
 * and Stop share a mutex and publish or withdraw the health entry, and Stop also ends the expiring
 * set.
 */
#include "internal/logprocessors/detector.h"

#include <algorithm>
#include <utility>

#include "pkg/log/log.h"

namespace mv::logprocessors {
namespace {

std::unique_ptr<bloomfilter::CountMinSketch> MakeSketch() {
  auto cms = bloomfilter::CountMinSketch::New(DetectorFilter::kEpsilon, DetectorFilter::kDelta);
  // The parameters are constants that the sketch accepts.
  return std::move(cms).value();
}

}  // namespace

// def_ is declared before sweep_, so the sweep period is computed from the stored definition and
// not from the moved-from parameter. A 60 s window gives 60 ms; a 500 ms window would give 0.5 ms
// and is raised to 1 ms.
DetectorFilter::DetectorFilter(const std::string& name, ptypes::DetectorFilterDef def,
                               DetectorFilterOptions options)
    : name_(name + "-dynamic-filter"),
      def_(std::move(def)),
      sweep_(std::max<std::chrono::nanoseconds>(def_.DetectionWindow / 1000, kMinSweep)),
      store_(MakeSketch()) {
  auto made = cache::NewCache<std::string, bool>(def_.DetectionWindow, sweep_, nullptr,
                                                 {.timers = options.timers});
  // The sweep period is positive by construction.
  detected_ = std::move(made).value();
}

// Stop returns early on a filter that was never started, so the cache, which exists since
// construction, is stopped here directly as well.
DetectorFilter::~DetectorFilter() {
  (void)Stop();
  (void)detected_->Stop();
}

ptypes::LogProcessResult DetectorFilter::Process(const ilog::LogPtr& log) {
  auto sig_it = log->Fields.find(def_.CaptureKeyFieldPath);
  if (sig_it == log->Fields.end()) return ptypes::StopResult;
  const std::string& signature = sig_it->second;
  if (log->Fields.contains(def_.IsOffendFieldPath)) {
    // Recorded before the comparison, so the line that crosses the threshold passes itself: at
    // threshold 3, counts 1 to 3 stop and the fourth line passes.
    store_.Record(signature);
    if (store_.Frequency(signature) > def_.OffendingThreshold) {
      detected_->PutWithExpire(signature, true, def_.DetectionWindow);
      log::Trace("%s exceeds threshold %d, added to detected store", signature,
                 def_.OffendingThreshold);
    }
  } else if (store_.Reset(signature)) {
    log::Trace("Removed %s from detected store", signature);
  }
  // Reset touches only the sketch, so a non-offending line of a detected signature still passes
  // until its window runs out.
  return detected_->Get(signature).has_value() ? ptypes::ContinueResult : ptypes::StopResult;
}

base::Status DetectorFilter::Start(ptypes::LogPipeHead& head) {
  std::lock_guard lock(life_mu_);
  if (finished_ || !running_.TurnOn()) return base::Ok();
  health_ = head.Services().health().Hold(name_, SimpleHealth("detector_filter", running_));
  return base::Ok();
}

base::Status DetectorFilter::Stop() {
  std::lock_guard lock(life_mu_);
  if (!running_.TurnOff()) return base::Ok();
  finished_ = true;
  (void)detected_->Stop();
  health_.Reset();
  return base::Ok();
}

std::shared_ptr<DetectorFilter> NewDetectorFilter(const std::string& name,
                                                  ptypes::DetectorFilterDef def,
                                                  DetectorFilterOptions options) {
  return std::make_shared<DetectorFilter>(name, std::move(def), options);
}

}  // namespace mv::logprocessors
