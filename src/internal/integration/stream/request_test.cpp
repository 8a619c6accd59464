#include "internal/integration/stream/request.h"

#include <gtest/gtest.h>

namespace mv::stream {
namespace {

TEST(BodyBatcherTest, KeepsPiecesWholeAndInOrder) {
  struct Case {
    const char* name;
    size_t max;
    std::vector<std::string> pieces;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"none", 10, {}, {}},
      {"all fit", 10, {"ab", "cd", "ef"}, {"abcdef"}},
      {"exactly full", 4, {"ab", "cd", "ef"}, {"abcd", "ef"}},
      {"one too many", 5, {"abc", "def", "g"}, {"abc", "defg"}},
      {"oversized piece alone", 3, {"a", "bcdef", "g"}, {"a", "bcdef", "g"}},
  };
  for (const Case& c : cases) {
    BodyBatcher b(c.max);
    for (const auto& p : c.pieces) b.Add(p);
    EXPECT_EQ(b.Take(), c.want) << c.name;
    EXPECT_TRUE(b.Take().empty()) << c.name;
  }
}

TEST(RequestTest, HeaderValuesCannotAddHeaders) {
  auto req = PostRequest(nullptr, "http://h/p", "body",
                         {{"X-Sumo-Name", "a\r\nInjected: 1"}, {"Authorization", "Splunk t\n"}});
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.body, "body");
  ASSERT_EQ(req.headers.size(), 2u);
  EXPECT_EQ(req.headers[0].second, "aInjected: 1");
  EXPECT_EQ(req.headers[1].second, "Splunk t");
}

TEST(RequestTest, DataAsNamesWhatItFound) {
  std::any none;
  auto a = DataAs<std::vector<int>>(none, "nil data", "wants []int, found %T");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "nil data");

  std::any other = std::string("x");
  auto b = DataAs<std::vector<int>>(other, "nil data", "wants []int, found %T");
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().message().starts_with("wants []int, found std::"))
      << b.error().message() << b.error().message();

  std::any right = std::vector<int>{1, 2};
  auto c = DataAs<std::vector<int>>(right, "nil data", "%T");
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->size(), 2u);
}

}  // namespace
}  // namespace mv::stream
