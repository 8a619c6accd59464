/*
 * Drives the stub over real HTTP with one client and checks its default answers, its records and
 * its scripted replies. The table runs first, because the later checks count the requests it sent.
 * After that a scripted route is called twice, and the log of requests is emptied last.
 */
#include "backend_stub/backend_stub.h"

#include <gtest/gtest.h>
#include <httplib.h>

namespace mv::backend_stub {
namespace {

TEST(BackendStubTest, DefaultAnswersScriptsAndRecords) {
  BackendStub stub;
  httplib::Client cli(stub.URL());
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/v1/orgs/-/confs/key", 200,
       R"({"id":"conf","orgID":"org","content":"","updated":""})"},
      {"GET", "/v1/orgs/-/discovery/s3", 200, "[]"},
      {"POST", "/v1/orgs/-/agents/logs", 200, "{}"},
      {"GET", "/v1/orgs/-/alerts?tag=a b", 200, "[]"},
      {"GET", "/v1/orgs/-/knowledge/templates?type=SentimentWords", 200, "[]"},
      {"GET", "/v1/orgs/-/settings/data-preferences", 200,
       R"({"orgID":"org","type":"data-preferences","payload":"{}"})"},
      {"GET", "/v1/orgs/-/unknown", 404, "{\"error\":\"not found\"}"},
  };
  for (const auto& c : cases) {
    auto res =
        c.method == "GET" ? cli.Get(c.target) : cli.Post(c.target, "{\"x\":1}", "application/json");
    ASSERT_TRUE(res) << c.target;
    EXPECT_EQ(res->status, c.status) << c.target;
    EXPECT_EQ(res->body, c.body) << c.target;
  }
  auto logs = stub.RequestsTo("/v1/orgs/-/agents/logs");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].body, "{\"x\":1}");
  EXPECT_EQ(logs[0].headers["content-type"], "application/json");
  auto alerts = stub.RequestsTo("/v1/orgs/-/alerts");
  ASSERT_EQ(alerts.size(), 1u);
  // The client percent-encodes the space, so the raw query keeps "%20" while the parsed parameter
  // has the space back.
  EXPECT_EQ(alerts[0].query, "tag=a%20b");
  EXPECT_EQ(alerts[0].params["tag"], "a b");

  stub.SetReply("GET", "/v1/orgs/-/discovery/s3", {200, "[{\"type\":\"s3\"}]", {}});
  // The queued 503 is set after the standing reply yet is given first and once; the second call
  // then gets the standing body.
  stub.QueueReply("GET", "/v1/orgs/-/discovery/s3", {503, "busy", {}});
  EXPECT_EQ(cli.Get("/v1/orgs/-/discovery/s3")->status, 503);
  EXPECT_EQ(cli.Get("/v1/orgs/-/discovery/s3")->body, "[{\"type\":\"s3\"}]");
  stub.ClearRequests();
  EXPECT_TRUE(stub.Requests().empty());
}

}  // namespace
}  // namespace mv::backend_stub
