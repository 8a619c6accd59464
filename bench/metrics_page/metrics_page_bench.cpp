// The cost of one read of the local endpoint's "/metrics" page with the view a followed folder of
// N files and one rule give a workflow's store: per source, the rule's two stats ("errors.count"
// and "errors.anomaly1"), each source registered with the store as the pipe builder registers it,
// and the custom tag the file discovery gives each file ("globPath") held by the attribute
// provider. With `--clusters N`, each source has N pattern clusters too (its lines under
// "<workflow>_clusters").
//
// Deterministic (a fake clock stamps the values; nothing else runs while the pages are built), so
// it suits `valgrind --tool=callgrind --toggle-collect='mv::exp::Endpoint::MetricsText*'`:
//   metrics_page_bench [--sources N] [--clusters N] [--pages N] [--out FILE]
// `--out` writes the last page to FILE, to compare the text of two builds.
// Prints the page's size, the time per page, and "transient_bytes": the most the allocator held
// beyond the page itself while one page was built.
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/task/clock.h"
#include "base/task/timer_service.h"
#include "internal/attributes/provider.h"
#include "internal/ilog/message.h"
#include "internal/store/store.h"
#include "internal/types/cluster_data.h"
#include "pkg/exp/exp.h"
#include "records/rule.h"
#include "records/source.h"

namespace {

// Bytes held through operator new, and the most held since the last reset.
std::atomic<size_t> live_bytes{0};
std::atomic<size_t> peak_bytes{0};

void Count(size_t n) {
  const size_t now = live_bytes.fetch_add(n, std::memory_order_relaxed) + n;
  size_t peak = peak_bytes.load(std::memory_order_relaxed);
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  Count(malloc_usable_size(p));
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  live_bytes.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

int main(int argc, char** argv) {
  int sources = 1000;
  int pages = 20;
  int clusters = 0;
  const char* out = nullptr;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--sources") == 0) sources = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--pages") == 0) pages = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--clusters") == 0) clusters = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--out") == 0) out = argv[i + 1];
  }
  mv::base::FakeClock clock;
  mv::base::TimerService timers(clock, 0, "metrics-page-bench");
  mv::exp::Endpoint endpoint;
  endpoint.StartOn("127.0.0.1", 0);
  auto attrs = mv::attributes::NewProvider({&timers});
  auto store =
      mv::store::New(attrs, nullptr,
                     {mv::store::WithName("wf"), mv::store::WithClock(clock),
                      mv::store::WithTimerService(timers), mv::store::WithEndpoint(endpoint)});
  for (int s = 0; s < sources; ++s) {
    char path[128];
    std::snprintf(path, sizeof(path), "/var/log/app/part-%04d.log", s);
    mv::records::SourceDef source;
    source.Tag = "bench";
    source.Host = "vm";
    source.Type = "File";
    source.Path = path;
    const std::string group = source.GroupID();
    attrs->RegisterCustomTags(group, mv::records::TagMap{{"globPath", "/var/log/app/*.log"}});
    store->RegisterMetricSource(source);
    store->EnqueueAll(
        {{group + "|errors.anomaly1", 0}, {group + "|errors.count", static_cast<double>(s % 7)}});
    if (clusters > 0) {
      auto rule = std::make_shared<mv::records::ClusterRule>();
      rule->TopLimit = clusters;
      store->RegisterClusterSource(source, rule);
      auto line = std::make_shared<mv::ilog::Log>();
      line->RawData = mv::ilog::MakeBytes("GET /index.html 200");
      for (int c = 0; c < clusters; ++c) {
        auto data = std::make_shared<mv::types::ClusterData>(
            c + 1, "GET * " + std::to_string(200 + c), 0, std::vector<std::string>{},
            "cluster_" + std::to_string(c + 1));
        (void)store->AddClusterSample(source, data, line);
      }
    }
  }

  std::string last = endpoint.MetricsText();  // the first page, which has no size to go by
  size_t bytes = last.size();
  size_t transient = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int p = 0; p < pages; ++p) {
    const size_t before = live_bytes.load(std::memory_order_relaxed);
    peak_bytes.store(before, std::memory_order_relaxed);
    std::string page = endpoint.MetricsText();
    bytes = page.size();
    const size_t peak = peak_bytes.load(std::memory_order_relaxed) - before;
    if (peak > bytes && peak - bytes > transient) transient = peak - bytes;
    last = std::move(page);
  }
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%d sources: %zu bytes a page, %.3f ms a page, transient_bytes %zu\n", sources, bytes,
              1e3 * took / (pages > 0 ? pages : 1), transient);
  if (out != nullptr) {
    FILE* f = std::fopen(out, "w");
    if (f == nullptr || std::fwrite(last.data(), 1, last.size(), f) != last.size()) {
      std::fprintf(stderr, "cannot write %s\n", out);
      return 1;
    }
    std::fclose(f);
  }
  (void)store->Stop();
  (void)attrs->Stop();
  return 0;
}
