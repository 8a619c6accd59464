/*
 * Checks label translation, condition order and expression matching on a parsed ECS rule, then the
 * message for a source type outside the table.
 */
#include "config/discovery_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mv::config {
namespace {

TEST(DiscoveryRuleTest, ConditionsReadTheTranslatedLabelKeysInOrder) {
  // The capitals show that labels match in any case, and the empty expression is accepted.
  auto rule = ParseDiscoveryRule("Task-Family=^web$,container-name=", "ECS");
  ASSERT_TRUE(rule.has_value()) << rule.error().message();
  ASSERT_EQ(rule->size(), 2u);
  EXPECT_EQ((*rule)[0].label_key, "com.amazonaws.ecs.task-definition-family");
  EXPECT_TRUE(RE2::PartialMatch("web", *(*rule)[0].expression));
  // The search is partial, so only the "$" in the rule keeps "webs" out.
  EXPECT_FALSE(RE2::PartialMatch("webs", *(*rule)[0].expression));
  EXPECT_EQ((*rule)[1].label_key, "com.amazonaws.ecs.container-name");
  EXPECT_TRUE(RE2::PartialMatch("anything", *(*rule)[1].expression));

  // A source type without a label table accepts no rule at all.
  EXPECT_EQ(ParseDiscoveryRule("name=x", "File").error().message(),
            "name is not supported for source File");
}

}  // namespace
}  // namespace mv::config
