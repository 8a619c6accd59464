// The Datadog pusher: numbers go to the metric series API, accepted text to the log intake, both
// as JSON over HTTPS.
//
// Built by the configuration adaptor for every "datadog" stream (`FromStream`), fed by the
// workflows' pusher fan-outs. A batch queues at most two items, the series before the logs. One
// item becomes several requests, in order, when it exceeds what the service takes in one
// (`kMaxSeriesBytes`, `kMaxLogEntries`, `kMaxLogBytes`). The client retries 500..599 with
// exponential back-off within `kRetryLimit`. The API key travels in both URLs: it is masked
// wherever a URL is written (errors, traces) and never reaches the display name.
//
// Thread-safety: as every `stream::AsyncPusher`: `BatchPush` and `Stop` from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/task/context.h"
#include "config/output_kinds.h"
#include "internal/integration/stream/client.h"
#include "internal/integration/stream/pusher.h"
#include "internal/integration/stream/walk.h"
#include "internal/runtime/runtime.h"
#include "internal/types/interfaces.h"

namespace mv::datadog {

// What the intake and the series API take in one request.
inline constexpr size_t kMaxLogEntries = 1000;
inline constexpr size_t kMaxLogBytes = 5000000;
inline constexpr size_t kMaxSeriesBytes = 3200000;

inline constexpr auto kTimeout = std::chrono::seconds(3);
inline constexpr auto kRetryInitial = std::chrono::milliseconds(20);
inline constexpr auto kRetryLimit = std::chrono::seconds(6);
inline constexpr int kWorkers = 2;
inline constexpr const char* kName = "DataDog Pusher";
inline constexpr const char* kDefaultLogHost = "http-intake.logs.datadoghq.com";
inline constexpr const char* kDefaultMetricHost = "api.datadoghq.com";

// One series entry of the metrics body; the tags already in their "name:value" form.
struct Series {
  std::string Metric;
  int64_t Time = 0;  // whole seconds
  double Value = 0;
  bool Count = false;
  int Interval = 0;
  std::vector<std::string> Tags;
};

// One entry of the logs body.
struct LogEntry {
  std::string Message;
  std::string Tags;  // joined with ","
  std::string Source;
};

using SeriesData = std::vector<Series>;
using LogData = std::vector<LogEntry>;

// Work-item data of either path: the accepted observations, kept by reference and encoded on
// the worker; `metrics` tells the series path from the log path.
struct Refs {
  stream::Refs refs;
  bool metrics = false;
};

// The bodies of the series: {"series":[...]} each, at most `max_bytes` apiece unless one entry
// alone is larger; entries in order, never cut.
std::vector<std::string> SeriesBodies(const SeriesData& series, std::string_view host,
                                      size_t max_bytes = kMaxSeriesBytes);
// The bodies of the log entries: JSON arrays of at most `max_entries` entries and `max_bytes`
// bytes apiece (unless one entry alone is larger), in order.
std::vector<std::string> LogBodies(const LogData& logs, size_t max_entries = kMaxLogEntries,
                                   size_t max_bytes = kMaxLogBytes);

class Pusher final : public stream::AsyncPusher<Refs> {
 public:
  // Use `NewPusher`.
  Pusher(stream::PusherKey key, const records::Features& features, std::string env,
         std::string api_key, const std::string& log_host, const std::string& metric_host,
         stream::Seams seams);

  // The URLs as built, key included: never print them (use `cleanhttp::RedactURL`).
  const std::string& LogEndpoint() const { return log_endpoint_; }
  const std::string& MetricEndpoint() const { return metric_endpoint_; }

 private:
  base::Status SortBatch(const records::Observations& batch, std::vector<Refs>& items) override;
  base::Status Send(const base::ContextPtr& ctx, Refs& item) override;
  base::Status SubmitMetrics(const base::ContextPtr& ctx, const stream::Refs& refs);
  base::Status SubmitLogs(const base::ContextPtr& ctx, const stream::Refs& refs);
  base::Status Post(const base::ContextPtr& ctx, const std::string& url,
                    std::vector<std::string> bodies, const char* label);

  const std::string env_;
  const std::string api_key_;
  const std::string host_;
  const std::string log_endpoint_;
  const std::string metric_endpoint_;
  httpext::Client* client_ = nullptr;  // owned by the frame
};

// The started pusher; never fails. Empty hosts mean the public ones.
std::shared_ptr<Pusher> NewPusher(const records::Features& features, const std::string& env,
                                  const std::string& api_key, const std::string& log_host,
                                  const std::string& metric_host, stream::Seams seams = {});

// The pusher of one "datadog" stream: "api_key", "log_host", "metric_host", the tag of the agent
// instance of `env` as the environment, its health reported to that instance's registry. Fits the
// adaptor's constructor table; never fails.
base::Result<std::shared_ptr<types::StoppablePusher>> FromStream(
    const records::Features& features, const runtime::EnvironmentPtr& env,
    const config::DatadogStream& entry);

}  // namespace mv::datadog
