// ClusterReporter: reports one workflow's log patterns.
//
// Every 10 s it asks the store for the clusters due for a report and, for each cluster that
// gained lines since its last report, pushes a pattern group (the pattern, tagged with the line
// count and sentiment score; dataset "cluster_pattern") and a sample group (the cluster's sample
// lines; dataset "cluster_sample") to the workflow's pusher fan-out, in one batch. It keeps the
// gauge "<workflow>/cluster_count" and one "cluster.<friendly name>.samples_count" gauge per
// cluster of the last report in the "expvar" registry. Health "<workflow>-ClusterReporter", so
// that the reporters of several workflows keep their own reports.
//
// No thread of its own: the ticks are timers on a timer service and the reports run on a strand of
// the process-wide report pool (work_pool.h).
//
// Thread-safety: reports never overlap; `Start`, `Stop` and the health view from any thread (a
// second `Start` or `Stop` does nothing). The store feeds the clusters from the pipes meanwhile;
// the counters are taken through the provider, which guards them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/lifecycle.h"
#include "base/task/clock.h"
#include "internal/attributes/provider.h"
#include "internal/output/providers.h"
#include "internal/output/work_pool.h"
#include "internal/types/interfaces.h"
#include "pkg/health/health.h"
#include "pkg/metrics/counter.h"
#include "pkg/metrics/registry.h"
#include "pkg/stopper/stopper.h"

namespace mv::output {

inline constexpr std::chrono::seconds kClusterReportInterval{10};

class ClusterReporter;
using ClusterReporterOption = std::function<void(ClusterReporter&)>;

// The clock of the report ticks and of the pattern observations' times.
ClusterReporterOption WithClusterReporterClock(base::Clock& clock);
// The registry the health report goes into (its instance's); default the process's.
ClusterReporterOption WithClusterReporterHealth(health::Registry& registry);
// The registries its gauges go into (its instance's, which outlive the reporter); default the
// process's.
ClusterReporterOption WithClusterReporterMetrics(metrics::Registries& registries);

class ClusterReporter final : public base::Startable {
 public:
  ClusterReporter(std::string wf_name, std::shared_ptr<ClusterProvider> cluster_provider,
                  std::shared_ptr<types::Pusher> pusher,
                  std::shared_ptr<attributes::Provider> attr_prov,
                  const std::vector<ClusterReporterOption>& options = {});
  ~ClusterReporter() override;
  ClusterReporter(const ClusterReporter&) = delete;
  ClusterReporter& operator=(const ClusterReporter&) = delete;

  // "<workflow>-ClusterReporter".
  std::string Name() const override { return name_; }
  // Registers the cluster-count gauge and the health report and starts the report ticks; the
  // first report is 10 s later.
  base::Status Start() override;
  // Ends the ticks, waits for a report in progress, removes every gauge and the health report.
  base::Status Stop() override;

  std::shared_ptr<health::Health> Health() const;

  // Reports fully handled so far: lets tests wait without sleeping.
  uint64_t ReportsHandled() const { return reports_.Runs(); }
  // The labels of the samples-count gauges registered now, sorted.
  std::vector<std::string> RegisteredSampleGauges() const;
  double SamplesCount(const std::string& gauge_name) const;
  double ClustersCount() const { return clusters_count_->Get(); }

 private:
  friend ClusterReporterOption WithClusterReporterClock(base::Clock& clock);
  friend ClusterReporterOption WithClusterReporterHealth(health::Registry& registry);
  friend ClusterReporterOption WithClusterReporterMetrics(metrics::Registries& registries);

  struct SampleGauge {
    std::shared_ptr<metrics::Gauge> gauge;
    bool registered = false;
  };

  void Report();
  std::shared_ptr<records::ObservationAttributes> GenerateAttributes(
      const records::SourceDef& source, const types::ClusterData& data, bool sample_kind);
  void RemoveGauges();

  const std::string wf_name_;
  const std::string name_;
  const std::shared_ptr<ClusterProvider> cluster_provider_;
  const std::shared_ptr<types::Pusher> pusher_;
  const std::shared_ptr<attributes::Provider> attr_prov_;
  base::Clock* clock_ = nullptr;
  health::Registry* health_registry_ = &health::DefaultRegistry();
  metrics::Registries* registries_ = &metrics::ProcessRegistries();

  std::shared_ptr<metrics::Gauge> clusters_count_;
  // Written by the reports; read by tests under `details_mu_`.
  mutable std::mutex details_mu_;
  std::map<std::string, SampleGauge> cluster_details_;

  mutable std::mutex mu_;
  base::SysTime last_reported_at_{};

  std::mutex life_mu_;
  bool started_ = false;
  bool stopped_ = false;
  // After the members its health function reads, so that it is withdrawn before they go.
  health::Registration health_;
  // Last, so that the ticks end first.
  PeriodicTask reports_{ReportPool()};
};

std::shared_ptr<ClusterReporter> NewClusterReporter(
    std::string wf_name, std::shared_ptr<ClusterProvider> cluster_provider,
    std::shared_ptr<types::Pusher> pusher, std::shared_ptr<attributes::Provider> attr_prov,
    const std::vector<ClusterReporterOption>& options = {});

}  // namespace mv::output
