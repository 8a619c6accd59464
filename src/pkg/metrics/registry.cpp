#include "pkg/metrics/registry.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/exp/json_text.h"
#include "pkg/log/log.h"

namespace mv::metrics {

struct Registries::Tables {
  // What a registry holds under a label: the stored metric, and the attributes its registration
  // put into the shared table, so that removing it takes out only what it put there.
  struct Entry {
    std::shared_ptr<StoredMetric> metric;
    AttrPtr attr;
  };
  struct Registry {
    std::unordered_map<std::string, Entry> metrics;
  };

  std::shared_mutex mu;
  std::unordered_map<RegistryName, Registry> registries;
  std::unordered_map<std::string, std::shared_ptr<const records::ObservationAttributes>> attrs;
  std::unordered_map<RegistryName, std::map<std::string, std::function<void()>>> batches;

  // The attribute entry of `label` leaves the table when it is the one `attr` put there.
  void DropAttr(const std::string& label, const AttrPtr& attr) {
    if (!attr) return;
    auto a = attrs.find(label);
    if (a != attrs.end() && a->second == attr) attrs.erase(a);
  }
};

Registries::Registries() : t_(std::make_unique<Tables>()) {
  t_->registries.emplace(kExpvarRegistry, Tables::Registry{});
}

Registries::~Registries() = default;

Registries& ProcessRegistries() {
  // Never destroyed: counters are registered and read by tasks that may outlive static
  // destruction order.
  static Registries* process = new Registries();
  return *process;
}

double RoundTo2(double v) { return std::round(v * 100) / 100; }

base::Status Registries::Register(const RegistryName& registry, const Metrics& values) {
  Tables& t = *t_;
  std::unique_lock lock(t.mu);
  auto reg = t.registries.find(registry);
  if (reg == t.registries.end()) {
    mv::log::Debug("failed to get registry %v, skipping metric registration", registry);
    return base::Fail("failed to get registry " + registry + ", skipping metric registration");
  }
  // A label the registry already holds is refused before anything shared is touched, so the
  // earlier owner keeps its metric and its attributes; the other values are still registered.
  base::MultiError errs;
  for (const auto& value : values) {
    if (!value) continue;
    const std::string label = value->Label();
    AttrPtr a = value->Attr();
    auto [it, inserted] =
        reg->second.metrics.try_emplace(label, Tables::Entry{value->InternalMetric(), a});
    if (!inserted) {
      std::string dup = "duplicate metric: " + label;
      mv::log::Debug(
          "failed to register metric label: %v to %v, skipping metric registration. err: %v", label,
          registry, dup);
      errs.Append(base::Error("failed to register metric label: " + label + " to " + registry +
                              ", skipping metric registration. err: " + dup));
      continue;
    }
    if (a) t.attrs[label] = a;
  }
  return errs.ErrorOrNil();
}

void Registries::Register(const std::vector<RegistryName>& registries, const Metrics& values) {
  for (const auto& r : registries) (void)Register(r, values);
}

void Registries::UnRegister(const RegistryName& registry, const Metrics& values) {
  Tables& t = *t_;
  std::unique_lock lock(t.mu);
  auto reg = t.registries.find(registry);
  if (reg == t.registries.end()) return;
  for (const auto& value : values) {
    if (!value) continue;
    const std::string label = value->Label();
    // Only the metric this value registered leaves: another owner's metric under the same label
    // (whose registration was refused as a duplicate) stays.
    auto it = reg->second.metrics.find(label);
    if (it == reg->second.metrics.end() || it->second.metric != value->InternalMetric()) continue;
    t.DropAttr(label, it->second.attr);
    reg->second.metrics.erase(it);
  }
}

void Registries::UnRegister(const std::vector<RegistryName>& registries, const Metrics& values) {
  for (const auto& r : registries) UnRegister(r, values);
}

void Registries::AddBatchFunc(const RegistryName& registry, const std::string& name,
                              std::function<void()> fn) {
  Tables& t = *t_;
  std::unique_lock lock(t.mu);
  t.batches[registry][name] = std::move(fn);
}

void Registries::RemoveBatchFunc(const RegistryName& registry, const std::string& name) {
  Tables& t = *t_;
  std::unique_lock lock(t.mu);
  auto it = t.batches.find(registry);
  if (it != t.batches.end()) it->second.erase(name);
}

base::Status Registries::AddRegistry(const RegistryName& registry) {
  Tables& t = *t_;
  std::unique_lock lock(t.mu);
  if (!t.registries.try_emplace(registry).second) {
    return base::Fail("registry " + registry + " already exists");
  }
  return base::Ok();
}

void Registries::RemoveRegistry(const RegistryName& registry) {
  Tables& t = *t_;
  std::unique_lock lock(t.mu);
  auto reg = t.registries.find(registry);
  if (reg == t.registries.end()) return;
  t.batches.erase(registry);
  for (const auto& [label, entry] : reg->second.metrics) t.DropAttr(label, entry.attr);
  t.registries.erase(reg);
}

bool Registries::HasRegistry(const RegistryName& registry) {
  Tables& t = *t_;
  std::shared_lock lock(t.mu);
  return t.registries.contains(registry);
}

bool Registries::HasLabel(const RegistryName& registry, const std::string& label) {
  Tables& t = *t_;
  std::shared_lock lock(t.mu);
  auto reg = t.registries.find(registry);
  return reg != t.registries.end() && reg->second.metrics.contains(label);
}

std::optional<records::Observations> Registries::Snapshot(const RegistryName& registry,
                                                          base::Clock& clock) {
  Tables& t = *t_;
  std::shared_lock lock(t.mu);
  auto reg = t.registries.find(registry);
  if (reg == t.registries.end()) return std::nullopt;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count();
  if (auto b = t.batches.find(registry); b != t.batches.end()) {
    for (const auto& [name, fn] : b->second) {
      if (fn) fn();
    }
  }
  records::Observations out;
  out.Groups.reserve(reg->second.metrics.size());
  for (const auto& [label, entry] : reg->second.metrics) {
    auto a = t.attrs.find(label);
    if (a == t.attrs.end() || !a->second) continue;
    auto obs = std::make_shared<records::Observation>();
    obs->Timestamp = now;
    obs->FloatValue = RoundTo2(entry.metric->Value());
    auto group = std::make_shared<records::ObservationGroup>();
    group->Attributes = a->second;
    group->Observations.push_back(std::move(obs));
    out.Groups.push_back(std::move(group));
  }
  return out;
}

std::string Registries::ExpvarJSON() {
  std::string out;
  exp::JsonText w(out, exp::JsonText::BadText::kReplace);
  WriteExpvar(w);
  return out;
}

void Registries::WriteExpvar(exp::JsonText& w) {
  Tables& t = *t_;
  std::string& out = w.out();
  std::shared_lock lock(t.mu);
  auto reg = t.registries.find(kExpvarRegistry);
  if (reg == t.registries.end()) {
    mv::log::Debug("failed to get ExpVar registry, skipping expvar publishing");
    out += "{}";
    return;
  }
  // Written as dumping the object of label -> value writes it (labels in byte order, a value that
  // is not finite as null), with no tree of a thousand sources' members made and destroyed on
  // every read.
  std::vector<std::pair<std::string_view, const StoredMetric*>> sorted;
  sorted.reserve(reg->second.metrics.size());
  size_t room = 2;
  for (const auto& [label, entry] : reg->second.metrics) {
    sorted.emplace_back(label, entry.metric.get());
    room += label.size() + 12;  // quotes, colon, comma and a short number
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  if (out.empty()) out.reserve(room);  // text of its own; a page's text keeps its own room
  out += '{';
  bool first = true;
  for (const auto& [label, metric] : sorted) {
    if (!first) out += ',';
    first = false;
    w.Key(label);
    w.Number(RoundTo2(metric->Value()));
  }
  out += '}';
}

void Registries::PublishExpvar(
    const std::function<void(const std::string& name, std::function<void(exp::JsonText&)> write)>&
        publish) {
  publish(kExpvarVariable, [this](exp::JsonText& w) { WriteExpvar(w); });
}

base::Status RegistryStopper::Stop() {
  registries_.RemoveRegistry(registry_);
  mv::log::Debug("%s stopped", name_);
  return base::Ok();
}

}  // namespace mv::metrics
