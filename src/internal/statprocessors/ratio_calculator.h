// The ratio calculator and the registry snapshotter: two small stat steps, each the only step of
// its stat pipe.
//
// The ratio calculator turns a ratio rule's success and failure counts into "<prefix>.ratio" =
// success / (success + failure), 0 when both are 0, reusing the last value seen of a count that is
// absent from a pass. It returns the ratio and also records it into the histogram "<prefix>"
// (lower layer "max", upper layer "anomaly1" of the per-interval maximum), which yields the
// ratio's anomaly score through the collector given at construction.
//
// The registry snapshotter turns a workflow's self-metric registry into stats once per pass:
// "<source>|<name>" of each reported counter and gauge with its value.
//
// Thread-safety: `Process` runs only on the owning stat pipe's task, under the pipe's processor
// lock, so the last values need no lock; `Start` and `Stop` come from the pipe.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/task/clock.h"
#include "internal/pipeline/ptypes/ptypes.h"
#include "pkg/metrics/histogram.h"
#include "pkg/metrics/registry.h"

namespace mv::statprocessors {

class RatioCalculator final : public ptypes::StatProcessor {
 public:
  // A histogram that cannot be built is logged; the ratio is still returned, without a score.
  RatioCalculator(const std::string& name, std::string success_key, std::string failure_key,
                  const std::string& prefix, std::chrono::nanoseconds interval,
                  std::chrono::nanoseconds retention,
                  std::shared_ptr<metrics::StatCollector> collector,
                  const std::vector<metrics::HistogramOption>& histogram_options = {});
  ~RatioCalculator() override;

  std::string Name() const override { return name_; }
  ptypes::StatValues Process(const ptypes::StatValues& stats) override;
  base::Status Start() override;
  base::Status Stop() override;

  static std::vector<metrics::LayerDef> LayerDefs(std::chrono::nanoseconds interval,
                                                  std::chrono::nanoseconds retention);

 private:
  const std::string name_;
  const std::string field1_;
  const std::string field2_;
  double field1_last_val_ = 0;
  double field2_last_val_ = 0;
  const std::string ratio_stat_name_;
  std::unique_ptr<metrics::Histogram> hist_;
};

std::shared_ptr<RatioCalculator> NewRatioCalculator(
    const std::string& name, std::string success_key, std::string failure_key,
    const std::string& prefix, std::chrono::nanoseconds interval,
    std::chrono::nanoseconds retention, std::shared_ptr<metrics::StatCollector> collector,
    const std::vector<metrics::HistogramOption>& histogram_options = {});

class RegistrySnapshotter final : public ptypes::StatProcessor {
 public:
  // `name` is the whole name ("<pipe>-registry-snapshotter"); `registry` is one of `registries`
  // (its instance's, which outlive the snapshotter); `clock` stamps the snapshot.
  RegistrySnapshotter(std::string name, metrics::Registries& registries,
                      metrics::RegistryName registry, base::Clock& clock = base::RealClock())
      : name_(std::move(name)),
        registries_(registries),
        reg_name_(std::move(registry)),
        clock_(clock) {}

  std::string Name() const override { return name_; }
  // Ignores its input. Empty when the registry does not exist.
  ptypes::StatValues Process(const ptypes::StatValues& stats) override;
  base::Status Start() override { return base::Ok(); }
  base::Status Stop() override { return base::Ok(); }

 private:
  const std::string name_;
  metrics::Registries& registries_;
  const metrics::RegistryName reg_name_;
  base::Clock& clock_;
};

}  // namespace mv::statprocessors
