// Lines per second through the clusterer processor (masking, similarity clustering, the access
// stamp and a sample handed to a store that keeps nothing) over the Loghub sample lines, against
// masking plus clustering called directly on one thread, in the same run. The cluster lists
// persist across iterations in both, so both measure the steady state with every pattern known.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "internal/cluster/preprocess.h"
#include "internal/cluster/similarity.h"
#include "internal/logprocessors/clusterer.h"
#include "loghub_lines.h"

namespace {

const std::vector<std::string>& Lines() { return mv::bench::LoghubLines(); }

class NullStore final : public mv::logprocessors::ClusterProvider {
 public:
  mv::base::Status AddClusterSample(const mv::records::SourceDef&,
                                    const std::shared_ptr<mv::types::ClusterData>&,
                                    const mv::ilog::LogPtr&) override {
    return {};
  }
  void RegisterClusterSource(const mv::records::SourceDef&,
                             std::shared_ptr<const mv::records::ClusterRule>) override {}
  void RegisterDropRateRecorder(const mv::records::SourceDef&,
                                std::shared_ptr<mv::ratelimit::DropRateRecorder>) override {}
  mv::base::Status RemoveCluster(const mv::records::SourceDef&, uint64_t) override { return {}; }
  void UnregisterClusters(const mv::records::SourceDef&) override {}
};

class NoHead final : public mv::ptypes::LogPipeHead {
 public:
  void Add(mv::ilog::LogPtr) override {}
  void AddBatch(mv::ptypes::LogBatch&& logs) override { logs.clear(); }
};

void BM_MaskAndClusterDirect(benchmark::State& state) {
  mv::types::ClusterList clusters;
  for (auto _ : state) {
    for (const auto& l : Lines()) {
      std::string masked = mv::cluster::PreprocessV1Ragel(l);
      auto match = mv::cluster::ApplyV1(clusters, masked);
      if (match->is_new) clusters.push_back(match->cluster);
      match->cluster->LastAccessTime = std::chrono::system_clock::now();
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Lines().size()));
  state.counters["clusters"] = static_cast<double>(clusters.size());
}
BENCHMARK(BM_MaskAndClusterDirect)->Unit(benchmark::kMillisecond);

void BM_ClustererProcessor(benchmark::State& state) {
  auto rule = std::make_shared<mv::records::ClusterRule>();
  rule->LoadFrequency = std::chrono::seconds(30);
  auto clusterer = mv::logprocessors::NewClusterer(
      "bench", mv::ptypes::ClusterDef{"text", mv::records::SourceDef{}, rule},
      std::make_shared<NullStore>());
  NoHead head;
  (void)clusterer->Start(head);
  // The logs as the cluster pipe hands them over: the line copied into the field "text".
  std::vector<mv::ilog::LogPtr> logs;
  for (const auto& l : Lines()) {
    auto log = std::make_shared<mv::ilog::Log>();
    log->RawData = mv::ilog::MakeBytes(std::string(l));
    log->Fields["text"] = l;
    logs.push_back(std::move(log));
  }
  for (auto _ : state) {
    for (const auto& log : logs) benchmark::DoNotOptimize(clusterer->Process(log));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(logs.size()));
  state.counters["clusters"] = static_cast<double>(clusterer->GetAllClusters().size());
  (void)clusterer->Stop();
}
BENCHMARK(BM_ClustererProcessor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
