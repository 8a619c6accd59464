// The workflow half of the configuration adaptor: one workflow of a loaded document becomes the
// pipeline definitions the engine runs for it, one per concrete source, each with the workflow's
// rule definition (rules.h) and its resolved filter.
//
// The discovery master calls `fromWorkflowToPipelineDef` for every workflow an agent instance
// starts, and again after each reload. Nothing here keeps state or changes the document; the
// host name and the runtime's anomaly defaults are read at call time. Safe to call from any
// thread. The compiled patterns of one call's filter and rules are shared read-only by all of
// its pipeline definitions.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/inputs.h"
#include "config/outputs.h"
#include "config/processors.h"
#include "internal/runtime/runtime.h"
#include "records/rule.h"
#include "records/source.h"

namespace mv::discover {

// The sources one conversion has already taken. Ports, files and container selections share the
// set, but each kind keys its own entries (a port also by its protocol), so a file named "514"
// never hides port 514, and a TCP and a UDP listener on one port are two sources. A key is a
// list of texts rather than one joined text so that no two different selections can collide.
using SeenSet = std::set<std::vector<std::string>>;

// The port numbers that `ports` lists with more than one protocol. Their sources carry the
// protocol in their source id (`records::SourceDef::ProtocolInID`): the engine files sources by id,
// and a TCP and a UDP listener on one port must not share one.
std::set<uint64_t> portsWithSeveralProtocols(const std::vector<config::InputPort>& ports);

// The helpers append one source definition per entry to `defs`, each with the tag, the agent's
// host name, the kind's type word and the entry's settings. The three that take `seen` skip an
// entry whose key is already there and record the key of each entry they take. `group` is the
// workflow's combined source name; the kinds that join combined sources carry it.
void addPortSources(const std::string& tag, const std::vector<config::InputPort>& ports,
                    std::vector<records::SourceDef>& defs, const std::string& group, SeenSet& seen);
void addFileSources(const std::string& tag, const std::vector<config::InputFile>& files,
                    std::vector<records::SourceDef>& defs, const std::string& group, SeenSet& seen);
void addDockerSources(const std::string& tag, const std::vector<config::DockerContainers>& entries,
                      std::vector<records::SourceDef>& defs, const std::string& group,
                      SeenSet& seen);
// Kubernetes and ECS sources never join a combined source.
void addKubernetesSources(const std::string& tag,
                          const std::vector<config::KubernetesPods>& entries,
                          std::vector<records::SourceDef>& defs);
void addECSSources(const std::string& tag, const std::vector<config::ECSContainers>& entries,
                   std::vector<records::SourceDef>& defs);
void addWinEvents(const std::string& tag, const std::vector<config::WinEvent>& entries,
                  std::vector<records::SourceDef>& defs, const std::string& group);
// An unnamed exec entry takes its name from `config::InputExec::GetName`.
void addExecs(const std::string& tag, const std::vector<config::InputExec>& entries,
              std::vector<records::SourceDef>& defs, const std::string& group);
void addDemo(const std::string& tag, const std::vector<config::InputDemo>& entries,
             std::vector<records::SourceDef>& defs, const std::string& group);
void addMVPortCollectors(const std::string& tag,
                         const std::vector<config::MVPortCollector>& entries,
                         std::vector<records::SourceDef>& defs, const std::string& group);
void addEventHubCollectors(const std::string& tag,
                           const std::vector<config::EventHubCollector>& entries,
                           std::vector<records::SourceDef>& defs, const std::string& group);

// The document's process groups with their labels dropped, matchers unchanged and in order.
std::vector<records::ProcessGroup> convertProcessGroups(
    const std::vector<config::ProcessGroup>& groups);

// "partition_ids" split at every ",", parts kept as written (blanks and empty parts included);
// an empty text names no partition, so the event hub is read through the processor host.
std::vector<std::string> splitPartitionIDs(const std::string& ids);

// The workflow's filter: the last entry of `filters` whose name equals `name` byte for byte,
// converted by its type ("" or "regex": `Pattern`; "buffered-trace": the trace id and failure
// patterns, sample rate and deadline; any other type, compared with case: name and type only).
// No match gives an empty definition. Fails only on a pattern that does not compile.
base::Result<records::FilterDef> resolveFilter(const std::string& name,
                                               const std::vector<config::Filter>& filters);

// The pipeline definitions of one workflow: for each bundle in order, its stat sources (agent,
// container, system, process), Kubernetes events, then its ports, files, containers, pods, ECS
// containers, event-log channels, execs, demos, collector ports and event hubs, each list in
// document order; every source paired with the workflow's rule definition and filter. No source
// gives an empty list. A pattern that does not compile (possible only for a document that
// skipped validation) fails the whole workflow rather than leaving an absent pattern behind.
// `shared_ports` names the ports whose sources carry their protocol in the source id; callers
// that convert every workflow of one document pass `portsWithSeveralProtocols` of the document's
// "ports", so that a listener has the same id in every workflow. Without it the set is made from
// this workflow's bundles. `env` is the agent instance's: its tag names the sources, and its
// anomaly settings fill what the rules leave out.
base::Result<std::vector<records::PipelineDef>> fromWorkflowToPipelineDef(
    const runtime::Environment& env, const config::WorkflowConfig& workflow,
    const std::vector<config::Inputs>& bundles, const config::Rule& rules,
    const std::vector<config::Filter>& filters, const std::set<uint64_t>* shared_ports = nullptr);

}  // namespace mv::discover
