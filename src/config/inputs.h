// The records of the document's "inputs" section: every input kind the agent reads, with its
// keys exactly as users write them.
//
// Plain values; copies are independent except that an unnamed exec input shares its generated
// name with its copies (see `InputExec`). Safe to read from several threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/size.h"

namespace mv::config {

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

  template <typename V>
  void Visit(V& v) {
    v.Field("system_stats", SystemStats);
    v.Field("container_stats", ContainerStats);
    v.Field("agent_stats", AgentStats);
    v.Field("process_stats", ProcessStats);
    v.Field("k8s_events", K8sEvents);
    v.Field("files", InputFiles);
    v.Field("winevents", WinEvents);
    v.Field("ports", Ports);
    v.Field("containers", Containers);
    v.Field("execs", Execs);
    v.Field("demos", Demos);
    v.Field("kubernetes", Kubernetes);
    v.Field("ecs", ECSContainers);
    v.Field("mv_ports", MVPortCollectors);
    v.Field("eventhubs", EventHubs);
    v.Inline(ResourceMonitoringInputs);
    v.Field("docker_containers", Docker);
  }
  friend bool operator==(const Inputs&, const Inputs&) = default;
};

// Gives every unnamed exec input of `inputs` its generated name (done once per decoded document).
struct InputExecNames {
  static void Assign(Inputs& inputs);
};

}  // namespace mv::config
