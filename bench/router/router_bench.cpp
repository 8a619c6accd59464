// Messages per second delivered to the router in batches (as an ingester hands on a read) and
// routed on the delivering thread into one and into ten log pipes (each with one step that only
// counts), and, as the baseline of the same run, the same batches only made and dropped. Compare
// the items_per_second columns: the router's figure over the baseline's is the share of the bare
// rate that routing keeps.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/ilog/message.h"
#include "internal/input/combined/manager.h"
#include "internal/pipeline/logpipe.h"
#include "internal/pipeline/router.h"
#include "pkg/log/log.h"
#include "records/source.h"

namespace {

using namespace mv;

constexpr int64_t kMessagesPerIteration = 50000;
constexpr int64_t kBatch = 256;  // messages per delivery

records::SourceDef Source() {
  records::SourceDef s;
  s.Tag = "bench";
  s.Host = "host";
  s.Type = std::string(records::kSourceFile);
  s.Path = "/var/log/bench.log";
  return s;
}

// A typical framed line; `fields` of them carry a field map of two entries (file lines carry
// none, parsed inputs some).
ilog::Message Prototype(bool fields = true) {
  ilog::Message m;
  m.ID = Source().Name();
  m.Data = ilog::MakeBytes(
      "2024-01-01T00:00:00.000Z INFO [worker-7] request id=8d3f handled in 12ms status=200");
  if (fields) m.Fields = {{"level", "INFO"}, {"worker", "7"}};
  return m;
}

// Makes `n` copies of the prototype in batches, as an ingester would, and hands each batch to
// `deliver`.
template <typename Deliver>
void Produce(const ilog::Message& proto, int64_t n, Deliver&& deliver) {
  std::vector<ilog::Message> batch;
  for (int64_t i = 0; i < n; i += kBatch) {
    for (int64_t j = i; j < n && j < i + kBatch; ++j) batch.emplace_back(proto);
    deliver(batch);
    batch.clear();
  }
}

// The one step of each pipe: counts what it sees.
class CountingStep : public ptypes::LogProcessor {
 public:
  std::string Name() const override { return "count"; }
  ptypes::LogProcessResult Process(const ilog::LogPtr&) override {
    ++seen;
    return ptypes::ContinueResult;
  }
  base::Status Start(ptypes::LogPipeHead&) override { return base::Ok(); }
  base::Status Stop() override { return base::Ok(); }

  int64_t seen = 0;
};

void BM_MakeOnly(benchmark::State& state) {
  const ilog::Message proto = Prototype();
  int64_t bytes = 0;
  for (auto _ : state) {
    Produce(proto, kMessagesPerIteration, [&](std::vector<ilog::Message>& b) {
      for (const auto& m : b) bytes += static_cast<int64_t>(m.Size());
    });
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * kMessagesPerIteration);
}

void BM_Router(benchmark::State& state) {
  const int pipes = static_cast<int>(state.range(0));
  log::SetLevelWithName("info");
  auto combined = input::combined::NewManager();
  pipeline::RouterOptions opts;
  opts.measure_process_durations = false;
  auto router = pipeline::NewRouter(combined, opts);
  (void)router->Start();
  const records::SourceDef src = Source();
  std::vector<std::shared_ptr<CountingStep>> steps;
  for (int p = 0; p < pipes; ++p) {
    steps.push_back(std::make_shared<CountingStep>());
    router->RegisterPipe(src, pipeline::NewLogPipe("bench-pipe-" + std::to_string(p),
                                                   {pipeline::WithProcessors({steps.back()})}));
  }
  combined->Add(src.Name(), src.GroupID());
  const ilog::Message proto = Prototype(state.range(1) != 0);

  for (auto _ : state) {
    Produce(proto, kMessagesPerIteration,
            [&](std::vector<ilog::Message>& b) { (void)router->Deliver(b, nullptr); });
  }
  state.SetItemsProcessed(state.iterations() * kMessagesPerIteration);
  state.counters["logs_per_message"] = pipes;
  (void)router->Stop();
  if (steps.front()->seen != state.iterations() * kMessagesPerIteration) {
    state.SkipWithError("a pipe missed messages");
  }
}

BENCHMARK(BM_MakeOnly)->UseRealTime()->Unit(benchmark::kMillisecond);
// Arguments: pipes, whether messages carry fields.
BENCHMARK(BM_Router)->Args({1, 1})->Args({10, 1})->Args({1, 0})->Args({10, 0})->UseRealTime()->Unit(
    benchmark::kMillisecond);

}  // namespace
