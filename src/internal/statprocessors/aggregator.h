// The aggregator: the stat step of an aggregate rule. Each pass of its stat pipe it reads from the
// rule's time-series store the points of the rule's metric in the slice
// [now - offset - interval, now - offset), aggregates them per source with the rule's function,
// and returns one stat per source, named "<tag>|stat|<host>|<source type>|<source>|<metric>".
//
// The rule's time-series writer fills the store and closes it when it stops. The aggregator stops
// querying once it is stopped itself, and once the store has answered that it is closed (logged
// once), so that a pipe torn down in pieces does not log an error at every tick.
//
// Thread-safety: `Process` runs on the stat pipe's task under the pipe's processor lock; `Start`
// and `Stop` may come from any task (the flags are atomic).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/task/clock.h"
#include "base/task/context.h"
#include "base/task/running_flag.h"
#include "internal/pipeline/ptypes/ptypes.h"
#include "pkg/health/health.h"
#include "pkg/mvtsdb/mvtsdb.h"

namespace mv::statprocessors {

struct AggregatorOptions {
  base::Clock* clock = nullptr;            // the current time; default the real clock
  std::function<std::string()> tag;        // the agent instance's tag; default none (empty)
  std::function<std::string()> host_name;  // default the process's host name
  health::Registry* health = nullptr;      // where its health is registered; default the process's
};

class Aggregator final : public ptypes::StatProcessor {
 public:
  // Named "<name>-aggregator".
  Aggregator(const std::string& name, ptypes::AggregatorDef def, std::shared_ptr<mvtsdb::DB> db,
             AggregatorOptions options = {});
  ~Aggregator() override;

  std::string Name() const override { return name_; }
  // The stats of the slice that ended `Offset` ago; empty after `Stop`, after the store was
  // closed, and when the query failed (logged).
  ptypes::StatValues Process(const ptypes::StatValues& stats) override;
  base::Status Start() override;
  // Leaves the store open: the writer owns it.
  base::Status Stop() override;

  // The stats of [start, end); false when the query failed.
  bool CalculateAggregates(mvtsdb::TimePoint start, mvtsdb::TimePoint end, ptypes::StatValues& out);

 private:
  std::string PipeFormat(const mvtsdb::Point& p) const;

  const std::string name_;
  const ptypes::AggregatorDef def_;
  const std::shared_ptr<mvtsdb::DB> db_;
  base::Clock* clock_;
  std::function<std::string()> tag_;
  std::function<std::string()> host_name_;
  health::Registry& health_registry_;
  const std::string group_by_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_ctx_;
  base::RunningFlag running_;
  std::atomic<bool> stopped_{false};       // stopped once: no more queries
  std::atomic<bool> store_closed_{false};  // the store said it is closed
  // After the members its health function reads, so that it is withdrawn before they go.
  health::Registration health_;
};

std::shared_ptr<Aggregator> NewAggregator(const std::string& name, ptypes::AggregatorDef def,
                                          std::shared_ptr<mvtsdb::DB> db,
                                          AggregatorOptions options = {});

}  // namespace mv::statprocessors
