// The records around observations (records/observation.h): the datasets a pusher accepts, and
// the self-contained JSON records of one observation (agent-to-agent exchange) and of one
// archived line. Plain values.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "records/enums.h"
#include "records/observation.h"
#include "records/records.h"

namespace mv::records {

// The datasets a pusher accepts.
struct Features {
  std::map<DataSetType, bool> Set;

  bool Contains(std::string_view dataset) const;
  // Adds every dataset that is on in `other`.
  void Merge(const Features& other);
  // "map[metric:true mvac:true]".
  std::string String() const;
  std::string PlusString() const { return String(); }
  friend bool operator==(const Features&, const Features&) = default;
};

// Parses a comma-separated features text ("all" or empty: metric, mvac and
// both cluster datasets; "cluster": both cluster datasets; "context": mvac).
// An unknown part stops the parsing: the datasets found so far come back
// with the error "Unknown feature type <part>".
std::pair<Features, base::Status> NewFeatures(std::string_view text);
// Every dataset the preferences list, on when its ingest toggle is.
Features NewFeaturesFromDataPreferences(const std::map<DataSetType, DataSetToggles>& toggles);

// One observation as a self-contained JSON record.
struct FlattenedObservation {
  std::string Name;                       // "name", omitted when empty
  std::string SourceType;                 // "source_type"
  std::string SourceName;                 // "source_name"
  std::string StatType;                   // "stat_type", omitted when empty
  DataSetType LogType;                    // "log_type"
  std::string Host;                       // "host"
  std::string Tag;                        // "tag"
  std::string ConfigID;                   // "config_id", omitted when empty
  int64_t Timestamp = 0;                  // "timestamp", Unix ns
  TagMap CustomTags;                      // "custom_tags", omitted when empty
  std::optional<std::string> LogMessage;  // "message", omitted when absent
  std::optional<double> MetricValue;      // "metric_value", omitted when absent

  friend bool operator==(const FlattenedObservation&, const FlattenedObservation&) = default;
};

std::string ToJSON(const FlattenedObservation& obs);
base::Status FromJSON(std::string_view text, FlattenedObservation& out);
// A JSON array of records, as one request of the exchange carries them.
std::string ToJSON(const std::vector<FlattenedObservation>& list);
base::Status FromJSON(std::string_view text, std::vector<FlattenedObservation>& out);

// The field map under which a received observation travels on: "_name",
// "logType", "statType", "source", "sourceType", "host", "tag", "_time",
// "_value" (the metric value, else the message, else absent), then the
// custom tags that do not collide with those keys.
std::map<std::string, std::string> FlattenedObsToFieldMap(const FlattenedObservation& obs);

// The JSON record of one archived or self-logged line; every key is omitted
// when empty or zero.
struct ArchiveLogPayload {
  int64_t Timestamp = 0;          // "timestamp", Unix ms of writing
  std::string Tag;                // "tag"
  std::string Host;               // "host"
  std::string SourceType;         // "source_type"
  std::string Source;             // "source_name"
  std::string Raw;                // "raw"
  std::string Level;              // "level"
  std::string AgentBuildVersion;  // "build_version"

  friend bool operator==(const ArchiveLogPayload&, const ArchiveLogPayload&) = default;
};

std::string ToJSON(const ArchiveLogPayload& p);
base::Status FromJSON(std::string_view text, ArchiveLogPayload& out);

}  // namespace mv::records
