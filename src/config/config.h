// The configuration document: its top level (`Config`) and the agent-wide settings
// (`MVSetting`) with their defaults.
//
// The agent's whole behaviour is set by one YAML document of version "v2". Every record carries
// its YAML keys through `Visit`, so that the strict decoder knows every key and refuses any other.
// Keys whose absence must be told from their zero value are optionals, and their getters supply
// the default. Records compare field by field (`operator==`, and `SameContent` of compare.h, in
// which a NaN equals itself): the configuration manager decides on reloads that way, so nothing
// may change a loaded document in place.
//
// Plain values, safe to read from several threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/anomaly_settings.h"
#include "config/inputs.h"
#include "config/outputs.h"
#include "config/processors.h"
#include "config/strict_yaml.h"
#include "records/enums.h"

namespace mv::config {

inline constexpr std::string_view kDefaultTag = "Morv";
inline constexpr int64_t kDefaultAnomalyCaptureSize = 100;
inline constexpr double kDefaultAnomalyTolerance = 0.01;
inline constexpr double kDefaultAnomalyCoefficient = 10;
inline constexpr std::chrono::nanoseconds kDefaultAnomalyConfidencePeriod =
    std::chrono::minutes(30);
// The archive buffer's size when none is written: 10 MiB, although sizes written in the document
// use decimal units.
inline constexpr int64_t kDefaultArchiveBufferSize = 10 * 1024 * 1024;

struct MVLogs {
  static constexpr std::string_view kTypeName = "config.MVLogs";
  std::string Level;

  template <typename V>
  void Visit(V& v) {
    v.Field("level", Level);
  }
  friend bool operator==(const MVLogs&, const MVLogs&) = default;
};

// Accepted and kept; no part of the agent acts on them.
struct MVResourceLimits {
  static constexpr std::string_view kTypeName = "config.MVResourceLimits";
  double CPU = 0;
  double Memory = 0;
  double MemoryPercentage = 0;
  double PersistentStorageSize = 0;

  template <typename V>
  void Visit(V& v) {
    v.Field("cpu_utilization_limit", CPU);
    v.Field("memory_utilization_limit_inMB", Memory);
    v.Field("memory_utilization_limit_percent", MemoryPercentage);
    v.Field("persistent_storage_size_limit", PersistentStorageSize);
  }
  friend bool operator==(const MVResourceLimits&, const MVResourceLimits&) = default;
};

struct Buffer {
  static constexpr std::string_view kTypeName = "config.Buffer";
  std::string Path;  // the directory of the archive buffer's chunk files

  template <typename V>
  void Visit(V& v) {
    v.Field("path", Path);
  }
  friend bool operator==(const Buffer&, const Buffer&) = default;
};

// The raw-log archive; "s3" is the only kind that archives.
struct Archive {
  static constexpr std::string_view kTypeName = "config.Archive";
  std::string Name;
  std::string AwsKeyID;
  std::string AwsSecKey;  // a secret: no text form of the record shows it
  std::string CredPath;
  std::string S3Bucket;
  std::string S3Region;
  std::string Compress;  // "gzip" or nothing
  std::string Size;      // decimal size text ("50MB" is 50,000,000 bytes)
  config::Buffer Buffer;

  // The buffer size in bytes: 10,485,760 when `Size` is empty, else `Size` read with decimal
  // units; the size parser's "invalid size: '<text>'" when it does not read, and "invalid size:
  // '<text>' is more than 9223372036854775807 bytes" when it reads as 2^63 bytes or more.
  base::Result<int64_t> ByteSize() const;

  template <typename V>
  void Visit(V& v) {
    v.Field("name", Name);
    v.Field("aws_key_id", AwsKeyID);
    v.Field("aws_sec_key", AwsSecKey);
    v.Field("credential_path", CredPath);
    v.Field("s3_bucket", S3Bucket);
    v.Field("s3_region", S3Region);
    v.Field("compress", Compress);
    v.Field("size", Size);
    v.Field("buffer", Buffer);
  }
  friend bool operator==(const Archive&, const Archive&) = default;
};

// Accepted and kept; no part of the agent acts on it.
struct SupervisedLearning {
  static constexpr std::string_view kTypeName = "config.SupervisedLearning";
  bool Enabled = false;
  int64_t SampleMsgCount = 0;
  std::chrono::nanoseconds ReportingFrequency{0};
  std::string OnceEvery;  // duration text
  bool DisableCompression = false;

  // `OnceEvery` when it is set and reads as a duration, else `ReportingFrequency`.
  std::chrono::nanoseconds GetDuration() const;

  template <typename V>
  void Visit(V& v) {
    v.Field("enabled", Enabled);
    v.Field("sample_msg_count", SampleMsgCount);
    v.Field("reporting_frequency", ReportingFrequency);
    v.Field("once_every", OnceEvery);
    v.Field("disable_compression", DisableCompression);
  }
  friend bool operator==(const SupervisedLearning&, const SupervisedLearning&) = default;
};

// The value of "agent_settings".
struct MVSetting {
  static constexpr std::string_view kTypeName = "config.MVSetting";
  std::string Tag;
  MVLogs Logs;
  MVResourceLimits ResourceLimit;
  std::optional<int64_t> AnomalyCaptureSize;
  records::CaptureFlushMode CaptureFlushMode;
  std::string GracePeriod;  // duration text
  config::Archive Archive;
  std::map<std::string, std::string> Misc;
  double SoftCPULimit = 0;
  config::AnomalySettings AnomalySettings;
  bool DisablePrinter = false;
  config::SupervisedLearning SupervisedLearning;

  // "MV_TAG_OVERRIDE" when set and not empty, else `Tag` when not empty, else "Morv".
  std::string TagString() const;
  int64_t GetAnomalyCaptureSize() const;
  records::CaptureFlushMode GetCaptureFlushMode() const;
  // 0 when empty; a text that does not read as a duration (refused by validation) gives 0 too.
  std::chrono::nanoseconds GetGracePeriod() const;
  double GetAnomalyTolerance() const;
  std::chrono::nanoseconds GetAnomalyConfidencePeriod() const;
  bool GetSkipEmptyIntervals() const;
  double GetAnomalyCoefficient() const;

  template <typename V>
  void Visit(V& v) {
    v.Field("tag", Tag);
    v.Field("log", Logs);
    v.Field("resource_limits", ResourceLimit);
    v.Field("anomaly_capture_size", AnomalyCaptureSize);
    v.Field("capture_flush_mode", CaptureFlushMode);
    v.Field("grace_period", GracePeriod);
    v.Field("archive", Archive);
    v.Field("misc", Misc);
    v.Field("soft_cpu_limit", SoftCPULimit);
    v.Inline(AnomalySettings);
    v.Field("disable_printer", DisablePrinter);
    v.Field("supervised_learning", SupervisedLearning);
  }
  friend bool operator==(const MVSetting&, const MVSetting&) = default;
};

// The document.
struct Config {
  static constexpr std::string_view kTypeName = "config.Config";
  std::string Version;
  MVSetting MVSettings;
  std::map<std::string, WorkflowConfig> Workflows;
  Inputs Sources;
  Rule ProcessingRules;
  Output Outputs;
  std::vector<AdvancedThreshold> Thresholds;
  std::vector<Filter> Filters;
  // Overwritten on every load with the file's modification time or the backend's update time.
  TimePoint LastUpdated{};
  std::string OrgID;

  // The document's inputs gathered by label: each log input is copied into the bundle of each
  // of its labels, and the stat inputs, Kubernetes events and process groups are switched on in
  // theirs. Inputs that name no label land in the bundle of the empty label; so do Kubernetes
  // events and host, container and agent statistics that the document leaves out.
  InputsMap GetInputsMap() const;

  template <typename V>
  void Visit(V& v) {
    v.Field("version", Version);
    v.Field("agent_settings", MVSettings);
    v.Field("workflows", Workflows);
    v.Field("inputs", Sources);
    v.Field("processors", ProcessingRules);
    v.Field("outputs", Outputs);
    v.Field("thresholds", Thresholds);
    v.Field("filters", Filters);
    v.Field("last_updated", LastUpdated);
    v.Field("org_id", OrgID);
  }
  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace mv::config
