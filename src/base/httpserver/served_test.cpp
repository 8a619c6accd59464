#include "base/httpserver/served.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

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

// Without a setting the server listens on loopback only; the setting moves it elsewhere.
TEST(ServedHTTPTest, ListensOnLoopbackUnlessTheSettingSaysOtherwise) {
  unsetenv(kListenAddressEnv);
  EXPECT_EQ(DefaultListenHost(), "127.0.0.1");
  setenv(kListenAddressEnv, "127.0.0.2", 1);
  EXPECT_EQ(DefaultListenHost(), "127.0.0.2");
  ServedHTTP served;
  auto port = served.Serve(Hello(), "", 0);
  unsetenv(kListenAddressEnv);
  ASSERT_TRUE(port.has_value()) << port.error().String();
  httplib::Client on_setting("127.0.0.2", *port);
  auto res = on_setting.Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "hello");
  httplib::Client elsewhere("127.0.0.1", *port);
  EXPECT_FALSE(elsewhere.Get("/"));
}

TEST(ServedHTTPTest, RequestBodiesAreBounded) {
  auto srv = std::make_unique<httplib::Server>();
  srv->Post("/", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::to_string(req.body.size()), "text/plain");
  });
  ServedHTTP served;
  auto port = served.Serve(std::move(srv), "127.0.0.1", 0);
  ASSERT_TRUE(port.has_value()) << port.error().String();
  httplib::Client cli("127.0.0.1", *port);
  auto small = cli.Post("/", std::string(kMaxRequestBody, 'a'), "text/plain");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200);
  EXPECT_EQ(small->body, std::to_string(kMaxRequestBody));
  auto big = cli.Post("/", std::string(16 * kMaxRequestBody, 'a'), "text/plain");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
}

}  // namespace
}  // namespace mv::base
