/*
 * Checks rule matching through the public calls only: each case builds a filter from rule texts
 * and then compares a verdict or an error message.
 */
#include "internal/discover/filter/filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/source.h"

namespace mv::discover::filter {
namespace {

// One row of the matching table: the rules and source type to build from, the labels to ask about
// and the expected verdict.
struct Case {
  const char* name;
  std::string type;
  std::vector<std::string> include, exclude;
  Labels labels;
  bool want;
};

TEST(FilterTest, ShouldInclude) {
  // "/web-1" contains "web", so "name=web" finds it, while "^/web$" does not because of the
  // trailing "-1".
  const Labels web1{{"name", "/web-1"}, {"image", "nginx:1"}};
  const Labels web{{"name", "/web"}, {"image", "redis"}};
  // These keys are the full ECS label names; the rules below write "container-name" and
  // "task-family", which parsing translates to them.
  const Labels ecs{{"com.amazonaws.ecs.container-name", "api"},
                   {"com.amazonaws.ecs.task-definition-family", "shop"}};
  const std::vector<Case> cases = {
      {"unanchored search", "Docker", {"name=web"}, {}, web1, true},
      {"anchored excludes a longer name", "Docker", {"name=^/web$"}, {}, web1, false},
      {"anchored matches the exact name", "Docker", {"name=^/web$"}, {}, web, true},
      {"empty include list includes nothing", "Docker", {}, {"name=zzz"}, web1, false},
      {"empty include and exclude lists", "Docker", {}, {}, web1, false},
      {"exclude wins over include", "Docker", {"name=web"}, {"image=nginx"}, web1, false},
      {"and-rule needs every condition", "Docker", {"name=web,image=nginx"}, {}, web1, true},
      {"and-rule fails on one condition", "Docker", {"name=web,image=nginx"}, {}, web, false},
      {"any include rule suffices", "Docker", {"name=zzz", "image=redis"}, {}, web, true},
      {"label is lower-cased", "Docker", {"Name=web"}, {}, web1, true},
      {"empty expression matches all", "Docker", {"name="}, {}, web, true},
      {"missing label fails the rule", "Docker", {"image=nginx"}, {}, {{"name", "/x"}}, false},
      {"ECS rule", "ECS", {"container-name=api,task-family=^shop$"}, {}, ecs, true},
      {"ECS rule on a container without ECS labels", "ECS", {"container-name="}, {}, web1, false},
      {"K8s rule",
       "K8s",
       {"namespace=^kube-"},
       {},
       {{"pod_name", "dns"}, {"namespace_name", "kube-system"}},
       true},
  };
  for (const Case& c : cases) {
    auto f = NewFilter(c.include, c.exclude, c.type);
    // ASSERT leaves the test on failure, so the filter is not dereferenced when it holds an error.
    ASSERT_TRUE(f.has_value()) << c.name << ": " << f.error().message();
    EXPECT_EQ(f->ShouldInclude(c.labels), c.want) << c.name;
  }
}

// Malformed rules must fail while the filter is built, with these exact messages, whether they
// stand in the include or the exclude list.
TEST(FilterTest, InvalidRules) {
  struct Bad {
    std::string type;
    std::vector<std::string> include, exclude;
    std::string want;
  };
  // Blanks around "=" are not trimmed: "name = web" has the key "name ", hence the two spaces in
  // its message. A trailing comma leaves an empty last condition, which has no label.
  const std::vector<Bad> cases = {
      {"Docker", {"name = web"}, {}, "name  is not supported for source Docker"},
      {"Docker", {"name=a=b"}, {}, "no label provided"},
      {"Docker", {"name=web,"}, {}, "no label provided"},
      {"Docker", {"name"}, {}, "no label provided"},
      {"Docker", {"pod=x"}, {}, "pod is not supported for source Docker"},
      {"Docker", {}, {"pod=x"}, "pod is not supported for source Docker"},
      {"File", {"name=x"}, {}, "name is not supported for source File"},
  };
  for (const Bad& c : cases) {
    auto f = NewFilter(c.include, c.exclude, c.type);
    ASSERT_FALSE(f.has_value()) << c.want;
    EXPECT_EQ(f.error().message(), c.want);
  }
  // The expression is compiled before the label is looked up.
  auto f = NewFilter(std::vector<std::string>{"pod=("}, {}, "Docker");
  ASSERT_FALSE(f.has_value());
  // The text comes from the expression compiler, so only a fragment of it is compared.
  EXPECT_NE(f.error().message().find("missing )"), std::string::npos) << f.error().message();
}

// Covers the template overload that takes the records type. The rules say "pod" and "namespace",
// while the labels asked about use the translated keys "pod_name" and "namespace_name".
TEST(FilterTest, FromSourceRecords) {
  records::Pods pods;
  pods.Include = {"pod=^api-"};
  pods.Exclude = {"namespace=test"};
  auto f = NewFilter(pods, records::kSourceK8s);
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->ShouldInclude({{"pod_name", "api-1"}, {"namespace_name", "prod"}}));
  // The include rule still matches "api-1"; the namespace alone turns the verdict.
  EXPECT_FALSE(f->ShouldInclude({{"pod_name", "api-1"}, {"namespace_name", "test"}}));
}

}  // namespace
}  // namespace mv::discover::filter
