// Named registries of self-metrics, and their snapshots as observations.
//
// A registry maps labels to counters and gauges; a label occurs once per
// registry. Registries come in sets (`Registries`, one per agent's services):
// the registry "expvar" exists from a set's making and is the default most
// components register in; the agent adds one registry per workflow and
// removes it when the instance stops. One attribute table, shared by the
// registries of a set, maps labels to the attributes a snapshot reports them
// under.
//
// Thread-safety: one reader-writer lock per `Registries` guards its registry,
// attribute and batch tables. Registering and removing take it for writing;
// `Snapshot` and the expvar view take it for reading, and batch functions
// run while it is held that way, as do gauge value functions during a
// snapshot, so neither may register or remove.
// Counters and gauges themselves never take it.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/task/clock.h"
#include "pkg/metrics/counter.h"
#include "pkg/stopper/stopper.h"
#include "records/observation.h"

namespace mv::exp {
class JsonText;
}  // namespace mv::exp

namespace mv::metrics {

using RegistryName = std::string;
inline constexpr const char* kExpvarRegistry = "expvar";
inline constexpr const char* kExpvarVariable = "metrics.registry.expvar";

using Metrics = std::vector<std::shared_ptr<Registerable>>;

// One agent's registries, with the attribute table they share. An instance's parts register in
// the registries of its services; the process's (`ProcessRegistries`) are what the program's
// instances share, so that the default registry and its expvar view outlive reloads.
class Registries {
 public:
  // With the registry "expvar", empty.
  Registries();
  ~Registries();
  Registries(const Registries&) = delete;
  Registries& operator=(const Registries&) = delete;

  // Registers each value in order; null values are passed over. A label the
  // registry already holds is refused before the shared attribute table is
  // touched: the earlier metric and its attributes stay, the other values are
  // still registered, and every refusal is gathered into the returned error
  // (and logged at debug). An absent registry registers nothing and is an
  // error.
  base::Status Register(const RegistryName& registry, const Metrics& values);
  // The same for each registry in list order.
  void Register(const std::vector<RegistryName>& registries, const Metrics& values);

  // Removes what each value registered: its metric from the registry and the
  // attribute entry its registration wrote. Another owner's metric or
  // attributes under the same label stay. An absent registry does nothing.
  void UnRegister(const RegistryName& registry, const Metrics& values);
  void UnRegister(const std::vector<RegistryName>& registries, const Metrics& values);

  // Functions called at the start of every snapshot of the registry.
  void AddBatchFunc(const RegistryName& registry, const std::string& name,
                    std::function<void()> fn);
  void RemoveBatchFunc(const RegistryName& registry, const std::string& name);

  // "registry <name> already exists" when it does; nothing changes then.
  base::Status AddRegistry(const RegistryName& registry);
  // Drops the registry, its batch functions and the attribute entries its
  // registrations wrote.
  void RemoveRegistry(const RegistryName& registry);
  bool HasRegistry(const RegistryName& registry);
  // True when the registry exists and holds a metric under `label`. Owners whose metrics outlive
  // a registry (the stat beater's gauges across reloads) ask it to register again in a new
  // registry of the same name.
  bool HasLabel(const RegistryName& registry, const std::string& label);

  // One group per metric with attributes (the same attributes reference),
  // each with one observation stamped now whose value is rounded to two
  // decimals. None when the registry does not exist.
  std::optional<records::Observations> Snapshot(const RegistryName& registry,
                                                base::Clock& clock = base::RealClock());

  // The "expvar" registry as one JSON object from label to value (two
  // decimals), bytes of labels that are not UTF-8 replaced by U+FFFD; an
  // empty object when the registry is missing. A label holds a followed
  // file's name, which may be any bytes: they are replaced, as the variables
  // page replaces them in its other values, rather than failing the page.
  std::string ExpvarJSON();
  // Writes the text of `ExpvarJSON()` through `w` (what is not UTF-8 as `w`
  // is told), without making the text first.
  void WriteExpvar(exp::JsonText& w);

  // Publishes the expvar view on a local metrics endpoint: `publish` is the
  // endpoint's function for adding a variable that writes its own text when
  // the page is read (`WriteExpvar`). The registries must outlive what was
  // published.
  void PublishExpvar(const std::function<void(const std::string& name,
                                              std::function<void(exp::JsonText&)> write)>&
                         publish);

 private:
  struct Tables;
  std::unique_ptr<Tables> t_;
};

// The process's registries. Never destroyed: counters are registered and read by tasks that may
// outlive static destruction order.
Registries& ProcessRegistries();

// Rounds to two decimals, halves away from zero, as snapshots do.
double RoundTo2(double v);

// The stopper through which the agent removes a workflow's registry from its instance's
// registries (which outlive the stopper).
class RegistryStopper : public stopper::Stopper {
 public:
  RegistryStopper(std::string name, Registries& registries, RegistryName registry)
      : name_(std::move(name)), registries_(registries), registry_(std::move(registry)) {}
  std::string Name() const override { return name_; }
  base::Status Stop() override;

 private:
  std::string name_;
  Registries& registries_;
  RegistryName registry_;
};

}  // namespace mv::metrics
