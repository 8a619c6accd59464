// Records per second from one agent's mvport pusher (`BatchPush`) to another's collector port
// (`Ingest`) over loopback TCP and HTTP, in batches of 1000 records, against the baseline of the
// same run: building, encoding and decoding the same batches in one thread, with no network, no
// queues and no tasks. Each round pushes kBatchesPerRound batches and waits until every record
// reached the ingester. Compare the records_per_second columns; absolute figures depend on the
// machine, and the shared machine's load makes the wall-clock figures noisy: records_per_cpu_second
// counts the CPU time of every thread of the process (sender, receiver and their tasks), which is
// what the exchange costs whatever else runs.
#include <benchmark/benchmark.h>
#include <time.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/sprintf.h"
#include "internal/input/mvport/tailer.h"
#include "internal/integration/mvport/pusher.h"
#include "internal/runtime/runtime.h"
#include "pkg/log/log.h"

namespace {

using namespace mv;

constexpr int kRecords = 1000;
constexpr int kBatchesPerRound = 8;

records::Observations MakeBatch() {
  records::Observations b;
  for (int g = 0; g < 10; ++g) {
    auto attrs = std::make_shared<records::ObservationAttributes>();
    attrs->Name = base::Sprintf("rule%d.count", g);
    attrs->SourceType = "File";
    attrs->SourceName = "/var/log/app.log";
    attrs->StatType = "count";
    attrs->LogType = g % 2 == 0 ? "metric" : "log";
    attrs->CustomTags = {{"env", "prod"}, {"team", "core"}};
    auto group = std::make_shared<records::ObservationGroup>();
    group->Attributes = attrs;
    for (int i = 0; i < kRecords / 10; ++i) {
      auto o = std::make_shared<records::Observation>();
      o->Timestamp = 1700000000000000000 + i;
      if (g % 2 == 0) {
        o->FloatValue = 12.5 + i;
      } else {
        o->StringValue = base::Sprintf("connection reset by peer after %d ms", i);
      }
      o->Tags = {{"pattern", base::Sprintf("p%d", i % 7)}};
      group->Observations.push_back(o);
    }
    b.Groups.push_back(group);
  }
  return b;
}

double ProcessCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void Count(benchmark::State& state, double cpu_seconds) {
  const double records = static_cast<double>(state.iterations()) * kBatchesPerRound * kRecords;
  state.counters["records_per_second"] = benchmark::Counter(records, benchmark::Counter::kIsRate);
  state.counters["records_per_cpu_second"] = records / cpu_seconds;
}

records::Features Features() { return records::NewFeatures("metric,log").first; }

class CountingIngester : public types::Ingester {
 public:
  void Ingest(ilog::Message) override {
    std::lock_guard lock(mu_);
    if (++count_ >= want_) cv_.notify_all();
  }
  std::string Name() const override { return "counting"; }
  base::Status Stop() override { return base::Ok(); }
  void Expect(int64_t n) {
    std::lock_guard lock(mu_);
    want_ = count_ + n;
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ >= want_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
  int64_t want_ = INT64_MAX;
};

// The instance both ends belong to.
runtime::EnvironmentPtr Setup() {
  log::SetLevelWithName("warn");
  runtime::Config c;
  c.ConfigID = "11111111-2222-3333-4444-555555555555";
  c.Tag = "bench";
  return runtime::NewEnvironment(c, nullptr, nullptr);
}

void BM_EncodeDecodeBaseline(benchmark::State& state) {
  Setup();
  const records::Observations batch = MakeBatch();
  const records::Features features = Features();
  const double cpu_start = ProcessCPUSeconds();
  for (auto _ : state) {
    for (int b = 0; b < kBatchesPerRound; ++b) {
      auto records = mvport::BuildRecords(batch, features);
      std::string wire = records::ToJSON(records);
      std::vector<records::FlattenedObservation> back;
      if (!records::FromJSON(wire, back) || back.size() != kRecords) state.SkipWithError("decode");
      benchmark::DoNotOptimize(back.data());
    }
  }
  Count(state, ProcessCPUSeconds() - cpu_start);
}

void Loopback(benchmark::State& state, const std::string& protocol) {
  const runtime::EnvironmentPtr env = Setup();
  auto ing = std::make_shared<CountingIngester>();
  records::SourceDef def;
  def.Type = std::string(records::kSourceMVPortCollector);
  def.Tag = "bench";
  def.Protocol = protocol;
  input::mvport::TailerOptions opts;
  opts.listen_host = "127.0.0.1";
  opts.env = env;
  auto tailer = input::mvport::NewTailer(def, ing, opts);
  if (!tailer || !(*tailer)->Start()) {
    state.SkipWithError("tailer did not start");
    return;
  }
  const int port = (*tailer)->Port();
  auto opt = protocol == "tcp"
                 ? mvport::WithTCPEndpoint("127.0.0.1", port)
                 : mvport::WithHTTPEndpoint(base::Sprintf("http://127.0.0.1:%d/v0/collect", port));
  auto pusher = mvport::NewPusher(Features(), {opt, mvport::WithEnvironment(env)});
  if (!pusher) {
    state.SkipWithError("pusher");
    return;
  }
  const records::Observations batch = MakeBatch();
  const double cpu_start = ProcessCPUSeconds();
  for (auto _ : state) {
    ing->Expect(int64_t{kBatchesPerRound} * kRecords);
    for (int b = 0; b < kBatchesPerRound; ++b) (void)(*pusher)->BatchPush(batch);
    ing->Wait();
  }
  Count(state, ProcessCPUSeconds() - cpu_start);
  if ((*pusher)->streamer().ErrorCount() > 0) state.SkipWithError("send failures");
  (void)(*pusher)->Stop();
  (void)(*tailer)->Stop();
}

void BM_LoopbackTCP(benchmark::State& state) { Loopback(state, "tcp"); }
void BM_LoopbackHTTP(benchmark::State& state) { Loopback(state, "http"); }

BENCHMARK(BM_EncodeDecodeBaseline)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoopbackTCP)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoopbackHTTP)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
