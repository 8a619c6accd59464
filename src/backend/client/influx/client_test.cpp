/*
 * Drives the client against a local HTTP stub that records requests and plays back queued or fixed
 * replies. Retry waits run on a fake clock that reaches the client through the context, so thirty
 * seconds of back-off take little real time. Tests that expect waits to run out wrap the call in
 * WithFakeTime; a direct call would block in the first wait, as nothing moves the clock. The
 * number of requests the stub has seen shows whether something was retried.
 */
#include "backend/client/influx/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/task/clock.h"
#include "influx_stub/influx_stub.h"
#include "pkg/log/capture.h"

namespace mv::influx {
namespace {

using influx_stub::InfluxStub;
using influx_stub::Reply;
using std::chrono::seconds;

// Long and distinctive, so that finding it in an error text or a log cannot be a coincidence.
constexpr const char* kToken = "s3cr3t-t0ken-value-abcdefghijkl";

// Runs `fn` on a thread of its own and moves the fake clock on whenever it waits, until done.
template <typename Fn>
void WithFakeTime(base::FakeClock& clock, Fn fn) {
  // Atomic because the worker thread sets it while this thread polls it.
  std::atomic<bool> done{false};
  std::thread t([&] {
    fn();
    done = true;
  });
  while (!done) {
    // Time moves only while something waits on the clock. Otherwise the loop sleeps for a real
    // millisecond, which lets the exchange with the stub go on. In steps of 100 ms, a wait of 500
    // ms is over after five rounds.
    if (clock.PendingTimers() > 0) {
      clock.Advance(std::chrono::milliseconds(100));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  t.join();
}

class ClientTest : public ::testing::Test {
 protected:
  std::unique_ptr<Client> NewFor(std::string token = kToken) {
    // The space in the organisation name makes the tests depend on proper escaping in the URL.
    auto c = NewClient({WithEndpoint({stub_.URL(), "my org", std::move(token)})});
    EXPECT_TRUE(c);
    return std::move(*c);
  }

  InfluxStub stub_;
  base::FakeClock clock_;
  // Built from clock_, so it has to be declared after it: members are initialised in order of
  // declaration.
  base::ContextPtr ctx_ = base::Background(clock_);
  // One point with a tag and one without, which covers both forms of the line's head.
  std::vector<Point> points_ = {{"cpu", {{"host", "h1"}}, "value", 2.5, 100},
                                {"mem", {}, "value", 1, 200}};
};

TEST_F(ClientTest, WriteSendsLineProtocolWithOrgBucketAndToken) {
  auto c = NewFor();
  WriteResult r = c->Write(ctx_, "my bucket&x", points_);
  ASSERT_TRUE(r.err) << r.err.error().message();
  EXPECT_EQ(r.written, 2);
  auto writes = stub_.Writes();
  ASSERT_EQ(writes.size(), 1u);
  // The stub gives the parameters decoded. An unescaped & in the bucket name would show up here as
  // a shortened name and an extra parameter "x".
  EXPECT_EQ(writes[0].params,
            (std::map<std::string, std::string>{
                {"org", "my org"}, {"bucket", "my bucket&x"}, {"precision", "ns"}}));
  EXPECT_EQ(writes[0].headers["authorization"], std::string("Token ") + kToken);
  EXPECT_EQ(writes[0].headers["content-type"], "text/plain; charset=utf-8");
  // Without tags no comma follows the measurement, and the whole number 1 is written without a
  // decimal point.
  EXPECT_EQ(writes[0].lines,
            (std::vector<std::string>{"cpu,host=h1 value=2.5 100", "mem value=1 200"}));
}

TEST_F(ClientTest, QueryPostsFluxAndReadsTheAnswer) {
  // Annotated CSV: three annotation rows, the header row, then one data row. The first column is
  // empty outside the annotations, and the data row's empty result cell is covered by the default
  // "_result".
  stub_.SetReply("query", Reply::CSV("#datatype,string,long,double\n#group,false,false,false\n"
                                     "#default,_result,,\n,result,table,_value\n,,0,4.5\n"));
  auto c = NewFor();
  auto r = c->QueryCSV(ctx_, "from(bucket: \"b\")");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE((*r)->Next());
  // std::get throws unless the cell was decoded as a double, so this also checks that the
  // #datatype row is honoured.
  EXPECT_EQ(std::get<double>(*(*r)->Record().Find("_value")), 4.5);
  EXPECT_FALSE((*r)->Next());
  auto queries = stub_.Queries();
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].params.at("org"), "my org");
  EXPECT_EQ(queries[0].headers["authorization"], std::string("Token ") + kToken);
  auto body = nlohmann::json::parse(queries[0].body);
  EXPECT_EQ(body["query"], "from(bucket: \"b\")");
  EXPECT_EQ(body["type"], "flux");
  EXPECT_EQ(body["dialect"]["annotations"], nlohmann::json({"datatype", "group", "default"}));
  // The default for `externs` is a JSON null, which must leave the member out rather than send
  // null.
  EXPECT_FALSE(body.contains("extern"));
}

TEST_F(ClientTest, TransientFailuresAreRetriedUntilTheyPass) {
  // Queued replies are used up one by one; the third attempt finds the queue empty and gets the
  // stub's normal success.
  stub_.QueueReply("write", Reply::Error(503, "unavailable", "busy"));
  stub_.QueueReply("write", Reply::Error(503, "unavailable", "busy"));
  auto c = NewFor();
  WriteResult r;
  WithFakeTime(clock_, [&] { r = c->Write(ctx_, "b", points_); });
  ASSERT_TRUE(r.err) << r.err.error().message();
  EXPECT_EQ(r.written, 2);
  auto writes = stub_.Writes();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[2].lines, writes[0].lines);  // the same batch each time

  // Queries retry the same way: 429 and 408 are passing conditions, not refusals.
  stub_.QueueReply("query", Reply::Error(429, "too many requests", "slow down"));
  stub_.QueueReply("query", Reply::Error(408, "timeout", "late"));
  // Starts out as a failure, so the test cannot pass unless the call really assigns a result.
  base::Result<std::unique_ptr<QueryResult>> q = base::Fail("unset");
  WithFakeTime(clock_, [&] { q = c->QueryCSV(ctx_, "x"); });
  EXPECT_TRUE(q);
  // One attempt each for the 429 and the 408, then the one that passes.
  EXPECT_EQ(stub_.Queries().size(), 3u);
}

TEST_F(ClientTest, RefusalsEndTheRetryAtOnceAndNeverShowTheToken) {
  // Captures the log with debug level and tracing on for all files, so that the search for the
  // token covers the per-attempt trace lines too.
  auto lines = std::make_shared<log::CapturedLines>();
  auto old_writer = log::SetWriterForTest(lines);
  log::SetLevelWithName("debug");
  log::SetTraceFilesForTest("*");

  struct Case {
    int status;
    std::string want;
  };
  const Case cases[] = {
      {401, "influx write failed with status 401 (unauthorized): token " + std::string(kToken) +
                " is not valid"},
      {404, "influx write failed with status 404 (not found): bucket \"b\" not found"},
  };
  auto c = NewFor();
  for (const Case& cs : cases) {
    // The stub keeps counting across both cases, so each one compares with the count before its
    // own call.
    const size_t before = stub_.Writes().size();
    const std::string message = cs.status == 401 ? "token " + std::string(kToken) + " is not valid"
                                                 : "bucket \"b\" not found";
    stub_.SetReply(
        "write", Reply::Error(cs.status, cs.status == 401 ? "unauthorized" : "not found", message));
    WriteResult r;
    // Run under fake time so that an unwanted retry would appear as extra requests instead of
    // blocking the test.
    WithFakeTime(clock_, [&] { r = c->Write(ctx_, "b", points_); });
    ASSERT_FALSE(r.err);
    EXPECT_EQ(stub_.Writes().size(), before + 1) << cs.status;
    EXPECT_EQ(r.written, 0);
    const std::string& text = r.err.error().message();
    EXPECT_NE(text.find(std::to_string(cs.status)), std::string::npos) << text;
    EXPECT_EQ(text.find(kToken), std::string::npos) << text;
    // Only the 404 text is compared in full. The 401 message contains the token, which is masked
    // in the real text, so `want` cannot match there.
    if (cs.status == 404) {
      EXPECT_EQ(text, cs.want);
    }
  }
  stub_.SetReply("query", Reply::Error(401, "unauthorized", std::string("bad ") + kToken));
  base::Result<std::unique_ptr<QueryResult>> q = base::Fail("unset");
  WithFakeTime(clock_, [&] { q = c->QueryCSV(ctx_, "x"); });
  ASSERT_FALSE(q);
  EXPECT_EQ(stub_.Queries().size(), 1u);
  EXPECT_EQ(q.error().message().find(kToken), std::string::npos);

  // The text is taken first, then the global log settings are put back, before the checks on it.
  const std::string logged = lines->Text();
  log::SetTraceFilesForTest("");
  log::SetLevelWithName("info");
  log::SetWriterForTest(old_writer);
  EXPECT_NE(
      logged.find("Metric write attempt failed with err: influx write failed with status 401"),
      std::string::npos)
      << logged;
  // The latency line has to appear although these attempts failed.
  EXPECT_NE(logged.find("Operation:InfluxClient.Write latency:"), std::string::npos);
  EXPECT_EQ(logged.find(kToken), std::string::npos) << logged;
}

TEST_F(ClientTest, ServerErrorsAreRetriedForThirtySeconds) {
  stub_.SetReply("write", Reply::Error(500, "internal error", "disk full"));
  auto c = NewFor();
  const base::SteadyTime start = clock_.SteadyNow();
  WriteResult r;
  WithFakeTime(clock_, [&] { r = c->Write(ctx_, "b", points_); });
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.err.error().message(),
            "influx write failed with status 500 (internal error): disk full");
  const auto elapsed = clock_.SteadyNow() - start;
  // The loop gives up only once the limit has been passed, not at the last attempt that would fit
  // within it.
  EXPECT_GT(elapsed, kRetryLimit);
  EXPECT_LT(elapsed, kRetryLimit + seconds(40));  // at most one more wait past the limit
  // Waits start at 500 ms and grow by half each time: about 10 attempts fit in 30 s.
  EXPECT_GE(stub_.Writes().size(), 6u);
  // With waits of 0.5 s growing by half, eight add up to about 24.6 s and nine to about 37.4 s.
  // The bounds of 6 and 16 leave room for waits that vary.
  EXPECT_LE(stub_.Writes().size(), 16u);
}

TEST_F(ClientTest, AContextEndedDuringAWaitEndsTheRetry) {
  stub_.SetReply("write", Reply::Error(503, "unavailable", "busy"));
  auto c = NewFor();
  auto [ctx, cancel] = base::WithCancel(ctx_);
  WriteResult r;
  // Not run under WithFakeTime: the clock stands still, so the back-off wait can end only through
  // the cancellation. The init-capture gives the thread its own copy of the context.
  std::thread t([&, ctx = ctx] { r = c->Write(ctx, "b", points_); });
  // Returns once a timer is pending, so that cancel() arrives during the wait and not before the
  // first attempt.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  cancel();
  t.join();
  ASSERT_FALSE(r.err);
  EXPECT_TRUE(r.err.error().Is(base::kKindCanceled)) << r.err.error().message();
  EXPECT_EQ(stub_.Writes().size(), 1u);
}

TEST_F(ClientTest, PointsTheProtocolCannotCarryAreLeftOutWithOneWarning) {
  auto lines = std::make_shared<log::CapturedLines>();
  auto old_writer = log::SetWriterForTest(lines);
  std::vector<Point> batch = points_;
  // Two different reasons for leaving a point out: a value that is not finite, and a line break
  // inside a tag value.
  batch.push_back({"bad", {}, "value", std::nan(""), 1});
  batch.push_back({"worse", {{"k", "a\nb"}}, "value", 1, 1});
  auto c = NewFor();
  WriteResult r = c->Write(ctx_, "b", batch);
  log::SetWriterForTest(old_writer);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.written, 2);
  ASSERT_EQ(stub_.Writes().size(), 1u);
  EXPECT_EQ(stub_.Writes()[0].lines.size(), 2u);
  const std::string logged = lines->Text();
  // The counts cover the whole batch, 2 of 4, but the name and reason are those of the first bad
  // point; "worse" is not mentioned.
  EXPECT_NE(logged.find("Left out 2 of 4 metric points the line protocol cannot carry; first: "
                        "\"bad\", the value is not a finite number"),
            std::string::npos)
      << logged;
  // First and last match are the same position, so there is no second warning.
  EXPECT_EQ(logged.find("WARN"), logged.rfind("WARN"));

  // A batch with nothing left makes no request.
  std::vector<Point> none = {{"", {}, "value", 1, 1}};
  EXPECT_TRUE(c->Write(ctx_, "b", none).err);
  EXPECT_EQ(stub_.Writes().size(), 1u);
}

TEST_F(ClientTest, EndpointsOptionsAndStop) {
  // The built-in table: "aws"/"us-west-2" only, the token as given.
  EXPECT_EQ(MakeDefaultEndpoints("").at("aws").at("us-west-2").Token, "");
  const Endpoint ep = MakeDefaultEndpoints("tok").at("aws").at("us-west-2");
  EXPECT_EQ(ep.Token, "tok");
  EXPECT_TRUE(ep.Host.starts_with("https://")) << ep.Host;
  EXPECT_FALSE(ep.OrgID.empty());
  // The process's table took "INFLUX_TOKEN" once, at first use.
  const char* env = std::getenv("INFLUX_TOKEN");
  auto def = GetEndpoint("aws", "us-west-2");
  ASSERT_TRUE(def);
  // Holds as long as nothing changes the variable after the table's first use, since the table is
  // not read again from the environment.
  EXPECT_EQ(def->Token, env != nullptr ? env : "");
  auto missing = GetEndpoint("aws", "eu-west-1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "could not find influx endpoint definition for cloud: aws & region: eu-west-1");
  auto dflt = NewClient();
  ASSERT_TRUE(dflt);
  EXPECT_EQ((*dflt)->endpoint().Host, def->Host);

  // Of two endpoints the last one counts; an empty token is sent as such and refused once.
  stub_.SetReply("write", Reply::Error(401, "unauthorized", "unauthorized access"));
  // If the first endpoint won, the request would go to port 1 on the loopback address and never
  // reach the stub.
  auto c = NewClient(
      {WithEndpoint({"http://127.0.0.1:1", "o1", "t1"}), WithEndpoint({stub_.URL(), "o2", ""})});
  ASSERT_TRUE(c);
  // Called without WithFakeTime because a 401 involves no wait.
  WriteResult r = (*c)->Write(ctx_, "b", points_);
  ASSERT_FALSE(r.err);
  ASSERT_EQ(stub_.Writes().size(), 1u);
  EXPECT_EQ(stub_.Writes()[0].params.at("org"), "o2");
  // The client sends "Token " plus an empty string; the trailing space is not part of the header
  // value that arrives.
  EXPECT_EQ(stub_.Writes()[0].headers["authorization"], "Token");

  EXPECT_TRUE((*c)->Stop());
  EXPECT_TRUE((*c)->Stop());
  // A stopped client fails before it builds a request, so the stub's count below stays at 1.
  WriteResult after = (*c)->Write(ctx_, "b", points_);
  ASSERT_FALSE(after.err);
  EXPECT_EQ(after.err.error().message(), "influx client is stopped");
  EXPECT_FALSE((*c)->QueryCSV(ctx_, "x"));
  EXPECT_EQ(stub_.Writes().size(), 1u);
}

}  // namespace
}  // namespace mv::influx
