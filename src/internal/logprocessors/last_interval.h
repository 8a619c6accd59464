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
// Thread-safety: call it from the processor's `Stop`, once the pipe no longer records into the
// histogram; the histogram's own stop waits for a roll-up in progress.
#pragma once

#include "pkg/metrics/histogram.h"

namespace mv::logprocessors {

// Stops `h`; when it was running and counted values since its last roll-up, reports the raw
// layer's stats of them to its collector, as the next roll-up would have.
void StopReportingLastInterval(metrics::Histogram& h);

}  // namespace mv::logprocessors
