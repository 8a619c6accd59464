// The incoming-line tracker: counts the lines and bytes of a source group per interval into two
// histograms ("<group>|incoming_lines" with "count", "<group>|incoming_bytes" with "sum"),
// optionally with an anomaly score of each ("anomaly1").
//
// The source-level pipe runs it; the histograms report into the workflow's dispatch collector,
// and `Stop` reports the lines and bytes counted since the last report (the last partial interval).
//
// Within a batch of the pipe, the tracker gathers the batch's lines and bytes and records them in
// `EndBatch` as one recording per histogram (the bytes by their summary where the histogram adds
// that exactly, which costs a few instructions a line); a log processed with no batch open is
// recorded at once.
//
// Thread-safety: `Process`, `BeginBatch` and `EndBatch` run on the pipe's task; the histograms
// take their own locks and roll up on the timer service. `Start` and `Stop` may come from any task.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/logprocessors/lifecycle.h"
#include "internal/pipeline/ptypes/ptypes.h"
#include "pkg/metrics/histogram.h"
#include "records/rule.h"

namespace mv::logprocessors {

class IncomingLineTracker final : public ptypes::LogProcessor {
 public:
  // `name` is the source group id; the processor is named "<name>-incoming-line-tracker". A
  // histogram that cannot be built is logged and replaced by one that records nothing.
  // `histogram_options` choose the histograms' timer service (tests use a fake clock);
  // `anomaly` holds the agent instance's anomaly settings.
  IncomingLineTracker(const std::string& name, std::chrono::nanoseconds interval,
                      std::chrono::nanoseconds retention,
                      std::shared_ptr<metrics::StatCollector> collector, bool calculate_anomalies,
                      const std::vector<metrics::HistogramOption>& histogram_options = {},
                      const records::AnomalySettings& anomaly = {});
  ~IncomingLineTracker() override;

  std::string Name() const override { return name_; }
  ptypes::LogProcessResult Process(const ilog::LogPtr& log) override;
  void BeginBatch() override;
  void EndBatch() override;
  bool Observes() const override { return true; }
  void ObserveBatch(std::span<const ilog::LogPtr* const> logs) override;
  // It reads of a log only its size.
  bool ObservesMessages() const override { return true; }
  void ObserveMessages(std::span<const ilog::Message> msgs) override;
  base::Status Start(ptypes::LogPipeHead& head) override;
  base::Status Stop() override;

  // The layer definitions of a tracker histogram; `stat` is "count" or "sum". The rolled layer
  // takes the anomaly settings of `anomaly`.
  static std::vector<metrics::LayerDef> LayerDefs(std::chrono::nanoseconds interval,
                                                  std::chrono::nanoseconds retention,
                                                  const metrics::StatType& stat,
                                                  bool calculate_anomalies,
                                                  const records::AnomalySettings& anomaly = {});

 private:
  const std::string name_;
  const bool calculate_anomalies_;
  RunningFlag running_;
  std::unique_ptr<metrics::Histogram> incoming_lines_;
  std::unique_ptr<metrics::Histogram> incoming_bytes_;
  // The open batch's line count and the size of each of its lines, in order; the pipe's task
  // alone touches them. Between batches the sizes' room is the thread's (see `EndBatch`).
  static constexpr size_t kKeptSizes = 4096;
  // Counts `lines` more lines in the open batch; where their sizes go, in order.
  double* Gather(size_t lines);
  bool in_batch_ = false;
  uint64_t batch_lines_ = 0;
  std::vector<double> batch_bytes_;
  // After the members its health function reads, so that it is withdrawn before they go.
  health::Registration health_;
};

std::shared_ptr<IncomingLineTracker> NewIncomingLineTracker(
    const std::string& name, std::chrono::nanoseconds interval, std::chrono::nanoseconds retention,
    std::shared_ptr<metrics::StatCollector> collector, bool calculate_anomalies,
    const std::vector<metrics::HistogramOption>& histogram_options = {},
    const records::AnomalySettings& anomaly = {});

}  // namespace mv::logprocessors
