// The stat beater's gauge tables: every gauge the host, container and process collectors ever
// built, kept as long as the tables (the process's, `DefaultGauges()`, for the life of the
// process: across agent instances and reloads), registered in the registries the tables were
// made for (the process's for the process's tables). A beater publishes in the tables it was
// given, the process's where nothing gave one; a test makes tables of its own and needs no reset:
// they take their gauges out of every registry when they go.
//
// A gauge is built, given its observation attributes and registered the first time its key is
// published. Later publications find it by key and set it; they also register it in each
// registry of the call that does not hold its label yet (a registry of a reloaded instance that
// reuses an old name, or the registry of a second workflow keeping the same process), asking the
// registry rather than remembering, since registries come and go under the same names.
//
// Thread-safety: every member is safe from any thread; each table has its own mutex, held for the
// whole lookup, build, registration and set; registration takes the metrics registry's lock while
// it is held. Publishing an existing gauge allocates nothing.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/metrics/registry.h"

namespace mv::stat {

using RegistryList = std::vector<std::string>;

// The container a figure belongs to: its id and the label "<image>-<first 12 of id>".
struct ContainerRef {
  std::string id;
  std::string label;
};

// "<image>-<first 12 characters of the id>".
std::string ContainerLabel(std::string_view image, std::string_view id);
// "<alias>,user=<user>,pid=<pid>".
std::string ProcessLabel(std::string_view alias, std::string_view user, pid_t pid);

class Gauges {
 public:
  // The gauges register in `registries` (which outlive the tables).
  explicit Gauges(metrics::Registries& registries = metrics::ProcessRegistries());
  // Unregisters every gauge from where it was registered.
  ~Gauges();
  Gauges(const Gauges&) = delete;
  Gauges& operator=(const Gauges&) = delete;

  // `tag` is the publishing agent instance's tag: a gauge built by the call names it in its
  // source ("<tag>|systat|<host>|<kind>|<detail>").
  void UpdateSystemMetricValue(std::string_view tag, const RegistryList& registries,
                               std::string_view metric, double v);
  void UpdateDockerMetricValue(std::string_view tag, const RegistryList& registries,
                               const ContainerRef& container, std::string_view metric, double v);
  // `create_time_ms` tells a new process that reuses an id from the one the gauges were built for
  // (0 when unknown): a process id now held by another process under another label gets new
  // gauges, and the old ones leave their registries. The same process under another label (kept
  // by two groups with different aliases) keeps the gauges it got first.
  void UpdateProcessMetricValue(std::string_view tag, const RegistryList& registries,
                                std::string_view alias, pid_t pid, std::string_view user,
                                int64_t create_time_ms, std::string_view metric, double v);

  // Removes the gauges of every container not in `seen` from every registry they were
  // registered in (and from `registries`), and forgets them.
  void RemoveDockerGaugesExcept(const RegistryList& registries,
                                const std::vector<std::string>& seen);

  // Values and labels as the tables hold them; none when absent.
  std::optional<double> SystemGaugeValue(std::string_view metric);
  std::optional<double> DockerGaugeValue(std::string_view id, std::string_view metric);
  std::optional<double> ProcessGaugeValue(pid_t pid, std::string_view metric);
  std::optional<std::string> ProcessGaugeLabel(pid_t pid, std::string_view metric);
  size_t DockerContainerCount();

 private:
  struct Tables;
  metrics::Registries& registries_;
  std::unique_ptr<Tables> t_;
};

// The process's tables. Never destroyed: the gauges belong to the process, and registries
// outlive static destruction.
Gauges& DefaultGauges();

}  // namespace mv::stat
