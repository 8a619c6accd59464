/*
 * Turns batches of observations into HTTP posts to one Sumo Logic address. `SortBatch` splits a
 * batch into a log item and a metric item, and `Send` later routes each to its own path. Both
 * paths build all their requests through `MakeRequest` first, then post them side by side with
 * `httpext::FanOut` on the client made in the constructor. Options act on a `Settings` value
 * before construction; the address, secrets and compression name are const afterwards, so sends
 * read them without a lock.
 */
#include "internal/integration/sumologic/pusher.h"

#include <utility>

#include "base/sprintf.h"
#include "internal/integration/stream/request.h"
#include "internal/integration/stream/walk.h"
#include "pkg/httpext/helpers.h"

namespace mv::sumologic {
namespace {

constexpr const char* kLabel = "sumologic";

// An HTTP source's address carries its collector token in the path (and possibly the query):
// the whole part after the host is treated as secret.
std::vector<std::string> EndpointSecrets(const std::string& endpoint) {
  // Skips the scheme so that its slashes are not taken for the path; without one the search starts
  // at 0. "host/abc?k=1" gives "/abc?k=1".
  size_t start = endpoint.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  const size_t path = endpoint.find_first_of("/?", start);
  // A bare "/" or "?" at the end holds no secret, and masking it would match every such character
  // in the address.
  if (path == std::string::npos || endpoint.size() - path <= 1) return {};
  return {endpoint.substr(path)};
}

}  // namespace

Option WithCompression(std::string encoding) {
  // Copies instead of moving, so the same option can be applied more than once.
  return [encoding = std::move(encoding)](Settings& s) { s.compression = encoding; };
}

Option WithSeams(stream::Seams seams) {
  return [seams = std::move(seams)](Settings& s) { s.seams = seams; };
}

std::vector<std::string> LogBodies(const std::vector<std::string>& lines, size_t max_bytes) {
  if (lines.empty()) return {};
  // A lone line cannot be split anyway, so `max_bytes` plays no part here.
  if (lines.size() == 1) return {lines.front()};
  stream::BodyBatcher bodies(max_bytes);
  for (const std::string& line : lines) {
    // The check for empty comes first because `back()` on an empty string is undefined; an empty
    // line becomes a single "\n".
    const bool ended = !line.empty() && line.back() == '\n';
    // Reserves the size including the newline, before `Current` is asked for, since this may start
    // a new body. With a limit of 10, "abcd" and "efgh" fill one body (5 + 5) and "ij" opens the
    // next.
    bodies.Reserve(line.size() + (ended ? 0 : 1));
    bodies.Current().append(line);
    if (!ended) bodies.Current().push_back('\n');
  }
  return bodies.Take();
}

// `secrets_` is derived from the member, not from the parameter, which has been moved from by
// then. This relies on `endpoint_` being declared before `secrets_` in the class.
Pusher::Pusher(stream::PusherKey key, const records::Features& features, std::string endpoint,
               Settings settings)
    : stream::AsyncPusher<Item>(key,
                                stream::AsyncSettings{
                                    .name = kName,
                                    .features = features,
                                    .workers = kWorkers,
                                    .stopped_line = "%s is stopped",
                                    .seams = std::move(settings.seams),
                                }),
      endpoint_(std::move(endpoint)),
      secrets_(EndpointSecrets(endpoint_)),
      compression_(std::move(settings.compression)) {
  stream::ClientSpec spec{.names = {"SL"},
                          .timeout = kTimeout,
                          .tls = nullptr,
                          .retry = stream::ClientRetry{kRetryInitial, kRetryLimit}};
  // Set only here, after the base is built, so no item may be sent before the constructor has
  // finished.
  client_ = &NewClient(spec);
}

base::Status Pusher::SortBatch(const records::Observations& batch, std::vector<Item>& items) {
  LogData logs;
  MetricData metrics;
  stream::Walk(batch, features_, [&](const stream::Accepted& a) {
    if (a.kind == stream::ValueKind::kText) {
      // The first line of a name creates its list; later ones are appended in the order of the
      // walk.
      logs[a.ReportName()].push_back(stream::LogText(*a.obs, a.text));
    } else {
      metrics.push_back(MetricPayload{a.ReportName(), a.number});
    }
  });
  // Both items, always and in this order, even when empty.
  items.emplace_back(std::move(logs));
  items.emplace_back(std::move(metrics));
  return base::Ok();
}

base::Status Pusher::Send(const base::ContextPtr& ctx, Item& item) {
  if (const LogData* logs = std::get_if<LogData>(&item)) return SubmitLogs(ctx, *logs);
  // The variant has just two alternatives, so what is not log data must be metric data.
  return SubmitMetrics(ctx, std::get<MetricData>(item));
}

cleanhttp::Request Pusher::MakeRequest(const base::ContextPtr& ctx, std::string body,
                                       const std::string& name, bool log_request) const {
  cleanhttp::Headers headers{{"X-Sumo-Name", name}};
  // Metric requests never carry the header, even when a compression is set.
  if (log_request && !compression_.empty()) headers.emplace_back("Content-Encoding", compression_);
  return stream::PostRequest(ctx, endpoint_, std::move(body), std::move(headers), secrets_);
}

base::Status Pusher::SubmitLogs(const base::ContextPtr& ctx, const LogData& logs) {
  // Usual for a batch without text, because `SortBatch` queues the item regardless.
  if (logs.empty()) return base::Ok();
  // One sequence per report name: the parts of one name's lines go out one after another, in
  // order; the names run side by side.
  std::vector<std::vector<cleanhttp::Request>> sequences;
  sequences.reserve(logs.size());
  for (const auto& [name, lines] : logs) {
    std::vector<cleanhttp::Request> seq;
    for (std::string& body : LogBodies(lines)) {
      seq.push_back(MakeRequest(ctx, std::move(body), name, true));
    }
    sequences.push_back(std::move(seq));
  }
  std::function<base::Status(const std::vector<cleanhttp::Request>&)> send =
      [this](const std::vector<cleanhttp::Request>& seq) {
        // A single request returns its status as it is, without the wrapping of a collected error.
        if (seq.size() == 1) return httpext::SendWithCaringResponseCode(*client_, seq[0], kLabel);
        base::MultiError errs;
        // A failed part does not stop the later ones; the errors are gathered and returned
        // together.
        for (const auto& req : seq) {
          errs.Append(httpext::SendWithCaringResponseCode(*client_, req, kLabel));
        }
        return errs.ErrorOrNil();
      };
  // The limit applies to sequences, that is report names, not to single requests.
  return httpext::FanOut(send, sequences, kFanOutLimit, client_->Name() + "/logs");
}

// A name that occurs twice in the batch gives two requests, which run side by side with no order
// between them.
base::Status Pusher::SubmitMetrics(const base::ContextPtr& ctx, const MetricData& metrics) {
  if (metrics.empty()) return base::Ok();
  std::vector<cleanhttp::Request> requests;
  requests.reserve(metrics.size());
  for (const MetricPayload& m : metrics) {
    requests.push_back(MakeRequest(ctx, stream::NumberText(m.Value), m.Name, false));
  }
  std::function<base::Status(const cleanhttp::Request&)> send =
      [this](const cleanhttp::Request& req) {
        return httpext::SendWithCaringResponseCode(*client_, req, kLabel);
      };
  return httpext::FanOut(send, requests, kFanOutLimit, client_->Name() + "/metrics");
}

std::shared_ptr<Pusher> NewPusher(const records::Features& features, const std::string& endpoint,
                                  const std::vector<Option>& options) {
  Settings settings;
  for (const Option& o : options) {
    // Skips empty options, since calling an empty `std::function` throws. Of two options for the
    // same setting the later one wins.
    if (o) o(settings);
  }
  return stream::MakePusher<Pusher>(features, endpoint, std::move(settings));
}

base::Result<std::shared_ptr<types::StoppablePusher>> FromStream(
    const records::Features& features, const runtime::EnvironmentPtr& env,
    const config::SumoLogicStream& entry) {
  // Typed as the interface so that the returned pointer already matches the result's value type.
  std::shared_ptr<types::StoppablePusher> p =
      NewPusher(features, entry.Endpoint, {WithSeams(stream::InstanceSeams(env))});
  return p;
}

}  // namespace mv::sumologic
