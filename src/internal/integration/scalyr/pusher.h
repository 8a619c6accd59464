// The Scalyr pusher: accepted log lines and metric values go to one upload address as plain-text
// POSTs, one request per header record (rule name, host, source, source type, dataset), whose
// values travel in "Server-" request headers.
//
// Built by the configuration adaptor for every "scalyr" stream (`FromStream`), fed by the
// workflows' pusher fan-outs. A batch queues at most two items, logs before metrics; an item's
// requests go out at most `kFanOutLimit` at once. A batch keeps one value per metric header, the
// last. An answer whose JSON "status" begins with "error" fails its request. The upload address
// carries the account's token: it is masked wherever a URL is written.
//
// Thread-safety: as every `stream::AsyncPusher`: `BatchPush` and `Stop` from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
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

namespace mv::scalyr {

inline constexpr auto kTimeout = std::chrono::seconds(3);
inline constexpr int kWorkers = 2;
inline constexpr int kFanOutLimit = 30;
inline constexpr const char* kName = "Scalyr Pusher";

// What one request describes; equal when all five fields are.
struct LogHeader {
  std::string Name;
  std::string Host;
  std::string Source;
  std::string Type;
  std::string LogType;  // empty for metrics

  bool operator<(const LogHeader& o) const {
    return std::tie(Name, Host, Source, Type, LogType) <
           std::tie(o.Name, o.Host, o.Source, o.Type, o.LogType);
  }
};

using LogData = std::map<LogHeader, std::vector<std::string>>;
using MetricData = std::map<LogHeader, double>;

// The verdict on a 2xx answer: a JSON body whose "status" begins with "error" fails.
base::Status JudgeUploadAnswer(std::string_view body);

// One work item: the log path's or the metric path's data.
using Item = std::variant<LogData, MetricData>;

class Pusher final : public stream::AsyncPusher<Item> {
 public:
  // Use `NewPusher`.
  Pusher(stream::PusherKey key, const records::Features& features, std::string endpoint,
         stream::Seams seams);

 private:
  base::Status SortBatch(const records::Observations& batch, std::vector<Item>& items) override;
  base::Status Send(const base::ContextPtr& ctx, Item& item) override;
  base::Status SubmitLogs(const base::ContextPtr& ctx, const LogData& logs);
  base::Status SubmitMetrics(const base::ContextPtr& ctx, const MetricData& metrics);
  cleanhttp::Request MakeRequest(const base::ContextPtr& ctx, const LogHeader& h, std::string body,
                                 bool with_log_type, const std::string& host) const;
  base::Status Submit(const cleanhttp::Request& req);

  const std::string endpoint_;
  // The parts of `endpoint_` that are credentials, masked in every written URL.
  const std::vector<std::string> secrets_;
  httpext::Client* client_ = nullptr;  // owned by the frame
};

// The started pusher; never fails.
std::shared_ptr<Pusher> NewPusher(const records::Features& features, const std::string& env,
                                  const std::string& endpoint, stream::Seams seams = {});

// The pusher of one "scalyr" stream: its "endpoint", the tag of the agent instance of `env`, its
// health reported to that instance's registry. Fits the adaptor's constructor table; never fails.
base::Result<std::shared_ptr<types::StoppablePusher>> FromStream(const records::Features& features,
                                                                 const runtime::EnvironmentPtr& env,
                                                                 const config::ScalyrStream& entry);

}  // namespace mv::scalyr
