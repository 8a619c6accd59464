/*
 * Pins the exact JSON text of Elasticsearch search bodies and the way answers are decoded, with no
 * server involved. The first test builds requests from query records and options and compares them
 * as strings, so the order of members and filters counts as well as their values. The second feeds
 * hand-written answers to the decoders and checks defaults, item naming and the key that continues
 * a paged aggregation. A deliberate change of a body has to be matched in the expected strings
 * here.
 */
#include "backend/client/elastic/query.h"

#include <gtest/gtest.h>

#include "backend/client/elastic/answer.h"

namespace mv::elastic {
namespace {

using json = nlohmann::json;

// Record times are in nanoseconds and bodies in milliseconds: From 1'000'000'000 becomes
// "gte":1000 and To 2'500'000'000 becomes "lt":2500, an exclusive bound. An aggregation sets
// "size" to 0 and drops the sort; in the "terms" case the 10 goes into the aggregation instead.
TEST(QueryTest, BodiesOfQueriesAndOptions) {
  core::LogQuery none;
  core::LogQuery some;
  some.OrgID = "o";
  some.From = 1'000'000'000;
  some.To = 2'500'000'000;
  some.Tag = "t";
  some.Size = 10;
  core::LogQuery scored;
  // A score is an exclusive upper bound, and a negative one must count as set.
  scored.Score = -0.5;
  scored.Type = "log";
  scored.K8sPodname = "ignored";
  scored.Message = "ignored";
  // With To unset the range has no "lt" member at all; 7'000'000 ns gives "gte":7.
  core::LogQuery from_only;
  from_only.From = 7'000'000;
  core::HealthQuery component;
  component.Component = "router";
  component.ErrorCount = true;
  struct Case {
    const char* name;
    SearchRequest req;
    std::string want;
  } cases[] = {
      {"empty query", NewSearchRequest(none),
       R"({"size":0,"query":{"bool":{}},"sort":{"timestamp":{"order":"desc"}}})"},
      {"filter order", NewSearchRequest(some),
       R"({"size":10,"query":{"bool":{"filter":[{"term":{"org_id":"o"}},)"
       R"({"range":{"timestamp":{"gte":1000,"lt":2500,"format":"epoch_millis"}}},)"
       R"({"term":{"tag":"t"}}]}},"sort":{"timestamp":{"order":"desc"}}})"},
      {"score before terms, pod and message unused", NewSearchRequest(scored),
       R"({"size":0,"query":{"bool":{"filter":[{"range":{"score":{"lt":-0.5}}},)"
       R"({"term":{"type":"log"}}]}},"sort":{"timestamp":{"order":"desc"}}})"},
      {"one bound", NewSearchRequest(from_only),
       R"({"size":0,"query":{"bool":{"filter":[{"range":{"timestamp":{"gte":7,"format":"epoch_millis"}}}]}},)"
       R"("sort":{"timestamp":{"order":"desc"}}})"},
      {"terms", NewSearchRequest(some, {WithTermAgg("src_name", some.Size)}),
       R"({"size":0,"query":{"bool":{"filter":[{"term":{"org_id":"o"}},)"
       R"({"range":{"timestamp":{"gte":1000,"lt":2500,"format":"epoch_millis"}}},)"
       R"({"term":{"tag":"t"}}]}},"aggs":{"result":{"terms":{"field":"src_name","size":10}}}})"},
      {"max", NewSearchRequest(none, {WithMaxAgg("name", "timestamp", 3)}),
       R"({"size":0,"query":{"bool":{}},"aggs":{"result":{"terms":{"field":"name","size":3},)"
       R"("aggs":{"max_value":{"max":{"field":"timestamp"}}}}}})"},
      {"history sources in order, unknown skipped",
       NewSearchRequest(none,
                        {WithPatternsHistory({"source", "nope", "host"}, "5m", std::nullopt)}),
       R"({"size":0,"query":{"bool":{}},"aggs":{"composite_result":{"composite":{"size":10000,)"
       R"("sources":[{"date":{"date_histogram":{"field":"timestamp","fixed_interval":"5m"}}},)"
       R"({"src_name":{"terms":{"field":"src_name"}}},{"host":{"terms":{"field":"host"}}}]},)"
       R"("aggs":{"sum_value":{"sum":{"field":"value"}}}}}})"},
      {"sum without known names has no sources",
       NewSearchRequest(none, {WithPatternsSum({"nope"},
                                               [] {
                                                 // The key gets no date, yet the expected "after"
                                                 // still ends with "date":0.
                                                 Key k;
                                                 *k.Find("tag") = "a";
                                                 k.score = 2;
                                                 return k;
                                               }())}),
       R"({"size":0,"query":{"bool":{}},"aggs":{"composite_result":{"composite":)"
       R"({"after":{"tag":"a","score":2,"date":0},"size":10000},)"
       R"("aggs":{"sum_value":{"sum":{"field":"value"}}}}}})"},
      {"health: component only, no sort", NewHealthSearchRequest(component),
       R"({"size":0,"query":{"bool":{"filter":[{"term":{"component":"router"}}]}}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.req.String(), c.want) << c.name;
    // The indented form has to parse as JSON too; malformed text makes json::parse throw, which
    // also fails the test.
    EXPECT_FALSE(json::parse(*c.req.PrettyReader()).is_discarded()) << c.name;
  }
  // Indentation is one tab a level, and an empty object stays on its line as {}.
  EXPECT_EQ(*NewSearchRequest(none).PrettyReader(),
            "{\n\t\"size\": 0,\n\t\"query\": {\n\t\t\"bool\": {}\n\t},\n\t\"sort\": {\n\t\t"
            "\"timestamp\": {\n\t\t\t\"order\": \"desc\"\n\t\t}\n\t}\n}");
}

TEST(AnswerTest, DecodersAndItemNames) {
  // max_value wins over sum_value where both are present, and a bucket with neither counts as 0: a
  // gives 9, b gives 4, c gives 0.
  const json terms = json::parse(R"({"aggregations":{"result":{"buckets":[
      {"key":"a","sum_value":{"value":3},"max_value":{"value":9}},
      {"key":"b","sum_value":{"value":4}},
      {"key":"c"}]}}})");
  EXPECT_EQ(DecodeKeyValues(terms), (std::vector<KeyValue>{{"a", 9}, {"b", 4}, {"c", 0}}));
  EXPECT_TRUE(DecodeKeyValues(json::parse(R"({"hits":{"hits":[]}})")).empty());

  // A name stands alone; without one the other text fields are joined with commas, leaving out
  // date and score. The order is fixed: tag before host is not alphabetical, and k8s_namespace
  // before src_name is not the input order.
  struct NameCase {
    const char* key;
    std::string want;
  } names[] = {
      {R"({"tag":"a","host":"b","date":1})", "a,b"},
      {R"({"tag":"a","host":"b","name":"x"})", "x"},
      {R"({"src_name":"s","k8s_namespace":"n","score":3})", "n,s"},
      {R"({"date":5})", ""},
  };
  for (const auto& c : names) EXPECT_EQ(ItemName(DecodeKey(json::parse(c.key))), c.want) << c.key;

  // Both buckets carry the name p but stay separate items. The first has the score -1; the second
  // has none and decodes to 0.
  const json page = json::parse(R"({"aggregations":{"composite_result":{
      "after_key":{"date":60000,"name":"p"},
      "buckets":[{"key":{"date":0,"name":"p","score":-1},"doc_count":2,"sum_value":{"value":5}},
                 {"key":{"date":60000,"name":"p"},"sum_value":{"value":1}}]}}})");
  auto history = DecodePatternHistory(page);
  ASSERT_EQ(history.items.size(), 2u);
  EXPECT_EQ(history.items[0], (core::PatternHistory{"p", {{0, 5}}, -1}));
  ASSERT_TRUE(history.after);
  // The key is written in its own field order: date moves behind name although the answer has it
  // first.
  EXPECT_EQ(KeyJSON(*history.after), R"({"name":"p","date":60000})");
  auto sums = DecodePatternSum(page);
  EXPECT_EQ(sums.items[1], (core::PatternSum{"p", 1, 0}));

  // An after_key beside an empty bucket list is dropped, so a caller that pages until no key is
  // left stops here instead of asking for one more page.
  const json empty_with_key =
      json::parse(R"({"aggregations":{"composite_result":{"after_key":{"date":1},"buckets":[]}}})");
  EXPECT_FALSE(DecodePatternHistory(empty_with_key).after);
  EXPECT_FALSE(DecodePatternSum(empty_with_key).after);
  EXPECT_TRUE(DecodePatternSum(json::parse("{}")).items.empty());

  // A hit whose _source is null still yields a default Log, so two hits give two entries.
  auto logs = DecodeLogs(json::parse(
      R"({"hits":{"hits":[{"_source":{"name":"n","value":0,"ecs_cluster":"c"}},{"_source":null}]}})"));
  ASSERT_TRUE(logs);
  ASSERT_EQ(logs->size(), 2u);
  EXPECT_EQ((*logs)[0].Value, 0.0);
  EXPECT_EQ((*logs)[0].ECSCluster, "c");
  EXPECT_EQ((*logs)[1], Log{});
  // A field of the wrong type, here a number for name, fails the whole decoding rather than
  // skipping the hit.
  EXPECT_FALSE(DecodeLogs(json::parse(R"({"hits":{"hits":[{"_source":{"name":5}}]}})")));
}

}  // namespace
}  // namespace mv::elastic
