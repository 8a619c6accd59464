// The records of the document's "inputs" section: every input kind the agent reads, with its
// keys exactly as users write them, and the table of the kinds (`InputKinds`, below the records).
//
// Plain values; copies are independent except that an unnamed exec input shares its generated
// name with its copies (see `InputExec`). Safe to read from several threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/size.h"
#include "base/type_list.h"
#include "config/checks.h"
#include "records/source.h"

namespace mv::config {

// Splits a "labels" text at every comma and trims blanks around each part; empty parts stay
// labels (so "" is the one empty label) and repeats are kept.
std::vector<std::string> SplitLabels(std::string_view labels);

// Kept inline in every log input.
struct LogInputCommons {
  static constexpr std::string_view kTypeName = "config.LogInputCommons";
  // Comma-separated; blanks around a label are ignored; empty is the one empty label.
  std::string Labels;
  bool EnableIncomingLineAnomalies = false;

  template <typename V>
  void Visit(V& v) {
    v.Field("labels", Labels);
    v.Field("enable_incoming_line_anomalies", EnableIncomingLineAnomalies);
  }
  friend bool operator==(const LogInputCommons&, const LogInputCommons&) = default;
};

// "system_stats", "container_stats", "agent_stats". `Enabled` is set by the bundling by label,
// whatever the document says.
struct InputStats {
  static constexpr std::string_view kTypeName = "config.InputStats";
  std::string Labels;
  bool Enabled = false;

  template <typename V>
  void Visit(V& v) {
    v.Field("labels", Labels);
    v.Field("enabled", Enabled);
  }
  friend bool operator==(const InputStats&, const InputStats&) = default;
};

struct ProcessMatcher {
  static constexpr std::string_view kTypeName = "config.ProcessMatcher";
  std::vector<std::string> Users;
  std::vector<std::string> Cmds;  // regular expressions over command lines

  template <typename V>
  void Visit(V& v) {
    v.Field("users", Users);
    v.Field("cmds", Cmds);
  }
  friend bool operator==(const ProcessMatcher&, const ProcessMatcher&) = default;
};

struct ProcessGroup {
  static constexpr std::string_view kTypeName = "config.ProcessGroup";
  std::string Labels;
  ProcessMatcher Include;
  ProcessMatcher Exclude;

  template <typename V>
  void Visit(V& v) {
    v.Field("labels", Labels);
    v.Field("include", Include);
    v.Field("exclude", Exclude);
  }
  friend bool operator==(const ProcessGroup&, const ProcessGroup&) = default;
};

struct ProcessStats {
  static constexpr std::string_view kTypeName = "config.ProcessStats";
  std::vector<ProcessGroup> ProcessGroups;
  bool Enabled = false;

  template <typename V>
  void Visit(V& v) {
    v.Field("groups", ProcessGroups);
    v.Field("enabled", Enabled);
  }
  friend bool operator==(const ProcessStats&, const ProcessStats&) = default;
};

struct K8sEvents {
  static constexpr std::string_view kTypeName = "config.K8sEvents";
  LogInputCommons Commons;
  bool Enabled = false;

  template <typename V>
  void Visit(V& v) {
    v.Inline(Commons);
    v.Field("enabled", Enabled);
  }
  friend bool operator==(const K8sEvents&, const K8sEvents&) = default;
};

struct InputFile {
  static constexpr std::string_view kTypeName = "config.InputFile";
  LogInputCommons Commons;
  std::string Path;  // a path, or a pattern with "*"
  std::string LinePattern;
  bool DockerMode = false;
  bool AutoDetectLinePattern = false;

  template <typename V>
  void Visit(V& v) {
    v.Inline(Commons);
    v.Field("path", Path);
    v.Field("line_pattern", LinePattern);
    v.Field("docker_mode", DockerMode);
    v.Field("auto_detect_line_pattern", AutoDetectLinePattern);
  }
  friend bool operator==(const InputFile&, const InputFile&) = default;
};

struct WinEvent {
  static constexpr std::string_view kTypeName = "config.WinEvent";
  LogInputCommons Commons;
  std::string Channel;

  template <typename V>
  void Visit(V& v) {
    v.Inline(Commons);
    v.Field("channel", Channel);
  }
  friend bool operator==(const WinEvent&, const WinEvent&) = default;
};

// TLS keys of a TCP port or a stream; they map one to one onto the TLS settings.
struct TLS {
  static constexpr std::string_view kTypeName = "config.TLS";
  bool DisableVerify = false;
  std::string CAFile;
  std::string CAPath;
  std::string CRTFile;
  std::string KeyFile;
  std::string KeyPassword;  // a secret: no text form of the record shows it
  std::string ClientAuthType;

  template <typename V>
  void Visit(V& v) {
    v.Field("disable_verify", DisableVerify);
    v.Field("ca_file", CAFile);
    v.Field("ca_path", CAPath);
    v.Field("crt_file", CRTFile);
    v.Field("key_file", KeyFile);
    v.Field("key_password", KeyPassword);
    v.Field("client_auth_type", ClientAuthType);
  }
  friend bool operator==(const TLS&, const TLS&) = default;
};

// A syslog port. The listener's bounds are optional: a zero (or empty) value takes the
// listener's default, given beside each.
struct InputPort {
  static constexpr std::string_view kTypeName = "config.InputPort";
  LogInputCommons Commons;
  std::string Protocol;  // "tcp" or "udp"
  uint64_t Port = 0;
  std::string LinePattern;
  std::optional<TLS> Tls;  // absent: plain
  bool AutoDetectLinePattern = false;
  uint64_t MaxConnections = 0;                   // TCP: open connections at most; 1024
  std::chrono::nanoseconds IdleTimeout{0};       // TCP: time for a connection's first byte; 5m
  std::chrono::nanoseconds HandshakeTimeout{0};  // TLS: time for the handshake; 10s
  std::string ReceiveBufferSize;                 // UDP: a size ("16MB", "8388608"); 8 MiB

  // `ReceiveBufferSize` in bytes, 0 when empty; the size parser's error when it does not read.
  base::Result<uint64_t> ReceiveBufferBytes() const {
    if (ReceiveBufferSize.empty()) return uint64_t{0};
    return base::ParseSize(ReceiveBufferSize);
  }

  template <typename V>
  void Visit(V& v) {
    v.Inline(Commons);
    v.Field("protocol", Protocol);
    v.Field("port", Port);
    v.Field("line_pattern", LinePattern);
    v.Field("tls", Tls);
    v.Field("auto_detect_line_pattern", AutoDetectLinePattern);
    v.Field("max_connections", MaxConnections);
    v.Field("idle_timeout", IdleTimeout);
    v.Field("handshake_timeout", HandshakeTimeout);
    v.Field("receive_buffer_size", ReceiveBufferSize);
  }
  friend bool operator==(const InputPort&, const InputPort&) = default;
};

// Container, pod and ECS inputs share their keys. Each "include"/"exclude" entry is a
// comma-separated list of label=regex rules that must all match.
struct DockerContainers {
  static constexpr std::string_view kTypeName = "config.DockerContainers";
  LogInputCommons Commons;
  std::vector<std::string> Include;
  std::vector<std::string> Exclude;
  std::string LinePattern;
  bool AutoDetectLinePattern = false;

  template <typename V>
  void Visit(V& v) {
    v.Inline(Commons);
    v.Field("include", Include);
    v.Field("exclude", Exclude);
    v.Field("line_pattern", LinePattern);
    v.Field("auto_detect_line_pattern", AutoDetectLinePattern);
  }
  friend bool operator==(const DockerContainers&, const DockerContainers&) = default;
};

struct KubernetesPods : DockerContainers {
  static constexpr std::string_view kTypeName = "config.KubernetesPods";
  friend bool operator==(const KubernetesPods&, const KubernetesPods&) = default;
};

struct ECSContainers : DockerContainers {
  static constexpr std::string_view kTypeName = "config.ECSContainers";
  friend bool operator==(const ECSContainers&, const ECSContainers&) = default;
};

// A command run on a period. An input written without "name" is given one generated name when
// the document is decoded, kept by every copy of that document, so that converting the same
// loaded document twice yields the same source; the generated name takes no part in comparing
// documents.
struct InputExec {
  static constexpr std::string_view kTypeName = "config.InputExec";
  LogInputCommons Commons;
  std::string Name;
  std::string Command;  // split at blanks into the program and its arguments
  std::string Script;   // when set, the command's last argument
  std::chrono::nanoseconds Interval{0};

  // `Name`, or "script_" and a random UUID when the document gives none.
  std::string GetName() const;

  template <typename V>
  void Visit(V& v) {
    v.Inline(Commons);
    v.Field("name", Name);
    v.Field("command", Command);
    v.Field("script", Script);
    v.Field("interval", Interval);
  }
  friend bool operator==(const InputExec& a, const InputExec& b) {
    return a.Commons == b.Commons && a.Name == b.Name && a.Command == b.Command &&
           a.Script == b.Script && a.Interval == b.Interval;
  }

 private:
  mutable std::shared_ptr<const std::string> generated_name_;
  friend struct InputExecNames;
};

struct InputDemo {
  static constexpr std::string_view kTypeName = "config.InputDemo";
  LogInputCommons Commons;
  std::string Name;
  std::chrono::nanoseconds Speed{0};
  std::chrono::nanoseconds ErrorInterval{0};
  int64_t ErrorCount = 0;

  template <typename V>
  void Visit(V& v) {
    v.Inline(Commons);
    v.Field("name", Name);
    v.Field("speed", Speed);
    v.Field("error_interval", ErrorInterval);
    v.Field("error_count", ErrorCount);
  }
  friend bool operator==(const InputDemo&, const InputDemo&) = default;
};

struct MVPortCollector {
  static constexpr std::string_view kTypeName = "config.MVPortCollector";
  LogInputCommons Commons;
  uint64_t Port = 0;
  std::string Protocol;  // "tcp" or "http"

  template <typename V>
  void Visit(V& v) {
    v.Inline(Commons);
    v.Field("port", Port);
    v.Field("protocol", Protocol);
  }
  friend bool operator==(const MVPortCollector&, const MVPortCollector&) = default;
};

struct EventHubCollector {
  static constexpr std::string_view kTypeName = "config.EventHubCollector";
  LogInputCommons Commons;
  std::string ConnectionString;  // a secret: must name "Endpoint" and "EntityPath"
  std::string ConsumerGroup;
  std::string StorageAccountName;
  std::string StorageAccountKey;  // a secret
  std::string StorageContainerName;
  std::string PartitionIDs;  // comma-separated
  std::string CheckpointDirectory;

  template <typename V>
  void Visit(V& v) {
    v.Inline(Commons);
    v.Field("connection_string", ConnectionString);
    v.Field("consumer_group", ConsumerGroup);
    v.Field("storage_account_name", StorageAccountName);
    v.Field("storage_account_key", StorageAccountKey);
    v.Field("storage_container_name", StorageContainerName);
    v.Field("partition_ids", PartitionIDs);
    v.Field("checkpoint_dir", CheckpointDirectory);
  }
  friend bool operator==(const EventHubCollector&, const EventHubCollector&) = default;
};

// Accepted and kept; nothing in the agent acts on these switches.
struct ResourceMonitoringInputs {
  static constexpr std::string_view kTypeName = "config.ResourceMonitoringInputs";
  bool DisableLocalhostResourceMonitor = false;
  bool DisableDockerResourceMonitor = false;

  template <typename V>
  void Visit(V& v) {
    v.Field("disable_localhost_resource_usage_monitor", DisableLocalhostResourceMonitor);
    v.Field("disable_docker_resource_usage_monitor", DisableDockerResourceMonitor);
  }
  friend bool operator==(const ResourceMonitoringInputs&,
                         const ResourceMonitoringInputs&) = default;
};

// The value of "inputs".
struct Inputs {
  static constexpr std::string_view kTypeName = "config.Inputs";
  InputStats SystemStats;
  InputStats ContainerStats;
  InputStats AgentStats;
  config::ProcessStats ProcessStats;
  config::K8sEvents K8sEvents;
  std::vector<InputFile> InputFiles;
  std::vector<WinEvent> WinEvents;
  std::vector<InputPort> Ports;
  std::vector<DockerContainers> Containers;
  std::vector<InputExec> Execs;
  std::vector<InputDemo> Demos;
  std::vector<KubernetesPods> Kubernetes;
  std::vector<config::ECSContainers> ECSContainers;
  std::vector<MVPortCollector> MVPortCollectors;
  std::vector<EventHubCollector> EventHubs;
  config::ResourceMonitoringInputs ResourceMonitoringInputs;
  DockerContainers Docker;  // accepted and kept; container inputs come from "containers"

  // The keys of every kind of `InputKinds` in its order, then the switches and
  // "docker_containers" (defined below the kinds).
  template <typename V>
  void Visit(V& v);
  friend bool operator==(const Inputs&, const Inputs&) = default;
};

// Gives every unnamed exec input of `inputs` its generated name (done once per decoded document).
struct InputExecNames {
  static void Assign(Inputs& inputs);
};

// The inputs of each label, one bundle per label (see `Config::GetInputsMap`).
using InputsMap = std::map<std::string, Inputs>;

// ---- The input kinds -----------------------------------------------------------------------
//
// Each kind of "inputs" is described once here: its document key and the field of `Inputs` that
// holds it (`kKey`, `kField`), how its labels bundle it (`ForEachLabels`, `Bundle`), its checks,
// and the source type word of the sources it becomes (`kSourceType`, absent for the statistics
// kinds, which have no tailer; its row in `records::kSourceTypes` makes the detail of their
// ids). Its checks are optional and run sort by sort over every kind, so
// that findings come grouped: `Check` (its settings, entry by entry), `kLineReader` with
// `kListName` (its "line_pattern", read as that reader reads it), `kDiscoverySource` (its include
// and exclude rules, read as discovery reads them for that source type) and `CheckCommands` (its
// command-line patterns). `InputKinds` lists every kind; the adaptor
// (internal/discover/adaptor.cpp) and the tailer factory (internal/input/factory) each answer for
// every kind of it, so that a kind added here fails to compile until both do.

// A kind whose value is a list of entries, each bundled by its own labels.
template <typename E, std::vector<E> Inputs::*L>
struct ListInputKind {
  using Entry = E;
  static constexpr std::vector<E> Inputs::*kField = L;

  template <typename F>
  static void ForEachLabels(const Inputs& in, F&& f) {
    for (const E& e : in.*L) f(e.Commons.Labels);
  }
  // Appends a copy of each entry to the list of its kind in the bundle of each of its labels.
  static void Bundle(const Inputs& in, InputsMap& out) {
    for (const E& e : in.*L) {
      for (const std::string& label : SplitLabels(e.Commons.Labels)) {
        (out[label].*L).push_back(e);
      }
    }
  }
};

// A statistics switch: every label it names gets it switched on.
template <InputStats Inputs::*S>
struct StatsInputKind {
  using Entry = InputStats;
  static constexpr InputStats Inputs::*kField = S;

  template <typename F>
  static void ForEachLabels(const Inputs& in, F&& f) {
    f((in.*S).Labels);
  }
  static void Bundle(const Inputs& in, InputsMap& out) {
    for (const std::string& label : SplitLabels((in.*S).Labels)) (out[label].*S).Enabled = true;
  }
};

struct SystemStatsKind : StatsInputKind<&Inputs::SystemStats> {
  static constexpr std::string_view kKey = "system_stats";
};
struct ContainerStatsKind : StatsInputKind<&Inputs::ContainerStats> {
  static constexpr std::string_view kKey = "container_stats";
};
struct AgentStatsKind : StatsInputKind<&Inputs::AgentStats> {
  static constexpr std::string_view kKey = "agent_stats";
};

// Each process group is bundled under its own labels, switching the kind on there.
struct ProcessStatsKind {
  using Entry = config::ProcessStats;
  static constexpr std::string_view kKey = "process_stats";
  static constexpr config::ProcessStats Inputs::*kField = &Inputs::ProcessStats;

  template <typename F>
  static void ForEachLabels(const Inputs& in, F&& f) {
    for (const ProcessGroup& g : in.ProcessStats.ProcessGroups) f(g.Labels);
  }
  static void Bundle(const Inputs& in, InputsMap& out);
  // The include and exclude command-line patterns of every group.
  static void CheckCommands(const config::ProcessStats& stats, base::MultiError& errs);
};

// Switched on, with its anomaly switch, in the bundle of each label.
struct K8sEventsKind {
  using Entry = config::K8sEvents;
  static constexpr std::string_view kKey = "k8s_events";
  static constexpr config::K8sEvents Inputs::*kField = &Inputs::K8sEvents;
  static constexpr std::string_view kSourceType = records::kSourceK8sEvent;

  template <typename F>
  static void ForEachLabels(const Inputs& in, F&& f) {
    f(in.K8sEvents.Commons.Labels);
  }
  static void Bundle(const Inputs& in, InputsMap& out);
};

struct FilesKind : ListInputKind<InputFile, &Inputs::InputFiles> {
  static constexpr std::string_view kKey = "files";
  static constexpr std::string_view kListName = "InputFiles";
  static constexpr std::string_view kSourceType = records::kSourceFile;
  static constexpr LineReader kLineReader = LineReader::kFile;
};

struct WinEventsKind : ListInputKind<WinEvent, &Inputs::WinEvents> {
  static constexpr std::string_view kKey = "winevents";
  static constexpr std::string_view kSourceType = records::kSourceWinEvent;
};

struct PortsKind : ListInputKind<InputPort, &Inputs::Ports> {
  static constexpr std::string_view kKey = "ports";
  static constexpr std::string_view kListName = "Ports";
  static constexpr std::string_view kSourceType = records::kSourcePort;
  static constexpr LineReader kLineReader = LineReader::kStream;
  // The protocol and the listener's bounds.
  static void Check(const InputPort& port, base::MultiError& errs);
};

struct ContainersKind : ListInputKind<DockerContainers, &Inputs::Containers> {
  static constexpr std::string_view kKey = "containers";
  static constexpr std::string_view kListName = "Containers";
  static constexpr std::string_view kSourceType = records::kSourceDocker;
  static constexpr LineReader kLineReader = LineReader::kStream;
  static constexpr std::string_view kDiscoverySource = records::kSourceDocker;
};

struct ExecsKind : ListInputKind<InputExec, &Inputs::Execs> {
  static constexpr std::string_view kKey = "execs";
  static constexpr std::string_view kSourceType = records::kSourceExec;
  // Its interval is required.
  static void Check(const InputExec& exec, base::MultiError& errs);
};

struct DemosKind : ListInputKind<InputDemo, &Inputs::Demos> {
  static constexpr std::string_view kKey = "demos";
  static constexpr std::string_view kSourceType = records::kSourceDemo;
  // Its error interval and speed are required.
  static void Check(const InputDemo& demo, base::MultiError& errs);
};

struct KubernetesKind : ListInputKind<KubernetesPods, &Inputs::Kubernetes> {
  static constexpr std::string_view kKey = "kubernetes";
  static constexpr std::string_view kListName = "Kubernetes";
  static constexpr std::string_view kSourceType = records::kSourceK8s;
  static constexpr LineReader kLineReader = LineReader::kFile;
  static constexpr std::string_view kDiscoverySource = records::kSourceK8s;
};

struct ECSKind : ListInputKind<config::ECSContainers, &Inputs::ECSContainers> {
  static constexpr std::string_view kKey = "ecs";
  static constexpr std::string_view kListName = "ECSContainers";
  static constexpr std::string_view kSourceType = records::kSourceECS;
  static constexpr LineReader kLineReader = LineReader::kFile;
  static constexpr std::string_view kDiscoverySource = records::kSourceECS;
};

struct MVPortsKind : ListInputKind<MVPortCollector, &Inputs::MVPortCollectors> {
  static constexpr std::string_view kKey = "mv_ports";
  static constexpr std::string_view kSourceType = records::kSourceMVPortCollector;
  // Its protocol.
  static void Check(const MVPortCollector& collector, base::MultiError& errs);
};

struct EventHubsKind : ListInputKind<EventHubCollector, &Inputs::EventHubs> {
  static constexpr std::string_view kKey = "eventhubs";
  static constexpr std::string_view kSourceType = records::kSourceEventHub;
  // The hub named by its connection string, and the settings of its mode.
  static void Check(const EventHubCollector& hub, base::MultiError& errs);
};

// Every input kind, in the order of its key in "inputs".
using InputKinds =
    base::TypeList<SystemStatsKind, ContainerStatsKind, AgentStatsKind, ProcessStatsKind,
                   K8sEventsKind, FilesKind, WinEventsKind, PortsKind, ContainersKind, ExecsKind,
                   DemosKind, KubernetesKind, ECSKind, MVPortsKind, EventHubsKind>;

// Whether the sources of kind K are read by a tailer (those of the statistics kinds are not).
template <typename K>
inline constexpr bool kTailed = requires {
  K::kSourceType;
};

// Calls `f(labels)` with every "labels" text that some input of `in` gives, kind by kind.
template <typename F>
void ForEachInputLabels(const Inputs& in, F&& f) {
  base::ForEachType<InputKinds>(
      [&]<typename K>(std::type_identity<K>) { K::ForEachLabels(in, f); });
}

template <typename V>
void Inputs::Visit(V& v) {
  base::ForEachType<InputKinds>(
      [&]<typename K>(std::type_identity<K>) { v.Field(K::kKey, this->*K::kField); });
  v.Inline(ResourceMonitoringInputs);
  v.Field("docker_containers", Docker);
}

// The checks of every input kind, sort by sort (see above): settings, line patterns, include
// and exclude rules, command-line patterns; within a sort, kind by kind in `InputKinds` order and
// entry by entry in document order. Messages name a line pattern by its path, such as
// Config.Sources.Ports[0].LinePattern, and an include rule as "invalid include rule %q of
// containers input, err: <the reader's error>".
void validateInputs(const Inputs& inputs, base::MultiError& errs);

}  // namespace mv::config
