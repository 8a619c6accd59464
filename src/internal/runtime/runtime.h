// The instance environment: the settings of one agent instance, with its backend pusher, its
// admin client, the time it started and the services its parts report to (services.h).
//
// The assembly makes one environment per agent instance (a configuration reload makes a new
// one, the initialisation time included) and hands it to the parts it builds, which keep it for
// as long as they live: what they read from it is always their own instance's value. An
// environment never changes once made. The configuration id (the agent's API key) has no
// unmasked text form: the record's text shows it masked.
//
// The assembly also publishes who the running instance is on its services (`SetRunning`), for
// what names the running instance (the self-metrics' tag, the health entries' identity).
// Thread-safety: an environment is immutable, so safe from any thread; the running identity is
// published and read under a mutex.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "backend/core/records.h"
#include "internal/runtime/services.h"
#include "internal/types/interfaces.h"
#include "records/enums.h"
#include "records/rule.h"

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

// One instance's environment. Shared by the parts of the instance; never changed once made.
struct Environment {
  Config settings;
  std::chrono::system_clock::time_point init_time{};
  std::shared_ptr<types::InternalPusher> pusher;
  std::shared_ptr<types::AdminClient> client;
  // Never null: the process's services unless the environment was given others.
  ServicesPtr services = ProcessServices();

  // The registry the instance's parts register their health in, and the endpoint they publish on.
  health::Registry& health() const { return services->health(); }
  exp::Endpoint& endpoint() const { return services->endpoint(); }

  // True when the organisation id begins with the duration-measurement prefix; the router then
  // measures per-source processing durations.
  bool RouterProcessingMetricsEnabled() const;
  // The agent-wide anomaly settings, which rules without their own take.
  records::AnomalySettings AnomalyDefaults() const;
};
using EnvironmentPtr = std::shared_ptr<const Environment>;
inline constexpr std::string_view kDurationMeasurementOrgPrefix = "mvdurationorg";

// An instance's environment: the configuration, the initialisation time (UTC now), the pusher,
// the client and the services; absent ones become the no-op ones and the process's services.
// Logs the configuration (masked).
EnvironmentPtr NewEnvironment(const Config& config, std::shared_ptr<types::InternalPusher> pusher,
                              std::shared_ptr<types::AdminClient> client,
                              ServicesPtr services = nullptr);

// The environment of no instance: every setting at its zero value, no pusher, no client, the
// process's services. What a part holds when it was given none.
const EnvironmentPtr& EmptyEnvironment();

// `env`, or the empty environment when it is null.
inline EnvironmentPtr OrEmpty(EnvironmentPtr env) {
  return env ? std::move(env) : EmptyEnvironment();
}

// Publishes `env`'s tag, organisation id and configuration id as the running instance's on its
// services (the assembly does, once per instance); null: publishes none on the process's.
void SetRunning(const EnvironmentPtr& env);

// The tag, organisation id and configuration id of the instance running on the process's
// services, read anew at each call; empty before the first instance. For what is process-wide
// and names the running instance.
std::string GetTag();
std::string GetOrgID();
std::string GetConfigID();

// True when "MV_CLUSTER_AGENT" is exactly "1"; read anew at each call. A property of the process
// (its environment variables), not of an instance.
bool IsClusterAgent();

}  // namespace mv::runtime
