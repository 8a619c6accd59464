// The Application Insights pusher: numbers become metric telemetry items, accepted text of
// datasets other than "log" message telemetry items, both posted as JSON lines to the track
// endpoint; raw lines of dataset "log" are posted as they are, joined by "\r\n".
//
// Built by the configuration adaptor for every "azure" stream (`FromStream`), fed by the
// workflows' pusher fan-outs. A batch queues at most two items: the telemetry items, then the raw
// lines. An answer that accepts fewer items than it received (a partial success, 206) fails the
// work item with both counts and the service's first error; nothing is resent.
//
// Thread-safety: as every `stream::AsyncPusher`: `BatchPush` and `Stop` from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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
#include "pkg/cleanhttp/cleanhttp.h"

namespace mv::azure {

inline constexpr auto kTimeout = std::chrono::seconds(5);
inline constexpr int kWorkers = 2;
inline constexpr const char* kDefaultEndpoint = "https://dc.services.visualstudio.com/v2/track";

// Unix nanoseconds as RFC 3339 to the second in the host's local time zone ("Z" for UTC); 0 is
// the present moment. Reads the zone as last set by `tzset`.
std::string TelemetryTime(int64_t unix_nanos);

// The verdict on a 2xx answer's body: an error when it reports fewer items accepted than
// received, naming both counts and the first error the service gave.
base::Status JudgeTrackAnswer(std::string_view body);

// Work-item data of the telemetry path: the items already encoded, each followed by "\n".
struct Payload {
  std::string body;
  size_t items = 0;
};
// Work-item data of the raw path.
using RawData = std::vector<std::string>;

// One work item: the telemetry items or the raw log lines of one batch.
using Item = std::variant<Payload, RawData>;

class Pusher final : public stream::AsyncPusher<Item> {
 public:
  // Use `NewPusher`.
  Pusher(stream::PusherKey key, const records::Features& features, std::string env,
         std::string instrument_key, const std::string& endpoint, stream::Seams seams);

  const std::string& Endpoint() const { return endpoint_; }

 private:
  base::Status SortBatch(const records::Observations& batch, std::vector<Item>& items) override;
  base::Status Send(const base::ContextPtr& ctx, Item& item) override;
  base::Status SubmitPayload(const base::ContextPtr& ctx, Payload& p);
  base::Status SubmitRaw(const base::ContextPtr& ctx, const RawData& lines);
  base::Status Post(const cleanhttp::Request& req);

  const std::string env_;
  const std::string endpoint_;
  const std::string instrument_key_;
  const std::string name_for_api_;
  httpext::Client* client_ = nullptr;  // owned by the frame
};

// The started pusher; never fails. An empty endpoint means the public track endpoint.
std::shared_ptr<Pusher> NewPusher(const records::Features& features, const std::string& env,
                                  const std::string& instrument_key, const std::string& endpoint,
                                  stream::Seams seams = {});

// The pusher of one "azure" stream: "api_key" as the instrumentation key, "endpoint" as the track
// URL, for the agent instance of `env` (its tag; its registry for the health reports). Fits the
// adaptor's constructor table; never fails.
base::Result<std::shared_ptr<types::StoppablePusher>> FromStream(const records::Features& features,
                                                                 const runtime::EnvironmentPtr& env,
                                                                 const config::AzureStream& entry);

}  // namespace mv::azure
