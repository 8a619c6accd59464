// WebNotifier: the HTTP base that the Slack and webhook notifiers share, and the template data
// both offer to the templates users write for titles, fields, bodies and headers.
//
// The base checks the notifier's suppressor, sends one prepared request once (no retry) and, when
// the receiver accepted it (a 2xx status), suppresses the rule for the window. A failed post is
// not suppressed, so the next alert of the rule inside the window tries again.
//
// Thread-safety: `Notify` may run on several tasks at once; `Stop` waits for posts in flight and
// later notifications fail without sending.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/tmpl/template.h"
#include "internal/integration/notifier/suppressor.h"
#include "internal/types/interfaces.h"
#include "pkg/cleanhttp/cleanhttp.h"
#include "pkg/httpext/client.h"
#include "records/rule.h"

namespace mv::notifier {

// The time-out of one notification post.
inline constexpr std::chrono::seconds kNotifyPostTimeout{5};

class WebNotifier {
 public:
  WebNotifier(std::unique_ptr<httpext::Client> client,
              std::unique_ptr<SuppressorInterface> suppressor);
  ~WebNotifier();
  WebNotifier(const WebNotifier&) = delete;
  WebNotifier& operator=(const WebNotifier&) = delete;

  // `body` is what `req` already carries.
  types::NotifyResult Notify(const records::ObservationAttributes& attrs,
                             const std::vector<types::NotifyObject>& objects,
                             const std::string& body, const cleanhttp::Request& req);
  // Stops the client and the suppressor; later calls do nothing.
  base::Status Stop();

  // The client's name, empty after Stop.
  std::string ClientName() const;

 private:
  mutable std::shared_mutex mu_;
  std::unique_ptr<httpext::Client> client_;
  std::unique_ptr<SuppressorInterface> suppressor_;
};

// The value of the last object whose key is "MVAC"; empty when there is none.
std::string CaptureID(const std::vector<types::NotifyObject>& objects);

// The template data of one notification, read now; `env` is the agent instance's tag and
// `config_id` its configuration id.
records::TriggerCustomTemplateData NewTemplateData(const std::string& env,
                                                   const std::string& config_id,
                                                   const records::ObservationAttributes& attrs,
                                                   const std::vector<types::NotifyObject>& objects);
// The data as the templates see it: a record, so that a field it lacks is an execution error.
base::TemplateValue TemplateDataValue(const records::TriggerCustomTemplateData& data);
// An HTML-escaping template.
base::Result<base::Template> ParseNotifyTemplate(std::string_view name, std::string_view text);

// The instrumented client of a notifier, named "<word>/notify": the pooled transport with the
// default TLS settings, a 5 s time-out, status statistics and tracing. Its health goes to
// `health` and its name is unique among `names` (its agent instance's); null: the process's.
std::unique_ptr<httpext::Client> NewNotifyClient(const std::string& word,
                                                 health::Registry* health = nullptr,
                                                 httpext::ClientNames* names = nullptr);

// The parts of an endpoint that may carry its secret (user part, path, query), for the request's
// masking; notifier endpoints such as Slack's incoming webhooks are bearer addresses.
std::vector<std::string> EndpointSecrets(std::string_view endpoint);
// Whether the endpoint is an http or https address with a host.
bool UsableEndpoint(std::string_view endpoint);

}  // namespace mv::notifier
