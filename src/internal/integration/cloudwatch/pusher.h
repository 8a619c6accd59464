// The CloudWatch Logs pusher: raw log lines (dataset "log", only when "log" is among the stream's
// features) go to CloudWatch Logs, one write per source and batch, into the log group and stream
// that `DestinationConf::Resolve` names for the source.
//
// Built by the configuration adaptor for every "cloudwatch" stream (`FromStream`) and fed by the
// workflows' pusher fan-outs. A batch that holds any group queues one work item (a map from
// source name to that source's custom tags and events) on a queue of 1000 items served by one
// worker, so one stream never has two writes in flight. The worker writes each source in turn:
// its events, merged from all its groups, in time order (stable), split into puts within the
// service's limits (`kMaxPutEvents`, `kMaxPutBytes`, `kMaxPutSpan`; events over `kMaxEventBytes`
// cut). A source whose put fails does not keep the others from being written; the item fails
// with the errors joined.
//
// Thread-safety: as every `stream::AsyncPusher`: `BatchPush` and `Stop` from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend/client/cloudwatchlogs/client.h"
#include "base/error.h"
#include "base/task/context.h"
#include "config/output_kinds.h"
#include "internal/integration/cloudwatch/destination.h"
#include "internal/integration/stream/pusher.h"
#include "internal/runtime/runtime.h"
#include "internal/types/interfaces.h"

namespace mv::cloudwatch {

inline constexpr const char* kName = "CloudWatch-Pusher";
inline constexpr int kWorkers = 1;

// The service's limits of one PutLogEvents call.
inline constexpr size_t kMaxPutEvents = 10000;
inline constexpr size_t kMaxPutBytes = 1048576;  // message bytes plus kEventOverhead per event
inline constexpr size_t kEventOverhead = 26;
inline constexpr std::chrono::milliseconds kMaxPutSpan = std::chrono::hours(24);
// One event, overhead included; a longer message is cut to fit.
inline constexpr size_t kMaxEventBytes = 262144;

// One log event of a put, as the CloudWatch Logs client takes it.
using cloudwatchlogs::InputLogEvent;

// What the pusher needs of the CloudWatch Logs client; `cloudwatchlogs::Client` meets it through
// the default factory. Called from the pusher's one worker.
class LogsClient {
 public:
  virtual ~LogsClient() = default;
  virtual base::Status PutLogEvents(const base::ContextPtr& ctx, const std::string& group,
                                    const std::string& stream,
                                    const std::vector<InputLogEvent>& events) = 0;
};

using LogsClientFactory = std::function<base::Result<std::unique_ptr<LogsClient>>(
    const std::string& region, bool auto_create)>;

// What tests replace in a pusher.
struct Settings {
  // Builds the CloudWatch Logs client; empty: `cloudwatchlogs::Client::New`.
  LogsClientFactory logs_client_factory;
  // The work queue's clock or timer service.
  stream::Seams seams;
};

// The work of one source within one item.
struct Input {
  records::TagMap labels;  // the custom tags of the source's first group in the batch
  std::vector<InputLogEvent> events;
};

// The data of one work item, by source name.
using Inputs = std::map<std::string, Input>;

// `events` in time order (stable), split into puts that keep the service's limits, messages
// over the event limit cut at a character boundary.
std::vector<std::vector<InputLogEvent>> SplitPuts(std::vector<InputLogEvent> events);

// One item whenever the batch holds a group. Its stop writes no stopping line.
class Pusher final : public stream::AsyncPusher<Inputs> {
 public:
  // Use `NewPusher`.
  Pusher(stream::PusherKey key, const records::Features& features, DestinationConf dest,
         std::unique_ptr<LogsClient> client, stream::Seams seams);

  const DestinationConf& Destination() const { return dest_; }

 private:
  base::Status SortBatch(const records::Observations& batch, std::vector<Inputs>& items) override;
  base::Status Send(const base::ContextPtr& ctx, Inputs& inputs) override;

  const DestinationConf dest_;
  std::unique_ptr<LogsClient> client_;
};

// The started pusher, or the client's error unchanged.
base::Result<std::shared_ptr<Pusher>> NewPusher(const records::Features& features,
                                                const std::string& region,
                                                const DestinationConf& dest, bool auto_create,
                                                Settings settings = {});

// The pusher of one "cloudwatch" stream: "region", "log_group_name", "log_stream_name",
// "log_stream_prefix", "allow_label_override", "auto_configure" and "auto_create", reporting its
// health to the registry of the agent instance of `env`. Fits the adaptor's constructor table.
base::Result<std::shared_ptr<types::StoppablePusher>> FromStream(
    const records::Features& features, const runtime::EnvironmentPtr& env,
    const config::CloudWatchStream& entry);

}  // namespace mv::cloudwatch
