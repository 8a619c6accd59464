// The agent's client of its backend's control-plane API: downloads the configuration, discovers
// the organisation's stores, uploads self-log lines and reads alerts, sentiment words and data
// preferences. JSON over HTTP(S) under one base address; every request carries the API key and
// the host name, is retried on transport failures and 5xx statuses for at most 10 s, and no text
// the client returns shows the API key whole.
//
// Methods may run on several threads at once; `Stop` runs after the last request.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "backend/core/records.h"
#include "internal/types/interfaces.h"
#include "pkg/cleanhttp/cleanhttp.h"
#include "pkg/httpext/client.h"

namespace mv::admin {

// The agent instance whose alerts a client asks for: its tag and configuration id.
struct InstanceIdentity {
  std::string tag;
  std::string config_id;
};

class Client : public types::AdminClient {
 public:
  base::Result<records::Conf> FetchConfig(const types::ContextPtr& ctx);
  base::Result<std::shared_ptr<const records::AgentSelfLogsBackend>> GetAgentLogConfiguration(
      const types::ContextPtr& ctx) override;
  base::Result<std::vector<records::AlertRecord>> GetAlertsByTag(const types::ContextPtr& ctx,
                                                                 types::TimePoint from,
                                                                 types::TimePoint to) override;
  base::Result<std::shared_ptr<const records::ArchiveStoreBackend>> GetArchiveBackend(
      const types::ContextPtr& ctx) override;
  base::Result<records::DataPreferences> GetDataPreferences(const types::ContextPtr& ctx) override;
  base::Result<std::shared_ptr<const records::LogBackend>> GetLogBackend(
      const types::ContextPtr& ctx) override;
  base::Result<std::shared_ptr<const records::MetricBackend>> GetMetricBackend(
      const types::ContextPtr& ctx) override;
  base::Result<core::SentimentWords> GetSentimentWords(const types::ContextPtr& ctx) override;
  base::Result<std::vector<records::AlertRecord>> GetSimilarAlerts(
      const types::ContextPtr& ctx, std::chrono::nanoseconds look_back,
      const std::string& metric_name, const std::string& source_name,
      const std::string& source_type,
      const std::map<std::string, std::string>& custom_tags) override;
  base::Status PostSelfLogs(const types::ContextPtr& ctx,
                            const core::LogIngestRequest& req) override;
  std::string Name() const override { return "AdminClient"; }
  base::Status Stop() override;

  const std::string& ConfigEndpoint() const { return get_config_endpoint_; }

 private:
  friend std::unique_ptr<Client> NewClient(const std::string& endpoint, const std::string& api_key,
                                           InstanceIdentity instance, health::Registry* health,
                                           httpext::ClientNames* names);
  Client() = default;

  // Sends one request; a transport failure (or the client being stopped) gives the error.
  base::Result<cleanhttp::Response> Send(const types::ContextPtr& ctx, const std::string& method,
                                         const std::string& url, std::string body);
  base::Result<std::optional<core::OrgResource>> GetBackendResource(const types::ContextPtr& ctx,
                                                                    const std::string& url);
  // `text` with every occurrence of the API key masked.
  std::string Mask(std::string text) const;

  std::unique_ptr<httpext::Client> cl_;
  std::string host_, config_id_;
  InstanceIdentity instance_;
  std::string get_config_endpoint_, log_discovery_endpoint_, metric_discovery_endpoint_,
      archive_discovery_endpoint_, agent_self_logs_discovery_endpoint_, self_logs_endpoint_,
      alerts_endpoint_, sentiments_endpoint_, data_preferences_endpoint_;
};

// Never fails. `instance` names the agent instance the alert queries ask about; a client that
// only fetches the document needs none. `health`: where its HTTP client's health goes (its
// instance's registry); the process's when null. `names`: the names its HTTP client's name is
// unique among (its instance's); the process's when null.
std::unique_ptr<Client> NewClient(const std::string& endpoint, const std::string& api_key,
                                  InstanceIdentity instance = {},
                                  health::Registry* health = nullptr,
                                  httpext::ClientNames* names = nullptr);

// The providers `NewClient` takes its host name and HTTP client from; tests replace them. Passing
// an empty function puts the default back.
void SetHostNameProvider(std::function<std::string()> fn);
void SetHTTPClientProvider(std::function<std::unique_ptr<cleanhttp::Doer>()> fn);

// The query-string forms of the alert requests.
std::string EncodeQuery(const std::map<std::string, std::string>& params);
std::string FormatAlertTime(types::TimePoint t);

}  // namespace mv::admin
