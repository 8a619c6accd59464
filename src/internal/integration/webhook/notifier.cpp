/*
 * Renders a configured webhook call from templates and sends it as a JSON POST. `NewNotifier` does
 * the work that depends on the configuration alone: it parses the payload and header templates,
 * sets non-text payload values aside as ready JSON, and builds the suppressor, so a bad template
 * is reported there and not at the first notification. For each notification `Notify` has
 * `BuildRequest` render the templates against the current data and passes the finished request to
 * `web_`. A failure while rendering ends the call before anything reaches `web_`.
 */
#include "internal/integration/webhook/notifier.h"

#include <cstdint>

#include "base/sprintf.h"
#include "pkg/log/log.h"

namespace mv::webhook {
namespace {

// Turns every 3 bytes into 4 characters and pads the rest: "u:p" gives "dTpw" and "u:" gives
// "dTo=". Empty input skips the loop and both branches and gives an empty text.
std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of three, which is the exact length: 4 bytes need (4 + 2) / 3 * 4 =
  // 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // `char` may be signed; without the casts a byte from 0x80 up would be widened as a negative
    // number and spoil the bits of its neighbours.
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == in.size()) {
    const uint32_t v = uint8_t(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// A configured payload value as JSON; a text comes back as a JSON string.
base::Result<nlohmann::json> ToJSONValue(const std::any& v) {
  if (!v.has_value()) return nlohmann::json(nullptr);
  if (auto* p = std::any_cast<std::string>(&v)) return nlohmann::json(*p);
  if (auto* p = std::any_cast<const char*>(&v)) return nlohmann::json(std::string(*p));
  if (auto* p = std::any_cast<nlohmann::json>(&v)) return *p;
  if (auto* p = std::any_cast<bool>(&v)) return nlohmann::json(*p);
  if (auto* p = std::any_cast<int>(&v)) return nlohmann::json(*p);
  if (auto* p = std::any_cast<int64_t>(&v)) return nlohmann::json(*p);
  if (auto* p = std::any_cast<uint64_t>(&v)) return nlohmann::json(*p);
  if (auto* p = std::any_cast<double>(&v)) return nlohmann::json(*p);
  // The pointer tells whether a `nullptr_t` is stored; the value behind it would be null in any
  // case.
  if (std::any_cast<std::nullptr_t>(&v) != nullptr) return nlohmann::json(nullptr);
  return base::Fail(base::Sprintf("unsupported payload value of type %s", v.type().name()));
}

}  // namespace

// Upper case at the start and after each "-", lower case elsewhere: "x-API-key" becomes
// "X-Api-Key". Only ASCII letters change.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

Notifier::~Notifier() { (void)web_.Stop(); }

base::Result<std::shared_ptr<Notifier>> NewNotifier(const std::string& env,
                                                    const records::TriggerNotificationDef& cfg,
                                                    NotifierOptions options) {
  const runtime::EnvironmentPtr instance = runtime::OrEmpty(options.instance);
  auto client =
      notifier::NewNotifyClient("webhook", &instance->health(), &instance->services->http_names());
  // Stops the client on the way out. It refers to `client` itself, so it may only be used until
  // the client is moved into the notifier below.
  auto fail = [&client](base::Error e) -> base::Result<std::shared_ptr<Notifier>> {
    client->Stop();
    return base::Fail(std::move(e));
  };
  std::map<std::string, nlohmann::json> non_string;
  std::map<std::string, Notifier::Tmpl> payload;
  for (const auto& [name, value] : cfg.Payload) {
    auto j = ToJSONValue(value);
    if (!j) return fail(j.error());
    // Every text is treated as a template, also one that came in as a JSON string. The source text
    // is kept next to the parsed template for use in error messages.
    if (j->is_string()) {
      auto t = notifier::ParseNotifyTemplate(name, j->get<std::string>());
      if (!t) return fail(t.error());
      payload.emplace(name, Notifier::Tmpl{j->get<std::string>(), std::move(*t)});
    } else {
      non_string.emplace(name, std::move(*j));
    }
  }
  std::map<std::string, Notifier::Tmpl> headers;
  for (const auto& [name, text] : cfg.CustomHeaders) {
    auto t = notifier::ParseNotifyTemplate(name, text);
    if (!t) return fail(t.error());
    headers.emplace(name, Notifier::Tmpl{text, std::move(*t)});
  }
  auto sup = notifier::NewSuppressor(
      cfg.SuppressionWindow, cfg.SuppressionMode,
      notifier::SuppressorOptions{.timers = options.timers, .env = options.instance});
  // The last step that can fail; from here on the notifier takes over the client.
  if (!sup) return fail(sup.error());

  std::shared_ptr<Notifier> n(new Notifier(std::move(client), std::move(*sup)));
  n->env_ = env;
  n->config_id_ = runtime::OrEmpty(options.instance)->settings.ConfigID;
  n->non_string_fields_ = std::move(non_string);
  n->payload_tmpls_ = std::move(payload);
  n->header_tmpls_ = std::move(headers);
  n->cfg_ = cfg;
  n->secrets_ = notifier::EndpointSecrets(cfg.Endpoint);
  // The password joins the endpoint's secrets, and `BuildRequest` attaches the list to the
  // request.
  if (!cfg.Password.empty()) n->secrets_.push_back(cfg.Password);
  return n;
}

base::Result<cleanhttp::Request> Notifier::BuildRequest(
    const records::ObservationAttributes& attrs,
    const std::vector<types::NotifyObject>& objects) const {
  // Built once, so that payload and headers are rendered from the same data.
  const auto value =
      notifier::TemplateDataValue(notifier::NewTemplateData(env_, config_id_, attrs, objects));

  nlohmann::json body = nlohmann::json::object();  // std::map order: ascending by name
  for (const auto& [name, t] : payload_tmpls_) {
    auto r = t.tmpl.Execute(value);
    if (!r) {
      return base::Fail(base::Sprintf("failed to render payload template %q - %q err: %v", name,
                                      t.text, r.error()));
    }
    // A rendered template stays a JSON string: a result of 5 is sent as "5" in quotes. Numbers and
    // booleans reach the body only through `non_string_fields_`.
    body[name] = std::move(*r);
  }
  // Overwrites nothing, since `NewNotifier` puts each payload name into just one of the two maps.
  for (const auto& [name, v] : non_string_fields_) body[name] = v;
  std::string encoded;
  try {
    // Compact output. The strict handler throws on text that is not valid UTF-8, which rendered
    // data may contain, and the catch turns that into an ordinary error.
    encoded = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return base::Fail(std::string(e.what()));
  }

  cleanhttp::Request req;
  req.method = "POST";
  req.url = cfg_.Endpoint;
  req.body = std::move(encoded);
  req.secrets = secrets_;
  // Either one is enough; a username without a password is encoded as the name and a colon.
  if (!cfg_.Username.empty() || !cfg_.Password.empty()) {
    req.headers.emplace_back("Authorization",
                             "Basic " + Base64(cfg_.Username + ":" + cfg_.Password));
  }
  req.headers.emplace_back("Content-Type", "application/json");
  for (const auto& [name, t] : header_tmpls_) {
    auto r = t.tmpl.Execute(value);
    // A line break would end the header line, and the rest of the value would be read as a further
    // header. It is reported the same way as a failed template.
    if (r && r->find_first_of("\r\n") != std::string::npos) {
      r = base::Result<std::string>(
          std::unexpected(base::Error("the rendered value holds a line break")));
    }
    if (!r) {
      return base::Fail(base::Sprintf("failed to render header template %q - %q err: %v", name,
                                      t.text, r.error()));
    }
    req.headers.emplace_back(CanonicalHeaderKey(name), std::move(*r));
  }
  req.headers.emplace_back("Connection", "close");
  // Checked last, so a template that cannot be rendered is reported ahead of an unusable address.
  if (!notifier::UsableEndpoint(cfg_.Endpoint)) {
    return base::Fail("webhook notifier endpoint is not a usable http(s) address");
  }
  return req;
}

types::NotifyResult Notifier::Notify(const records::ObservationAttributes& attrs,
                                     const std::vector<types::NotifyObject>& objects,
                                     const std::string&) {
  auto req = BuildRequest(attrs, objects);
  if (!req) return {base::Fail(req.error()), false};
  return web_.Notify(attrs, objects, req->body, *req);
}

}  // namespace mv::webhook
