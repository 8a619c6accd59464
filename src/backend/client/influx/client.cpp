/*
 * Sends metric points and Flux queries over HTTP and turns failed answers into error texts.
 * NewClient settles the endpoint and builds the traced HTTP client; from then on a non-null http_
 * means running, and Stop ends that state by resetting it. Write and QueryCSV share one pattern:
 * the request is built once, a retried lambda sends it, and the outcome leaves through captured
 * variables. A refusal is put in `refused` while the lambda reports success, which ends the retry;
 * the code after the loop must therefore look at `refused` before the loop's status.
 */
#include "backend/client/influx/client.h"

#include <cstdlib>
#include <optional>

#include "base/sprintf.h"
#include "pkg/httpext/trace.h"
#include "pkg/log/log.h"
#include "pkg/retry/retry.h"
#include "pkg/span/span.h"

#ifndef MV_INFLUX_DEFAULT_HOST
#define MV_INFLUX_DEFAULT_HOST "https://tsdb.us-west-2.aws.morvantis.example"
#endif
#ifndef MV_INFLUX_DEFAULT_ORG
#define MV_INFLUX_DEFAULT_ORG "morvantis"
#endif

namespace mv::influx {
namespace {

constexpr std::string_view kStopped = "influx client is stopped";
// The most of a non-JSON error body that an error text quotes.
constexpr size_t kMaxBodyInError = 512;

// Percent-encodes everything but the unreserved URL characters: "my bucket&x" becomes
// "my%20bucket%26x", so the & cannot start a new parameter.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The byte is unsigned so that c >> 4 stays within 0 to 15; a signed char above 127 would give a
  // negative index.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The callers append a path that begins with a slash; dropping trailing ones here avoids a double
// slash.
std::string BaseURL(std::string_view host) {
  while (host.ends_with('/')) host.remove_suffix(1);
  return std::string(host);
}

bool Refused(int status) { return status >= 400 && status < 500 && status != 408 && status != 429; }

}  // namespace

EndpointTable MakeDefaultEndpoints(std::string token) {
  EndpointTable t;
  t["aws"]["us-west-2"] = Endpoint{MV_INFLUX_DEFAULT_HOST, MV_INFLUX_DEFAULT_ORG, std::move(token)};
  return t;
}

const EndpointTable& DefaultEndpoints() {
  // Allocated once and never freed, so the reference stays valid even while other statics are
  // destroyed at exit.
  static const EndpointTable* table = [] {
    const char* token = std::getenv("INFLUX_TOKEN");
    return new EndpointTable(MakeDefaultEndpoints(token != nullptr ? token : ""));
  }();
  return *table;
}

base::Result<Endpoint> GetEndpoint(std::string_view cloud, std::string_view region) {
  const EndpointTable& t = DefaultEndpoints();
  if (auto c = t.find(std::string(cloud)); c != t.end()) {
    if (auto r = c->second.find(std::string(region)); r != c->second.end()) return r->second;
  }
  return base::Fail(base::Sprintf(
      "could not find influx endpoint definition for cloud: %s & region: %s", cloud, region));
}

std::string StatusError(std::string_view what, int status, std::string_view body,
                        std::string_view token) {
  std::string code, message;
  // Parsing without exceptions gives a discarded value for text that is not JSON; is_object is
  // false for it, and the raw body is quoted instead.
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_object()) {
    if (auto it = parsed.find("code"); it != parsed.end() && it->is_string()) code = *it;
    if (auto it = parsed.find("message"); it != parsed.end() && it->is_string()) message = *it;
  }
  if (code.empty() && message.empty()) {
    // Reached only when neither code nor message was found. A body of 600 bytes is cut to 512 and
    // gets "..." appended.
    message = std::string(body.substr(0, kMaxBodyInError));
    if (body.size() > kMaxBodyInError) message += "...";
  }
  std::string text =
      code.empty()
          ? base::Sprintf("%s failed with status %d: %s", what, status, message)
          : base::Sprintf("%s failed with status %d (%s): %s", what, status, code, message);
  // Masking comes last, on the assembled text, because the service may quote the token in its own
  // message.
  if (!token.empty()) text = cleanhttp::MaskSecrets(std::move(text), {std::string(token)});
  return text;
}

Option WithEndpoint(Endpoint endpoint) {
  // The lambda copies the endpoint instead of moving it out, since the same option can be applied
  // to another client.
  return [endpoint = std::move(endpoint)](Client& c) {
    c.endpoint_ = endpoint;
    c.has_endpoint_ = true;
  };
}

base::Result<std::unique_ptr<Client>> NewClient(std::vector<Option> options) {
  // make_unique cannot reach the private constructor; this friend function can.
  std::unique_ptr<Client> c(new Client());
  for (const Option& o : options) o(*c);
  if (!c->has_endpoint_) {
    auto ep = GetEndpoint("aws", "us-west-2");
    if (!ep) return base::Fail(ep.error());
    c->endpoint_ = std::move(*ep);
    c->has_endpoint_ = true;
  }
  auto plain = std::make_shared<cleanhttp::Client>(cleanhttp::DefaultTransport(), kRequestTimeout);
  c->http_ = httpext::WithTracedTransport(std::move(plain));
  return c;
}

Client::~Client() = default;

base::Status Client::Stop() {
  if (!http_) return base::Ok();
  // The connections have to be closed before the reset, which gives up the pointer. Later calls
  // see the null and fail with kStopped.
  http_->CloseIdleConnections();
  http_.reset();
  log::Debug("Influx client is stopped");
  return base::Ok();
}

WriteResult Client::Write(const base::ContextPtr& ctx, std::string_view bucket,
                          std::span<const Point> points) {
  if (!http_) return {0, base::Fail(std::string(kStopped))};
  cleanhttp::Request req;
  // 160 bytes a point is only an estimate that saves reallocations; longer lines still fit, as the
  // string grows.
  req.body.reserve(points.size() * 160);
  const EncodeReport rep = AppendLines(points, req.body);
  if (rep.left_out > 0) {
    log::Warn("Left out %d of %d metric points the line protocol cannot carry; first: %q, %s",
              rep.left_out, points.size(), rep.first_left_out, rep.reason);
  }
  // Reported as success with 0 written, for an empty batch as well as for one whose points were
  // all left out.
  if (rep.encoded == 0) return {0, base::Ok()};

  req.method = "POST";
  req.url = BaseURL(endpoint_.Host) + "/api/v2/write?org=" + QueryEscape(endpoint_.OrgID) +
            "&bucket=" + QueryEscape(bucket) + "&precision=ns";
  req.headers = {{"Authorization", "Token " + endpoint_.Token},
                 {"Content-Type", "text/plain; charset=utf-8"}};
  req.ctx = ctx;
  if (!endpoint_.Token.empty()) req.secrets = {endpoint_.Token};

  int written = 0;
  std::optional<base::Error> refused;
  base::Status st = retry::DoWithExpBackoffC(
      ctx,
      [&]() -> base::Status {
        // The start time comes from the real clock, not from the context's, which may be a fake
        // one in tests.
        const base::SysTime start = base::RealClock().Now();
        base::Status attempt = base::Ok();
        bool permanent = false;
        auto resp = http_->Do(req);
        if (!resp) {
          attempt = base::Fail(resp.error());
        } else if (resp->body_error) {
          // Tested before the status, so even a 2xx answer that breaks off is retried. If the
          // batch had landed, sending it again overwrites the same points, which InfluxDB
          // identifies by measurement, tags and timestamp.
          attempt =
              base::Fail(base::Error::Context("influx write answer broke off", *resp->body_error));
        } else if (resp->status < 200 || resp->status > 299) {
          permanent = Refused(resp->status);
          attempt =
              base::Fail(StatusError("influx write", resp->status, resp->body, endpoint_.Token));
        }
        // Runs once per attempt and before the outcome is examined, so failed attempts are tracked
        // as well as successful ones.
        span::TrackWithError(ctx, "InfluxClient.Write", start, &attempt);
        if (attempt) {
          written = rep.encoded;
          return attempt;
        }
        written = 0;
        log::TraceC(ctx, "Metric write attempt failed with err: %v", attempt.error());
        if (permanent) {
          refused = attempt.error();
          return base::Ok();
        }
        return attempt;
      },
      kWriteInitialInterval, kRetryLimit);
  // A refusal is final: the callers' own retries must not send it again either.
  if (refused) return {0, base::Fail(retry::Permanent(*refused))};
  // st also fails when the context ends or the retry time runs out; the count is then 0.
  return {st ? written : 0, st};
}

base::Result<std::unique_ptr<QueryResult>> Client::QueryCSV(const base::ContextPtr& ctx,
                                                            std::string_view flux,
                                                            const nlohmann::json& externs) {
  if (!http_) return base::Fail(std::string(kStopped));
  // nlohmann::json reads a braced list of string-led pairs as an object, and any other list as an
  // array. The three annotation names therefore become an array, while "dialect" becomes an
  // object.
  nlohmann::json q = {
      {"query", std::string(flux)},
      {"type", "flux"},
      {"dialect",
       {{"header", true},
        {"delimiter", ","},
        {"annotations", {"datatype", "group", "default"}},
        {"commentPrefix", "#"},
        {"dateTimeFormat", "RFC3339"}}},
  };
  if (!externs.is_null()) q["extern"] = externs;
  cleanhttp::Request req;
  req.method = "POST";
  req.url = BaseURL(endpoint_.Host) + "/api/v2/query?org=" + QueryEscape(endpoint_.OrgID);
  req.headers = {{"Authorization", "Token " + endpoint_.Token},
                 {"Content-Type", "application/json"},
                 {"Accept", "application/csv"}};
  // The replace handler writes U+FFFD for invalid UTF-8, where the default one would make dump
  // throw.
  req.body = q.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  req.ctx = ctx;
  if (!endpoint_.Token.empty()) req.secrets = {endpoint_.Token};

  std::string answer;
  std::optional<base::Error> refused;
  base::Status st = retry::DoWithExpBackoffC(
      ctx,
      [&]() -> base::Status {
        auto resp = http_->Do(req);
        if (!resp) return base::Fail(resp.error());
        if (resp->body_error) {
          return base::Fail(
              base::Error::Context("influx query answer broke off", *resp->body_error));
        }
        if (resp->status < 200 || resp->status > 299) {
          base::Error e(StatusError("influx query", resp->status, resp->body, endpoint_.Token));
          if (Refused(resp->status)) {
            refused = std::move(e);
            return base::Ok();
          }
          return base::Fail(std::move(e));
        }
        // Taken only after a 2xx status with a complete body, so an error body cannot pass for a
        // query result.
        answer = std::move(resp->body);
        return base::Ok();
      },
      kQueryInitialInterval, kRetryLimit);
  // After a refusal st is Ok and `answer` is empty; without this check first, the caller would get
  // an empty result instead of the error.
  if (refused) return base::Fail(*refused);
  if (!st) return base::Fail(st.error());
  return std::make_unique<QueryResult>(std::move(answer));
}

}  // namespace mv::influx
