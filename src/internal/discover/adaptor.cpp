/*
 * Turns the configuration of one workflow into pipeline definitions, one for each pair of source
 * and rule. fromWorkflowToPipelineDef walks the input bundles and, for each kind in SourceOrder,
 * calls the AddSources overload that appends to a common source list. A SeenSet shared by all
 * bundles of the call drops repeated ports, files and container selections. Once the list is
 * complete, ports used with several protocols are marked, the filter and rules are resolved, and
 * the product is built. A filter or rule that cannot be resolved fails the whole workflow.
 */
#include "internal/discover/adaptor.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "base/sprintf.h"
#include "base/type_list.h"
#include "internal/discover/rules.h"
#include "pkg/host/host.h"
#include "pkg/tlsext/tls.h"

namespace mv::discover {
namespace {

// Every source starts empty apart from who reads it and what kind it is.
records::SourceDef NewSource(const std::string& tag, std::string_view type) {
  // Fields not set here keep their defaults, so each caller fills in just what its kind needs.
  records::SourceDef d;
  d.Tag = tag;
  d.Host = host::HostName();
  d.Type = std::string(type);
  return d;
}

// Inserts `key`; false when it was already taken.
bool Take(SeenSet& seen, std::vector<std::string> key) {
  return seen.insert(std::move(key)).second;
}

std::shared_ptr<const tlsext::Config> ToTLS(const config::TLS& t) {
  // Copies the settings into an object of its own, handed out as const because several definitions
  // may refer to it.
  auto c = std::make_shared<tlsext::Config>();
  c->DisableVerify = t.DisableVerify;
  c->CAFile = t.CAFile;
  c->CAPath = t.CAPath;
  c->CRTFile = t.CRTFile;
  c->KeyFile = t.KeyFile;
  c->KeyPassword = t.KeyPassword;
  c->ClientAuthType = t.ClientAuthType;
  return c;
}

// Container, pod and ECS entries share their keys.
records::SourceDef FromContainerEntry(const std::string& tag, std::string_view type,
                                      const config::DockerContainers& e) {
  // Include and Exclude are left to the caller, since pods store them in another field than
  // containers do.
  auto d = NewSource(tag, type);
  d.LinePattern = e.LinePattern;
  d.AutoDetectLinePattern = e.AutoDetectLinePattern;
  d.EnableIncomingLineAnomalies = e.Commons.EnableIncomingLineAnomalies;
  return d;
}

base::Result<records::Pattern> FilterPattern(const config::Filter& f, std::string_view key,
                                             const std::string& pattern) {
  // The error names the filter, the configuration key and the pattern text, because a buffered
  // trace filter has two patterns that could be the wrong one.
  auto p = compileRegex(pattern);
  if (!p) {
    return base::Fail(base::Sprintf("filter %q has an invalid %s %q: %s", f.Name, key, pattern,
                                    p.error().message()));
  }
  return *p;
}

}  // namespace

std::set<uint64_t> portsWithSeveralProtocols(const std::vector<config::InputPort>& ports) {
  std::map<uint64_t, std::set<std::string>> protocols;
  // The inner set collapses repeats. Port 5000 with tcp and udp is reported, while port 514 listed
  // twice with tcp has one name and is not.
  for (const auto& p : ports) protocols[p.Port].insert(p.Protocol);
  std::set<uint64_t> out;
  for (const auto& [port, names] : protocols) {
    if (names.size() > 1) out.insert(port);
  }
  return out;
}

void addPortSources(const std::string& tag, const std::vector<config::InputPort>& ports,
                    std::vector<records::SourceDef>& defs, const std::string& group,
                    SeenSet& seen) {
  for (const auto& p : ports) {
    // Protocol is part of the key, so tcp and udp on one port give two sources. For an exact
    // repeat the first entry wins, and the settings of the later one are dropped even if they
    // differ.
    if (!Take(seen, {"port", std::to_string(p.Port), p.Protocol})) continue;
    auto d = NewSource(tag, records::kSourcePort);
    d.Port = p.Port;
    d.Protocol = p.Protocol;
    d.LinePattern = p.LinePattern;
    d.AutoDetectLinePattern = p.AutoDetectLinePattern;
    // TLS stays null for a port without a TLS section, and the buffer size becomes 0 when
    // ReceiveBufferBytes has no value to give.
    d.Settings = records::PortListenerSettings{
        .TLS = p.Tls ? ToTLS(*p.Tls) : nullptr,
        .MaxConnections = p.MaxConnections,
        .IdleTimeout = p.IdleTimeout,
        .HandshakeTimeout = p.HandshakeTimeout,
        .ReceiveBufferSize = p.ReceiveBufferBytes().value_or(0),
    };
    d.EnableIncomingLineAnomalies = p.Commons.EnableIncomingLineAnomalies;
    d.GroupName = group;
    defs.push_back(std::move(d));
  }
}

void addFileSources(const std::string& tag, const std::vector<config::InputFile>& files,
                    std::vector<records::SourceDef>& defs, const std::string& group,
                    SeenSet& seen) {
  for (const auto& f : files) {
    // Paths are compared as written, so two spellings of one file remain two sources. As with
    // ports, the first entry keeps its settings.
    if (!Take(seen, {"file", f.Path})) continue;
    auto d = NewSource(tag, records::kSourceFile);
    d.Path = f.Path;
    d.LinePattern = f.LinePattern;
    d.DockerMode = f.DockerMode;
    d.AutoDetectLinePattern = f.AutoDetectLinePattern;
    d.EnableIncomingLineAnomalies = f.Commons.EnableIncomingLineAnomalies;
    d.GroupName = group;
    defs.push_back(std::move(d));
  }
}

void addDockerSources(const std::string& tag, const std::vector<config::DockerContainers>& entries,
                      std::vector<records::SourceDef>& defs, const std::string& group,
                      SeenSet& seen) {
  for (const auto& e : entries) {
    // Both lists in order: the same names in another order are another selection.
    std::vector<std::string> key{"containers", std::to_string(e.Include.size())};
    // The include count in the key marks where one list ends. Including a and excluding b gives 1,
    // a, b, while including both gives 2, a, b; without the count the two keys would be equal.
    key.insert(key.end(), e.Include.begin(), e.Include.end());
    key.insert(key.end(), e.Exclude.begin(), e.Exclude.end());
    if (!Take(seen, std::move(key))) continue;
    auto d = FromContainerEntry(tag, records::kSourceDocker, e);
    d.Containers.Include = e.Include;
    d.Containers.Exclude = e.Exclude;
    d.GroupName = group;
    defs.push_back(std::move(d));
  }
}

void addKubernetesSources(const std::string& tag,
                          const std::vector<config::KubernetesPods>& entries,
                          std::vector<records::SourceDef>& defs) {
  // Takes neither a SeenSet nor a group: equal entries each become a source, and GroupName keeps
  // its default.
  for (const auto& e : entries) {
    auto d = FromContainerEntry(tag, records::kSourceK8s, e);
    d.Pods.Include = e.Include;
    d.Pods.Exclude = e.Exclude;
    // Set for each pod source, whereas file sources take this flag from their configuration.
    d.DockerMode = true;
    defs.push_back(std::move(d));
  }
}

void addECSSources(const std::string& tag, const std::vector<config::ECSContainers>& entries,
                   std::vector<records::SourceDef>& defs) {
  for (const auto& e : entries) {
    auto d = FromContainerEntry(tag, records::kSourceECS, e);
    // ECS selections go into Containers, as for Docker, and not into Pods. The type given to
    // NewSource is what tells the two apart.
    d.Containers.Include = e.Include;
    d.Containers.Exclude = e.Exclude;
    d.DockerMode = true;
    defs.push_back(std::move(d));
  }
}

void addWinEvents(const std::string& tag, const std::vector<config::WinEvent>& entries,
                  std::vector<records::SourceDef>& defs, const std::string& group) {
  for (const auto& e : entries) {
    auto d = NewSource(tag, records::kSourceWinEvent);
    // The channel name travels in Path, the field that holds the file path for file sources.
    d.Path = e.Channel;
    d.EnableIncomingLineAnomalies = e.Commons.EnableIncomingLineAnomalies;
    d.GroupName = group;
    defs.push_back(std::move(d));
  }
}

void addExecs(const std::string& tag, const std::vector<config::InputExec>& entries,
              std::vector<records::SourceDef>& defs, const std::string& group) {
  for (const auto& e : entries) {
    auto d = NewSource(tag, records::kSourceExec);
    // The name comes from GetName() and not from a plain field, unlike the demo settings below.
    d.Settings = records::ExecSettings{
        .Name = e.GetName(), .Command = e.Command, .Script = e.Script, .Interval = e.Interval};
    d.EnableIncomingLineAnomalies = e.Commons.EnableIncomingLineAnomalies;
    d.GroupName = group;
    defs.push_back(std::move(d));
  }
}

void addDemo(const std::string& tag, const std::vector<config::InputDemo>& entries,
             std::vector<records::SourceDef>& defs, const std::string& group) {
  for (const auto& e : entries) {
    auto d = NewSource(tag, records::kSourceDemo);
    // ErrorCount is wider than int, so it is clamped before the cast. With a 32-bit int,
    // 3000000000 becomes 2147483647 instead of wrapping to a negative number.
    d.Settings = records::DemoSettings{
        .Name = e.Name,
        .Speed = e.Speed,
        .ErrorInterval = e.ErrorInterval,
        .ErrorCount = static_cast<int>(std::clamp<int64_t>(
            e.ErrorCount, std::numeric_limits<int>::min(), std::numeric_limits<int>::max())),
    };
    d.EnableIncomingLineAnomalies = e.Commons.EnableIncomingLineAnomalies;
    d.GroupName = group;
    defs.push_back(std::move(d));
  }
}

void addMVPortCollectors(const std::string& tag,
                         const std::vector<config::MVPortCollector>& entries,
                         std::vector<records::SourceDef>& defs, const std::string& group) {
  for (const auto& e : entries) {
    auto d = NewSource(tag, records::kSourceMVPortCollector);
    // Uses the same two fields as a port source but has its own type, so the later pass that sets
    // ProtocolInID, which looks for kSourcePort, leaves it alone.
    d.Port = e.Port;
    d.Protocol = e.Protocol;
    d.EnableIncomingLineAnomalies = e.Commons.EnableIncomingLineAnomalies;
    d.GroupName = group;
    defs.push_back(std::move(d));
  }
}

void addEventHubCollectors(const std::string& tag,
                           const std::vector<config::EventHubCollector>& entries,
                           std::vector<records::SourceDef>& defs, const std::string& group) {
  for (const auto& e : entries) {
    auto d = NewSource(tag, records::kSourceEventHub);
    // The partition ids arrive as one comma-separated string and are split here; an empty string
    // gives an empty list.
    d.Settings = records::EventHubSettings{
        .ConnectionString = e.ConnectionString,
        .PartitionIDs = splitPartitionIDs(e.PartitionIDs),
        .CheckpointDirectory = e.CheckpointDirectory,
        .StorageAccountName = e.StorageAccountName,
        .StorageAccountKey = e.StorageAccountKey,
        .StorageContainerName = e.StorageContainerName,
        .ConsumerGroup = e.ConsumerGroup,
    };
    d.EnableIncomingLineAnomalies = e.Commons.EnableIncomingLineAnomalies;
    d.GroupName = group;
    defs.push_back(std::move(d));
  }
}

std::vector<records::ProcessGroup> convertProcessGroups(
    const std::vector<config::ProcessGroup>& groups) {
  std::vector<records::ProcessGroup> out;
  out.reserve(groups.size());
  for (const auto& g : groups) {
    // One group in gives one group out, in the same order, with users and commands kept apart on
    // both the include and the exclude side.
    records::ProcessGroup p;
    p.Include.Users = g.Include.Users;
    p.Include.Cmds = g.Include.Cmds;
    p.Exclude.Users = g.Exclude.Users;
    p.Exclude.Cmds = g.Exclude.Cmds;
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<std::string> splitPartitionIDs(const std::string& ids) {
  // A list holding one empty id would put the input in partition mode with a partition named
  // "", while an unset "partition_ids" means the processor host.
  if (ids.empty()) return {};
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = ids.find(',', start);
    // The rest after the last comma is an item too, even if empty, and nothing is trimmed: "0,1"
    // gives two ids, and "0," gives "0" and an empty one.
    if (comma == std::string::npos) {
      out.push_back(ids.substr(start));
      return out;
    }
    out.push_back(ids.substr(start, comma - start));
    start = comma + 1;
  }
}

base::Result<records::FilterDef> resolveFilter(const std::string& name,
                                               const std::vector<config::Filter>& filters) {
  const config::Filter* match = nullptr;
  for (const auto& f : filters) {
    // There is no break, so of several filters with one name the last one counts.
    if (f.Name == name) match = &f;
  }
  records::FilterDef def;
  // A name that no filter has is not an error: the result is a default definition with an empty
  // name.
  if (match == nullptr) return def;

  def.Name = match->Name;
  def.Type = match->Type;
  // An empty type is handled as a regex filter, but def.Type stays empty, so readers of the
  // definition must accept both forms.
  if (match->Type.empty() || match->Type == records::kFilterRegex) {
    auto p = FilterPattern(*match, "pattern", match->Pattern);
    if (!p) return base::Fail(p.error());
    def.Pattern = *p;
  } else if (match->Type == records::kFilterBufferedTrace) {
    // Both patterns must compile; the first that fails ends the call, and the partly filled
    // definition is discarded.
    auto trace_id = FilterPattern(*match, "trace_id_pattern", match->TraceIDPattern);
    if (!trace_id) return base::Fail(trace_id.error());
    auto failure = FilterPattern(*match, "failure_pattern", match->FailurePattern);
    if (!failure) return base::Fail(failure.error());
    def.TraceIDPattern = *trace_id;
    def.FailurePattern = *failure;
    def.SuccessSampleRate = match->SuccessSampleRate;
    def.TraceDeadline = match->TraceDeadline;
  }
  // A filter of another type gets here with its name and type set and no pattern compiled.
  return def;
}

namespace {

// What the sources of one workflow are added with.
struct SourceContext {
  // The members are references, so the context must not outlive the variables of the function that
  // builds it.
  const std::string& tag;
  const std::string& group;  // the workflow's combined source name
  SeenSet& seen;
  std::vector<records::SourceDef>& defs;
};

// A statistics source, switched on by its kind's flag.
void AddStatSource(bool enabled, bool records::SourceDef::*flag, SourceContext& c) {
  if (!enabled) return;
  // The source has no type; the member pointer picks the flag that identifies it. This lets one
  // function serve the agent, container and system statistics.
  auto d = NewSource(c.tag, "");
  d.*flag = true;
  c.defs.push_back(std::move(d));
}

// The sources of each input kind of a bundle: a kind of `config::InputKinds` without its
// overload fails to compile.
void AddSources(std::type_identity<config::AgentStatsKind>, const config::Inputs& b,
                SourceContext& c) {
  AddStatSource(b.AgentStats.Enabled, &records::SourceDef::AgentStats, c);
}
void AddSources(std::type_identity<config::ContainerStatsKind>, const config::Inputs& b,
                SourceContext& c) {
  AddStatSource(b.ContainerStats.Enabled, &records::SourceDef::ContainerStats, c);
}
void AddSources(std::type_identity<config::SystemStatsKind>, const config::Inputs& b,
                SourceContext& c) {
  AddStatSource(b.SystemStats.Enabled, &records::SourceDef::SystemStats, c);
}
void AddSources(std::type_identity<config::ProcessStatsKind>, const config::Inputs& b,
                SourceContext& c) {
  if (!b.ProcessStats.Enabled) return;
  auto d = NewSource(c.tag, "");
  d.ProcessStats = true;
  // Statistics on processes need settings besides the flag, which is why this kind does not go
  // through AddStatSource. SetSettings puts the new settings in place and the groups are assigned
  // into them.
  d.SetSettings<records::ProcessStatsSettings>().ProcessGroups =
      convertProcessGroups(b.ProcessStats.ProcessGroups);
  c.defs.push_back(std::move(d));
}
void AddSources(std::type_identity<config::K8sEventsKind>, const config::Inputs& b,
                SourceContext& c) {
  if (!b.K8sEvents.Enabled) return;
  auto d = NewSource(c.tag, records::kSourceK8sEvent);
  // Unlike the statistics sources, this one carries both a type and a flag.
  d.K8sEvents = true;
  d.EnableIncomingLineAnomalies = b.K8sEvents.Commons.EnableIncomingLineAnomalies;
  c.defs.push_back(std::move(d));
}
void AddSources(std::type_identity<config::PortsKind>, const config::Inputs& b, SourceContext& c) {
  // Passing the shared SeenSet makes a port that is repeated in a later bundle count as a
  // duplicate as well.
  addPortSources(c.tag, b.Ports, c.defs, c.group, c.seen);
}
void AddSources(std::type_identity<config::FilesKind>, const config::Inputs& b, SourceContext& c) {
  addFileSources(c.tag, b.InputFiles, c.defs, c.group, c.seen);
}
void AddSources(std::type_identity<config::ContainersKind>, const config::Inputs& b,
                SourceContext& c) {
  addDockerSources(c.tag, b.Containers, c.defs, c.group, c.seen);
}
void AddSources(std::type_identity<config::KubernetesKind>, const config::Inputs& b,
                SourceContext& c) {
  // The context has a group and a SeenSet, but pod sources use neither.
  addKubernetesSources(c.tag, b.Kubernetes, c.defs);
}
void AddSources(std::type_identity<config::ECSKind>, const config::Inputs& b, SourceContext& c) {
  addECSSources(c.tag, b.ECSContainers, c.defs);
}
void AddSources(std::type_identity<config::WinEventsKind>, const config::Inputs& b,
                SourceContext& c) {
  addWinEvents(c.tag, b.WinEvents, c.defs, c.group);
}
void AddSources(std::type_identity<config::ExecsKind>, const config::Inputs& b, SourceContext& c) {
  addExecs(c.tag, b.Execs, c.defs, c.group);
}
void AddSources(std::type_identity<config::DemosKind>, const config::Inputs& b, SourceContext& c) {
  addDemo(c.tag, b.Demos, c.defs, c.group);
}
void AddSources(std::type_identity<config::MVPortsKind>, const config::Inputs& b,
                SourceContext& c) {
  addMVPortCollectors(c.tag, b.MVPortCollectors, c.defs, c.group);
}
void AddSources(std::type_identity<config::EventHubsKind>, const config::Inputs& b,
                SourceContext& c) {
  addEventHubCollectors(c.tag, b.EventHubs, c.defs, c.group);
}

// The order in which a bundle's kinds become sources (and so pipelines).
using SourceOrder =
    base::TypeList<config::AgentStatsKind, config::ContainerStatsKind, config::SystemStatsKind,
                   config::ProcessStatsKind, config::K8sEventsKind, config::PortsKind,
                   config::FilesKind, config::ContainersKind, config::KubernetesKind,
                   config::ECSKind, config::WinEventsKind, config::ExecsKind, config::DemosKind,
                   config::MVPortsKind, config::EventHubsKind>;
// A kind added to the configuration but not to SourceOrder stops the build here; otherwise the
// loop over the order would pass over its inputs without a word.
static_assert(base::kSameTypes<SourceOrder, config::InputKinds>,
              "every input kind becomes sources");

}  // namespace

// A null shared_ports means that the set is worked out from this workflow's own ports. A caller
// that knows of more ports can pass a wider set, which then replaces the local one entirely.
base::Result<std::vector<records::PipelineDef>> fromWorkflowToPipelineDef(
    const runtime::Environment& env, const config::WorkflowConfig& workflow,
    const std::vector<config::Inputs>& bundles, const config::Rule& rules,
    const std::vector<config::Filter>& filters, const std::set<uint64_t>* shared_ports) {
  const std::string& tag = env.settings.Tag;
  const std::string& group = workflow.CombinedSourceName;
  // Lives for one call, so duplicates are dropped within a workflow, while two workflows may both
  // name the same file.
  SeenSet seen;
  std::vector<records::SourceDef> sources;
  SourceContext adding{tag, group, seen, sources};
  for (const auto& b : bundles) {
    // Bundles form the outer loop: all kinds of the first bundle come before the second bundle,
    // and SourceOrder applies within each.
    base::ForEachType<SourceOrder>(
        [&]<typename K>(std::type_identity<K> kind) { AddSources(kind, b, adding); });
  }
  // Declared outside the branch because shared_ports may point to it until the loop below is done.
  std::set<uint64_t> own_shared;
  if (shared_ports == nullptr) {
    std::vector<config::InputPort> ports;
    for (const auto& b : bundles) ports.insert(ports.end(), b.Ports.begin(), b.Ports.end());
    own_shared = portsWithSeveralProtocols(ports);
    shared_ports = &own_shared;
  }
  // Runs after all bundles are added, since a later bundle may bring the second protocol. With
  // 5000/tcp in one and 5000/udp in another, both sources get the flag.
  for (auto& source : sources) {
    if (source.Type == records::kSourcePort && shared_ports->contains(source.Port)) {
      source.ProtocolInID = true;
    }
  }

  // A lambda, so that the message is formatted just when one of the two steps below fails.
  const auto context = [&] {
    return base::Sprintf("unable to build the pipeline definitions of workflow %q", workflow.Name);
  };
  auto filter = resolveFilter(workflow.Filter, filters);
  if (!filter) return base::Fail(base::Error::Context(context(), filter.error()));
  // Like the filter, the rules are resolved once, before any definition is built, so an error
  // returns no partial list.
  auto rule_defs = fromRuleMapToRuleDefs(workflow, rules, env.AnomalyDefaults());
  if (!rule_defs) return base::Fail(base::Error::Context(context(), rule_defs.error()));

  std::vector<records::PipelineDef> out;
  // Three sources and two rules give six definitions, ordered by source and then by rule. If
  // either list is empty, so is the result, and that is not an error.
  out.reserve(sources.size() * rule_defs->size());
  for (auto& source : sources) {
    for (const auto& rule : *rule_defs) {
      records::PipelineDef def;
      def.Workflow = workflow.Name;
      // Copied and not moved, because the next rule needs the same source again; the rule and
      // filter are copied for the same reason.
      def.Source = source;
      def.Rule = rule;
      def.Filter = *filter;
      out.push_back(std::move(def));
    }
  }
  return out;
}

}  // namespace mv::discover
