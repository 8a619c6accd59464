/*
 * Runs `DestinationConf::Resolve` over a table of configurations and labels, always for the source
 * "web", and checks the short text form of a configuration. The table covers the precedence
 * between prefix, name, override labels and ECS labels.
 */
#include "internal/integration/cloudwatch/destination.h"

#include <gtest/gtest.h>

namespace mv::cloudwatch {
namespace {

TEST(ResolveTest, Destinations) {
  const std::string kLongARN = "arn:aws:ecs:eu-west-1:123456789012:task/prod-cluster/0f9a8b7c";
  const std::string kShortARN = "arn:aws:ecs:eu-west-1:123456789012:task/0f9a8b7c";
  const records::TagMap ecs = {{kLabelTaskFamily, "web"}, {kLabelContainerName, "nginx"}};
  // Takes the map by value, so each case gets its own copy of `ecs` with one more label.
  auto with = [](records::TagMap m, const std::string& k, const std::string& v) {
    m[k] = v;
    return m;
  };
  struct Case {
    const char* name;
    DestinationConf conf;
    records::TagMap labels;
    std::string group, stream;
  };
  // Each configuration lists group, stream name, prefix, `AllowLabelOverride` and `AutoConfigure`
  // in that order. The auto-configure cases expect the configured names to have no effect: with
  // "g", "s" and "p" set and no ECS labels, the result consists of the unknown-… fallbacks.
  const Case cases[] = {
      {"prefix and source", {"g", "", "app", false, false}, {}, "g", "app-web"},
      {"prefix wins over a configured name", {"g", "s", "app", false, false}, {}, "g", "app-web"},
      {"stream name", {"g", "s", "", false, false}, {}, "g", "s"},
      {"neither prefix nor name", {"g", "", "", false, false}, {}, "g", ""},
      {"labels ignored without override",
       {"g", "s", "", false, false},
       {{kLabelGroupName, "lg"}, {kLabelStreamName, "ln"}},
       "g",
       "s"},
      {"both override labels: the prefix wins",
       {"g", "s", "p", true, false},
       {{kLabelGroupName, "lg"}, {kLabelStreamPrefix, "lp"}, {kLabelStreamName, "ln"}},
       "lg",
       "lp-web"},
      {"stream name label clears the prefix",
       {"g", "", "p", true, false},
       {{kLabelStreamName, "ln"}},
       "g",
       "ln"},
      {"an empty label counts", {"g", "s", "", true, false}, {{kLabelGroupName, ""}}, "", "s"},
      {"auto-configure without labels",
       {"g", "s", "p", true, true},
       {{kLabelGroupName, "lg"}},
       "/ecs/unknown-task-family-name",
       "ecs/unknown-container-name/unknown-task-id"},
      {"auto-configure, long task ARN names the cluster",
       {"", "", "", false, true},
       with(ecs, kLabelTaskARN, kLongARN),
       "/ecs/web",
       "ecs/nginx/prod-cluster"},
      {"auto-configure, short task ARN",
       {"", "", "", false, true},
       with(ecs, kLabelTaskARN, kShortARN),
       "/ecs/web",
       "ecs/nginx/0f9a8b7c"},
      {"auto-configure, ARN without a slash",
       {"", "", "", false, true},
       with(ecs, kLabelTaskARN, "plain"),
       "/ecs/web",
       "ecs/nginx/unknown-task-id"},
  };
  for (const Case& c : cases) {
    // Adds the case's name to a failure message, since the cases share the same two checks.
    SCOPED_TRACE(c.name);
    auto [group, stream] = c.conf.Resolve("web", c.labels);
    EXPECT_EQ(group, c.group);
    EXPECT_EQ(stream, c.stream);
  }
}

TEST(ResolveTest, CreationLineForm) {
  // The empty prefix leaves two spaces after "s". The extra parentheses keep the macro from
  // splitting its argument at the commas inside the braces.
  EXPECT_EQ((DestinationConf{"g", "s", "", true, false}.String()), "{g s  true false}");
}

}  // namespace
}  // namespace mv::cloudwatch
