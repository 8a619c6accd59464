/*
 * Checks the pusher end to end against librdkafka's built-in mock broker, and the settings code on
 * its own. A typical test starts a MockCluster, pushes batches through a pusher aimed at it, and
 * reads the topic back with a separate consumer to compare the exact texts. Failure cases aim at a
 * closed local port or at a broker that speaks neither TLS nor SASL, with bounds shortened so that
 * errors arrive within the test. The cluster is declared before the pusher, so the closing flush
 * in the pusher's destructor still finds a live broker. Tests that create no producer also run
 * under ThreadSanitizer.
 */
#include "internal/integration/kafka/kafka_pusher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "base/free_port.h"
#include "base/testpeer.h"
#include "internal/integration/multi_pusher.h"
#include "internal/runtime/environment_testing.h"
#include "pkg/tlsext/tlsext_testing.h"

namespace mv::kafka {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kTopic[] = "agent-metrics";

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

// librdkafka starts its threads with C11 thrd_create, which ThreadSanitizer does not intercept:
// their first allocation crashes the sanitizer's runtime. Tests that make a producer therefore
// run in the other builds only.
#define SKIP_UNDER_TSAN() \
  if (kThreadSanitizer)   \
  GTEST_SKIP() << "librdkafka's threads are invisible to ThreadSanitizer (C11 thrd_create)"

// A one-broker mock cluster of librdkafka with the test topic on a single partition, so that
// messages read back in the order they were written.
class MockCluster {
 public:
  // librdkafka hosts a mock cluster inside a client instance, so handle_ must exist first; it
  // sends no messages itself. rd_kafka_new takes over `conf` on success, which is why nothing
  // frees it here.
  MockCluster() {
    char errstr[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "log_level", "0", errstr, sizeof(errstr));
    handle_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof(errstr));
    cluster_ = rd_kafka_mock_cluster_new(handle_, 1);
    rd_kafka_mock_topic_create(cluster_, kTopic, 1, 1);
  }
  ~MockCluster() {
    // The cluster lives inside handle_, so it is destroyed first.
    rd_kafka_mock_cluster_destroy(cluster_);
    rd_kafka_destroy(handle_);
  }
  std::string Bootstraps() const { return rd_kafka_mock_cluster_bootstraps(cluster_); }

  // The values of the topic's messages, read from the start until `want` arrived or a minute
  // passed.
  std::vector<std::string> Read(size_t want) const {
    char errstr[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", Bootstraps().c_str(), errstr, sizeof(errstr));
    rd_kafka_conf_set(conf, "group.id", "reader", errstr, sizeof(errstr));
    rd_kafka_conf_set(conf, "log_level", "0", errstr, sizeof(errstr));
    rd_kafka_t* consumer = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof(errstr));
    rd_kafka_topic_partition_list_t* parts = rd_kafka_topic_partition_list_new(1);
    // An explicit start at the beginning makes each call read the whole topic again, whatever an
    // earlier reader saw. rd_kafka_assign copies the list, so it can be freed right after.
    rd_kafka_topic_partition_list_add(parts, kTopic, 0)->offset = RD_KAFKA_OFFSET_BEGINNING;
    rd_kafka_assign(consumer, parts);
    rd_kafka_topic_partition_list_destroy(parts);
    std::vector<std::string> out;
    const auto until =
        std::chrono::steady_clock::now() + testwait::ScaledWait(std::chrono::seconds(60));
    // Stops at `want` messages, or at the time limit with fewer, so a lost message shows as a
    // failed comparison in the caller and not as a hang. A poll waits at most 100 ms before the
    // limit is checked again.
    while (out.size() < want && std::chrono::steady_clock::now() < until) {
      rd_kafka_message_t* m = rd_kafka_consumer_poll(consumer, 100);
      if (m == nullptr) continue;
      // Error events also arrive as messages; they are freed but not counted. The payload is
      // copied out, since it dies with the message.
      if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
        EXPECT_EQ(m->key_len, 0u) << "messages carry no key";
        out.emplace_back(static_cast<const char*>(m->payload), m->len);
      }
      rd_kafka_message_destroy(m);
    }
    rd_kafka_consumer_close(consumer);
    rd_kafka_destroy(consumer);
    return out;
  }

 private:
  rd_kafka_t* handle_ = nullptr;
  rd_kafka_mock_cluster_t* cluster_ = nullptr;
};

// Either value may be absent; with both absent the observation holds no number and the pusher
// writes nothing for it.
std::shared_ptr<const records::Observation> Num(std::optional<double> f, std::optional<double> i) {
  auto o = std::make_shared<records::Observation>();
  o->FloatValue = f;
  o->IntValue = i;
  return o;
}

std::shared_ptr<const records::Observation> Text(std::string s) {
  auto o = std::make_shared<records::Observation>();
  o->StringValue = std::move(s);
  return o;
}

std::shared_ptr<const records::ObservationGroup> Group(
    std::string name, std::vector<std::shared_ptr<const records::Observation>> obs,
    records::DataSetType log_type = {}) {
  auto attrs = std::make_shared<records::ObservationAttributes>();
  attrs->Name = std::move(name);
  attrs->LogType = log_type;
  auto g = std::make_shared<records::ObservationGroup>();
  g->Attributes = attrs;
  g->Observations = std::move(obs);
  return g;
}

// A short wait for room in the producer's queue; deliveries and the closing flush to the mock
// cluster may take as long as a loaded machine needs.
KafkaOptions Short() {
  KafkaOptions o;
  // The text "after 300ms" that FullQueueReturnsWithinTheBound expects comes from this value.
  o.queue_wait = std::chrono::milliseconds(300);
  o.message_timeout = std::chrono::seconds(60);
  o.flush_timeout = std::chrono::seconds(60);
  o.properties["log_level"] = "0";
  return o;
}

// A pusher without features writing to kTopic of `cluster`, with the options of Short.
auto PusherOn(MockCluster& cluster) {
  return NewKafkaPusher(records::Features{}, {cluster.Bootstraps()}, kTopic, std::nullopt,
                        std::nullopt, Short());
}

TEST(KafkaPusher, WritesEveryNumberAsNameAndValueWhateverTheFeatures) {
  SKIP_UNDER_TSAN();
  MockCluster cluster;
  // No dataset accepted at all: the pusher writes numbers anyway.
  auto p = PusherOn(cluster);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ((*p)->Name(), "KafkaPusher:agent-metrics");

  records::Observations batch;
  // Five messages come out of these groups: `both` uses FloatValue 1.25 and leaves 99 out, the two
  // texts give none, and `mixed` gives two, since its text and the observation without a value are
  // skipped. 1e20 shows that large numbers are written in plain decimal, without an exponent.
  batch.Groups = {
      Group("x", {Num(2.5, std::nullopt)}),
      Group("ints", {Num(std::nullopt, 7)}),
      Group("both", {Num(1.25, 99)}),
      Group("texts", {Text("a line"), Text("another")}, "log"),
      Group("mixed", {Text("skipped"), Num(-0.5, std::nullopt), Num(std::nullopt, std::nullopt),
                      Num(1e20, std::nullopt)}),
  };
  ASSERT_TRUE((*p)->BatchPush(batch));
  EXPECT_THAT(cluster.Read(5),
              ElementsAre("x: 2.500000", "ints: 7.000000", "both: 1.250000", "mixed: -0.500000",
                          "mixed: 100000000000000000000.000000"));
  EXPECT_TRUE((*p)->Stop());
  EXPECT_TRUE((*p)->Stop()) << "a second Stop succeeds";
}

TEST(KafkaPusher, TextOnlyBatchWritesNothing) {
  SKIP_UNDER_TSAN();
  MockCluster cluster;
  auto p = PusherOn(cluster);
  ASSERT_TRUE(p);
  records::Observations batch;
  batch.Groups = {Group("t", {Text("one"), Text("two")}, "log")};
  EXPECT_TRUE((*p)->BatchPush(batch));
  EXPECT_TRUE((*p)->BatchPush(records::Observations{}));
  // Stop flushes, so a message queued by mistake would reach the topic before the marker and be
  // read in its place.
  ASSERT_TRUE((*p)->Stop());
  // A marker written afterwards is the first message: nothing came before it.
  auto marker = PusherOn(cluster);
  ASSERT_TRUE(marker);
  batch.Groups = {Group("marker", {Num(1, std::nullopt)})};
  ASSERT_TRUE((*marker)->BatchPush(batch));
  EXPECT_THAT(cluster.Read(1), ElementsAre("marker: 1.000000"));
}

TEST(KafkaPusher, AfterStopEveryValueFails) {
  SKIP_UNDER_TSAN();
  MockCluster cluster;
  auto p = PusherOn(cluster);
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->Stop());
  records::Observations batch;
  // Three numbers and one text: each number gets its own error and the text none, hence three
  // items below.
  batch.Groups = {Group("a", {Num(1, std::nullopt), Text("t"), Num(std::nullopt, 2)}),
                  Group("b", {Num(3, std::nullopt)})};
  auto st = (*p)->BatchPush(batch);
  ASSERT_FALSE(st);
  ASSERT_EQ(st.error().items().size(), 3u) << st.error().message();
  EXPECT_THAT(st.error().items()[0].message(),
              HasSubstr("KafkaPusher:agent-metrics is not running"));
}

// A pusher shared by workflows: writers on several threads while another stops it. Every value is
// either written or refused, none is counted twice, and nothing touches the closed producer.
TEST(KafkaPusher, ConcurrentWritersAndStop) {
  SKIP_UNDER_TSAN();
  MockCluster cluster;
  auto p = PusherOn(cluster);
  ASSERT_TRUE(p);
  records::Observations batch;
  batch.Groups = {Group("x", {Num(1, std::nullopt), Num(2, std::nullopt)})};
  // `refused` counts error items, and a closed pusher adds one per number. Items and values match
  // as long as the queue does not fill up, which would fold several values into one error.
  std::atomic<int> refused{0}, pushes{0};
  std::vector<std::jthread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto st = (*p)->BatchPush(batch);
        pushes.fetch_add(1);
        if (!st) refused.fetch_add(static_cast<int>(st.error().items().size()));
      }
    });
  }
  while (pushes.load() < 100) std::this_thread::yield();
  // At least 100 pushes are complete by now, so some values are written before the close; writers
  // still running may then meet the closed pusher.
  EXPECT_TRUE((*p)->Stop());
  // Clearing the jthreads joins them, so `refused` is final when it is read.
  writers.clear();
  // 4 writers with 200 pushes of 2 values make 1600 values. If 500 pushes were refused, that would
  // be 1000 error items, leaving 600 messages to find.
  const size_t written = static_cast<size_t>(4 * 200 * 2 - refused.load());
  EXPECT_GT(written, 0u);
  EXPECT_EQ(cluster.Read(written).size(), written);
}

// Needs no skip under ThreadSanitizer: accepted names are tried on loadSASLConfig alone, and the
// refused ones end NewKafkaPusher before it creates a producer.
TEST(KafkaPusher, SASLMechanismsAreComparedExactly) {
  struct Case {
    std::string mechanism;
    bool ok;
    size_t props;
  } cases[] = {
      {"", true, 0},
      {"PLAIN", true, 3},
      {"SCRAM-SHA-256", true, 3},
      {"SCRAM-SHA-512", true, 3},
      {"plain", false, 0},
      {"SCRAM-SHA-1", false, 0},
  };
  // The three properties are the mechanism, the user name and the password; an empty mechanism is
  // accepted and gives none, which means no SASL.
  for (const auto& c : cases) {
    auto props = loadSASLConfig({"user", "pass", c.mechanism});
    ASSERT_EQ(props.has_value(), c.ok) << c.mechanism;
    if (c.ok) {
      EXPECT_EQ(props->size(), c.props) << c.mechanism;
      continue;
    }
    auto p = NewKafkaPusher(records::Features{}, {"127.0.0.1:1"}, kTopic, std::nullopt,
                            SASLConfig{"user", "pass", c.mechanism}, Short());
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), "invalid sasl config invalid SASL mechanism: " + c.mechanism +
                                       " supported mechanisms: PLAIN/SCRAM-SHA-256/SCRAM-SHA-512");
  }
}

// Each case returns before rd_kafka_new: no broker, no topic, then a CA file that does not exist.
// The last also shows that TLS files are loaded during construction and not at the first
// connection.
TEST(KafkaPusher, ConstructionErrors) {
  EXPECT_FALSE(NewKafkaPusher(records::Features{}, {}, kTopic, std::nullopt, std::nullopt));
  EXPECT_FALSE(
      NewKafkaPusher(records::Features{}, {"127.0.0.1:1"}, "", std::nullopt, std::nullopt));
  tlsext::Config bad;
  bad.CAFile = "/nonexistent/ca.pem";
  auto p = NewKafkaPusher(records::Features{}, {"127.0.0.1:1"}, kTopic, bad, std::nullopt);
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().message(), ::testing::StartsWith("invalid tls config "));
}

// The fan-out gauge keeps the type text the pusher had before it moved to mv::kafka.
TEST(KafkaPusher, FanOutGaugeKeepsItsTypeText) {
  SKIP_UNDER_TSAN();
  auto p = NewKafkaPusher(records::Features{}, {"127.0.0.1:1"}, kTopic, std::nullopt, std::nullopt,
                          Short());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(integration::TypeText(**p), "*integration.KafkaPusher");
  integration::MultiPusher fan_out("wf", {*p});
  // The gauge name joins the workflow name `wf` and the type text, so a changed text would rename
  // the gauge for whoever reads it.
  EXPECT_THAT(fan_out.GaugeNames(),
              ElementsAre("agent.workflows.wf.pushers.*integration.KafkaPusher"));
  EXPECT_TRUE(fan_out.Stop());
}

TEST(KafkaEndpointTest, SplitsTrimsAndDropsEmptyParts) {
  // Splits into three parts: " a:9092 " is trimmed, the blank one is dropped and "b:9092" stays as
  // it is.
  auto b = parseKafkaEndpoint(" a:9092 , ,b:9092");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b, (std::vector<std::string>{"a:9092", "b:9092"}));
  auto none = parseKafkaEndpoint(" , ,\t");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().String(),
            "Invalid kafka config, no valid broker found in Kafka endpoint: \" , ,\\t\"");
}

config::KafkaStream KafkaStream(std::string endpoint) {
  config::KafkaStream s;
  s.Endpoint = std::move(endpoint);
  s.Topic = "t";
  return s;
}

TEST(KafkaStreamTest, ReadsBrokersTopicTLSAndSASL) {
  auto plain = KafkaStream("a:9092, b:9092");
  plain.SASL = config::SASL{"user", "pw", std::nullopt};
  const auto before = plain;
  auto s = ReadStream(plain);
  ASSERT_TRUE(s.has_value()) << s.error().String();
  EXPECT_EQ(plain, before);  // the document is left as loaded
  EXPECT_EQ(s->brokers, (std::vector<std::string>{"a:9092", "b:9092"}));
  EXPECT_EQ(s->topic, "t");
  ASSERT_TRUE(s->sasl.has_value());
  EXPECT_EQ(s->sasl->Username, "user");
  EXPECT_EQ(s->sasl->Password, "pw");
  EXPECT_EQ(s->sasl->Mechanism, "PLAIN");  // none named
  EXPECT_EQ(s->tls.CAFile, "");            // no "tls" block: an empty record
  EXPECT_FALSE(s->tls.DisableVerify);

  auto named = KafkaStream("a:9092");
  named.SASL = config::SASL{"user", "pw", "SCRAM-SHA-512"};
  // ReadStream copies these fields by position, so each text differs from the others: two swapped
  // fields would fail the checks below.
  named.TLS =
      config::TLS{true, "ca.pem", "/ca", "crt.pem", "key.pem", "kpw", "RequireAnyClientCert"};
  s = ReadStream(named);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->sasl->Mechanism, "SCRAM-SHA-512");
  EXPECT_TRUE(s->tls.DisableVerify);
  EXPECT_EQ(s->tls.CAFile, "ca.pem");
  EXPECT_EQ(s->tls.CAPath, "/ca");
  EXPECT_EQ(s->tls.CRTFile, "crt.pem");
  EXPECT_EQ(s->tls.KeyFile, "key.pem");
  EXPECT_EQ(s->tls.KeyPassword, "kpw");
  EXPECT_EQ(s->tls.ClientAuthType, "RequireAnyClientCert");

  // Without a block there is no SASL at all, unlike the first case, where a block that names no
  // mechanism becomes PLAIN.
  s = ReadStream(KafkaStream("a:9092"));
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->sasl.has_value());
}

// The endpoint's error comes back as it is; the producer's refusal is worded by the stream.
TEST(KafkaStreamTest, FromStreamBuildsOrWordsTheError) {
  SKIP_UNDER_TSAN();
  const runtime::EnvironmentPtr env = runtime::testing::Tagged("tag");
  auto bad_endpoint = FromStream(records::Features{}, env, KafkaStream(" , "));
  ASSERT_FALSE(bad_endpoint.has_value());
  EXPECT_EQ(bad_endpoint.error().String(),
            "Invalid kafka config, no valid broker found in Kafka endpoint: \" , \"");

  // ReadStream passes the mechanism on unchecked; loadSASLConfig refuses the lower-case name,
  // NewKafkaPusher adds its prefix and FromStream puts its own in front, which gives the nested
  // text below.
  auto refused = KafkaStream("127.0.0.1:1");
  refused.SASL = config::SASL{"user", "pw", "plain"};
  auto p = FromStream(records::Features{}, env, refused);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().String(),
            "failed to initialize kafka pusher. err: invalid sasl config invalid SASL mechanism: "
            "plain supported mechanisms: PLAIN/SCRAM-SHA-256/SCRAM-SHA-512");

  // Construction talks to no broker: the address is a closed local port.
  p = FromStream(records::Features{}, env, KafkaStream("127.0.0.1:1"));
  ASSERT_TRUE(p.has_value()) << p.error().String();
  EXPECT_EQ((*p)->Name(), "KafkaPusher:t");
  EXPECT_NE(dynamic_cast<KafkaPusher*>(p->get()), nullptr);
  EXPECT_TRUE((*p)->Stop());
}

// The decoded certificate and key reach librdkafka in memory, so a key that was encrypted on disk
// works; the producer accepts the result.
TEST(KafkaPusher, TLSSettingsGoToTheProducerInMemory) {
  SKIP_UNDER_TSAN();
  auto certs = tlsext::testing::TestCerts::Make();
  if (!certs.ok)
    MV_PEER_DID_NOT_START("openssl", "the openssl command could not make test certificates");
  tlsext::Config conf;
  conf.CAFile = certs.ca;
  conf.CRTFile = certs.client;
  conf.KeyFile = certs.client_enc_key;
  conf.KeyPassword = "secret";
  auto loaded = tlsext::LoadTLSConfig(conf);
  ASSERT_TRUE(loaded) << loaded.error().message();
  auto props = TLSProperties(**loaded);
  ASSERT_TRUE(props) << props.error().message();
  EXPECT_THAT((*props)["ssl.ca.pem"], HasSubstr("BEGIN CERTIFICATE"));
  EXPECT_THAT((*props)["ssl.certificate.pem"], HasSubstr("BEGIN CERTIFICATE"));
  // This header marks an unencrypted PKCS#8 key; one still encrypted would read BEGIN ENCRYPTED
  // PRIVATE KEY.
  EXPECT_THAT((*props)["ssl.key.pem"], HasSubstr("BEGIN PRIVATE KEY"));
  EXPECT_THAT((*props)["ssl.key.pem"], ::testing::Not(HasSubstr("ENCRYPTED")));
  EXPECT_EQ((*props)["ssl.endpoint.identification.algorithm"], "https");

  // Goes through the files a second time, as NewKafkaPusher loads them itself; the directory can
  // be removed only after that.
  auto p =
      NewKafkaPusher(records::Features{}, {"127.0.0.1:1"}, kTopic, conf, std::nullopt, Short());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE((*p)->Stop());
  std::filesystem::remove_all(certs.dir);

  conf = {};
  // DisableVerify turns up as the switched-off verification property, and without a certificate
  // TLSProperties sets no key.
  conf.DisableVerify = true;
  props = TLSProperties(**tlsext::LoadTLSConfig(conf));
  ASSERT_TRUE(props);
  EXPECT_EQ((*props)["enable.ssl.certificate.verification"], "false");
  EXPECT_FALSE(props->contains("ssl.key.pem"));
}

// The mock cluster answers neither TLS nor SASL: the failed deliveries come back as errors from a
// later BatchPush or from Stop, and nothing hangs.
TEST(KafkaPusher, TLSOrSASLAgainstThePlaintextMockFails) {
  SKIP_UNDER_TSAN();
  struct Case {
    const char* name;
    std::optional<tlsext::Config> tls;
    std::optional<SASLConfig> sasl;
  } cases[] = {
      {"tls", tlsext::Config{}, std::nullopt},
      {"sasl plain", std::nullopt, SASLConfig{"u", "p", "PLAIN"}},
      {"sasl scram over tls", tlsext::Config{}, SASLConfig{"u", "p", "SCRAM-SHA-512"}},
  };
  // An empty tls record is enough to switch TLS on, so the cases use ssl, sasl_plaintext and
  // sasl_ssl in turn.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MockCluster cluster;
    KafkaOptions o = Short();
    // The messages cannot be delivered here, so a short time-out makes the producer report them as
    // failed soon.
    o.message_timeout = std::chrono::milliseconds(300);
    auto p = NewKafkaPusher(records::Features{}, {cluster.Bootstraps()}, kTopic, c.tls, c.sasl, o);
    ASSERT_TRUE(p) << p.error().message();
    records::Observations batch;
    batch.Groups = {Group("x", {Num(1, std::nullopt), Num(2, std::nullopt)})};
    EXPECT_TRUE((*p)->BatchPush(batch)) << "the values are queued";
    // The poll thread serves the reports, so the count rises without further pushes. Taking the
    // errors does not reset this total.
    testwait::Eventually([&] { return (*p)->DeliveryFailures() >= 2; });
    ASSERT_EQ((*p)->DeliveryFailures(), 2u);
    // An empty batch writes nothing, yet collects the failures of the earlier one; the call after
    // it finds the pending count at zero.
    auto st = (*p)->BatchPush(records::Observations{});
    ASSERT_FALSE(st);
    EXPECT_THAT(
        st.error().message(),
        HasSubstr("KafkaPusher:agent-metrics: 2 messages were not delivered, last error: "));
    EXPECT_TRUE((*p)->BatchPush(records::Observations{})) << "each failure is reported once";
    EXPECT_TRUE((*p)->Stop());
  }
}

// With no broker to take them and a queue of two, a batch of ten values gives up after the
// queue wait and says how many were not written; Stop's flush is bounded as well.
TEST(KafkaPusher, FullQueueReturnsWithinTheBound) {
  SKIP_UNDER_TSAN();
  KafkaOptions o = Short();
  // Longer than the queue wait, so that the two queued messages do not expire during it and make
  // room for others.
  o.message_timeout = std::chrono::seconds(30);
  o.flush_timeout = std::chrono::milliseconds(200);
  o.properties["queue.buffering.max.messages"] = "2";
  auto p =
      NewKafkaPusher(records::Features{}, {"127.0.0.1:" + std::to_string(testport::FreePort())},
                     kTopic, std::nullopt, std::nullopt, o);
  ASSERT_TRUE(p) << p.error().message();
  records::Observations batch;
  std::vector<std::shared_ptr<const records::Observation>> obs;
  for (int i = 0; i < 10; ++i) obs.push_back(Num(i, std::nullopt));
  batch.Groups = {Group("x", obs)};
  // Values 0 and 1 fill the queue. Value 2 retries until the 300 ms are over, then 3 to 9 are
  // counted without a try: 1 + 7 = 8.
  auto st = (*p)->BatchPush(batch);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(),
              HasSubstr("KafkaPusher:agent-metrics: producer queue still full after 300ms, 8 "
                        "values not written"));
  // The flush ends after 200 ms with both messages still queued; the purge turns them into two
  // failure reports, and their text becomes the cause in Stop's error.
  auto stopped = (*p)->Stop();
  ASSERT_FALSE(stopped);
  EXPECT_THAT(stopped.error().message(),
              ::testing::MatchesRegex("KafkaPusher: agent-metrics closure error: .+ "));
  EXPECT_THAT(stopped.error().message(), HasSubstr("2 messages were not delivered"));
}

}  // namespace
}  // namespace mv::kafka
