// Pusher: forwards a workflow's observations to another agent's collector port, over HTTP, over
// plain TCP, or both.
//
// The configuration adaptor builds one per "mvport" stream; it sits in the pusher fan-out of each
// workflow that names it. `BatchPush` turns the observations its features accept into flattened
// records and queues at most two items on its work queue (1000 items, one worker): the TCP send
// first, then the HTTP send, both over the same records. Sending happens only on the worker.
//
// HTTP: one POST of the JSON array to the configured URL (which names the receiver's path itself)
// with the sender's identity in the "X-MV-Config-Id", "X-MV-Host" and "X-MV-Tag" headers, read
// from the runtime context at send time; 5 s per attempt, retried on 5xx and transport errors for
// at most 5 s. An answer outside 2xx fails the item, so the work queue counts and logs it.
// TCP: one connection per batch carrying the array and "\n"; the identity goes into every record
// (and so into the HTTP body of the same batch too). Connecting and writing are each bounded by
// kTCPTimeout, so a stuck receiver cannot hold the one worker.
//
// Thread-safety: `BatchPush` from any number of threads; `Stop` from any thread, idempotent.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "internal/integration/streamer.h"
#include "internal/types/interfaces.h"
#include "internal/types/observation.h"
#include "pkg/httpext/client.h"

namespace mv::integration::mvport {

inline constexpr std::string_view kPusherName = "MV-Port-Pusher-2";
inline constexpr size_t kQueueSize = 1000;
inline constexpr std::chrono::seconds kHTTPAttemptTimeout{5};
inline constexpr std::chrono::milliseconds kRetryInitialInterval{20};
inline constexpr std::chrono::seconds kRetryMaxTimeout{5};
// The receiver cuts a connection 10 s after accepting it; waiting longer gains nothing.
inline constexpr std::chrono::seconds kTCPTimeout{10};

class Pusher;
using Option = std::function<base::Status(Pusher&)>;

// The HTTP destination; an empty URL means none. Never fails.
Option WithHTTPEndpoint(std::string url);
// The TCP destination "host:port", resolved once here; the resolution error is the option's.
Option WithTCPEndpoint(std::string host, uint64_t port);
// The bound of the TCP connect and of the write, each (default kTCPTimeout; tests shorten it).
Option WithTCPTimeout(std::chrono::nanoseconds timeout);

// The records `BatchPush` sends for `batch`: per observation, in order, a record when it has a
// text value and its group's dataset is accepted, else when it has a number and "metric" is
// accepted. Identity fields stay empty.
std::vector<types::FlattenedObservation> BuildRecords(const types::Observations& batch,
                                                      const types::Features& features);

class Pusher : public types::StoppablePusher {
 public:
  ~Pusher() override;
  Pusher(const Pusher&) = delete;
  Pusher& operator=(const Pusher&) = delete;

  // Never fails; blocks while the work queue is full.
  base::Status BatchPush(const types::Observations& batch) override;
  types::Features Features() const override { return features_; }
  std::string Name() const override { return std::string(kPusherName); }
  // Stops the work queue (waiting for the item in progress) and the HTTP client.
  base::Status Stop() override;

  const std::string& endpoint() const { return endpoint_; }
  bool hasTCP() const { return tcp_addr_.has_value(); }
  // The work queue, for its counts.
  const Streamer& streamer() const { return *streamer_; }

 private:
  friend Option WithHTTPEndpoint(std::string url);
  friend Option WithTCPEndpoint(std::string host, uint64_t port);
  friend Option WithTCPTimeout(std::chrono::nanoseconds timeout);
  friend base::Result<std::shared_ptr<Pusher>> NewPusher(const types::Features& features,
                                                         const std::vector<Option>& options);

  struct TCPAddr {
    sockaddr_storage addr{};
    socklen_t len = 0;
    std::string text;  // "host:port" as configured
  };
  using Records = std::shared_ptr<std::vector<types::FlattenedObservation>>;

  explicit Pusher(types::Features features);
  base::Status SendHTTP(const base::ContextPtr& ctx, const Records& records);
  base::Status SendTCP(const base::ContextPtr& ctx, const Records& records);

  const std::string tag_;
  const std::string host_;
  std::string endpoint_;
  std::unique_ptr<httpext::Client> cl_;
  std::optional<TCPAddr> tcp_addr_;
  std::chrono::nanoseconds tcp_timeout_ = kTCPTimeout;
  const types::Features features_;
  std::unique_ptr<Streamer> streamer_;
  std::atomic<int32_t> is_running_{0};
};

// Fails with "missing option option must be defined for http endpoint or tcp host and port
// details" without options, else with the first option's error; then nothing was started.
base::Result<std::shared_ptr<Pusher>> NewPusher(const types::Features& features,
                                                const std::vector<Option>& options);

}  // namespace mv::integration::mvport
