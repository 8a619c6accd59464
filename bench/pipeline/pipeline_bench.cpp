// Lines per second through a chain of three log pipes, each with one step
// that does almost nothing, against the baseline of the same run: a loop that
// calls the same three steps directly on one thread.
//
// Both sides make one `Log` per line from a shared raw buffer, as the router
// does, so the difference is what the pipes cost: the hand-overs between
// tasks and the per-batch bookkeeping. Producers hand batches of kBatch logs
// over, as the router does. Compare items_per_second of the chain (one and
// eight producers into the first pipe) with BM_DirectLoop; the absolute
// figures depend on the machine.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "internal/pipeline/logpipe.h"

namespace {

using mv::ilog::Log;
using mv::ilog::LogPtr;
using mv::pipeline::DefaultLogPipe;
using mv::pipeline::NewLogPipe;
using mv::pipeline::WithProcessors;
using mv::ptypes::LogBatch;

constexpr size_t kBatch = 256;

// Reads the line and counts it.
class Touch : public mv::ptypes::LogProcessor {
 public:
  explicit Touch(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  mv::ptypes::LogProcessResult Process(const LogPtr& log) override {
    bytes_ += log->Raw().size();
    ++count_;
    return mv::ptypes::ContinueResult;
  }
  mv::base::Status Start(mv::ptypes::LogPipeHead&) override { return mv::base::Ok(); }
  mv::base::Status Stop() override { return mv::base::Ok(); }
  uint64_t count() const { return count_; }

 private:
  std::string name_;
  uint64_t bytes_ = 0;
  uint64_t count_ = 0;
};

const mv::ilog::Bytes& Raw() {
  static const mv::ilog::Bytes raw = mv::ilog::MakeBytes(
      "2024-01-01T00:00:00Z INFO [worker-7] request served path=/api/v1/items status=200 "
      "latency_ms=12");
  return raw;
}

LogPtr MakeLog() {
  auto log = std::make_shared<Log>();
  log->SourceID = "prod|stat|web-1|file|/var/log/app.log";
  log->RawData = Raw();
  log->OriginalByteSize = double(Raw().size());
  return log;
}

void BM_DirectLoop(benchmark::State& state) {
  Touch a("a"), b("b"), c("c");
  mv::ptypes::LogProcessor* steps[] = {&a, &b, &c};
  for (auto _ : state) {
    for (size_t i = 0; i < kBatch; ++i) {
      LogPtr log = MakeLog();
      for (auto* s : steps) {
        if (s->Process(log).StopProcessing) break;
      }
      benchmark::DoNotOptimize(log);
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kBatch));
}
BENCHMARK(BM_DirectLoop)->UseRealTime();

struct Chain {
  std::shared_ptr<Touch> steps[3] = {std::make_shared<Touch>("a"), std::make_shared<Touch>("b"),
                                     std::make_shared<Touch>("c")};
  std::shared_ptr<DefaultLogPipe> pipes[3];

  Chain() {
    for (int i = 0; i < 3; ++i) {
      pipes[i] = NewLogPipe("bench-" + std::to_string(i), {WithProcessors({steps[i]})});
      if (i > 0) pipes[i - 1]->AddSuccessor(pipes[i]);
    }
    (void)pipes[0]->Start();
  }
  // Waits until everything handed in went through all three pipes.
  ~Chain() { (void)pipes[0]->Stop(); }
};

std::unique_ptr<Chain> chain;

void BM_ThreePipeChain(benchmark::State& state) {
  if (state.thread_index() == 0) chain = std::make_unique<Chain>();
  DefaultLogPipe* head = nullptr;
  for (auto _ : state) {
    if (head == nullptr) head = chain->pipes[0].get();
    LogBatch batch;
    batch.reserve(kBatch);
    for (size_t i = 0; i < kBatch; ++i) batch.push_back(MakeLog());
    head->AddBatch(std::move(batch));
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kBatch));
  if (state.thread_index() == 0) {
    chain.reset();
  }
}
BENCHMARK(BM_ThreePipeChain)->UseRealTime()->Threads(1)->Threads(8);

// The same pair with the logs made once and handed round again, which leaves
// out the allocator (with glibc malloc the chain above is dominated by logs
// allocated on the producer's thread and freed on the last pipe's).
std::vector<LogPtr> Premade() {
  std::vector<LogPtr> logs;
  for (size_t i = 0; i < kBatch; ++i) logs.push_back(MakeLog());
  return logs;
}

void BM_DirectLoopPremade(benchmark::State& state) {
  Touch a("a"), b("b"), c("c");
  mv::ptypes::LogProcessor* steps[] = {&a, &b, &c};
  const std::vector<LogPtr> logs = Premade();
  for (auto _ : state) {
    for (const LogPtr& log : logs) {
      LogPtr held = log;  // the chain's batches hold a reference too
      for (auto* s : steps) {
        if (s->Process(held).StopProcessing) break;
      }
      benchmark::DoNotOptimize(held);
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kBatch));
}
BENCHMARK(BM_DirectLoopPremade)->UseRealTime();

void BM_ThreePipeChainPremade(benchmark::State& state) {
  if (state.thread_index() == 0) chain = std::make_unique<Chain>();
  const std::vector<LogPtr> logs = Premade();
  DefaultLogPipe* head = nullptr;
  for (auto _ : state) {
    if (head == nullptr) head = chain->pipes[0].get();
    LogBatch batch(logs.begin(), logs.end());
    head->AddBatch(std::move(batch));
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kBatch));
  if (state.thread_index() == 0) chain.reset();
}
BENCHMARK(BM_ThreePipeChainPremade)->UseRealTime()->Threads(1)->Threads(8);

}  // namespace
