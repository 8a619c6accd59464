// The Wavefront pusher: accepted metric values go to one ingestion address in the Wavefront data
// format, one line per value and one request per batch, with a bearer token. No text is sent.
//
// Built by the configuration adaptor for every "wavefront" stream (`FromStream`), fed by the
// workflows' pusher fan-outs. Each line carries point tags describing its source, built once per
// source id and kept in an expiring cache (`kTagExpiry`, swept every `kTagSweep`): a change of a
// source's custom tags shows once its entry has been swept. Tag values are escaped so that no
// value can break the body, which the service would refuse whole. One worker sends the batches
// in queue order.
//
// Thread-safety: as every `stream::AsyncPusher`: `BatchPush` and `Stop` from any thread; the tag
// cache is safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/task/context.h"
#include "base/task/timer_service.h"
#include "config/output_kinds.h"
#include "internal/integration/stream/client.h"
#include "internal/integration/stream/pusher.h"
#include "internal/runtime/runtime.h"
#include "internal/types/interfaces.h"
#include "pkg/cache/cache.h"

namespace mv::wavefront {

inline constexpr auto kTimeout = std::chrono::seconds(10);
inline constexpr auto kTagExpiry = std::chrono::minutes(5);
inline constexpr auto kTagSweep = std::chrono::seconds(60);
inline constexpr int kWorkers = 1;
inline constexpr const char* kName = "Wavefront Pusher";

// Point tags in the order they are written.
using PointTags = std::vector<std::pair<std::string, std::string>>;

// One line of the data format.
struct Metric {
  std::string Name;
  double Value = 0;
  int64_t Timestamp = 0;  // whole seconds
  std::string Source;
  std::shared_ptr<const PointTags> Tags;

  // "%s %f %d source=%s" and the point tags, each ` key="value"`, values escaped.
  std::string String() const;
  void AppendTo(std::string* out) const;
};

using MetricData = std::vector<Metric>;

// The point tags of one source: "tag", "type", "_source", "mv_sourcename", "nodename", the
// copied custom tags, then a "label.<name>" for every "labels.<name>" custom tag.
PointTags CreateTags(const records::ObservationAttributes& attrs, std::string_view env,
                     std::string_view host);

// What tests change before the pusher runs.
struct Settings {
  std::chrono::nanoseconds tag_expiry = kTagExpiry;
  std::chrono::nanoseconds tag_sweep = kTagSweep;
  // Where the tag cache sweeps; null is the shared timer service.
  base::TimerService* timers = nullptr;
  // What tests replace: the client factory, the host name, the work queue's clock.
  stream::Seams seams;
};

class Pusher final : public stream::AsyncPusher<MetricData> {
 public:
  // Use `NewPusher`.
  Pusher(stream::PusherKey key, const records::Features& features, std::string env,
         std::string token, std::string endpoint, Settings settings);

 private:
  base::Status SortBatch(const records::Observations& batch,
                         std::vector<MetricData>& items) override;
  base::Status Send(const base::ContextPtr& ctx, MetricData& metrics) override;
  std::shared_ptr<const PointTags> TagsOf(const records::ObservationAttributes& attrs,
                                          const std::string& host);
  base::Status StopAfterQueue() override;

  const std::string env_;
  const std::string token_;
  const std::string endpoint_;
  const std::chrono::nanoseconds tag_expiry_;
  std::unique_ptr<cache::ExpiringCache<std::string, std::shared_ptr<const PointTags>>> tags_;
  httpext::Client* client_ = nullptr;  // owned by the frame
};

// The started pusher; never fails.
std::shared_ptr<Pusher> NewPusher(const records::Features& features, const std::string& env,
                                  const std::string& token, const std::string& endpoint,
                                  Settings settings = {});

// The pusher of one "wavefront" stream: "token", "endpoint", the tag of the agent instance of
// `env` as the environment, its health reported to that instance's registry. Fits the adaptor's
// constructor table; never fails.
base::Result<std::shared_ptr<types::StoppablePusher>> FromStream(
    const records::Features& features, const runtime::EnvironmentPtr& env,
    const config::WavefrontStream& entry);

}  // namespace mv::wavefront
