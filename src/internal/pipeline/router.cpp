#include "internal/pipeline/router.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/sprintf.h"
#include "base/task/select.h"
#include "internal/runtime/runtime.h"
#include "pkg/log/log.h"
#include "pkg/metrics/registry.h"

namespace mv::pipeline {

namespace {

int64_t UnixNanos(base::SysTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::vector<metrics::LayerDef> ProcessDurationLayers() {
  using std::chrono::hours;
  using std::chrono::seconds;
  metrics::LayerDef raw;
  raw.Resolution = seconds(0);
  raw.RollupFn = metrics::kAggregateAvg;
  raw.SkipRollupWhenNoData = false;
  raw.Retention = seconds(62);
  raw.EnabledStats = {std::string(metrics::kStatCount)};
  metrics::LayerDef minute;
  minute.Resolution = seconds(60);
  minute.RollupFn = metrics::kAggregateAvg;
  minute.SkipRollupWhenNoData = true;
  minute.Retention = hours(3);
  minute.EnabledStats = {std::string(metrics::kStatAvg)};
  return {raw, minute};
}

Router::Router(base::Chan<ilog::Message> messages, std::shared_ptr<combined::Manager> combined,
               RouterOptions options)
    : message_chan_(std::move(messages)),
      give_up_(base::WithCancel(base::Background())),
      stop_timeout_(options.stop_timeout),
      incoming_lines_total_(metrics::BuildCounter({std::string(kIncomingLinesTotal)}).Build()),
      combined_manager_(std::move(combined)),
      measure_process_durations_(options.measure_process_durations.has_value()
                                     ? *options.measure_process_durations
                                     : runtime::RouterProcessingMetricsEnabled()),
      clock_(options.clock != nullptr ? *options.clock : base::RealClock()),
      histogram_options_(std::move(options.histogram_options)),
      max_batch_(options.max_batch == 0 ? 1 : options.max_batch),
      life_(base::WithCancel(base::Background())) {
  round_.reserve(max_batch_);
}

Router::~Router() {
  Stop();
  life_.cancel();
  give_up_.cancel();
}

void Router::RegisterPipe(const types::SourceDef& source, std::shared_ptr<ptypes::LogPipe> pipe) {
  Operation op;
  op.op = "Add";
  op.p = std::move(pipe);
  op.def = source;
  (void)operation_chan_.Send(life_.ctx, std::move(op));
}

void Router::RegisterStatCollector(const std::string& source_id,
                                   std::shared_ptr<ptypes::StatCollector> collector) {
  std::lock_guard lock(stat_collectors_mu_);
  stat_collectors_.insert_or_assign(source_id, std::move(collector));
}

void Router::RemovePipes(const types::SourceDef& source) {
  Operation op;
  op.op = "Remove";
  op.def = source;
  const base::Chan<bool> done = op.done;
  if (!operation_chan_.Send(life_.ctx, std::move(op))) return;
  (void)done.Recv(life_.ctx);
}

void Router::Start() {
  std::lock_guard lock(lifecycle_mu_);
  if (stopped_.load()) return;
  int32_t expected = 0;
  if (!is_running_.compare_exchange_strong(expected, 1)) return;
  (void)metrics::Register(metrics::kExpvarRegistry, {incoming_lines_total_});
  health::Register(std::string(kRouterName), [this] { return Health(); });
  task_ = base::NamedThread("router", [this] { Run(); });
}

void Router::Stop() {
  log::Debug("Stopping router");
  std::lock_guard lock(lifecycle_mu_);
  int32_t expected = 1;
  if (is_running_.compare_exchange_strong(expected, 0)) {
    stopped_.store(true);
    // Armed before the task learns of the stop, so that a hand-over it is waiting on right now
    // is bounded too.
    const base::TimerId deadline =
        clock_.AfterFunc(clock_.SteadyNow() + stop_timeout_, give_up_.cancel);
    stop_.Close();
    task_.join();
    clock_.StopTimer(deadline);
    life_.cancel();
    metrics::UnRegister(metrics::kExpvarRegistry, {incoming_lines_total_});
    health::UnRegister(std::string(kRouterName));
  }
  stopped_.store(true);
  log::Debug("Stopped router");
}

std::shared_ptr<health::Health> Router::Health() const {
  auto h = std::make_shared<health::Health>();
  h->Status = std::string(health::kStatusOK);
  h->Metrics[std::string(kIncomingLinesTotal)] = incoming_lines_total_->Get();
  h->Metrics["running"] = is_running_.load() == 1;
  h->Metrics["component"] = std::string(kRouterName);
  return h;
}

void Router::Run() {
  bool queue_open = true;
  // A stop that ran out of time while a hand-over waited leaves the rest to the drain, which
  // only counts it.
  while (!give_up_.ctx->Done()) {
    std::optional<bool> stop;
    std::optional<ilog::Message> msg;
    std::optional<Operation> op;
    base::Select sel;
    const int k_stop = sel.Recv(stop_, &stop);
    // A closed queue would be ready forever; once it is drained the router waits on the rest.
    const int k_msg = queue_open ? sel.Recv(message_chan_, &msg) : -2;
    const int k_op = sel.Recv(operation_chan_, &op);
    const int which = sel.Wait();
    if (which == k_stop) break;
    if (which == k_msg) {
      if (!msg.has_value()) {
        queue_open = false;
        continue;
      }
      round_.push_back(std::move(*msg));
      // Whatever is queued already joins this round: one hand-over per pipe for all of it.
      if (round_.size() < max_batch_) message_chan_.TryRecvMany(round_, max_batch_ - round_.size());
      RouteRound();
    } else if (which == k_op && op.has_value()) {
      Handle(*op);
    }
  }
  DrainAtStop();
  RemoveAll();
}

void Router::RouteQueued() {
  size_t pending = message_chan_.Len();
  while (pending > 0) {
    const size_t n = message_chan_.TryRecvMany(round_, std::min(pending, max_batch_));
    if (n == 0) break;
    pending -= n;
    RouteRound();
  }
}

void Router::DrainAtStop() {
  // The inputs have stopped before the router: the queue only shrinks now.
  size_t routed = 0;
  while (!give_up_.ctx->Done()) {
    const size_t n = message_chan_.TryRecvMany(round_, max_batch_);
    if (n == 0) break;
    routed += n;
    RouteRound();
  }
  size_t dropped = 0;
  std::vector<ilog::Message> rest;
  while (message_chan_.TryRecvMany(rest, max_batch_) > 0) {
    dropped += rest.size();
    rest.clear();
  }
  incoming_lines_total_->Add(static_cast<double>(dropped));
  if (abandoned_logs_ > 0 || dropped > 0) {
    log::Warn(
        "Router gave up waiting for pipes %v after %v at stop: %d logs were not taken and %d "
        "queued messages were dropped",
        abandoning_pipes_, stop_timeout_, abandoned_logs_, dropped);
  } else if (routed > 0) {
    log::Debug("Router handed on %d queued messages at stop", routed);
  }
}

void Router::RouteRound() {
  const base::SteadyTime started =
      measure_process_durations_ ? clock_.SteadyNow() : base::SteadyTime{};
  // One routing time for the round: its messages were all taken at once.
  const int64_t routed_at = UnixNanos(clock_.Now());
  // Messages of one source come in runs (a tailer hands on a read at a time): its groups and
  // their pipes are looked up once per run, not per message. Pipes change only between rounds.
  const std::string* run_id = nullptr;
  for (ilog::Message& msg : round_) {
    if (run_id == nullptr || *run_id != msg.ID) {
      run_id = &msg.ID;
      combined_manager_->GetGroupsBySourceID(msg.ID, groups_);
      run_pipes_.clear();
      for (const std::string& group : groups_) {
        auto g = pipes_.find(group);
        if (g != pipes_.end()) run_pipes_.emplace_back(&g->first, &g->second);
      }
    }
    // Stamped on the message itself, so every log made from it carries the same time.
    if (msg.Timestamp == 0) msg.Timestamp = routed_at;
    const double size = msg.Size();
    for (auto& [group, pipes] : run_pipes_) {
      for (auto& [name, entry] : *pipes) {
        auto log = std::make_shared<ilog::Log>();
        log->SourceID = *group;
        log->Timestamp = msg.Timestamp;
        log->OriginalByteSize = size;
        log->RawData = msg.Data;   // shared, never copied
        log->Fields = msg.Fields;  // each pipe its own map
        if (entry.batch.empty()) touched_.push_back(&entry);
        entry.batch.push_back(std::move(log));
      }
    }
  }
  for (PipeEntry* entry : touched_) {
    const size_t lost = entry->pipe->AddBatchUntil(std::move(entry->batch), give_up_.ctx);
    // A pipe that is not running drops and counts on its own; only giving up is the router's.
    if (lost > 0 && give_up_.ctx->Done()) {
      abandoned_logs_ += lost;
      const std::string name = entry->pipe->Name();
      if (std::find(abandoning_pipes_.begin(), abandoning_pipes_.end(), name) ==
          abandoning_pipes_.end()) {
        abandoning_pipes_.push_back(name);
      }
    }
    entry->batch.clear();
  }
  touched_.clear();
  incoming_lines_total_->Add(static_cast<double>(round_.size()));
  if (measure_process_durations_) {
    // Each message's routing ends with the hand-over of its round.
    const double nanos =
        static_cast<double>(std::chrono::nanoseconds(clock_.SteadyNow() - started).count());
    for (const ilog::Message& msg : round_) RecordDuration(msg.ID, nanos);
  }
  round_.clear();
}

void Router::RecordDuration(const std::string& source_id, double nanos) {
  std::shared_ptr<ptypes::StatCollector> collector;
  {
    std::lock_guard lock(stat_collectors_mu_);
    auto it = stat_collectors_.find(source_id);
    if (it != stat_collectors_.end()) collector = it->second;
  }
  if (collector == nullptr) {
    log::Debug("No stat collector found for source %s", source_id);
    return;
  }
  auto& histogram = process_durations_[source_id];
  if (histogram == nullptr) {
    auto made = metrics::NewHistogram(base::Sprintf("%s|router_process_dur", source_id),
                                      ProcessDurationLayers(), collector, histogram_options_);
    if (!made.status || made.histogram == nullptr) {
      log::Debug(
          "Failed to create new histogram for router processing durations. Will use noop "
          "histogram. err: %v",
          made.status ? base::Error("nil histogram") : made.status.error());
      histogram = std::make_unique<metrics::NoOpHistogram>();
    } else {
      histogram = std::move(made.histogram);
    }
    histogram->Start();
  }
  histogram->RecordValue(nanos);
}

void Router::Handle(Operation& op) {
  if (op.op == "Add") {
    AddPipe(op.def, std::move(op.p));
  } else if (op.op == "Remove") {
    // The source's tailer has stopped: what it read is queued, and reaches its pipes before they
    // stop.
    RouteQueued();
    RemoveSource(op.def);
    (void)op.done.TrySend(true);
  }
}

void Router::AddPipe(const types::SourceDef& def, std::shared_ptr<ptypes::LogPipe> pipe) {
  if (pipe == nullptr) return;
  const std::string group = def.GroupID();
  const ptypes::Scope scope = pipe->Scope();
  log::Debug(
      "Pipe %s is being added to router and starting. sourceID: %s - groupID: %s - scope: %v",
      pipe->Name(), def.Name(), group, scope);
  if (scope == ptypes::kWorkflowScope) {
    workflow_pipes_.push_back(pipe);
  } else {
    PipeEntry& entry = pipes_[group][pipe->Name()];
    // A pipe filed under a name its group already holds takes the earlier one's place; the
    // earlier one would otherwise run on unfed and unstopped.
    if (entry.pipe != nullptr && entry.pipe != pipe) entry.pipe->Stop();
    entry.pipe = pipe;
  }
  pipe->Start();
}

void Router::RemoveSource(const types::SourceDef& def) {
  const std::string id = def.Name();
  {
    std::lock_guard lock(stat_collectors_mu_);
    stat_collectors_.erase(id);
  }
  if (auto own = pipes_.find(id); own != pipes_.end()) {
    for (auto& [name, entry] : own->second) entry.pipe->Stop();
    pipes_.erase(own);
  }
  log::Debug("Removed all pipes for source %s", id);
  for (const std::string& group : combined_manager_->GetGroupsBySourceID(id)) {
    if (!combined_manager_->GetSourceByGroupIDIgnoringGivenSourceID(group, id).empty()) {
      log::Debug("Source group %s still has sources after %s has been removed.", group, id);
      continue;
    }
    if (auto g = pipes_.find(group); g != pipes_.end()) {
      for (auto& [name, entry] : g->second) entry.pipe->Stop();
      pipes_.erase(g);
    }
    log::Debug("Removed all pipes for group %s", group);
  }
  if (auto h = process_durations_.find(id); h != process_durations_.end()) {
    h->second->Stop();
    process_durations_.erase(h);
  }
  combined_manager_->DeleteBySourceID(id);
}

void Router::RemoveAll() {
  // The workflow-scope pipes carry the threshold checks and anomaly passes: stopped first, they do
  // not judge the partial interval that the other pipes report as they stop.
  for (const auto& p : workflow_pipes_) p->Stop();
  workflow_pipes_.clear();
  for (auto& [group, group_pipes] : pipes_) {
    for (auto& [name, entry] : group_pipes) entry.pipe->Stop();
  }
  pipes_.clear();
  for (auto& [id, h] : process_durations_) h->Stop();
  process_durations_.clear();
  std::lock_guard lock(stat_collectors_mu_);
  stat_collectors_.clear();
}

std::unique_ptr<Router> NewRouter(base::Chan<ilog::Message> messages,
                                  std::shared_ptr<combined::Manager> combined,
                                  RouterOptions options) {
  return std::make_unique<Router>(std::move(messages), std::move(combined), std::move(options));
}

}  // namespace mv::pipeline
