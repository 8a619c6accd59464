/*
 * Draws ten thousand identifiers and checks the form of each one and that the set of them holds no
 * duplicates.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace mv::base {
namespace {

bool CanonicalV4(const std::string& id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Position 14 is the high digit of byte 6 (version) and position 19 that of byte 8 (variant).
  return id[14] == '4' && std::string("89ab").find(id[19]) != std::string::npos;
}

TEST(UUIDTest, CanonicalVersionFourFormAndNoRepeats) {
  std::set<std::string> seen;
  for (int i = 0; i < 10000; ++i) {
    std::string id = NewUUID();
    ASSERT_TRUE(CanonicalV4(id)) << id;
    seen.insert(std::move(id));
  }
  EXPECT_EQ(seen.size(), 10000u);
}

}  // namespace
}  // namespace mv::base
