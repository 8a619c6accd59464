#include "records/source.h"

#include "records/source_id.h"
#include "records/text_forms.h"

namespace mv::records {
namespace {

std::string Cat(std::initializer_list<std::string_view> parts) {
  size_t n = 0;
  for (auto p : parts) n += p.size();
  std::string out;
  out.reserve(n);
  for (auto p : parts) out += p;
  return out;
}

// Appends "[a b c]" to `out`.
void AppendList(std::string& out, const std::vector<std::string>& v) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ' ';
    out += v[i];
  }
  out += ']';
}

// Appends the duration's text ("1m30s"); most of a definition's durations are unset.
void AppendDuration(std::string& out, std::chrono::nanoseconds d) {
  if (d.count() == 0) {
    out += "0s";
  } else {
    out += records::FormatDuration(d);
  }
}

std::string List(const std::vector<std::string>& v) {
  std::string out;
  AppendList(out, v);
  return out;
}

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
  // Literals with their lengths: no length to work out at each append.
  using namespace std::string_view_literals;
  const ExecSettings& exec = SettingsOf<ExecSettings>();
  const DemoSettings& demo = SettingsOf<DemoSettings>();
  const EventHubSettings& hub = SettingsOf<EventHubSettings>();
  const std::vector<ProcessGroup>& process_groups =
      SettingsOf<ProcessStatsSettings>().ProcessGroups;
  // Room for the field names and the usual values at once.
  out.reserve(out.size() + 704 + ClientID.size() + Tag.size() + Host.size() + Type.size() +
              Path.size() + LinePattern.size() + GroupName.size());
  out += "{ClientID:"sv;
  out += ClientID;
  out += " Tag:"sv;
  out += Tag;
  out += " Host:"sv;
  out += Host;
  out += " Type:"sv;
  out += Type;
  out += " Path:"sv;
  out += Path;
  out += " Port:"sv;
  out += std::to_string(Port);
  out += " Protocol:"sv;
  out += Protocol;
  out += " ContainerID:"sv;
  out += ContainerID;
  out += " ContainerImage:"sv;
  out += ContainerImage;
  out += " TLS:"sv;
  out += SettingsOf<PortListenerSettings>().TLS ? std::string_view("{...}")
                                                : std::string_view("<nil>");
  out += " Containers:{Include:"sv;
  AppendList(out, Containers.Include);
  out += " Exclude:"sv;
  AppendList(out, Containers.Exclude);
  out += "} ExecName:"sv;
  out += exec.Name;
  out += " ExecCommand:"sv;
  out += MaskArguments(exec.Command, "[redacted]");
  out += " ExecScript:"sv;
  if (!exec.Script.empty()) out += "[redacted]"sv;
  out += " ExecInterval:"sv;
  AppendDuration(out, exec.Interval);
  out += " AgentStats:"sv;
  out += Bool(AgentStats);
  out += " ContainerStats:"sv;
  out += Bool(ContainerStats);
  out += " SystemStats:"sv;
  out += Bool(SystemStats);
  out += " ProcessStats:"sv;
  out += Bool(ProcessStats);
  out += " K8sEvents:"sv;
  out += Bool(K8sEvents);
  out += " ProcessGroups:"sv;
  out += '[';
  for (size_t i = 0; i < process_groups.size(); ++i) {
    const auto& g = process_groups[i];
    if (i > 0) out += ' ';
    out += "{Include:{Users:"sv;
    AppendList(out, g.Include.Users);
    out += " Cmds:"sv;
    AppendList(out, g.Include.Cmds);
    out += "} Exclude:{Users:"sv;
    AppendList(out, g.Exclude.Users);
    out += " Cmds:"sv;
    AppendList(out, g.Exclude.Cmds);
    out += "}}"sv;
  }
  out += ']';
  out += " DemoName:"sv;
  out += demo.Name;
  out += " DemoSpeed:"sv;
  AppendDuration(out, demo.Speed);
  out += " DemoErrorInterval:"sv;
  AppendDuration(out, demo.ErrorInterval);
  out += " DemoErrorCount:"sv;
  out += std::to_string(demo.ErrorCount);
  out += " Pods:{Include:"sv;
  AppendList(out, Pods.Include);
  out += " Exclude:"sv;
  AppendList(out, Pods.Exclude);
  out += "} PodName:"sv;
  out += PodName;
  out += " PodNamespace:"sv;
  out += PodNamespace;
  out += " ContainerName:"sv;
  out += ContainerName;
  out += " GroupName:"sv;
  out += GroupName;
  out += " DockerMode:"sv;
  out += Bool(DockerMode);
  out += " LinePattern:"sv;
  out += LinePattern;
  out += " EnableIncomingLineAnomalies:"sv;
  out += Bool(EnableIncomingLineAnomalies);
  out += " AutoDetectLinePattern:"sv;
  out += Bool(AutoDetectLinePattern);
  out += " ConnectionString:"sv;
  if (!hub.ConnectionString.empty()) out += "[redacted]"sv;
  out += " PartitionIDs:"sv;
  AppendList(out, hub.PartitionIDs);
  out += " CheckpointDirectory:"sv;
  out += hub.CheckpointDirectory;
  out += " StorageAccountName:"sv;
  out += hub.StorageAccountName;
  out += " StorageAccountKey:"sv;
  if (!hub.StorageAccountKey.empty()) out += "[redacted]"sv;
  out += " StorageContainerName:"sv;
  out += hub.StorageContainerName;
  out += " ConsumerGroup:"sv;
  out += hub.ConsumerGroup;
  out += "}"sv;
}

std::string SourceDef::PlusString() const {
  std::string out;
  AppendPlusString(out);
  return out;
}

}  // namespace mv::records
