/*
 * Exercises the in-memory search server over real HTTP, so request parsing, routing and JSON
 * answers are checked together. Each test starts its own `SearchStub` and points httplib clients
 * at its URL, so no documents, users or keys carry over between tests. Within a test the order of
 * calls matters, since later expectations rest on the documents, index or key that earlier
 * requests created.
 */
#include "search_stub/search_stub.h"

#include <gtest/gtest.h>
#include <httplib.h>

namespace mv::search_stub {
namespace {

using json = nlohmann::json;

// No user is added here, so requests without credentials pass.
TEST(SearchStubTest, BulkThenSearchWithFiltersSortAndAggregations) {
  SearchStub stub;
  httplib::Client cli(stub.URL());
  std::string bulk;
  for (int i = 0; i < 4; ++i) {
    // The four documents are (1000, a, 0), (31000, b, 1), (61000, a, 2) and (91000, b, 3); every
    // number expected below follows from them.
    bulk +=
        "{\"create\":{}}\n" +
        json{{"timestamp", 1000 + i * 30000}, {"name", i % 2 ? "b" : "a"}, {"value", i}}.dump() +
        "\n";
  }
  auto res = cli.Post("/ix/_bulk", bulk, "application/x-ndjson");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  json answer = json::parse(res->body);
  EXPECT_FALSE(answer["errors"]);
  ASSERT_EQ(answer["items"].size(), 4u);
  EXPECT_EQ(answer["items"][0]["create"]["status"], 201);
  EXPECT_EQ(cli.Post("/ix/_bulk", "{\"create\":{}}\n{}", "application/x-ndjson")->status, 400)
      << "a bulk body must end with a newline";

  // The filter keeps timestamps 1000 and 61000, and the descending sort puts 61000 first.
  json q = {{"size", 10},
            {"query", {{"bool", {{"filter", {{{"term", {{"name", "a"}}}}}}}}}},
            {"sort", {{"timestamp", {{"order", "desc"}}}}}};
  answer = json::parse(cli.Post("/ix/_search", q.dump(), "application/json")->body);
  ASSERT_EQ(answer["hits"]["hits"].size(), 2u);
  EXPECT_EQ(answer["hits"]["hits"][0]["_source"]["timestamp"], 61000);

  json terms = {{"size", 0},
                {"aggs",
                 {{"result",
                   {{"terms", {{"field", "name"}}},
                    {"aggs", {{"max_value", {{"max", {{"field", "value"}}}}}}}}}}}};
  answer = json::parse(cli.Post("/ix/_search", terms.dump(), "application/json")->body);
  ASSERT_EQ(answer["aggregations"]["result"]["buckets"].size(), 2u);
  // The second bucket is "b", with values 1 and 3, so the maximum is 3.
  EXPECT_EQ(answer["aggregations"]["result"]["buckets"][1]["max_value"]["value"], 3);

  // One-minute windows, two buckets a page.
  json comp = {
      {"size", 0},
      {"aggs",
       {{"composite_result",
         {{"composite",
           {{"size", 2},
            {"sources",
             {{{"date", {{"date_histogram", {{"field", "timestamp"}, {"fixed_interval", "1m"}}}}}},
              {{"name", {{"terms", {{"field", "name"}}}}}}}}}},
          {"aggs", {{"sum_value", {{"sum", {{"field", "value"}}}}}}}}}}}};
  answer = json::parse(cli.Post("/ix/_search", comp.dump(), "application/json")->body);
  // `c` refers into `answer`, so its after key must be copied into `comp` before `answer` is
  // assigned again.
  auto& c = answer["aggregations"]["composite_result"];
  ASSERT_EQ(c["buckets"].size(), 2u);
  // Timestamps round down to the minute: 1000 and 31000 fall in window 0, 61000 and 91000 in
  // 60000. With two names that makes four buckets of one document each, ordered by date and then
  // name.
  EXPECT_EQ(c["buckets"][0]["key"], (json{{"date", 0}, {"name", "a"}}));
  EXPECT_EQ(c["buckets"][0]["sum_value"]["value"], 0);
  EXPECT_EQ(c["after_key"], (json{{"date", 0}, {"name", "b"}}));
  comp["aggs"]["composite_result"]["composite"]["after"] = c["after_key"];
  answer = json::parse(cli.Post("/ix/_search", comp.dump(), "application/json")->body);
  ASSERT_EQ(answer["aggregations"]["composite_result"]["buckets"].size(), 2u);
  EXPECT_EQ(answer["aggregations"]["composite_result"]["buckets"][1]["key"],
            (json{{"date", 60000}, {"name", "b"}}));
  // The second page ended on the last bucket, so resuming after it must give an empty page without
  // an after key, which is how a paging client knows to stop.
  comp["aggs"]["composite_result"]["composite"]["after"] =
      answer["aggregations"]["composite_result"]["after_key"];
  answer = json::parse(cli.Post("/ix/_search", comp.dump(), "application/json")->body);
  EXPECT_TRUE(answer["aggregations"]["composite_result"]["buckets"].empty());
  EXPECT_FALSE(answer["aggregations"]["composite_result"].contains("after_key"));

  EXPECT_EQ(cli.Post("/missing/_search", "{}", "application/json")->status, 404);
}

TEST(SearchStubTest, CredentialsAreCheckedOnEveryRequest) {
  SearchStub stub;
  stub.AddUser("admin", "pw");
  httplib::Client cli(stub.URL());
  EXPECT_EQ(cli.Put("/ix", "", "application/json")->status, 401);
  cli.set_basic_auth("admin", "wrong");
  EXPECT_EQ(cli.Put("/ix", "", "application/json")->status, 401);
  cli.set_basic_auth("admin", "pw");
  // Success here also shows that the two refused requests did not create the index; the repeat
  // below gets 400 because it now exists.
  EXPECT_EQ(cli.Put("/ix", "", "application/json")->status, 200);
  EXPECT_EQ(cli.Put("/ix", "", "application/json")->status, 400);

  json req = {
      {"name", "org"},
      {"role_descriptors",
       {{"org-role", {{"index", {{{"names", {"ix*"}}, {"privileges", {"create_doc"}}}}}}}}}};
  auto res = cli.Post("/_security/api_key", req.dump(), "application/json");
  ASSERT_EQ(res->status, 200);
  const std::string encoded = json::parse(res->body)["encoded"];
  const std::string id = json::parse(res->body)["id"];

  httplib::Client keyed(stub.URL());
  keyed.set_default_headers({{"Authorization", "ApiKey " + encoded}});
  EXPECT_EQ(keyed.Post("/ix/_doc", "{\"a\":1}", "application/json")->status, 201);
  EXPECT_EQ(keyed.Post("/other/_doc", "{\"a\":1}", "application/json")->status, 403);
  // The index matches the key's pattern, but the key grants only `create_doc`, so searching is
  // refused.
  EXPECT_EQ(keyed.Post("/ix/_search", "{}", "application/json")->status, 403);

  httplib::Request del;
  del.method = "DELETE";
  del.path = "/_security/api_key";
  del.body = json{{"id", id}}.dump();
  del.set_header("Content-Type", "application/json");
  auto inv = cli.send(del);
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->status, 200);
  // The same write returned 201 earlier; 401 rather than 403 shows that the invalidated key no
  // longer authenticates at all.
  EXPECT_EQ(keyed.Post("/ix/_doc", "{\"a\":1}", "application/json")->status, 401);
}

}  // namespace
}  // namespace mv::search_stub
