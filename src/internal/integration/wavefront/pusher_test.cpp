/*
 * Checks the Wavefront pusher against a local HTTP receiver: the exact body and headers, the life
 * of the cached tags, and what happens on text, failure and stop. Each case pushes batches and
 * waits for requests or queue counters before comparing. Host name and, where expiry matters, time
 * are replaced by fixed ones, so whole lines can be compared and no case has to wait for real
 * minutes.
 */
#include "internal/integration/wavefront/pusher.h"

#include <gtest/gtest.h>

#include "base/task/clock.h"
#include "internal/integration/stream/stream_testing.h"
#include "pkg/log/capture.h"
#include "receiver/receiver.h"

namespace mv::wavefront {
namespace {

using namespace stream::testing;  // NOLINT

constexpr const char* kPath = "/report";

// Sources made here share the id "src-id" unless told otherwise, and thus one entry in a pusher's
// tag cache, whatever their custom tags are.
records::ObservationAttributes Src(std::string name, records::TagMap custom = {},
                                   std::string source = "src-id") {
  records::ObservationAttributes a = Attrs(std::move(source), std::move(name), "log");
  a.SourceName = "sn";
  a.CustomTags = std::move(custom);
  return a;
}

class WavefrontTest : public ::testing::Test {
 protected:
  // Settings whose host name is "h1".
  static Settings H1() {
    Settings s;
    s.seams.host_name = [] { return std::string("h1"); };
    return s;
  }
};

TEST_F(WavefrontTest, LinesCarryTheSourcesPointTagsEscaped) {
  auto lines = std::make_shared<log::CapturedLines>();
  auto old_writer = log::SetWriterForTest(lines);
  receiver::Receiver r;
  ASSERT_TRUE(r.ok());
  auto p = NewPusher(FeaturesOf("metric,log"), "prod", "tok", r.URL() + kPath, H1());
  EXPECT_EQ(p->Name(), "Wavefront Pusher");
  // The custom tags cover each path of `CreateTags`: a copied key, one that is ignored, a label, a
  // prefix without a name, and a label with trailing words whose value needs escaping.
  ASSERT_TRUE(p->BatchPush(
      Batch({Group(Src("latency", {{"pod_name", "p1"},
                                   {"team", "not sent"},
                                   {"labels.app", "web"},
                                   {"labels.", "nothing"},
                                   {"labels.note x", "a\"b\\c\nd"}}),
                   {At(Float(0.25), 12900000000), Text("never"), At(Int(3), 13000000000)})})));
  ASSERT_TRUE(r.WaitFor(1));
  log::SetWriterForTest(old_writer);
  const auto reqs = r.RequestsTo(kPath);
  ASSERT_EQ(reqs.size(), 1u);
  const std::string tags =
      R"(tag="prod" type="File" _source="sn" mv_sourcename="src-id" nodename="h1" pod_name="p1" )"
      R"(label.app="web" label.note="a\"b\\c d")";
  // One request holds both values, parted by a single line break. 12.9 seconds is cut to 12, and
  // the text between the two values leaves no trace.
  EXPECT_EQ(reqs[0].body, "~morvantis.prod.latency 0.250000 12 source=h1 " + tags +
                              "\n~morvantis.prod.latency 3.000000 13 source=h1 " + tags);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/octet-stream");
  EXPECT_NE(lines->Text().find(
                "Failed to decomposed labels. from attributes.CustomTags, err: unexpected EOF"),
            std::string::npos)
      << lines->Text();
}

TEST_F(WavefrontTest, ChangedCustomTagsShowOnlyOnceTheCachedTagsExpired) {
  base::FakeClock clock;
  // Declared before the pusher, so that clock and timers are destroyed after the cache that uses
  // them.
  base::TimerService timers(clock, 0);
  receiver::Receiver r;
  ASSERT_TRUE(r.ok());
  Settings s = H1();
  s.tag_expiry = std::chrono::seconds(1);
  s.tag_sweep = std::chrono::seconds(1);
  s.timers = &timers;
  auto p = NewPusher(FeaturesOf("metric"), "prod", "tok", r.URL() + kPath, s);
  auto push = [&](const std::string& pod) {
    // A failing ASSERT here leaves only the lambda, not the test; the wait for three requests
    // below then fails.
    ASSERT_TRUE(p->BatchPush(Batch({Group(Src("m", {{"pod_name", pod}}), {Float(1)})})));
  };
  push("p1");
  // Same source id and no time passed, so this push still goes out with the tags of "p1".
  push("p2");
  // 2.5 seconds goes past the expiry of one second and leaves room for sweeps, so the next push
  // builds its tags anew.
  clock.Advance(std::chrono::milliseconds(2500));
  push("p3");
  ASSERT_TRUE(r.WaitFor(3));
  (void)p->Stop();
  const auto reqs = r.RequestsTo(kPath);
  ASSERT_EQ(reqs.size(), 3u);
  // Requests can be matched to pushes by index, because a single worker sends them in queue order.
  const char* want[] = {"pod_name=\"p1\"", "pod_name=\"p1\"", "pod_name=\"p3\""};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_NE(reqs[i].body.find(want[i]), std::string::npos) << i << ": " << reqs[i].body;
  }
}

TEST_F(WavefrontTest, TextOnlyQueuesNothingTraceShowsNoTokenStoppedRefuses) {
  log::TraceCapture capture;
  receiver::Receiver r;
  ASSERT_TRUE(r.ok());
  r.SetReply(kPath, receiver::Reply{500, "down", {}});
  auto p = NewPusher(FeaturesOf("metric,log"), "prod", "TOK-SECRET-1", r.URL() + kPath, H1());
  // This batch must not even queue an empty item: the counters below end at one error and no
  // success, both accounted for by the next push.
  ASSERT_TRUE(p->BatchPush(Batch({Group(Src("m"), {Text("x")})})));
  ASSERT_TRUE(p->BatchPush(Batch({Group(Src("m"), {Float(1)})})));
  EXPECT_TRUE(Eventually([&] { return p->Queue().ErrorCount() == 1; }));
  (void)p->Stop();
  const base::Status refused = p->BatchPush(Batch({Group(Src("m"), {Float(2)})}));
  const std::string text = capture.Text();
  capture.Release();
  EXPECT_FALSE(refused);
  // One request in all: the 500 was not retried, and the batch pushed after the stop was not sent.
  EXPECT_EQ(r.Count(), 1u);
  EXPECT_EQ(p->Queue().SuccessCount(), 0);
  EXPECT_NE(text.find("wavefront returned unexpected status code: 500"), std::string::npos) << text;
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
}

}  // namespace
}  // namespace mv::wavefront
