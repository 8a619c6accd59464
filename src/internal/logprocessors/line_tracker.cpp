#include "internal/logprocessors/line_tracker.h"

#include <utility>

#include "internal/logprocessors/last_interval.h"
#include "pkg/log/log.h"

namespace mv::logprocessors {

std::vector<metrics::LayerDef> IncomingLineTracker::LayerDefs(
    std::chrono::nanoseconds interval, std::chrono::nanoseconds retention,
    const metrics::StatType& stat, bool calculate_anomalies,
    const records::AnomalySettings& anomaly) {
  metrics::LayerDef raw;
  raw.Resolution = std::chrono::nanoseconds(0);
  raw.Retention = interval + std::chrono::seconds(2);
  raw.EnabledStats = {stat};

  metrics::LayerDef rolled;
  rolled.Resolution = interval;
  rolled.Retention = retention;
  rolled.RollupFn = metrics::kAggregateSum;
  if (calculate_anomalies) rolled.EnabledStats = {std::string(metrics::kStatAnomaly1)};
  rolled.SkipRollupWhenNoData = anomaly.SkipEmptyIntervals;
  rolled.AnomalyCoefficient = anomaly.AnomalyCoefficient;
  rolled.AnomalyTolerance = anomaly.AnomalyTolerance;
  rolled.ConfidencePeriod = anomaly.AnomalyConfidencePeriod;
  return {raw, rolled};
}

namespace {

std::unique_ptr<metrics::Histogram> Build(const std::string& name, const char* what,
                                          const std::string& histogram_name,
                                          std::vector<metrics::LayerDef> defs,
                                          std::shared_ptr<metrics::StatCollector> collector,
                                          const std::vector<metrics::HistogramOption>& opts) {
  metrics::NewHistogramResult r =
      metrics::NewHistogram(histogram_name, std::move(defs), std::move(collector), opts);
  if (!r.status) {
    log::Error("Unable to build histogram for incoming %s of %s, err: %v", what, name,
               r.status.error());
  }
  return std::move(r.histogram);
}

}  // namespace

IncomingLineTracker::IncomingLineTracker(
    const std::string& name, std::chrono::nanoseconds interval, std::chrono::nanoseconds retention,
    std::shared_ptr<metrics::StatCollector> collector, bool calculate_anomalies,
    const std::vector<metrics::HistogramOption>& histogram_options,
    const records::AnomalySettings& anomaly)
    : name_(name + "-incoming-line-tracker"), calculate_anomalies_(calculate_anomalies) {
  incoming_lines_ = Build(name, "lines", name + "|incoming_lines",
                          LayerDefs(interval, retention, std::string(metrics::kStatCount),
                                    calculate_anomalies, anomaly),
                          collector, histogram_options);
  incoming_bytes_ = Build(
      name, "bytes", name + "|incoming_bytes",
      LayerDefs(interval, retention, std::string(metrics::kStatSum), calculate_anomalies, anomaly),
      collector, histogram_options);
}

IncomingLineTracker::~IncomingLineTracker() { (void)Stop(); }

ptypes::LogProcessResult IncomingLineTracker::Process(const ilog::LogPtr& log) {
  if (in_batch_) {
    ++batch_lines_;
    batch_bytes_.Add(log->OriginalByteSize);
    return ptypes::ContinueResult;
  }
  incoming_lines_->RecordValue(1);
  incoming_bytes_->RecordValue(log->OriginalByteSize);
  return ptypes::ContinueResult;
}

void IncomingLineTracker::ObserveBatch(std::span<const ilog::LogPtr* const> logs) {
  if (!in_batch_) {
    LogProcessor::ObserveBatch(logs);
    return;
  }
  batch_lines_ += logs.size();
  batch_bytes_.AddEach(logs, [](const ilog::LogPtr* log) { return (*log)->OriginalByteSize; });
}

void IncomingLineTracker::EndBatch() {
  in_batch_ = false;
  if (batch_lines_ == 0) return;
  lines_.AddRepeated(1, std::exchange(batch_lines_, 0));
  incoming_lines_->RecordBatch(lines_);
  incoming_bytes_->RecordBatch(batch_bytes_);
  lines_.Clear();
  // One run per size of line: the room of a large batch is let go of, so that a thousand
  // trackers do not each keep room for the largest batch they ever saw.
  if (batch_bytes_.runs().capacity() > kKeptRuns) {
    batch_bytes_ = metrics::ValueBatch();
  } else {
    batch_bytes_.Clear();
  }
}

base::Status IncomingLineTracker::Start(ptypes::LogPipeHead& head) {
  if (!running_.TurnOn()) return base::Ok();
  base::MultiError errs;
  errs.Append(incoming_lines_->Start());
  errs.Append(incoming_bytes_->Start());
  health_ = head.Services().health().Hold(name_, [this] {
    auto h = SimpleHealth("incoming_line_tracker", running_)();
    h->Metrics["calculateAnomalies"] = calculate_anomalies_;
    return h;
  });
  log::Debug("%s started with calculateAnomalies: %v", name_, calculate_anomalies_);
  return errs.ErrorOrNil();
}

base::Status IncomingLineTracker::Stop() {
  if (!running_.TurnOff()) return base::Ok();
  // The lines counted since the last interval's report are reported now, not lost with the pipe.
  StopReportingLastInterval(*incoming_lines_);
  StopReportingLastInterval(*incoming_bytes_);
  health_.Reset();
  log::Debug("%s stopped", name_);
  return base::Ok();
}

std::shared_ptr<IncomingLineTracker> NewIncomingLineTracker(
    const std::string& name, std::chrono::nanoseconds interval, std::chrono::nanoseconds retention,
    std::shared_ptr<metrics::StatCollector> collector, bool calculate_anomalies,
    const std::vector<metrics::HistogramOption>& histogram_options,
    const records::AnomalySettings& anomaly) {
  return std::make_shared<IncomingLineTracker>(name, interval, retention, std::move(collector),
                                               calculate_anomalies, histogram_options, anomaly);
}

}  // namespace mv::logprocessors
