// The plain records that every layer exchanges: the datasets and the organisation's data
// preferences, the configuration document as the backend serves it, the container and platform
// tags of a source, alert records and component health.
//
// Plain values, safe to copy between threads. Their JSON forms (ToJSON /
// FromJSON below) use the backend's exact keys; decoding matches keys without
// regard to case, an exact match winning.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace mv::records {

// The dataset of an observation or of a data-preference toggle.
using DataSetType = std::string;
inline constexpr std::string_view kDataSetMetric = "metric";
inline constexpr std::string_view kDataSetMVAC = "mvac";
inline constexpr std::string_view kDataSetAlert = "alert";
inline constexpr std::string_view kDataSetHealth = "health";
inline constexpr std::string_view kDataSetClusterPattern = "cluster_pattern";
inline constexpr std::string_view kDataSetClusterSample = "cluster_sample";
inline constexpr std::string_view kDataSetLog = "log";
inline constexpr std::string_view kDataSetHeartbeat = "heartbeat";
inline constexpr std::string_view kDataSetArchive = "archive";
inline constexpr std::string_view kDataSetAgentSelfLog = "agent_self_log";
inline constexpr std::string_view kDataSetTopK = "topk";

struct DataSetToggles {
  bool Ingest = false;    // "ingest"
  bool FrontEnd = false;  // "frontend"
  friend bool operator==(const DataSetToggles&, const DataSetToggles&) = default;
};

// The organisation's per-dataset switches. A dataset missing from `Toggles`
// counts as off; the agent has no defaults of its own.
struct DataPreferences {
  std::map<DataSetType, DataSetToggles> Toggles;  // "toggles"

  // True when the dataset is present with ingest on.
  bool Ingests(std::string_view dataset) const;
  friend bool operator==(const DataPreferences&, const DataPreferences&) = default;
};

// The configuration document as the backend serves it.
struct Conf {
  std::string ID, OrgID, Tag, Content, Description, Creator, Created, Updater, Updated, Retrieved;
  friend bool operator==(const Conf&, const Conf&) = default;
};

// The container, ECS and Kubernetes tags of a source.
struct CustomSourceTags {
  std::string ECSCluster;                // "ecs_cluster"
  std::string ECSContainerName;          // "ecs_container"
  std::string ECSTaskFamily;             // "ecs_task_family"
  std::string ECSTaskVersion;            // "ecs_task_version"
  std::string K8sNamespace;              // "k8s_namespace"
  std::string K8sControllerKind;         // "k8s_controller_kind"
  std::string K8sControllerLogicalName;  // "k8s_controller_logical_name"
  std::string K8sPodName;                // "k8s_pod_name"
  std::string K8sContainerName;          // "k8s_container_name"
  std::string DockerContainerName;       // "docker_container_name"

  // Label name to value for the source type ("ECS", "K8s", "Docker"); every
  // key of the type is present, empty values included; empty for other types.
  std::map<std::string, std::string> ToMap(std::string_view source_type) const;
  // The source's path in its platform's hierarchy, comma-joined.
  std::string ToHierarchyString(std::string_view source_type, std::string_view source_name) const;
  friend bool operator==(const CustomSourceTags&, const CustomSourceTags&) = default;
};

// The inverse of `ToMap`: missing keys give empty fields; other types and an
// absent map give empty tags.
CustomSourceTags MapToSourceTags(std::string_view source_type,
                                 const std::map<std::string, std::string>* labels);
inline CustomSourceTags MapToSourceTags(std::string_view source_type,
                                        const std::map<std::string, std::string>& labels) {
  return MapToSourceTags(source_type, &labels);
}

// An alert as the backend stores it. Its JSON keys are its field names; the
// embedded tags keep their own keys.
struct AlertRecord : CustomSourceTags {
  std::string MVAC, MetricName, StatType, SourceType, SourceName, Title;
  int64_t Timestamp = 0;  // Unix ms of saving
  std::string ConfigID, Host, OrgID, Tag;

  const CustomSourceTags& Tags() const { return *this; }
  CustomSourceTags& Tags() { return *this; }
  friend bool operator==(const AlertRecord&, const AlertRecord&) = default;
};

// The health of one component as sent to the backend.
struct HealthEntry {
  std::string IP, OrgID, ConfID, Tag, Host, Type, Name, Component, Status;
  bool Running = false;
  double ErrorCount = 0;
  double ErrorCountTenMinutes = 0;
  double SuccessCount = 0;
  double SuccessCountTenMinutes = 0;
  std::string Properties;  // one JSON object as text
  int64_t Timestamp = 0;   // Unix ms
  friend bool operator==(const HealthEntry&, const HealthEntry&) = default;
};

inline constexpr std::string_view kHealthEntryType = "agentComponentHealth";

// JSON forms. FromJSON fills `out` from one JSON object (unknown keys are
// ignored, missing keys leave the field as it was) or fails with the parse
// or type error.
#define MV_RECORDS_JSON(T)            \
  std::string ToJSON(const T& value); \
  base::Status FromJSON(std::string_view text, T& out);
MV_RECORDS_JSON(DataSetToggles)
MV_RECORDS_JSON(DataPreferences)
MV_RECORDS_JSON(Conf)
MV_RECORDS_JSON(CustomSourceTags)
MV_RECORDS_JSON(AlertRecord)
MV_RECORDS_JSON(HealthEntry)
#undef MV_RECORDS_JSON

// A JSON array of alert records, as the backend answers alert queries.
base::Status FromJSON(std::string_view text, std::vector<AlertRecord>& out);
std::string ToJSON(const std::vector<AlertRecord>& value);

}  // namespace mv::records
