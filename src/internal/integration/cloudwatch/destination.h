// Where a CloudWatch Logs stream pusher writes the lines of one source: the log group and log
// stream named by the stream's settings, by the source's custom tags when the settings allow it,
// or by the source's ECS labels.
//
// A plain value, read-only after construction; `Resolve` is safe from any thread.
#pragma once

#include <string>
#include <utility>

#include "records/observation.h"

namespace mv::cloudwatch {

// Custom tags that may name the destination of a source when `AllowLabelOverride` is on.
inline constexpr const char* kLabelGroupName = "labels.mv_log_group_name";
inline constexpr const char* kLabelStreamPrefix = "labels.mv_log_stream_prefix";
inline constexpr const char* kLabelStreamName = "labels.mv_log_stream_name";
// The ECS labels read when `AutoConfigure` is on.
inline constexpr const char* kLabelTaskFamily = "com.amazonaws.ecs.task-definition-family";
inline constexpr const char* kLabelTaskARN = "com.amazonaws.ecs.task-arn";
inline constexpr const char* kLabelContainerName = "com.amazonaws.ecs.container-name";

struct DestinationConf {
  std::string LogGroupName;
  std::string LogStreamName;
  std::string LogStreamPrefix;
  // A source's custom tags may replace the group, the stream name or the stream prefix.
  bool AllowLabelOverride = false;
  // Group and stream come from the source's ECS labels; names and overrides are not used.
  bool AutoConfigure = false;

  // The log group and log stream for the source `suffix` with the custom tags `labels`. A label
  // counts as present when its key exists, even with an empty value. A stream prefix gives
  // "<prefix>-<suffix>"; without one the stream is the stream name (possibly empty).
  std::pair<std::string, std::string> Resolve(const std::string& suffix,
                                              const records::TagMap& labels) const;

  // "{<group> <stream> <prefix> <override> <auto>}", as the pusher's creation line shows it.
  std::string String() const;
  friend bool operator==(const DestinationConf&, const DestinationConf&) = default;
};

}  // namespace mv::cloudwatch
