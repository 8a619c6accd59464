// The New Relic pusher: numbers go to the metric API, accepted text to the log API, both as JSON
// over HTTPS, each through a client of its own.
//
// Built by the configuration adaptor for every "newrelic" stream (`FromStream`), fed by the
// workflows' pusher fan-outs. Every item is kept within the service's attribute limits: an item
// with too many attributes is refused (its error comes back from `BatchPush`, the rest of the
// batch is queued all the same), over-long names and values are cut with a warning. A batch
// queues at most two items, metrics before logs; an item whose body exceeds `kMaxRequestBytes`
// becomes several requests, in order. Every request asks for its connection to be closed. The
// insert key travels only in the "X-Insert-Key" header and never reaches a log line.
//
// Thread-safety: as every `stream::AsyncPusher`: `BatchPush` and `Stop` from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/task/context.h"
#include "config/output_kinds.h"
#include "internal/integration/stream/client.h"
#include "internal/integration/stream/pusher.h"
#include "internal/runtime/runtime.h"
#include "internal/types/interfaces.h"

namespace mv::newrelic {

// The most the APIs take in one POST.
inline constexpr size_t kMaxRequestBytes = 1000000;
inline constexpr int kMaxLogAttributes = 255;
inline constexpr int kMaxMetricAttributes = 100;
inline constexpr size_t kMaxNameBytes = 255;
inline constexpr size_t kMaxValueBytes = 4096;
// How much of an over-long value its warning shows.
inline constexpr size_t kValueExcerptBytes = 64;

inline constexpr auto kTimeout = std::chrono::seconds(3);
inline constexpr int kWorkers = 2;
inline constexpr const char* kDefaultLogHost = "log-api.newrelic.com";
inline constexpr const char* kDefaultMetricHost = "metric-api.newrelic.com";

using Attributes = std::map<std::string, std::string>;

// Enforces the limits of `kind` ("log" or "metric") on `attrs`: too many fails with "max number
// of attributes for %s should be at most %d but found %d"; names and values over their limits
// are cut (at a character boundary) with a warning each.
base::Status CheckAttributes(Attributes& attrs, std::string_view kind);

struct Metric {
  std::string Name;
  double Value = 0;
  int64_t Timestamp = 0;
  bool Count = false;
  Attributes Attrs;
};

struct Log {
  std::string Message;
  int64_t Timestamp = 0;
  Attributes Attrs;
};

using MetricData = std::vector<Metric>;
using LogData = std::vector<Log>;

// [{"metrics":[...]}] bodies of at most `max_bytes` (unless one metric alone is larger).
std::vector<std::string> MetricBodies(const MetricData& metrics,
                                      size_t max_bytes = kMaxRequestBytes);
// [{"common":{"attributes":common},"logs":[...]}] bodies, likewise bounded.
std::vector<std::string> LogBodies(const LogData& logs, const Attributes& common,
                                   size_t max_bytes = kMaxRequestBytes);

// One work item: the metric path's or the log path's data.
using Item = std::variant<MetricData, LogData>;

class Pusher final : public stream::AsyncPusher<Item> {
 public:
  // Use `NewPusher`.
  Pusher(stream::PusherKey key, const records::Features& features, std::string env,
         std::string api_key, const std::string& log_host, const std::string& metric_host,
         stream::Seams seams);

  const std::string& LogEndpoint() const { return log_endpoint_; }
  const std::string& MetricEndpoint() const { return metric_endpoint_; }

 private:
  base::Status SortBatch(const records::Observations& batch, std::vector<Item>& items) override;
  base::Status Send(const base::ContextPtr& ctx, Item& item) override;
  base::Status SubmitMetrics(const base::ContextPtr& ctx, const MetricData& metrics);
  base::Status SubmitLogs(const base::ContextPtr& ctx, const LogData& logs);
  base::Status Post(httpext::Client& client, const base::ContextPtr& ctx, const std::string& url,
                    std::vector<std::string> bodies, const char* label);

  const std::string env_;
  const std::string api_key_;
  const std::string log_endpoint_;
  const std::string metric_endpoint_;
  const Attributes common_;
  httpext::Client* metric_client_ = nullptr;  // owned by the frame
  httpext::Client* log_client_ = nullptr;     // owned by the frame
};

// The started pusher; never fails. Empty hosts mean the public ones.
std::shared_ptr<Pusher> NewPusher(const records::Features& features, const std::string& env,
                                  const std::string& api_key, const std::string& log_host,
                                  const std::string& metric_host, stream::Seams seams = {});

// The pusher of one "newrelic" stream: "api_key", "log_host", "metric_host", the tag of the agent
// instance of `env` as the environment, its health reported to that instance's registry. Fits the
// adaptor's constructor table; never fails.
base::Result<std::shared_ptr<types::StoppablePusher>> FromStream(
    const records::Features& features, const runtime::EnvironmentPtr& env,
    const config::NewRelicStream& entry);

}  // namespace mv::newrelic
