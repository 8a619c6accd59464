/*
 * Checks the Azure telemetry pusher against a local HTTP receiver, along with two helpers tested
 * on their own: `TelemetryTime` and `JudgeTrackAnswer`. The pusher tests push a batch, wait for
 * the request or the queue's error count, and then compare request bodies, log text or counts.
 * Sending happens after `BatchPush` returns, so the wait has to come before the comparison.
 * Expected timestamps depend on the process's time zone, so tests that compare them hold a
 * `ScopedTZ`.
 */
#include "internal/integration/azure/pusher.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>

#include "internal/integration/stream/stream_testing.h"
#include "pkg/log/capture.h"
#include "receiver/receiver.h"

namespace mv::azure {
namespace {

using namespace stream::testing;  // NOLINT

constexpr const char* kPath = "/v2/track";

// Sets the process's time zone for its lifetime.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // The old value is copied before `setenv`, which may invalidate the pointer that `getenv`
    // returned.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // The C library takes up the changed variable for its local-time conversions here.
    tzset();
  }
  ~ScopedTZ() {
    // An unset variable and an empty one are different states, so the optional decides between
    // restoring a value and removing the variable.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(AzureTest, TelemetryItemsThenRawLinesExactly) {
  ScopedTZ tz("UTC");
  receiver::Receiver r;
  ASSERT_TRUE(r.ok());
  auto p = NewPusher(FeaturesOf("metric,log,mvac"), "prod", "IK", r.URL() + kPath);
  EXPECT_EQ(p->Name(), "AzurePusher:" + r.URL() + kPath);
  // One batch yields two requests: the "mvac" group becomes JSON telemetry items and the "log"
  // group becomes raw lines. The "source" attribute of "hello" is expected to lose to the group's
  // own source name "sn".
  ASSERT_TRUE(p->BatchPush(Batch({
      Group(Src("mvac", {{"c", "<&>"}}),
            {At(Float(2.5), 1500000000000000000),
             At(Text("hello", {{"operation_id", "op1"}, {"source", "lost"}}), 1500000001000000000),
             At(Text("bye", {{"operation_id", ""}}), 1500000002000000000)}),
      Group(Src("log"), {Text("l1"), Text("l2")}),
  })));
  ASSERT_TRUE(r.WaitFor(2));
  const auto reqs = r.RequestsTo(kPath);
  ASSERT_EQ(reqs.size(), 2u);
  // The two requests may arrive in either order, so the content type tells them apart. The address
  // comparison on the next line then picks the other one.
  const auto& items = reqs[0].Header("Content-Type") == "application/json" ? reqs[0] : reqs[1];
  const auto& raw = &items == &reqs[0] ? reqs[1] : reqs[0];
  const std::string head = R"({"ver":1,"name":"Microsoft.ApplicationInsights.IK.Metric","time":")";
  const std::string props =
      R"("properties":{"c":"\u003c\u0026\u003e","datatype":"mvac","source":"sn","sourceType":"File"})";
  EXPECT_EQ(
      items.body,
      head +
          R"(2017-07-14T02:40:00Z","iKey":"IK","tags":{},"data":{"baseType":"MetricData",)"
          R"("baseData":{"ver":2,"metrics":[{"name":"rule.count","kind":0,"value":2.5}],)" +
          props + "}}}\n" + head +
          R"(2017-07-14T02:40:01Z","iKey":"IK","tags":{"ai.operation.id":"op1"},)"
          R"("data":{"baseType":"MessageData","baseData":{"ver":2,"properties":{"c":"\u003c\u0026\u003e",)"
          R"("datatype":"mvac","operation_id":"op1","source":"sn","sourceType":"File"},)"
          R"("message":"hello"}}})"
          "\n" +
          head +
          R"(2017-07-14T02:40:02Z","iKey":"IK","tags":{},)"
          R"("data":{"baseType":"MessageData","baseData":{"ver":2,"properties":{"c":"\u003c\u0026\u003e",)"
          R"("datatype":"mvac","operation_id":"","source":"sn","sourceType":"File"},)"
          R"("message":"bye"}}})"
          "\n");
  // Raw lines are joined by CRLF with none after the last, unlike the items, which each end in a
  // newline.
  EXPECT_EQ(raw.body, "l1\r\nl2");
  EXPECT_EQ(raw.Header("Content-Type"), "application/x-json-stream");
}

TEST(AzureTimeTest, LocalTimeWithItsOffset) {
  struct Case {
    const char* tz;
    int64_t nanos;
    const char* want;
  };
  // The first case is one nanosecond short of the next second and still expects :00, so fractions
  // are dropped, not rounded. The same instant is 02:40 UTC, 08:10 at +05:30, and 22:40 of the
  // previous day at -04:00.
  const Case cases[] = {
      {"UTC", 1500000000999999999, "2017-07-14T02:40:00Z"},
      {"Asia/Kolkata", 1500000000000000000, "2017-07-14T08:10:00+05:30"},
      {"America/New_York", 1500000000000000000, "2017-07-13T22:40:00-04:00"},
  };
  for (const Case& c : cases) {
    ScopedTZ tz(c.tz);
    EXPECT_EQ(TelemetryTime(c.nanos), c.want) << c.tz;
  }
  ScopedTZ tz("UTC");
  // Zero stands for the current time. The clock may pass into the next second during the call, so
  // a match with the second before or after it is accepted.
  const auto before = std::chrono::system_clock::now();
  const std::string now = TelemetryTime(0);
  const auto after = std::chrono::system_clock::now();
  auto at = [](std::chrono::system_clock::time_point t) {
    return TelemetryTime(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
  };
  EXPECT_TRUE(now == at(before) || now == at(after)) << now;
}

TEST(AzureAnswerTest, PartialAcceptanceFails) {
  struct Case {
    const char* body;
    const char* error;  // null: accepted
  };
  // An empty or non-JSON answer counts as accepted. When fewer items are accepted than received,
  // only the first listed error is quoted: 1 of 3 accepted reports index 1 and leaves out index 2.
  const Case cases[] = {
      {R"({"itemsReceived":2,"itemsAccepted":2,"errors":[]})", nullptr},
      {"", nullptr},
      {"not json", nullptr},
      {R"({"itemsReceived":3,"itemsAccepted":1,"errors":[{"index":1,"statusCode":400,)"
       R"("message":"bad field"},{"index":2,"statusCode":500,"message":"later"}]})",
       "azure accepted 1 of 3 items, first error: index 1, status 400: bad field"},
      {R"({"itemsReceived":1,"itemsAccepted":0})",
       "azure accepted 0 of 1 items, first error: none given"},
  };
  for (const Case& c : cases) {
    const base::Status st = JudgeTrackAnswer(c.body);
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << c.body;
    } else {
      ASSERT_FALSE(st) << c.body;
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

TEST(AzureTest, TraceLinesShowNoInstrumentationKey) {
  log::TraceCapture capture;
  receiver::Receiver r;
  ASSERT_TRUE(r.ok());
  // The 500 reply makes the item fail, so the failure path is traced as well as the payload.
  r.SetReply(kPath, receiver::Reply{500, "down", {}});
  auto p = NewPusher(FeaturesOf("log,metric"), "prod", "IKEY-SECRET-7", r.URL() + kPath);
  ASSERT_TRUE(p->BatchPush(Batch({Group(Src("log"), {Float(1)})})));
  EXPECT_TRUE(Eventually([&] { return p->Queue().ErrorCount() == 1; }));
  (void)p->Stop();
  // The text is read after `Stop`, and the capture is released before the checks below.
  const std::string text = capture.Text();
  capture.Release();
  ASSERT_EQ(r.Count(), 1u);
  // The key must be in the request itself; otherwise its absence from the trace would prove
  // nothing. The search for just "SECRET" also catches a partly masked key.
  EXPECT_NE(r.Requests()[0].body.find("IKEY-SECRET-7"), std::string::npos);
  EXPECT_NE(text.find("payload: "), std::string::npos) << text;
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
}

TEST(AzureTest, ARefusingAnswerFailsTheItemAndAStoppedPusherRefuses) {
  auto lines = std::make_shared<log::CapturedLines>();
  auto old_writer = log::SetWriterForTest(lines);
  receiver::Receiver r;
  ASSERT_TRUE(r.ok());
  // 206 is a success status in HTTP, so it is the counts in the body that make the item fail.
  r.SetReply(kPath, receiver::Reply{206,
                                    R"({"itemsReceived":2,"itemsAccepted":1,"errors":[{"index":0,)"
                                    R"("statusCode":400,"message":"bad"}]})",
                                    {}});
  auto p = NewPusher(FeaturesOf("metric"), "prod", "IK", r.URL() + kPath);
  ASSERT_TRUE(p->BatchPush(Batch({Group(Src("log"), {Float(1), Float(2)})})));
  EXPECT_TRUE(Eventually([&] { return p->Queue().ErrorCount() == 1; }));
  (void)p->Stop();
  EXPECT_FALSE(p->BatchPush(Batch({Group(Src("log"), {Float(3)})})));
  log::SetWriterForTest(old_writer);
  // One request in total: the partly accepted item was not sent again, and the push after `Stop`
  // sent nothing.
  EXPECT_EQ(r.Count(), 1u);
  EXPECT_NE(lines->Text().find(
                "Streaming failure: azure accepted 1 of 2 items, first error: index 0, status 400"),
            std::string::npos)
      << lines->Text();
}

}  // namespace
}  // namespace mv::azure
