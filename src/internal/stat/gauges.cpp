/*
 * Keeps gauges in three tables, each behind its own mutex: system figures by metric, container
 * figures by id and process figures by pid. An update locks its table, finds or makes the group of
 * its key, lets Publish build and register what is missing, and sets the value. Each entry
 * remembers the registries that accepted it, and Drop uses that record when a container vanishes,
 * a pid changes hands or the tables are destroyed. The getters look up under the same locks and
 * create nothing.
 */
#include "internal/stat/gauges.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "pkg/host/host.h"
#include "pkg/metrics/counter.h"
#include "pkg/metrics/registry.h"

namespace mv::stat {
// The tables' records and their helpers; named (not anonymous) as `Gauges::Tables` holds them.
namespace gauge_tables {

// One gauge with what its registrations need at hand, so that a later publication neither
// forms the label again nor builds a list to register it with.
struct Entry {
  std::string label;
  std::shared_ptr<metrics::Gauge> gauge;
  metrics::Metrics self;        // {gauge}
  // Holds each name once. A name stays here when its registry goes away.
  std::vector<std::string> in;  // registries it was registered in
};

// Metric name to gauge; looked up by the name's view.
using ByMetric = std::map<std::string, Entry, std::less<>>;

// Alias and user are those of the first publication, and the labels of all the gauges below are
// formed from them. A start time of 0 means not known yet.
struct ProcessEntry {
  std::string alias;
  std::string user;
  int64_t create_time_ms = 0;
  ByMetric gauges;
};

// `mu` guards `gauges` and the entries inside, so a reference or pointer into the table is good
// only while the lock is held.
template <typename T>
struct Table {
  std::mutex mu;
  T gauges;
};

// The type is "system" for containers and processes too; the kind of figure is told by the source
// string.
std::shared_ptr<records::ObservationAttributes> Attr(std::string_view metric, std::string source,
                                                     std::string source_name) {
  auto a = std::make_shared<records::ObservationAttributes>();
  a->Name = std::string(metric);
  a->Source = std::move(source);
  a->SourceType = "system";
  a->SourceName = std::move(source_name);
  return a;
}

// For a container this gives, say, "tag|systat|myhost|docker|nginx:1.25-aaaaaaaaaaaa".
std::string SourceID(std::string_view tag, std::string_view kind, std::string_view detail) {
  std::string s(tag);
  s += "|systat|";
  s += host::HostName();
  s += '|';
  s += kind;
  s += '|';
  s += detail;
  return s;
}

// The registry is asked by label first, so one that already holds the label is left alone and not
// recorded. A refused registration is not recorded either and is tried again at the next
// publication.
void RegisterIn(metrics::Registries& in, Entry& e, const std::string& registry) {
  if (in.HasLabel(registry, e.label)) return;
  // A refusal (no such registry) is logged by the registry; the gauge is still kept and set.
  if (!in.Register(registry, e.self)) return;
  // The name may be recorded already, when a registry was removed and made again under it; a
  // second copy would make Drop unregister twice.
  if (std::find(e.in.begin(), e.in.end(), registry) == e.in.end()) e.in.push_back(registry);
}

// `make` gives the label and attributes of a gauge about to be built.
template <typename Make>
Entry& Publish(metrics::Registries& in, ByMetric& table, const RegistryList& registries,
               std::string_view metric, const Make& make) {
  // `make` runs only for a metric that is not in the table yet, so the strings it forms cost
  // nothing on later updates.
  auto it = table.find(metric);
  if (it == table.end()) {
    auto [label, attr] = make();
    Entry e;
    // Copied before the next line moves `label` away.
    e.label = label;
    e.gauge = metrics::BuildGauge({std::move(label)}).Build();
    e.gauge->SetAttr(std::move(attr));
    e.self = {e.gauge};
    it = table.emplace(std::string(metric), std::move(e)).first;
  }
  // Runs for old entries as well, which is how a gauge reaches a registry that came later than
  // itself.
  for (const auto& r : registries) RegisterIn(in, it->second, r);
  return it->second;
}

// Recorded registries go in one call, then those of the caller that are not recorded. With `in`
// {a, b} and `registries` {b, c}, a and b are handled first and then c, so b is not asked twice.
// The entry stays in its table; erasing it is up to the caller, who holds the lock.
void Drop(metrics::Registries& in, const Entry& e, const RegistryList& registries) {
  in.UnRegister(e.in, e.self);
  for (const auto& r : registries) {
    if (std::find(e.in.begin(), e.in.end(), r) == e.in.end()) in.UnRegister(r, e.self);
  }
}

}  // namespace gauge_tables

using namespace gauge_tables;

// Containers are keyed by their full id, not by the shortened label, so two ids with the same
// first 12 characters keep separate entries.
struct Gauges::Tables {
  Table<ByMetric> system;
  Table<std::unordered_map<std::string, ByMetric>> docker;
  Table<std::unordered_map<pid_t, ProcessEntry>> process;
};

Gauges::Gauges(metrics::Registries& registries)
    : registries_(registries), t_(std::make_unique<Tables>()) {}

Gauges::~Gauges() {
  {
    std::lock_guard lock(t_->system.mu);
    for (const auto& [name, e] : t_->system.gauges) Drop(registries_, e, {});
  }
  // An empty `seen` matches no container, so all of them go. The call takes the docker lock
  // itself, and std::mutex is not recursive, so that lock must not be held here.
  RemoveDockerGaugesExcept({}, {});
  std::lock_guard lock(t_->process.mu);
  for (const auto& [pid, p] : t_->process.gauges) {
    for (const auto& [name, e] : p.gauges) Drop(registries_, e, {});
  }
}

Gauges& DefaultGauges() {
  static auto* g = new Gauges();
  return *g;
}

// An id shorter than 12 characters is used whole. Image "nginx:1.25" and an id starting with
// twelve a's give "nginx:1.25-aaaaaaaaaaaa".
std::string ContainerLabel(std::string_view image, std::string_view id) {
  std::string s(image);
  s += '-';
  s += id.substr(0, 12);
  return s;
}

// Alias "web", user "root" and pid 42 give "web,user=root,pid=42".
std::string ProcessLabel(std::string_view alias, std::string_view user, pid_t pid) {
  std::string s(alias);
  s += ",user=";
  s += user;
  s += ",pid=";
  // A 32-bit pid needs at most 11 characters with its sign, so the conversion always fits and its
  // error code can be ignored.
  char num[16];
  auto [end, ec] = std::to_chars(num, num + sizeof(num), pid);
  (void)ec;
  s.append(num, end);
  return s;
}

void Gauges::UpdateSystemMetricValue(std::string_view tag, const RegistryList& registries,
                                     std::string_view metric, double v) {
  auto& t = t_->system;
  std::lock_guard lock(t.mu);
  Entry& e = Publish(registries_, t.gauges, registries, metric, [&] {
    return std::pair{std::string(metric),
                     Attr(metric, SourceID(tag, "system", "-"), std::string(host::HostName()))};
  });
  e.gauge->Set(v);
}

void Gauges::UpdateDockerMetricValue(std::string_view tag, const RegistryList& registries,
                                     const ContainerRef& container, std::string_view metric,
                                     double v) {
  auto& t = t_->docker;
  std::lock_guard lock(t.mu);
  // Creates the container's group on its first figure; from then on DockerContainerCount includes
  // it.
  ByMetric& gauges = t.gauges[container.id];
  Entry& e = Publish(registries_, gauges, registries, metric, [&] {
    std::string label = container.label + "/" + std::string(metric);
    return std::pair{std::move(label),
                     Attr(metric, SourceID(tag, "docker", container.label), container.label)};
  });
  e.gauge->Set(v);
}

void Gauges::UpdateProcessMetricValue(std::string_view tag, const RegistryList& registries,
                                      std::string_view alias, pid_t pid, std::string_view user,
                                      int64_t create_time_ms, std::string_view metric, double v) {
  auto& t = t_->process;
  std::lock_guard lock(t.mu);
  auto it = t.gauges.find(pid);
  if (it != t.gauges.end()) {
    ProcessEntry& p = it->second;
    // Say pid 42 was built as web/root, started at 1000. A call for web/root at 2000 keeps the
    // gauges, since the label would be the same, and stores 2000. A call for api/root at 1000 is
    // the same process and keeps the label "web". A call for api/root at 2000 matches neither way,
    // so the old gauges are dropped and new ones built.
    const bool same_label = p.alias == alias && p.user == user;
    // An unknown time on either side proves nothing, so then the label alone decides.
    const bool same_process =
        create_time_ms != 0 && p.create_time_ms != 0 && create_time_ms == p.create_time_ms;
    if (!same_label && !same_process) {
      for (const auto& [name, e] : p.gauges) Drop(registries_, e, registries);
      t.gauges.erase(it);
      // `it` is invalid after the erase; the end iterator sends the call into the creation below.
      it = t.gauges.end();
    } else if (same_label && create_time_ms != 0) {
      p.create_time_ms = create_time_ms;
    }
  }
  if (it == t.gauges.end()) {
    ProcessEntry p;
    p.alias = std::string(alias);
    p.user = std::string(user);
    p.create_time_ms = create_time_ms;
    it = t.gauges.emplace(pid, std::move(p)).first;
  }
  ProcessEntry& p = it->second;
  // The label comes from the stored alias and user, not from the arguments. A metric first
  // published under a second alias thus still shares the label of the process's other gauges.
  Entry& e = Publish(registries_, p.gauges, registries, metric, [&] {
    std::string plabel = ProcessLabel(p.alias, p.user, pid);
    std::string label = plabel + "/" + std::string(metric);
    return std::pair{std::move(label), Attr(metric, SourceID(tag, "process", plabel), "-")};
  });
  e.gauge->Set(v);
}

// `seen` holds container ids, not labels.
void Gauges::RemoveDockerGaugesExcept(const RegistryList& registries,
                                      const std::vector<std::string>& seen) {
  auto& t = t_->docker;
  std::lock_guard lock(t.mu);
  for (auto it = t.gauges.begin(); it != t.gauges.end();) {
    if (std::find(seen.begin(), seen.end(), it->first) != seen.end()) {
      ++it;
      continue;
    }
    for (const auto& [name, e] : it->second) Drop(registries_, e, registries);
    // erase returns the next element, so the loop must not advance again.
    it = t.gauges.erase(it);
  }
}

// No value means the metric was never published, which differs from a gauge that reads 0.
std::optional<double> Gauges::SystemGaugeValue(std::string_view metric) {
  auto& t = t_->system;
  std::lock_guard lock(t.mu);
  auto it = t.gauges.find(metric);
  if (it == t.gauges.end()) return std::nullopt;
  return it->second.gauge->Get();
}

std::optional<double> Gauges::DockerGaugeValue(std::string_view id, std::string_view metric) {
  auto& t = t_->docker;
  std::lock_guard lock(t.mu);
  auto c = t.gauges.find(std::string(id));
  if (c == t.gauges.end()) return std::nullopt;
  auto it = c->second.find(metric);
  if (it == c->second.end()) return std::nullopt;
  return it->second.gauge->Get();
}

namespace {
// Call with the process table locked and use the result before unlocking: it points into the
// table, where an update may erase it.
const Entry* FindProcess(const std::unordered_map<pid_t, ProcessEntry>& table, pid_t pid,
                         std::string_view metric) {
  auto p = table.find(pid);
  if (p == table.end()) return nullptr;
  auto it = p->second.gauges.find(metric);
  return it == p->second.gauges.end() ? nullptr : &it->second;
}
}  // namespace

std::optional<double> Gauges::ProcessGaugeValue(pid_t pid, std::string_view metric) {
  std::lock_guard lock(t_->process.mu);
  const Entry* e = FindProcess(t_->process.gauges, pid, metric);
  if (e == nullptr) return std::nullopt;
  return e->gauge->Get();
}

std::optional<std::string> Gauges::ProcessGaugeLabel(pid_t pid, std::string_view metric) {
  std::lock_guard lock(t_->process.mu);
  const Entry* e = FindProcess(t_->process.gauges, pid, metric);
  if (e == nullptr) return std::nullopt;
  // Returned as a copy made under the lock, so it stays valid when the gauge is dropped
  // afterwards.
  return e->label;
}

size_t Gauges::DockerContainerCount() {
  auto& t = t_->docker;
  std::lock_guard lock(t.mu);
  return t.gauges.size();
}

}  // namespace mv::stat
