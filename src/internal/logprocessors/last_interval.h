// The last partial interval of a processor's histogram, reported when the processor stops.
//
// A histogram reports what its raw layer gathered once per interval; a processor stopped between
// two roll-ups (a reload, the agent's stop, a source going away) would otherwise take the lines it
// counted since the last one with it. The trackers and generators stop their histograms through
// `StopReportingLastInterval`, which hands that remainder to the histogram's collector once.
//
// Only the raw layer reports: a score of the upper layers over a part of an interval would read as
// an anomaly. A raw layer that keeps a window of points (for quantiles or the deviation) reports
// nothing more, since its window overlaps what its last roll-up reported.
//
// When many processors stop at once (the router stopping every source's pipes), each last report
// would be a call of its own into the workflow's collectors. Histograms that report through a
// `GatheringCollector` hand the reports their thread makes while a `LastReportGather` lives to
// that gather instead, which passes them on, one call per collector, when it ends; reports made
// on other threads (roll-ups) and outside a gather go straight on. A gather ends once every pipe
// that reads stats stopped, so a gathering collector may name where its gathered reports still
// matter (the workflow's store) apart from where its other reports go.
//
// Thread-safety: call `StopReportingLastInterval` from the processor's `Stop`, once the pipe no
// longer records into the histogram; the histogram's own stop waits for a roll-up in progress.
// A `LastReportGather` belongs to the thread that made it; a `GatheringCollector` is safe from
// any thread.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "pkg/metrics/collector.h"
#include "pkg/metrics/histogram.h"

namespace mv::logprocessors {

// Stops `h`; when it was running and counted values since its last roll-up, reports the raw
// layer's stats of them to its collector, as the next roll-up would have.
void StopReportingLastInterval(metrics::Histogram& h);

// Passes every report on to `next`, except those its caller's thread makes while a
// `LastReportGather` lives: the gather takes them, for `gathered_to` (default `next`).
class GatheringCollector final : public metrics::StatCollector {
 public:
  explicit GatheringCollector(std::shared_ptr<metrics::StatCollector> next,
                              std::shared_ptr<metrics::StatCollector> gathered_to = nullptr)
      : next_(std::move(next)),
        gathered_to_(gathered_to != nullptr ? std::move(gathered_to) : next_) {}
  void EnqueueAll(const metrics::StatValues& stats) override;

 private:
  const std::shared_ptr<metrics::StatCollector> next_;
  const std::shared_ptr<metrics::StatCollector> gathered_to_;
};

// While it lives, the reports of the calling thread through a `GatheringCollector` are kept; when
// it ends, each collector they were meant for gets them in one call (a later value of a name
// standing over an earlier one, as the collector's table would keep it), in the order the
// collectors were first reported to. Gathers may nest: the innermost takes the reports.
class LastReportGather {
 public:
  LastReportGather();
  ~LastReportGather();
  LastReportGather(const LastReportGather&) = delete;
  LastReportGather& operator=(const LastReportGather&) = delete;

 private:
  friend class GatheringCollector;
  // The thread's innermost gather; null when none lives.
  static LastReportGather*& Active();

  LastReportGather* const outer_;
  std::vector<std::pair<std::shared_ptr<metrics::StatCollector>, metrics::StatValues>> kept_;
};

}  // namespace mv::logprocessors
