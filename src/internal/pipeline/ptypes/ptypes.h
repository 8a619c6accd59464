// The contracts through which the pipeline engine, the processors and the
// workflow store plug together: the pipe and processor interfaces, the result
// of one log-processing step, the scope of a pipe and the `WorkflowContext`
// that carries everything one workflow's pipes need. The settings records of
// the processors live in defs.h.
//
// Hand-over between pipes. Logs travel by `ilog::LogPtr`. A pipe takes logs
// one at a time (`Add`) or several in one hand-over (`AddBatch`); a batch is
// handed over as a whole, keeps its order, and is processed in that order.
// Either form returns once the receiving pipe's task has taken the log(s)
// (back-pressure) or the pipe has dropped them because it is not running.
// The router and predecessor pipes hand over batches, so a pipe task is not
// woken once per line. A producer that must not wait without end (the router
// draining its queue at a stop) hands over with `AddBatchUntil`, which gives
// up when its context ends.
//
// Ownership of a log: the pipe chain that received a `Log` owns its field
// map and metadata; its raw bytes are shared and never changed. A pipe with
// more than one successor gives each successor its own copy of the field map
// and metadata, so sibling pipes never write one map at the same time.
//
// Thread-safety is stated per interface below.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/lifecycle.h"
#include "base/task/context.h"
#include "internal/ilog/message.h"
#include "internal/pipeline/ptypes/defs.h"
#include "internal/ratelimit/ratelimit.h"
#include "internal/runtime/services.h"
#include "internal/types/cluster_data.h"
#include "internal/types/interfaces.h"
#include "pkg/metrics/collector.h"
#include "pkg/metrics/names.h"
#include "records/rule.h"
#include "records/source.h"

namespace mv::logprocessors {
class LiteralPrefilter;
}  // namespace mv::logprocessors

namespace mv::ptypes {

using Duration = std::chrono::nanoseconds;
// Piped stat name to value. An empty map stands for "absent".
using StatValues = metrics::StatValues;
// Several logs handed over in one go, in order.
using LogBatch = std::vector<ilog::LogPtr>;

// The scope of a log pipe: tells the router how to file it. Only
// "workflow-scope" changes routing (such a pipe is started and stopped,
// never fed); the other three are routed alike.
using Scope = std::string;
inline constexpr std::string_view kRuleSourceScope = "rule-source-scope";  // the default
inline constexpr std::string_view kSourceScope = "source-scope";
inline constexpr std::string_view kWorkflowSourceScope = "workflow-source-scope";
inline constexpr std::string_view kWorkflowScope = "workflow-scope";

// The result of one log-processing step. An error alone never stops the log:
// the pipe writes it at trace level and goes on; `StopProcessing` ends the
// log's way through the pipe (no later step, no successor sees it).
struct LogProcessResult {
  base::Status Error;
  bool StopProcessing = false;
};

// What almost every step returns.
inline const LogProcessResult ContinueResult{};
inline const LogProcessResult StopResult{{}, true};

// A result that carries `error` and goes on (or stops, when `stop`).
inline LogProcessResult ErrorResult(base::Error error, bool stop = false) {
  return LogProcessResult{base::Fail(std::move(error)), stop};
}

// The entry of a log pipe as a processor sees it: a log handed here passes
// the pipe's rate limiters and is processed from the first step on, as if
// the router had sent it. Safe from any task; blocks until the pipe's task
// takes the log(s) or the pipe drops them. A processor must not call it from
// its own `Process` (the pipe's task would wait for itself).
class LogPipeHead {
 public:
  virtual ~LogPipeHead() = default;
  virtual void Add(ilog::LogPtr log) = 0;
  // Hands every log of `logs` over in one go, in order. On return `logs` is
  // empty (it may hold capacity the pipe handed back for reuse).
  virtual void AddBatch(LogBatch&& logs) = 0;
  // False when the pipe hands the logs it ran to no successor: it then gives each batch to its
  // steps to keep logs from once the batch ended (`LogProcessor::Keep`). Default true.
  virtual bool PassesOn() const { return true; }
  // The services the pipe's steps report to (their instance's: health, the local endpoint); the
  // process's unless the pipe was given others. They outlive the steps' running time.
  virtual const runtime::Services& Services() { return *runtime::ProcessServices(); }
};

// Anything started and stopped with a log pipe or a stat pipe (its
// dependents). `Start` and `Stop` are safe from any task; a second `Start`
// and a `Stop` of a pipe that is not running do nothing.
class Pipe : public virtual base::Startable {};

// One step of a log pipe. `Process` is called only from the owning pipe's
// task, one log at a time, in pipe order; it may read and change the log's
// fields and metadata but never its raw bytes. `Start` is called once by the
// owning pipe's `Start`, before the pipe's task runs (the step may keep
// `head`, which outlives the step's running time, and start tasks of its
// own); `Stop` once by the pipe's `Stop`. The pipe's own `Start` and `Stop` return what
// its steps report, gathered.
//
// A pipe brackets every batch it runs with `BeginBatch` (before the batch's
// first `Process`) and `EndBatch` (once every log of the batch went through
// the steps, also when steps stopped some or all of them, and before the
// survivors go on), on every step, from the same task as `Process`. Within a
// batch the log pointer `Process` is given by reference stays where it is
// until `EndBatch` returns, so a step may keep its address instead of a copy
// until then. A step
// may gather what it records while a batch is open and publish it in
// `EndBatch`, once per batch instead of once per log; whatever it publishes
// there is visible to readers on other tasks when `EndBatch` returns (or, for
// logs a step keeps from a pipe that passes nothing on, when `Keep` returns).
// A step whose `Process` is called with no batch open (used outside a pipe)
// handles each log at once.
class LogProcessor : public virtual base::Component {
 public:
  virtual LogProcessResult Process(const ilog::LogPtr& log) = 0;
  virtual void BeginBatch() {}
  virtual void EndBatch() {}
  // Called once every step ended a batch, on a pipe whose head says `PassesOn()` false: `batch`
  // is every log the pipe ran, in order, the stopped ones included, and nothing reads them after
  // the steps; a step that keeps some of them may take them out instead of copying them.
  virtual void Keep(std::span<ilog::LogPtr> /*batch*/) {}
  virtual base::Status Start(LogPipeHead& head) = 0;

  // Asked before a log is made for the pipe, with the record's bytes and fields: false only when
  // `Process` would surely stop such a log, so that no log need be made for it. Must be cheap,
  // change nothing and be safe from any thread. Default: nothing is known, true.
  virtual bool MayPass(std::string_view /*raw*/, const ilog::FieldMap& /*fields*/) const {
    return true;
  }
  // True when `Process` neither changes a log nor keeps or counts anything: a pipe asks `MayPass`
  // of the steps after such a step too. Default false.
  virtual bool Inert() const { return false; }
  // True when `MayPass` can say false (a step that overrides it); a pipe whose leading steps all
  // say no lets the router skip asking it per record. Default false.
  virtual bool Screens() const { return false; }
  // The prefilter that `MayPass` comes down to, when it does: `MayPass(raw, fields)` is then
  // exactly whether the prefilter may match `raw`, whatever the fields, so that it can be asked
  // without a call through the step. Fixed once the step is built. Default none.
  virtual const logprocessors::LiteralPrefilter* RawScreen() const { return nullptr; }
  // True when `Process` does nothing and lets every log on: a pipe need not call it per log (it
  // still begins, ends, starts and stops it). Default false.
  virtual bool Idle() const { return false; }
  // True when the step lets every log on unchanged and, within a batch, only gathers what it sees
  // until `EndBatch`: nothing another step can see changes before then. A pipe may then hand it
  // the batch's logs in one `ObserveBatch` call instead of one `Process` call each. Default false.
  virtual bool Observes() const { return false; }
  // True when the step takes the lines a file source reads again because they were counted but
  // not delivered before a stop (see pkg/delivery): steps that deliver raw lines (forwarders, the
  // archive) and those that drop lines on purpose (filters). Every other step counts, and leaves
  // them out so that each line is counted once. Default false.
  virtual bool Replays() const { return false; }
  // Within a batch, what `Process` of each of `logs` in order would do. Default: exactly that.
  virtual void ObserveBatch(std::span<const ilog::LogPtr* const> logs) {
    for (const ilog::LogPtr* log : logs) (void)Process(*log);
  }
  // True when the step observes (`Observes`) and needs of a record no more than the router's
  // message of it holds, so that a pipe of such steps can be handed the messages themselves
  // instead of a log made of each (`ObserveMessages`). It may turn false while the step runs (a
  // context ring that starts keeping lines needs their logs); a pipe asks before each batch.
  // Default false.
  virtual bool ObservesMessages() const { return false; }
  // Within a batch, what `ObserveBatch` of the logs made of `msgs` would do: each log with the
  // message's size (`Message::Size`), time (stamped by the router), bytes and fields; a message
  // names its source (`Message::ID`), not the group a log would name. Called only while
  // `ObservesMessages` was true when the pipe took the batch. Default: nothing.
  virtual void ObserveMessages(std::span<const ilog::Message> /*msgs*/) {}
};

// One step of a stat pipe. `Process` runs on the stat pipe's task with the
// pipe's processor lock held; every step of one pipe receives the same input
// in one pass and must not change it. The result may be empty.
class StatProcessor : public virtual base::Startable {
 public:
  virtual StatValues Process(const StatValues& stats) = 0;
};

// A ticker-driven pipe of stat steps. `AddProcessor` may be called while the
// pipe runs (the step is started at once and takes part from the next pass).
class StatPipe : public Pipe {
 public:
  virtual void AddProcessor(std::shared_ptr<StatProcessor> processor) = 0;
  virtual Duration Interval() const = 0;
};

// A chain of log steps with its own task. `AddSuccessor` and `AddDependent`
// are called only before `Start`. `Add`/`AddBatch` (from `LogPipeHead`) are
// safe from any task: rate limiters first, then the hand-over, which waits
// until the pipe's task takes the log(s); a log offered to a pipe that is not
// running is dropped.
class LogPipe : public LogPipeHead, public Pipe {
 public:
  // As `AddBatch`, but gives up once `give_up` has ended while the pipe's
  // task has not taken the logs yet; logs given up on are dropped (and
  // counted by the pipe as dropped). Returns how many of the logs that passed
  // the rate limiters were not taken: 0 when all of them were.
  virtual size_t AddBatchUntil(LogBatch&& logs, const base::ContextPtr& give_up) = 0;
  virtual void AddDependent(std::shared_ptr<Pipe> pipe) = 0;
  virtual void AddSuccessor(std::shared_ptr<LogPipe> pipe) = 0;
  virtual ptypes::Scope Scope() const = 0;
  // False only when the pipe would surely stop a log of this record at its first steps, without
  // anything counted: the router then makes no log for it. Default true.
  virtual bool MayTake(std::string_view /*raw*/, const ilog::FieldMap& /*fields*/) const {
    return true;
  }
  // True when `MayTake` is true for every record, so the router need not ask it per record.
  // Fixed once the pipe is built. Default true, as `MayTake`'s default.
  virtual bool TakesAll() const { return true; }
  // The prefilter that `MayTake` comes down to, when it does (see `LogProcessor::RawScreen`).
  // Fixed once the pipe is built. Default none.
  virtual const logprocessors::LiteralPrefilter* RawScreen() const { return nullptr; }
  // True when the pipe can take a batch as the router's messages right now (`AddMessagesUntil`):
  // it passes nothing on and every step it runs only observes what a message holds
  // (`LogProcessor::ObservesMessages`), so a log made of each record would only be thrown away.
  // May change while the pipe runs; asked before each batch. Default false.
  virtual bool TakesMessages() const { return false; }
  // As `AddBatchUntil` with the logs that `msgs` would make, for a pipe that `TakesMessages`;
  // the messages are left as they are. Default: none taken (a pipe that never takes messages).
  virtual size_t AddMessagesUntil(std::span<const ilog::Message> msgs,
                                  const base::ContextPtr& /*give_up*/) {
    return msgs.size();
  }
};

// Named stats as they travel between histograms, stat pipes and the workflow
// store. Extends the histograms' sink with the single-stat form and `Peek`.
// Implementations state their own thread-safety.
class StatCollector : public metrics::StatCollector {
 public:
  virtual void Enqueue(const std::string& name, double value) = 0;
  // What the collector answers for a pass of a stat pipe (see each
  // implementation: a hand-over, a copy, or nothing).
  virtual StatValues Peek() = 0;
};

// Something that provides metrics to the engine: the workflow store as the
// pipe builder and the processors see it. Also the `StatCollector` that the
// dispatch collector targets and the `Alerter` of the threshold checker.
// Called from many tasks at once; the store guards its own state.
class MetricProvider : public StatCollector, public metrics::Alerter {
 public:
  // Records a line that the clusterer matched to `cluster` of `source`.
  virtual base::Status AddClusterSample(const records::SourceDef& source,
                                        const std::shared_ptr<types::ClusterData>& cluster,
                                        const ilog::LogPtr& log) = 0;
  // `EnqueueAlert` (from Alerter) hands the alert to the workflow's reporter
  // (queued, in order; the raiser waits only when the reporter's queue is
  // full), or to the store's alert channel while no reporter runs;
  // `TryEnqueueAlert` does the same only where that needs no wait.
  // A copy of the stats queued and not yet reported; nothing is removed.
  StatValues Peek() override = 0;
  virtual void RegisterClusterSource(const records::SourceDef& source,
                                     std::shared_ptr<const records::ClusterRule> rule) = 0;
  virtual void RegisterContextSource(const std::string& group_id,
                                     std::shared_ptr<types::ContextProvider> provider) = 0;
  virtual void RegisterDropRateRecorder(const records::SourceDef& source,
                                        std::shared_ptr<ratelimit::DropRateRecorder> recorder) = 0;
  virtual base::Status RemoveCluster(const records::SourceDef& source, uint64_t cluster_id) = 0;
  virtual void UnRegisterContextSource(const std::string& group_id) = 0;
  virtual void UnregisterClusters(const records::SourceDef& source) = 0;
  // Tells the store the parts of the source's group id, under which the group's stats are named;
  // a second call for the id replaces them. The pipe builder calls it for every source it builds
  // pipes for and `UnRegisterMetricSource` once the group is removed.
  virtual void RegisterMetricSource(const records::SourceDef& source) = 0;
  virtual void UnRegisterMetricSource(const std::string& group_id) = 0;
};

// One per workflow of the running agent instance, shared by reference by
// everything that holds it. Made by the agent assembly; the fields marked
// "builder" are filled by the pipe builder on the pipeline manager's task
// while it builds the workflow's first pipeline definition, before any pipe
// of the workflow exists, and never change afterwards.
struct WorkflowContext {
  std::string Name;                                              // assembly
  std::shared_ptr<types::Notifier> Notifier;                     // assembly: notifier fan-out
  std::shared_ptr<types::Pusher> Pusher;                         // assembly: pusher fan-out
  std::shared_ptr<MetricProvider> Store;                         // assembly: workflow store
  std::vector<records::ThresholdDef> ThresholdDefs;              // assembly
  std::shared_ptr<StatCollector> DispatchCollector;              // builder
  std::shared_ptr<types::ThresholdChecker> ThresholdChecker;     // builder
  std::shared_ptr<types::StatBeater> StatBeater;                 // assembly
  bool ArchiveEnabled = false;                                   // assembly
  std::shared_ptr<types::ObservationsWriter> ObservationWriter;  // assembly; null when off
  records::FilterDef FilterDef;                                  // builder: first definition's
  std::shared_ptr<StatPipe> AnomalyPipe;                         // builder
  std::shared_ptr<StatPipe> ThresholdPipe;                       // builder
};

}  // namespace mv::ptypes
