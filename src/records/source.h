// SourceDef: one concrete source of logs or statistics with the settings its
// kind needs (those that several kinds share as fields, those of one kind alone
// in `Settings`), and the texts that name it everywhere (source id, short name,
// group id, cluster source name).
//
// A plain value: copied into every pipeline definition, tailer and cluster
// store that needs it, never shared for writing. A port's TLS settings are
// shared read-only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mv::tlsext {
struct Config;
}  // namespace mv::tlsext

namespace mv::records {

// Source type words, compared with case.
inline constexpr std::string_view kSourceFile = "File";
inline constexpr std::string_view kSourcePort = "Port";
inline constexpr std::string_view kSourceDemo = "Demo";
inline constexpr std::string_view kSourceExec = "Exec";
inline constexpr std::string_view kSourceDocker = "Docker";
inline constexpr std::string_view kSourceECS = "ECS";
inline constexpr std::string_view kSourceK8s = "K8s";
inline constexpr std::string_view kSourceK8sEvent = "K8sEvent";
inline constexpr std::string_view kSourceWinEvent = "WinEvent";
inline constexpr std::string_view kSourceEventHub = "eventhub";
inline constexpr std::string_view kSourceMVPortCollector = "mvportcollector";

// "{[a b] [c]}": the include list, a blank and the exclude list. Discovery
// keys its watchers by this text, so equal lists give equal keys.
std::string IncludeExcludeText(const std::vector<std::string>& include,
                               const std::vector<std::string>& exclude);

struct Containers {
  std::vector<std::string> Include, Exclude;
  const std::vector<std::string>& Includes() const { return Include; }
  const std::vector<std::string>& Excludes() const { return Exclude; }
  std::string String() const { return IncludeExcludeText(Include, Exclude); }
  std::string PlusString() const;
  friend bool operator==(const Containers&, const Containers&) = default;
};

struct Pods {
  std::vector<std::string> Include, Exclude;
  const std::vector<std::string>& Includes() const { return Include; }
  const std::vector<std::string>& Excludes() const { return Exclude; }
  std::string String() const { return IncludeExcludeText(Include, Exclude); }
  std::string PlusString() const;
  friend bool operator==(const Pods&, const Pods&) = default;
};

struct ProcessMatcher {
  std::vector<std::string> Users, Cmds;
  friend bool operator==(const ProcessMatcher&, const ProcessMatcher&) = default;
};

struct ProcessGroup {
  ProcessMatcher Include, Exclude;
  friend bool operator==(const ProcessGroup&, const ProcessGroup&) = default;
};

struct EventHub {
  std::string Endpoint, EntityPath;
  std::string String() const { return "{" + Endpoint + " " + EntityPath + "}"; }
  std::string PlusString() const {
    return "{Endpoint:" + Endpoint + " EntityPath:" + EntityPath + "}";
  }
  friend bool operator==(const EventHub&, const EventHub&) = default;
};

// Reads "Endpoint" and "EntityPath" out of an event hub connection string
// ("Key=Value;..."). A part that is not exactly one key and one value, such
// as a shared-access key whose value holds "=", is skipped; missing keys stay
// empty. Never fails.
EventHub ParseEventHubConnStr(std::string_view conn);

// The settings that only one kind of source has, held by `SourceDef::Settings`.
struct ExecSettings {
  std::string Name;
  std::string Command;  // split at blanks into the program and its arguments
  std::string Script;   // when set, the command's last argument
  std::chrono::nanoseconds Interval{0};
  friend bool operator==(const ExecSettings&, const ExecSettings&) = default;
};

struct DemoSettings {
  std::string Name;
  std::chrono::nanoseconds Speed{0};
  std::chrono::nanoseconds ErrorInterval{0};
  int ErrorCount = 0;
  friend bool operator==(const DemoSettings&, const DemoSettings&) = default;
};

struct EventHubSettings {
  std::string ConnectionString;  // holds the event hub's access key
  std::vector<std::string> PartitionIDs;
  std::string CheckpointDirectory;
  std::string StorageAccountName;
  std::string StorageAccountKey;  // a credential
  std::string StorageContainerName;
  std::string ConsumerGroup;
  friend bool operator==(const EventHubSettings&, const EventHubSettings&) = default;
};

// The listener of a syslog port (config::InputPort): its TLS settings, shared read-only and null
// for plain connections, and its bounds, where zero takes the listener's default.
struct PortListenerSettings {
  std::shared_ptr<const tlsext::Config> TLS;
  uint64_t MaxConnections = 0;
  std::chrono::nanoseconds IdleTimeout{0};
  std::chrono::nanoseconds HandshakeTimeout{0};
  uint64_t ReceiveBufferSize = 0;  // bytes
  // TLS settings compare by identity.
  friend bool operator==(const PortListenerSettings&, const PortListenerSettings&) = default;
};

// The process groups a process statistics source reports on (config::ProcessStats).
struct ProcessStatsSettings {
  std::vector<ProcessGroup> ProcessGroups;
  friend bool operator==(const ProcessStatsSettings&, const ProcessStatsSettings&) = default;
};

// The settings of one kind, or none (the kinds without settings of their own).
using SourceSettings = std::variant<std::monostate, ExecSettings, DemoSettings, EventHubSettings,
                                    PortListenerSettings, ProcessStatsSettings>;

struct SourceDef {
  std::string ClientID;  // never set by the system
  std::string Tag;
  std::string Host;
  std::string Type;  // a source type word; empty for statistics sources
  std::string Path;
  uint64_t Port = 0;
  std::string Protocol;
  // Set by the configuration adaptor on a port that the document listens on with both
  // protocols: the protocol joins the port in the source id ("514/udp"), so that the two
  // listeners are two sources. A port with one protocol keeps the bare number.
  bool ProtocolInID = false;
  std::string ContainerID;
  std::string ContainerImage;
  records::Containers Containers;
  bool AgentStats = false;
  bool ContainerStats = false;
  bool SystemStats = false;
  bool ProcessStats = false;
  bool K8sEvents = false;
  records::Pods Pods;
  std::string PodName;
  std::string PodNamespace;
  std::string ContainerName;
  std::string GroupName;
  bool DockerMode = false;
  std::string LinePattern;
  bool EnableIncomingLineAnomalies = false;
  bool AutoDetectLinePattern = false;
  // Set by discovery on what it finds after its first listing: the item is new, so its file is
  // read from its start rather than from its end. Not part of the text form.
  bool ReadFromStart = false;
  // The glob a discovered file's path matched; empty for a path named as it is. Not part of the
  // text form.
  std::string PathPattern;

  // The settings of its kind alone: exec, demo and event hub sources, ports and process
  // statistics have them (a port's listener bounds are not part of the text form; whether it
  // has TLS settings is).
  SourceSettings Settings;

  // The settings of kind S: those held, or zero settings when the source holds none or another
  // kind's (so that the text form shows every kind's fields).
  template <typename S>
  const S& SettingsOf() const {
    if (const S* held = std::get_if<S>(&Settings)) return *held;
    static const S kZero{};
    return kZero;
  }
  // The settings of kind S, made zero first when the source held none or another kind's.
  template <typename S>
  S& SetSettings() {
    if (!std::holds_alternative<S>(Settings)) Settings.template emplace<S>();
    return std::get<S>(Settings);
  }

  // The source id: tag, a kind word, host, type and a detail, joined by "|".
  std::string Name() const;
  // The detail of the source id alone ("Unknown" for unknown and statistics
  // sources, the type word for Kubernetes events).
  std::string ShortName() const;
  // The id shared by every source of a combined group; the source id when the
  // source stands alone.
  std::string GroupID() const;
  // The name under which the source's pattern clusters are kept.
  std::string ClusterFullSourceName() const;
  bool IsStatSource() const;

  // "{Field:value ...}" of every field, credentials (connection string,
  // storage account key) redacted; the default text form is the same.
  std::string PlusString() const;
  std::string String() const { return PlusString(); }
  // Appends the same text to `out`.
  void AppendPlusString(std::string& out) const;

  // Field-wise equality; TLS settings compare by identity.
  friend bool operator==(const SourceDef&, const SourceDef&) = default;
};

// ---- Source types -------------------------------------------------------------------------
//
// Each source type word has one row in `kSourceTypes`: how the detail part of its sources' ids
// is made from their settings. The input kinds whose sources are tailed name their type word
// (`kSourceType`, config/inputs.h); the configuration checks at compile time that each of them
// has a row here and each row is the type of one kind. A source whose type has no row (a
// statistics source, a word in another case) is named by its statistics flags, else "Unknown".
struct SourceType {
  std::string_view Word;
  // The detail of the source id ("/var/log/a.log", "514/udp", "nginx-0123456789ab").
  std::string (*Detail)(const SourceDef& source);
  // The short name, when it is not the detail.
  std::string (*ShortName)(const SourceDef& source) = nullptr;
};

inline constexpr SourceType kSourceTypes[] = {
    {kSourceFile, [](const SourceDef& s) { return s.Path; }},
    {kSourceWinEvent, [](const SourceDef& s) { return s.Path; }},
    {kSourceDemo, [](const SourceDef& s) { return s.SettingsOf<DemoSettings>().Name; }},
    {kSourceExec, [](const SourceDef& s) { return s.SettingsOf<ExecSettings>().Name; }},
    // "514", or "514/udp" for a port the document listens on with both protocols.
    {kSourcePort,
     [](const SourceDef& s) {
       return s.ProtocolInID ? std::to_string(s.Port) + "/" + s.Protocol : std::to_string(s.Port);
     }},
    // The image and the container id cut to its short form of 12 characters.
    {kSourceDocker,
     [](const SourceDef& s) { return s.ContainerImage + "-" + s.ContainerID.substr(0, 12); }},
    {kSourceECS,
     [](const SourceDef& s) { return s.ContainerImage + "-" + s.ContainerID.substr(0, 12); }},
    {kSourceK8s,
     [](const SourceDef& s) {
       return s.PodNamespace + "#" + s.PodName + "#" + s.ContainerName + "#" + s.Path;
     }},
    // One source for the cluster's events: no detail in the id, the type word as short name.
    {kSourceK8sEvent, [](const SourceDef&) { return std::string("-"); },
     [](const SourceDef&) { return std::string(kSourceK8sEvent); }},
    {kSourceEventHub,
     [](const SourceDef& s) {
       const EventHub hub = ParseEventHubConnStr(s.SettingsOf<EventHubSettings>().ConnectionString);
       return hub.Endpoint + "#" + hub.EntityPath;
     }},
    {kSourceMVPortCollector,
     [](const SourceDef& s) { return s.Protocol + "-" + std::to_string(s.Port); }},
};

// The row of the type word `word` (compared with case), or null.
constexpr const SourceType* FindSourceType(std::string_view word) {
  for (const SourceType& t : kSourceTypes) {
    if (t.Word == word) return &t;
  }
  return nullptr;
}

}  // namespace mv::records
