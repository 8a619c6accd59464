// Notifier: posts an alert to any HTTP endpoint as a JSON object whose members the trigger's
// payload defines. Text members are templates filled from the alert; other members go as
// configured; members are written in ascending order of their names ("{}" without payload).
// Custom header values are templates too; a rendered value holding a line break is refused, so
// outside data (paths, pod names) can never add headers or split the request.
//
// The configuration builds one per trigger output of type "webhook"; workflows call it through
// their notifier fan-outs. Thread-safety: `Notify` may run on several tasks at once; nothing
// changes after construction.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/tmpl/template.h"
#include "internal/integration/notifier/web_notifier.h"
#include "internal/types/interfaces.h"
#include "records/rule.h"

namespace mv::webhook {

struct NotifierOptions {
  base::TimerService* timers = nullptr;
};

class Notifier final : public types::StoppableNotifier {
 public:
  ~Notifier() override;

  types::NotifyResult Notify(const records::ObservationAttributes& attrs,
                             const std::vector<types::NotifyObject>& objects,
                             const std::string& title) override;
  std::string Name() const override { return "WebhookNotifier"; }
  base::Status Stop() override { return web_.Stop(); }

  // The request of one notification, not sent; fails with the render texts.
  base::Result<cleanhttp::Request> BuildRequest(
      const records::ObservationAttributes& attrs,
      const std::vector<types::NotifyObject>& objects) const;

 private:
  friend base::Result<std::shared_ptr<Notifier>> NewNotifier(const std::string&,
                                                             const records::TriggerNotificationDef&,
                                                             NotifierOptions);
  Notifier(std::unique_ptr<httpext::Client> client,
           std::unique_ptr<notifier::SuppressorInterface> suppressor)
      : web_(std::move(client), std::move(suppressor)) {}

  struct Tmpl {
    std::string text;
    base::Template tmpl;
  };

  std::string env_;
  std::map<std::string, nlohmann::json> non_string_fields_;
  std::map<std::string, Tmpl> payload_tmpls_;
  std::map<std::string, Tmpl> header_tmpls_;
  records::TriggerNotificationDef cfg_;
  std::vector<std::string> secrets_;
  notifier::WebNotifier web_;
};

// `env` is the agent's tag. Of `cfg` the endpoint, suppression window and mode, payload, user
// name, password and custom headers are used. Payload values may hold texts (std::string or
// const char*), booleans, integers, reals, nlohmann::json values, nullptr or nothing; another
// kind fails construction, as does a template that does not parse.
base::Result<std::shared_ptr<Notifier>> NewNotifier(const std::string& env,
                                                    const records::TriggerNotificationDef& cfg,
                                                    NotifierOptions options = {});

// "content-type" -> "Content-Type".
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace mv::webhook
