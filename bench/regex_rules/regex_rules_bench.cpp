// Nanoseconds per line of the regex rules of one workflow over the Loghub sample lines: one rule
// "(?i)(error|fail|exception)" and ten rules "(?i)error", "(?i)warn", ..., each both ways:
//
//   fast:1  the rule pipes as the pipe builder makes them: a parser copies only the groups its
//           pipe reads (none here, so RE2 answers from its DFA), every match step first looks
//           for the pattern's literals, and these patterns of plain words need no RE2 at all
//           on ASCII lines;
//   fast:0  the same processors with both turned off, as the rule pipes were built before: the
//           parser asks RE2 for every group and copies group 1 under the empty name, and RE2
//           runs on every line.
//
// BM_RulePipes feeds the rule pipes as the router does: one `Log` per pipe and line from the
// line's shared bytes, in batches of 256. BM_MatchSteps calls the match steps alone on one log
// per line, which shows what the matching itself costs. BM_RulePipesWithoutMatch is the floor of
// the first: as many pipes holding only the workflow filter, i.e. what a rule pipe costs before
// any of its steps runs (a `Log` per pipe and line, the hand-over, the step loop). "per_line" is
// the time per line for all rules together; "passed" is how many lines the match steps let through
// per pass (the same both ways).
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "internal/logprocessors/field_steps.h"
#include "internal/logprocessors/filter.h"
#include "internal/logprocessors/generators.h"
#include "internal/pipeline/builder.h"
#include "internal/pipeline/logpipe.h"
#include "internal/pipeline/pipeline_fakes_testing.h"
#include "internal/runtime/runtime.h"
#include "loghub_logs.h"

namespace {

using namespace std::chrono_literals;
namespace lp = mv::logprocessors;

constexpr size_t kBatch = 256;

const std::vector<std::string>& Lines() { return mv::bench::LoghubLines(); }

const std::vector<mv::ilog::Bytes>& Raws() { return mv::bench::LoghubRaws(); }

mv::ilog::LogPtr MakeLog(const mv::ilog::Bytes& raw) {
  return mv::bench::LogOf(raw, "tag|host|file|/var/log/bench.log");
}

std::vector<std::string> Patterns(int rules) {
  if (rules == 1) return {"(?i)(error|fail|exception)"};
  std::vector<std::string> out;
  for (const char* w : {"error", "warn", "timeout", "denied", "refused", "exception", "fail",
                        "closed", "connect", "user"}) {
    out.push_back(std::string("(?i)") + w);
  }
  return out;
}

mv::records::PipelineDef Def(int rules) {
  mv::records::PipelineDef def;
  def.Workflow = "bench";
  def.Rule.Name = "bench";
  def.Source.Tag = "tag";
  def.Source.Host = "host";
  def.Source.Type = "file";
  def.Source.Path = "/var/log/bench.log";
  int i = 0;
  for (const auto& p : Patterns(rules)) {
    mv::records::RegexRule r;
    r.Name = "r" + std::to_string(i++);
    r.Pattern = std::make_shared<re2::RE2>(p);
    r.Interval = 60s;
    def.Rule.Regexes.push_back(r);
  }
  return def;
}

// The match step of a rule with the fast paths off: a parser of every group for a pattern with
// groups, else a filter, neither looking for literals first.
std::shared_ptr<mv::ptypes::LogProcessor> SlowMatchStep(const std::string& name,
                                                        const mv::records::Pattern& re) {
  if (re->NumberOfCapturingGroups() > 0) {
    return lp::NewRegexParser(name, re, {.literal_prefilter = false});
  }
  return lp::NewRegexFilter(name, re, {lp::WithoutLiteralPrefilter()});
}

// An instance whose captures keep 10 lines.
mv::runtime::EnvironmentPtr Instance() {
  mv::runtime::Config config;
  config.CaptureSize = 10;
  return mv::runtime::NewEnvironment(config, nullptr, nullptr);
}

// The rule pipes of one workflow over one source, started.
struct RulePipes {
  enum class Kind { kFast, kSlow, kWithoutMatch };  // kWithoutMatch: the workflow filter alone

  // The source-level pipe that the builder makes as well wants a context ring of some size.
  mv::pipeline::Builder builder{60s, 3h, nullptr, {.env = Instance()}};
  std::shared_ptr<mv::ptypes::WorkflowContext> wc = std::make_shared<mv::ptypes::WorkflowContext>();
  std::shared_ptr<mv::pipeline::testing::FakeStore> store =
      std::make_shared<mv::pipeline::testing::FakeStore>();
  std::vector<std::shared_ptr<mv::ptypes::LogPipe>> pipes;

  RulePipes(int rules, Kind kind) {
    const mv::records::PipelineDef def = Def(rules);
    wc->Name = def.Workflow;
    wc->Store = store;
    if (kind == Kind::kFast) {
      mv::pipeline::LogPipes all = builder.BuildPipes(def, wc);
      // After the workflow pipe and the source-level pipe.
      pipes.assign(all.begin() + 2, all.end());
    } else {
      for (const auto& rule : def.Rule.Regexes) {
        const std::string name = mv::pipeline::BuildPipeName(def, {rule.Name});
        std::vector<std::shared_ptr<mv::ptypes::LogProcessor>> steps{
            lp::NewFilter(name, def.Filter)};
        if (kind == Kind::kSlow) {
          steps.push_back(SlowMatchStep(name, rule.Pattern));
          steps.push_back(lp::NewOccurrenceStatGenerator(
              name, rule.Interval, 3h, {}, def.Source.GroupID() + "|" + rule.Name, rule, store));
        }
        pipes.push_back(mv::pipeline::NewLogPipe(name, {mv::pipeline::WithProcessors(steps)}));
      }
    }
    for (const auto& p : pipes) (void)p->Start();
  }
  ~RulePipes() {
    for (const auto& p : pipes) (void)p->Stop();
  }

  void FeedAll() {
    const auto& raws = Raws();
    for (size_t i = 0; i < raws.size(); i += kBatch) {
      for (const auto& pipe : pipes) {
        mv::ptypes::LogBatch batch;
        batch.reserve(kBatch);
        for (size_t j = i; j < raws.size() && j < i + kBatch; ++j) {
          batch.push_back(MakeLog(raws[j]));
        }
        pipe->AddBatch(std::move(batch));
      }
    }
  }
};

void SetPerLine(benchmark::State& state) {
  state.counters["per_line"] = benchmark::Counter(
      static_cast<double>(Lines().size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_RulePipes(benchmark::State& state) {
  RulePipes p(static_cast<int>(state.range(0)),
              state.range(1) != 0 ? RulePipes::Kind::kFast : RulePipes::Kind::kSlow);
  for (auto _ : state) p.FeedAll();
  SetPerLine(state);
}
BENCHMARK(BM_RulePipes)
    ->ArgNames({"rules", "fast"})
    ->ArgsProduct({{1, 10}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

void BM_RulePipesWithoutMatch(benchmark::State& state) {
  RulePipes p(static_cast<int>(state.range(0)), RulePipes::Kind::kWithoutMatch);
  for (auto _ : state) p.FeedAll();
  SetPerLine(state);
}
BENCHMARK(BM_RulePipesWithoutMatch)
    ->ArgNames({"rules"})
    ->Arg(1)
    ->Arg(10)
    ->Unit(benchmark::kMillisecond);

void BM_MatchSteps(benchmark::State& state) {
  const mv::records::PipelineDef def = Def(static_cast<int>(state.range(0)));
  const bool fast = state.range(1) != 0;
  std::vector<std::shared_ptr<mv::ptypes::LogProcessor>> steps;
  for (const auto& rule : def.Rule.Regexes) {
    if (!fast) {
      steps.push_back(SlowMatchStep(rule.Name, rule.Pattern));
    } else if (rule.Pattern->NumberOfCapturingGroups() > 0) {
      // As the builder makes it for a rule without named groups: nothing to copy.
      steps.push_back(
          lp::NewRegexParser(rule.Name, rule.Pattern, {.fields_read = std::vector<std::string>{}}));
    } else {
      steps.push_back(lp::NewRegexFilter(rule.Name, rule.Pattern));
    }
  }
  std::vector<mv::ilog::LogPtr> logs;
  for (const auto& raw : Raws()) logs.push_back(MakeLog(raw));
  int64_t passed = 0;
  for (auto _ : state) {
    passed = 0;
    for (const auto& log : logs) {
      for (const auto& s : steps) passed += s->Process(log).StopProcessing ? 0 : 1;
      log->Fields.clear();
    }
  }
  SetPerLine(state);
  state.counters["passed"] = static_cast<double>(passed);
}
BENCHMARK(BM_MatchSteps)
    ->ArgNames({"rules", "fast"})
    ->ArgsProduct({{1, 10}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
