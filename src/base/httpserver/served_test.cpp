#include "base/httpserver/served.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

namespace mv::base {
namespace {

using ::testing::HasSubstr;

std::unique_ptr<httplib::Server> Hello() {
  auto srv = std::make_unique<httplib::Server>();
  srv->Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hello", "text/plain");
  });
  return srv;
}

TEST(ServedHTTPTest, ServesUntilStoppedAndRefusesBadOrTakenPorts) {
  ServedHTTP served;
  auto port = served.Serve(Hello(), "127.0.0.1", 0);
  ASSERT_TRUE(port.has_value()) << port.error().String();
  EXPECT_EQ(served.Port(), *port);
  httplib::Client cli("127.0.0.1", *port);
  auto res = cli.Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "hello");

  ServedHTTP second;
  auto taken = second.Serve(Hello(), "127.0.0.1", *port);
  ASSERT_FALSE(taken.has_value());
  EXPECT_THAT(taken.error().String(), HasSubstr("bind"));
  EXPECT_FALSE(second.Serving());

  auto bad = second.Serve(Hello(), "127.0.0.1", 70000);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().String(), "listen tcp: address 70000: invalid port");

  served.Stop();
  EXPECT_FALSE(served.Serving());
  EXPECT_EQ(served.Port(), 0);
  served.Stop();  // a second stop does nothing
}

}  // namespace
}  // namespace mv::base
