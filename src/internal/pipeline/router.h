// The router: the single task that takes every ingested message off the pipeline manager's
// message queue and hands a `Log` made from it to every log pipe of every source group the
// message's source belongs to (asked of the combined-source manager). It also owns the table of
// filed log pipes: pipes are filed, started, stopped and forgotten on the router's own task, in
// the order the pipeline manager asks for it. Optionally (organisations whose id starts with the
// measurement prefix) it measures, per source, how long routing a message takes.
//
// Hand-over: the task waits for one message, then takes what is already queued (up to
// `RouterOptions::max_batch`), makes each pipe's logs in message order and hands each pipe its
// logs as one batch, so no pipe task is woken per line while each pipe still sees its logs in
// queue order. Every hand-over waits for the pipe: a slow pipe holds back the router and, through
// the full queue, every input.
//
// Nothing taken in is left behind: before it carries out a "Remove", the task routes what is queued
// at that moment (the source's tailer has stopped, so all of its lines are among it); at `Stop` it
// routes everything still queued before it stops the pipes, whose processors then report their
// last partial interval. A stop waits for the pipes at most `RouterOptions::stop_timeout`: past it,
// hand-overs give up and what was not handed on is dropped and counted in a warning.
//
// Thread-safety: `RegisterPipe`, `RegisterStatCollector`, `RemovePipes`, `Start` and `Stop` are
// safe from any task except the router's own. The pipe and histogram tables are touched only by
// the router's task; the stat-collector table has a lock of its own. A stopped router stays
// stopped.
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

#include "base/task/chan.h"
#include "base/task/clock.h"
#include "base/task/context.h"
#include "base/task/thread.h"
#include "internal/ilog/message.h"
#include "internal/input/combined/manager.h"
#include "internal/pipeline/ptypes/ptypes.h"
#include "internal/types/source.h"
#include "pkg/health/health.h"
#include "pkg/metrics/counter.h"
#include "pkg/metrics/histogram.h"

namespace mv::pipeline {

inline constexpr std::string_view kRouterName = "router";
inline constexpr std::string_view kIncomingLinesTotal = "incoming_lines_total";
// How long a stop waits for the pipes to take what is still queued. Well inside the instance's
// stop limits, which also cover the inputs before and the reporters after.
inline constexpr std::chrono::seconds kRouterStopTimeout{3};

// The router as the pipeline manager sees it.
class Routerer {
 public:
  virtual ~Routerer() = default;
  // Files and starts the pipe on the router's task; returns once the task has taken the request.
  virtual void RegisterPipe(const types::SourceDef& source,
                            std::shared_ptr<ptypes::LogPipe> pipe) = 0;
  // Files where the source's duration histogram writes, replacing an earlier one.
  virtual void RegisterStatCollector(const std::string& source_id,
                                     std::shared_ptr<ptypes::StatCollector> collector) = 0;
  // Stops and forgets the source's pipes (and those of its groups that it leaves empty); returns
  // once that is done.
  virtual void RemovePipes(const types::SourceDef& source) = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

struct RouterOptions {
  base::Clock* clock = nullptr;  // stamps logs and times durations; default the real clock
  // Duration measurement; unset: on when the instance's organisation id has the prefix.
  std::optional<bool> measure_process_durations;
  std::vector<metrics::HistogramOption> histogram_options;  // of the duration histograms
  size_t max_batch = 256;  // messages taken per hand-over round (at least 1)
  // Longest wait of a stop for the pipes, on `clock`.
  std::chrono::nanoseconds stop_timeout = kRouterStopTimeout;
};

class Router : public Routerer {
 public:
  Router(base::Chan<ilog::Message> messages, std::shared_ptr<combined::Manager> combined,
         RouterOptions options = {});
  ~Router() override;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  std::string Name() const { return std::string(kRouterName); }

  void RegisterPipe(const types::SourceDef& source, std::shared_ptr<ptypes::LogPipe> pipe) override;
  void RegisterStatCollector(const std::string& source_id,
                             std::shared_ptr<ptypes::StatCollector> collector) override;
  void RemovePipes(const types::SourceDef& source) override;
  // Registers the counter in the "expvar" registry and the health function "router", and starts
  // the task. Only the first call acts.
  void Start() override;
  // Stops the task, which first hands every queued message on (waiting for the pipes at most the
  // stop time-out), then stops and forgets every pipe (workflow-scope ones first) and duration
  // histogram; withdraws the counter and the health function.
  void Stop() override;

  bool MeasuresProcessDurations() const { return measure_process_durations_; }
  // Messages taken from the queue so far, routed or not.
  double IncomingLines() const { return incoming_lines_total_->Get(); }
  std::shared_ptr<health::Health> Health() const;

 private:
  struct Operation {
    std::string op;  // "Add" or "Remove"
    std::shared_ptr<ptypes::LogPipe> p;
    types::SourceDef def;
    base::Chan<bool> done{1};  // signalled once a "Remove" is carried out
  };
  struct PipeEntry {
    std::shared_ptr<ptypes::LogPipe> pipe;
    ptypes::LogBatch batch;  // this round's logs, handed over at the end of the round
  };
  using GroupPipes = std::map<std::string, PipeEntry, std::less<>>;

  void Run();
  // Routes the messages queued now, in rounds; later arrivals are left for the task's loop.
  void RouteQueued();
  // Routes everything queued until the queue is empty or the stop time-out passed; drops and
  // counts what is left then.
  void DrainAtStop();
  void RouteRound();
  void Handle(Operation& op);
  void AddPipe(const types::SourceDef& def, std::shared_ptr<ptypes::LogPipe> pipe);
  void RemoveSource(const types::SourceDef& def);
  void RemoveAll();
  void RecordDuration(const std::string& source_id, double nanos);

  const base::Chan<ilog::Message> message_chan_;
  const base::Chan<Operation> operation_chan_{0};
  std::unordered_map<std::string, GroupPipes> pipes_;
  std::vector<std::shared_ptr<ptypes::LogPipe>> workflow_pipes_;
  // Closed by Stop: a router busy handing over sees it once that hand-over ends.
  const base::Chan<bool> stop_{0};
  // Every hand-over gives up once this ends: the stop time-out after Stop.
  const base::ContextAndCancel give_up_;
  const std::chrono::nanoseconds stop_timeout_;
  // Logs the pipes did not take because the hand-over gave up; touched only by the task.
  size_t abandoned_logs_ = 0;
  std::vector<std::string> abandoning_pipes_;
  std::atomic<int32_t> is_running_{0};
  std::atomic<bool> stopped_{false};
  std::unordered_map<std::string, std::unique_ptr<metrics::Histogram>> process_durations_;
  std::shared_ptr<metrics::Counter> incoming_lines_total_;
  std::mutex stat_collectors_mu_;
  std::map<std::string, std::shared_ptr<ptypes::StatCollector>> stat_collectors_;
  std::shared_ptr<combined::Manager> combined_manager_;
  bool measure_process_durations_ = false;

  base::Clock& clock_;
  std::vector<metrics::HistogramOption> histogram_options_;
  const size_t max_batch_;
  // Ends the callers' waits once the router has stopped.
  const base::ContextAndCancel life_;
  std::mutex lifecycle_mu_;
  base::NamedThread task_;

  // Reused between rounds so that routing allocates only the logs themselves.
  std::vector<ilog::Message> round_;
  std::vector<std::string> groups_;
  std::vector<std::pair<const std::string*, GroupPipes*>> run_pipes_;
  std::vector<PipeEntry*> touched_;
};

std::unique_ptr<Router> NewRouter(base::Chan<ilog::Message> messages,
                                  std::shared_ptr<combined::Manager> combined,
                                  RouterOptions options = {});

// The layers of a source's duration histogram ("<source id>|router_process_dur").
std::vector<metrics::LayerDef> ProcessDurationLayers();

}  // namespace mv::pipeline
