// The connection to one search-store deployment (version 7 API): the node addresses chosen from
// the endpoint, the credentials it sends and the pooled HTTP transport of the agent.
//
// `API` is the low-level handle under `Client`: the client's writes and searches and the index
// and key administration send their requests through `Perform`. Every request has a time limit,
// so a store that never answers cannot hold its caller. Credentials travel only in the
// "Authorization" header and are masked in every error text the handle returns. Safe for use
// from many threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/task/context.h"
#include "pkg/cleanhttp/cleanhttp.h"

namespace mv::elastic {

// The settings that reach one deployment.
struct Endpoint {
  // "<name>:<base64 of host$es-id$...>"; when set, `Addresses` are ignored.
  std::string CloudID;
  std::vector<std::string> Addresses;
  // An encoded API key (base64 of "<id>:<key>"); when set, user name and password are ignored.
  std::string Token;
  std::string Username;
  std::string Password;
  // Where writes go; without it the client has no bulk indexer.
  std::string Index;
};

// Time limits of one request: bulk flushes carry up to 5 MB, everything else is small.
inline constexpr std::chrono::seconds kRequestTimeout{10};
inline constexpr std::chrono::seconds kBulkRequestTimeout{30};

// "https://<es-id>.<host>" (with the host's ":port" when it has one) from a cloud identifier.
base::Result<std::string> AddressFromCloudID(std::string_view cloud_id);
// The node addresses for the endpoint: the cloud identifier's, else `Addresses`, else the
// comma-separated "ELASTICSEARCH_URL", else a node on the local host. Trailing "/" removed.
base::Result<std::vector<std::string>> NodeAddresses(const Endpoint& endpoint);
// The "Authorization" value for the endpoint: "APIKey <token>", "Basic <user:password>" or
// empty for none.
std::string AuthorizationValue(const Endpoint& endpoint);

struct APIRequest {
  std::string method = "GET";
  // Below the node address, starting with "/", query included.
  std::string path;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::nanoseconds timeout = kRequestTimeout;
};

class API {
 public:
  static base::Result<std::unique_ptr<API>> New(const Endpoint& endpoint);

  // One exchange with the next node (round robin); on a transport failure the other nodes are
  // tried once each. Any answer, whatever its status, is a response.
  base::Result<cleanhttp::Response> Perform(const base::ContextPtr& ctx,
                                            const APIRequest& req) const;

  const std::vector<std::string>& Addresses() const { return addresses_; }
  // `text` with every credential of the endpoint masked.
  std::string Mask(std::string text) const;
  void CloseIdleConnections() { transport_->CloseIdleConnections(); }

 private:
  API() = default;

  std::shared_ptr<cleanhttp::Transport> transport_;
  std::vector<std::string> addresses_;
  std::string authorization_;
  std::vector<std::string> secrets_;
  mutable std::atomic<size_t> next_{0};
};

// The first `limit` bytes of an answer's body, for error texts.
std::string CutBody(std::string_view body, size_t limit = 512);

}  // namespace mv::elastic
