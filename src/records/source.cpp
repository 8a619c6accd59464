#include "records/source.h"

#include "records/source_id.h"
#include "records/text_forms.h"

namespace mv::records {
namespace {

// Appends the parts to `out`, making room for all of them at once.
void AppendCat(std::string& out, std::initializer_list<std::string_view> parts) {
  size_t n = out.size();
  for (auto p : parts) n += p.size();
  out.reserve(n);
  for (auto p : parts) out += p;
}

std::string Cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  AppendCat(out, parts);
  return out;
}

std::string List(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ' ';
    out += v[i];
  }
  return out + "]";
}

// Most of a definition's durations are unset.
std::string DurationText(std::chrono::nanoseconds d) {
  return d.count() == 0 ? std::string("0s") : records::FormatDuration(d);
}

std::string_view Redacted(const std::string& s) { return s.empty() ? "" : "[redacted]"; }

std::string_view Bool(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string IncludeExcludeText(const std::vector<std::string>& include,
                               const std::vector<std::string>& exclude) {
  return "{" + List(include) + " " + List(exclude) + "}";
}

std::string Containers::PlusString() const {
  return "{Include:" + List(Include) + " Exclude:" + List(Exclude) + "}";
}

std::string Pods::PlusString() const {
  return "{Include:" + List(Include) + " Exclude:" + List(Exclude) + "}";
}

EventHub ParseEventHubConnStr(std::string_view conn) {
  EventHub hub;
  size_t pos = 0;
  while (pos <= conn.size()) {
    size_t end = conn.find(';', pos);
    if (end == std::string_view::npos) end = conn.size();
    std::string_view part = conn.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty()) continue;
    size_t eq = part.find('=');
    if (eq == std::string_view::npos || part.find('=', eq + 1) != std::string_view::npos) continue;
    std::string_view key = part.substr(0, eq), value = part.substr(eq + 1);
    if (key == "Endpoint") {
      hub.Endpoint = value;
    } else if (key == "EntityPath") {
      hub.EntityPath = value;
    }
  }
  return hub;
}

std::string SourceIDParts::Joined() const {
  return Cat({Tag, "|", Kind, "|", Host, "|", Type, "|", Detail});
}

SourceIDParts NameParts(const SourceDef& s) {
  if (const SourceType* type = FindSourceType(s.Type)) {
    return {s.Tag, "stat", s.Host, s.Type, type->Detail(s)};
  }
  if (s.AgentStats) return {s.Tag, "agentstat", s.Host, "agent", "-"};
  if (s.ContainerStats) return {s.Tag, "containerstat", s.Host, "container", "-"};
  if (s.SystemStats) return {s.Tag, "systemstat", s.Host, "system", "-"};
  if (s.ProcessStats) return {s.Tag, "processstat", s.Host, "process", "-"};
  return {s.Tag, "stat", s.Host, "Unknown", "Unknown"};
}

std::string SourceDef::Name() const { return NameParts(*this).Joined(); }

std::string SourceDef::ShortName() const {
  const SourceType* type = FindSourceType(Type);
  if (type == nullptr) return "Unknown";
  return type->ShortName != nullptr ? type->ShortName(*this) : type->Detail(*this);
}

SourceIDParts GroupIDParts(const SourceDef& s) {
  if (s.GroupName.empty()) return NameParts(s);
  return {s.Tag, "stat", s.Host, s.GroupName, "combined"};
}

std::string SourceDef::GroupID() const { return GroupIDParts(*this).Joined(); }

std::string SourceDef::ClusterFullSourceName() const {
  return Cat({Tag, "|cluster|", Host, "|", Type, "|", ShortName()});
}

bool SourceDef::IsStatSource() const {
  return AgentStats || ContainerStats || SystemStats || ProcessStats;
}

void SourceDef::AppendPlusString(std::string& out) const {
  const ExecSettings& exec = SettingsOf<ExecSettings>();
  const DemoSettings& demo = SettingsOf<DemoSettings>();
  const EventHubSettings& hub = SettingsOf<EventHubSettings>();
  std::string groups = "[";
  const std::vector<ProcessGroup>& process_groups =
      SettingsOf<ProcessStatsSettings>().ProcessGroups;
  for (size_t i = 0; i < process_groups.size(); ++i) {
    const auto& g = process_groups[i];
    if (i > 0) groups += ' ';
    AppendCat(groups,
              {"{Include:{Users:", List(g.Include.Users), " Cmds:", List(g.Include.Cmds),
               "} Exclude:{Users:", List(g.Exclude.Users), " Cmds:", List(g.Exclude.Cmds), "}}"});
  }
  groups += "]";
  AppendCat(out, {"{ClientID:",
                  ClientID,
                  " Tag:",
                  Tag,
                  " Host:",
                  Host,
                  " Type:",
                  Type,
                  " Path:",
                  Path,
                  " Port:",
                  std::to_string(Port),
                  " Protocol:",
                  Protocol,
                  " ContainerID:",
                  ContainerID,
                  " ContainerImage:",
                  ContainerImage,
                  " TLS:",
                  SettingsOf<PortListenerSettings>().TLS ? "{...}" : "<nil>",
                  " Containers:{Include:",
                  List(Containers.Include),
                  " Exclude:",
                  List(Containers.Exclude),
                  "} ExecName:",
                  exec.Name,
                  " ExecCommand:",
                  MaskArguments(exec.Command, "[redacted]"),
                  " ExecScript:",
                  Redacted(exec.Script),
                  " ExecInterval:",
                  DurationText(exec.Interval),
                  " AgentStats:",
                  Bool(AgentStats),
                  " ContainerStats:",
                  Bool(ContainerStats),
                  " SystemStats:",
                  Bool(SystemStats),
                  " ProcessStats:",
                  Bool(ProcessStats),
                  " K8sEvents:",
                  Bool(K8sEvents),
                  " ProcessGroups:",
                  groups,
                  " DemoName:",
                  demo.Name,
                  " DemoSpeed:",
                  DurationText(demo.Speed),
                  " DemoErrorInterval:",
                  DurationText(demo.ErrorInterval),
                  " DemoErrorCount:",
                  std::to_string(demo.ErrorCount),
                  " Pods:{Include:",
                  List(Pods.Include),
                  " Exclude:",
                  List(Pods.Exclude),
                  "} PodName:",
                  PodName,
                  " PodNamespace:",
                  PodNamespace,
                  " ContainerName:",
                  ContainerName,
                  " GroupName:",
                  GroupName,
                  " DockerMode:",
                  Bool(DockerMode),
                  " LinePattern:",
                  LinePattern,
                  " EnableIncomingLineAnomalies:",
                  Bool(EnableIncomingLineAnomalies),
                  " AutoDetectLinePattern:",
                  Bool(AutoDetectLinePattern),
                  " ConnectionString:",
                  Redacted(hub.ConnectionString),
                  " PartitionIDs:",
                  List(hub.PartitionIDs),
                  " CheckpointDirectory:",
                  hub.CheckpointDirectory,
                  " StorageAccountName:",
                  hub.StorageAccountName,
                  " StorageAccountKey:",
                  Redacted(hub.StorageAccountKey),
                  " StorageContainerName:",
                  hub.StorageContainerName,
                  " ConsumerGroup:",
                  hub.ConsumerGroup,
                  "}"});
}

std::string SourceDef::PlusString() const {
  std::string out;
  AppendPlusString(out);
  return out;
}

}  // namespace mv::records
