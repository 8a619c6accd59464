#include "base/uuid.h"

#include <gtest/gtest.h>
#include <regex>

#include <set>
#include <string>

namespace mv::base {
namespace {

TEST(UUIDTest, CanonicalVersionFourFormAndNoRepeats) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 10000; ++i) {
    std::string id = NewUUID();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(std::move(id));
  }
  EXPECT_EQ(seen.size(), 10000u);
}

}  // namespace
}  // namespace mv::base
