// Lines per second through the rule pipes that the pipe builder makes for cluster, top-K and
// security rules, over the Loghub sample lines, each against its steps called directly on one
// thread in the same run.
//
// The pipe side is fed as the router feeds it: one `Log` per line from the line's shared raw
// bytes, handed over in batches of kBatch. A hand-over returns once the pipe's task has taken the
// batch, which it does only after finishing the one before, so at most one batch is in flight and
// the rate measured is the pipe's own. Compare items_per_second of each *Pipe benchmark with its
// *Direct baseline: the cluster pipe's goal is at least 0.8 of BM_MaskAndClusterDirect.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "internal/cluster/preprocess.h"
#include "internal/cluster/similarity.h"
#include "internal/logprocessors/clusterer.h"
#include "internal/logprocessors/detector.h"
#include "internal/logprocessors/field_steps.h"
#include "internal/logprocessors/filter.h"
#include "internal/logprocessors/topk.h"
#include "internal/pipeline/builder.h"
#include "internal/pipeline/logpipe.h"
#include "internal/pipeline/pipeline_fakes_testing.h"
#include "loghub_logs.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t kBatch = 256;

const std::vector<std::string>& Lines() { return mv::bench::LoghubLines(); }

const std::vector<mv::ilog::Bytes>& Raws() { return mv::bench::LoghubRaws(); }

mv::ilog::LogPtr MakeLog(const mv::ilog::Bytes& raw) { return mv::bench::LogOf(raw, "bench"); }

// A pipe head for processors run outside a pipe.
class NoHead final : public mv::ptypes::LogPipeHead {
 public:
  void Add(mv::ilog::LogPtr) override {}
  void AddBatch(mv::ptypes::LogBatch&& logs) override { logs.clear(); }
};

// Takes pushes and keeps nothing.
class NullPusher final : public mv::types::Pusher {
 public:
  mv::base::Status BatchPush(const mv::records::Observations&) override { return {}; }
  mv::records::Features Features() const override { return {}; }
};

mv::records::PipelineDef Def() {
  mv::records::PipelineDef def;
  def.Workflow = "bench";
  def.Rule.Name = "bench";
  def.Source.Tag = "tag";
  def.Source.Host = "host";
  def.Source.Type = "file";
  def.Source.Path = "/var/log/bench.log";
  return def;
}

// The rule pipe that the builder makes for `def`'s only rule (it follows the workflow pipe and
// the source-level pipe), started.
struct RulePipe {
  mv::pipeline::Builder builder{60s, 3h, nullptr};
  std::shared_ptr<mv::ptypes::WorkflowContext> wc = std::make_shared<mv::ptypes::WorkflowContext>();
  std::shared_ptr<mv::ptypes::LogPipe> pipe;

  explicit RulePipe(const mv::records::PipelineDef& def) {
    wc->Name = def.Workflow;
    wc->Store = std::make_shared<mv::pipeline::testing::FakeStore>();
    wc->Pusher = std::make_shared<NullPusher>();
    mv::pipeline::LogPipes pipes = builder.BuildPipes(def, wc);
    pipe = pipes.back();
    (void)pipe->Start();
  }
  ~RulePipe() { (void)pipe->Stop(); }

  void FeedAll() {
    const auto& raws = Raws();
    for (size_t i = 0; i < raws.size(); i += kBatch) {
      mv::ptypes::LogBatch batch;
      batch.reserve(kBatch);
      for (size_t j = i; j < raws.size() && j < i + kBatch; ++j) batch.push_back(MakeLog(raws[j]));
      pipe->AddBatch(std::move(batch));
    }
  }
};

// Cluster rule: workflow filter, string convertor, clusterer (masking and similarity clustering),
// behind a static limiter that lets everything in.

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
BENCHMARK(BM_MaskAndClusterDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

// The cluster pipe's three steps called directly on one thread, with a `Log` made per line: what
// the pipe adds to the masking and clustering apart from its hand-overs.
void BM_ClusterStepsDirect(benchmark::State& state) {
  auto rule = std::make_shared<mv::records::ClusterRule>();
  rule->LoadFrequency = 30s;
  auto store = std::make_shared<mv::pipeline::testing::FakeStore>();
  std::vector<std::shared_ptr<mv::ptypes::LogProcessor>> steps{
      mv::logprocessors::NewFilter("bench", mv::records::FilterDef{}),
      mv::logprocessors::NewStringConvertor("bench", "text"),
      mv::logprocessors::NewClusterer(
          "bench", mv::ptypes::ClusterDef{"text", mv::records::SourceDef{}, rule},
          mv::logprocessors::ClusterProviderOf(store))};
  NoHead no_head;
  for (const auto& s : steps) (void)s->Start(no_head);
  for (auto _ : state) {
    for (const auto& raw : Raws()) {
      auto log = MakeLog(raw);
      for (const auto& s : steps) {
        if (s->Process(log).StopProcessing) break;
      }
      benchmark::DoNotOptimize(log);
    }
  }
  for (const auto& s : steps) (void)s->Stop();
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Lines().size()));
}
BENCHMARK(BM_ClusterStepsDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ClusterRulePipe(benchmark::State& state) {
  auto def = Def();
  auto rule = std::make_shared<mv::records::ClusterRule>();
  rule->Name = "patterns";
  rule->TopLimit = 50;
  rule->LoadFrequency = 30s;
  rule->ThrottleLimitPerSecond = INT_MAX;
  def.Rule.Cluster = rule;
  RulePipe p(def);
  for (auto _ : state) p.FeedAll();
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Lines().size()));
}
BENCHMARK(BM_ClusterRulePipe)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with the logs made once and handed round again: leaves out making and freeing a `Log`
// per line on two threads.
void BM_ClusterRulePipePremade(benchmark::State& state) {
  auto def = Def();
  auto rule = std::make_shared<mv::records::ClusterRule>();
  rule->Name = "patterns";
  rule->TopLimit = 50;
  rule->LoadFrequency = 30s;
  rule->ThrottleLimitPerSecond = INT_MAX;
  def.Rule.Cluster = rule;
  RulePipe p(def);
  std::vector<mv::ilog::LogPtr> logs;
  for (const auto& raw : Raws()) logs.push_back(MakeLog(raw));
  for (auto _ : state) {
    for (size_t i = 0; i < logs.size(); i += kBatch) {
      const size_t end = std::min(logs.size(), i + kBatch);
      p.pipe->AddBatch(mv::ptypes::LogBatch(logs.begin() + static_cast<std::ptrdiff_t>(i),
                                            logs.begin() + static_cast<std::ptrdiff_t>(end)));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Lines().size()));
}
BENCHMARK(BM_ClusterRulePipePremade)->Unit(benchmark::kMillisecond)->UseRealTime();

// Top-K rule: the top-K processor alone (no workflow filter), counting log levels.

constexpr const char* kLevels = "\\b(?P<level>INFO|WARN|WARNING|ERROR|DEBUG|FATAL|notice|error)\\b";

void BM_TopKDirect(benchmark::State& state) {
  mv::ptypes::TopKDef d;
  d.Attributes = std::make_shared<mv::records::ObservationAttributes>();
  d.Pattern = std::make_shared<re2::RE2>(kLevels);
  d.K = 5;
  d.Interval = 60s;
  auto topk = mv::logprocessors::NewTopKProcessor("bench", d, std::make_shared<NullPusher>());
  NoHead no_head;
  (void)topk->Start(no_head);
  for (auto _ : state) {
    for (const auto& raw : Raws()) benchmark::DoNotOptimize(topk->Process(MakeLog(raw)));
  }
  (void)topk->Stop();
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Lines().size()));
}
BENCHMARK(BM_TopKDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TopKRulePipe(benchmark::State& state) {
  auto def = Def();
  mv::records::TopKRule rule;
  rule.Name = "levels";
  rule.Pattern = std::make_shared<re2::RE2>(kLevels);
  rule.K = 5;
  def.Rule.TopKs.push_back(rule);
  RulePipe p(def);
  for (auto _ : state) p.FeedAll();
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Lines().size()));
}
BENCHMARK(BM_TopKRulePipe)->Unit(benchmark::kMillisecond)->UseRealTime();

// Security rule: parser, field matcher, field adder, detector and the buffered pusher, over
// failed logins by source address (the OpenSSH lines offend, the rest are parsed and dropped).

constexpr const char* kOffence =
    "(?P<what>Failed password|Invalid user|authentication failure).*?"
    "(?P<ip>\\d+\\.\\d+\\.\\d+\\.\\d+)";

void BM_SecurityStepsDirect(benchmark::State& state) {
  auto re = std::make_shared<re2::RE2>(kOffence);
  mv::ptypes::DetectorFilterDef d;
  d.IsOffendFieldPath = "isOffendingField";
  d.OffendingThreshold = 3;
  d.CaptureKeyFieldPath = "ip";
  d.DetectionWindow = 1min;
  std::vector<std::shared_ptr<mv::ptypes::LogProcessor>> steps{
      mv::logprocessors::NewRegexParser("bench", re),
      mv::logprocessors::NewFieldMatcher(
          "bench", "what", mv::logprocessors::WithRegex(std::make_shared<re2::RE2>("."))),
      mv::logprocessors::NewFieldAdder("bench", {{"isOffendingField", "true"}}),
      mv::logprocessors::NewDetectorFilter("bench", d)};
  NoHead no_head;
  for (const auto& s : steps) (void)s->Start(no_head);
  for (auto _ : state) {
    for (const auto& raw : Raws()) {
      auto log = MakeLog(raw);
      for (const auto& s : steps) {
        if (s->Process(log).StopProcessing) break;
      }
      benchmark::DoNotOptimize(log);
    }
  }
  for (const auto& s : steps) (void)s->Stop();
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Lines().size()));
}
BENCHMARK(BM_SecurityStepsDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SecurityRulePipe(benchmark::State& state) {
  auto def = Def();
  mv::records::SecurityRule rule;
  rule.Name = "logins";
  rule.Pattern = std::make_shared<re2::RE2>(kOffence);
  rule.DetectionFilter.Field = "what";
  rule.DetectionFilter.MatchPattern = std::make_shared<re2::RE2>(".");
  rule.DetectionFilter.Threshold = 3;
  rule.DetectionFilter.Window = 1min;
  rule.DetectionFilter.SignatureField = "ip";
  def.Rule.Securities.push_back(rule);
  RulePipe p(def);
  for (auto _ : state) p.FeedAll();
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Lines().size()));
}
BENCHMARK(BM_SecurityRulePipe)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
