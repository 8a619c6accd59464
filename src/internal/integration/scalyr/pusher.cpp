/*
 * Turns batches of observations into plain-text upload requests and judges the answers.
 * `SortBatch` groups accepted values by header into log and metric items, which the asynchronous
 * base class queues and hands to `Send`. `Send` picks the log or metric path; both build one
 * request per header with `MakeRequest` and fan them out through `Submit`. The client is created
 * in the constructor and shared by all these requests, and the tokens found in the address travel
 * with each request for masking.
 */
#include "internal/integration/scalyr/pusher.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "base/sprintf.h"
#include "internal/integration/stream/request.h"
#include "internal/integration/stream/send.h"
#include "internal/integration/stream/walk.h"
#include "pkg/httpext/helpers.h"

namespace mv::scalyr {
namespace {

constexpr const char* kLabel = "scalyr";

// The values of query parameters named "token" (any case): the upload address's credential.
std::vector<std::string> TokensOf(std::string_view url) {
  std::vector<std::string> out;
  const size_t q = url.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view query = url.substr(q + 1);
  // The fragment is cut off first, or it would end up as part of the last parameter's value.
  const size_t hash = query.find('#');
  if (hash != std::string_view::npos) query = query.substr(0, hash);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    // Without a further '&', `amp` is npos and the pair is all that remains; the loop then ends at
    // the break below.
    std::string_view pair = query.substr(0, amp);
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos) {
      std::string name(pair.substr(0, eq));
      // The cast to unsigned char is needed because `tolower` is undefined for negative char
      // values.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // "x=1&Token=abc" yields "abc". An empty value is skipped, as it holds nothing to mask.
      if (name == "token" && eq + 1 < pair.size()) out.emplace_back(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return out;
}

}  // namespace

base::Status JudgeUploadAnswer(std::string_view body) {
  // With exceptions turned off, text that is not JSON gives a discarded value, which is no object.
  // An empty or plain-text answer thus counts as delivered.
  const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return base::Ok();
  const auto status = j.find("status");
  if (status == j.end() || !status->is_string()) return base::Ok();
  const std::string s = status->get<std::string>();
  // A prefix match, so "error/client/badParam" is caught as well as plain "error".
  if (s.rfind("error", 0) != 0) return base::Ok();
  return base::Fail(base::Sprintf("%s refused the upload with status %q: %s", kLabel, s,
                                  j.value("message", std::string())));
}

// `secrets_` is computed from the member `endpoint_`, because the parameter has been moved from by
// then. This relies on `endpoint_` being declared before `secrets_` in the class.
Pusher::Pusher(stream::PusherKey key, const records::Features& features, std::string endpoint,
               stream::Seams seams)
    : stream::AsyncPusher<Item>(key,
                                stream::AsyncSettings{
                                    .name = kName,
                                    .features = features,
                                    .workers = kWorkers,
                                    .seams = std::move(seams),
                                }),
      endpoint_(std::move(endpoint)),
      secrets_(TokensOf(endpoint_)) {
  client_ = &NewClient(
      stream::ClientSpec{.names = {kLabel}, .timeout = kTimeout, .tls = nullptr, .retry = {}});
}

// Groups the batch by header in sorted maps. An empty group adds no item, so a batch with nothing
// accepted queues nothing.
base::Status Pusher::SortBatch(const records::Observations& batch, std::vector<Item>& items) {
  LogData logs;
  MetricData metrics;
  const std::string host = HostName();
  stream::Walk(batch, features_, [&](const stream::Accepted& a) {
    LogHeader h{a.attrs->Name, host, a.attrs->SourceName, a.attrs->SourceType, {}};
    if (a.kind == stream::ValueKind::kText) {
      // Set for text only. Metrics keep it empty, so values that differ just in dataset fall under
      // the same metric header.
      h.LogType = a.attrs->LogType;
      logs[std::move(h)].push_back(stream::LogText(*a.obs, a.text));
    } else {
      // One value per header and batch: the service keeps one per time anyway.
      metrics[std::move(h)] = a.number;
    }
  });
  if (!logs.empty()) items.emplace_back(std::move(logs));
  if (!metrics.empty()) items.emplace_back(std::move(metrics));
  return base::Ok();
}

base::Status Pusher::Send(const base::ContextPtr& ctx, Item& item) {
  // The variant has two alternatives, so when this is not log data the `std::get` below cannot
  // throw.
  if (const LogData* logs = std::get_if<LogData>(&item)) return SubmitLogs(ctx, *logs);
  return SubmitMetrics(ctx, std::get<MetricData>(item));
}

// Server-Host comes from `host`, read when the item is sent; the `Host` stored in `h` serves only
// to group values.
cleanhttp::Request Pusher::MakeRequest(const base::ContextPtr& ctx, const LogHeader& h,
                                       std::string body, bool with_log_type,
                                       const std::string& host) const {
  cleanhttp::Headers headers{{"Content-Type", "text/plain"},
                             {"Server-Host", host},
                             {"Server-Source", h.Source},
                             {"Server-Type", h.Type},
                             {"Server-Name", h.Name}};
  // For metrics the header is absent rather than sent empty.
  if (with_log_type) headers.emplace_back("Server-Logtype", h.LogType);
  return stream::PostRequest(ctx, endpoint_, std::move(body), std::move(headers), secrets_);
}

base::Status Pusher::SubmitLogs(const base::ContextPtr& ctx, const LogData& logs) {
  if (logs.empty()) return base::Ok();
  const std::string host = HostName();
  std::vector<cleanhttp::Request> reqs;
  reqs.reserve(logs.size());
  for (const auto& [h, lines] : logs) {
    size_t total = 0;
    // One extra byte per line for its newline. Lines "a" and "bc" reserve 5 bytes and fill 4
    // ("a\nbc"), so the body never grows while it is joined.
    for (const auto& l : lines) total += l.size() + 1;
    std::string body;
    body.reserve(total);
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) body.push_back('\n');
      body += lines[i];
    }
    reqs.push_back(MakeRequest(ctx, h, std::move(body), true, host));
  }
  return httpext::FanOut<cleanhttp::Request>(
      [this](const cleanhttp::Request& r) { return Submit(r); }, reqs, kFanOutLimit,
      client_->Name() + "/logs");
}

base::Status Pusher::SubmitMetrics(const base::ContextPtr& ctx, const MetricData& metrics) {
  if (metrics.empty()) return base::Ok();
  const std::string host = HostName();
  std::vector<cleanhttp::Request> reqs;
  reqs.reserve(metrics.size());
  for (const auto& [h, v] : metrics) {
    // One number is the whole body; 12.5 is sent as "12.500000".
    reqs.push_back(MakeRequest(ctx, h, stream::NumberText(v), false, host));
  }
  return httpext::FanOut<cleanhttp::Request>(
      [this](const cleanhttp::Request& r) { return Submit(r); }, reqs, kFanOutLimit,
      client_->Name() + "/metrics");
}

// Two checks in turn: the HTTP status first, then the body, since a 2xx answer can still report an
// error. Either failure fails just this request's call.
base::Status Pusher::Submit(const cleanhttp::Request& req) {
  auto resp = stream::DoWithStatusCheck(*client_, req, kLabel);
  if (!resp) return base::Fail(resp.error());
  return JudgeUploadAnswer(resp->body);
}

std::shared_ptr<Pusher> NewPusher(const records::Features& features, const std::string& /*env*/,
                                  const std::string& endpoint, stream::Seams seams) {
  return stream::MakePusher<Pusher>(features, endpoint, std::move(seams));
}

base::Result<std::shared_ptr<types::StoppablePusher>> FromStream(
    const records::Features& features, const runtime::EnvironmentPtr& env,
    const config::ScalyrStream& entry) {
  // `OrEmpty` replaces a null environment, so the dereferences below are valid without one.
  const runtime::EnvironmentPtr instance = runtime::OrEmpty(env);
  std::shared_ptr<types::StoppablePusher> p =
      NewPusher(features, instance->settings.Tag, entry.Endpoint, stream::InstanceSeams(instance));
  return p;
}

}  // namespace mv::scalyr
