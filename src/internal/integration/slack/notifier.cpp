/*
 * Builds Slack messages from alerts and posts them through the shared web notifier. `NewNotifier`
 * parses all templates and creates the suppressor up front, so a bad configuration fails there and
 * not at the first alert. `Notify` then renders title and message, encodes them as JSON, checks
 * the endpoint and hands the request to `web_`, which decides on suppression. Rendering only reads
 * members, which is what lets several notifications run at once.
 */
#include "internal/integration/slack/notifier.h"

#include <nlohmann/json.hpp>

#include "base/sprintf.h"
#include "pkg/host/host.h"
#include "pkg/log/log.h"

namespace mv::slack {

// Waits for posts in flight. The destructor of `web_` stops it once more, which then has no
// effect.
Notifier::~Notifier() { (void)web_.Stop(); }

std::string EncodeBody(const std::string& title, const std::string& message) {
  auto block = [](const std::string& text) {
    // The ordered variant keeps keys as inserted; plain `nlohmann::json` would sort them.
    nlohmann::ordered_json t;
    t["type"] = "mrkdwn";
    // Matters for the message only: the title arrives wrapped in asterisks, so even an empty one
    // is "**". An empty message leaves the key out.
    if (!text.empty()) t["text"] = text;
    nlohmann::ordered_json b;
    b["type"] = "section";
    b["text"] = std::move(t);
    return b;
  };
  nlohmann::ordered_json body;
  body["blocks"] = nlohmann::ordered_json::array({block("*" + title + "*"), block(message)});
  // Invalid UTF-8 from a log line is replaced rather than failing the alert.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

base::Result<std::shared_ptr<Notifier>> NewNotifier(const std::string& env,
                                                    const records::TriggerNotificationDef& cfg,
                                                    NotifierOptions options) {
  const runtime::EnvironmentPtr instance = runtime::OrEmpty(options.instance);
  auto client =
      notifier::NewNotifyClient("slack", &instance->health(), &instance->services->http_names());
  // Stops the client before an error is returned. It refers to the local `client`, so it must not
  // be used after that is moved into the notifier below.
  auto fail = [&client](base::Error e) -> base::Result<std::shared_ptr<Notifier>> {
    client->Stop();
    return base::Fail(std::move(e));
  };
  std::optional<base::Template> title_tmpl;
  // An empty title leaves the template unset, and `Render` then keeps the title its caller passes.
  if (!cfg.Title.empty()) {
    auto t = notifier::ParseNotifyTemplate("title", cfg.Title);
    if (!t) return fail(t.error());
    title_tmpl = std::move(*t);
  }
  std::map<std::string, base::Template> field_tmpls;
  for (const auto& [name, text] : cfg.CustomFields) {
    auto t = notifier::ParseNotifyTemplate(name, text);
    if (!t) return fail(t.error());
    field_tmpls.emplace(name, std::move(*t));
  }
  auto sup = notifier::NewSuppressor(
      cfg.SuppressionWindow, cfg.SuppressionMode,
      notifier::SuppressorOptions{.timers = options.timers, .env = options.instance});
  if (!sup) return fail(sup.error());

  // The constructor is private and open to this friend function, which `std::make_shared` could
  // not use. The members are filled in before the pointer is returned, so no other task sees them
  // change.
  std::shared_ptr<Notifier> n(new Notifier(std::move(client), std::move(*sup)));
  n->env_ = env;
  n->config_id_ = runtime::OrEmpty(options.instance)->settings.ConfigID;
  n->title_tmpl_ = std::move(title_tmpl);
  n->field_tmpls_ = std::move(field_tmpls);
  n->static_fields_ = {{"Environment", env}, {"Host", host::HostName()}};
  n->cfg_ = cfg;
  n->secrets_ = notifier::EndpointSecrets(cfg.Endpoint);
  return n;
}

// A failing template never loses the alert: a failed title falls back to the caller's, and a
// failed custom field drops only its own line.
std::pair<std::string, std::string> Notifier::Render(
    const records::ObservationAttributes& attrs, const std::vector<types::NotifyObject>& objects,
    const std::string& title) const {
  const auto data = notifier::NewTemplateData(env_, config_id_, attrs, objects);
  const auto value = notifier::TemplateDataValue(data);

  std::string out_title = title;
  if (title_tmpl_) {
    auto r = title_tmpl_->Execute(value);
    if (r) {
      out_title = std::move(*r);
    } else {
      log::Trace("Failed to render title template err: %v", r.error());
    }
  }

  std::vector<std::string> lines;
  auto add = [&lines](const std::string& name, const std::string& v) {
    lines.push_back(base::Sprintf("*%s* %s", name, v));
  };
  // Line order is fixed: environment and host, metric, source, notify objects, then custom fields
  // sorted by name, as the map holds them. Each line reads like "*Environment* prod".
  for (const auto& f : static_fields_) add(f.Key, f.Value);
  add("Metric", data.MetricName);
  // The source type is itself the label, so a source of type "File" named "s1" gives "*File* s1".
  add(attrs.SourceType, attrs.SourceName);
  for (const auto& o : objects) add(o.Key, o.Value);
  for (const auto& [name, tmpl] : field_tmpls_) {
    auto r = tmpl.Execute(value);
    if (!r) {
      log::Trace("Failed to render custom notify field template %q. err: %v", name, r.error());
      continue;
    }
    add(name, *r);
  }
  std::string message;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) message += '\n';
    message += lines[i];
  }
  return {std::move(out_title), std::move(message)};
}

types::NotifyResult Notifier::Notify(const records::ObservationAttributes& attrs,
                                     const std::vector<types::NotifyObject>& objects,
                                     const std::string& title) {
  // Rendering comes before the suppression check in `web_`, so a suppressed alert is still
  // rendered and encoded.
  auto [out_title, message] = Render(attrs, objects, title);
  std::string body;
  try {
    body = EncodeBody(out_title, message);
  } catch (const std::exception& e) {
    return {base::Fail(base::Sprintf("slack http json marshal error %v", std::string(e.what()))),
            false};
  }
  // Checked before any request is built. The failure returns without reaching the suppressor, so
  // it does not quiet the rule.
  if (!notifier::UsableEndpoint(cfg_.Endpoint)) {
    // The endpoint itself is a secret and stays out of the text.
    return {base::Fail("slack notifier endpoint is not a usable http(s) address"), false};
  }
  cleanhttp::Request req;
  req.method = "POST";
  req.url = cfg_.Endpoint;
  req.body = body;
  // "Connection: close" asks that the connection not be kept open after this post.
  req.headers = {{"Content-Type", "application/json"}, {"Connection", "close"}};
  req.secrets = secrets_;
  return web_.Notify(attrs, objects, body, req);
}

}  // namespace mv::slack
