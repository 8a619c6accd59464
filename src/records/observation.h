// Observations, the unit of output: one data point, the attributes a group of observations
// shares, the group and the batch every pusher receives.
//
// They live this low so that the self-metric registries and every pusher can exchange them
// without depending on the agent's own packages. A batch is built by one task and then handed,
// read-only, to every pusher of a workflow in turn: the groups, observations and attributes are
// shared as pointers to const.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/records.h"

namespace mv::records {

using TagMap = std::map<std::string, std::string>;

// Tag keys the system itself uses.
inline constexpr std::string_view kTagCaptureID = "capture_id";
inline constexpr std::string_view kTagPatternCount = "pattern_count";
inline constexpr std::string_view kTagConfID = "confID";
inline constexpr std::string_view kTagOrgID = "orgID";
inline constexpr std::string_view kTagBuildVersion = "build_version";

// One data point. It carries exactly one of the values; readers tell its
// kind by which one is present together with the dataset of its group.
struct Observation {
  int64_t Timestamp = 0;  // Unix ns
  int Interval = 0;
  int Type = 0;  // the observation type: 0 a gauge, 2 a count
  TagMap Tags;
  std::optional<std::string> StringValue;
  std::optional<double> FloatValue;
  std::shared_ptr<const std::string> BinaryValue;  // null when absent
  std::optional<double> IntValue;                  // taken by readers when FloatValue is absent

  int64_t UnixNanoTimestamp() const { return Timestamp; }
  int64_t UnixMilliTimestamp() const { return Timestamp / 1000000; }
  int64_t UnixTimestamp() const { return Timestamp / 1000000000; }
};

// What the observations of one group share.
struct ObservationAttributes {
  std::string Name;  // rule name, "." and statistic, for example
  std::string Source;
  std::string SourceType;
  std::string SourceName;
  std::string StatType;
  DataSetType LogType;
  std::string LogPattern;
  TagMap CustomTags;

  // Source, "|" and the rule name (Name up to its first ".").
  std::string RuleID() const;
  // Name up to its first "."; the whole name when it has none.
  std::string ShortRuleName() const;
};

struct ObservationGroup {
  std::vector<std::shared_ptr<const Observation>> Observations;
  std::shared_ptr<const ObservationAttributes> Attributes;

  // "source|name|detail"; for an observation with a capture id, the capture
  // form "tag|mvac|host|type|detail|name|capture id".
  std::string ReportName(const Observation& obs) const;
};

// One batch of groups: shared by all pushers of a workflow, never changed.
struct Observations {
  std::vector<std::shared_ptr<const ObservationGroup>> Groups;
};

}  // namespace mv::records
