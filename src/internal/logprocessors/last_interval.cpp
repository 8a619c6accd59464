#include "internal/logprocessors/last_interval.h"

#include "pkg/metrics/layer.h"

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
  if (!(raw.CachedStat(metrics::Layer::Known::kCount).value_or(0) > 0)) return;
  raw.ReportStats();
  // As after a roll-up: a histogram started again does not report these values twice.
  raw.Retire();
}

void GatheringCollector::EnqueueAll(const metrics::StatValues& stats) {
  LastReportGather* gather = LastReportGather::Active();
  if (gather == nullptr || gathered_to_ == nullptr) {
    if (next_ != nullptr) next_->EnqueueAll(stats);
    return;
  }
  // Mostly one collector per gather (the workflow's): the last one is looked at first.
  auto& kept = gather->kept_;
  auto it = kept.rbegin();
  while (it != kept.rend() && it->first != gathered_to_) ++it;
  metrics::StatValues& values = it != kept.rend()
                                    ? it->second
                                    : kept.emplace_back(gathered_to_, metrics::StatValues{}).second;
  for (const auto& [name, value] : stats) values.insert_or_assign(name, value);
}

LastReportGather*& LastReportGather::Active() {
  thread_local LastReportGather* active = nullptr;
  return active;
}

LastReportGather::LastReportGather() : outer_(Active()) { Active() = this; }

LastReportGather::~LastReportGather() {
  Active() = outer_;
  for (auto& [collector, values] : kept_) {
    if (!values.empty()) collector->EnqueueAll(values);
  }
}

}  // namespace mv::logprocessors
