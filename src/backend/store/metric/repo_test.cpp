/*
 * Drives a real Repo over a FakeClient and checks both directions of the conversion. Write tests
 * compare the exact line-protocol text the fake recorded, and read tests feed it annotated CSV and
 * compare the resulting points or error messages. The fixture's Shared struct is the only link to
 * the fake: tests set its answers before a call and inspect its records after.
 */
#include "backend/store/metric/repo.h"

#include <gtest/gtest.h>

#include "backend/store/metric/metric_testing.h"

namespace mv::metric {
namespace {

using testing::FakeClient;

// Fixed identity, time and value, so that the expected lines in the tests differ only by name,
// attributes and source.
core::DataPoint DP(std::string name, std::map<std::string, std::string> attrs = {},
                   std::string source = "src") {
  core::DataPoint dp;
  dp.Name = std::move(name);
  dp.Nanosec = 1700000000000000000;
  dp.Tag = "prod";
  dp.Host = "h1";
  dp.ConfigID = "c1";
  dp.Source = std::move(source);
  dp.Val = 2.5;
  dp.Attributes = std::move(attrs);
  return dp;
}

class RepoTest : public ::testing::Test {
 protected:
  // Declared before repo_, so it is destroyed after the repository and the fake that points to it.
  FakeClient::Shared s_;
  std::unique_ptr<Repo> repo_ = NewRepo(std::make_unique<FakeClient>(&s_));
  base::ContextPtr ctx_ = base::Background();
};

TEST_F(RepoTest, WriteAddsIdentityTagsToThePointsOwnAttributes) {
  struct Case {
    const char* name;
    core::DataPoint dp;
    std::string line;
  };
  // The value and nanosecond time DP sets, which end each expected line.
  const std::string tail = " value=2.5 1700000000000000000";
  // Expected tags stand in key order. The sort is by byte, so "statType" comes after "source" and
  // before "tag", and "k" falls between "host" and "source".
  std::vector<Case> cases = {
      {"one dot gives the statType", DP("cpu_user_perc.value"),
       "cpu_user_perc.value,configid=c1,host=h1,source=src,statType=value,tag=prod" + tail},
      {"two dots give none", DP("a.b.c"), "a.b.c,configid=c1,host=h1,source=src,tag=prod" + tail},
      {"no dot gives none", DP("abc"), "abc,configid=c1,host=h1,source=src,tag=prod" + tail},
      {"a statType of its own is kept", DP("x.y", {{"statType", "mine"}}),
       "x.y,configid=c1,host=h1,source=src,statType=mine,tag=prod" + tail},
      {"tag, host and configid are replaced",
       DP("m", {{"tag", "old"}, {"host", "old"}, {"configid", "old"}, {"k", "v"}}),
       "m,configid=c1,host=h1,k=v,source=src,tag=prod" + tail},
      {"a source attribute wins", DP("m", {{"source", "mine"}}),
       "m,configid=c1,host=h1,source=mine,tag=prod" + tail},
      {"no source at all gives none", DP("m", {}, ""), "m,configid=c1,host=h1,tag=prod" + tail},
  };
  for (Case& c : cases) {
    // Each case must see only its own write; the size check below depends on it.
    s_.bodies.clear();
    ASSERT_TRUE(repo_->Write(ctx_, "bkt", {&c.dp, 1})) << c.name;
    ASSERT_EQ(s_.bodies.size(), 1u) << c.name;
    EXPECT_EQ(s_.bodies[0], c.line + "\n") << c.name;
    // Write changes the caller's point itself and not a copy, so the identity tag can be seen here
    // afterwards.
    EXPECT_EQ(c.dp.Attributes.at("tag"), "prod") << c.name;
  }
  EXPECT_EQ(cases[0].dp.Attributes.at("statType"), "value");
  EXPECT_EQ(cases[1].dp.Attributes.at("statType"), "");  // recorded, but not written
  EXPECT_FALSE(cases[6].dp.Attributes.contains("source"));
}

TEST_F(RepoTest, WriteSendsOneBatchAndARetryGivesTheSameLines) {
  std::vector<core::DataPoint> batch = {DP("a.b"), DP("c", {{"sourceType", "File"}}),
                                        DP("d.e", {{"empty", ""}})};
  // The fake records the body before it reports this failure, so the first attempt can be compared
  // with the retry.
  s_.write_err = base::Fail("influx write failed with status 503: busy");
  base::Status st = repo_->Write(ctx_, "bkt", batch);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "influx write failed with status 503: busy");
  s_.write_err = base::Ok();
  EXPECT_TRUE(repo_->Write(ctx_, "bkt", batch));
  ASSERT_EQ(s_.bodies.size(), 2u);
  // The first attempt already left its tags in the batch's attribute maps. Equal bodies show that
  // adding them again neither duplicates nor alters a tag.
  EXPECT_EQ(s_.bodies[0], s_.bodies[1]);
  // One line for each of the three points, all in the same client write.
  EXPECT_EQ(std::count(s_.bodies[0].begin(), s_.bodies[0].end(), '\n'), 3);
  EXPECT_EQ(s_.bodies[0].find("empty"), std::string::npos);
  EXPECT_EQ(s_.buckets, (std::vector<std::string>{"bkt", "bkt"}));

  // Nothing to write: no request, success.
  EXPECT_TRUE(repo_->Write(ctx_, "bkt", {}));
  EXPECT_EQ(s_.bodies.size(), 2u);
  EXPECT_TRUE(repo_->Stop());
  EXPECT_EQ(s_.stops, 1);
}

// Two tables with different columns, separated by a blank line. The first has a double _value,
// left empty in its second row, and a column named "other" that must not become an attribute. The
// second has a long _value and none of the identity columns. Together they give three rows.
constexpr const char* kAnswer =
    "#datatype,string,long,dateTime:RFC3339,double,string,string,string,string,string,string,"
    "string\n"
    "#group,false,false,false,false,true,true,true,true,true,true,true\n"
    "#default,_result,,,,,,,,,,\n"
    ",result,table,_time,_value,_measurement,tag,configid,host,source,sourceType,other\n"
    ",,0,2024-01-01T00:00:10Z,1.5,cpu.value,prod,c1,h1,s1,File,x\n"
    ",,0,2024-01-01T00:00:20Z,,cpu.value,prod,c1,h1,s1,File,x\n"
    "\n"
    "#datatype,string,long,dateTime:RFC3339,long,string,string\n"
    "#group,false,false,false,false,true,true\n"
    "#default,_result,,,,,\n"
    ",result,table,_time,_value,_measurement,pod_name\n"
    ",,1,2024-01-01T00:00:30Z,7,count,p1\n";

TEST_F(RepoTest, RunFluxReadsRowsIntoPoints) {
  s_.csv = std::string(kAnswer);
  auto got = repo_->RunFlux(ctx_, "from(bucket: \"b\")");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  // 1704067200 seconds times 10^9. The rows lie 10, 20 and 30 seconds later, so the first is
  // expected at t0 + 10000000000.
  const int64_t t0 = 1704067200000000000;  // 2024-01-01T00:00:00Z
  core::DataPoint want0;
  want0.Name = "cpu.value";
  want0.Nanosec = t0 + 10000000000;
  want0.Val = 1.5;
  want0.Tag = "prod";
  want0.ConfigID = "c1";
  want0.Host = "h1";
  want0.Source = "s1";
  // The "other" column with its value "x" is absent, because only listed attribute columns are
  // kept.
  want0.Attributes = {{"sourceType", "File"}};
  EXPECT_EQ((*got)[0], want0);
  EXPECT_EQ((*got)[1].Val, 0);  // an empty value reads as 0
  EXPECT_EQ((*got)[2].Val, 7);  // a long becomes a double
  EXPECT_EQ((*got)[2].Nanosec, t0 + 30000000000);
  EXPECT_EQ((*got)[2].Attributes, (std::map<std::string, std::string>{{"pod_name", "p1"}}));
  EXPECT_EQ(s_.queries, (std::vector<std::string>{"from(bucket: \"b\")"}));
}

TEST_F(RepoTest, RunFluxGivesNoPartialListOnFailure) {
  struct Case {
    const char* name;
    base::Result<std::string> csv;
    std::string want;
  };
  // The first case fails before any row exists. The other two put the failure after the three good
  // rows of kAnswer, so a list that kept the rows read so far would be caught.
  const Case cases[] = {
      {"client error", base::Fail("influx query failed with status 500: down"),
       "influx query failed with status 500: down"},
      {"error table after rows",
       std::string(kAnswer) +
           "\n#datatype,string,string\n#group,true,true\n#default,,\n,error,reference\n,boom,\n",
       "query failed: boom"},
      {"cut answer", std::string(kAnswer) + ",,1,2024-01-01T00:00:40Z,8",
       "query answer row has 4 values, its table 6 columns"},
  };
  for (const Case& c : cases) {
    s_.csv = c.csv;
    auto got = repo_->RunFlux(ctx_, "q");
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
}

TEST_F(RepoTest, ReadRefusesUnknownFunctionsWithoutARequest) {
  core::MetricQuery q;
  q.Bucket = "b";
  q.AggregateWindow = std::chrono::seconds(60);
  q.AggregateFn = "stddev";
  auto got = repo_->Read(ctx_, q);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "unsupported aggregate function \"stddev\"");
  // With a supported aggregate in place, the refusal can now only come from the selector.
  q.AggregateFn = "mean";
  q.Selector = "drop";
  got = repo_->Read(ctx_, q);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "unsupported selector \"drop\"");
  // Both refusals came from building the Flux text, so the client was never asked.
  EXPECT_TRUE(s_.queries.empty());
  q.Selector = "last";
  s_.csv = std::string();
  EXPECT_TRUE(repo_->Read(ctx_, q));
  // Exactly one query is recorded after three Read calls, the one that was accepted.
  ASSERT_EQ(s_.queries.size(), 1u);
  EXPECT_TRUE(s_.queries[0].ends_with("|> last()")) << s_.queries[0];
}

}  // namespace
}  // namespace mv::metric
