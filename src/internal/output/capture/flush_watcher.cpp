/*
 * Keeps an index from rule and logical source to the pipelines that can be flushed, and turns each
 * alert it takes from a queue into capture alerts for the stores of the matching pipelines. Events
 * arrive in ProcessEvent on the emitter's thread: pipeline events change the index there, while
 * alerts are only queued. The Run loop takes them from the queue, copies the targets under the
 * lock, releases it and then hands the captures over, since a hand-over may block. In the tag
 * modes a second loop polls the backend and feeds other hosts' alerts into the same queue, so both
 * kinds take one path. Start creates a single context for both loops, and Stop cancels it before
 * joining them.
 */
#include "internal/output/capture/flush_watcher.h"

#include <set>
#include <type_traits>

#include "base/sprintf.h"
#include "base/type_list.h"
#include "internal/store/store.h"
#include "pkg/health/health.h"
#include "pkg/host/host.h"
#include "pkg/log/log.h"

namespace mv::capture {
namespace {

// Cuts a metric name at its first dot: "error_rule.count" gives "error_rule", and a name without a
// dot is kept whole. The result has to be spelled like the rule names KeysOf files, or the exact
// lookup misses.
std::string ShortRule(std::string_view name) {
  const size_t dot = name.find('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

// Builds from an alert the same kind of key KeysOf builds from a definition. Both take the logical
// name from ToHierarchyString, so a change to one side has to be made to the other as well.
RuleAndSource KeyOfRecord(const records::AlertRecord& r) {
  return {ShortRule(r.MetricName), r.SourceType,
          r.Tags().ToHierarchyString(r.SourceType, r.SourceName)};
}

std::string RecordText(const records::AlertRecord& r) {
  return base::Sprintf(
      "core.AlertRecord{MVAC:%q, MetricName:%q, StatType:%q, SourceType:%q, SourceName:%q, "
      "Title:%q, Timestamp:%d, Host:%q, Tag:%q}",
      r.MVAC, r.MetricName, r.StatType, r.SourceType, r.SourceName, r.Title, r.Timestamp, r.Host,
      r.Tag);
}

}  // namespace

std::unique_ptr<CaptureFlushWatcher> NewCaptureFlushWatcher(
    types::EventManager* events, std::shared_ptr<attributes::Provider> attr_prov,
    CaptureWatcherOptions options) {
  // The constructor is private and this function is a friend, so std::make_unique could not be
  // used here.
  std::unique_ptr<CaptureFlushWatcher> w(new CaptureFlushWatcher());
  w->events_ = events;
  w->attr_prov_ = std::move(attr_prov);
  w->clock_ = options.clock != nullptr ? options.clock : &base::RealClock();
  w->mode_ = options.mode.value_or(records::CaptureFlushMode{});
  // An option that is set but empty ends up here too, so mode_ is not empty once this line has
  // run.
  if (w->mode_.empty()) w->mode_ = std::string(records::kDefaultCaptureFlushMode);
  // Read only by the sibling poll, which Start launches in the tag modes alone.
  w->admin_ = std::move(options.admin);
  w->health_registry_ = options.health != nullptr ? options.health : &health::DefaultRegistry();
  w->host_ = host::HostName();
  // The first sibling poll asks for alerts from two seconds before the watcher was built, not from
  // the beginning of time.
  w->last_sibling_alert_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  (w->clock_->Now() - std::chrono::seconds(2)).time_since_epoch())
                                  .count();
  // Subscribing comes last because ProcessEvent can be called as soon as a subscription stands,
  // and it reads fields set above. A refused subscription does not fail the construction. With no
  // event manager the watcher gets alerts from the sibling poll only, and its index stays empty.
  if (events != nullptr) {
    for (auto ev : {records::kEventAlertTriggered, records::kEventPipelineDefAdded,
                    records::kEventPipelineDefRemoved}) {
      if (auto st = events->Subscribe(std::string(ev), w.get()); !st) {
        log::Warn(
            "Capture watcher could not subscribe to %q event. Contextual log flushing might be "
            "broken",
            std::string(ev));
      }
    }
  }
  return w;
}

// Stops the loops first, then unsubscribes. An event that comes in between still finds the queue
// and the index alive, as members are destroyed only after this body.
CaptureFlushWatcher::~CaptureFlushWatcher() {
  (void)Stop();
  if (events_ != nullptr) {
    for (auto ev : {records::kEventAlertTriggered, records::kEventPipelineDefAdded,
                    records::kEventPipelineDefRemoved}) {
      events_->Unsubscribe(std::string(ev), this);
    }
  }
}

bool CaptureFlushWatcher::TagMode() const {
  return mode_ == records::kCaptureFlushTagPerSource || mode_ == records::kCaptureFlushTagAll;
}

// A second Start while running changes nothing and reports success. Alerts can be queued before
// Start; they wait for the loop, up to the queue's size.
base::Status CaptureFlushWatcher::Start() {
  if (!running_.TurnOn()) return base::Ok();
  // The health function captures this and reads the two counters without the lock, which is why
  // they are atomic. The registration must be dropped before the watcher goes; Stop does that.
  health_ = health_registry_->Hold(Name(), [this] {
    auto h = std::make_shared<health::Health>();
    h->Status = std::string(health::kStatusOK);
    h->Metrics["running"] = running_.On();
    h->Metrics["component"] = std::string("capture_flush_watcher");
    h->Metrics["mode"] = mode_;
    h->Metrics["lastSiblingAlertNanosec"] = static_cast<double>(last_sibling_alert_ns_.load());
    h->Metrics["siblingAlertCount"] = static_cast<double>(sibling_alert_count_.load());
    return h;
  });
  auto [ctx, cancel] = base::WithCancel(base::Background(*clock_));
  cancel_ = cancel;
  loop_ = base::NamedThread("capture-watcher", [this, ctx] { Run(ctx); });
  // The local modes react only to this host's own events, so they need no polling thread.
  if (TagMode()) {
    poll_ = base::NamedThread("capture-siblings", [this, ctx] { CheckBackendAlerts(ctx); });
  }
  log::Debug("%s started with mode %s", Name(), mode_);
  return base::Ok();
}

// Does nothing unless the watcher is running, so the destructor may call it after an explicit Stop
// or without any Start. The cancellation has to precede the joins: both loops otherwise wait on
// the queue, the clock or a store.
base::Status CaptureFlushWatcher::Stop() {
  if (!running_.TurnOff()) return base::Ok();
  // One cancellation ends both loops and every hand-over they wait in.
  cancel_();
  if (poll_.joinable()) poll_.join();
  if (loop_.joinable()) loop_.join();
  health_.Reset();
  log::Debug("%s stopped", Name());
  return base::Ok();
}

void CaptureFlushWatcher::RegisterWorkflow(std::shared_ptr<ptypes::WorkflowContext> wc) {
  if (wc == nullptr) return;
  std::lock_guard lock(mu_);
  // std::move is only a cast, so the name is still readable here; the pointer is emptied by the
  // assignment itself. A later context with the same name replaces the earlier one.
  workflows_[wc->Name] = std::move(wc);
}

std::vector<std::string> FiledRuleNames(const records::RuleDef& rules) {
  // Every kind in the rule set's order, but the cluster rule, which is filed under no key.
  std::vector<std::string> names;
  // The lambda runs once for each type in RuleDefKinds, and the cluster rule is excluded at
  // compile time. A kind added to that list is therefore filed without a change here.
  base::ForEachType<records::RuleDefKinds>([&]<typename K>(std::type_identity<K>) {
    if constexpr (!std::is_same_v<K, records::ClusterRule>) {
      records::ForEachRule<K>(rules, [&](const K& x) { names.push_back(x.Name); });
    }
  });
  return names;
}

// Takes one key per rule name, all sharing the source type and logical name. For example, a regex
// rule "Error Rule" on a K8s source gives the rule name "error_rule" and a logical name such as
// "K8s,ns,Deployment,web,app". Pods of one deployment thus share a key. The tags are looked up at
// the time of the call, so the tags known at removal must lead to the same logical name as those
// at the add.
std::vector<RuleAndSource> CaptureFlushWatcher::KeysOf(const records::PipelineDef& def) const {
  const std::vector<std::string> rules = FiledRuleNames(def.Rule);
  if (rules.empty()) return {};
  const std::string src_id = def.Source.Name();
  attributes::TagsPtr tags = attr_prov_ != nullptr ? attr_prov_->GetCustomTags(src_id) : nullptr;
  const records::CustomSourceTags cst = records::MapToSourceTags(def.Source.Type, tags.get());
  const std::string logical = cst.ToHierarchyString(def.Source.Type, def.Source.ShortName());
  std::vector<RuleAndSource> keys;
  for (const auto& name : rules) {
    keys.push_back({metrics::ToMetricFriendlyName(name), def.Source.Type, logical});
  }
  return keys;
}

size_t CaptureFlushWatcher::IndexedCount(const RuleAndSource& key) const {
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  return it == index_.end() ? 0 : it->second.size();
}

size_t CaptureFlushWatcher::IndexSize() const {
  std::lock_guard lock(mu_);
  return index_.size();
}

void CaptureFlushWatcher::ProcessEvent(const types::EventData& event) {
  log::Trace("%s got an event of type %s", Name(), event.Type);
  if (event.Type == records::kEventAlertTriggered) {
    const auto* rec = std::any_cast<records::AlertRecord>(&event.Payload);
    if (rec == nullptr) {
      log::Error("%s got an alert-triggered event with invalid payload type %s", Name(),
                 std::string(event.Payload.type().name()));
      return;
    }
    // Copies the record, as the payload belongs to the event. TrySend returns at once when there
    // is no room, so the emitter is not held up.
    if (!alerts_q_.TrySend(*rec)) {
      log::Warn("%s dropped the alert with capture id %s: its queue of %d alerts is full", Name(),
                rec->MVAC, kCaptureAlertQueueSize);
    }
    return;
  }
  const bool added = event.Type == records::kEventPipelineDefAdded;
  const bool removed = event.Type == records::kEventPipelineDefRemoved;
  if (!added && !removed) return;
  // The pointer form of any_cast gives null on a type mismatch instead of throwing, which lets the
  // code try the second accepted payload, a PipelineOp that carries the definition.
  const records::PipelineDef* def = std::any_cast<records::PipelineDef>(&event.Payload);
  if (def == nullptr) {
    if (const auto* op = std::any_cast<records::PipelineOp>(&event.Payload)) def = &op->Def();
  }
  if (def == nullptr) {
    log::Error("%s got a %s event with invalid payload type %s", Name(), event.Type,
               std::string(event.Payload.type().name()));
    return;
  }
  // The keys are worked out before the lock is taken, so the attribute provider is not called
  // while mu_ is held.
  const auto keys = KeysOf(*def);
  if (keys.empty()) return;
  Target target{def->Workflow, def->Source.Name(), def->Source.Type, def->Source.ShortName()};
  std::lock_guard lock(mu_);
  for (const auto& key : keys) {
    // For a removal of an unknown key this creates an empty list, which the empty check below
    // erases again. The index so holds only keys with at least one target, and IndexSize counts
    // just those.
    auto& list = index_[key];
    if (added) {
      // The same definition of the same workflow again replaces the earlier entry, so that a
      // repeated add does not double the captures.
      bool known = false;
      for (auto& t : list) {
        if (t.workflow == target.workflow && t.source_id == target.source_id) {
          t = target;
          known = true;
        }
      }
      if (!known) list.push_back(target);
    } else {
      // Only this workflow's entry goes: another workflow's definition of the same source and
      // rule stays under the key.
      std::erase_if(list, [&](const Target& t) {
        return t.source_id == target.source_id && t.workflow == target.workflow;
      });
      if (list.empty()) index_.erase(key);
    }
  }
}

// Handles one alert at a time, so captures go out in queue order and a store that blocks delays
// the alerts behind it. Recv yields nothing once the context is cancelled, which ends the loop.
void CaptureFlushWatcher::Run(const base::ContextPtr& ctx) {
  for (;;) {
    auto rec = alerts_q_.Recv(ctx);
    if (!rec) break;
    if (log::TraceOn()) {
      log::Trace("%s is going to trigger flush because it got alert: %s", Name(), RecordText(*rec));
    }
    if (mode_ == records::kCaptureFlushLocalPerSource ||
        mode_ == records::kCaptureFlushTagPerSource) {
      FlushPerSource(*rec, ctx);
    } else {
      // Every mode other than the two per-source ones lands here, an unknown mode string included.
      FlushAll(*rec, ctx);
    }
  }
  log::Trace("%s stopped run()", Name());
}

// Mixes two origins: the rule name, statistic type and capture id come from the alert, the source
// from the local target. A sibling's alert therefore flushes this host's source, not the one named
// in the record. The metric carries no value, and VisibleName keeps the full name, such as
// "error_rule.count".
metrics::Alert CaptureFlushWatcher::CaptureAlert(const records::AlertRecord& rec,
                                                 const Target& target) const {
  auto m = std::make_shared<metrics::Metric>();
  m->Source = target.source_id;
  m->Name = ShortRule(rec.MetricName);
  m->Type = rec.StatType;
  m->SourceType = target.source_type;
  m->SourceName = target.short_name;
  m->VisibleName = rec.MetricName;
  metrics::Alert a;
  a.Metrics.push_back(metrics::TriggeredMetric{
      m, std::nullopt,
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch())
          .count()});
  a.SkipNotify = true;
  a.SkipContextLogFlush = false;
  a.MVAC = rec.MVAC;
  return a;
}

// Returns a shared pointer so that the store outlives the lock and the coming hand-over, even if
// the workflow is registered anew meanwhile. Null means the workflow is unknown or has no store.
std::shared_ptr<ptypes::MetricProvider> CaptureFlushWatcher::StoreOf(const std::string& workflow) {
  std::lock_guard lock(mu_);
  auto it = workflows_.find(workflow);
  if (it == workflows_.end() || it->second == nullptr) return nullptr;
  return it->second->Store;
}

void CaptureFlushWatcher::HandOver(ptypes::MetricProvider& store, const metrics::Alert& alert,
                                   const base::ContextPtr& ctx) {
  // The workflow's store hands alerts to its reporter, or waits on an unbuffered channel while
  // none takes them; waiting with the watcher's context lets Stop end a hand-over to a workflow
  // whose reporter has already stopped.
  if (auto* p = dynamic_cast<store::Provider*>(&store)) {
    (void)p->HandOverAlert(ctx, alert);
    return;
  }
  store.EnqueueAlert(alert);
}

void CaptureFlushWatcher::FlushPerSource(const records::AlertRecord& rec,
                                         const base::ContextPtr& ctx) {
  const RuleAndSource key = KeyOfRecord(rec);
  std::vector<Target> defs;
  {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    // Without an exact key, accepts a filed rule whose name begins the alert's rule name, with
    // equal source type and logical name: "error_rule_v2" finds "error_rule". The map is sorted by
    // rule name first, so among several fitting prefixes the shortest wins.
    if (it == index_.end()) {
      for (auto i = index_.begin(); i != index_.end(); ++i) {
        if (i->first.srcType == key.srcType && i->first.logicalSrcName == key.logicalSrcName &&
            key.ruleName.starts_with(i->first.ruleName)) {
          log::Trace(
              "%s found pipeDefs with prefix search. alert's metric prefix: %q matched with "
              "pipedefs for rule: %q",
              Name(), key.ruleName, i->first.ruleName);
          it = i;
          break;
        }
      }
    }
    if (it == index_.end()) {
      log::Trace(
          "%s didn't find pipedefs of ruleAndSource: %v so cannot locate corresponding alerter",
          Name(), key.String());
      return;
    }
    for (const auto& d : it->second) {
      // The key names a logical source that several pods may share; the local mode narrows it to
      // the one whose short name the alert carries.
      if (mode_ == records::kCaptureFlushLocalPerSource && d.short_name != rec.SourceName) {
        continue;
      }
      defs.push_back(d);
    }
  }
  for (const auto& d : defs) {
    if (ctx->Done()) return;
    auto store = StoreOf(d.workflow);
    if (store == nullptr) {
      log::Trace(
          "%s didn't find a registered workflow with name: %s so cannot locate corresponding "
          "alerter",
          Name(), d.workflow);
      continue;
    }
    const metrics::Alert a = CaptureAlert(rec, d);
    log::Trace("%s is enqueueing new alert with capture id %s, source: %s", Name(), a.MVAC,
               d.source_id);
    HandOver(*store, a, ctx);
  }
}

void CaptureFlushWatcher::FlushAll(const records::AlertRecord& rec, const base::ContextPtr& ctx) {
  std::vector<Target> defs;
  {
    std::lock_guard lock(mu_);
    // A source with three rules is listed under three keys, and one source may belong to several
    // workflows, so defs can hold it repeatedly. The map below reduces that to one capture per
    // source.
    for (const auto& [k, list] : index_) defs.insert(defs.end(), list.begin(), list.end());
  }
  std::map<std::string, std::string> done;  // source id -> workflow that got the capture
  for (const auto& d : defs) {
    if (ctx->Done()) return;
    const std::string& src = d.source_id;
    if (auto it = done.find(src); it != done.end()) {
      log::Trace(
          "%s is skipping enqueing an alert for srcName in workflow %s because it was already "
          "enqueued in workflow %s. Alert: %s",
          Name(), d.workflow, it->second, RecordText(rec));
      continue;
    }
    auto store = StoreOf(d.workflow);
    // The source is not marked as done here, so a later target of the same source in a registered
    // workflow can still get the capture.
    if (store == nullptr) continue;
    const metrics::Alert a = CaptureAlert(rec, d);
    log::Trace("%s is enqueueing new alert with capture id %s, source: %s", Name(), a.MVAC, src);
    HandOver(*store, a, ctx);
    done.emplace(src, d.workflow);
  }
}

void CaptureFlushWatcher::CheckBackendAlerts(const base::ContextPtr& ctx) {
  while (base::Sleep(ctx, kSiblingPollInterval)) PollOnce(ctx);
  log::Trace("%s stopped checkBackendAlerts()", Name());
}

void CaptureFlushWatcher::PollOnce(const base::ContextPtr& ctx) {
  const base::SysTime now = clock_->Now();
  const base::SysTime from{std::chrono::duration_cast<base::SysTime::duration>(
      std::chrono::nanoseconds(last_sibling_alert_ns_.load()))};
  auto alerts = admin_->GetAlertsByTag(ctx, from, now);
  if (!alerts) {
    log::Warn(
        "%s failed to get alerts. Log flushing for same tag alerts might be delayed until this "
        "issue is resolved. err: %v",
        Name(), alerts.error());
    // The start of the window stays where it was, so the next successful poll covers this period
    // too.
    return;
  }
  std::vector<records::AlertRecord> siblings;
  for (auto& a : *alerts) {
    // This host's own alerts already came through the event bus; queueing them again would flush
    // twice. Moving records out leaves the size of alerts unchanged, which the trace below relies
    // on.
    if (a.Host != host_) siblings.push_back(std::move(a));
  }
  if (siblings.empty()) {
    // While no sibling alerts, the window's start stays put and the window grows with each poll.
    // It is cut to one hour: after three quiet hours the start moves from three hours back to one.
    const int64_t hour_ago = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 (now - std::chrono::hours(1)).time_since_epoch())
                                 .count();
    if (last_sibling_alert_ns_.load() < hour_ago) last_sibling_alert_ns_ = hour_ago;
    return;
  }
  int64_t newest = 0;
  for (const auto& a : siblings) newest = std::max(newest, a.Timestamp);
  // Turns the newest timestamp from milliseconds to nanoseconds and adds one millisecond, so that
  // the next window begins after that alert: 1700000000000 becomes 1700000000001000000.
  last_sibling_alert_ns_ = newest * 1000000 + 1000000;
  log::Trace(
      "%s got %d alerts from backend for the same tag. %d of them were from siblings (rest "
      "is from this host)",
      Name(), alerts->size(), siblings.size());
  for (auto& a : siblings) {
    ++sibling_alert_count_;
    // Unlike ProcessEvent, this thread may wait for room in the queue. A failed Send means the
    // watcher is stopping.
    if (!alerts_q_.Send(ctx, std::move(a))) return;
  }
}

}  // namespace mv::capture
