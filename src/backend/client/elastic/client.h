// The search-store client: single indexing of log documents and health entries through their
// ingest pipelines, bulk creation of log documents through a bulk indexer, and the searches and
// aggregations of the query side.
//
// Built once per endpoint by the backend pusher and the Elasticsearch pusher (through the log
// and health repositories). Writes and searches run on the caller's thread, each with a time
// limit; the bulk indexer (present only when the endpoint names an index) sends on its own
// worker. Safe for use from many threads; nothing may be called after `Stop`. No error text or
// log line of the client shows the endpoint's token or password.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/client/elastic/answer.h"
#include "backend/client/elastic/api.h"
#include "backend/client/elastic/bulk_indexer.h"
#include "backend/client/elastic/log_doc.h"
#include "backend/core/records.h"
#include "base/error.h"
#include "base/task/context.h"

namespace mv::elastic {

// The settings the client builds from; the options fill them in order.
struct ClientSettings {
  Endpoint endpoint;
  bool has_endpoint = false;
  // Adjusts the bulk indexer's settings before it is made (tests and benchmarks shorten them).
  std::function<void(BulkIndexerConfig&)> tune_bulk;
  std::chrono::nanoseconds request_timeout = kRequestTimeout;
};

// Applied in order by `NewClient`.
using Option = std::function<void(ClientSettings&)>;

Option WithEndpoint(Endpoint endpoint);
Option WithBulkTuning(std::function<void(BulkIndexerConfig&)> tune);
Option WithRequestTimeout(std::chrono::nanoseconds timeout);

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Indexes one document through the ingest pipeline "mv_agent_log".
  base::Status WriteLog(const base::ContextPtr& ctx, const Log& log);
  // Queues every document for bulk creation; failures are only logged and counted.
  base::Status BulkWriteLogEntries(const base::ContextPtr& ctx, const std::vector<Log>& logs);
  // Indexes one entry through the ingest pipeline "mv_agent_health".
  base::Status WriteHealthEntry(const base::ContextPtr& ctx, const records::HealthEntry& entry);
  // Closes the bulk indexer (sending what it holds) and drops the handle. Never fails.
  base::Status Stop();

  // The handle requests go through; null after `Stop`.
  const API* Elastic() const { return api_.get(); }
  const Endpoint& endpoint() const { return settings_.endpoint; }
  std::chrono::nanoseconds request_timeout() const { return settings_.request_timeout; }
  // Null when the endpoint names no index, and after `Stop`.
  const BulkIndexer* bulk_indexer() const { return bulk_.get(); }

  base::Result<std::vector<Log>> SearchLog(const base::ContextPtr& ctx, const std::string& index,
                                           std::string_view body);
  base::Result<std::vector<records::HealthEntry>> SearchHealth(const base::ContextPtr& ctx,
                                                               const std::string& index,
                                                               std::string_view body);
  base::Result<std::vector<KeyValue>> Aggregate(const base::ContextPtr& ctx,
                                                const std::string& index, std::string_view body);
  base::Result<Page<core::PatternHistory>> PatternsHistory(const base::ContextPtr& ctx,
                                                           const std::string& index,
                                                           std::string_view body);
  base::Result<Page<core::PatternSum>> PatternsSum(const base::ContextPtr& ctx,
                                                   const std::string& index, std::string_view body);

 private:
  friend base::Result<std::unique_ptr<Client>> NewClient(const std::vector<Option>& options);
  Client() = default;

  base::Status WriteDoc(const base::ContextPtr& ctx, std::string_view pipeline,
                        const std::string& doc, std::string_view failure);
  // One search; a failure or an answer outside 2xx is an error naming `what`.
  base::Result<nlohmann::json> Search(const base::ContextPtr& ctx, const std::string& index,
                                      std::string_view body, std::string_view what);

  ClientSettings settings_;
  std::unique_ptr<API> api_;
  std::unique_ptr<BulkIndexer> bulk_;
  class LogItemHandler;
  std::unique_ptr<LogItemHandler> log_handler_;
};

base::Result<std::unique_ptr<Client>> NewClient(const std::vector<Option>& options);

}  // namespace mv::elastic
