/*
 * Exercises the pusher from pure record building up to real sends over loopback sockets. Helpers
 * build observations and batches, and the tables run them through BuildRecords, NewPusher and
 * FromStream. The sending tests push a batch, wait until the queue has finished the item, stop the
 * pusher and then read its counters, since sending happens on another thread. A scripted HTTP
 * server and a listening socket that is never read from play the receivers.
 */
#include "internal/integration/mvport/pusher.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/eventually.h"
#include "base/free_port.h"
#include "base/sprintf.h"
#include "internal/runtime/environment_testing.h"
#include "internal/runtime/runtime.h"
#include "pkg/host/host.h"

namespace mv::mvport {
namespace {

using namespace std::chrono_literals;

// One observation with any mix of text, float and integer; nullopt leaves a value unset. The
// timestamp is fixed at 42 so that expected JSON can be written out literally.
std::shared_ptr<records::Observation> Obs(std::optional<std::string> text, std::optional<double> f,
                                          std::optional<double> i, records::TagMap tags = {}) {
  auto o = std::make_shared<records::Observation>();
  o->Timestamp = 42;
  o->StringValue = std::move(text);
  o->FloatValue = f;
  o->IntValue = i;
  o->Tags = std::move(tags);
  return o;
}

// Wraps the observations in a single group whose LogType is `dataset`, the value BuildRecords
// checks against the features for text. The other attributes are constants that reappear in the
// expected JSON.
records::Observations Batch(std::string_view dataset,
                            std::vector<std::shared_ptr<records::Observation>> obs,
                            records::TagMap group_tags = {}) {
  auto attrs = std::make_shared<records::ObservationAttributes>();
  attrs->Name = "r.count";
  attrs->SourceType = "File";
  attrs->SourceName = "app";
  attrs->StatType = "count";
  attrs->LogType = std::string(dataset);
  attrs->CustomTags = std::move(group_tags);
  auto g = std::make_shared<records::ObservationGroup>();
  g->Attributes = attrs;
  g->Observations.assign(obs.begin(), obs.end());
  records::Observations b;
  b.Groups.push_back(g);
  return b;
}

records::Features Features(std::string_view text) { return records::NewFeatures(text).first; }

// Waits until the work queue finished `n` items (Stop would discard those still queued).
bool WaitPerformed(const Pusher& p, double n) {
  // Errors and successes are added up because a failed item is finished too. Callers that expect
  // one or the other check the separate counter afterwards.
  return testwait::Eventually(
      [&] { return p.streamer().ErrorCount() + p.streamer().SuccessCount() >= n; });
}

TEST(BuildRecords, KeepsWhatTheFeaturesAccept) {
  // Has neither text nor number, so BuildRecords has nothing to take from it even with both
  // features accepted.
  auto binary = Obs(std::nullopt, std::nullopt, std::nullopt);
  binary->BinaryValue = std::make_shared<const std::string>("raw");
  struct Case {
    const char* name;
    records::Observations batch;
    const char* features;
    // Compared as whole strings, so key order counts. Empty "host" and "tag" still appear, while
    // an empty configuration id leaves no key at all.
    std::vector<std::string> json;  // one expected record each
  } cases[] = {
      {"text of an accepted dataset",
       Batch("log", {Obs("boom", std::nullopt, std::nullopt)}),
       "log",
       {R"({"name":"r.count","source_type":"File","source_name":"app","stat_type":"count",)"
        R"("log_type":"log","host":"","tag":"","timestamp":42,"message":"boom"})"}},
      {"text of a dataset not accepted",
       Batch("log", {Obs("boom", std::nullopt, std::nullopt)}),
       "metric",
       {}},
      {"integer only",
       Batch("metric", {Obs(std::nullopt, std::nullopt, 7)}),
       "metric",
       {R"({"name":"r.count","source_type":"File","source_name":"app","stat_type":"count",)"
        R"("log_type":"metric","host":"","tag":"","timestamp":42,"metric_value":7})"}},
      {"float wins over integer",
       Batch("metric", {Obs(std::nullopt, 2.5, 7)}),
       "metric",
       {R"({"name":"r.count","source_type":"File","source_name":"app","stat_type":"count",)"
        R"("log_type":"metric","host":"","tag":"","timestamp":42,"metric_value":2.5})"}},
      {"number without the metric feature",
       Batch("metric", {Obs(std::nullopt, 2.5, 7)}),
       "log",
       {}},
      {"binary value", Batch("log", {binary}), "log,metric", {}},
      {"group tags win",
       Batch("metric", {Obs(std::nullopt, 1, std::nullopt, {{"a", "1"}})},
             {{"a", "2"}, {"b", "3"}}),
       "metric",
       {R"({"name":"r.count","source_type":"File","source_name":"app","stat_type":"count",)"
        R"("log_type":"metric","host":"","tag":"","timestamp":42,)"
        R"("custom_tags":{"a":"2","b":"3"},"metric_value":1})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto records = BuildRecords(c.batch, Features(c.features));
    // Fatal on a mismatch, because the loop below indexes both lists with the same i.
    ASSERT_EQ(records.size(), c.json.size());
    for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records::ToJSON(records[i]), c.json[i]);
  }
}

// Each case must fail while its options are applied. The port case uses a valid address, so only
// the range check can refuse it.
TEST(NewPusher, RefusesMissingOrBadDestinations) {
  struct Case {
    const char* name;
    std::vector<Option> options;
    const char* error;  // a part of it
  } cases[] = {
      {"no options",
       {},
       "missing option option must be defined for http endpoint or tcp host and port details"},
      {"unresolvable host", {WithTCPEndpoint("no..such..host", 9000)}, "lookup"},
      {"port out of range", {WithTCPEndpoint("127.0.0.1", 70000)}, "invalid port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = NewPusher(Features("metric"), c.options);
    ASSERT_FALSE(p.has_value());
    EXPECT_NE(p.error().message().find(c.error), std::string::npos) << p.error().message();
  }
}

// A TCP destination when both host and port are set, an HTTP one for an endpoint; the first
// failing destination's error as it is.
TEST(FromStream, ReadsTheDestinationsOfTheEntry) {
  struct Case {
    const char* name;
    std::string host;
    uint64_t port;
    std::string endpoint;
    std::string tcp;    // TCPEndpoint() when built
    // Compared in full with the error text, so a prefix added on the way out of FromStream would
    // fail the case.
    const char* error;  // a part of it; null when it builds
  } cases[] = {
      {"both", "127.0.0.1", 7000, "http://127.0.0.1:7001/v0/collect", "127.0.0.1:7000", nullptr},
      {"tcp only", "127.0.0.1", 7000, "", "127.0.0.1:7000", nullptr},
      {"host without port", "127.0.0.1", 0, "http://127.0.0.1:7001/v0/collect", "", nullptr},
      {"port without host", "", 7000, "http://127.0.0.1:7001/v0/collect", "", nullptr},
      {"nothing", "", 7000, "", "",
       "missing option option must be defined for http endpoint or tcp host and port details"},
      {"bad tcp before http", "127.0.0.1", 70000, "http://127.0.0.1:7001/v0/collect", "",
       "address 127.0.0.1:70000: invalid port"},
  };
  const runtime::EnvironmentPtr env = runtime::testing::WithOwnServices();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::MVPortStream e;
    e.Host = c.host;
    e.Port = c.port;
    e.Endpoint = c.endpoint;
    auto p = FromStream(Features("log"), env, e);
    // A case that expects an error ends here, since there is no pusher to inspect or stop.
    if (c.error != nullptr) {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().String(), c.error);
      continue;
    }
    ASSERT_TRUE(p.has_value()) << p.error().String();
    // FromStream returns the general interface; the accessors checked below exist only on Pusher.
    auto* mv = dynamic_cast<Pusher*>(p->get());
    ASSERT_NE(mv, nullptr);
    EXPECT_EQ(mv->Name(), "MV-Port-Pusher-2");
    EXPECT_EQ(mv->streamer().Name(), "MV-Port-Pusher-2-Streamer");
    EXPECT_EQ(mv->hasTCP(), !c.tcp.empty());
    EXPECT_EQ(mv->TCPEndpoint(), c.tcp);
    EXPECT_EQ(mv->endpoint(), c.endpoint);
    EXPECT_TRUE(mv->Stop().has_value());
  }
}

// After `Stop` a batch is taken without an error: its items, one per destination, are dropped and
// counted by the stopped queue; a batch with nothing accepted queues nothing to drop.
TEST(NewPusher, BatchesAfterStopAreDroppedAndCounted) {
  // No listener is needed on this port: the TCP option resolves the address without connecting,
  // and the pusher is stopped before anything is queued.
  const int port = testport::FreePort();
  ASSERT_GT(port, 0);
  auto p = NewPusher(Features("metric"), {WithTCPEndpoint("127.0.0.1", port),
                                          WithHTTPEndpoint("http://127.0.0.1:1/v0/collect")});
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE((*p)->Stop().has_value());
  EXPECT_TRUE((*p)->BatchPush(Batch("metric", {Obs(std::nullopt, 1, std::nullopt)})).has_value());
  EXPECT_TRUE((*p)->BatchPush(Batch("log", {Obs("not accepted", std::nullopt, std::nullopt)})));
  // The accepted batch gives one TCP and one HTTP item, 2 drops in all. The "log" batch yields no
  // records under the "metric" feature and adds 0.
  EXPECT_EQ((*p)->streamer().DroppedCount(), 2);
  EXPECT_EQ((*p)->streamer().SuccessCount() + (*p)->streamer().ErrorCount(), 0);
}

// A loopback receiver answering each POST with the next status of a script (200 when it ran out).
class Receiver {
 public:
  explicit Receiver(std::vector<int> statuses) : statuses_(std::move(statuses)) {
    srv_.Post("/v0/collect", [this](const httplib::Request& req, httplib::Response& res) {
      // Handlers run on the server's threads while the test thread reads through Requests, so the
      // request list and the script position share this lock.
      std::lock_guard lock(mu_);
      reqs_.push_back(req);
      // With the script {503, 200} the first request gets 503, the second 200, and a third would
      // get the default 200.
      res.status = next_ < statuses_.size() ? statuses_[next_++] : 200;
    });
    // Binding comes before the thread starts, so the port is known for URL and any free one will
    // do. The constructor returns only once the server is running, so a first push cannot arrive
    // too early.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Receiver() {
    // stop makes listen_after_bind return. Joining first would wait on a server that is still
    // listening, and destroying a joinable std::thread terminates the process.
    srv_.stop();
    thread_.join();
  }
  std::string URL() const { return base::Sprintf("http://127.0.0.1:%d/v0/collect", port_); }
  // Returns a copy made under the lock, so the caller can examine it while the server goes on.
  std::vector<httplib::Request> Requests() {
    std::lock_guard lock(mu_);
    return reqs_;
  }

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<int> statuses_;
  size_t next_ = 0;
  std::vector<httplib::Request> reqs_;
};

class HTTPStepTest : public ::testing::Test {
 protected:
  // Gives the pusher a recognizable configuration id and tag, which the HTTP test looks for in the
  // headers.
  void SetUp() override {
    runtime::Config c;
    c.ConfigID = "cfg-id";
    c.Tag = "sender-tag";
    env_ = runtime::NewEnvironment(c, nullptr, nullptr);
  }
  runtime::EnvironmentPtr env_;
};

// The identity of the sending instance in headers, the retry on 5xx, and an answer outside 2xx
// failing the item.
TEST_F(HTTPStepTest, SendsIdentityRetriesAndCountsRefusals) {
  struct Case {
    const char* name;
    std::vector<int> statuses;
    // Requests the receiver must see, retries included: 2 for {503, 200}, but 1 for 401 and 400,
    // which are not retried.
    size_t requests;
    double errors;
  } cases[] = {
      {"accepted", {200}, 1, 0},
      {"retried after 503", {503, 200}, 2, 0},
      {"refused identity", {401}, 1, 1},
      {"refused body", {400}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver rcv(c.statuses);
    auto p = NewPusher(Features("metric"), {WithHTTPEndpoint(rcv.URL()), WithEnvironment(env_)});
    ASSERT_TRUE(p.has_value());
    EXPECT_FALSE((*p)->hasTCP());
    ASSERT_TRUE((*p)->BatchPush(Batch("metric", {Obs(std::nullopt, 1, std::nullopt)})).has_value());
    // Yields no records under the "metric" feature, so it must add neither a request nor a
    // finished item to the totals below.
    ASSERT_TRUE((*p)->BatchPush(Batch("log", {Obs("skipped", std::nullopt, std::nullopt)})));
    // Must come before Stop, which would discard an item still waiting in the queue.
    ASSERT_TRUE(WaitPerformed(**p, 1));
    EXPECT_TRUE((*p)->Stop().has_value());
    EXPECT_EQ((*p)->streamer().ErrorCount(), c.errors);
    // One item whatever the number of attempts: the 503 case makes two requests and still counts
    // once, as a success.
    EXPECT_EQ((*p)->streamer().ErrorCount() + (*p)->streamer().SuccessCount(), 1);
    auto reqs = rcv.Requests();
    // Fatal on a mismatch, so back() below is not called on an empty list.
    ASSERT_EQ(reqs.size(), c.requests);
    const httplib::Request& r = reqs.back();
    EXPECT_EQ(r.get_header_value("X-MV-Config-Id"), "cfg-id");
    EXPECT_EQ(r.get_header_value("X-MV-Tag"), "sender-tag");
    EXPECT_EQ(r.get_header_value("X-MV-Host"), host::HostName());
    std::vector<records::FlattenedObservation> got;
    ASSERT_TRUE(records::FromJSON(r.body, got).has_value()) << r.body;
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].MetricValue, 1.0);
    // Without a TCP destination nothing stamps the records, so the identity travels in the headers
    // alone and the body fields stay empty.
    EXPECT_EQ(got[0].ConfigID, "");
    EXPECT_EQ(got[0].Tag, "");
    EXPECT_EQ((*p)->Stop().has_value(), true);  // a second stop does nothing
  }
}

// A refused connection fails its item.
TEST_F(HTTPStepTest, TCPReceiverRefusingFailsTheItem) {
  // Nothing is started on this port, so the connect is expected to be refused. The option itself
  // still succeeds, and the failure shows up only in the queue's error count.
  const int port = testport::FreePort();
  ASSERT_GT(port, 0);
  auto p =
      NewPusher(Features("metric"), {WithTCPEndpoint("127.0.0.1", port), WithEnvironment(env_)});
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE((*p)->hasTCP());
  ASSERT_TRUE((*p)->BatchPush(Batch("metric", {Obs(std::nullopt, 1, std::nullopt)})).has_value());
  ASSERT_TRUE(WaitPerformed(**p, 1));
  EXPECT_TRUE((*p)->Stop().has_value());
  EXPECT_EQ((*p)->streamer().ErrorCount(), 1);
}

// A receiver that accepts and never reads cannot hold the one worker: the write gives up at the
// TCP bound and the item fails.
TEST_F(HTTPStepTest, AStuckTCPReceiverFailsTheItemAtTheBound) {
  // The test never calls accept. The kernel completes the handshake for a listening socket by
  // itself, so the pusher connects and then blocks in the write, which is the step under test.
  const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int small = 4096;
  ::setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  // The address was bound with port 0, which lets the system choose; getsockname puts the chosen
  // port into `a`.
  socklen_t len = sizeof(a);
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  auto p = NewPusher(Features("log"), {WithTCPEndpoint("127.0.0.1", ntohs(a.sin_port)),
                                       WithTCPTimeout(300ms), WithEnvironment(env_)});
  ASSERT_TRUE(p.has_value());
  // Far more than the socket buffers hold, so the write must wait for a reader that never reads.
  std::vector<std::shared_ptr<records::Observation>> obs;
  // The texts alone come to 2000 * 4096 = 8,192,000 bytes, all in one batch and therefore one TCP
  // item.
  for (int i = 0; i < 2000; ++i)
    obs.push_back(Obs(std::string(4096, 'x'), std::nullopt, std::nullopt));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE((*p)->BatchPush(Batch("log", obs)).has_value());
  // With 300 ms each for connecting and writing, the item should fail after roughly 300 to 600 ms.
  ASSERT_TRUE(WaitPerformed(**p, 1));
  // The item failed within the bound it was given: a pusher that kept the default bound would
  // still be waiting here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kTCPTimeout);
  EXPECT_EQ((*p)->streamer().ErrorCount(), 1);
  EXPECT_TRUE((*p)->Stop().has_value());
  ::close(lfd);
}

}  // namespace
}  // namespace mv::mvport
