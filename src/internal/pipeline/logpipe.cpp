#include "internal/pipeline/logpipe.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "pkg/delivery/delivery.h"
#include "pkg/health/health.h"
#include "pkg/log/log.h"

namespace mv::pipeline {

namespace {

std::shared_ptr<ratelimit::DropRateRecorder> NoOpRecorder() {
  // Not owned: the shared no-op recorder lives for the whole process.
  return std::shared_ptr<ratelimit::DropRateRecorder>(std::shared_ptr<void>(),
                                                      &ratelimit::NoOpDropRateRecorder());
}

template <typename List>
std::string JoinNames(const List& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    out += list[i]->Name();
  }
  return out;
}

// Which logs of a batch being run passed every step, and the ones still on their way. Kept per
// thread, not per pipe: a batch runs on its producer's thread, so a thousand pipes share the few
// threads' lists, and no batch allocates its own. A pipe's successors run inside its run on the
// same thread, so each depth of runs has lists of its own. Room past kKeptScratch entries (an
// unusually large batch) is let go of once the batch ran.
struct RunLists {
  std::vector<char> passed;
  std::vector<const ilog::LogPtr*> live;
};
constexpr size_t kKeptScratch = 4096;

class RunScratch {
 public:
  RunScratch() {
    Stack& s = stack();
    if (s.depth == s.lists.size()) s.lists.push_back(std::make_unique<RunLists>());
    lists_ = s.lists[s.depth++].get();
  }
  ~RunScratch() {
    if (lists_->live.capacity() > kKeptScratch) {
      std::vector<const ilog::LogPtr*>().swap(lists_->live);
      std::vector<char>().swap(lists_->passed);
    }
    --stack().depth;
  }
  RunScratch(const RunScratch&) = delete;
  RunScratch& operator=(const RunScratch&) = delete;
  RunLists& operator*() const { return *lists_; }

 private:
  struct Stack {
    std::vector<std::unique_ptr<RunLists>> lists;
    size_t depth = 0;
  };
  static Stack& stack() {
    thread_local Stack s;
    return s;
  }
  RunLists* lists_;
};

}  // namespace

Option WithProcessors(std::vector<std::shared_ptr<ptypes::LogProcessor>> processors) {
  return [processors = std::move(processors)](DefaultLogPipe& p) { p.SetProcessors(processors); };
}

void DefaultLogPipe::SetProcessors(std::vector<std::shared_ptr<ptypes::LogProcessor>> processors) {
  processors_ = std::move(processors);
  leading_.clear();
  steps_.clear();
  trailing_.clear();
  replay_steps_.clear();
  asked_.clear();
  for (const auto& step : processors_) {
    // A step that does not screen lets every record through: it need not be asked.
    if (step->Screens()) asked_.push_back(step.get());
    // Past a step that changes or counts logs, what the next ones see is not known here.
    if (!step->Inert()) break;
  }
  std::vector<ptypes::LogProcessor*> steps;
  steps.reserve(processors_.size());
  for (const auto& step : processors_) {
    if (!step->Idle()) steps.push_back(step.get());
    if (!step->Idle() && step->Replays()) replay_steps_.push_back(step.get());
  }
  // An observer gathers until the batch ends, so where it sits among the other steps cannot be
  // seen as long as the others still take each log in turn, in their order.
  auto first = std::find_if(steps.begin(), steps.end(), [](auto* s) { return !s->Observes(); });
  auto last = std::find_if(steps.rbegin(), steps.rend(), [](auto* s) { return !s->Observes(); });
  leading_.assign(steps.begin(), first);
  if (first != steps.end()) {
    steps_.assign(first, last.base());
    trailing_.assign(last.base(), steps.end());
  }
}

Option WithRateLimiters(std::vector<std::shared_ptr<ratelimit::RateLimiter>> limiters) {
  return [limiters = std::move(limiters)](DefaultLogPipe& p) { p.rate_limiters_ = limiters; };
}

Option WithDropRateRecorder(std::shared_ptr<ratelimit::DropRateRecorder> recorder) {
  return [recorder = std::move(recorder)](DefaultLogPipe& p) {
    p.drop_rate_rec_ = recorder ? recorder : NoOpRecorder();
  };
}

Option WithScope(ptypes::Scope scope) {
  return [scope = std::move(scope)](DefaultLogPipe& p) { p.scope_ = scope; };
}

Option WithServices(runtime::ServicesPtr services) {
  return [services = std::move(services)](DefaultLogPipe& p) {
    if (services) p.services_ = services;
  };
}

std::shared_ptr<DefaultLogPipe> NewLogPipe(const std::string& name, std::vector<Option> options) {
  auto pipe = std::make_shared<DefaultLogPipe>(name);
  for (const Option& opt : options) {
    if (opt) opt(*pipe);
  }
  return pipe;
}

std::shared_ptr<DefaultLogPipe> NewLogPipe(const std::string& name, PipeParts parts) {
  auto pipe = std::make_shared<DefaultLogPipe>(name);
  pipe->SetProcessors(std::move(parts.processors));
  if (parts.scope != ptypes::kRuleSourceScope) pipe->scope_ = std::string(parts.scope);
  if (parts.services) pipe->services_ = std::move(parts.services);
  return pipe;
}

DefaultLogPipe::DefaultLogPipe(std::string name)
    : name_(std::move(name)),
      drop_rate_rec_(NoOpRecorder()),
      scope_(std::string(ptypes::kRuleSourceScope)) {}

DefaultLogPipe::~DefaultLogPipe() { (void)Stop(); }

void DefaultLogPipe::AddSuccessor(std::shared_ptr<ptypes::LogPipe> pipe) {
  successors_.push_back(std::move(pipe));
}

void DefaultLogPipe::AddDependent(std::shared_ptr<ptypes::Pipe> pipe) {
  dependents_.push_back(std::move(pipe));
}

bool DefaultLogPipe::TakesAll() const {
  if (!rate_limiters_.empty()) return true;
  for (const auto& processor : processors_) {
    if (processor->Screens()) return false;
    if (!processor->Inert()) break;
  }
  return true;
}

const logprocessors::LiteralPrefilter* DefaultLogPipe::RawScreen() const {
  if (!rate_limiters_.empty() || asked_.size() != 1) return nullptr;
  return asked_.front()->RawScreen();
}

bool DefaultLogPipe::MayTake(std::string_view raw, const ilog::FieldMap& fields) const {
  if (!rate_limiters_.empty()) return true;
  for (const ptypes::LogProcessor* processor : asked_) {
    if (!processor->MayPass(raw, fields)) return false;
  }
  return true;
}

void DefaultLogPipe::Add(ilog::LogPtr log) {
  ptypes::LogBatch one;
  one.push_back(std::move(log));
  AddBatch(std::move(one));
}

size_t DefaultLogPipe::Limit(ptypes::LogBatch& logs) {
  if (rate_limiters_.empty()) {
    drop_rate_rec_->AddMany(logs.size(), logs.size());
    return 0;
  }
  std::lock_guard lock(limiter_mu_);
  size_t keep = 0;
  for (size_t i = 0; i < logs.size(); ++i) {
    bool passed = true;
    for (const auto& limiter : rate_limiters_) {
      // The first refusal decides; later limiters are not asked.
      if (!limiter->Allow()) {
        passed = false;
        break;
      }
    }
    if (passed) {
      if (keep != i) logs[keep] = std::move(logs[i]);
      ++keep;
    }
  }
  // The recorder hears the limiters' verdicts, whatever becomes of the logs afterwards.
  drop_rate_rec_->AddMany(keep, logs.size());
  const size_t refused = logs.size() - keep;
  logs.resize(keep);
  return refused;
}

void DefaultLogPipe::AddBatch(ptypes::LogBatch&& logs) {
  (void)AddBatchUntil(std::move(logs), never_);
}

size_t DefaultLogPipe::AddBatchUntil(ptypes::LogBatch&& logs, const base::ContextPtr& give_up) {
  if (logs.empty()) return 0;
  Limit(logs);
  if (logs.empty()) return 0;
  return Offer(std::move(logs), give_up != nullptr ? give_up : never_);
}

std::unique_lock<std::timed_mutex> DefaultLogPipe::Turn(const base::ContextPtr& give_up) {
  // How often a producer waiting for its turn looks whether the pipe stopped or it gives up.
  constexpr auto kLook = std::chrono::milliseconds(5);
  std::unique_lock turn(run_mu_, std::try_to_lock);
  // The wait is measured on the system clock: a wait on the steady clock takes the mutex through
  // pthread_mutex_clocklock, which ThreadSanitizer does not see, and every batch run under a lock
  // it missed reads to it as a race. A clock step only makes one 5 ms look shorter or longer.
  while (!turn.owns_lock() && IsRunning() && !give_up->Done() &&
         !turn.try_lock_until(std::chrono::system_clock::now() + kLook)) {
  }
  // A pipe that is not running drops at once; one that stopped while the producer waited
  // releases it, and the batch goes too.
  if (turn.owns_lock() && !IsRunning()) turn.unlock();
  return turn;
}

size_t DefaultLogPipe::Offer(ptypes::LogBatch&& logs, const base::ContextPtr& give_up) {
  const size_t n = logs.size();
  const std::unique_lock turn = Turn(give_up);
  if (!turn.owns_lock()) {
    logs.clear();
    Dropped(n);
    return n;
  }
  RunBatch(std::move(logs));
  return 0;
}

bool DefaultLogPipe::TakesMessages() const {
  if (!rate_limiters_.empty() || !successors_.empty() || !steps_.empty() || !trailing_.empty()) {
    return false;
  }
  return std::all_of(leading_.begin(), leading_.end(),
                     [](const ptypes::LogProcessor* step) { return step->ObservesMessages(); });
}

size_t DefaultLogPipe::AddMessagesUntil(std::span<const ilog::Message> msgs,
                                        const base::ContextPtr& give_up) {
  if (msgs.empty()) return 0;
  // As `Limit` without limiters: every record passes.
  drop_rate_rec_->AddMany(msgs.size(), msgs.size());
  const std::unique_lock turn = Turn(give_up != nullptr ? give_up : never_);
  if (!turn.owns_lock()) {
    Dropped(msgs.size());
    return msgs.size();
  }
  RunMessages(msgs);
  return 0;
}

void DefaultLogPipe::RunMessages(std::span<const ilog::Message> msgs) {
  // Lines read again reach only the steps that deliver or drop them, and none of these does.
  if (delivery::Replaying()) [[unlikely]] {
    return;
  }
  for (const auto& processor : processors_) processor->BeginBatch();
  for (ptypes::LogProcessor* step : leading_) step->ObserveMessages(msgs);
  for (const auto& processor : processors_) processor->EndBatch();
}

void DefaultLogPipe::Dropped(size_t n) { dropped_.fetch_add(n, std::memory_order_relaxed); }

void DefaultLogPipe::RunReplay(ptypes::LogBatch batch) {
  for (ptypes::LogProcessor* step : replay_steps_) step->BeginBatch();
  size_t keep = 0;
  for (size_t i = 0; i < batch.size(); ++i) {
    bool passed = true;
    for (ptypes::LogProcessor* step : replay_steps_) {
      if (step->Process(batch[i]).StopProcessing) {
        passed = false;
        break;
      }
    }
    if (!passed) {
      ilog::Recycle(batch[i]);
      continue;
    }
    if (keep != i) batch[keep] = std::move(batch[i]);
    ++keep;
  }
  for (ptypes::LogProcessor* step : replay_steps_) step->EndBatch();
  batch.resize(keep);
  HandOn(std::move(batch));
}

void DefaultLogPipe::RunBatch(ptypes::LogBatch batch) {
  // Lines read again after a stop reach only the steps that deliver or drop them.
  if (delivery::Replaying()) [[unlikely]] {
    RunReplay(std::move(batch));
    return;
  }
  for (const auto& processor : processors_) processor->BeginBatch();
  // The logs stay in place until every step ended the batch (steps may hold their addresses);
  // the stopped ones are taken out after.
  const RunScratch scratch;
  std::vector<char>& passed = (*scratch).passed;
  std::vector<const ilog::LogPtr*>& live = (*scratch).live;
  passed.assign(batch.size(), 1);
  live.clear();
  for (const ilog::LogPtr& log : batch) live.push_back(&log);
  for (ptypes::LogProcessor* step : leading_) step->ObserveBatch(live);
  bool all_passed = true;
  if (!steps_.empty()) {
    size_t keep = 0;
    for (const ilog::LogPtr* log : live) {
      if (ProcessOne(*log)) {
        live[keep++] = log;
      } else {
        passed[static_cast<size_t>(log - batch.data())] = 0;
        all_passed = false;
      }
    }
    live.resize(keep);
  }
  if (!live.empty()) {
    for (ptypes::LogProcessor* step : trailing_) step->ObserveBatch(live);
  }
  // What the steps gathered over the batch is published before any successor sees it.
  for (const auto& processor : processors_) processor->EndBatch();
  if (successors_.empty()) {
    for (const auto& processor : processors_) processor->Keep(batch);
  }
  if (!all_passed && !successors_.empty()) {
    size_t keep = 0;
    for (size_t i = 0; i < batch.size(); ++i) {
      if (!passed[i]) {
        ilog::Recycle(batch[i]);
        continue;
      }
      if (keep != i) batch[keep] = std::move(batch[i]);
      ++keep;
    }
    batch.resize(keep);
  }
  HandOn(std::move(batch));
}

bool DefaultLogPipe::ProcessOne(const ilog::LogPtr& log) {
  for (ptypes::LogProcessor* processor : steps_) {
    const ptypes::LogProcessResult result = processor->Process(log);
    if (!result.Error.has_value() && log::TraceOn()) [[unlikely]] {
      log::Trace("Processing step %q failed for log: %v, err: %v", processor->Name(), log->String(),
                 result.Error.error().message());
    }
    if (result.StopProcessing) {
      if (log::TraceOn()) [[unlikely]] {
        log::Trace("Processor %q stopped the pipeline %q and its successors for log %s",
                   processor->Name(), name_, log->String());
      }
      return false;
    }
  }
  return true;
}

void DefaultLogPipe::HandOn(ptypes::LogBatch&& survivors) {
  if (survivors.empty()) return;
  if (successors_.empty()) {
    // The end of the chain: the logs nobody kept serve the producer's next ones, in their list.
    ilog::RecycleList(survivors);
    return;
  }
  if (successors_.size() == 1) {
    successors_.front()->AddBatch(std::move(survivors));
    return;
  }
  // Every copy is made before the first successor can touch the originals.
  std::vector<ptypes::LogBatch> copies(successors_.size() - 1);
  for (ptypes::LogBatch& copy : copies) {
    copy.reserve(survivors.size());
    for (const ilog::LogPtr& log : survivors) {
      ilog::LogPtr made = ilog::MakeLog();
      *made = *log;
      copy.push_back(std::move(made));
    }
  }
  successors_.front()->AddBatch(std::move(survivors));
  for (size_t i = 0; i < copies.size(); ++i) successors_[i + 1]->AddBatch(std::move(copies[i]));
}

base::Status DefaultLogPipe::Start() {
  std::lock_guard lock(lifecycle_mu_);
  if (stopped_.load(std::memory_order_acquire)) return base::Ok();
  if (!running_.TurnOn()) return base::Ok();
  base::MultiError errs;
  for (const auto& p : processors_) errs.Append(p->Start(*this));
  for (const auto& s : successors_) errs.Append(s->Start());
  for (const auto& d : dependents_) errs.Append(d->Start());
  for (const auto& l : rate_limiters_) errs.Append(l->Start());
  health_ = services_->health().Hold(name_, [this] {
    auto h = std::make_shared<health::Health>();
    h->Status = std::string(health::kStatusOK);
    h->Metrics["running"] = IsRunning();
    h->Metrics["component"] = std::string(kLogPipeComponent);
    return h;
  });
  // The pipe itself, not its text: the text is made only when debug lines are written.
  log::Debug("Log pipe started %s", *this);
  return errs.ErrorOrNil();
}

base::Status DefaultLogPipe::Stop() {
  std::lock_guard lock(lifecycle_mu_);
  if (!running_.TurnOff()) return base::Ok();
  stopped_.store(true, std::memory_order_release);
  // The batch in flight runs to its end; producers still waiting for their turn see the pipe
  // stopped and drop their logs.
  { std::lock_guard turn(run_mu_); }
  base::MultiError errs;
  for (const auto& p : processors_) errs.Append(p->Stop());
  for (const auto& s : successors_) errs.Append(s->Stop());
  for (const auto& d : dependents_) errs.Append(d->Stop());
  for (const auto& l : rate_limiters_) errs.Append(l->Stop());
  health_.Reset();
  return errs.ErrorOrNil();
}

std::string DefaultLogPipe::String() const {
  return "name=[" + name_ + "] processors=[" + JoinNames(processors_) + "] successors=[" +
         JoinNames(successors_) + "] dependents=[" + JoinNames(dependents_) + "]";
}

}  // namespace mv::pipeline
