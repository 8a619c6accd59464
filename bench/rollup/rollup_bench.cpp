// The cost of the periodic roll-ups of many sources: each source has the histograms its
// source-level pipe makes (the line tracker's two, rolled up every minute) and those of one
// occurrence rule rolled up every second, and every report goes through a workflow's collectors
// (the store, the threshold checker's feed and one stat pipe's feed) as in the agent. Lines come
// in the first seconds only, as when a glob's files were read at once and then stay quiet; the
// reporter drains the store and the stat pipe reads its feed every ten seconds.
//
// Deterministic (a fake clock drives the timers), so it suits `valgrind --tool=callgrind`:
//   rollup_bench [--sources N] [--seconds N] [--registered 1]
// With `--registered 1` the store is told each source's parts first, as the pipe builder tells
// it in the agent; without, the store reads them from the ids' text.
// Prints the wall time of all the passes and per source and second.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/task/clock.h"
#include "base/task/timer_service.h"
#include "internal/logprocessors/generators.h"
#include "internal/logprocessors/line_tracker.h"
#include "internal/pipeline/collectors/collectors.h"
#include "internal/statprocessors/threshold_checker.h"
#include "internal/store/store.h"
#include "pkg/metrics/histogram.h"
#include "records/source.h"

namespace {

using namespace std::chrono_literals;
namespace metrics = mv::metrics;

}  // namespace

int main(int argc, char** argv) {
  int sources = 1000;
  int seconds = 30;
  bool registered = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--sources") == 0) sources = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--registered") == 0) registered = std::atoi(argv[i + 1]) != 0;
  }
  mv::base::FakeClock clock;
  mv::base::TimerService timers(clock, 0, "rollup-bench");
  metrics::HistogramTable table;
  auto store = mv::store::New(nullptr, nullptr,
                              {mv::store::WithName("rollup-bench"), mv::store::WithClock(clock),
                               mv::store::WithTimerService(timers)});
  mv::statprocessors::ThresholdCheckerOptions tc_options;
  tc_options.timers = &timers;
  auto checker = mv::statprocessors::NewThresholdChecker("wf", 0s, {}, store, tc_options);
  auto feeds = std::make_shared<mv::collectors::FeedFanOut>();
  auto feed = feeds->NewFeed();
  std::vector<std::shared_ptr<mv::ptypes::StatCollector>> targets{store, checker->Feed()};
  auto dispatch = std::make_shared<mv::collectors::DispatchCollector>(std::move(targets), feeds);

  const std::vector<metrics::HistogramOption> opts{metrics::WithTimerService(timers),
                                                   metrics::WithPublisher(table)};
  std::vector<std::unique_ptr<metrics::Histogram>> histograms;
  for (int s = 0; s < sources; ++s) {
    char id[128];
    std::snprintf(id, sizeof(id), "/var/log/app/part-%04d.log", s);
    mv::records::SourceDef source;
    source.Tag = "bench";
    source.Host = "vm";
    source.Type = "File";
    source.Path = id;
    const std::string group = source.GroupID();
    if (group != std::string("bench|stat|vm|File|") + id) {
      std::fprintf(stderr, "unexpected group id %s\n", group.c_str());
      return 1;
    }
    if (registered) store->RegisterMetricSource(source);
    for (const char* stat : {"count", "sum"}) {
      auto r = metrics::NewHistogram(
          group + (stat[0] == 'c' ? "|incoming_lines" : "|incoming_bytes"),
          mv::logprocessors::IncomingLineTracker::LayerDefs(1min, 3h, stat, false), dispatch, opts);
      histograms.push_back(std::move(r.histogram));
    }
    auto r = metrics::NewHistogram(
        group + "|errors",
        mv::logprocessors::GeneratorLayerDefs(1s, 3h, {}, mv::records::AnomalySettings{}, true),
        dispatch, opts);
    histograms.push_back(std::move(r.histogram));
  }
  for (auto& h : histograms) (void)h->Start();

  const auto start = std::chrono::steady_clock::now();
  for (int sec = 0; sec < seconds; ++sec) {
    if (sec < 3) {
      for (size_t i = 0; i < histograms.size(); ++i) {
        const double v = i % 3 == 1 ? 120 : 1;
        for (int n = 0; n < 5; ++n) histograms[i]->RecordValue(v);
      }
    }
    clock.Advance(1s);
    if (sec % 10 == 9) {
      (void)store->DequeueAll();
      (void)feed->Peek();
    }
  }
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%d sources, %d s: %.3f s of passes, %.2f us per source and second\n", sources,
              seconds, took, 1e6 * took / sources / seconds);
  for (auto& h : histograms) (void)h->Stop();
  (void)store->Stop();
  return 0;
}
