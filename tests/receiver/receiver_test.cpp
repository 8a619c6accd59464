/*
 * Sends real httplib requests over loopback to a Receiver and compares what was sent with what it
 * recorded or counted. Each test starts its own Receiver and asserts ok() before it uses the port.
 * The cases cover reply order, holding, counting mode and HTTPS.
 */
#include "receiver/receiver.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "base/testpeer.h"
#include "pkg/tlsext/tlsext_testing.h"

namespace mv::receiver {
namespace {

TEST(ReceiverTest, RecordsRequestsAndAnswersQueuedThenStandingReplies) {
  Receiver r;
  ASSERT_TRUE(r.ok());
  r.SetReply("/a", Reply{202, "standing", {}});
  r.QueueReply("/a", Reply{503, "first", {}});
  r.QueueReply("/a", Reply{500, "second", {}});

  httplib::Client c("127.0.0.1", r.port());
  c.set_keep_alive(true);
  httplib::Headers h{{"X-Thing", "v1"}};
  std::vector<std::pair<int, std::string>> got;
  // Two queued replies and one standing reply meet four posts: i=0 gets 503, i=1 gets 500, and i=2
  // and i=3 fall through to 202.
  for (int i = 0; i < 4; ++i) {
    auto res = c.Post("/a?k=v", h, "body" + std::to_string(i), "text/plain");
    ASSERT_TRUE(res);
    got.emplace_back(res->status, res->body);
  }
  auto other = c.Get("/b");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);

  const std::vector<std::pair<int, std::string>> want = {
      {503, "first"}, {500, "second"}, {202, "standing"}, {202, "standing"}};
  EXPECT_EQ(got, want);
  // Four posts to /a and one get to /b make five.
  ASSERT_TRUE(r.WaitFor(5));
  auto reqs = r.RequestsTo("/a");
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].query, "k=v");
  EXPECT_EQ(reqs[0].Header("x-thing"), "v1");
  // httplib's server can put REMOTE_ADDR among the request headers itself; the record must show
  // just what the client sent.
  EXPECT_FALSE(reqs[0].HasHeader("remote_addr"));
  EXPECT_EQ(reqs[3].body, "body3");
  // One kept-alive connection carried them all.
  EXPECT_EQ(reqs[0].connection, reqs[3].connection);
  EXPECT_EQ(r.Count(), 5u);
}

TEST(ReceiverTest, HoldKeepsRequestsWaitingUntilRelease) {
  Receiver r;
  ASSERT_TRUE(r.ok());
  r.Hold();
  // Post blocks while the receiver holds, so on the test thread Release would never be reached.
  std::thread sender([&] {
    httplib::Client c("127.0.0.1", r.port());
    auto res = c.Post("/x", "b", "text/plain");
    EXPECT_TRUE(res && res->status == 200);
  });
  ASSERT_TRUE(r.WaitFor(1));
  // Recorded while held: the request is in, its answer is not out.
  EXPECT_EQ(r.Requests().size(), 1u);
  r.Release();
  sender.join();
}

TEST(ReceiverTest, CountingModeKeepsOnlyCounts) {
  Options o;
  o.counting = true;
  Receiver r(o);
  ASSERT_TRUE(r.ok());
  httplib::Client c("127.0.0.1", r.port());
  ASSERT_TRUE(c.Post("/", "a\nb\n", "text/plain"));
  ASSERT_TRUE(c.Post("/", "c\n", "text/plain"));
  EXPECT_TRUE(r.WaitFor(2));
  // The bodies are 4 and 2 bytes long, with 2 and 1 newlines.
  EXPECT_EQ(r.Count(), 2u);
  EXPECT_EQ(r.BodyBytes(), 6u);
  EXPECT_EQ(r.BodyNewlines(), 3u);
  EXPECT_TRUE(r.Requests().empty());
  // No third request comes, so this waits out the 20 ms.
  EXPECT_FALSE(r.WaitFor(3, std::chrono::milliseconds(20)));
}

TEST(ReceiverTest, ServesHTTPSWithTheTestCertificates) {
  auto certs = tlsext::testing::TestCerts::Make();
  if (!certs.ok)
    MV_PEER_DID_NOT_START("openssl", "the openssl command could not make the test certificates");
  {
    // The inner scope destroys the client and server before the certificate files are removed.
    Options o;
    o.cert_file = certs.server;
    o.key_file = certs.server_key;
    Receiver r(o);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.URL(), "https://127.0.0.1:" + std::to_string(r.port()));
    httplib::SSLClient c("127.0.0.1", r.port());
    c.set_ca_cert_path(certs.ca.c_str());
    c.enable_server_certificate_verification(true);
    auto res = c.Post("/s", "x", "text/plain");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(r.RequestsTo("/s").size(), 1u);
  }
  certs.Remove();
}

}  // namespace
}  // namespace mv::receiver
