// The router: hands a `Log` made from every ingested message to every log pipe of every source
// group the message's source belongs to (asked of the combined-source manager). It is the pipeline
// manager's message sink: each ingester delivers its batches to it, and the batch is routed and
// run through the pipes on the delivering thread (the source's own task), so no line crosses to
// another thread between its tailer and its pipes. It also owns the table of filed log pipes: pipes
// are filed, started, stopped and forgotten in the order the pipeline manager asks for it.
// Optionally (organisations whose id starts with the measurement prefix) it measures, per source,
// how long routing a message takes.
//
// Hand-over: a delivered batch is cut into runs of one source; each run's groups and pipes are
// looked up once, each pipe gets the logs made for it in message order as one batch, and each
// hand-over waits for the pipe, so a slow pipe holds back the inputs that feed it (back-pressure)
// while each pipe still sees each source's logs in their order. A pipe fed by several sources runs
// their batches one at a time.
//
// The pipe table maps each group to its pipes; a group's entry is never changed once filed, a
// change files a new entry for that group alone (so filing a source's pipes costs the same
// however many sources there are). Routing looks a run's groups up under one short lock and
// holds their entries while it hands the run over; it never waits for a change. A "Remove" comes
// after the source's tailer stopped, so none of its batches is in flight; the pipes it stops wait
// for batches of other sources in flight. `Stop` comes after every input stopped: it stops and
// forgets every pipe (workflow-scope ones first), whose processors then report their last partial
// interval. A delivery whose `give_up` ended drops what its pipes did not take, and the stop
// reports the count in a warning.
//
// Thread-safety: every method is safe from any thread; table changes are serialised among
// themselves. A stopped router stays stopped and routes nothing (deliveries are still counted).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/task/clock.h"
#include "base/task/running_flag.h"
#include "internal/ilog/message.h"
#include "internal/input/combined/manager.h"
#include "internal/pipeline/ptypes/ptypes.h"
#include "internal/types/interfaces.h"
#include "pkg/health/health.h"
#include "pkg/metrics/counter.h"
#include "pkg/metrics/histogram.h"
#include "pkg/metrics/registry.h"
#include "records/source.h"

namespace mv::pipeline {

inline constexpr std::string_view kRouterName = "router";
inline constexpr std::string_view kIncomingLinesTotal = "incoming_lines_total";

// The router as the pipeline manager sees it.
class Routerer : public virtual base::Startable {
 public:
  // Files and starts the pipe; returns once it is filed.
  virtual void RegisterPipe(const records::SourceDef& source,
                            std::shared_ptr<ptypes::LogPipe> pipe) = 0;
  // Files where the source's duration histogram writes, replacing an earlier one.
  virtual void RegisterStatCollector(const std::string& source_id,
                                     std::shared_ptr<ptypes::StatCollector> collector) = 0;
  // Stops and forgets the source's pipes (and those of its groups that it leaves empty); returns
  // once that is done.
  virtual void RemovePipes(const records::SourceDef& source) = 0;
};

struct RouterOptions {
  base::Clock* clock = nullptr;  // stamps logs and times durations; default the real clock
  // Duration measurement; unset: off. The pipeline manager sets it from its instance's
  // environment (on when the organisation id has the duration-measurement prefix).
  std::optional<bool> measure_process_durations;
  std::vector<metrics::HistogramOption> histogram_options;  // of the duration histograms
  // Where its health is registered; default the process's. The pipeline manager sets it from its
  // instance's environment.
  health::Registry* health = nullptr;
  // Where its counter is registered; default the process's. The pipeline manager sets it from
  // its instance's environment.
  metrics::Registries* registries = nullptr;
};

class Router : public Routerer, public types::MessageSink {
 public:
  explicit Router(std::shared_ptr<input::combined::Manager> combined, RouterOptions options = {});
  ~Router() override;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  std::string Name() const override { return std::string(kRouterName); }

  void RegisterPipe(const records::SourceDef& source,
                    std::shared_ptr<ptypes::LogPipe> pipe) override;
  // Files and starts the pipes of one definition, in their order, for the source `source_id` in
  // the group `group` (the source's `Name()` and `GroupID()`); the group's pipes among them are
  // published at once, once all are started. Null pipes are skipped.
  void RegisterPipes(const std::string& source_id, const std::string& group,
                     std::vector<std::shared_ptr<ptypes::LogPipe>> pipes);
  void RegisterStatCollector(const std::string& source_id,
                             std::shared_ptr<ptypes::StatCollector> collector) override;
  void RemovePipes(const records::SourceDef& source) override;
  // Registers the counter in the "expvar" registry and the health function "router". Only the
  // first call acts; always succeeds.
  base::Status Start() override;
  // Stops and forgets every pipe (workflow-scope ones first) and duration histogram; withdraws
  // the counter and the health function. Returns the failed stops gathered.
  base::Status Stop() override;

  // Routes the messages through the pipes on the calling thread (see above). Messages delivered
  // before `Start` or after `Stop` are counted and reach no pipe.
  size_t Deliver(std::vector<ilog::Message>& msgs, const types::ContextPtr& give_up) override;

  bool MeasuresProcessDurations() const { return measure_process_durations_; }
  // Messages delivered so far, routed or not.
  double IncomingLines() const { return incoming_lines_total_->Get(); }
  std::shared_ptr<health::Health> Health() const;

  // An entry of the pipe table: a group's pipes.
  struct NamedPipe {
    std::string name;
    std::shared_ptr<ptypes::LogPipe> pipe;
  };
  struct Group {
    ilog::SharedText id;  // what every log routed to the group carries
    std::vector<NamedPipe> pipes;
  };

 private:
  // Group id -> its pipes, by name. An entry is never changed once filed: a change replaces it.
  using Table = std::unordered_map<std::string, std::shared_ptr<const Group>>;

  // Files `group` under `id` (none: unfiles it); `ops_mu_` held.
  void File(const std::string& id, std::shared_ptr<const Group> group);
  // The entry filed under `id`; null when there is none.
  std::shared_ptr<const Group> Find(const std::string& id) const;
  // The entries of `ids` that are filed, appended to `out`.
  void Lookup(const std::vector<std::string>& ids,
              std::vector<std::shared_ptr<const Group>>& out) const;
  // Records each message's share of the batch's routing time for its source.
  // Records `nanos / total` for each message of the batch's runs (source id, messages).
  void RecordDurations(const std::vector<std::pair<ilog::SharedText, size_t>>& runs, size_t total,
                       double nanos);
  void RecordDuration(const std::string& source_id, double nanos);
  void Abandoned(size_t lost, const std::string& pipe);
  // What the router lost of `lost` records that `pipe` did not take: those of a delivery that
  // gave up (counted as abandoned); a pipe that is not running drops and counts on its own.
  size_t Handed(ptypes::LogPipe& pipe, size_t lost, const base::ContextPtr& give_up);

  // Serialises table changes and the lifecycle.
  std::mutex ops_mu_;
  mutable std::mutex table_mu_;  // guards `table_` (the map, not the entries)
  Table table_;
  std::vector<std::shared_ptr<ptypes::LogPipe>> workflow_pipes_;  // `ops_mu_`
  base::RunningFlag running_;
  std::atomic<bool> stopped_{false};
  std::shared_ptr<metrics::Counter> incoming_lines_total_;
  std::mutex stat_collectors_mu_;
  std::unordered_map<std::string, std::shared_ptr<ptypes::StatCollector>> stat_collectors_;
  // Guards the histograms and the abandonment record.
  std::mutex durations_mu_;
  std::unordered_map<std::string, std::unique_ptr<metrics::Histogram>> process_durations_;
  size_t abandoned_logs_ = 0;
  std::vector<std::string> abandoning_pipes_;
  std::shared_ptr<input::combined::Manager> combined_manager_;
  bool measure_process_durations_ = false;

  base::Clock& clock_;
  std::vector<metrics::HistogramOption> histogram_options_;
  health::Registry& health_registry_;
  metrics::Registries& registries_;
  // After the members its health function reads, so that it is withdrawn before they go.
  health::Registration health_;
};

std::shared_ptr<Router> NewRouter(std::shared_ptr<input::combined::Manager> combined,
                                  RouterOptions options = {});

// The layers of a source's duration histogram ("<source id>|router_process_dur").
std::vector<metrics::LayerDef> ProcessDurationLayers();

}  // namespace mv::pipeline
