// The time-series client: writes metric points to, and runs Flux queries on, one organisation
// of the time-series service over its v2 HTTP API.
//
// The metric repository is its only user; the backend pusher's store discovery builds one per
// metric store the backend names. Each request has 10 s; writes and queries are retried with
// exponential back-off for up to 30 s, except when the service refuses the request itself (a
// 4xx status other than 408 and 429: a refused token, a missing bucket), which no retry mends.
// The token travels only in the Authorization header and never reaches a log line or an error.
// `Write` and `QueryCSV` may run on several threads at once; `Stop` must not run while either is
// in progress (the caller orders them), and after it both fail.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/client/influx/point.h"
#include "backend/client/influx/query_result.h"
#include "backend/core/records.h"
#include "base/error.h"
#include "base/task/context.h"
#include "pkg/cleanhttp/cleanhttp.h"

namespace mv::influx {

struct Endpoint {
  std::string Host;   // base URL of the service
  std::string OrgID;  // the organisation that owns the buckets
  std::string Token;  // API token
};

// Cloud -> region -> endpoint.
using EndpointTable = std::map<core::CloudProviderType, std::map<std::string, Endpoint>>;

// The built-in table: one entry, "aws"/"us-west-2", on the hosted service whose address and
// organisation are build settings, with `token` as its token.
EndpointTable MakeDefaultEndpoints(std::string token);
// The process's built-in table, made on first use with "INFLUX_TOKEN" as the token (empty when
// unset); the program reads it at start so that later changes of the environment do not count.
const EndpointTable& DefaultEndpoints();

// A copy of the built-in endpoint of `cloud` and `region`, or "could not find influx endpoint
// definition for cloud: %s & region: %s".
base::Result<Endpoint> GetEndpoint(std::string_view cloud, std::string_view region);

inline constexpr std::chrono::seconds kRequestTimeout{10};
inline constexpr std::chrono::milliseconds kWriteInitialInterval{500};
inline constexpr std::chrono::milliseconds kQueryInitialInterval{200};
inline constexpr std::chrono::seconds kRetryLimit{30};

struct WriteResult {
  int written = 0;  // points the last attempt wrote
  base::Status err;
};

class Client;
using Option = std::function<void(Client&)>;

// Binds `endpoint`; of several, the last one counts.
Option WithEndpoint(Endpoint endpoint);

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Writes the points to `bucket` in one request (retried as described above). Points the line
  // protocol cannot carry are left out with one warning that names the first of them; a batch
  // with nothing left to send makes no request.
  WriteResult Write(const base::ContextPtr& ctx, std::string_view bucket,
                    std::span<const Point> points);

  // Runs `flux` and gives its answer to be read row by row. `externs`, when not null, is sent as
  // the request's "extern" member.
  base::Result<std::unique_ptr<QueryResult>> QueryCSV(const base::ContextPtr& ctx,
                                                      std::string_view flux,
                                                      const nlohmann::json& externs = nullptr);

  // Closes the kept connections and drops the HTTP client; a second call does nothing.
  base::Status Stop();

  const Endpoint& endpoint() const { return endpoint_; }

 private:
  friend base::Result<std::unique_ptr<Client>> NewClient(std::vector<Option> options);
  friend Option WithEndpoint(Endpoint endpoint);
  Client() = default;

  Endpoint endpoint_;
  bool has_endpoint_ = false;
  std::shared_ptr<cleanhttp::Doer> http_;
};

// Applies the options; without an endpoint takes the built-in "aws"/"us-west-2" one.
base::Result<std::unique_ptr<Client>> NewClient(std::vector<Option> options = {});

// The text of a failed answer: status, the service's code and message (from its JSON error
// body, or the start of the body), with every occurrence of `token` masked.
std::string StatusError(std::string_view what, int status, std::string_view body,
                        std::string_view token);

}  // namespace mv::influx
