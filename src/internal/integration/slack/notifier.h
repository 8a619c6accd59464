// Notifier: posts an alert to a Slack incoming webhook as a message of two text blocks, the
// title in bold and the alert's lines (environment, host, metric, source, notify objects and the
// trigger's custom fields).
//
// The configuration builds one per trigger output of type "slack"; every workflow that names it
// calls it through its notifier fan-out. The webhook address is a bearer secret: it is masked in
// every error text and trace line the notifier's client writes, and no log line of the notifier
// shows it.
//
// Thread-safety: `Notify` may run on several tasks at once; nothing changes after construction.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/tmpl/template.h"
#include "internal/integration/notifier/web_notifier.h"
#include "internal/types/interfaces.h"
#include "records/rule.h"

namespace mv::slack {

struct NotifierOptions {
  // Where the suppressor's clean-up runs. Default: the shared service.
  base::TimerService* timers = nullptr;
};

class Notifier final : public types::StoppableNotifier {
 public:
  ~Notifier() override;

  types::NotifyResult Notify(const records::ObservationAttributes& attrs,
                             const std::vector<types::NotifyObject>& objects,
                             const std::string& title) override;
  std::string Name() const override { return "SlackNotifier"; }
  base::Status Stop() override { return web_.Stop(); }

  // The two texts of a notification: the title and the message.
  std::pair<std::string, std::string> Render(const records::ObservationAttributes& attrs,
                                             const std::vector<types::NotifyObject>& objects,
                                             const std::string& title) const;
  const notifier::WebNotifier& Web() const { return web_; }

 private:
  friend base::Result<std::shared_ptr<Notifier>> NewNotifier(const std::string&,
                                                             const records::TriggerNotificationDef&,
                                                             NotifierOptions);
  Notifier(std::unique_ptr<httpext::Client> client,
           std::unique_ptr<notifier::SuppressorInterface> suppressor)
      : web_(std::move(client), std::move(suppressor)) {}

  std::string env_;
  std::optional<base::Template> title_tmpl_;
  std::map<std::string, base::Template> field_tmpls_;
  std::vector<types::NotifyObject> static_fields_;
  records::TriggerNotificationDef cfg_;
  std::vector<std::string> secrets_;
  notifier::WebNotifier web_;
};

// `env` is the agent's tag. Of `cfg` the endpoint, suppression window and mode, title and custom
// fields are used. A title or field that does not parse fails construction.
base::Result<std::shared_ptr<Notifier>> NewNotifier(const std::string& env,
                                                    const records::TriggerNotificationDef& cfg,
                                                    NotifierOptions options = {});

// The request body: two "section" blocks of "mrkdwn" text, "*<title>*" and the message.
std::string EncodeBody(const std::string& title, const std::string& message);

}  // namespace mv::slack
