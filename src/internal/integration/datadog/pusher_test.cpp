/*
 * Checks the pusher against a local HTTPS receiver and the body builders on their own. The fixture
 * points both hosts at the one receiver, so requests are told apart by path, and it fixes the host
 * name so that bodies can be compared byte for byte. The cases cover the encoding, retries,
 * splitting by entries and bytes, the key staying out of traces, and the default hosts.
 */
#include "internal/integration/datadog/pusher.h"

#include <gtest/gtest.h>

#include "internal/integration/stream/stream_https_receiver_testing.h"
#include "internal/integration/stream/stream_testing.h"
#include "internal/runtime/environment_testing.h"
#include "pkg/log/capture.h"
#include "pkg/tlsext/tlsext_testing.h"
#include "receiver/receiver.h"

namespace mv::datadog {
namespace {

using namespace stream::testing;  // NOLINT

// The trace test searches for `SECRET`, so the key must keep that word for the check to mean
// anything.
constexpr const char* kKey = "KEY-SECRET-1";
constexpr const char* kSeriesPath = "/api/v1/series";
// The key is part of the log path but sits in the query for the series, so only this path is built
// from it.
const std::string kLogPath = std::string("/v1/input/") + kKey;

// The defaults give a gauge without an interval; type 2 makes a count.
records::Observation At(records::Observation o, int64_t ts, int interval = 0, int type = 0) {
  o.Timestamp = ts;
  o.Interval = interval;
  o.Type = type;
  return o;
}

// An HTTPS receiver and a client factory that trusts its CA, with a short retry limit.
class DatadogTest : public HttpsReceiverTest {
 protected:
  // Runs when a client is made and reads `retry_limit_` then, so a test must set the limit before
  // it calls `Make`. A spec without retry stays without.
  void Adjust(stream::ClientSpec& s) override {
    if (s.retry) s.retry = stream::ClientRetry{std::chrono::milliseconds(1), retry_limit_};
  }

  std::shared_ptr<Pusher> Make(std::string_view features) {
    const std::string host = "127.0.0.1:" + std::to_string(r_->port());
    return NewPusher(FeaturesOf(features), "prod", kKey, host, host,
                     {.client_factory = factory_, .host_name = [] { return std::string("h1"); }});
  }

  // How long the clients made from now on retry a failed request.
  std::chrono::milliseconds retry_limit_{60000};
};

TEST_F(DatadogTest, SeriesAndLogsReachTheirAPIsExactly) {
  auto p = Make("metric,log,mvac");
  EXPECT_EQ(p->Name(), "DataDog Pusher");
  // The first group mixes numbers and texts, so it feeds both paths. Its empty text is expected as
  // a log entry without `message`, while nothing of the `alert` group is expected, as that feature
  // is not enabled.
  ASSERT_TRUE(p->BatchPush(Batch({
      Group(Src("log", {{"ck", "cv"}}),
            {At(Float(2.5), 1500000000999999999, 0, 2), At(Int(3), 12000000000, 10),
             At(Text("m1", {{"k", "v"}}), 0), Text("")}),
      Group(Src("mvac"), {Text("ctx")}),
      Group(Src("alert"), {Text("not accepted"), Binary("never")}),
  })));
  // One series request and one log request. They are looked up by path below, so their order of
  // arrival does not matter.
  ASSERT_TRUE(r_->WaitFor(2));
  const auto series = r_->RequestsTo(kSeriesPath);
  const auto logs = r_->RequestsTo(kLogPath);
  ASSERT_EQ(series.size(), 1u);
  ASSERT_EQ(logs.size(), 1u);
  const std::string tags = R"("sourceType:File","source:sn","tag:prod")";
  // 1500000000999999999 is cut to 1500000000 and 12000000000 to 12. The first point has type 2 and
  // interval 0, hence a count without `interval`; the second is a gauge with interval 10.
  EXPECT_EQ(series[0].body,
            R"({"series":[{"metric":"rule.count","points":[[1500000000,2.5]],"type":"count",)"
            R"("host":"h1","tags":[)" +
                tags +
                R"(,"ck:cv"]},)"
                R"({"metric":"rule.count","points":[[12,3]],"type":"gauge","interval":10,)"
                R"("host":"h1","tags":[)" +
                tags + R"(,"ck:cv"]}]})");
  EXPECT_EQ(series[0].query, std::string("api_key=") + kKey);
  // The observation's own `k:v` stands between the fixed tags and the custom `ck:cv`. The second
  // entry has no `k:v`, and the third, from another group, has no `ck:cv`, so neither tail leaks
  // into the next entry.
  EXPECT_EQ(logs[0].body,
            R"([{"message":"m1","ddtags":"sourceType:File,source:sn,tag:prod,k:v,ck:cv",)"
            R"("ddsource":"sn"},)"
            R"({"ddtags":"sourceType:File,source:sn,tag:prod,ck:cv","ddsource":"sn"},)"
            R"({"message":"ctx","ddtags":"sourceType:File,source:sn,tag:prod","ddsource":"sn"}])");
  EXPECT_EQ(logs[0].query, "hostname=h1");
  for (const auto& req : {series[0], logs[0]}) {
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
  }
}

TEST_F(DatadogTest, ServerErrorsAreRetriedWithinTheLimit) {
  auto lines = std::make_shared<log::CapturedLines>();
  auto old_writer = log::SetWriterForTest(lines);
  struct Case {
    const char* name;
    std::vector<int> statuses;  // then 503 for ever
    bool delivered;
    // Long where the retries end in success, so that a slow machine still gets there; short
    // enough to be reached where they never do.
    std::chrono::milliseconds retry_limit;
  };
  const Case cases[] = {
      {"recovers", {503, 503, 202}, true, std::chrono::seconds(60)},
      {"never recovers", {}, false, std::chrono::seconds(5)},
  };
  for (const Case& c : cases) {
    retry_limit_ = c.retry_limit;
    // Forgets the requests of the previous case, as the counts below are for one case.
    r_->Clear();
    // The standing reply is 503; the queued statuses are used up before it.
    r_->SetReply(kLogPath, receiver::Reply{503, "busy", {}});
    for (int s : c.statuses) r_->QueueReply(kLogPath, receiver::Reply{s, "", {}});
    auto p = Make("log");
    ASSERT_TRUE(p->BatchPush(Batch({Group(Src("log"), {Text("x")})})));
    // One batch with one text makes one queue item, which ends as either one success or one error
    // however often it was retried.
    EXPECT_TRUE(Eventually([&] {
      return p->Queue().SuccessCount() + p->Queue().ErrorCount() == 1;
    })) << c.name;
    EXPECT_EQ(p->Queue().SuccessCount(), c.delivered ? 1 : 0) << c.name;
    if (c.delivered) {
      // Two replies of 503 and the 202 make three requests.
      EXPECT_EQ(r_->Count(), 3u) << c.name;
    } else {
      // How many tries fit within the limit depends on timing, so there is just a lower bound.
      EXPECT_GE(r_->Count(), 3u) << c.name;
    }
    (void)p->Stop();
  }
  log::SetWriterForTest(old_writer);
  // The label in front of the client's message is the one `Post` makes sure of.
  EXPECT_NE(lines->Text().find("Streaming failure: datadog log: got response code: 503"),
            std::string::npos)
      << lines->Text();
}

TEST_F(DatadogTest, ManyEntriesBecomeSeveralRequestsInOrder) {
  auto p = Make("log");
  std::vector<records::Observation> obs;
  for (int i = 0; i < 2500; ++i) obs.push_back(Text(std::to_string(i)));
  ASSERT_TRUE(p->BatchPush(Batch({Group(Src("log"), obs)})));
  // The 2500 entries are one queue item, so success is counted once although three requests are
  // sent.
  EXPECT_TRUE(Eventually([&] { return p->Queue().SuccessCount() == 1; }));
  const auto reqs = r_->RequestsTo(kLogPath);
  ASSERT_EQ(reqs.size(), 3u);
  // Starts with the quote that closes the message string.
  const std::string entry_end =
      R"(","ddtags":"sourceType:File,source:sn,tag:prod","ddsource":"sn"})";
  // Runs on across the requests, so the comparison also proves that no entry is lost, repeated or
  // out of order between bodies.
  size_t next = 0;
  for (size_t i = 0; i < reqs.size(); ++i) {
    // 2500 entries at 1000 a request give 1000, 1000 and 500.
    const size_t want = i < 2 ? 1000 : 500;
    std::string body = "[";
    for (size_t k = 0; k < want; ++k, ++next) {
      if (k > 0) body += ",";
      body += R"({"message":")" + std::to_string(next) + entry_end;
    }
    body += "]";
    EXPECT_EQ(reqs[i].body, body) << i;
  }
}

TEST(DatadogBodiesTest, BodiesKeepWithinTheirBoundsWithoutCuttingAnEntry) {
  LogData logs;
  for (int i = 0; i < 5; ++i) logs.push_back(LogEntry{std::string(10, 'a' + i), "", ""});
  // Each entry is {"message":"aaaaaaaaaa"} (24 bytes).
  struct Case {
    const char* name;
    size_t max_entries, max_bytes;
    std::vector<size_t> entries_per_body;
  };
  const Case cases[] = {
      {"one body", 1000, 1000, {5}},
      {"entry bound", 2, 1000, {2, 2, 1}},
      {"byte bound: two entries and the brackets fit in 51", 1000, 51, {2, 2, 1}},
      {"an entry larger than the bound goes alone", 1000, 10, {1, 1, 1, 1, 1}},
  };
  // Each body is rebuilt from the expected entry counts, with `next` running on from body to body,
  // so order and completeness are checked along with the sizes.
  for (const Case& c : cases) {
    const auto bodies = LogBodies(logs, c.max_entries, c.max_bytes);
    ASSERT_EQ(bodies.size(), c.entries_per_body.size()) << c.name;
    size_t next = 0;
    for (size_t i = 0; i < bodies.size(); ++i) {
      std::string want = "[";
      for (size_t k = 0; k < c.entries_per_body[i]; ++k, ++next) {
        if (k > 0) want += ",";
        want += R"({"message":")" + logs[next].Message + "\"}";
      }
      EXPECT_EQ(bodies[i], want + "]") << c.name << " body " << i;
      // A body with a single entry may exceed the bound, as in the last case, so the size is
      // checked from two entries up.
      if (c.entries_per_body[i] > 1) {
        EXPECT_LE(bodies[i].size(), c.max_bytes) << c.name;
      }
    }
  }
  SeriesData series(3, Series{"m", 1, 2, false, 0, {}});
  const std::string one = R"({"metric":"m","points":[[1,2]],"type":"gauge"})";
  EXPECT_EQ(SeriesBodies(series, ""),
            (std::vector<std::string>{"{\"series\":[" + one + "," + one + "," + one + "]}"}));
  // The bound is the exact size of a body with two entries: 11 bytes for `{"series":[`, the two
  // entries, 1 for the comma and 2 for `]}`. The third entry must therefore start a second body.
  EXPECT_EQ(SeriesBodies(series, "", 11 + 2 * one.size() + 1 + 2),
            (std::vector<std::string>{"{\"series\":[" + one + "," + one + "]}",
                                      "{\"series\":[" + one + "]}"}));
}

TEST_F(DatadogTest, TraceLinesShowNoKeyAndStoppedPusherRefuses) {
  r_->SetReply(kSeriesPath, receiver::Reply{400, "bad", {}});
  std::string text;
  TraceAroundStop([&] { return Make("log,metric"); }, &text);
  // The series request is answered with 400, and a retry of it would raise this count.
  EXPECT_EQ(r_->Count(), 2u);
  EXPECT_NE(text.find("datadog metric returned unexpected status code: 400"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
}

TEST(DatadogFromStreamTest, BuildsFromTheEntry) {
  // The two hosts are left empty, so the endpoints must show the default ones.
  config::DatadogStream entry;
  entry.APIKey = "k";
  const runtime::EnvironmentPtr env = runtime::testing::Tagged("tag");
  auto made = FromStream(FeaturesOf(""), env, entry);
  ASSERT_TRUE(made);
  // `FromStream` returns the interface, which has to be cast back to reach the endpoints.
  auto* p = dynamic_cast<Pusher*>(made->get());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->MetricEndpoint(),
            std::string("https://") + kDefaultMetricHost + "/api/v1/series?api_key=k");
  // Compares the start alone, since the host name after `?` depends on where the test runs.
  EXPECT_EQ(p->LogEndpoint().rfind(std::string("https://") + kDefaultLogHost + "/v1/input/k?", 0),
            0u);
  (void)(*made)->Stop();
}

}  // namespace
}  // namespace mv::datadog
