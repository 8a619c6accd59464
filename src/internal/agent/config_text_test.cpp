#include "internal/agent/config_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/strict_yaml.h"

namespace mv::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// URLs and addresses carry keys in their paths, queries and user parts: the text form shows
// where they point and never the keys.
TEST(ConfigTextURLTest, URLsAndAddressesAreRedacted) {
  const std::string slack_key = "AbCdEfGhIjKlMnOpQrStUvWx";
  const std::string collector_key = "ZaVnC4dhaV39Tn37mZ9jNqAXbP5kYeR0";
  const std::vector<std::string> secrets = {slack_key,         collector_key,
                                            "es-pass-1",       "dd0123456789abcdef0123456789abcd",
                                            "hook-query-tok1", "fld0123456789abcdef0123456789abcd"};
  const std::string doc = R"(version: v2
agent_settings:
  tag: urls
outputs:
  streams:
    - name: es
      type: elastic
      address:
        - https://elastic:es-pass-1@es1.example.com:9200
        - es2.example.com:9200
    - name: sumo
      type: sumologic
      endpoint: https://collectors.example.com/receiver/v1/http/)" +
                          collector_key + R"(
    - name: dd
      type: datadog
      log_host: https://http-intake.example.com/v1/input?dd-api-key=dd0123456789abcdef0123456789abcd
  triggers:
    - name: alerts
      type: slack
      endpoint: https://hooks.example.com/services/T0001/B0002/)" +
                          slack_key + R"(
      notify_content:
        custom_fields:
          runbook: https://wiki.example.com/page?token=fld0123456789abcdef0123456789abcd
    - name: hook
      type: webhook
      endpoint: https://hook.example.com/in?token=hook-query-tok1&team=a
)";
  config::Config cfg;
  auto st = config::DecodeStrict(doc, cfg);
  ASSERT_TRUE(st.has_value()) << st.error().String();
  const std::string text = MaskedConfigText(cfg);
  for (const auto& s : secrets) EXPECT_THAT(text, Not(HasSubstr(s))) << text;
  // Where they point stays readable.
  for (const char* shown :
       {"address:[https://elastic:xxxxx@es1.example.com:9200 es2.example.com:9200]",
        "endpoint:https://collectors.example.com/receiver/v1/http/ZaVn****",
        "log_host:https://http-intake.example.com/v1/input?dd-api-key=dd01****",
        "endpoint:https://hooks.example.com/services/T0001/B0002/AbCd****", "runbook:*****",
        "endpoint:https://hook.example.com/in?token=****&team=a"}) {
    EXPECT_THAT(text, HasSubstr(shown)) << text;
  }
}

// Notification texts and commands are written by hand and may hold a token as it is: the text
// form masks notification titles, custom fields, payloads and header values whole, scripts
// whole, and the arguments of commands (exec inputs and action triggers), keeping the program.
TEST(ConfigTextTest, NotificationTextsAndCommandArgumentsAreMasked) {
  const std::string doc = R"(version: v2
agent_settings:
  tag: texts
inputs:
  execs:
    - labels: exec
      name: probe
      command: curl -s -H X-Token:cmd-secret-1 https://h/x
      interval: 1m
    - labels: exec
      name: shell
      command: /bin/sh -c
      script: export PW=script-secret-2; run
      interval: 1m
    - labels: exec
      name: plain
      command: uptime
      interval: 1m
outputs:
  triggers:
    - name: hook
      type: webhook
      endpoint: https://hook.example.com/in
      notify_content:
        title: "alert key=title-secret-3"
        custom_fields:
          auth: field-secret-4
      payload:
        text: "{{.MetricName}} payload-secret-5"
        nested:
          key: payload-secret-6
      custom_headers:
        Authorization: Bearer header-secret-7
    - name: run
      type: action
      endpoint: /usr/local/bin/notify --token action-secret-8
)";
  config::Config cfg;
  auto st = config::DecodeStrict(doc, cfg);
  ASSERT_TRUE(st.has_value()) << st.error().String();
  const std::string text = MaskedConfigText(cfg);
  EXPECT_THAT(text, Not(HasSubstr("secret"))) << text;
  for (const char* shown :
       {"command:curl *****", "command:/bin/sh *****", "script:*****", "command:uptime ",
        "title:*****", "custom_fields:map[auth:*****]", "payload:map[nested:***** text:*****]",
        "custom_headers:map[Authorization:*****]", "endpoint:/usr/local/bin/notify *****",
        "endpoint:https://hook.example.com/in "}) {
    EXPECT_THAT(text, HasSubstr(shown)) << text;
  }
}

}  // namespace
}  // namespace mv::agent
