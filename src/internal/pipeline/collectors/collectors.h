// The stat collectors that wire histograms, stat pipes and the workflow store
// together: a fan-out (`DispatchCollector`), a hand-over buffer
// (`IntermediateCollector`), a filtering forwarder (`SelectiveCollector`) and
// a sink that keeps nothing (`NoopCollector`), and a fan-out into one feed per stat pipe that
// reads a workflow's stats (`FeedFanOut`).
//
// The pipe builder makes them. Thread-safety: the intermediate and selective
// collectors may be used from any number of tasks at once (histogram tasks
// enqueue while a stat pipe's task peeks) and hold their lock for the whole
// of every operation; the dispatch collector has no lock of its own and
// relies on its receivers'; the feed fan-out locks its feed list. A selective collector calls its
// next collector with its lock held, so the next collector must not call back into it.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/pipeline/ptypes/ptypes.h"

namespace mv::collectors {

using ptypes::StatValues;

// Hands every stat to each target in order and to the internal collector,
// which also answers `Peek`. Targets and internal never change.
class DispatchCollector final : public ptypes::StatCollector {
 public:
  DispatchCollector(std::vector<std::shared_ptr<ptypes::StatCollector>> targets,
                    std::shared_ptr<ptypes::StatCollector> internal);

  void Enqueue(const std::string& name, double value) override;
  // Every receiver gets the same map; none of them changes it.
  void EnqueueAll(const StatValues& stats) override;
  StatValues Peek() override;

 private:
  const std::vector<std::shared_ptr<ptypes::StatCollector>> targets_;
  const std::shared_ptr<ptypes::StatCollector> internal_;
};

// Gathers stats until the next `Peek`, a later value of a name replacing an
// earlier one. `Peek` hands the gathered map over, without copying it, and
// starts afresh.
class IntermediateCollector final : public ptypes::StatCollector {
 public:
  IntermediateCollector() = default;

  void Enqueue(const std::string& name, double value) override;
  void EnqueueAll(const StatValues& stats) override;
  StatValues Peek() override;

 private:
  std::mutex stats_mu_;
  StatValues stats_;
};

// Keeps the latest value of every stat it ever received and forwards the
// allowed names, one by one, to the next collector.
class SelectiveCollector final : public ptypes::StatCollector {
 public:
  SelectiveCollector(std::shared_ptr<ptypes::StatCollector> next,
                     const std::vector<std::string>& allowlist);

  void Enqueue(const std::string& name, double value) override;
  void EnqueueAll(const StatValues& stats) override;
  // A copy of everything received; nothing is removed.
  StatValues Peek() override;

 private:
  void EnqueueLocked(const std::string& name, double value);

  const std::shared_ptr<ptypes::StatCollector> next_collector_;
  std::mutex stats_mu_;
  StatValues stats_;
  const std::set<std::string, std::less<>> allowlist_;
};

std::shared_ptr<ptypes::StatCollector> NewSelectiveCollector(
    std::shared_ptr<ptypes::StatCollector> next, const std::vector<std::string>& allowlist);

// Keeps nothing; `Peek` returns an empty map. Stateless and thread-safe.
class NoopCollector final : public ptypes::StatCollector {
 public:
  void Enqueue(const std::string&, double) override {}
  void EnqueueAll(const StatValues&) override {}
  StatValues Peek() override { return {}; }
};

// Gives every stat to each of its feeds. Several stat pipes read a workflow's stats (the
// all-metrics anomaly pipe, each aggregate pipe with anomalies on); with one shared hand-over
// buffer each pass of one of them would take what the others had not yet seen, so each reads a
// feed of its own. A feed lives as long as its reader holds it: the fan-out keeps only weak
// references and forgets feeds whose reader is gone. Made with `std::make_shared`.
class FeedFanOut final : public ptypes::StatCollector,
                         public std::enable_shared_from_this<FeedFanOut> {
 public:
  // A new feed that receives every stat enqueued from now on; `Peek` it to read.
  std::shared_ptr<ptypes::StatCollector> NewFeed();
  // A collector that gives every stat to each feed except `own`, for a pipe whose results must
  // not come back into its own input.
  std::shared_ptr<ptypes::StatCollector> AllBut(std::shared_ptr<ptypes::StatCollector> own);

  void Enqueue(const std::string& name, double value) override;
  void EnqueueAll(const StatValues& stats) override;
  // Nothing: readers peek their own feeds.
  StatValues Peek() override { return {}; }

  // Live feeds.
  size_t Feeds() const;

  // Gives to every live feed but `skip` (may be null).
  void EnqueueAllExcept(const StatValues& stats, const ptypes::StatCollector* skip);
  void EnqueueExcept(const std::string& name, double value, const ptypes::StatCollector* skip);

 private:
  mutable std::mutex mu_;
  std::vector<std::weak_ptr<IntermediateCollector>> feeds_;
};

// The one shared no-op collector.
std::shared_ptr<ptypes::StatCollector> NoOp();

}  // namespace mv::collectors
