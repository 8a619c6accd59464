#include "internal/discover/watcher/watcher.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>

#include "base/sprintf.h"
#include "base/task/select.h"
#include "internal/discover/docker/strategy.h"
#include "internal/discover/ecs/strategy.h"
#include "internal/discover/file/strategy.h"
#include "internal/discover/kubernetes/strategy.h"
#include "internal/runtime/services.h"
#include "pkg/dockerext/client.h"
#include "pkg/log/log.h"

namespace mv::discover::watcher {

namespace {

// The types whose sources come and go, each with watchers of its own.
constexpr std::array<std::string_view, 4> kWatchedTypes = {
    records::kSourceECS, records::kSourceK8s, records::kSourceDocker, records::kSourceFile};

// Each kind's constructor returns its own strategy type; the watcher holds the interface.
template <typename Made>
base::Result<std::unique_ptr<Strategy>> AsStrategy(Made made) {
  if (!made) return std::unexpected(made.error());
  return std::unique_ptr<Strategy>(std::move(*made));
}

}  // namespace

WatcherTable::WatcherTable() {
  for (std::string_view type : kWatchedTypes) by_type_.try_emplace(std::string(type));
}

WatcherTable::TypeTable* WatcherTable::Of(std::string_view type) {
  auto it = by_type_.find(type);
  return it == by_type_.end() ? nullptr : &it->second;
}

std::shared_ptr<Watcher> WatcherTable::Find(std::string_view type, std::string_view key) {
  TypeTable* table = Of(type);
  if (table == nullptr) return nullptr;
  std::lock_guard lock(table->mu);
  auto it = table->watchers.find(key);
  if (it == table->watchers.end()) return nullptr;
  auto w = it->second.lock();
  return w != nullptr && !w->stopping() ? w : nullptr;
}

void WatcherTable::File(const std::shared_ptr<Watcher>& w) {
  TypeTable* table = Of(w->sourceDef().Type);
  if (table == nullptr) return;
  std::lock_guard lock(table->mu);
  table->watchers[w->key()] = w;
}

void WatcherTable::Leave(const Watcher& w) {
  TypeTable* table = Of(w.sourceDef().Type);
  if (table == nullptr) return;
  std::lock_guard lock(table->mu);
  auto it = table->watchers.find(w.key());
  if (it == table->watchers.end()) return;
  auto current = it->second.lock();
  if (current == nullptr || current.get() == &w) table->watchers.erase(it);
}

base::Result<std::unique_ptr<Strategy>> GetStrategy(const records::SourceDef& def,
                                                    const runtime::Services* services) {
  if (def.Type == records::kSourceFile) {
    return std::make_unique<discover::file::Strategy>(def);
  }
  if (def.Type == records::kSourceDocker || def.Type == records::kSourceECS) {
    dockerext::Engine& engine =
        services != nullptr ? services->engine() : dockerext::ProcessEngine();
    auto client = engine.Client();
    if (!client) return std::unexpected(client.error());
    if (def.Type == records::kSourceDocker) {
      return AsStrategy(discover::docker::NewStrategy(def, {.client = std::move(*client)}));
    }
    return AsStrategy(discover::ecs::NewStrategy(def, {.client = std::move(*client)}));
  }
  if (def.Type == records::kSourceK8s) {
    kubernetes::StrategyOptions options;
    if (services != nullptr) options.clients = &services->k8s();
    return AsStrategy(discover::kubernetes::NewStrategy(def, std::move(options)));
  }
  return base::Fail(base::Sprintf("unsupported sourceType %s", def.Type));
}

std::string UniqueWatcherName(const records::SourceDef& def) {
  if (def.Type == records::kSourceFile) return base::Sprintf("%s|%s", def.Name(), def.GroupName);
  if (def.Type == records::kSourceK8s) return base::Sprintf("%s-%v", def.Name(), def.Pods.String());
  // Containers join combined sources, so the group is part of what a container watcher serves.
  if (def.Type == records::kSourceDocker) {
    return base::Sprintf("%v|%s", def.Containers.String(), def.GroupName);
  }
  if (def.Type == records::kSourceECS) return base::Sprintf("%v", def.Containers.String());
  return std::string();
}

base::Result<std::shared_ptr<Watcher>> NewWatcher(const records::SourceDef& def,
                                                  const WatcherOptions& options) {
  const std::string key = UniqueWatcherName(def);
  if (options.table != nullptr) {
    if (auto w = options.table->Find(def.Type, key)) {
      log::Trace("sourceID %s found from watchers cache srcDef %+v", key, def.PlusString());
      return w;
    }
  }
  auto strategy =
      options.new_strategy ? options.new_strategy(def) : GetStrategy(def, options.services);
  if (!strategy) return std::unexpected(strategy.error());
  if (std::find(kWatchedTypes.begin(), kWatchedTypes.end(), def.Type) == kWatchedTypes.end()) {
    return base::Fail(base::Sprintf("unsupported sourceType %s", def.Type));
  }
  auto w = std::make_shared<Watcher>(def, key, std::move(*strategy), options);
  if (options.table != nullptr) options.table->File(w);
  return w;
}

Watcher::Watcher(records::SourceDef def, std::string key, std::unique_ptr<Strategy> strategy,
                 WatcherOptions options)
    : source_def_(std::move(def)),
      key_(std::move(key)),
      strategy_(std::move(strategy)),
      name_(strategy_->Name()),
      table_(options.table),
      clock_(options.clock != nullptr ? *options.clock : base::RealClock()),
      interval_(options.interval),
      missing_grace_(options.missing_grace) {
  auto [ctx, cancel] = base::WithCancel(base::Background(clock_));
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

Watcher::~Watcher() {
  cancel_();
  if (thread_.joinable()) thread_.join();
}

void Watcher::AddRuleDef(const std::string& wf_name, const records::RuleDef& rule,
                         const base::Chan<records::PipelineOp>& output,
                         std::shared_ptr<attributes::Provider> attrs,
                         const records::FilterDef& filter) {
  std::lock_guard lock(mu_);
  attr_prov_ = std::move(attrs);
  output_and_rules_.push_back(OutputAndRule{wf_name, output, rule, filter});
  // The items already known get this rule's "Add"s now; otherwise a workflow that shares a
  // running watcher would never see the files that were there before it.
  const std::span<const OutputAndRule> added(&output_and_rules_.back(), 1);
  std::vector<records::SourceDef> defs;
  defs.reserve(std::min(items_.size(), kItemBatch));
  for (const auto& [id, known] : items_) {
    defs.push_back(DefOf(*known.item, known.read_from_start));
    if (defs.size() < kItemBatch) continue;
    if (SendItemsLocked("Add", std::move(defs), added) < kItemBatch) return;
    defs.clear();
  }
  if (!defs.empty()) (void)SendItemsLocked("Add", std::move(defs), added);
}

void Watcher::Start() {
  std::lock_guard lock(thread_mu_);
  if (stopped_.load()) return;
  int32_t expected = 0;
  if (!is_running_.compare_exchange_strong(expected, 1)) return;
  // The ticker starts here rather than on the task, so the first tick (the second listing) is one
  // interval after `Start` whatever the task's start-up and first listing take.
  ticker_ = std::make_unique<base::Ticker>(interval_, clock_);
  thread_ = base::NamedThread("watcher", [this] { Run(); });
  log::Debug("%s watcher started", name_);
}

void Watcher::Stop(stopper::Done done) {
  int32_t expected = 1;
  if (!is_running_.compare_exchange_strong(expected, 0)) {
    done.Signal();
    return;
  }
  {
    std::lock_guard lock(thread_mu_);
    stopped_.store(true);
    cancel_();
    if (thread_.joinable()) thread_.join();
    if (ticker_ != nullptr) ticker_->Stop();
  }
  log::Debug("%s watcher stopped", name_);
  done.Signal();
}

std::vector<std::string> Watcher::KnownIDsForTest() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(items_.size());
  for (const auto& [id, known] : items_) out.push_back(id);
  std::sort(out.begin(), out.end());
  return out;
}

void Watcher::Run() {
  // The first listing runs at once, not one interval later: a tailer made later would skip the
  // lines written meanwhile.
  if (!ctx_->Done()) Refresh();
  while (!ctx_->Done()) {
    base::Select sel;
    std::optional<base::SysTime> tick;
    const int kTick = sel.Recv(ticker_->C(), &tick);
    sel.Done(ctx_);
    if (sel.Wait() != kTick || ctx_->Done()) break;
    Refresh();
  }
  log::Debug("%s stopping", name_);
  LeaveTable();
  log::Debug("%s stopped", name_);
}

void Watcher::LeaveTable() {
  if (auto table = table_.lock()) table->Leave(*this);
}

void Watcher::Refresh() {
  // Read before listing: the listing's moment, however long the listing takes.
  const base::SteadyTime now = clock_.SteadyNow();
  auto listed = strategy_->List(ctx_);
  if (!listed) {
    log::Error("%v", listed.error().message());
    return;
  }
  // What the first listing finds was there before the instance: its files are read on from their
  // end (or a kept position). Whatever a later listing adds is new, and read from its start.
  const bool is_new = listed_once_;
  listed_once_ = true;
  std::unordered_set<std::string> ids;
  ids.reserve(listed->size());
  // The new items are added a batch at a time: their "Add"s go out together.
  std::vector<std::pair<const WatchItemPtr*, const std::string*>> fresh_items;
  for (const WatchItemPtr& item : *listed) {
    auto [it, fresh] = ids.insert(item->ID());
    // Only this task changes `items_`, so reading it without the lock is safe here.
    if (fresh && !items_.contains(*it)) fresh_items.emplace_back(&item, &*it);
    if (fresh_items.size() == kItemBatch) {
      AddItems(fresh_items, is_new);
      fresh_items.clear();
      if (ctx_->Done()) return;
    }
  }
  if (!fresh_items.empty()) AddItems(fresh_items, is_new);
  if (ctx_->Done()) return;
  // The absence of an item is timed from the listing that first missed it; one that is listed
  // again is kept as it is, since its tailer followed whatever happened to its file meanwhile.
  std::vector<std::string> gone;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, known] : items_) {
      if (ids.contains(id)) {
        if (known.missing_since) log::Debug("%s: %s is listed again", name_, id);
        known.missing_since.reset();
        continue;
      }
      if (!known.missing_since) {
        known.missing_since = now;
        log::Debug("%s: %s is not listed, removed if still missing after %v", name_, id,
                   missing_grace_);
      }
      if (now - *known.missing_since >= missing_grace_) gone.push_back(id);
    }
  }
  for (size_t from = 0; from < gone.size(); from += kItemBatch) {
    RemoveItems(std::span(gone).subspan(from, std::min(kItemBatch, gone.size() - from)));
    if (ctx_->Done()) return;
  }
}

records::SourceDef Watcher::DefOf(const WatchItem& item, bool read_from_start) const {
  records::SourceDef def = source_def_;
  strategy_->PopulateSrcDef(def, item);
  def.ReadFromStart = read_from_start;
  return def;
}

void Watcher::AddItems(const std::vector<std::pair<const WatchItemPtr*, const std::string*>>& fresh,
                       bool is_new) {
  std::vector<records::SourceDef> defs;
  std::vector<std::map<std::string, std::string>> tags;
  defs.reserve(fresh.size());
  tags.reserve(fresh.size());
  for (const auto& [item, id] : fresh) {
    defs.push_back(DefOf(**item, is_new));
    tags.push_back(strategy_->GetCustomAttributes(**item));
  }

  std::lock_guard lock(mu_);
  if (attr_prov_ != nullptr) {
    for (size_t i = 0; i < defs.size(); ++i) {
      attr_prov_->RegisterCustomTags(defs[i].Name(), std::move(tags[i]));
    }
  }
  // Stopping: an item whose "Add"s did not all go out is not recorded, so nothing claims it was
  // handed over.
  const size_t sent = SendItemsLocked("Add", std::move(defs), output_and_rules_);
  for (size_t i = 0; i < sent; ++i) {
    items_.emplace(*fresh[i].second, Known{*fresh[i].first, is_new});
  }
}

void Watcher::RemoveItems(std::span<const std::string> ids) {
  std::lock_guard lock(mu_);
  std::vector<decltype(items_)::iterator> removed;
  std::vector<records::SourceDef> defs;
  removed.reserve(ids.size());
  defs.reserve(ids.size());
  for (const std::string& id : ids) {
    auto it = items_.find(id);
    if (it == items_.end()) continue;
    removed.push_back(it);
    defs.push_back(DefOf(*it->second.item, it->second.read_from_start));
  }
  // Stopping: the items after the one whose "Remove"s were cut short stay known.
  const size_t sent = SendItemsLocked("Remove", std::move(defs), output_and_rules_);
  for (size_t i = 0; i < std::min(sent + 1, removed.size()); ++i) items_.erase(removed[i]);
}

size_t Watcher::SendItemsLocked(const char* operation, std::vector<records::SourceDef>&& defs,
                                std::span<const OutputAndRule> to_rules) {
  const size_t rules = to_rules.size();
  if (rules == 0) return defs.size();
  // The operations in order (item by item, each in rule order), those in a row that go to the
  // same channel sent together.
  std::vector<records::PipelineOp> ops;
  ops.reserve(std::min(defs.size() * rules, kSendBatch));
  const base::Chan<records::PipelineOp>* to = nullptr;
  size_t taken = 0;  // operations handed over
  const auto flush = [&] {
    const size_t n = ops.size();
    const size_t sent = to->SendMany(ctx_, ops);
    taken += sent;
    return sent == n;
  };
  for (records::SourceDef& def : defs) {
    for (const OutputAndRule& r : to_rules) {
      if (to != nullptr && (!(*to == r.output) || ops.size() == kSendBatch) && !flush()) {
        return taken / rules;
      }
      to = &r.output;
      // The last rule's operation takes the definition itself.
      ops.push_back(&r == &to_rules.back() ? OpOf(r, operation, std::move(def))
                                           : OpOf(r, operation, def));
    }
  }
  if (!ops.empty()) (void)flush();
  return taken / rules;
}

records::PipelineOp Watcher::OpOf(const OutputAndRule& r, const char* operation,
                                  records::SourceDef def) {
  records::PipelineOp op;
  op.Operation = operation;
  op.Workflow = r.wf_name;
  op.Source = std::move(def);
  op.Rule = r.rule_def;
  op.Filter = r.filter_def;
  return op;
}

}  // namespace mv::discover::watcher
