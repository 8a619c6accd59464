// The runtime context: the settings of the running agent instance, with its
// backend pusher and admin client, read by every part through getters.
//
// Runtime initialisation fills it once per agent instance (a configuration
// reload replaces everything, the initialisation time included). Before the
// first `Initialize` every getter returns its zero value. One mutex guards
// the state; getters copy and release at once. The configuration id (the
// agent's API key) has no unmasked text form: the record's text shows it
// masked, and it is read only through `GetConfigID`.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "backend/core/records.h"
#include "internal/types/interfaces.h"
#include "records/enums.h"

namespace mv::runtime {

struct Config {
  std::string APIEndpoint;
  std::string ConfigID;
  std::string OrgID;
  std::string Tag;
  double SoftCPULimit = 0;
  int CaptureSize = 0;
  records::CaptureFlushMode CaptureFlushMode;
  std::chrono::nanoseconds GracePeriod{0};
  std::chrono::nanoseconds AnomalyConfidencePeriod{0};
  double AnomalyTolerance = 0;
  bool SkipEmptyIntervals = false;
  double AnomalyCoefficient = 0;
  records::DataPreferences DataPreferences;
  core::SentimentWords SentimentWords;

  // The record with its field names ("%+v"), the configuration id masked.
  std::string PlusString() const;
  std::string String() const { return PlusString(); }
};

// The API key as it may appear in logs: a 36-character key keeps its first
// 8 characters, followed by "-xxxx-xxxx-xxxx-xxxxxxxxxxxx"; any other key
// reads "Invalid apiKey: invalid".
std::string MaskAPIKey(const std::string& key);

// The backend pusher used when the backend is disabled: accepts nothing and
// reports no error.
class NoopMVPusher : public types::InternalPusher {
 public:
  base::Status BatchPush(const records::Observations&) override { return base::Ok(); }
  records::Features Features() const override { return {}; }
  std::string Name() const override { return "Noop"; }
  base::Status Stop() override { return base::Ok(); }
  std::shared_ptr<const records::ArchiveStoreConf> GetArchiveStoreConf() const override {
    return nullptr;
  }
  base::Status SaveAlert(const records::AlertRecord&) override { return base::Ok(); }
  base::Status SaveHealth(const records::HealthEntry&) override { return base::Ok(); }
};

// The admin client used when the backend is disabled: knows no resource,
// holds no alert, and reports no error.
class NoopAdminClient : public types::AdminClient {
 public:
  base::Result<std::shared_ptr<const records::AgentSelfLogsBackend>> GetAgentLogConfiguration(
      const types::ContextPtr&) override {
    return nullptr;
  }
  base::Result<std::vector<records::AlertRecord>> GetAlertsByTag(const types::ContextPtr&,
                                                                 types::TimePoint,
                                                                 types::TimePoint) override {
    return std::vector<records::AlertRecord>{};
  }
  base::Result<std::shared_ptr<const records::ArchiveStoreBackend>> GetArchiveBackend(
      const types::ContextPtr&) override {
    return nullptr;
  }
  base::Result<records::DataPreferences> GetDataPreferences(const types::ContextPtr&) override {
    return records::DataPreferences{};
  }
  base::Result<std::shared_ptr<const records::LogBackend>> GetLogBackend(
      const types::ContextPtr&) override {
    return nullptr;
  }
  base::Result<std::shared_ptr<const records::MetricBackend>> GetMetricBackend(
      const types::ContextPtr&) override {
    return nullptr;
  }
  base::Result<core::SentimentWords> GetSentimentWords(const types::ContextPtr&) override {
    return core::SentimentWords{};
  }
  base::Result<std::vector<records::AlertRecord>> GetSimilarAlerts(
      const types::ContextPtr&, std::chrono::nanoseconds, const std::string&, const std::string&,
      const std::string&, const std::map<std::string, std::string>&) override {
    return std::vector<records::AlertRecord>{};
  }
  base::Status PostSelfLogs(const types::ContextPtr&, const core::LogIngestRequest&) override {
    return base::Ok();
  }
  std::string Name() const override { return "AdminClient"; }
  base::Status Stop() override { return base::Ok(); }
};

// Stores the configuration, stamps the initialisation time (UTC now) and
// stores the pusher and the client; absent ones become the no-op ones.
void Initialize(const Config& config, std::shared_ptr<types::InternalPusher> pusher,
                std::shared_ptr<types::AdminClient> client);

std::string GetTag();
std::string GetConfigID();
std::string GetOrgID();
double GetSoftCPULimit();
std::chrono::system_clock::time_point InitTime();
std::shared_ptr<types::InternalPusher> MVPusher();
std::shared_ptr<types::AdminClient> MVClient();
int GetCaptureSize();
records::CaptureFlushMode GetCaptureFlushMode();
std::chrono::nanoseconds GetGracePeriod();
std::chrono::nanoseconds GetAnomalyConfidencePeriod();
double GetAnomalyTolerance();
bool SkipEmptyIntervals();
double GetAnomalyCoefficient();
core::SentimentWords GetSentimentWords();

// True when "MV_CLUSTER_AGENT" is exactly "1"; read anew at each call.
bool IsClusterAgent();

// True when the organisation id begins with the duration-measurement
// prefix; the router then measures per-source processing durations.
bool RouterProcessingMetricsEnabled();
inline constexpr std::string_view kDurationMeasurementOrgPrefix = "mvdurationorg";

// Puts the state back to its zero values; for tests.
void ResetForTest();

}  // namespace mv::runtime
