/*
 * Checks at compile time that kSameTypes compares two type lists without regard to order but with
 * regard to how often a type occurs, and at run time that ForEachType visits types in list order
 * until the callback returns false.
 */
#include "base/type_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mv::base {
namespace {

using Kinds = TypeList<int, double, std::string>;

static_assert(kSameTypes<Kinds, TypeList<std::string, int, double>>);
static_assert(!kSameTypes<Kinds, TypeList<int, double>>, "a kind left out");
static_assert(!kSameTypes<Kinds, TypeList<int, double, std::string, char>>, "a kind too many");
static_assert(!kSameTypes<Kinds, TypeList<int, double, double>>, "a kind twice, one left out");
// Same length and same distinct types on both sides; the counts alone differ (two int against
// one).
static_assert(!kSameTypes<TypeList<int, int, double>, TypeList<int, double, double>>);

TEST(TypeListTest, VisitsInOrderAndStopsOnFalse) {
  std::vector<std::string> seen;
  auto name = []<typename T>(std::type_identity<T>) -> std::string {
    if constexpr (std::is_same_v<T, int>) return "int";
    if constexpr (std::is_same_v<T, double>) return "double";
    if constexpr (std::is_same_v<T, std::string>) return "string";
  };
  EXPECT_TRUE(ForEachType<Kinds>([&](auto t) { seen.push_back(name(t)); }));
  EXPECT_EQ(seen, (std::vector<std::string>{"int", "double", "string"}));

  seen.clear();
  EXPECT_FALSE(ForEachType<Kinds>([&](auto t) {
    seen.push_back(name(t));
    // False once "double" makes the size 2, so std::string is not visited.
    return seen.size() < 2;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"int", "double"}));
}

}  // namespace
}  // namespace mv::base
