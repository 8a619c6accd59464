#include "internal/agent/notifier_map.h"

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <any>
#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/sprintf.h"
#include "internal/integration/notifier/action_notifier.h"
#include "internal/integration/slack/notifier.h"
#include "internal/integration/webhook/notifier.h"

namespace mv::agent {
namespace {

using base::Sprintf;

bool Among(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (s == w) return true;
  }
  return false;
}

// A plain scalar read the way YAML reads it: null, a boolean, an integer, a real or a text.
// Quoted scalars are always texts, so a payload value written "3" stays the text "3".
std::any ScalarValue(const YAML::Node& n) {
  const std::string& s = n.Scalar();
  const std::string& tag = n.Tag();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return s;
  if (Among(s, {"", "~", "null", "Null", "NULL"})) return nullptr;
  if (Among(s, {"true", "True", "TRUE"})) return true;
  if (Among(s, {"false", "False", "FALSE"})) return false;
  int64_t i = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), i);
  if (ec == std::errc() && ptr == s.data() + s.size()) return i;
  char* end = nullptr;
  const double d = std::strtod(s.c_str(), &end);
  if (!s.empty() && end == s.c_str() + s.size() && s.find_first_of("0123456789") != s.npos) {
    return d;
  }
  return s;
}

nlohmann::json ToJSON(const YAML::Node& n) {
  if (n.IsMap()) {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& kv : n) j[kv.first.Scalar()] = ToJSON(kv.second);
    return j;
  }
  if (n.IsSequence()) {
    nlohmann::json j = nlohmann::json::array();
    for (const auto& e : n) j.push_back(ToJSON(e));
    return j;
  }
  if (!n.IsDefined() || n.IsNull()) return nullptr;
  std::any v = ScalarValue(n);
  if (v.type() == typeid(bool)) return std::any_cast<bool>(v);
  if (v.type() == typeid(int64_t)) return std::any_cast<int64_t>(v);
  if (v.type() == typeid(double)) return std::any_cast<double>(v);
  if (v.type() == typeid(std::nullptr_t)) return nullptr;
  return std::any_cast<std::string>(v);
}

// Webhook bodies take texts (templates), plain values and JSON values for nested parts.
std::any PayloadValue(const config::RawNode& raw) {
  const YAML::Node& n = raw.node();
  if (!n.IsDefined() || n.IsNull()) return nullptr;
  if (n.IsScalar()) return ScalarValue(n);
  return ToJSON(n);
}

NotifierResult NewSlackNotifier(const runtime::EnvironmentPtr& env,
                                const config::Trigger& trigger) {
  auto n = slack::NewNotifier(runtime::OrEmpty(env)->settings.Tag,
                              fromTriggerToTriggerNotificationDef(trigger), {.instance = env});
  if (!n) return base::Fail(n.error());
  return std::shared_ptr<types::StoppableNotifier>(std::move(*n));
}

NotifierResult NewWebhookNotifier(const runtime::EnvironmentPtr& env,
                                  const config::Trigger& trigger) {
  auto n = webhook::NewNotifier(runtime::OrEmpty(env)->settings.Tag,
                                fromTriggerToTriggerNotificationDef(trigger), {.instance = env});
  if (!n) return base::Fail(n.error());
  return std::shared_ptr<types::StoppableNotifier>(std::move(*n));
}

NotifierResult NewActionNotifier(const runtime::EnvironmentPtr&, const config::Trigger& trigger) {
  return std::shared_ptr<types::StoppableNotifier>(
      notifier::NewActionNotifierFromEndpoint(trigger.Endpoint));
}

// The row of each trigger type: a type of `config::TriggerKinds` without one fails to compile.
NotifierFactory RowOf(std::type_identity<config::SlackTrigger>) { return NewSlackNotifier; }
NotifierFactory RowOf(std::type_identity<config::WebhookTrigger>) { return NewWebhookNotifier; }
NotifierFactory RowOf(std::type_identity<config::ActionTrigger>) { return NewActionNotifier; }

}  // namespace

records::TriggerNotificationDef fromTriggerToTriggerNotificationDef(const config::Trigger& t) {
  records::TriggerNotificationDef def;
  def.Endpoint = t.Endpoint;
  def.SuppressionWindow =
      t.SuppressionWindow.count() == 0
          ? std::chrono::duration_cast<records::Duration>(kDefaultSuppressionWindow)
          : t.SuppressionWindow;
  def.SuppressionMode = t.GetSuppressionMode();
  def.ContextLogSize = static_cast<int>(t.ContextLogSize);
  def.Title = t.NotifyContent.Title;
  def.CustomFields = t.NotifyContent.CustomFields;
  for (const auto& [k, v] : t.Payload) def.Payload[k] = PayloadValue(v);
  def.Username = t.Username;
  def.Password = t.Password;
  def.CustomHeaders = t.CustomHeaders;
  return def;
}

const NotifierTable& DefaultNotifierTable() {
  static const NotifierTable table = [] {
    NotifierTable t;
    base::ForEachType<config::TriggerKinds>([&]<typename K>(std::type_identity<K> kind) {
      t.emplace(std::string(K::kName), RowOf(kind));
    });
    return t;
  }();
  return table;
}

NotifierResult createNotifier(const runtime::EnvironmentPtr& env, const config::Trigger& trigger) {
  const NotifierTable& table = DefaultNotifierTable();
  const auto row = table.find(trigger.LowerType());
  if (row == table.end()) {
    return base::Fail(Sprintf("notifier type: %s is not supported", trigger.Type));
  }
  return row->second(env, trigger);
}

std::pair<NotifierMap, base::Status> GetNotifierMap(const runtime::EnvironmentPtr& env,
                                                    const config::Output& outputs) {
  NotifierMap notifiers;
  base::MultiError errs;
  for (const auto& trigger : outputs.Triggers) {
    auto n = createNotifier(env, trigger);
    if (!n) {
      errs.Append(
          base::Error(Sprintf("failed to create notifier: %s. err: %v", trigger.Type, n.error())));
      continue;
    }
    notifiers[trigger.Name] = std::move(*n);
  }
  return {std::move(notifiers), errs.ErrorOrNil()};
}

base::Result<ThresholdMap> GetThresholdMap(
    const std::vector<config::AdvancedThreshold>& thresholds) {
  ThresholdMap defs;
  for (const auto& t : thresholds) {
    records::ThresholdDef def;
    def.Name = t.Name;
    def.MetricName = t.MetricName;
    if (!t.MetricNamePattern.empty()) {
      auto re = std::make_shared<const re2::RE2>(t.MetricNamePattern, re2::RE2::Quiet);
      if (!re->ok()) {
        return base::Fail(Sprintf("threshold %s has invalid metric_name_pattern %q. err: %v",
                                  t.Name, t.MetricNamePattern, re->error()));
      }
      def.MetricNameRegex = std::move(re);
    }
    def.Operator = t.Operator;
    def.Value = t.Value;
    def.ConsecutiveLimit = static_cast<int>(t.ConsecutiveLimit);
    defs[t.Name] = std::move(def);
  }
  return defs;
}

}  // namespace mv::agent
