// The threshold checker: one per workflow, the only step of the workflow's "threshold-check-pipe"
// (every 5 s). It compares every stat dispatched into the workflow since the last pass with the
// thresholds of the rule that produced it (registered by prefix through `SetThreshold`) and,
// failing that, with the workflow's threshold definitions in order; it counts consecutive
// breaches where a threshold asks for it and hands one alert per breaching stat to the workflow
// store. Nothing is compared during the grace period after the agent instance started.
//
// The stats reach it through its own feed (`Feed`), one of the workflow dispatch collector's
// targets. A rule whose interval is shorter than the pass reports a stat several times between
// two passes, and each report stands for an interval of its own: the feed keeps every value in
// the order it came, so that a breach in an earlier interval is not replaced by a quiet later one
// before the pass sees it. A pass is one tick for the consecutive counters, however many reports
// it holds: a threshold that any of the pass's values breaches counts one breach, and a stat
// raises at most one alert per pass, carrying the first value that hit.
//
// Thread-safety: `Process` runs on the threshold-check pipe's task and is the only user of the
// hit counters (whose cache has its own lock). The feed may be given stats from any task (the
// histograms report from the shared timer service); its own lock guards only its queue.
// `SetThreshold` may come from any task at any time; one lock guards the rule-threshold table.
// Alerts are handed on without either lock held and without a wait (`TryEnqueueAlert`): the
// pass runs on a worker that every workflow's stat pipes share. Alerts the workflow's reporter
// has no room for stay with the checker (in order) and go first at the next pass, whose checks
// wait until they are gone; so a slow alert path delays the next checks of its workflow only.
// `Stop` (after the last pass) drops what is still waiting, with a warning.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/task/clock.h"
#include "base/task/timer_service.h"
#include "internal/pipeline/ptypes/ptypes.h"
#include "internal/types/interfaces.h"
#include "pkg/cache/cache.h"
#include "pkg/metrics/names.h"
#include "records/rule.h"

namespace mv::statprocessors {

inline constexpr std::chrono::hours kHitCountExpiry{1};
inline constexpr std::chrono::hours kHitCountSweep{1};
// Values of one stat the feed keeps between two passes; beyond it the oldest go first. A stat
// reported every second takes 5 places per pass, so only a pass held up for a quarter of an hour
// reaches it.
inline constexpr size_t kThresholdFeedDepth = 1024;

struct ThresholdCheckerOptions {
  // Where the hit-count cache sweeps; its clock is the checker's clock. Default: the shared one.
  base::TimerService* timers = nullptr;
  // When the agent instance started, the start of the grace period; default the zero time (the
  // grace period long over). The pipeline builder gives the instance's.
  std::function<base::SysTime()> init_time;
};

class ThresholdChecker final : public types::ThresholdChecker, public ptypes::StatProcessor {
 public:
  ThresholdChecker(const std::string& workflow, std::chrono::nanoseconds grace_period,
                   std::vector<records::ThresholdDef> defs,
                   std::shared_ptr<metrics::Alerter> alerter, ThresholdCheckerOptions options = {});
  ~ThresholdChecker() override;

  std::string Name() const override { return name_; }
  // Raises the alerts of this pass over what the feed gathered since the last pass, followed by
  // `stats` (the threshold-check pipe gives none); returns no stats.
  std::map<std::string, double> Process(const std::map<std::string, double>& stats) override;
  void SetThreshold(const std::string& source, const std::string& metric_prefix,
                    const records::RuleThreshold& threshold) override;
  base::Status Start() override;
  base::Status Stop() override;

  // The collector that gathers the stats of the next pass: every value of every piped name, in
  // order of arrival (names without "|" are left out). Its `Peek` answers nothing, since the
  // checker takes what it gathered at its pass. Lives on after the checker; `Stop` empties it.
  std::shared_ptr<ptypes::StatCollector> Feed() const;

  // The hit counter of a key ("<metric>-<threshold name>-<scope>"), or none.
  std::optional<int64_t> HitCount(const std::string& key) const;

 private:
  using Counter = std::shared_ptr<int64_t>;
  class SeriesFeed;

  // Compares the values a stat had in one tick (one pass); the first value that breached the
  // threshold that raised, or none.
  std::optional<double> Check(const metrics::Metric& m, const std::string& metric_text,
                              std::span<const double> values);

  std::optional<double> RuleCheck(const metrics::Metric& m, const std::string& metric_text,
                                  std::span<const double> values);
  std::optional<double> BasicCheck(const metrics::Metric& m, const std::string& metric_text,
                                   std::span<const double> values, const records::RuleThreshold& t);
  std::optional<double> WorkflowCheck(const metrics::Metric& m, const std::string& metric_text,
                                      std::span<const double> values);
  std::optional<double> DefinitionCheck(const metrics::Metric& m, const std::string& metric_text,
                                        std::span<const double> values,
                                        const records::ThresholdDef& def);
  // Hands on the waiting alerts in order while the alerter has room; true when none is left.
  bool HandOverPending();
  bool ConsecutiveCount(const std::string& metric_text, const std::string& threshold_name,
                        const char* scope, int limit, bool breach);

  const std::string name_;
  const std::vector<records::ThresholdDef> defs_;
  base::TimerService& timers_;
  base::Clock& clock_;
  std::function<base::SysTime()> init_time_;
  const std::chrono::nanoseconds grace_period_;
  const std::shared_ptr<metrics::Alerter> alerter_;

  mutable std::mutex mu_;  // guards thresholds_
  std::map<std::string, std::map<std::string, records::RuleThreshold>, std::less<>> thresholds_;
  std::unique_ptr<cache::ExpiringCache<std::string, Counter>> hit_counts_;
  const std::shared_ptr<SeriesFeed> feed_;
  // Raised and not yet handed on, oldest first; used by `Process` and `Stop` only, which the
  // pipe never runs at once.
  std::deque<metrics::Alert> pending_;
};

std::shared_ptr<ThresholdChecker> NewThresholdChecker(const std::string& workflow,
                                                      std::chrono::nanoseconds grace_period,
                                                      std::vector<records::ThresholdDef> defs,
                                                      std::shared_ptr<metrics::Alerter> alerter,
                                                      ThresholdCheckerOptions options = {});

}  // namespace mv::statprocessors
