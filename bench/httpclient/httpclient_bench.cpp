// Cost of the instrumented client's layers per request, beside calling the underlying client
// directly (the baseline), with an underlying client that answers at once from memory.
#include <benchmark/benchmark.h>

#include "pkg/httpext/client.h"

namespace {

class MemoryDoer : public mv::cleanhttp::Doer {
 public:
  // The request is ignored and a fresh Response is built on each call, so the cost of making that
  // Response is in every figure, the baseline's included.
  mv::base::Result<mv::cleanhttp::Response> Do(const mv::cleanhttp::Request&) override {
    mv::cleanhttp::Response r;
    r.status = 200;
    return r;
  }
};

// Built once, outside the timed loops, and passed by each benchmark. MemoryDoer never reads it, so
// nothing connects to the URL.
const mv::cleanhttp::Request kReq{.method = "POST",
                                  .url = "http://127.0.0.1:1/v1/observations?api_key=x",
                                  .headers = {},
                                  .body = "{}",
                                  .ctx = nullptr,
                                  .secrets = {},
                                  .on_body = {}};

void BM_UnderlyingDirect(benchmark::State& state) {
  MemoryDoer d;
  for (auto _ : state) benchmark::DoNotOptimize(d.Do(kReq));
}
BENCHMARK(BM_UnderlyingDirect);

void BM_ClientPlain(benchmark::State& state) {
  // The client is built before the loop, so its construction and the doer's allocation are not
  // timed. The doer's ownership passes to NewClient.
  auto c = mv::httpext::NewClient({"bench", "plain"}, std::make_unique<MemoryDoer>());
  for (auto _ : state) benchmark::DoNotOptimize(c->Do(kReq));
}
BENCHMARK(BM_ClientPlain);

void BM_ClientStat(benchmark::State& state) {
  auto c = mv::httpext::NewClient({"bench", "stat"}, std::make_unique<MemoryDoer>(),
                                  {mv::httpext::WithStat()});
  for (auto _ : state) benchmark::DoNotOptimize(c->Do(kReq));
}
BENCHMARK(BM_ClientStat);

void BM_ClientRetryStatTrace(benchmark::State& state) {
  // The doer answers 200, which is outside the pair 500 to 599, so this measures the layers on a
  // request that succeeds at the first try, not the waits between retries.
  auto c = mv::httpext::NewClient({"bench", "all"}, std::make_unique<MemoryDoer>(),
                                  {mv::httpext::WithRetry(std::chrono::milliseconds(20),
                                                          std::chrono::seconds(10), {{500, 599}}),
                                   mv::httpext::WithStat(), mv::httpext::WithTracing()});
  for (auto _ : state) benchmark::DoNotOptimize(c->Do(kReq));
}
BENCHMARK(BM_ClientRetryStatTrace);

}  // namespace
