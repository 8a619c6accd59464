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
        "endpoint:https://collectors.example.com/receiver/v1/http/ZaVnC4dh****",
        "log_host:https://http-intake.example.com/v1/input?dd-api-key=dd012345****",
        "endpoint:https://hooks.example.com/services/T0001/B0002/AbCdEfGh****",
        "runbook:https://wiki.example.com/page?token=fld01234****",
        "endpoint:https://hook.example.com/in?token=****&team=a"}) {
    EXPECT_THAT(text, HasSubstr(shown)) << text;
  }
}

}  // namespace
}  // namespace mv::agent
