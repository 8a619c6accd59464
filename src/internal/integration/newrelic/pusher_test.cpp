/*
 * Runs the New Relic pusher against a local HTTPS receiver and compares the JSON bodies and
 * headers that arrive. The fixture points both API hosts at that receiver, so tests tell metric
 * and log requests apart by path, and it fixes host name and clock so that bodies can be compared
 * byte for byte. Sending is asynchronous, so tests wait for the expected number of requests before
 * they read them. Attribute limits and body splitting are also tested by direct calls, without a
 * network.
 */
#include "internal/integration/newrelic/pusher.h"

#include <gtest/gtest.h>

#include "internal/integration/stream/stream_https_receiver_testing.h"
#include "internal/integration/stream/stream_testing.h"
#include "pkg/log/capture.h"
#include "pkg/tlsext/tlsext_testing.h"
#include "receiver/receiver.h"

namespace mv::newrelic {
namespace {

using namespace stream::testing;  // NOLINT

constexpr const char* kKey = "INSERT-SECRET-1";
constexpr const char* kMetricPath = "/metric/v1";
constexpr const char* kLogPath = "/log/v1";

// Changes its own copy of the observation. `ts` is in nanoseconds; type 2 makes the metric a
// "count", where the default 0 gives a "gauge".
records::Observation At(records::Observation o, int64_t ts, int type = 0) {
  o.Timestamp = ts;
  o.Type = type;
  return o;
}

records::TagMap ManyTags(int n, std::string prefix = "t") {
  records::TagMap tags;
  for (int i = 0; i < n; ++i) tags[prefix + std::to_string(1000 + i)] = "v";
  return tags;
}

// An HTTPS receiver and a client factory that trusts its CA.
class NewRelicTest : public HttpsReceiverTest {
 protected:
  std::shared_ptr<Pusher> Make(std::string_view features) {
    const std::string host = "127.0.0.1:" + std::to_string(r_->port());
    return NewPusher(FeaturesOf(features), "prod", kKey, host, host,
                     {.client_factory = factory_,
                      .host_name = [] { return std::string("h1"); },
                      .unix_seconds = [] { return int64_t{777}; }});
  }
};

TEST_F(NewRelicTest, MetricsAndLogsReachTheirAPIsExactly) {
  auto p = Make("metric,log");
  EXPECT_EQ(p->Name(),
            "NewRelicPusher:https://127.0.0.1:" + std::to_string(r_->port()) + kMetricPath);
  // One group yields both kinds: its two numbers share one metric request, its two texts one log
  // request, and the "team" tag reaches all four.
  ASSERT_TRUE(p->BatchPush(Batch({Group(
      Src("log", {{"team", "a"}}), {At(Float(2.5), 0, 2), At(Int(3), 12900000000),
                                    At(Text("m1", {{"capture_id", "c1"}, {"source", "lost"}}), 0),
                                    At(Text("m2"), 5000000000)})})));
  ASSERT_TRUE(r_->WaitFor(2));
  const auto metrics = r_->RequestsTo(kMetricPath);
  const auto logs = r_->RequestsTo(kLogPath);
  ASSERT_EQ(metrics.size(), 1u);
  ASSERT_EQ(logs.size(), 1u);
  const std::string mattrs =
      R"({"env":"prod","host":"h1","integration":"morvantis","morvantis_datatype":"metric",)"
      R"("source":"sn","sourceType":"File","team":"a"})";
  // A metric with time 0 keeps timestamp 0, and 12900000000 ns becomes 12: the fraction is
  // dropped, not rounded.
  EXPECT_EQ(metrics[0].body,
            R"([{"metrics":[{"name":"morv.rule.count","value":2.5,"timestamp":0,"type":"count",)"
            R"("attributes":)" +
                mattrs +
                R"(},)"
                R"({"name":"morv.rule.count","value":3,"timestamp":12,"type":"gauge",)"
                R"("attributes":)" +
                mattrs + R"(}]}])");
  // Unlike a metric, a log without a time takes the clock seam's 777. "env" and "host" sit in the
  // common block, "capture_id" arrives as "mvac_id", and the text's own "source" tag gives way to
  // "sn".
  EXPECT_EQ(
      logs[0].body,
      R"([{"common":{"attributes":{"env":"prod","host":"h1"}},"logs":[)"
      R"({"message":"m1","timestamp":777,"attributes":{"integration":"morvantis",)"
      R"("morvantis_datatype":"log","mvac_id":"c1","source":"sn","sourceType":"File","team":"a"}},)"
      R"({"message":"m2","timestamp":5,"attributes":{"integration":"morvantis",)"
      R"("morvantis_datatype":"log","source":"sn","sourceType":"File","team":"a"}}]}])");
  for (const auto& req : {metrics[0], logs[0]}) {
    EXPECT_EQ(req.Header("X-Insert-Key"), kKey);
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
    EXPECT_EQ(req.Header("Connection"), "close");
  }
}

// Each limit is met exactly, then passed by one: 251 + 4 = 255 goes and 252 + 4 = 256 is refused
// for logs, 94 + 6 = 100 and 95 + 6 = 101 for metrics. A log counts two fewer of its own because
// "env" and "host" travel in the common block.
TEST_F(NewRelicTest, ItemsOverTheAttributeLimitAreRefusedOthersGo) {
  auto p = Make("metric,log");
  // Every log carries four attributes of its own besides its tags; a metric six.
  const base::Status st = p->BatchPush(Batch({
      Group(Src("log"), {Text("at limit", ManyTags(251)), Text("over", ManyTags(252))}),
      Group(Src("log"), {Float(1), Text("plain")}),
      Group(Src("log", ManyTags(94)), {Float(100)}),
      Group(Src("log", ManyTags(95)), {Float(101)}),
  }));
  ASSERT_FALSE(st);
  const std::string err = st.error().message();
  EXPECT_NE(err.find("max number of attributes for log should be at most 255 but found 256"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("max number of attributes for metric should be at most 100 but found 101"),
            std::string::npos)
      << err;
  ASSERT_TRUE(r_->WaitFor(2));
  const auto metrics = r_->RequestsTo(kMetricPath);
  const auto logs = r_->RequestsTo(kLogPath);
  ASSERT_EQ(metrics.size(), 1u);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(metrics[0].body.find(R"("value":100,)"), std::string::npos);
  EXPECT_EQ(metrics[0].body.find(R"("value":101,)"), std::string::npos);
  EXPECT_NE(logs[0].body.find(R"("message":"at limit")"), std::string::npos);
  EXPECT_NE(logs[0].body.find(R"("message":"plain")"), std::string::npos);
  EXPECT_EQ(logs[0].body.find(R"("message":"over")"), std::string::npos);
}

TEST(NewRelicAttributesTest, LongNamesAndValuesAreCutWithAShortWarning) {
  auto lines = std::make_shared<log::CapturedLines>();
  auto old_writer = log::SetWriterForTest(lines);
  const std::string long_name(300, 'n');
  Attributes attrs{{"big", std::string(5000, 'x')}, {long_name, "v"}, {"ok", "fine"}};
  // "é" is two bytes: a cut never splits it.
  Attributes wide{{"w", std::string(4095, 'a') + "\xc3\xa9"}};
  ASSERT_TRUE(CheckAttributes(attrs, "log"));
  ASSERT_TRUE(CheckAttributes(wide, "metric"));
  // This second check of `attrs` sees names and values already cut, so it adds no warning; it
  // fails because "alert" is not a known kind.
  EXPECT_FALSE(CheckAttributes(attrs, "alert"));
  log::SetWriterForTest(old_writer);
  EXPECT_EQ(
      attrs,
      (Attributes{{"big", std::string(4096, 'x')}, {std::string(255, 'n'), "v"}, {"ok", "fine"}}));
  // 4095 + 2 = 4097 bytes is one over the limit; a cut at 4096 would leave half a character, so it
  // moves back to 4095.
  EXPECT_EQ(wide.at("w"), std::string(4095, 'a'));
  const std::string text = lines->Text();
  size_t warnings = 0;
  for (size_t at = text.find("value length limit exceeds"); at != std::string::npos;
       at = text.find("value length limit exceeds", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 2u) << text;
  // Finding " len" right after the 64th x proves that the excerpt stops there; an over-long name
  // is shown in full.
  EXPECT_NE(text.find("value:" + std::string(64, 'x') + " len:5000 limit:4096"), std::string::npos)
      << text;
  EXPECT_NE(text.find("name length limit exceeds for name:" + long_name + " len:300 limit:255"),
            std::string::npos)
      << text;
}

TEST(NewRelicBodiesTest, BodiesKeepWithinTheBound) {
  MetricData metrics(3, Metric{"m", 1, 2, false, {}});
  const std::string one = R"({"name":"m","value":1,"timestamp":2,"type":"gauge"})";
  const std::string open = R"([{"metrics":[)";
  // The bound is the opening, two metrics, a comma and the three closing characters, 13 + 2 * 51 +
  // 1 + 3 = 119 bytes, so a pair just fits and the third metric opens a second body.
  EXPECT_EQ(MetricBodies(metrics, open.size() + 2 * one.size() + 1 + 3),
            (std::vector<std::string>{open + one + "," + one + "]}]", open + one + "]}]"}));
  LogData logs(2, Log{"x", 1, {}});
  // No log fits into 10 bytes, yet none is dropped: each gets a body alone, with the common block
  // repeated.
  EXPECT_EQ(
      LogBodies(logs, {{"env", "e"}}, 10),
      (std::vector<std::string>{
          R"([{"common":{"attributes":{"env":"e"}},"logs":[{"message":"x","timestamp":1}]}])",
          R"([{"common":{"attributes":{"env":"e"}},"logs":[{"message":"x","timestamp":1}]}])"}));
}

TEST_F(NewRelicTest, TraceLinesShowNoKeyAndStoppedPusherRefuses) {
  r_->SetReply(kLogPath, receiver::Reply{403, "no", {}});
  std::string text;
  TraceAroundStop([&] { return Make("log,metric"); }, &text);
  EXPECT_EQ(r_->Count(), 2u);
  EXPECT_NE(text.find("newrelic log returned unexpected status code: 403"), std::string::npos)
      << text;
  EXPECT_NE(text.find("log payload: "), std::string::npos) << text;
  // Searching for a piece of the key also catches a key printed in part.
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
}

}  // namespace
}  // namespace mv::newrelic
