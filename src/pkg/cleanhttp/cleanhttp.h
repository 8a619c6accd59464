// The pooled HTTP transport and the HTTP clients built on it (libcurl underneath).
//
// Every outgoing request of the agent goes through a `Transport`: HTTP/1.1 only, proxies from
// "HTTP_PROXY", "HTTPS_PROXY" and "NO_PROXY" (or their lower-case forms), TLS 1.2 at least, and a
// pool of kept-alive connections shared by all requests of the transport. A `Client` adds a
// whole-request time-out and follows up to 10 redirects. Transports and clients are safe for use
// from many threads at once; a request stops promptly when its context ends.
//
// Redirects are followed by the transport itself, hop by hop, so that what crosses to another
// origin (scheme, host and port) is decided here rather than by the HTTP library: a redirect from
// https to http, or to a scheme other than these two, is never followed; a request that sends data
// (a body, or a method other than GET and HEAD) follows redirects within its origin only; and a
// hop to another origin carries none of the request's own headers but the few that describe the
// exchange (Accept, Content-Type, User-Agent, ...), since any other may hold a credential (an
// Authorization, a cookie, an API key, a token header the user configured). A redirect that is
// not followed comes back as the answer it is (a 3xx).
//
// Answer bodies are bounded: a successful answer read whole may hold `Request::max_body_bytes`
// (64 MiB by default), more fails the exchange; the body of any other answer is cut at
// kMaxErrorBodyBytes. Bodies handed to `on_body` are not bounded (the sink decides).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/task/context.h"
#include "pkg/tlsext/tls.h"

namespace mv::cleanhttp {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response;

// The most of a successful answer's body that a request reads whole, unless it says otherwise.
inline constexpr size_t kMaxBodyBytes = size_t{64} << 20;
// The most of an unsuccessful answer's body that is kept (enough for any error text).
inline constexpr size_t kMaxErrorBodyBytes = size_t{64} << 10;

// Which redirects a request follows (when its client follows any).
enum class Redirects {
  // Within the origin only for a request that sends data (a body, or a method other than GET and
  // HEAD); to any origin for other requests, without credential headers past the origin.
  kDefault,
  // Within the origin only.
  kSameOrigin,
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // Sent with any method, GET included.
  std::string body;
  // Null means a context that never ends.
  base::ContextPtr ctx;
  // Texts of this request that are secret (an API key in the path or query, whatever the name
  // of its parameter): masked wherever the URL is written, in error texts, traces and error
  // kinds.
  std::vector<std::string> secrets;
  // When set, the body goes here piece by piece as it arrives instead of into `Response::body`,
  // for answers that are long-lived streams. `head` holds the status, reason and headers received
  // so far. Returning false aborts the transfer (the exchange then fails).
  std::function<bool(const Response& head, std::string_view chunk)> on_body;
  Redirects redirects = Redirects::kDefault;
  // The most of a successful answer's body read into `Response::body`; more fails the exchange.
  size_t max_body_bytes = kMaxBodyBytes;
};

// Connection-phase timings of one exchange, read from the HTTP library after it returned.
struct Timing {
  bool reused = false;
  std::string remote_addr;
  std::chrono::nanoseconds dns{0};
  std::chrono::nanoseconds connect{0};
  std::chrono::nanoseconds tls_handshake{0};
  std::chrono::nanoseconds server_processing{0};
  std::chrono::nanoseconds total{0};
};

struct Response {
  int status = 0;
  std::string proto = "HTTP/1.1";
  // The status line's text after the code, such as "Not Found".
  std::string reason;
  Headers headers;
  std::string body;
  Timing timing;
  // Set when the request's body sink had begun to receive the body and the transfer then
  // failed: such an answer can't be fetched again without handing its start over twice, so it
  // comes back as a response (not an error) that tells how its body ended.
  std::optional<base::Error> body_error;
  // Set when the body of an unsuccessful answer was longer than kMaxErrorBodyBytes and `body`
  // holds its start only.
  bool body_cut = false;

  // The first value of a header, matched without regard to case; empty when absent.
  std::string Header(std::string_view name) const;
};

// Proxies as the environment gives them; upper-case names win over lower-case ones.
struct ProxySettings {
  std::string http;
  std::string https;
  std::string no_proxy;
};
ProxySettings ProxyFromEnvironment();

class Transport {
 public:
  // `tls` null: libcurl's own TLS settings with TLS 1.2 as the minimum.
  explicit Transport(tlsext::TLSConfigPtr tls);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // One exchange. `timeout` 0 means none, else it bounds the exchange with all its redirects;
  // redirects are followed, as the comment at the top says, when `max_redirects` > 0.
  base::Result<Response> RoundTrip(const Request& req, std::chrono::nanoseconds timeout,
                                   long max_redirects) const;
  // Drops the kept-alive connections.
  void CloseIdleConnections();

 private:
  struct Pool;
  struct Hop;
  std::shared_ptr<Pool> CurrentPool() const;
  // One request and its answer, without following a redirect; `*location` gets the absolute
  // target of a redirect answer.
  base::Result<Response> Exchange(const Request& req, const Hop& hop,
                                  std::chrono::nanoseconds timeout, bool redirecting,
                                  std::string* location) const;

  tlsext::TLSConfigPtr tls_;
  mutable std::mutex mu_;
  // Requests in flight hold the pool they started with, so closing idle connections never pulls
  // a share from under a running transfer.
  std::shared_ptr<Pool> pool_;
};

// What the instrumented client needs of an HTTP client; tests may stand in for it.
class Doer {
 public:
  virtual ~Doer() = default;
  virtual base::Result<Response> Do(const Request& req) = 0;
  virtual void CloseIdleConnections() {}
};

class Client : public Doer {
 public:
  Client(std::shared_ptr<Transport> transport, std::chrono::nanoseconds timeout)
      : transport_(std::move(transport)), timeout_(timeout) {}
  base::Result<Response> Do(const Request& req) override;
  void CloseIdleConnections() override { transport_->CloseIdleConnections(); }

 private:
  std::shared_ptr<Transport> transport_;
  std::chrono::nanoseconds timeout_;
};

inline constexpr long kMaxRedirects = 10;

std::shared_ptr<Transport> DefaultTransport();
// A transport with `tls`, or with `tlsext::DefaultTLSConfig()` when null.
std::shared_ptr<Transport> NewTransport(tlsext::TLSConfigPtr tls);
std::unique_ptr<Client> CustomTLSClient(std::chrono::nanoseconds timeout, tlsext::TLSConfigPtr tls);
std::unique_ptr<Client> DefaultClient(std::chrono::nanoseconds timeout);

// The URL with secrets masked: every occurrence of one of `secrets` (as given or query-escaped),
// a password in the user part (and a token-like user part alone), values of query and fragment
// parameters whose names speak of keys, tokens, secrets, passwords, signatures or credentials,
// and token-like path segments (8 or more letters, digits and "-_.~%:" with letters and digits
// both, 20 or more letters only, or a base64 text ending in "=" or "=="), as webhook and collector
// URLs carry their keys. A text without a scheme ("user:pw@host:9200") is read as an authority and
// path. Used wherever a URL or address reaches a log line, an error text, a metric label or the
// text form of the configuration.
std::string RedactURL(std::string_view url, const std::vector<std::string>& secrets = {});
// `text` with every occurrence of one of `secrets` (as given or query-escaped) masked.
std::string MaskSecrets(std::string text, const std::vector<std::string>& secrets);
// A secret shown by its first 4 characters when it is 16 or longer (enough to tell two apart,
// too few to help guess it), else hidden whole.
std::string MaskSecret(std::string_view secret);

// "Post" for "POST": how an operation is named in send errors.
std::string OpName(std::string_view method);

// "scheme://host:port" of an absolute http or https URL, lower-cased, with the scheme's default
// port when the URL names none; empty for anything else.
std::string Origin(std::string_view url);
// Whether a request header may go along to another origin: the few that describe the exchange
// and never hold a credential.
bool CrossOriginHeader(std::string_view name);

}  // namespace mv::cleanhttp
