// Pusher: forwards a workflow's observations to another agent's collector port, over HTTP, over
// plain TCP, or both.
//
// The configuration adaptor builds one per "mvport" stream (`FromStream`); it sits in the pusher
// fan-out of each workflow that names it. `BatchPush` turns the observations its features accept
// into flattened records and queues at most two items on its work queue (1000 items, one worker):
// the TCP send first, then the HTTP send, both over the same records. Sending happens only on the
// worker. Unlike the other stream kinds it takes batches after `Stop` too: it queues nothing then
// (the queue drops and counts the items) and returns nil.
//
// HTTP: one POST of the JSON array to the configured URL (which names the receiver's path itself)
// with the sender's identity in the "X-MV-Config-Id", "X-MV-Host" and "X-MV-Tag" headers, those
// of the agent instance the pusher was made for; 5 s per attempt, retried on 5xx and transport
// errors for at most 5 s. An answer outside 2xx fails the item, so the work queue counts and logs
// it. TCP: one connection per batch carrying the array and "\n"; the identity goes into every
// record (and so into the HTTP body of the same batch too). Connecting and writing are each bounded
// by kTCPTimeout, so a stuck receiver cannot hold the one worker.
//
// Thread-safety: as every `stream::AsyncPusher`: `BatchPush` and `Stop` from any thread.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/task/context.h"
#include "config/output_kinds.h"
#include "internal/integration/stream/pusher.h"
#include "internal/runtime/runtime.h"
#include "internal/types/interfaces.h"
#include "pkg/httpext/client.h"
#include "records/features.h"

namespace mv::mvport {

inline constexpr std::string_view kPusherName = "MV-Port-Pusher-2";
inline constexpr size_t kQueueSize = 1000;
inline constexpr std::chrono::seconds kHTTPAttemptTimeout{5};
inline constexpr std::chrono::milliseconds kRetryInitialInterval{20};
inline constexpr std::chrono::seconds kRetryMaxTimeout{5};
// The receiver cuts a connection 10 s after accepting it; waiting longer gains nothing.
inline constexpr std::chrono::seconds kTCPTimeout{10};

// A resolved TCP destination.
struct TCPAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;
  std::string text;  // "host:port" as configured
};

// Where a pusher sends, gathered by its options before it is built.
struct Destinations {
  std::string endpoint;  // the HTTP URL; empty means none
  std::optional<TCPAddress> tcp;
  std::chrono::nanoseconds tcp_timeout = kTCPTimeout;
  // The sending agent instance: its configuration id and tag go with every batch.
  runtime::EnvironmentPtr env = runtime::EmptyEnvironment();
};

using Option = std::function<base::Status(Destinations&)>;

// The HTTP destination; an empty URL means none. Never fails.
Option WithHTTPEndpoint(std::string url);
// The TCP destination "host:port", resolved once here; the resolution error is the option's.
Option WithTCPEndpoint(std::string host, uint64_t port);
// The bound of the TCP connect and of the write, each (default kTCPTimeout; tests shorten it).
Option WithTCPTimeout(std::chrono::nanoseconds timeout);
// The sending agent instance (default the empty environment: no configuration id, no tag).
Option WithEnvironment(runtime::EnvironmentPtr env);

// The records `BatchPush` sends for `batch`: per observation, in order, a record when it has a
// text value and its group's dataset is accepted, else when it has a number and "metric" is
// accepted. Identity fields stay empty.
std::vector<records::FlattenedObservation> BuildRecords(const records::Observations& batch,
                                                        const records::Features& features);

// Work-item data: one path's send of one batch's records, shared by the batch's items (the TCP
// send stamps the identity into them before the HTTP send of the same batch runs).
struct Delivery {
  enum class Path { kTCP, kHTTP } path;
  std::shared_ptr<std::vector<records::FlattenedObservation>> records;
};

class Pusher final : public stream::AsyncPusher<Delivery> {
 public:
  // Use `NewPusher`.
  Pusher(stream::PusherKey key, const records::Features& features, Destinations destinations,
         stream::Seams seams);

  const std::string& endpoint() const { return dest_.endpoint; }
  bool hasTCP() const { return dest_.tcp.has_value(); }
  // "host:port" of the TCP destination as configured; empty without one.
  std::string TCPEndpoint() const { return dest_.tcp ? dest_.tcp->text : std::string(); }
  // The work queue, for its counts.
  const integration::Streamer& streamer() const { return Queue(); }

 private:
  // Never fails.
  base::Status SortBatch(const records::Observations& batch, std::vector<Delivery>& items) override;
  base::Status Send(const base::ContextPtr& ctx, Delivery& delivery) override;
  base::Status SendHTTP(const base::ContextPtr& ctx, std::vector<records::FlattenedObservation>& r);
  base::Status SendTCP(const base::ContextPtr& ctx, std::vector<records::FlattenedObservation>& r);

  const Destinations dest_;
  httpext::Client* client_ = nullptr;  // owned by the frame; set when there is an HTTP endpoint
};

// Fails with "missing option option must be defined for http endpoint or tcp host and port
// details" without options, else with the first option's error; then nothing was started.
// `seams` are for tests (client factory, host name, queue).
base::Result<std::shared_ptr<Pusher>> NewPusher(const records::Features& features,
                                                const std::vector<Option>& options,
                                                stream::Seams seams = {});

// The pusher of one "mvport" stream: a TCP destination when both "host" and "port" are set, then
// an HTTP one for a non-empty "endpoint", sending as the instance of `env` and reporting its
// health to that instance's registry; the error is `NewPusher`'s. Fits the adaptor's constructor
// table.
base::Result<std::shared_ptr<types::StoppablePusher>> FromStream(const records::Features& features,
                                                                 const runtime::EnvironmentPtr& env,
                                                                 const config::MVPortStream& entry);

}  // namespace mv::mvport
