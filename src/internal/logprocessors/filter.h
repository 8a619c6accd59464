// The workflow filter and the regex filter: the first step of the source-level pipe and of most
// rule pipes, which decides whether a log goes further.
//
// `NewFilter` turns a workflow's filter definition into a step: the shared no-op filter when the
// workflow has none, otherwise a `Filter` that wraps a regex filter or a buffered trace filter and
// counts hits and misses over the last hour for its health view. The pipe builder makes them;
// every pipe calls `Process` on its own task.
//
// Thread-safety: `Process` changes no state apart from the hit and miss counters, which are safe
// from several tasks, so one filter may serve several pipes; `Start` and `Stop` may come from any
// task.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/logprocessors/lifecycle.h"
#include "internal/logprocessors/literal_prefilter.h"
#include "internal/pipeline/ptypes/ptypes.h"
#include "pkg/metrics/counter.h"
#include "records/enums.h"
#include "records/rule.h"

namespace mv::logprocessors {

class RegexFilter;
using RegexFilterOption = std::function<void(RegexFilter&)>;

// Matches the named field instead of the raw data (a missing field reads as the empty text).
RegexFilterOption WithRegexDataFromField(std::string field_name);
// Runs RE2 on every text, without looking for the pattern's literals first. Only to measure the
// plain path.
RegexFilterOption WithoutLiteralPrefilter();
// Adds the pattern's literals to `shared`, the set of the other rules of the same lines, so that
// one scan of a line serves them all (literal_prefilter.h).
RegexFilterOption WithSharedLiterals(std::shared_ptr<SharedLiterals> shared);

// Lets a log pass when its pattern matches anywhere in the raw data (or the chosen field).
// Matching asks only whether there is a match: no capture groups are extracted, a text that
// lacks the literals every match holds is turned down before RE2 runs, and a pattern of plain
// words needs no RE2 on ASCII texts at all (literal_prefilter.h).
class RegexFilter final : public ptypes::LogProcessor {
 public:
  // `name` is the name given; the processor is named "<name>-regex-filter". A null pattern
  // matches everything, as the empty expression does.
  RegexFilter(const std::string& name, records::Pattern re,
              const std::vector<RegexFilterOption>& options = {});
  ~RegexFilter() override;

  std::string Name() const override { return name_; }
  ptypes::LogProcessResult Process(const ilog::LogPtr& log) override;
  base::Status Start(ptypes::LogPipeHead& head) override;
  base::Status Stop() override;
  bool Replays() const override { return true; }
  // False when the text lacks the pattern's literals (the prefilter's answer; RE2 is not run).
  bool MayPass(std::string_view raw, const ilog::FieldMap& fields) const override;
  bool Screens() const override { return true; }
  bool Inert() const override { return true; }
  // The prefilter, when the filter matches the raw data.
  const LiteralPrefilter* RawScreen() const override {
    return re_ != nullptr && data_field_name_.empty() ? prefilter_.get() : nullptr;
  }

  const std::string& data_field_name() const { return data_field_name_; }
  bool prefiltered() const { return prefilter_ != nullptr; }

 private:
  friend RegexFilterOption WithRegexDataFromField(std::string field_name);
  friend RegexFilterOption WithoutLiteralPrefilter();
  friend RegexFilterOption WithSharedLiterals(std::shared_ptr<SharedLiterals> shared);
  // Adds the pattern's literals to `shared`, the set of the other rules of the same lines, so that
  // one scan of a line serves them all (literal_prefilter.h).
  RegexFilterOption WithSharedLiterals(std::shared_ptr<SharedLiterals> shared);

  const std::string name_;
  const records::Pattern re_;
  RunningFlag running_;
  std::string data_field_name_;
  bool use_prefilter_ = true;
  std::shared_ptr<SharedLiterals> shared_literals_;
  std::unique_ptr<const LiteralPrefilter> prefilter_;
  // After the members its health function reads, so that it is withdrawn before they go.
  health::Registration health_;
};

std::shared_ptr<RegexFilter> NewRegexFilter(const std::string& name, records::Pattern re,
                                            const std::vector<RegexFilterOption>& options = {});

// The step of every pipe whose workflow has no filter: passes everything, holds no state and
// reports no health. One instance serves every such pipe.
class NoOpFilter final : public ptypes::LogProcessor {
 public:
  static constexpr std::string_view kName = "nop-filter-processor";

  std::string Name() const override { return std::string(kName); }
  ptypes::LogProcessResult Process(const ilog::LogPtr&) override { return ptypes::ContinueResult; }
  bool Inert() const override { return true; }
  bool Idle() const override { return true; }
  base::Status Start(ptypes::LogPipeHead& head) override;
  base::Status Stop() override { return base::Ok(); }
  void AddPipe(const std::string&) {}
};

std::shared_ptr<NoOpFilter> SharedNoOpFilter();

// A workflow's filter: runs its inner step (a regex filter, a buffered trace filter, or none for
// a filter type it does not know) and counts each stopped log as a miss, any other as a hit.
class Filter final : public ptypes::LogProcessor {
 public:
  static constexpr std::string_view kComponent = "filter_processor";

  // `name` is the name given; the processor is named "<name>-filter-processor". `inner` may be
  // null (every log passes and counts as a hit).
  Filter(const std::string& name, records::FilterDefType type,
         std::shared_ptr<ptypes::LogProcessor> inner);
  ~Filter() override;

  std::string Name() const override { return name_; }
  ptypes::LogProcessResult Process(const ilog::LogPtr& log) override;
  base::Status Start(ptypes::LogPipeHead& head) override;
  base::Status Stop() override;
  bool Replays() const override { return true; }

  // Hits / (hits + misses) over the last hour; 0 when both are 0.
  double HitRatio() const;
  const std::shared_ptr<ptypes::LogProcessor>& inner() const { return inner_; }
  const records::FilterDefType& filter_type() const { return filter_type_; }

 private:
  std::shared_ptr<health::Health> HealthView() const;

  const std::string name_;
  const std::shared_ptr<ptypes::LogProcessor> inner_;
  const records::FilterDefType filter_type_;
  RunningFlag running_;
  const std::shared_ptr<metrics::Counter> hit_counter_;
  const std::shared_ptr<metrics::Counter> miss_counter_;
  // After the members its health function reads, so that it is withdrawn before they go.
  health::Registration health_;
};

// Builds the step for a workflow's filter definition:
//  - an empty `def.Name`: the shared no-op filter, whatever the other fields hold;
//  - type "" or "regex": a `Filter` around `NewRegexFilter(name, def.Pattern, options)`;
//  - type "buffered-trace": a `Filter` around a buffered trace filter of the definition's trace
//    settings (the options are not used);
//  - any other type (compared exactly): a `Filter` without inner step, which passes every log;
//    a warning naming the type is logged once, here.
// Every filter is registered for health under its own name, so callers give each filter a name
// of its own (the workflow's name joined with the rule's or the pipe's), never just the workflow.
std::shared_ptr<ptypes::LogProcessor> NewFilter(const std::string& name,
                                                const records::FilterDef& def,
                                                const std::vector<RegexFilterOption>& options = {});

}  // namespace mv::logprocessors
