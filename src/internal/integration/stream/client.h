// The HTTP client of a stream pusher.
//
// Every kind that calls HTTP itself describes its client with a `ClientSpec` (names, whole-request
// time-out, TLS, optional retry on 500..599) and builds it through the `ClientFactory` of its
// settings' seams (see pusher.h), whose default is `NewHTTPClient`; a test gives its own factory
// to shorten a retry limit or to count the clients made.
//
// Thread-safety: `NewHTTPClient` is safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/cleanhttp/cleanhttp.h"
#include "pkg/health/health.h"
#include "pkg/httpext/client.h"
#include "pkg/tlsext/tls.h"

namespace mv::stream {

// The client's retry: exponential back-off from `initial`, given up once `limit` has passed since
// the first attempt. Only statuses 500 to 599 (and transport errors) are retried.
struct ClientRetry {
  std::chrono::nanoseconds initial{0};
  std::chrono::nanoseconds limit{0};
};

// What a kind asks of its HTTP client.
struct ClientSpec {
  // Joined with "/" into the client's name (health report and statistics), e.g. {"splunk"}.
  std::vector<std::string> names;
  // Whole-request time-out.
  std::chrono::nanoseconds timeout{0};
  // The transport's TLS configuration; null gives the process default (TLS 1.2 or later, the
  // process key-log writer).
  tlsext::TLSConfigPtr tls;
  // None: every request is tried once.
  std::optional<ClientRetry> retry;
  // Where the client's health report goes (its agent instance's registry, which must outlive the
  // client); null gives the process's. The frame fills it in from its seams (see pusher.h).
  health::Registry* health = nullptr;
  // The names the client's name is unique among (its agent instance's, which must outlive the
  // client); null gives the process's. The frame fills it in from its seams.
  httpext::ClientNames* client_names = nullptr;
};

// Builds the client with the options, in this order: `WithStat`; `WithRetry` (spec.retry, one
// range 500..599) when the spec has a retry; `WithHealthRegistry` and `WithNames` when the spec
// names them; `WithTracing` only when trace logging is on right now, so a client built while
// tracing is off never traces, even if tracing is switched on later. The underlying client is the
// pooled transport of `cleanhttp` with `spec.tls` and `spec.timeout`.
std::unique_ptr<httpext::Client> NewHTTPClient(const ClientSpec& spec);
// The same over a caller-supplied underlying client (tests stand in for the network with it).
std::unique_ptr<httpext::Client> NewHTTPClientOver(const ClientSpec& spec,
                                                   std::unique_ptr<cleanhttp::Doer> doer);

using ClientFactory = std::function<std::unique_ptr<httpext::Client>(const ClientSpec&)>;

}  // namespace mv::stream
