#include "internal/store/store.h"

#include <array>
#include <iterator>
#include <span>
#include <string_view>
#include <utility>

#include "pkg/exp/prom_text.h"
#include "pkg/log/log.h"

namespace mv::store {

namespace {

int64_t UnixNanos(base::SysTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

int64_t UnixMillis(base::SysTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A label that a view sets over the custom tags of a sample's source; without a value the key is
// removed.
struct FixedLabel {
  std::string_view key;
  const std::string* value;
};

// Calls `fn(key, value)` for each label of a sample, in ascending key order: the custom tags, with
// the fixed labels (in ascending key order) set over them.
template <typename Fn>
void ForEachLabel(const records::TagMap& custom, std::span<const FixedLabel> fixed, Fn&& fn) {
  auto it = custom.begin();
  for (const FixedLabel& f : fixed) {
    for (; it != custom.end() && std::string_view(it->first) < f.key; ++it) {
      fn(it->first, it->second);
    }
    if (it != custom.end() && it->first == f.key) ++it;
    if (f.value != nullptr) fn(f.key, *f.value);
  }
  for (; it != custom.end(); ++it) fn(it->first, it->second);
}

// What a stat's sample sets over its source's tags; a pod's source has no "source" label.
std::array<FixedLabel, 6> StatLabels(const records::SourceIDParts& src,
                                     const std::string& workflow) {
  return {{{"host", &src.Host},
           {"metricType", &src.Kind},
           {"source", src.Type != records::kSourceK8s ? &src.Detail : nullptr},
           {"sourceType", &src.Type},
           {"tag", &src.Tag},
           {"workflow", &workflow}}};
}

// What a cluster's sample sets over its source's tags.
std::array<FixedLabel, 7> ClusterLabels(const records::SourceDef& src, const std::string& pattern,
                                        const std::string& short_name,
                                        const std::string& workflow) {
  static const std::string kCluster = "cluster";
  return {{{"host", &src.Host},
           {"metricType", &kCluster},
           {"pattern", &pattern},
           {"source", src.Type != records::kSourceK8s ? &short_name : nullptr},
           {"sourceType", &src.Type},
           {"tag", &src.Tag},
           {"workflow", &workflow}}};
}

// Fills a sample's label map, in key order.
auto LabelsInto(std::map<std::string, std::string>& labels) {
  return [&labels](std::string_view key, std::string_view value) {
    labels.emplace_hint(labels.end(), key, value);
  };
}

}  // namespace

Option WithName(std::string name) {
  return [name = std::move(name)](Provider& p) { p.name_ = name; };
}

Option WithClock(base::Clock& clock) {
  return [&clock](Provider& p) { p.clock_ = &clock; };
}

Option WithTimerService(base::TimerService& timers) {
  return [&timers](Provider& p) { p.timers_ = &timers; };
}

Option WithEndpoint(exp::Endpoint& endpoint) {
  return [&endpoint](Provider& p) { p.endpoint_ = &endpoint; };
}

Option WithServices(const runtime::Services& services) {
  return [&services](Provider& p) {
    p.endpoint_ = &services.endpoint();
    p.names_ = &services.stores();
  };
}

Provider::Provider(std::shared_ptr<attributes::Provider> attrs,
                   std::shared_ptr<ClusterProvider> clusters)
    : attr_provider_(std::move(attrs)), cluster_provider_(std::move(clusters)) {}

Provider::~Provider() { (void)Stop(); }

std::shared_ptr<Provider> New(std::shared_ptr<attributes::Provider> attr_provider,
                              std::shared_ptr<ClusterProvider> cluster_provider,
                              std::vector<Option> options) {
  if (cluster_provider == nullptr) {
    cluster_provider = std::make_shared<ClusterProvider>(core::SentimentWords{});
  }
  std::shared_ptr<Provider> p(new Provider(std::move(attr_provider), std::move(cluster_provider)));
  for (const auto& opt : options) opt(*p);
  if (p->clock_ == nullptr) p->clock_ = &base::RealClock();
  if (p->timers_ == nullptr) p->timers_ = &base::TimerService::Default();
  if (p->endpoint_ == nullptr) p->endpoint_ = &exp::DefaultEndpoint();
  if (p->names_ == nullptr) p->names_ = &runtime::ProcessServices()->stores();

  if (!p->names_->File(p->name_, p.get())) {
    log::Fatal("duplicate store provider registration with name %s", p->name_);
  }
  p->registered_ = true;
  if (p->endpoint_->Enabled()) {
    Provider* raw = p.get();
    p->endpoint_->PublishPromText(p->name_, [raw](exp::PromText& w) { raw->WriteMetricsView(w); });
    p->endpoint_->PublishPromText(p->name_ + "_clusters",
                                  [raw](exp::PromText& w) { raw->WriteClustersView(w); });
    p->published_ = true;
    p->expiry_ = p->timers_->SchedulePeriodic(kPromTTLTick, [raw] { raw->ExpireViewValues(); });
  }
  return p;
}

void Provider::Enqueue(const std::string& name, double value) {
  if (name.find('|') == std::string::npos) return;
  const base::SysTime now = clock_->Now();
  std::lock_guard lock(temp_metrics_mu_);
  temp_metrics_.insert_or_assign(name, StampedValue{value, now});
}

std::shared_ptr<const records::SourceIDParts> Provider::ViewSourceOf(std::string_view piped_name,
                                                                     SourceOfId& last) {
  const std::optional<std::string_view> id = SourceIDOf(piped_name);
  if (!id.has_value()) return nullptr;
  if (!last.known || last.id != *id) {
    last.known = true;
    last.id = *id;
    last.parts = nullptr;
    {
      std::lock_guard lock(metric_sources_mu_);
      if (auto it = metric_sources_.find(*id); it != metric_sources_.end()) last.parts = it->second;
    }
    if (last.parts == nullptr) {
      if (std::optional<records::SourceIDParts> parts = SplitSourceID(*id); parts.has_value()) {
        last.parts = std::make_shared<const records::SourceIDParts>(std::move(*parts));
      }
    }
  }
  return last.parts;
}

void Provider::RegisterMetricSource(const records::SourceDef& source) {
  auto parts = std::make_shared<const records::SourceIDParts>(records::GroupIDParts(source));
  std::string id = parts->Joined();
  std::lock_guard lock(metric_sources_mu_);
  metric_sources_.insert_or_assign(std::move(id), std::move(parts));
  metric_sources_version_.fetch_add(1, std::memory_order_release);
}

void Provider::UnRegisterMetricSource(const std::string& group_id) {
  std::lock_guard lock(metric_sources_mu_);
  metric_sources_.erase(group_id);
  metric_sources_version_.fetch_add(1, std::memory_order_release);
}

void Provider::EnqueueAll(const ptypes::StatValues& values) {
  if (values.empty()) return;
  const base::SysTime now = clock_->Now();
  // Read before any source is looked up: what is found from here on is at least as new as this
  // version, so a view entry checked now may skip the lookup for as long as the version stays.
  const uint64_t version = metric_sources_version_.load(std::memory_order_acquire);
  std::lock_guard temp_lock(temp_metrics_mu_);
  std::lock_guard prom_lock(prom_metrics_mu_);
  const uint64_t queue_now = drains_ + 1;
  // The names come in their order, which is that of both tables: after the first, each is looked
  // for next to the one before rather than from the top.
  std::optional<QueueTable::iterator> temp_at;
  std::optional<ViewTable::iterator> prom_at;
  auto queue = [&](const std::string& name, const StampedValue& stamped) {
    const QueueTable::iterator at = temp_at
                                        ? temp_metrics_.insert_or_assign(*temp_at, name, stamped)
                                        : temp_metrics_.insert_or_assign(name, stamped).first;
    temp_at = std::next(at);
    return at;
  };
  // A report's names mostly share one source id: its parts are looked up once for the run.
  SourceOfId last;
  for (const auto& [name, value] : values) {
    if (name.find('|') == std::string::npos) continue;
    const StampedValue stamped{value, now};
    auto known = prom_index_.find(name);
    ViewTable::iterator it;
    if (known != prom_index_.end() && known->second->second.checked_at == version) {
      // Shown already, with the parts its id has now.
      it = known->second;
      ViewValue& view = it->second;
      if (view.queued_in == queue_now) {
        view.queued->second = stamped;
        temp_at = std::next(view.queued);
      } else {
        view.queued = queue(name, stamped);
        view.queued_in = queue_now;
      }
    } else {
      const QueueTable::iterator queued = queue(name, stamped);
      const std::shared_ptr<const records::SourceIDParts> source = ViewSourceOf(name, last);
      // A name of another shape has no place in the view.
      if (source == nullptr) continue;
      bool placed = false;
      if (known != prom_index_.end() &&
          (known->second->first.Source == source || *known->second->first.Source == *source)) {
        it = known->second;
      } else {
        const size_t before = prom_metrics_.size();
        MetricKey key = KeyOf(source, name, SourceIDOf(name)->size());
        it = prom_at ? prom_metrics_.try_emplace(*prom_at, std::move(key), ViewValue{stamped})
                     : prom_metrics_.try_emplace(std::move(key), ViewValue{stamped}).first;
        placed = prom_metrics_.size() != before;
        // The index names the entry by the entry's own text.
        if (known != prom_index_.end()) prom_index_.erase(known);
        prom_index_.emplace(it->first.Text, it);
      }
      it->second.checked_at = version;
      it->second.queued = queued;
      it->second.queued_in = queue_now;
      prom_at = std::next(it);
      if (placed) continue;
    }
    StampedValue& rec = it->second.Stamped;
    rec.Timestamp = now;
    // Totals add up between scrapes; every other stat replaces.
    rec.Value = it->first.Kind == StatKind::kTotal ? rec.Value + value : value;
  }
}

ptypes::StatValues Provider::Peek() {
  ptypes::StatValues out;
  std::lock_guard lock(temp_metrics_mu_);
  for (const auto& [name, rec] : temp_metrics_) out.emplace_hint(out.end(), name, rec.Value);
  return out;
}

attributes::AttrPtr Provider::AttributesOf(std::string_view piped_name) {
  if (attr_provider_ != nullptr) return attr_provider_->Get(piped_name);
  static const attributes::AttrPtr kEmpty =
      std::make_shared<const records::ObservationAttributes>();
  return kEmpty;
}

records::Observations Provider::DequeueAll() {
  QueueTable drained;
  {
    std::lock_guard lock(temp_metrics_mu_);
    drained.swap(temp_metrics_);
    ++drains_;
  }
  // Built outside the lock: writers are not held up while the attributes are looked up.
  records::Observations out;
  out.Groups.reserve(drained.size());
  for (const auto& [name, rec] : drained) {
    auto obs = std::make_shared<records::Observation>();
    obs->Timestamp = UnixNanos(rec.Timestamp);
    obs->FloatValue = rec.Value;
    auto group = std::make_shared<records::ObservationGroup>();
    group->Attributes = AttributesOf(name);
    group->Observations.push_back(std::move(obs));
    out.Groups.push_back(std::move(group));
  }
  return out;
}

void Provider::EnqueueAlert(const metrics::Alert& alert) {
  // A context that never ends: the hand-over waits for the receiver however long it takes.
  (void)HandOverAlert(base::Background(), alert);
}

bool Provider::HandOverAlert(const base::ContextPtr& ctx, const metrics::Alert& alert) {
  auto shared = std::make_shared<const metrics::Alert>(alert);
  {
    // Held across the call: raisers take their turns in order, and clearing the handler waits
    // for a call that is running.
    std::lock_guard lock(alert_mu_);
    if (alert_handler_) return alert_handler_(std::move(shared), true);
  }
  return alerts_ch_.Send(ctx, std::move(shared)).has_value();
}

bool Provider::TryEnqueueAlert(const metrics::Alert& alert) {
  auto shared = std::make_shared<const metrics::Alert>(alert);
  {
    std::lock_guard lock(alert_mu_);
    if (alert_handler_) return alert_handler_(std::move(shared), false);
  }
  return alerts_ch_.TrySend(std::move(shared));
}

void Provider::SetAlertHandler(std::function<void(AlertPtr)> handler) {
  if (!handler) {
    SetAlertHandler(AlertHandler{});
    return;
  }
  SetAlertHandler([handler = std::move(handler)](AlertPtr alert, bool) {
    handler(std::move(alert));
    return true;
  });
}

void Provider::SetAlertHandler(AlertHandler handler) {
  AlertHandler old;
  {
    std::lock_guard lock(alert_mu_);
    old = std::exchange(alert_handler_, std::move(handler));
  }
  // Whatever the old handler holds is let go outside the lock.
}

void Provider::RegisterContextSource(const std::string& group_id,
                                     std::shared_ptr<types::ContextProvider> provider) {
  log::Debug("AnomalyContextRecorder is being registered for source: %v", group_id);
  std::lock_guard lock(contexts_mu_);
  context_providers_.insert_or_assign(group_id, std::move(provider));
}

void Provider::UnRegisterContextSource(const std::string& group_id) {
  log::Debug("AnomalyContextRecorder is being unregistered for source: %v", group_id);
  std::lock_guard lock(contexts_mu_);
  context_providers_.erase(group_id);
}

std::vector<ilog::ConstLogPtr> Provider::ReadContext(const std::string& source) {
  std::shared_ptr<types::ContextProvider> provider;
  {
    std::lock_guard lock(contexts_mu_);
    auto it = context_providers_.find(source);
    if (it != context_providers_.end()) provider = it->second;
  }
  if (provider == nullptr) {
    log::Debug("Couldn't find context log provider for source: %s", source);
    return {};
  }
  return provider->Read();
}

std::vector<std::shared_ptr<types::Clusters>> Provider::Clusters() {
  return cluster_provider_->SnapshotCluster(false);
}

base::Status Provider::AddClusterSample(const records::SourceDef& source,
                                        const std::shared_ptr<types::ClusterData>& cluster,
                                        const ilog::LogPtr& log) {
  return cluster_provider_->AddClusterSample(source, cluster, log);
}

void Provider::RegisterClusterSource(const records::SourceDef& source,
                                     std::shared_ptr<const records::ClusterRule> rule) {
  cluster_provider_->RegisterClusterSource(source, std::move(rule));
}

void Provider::RegisterDropRateRecorder(const records::SourceDef& source,
                                        std::shared_ptr<ratelimit::DropRateRecorder> recorder) {
  cluster_provider_->RegisterDropRateRecorder(source, std::move(recorder));
}

base::Status Provider::RemoveCluster(const records::SourceDef& source, uint64_t cluster_id) {
  return cluster_provider_->RemoveCluster(source, cluster_id);
}

void Provider::UnregisterClusters(const records::SourceDef& source) {
  cluster_provider_->UnregisterClusters(source);
}

template <typename Fn>
void Provider::ForEachViewSample(Fn&& fn) {
  // What a sample needs of each entry, copied under the lock; the texts (piped and sample names)
  // go into one string.
  struct Sample {
    std::shared_ptr<const records::SourceIDParts> source;
    size_t at;  // of the piped name in `texts`; the sample name follows
    size_t piped_size;
    size_t name_size;
    double value;
    int64_t timestamp;
  };
  std::vector<Sample> samples;
  std::string texts;
  {
    std::lock_guard lock(prom_metrics_mu_);
    size_t size = 0;
    for (const auto& [key, rec] : prom_metrics_) {
      size += key.Text.size() + key.Metric.size() + 1 + key.Stat.size();
    }
    texts.reserve(size);
    samples.reserve(prom_metrics_.size());
    for (const auto& [key, rec] : prom_metrics_) {
      const size_t at = texts.size();
      texts += key.Text;
      texts += key.Metric;
      if (!key.Stat.empty()) {
        texts += '.';
        texts += key.Stat;
      }
      samples.push_back({key.Source, at, key.Text.size(), texts.size() - at - key.Text.size(),
                         rec.Stamped.Value, UnixMillis(rec.Stamped.Timestamp)});
    }
  }
  // The attributes are looked up outside the lock: writers are not held up meanwhile.
  const std::string_view all = texts;
  for (const Sample& s : samples) {
    fn(all.substr(s.at + s.piped_size, s.name_size), AttributesOf(all.substr(s.at, s.piped_size)),
       *s.source, s.value, s.timestamp);
  }
}

std::vector<exp::PromMetric> Provider::MetricsView() {
  std::vector<exp::PromMetric> out;
  ForEachViewSample([&](std::string_view name, const attributes::AttrPtr& attrs,
                        const records::SourceIDParts& source, double value, int64_t timestamp) {
    exp::PromMetric& m = out.emplace_back();
    ForEachLabel(attrs->CustomTags, StatLabels(source, name_), LabelsInto(m.Labels));
    m.Name = name;
    m.Value = value;
    m.Timestamp = timestamp;
  });
  return out;
}

void Provider::WriteMetricsView(exp::PromText& w) {
  // The stats of one source come one after the other, mostly with the same tags: their labels
  // are written once.
  const records::SourceIDParts* last_source = nullptr;
  attributes::AttrPtr last_attrs;
  ForEachViewSample([&](std::string_view name, const attributes::AttrPtr& attrs,
                        const records::SourceIDParts& source, double value, int64_t timestamp) {
    w.Begin(name);
    if (last_source != nullptr && (&source == last_source || source == *last_source) &&
        (attrs == last_attrs || attrs->CustomTags == last_attrs->CustomTags)) {
      w.RepeatLabels();
    } else {
      ForEachLabel(attrs->CustomTags, StatLabels(source, name_),
                   [&w](std::string_view key, std::string_view value) { w.Label(key, value); });
      last_source = &source;
      last_attrs = attrs;
    }
    w.End(value, timestamp);
  });
}

template <typename Fn>
void Provider::ForEachClusterSample(Fn&& fn) {
  // The snapshot holds the cluster lock only while it is taken; the cluster data read below is
  // fixed at creation (pattern, names) or atomic (the count).
  const auto snapshot = cluster_provider_->SnapshotCluster(true);
  std::string piped;
  for (const auto& record : snapshot) {
    const records::SourceDef& src = record->SourceDef;
    const std::string src_name = src.Name();
    const std::string short_name = src.ShortName();
    for (const auto& c : record->Items) {
      const types::ClusterData& data = *c->Data;
      // The piped name of the cluster's count: "<source id>|<name>.count".
      piped.assign(src_name);
      piped += '|';
      piped += data.FriendlyName;
      piped += ".count";
      fn(data.FriendlyName, AttributesOf(piped)->CustomTags,
         ClusterLabels(src, data.Pattern, short_name, name_),
         static_cast<double>(data.Count.load(std::memory_order_relaxed)));
    }
  }
}

std::vector<exp::PromMetric> Provider::ClustersView() {
  std::vector<exp::PromMetric> out;
  ForEachClusterSample(
      [&](const std::string& name, const records::TagMap& tags, const auto& labels, double value) {
        exp::PromMetric& m = out.emplace_back();
        ForEachLabel(tags, labels, LabelsInto(m.Labels));
        m.Name = name;
        m.Value = value;
        m.Timestamp = 0;
      });
  return out;
}

void Provider::WriteClustersView(exp::PromText& w) {
  ForEachClusterSample(
      [&w](const std::string& name, const records::TagMap& tags, const auto& labels, double value) {
        w.Begin(name);
        ForEachLabel(tags, labels,
                     [&w](std::string_view key, std::string_view value) { w.Label(key, value); });
        w.End(value, 0);
      });
}

void Provider::ExpireViewValues() {
  const base::SysTime now = clock_->Now();
  std::lock_guard lock(prom_metrics_mu_);
  for (auto it = prom_metrics_.begin(); it != prom_metrics_.end();) {
    if (it->second.Stamped.Timestamp + kPromTTL >= now) {
      ++it;
      continue;
    }
    if (auto known = prom_index_.find(it->first.Text);
        known != prom_index_.end() && known->second == it) {
      prom_index_.erase(known);
    }
    it = prom_metrics_.erase(it);
  }
}

base::Status Provider::Stop() {
  if (stopped_.exchange(true)) return base::Ok();
  if (expiry_.active() || published_) {
    expiry_.Cancel();
    log::Debug("Store provider cleanup %s stopped", name_);
  }
  endpoint_->UnPublishProm(name_);
  endpoint_->UnPublishProm(name_ + "_clusters");
  cluster_provider_->Stop();
  if (registered_) names_->Free(name_, this);
  return base::Ok();
}

}  // namespace mv::store
