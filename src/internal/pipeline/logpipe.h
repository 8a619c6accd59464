// The log pipe: an ordered list of log processors run on every log the pipe accepts, with the
// survivors handed on to successor pipes.
//
// The pipe builder makes every log pipe; the router feeds, starts and stops them. How logs move:
// a producer (the router, a predecessor pipe, a processor through `LogPipeHead`) hands a batch of
// logs over, and the pipe runs its processors on each log in order on the producer's own thread
// (between each processor's `BeginBatch` and `EndBatch`), then hands the survivors to each
// successor as one batch, the same way. So a batch runs to completion through the whole pipe tree
// on the thread that offered it, pipes have no tasks of their own, and back-pressure reaches the
// producer directly. Batches of several producers are run one at a time (one lock per batch), each
// producer's in the order it offered them. With more than one successor each gets its own copy of
// every log's fields and metadata (raw bytes stay shared), so sibling pipes never write one map.
// A pipe with no successor gives each log of a batch it ran that nobody else holds back to its
// thread (`ilog::Recycle`), where the producer's next logs are made from them.
//
// Thread-safety: `Add`/`AddBatch`, `Start` and `Stop` are safe from any task. `AddSuccessor` and
// `AddDependent` are called before `Start` only. A stopped pipe stays stopped: later offers are
// dropped and a later `Start` does nothing; `Stop` waits for the batch in flight and releases the
// producers still waiting for their turn, whose batches are dropped. Neither `Stop` nor `Add` may
// be called from inside the pipe's own processors.
//
// Lines a file source reads again because they were counted but not delivered before a stop
// (pkg/delivery's `Replaying`) run through the steps that say `Replays` only, so that the rules
// count each line once while the forwarders and the archive still get it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/task/context.h"
#include "base/task/running_flag.h"
#include "internal/pipeline/ptypes/ptypes.h"
#include "internal/ratelimit/ratelimit.h"
#include "pkg/health/health.h"

namespace mv::pipeline {

class DefaultLogPipe;

// Changes a pipe under construction.
using Option = std::function<void(DefaultLogPipe&)>;

Option WithProcessors(std::vector<std::shared_ptr<ptypes::LogProcessor>> processors);
Option WithRateLimiters(std::vector<std::shared_ptr<ratelimit::RateLimiter>> limiters);
// The pipe tells the recorder how many logs of every offered batch entered, once per batch.
Option WithDropRateRecorder(std::shared_ptr<ratelimit::DropRateRecorder> recorder);
Option WithScope(ptypes::Scope scope);
// The services the pipe and its steps report to (their instance's); default the process's.
Option WithServices(runtime::ServicesPtr services);

// What a pipe is made of, when all of it is known at once: `NewLogPipe` of these calls no option.
struct PipeParts {
  std::vector<std::shared_ptr<ptypes::LogProcessor>> processors;
  std::string_view scope = ptypes::kRuleSourceScope;
  runtime::ServicesPtr services = nullptr;  // null: the process's
};

// The health component of every log pipe.
inline constexpr std::string_view kLogPipeComponent = "log_pipeline";

class DefaultLogPipe final : public ptypes::LogPipe {
 public:
  explicit DefaultLogPipe(std::string name);
  ~DefaultLogPipe() override;
  DefaultLogPipe(const DefaultLogPipe&) = delete;
  DefaultLogPipe& operator=(const DefaultLogPipe&) = delete;

  std::string Name() const override { return name_; }
  ptypes::Scope Scope() const override { return scope_; }

  void AddSuccessor(std::shared_ptr<ptypes::LogPipe> pipe) override;
  void AddDependent(std::shared_ptr<ptypes::Pipe> pipe) override;

  // Asks the pipe's leading steps (see `LogProcessor::MayPass`); always true for a pipe with rate
  // limiters, whose recorder hears of every offered log.
  bool MayTake(std::string_view raw, const ilog::FieldMap& fields) const override;
  bool TakesAll() const override;
  // The prefilter of the one step `MayTake` asks, when that step's screen comes down to one and
  // the pipe has no rate limiters.
  const logprocessors::LiteralPrefilter* RawScreen() const override;

  void Add(ilog::LogPtr log) override;
  void AddBatch(ptypes::LogBatch&& logs) override;
  bool PassesOn() const override { return !successors_.empty(); }
  const runtime::Services& Services() override { return *services_; }
  size_t AddBatchUntil(ptypes::LogBatch&& logs, const base::ContextPtr& give_up) override;
  // True without rate limiters and successors, when every step that runs per log observes
  // messages (`LogProcessor::ObservesMessages`); an idle step does nothing per log and is not
  // asked.
  bool TakesMessages() const override;
  size_t AddMessagesUntil(std::span<const ilog::Message> msgs,
                          const base::ContextPtr& give_up) override;

  base::Status Start() override;
  base::Status Stop() override;

  bool IsRunning() const { return running_.On(); }
  // Logs that passed the rate limiters but were dropped because the pipe was
  // not running, stopped before their turn, or the producer gave up.
  uint64_t DroppedCount() const { return dropped_.load(std::memory_order_relaxed); }

  // "name=[%s] processors=[%s] successors=[%s] dependents=[%s]".
  std::string String() const;
  // For inspection of a built pipe tree; fixed once the pipe has started.
  const std::vector<std::shared_ptr<ptypes::LogPipe>>& Successors() const { return successors_; }
  const std::vector<std::shared_ptr<ptypes::Pipe>>& Dependents() const { return dependents_; }

 private:
  friend std::shared_ptr<DefaultLogPipe> NewLogPipe(const std::string&, std::vector<Option>);
  friend std::shared_ptr<DefaultLogPipe> NewLogPipe(const std::string&, PipeParts);

  // The steps of the pipe, in order, and the runs of them that follow (see `leading_`).
  void SetProcessors(std::vector<std::shared_ptr<ptypes::LogProcessor>> processors);
  friend Option WithProcessors(std::vector<std::shared_ptr<ptypes::LogProcessor>>);
  friend Option WithRateLimiters(std::vector<std::shared_ptr<ratelimit::RateLimiter>>);
  friend Option WithDropRateRecorder(std::shared_ptr<ratelimit::DropRateRecorder>);
  friend Option WithScope(ptypes::Scope);
  friend Option WithServices(runtime::ServicesPtr);

  // Keeps the logs of `logs` that the limiters let in; tells the recorder
  // once how many of them passed. Returns how many were refused.
  size_t Limit(ptypes::LogBatch& logs);
  // Runs the logs through the pipe once it is their turn, unless the pipe
  // stops or `give_up` ends first. Returns how many were dropped (all or none).
  size_t Offer(ptypes::LogBatch&& logs, const base::ContextPtr& give_up);
  // `run_mu_`, held once it is the caller's turn; not held when the pipe stopped or `give_up`
  // ended first.
  std::unique_lock<std::timed_mutex> Turn(const base::ContextPtr& give_up);
  // As `RunBatch` for a batch taken as messages (`TakesMessages`); `run_mu_` held.
  void RunMessages(std::span<const ilog::Message> msgs);
  // Opens a batch on every processor, runs them on each log, closes the batch
  // and hands the survivors on; `run_mu_` held.
  void RunBatch(ptypes::LogBatch batch);
  // As `RunBatch` for lines read again (see `LogProcessor::Replays`): only `replay_steps_` run.
  void RunReplay(ptypes::LogBatch batch);
  std::vector<ptypes::LogProcessor*> replay_steps_;
  // Runs the per-log steps on `log`; false when a step stopped it.
  bool ProcessOne(const ilog::LogPtr& log);
  void HandOn(ptypes::LogBatch&& survivors);
  void Dropped(size_t n);

  const std::string name_;
  // Held while a batch runs through the pipe; a waiting producer looks at the running flag and its
  // context between tries.
  std::timed_mutex run_mu_;
  // Offers without a context give up only when the pipe stops.
  const base::ContextPtr never_ = base::Background();
  // Before the members that report to them, so that they go last.
  runtime::ServicesPtr services_ = runtime::ProcessServices();
  std::vector<std::shared_ptr<ptypes::LogPipe>> successors_;
  std::vector<std::shared_ptr<ptypes::Pipe>> dependents_;
  std::vector<std::shared_ptr<ptypes::LogProcessor>> processors_;
  // The steps each log is given to, `processors_` but the idle ones, in three runs: the observers
  // before the first other step and those after the last one see a batch's logs in one call each
  // (`Observes`); the steps between get each log in turn.
  std::vector<ptypes::LogProcessor*> leading_;
  // The steps `MayTake` asks: those that screen among the first ones, up to and including the
  // first that is not inert.
  std::vector<const ptypes::LogProcessor*> asked_;
  std::vector<ptypes::LogProcessor*> steps_;
  std::vector<ptypes::LogProcessor*> trailing_;
  std::vector<std::shared_ptr<ratelimit::RateLimiter>> rate_limiters_;
  std::shared_ptr<ratelimit::DropRateRecorder> drop_rate_rec_;
  base::RunningFlag running_;
  ptypes::Scope scope_;

  // Some limiters may be asked by one task at a time only; offers from
  // several producers are serialised here while they consult them.
  std::mutex limiter_mu_;
  std::atomic<bool> stopped_{false};
  std::atomic<uint64_t> dropped_{0};
  std::mutex lifecycle_mu_;
  // After the members its health function reads, so that it is withdrawn before they go.
  health::Registration health_;
};

// A pipe named `name` with the scope "rule-source-scope" and the no-op
// recorder, changed by `options` in order. Nothing is started.
std::shared_ptr<DefaultLogPipe> NewLogPipe(const std::string& name,
                                           std::vector<Option> options = {});
// A pipe named `name` of `parts`. Nothing is started.
std::shared_ptr<DefaultLogPipe> NewLogPipe(const std::string& name, PipeParts parts);

}  // namespace mv::pipeline
