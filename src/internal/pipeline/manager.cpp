#include "internal/pipeline/manager.h"

#include <source_location>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sprintf.h"
#include "internal/input/factory/factory.h"
#include "pkg/log/log.h"
#include "pkg/metrics/registry.h"
#include "records/enums.h"

namespace mv::pipeline {

namespace {

constexpr std::string_view kOpAdd = "Add";
constexpr std::string_view kOpRemove = "Remove";
constexpr std::string_view kOpStop = "Stop";

// The line of every operation the manager takes, made in one string: the definition's text form
// (which redacts its credentials, for every log line may be uploaded) is most of it.
void LogOperation(const records::PipelineOp& op, const std::string& id, const std::string& group,
                  std::source_location where = std::source_location::current()) {
  if (log::CurrentLevel() > log::kInfoLevel) return;
  constexpr std::string_view kHead = "Notification received operation:";
  constexpr std::string_view kSource = " source:";
  constexpr std::string_view kGroup = " group:";
  constexpr std::string_view kDef = " pipeline def:";
  std::string line;
  // Room for the head and a file source's definition (some 800 characters and its path).
  line.reserve(kHead.size() + op.Operation.size() + kSource.size() + id.size() + kGroup.size() +
               group.size() + kDef.size() + 896 + id.size());
  line += kHead;
  line += op.Operation;
  line += kSource;
  line += id;
  line += kGroup;
  line += group;
  line += kDef;
  op.Def().AppendPlusString(line);
  // The line as the whole text: no format to read, nothing of it formatted again.
  log::Info(log::FmtLoc(line, where));
}

TailerFactory DefaultTailerFactory(runtime::EnvironmentPtr env) {
  return [env = std::move(env)](const records::SourceDef& source,
                                std::shared_ptr<types::Ingester> ingester,
                                std::shared_ptr<attributes::Provider> attrs) {
    return input::factory::NewTailer(source, std::move(ingester), std::move(attrs), env);
  };
}

// The router's and the builder's options, with what they take from the instance's environment.
RouterOptions RouterOptionsOf(ManagerOptions& o) {
  if (!o.router.measure_process_durations.has_value()) {
    o.router.measure_process_durations = runtime::OrEmpty(o.env)->RouterProcessingMetricsEnabled();
  }
  if (o.router.health == nullptr) o.router.health = &runtime::OrEmpty(o.env)->health();
  if (o.router.registries == nullptr) {
    o.router.registries = &runtime::OrEmpty(o.env)->services->metrics();
  }
  return std::move(o.router);
}

BuilderOptions BuilderOptionsOf(ManagerOptions& o) {
  if (!o.builder.env) o.builder.env = o.env;
  return std::move(o.builder);
}

}  // namespace

Manager::Manager(std::shared_ptr<types::IngesterFactory> factory,
                 std::shared_ptr<input::combined::Manager> combined,
                 std::shared_ptr<attributes::Provider> attrs,
                 std::shared_ptr<types::EventManager> events, ManagerOptions options)
    : env_(runtime::OrEmpty(options.env)),
      router_(NewRouter(combined, RouterOptionsOf(options))),
      factory_(std::move(factory)),
      builder_(kRecordingInterval, kMetricRetention, attrs, BuilderOptionsOf(options)),
      combined_manager_(std::move(combined)),
      event_mgr_(std::move(events)),
      attr_prov_(std::move(attrs)),
      new_tailer_(options.new_tailer ? std::move(options.new_tailer)
                                     : DefaultTailerFactory(options.env)) {
  error_count_ = metrics::BuildCounter({"error", "count"}).Build();
  auto ten_min = metrics::BuildCounter({"error", "count"});
  ten_min.WithRate(metrics::kTenMinutes);
  if (options.timers != nullptr) ten_min.WithTimerService(*options.timers);
  last_ten_min_error_count_ = ten_min.Build();
}

Manager::~Manager() {
  if (IsRunning()) Stop(stopper::Done());
}

void Manager::RegisterWorkflow(std::shared_ptr<ptypes::WorkflowContext> wc) {
  if (wc == nullptr) return;
  std::lock_guard lock(workflows_mu_);
  workflows_[wc->Name] = std::move(wc);
}

std::shared_ptr<ptypes::WorkflowContext> Manager::Workflow(const std::string& name) {
  std::lock_guard lock(workflows_mu_);
  auto it = workflows_.find(name);
  return it == workflows_.end() ? nullptr : it->second;
}

void Manager::Start() {
  std::lock_guard lock(lifecycle_mu_);
  int32_t expected = 0;
  if (!is_running_.compare_exchange_strong(expected, 1)) return;
  log::Debug("Starting pipeline.");
  (void)router_->Start();
  task_ = base::NamedThread("pipeline-mgr", [this] { Run(); });
  health_ = env_->health().Hold(std::string(kManagerName), [this] { return Health(); });
}

void Manager::Stop(stopper::Done done) {
  std::lock_guard lock(lifecycle_mu_);
  int32_t expected = 1;
  if (is_running_.compare_exchange_strong(expected, 0)) {
    records::PipelineOp stop;
    stop.Operation = std::string(kOpStop);
    (void)notification_.Send(std::move(stop));
    if (task_.joinable()) task_.join();
    log::Trace("%s stopping tailers so they stop sending data to router's queue", kManagerName);
    StopAllTailers();
    log::Trace("%s stopping router", kManagerName);
    if (auto st = router_->Stop(); !st) {
      log::Error("%s did not stop cleanly: %v", router_->Name(), st.error());
    }
    log::Trace("%s clear all sources from combined", kManagerName);
    combined_manager_->Clear();
    log::Trace("%s unregistering from health package", kManagerName);
    health_.Reset();
    log::Trace("%s notifying the stopped channel", kManagerName);
  }
  done.Signal();
}

void Manager::Run() {
  while (auto op = notification_.Recv()) {
    if (op->Operation == kOpStop) {
      LogOperation(*op, op->Source.Name(), op->Source.GroupID());
      return;
    }
    Handle(std::move(*op));
  }
}

void Manager::Handle(records::PipelineOp&& op) {
  // The source's id and group id are made once here for the whole operation.
  const std::string id = op.Source.Name();
  const std::string group = op.Source.GroupID();
  LogOperation(op, id, group);
  if (op.Operation == kOpAdd) {
    if (auto st = AddPipeline(op.Def(), id, group); !st) {
      log::Error("failed to add pipeline %s to workflow %s. err: %v", op.Def().Name(), op.Workflow,
                 st.error());
    } else if (event_mgr_ != nullptr) {
      // The definition is moved, not copied, into the event: the operation ends here.
      event_mgr_->Emit(types::EventData{std::string(records::kEventPipelineDefAdded),
                                        static_cast<records::PipelineDef&&>(op)});
    }
  } else if (op.Operation == kOpRemove) {
    RemovePipeline(op.Def(), id);
  }
}

void Manager::CountError() {
  error_count_->Add(1);
  last_ten_min_error_count_->Add(1);
}

base::Status Manager::AddPipeline(const records::PipelineDef& def, const std::string& id,
                                  const std::string& group) {
  auto wc = Workflow(def.Workflow);
  if (wc == nullptr) {
    CountError();
    return base::Fail(base::Sprintf("workflow: %s not registered to pipeline", def.Workflow));
  }

  // Make the tailer first, but start it only once the pipes are filed and the source is in its
  // group, so that its first lines are not routed to nowhere.
  std::unique_ptr<input::Tailer> tailer;
  std::shared_ptr<types::Ingester> ingester;
  // Where the source's tailer goes in the table: the table changes only on this task, so the
  // place found now still holds when the tailer is filed. The files under a glob are found in
  // the order of their names, each after those before: its place is at the end, known from the
  // last id alone without a search through ids that share long prefixes.
  const auto place =
      tailers_.empty() || tailers_.rbegin()->first < id ? tailers_.end() : tailers_.lower_bound(id);
  const bool has_tailer = place != tailers_.end() && place->first == id;
  if (!def.Source.IsStatSource() && !has_tailer) {
    auto ing = factory_->Create(def.Workflow, router_, def.Source);
    if (!ing) {
      CountError();
      return base::Fail(ing.error());
    }
    ingester = std::shared_ptr<types::Ingester>(std::move(*ing));
    auto t = new_tailer_(def.Source, ingester, attr_prov_);
    if (!t) {
      (void)ingester->Stop();
      CountError();
      return base::Fail(base::Error::Wrap(
          base::Sprintf("failed to initialize tailer for source: %s, err: %v", id, t.error()),
          t.error()));
    }
    tailer = std::move(*t);
  }

  log::Debug("Building and adding pipes for workflow: %s, source: %s, group: %s", def.Workflow, id,
             group);
  router_->RegisterPipes(id, group, builder_.BuildPipes(def, wc, id, group));
  router_->RegisterStatCollector(id, wc->DispatchCollector);
  combined_manager_->Add(id, group);

  if (tailer != nullptr) {
    if (auto st = tailer->Start(); !st) {
      // Take back what this source brought: its pipes (and its groups' when it was their only
      // source), the builder's marks of those groups, its group record and its ingester.
      std::vector<std::string> forget;
      for (const std::string& g : combined_manager_->GetGroupsBySourceID(id)) {
        if (combined_manager_->GetSourceByGroupIDIgnoringGivenSourceID(g, id).empty()) {
          forget.push_back(g);
        }
      }
      (void)tailer->Stop();
      router_->RemovePipes(def.Source);
      combined_manager_->DeleteBySourceID(id);
      for (const std::string& g : forget) builder_.RemoveSource(g, def.Workflow);
      (void)ingester->Stop();
      CountError();
      return base::Fail(base::Error::Wrap(
          base::Sprintf("failed to start tailer for source: %s, err: %v", id, st.error()),
          st.error()));
    }
    auto gauge = metrics::BuildGauge({"agent.tailers." + id}).Build();
    if (auto st = env_->services->metrics().Register(metrics::kExpvarRegistry, {gauge}); !st) {
      log::Debug("tailer gauge of %s not registered: %v", id, st.error());
    }
    {
      std::lock_guard lock(tailers_mu_);
      tailers_.emplace_hint(place, id, RunningTailer{std::move(tailer), gauge});
    }
    log::Debug("New tailer is started for source: %s", id);
  }
  return base::Ok();
}

void Manager::RemovePipeline(const records::PipelineDef& def, const std::string& id) {
  std::vector<std::string> forget;
  std::vector<std::string> groups = combined_manager_->GetGroupsBySourceID(id);
  if (groups.empty()) groups.push_back(def.Source.GroupID());
  for (const std::string& g : groups) {
    if (combined_manager_->GetSourceByGroupIDIgnoringGivenSourceID(g, id).empty()) {
      forget.push_back(g);
    }
  }
  if (tailers_.contains(id)) StopTailer(id);
  // Sources without a tailer (stat sources) have pipes too.
  router_->RemovePipes(def.Source);
  if (event_mgr_ != nullptr) {
    event_mgr_->Emit(types::EventData{std::string(records::kEventPipelineDefRemoved), def});
  }
  for (const std::string& g : forget) builder_.RemoveSource(g, def.Workflow);
}

void Manager::StopTailer(const std::string& id) {
  auto it = tailers_.find(id);
  if (it == tailers_.end()) return;
  log::Debug("Manager is removing tailer for %s", id);
  (void)it->second.t->Stop();
  env_->services->metrics().UnRegister(metrics::kExpvarRegistry, {it->second.g});
  {
    std::lock_guard lock(tailers_mu_);
    tailers_.erase(it);
  }
  log::Debug("Manager removed tailer for %s", id);
}

void Manager::StopAllTailers() {
  // In the order of their ids, as one by one; but their gauges are withdrawn in one call and the
  // table is emptied once, not searched and locked again for every source.
  metrics::Metrics gauges;
  gauges.reserve(tailers_.size());
  for (auto& [id, running] : tailers_) {
    log::Debug("Manager is removing tailer for %s", id);
    (void)running.t->Stop();
    gauges.push_back(running.g);
    log::Debug("Manager removed tailer for %s", id);
  }
  if (!gauges.empty()) env_->services->metrics().UnRegister(metrics::kExpvarRegistry, gauges);
  std::map<std::string, RunningTailer> stopped;
  {
    std::lock_guard lock(tailers_mu_);
    stopped.swap(tailers_);
  }
  // The tailers go outside the lock, after every one of them stopped.
}

std::vector<std::string> Manager::TailerIDsForTest() const {
  std::lock_guard lock(tailers_mu_);
  std::vector<std::string> ids;
  for (const auto& [id, t] : tailers_) ids.push_back(id);
  return ids;
}

std::shared_ptr<health::Health> Manager::Health() const {
  auto h = std::make_shared<health::Health>();
  const double recent = last_ten_min_error_count_->Get();
  h->Metrics[error_count_->Label()] = error_count_->Get();
  h->Metrics[last_ten_min_error_count_->Label()] = recent;
  h->Metrics["running"] = IsRunning();
  h->Metrics["component"] = std::string(kManagerComponent);
  h->Status = std::string(recent > kMaxRecentErrors ? health::kStatusNOK : health::kStatusOK);
  return h;
}

std::unique_ptr<Manager> NewManager(std::shared_ptr<types::IngesterFactory> factory,
                                    std::shared_ptr<input::combined::Manager> combined,
                                    std::shared_ptr<attributes::Provider> attrs,
                                    std::shared_ptr<types::EventManager> events,
                                    ManagerOptions options) {
  return std::make_unique<Manager>(std::move(factory), std::move(combined), std::move(attrs),
                                   std::move(events), std::move(options));
}

}  // namespace mv::pipeline
