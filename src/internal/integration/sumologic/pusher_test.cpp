/*
 * Runs the Sumo Logic pusher against a local HTTP receiver and checks what arrives there. A case
 * starts a receiver, builds a pusher on its URL, pushes batches, then waits on the receiver's
 * count or the queue's counters before it looks at requests, because delivery goes on after
 * `BatchPush` has returned. Most expected counts rest on one rule: a batch queues a logs item and
 * a metrics item, even when one or both are empty. `LogBodies`, which joins lines into bodies, is
 * also tested directly, without a server.
 */
#include "internal/integration/sumologic/pusher.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/integration/stream/stream_testing.h"
#include "pkg/log/capture.h"
#include "receiver/receiver.h"

namespace mv::sumologic {
namespace {

using namespace stream::testing;  // NOLINT

constexpr const char* kPath = "/receiver/v1/http/ZaVnC4dhaV39Tn37kxQ4Lw1vB2dGh8qT";

// The factory the pushers of one case build their client with: the real one, with the given
// retry limit.
stream::ClientFactory ShortRetry(std::chrono::milliseconds limit) {
  // The limit is captured by value, because the factory is called after this function has
  // returned.
  return [limit](const stream::ClientSpec& spec) {
    stream::ClientSpec s = Patient(spec);
    // Only a spec that already asks for retries gets the short ones. One without stays without, so
    // the test cannot add retries the pusher did not request.
    if (s.retry) s.retry = stream::ClientRetry{std::chrono::milliseconds(1), limit};
    return stream::NewHTTPClient(s);
  };
}

// Puts requests in byte order of their bodies, so that a comparison does not depend on which
// request arrived first.
std::vector<receiver::Request> SortedByBody(std::vector<receiver::Request> reqs) {
  std::sort(reqs.begin(), reqs.end(), [](const auto& a, const auto& b) { return a.body < b.body; });
  return reqs;
}

TEST(LogBodiesTest, OneLineBareSeveralEachEndedOnce) {
  struct Case {
    std::vector<std::string> lines;
    size_t max;
    std::vector<std::string> want;
  };
  // A single input line goes out untouched, with or without its line break; with several, each
  // ends in exactly one. The last row shows that the bound is inclusive: "aaa\nbbb\n" is exactly 8
  // bytes and fits, while adding "ccc\n" would make 12, so it starts a new body. It keeps its line
  // break although it is alone there, since three lines were given.
  const Case cases[] = {
      {{"l1"}, 100, {"l1"}},
      {{"l1\n"}, 100, {"l1\n"}},
      {{"l1", "l2"}, 100, {"l1\nl2\n"}},
      {{"l1\n", "l2"}, 100, {"l1\nl2\n"}},
      {{"aaa", "bbb", "ccc"}, 8, {"aaa\nbbb\n", "ccc\n"}},
  };
  for (const Case& c : cases) EXPECT_EQ(LogBodies(c.lines, c.max), c.want);
}

TEST(SumoTest, LogsGoOneRequestPerReportNameAndEveryValueInARequestOfItsOwn) {
  receiver::Receiver r;
  ASSERT_TRUE(r.ok());
  auto p = NewPusher(FeaturesOf("log,metric"), r.URL() + kPath);
  EXPECT_EQ(p->Name(), "SL-Pusher");
  std::vector<records::Observation> values;
  for (int i = 1; i <= 5; ++i) values.push_back(Float(i));
  // Seven requests are due: one for each of the two log groups and one for each of the five
  // values. The "pattern_count" of 3 shows up as " [3]" behind its line.
  ASSERT_TRUE(p->BatchPush(Batch({
      Group(Attrs("s1", "r.a", "log"), {Text("l1"), Text("l2", {{"pattern_count", "3"}})}),
      Group(Attrs("s2", "r.b", "log"), {Text("alone")}),
      Group(Attrs("s3", "r.c", "metric"), values),
  })));
  ASSERT_TRUE(r.WaitFor(7));
  auto reqs = SortedByBody(r.RequestsTo(kPath));
  ASSERT_EQ(reqs.size(), 7u);
  struct Want {
    std::string body, name;
  };
  // Listed in the order `SortedByBody` produces: digits sort before letters, and "alone" before
  // "l1".
  const Want want[] = {{"1.000000", "s3|r.c|-"},    {"2.000000", "s3|r.c|-"},
                       {"3.000000", "s3|r.c|-"},    {"4.000000", "s3|r.c|-"},
                       {"5.000000", "s3|r.c|-"},    {"alone", "s2|r.b|-"},
                       {"l1\nl2 [3]\n", "s1|r.a|-"}};
  for (size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].body, want[i].body);
    EXPECT_EQ(reqs[i].method, "POST");
    EXPECT_EQ(reqs[i].Header("X-Sumo-Name"), want[i].name);
    EXPECT_FALSE(reqs[i].HasHeader("Content-Type")) << reqs[i].Header("Content-Type");
    EXPECT_FALSE(reqs[i].HasHeader("Content-Encoding"));
  }
}

TEST(SumoTest, EveryBatchQueuesTwoItemsAndEmptyOnesSendNothing) {
  receiver::Receiver r;
  ASSERT_TRUE(r.ok());
  auto p = NewPusher(FeaturesOf("log"), r.URL() + kPath);
  ASSERT_TRUE(p->BatchPush(Batch({})));
  // A number in a log group, with only the log feature on, must not lead to a request either.
  ASSERT_TRUE(p->BatchPush(Batch({Group(Attrs("s", "r", "log"), {Float(1)})})));
  // Two batches with two items each make four successes. Waiting for them first gives the zero
  // below its meaning: the work is done, not merely still pending.
  EXPECT_TRUE(Eventually([&] { return p->Queue().SuccessCount() == 4; }));
  EXPECT_EQ(r.Count(), 0u);
}

TEST(SumoTest, ServerErrorsAreRetriedWithinTheLimitOthersAreNot) {
  auto lines = std::make_shared<log::CapturedLines>();
  // The log writer is shared by the whole process, so the previous one is kept and put back at the
  // end.
  auto old_writer = log::SetWriterForTest(lines);
  struct Case {
    const char* name;
    std::vector<int> statuses;  // queued; the last one stands afterwards
    bool delivered;
    size_t min_requests, max_requests;
    const char* error;  // part of the logged failure
    // Long where the retries end in success, so that a slow machine still gets there; short
    // enough to be reached where they never do.
    std::chrono::milliseconds retry_limit;
  };
  const Case cases[] = {
      {"recovers", {503, 503, 200}, true, 3, 3, nullptr, std::chrono::seconds(60)},
      {"unavailable for ever",
       {503},
       false,
       3,
       1000,
       "got response code: 503 so will retry request, body:",
       std::chrono::seconds(2)},
      {"refused",
       {400},
       false,
       1,
       1,
       "sumologic returned unexpected status code: 400",
       std::chrono::seconds(2)},
  };
  for (const Case& c : cases) {
    receiver::Receiver r;
    ASSERT_TRUE(r.ok());
    for (int s : c.statuses) r.QueueReply(kPath, receiver::Reply{s, "busy", {}});
    // The queued replies are used up first, then this one answers every further attempt. With
    // {503} the server therefore never recovers, however often the pusher tries.
    r.SetReply(kPath, receiver::Reply{c.statuses.back(), "busy", {}});
    auto p = NewPusher(FeaturesOf("metric"), r.URL() + kPath,
                       {WithSeams({.client_factory = ShortRetry(c.retry_limit)})});
    ASSERT_TRUE(p->BatchPush(Batch({Group(Attrs("s", "r", "metric"), {Float(1)})})));
    // The logs item (empty) and the metrics item.
    EXPECT_TRUE(Eventually([&] {
      return p->Queue().SuccessCount() + p->Queue().ErrorCount() == 2;
    })) << c.name;
    // An undelivered value makes one error, that of the metrics item; the empty logs item still
    // counts as a success.
    EXPECT_EQ(p->Queue().ErrorCount(), c.delivered ? 0 : 1) << c.name;
    // The "unavailable" row has a wide range, 3 to 1000, because its retries are limited by time
    // and their number depends on the machine. The "refused" row allows exactly one request, which
    // proves that a 400 is not retried.
    EXPECT_GE(r.Count(), c.min_requests) << c.name;
    EXPECT_LE(r.Count(), c.max_requests) << c.name;
    if (c.error != nullptr) {
      EXPECT_NE(lines->Text().find(c.error), std::string::npos) << c.name << lines->Text();
    }
  }
  log::SetWriterForTest(old_writer);
}

TEST(SumoTest, HeartbeatIsOneBareRequestUnderTheBeatReportName) {
  receiver::Receiver r;
  ASSERT_TRUE(r.ok());
  auto p = NewPusher(FeaturesOf("heartbeat"), r.URL() + kPath);
  ASSERT_TRUE(p->BatchPush(Batch({Group(Attrs("Morv|stat|host|agent|host", "beat", "heartbeat"),
                                        {Text("1", {{"confID", "c"}, {"orgID", "o"}})})})));
  ASSERT_TRUE(r.WaitFor(1));
  auto reqs = r.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, "1");
  // Only the end of the name is compared: the observation's "confID" and "orgID" attributes must
  // appear there as "conf_id" and "org_id".
  EXPECT_TRUE(reqs[0].Header("X-Sumo-Name").ends_with("conf_id=c,org_id=o"))
      << reqs[0].Header("X-Sumo-Name");

  // The receiver having the request does not mean the pusher has handled the reply, so both items
  // must be finished before the stop.
  ASSERT_TRUE(Eventually([&] { return p->Queue().SuccessCount() == 2; }));
  ASSERT_TRUE(p->Stop());
  // After the stop even an empty batch is refused. It is not counted as dropped, and a second
  // `Stop` still succeeds.
  auto refused = p->BatchPush(Batch({}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "SL-Pusher is not running so cannot process BatchPush");
  EXPECT_EQ(p->Queue().DroppedCount(), 0);
  EXPECT_TRUE(p->Stop());
}

TEST(SumoTest, ManyLinesBecomeSeveralRequestsWithinTheBoundInOrder) {
  receiver::Receiver r;
  ASSERT_TRUE(r.ok());
  auto p = NewPusher(FeaturesOf("log"), r.URL() + kPath);
  std::vector<records::Observation> obs;
  std::string whole;
  for (int i = 0; i < 3000; ++i) {
    // The leading number makes each line distinct, so a lost, repeated or misplaced line shows in
    // the final comparison. With line breaks the 3000 lines come to 3,016,890 bytes.
    std::string line = std::to_string(i) + ":" + std::string(1000, 'y');
    whole += line + "\n";
    obs.push_back(Text(std::move(line)));
  }
  ASSERT_TRUE(p->BatchPush(Batch({Group(Attrs("s", "r", "log"), obs)})));
  // However many requests the lines need, they belong to one logs item; the second success is the
  // empty metrics item.
  EXPECT_TRUE(Eventually([&] { return p->Queue().SuccessCount() == 2; }));
  std::string joined;
  const auto reqs = r.Requests();
  EXPECT_GE(reqs.size(), 4u);
  for (const auto& req : reqs) {
    EXPECT_LE(req.body.size(), kMaxRequestBytes);
    joined += req.body;
  }
  // Joined in order of arrival, the bodies must give back the whole text, so requests of one item
  // may not overtake each other.
  EXPECT_EQ(joined, whole);
}

TEST(SumoTest, TraceLinesShowNoSourceAddress) {
  log::TraceCapture capture;
  receiver::Receiver r;
  ASSERT_TRUE(r.ok());
  // The path ends in a marker that is searched for in the captured text below. The 400 reply makes
  // the pusher log a failure, where the address could show up too.
  const std::string path = "/receiver/v1/http/abc123SECRET";
  r.SetReply(path, receiver::Reply{400, "bad", {}});
  auto p = NewPusher(FeaturesOf("log,metric"), r.URL() + path);
  ASSERT_TRUE(p->BatchPush(
      Batch({Group(Attrs("s", "r", "log"), {Text("l1", {}), Text("l2", {}), Float(2)})})));
  EXPECT_TRUE(Eventually([&] { return p->Queue().ErrorCount() == 2; }));
  (void)p->Stop();
  const std::string text = capture.Text();
  capture.Release();
  // One request carries both lines and the other the value; neither is repeated after the 400.
  EXPECT_EQ(r.Count(), 2u);
  EXPECT_NE(text.find("sumologic returned unexpected status code: 400"), std::string::npos);
  EXPECT_NE(text.find(" - stat:"), std::string::npos) << text;
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
}

}  // namespace
}  // namespace mv::sumologic
