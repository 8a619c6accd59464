// Messages per second from the message queue through the router into one and into ten log pipes
// (each with one step that only counts), and, as the baseline of the same run, the same messages
// taken straight from the queue by one consumer. Compare the items_per_second columns: the
// router's figure over the baseline's is the share of the bare queue rate that routing keeps.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/task/chan.h"
#include "internal/ilog/message.h"
#include "internal/input/combined/manager.h"
#include "internal/pipeline/logpipe.h"
#include "internal/pipeline/router.h"
#include "internal/types/source.h"
#include "pkg/log/log.h"

namespace {

using namespace mv;

constexpr int64_t kMessagesPerIteration = 50000;
constexpr size_t kQueueCapacity = 1000;  // the pipeline manager's message queue

types::SourceDef Source() {
  types::SourceDef s;
  s.Tag = "bench";
  s.Host = "host";
  s.Type = std::string(types::kSourceFile);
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

// Sends `n` copies of the prototype, as an ingester would.
void Produce(const base::Chan<ilog::Message>& queue, const ilog::Message& proto, int64_t n) {
  for (int64_t i = 0; i < n; ++i) (void)queue.Send(ilog::Message(proto));
}

// The one step of each pipe: counts what it sees in a counter of its own; the last pipe to reach
// the round's target wakes the benchmark.
class CountingStep : public ptypes::LogProcessor {
 public:
  std::string Name() const override { return "count"; }
  ptypes::LogProcessResult Process(const ilog::LogPtr&) override {
    if (++seen_ == target.load(std::memory_order_relaxed) &&
        finished.fetch_add(1) + 1 == pipes.load(std::memory_order_relaxed)) {
      done.store(true);
      done.notify_all();
    }
    return ptypes::ContinueResult;
  }
  void Start(ptypes::LogPipeHead&) override {}
  void Stop() override {}

  static inline std::atomic<int64_t> target{0};
  static inline std::atomic<int> pipes{0};
  static inline std::atomic<int> finished{0};
  static inline std::atomic<bool> done{false};

 private:
  int64_t seen_ = 0;  // the pipe's task only
};

void BM_QueueOnly(benchmark::State& state) {
  base::Chan<ilog::Message> queue(kQueueCapacity);
  const ilog::Message proto = Prototype();
  for (auto _ : state) {
    std::thread producer(Produce, queue, proto, kMessagesPerIteration);
    int64_t bytes = 0;
    for (int64_t i = 0; i < kMessagesPerIteration; ++i) {
      auto m = queue.Recv();
      bytes += static_cast<int64_t>(m->Size());
    }
    benchmark::DoNotOptimize(bytes);
    producer.join();
  }
  state.SetItemsProcessed(state.iterations() * kMessagesPerIteration);
}

void BM_Router(benchmark::State& state) {
  const int pipes = static_cast<int>(state.range(0));
  log::SetLevelWithName("info");
  base::Chan<ilog::Message> queue(kQueueCapacity);
  auto combined = combined::NewManager();
  pipeline::RouterOptions opts;
  opts.measure_process_durations = false;
  auto router = pipeline::NewRouter(queue, combined, opts);
  router->Start();
  const types::SourceDef src = Source();
  CountingStep::pipes.store(pipes);
  for (int p = 0; p < pipes; ++p) {
    auto step = std::make_shared<CountingStep>();
    router->RegisterPipe(src, pipeline::NewLogPipe("bench-pipe-" + std::to_string(p),
                                                   {pipeline::WithProcessors({step})}));
  }
  combined->Add(src.Name(), src.GroupID());
  const ilog::Message proto = Prototype(state.range(1) != 0);
  CountingStep::target.store(0);

  for (auto _ : state) {
    CountingStep::done.store(false);
    CountingStep::finished.store(0);
    CountingStep::target.fetch_add(kMessagesPerIteration);
    std::thread producer(Produce, queue, proto, kMessagesPerIteration);
    CountingStep::done.wait(false);
    producer.join();
  }
  state.SetItemsProcessed(state.iterations() * kMessagesPerIteration);
  state.counters["logs_per_message"] = pipes;
  router->Stop();
}

BENCHMARK(BM_QueueOnly)->UseRealTime()->Unit(benchmark::kMillisecond);
// Arguments: pipes, whether messages carry fields.
BENCHMARK(BM_Router)->Args({1, 1})->Args({10, 1})->Args({1, 0})->Args({10, 0})->UseRealTime()->Unit(
    benchmark::kMillisecond);

}  // namespace
