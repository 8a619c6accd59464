/*
 * Runs the pusher against a local HTTP receiver and checks what arrives, how failures are counted
 * and what the log shows. Delivery is asynchronous, so the tests wait for a request count or for
 * the queue's counters before they compare anything. The fixture fixes the host name, and `Src`
 * fixes every attribute but source name and dataset, which keeps the expected headers predictable.
 */
#include "internal/integration/scalyr/pusher.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/integration/stream/stream_testing.h"
#include "pkg/log/capture.h"
#include "receiver/receiver.h"

namespace mv::scalyr {
namespace {

using namespace stream::testing;  // NOLINT

constexpr const char* kPath = "/api/uploadLogs";

records::ObservationAttributes Src(std::string source_name, std::string dataset) {
  records::ObservationAttributes a = Attrs("src-id", "rule.count", std::move(dataset));
  a.SourceName = std::move(source_name);
  return a;
}

class ScalyrTest : public ::testing::Test {
 protected:
  // The host name every pusher of these tests reports.
  static stream::Seams Seams() {
    return {.host_name = [] { return std::string("h1"); }};
  }
};

// Five accepted values of s1 make two requests: three lines joined into one body, and one metric
// where 12.5 replaces 1 under the same header. The s2 text gets its pattern count appended, its
// binary value is dropped, and the "alert" group matches neither enabled feature. That leaves
// three requests.
TEST_F(ScalyrTest, OneRequestPerHeaderWithItsServerHeaders) {
  receiver::Receiver r;
  ASSERT_TRUE(r.ok());
  auto p = NewPusher(FeaturesOf("log,metric"), "prod", r.URL() + kPath + "?token=t", Seams());
  EXPECT_EQ(p->Name(), "Scalyr Pusher");
  ASSERT_TRUE(p->BatchPush(Batch({
      Group(Src("s1", "log"), {Text("a"), Text("b"), Text("c"), Float(1), Float(12.5)}),
      Group(Src("s2", "log"), {Text("p", {{"pattern_count", "7"}}), Binary("never")}),
      Group(Src("s3", "alert"), {Text("not accepted")}),
  })));
  ASSERT_TRUE(r.WaitFor(3));
  auto reqs = r.RequestsTo(kPath);
  ASSERT_EQ(reqs.size(), 3u);
  // Requests go out concurrently and may arrive in any order. Sorting by body gives a fixed one:
  // "12.500000", "a\nb\nc", "p [7]".
  std::sort(reqs.begin(), reqs.end(), [](const auto& x, const auto& y) { return x.body < y.body; });
  struct Want {
    std::string source, log_type, body;
  };
  // Sorted by their bodies; the metric request has no log type.
  const Want want[] = {{"s1", "", "12.500000"}, {"s1", "log", "a\nb\nc"}, {"s2", "log", "p [7]"}};
  for (size_t i = 0; i < reqs.size(); ++i) {
    const auto& q = reqs[i];
    EXPECT_EQ(q.body, want[i].body) << i;
    EXPECT_EQ(q.query, "token=t");
    EXPECT_EQ(q.Header("Content-Type"), "text/plain");
    EXPECT_EQ(q.Header("Server-Host"), "h1");
    EXPECT_EQ(q.Header("Server-Source"), want[i].source) << i;
    EXPECT_EQ(q.Header("Server-Type"), "File");
    EXPECT_EQ(q.Header("Server-Name"), "rule.count");
    // Presence is checked apart from the value, because a missing header and an empty one both
    // compare equal to "" below.
    EXPECT_EQ(q.HasHeader("Server-Logtype"), !want[i].log_type.empty()) << i;
    EXPECT_EQ(q.Header("Server-Logtype"), want[i].log_type) << i;
  }
}

// Each case pushes one line, so exactly one item ends as a success or an error. The empty 200 body
// shows that an answer without JSON is accepted.
TEST_F(ScalyrTest, ErrorStatusesFailTheirRequest) {
  struct Case {
    const char* name;
    receiver::Reply reply;
    const char* error;  // null: delivered
  };
  const Case cases[] = {
      {"success", {200, R"({"status":"success"})", {}}, nullptr},
      {"no JSON", {200, "", {}}, nullptr},
      {"error status",
       {200, R"({"status":"error/client/badParam","message":"bad token"})", {}},
       R"(scalyr refused the upload with status "error/client/badParam": bad token)"},
      {"http status", {401, "", {}}, "scalyr returned unexpected status code: 401"},
  };
  for (const Case& c : cases) {
    auto lines = std::make_shared<log::CapturedLines>();
    auto old_writer = log::SetWriterForTest(lines);
    receiver::Receiver r;
    ASSERT_TRUE(r.ok());
    r.SetReply(kPath, c.reply);
    auto p = NewPusher(FeaturesOf("log"), "prod", r.URL() + kPath, Seams());
    ASSERT_TRUE(p->BatchPush(Batch({Group(Src("s1", "log"), {Text("x")})})));
    EXPECT_TRUE(Eventually([&] {
      // The sum reaches 1 with either outcome, so a wrong verdict shows up in the check below
      // rather than as a time-out.
      return p->Queue().SuccessCount() + p->Queue().ErrorCount() == 1;
    })) << c.name;
    (void)p->Stop();
    // Restored only after `Stop`, so that the pusher's lines up to its end reach the capture and
    // not the normal log.
    log::SetWriterForTest(old_writer);
    EXPECT_EQ(p->Queue().ErrorCount(), c.error ? 1 : 0) << c.name;
    if (c.error) {
      EXPECT_NE(lines->Text().find(std::string("* ") + c.error), std::string::npos)
          << c.name << ": " << lines->Text();
    }
  }
}

// An empty batch and a number with only "log" enabled are both accepted calls that queue no item.
// The push after `Stop` uses a text that would otherwise be taken, so its refusal comes from the
// stop alone.
TEST_F(ScalyrTest, NothingAcceptedQueuesNothingAndStoppedRefuses) {
  receiver::Receiver r;
  ASSERT_TRUE(r.ok());
  auto p = NewPusher(FeaturesOf("log"), "prod", r.URL() + kPath, Seams());
  ASSERT_TRUE(p->BatchPush(Batch({})));
  ASSERT_TRUE(p->BatchPush(Batch({Group(Src("s", "log"), {Float(1)})})));
  ASSERT_TRUE(p->Stop());
  EXPECT_FALSE(p->BatchPush(Batch({Group(Src("s", "log"), {Text("late")})})));
  EXPECT_EQ(p->Queue().SuccessCount() + p->Queue().ErrorCount(), 0);
  EXPECT_EQ(r.Count(), 0u);
}

// The token is followed by "&host=x", so the masking must also find a value that does not end the
// address.
TEST_F(ScalyrTest, TraceLinesShowNoToken) {
  log::TraceCapture capture;
  receiver::Receiver r;
  ASSERT_TRUE(r.ok());
  r.SetReply(kPath, receiver::Reply{500, "down", {}});
  auto p = NewPusher(FeaturesOf("log,metric"), "prod",
                     r.URL() + kPath + "?token=TOK-SECRET-1&host=x", Seams());
  ASSERT_TRUE(p->BatchPush(Batch({Group(Src("s", "log"), {Text("x"), Float(1)})})));
  // One text and one number give two items, and both meet the 500 answer.
  EXPECT_TRUE(Eventually([&] { return p->Queue().ErrorCount() == 2; }));
  (void)p->Stop();
  const std::string text = capture.Text();
  capture.Release();
  // Two requests for two failed items: neither was sent again.
  EXPECT_EQ(r.Count(), 2u);
  // Proves that the failure was written to the capture; without it, the search for the token below
  // could pass on an empty text.
  EXPECT_NE(text.find("scalyr returned unexpected status code: 500"), std::string::npos) << text;
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
}

}  // namespace
}  // namespace mv::scalyr
