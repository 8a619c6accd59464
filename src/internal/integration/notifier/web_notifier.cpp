/*
 * Sends prepared alert posts and supplies the helpers a notifier needs around them: client,
 * templates, template data and endpoint checks. `Notify` and `ClientName` hold `mu_` shared while
 * they use the client and suppressor, and `Stop` takes it exclusively to destroy both, so a null
 * pointer is the sign of a stopped notifier. The free functions share no state. Template data
 * flows from `NewTemplateData` through `TemplateDataValue` into a template made by
 * `ParseNotifyTemplate`.
 */
#include "internal/integration/notifier/web_notifier.h"

#include <chrono>
#include <mutex>

#include "base/sprintf.h"
#include "base/strings.h"
#include "pkg/host/host.h"
#include "pkg/httpext/helpers.h"
#include "pkg/log/log.h"

namespace mv::notifier {

WebNotifier::WebNotifier(std::unique_ptr<httpext::Client> client,
                         std::unique_ptr<SuppressorInterface> suppressor)
    : client_(std::move(client)), suppressor_(std::move(suppressor)) {}

// `Stop` may already have run; it resets both pointers, so this second call finds nothing to do.
WebNotifier::~WebNotifier() { (void)Stop(); }

types::NotifyResult WebNotifier::Notify(const records::ObservationAttributes& attrs,
                                        const std::vector<types::NotifyObject>&, const std::string&,
                                        const cleanhttp::Request& req) {
  // Held until return, so across the whole post: `Stop` cannot destroy the client while `Do` runs,
  // and other notifications can still share the lock.
  std::shared_lock lock(mu_);
  if (client_ == nullptr || suppressor_ == nullptr) {
    return {base::Fail("web notifier is stopped; the alert was not sent"), false};
  }
  // The second member of the result is true only here: success without a request, because the rule
  // is still quiet.
  if (suppressor_->WasSuppressed(attrs)) return {base::Ok(), true};

  auto resp = client_->Do(req);
  if (!resp) {
    return {base::Fail(base::Error::Wrap(
                base::Sprintf("web notifier http post error %v", resp.error()), resp.error())),
            false};
  }
  // The URL is left out of the status error: the endpoint may carry a token.
  if (auto st = httpext::ResponseNoSuccessToError("", &*resp); !st) {
    return {base::Fail(base::Error::Wrap(
                base::Sprintf("web notifier http post server error %v", st.error()), st.error())),
            false};
  }
  // Only an accepted post quiets the rule for the window.
  suppressor_->Suppress(attrs);
  return {base::Ok(), false};
}

base::Status WebNotifier::Stop() {
  // Waits until every running `Notify` has released its shared lock. A slow receiver therefore
  // delays the stop.
  std::unique_lock lock(mu_);
  if (client_ != nullptr) {
    client_->Stop();
    client_.reset();
  }
  if (suppressor_ != nullptr) {
    (void)suppressor_->Stop();
    suppressor_.reset();
  }
  return base::Ok();
}

std::string WebNotifier::ClientName() const {
  std::shared_lock lock(mu_);
  // The lock matters even for this read, since `Stop` may reset `client_` from another thread.
  return client_ != nullptr ? client_->Name() : std::string();
}

std::string CaptureID(const std::vector<types::NotifyObject>& objects) {
  std::string id;
  for (const auto& o : objects) {
    // There is no break, so a later object overrides an earlier one: MVAC=a followed by MVAC=b
    // gives "b".
    if (o.Key == types::kNotifyKeyCaptureID) id = o.Value;
  }
  return id;
}

namespace {

std::string TrimBarsAndDashes(std::string_view s) {
  // Only the ends are trimmed. For "|-a-b-|", b is 2 and e is 4, so three characters remain:
  // "a-b". A name made only of bars and dashes becomes empty.
  const size_t b = s.find_first_not_of("|-");
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of("|-");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

records::TriggerCustomTemplateData NewTemplateData(
    const std::string& env, const std::string& config_id,
    const records::ObservationAttributes& attrs, const std::vector<types::NotifyObject>& objects) {
  records::TriggerCustomTemplateData d;
  d.Tag = env;
  d.ConfigID = config_id;
  d.Host = host::HostName();
  d.MVAC = CaptureID(objects);
  d.Source = attrs.SourceName;
  d.SourceType = attrs.SourceType;
  d.MetricName = TrimBarsAndDashes(attrs.Name);
  // Whole seconds since the Unix epoch as decimal text; the cast drops the fraction.
  d.Epoch = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count());
  return d;
}

base::TemplateValue TemplateDataValue(const records::TriggerCustomTemplateData& d) {
  // These keys are the names a template can use. A field added to the struct must be listed here
  // and filled in `NewTemplateData` before templates can show it.
  return base::TemplateValue::Record("types.TriggerCustomTemplateData",
                                     base::TemplateValue::Map{{"Tag", d.Tag},
                                                              {"ConfigID", d.ConfigID},
                                                              {"Host", d.Host},
                                                              {"MVAC", d.MVAC},
                                                              {"Source", d.Source},
                                                              {"SourceType", d.SourceType},
                                                              {"MetricName", d.MetricName},
                                                              {"Epoch", d.Epoch}});
}

base::Result<base::Template> ParseNotifyTemplate(std::string_view name, std::string_view text) {
  base::TemplateOptions opts;
  opts.html_escape = true;
  return base::Template::Parse(name, text, {}, opts);
}

std::unique_ptr<httpext::Client> NewNotifyClient(const std::string& word, health::Registry* health,
                                                 httpext::ClientNames* names) {
  std::vector<httpext::Option> options = {httpext::WithStat(), httpext::WithTracing()};
  // A null pointer leaves its option out, so the client's own default applies; the reference is
  // formed only after the check.
  if (health != nullptr) options.push_back(httpext::WithHealthRegistry(*health));
  if (names != nullptr) options.push_back(httpext::WithNames(*names));
  return httpext::NewClient({word, "notify"}, cleanhttp::DefaultClient(kNotifyPostTimeout),
                            std::move(options));
}

std::vector<std::string> EndpointSecrets(std::string_view endpoint) {
  std::vector<std::string> out;
  const size_t scheme = endpoint.find("://");
  const size_t host_start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t host_end = endpoint.find_first_of("/?#", host_start);
  std::string_view authority =
      endpoint.substr(host_start, host_end == std::string_view::npos ? std::string_view::npos
                                                                     : host_end - host_start);
  // The last '@' ends the user part, so an '@' inside a password stays within the masked text.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    out.emplace_back(authority.substr(0, at));
  }
  // A lone "/" is skipped: as a mask it would match every slash in a text.
  if (host_end != std::string_view::npos && endpoint.size() - host_end > 1) {
    out.emplace_back(endpoint.substr(host_end));
    // Each path segment alone too, since error texts may quote a part of the path.
    std::string_view rest = endpoint.substr(host_end);
    for (const auto& seg : base::Split(rest, "/")) {
      // Short segments such as "api" are not masked alone, as they would also hit ordinary words;
      // they remain covered by the full path above.
      if (seg.size() >= 6) out.push_back(seg);
    }
  }
  return out;
}

bool UsableEndpoint(std::string_view endpoint) {
  std::string_view rest;
  if (endpoint.starts_with("http://")) {
    rest = endpoint.substr(7);
  } else if (endpoint.starts_with("https://")) {
    rest = endpoint.substr(8);
  } else {
    return false;
  }
  const size_t host_end = rest.find_first_of("/?#");
  return host_end != 0 && !rest.empty() && rest.find_first_of(" \r\n\t") == std::string_view::npos;
}

}  // namespace mv::notifier
