// Process groups of "process_stats": which host processes a group keeps, the alias each kept
// process is published under, and its CPU and memory percentages.
//
// A group's include and exclude matchers select by user name and by command-line patterns (RE2,
// compiled once when the beater is activated). Every filter lists the host's processes again at
// each beat; the list comes through a replaceable function so tests can give a fixed list.
//
// Thread-safety: filters are immutable after construction and may be shared; the collector runs
// on the beat task.
#pragma once

#include <re2/re2.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/hoststats.h"
#include "base/task/clock.h"
#include "internal/stat/gauges.h"
#include "records/source.h"

namespace mv::stat {

// One process of the host as a filter sees it.
struct Process {
  pid_t Pid = 0;
  std::string User;
  std::string Cmd;    // the full command line
  std::string Exe;    // the sanitised base name of the executable's path
  std::string Alias;  // set when a filter keeps the process
};

using ProcessList = std::vector<Process>;
using ProcessLister = std::function<ProcessList()>;

// The figures of one kept process.
struct ProcessMetric {
  std::string Alias;
  pid_t Pid = 0;
  double CPU = 0;     // percent of one CPU over the process's life
  double Memory = 0;  // virtual size over physical memory, percent
  std::string User;
  int64_t CreateTimeMs = 0;  // 0 when unknown
};

// The first 25 characters (not bytes) of `s`, with every run of white space turned into "_".
std::string Sanitize(std::string_view s);

class Matcher {
 public:
  Matcher() = default;
  // Every pattern must compile (the configuration's validation made sure of it); one that does
  // not is left out.
  Matcher(std::vector<std::string> users, const std::vector<std::string>& cmds);

  bool Empty() const { return users_.empty() && cmds_.empty(); }
  // The alias when the process matches.
  std::optional<std::string> Match(const Process& p) const;

  const std::vector<std::string>& users() const { return users_; }
  // The patterns' texts, for trace lines.
  std::vector<std::string> CmdTexts() const;

 private:
  std::vector<std::string> users_;
  std::vector<std::shared_ptr<const RE2>> cmds_;
};

class Filter {
 public:
  Filter(Matcher include, Matcher exclude)
      : include_(std::move(include)), exclude_(std::move(exclude)) {}
  // The include matcher's alias when the include matches and the exclude (when not empty) does
  // not.
  std::optional<std::string> Match(const Process& p) const;

  const Matcher& include() const { return include_; }
  const Matcher& exclude() const { return exclude_; }

 private:
  Matcher include_;
  Matcher exclude_;
};

// One filter per group, in the configured order.
std::vector<Filter> ProcessGroupsToFilter(const std::vector<records::ProcessGroup>& groups);

// Every process whose user, command line and executable can be read (a failure gives an empty
// list).
ProcessList GetOsProcesses(base::HostStats& host);

// Measures processes for one filter and publishes them in the process gauge table.
class ProcessCollector {
 public:
  // Publishes in `gauges`, which outlive the collector.
  ProcessCollector(base::HostStats& host, base::Clock& clock, ProcessLister lister,
                   Gauges& gauges = DefaultGauges())
      : host_(host), clock_(clock), lister_(std::move(lister)), gauges_(gauges) {}

  // Gauges built now name `tag`, the agent instance's, in their source.
  void CollectProcesses(std::string_view tag, const RegistryList& registries, const Filter& filter);
  std::vector<ProcessMetric> GetProcessMetrics(const Filter& filter, uint64_t total_memory);
  base::Result<ProcessMetric> GetMetrics(const Process& p, uint64_t total_memory);
  ProcessList GetProcesses(const Filter& filter);

 private:
  base::HostStats& host_;
  base::Clock& clock_;
  ProcessLister lister_;
  Gauges& gauges_;
};

}  // namespace mv::stat
