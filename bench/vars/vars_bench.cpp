// Cost of building the local endpoint's variables page ("/debug/vars") with the tables a followed
// folder of N files gives the agent: per source, six health components (the source's pipe, its
// context recorder, line tracker, tailer and the tracker's two histograms), the two histograms'
// values under "mv", one expvar label, and one entry of each table of the combined-source
// manager's view, beside the agent's few components of its own. The histograms are real ones on a
// fake clock, with values in both layers; the other components give health of the shapes the
// agent's own give.
//
// Figures: time per page and bytes per page (the page's size), and "transient_bytes": what the
// allocator handed out while one page was built, beyond the page itself (what a page build adds
// to the peak resident size while it runs). The page is built as it is served, in blocks
// (`Endpoint::VarsPage`); the room that its tail sets aside is counted whole, though what is never
// written of it takes no memory. Compare a change with the unchanged code measured the
// same way; instruction counts (valgrind --tool=callgrind with --toggle-collect on
// mv::exp::Endpoint::VarsText) are steadier than times on a shared machine.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/task/clock.h"
#include "base/task/timer_service.h"
#include "internal/input/combined/manager.h"
#include "pkg/exp/exp.h"
#include "pkg/health/health.h"
#include "pkg/metrics/histogram.h"
#include "pkg/metrics/registry.h"

namespace {

// Bytes held through operator new, and the most held since the last reset.
std::atomic<size_t> live_bytes{0};
std::atomic<size_t> peak_bytes{0};

void* Take(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const size_t now = live_bytes.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  size_t peak = peak_bytes.load(std::memory_order_relaxed);
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void Give(void* p) {
  if (p == nullptr) return;
  live_bytes.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return Take(n); }
void* operator new[](size_t n) { return Take(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return Take(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { Give(p); }
void operator delete[](void* p) noexcept { Give(p); }
void operator delete(void* p, size_t) noexcept { Give(p); }
void operator delete[](void* p, size_t) noexcept { Give(p); }

namespace {

using std::chrono::seconds;

class Discard : public mv::metrics::StatCollector {
 public:
  void EnqueueAll(const mv::metrics::StatValues&) override {}
};

std::shared_ptr<mv::health::Health> Shaped(std::string component,
                                           std::map<std::string, mv::health::MetricValue> more) {
  auto h = std::make_shared<mv::health::Health>();
  h->Status = "ok";
  h->Metrics = std::move(more);
  h->Metrics["component"] = std::move(component);
  h->Metrics["running"] = true;
  return h;
}

// The line tracker's layers: raw counts over the interval, then one value per interval for 3 h.
std::vector<mv::metrics::LayerDef> TrackerLayers(std::string stat) {
  mv::metrics::LayerDef raw;
  raw.Retention = seconds(62);
  raw.EnabledStats = {stat};
  mv::metrics::LayerDef rolled;
  rolled.Resolution = seconds(60);
  rolled.Retention = std::chrono::hours(3);
  rolled.EnabledStats = {stat};
  return {raw, rolled};
}

struct Page {
  mv::exp::Endpoint endpoint;
  mv::health::Registry health{&endpoint};
  mv::base::FakeClock clock;
  mv::base::TimerService timers{clock, 0, "vars-bench"};
  mv::metrics::EndpointHistogramPublisher publisher{endpoint, health};
  mv::metrics::Registries registries;
  mv::metrics::Metrics expvar;
  std::shared_ptr<mv::input::combined::Manager> combined;
  std::vector<mv::health::Registration> held;
  std::vector<std::unique_ptr<mv::metrics::Histogram>> histograms;

  explicit Page(int sources) {
    endpoint.StartOn("127.0.0.1", 0);
    combined = mv::input::combined::NewManager(health);
    (void)combined->Start();
    for (const char* own : {"PipelineManager", "router", "CaptureFlushWatcher"}) {
      held.push_back(health.Hold(own, [] {
        return Shaped("own", {{"error.count", 0.0}, {"incoming_lines_total", 1701362.0}});
      }));
    }
    for (int i = 0; i < sources; ++i) {
      char path[64];
      std::snprintf(path, sizeof(path), "/var/log/followed/part-%04d.log", i);
      const std::string source = std::string("bench|stat|vm|File|") + path;
      combined->Add(source, source);
      expvar.push_back(mv::metrics::BuildGauge({"agent.tailers." + source}).Build());
      held.push_back(health.Hold(source, [] { return Shaped("log_pipeline", {}); }));
      held.push_back(health.Hold(source + "-anomaly-context-recorder",
                                 [] { return Shaped("anomaly_context_recorder", {}); }));
      held.push_back(health.Hold(source + "-incoming-line-tracker", [] {
        return Shaped("incoming_line_tracker", {{"calculateAnomalies", false}});
      }));
      held.push_back(health.Hold(source + "-tailer", [] {
        return Shaped("tailer", {{"docker_mode", false},
                                 {"last_error", std::string("<nil>")},
                                 {"initial_skipped_count", 0.0},
                                 {"truncated", 0.0},
                                 {"error.count", 0.0},
                                 {"error.count.ten_minutes", 0.0}});
      }));
      for (const char* stat : {"count", "sum"}) {
        auto r = mv::metrics::NewHistogram(
            source + (stat[0] == 'c' ? "|incoming_lines" : "|incoming_bytes"), TrackerLayers(stat),
            std::make_shared<Discard>(),
            {mv::metrics::WithTimerService(timers), mv::metrics::WithPublisher(publisher)});
        (void)r.histogram->Start();
        histograms.push_back(std::move(r.histogram));
      }
    }
    // As the agent publishes the metric registry's view.
    (void)registries.Register(mv::metrics::kExpvarRegistry, expvar);
    registries.PublishExpvar([this](const std::string& name, mv::exp::WriterFn write) {
      endpoint.PublishWriter(name, std::move(write));
    });
    // Values in both layers: two roll-ups of the rolled layer.
    for (int minute = 0; minute < 2; ++minute) {
      for (auto& h : histograms) h->RecordValue(1000 + minute);
      clock.Advance(seconds(61));
    }
  }
  ~Page() {
    for (auto& h : histograms) (void)h->Stop();
    endpoint.UnPublish("metrics.registry.expvar");
    registries.UnRegister(mv::metrics::kExpvarRegistry, expvar);
    held.clear();
    (void)combined->Stop();
  }
};

void BM_VarsPage(benchmark::State& state) {
  Page page(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  {
    // The page's room is known from here on.
    const std::string first = page.endpoint.VarsText();
    bytes = first.size();
    if (const char* path = std::getenv("VARS_BENCH_PAGE");
        path != nullptr && state.range(0) == 100) {
      std::FILE* f = std::fopen(path, "w");
      if (f != nullptr) {
        std::fwrite(first.data(), 1, first.size(), f);
        std::fclose(f);
      }
    }
  }
  size_t transient = 0;
  for (auto _ : state) {
    const size_t before = live_bytes.load();
    peak_bytes.store(before);
    mv::exp::PageText text = page.endpoint.VarsPage();
    bytes = text.size();
    size_t held = 0;
    for (size_t i = 0; i < text.BlockCount(); ++i) held += text.Block(i).size() + 1;
    benchmark::DoNotOptimize(text.Block(0).data());
    transient = peak_bytes.load() - before - held;
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
  state.counters["transient_bytes"] = static_cast<double>(transient);
}
BENCHMARK(BM_VarsPage)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
