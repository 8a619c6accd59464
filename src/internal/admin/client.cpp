/*
 * Each request method follows one path: a URL prepared by `NewClient`, `Send`, a status check by
 * `httpext::ResponseToError`, then JSON decoding, with an error message that names the step that
 * failed. `Send` is the one place that attaches the headers and tells the HTTP client which
 * strings to hide. The discovery getters share `GetBackendResource` through a macro and differ in
 * URL, record type and message. The host name and the HTTP client come from replaceable
 * process-wide providers, asked once per client, so a later replacement leaves existing clients as
 * they are. After `Stop`, `Send` fails without touching the network.
 */
#include "internal/admin/client.h"

#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/duration.h"
#include "base/sprintf.h"
#include "internal/runtime/runtime.h"
#include "pkg/host/host.h"
#include "pkg/httpext/helpers.h"
#include "pkg/log/log.h"

namespace mv::admin {
namespace {

// Guards both providers. It stays locked while a provider runs, so a provider must not call the
// setters below or `NewClient`: the mutex is not recursive.
std::mutex g_providers_mu;
std::function<std::string()> g_host_provider;
std::function<std::unique_ptr<cleanhttp::Doer>()> g_client_provider;

std::string ProvidedHost() {
  std::lock_guard lock(g_providers_mu);
  return g_host_provider ? g_host_provider() : host::HostName();
}

std::unique_ptr<cleanhttp::Doer> ProvidedClient() {
  std::lock_guard lock(g_providers_mu);
  if (g_client_provider) return g_client_provider();
  return cleanhttp::DefaultClient(std::chrono::seconds(10));
}

// Takes an unsigned char because `std::isalnum` is undefined for negative values, which bytes
// above 127 would give as plain char.
bool Unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// Escapes byte by byte: "cpu usage" becomes "cpu+usage" and ":" becomes "%3A". A literal "+"
// becomes "%2B", so it stays distinct from a space.
std::string FormEscape(std::string_view s) {
  std::string out;
  // With a signed char a byte such as 0xC3 would widen to a negative int and print as FFFFFFC3;
  // unsigned, it gives "%C3".
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      // Room for the percent sign, two hex digits and the terminating zero.
      char buf[4];
      std::snprintf(buf, sizeof(buf), "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// Decodes a JSON array whose elements are records of type T.
template <typename T>
base::Status DecodeArray(std::string_view body, std::vector<T>& out) {
  // Elements are appended to `out` one at a time, so those decoded before a bad one stay in it.
  // The callers here return the error and drop the vector.
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(e.what());
  }
  // A body of `null` counts as an empty list, not as an error.
  if (doc.is_null()) return base::Ok();
  if (!doc.is_array()) return base::Fail("json: cannot unmarshal non-array into a list");
  for (const auto& el : doc) {
    T item;
    // Unqualified: plain records and backend payloads keep their JSON forms in their own
    // namespaces.
    if (auto st = FromJSON(el.dump(), item); !st) return st;
    out.push_back(std::move(item));
  }
  return base::Ok();
}

}  // namespace

// Takes effect for clients made afterwards, since `NewClient` stores the host name in the client.
void SetHostNameProvider(std::function<std::string()> fn) {
  std::lock_guard lock(g_providers_mu);
  g_host_provider = std::move(fn);
}

void SetHTTPClientProvider(std::function<std::unique_ptr<cleanhttp::Doer>()> fn) {
  std::lock_guard lock(g_providers_mu);
  g_client_provider = std::move(fn);
}

// The map yields its keys in sorted order, so the same parameters give the same string however the
// caller listed them. Empty values are kept: an empty tag gives "tag=".
std::string EncodeQuery(const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += FormEscape(k) + "=" + FormEscape(v);
  }
  return out;
}

// UTC with exactly three decimals, such as "2021-01-04T20:15:09.500Z"; anything finer than a
// millisecond is cut off.
std::string FormatAlertTime(types::TimePoint t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  std::time_t secs = static_cast<std::time_t>(ms.count() / 1000);
  int64_t millis = ms.count() % 1000;
  // Division and remainder round toward zero, so times before 1970 need a borrow. For -1500 ms
  // they give -1 s and -500 ms; this turns them into -2 s and 500 ms, which prints as 23:59:58.500
  // on 31 December 1969.
  if (millis < 0) {
    millis += 1000;
    --secs;
  }
  std::tm tm{};
  // The reentrant form writes to the local `tm`, so threads formatting times at once don't share a
  // buffer.
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
  return base::Sprintf("%s.%03dZ", std::string(buf), millis);
}

std::unique_ptr<Client> NewClient(const std::string& endpoint, const std::string& api_key,
                                  InstanceIdentity instance, health::Registry* health,
                                  httpext::ClientNames* names) {
  std::vector<httpext::Option> options = {
      httpext::WithStat(),
      httpext::WithRetry(std::chrono::milliseconds(20), std::chrono::seconds(10),
                         {httpext::RetryRange{500, 599}}),
  };
  // Tracing is decided here once; switching it on later does not add it to a client that already
  // exists.
  if (log::TraceOn()) options.push_back(httpext::WithTracing());
  if (health != nullptr) options.push_back(httpext::WithHealthRegistry(*health));
  if (names != nullptr) options.push_back(httpext::WithNames(*names));
  std::string base_url = endpoint;
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  // The constructor is private and this function is a friend, so `std::make_unique` could not call
  // it.
  std::unique_ptr<Client> c(new Client());
  c->host_ = ProvidedHost();
  c->config_id_ = api_key;
  c->instance_ = std::move(instance);
  c->cl_ = httpext::NewClient({"morvantis-api-client", "v1"}, ProvidedClient(), options);
  const std::string& b = base_url;
  // The endpoints are written here and only read afterwards, so concurrent requests can use them
  // without a lock. This is the one built with the API key, which is why `FetchConfig` masks it
  // before showing it.
  c->get_config_endpoint_ = base::Sprintf("%s/v1/orgs/-/confs/%s", b, api_key);
  c->log_discovery_endpoint_ = base::Sprintf("%s/v1/orgs/-/discovery/%s", b, "elasticco");
  c->metric_discovery_endpoint_ = base::Sprintf("%s/v1/orgs/-/discovery/%s", b, "influxdb");
  c->archive_discovery_endpoint_ = base::Sprintf("%s/v1/orgs/-/discovery/%s", b, "s3");
  c->agent_self_logs_discovery_endpoint_ =
      base::Sprintf("%s/v1/orgs/-/discovery/%s", b, "agent_log_ingest");
  c->self_logs_endpoint_ = base::Sprintf("%s/v1/orgs/-/agents/logs", b);
  c->alerts_endpoint_ = base::Sprintf("%s/v1/orgs/-/alerts", b);
  c->sentiments_endpoint_ =
      base::Sprintf("%s/v1/orgs/-/knowledge/templates?type=%s", b, "SentimentWords");
  c->data_preferences_endpoint_ = base::Sprintf("%s/v1/orgs/-/settings/%s", b, "data-preferences");
  return c;
}

std::string Client::Mask(std::string text) const {
  // An empty key would be found at every position and the loop below would never end.
  if (config_id_.empty()) return text;
  const std::string masked = runtime::MaskAPIKey(config_id_);
  // The search resumes after the inserted text, so the loop ends even if the masked form were to
  // contain the key.
  for (size_t pos = text.find(config_id_); pos != std::string::npos;
       pos = text.find(config_id_, pos + masked.size())) {
    text.replace(pos, config_id_.size(), masked);
  }
  return text;
}

base::Result<cleanhttp::Response> Client::Send(const types::ContextPtr& ctx,
                                               const std::string& method, const std::string& url,
                                               std::string body) {
  // `Stop` leaves `cl_` null. The pointer is read without a lock, so a request must not overlap
  // with `Stop`.
  if (!cl_) return base::Fail("admin client is stopped");
  cleanhttp::Request req;
  req.method = method;
  req.url = url;
  req.body = std::move(body);
  req.ctx = ctx;
  req.headers = {
      {"Content-Type", "application/json"}, {"X-MV-Config-Id", config_id_}, {"X-Host-ID", host_}};
  // The API key travels in the configuration URL and in the similar-alerts query; the HTTP
  // client masks it wherever it writes the URL (traces, errors, error kinds).
  req.secrets = {config_id_};
  // Alert queries send the instance's own configuration id as "configid". When it differs from the
  // API key it has to be hidden as well; when it is equal or empty there is nothing to add.
  if (!instance_.config_id.empty() && instance_.config_id != config_id_) {
    req.secrets.push_back(instance_.config_id);
  }
  return cl_->Do(req);
}

// Masks twice: `shown` replaces the URL in messages, and the finished message is masked again
// because the cause may repeat the key, for instance when the server quotes it in a 404 body.
base::Result<records::Conf> Client::FetchConfig(const types::ContextPtr& ctx) {
  const std::string shown = Mask(get_config_endpoint_);
  auto resp = Send(ctx, "GET", get_config_endpoint_, "");
  if (!resp) {
    return base::Fail(
        Mask(base::Sprintf("failed to get config. url: %s, err: %v", shown, resp.error())));
  }
  if (auto st = httpext::ResponseToError(shown, &*resp); !st) {
    return base::Fail(Mask(st.error().String()));
  }
  records::Conf conf;
  if (auto st = records::FromJSON(resp->body, conf); !st) {
    return base::Fail(Mask(
        base::Sprintf("failed to decode body into json. url: %s, err: %v", shown, st.error())));
  }
  return conf;
}

// Has three outcomes: an error, success without a value when the list is empty, and otherwise the
// first resource. Further resources are ignored.
base::Result<std::optional<core::OrgResource>> Client::GetBackendResource(
    const types::ContextPtr& ctx, const std::string& url) {
  auto resp = Send(ctx, "GET", url, "");
  if (!resp) {
    return base::Fail(
        base::Sprintf("failed to discover endpoint. url: %s, err: %v", url, resp.error()));
  }
  // The status error is passed on as it is; the URL has already been handed over for its text.
  if (auto st = httpext::ResponseToError(url, &*resp); !st) return std::unexpected(st.error());
  std::vector<core::OrgResource> resources;
  if (auto st = DecodeArray(resp->body, resources); !st) {
    return base::Fail(
        base::Sprintf("failed to decode body into json. url: %s, err: %v", url, st.error()));
  }
  // An empty list is a valid answer, which lets callers tell "nothing configured" from a failed
  // lookup.
  if (resources.empty()) return std::optional<core::OrgResource>();
  return std::optional<core::OrgResource>(resources.front());
}

// Defines one discovery getter. An absent resource becomes a null pointer inside a successful
// result, so callers must check the result first and the pointer second. `text` has to be a string
// literal, because it is joined to ", err: %v" at compile time and becomes part of the format.
#define MV_DISCOVER(Method, Record, url, text)                                                  \
  base::Result<std::shared_ptr<const records::Record>> Client::Method(                          \
      const types::ContextPtr& ctx) {                                                           \
    auto r = GetBackendResource(ctx, url);                                                      \
    if (!r) return base::Fail(base::Sprintf(text ", err: %v", r.error()));                      \
    if (!r->has_value()) return std::shared_ptr<const records::Record>();                       \
    return std::make_shared<const records::Record>(records::Record{(*r)->Type, (*r)->Payload}); \
  }

MV_DISCOVER(GetMetricBackend, MetricBackend, metric_discovery_endpoint_,
            "getting metric endpoint from discovery endpoint failed")
MV_DISCOVER(GetLogBackend, LogBackend, log_discovery_endpoint_,
            "getting log endpoint from discovery endpoint failed")
MV_DISCOVER(GetArchiveBackend, ArchiveStoreBackend, archive_discovery_endpoint_,
            "getting archive endpoint from discovery endpoint failed")
MV_DISCOVER(GetAgentLogConfiguration, AgentSelfLogsBackend, agent_self_logs_discovery_endpoint_,
            "getting agent self-logs config from discovery endpoint failed")
#undef MV_DISCOVER

base::Status Client::PostSelfLogs(const types::ContextPtr& ctx, const core::LogIngestRequest& req) {
  // The log lines travel inside JSON, where the content is base64: "line\n" is sent as "bGluZQo=".
  auto resp = Send(ctx, "POST", self_logs_endpoint_, core::ToJSON(req));
  if (!resp) {
    return base::Fail(base::Sprintf("failed to post self logs. url: %s, err: %v",
                                    self_logs_endpoint_, resp.error()));
  }
  return httpext::ResponseToError(self_logs_endpoint_, &*resp);
}

// Sends the query in the URL and the tags as a JSON body, although the method is GET.
// `source_type` decides which custom tags are used and what they are called in the body.
base::Result<std::vector<records::AlertRecord>> Client::GetSimilarAlerts(
    const types::ContextPtr& ctx, std::chrono::nanoseconds look_back,
    const std::string& metric_name, const std::string& source_name, const std::string& source_type,
    const std::map<std::string, std::string>& custom_tags) {
  // Empty tags are left out of the body.
  nlohmann::json tags = nlohmann::json::parse(
      records::ToJSON(records::MapToSourceTags(source_type, &custom_tags)), nullptr, false);
  // The parse above is told not to throw. If it fails, `tags` is not an object, the loop is
  // skipped and the body stays "{}".
  nlohmann::json body = nlohmann::json::object();
  if (tags.is_object()) {
    for (const auto& [k, v] : tags.items()) {
      if (!(v.is_string() && v.get<std::string>().empty())) body[k] = v;
    }
  }
  const std::string body_text = body.dump();
  log::Debug("Sending custom tags in the body: %s", body_text);
  // The look-back is written as a duration, so 20 minutes gives "lookback=20m0s". `configid` puts
  // a key into this URL, hence the calls to `Mask` wherever it is shown below.
  const std::string url = alerts_endpoint_ + "?" +
                          EncodeQuery({{"include_similars", "true"},
                                       {"lookback", base::FormatDuration(look_back)},
                                       {"tag", instance_.tag},
                                       {"configid", instance_.config_id},
                                       {"sourcetype", source_type},
                                       {"source", source_name},
                                       {"name", metric_name}});
  auto resp = Send(ctx, "GET", url, body_text);
  if (!resp) {
    return base::Fail(
        Mask(base::Sprintf("failed to get alerts. url: %s, err: %v", Mask(url), resp.error())));
  }
  if (auto st = httpext::ResponseToError(Mask(url), &*resp); !st) {
    return std::unexpected(st.error());
  }
  std::vector<records::AlertRecord> alerts;
  if (auto st = DecodeArray(resp->body, alerts); !st) {
    return base::Fail(
        base::Sprintf("failed to decode body into json. url: %s, err: %v", Mask(url), st.error()));
  }
  // The check spares turning the whole list back into JSON when nobody will see it.
  if (log::TraceOn()) {
    const std::string listed = records::ToJSON(alerts);
    log::Trace("Got %d similar alerts: %v. url: %s", alerts.size(), listed, Mask(url));
    log::Trace("Similar alerts: %v", listed);
  }
  return alerts;
}

// Selects by the instance's tag and a time range. No `configid` is sent, so the URL appears in
// messages as it is.
base::Result<std::vector<records::AlertRecord>> Client::GetAlertsByTag(const types::ContextPtr& ctx,
                                                                       types::TimePoint from,
                                                                       types::TimePoint to) {
  const std::string url =
      alerts_endpoint_ + "?" +
      EncodeQuery(
          {{"from", FormatAlertTime(from)}, {"to", FormatAlertTime(to)}, {"tag", instance_.tag}});
  auto resp = Send(ctx, "GET", url, "");
  if (!resp) {
    return base::Fail(base::Sprintf("failed to get alerts. url: %s, err: %v", url, resp.error()));
  }
  if (auto st = httpext::ResponseToError(url, &*resp); !st) return std::unexpected(st.error());
  std::vector<records::AlertRecord> alerts;
  if (auto st = DecodeArray(resp->body, alerts); !st) {
    return base::Fail(
        base::Sprintf("failed to decode body into json. url: %s, err: %v", url, st.error()));
  }
  return alerts;
}

// Decodes in two stages: the body is a list of templates, and the first template's `Value` is
// itself JSON text that holds the words.
base::Result<core::SentimentWords> Client::GetSentimentWords(const types::ContextPtr& ctx) {
  const std::string& url = sentiments_endpoint_;
  auto resp = Send(ctx, "GET", url, "");
  if (!resp) {
    return base::Fail(
        base::Sprintf("failed to get sentiment words. url: %s, err: %v", url, resp.error()));
  }
  if (auto st = httpext::ResponseToError(url, &*resp); !st) return std::unexpected(st.error());
  std::vector<core::Template> templates;
  if (auto st = DecodeArray(resp->body, templates); !st) {
    return base::Fail(base::Sprintf("failed to decode body into template json. url: %s, err: %v",
                                    url, st.error()));
  }
  // Unlike in discovery, an empty list is an error here, because the result has no way to say that
  // there are no words.
  if (templates.empty()) {
    return base::Fail(
        base::Sprintf("did not find any sentiment word template. url: %s, err: <nil>", url));
  }
  core::SentimentWords words;
  if (auto st = core::FromJSON(templates.front().Value, words); !st) {
    return base::Fail(base::Sprintf(
        "failed to unmarshal template.Value into SentimentWords. url: %s, template.Value: %s, "
        "err: %v",
        url, templates.front().Value, st.error()));
  }
  return words;
}

// Also decodes twice, but the body is a single object, not a list; its `Payload` string holds the
// preferences as JSON text.
base::Result<records::DataPreferences> Client::GetDataPreferences(const types::ContextPtr& ctx) {
  const std::string& url = data_preferences_endpoint_;
  auto resp = Send(ctx, "GET", url, "");
  if (!resp) {
    return base::Fail(
        base::Sprintf("failed to get data preferences. url: %s, err: %v", url, resp.error()));
  }
  if (auto st = httpext::ResponseToError(url, &*resp); !st) return std::unexpected(st.error());
  core::OrgSetting setting;
  if (auto st = core::FromJSON(resp->body, setting); !st) {
    return base::Fail(base::Sprintf("failed to decode body into OrgSetting json. url: %s, err: %v",
                                    url, st.error()));
  }
  records::DataPreferences prefs;
  // The raw payload goes into the message, since the parser's error alone would not show what was
  // received.
  if (auto st = records::FromJSON(setting.Payload, prefs); !st) {
    return base::Fail(base::Sprintf(
        "failed to unmarshal OrgSetting.Payload into DataPreferences. url: %s, payload: %s, err: "
        "%v",
        url, setting.Payload, st.error()));
  }
  return prefs;
}

base::Status Client::Stop() {
  // Makes a second call harmless: the first one has already cleared `cl_`.
  if (!cl_) return base::Ok();
  cl_->Stop();
  cl_.reset();
  log::Debug("Admin client v1 stopped");
  return base::Ok();
}

}  // namespace mv::admin
