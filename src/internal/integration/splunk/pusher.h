// The Splunk HTTP Event Collector pusher: accepted log lines and metric values go to one
// collector address as JSON events, one event per observation and one request per batch (several
// requests, in order, when a batch's events exceed `kMaxRequestBytes`).
//
// Built by the configuration adaptor for every "splunk" stream (`FromStream`), fed by the
// workflows' pusher fan-outs. It queues one work item for every batch, even one with nothing
// accepted (whose worker then sends nothing). Each request asks for its connection to be closed.
// The token travels only in the "Authorization" header; the display name shows the address
// with any credentials masked.
//
// Thread-safety: as every `stream::AsyncPusher`: `BatchPush` and `Stop` from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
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
#include "pkg/tlsext/tls.h"

namespace mv::splunk {

// Collectors refuse bodies above their `max_content_length` (1 MB by default) with 413.
inline constexpr size_t kMaxRequestBytes = 1000000;
inline constexpr auto kTimeout = std::chrono::seconds(30);
inline constexpr int kWorkers = 2;
inline constexpr const char* kDefaultIndex = "main";

// One event as the collector takes it; empty members are left out.
struct Payload {
  std::string SourceType;
  std::string Source;
  std::string Host;
  std::string Index;
  std::string Event;
};

// `{"sourcetype":...,"source":...,"host":...,"index":...,"event":...}` followed by "\n", with
// "<", ">" and "&" in strings written as \u003c, \u003e and \u0026.
void AppendEvent(std::string* out, const Payload& p);
void AppendEvent(std::string* out, std::string_view source_type, std::string_view source,
                 std::string_view host, std::string_view index, std::string_view event);

// Work-item data: the accepted observations of one batch, in batch order (possibly none), kept by
// reference and encoded on the worker, with the host name read when the batch was sorted.
struct Events {
  std::string host;
  stream::Refs refs;
};

class Pusher final : public stream::AsyncPusher<Events> {
 public:
  // Use `NewPusher`.
  Pusher(stream::PusherKey key, const records::Features& features, std::string url,
         std::string token, const std::optional<tlsext::Config>& tls, std::string index,
         stream::Seams seams);

  const std::string& URL() const { return url_; }
  const std::string& Index() const { return index_; }

 private:
  base::Status SortBatch(const records::Observations& batch, std::vector<Events>& items) override;
  base::Status Send(const base::ContextPtr& ctx, Events& events) override;

  const std::string url_;
  const std::string token_;
  const std::string index_;
  httpext::Client* client_ = nullptr;  // owned by the frame
};

// The started pusher; never fails. `seams` are for tests (client factory, host name, queue).
// `index` empty means "main". Invalid TLS settings are logged
// ("invalid tls config %v using default conf") and the default TLS settings used instead.
std::shared_ptr<Pusher> NewPusher(const records::Features& features, const std::string& url,
                                  const std::string& token,
                                  const std::optional<tlsext::Config>& tls,
                                  const std::string& index, stream::Seams seams = {});

// The pusher of one "splunk" stream: "endpoint", "token", the "tls" block (an empty record when
// the stream has none) and "index", its health reported to the registry of the agent instance of
// `env`. Fits the adaptor's constructor table; never fails.
base::Result<std::shared_ptr<types::StoppablePusher>> FromStream(const records::Features& features,
                                                                 const runtime::EnvironmentPtr& env,
                                                                 const config::SplunkStream& entry);

}  // namespace mv::splunk
