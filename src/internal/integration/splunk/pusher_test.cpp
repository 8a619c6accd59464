#include "internal/integration/splunk/pusher.h"

#include <gtest/gtest.h>

#include "base/testpeer.h"
#include "internal/integration/stream/stream_testing.h"
#include "internal/runtime/environment_testing.h"
#include "pkg/log/capture.h"
#include "pkg/tlsext/tlsext_testing.h"
#include "receiver/receiver.h"

namespace mv::splunk {
namespace {

using namespace stream::testing;  // NOLINT

constexpr const char* kPath = "/services/collector";

class SplunkTest : public ::testing::Test {
 protected:
  // The host name every pusher of these tests reports.
  static stream::Seams Seams() {
    return {.host_name = [] { return std::string("h1"); }};
  }
};

std::string Event(const std::string& event, const std::string& index = "main") {
  return R"({"sourcetype":"File","source":"src|rule.count|-","host":"h1","index":")" + index +
         R"(","event":)" + event + "}\n";
}

TEST_F(SplunkTest, SendsOneJSONEventPerObservationAndANewConnectionPerRequest) {
  receiver::Receiver r;
  ASSERT_TRUE(r.ok());
  auto p =
      NewPusher(FeaturesOf("log,metric"), r.URL() + kPath, "tok", tlsext::Config{}, "", Seams());
  auto ops = NewPusher(FeaturesOf("metric"), r.URL() + "/ops", "tok", std::nullopt, "ops", Seams());
  EXPECT_EQ(p->Name(), "SplunkPusher: " + r.URL() + kPath);

  ASSERT_TRUE(p->BatchPush(
      Batch({Group(Attrs("src", "rule.count", "log"), {Text("a<b&c>"), Int(3), Binary("skipped"),
                                                       Text("p", {{"pattern_count", "4"}})})})));
  ASSERT_TRUE(r.WaitFor(1));
  ASSERT_TRUE(p->BatchPush(Batch({Group(Attrs("src", "rule.count", "log"), {Float(2.5)})})));
  ASSERT_TRUE(ops->BatchPush(Batch({Group(Attrs("src", "rule.count", "metric"), {Float(1)})})));
  ASSERT_TRUE(r.WaitFor(3));

  auto reqs = r.RequestsTo(kPath);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body,
            Event(R"("a\u003cb\u0026c\u003e")") + Event(R"("3.000000")") + Event(R"("p [4]")"));
  EXPECT_EQ(reqs[1].body, Event(R"("2.500000")"));
  for (const auto& req : reqs) {
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.Header("Authorization"), "Splunk tok");
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
    EXPECT_EQ(req.Header("Connection"), "close");
  }
  EXPECT_NE(reqs[0].connection, reqs[1].connection);
  auto ops_reqs = r.RequestsTo("/ops");
  ASSERT_EQ(ops_reqs.size(), 1u);
  EXPECT_EQ(ops_reqs[0].body, Event(R"("1.000000")", "ops"));
}

TEST_F(SplunkTest, ContextLinesCarryTheCaptureFormOfTheSource) {
  receiver::Receiver r;
  ASSERT_TRUE(r.ok());
  auto p = NewPusher(FeaturesOf("log"), r.URL() + kPath, "tok", std::nullopt, "", Seams());
  ASSERT_TRUE(
      p->BatchPush(Batch({Group(Attrs("Morv|stat|h1|File|/p", "rule.count", "log"),
                                {Text("x"), Text("y", {{"capture_id", "cap1"}}), Text("z")})})));
  ASSERT_TRUE(r.WaitFor(1));
  const std::string body = r.Requests().at(0).body;
  std::vector<std::string> sources;
  for (size_t at = body.find("\"source\":\""); at != std::string::npos;
       at = body.find("\"source\":\"", at + 1)) {
    const size_t from = at + 10;
    sources.push_back(body.substr(from, body.find('"', from) - from));
  }
  EXPECT_EQ(sources, (std::vector<std::string>{"Morv|stat|h1|File|/p|rule.count|-",
                                               "Morv|mvac|h1|File|/p|rule.count|cap1",
                                               "Morv|stat|h1|File|/p|rule.count|-"}))
      << body;
}

TEST_F(SplunkTest, EveryBatchQueuesOneItemAndAnEmptyOneSendsNothing) {
  receiver::Receiver r;
  ASSERT_TRUE(r.ok());
  auto p = NewPusher(FeaturesOf("log"), r.URL() + kPath, "tok", std::nullopt, "", Seams());
  ASSERT_TRUE(p->BatchPush(Batch({})));
  // Neither a number (no "metric") nor a text of another dataset is accepted.
  ASSERT_TRUE(p->BatchPush(Batch(
      {Group(Attrs("s", "r", "log"), {Float(1)}), Group(Attrs("s", "r", "alert"), {Text("x")})})));
  EXPECT_TRUE(Eventually([&] { return p->Queue().SuccessCount() == 2; }));
  EXPECT_EQ(r.Count(), 0u);
}

TEST_F(SplunkTest, ServerErrorIsSentOnceAndCounted) {
  auto lines = std::make_shared<log::CapturedLines>();
  auto old_writer = log::SetWriterForTest(lines);
  receiver::Receiver r;
  ASSERT_TRUE(r.ok());
  r.SetReply(kPath, receiver::Reply{500, "down", {}});
  auto p = NewPusher(FeaturesOf("log"), r.URL() + kPath, "tok", std::nullopt, "", Seams());
  ASSERT_TRUE(p->BatchPush(Batch({Group(Attrs("src", "rule.count", "log"), {Text("x")})})));
  EXPECT_TRUE(Eventually([&] { return p->Queue().ErrorCount() == 1; }));
  (void)p->Stop();
  log::SetWriterForTest(old_writer);
  EXPECT_EQ(r.Count(), 1u);
  EXPECT_NE(lines->Text().find("Streaming failure: splunk returned unexpected status code: 500"),
            std::string::npos)
      << lines->Text();
}

TEST_F(SplunkTest, TLSSettingsOfTheStreamReachTheCollector) {
  auto certs = tlsext::testing::TestCerts::Make();
  if (!certs.ok)
    MV_PEER_DID_NOT_START("openssl", "the openssl command could not make the test certificates");
  receiver::Options o;
  o.cert_file = certs.server;
  o.key_file = certs.server_key;
  receiver::Receiver r(o);
  ASSERT_TRUE(r.ok());
  struct Case {
    const char* name;
    std::string ca_file;
    bool delivered;
  };
  const Case cases[] = {
      {"the collector's CA", certs.ca, true},
      {"another CA", certs.other_ca, false},
      // Unreadable settings fall back to the default ones, which do not know the test CA.
      {"unreadable CA file", certs.dir + "/missing.pem", false},
  };
  const runtime::EnvironmentPtr env = runtime::testing::Tagged("tag");
  for (const Case& c : cases) {
    r.Clear();
    config::SplunkStream entry;
    entry.Endpoint = r.URL() + kPath;
    entry.Token = "tok";
    entry.TLS = config::TLS{};
    entry.TLS->CAFile = c.ca_file;
    auto made = FromStream(FeaturesOf("log"), env, entry);
    ASSERT_TRUE(made) << c.name;
    auto* p = dynamic_cast<Pusher*>(made->get());
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->BatchPush(Batch({Group(Attrs("src", "rule.count", "log"), {Text("x")})})));
    EXPECT_TRUE(Eventually([&] {
      return p->Queue().SuccessCount() + p->Queue().ErrorCount() == 1;
    })) << c.name;
    EXPECT_EQ(p->Queue().SuccessCount(), c.delivered ? 1 : 0) << c.name;
    EXPECT_EQ(r.Count(), c.delivered ? 1u : 0u) << c.name;
    (void)(*made)->Stop();
  }
  certs.Remove();
}

TEST_F(SplunkTest, LargeBatchesBecomeSeveralRequestsWithinTheBoundInOrder) {
  receiver::Receiver r;
  ASSERT_TRUE(r.ok());
  auto p = NewPusher(FeaturesOf("log"), r.URL() + kPath, "tok", std::nullopt, "", Seams());
  std::vector<records::Observation> obs;
  std::string whole;
  for (int i = 0; i < 3000; ++i) {
    std::string text = std::to_string(i) + ":" + std::string(1000, 'x');
    whole += Event("\"" + text + "\"");
    obs.push_back(Text(std::move(text)));
  }
  ASSERT_TRUE(p->BatchPush(Batch({Group(Attrs("src", "rule.count", "log"), obs)})));
  EXPECT_TRUE(Eventually([&] { return p->Queue().SuccessCount() == 1; }));
  std::string joined;
  const auto reqs = r.Requests();
  EXPECT_GE(reqs.size(), 4u);
  for (const auto& req : reqs) {
    EXPECT_LE(req.body.size(), kMaxRequestBytes);
    EXPECT_EQ(req.body.back(), '\n');
    joined += req.body;
  }
  EXPECT_EQ(joined, whole);
}

TEST_F(SplunkTest, TraceLinesShowNoCredentials) {
  log::TraceCapture capture;
  receiver::Receiver r;
  ASSERT_TRUE(r.ok());
  r.SetReply(kPath, receiver::Reply{500, "nope", {}});
  const std::string url = "http://user:pw-SECRET-1@127.0.0.1:" + std::to_string(r.port()) + kPath;
  auto p = NewPusher(FeaturesOf("log"), url, "tok-SECRET-2", std::nullopt, "", Seams());
  ASSERT_TRUE(p->BatchPush(Batch({Group(Attrs("src", "rule.count", "log"), {Text("x")})})));
  EXPECT_TRUE(Eventually([&] { return p->Queue().ErrorCount() == 1; }));
  (void)p->Stop();
  const std::string text = capture.Text();
  capture.Release();
  ASSERT_EQ(r.Count(), 1u);
  EXPECT_NE(text.find("splunk returned unexpected status code: 500"), std::string::npos) << text;
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_EQ(p->Name().find("SECRET"), std::string::npos) << p->Name();
}

}  // namespace
}  // namespace mv::splunk
