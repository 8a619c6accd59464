#include "internal/logprocessors/last_interval.h"

#include "pkg/metrics/names.h"

namespace mv::logprocessors {

void StopReportingLastInterval(metrics::Histogram& h) {
  auto* layered = dynamic_cast<metrics::LayeredHistogram*>(&h);
  const bool was_running = layered != nullptr && layered->running();
  (void)h.Stop();
  if (!was_running || layered->layers().empty()) return;
  // Stopped: no roll-up runs any more and recording no longer reaches the layers, so this thread
  // is the only one touching them.
  metrics::Layer& raw = *layered->layers().front();
  if (!raw.single_interval_optimized()) return;
  raw.CacheStats();
  if (!(raw.CachedStat(metrics::kStatCount).value_or(0) > 0)) return;
  raw.ReportStats();
  // As after a roll-up: a histogram started again does not report these values twice.
  raw.Retire();
}

}  // namespace mv::logprocessors
