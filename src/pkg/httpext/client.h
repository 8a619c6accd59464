// The agent's instrumented HTTP client.
//
// Each sender (backend API client, stream pushers, notifiers, the collector-port pusher, the
// Kubernetes client) owns one `Client` with a name unique among its agent's clients (the
// `ClientNames` it was given, the process's by default). Around an underlying HTTP
// client it adds retry with exponential back-off on chosen status ranges and on errors, a timing
// report per request at trace level, request statistics ("<name>.request", "<name>.failure",
// "<name>.status.<code>", "<name>.error.<kind>" in the "expvar" registry of its names' registries
// and a "<name>.latency" histogram on its names' publisher) and a health function in the health
// registry. `Do` may run on
// many threads at once; `Stop` releases the name, the health entry and the statistics, in that
// order. URLs reach logs, error texts and error kinds redacted, the request's own secrets masked;
// error kinds leave the query out and are bounded in number, and error texts quote only a capped
// part of a response.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "pkg/cleanhttp/cleanhttp.h"
#include "pkg/health/health.h"
#include "pkg/metrics/counter.h"
#include "pkg/metrics/histogram.h"
#include "pkg/metrics/registry.h"

namespace mv::httpext {

// An inclusive range of status codes.
struct RetryRange {
  int64_t Start = 0;
  int64_t End = 0;
};

// At most this many error kinds get a counter of their own per client; later kinds are counted
// under "other".
inline constexpr size_t kMaxErrorKinds = 32;
// The most of a response body that an error text quotes.
inline constexpr size_t kMaxBodyInError = 4096;

class Client;
using Option = std::function<void(Client&)>;

// The names an agent's clients hold, each from its client's making to its stop: a name is held by
// one client at a time. The clients' statistics, named after them, go into the agent's
// registries, which outlive the names. Thread-safety: safe from any thread.
class ClientNames {
 public:
  // `histograms`: where the clients' latency histograms publish; null: the process's.
  explicit ClientNames(metrics::Registries& registries = metrics::ProcessRegistries(),
                       metrics::HistogramPublisher* histograms = nullptr)
      : registries_(registries), histograms_(histograms) {}
  ClientNames(const ClientNames&) = delete;
  ClientNames& operator=(const ClientNames&) = delete;

  // The parts joined by "/", with "/1", "/2", ... added while taken; held until `Free`.
  std::string Take(const std::vector<std::string>& parts);
  void Free(const std::string& name);
  // Where the statistics of the clients holding these names are registered.
  metrics::Registries& registries() const { return registries_; }
  metrics::HistogramPublisher& histograms() const {
    return histograms_ != nullptr ? *histograms_ : metrics::EndpointPublisher();
  }

 private:
  metrics::Registries& registries_;
  metrics::HistogramPublisher* const histograms_;
  std::mutex mu_;
  std::set<std::string, std::less<>> names_;
};

// The process's names, whose clients register in the process's registries; never destroyed.
ClientNames& ProcessClientNames();

Option WithRetry(std::chrono::nanoseconds initial_interval, std::chrono::nanoseconds max_timeout,
                 std::vector<RetryRange> ranges = {});
Option WithTracing();
Option WithStat();
// The registry the client's health function goes into (its agent instance's); default the
// process's.
Option WithHealthRegistry(health::Registry& registry);
// The names the client's name is unique among (its agent's), and so the registries its
// statistics go into; default the process's.
Option WithNames(ClientNames& names);

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Exactly one of a response or an error.
  base::Result<cleanhttp::Response> Do(const cleanhttp::Request& req);
  const std::string& Name() const { return name_; }
  // Releases the name, statistics and health entry; later calls do nothing.
  void Stop();
  health::Health HealthReport() const;

 private:
  friend std::unique_ptr<Client> NewClient(std::vector<std::string> parts,
                                           std::unique_ptr<cleanhttp::Doer> client,
                                           std::vector<Option> options);
  friend Option WithRetry(std::chrono::nanoseconds, std::chrono::nanoseconds,
                          std::vector<RetryRange>);
  friend Option WithTracing();
  friend Option WithStat();
  friend Option WithHealthRegistry(health::Registry& registry);
  friend Option WithNames(ClientNames& names);

  struct RetryConf {
    std::chrono::nanoseconds max_timeout;
    std::chrono::nanoseconds initial_interval;
    std::vector<RetryRange> ranges;
  };
  struct Data {
    std::string name;
    std::shared_ptr<metrics::Counter> failure;
    std::shared_ptr<metrics::Counter> request;
    std::map<std::string, std::shared_ptr<metrics::Counter>> errors;
    std::map<int, std::shared_ptr<metrics::Counter>> status_codes;
    std::unique_ptr<metrics::Histogram> latency;
    bool stopped = false;  // set by Stop; guarded by mu
    mutable std::mutex mu;
  };

  explicit Client(std::unique_ptr<cleanhttp::Doer> client);
  base::Result<cleanhttp::Response> Send(const cleanhttp::Request& req);
  base::Result<cleanhttp::Response> DoWithRetry(const cleanhttp::Request& req);
  base::Result<cleanhttp::Response> DoWithTrace(const cleanhttp::Request& req);
  base::Result<cleanhttp::Response> DoWithStat(const cleanhttp::Request& req);
  void Stat(const cleanhttp::Request& req, const cleanhttp::Response* resp, int64_t latency_ms,
            const base::Error* err);
  void StoreError(const cleanhttp::Request& req, const base::Error& err);
  void StoreStatusCode(int code);
  // Reads only `d`, so a view that outlives the client's statistics reads nothing freed.
  static health::Health ReportOf(const Data* d);
  bool ShouldRetry(int code) const;
  void NewData();

  std::shared_ptr<Data> d_;
  std::string name_;
  bool trace_on_ = false;
  bool stat_on_ = false;
  std::optional<RetryConf> retry_conf_;
  std::unique_ptr<cleanhttp::Doer> client_;
  bool stopped_ = false;  // guarded by stop_mu_
  std::mutex stop_mu_;
  health::Registry* health_registry_ = nullptr;
  ClientNames* names_ = nullptr;
  // Withdrawn by `Stop`; its function reads only `d_`'s statistics, which it shares.
  health::Registration health_;
};

// Never fails. The name is the parts joined by "/", with "/1", "/2", ... added while taken.
std::unique_ptr<Client> NewClient(std::vector<std::string> parts,
                                  std::unique_ptr<cleanhttp::Doer> client,
                                  std::vector<Option> options = {});

// The error kind of a send error: "timeout", or its text with every URL query left out and every
// run outside a-z, A-Z, 0-9 replaced by "_", lower-cased.
std::string ErrorKind(const base::Error& err);

// The response as HTTP/1.x wire text for an error text: status line, the headers that carry no
// credentials or cookies (a URL of "Location" or "Content-Location" without its query and
// fragment, and with the keys of its path masked), and at most kMaxBodyInError bytes of the body.
std::string DumpResponse(const cleanhttp::Response& resp);
// At most `limit` bytes of `body`, with a note of how much was left out.
std::string CapBody(std::string_view body, size_t limit = kMaxBodyInError);
// Whether a header carries credentials or cookies (Authorization, Cookie, Set-Cookie, API keys,
// tokens, ...), so that no error text or log line shows it.
bool SecretHeader(std::string_view name);

}  // namespace mv::httpext
