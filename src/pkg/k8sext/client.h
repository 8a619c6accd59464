// The in-cluster Kubernetes API client.
//
// When the agent runs as a pod it asks the cluster's API server for the pods of its node
// (pod-log discovery) and streams the cluster's events (the Kubernetes event input). Both go
// through an `APIClient`, of which an agent keeps two in its `Clients`: the request client
// (3 s per request, HTTP layer "k8sapi") and the watch client (no time-out, "k8s-watch-api").
// Each is made on the first call that succeeds, under one lock, from the pod's service-account
// token and CA certificate, and kept for as long as its `Clients` lives; a failed attempt keeps
// nothing, so the next call tries again. Transport errors and statuses 500 to 599 are tried again
// for up to 5 s. The token never reaches a log line, a trace or an error text.
//
// The program's clients are the process's (`ProcessClients`, which `GetAPIClient` and
// `GetWatchAPIClient` use); a test makes its own, pointed at its stand-in server.
//
// Thread-safety: the methods of `Clients` and the getters may be called from any thread; an
// `APIClient` never changes after it is made and may be used by many threads at once.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/task/chan.h"
#include "base/task/context.h"
#include "pkg/httpext/client.h"
#include "pkg/k8sext/records.h"

namespace mv::cleanhttp {
struct Response;
}  // namespace mv::cleanhttp

namespace mv::k8sext {

// Where the platform mounts a pod's service-account token and CA certificate.
inline constexpr std::string_view kServiceAccountDir =
    "/var/run/secrets/kubernetes.io/serviceaccount";
inline constexpr std::chrono::seconds kRequestTimeout{3};
inline constexpr std::chrono::milliseconds kRetryInitialInterval{20};
inline constexpr std::chrono::seconds kRetryMaxTime{5};
// The pause between two event streams.
inline constexpr std::chrono::seconds kWatchPause{180};
// The most of an unsuccessful answer's body an error text or log line quotes.
inline constexpr size_t kMaxQuotedBody = 256;

struct Empty {};

class APIClient {
 public:
  APIClient(std::unique_ptr<httpext::Client> http, std::string token, std::string server_uri);
  APIClient(const APIClient&) = delete;
  APIClient& operator=(const APIClient&) = delete;

  // The pods scheduled on `node`. `ctx` (null: none) ends the request early; otherwise only the
  // client's time-out bounds it.
  base::Result<PodList> GetPodsByNode(std::string_view node,
                                      const base::ContextPtr& ctx = nullptr) const;
  // The pods matching a raw query (the part of the address after "?").
  base::Result<PodList> GetPodsByFilter(std::string_view query,
                                        const base::ContextPtr& ctx = nullptr) const;

  // Streams the cluster's events into `events` until `ctx` (required) ends: one stream after
  // another, each started `kWatchPause` after the previous one ended (the pause runs on the
  // context's clock). Hands over, in order, the events whose last timestamp lies after the moment
  // the watch began or, once a stream was read, after the end of the last stream read, so that
  // events of a pause are handed over by the next stream. A hand-over waits for room but gives way
  // when `ctx` ends. On return sends exactly one value on `stop` when given, waiting until it is
  // taken.
  void WatchEvents(const base::ContextPtr& ctx, const base::Chan<WatchedEventPtr>& events,
                   std::optional<base::Chan<Empty>> stop) const;

  const std::string& ServerURI() const { return server_uri_; }
  const httpext::Client& HTTPClient() const { return *http_; }

 private:
  struct StreamResult;
  StreamResult InitiateListEvents(const base::ContextPtr& ctx,
                                  const base::Chan<WatchedEventPtr>& events,
                                  base::SysTime after) const;

  std::unique_ptr<httpext::Client> http_;
  std::string token_;
  std::string server_uri_;
};

using APIClientPtr = std::shared_ptr<const APIClient>;

// The request client and the watch client of one agent, and the settings they are made from.
class Clients {
 public:
  // `health`: where the clients' health functions go (their agent's registry); `names`: the
  // names their names are unique among (their agent's). Null: the process's.
  explicit Clients(health::Registry* health = nullptr, httpext::ClientNames* names = nullptr)
      : health_(health), names_(names) {}
  Clients(const Clients&) = delete;
  Clients& operator=(const Clients&) = delete;

  // The request client (3 s per request unless `SetRequestTimeout` said otherwise).
  base::Result<APIClientPtr> Request();
  // The watch client (no time-out).
  base::Result<APIClientPtr> Watch();

  // Settings read when a client is made; a client made before keeps what it read. The
  // service-account directory holds "token" and "ca.crt"; `kServiceAccountDir` unless set. The
  // server address is the API server's base address without a trailing "/"; when empty,
  // "https://" with "KUBERNETES_SERVICE_HOST" and "KUBERNETES_SERVICE_PORT" of the environment.
  void SetServiceAccountDir(std::string dir);
  void SetServerAddress(std::string address);
  // The time-out of the request client (kRequestTimeout until set): a test's stand-in may answer
  // slower than a real server on a loaded machine.
  void SetRequestTimeout(std::chrono::nanoseconds timeout);

 private:
  base::Result<APIClientPtr> Get(APIClientPtr Clients::*slot, bool request);

  health::Registry* const health_;
  httpext::ClientNames* const names_;
  std::mutex mu_;
  APIClientPtr request_;
  APIClientPtr watch_;
  std::string service_account_dir_{kServiceAccountDir};
  std::string server_address_;
  std::chrono::nanoseconds request_timeout_{kRequestTimeout};
};

// The process's clients; never destroyed.
Clients& ProcessClients();

// The process's request client and watch client.
base::Result<APIClientPtr> GetAPIClient();
base::Result<APIClientPtr> GetWatchAPIClient();

// The settings of the process's clients (see `Clients`).
void SetServiceAccountDir(std::string dir);
void SetServerAddress(std::string address);
// The address the clients use when no address is set.
std::string InClusterAddress();

// A text escaped as a URL query component: letters, digits and "-_.~" stay, a blank becomes "+",
// every other byte "%XX".
std::string QueryEscape(std::string_view s);

// A point in time written as an RFC 3339 UTC time ending in "Z": four-digit year, two-digit month
// and day, "T", an hour of one or two digits, two-digit minutes and seconds, an optional fraction
// of a second, "Z".
base::Result<base::SysTime> ParseUTCTimestamp(std::string_view text);

namespace internal {
// An answer's status as error texts give it: "404 Not Found", or the code alone without a reason.
std::string StatusText(const cleanhttp::Response& resp);
}  // namespace internal

}  // namespace mv::k8sext
