/*
 * Counts the lines and bytes that pass through one source's pipe and feeds them to two histograms,
 * one summarised by count and the other by sum. Lines arrive singly, as logs or as bare messages;
 * inside a batch their sizes only pile up in a buffer, and closing the batch records them into
 * both histograms. Histogram layouts are shared between trackers with equal settings, and batch
 * buffers between trackers on the same thread. Stopping hands over what the last roll-up missed,
 * so the open batch has to be closed before the stop.
 */
#include "internal/logprocessors/line_tracker.h"

#include <string_view>
#include <utility>

#include "internal/logprocessors/last_interval.h"
#include "internal/logprocessors/layout_cache.h"
#include "pkg/log/log.h"

namespace mv::logprocessors {

std::vector<metrics::LayerDef> IncomingLineTracker::LayerDefs(
    std::chrono::nanoseconds interval, std::chrono::nanoseconds retention,
    const metrics::StatType& stat, bool calculate_anomalies,
    const records::AnomalySettings& anomaly) {
  // The raw layer must come first in the returned list: `StopReportingLastInterval` takes the
  // front layer as the one to report. It keeps values two seconds longer than an interval, so a 60
  // s interval gives a retention of 62 s.
  metrics::LayerDef raw;
  raw.Resolution = std::chrono::nanoseconds(0);
  raw.Retention = interval + std::chrono::seconds(2);
  raw.EnabledStats = {stat};

  // Each roll-up adds up one interval of the raw layer. This layer is given a stat of its own only
  // when anomalies are wanted.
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

// `head` followed by `tail`, made in one piece.
std::string Joined(std::string_view head, std::string_view tail) {
  std::string out;
  out.reserve(head.size() + tail.size());
  out += head;
  out += tail;
  return out;
}

// The settings a tracker's histograms are laid out by.
struct TrackerSettings {
  std::chrono::nanoseconds interval;
  std::chrono::nanoseconds retention;
  bool calculate_anomalies;
  records::AnomalySettings anomaly;
  // Equality picks the shared layout, so whatever `LayerDefs` depends on must be a member here;
  // otherwise trackers with different settings would get the same layers.
  friend bool operator==(const TrackerSettings&, const TrackerSettings&) = default;
};

struct TrackerLayouts {
  metrics::HistogramLayout lines;
  metrics::HistogramLayout bytes;
};

// The cache is never deleted, so no destructor runs for it at exit. The lambda runs under the
// cache's lock and must not call `LayoutsFor` itself, which would deadlock.
std::shared_ptr<const TrackerLayouts> LayoutsFor(const TrackerSettings& settings) {
  static auto* cache = new LayoutCache<TrackerSettings, TrackerLayouts>();
  return cache->Get(settings, [](const TrackerSettings& s) {
    auto defs = [&](std::string_view stat) {
      return metrics::HistogramLayout(IncomingLineTracker::LayerDefs(
          s.interval, s.retention, std::string(stat), s.calculate_anomalies, s.anomaly));
    };
    return TrackerLayouts{defs(metrics::kStatCount), defs(metrics::kStatSum)};
  });
}

// A failed build is only logged and the histogram is returned regardless, because the tracker
// dereferences both pointers without a null check. `name` and `what` serve the error message
// alone.
std::unique_ptr<metrics::Histogram> Build(const std::string& name, const char* what,
                                          std::string histogram_name,
                                          const metrics::HistogramLayout& layout,
                                          std::shared_ptr<metrics::StatCollector> collector,
                                          const std::vector<metrics::HistogramOption>& opts) {
  metrics::NewHistogramResult r =
      metrics::NewHistogram(std::move(histogram_name), layout, std::move(collector), opts);
  if (!r.status) {
    log::Error("Unable to build histogram for incoming %s of %s, err: %v", what, name,
               r.status.error());
  }
  return std::move(r.histogram);
}

// Room for the sizes of open batches, lent by the thread that runs the batch: a pipe runs a
// batch from its `BeginBatch` to its `EndBatch` on one thread, so a thousand trackers share the
// few threads' room instead of each keeping its own between batches.
std::vector<std::vector<double>>& Stock() {
  thread_local std::vector<std::vector<double>> stock;
  return stock;
}
// With at most 4096 sizes of 8 bytes in a stocked buffer, four buffers hold a thread to 128 KiB.
constexpr size_t kStocked = 4;

}  // namespace

IncomingLineTracker::IncomingLineTracker(
    const std::string& name, std::chrono::nanoseconds interval, std::chrono::nanoseconds retention,
    std::shared_ptr<metrics::StatCollector> collector, bool calculate_anomalies,
    const std::vector<metrics::HistogramOption>& histogram_options,
    const records::AnomalySettings& anomaly)
    : name_(Joined(name, "-incoming-line-tracker")), calculate_anomalies_(calculate_anomalies) {
  const std::shared_ptr<const TrackerLayouts> layouts =
      LayoutsFor({interval, retention, calculate_anomalies, anomaly});
  incoming_lines_ = Build(name, "lines", Joined(name, "|incoming_lines"), layouts->lines, collector,
                          histogram_options);
  // The last use of `collector`, hence the move; the build before it needs its own copy.
  incoming_bytes_ = Build(name, "bytes", Joined(name, "|incoming_bytes"), layouts->bytes,
                          std::move(collector), histogram_options);
}

void IncomingLineTracker::BeginBatch() {
  in_batch_ = true;
  std::vector<std::vector<double>>& stock = Stock();
  // Stocked buffers are empty but have capacity. One is taken only when no sizes are held, since
  // the assignment would discard them.
  if (batch_bytes_.empty() && !stock.empty()) {
    batch_bytes_ = std::move(stock.back());
    stock.pop_back();
  }
}

// A tracker dropped while running still reports its last interval; after an explicit `Stop` this
// does nothing.
IncomingLineTracker::~IncomingLineTracker() { (void)Stop(); }

ptypes::LogProcessResult IncomingLineTracker::Process(const ilog::LogPtr& log) {
  if (in_batch_) {
    ++batch_lines_;
    batch_bytes_.push_back(log->OriginalByteSize);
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
  double* out = Gather(logs.size());
  for (const ilog::LogPtr* log : logs) *out++ = (*log)->OriginalByteSize;
}

// Holding 3 sizes and asked for 2 more, it grows the buffer to 5 and returns the address of index
// 3. The caller must fill exactly `lines` slots, as unfilled ones count as zero bytes, and do so
// before the next growth, which may move the buffer.
double* IncomingLineTracker::Gather(size_t lines) {
  batch_lines_ += lines;
  const size_t base = batch_bytes_.size();
  batch_bytes_.resize(base + lines);
  return batch_bytes_.data() + base;
}

void IncomingLineTracker::ObserveMessages(std::span<const ilog::Message> msgs) {
  // Outside a batch, as a batch of its own: each line is recorded at once, as `Process` does.
  const bool open = in_batch_;
  if (!open) BeginBatch();
  double* out = Gather(msgs.size());
  for (const ilog::Message& msg : msgs) *out++ = msg.Size();
  // Only a batch opened here is closed here; closing the pipe's own would record it early.
  if (!open) EndBatch();
}

void IncomingLineTracker::EndBatch() {
  in_batch_ = false;
  if (batch_lines_ > 0) {
    // The lines as values of 1.
    incoming_lines_->RecordRepeated(1, std::exchange(batch_lines_, 0));
    metrics::RecordValues(*incoming_bytes_, batch_bytes_);
  }
  // The room goes back to the thread's stock, but that of a large batch is let go of, so that no
  // thread keeps room for the largest batch it ever saw.
  batch_bytes_.clear();
  std::vector<std::vector<double>>& stock = Stock();
  // `clear` keeps the capacity, so this judges the batch's peak: room for 4096 sizes is kept, for
  // 4097 it is not.
  if (batch_bytes_.capacity() > 0 && batch_bytes_.capacity() <= kKeptSizes &&
      stock.size() < kStocked) {
    stock.push_back(std::move(batch_bytes_));
  }
  // Frees a buffer that was not stocked, which `clear` alone would not do.
  batch_bytes_ = std::vector<double>();
}

base::Status IncomingLineTracker::Start(ptypes::LogPipeHead& head) {
  // A repeated start returns before touching the histograms. If one histogram fails to start, the
  // other is still tried and the flag stays on, so `Stop` still winds both down.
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
  // When the collector is a `GatheringCollector` and this thread has a `LastReportGather` alive,
  // both reports reach the target in one call.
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
