// Records exchanged with the agent's hosted backend that only its clients speak: organisation
// settings, storage resources and their settings, self-log batches, sentiment words and the
// records of the backend stores' query side. The plain records (data preferences, alerts,
// component health, the served configuration) are in records/records.h, included here.
//
// Plain values, safe to copy between threads. Their JSON forms (ToJSON /
// FromJSON below) use the backend's exact keys; decoding matches keys without
// regard to case, an exact match winning. Records that hold credentials give
// no text form that shows them: their fingerprints are opaque and only
// compared.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "records/records.h"

namespace mv::core {

using OrgSettingType = std::string;
inline constexpr std::string_view kOrgSettingEnvVariables = "env-variables";
inline constexpr std::string_view kOrgSettingDataPreferences = "data-preferences";

using CloudProviderType = std::string;
using LogIngestType = std::string;

struct OrgSetting {
  std::string OrgID;    // "orgID"
  OrgSettingType Type;  // "type"
  std::string Payload;  // "payload": the setting's own JSON as text
  std::string Updated;  // "updated"
  friend bool operator==(const OrgSetting&, const OrgSetting&) = default;
};

struct OrgResource {
  std::string OrgID, Cloud, Region, Type, Payload, State, Created, Updated;
  friend bool operator==(const OrgResource&, const OrgResource&) = default;
};

// The settings fingerprint of a resource payload. It is built from the
// payload's credentials, so it can only be compared: its text form is
// redacted and it has no accessor for the underlying text.
class Fingerprint {
 public:
  Fingerprint() = default;
  explicit Fingerprint(std::string code) : code_(std::move(code)) {}
  bool empty() const { return code_.empty(); }
  std::string String() const { return "[redacted]"; }
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;

 private:
  std::string code_;
};

// The metric store.
struct InfluxResourcePayload {
  std::string Host, InfluxOrgID, BucketName, BucketID, Token, TokenID, ErrorMessage;
  Fingerprint UniqueCode() const;
  std::string String() const;  // credentials left out
  friend bool operator==(const InfluxResourcePayload&, const InfluxResourcePayload&) = default;
};

// The log store.
struct ElasticResourcePayload {
  std::string CloudID, Index, Token, ErrorMessage;
  Fingerprint UniqueCode() const;
  std::string String() const;
  friend bool operator==(const ElasticResourcePayload&, const ElasticResourcePayload&) = default;
};

// The archive object store.
struct ArchiveStoreResourcePayload {
  std::string Version, Window, SizeByte, Compression, PathFlag, PayloadFlag, Region;
  std::string BucketName;  // "bucket"
  std::string User, UserPolicy, AccessKeyID, AccessKeySecret, ErrorMessage;
  Fingerprint UniqueCode() const;
  std::string String() const;
  friend bool operator==(const ArchiveStoreResourcePayload&,
                         const ArchiveStoreResourcePayload&) = default;
};

// The self-log upload settings.
struct AgentLogIngestResourcePayload {
  bool Enabled = false;
  std::string Version;
  std::string AllowHosts;  // comma-separated; empty allows every host
  std::chrono::nanoseconds Window{0};
  int64_t SizeByte = 0;
  std::string ErrorMessage;  // omitted from JSON when empty
  Fingerprint UniqueCode() const;
  friend bool operator==(const AgentLogIngestResourcePayload&,
                         const AgentLogIngestResourcePayload&) = default;
};
// One batch of self logs.
struct LogIngestRequest {
  std::string Host, Tag;
  std::string Content;  // raw bytes; Base64 in JSON
  friend bool operator==(const LogIngestRequest&, const LogIngestRequest&) = default;
};

// A knowledge template of the backend.
struct Template {
  std::string Name, Type, ImageURL, Value, Version, Labels, Deploy;
  friend bool operator==(const Template&, const Template&) = default;
};

inline constexpr std::string_view kTemplateTypeSentimentWords = "SentimentWords";

struct SentimentWords {
  std::set<std::string> NegativeWords;  // "negative_words", JSON object word -> true
  std::set<std::string> PositiveWords;  // "positive_words"
  friend bool operator==(const SentimentWords&, const SentimentWords&) = default;
};

// Query side of the backend stores.
struct DataPoint {
  std::string Name;
  int64_t Nanosec = 0;
  std::string Tag, Host, ConfigID, Source;
  double Val = 0;
  std::map<std::string, std::string> Attributes;
  friend bool operator==(const DataPoint&, const DataPoint&) = default;
};

struct Data {
  int64_t Timestamp = 0;  // "timestamp"
  double Count = 0;       // "count"
  friend bool operator==(const Data&, const Data&) = default;
};

struct PatternHistory {
  std::string Item;                    // "item"
  std::vector<::mv::core::Data> Data;  // "data"
  double Sentiment = 0;                // "sentiment", omitted when zero
  friend bool operator==(const PatternHistory&, const PatternHistory&) = default;
};

struct PatternSum {
  std::string Item;
  double Count = 0;
  double Sentiment = 0;  // omitted when zero
  friend bool operator==(const PatternSum&, const PatternSum&) = default;
};

struct HealthQuery {
  std::string OrgID, ConfigID;
  int64_t From = 0, To = 0;
  std::string Tag, Host, Component;
  bool ErrorCount = false;
  int Size = 0;
};

// A read of the metric store. The texts Tag to StatType and the values of CustomFilters each hold
// a comma-separated list of accepted values; empty means no filter. Times are UTC.
struct MetricQuery {
  std::string Bucket, MetricName;
  std::chrono::system_clock::time_point From{}, To{};
  std::string Tag, Host, ConfigID, SourceName, SourceType, StatType;
  std::map<std::string, std::string> CustomFilters;
  std::map<std::string, bool> GroupBys;
  std::string AggregateFn;
  std::chrono::nanoseconds AggregateWindow{0};
  std::string Selector, Sort;
  int Limit = 0;
  std::vector<std::string> Keep;
};

struct LogQuery {
  std::string OrgID;
  int64_t From = 0, To = 0;
  std::string Name, Tag, Host, ConfID, SourceName, SourceType, StatType, Type;
  std::optional<double> Score;  // absent: no score filter
  int Size = 0;
  std::string MVAC, Message, ECSCluster, ECSContainerName, ECSTaskFamily, K8sNamespace, K8sPodname,
      K8sControllerKind, K8sControllerLogicalName, K8sContainerName, DockerContainerName;
};
// JSON forms. FromJSON fills `out` from one JSON object (unknown keys are
// ignored, missing keys leave the field as it was) or fails with the parse
// or type error.
#define MV_CORE_JSON(T)               \
  std::string ToJSON(const T& value); \
  base::Status FromJSON(std::string_view text, T& out);
MV_CORE_JSON(OrgSetting)
MV_CORE_JSON(OrgResource)
MV_CORE_JSON(InfluxResourcePayload)
MV_CORE_JSON(ElasticResourcePayload)
MV_CORE_JSON(ArchiveStoreResourcePayload)
MV_CORE_JSON(AgentLogIngestResourcePayload)
MV_CORE_JSON(LogIngestRequest)
MV_CORE_JSON(Template)
MV_CORE_JSON(SentimentWords)
MV_CORE_JSON(DataPoint)
MV_CORE_JSON(Data)
MV_CORE_JSON(PatternHistory)
MV_CORE_JSON(PatternSum)
#undef MV_CORE_JSON

}  // namespace mv::core
