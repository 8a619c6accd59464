/*
 * Checks the precedence of the host name sources through a table of cases with a stubbed machine
 * reader, and that the process-wide name stays one object.
 */
#include "pkg/host/host.h"

#include <gtest/gtest.h>

namespace mv::host {
namespace {

TEST(ResolveHostNameTest, Cases) {
  struct Case {
    const char* what;
    std::optional<std::string> override_value;
    std::optional<std::string> machine;
    std::string want;
  };
  const Case cases[] = {
      {"override wins", "edge-7", "box", "edge-7"},
      {"empty override does not override", "", "box", "box"},
      {"unset override", std::nullopt, "box", "box"},
      {"unreadable machine name", std::nullopt, std::nullopt, "unknown"},
      {"empty machine name", "", "", "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveHostName(c.override_value, [&] { return c.machine; }), c.want) << c.what;
  }
}

TEST(HostNameTest, StableAndNotEmpty) {
  const std::string& first = HostName();
  EXPECT_FALSE(first.empty());
  // Equal addresses, not just equal text, show that both calls return the same static object.
  EXPECT_EQ(&first, &HostName());
}

}  // namespace
}  // namespace mv::host
