// The Sumo Logic pusher: accepted log lines and metric values go to one Sumo Logic HTTP source
// address. Log lines are sent in one request per report name (lines joined by "\n"; more
// requests, in order, when they exceed `kMaxRequestBytes`), every metric value in a request of
// its own; the report name travels in the "X-Sumo-Name" header.
//
// Built by the configuration adaptor for every "sumologic" stream (`FromStream`) and by the
// heartbeat as its transport (features "heartbeat", no options). Every batch queues two items,
// logs then metrics, even when they are empty; once stopped, `BatchPush` refuses batches. The
// source address is itself a credential: it never reaches the display name ("SL-Pusher"), and
// requests mask it wherever the client writes their URL.
//
// Thread-safety: as every `stream::AsyncPusher`: `BatchPush` and `Stop` from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/task/context.h"
#include "config/output_kinds.h"
#include "internal/integration/stream/client.h"
#include "internal/integration/stream/pusher.h"
#include "internal/runtime/runtime.h"
#include "internal/types/interfaces.h"

namespace mv::sumologic {

// The most the service takes in one request.
inline constexpr size_t kMaxRequestBytes = 1000000;
inline constexpr auto kTimeout = std::chrono::seconds(15);
inline constexpr auto kRetryInitial = std::chrono::milliseconds(20);
inline constexpr auto kRetryLimit = std::chrono::seconds(15);
inline constexpr int kWorkers = 2;
inline constexpr int kFanOutLimit = 100;
inline constexpr const char* kName = "SL-Pusher";

struct MetricPayload {
  std::string Name;
  double Value = 0;
};
// Log-path data: report name to its lines, each list in batch order.
using LogData = std::map<std::string, std::vector<std::string>>;
// Metric-path data: one record per accepted number, in batch order.
using MetricData = std::vector<MetricPayload>;

// The bodies of one report name's lines: a single line alone, as it is; several lines each ended
// by one "\n" (a line already ending in "\n" gets none added), split between bodies of at most
// `max_bytes` without cutting a line.
std::vector<std::string> LogBodies(const std::vector<std::string>& lines,
                                   size_t max_bytes = kMaxRequestBytes);

// What the constructor's options set, before the pusher runs.
struct Settings {
  // When not empty, named in a "Content-Encoding" header on every log request (the body is sent
  // as built; this pusher compresses nothing). No builder sets it.
  std::string compression;
  // What tests replace: the client factory, the work queue's clock or timer service.
  stream::Seams seams;
};
using Option = std::function<void(Settings&)>;
Option WithCompression(std::string encoding);
Option WithSeams(stream::Seams seams);

// One work item: the log path's or the metric path's data.
using Item = std::variant<LogData, MetricData>;

class Pusher final : public stream::AsyncPusher<Item> {
 public:
  // Use `NewPusher`.
  Pusher(stream::PusherKey key, const records::Features& features, std::string endpoint,
         Settings settings);

  const std::string& Endpoint() const { return endpoint_; }

 private:
  base::Status SortBatch(const records::Observations& batch, std::vector<Item>& items) override;
  base::Status Send(const base::ContextPtr& ctx, Item& item) override;
  base::Status SubmitLogs(const base::ContextPtr& ctx, const LogData& logs);
  base::Status SubmitMetrics(const base::ContextPtr& ctx, const MetricData& metrics);
  cleanhttp::Request MakeRequest(const base::ContextPtr& ctx, std::string body,
                                 const std::string& name, bool log_request) const;

  const std::string endpoint_;
  // The parts of `endpoint_` that make it a credential, masked in every written URL.
  const std::vector<std::string> secrets_;
  const std::string compression_;
  httpext::Client* client_ = nullptr;  // owned by the frame
};

// The started pusher; never fails. Options apply in order before the pusher runs.
std::shared_ptr<Pusher> NewPusher(const records::Features& features, const std::string& endpoint,
                                  const std::vector<Option>& options = {});

// The pusher of one "sumologic" stream: its "endpoint", no options, its health reported to the
// registry of the agent instance of `env`. Fits the adaptor's constructor table; never fails.
base::Result<std::shared_ptr<types::StoppablePusher>> FromStream(
    const records::Features& features, const runtime::EnvironmentPtr& env,
    const config::SumoLogicStream& entry);

}  // namespace mv::sumologic
