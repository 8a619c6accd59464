// Lines per second of the regex filter and the regex parser over the Loghub sample lines, with
// RE2's own loops over the same lines in the same run as the baselines: `PartialMatch` for the
// filter, `PartialMatch` with one capture for the parser. Compare items_per_second; the filter
// aims at no more than 1.3x the time of the bare PartialMatch loop.
//
// BM_LiteralScan: the literal scan alone, for the literals of the one rule above (3) and of ten
// rules of one word each (10), with the best scan the processor runs (best:1) and one literal at
// a time (best:0). BM_JudgeRules: the prefilters of those ten rules asked of each line, each
// scanning alone (shared:0) or from one scan per line (shared:1), as the router asks them.
//
// BM_ContextRing: a source's context ring of 100 lines given batches of 256 sample lines, copied
// when the batch ends (take:0) or taken apart after it (take:1, a pipe that passes nothing on);
// items are lines handed to it.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "internal/ilog/message.h"
#include "internal/logprocessors/context_ring.h"
#include "internal/logprocessors/field_steps.h"
#include "internal/logprocessors/filter.h"
#include "internal/logprocessors/literal_matcher.h"
#include "internal/logprocessors/literal_prefilter.h"
#include "internal/logprocessors/logprocessors_testing.h"

namespace {

constexpr const char* kPattern = "(?i)(error|fail|exception)";

// The sample lines as logs, made once: what a pipe hands its steps.
const std::vector<mv::ilog::LogPtr>& Logs() {
  static const std::vector<mv::ilog::LogPtr> logs = [] {
    std::vector<mv::ilog::LogPtr> out;
    for (const char* name :
         {"Apache", "BGL", "HDFS", "HealthApp", "Linux", "OpenSSH", "Spark", "Zookeeper"}) {
      std::ifstream in(std::string(MV_LOGHUB_DIR) + "/" + name + "/" + name + "_2k.log");
      std::string line;
      while (std::getline(in, line)) {
        auto log = std::make_shared<mv::ilog::Log>();
        log->RawData = mv::ilog::MakeBytes(line);
        out.push_back(std::move(log));
      }
    }
    return out;
  }();
  return logs;
}

mv::records::Pattern Pattern() {
  static const mv::records::Pattern re = std::make_shared<const re2::RE2>(kPattern);
  return re;
}

bool Skip(benchmark::State& state) {
  if (!Logs().empty()) return false;
  state.SkipWithError((std::string("no Loghub samples under ") + MV_LOGHUB_DIR).c_str());
  return true;
}

void Finish(benchmark::State& state, size_t hits) {
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Logs().size()));
  state.counters["hits_per_pass"] = static_cast<double>(hits);
}

void BM_RE2PartialMatch(benchmark::State& state) {
  if (Skip(state)) return;
  const re2::RE2& re = *Pattern();
  size_t hits = 0;
  for (auto _ : state) {
    hits = 0;
    for (const auto& log : Logs()) hits += re2::RE2::PartialMatch(log->Raw(), re);
    benchmark::DoNotOptimize(hits);
  }
  Finish(state, hits);
}
BENCHMARK(BM_RE2PartialMatch);

void BM_RegexFilter(benchmark::State& state) {
  if (Skip(state)) return;
  auto filter = mv::logprocessors::NewRegexFilter("bench", Pattern());
  size_t hits = 0;
  for (auto _ : state) {
    hits = 0;
    for (const auto& log : Logs()) hits += !filter->Process(log).StopProcessing;
    benchmark::DoNotOptimize(hits);
  }
  Finish(state, hits);
}
BENCHMARK(BM_RegexFilter);

void BM_RE2PartialMatchCapture(benchmark::State& state) {
  if (Skip(state)) return;
  const re2::RE2& re = *Pattern();
  size_t hits = 0;
  std::string word;
  for (auto _ : state) {
    hits = 0;
    for (const auto& log : Logs()) hits += re2::RE2::PartialMatch(log->Raw(), re, &word);
    benchmark::DoNotOptimize(hits);
  }
  Finish(state, hits);
}
BENCHMARK(BM_RE2PartialMatchCapture);

void BM_RegexParser(benchmark::State& state) {
  if (Skip(state)) return;
  auto parser = mv::logprocessors::NewRegexParser("bench", Pattern());
  size_t hits = 0;
  for (auto _ : state) {
    hits = 0;
    for (const auto& log : Logs()) hits += !parser->Process(log).StopProcessing;
    benchmark::DoNotOptimize(hits);
  }
  Finish(state, hits);
}
BENCHMARK(BM_RegexParser);

const std::vector<std::string>& TenWords() {
  static const std::vector<std::string> words = {"error",   "warn",      "timeout", "denied",
                                                 "refused", "exception", "fail",    "closed",
                                                 "connect", "user"};
  return words;
}

void BM_LiteralScan(benchmark::State& state) {
  if (Skip(state)) return;
  const std::vector<std::string> literals =
      state.range(0) == 3 ? std::vector<std::string>{"error", "fail", "exception"} : TenWords();
  const mv::logprocessors::LiteralMatcher matcher(
      literals, /*fold_case=*/true,
      state.range(1) != 0 ? mv::logprocessors::LiteralMatcher::Method::kBest
                          : mv::logprocessors::LiteralMatcher::Method::kPortable);
  size_t hits = 0;
  for (auto _ : state) {
    hits = 0;
    for (const auto& log : Logs()) hits += matcher.Scan(log->Raw()).literals != 0 ? 1 : 0;
    benchmark::DoNotOptimize(hits);
  }
  Finish(state, hits);
}
BENCHMARK(BM_LiteralScan)->ArgNames({"literals", "best"})->ArgsProduct({{3, 10}, {0, 1}});

void BM_JudgeRules(benchmark::State& state) {
  if (Skip(state)) return;
  const bool shared = state.range(0) != 0;
  auto set = shared ? std::make_shared<mv::logprocessors::SharedLiterals>() : nullptr;
  std::vector<std::unique_ptr<const mv::logprocessors::LiteralPrefilter>> rules;
  std::vector<std::unique_ptr<re2::RE2>> patterns;
  for (const auto& w : TenWords()) {
    patterns.push_back(std::make_unique<re2::RE2>("(?i)" + w));
    rules.push_back(mv::logprocessors::MakeLiteralPrefilter(patterns.back().get(), set));
  }
  size_t hits = 0;
  for (auto _ : state) {
    hits = 0;
    for (const auto& log : Logs()) {
      const mv::logprocessors::SharedLiteralScope scope(log->Raw());
      for (const auto& r : rules) hits += r->MayMatch(log->Raw()) ? 1 : 0;
    }
    benchmark::DoNotOptimize(hits);
  }
  Finish(state, hits);
}
BENCHMARK(BM_JudgeRules)->ArgNames({"shared"})->Arg(0)->Arg(1);

class HeadOf : public mv::logprocessors::testing::FakeHead {
 public:
  explicit HeadOf(bool passes) : passes_(passes) {}
  bool PassesOn() const override { return passes_; }

 private:
  bool passes_;
};

void BM_ContextRing(benchmark::State& state) {
  const bool take = state.range(0) != 0;
  const auto& logs = Logs();
  HeadOf head(/*passes=*/!take);
  auto ring = mv::logprocessors::NewAnomalyContextRecorder("g", 100);
  (void)ring->Start(head);
  constexpr size_t kBatch = 256;
  std::vector<mv::ilog::LogPtr> batch(kBatch);
  std::vector<const mv::ilog::LogPtr*> staged(kBatch);
  size_t at = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < kBatch; ++i) {
      // A log of its own for each line, sharing the sample's bytes, as the router makes them.
      auto log = std::make_shared<mv::ilog::Log>();
      log->RawData = logs[at]->RawData;
      log->SourceID = "g";
      log->OriginalByteSize = static_cast<double>(log->RawData.size());
      batch[i] = std::move(log);
      staged[i] = &batch[i];
      at = at + 1 == logs.size() ? 0 : at + 1;
    }
    ring->BeginBatch();
    ring->ObserveBatch(staged);
    ring->EndBatch();
    ring->Keep(batch);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kBatch));
  (void)ring->Stop();
}
BENCHMARK(BM_ContextRing)->ArgNames({"take"})->Arg(0)->Arg(1);

}  // namespace
