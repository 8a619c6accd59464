#include "internal/integration/scalyr/pusher.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "base/sprintf.h"
#include "internal/integration/stream/request.h"
#include "internal/integration/stream/send.h"
#include "internal/integration/stream/walk.h"
#include "pkg/host/host.h"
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
  const size_t hash = query.find('#');
  if (hash != std::string_view::npos) query = query.substr(0, hash);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos) {
      std::string name(pair.substr(0, eq));
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == "token" && eq + 1 < pair.size()) out.emplace_back(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return out;
}

}  // namespace

stream::Hook<stream::ClientFactory>& ClientFactoryHook() {
  static stream::Hook<stream::ClientFactory> hook{stream::ClientFactory(stream::NewHTTPClient)};
  return hook;
}

stream::Hook<std::function<std::string()>>& HostNameHook() {
  static stream::Hook<std::function<std::string()>> hook{
      std::function<std::string()>([] { return host::HostName(); })};
  return hook;
}

base::Status JudgeUploadAnswer(std::string_view body) {
  const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return base::Ok();
  const auto status = j.find("status");
  if (status == j.end() || !status->is_string()) return base::Ok();
  const std::string s = status->get<std::string>();
  if (s.rfind("error", 0) != 0) return base::Ok();
  return base::Fail(base::Sprintf("%s refused the upload with status %q: %s", kLabel, s,
                                  j.value("message", std::string())));
}

Pusher::Pusher(const types::Features& features, std::string endpoint,
               std::vector<integration::StreamerOption> queue_options)
    : stream::AsyncPusher(stream::AsyncSettings{
          .name = kName,
          .features = features,
          .workers = kWorkers,
          .capacity = stream::kQueueCapacity,
          .queue_options = std::move(queue_options),
          .stopped_line = "%s stopped",
      }),
      endpoint_(std::move(endpoint)),
      secrets_(TokensOf(endpoint_)) {
  client_ = &AddClient(ClientFactoryHook().Get()(
      stream::ClientSpec{.names = {kLabel}, .timeout = kTimeout, .tls = nullptr, .retry = {}}));
  Begin();
}

Pusher::~Pusher() { (void)Stop(); }

base::Status Pusher::SortBatch(const types::Observations& batch) {
  LogData logs;
  MetricData metrics;
  const std::string host = HostNameHook().Get()();
  stream::Walk(batch, features_, [&](const stream::Accepted& a) {
    LogHeader h{a.attrs->Name, host, a.attrs->SourceName, a.attrs->SourceType, {}};
    if (a.kind == stream::ValueKind::kText) {
      h.LogType = a.attrs->LogType;
      logs[std::move(h)].push_back(stream::LogText(*a.obs, a.text));
    } else {
      // One value per header and batch: the service keeps one per time anyway.
      metrics[std::move(h)] = a.number;
    }
  });
  if (!logs.empty()) {
    Enqueue(std::move(logs),
            [this](const base::ContextPtr& ctx, std::any& d) { return SubmitLogs(ctx, d); });
  }
  if (!metrics.empty()) {
    Enqueue(std::move(metrics),
            [this](const base::ContextPtr& ctx, std::any& d) { return SubmitMetrics(ctx, d); });
  }
  return base::Ok();
}

cleanhttp::Request Pusher::MakeRequest(const base::ContextPtr& ctx, const LogHeader& h,
                                       std::string body, bool with_log_type,
                                       const std::string& host) const {
  cleanhttp::Headers headers{{"Content-Type", "text/plain"},
                             {"Server-Host", host},
                             {"Server-Source", h.Source},
                             {"Server-Type", h.Type},
                             {"Server-Name", h.Name}};
  if (with_log_type) headers.emplace_back("Server-Logtype", h.LogType);
  return stream::PostRequest(ctx, endpoint_, std::move(body), std::move(headers), secrets_);
}

base::Status Pusher::SubmitLogs(const base::ContextPtr& ctx, std::any& data) {
  auto got = stream::DataAs<LogData>(
      data, "scalyr pusher's submitLogs is called with nil data",
      "scalyr pusher's submitLogs expects data to be of type map[logHeader][]string but found %T");
  if (!got) return base::Fail(got.error());
  const LogData& logs = **got;
  if (logs.empty()) return base::Ok();
  const std::string host = HostNameHook().Get()();
  std::vector<cleanhttp::Request> reqs;
  reqs.reserve(logs.size());
  for (const auto& [h, lines] : logs) {
    size_t total = 0;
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

base::Status Pusher::SubmitMetrics(const base::ContextPtr& ctx, std::any& data) {
  auto got = stream::DataAs<MetricData>(
      data, "scalyr pusher's submitMetric is called with nil data",
      "scalyr pusher's submitMetric expects data to be of type map[logHeader]float64 but found "
      "%T");
  if (!got) return base::Fail(got.error());
  const MetricData& metrics = **got;
  if (metrics.empty()) return base::Ok();
  const std::string host = HostNameHook().Get()();
  std::vector<cleanhttp::Request> reqs;
  reqs.reserve(metrics.size());
  for (const auto& [h, v] : metrics) {
    reqs.push_back(MakeRequest(ctx, h, stream::NumberText(v), false, host));
  }
  return httpext::FanOut<cleanhttp::Request>(
      [this](const cleanhttp::Request& r) { return Submit(r); }, reqs, kFanOutLimit,
      client_->Name() + "/metrics");
}

base::Status Pusher::Submit(const cleanhttp::Request& req) {
  auto resp = stream::DoWithStatusCheck(*client_, req, kLabel);
  if (!resp) return base::Fail(resp.error());
  return JudgeUploadAnswer(resp->body);
}

std::shared_ptr<Pusher> NewPusher(const types::Features& features, const std::string& /*env*/,
                                  const std::string& endpoint,
                                  std::vector<integration::StreamerOption> queue_options) {
  return std::make_shared<Pusher>(features, endpoint, std::move(queue_options));
}

base::Result<std::shared_ptr<types::StoppablePusher>> FromStream(
    const types::Features& features, const std::string& tag,
    const config::StreamDestination& entry) {
  std::shared_ptr<types::StoppablePusher> p = NewPusher(features, tag, entry.Endpoint);
  return p;
}

}  // namespace mv::scalyr
