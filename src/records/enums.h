// Enumerations shared by the subsystems, with their texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mv::records {

// The kind of an event of the event bus; the text is the event's name.
using EventType = std::string;
inline constexpr std::string_view kEventAlertTriggered = "alert-triggered";
inline constexpr std::string_view kEventPipelineDefAdded = "pipeline-def-added";
inline constexpr std::string_view kEventPipelineDefRemoved = "pipeline-def-removed";

// How the context lines of the stores are flushed when an alert fires.
using CaptureFlushMode = std::string;
inline constexpr std::string_view kCaptureFlushLocalPerSource = "local_per_source";
inline constexpr std::string_view kCaptureFlushLocalAll = "local_all";
inline constexpr std::string_view kCaptureFlushTagPerSource = "tag_per_source";
inline constexpr std::string_view kCaptureFlushTagAll = "tag_all";
inline constexpr std::string_view kDefaultCaptureFlushMode = kCaptureFlushLocalPerSource;

// Whether an alert is suppressed by this agent's memory alone (local) or also
// by a similar recent alert held by the backend (global).
enum class SuppressionMode : int { kLocal = 0, kGlobal = 1 };
// "local" or "global".
std::string_view SuppressionModeText(SuppressionMode m);
// The mode configured by "local" or "global"; nothing for other texts.
std::optional<SuppressionMode> ParseSuppressionMode(std::string_view text);

// The kind of statistics beat a workflow activates.
enum class StatBeatType : int { kSystem = 0, kContainer = 1, kProcess = 2 };
std::string_view StatBeatTypeText(StatBeatType t);

// 2 marks a count, any other value a gauge.
using ObservationType = int;
inline constexpr ObservationType kObservationCount = 2;
inline constexpr ObservationType kObservationGauge = 0;

// The kind of a workflow filter; empty for none.
using FilterDefType = std::string;
inline constexpr std::string_view kFilterRegex = "regex";
inline constexpr std::string_view kFilterBufferedTrace = "buffered-trace";

// Operations that travel from source discovery to the pipeline manager.
inline constexpr std::string_view kPipelineOpAdd = "Add";
inline constexpr std::string_view kPipelineOpRemove = "Remove";
inline constexpr std::string_view kPipelineOpStop = "Stop";

// Kinds of the backend's storage resources.
using MetricProviderType = std::string;
using LogProviderType = std::string;
using ArchiveStoreProviderType = std::string;
inline constexpr std::string_view kMetricProviderInflux = "influxdb";
inline constexpr std::string_view kLogProviderElastic = "elasticco";
inline constexpr std::string_view kArchiveStoreProviderS3 = "s3";
inline constexpr std::string_view kAgentLogIngestProvider = "agent_log_ingest";

// The output name under which an agent instance keeps its backend pusher in its pusher map; a
// workflow's pusher fan-out always ends with it.
inline constexpr std::string_view kBackendPusherName = "###MorvantisBackendPusherName###";

}  // namespace mv::records
