#include "internal/input/mvport/tailer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "base/free_port.h"
#include "base/sprintf.h"
#include "internal/input/input_testing.h"
#include "internal/input/mvport/mvport_testing.h"
#include "internal/integration/mvport/pusher.h"
#include "internal/runtime/runtime.h"
#include "pkg/health/health.h"
#include "pkg/host/host.h"
#include "pkg/log/log.h"

namespace mv::input::mvport {
namespace {

using namespace std::chrono_literals;

constexpr const char* kConfigID = "11111111-2222-3333-4444-555555555555";
constexpr const char* kTag = "heavy";

// Keeps what it is given; while held, Ingest waits until released or stopped.
class RecordingIngester : public input::testing::HoldingIngester {
 public:
  RecordingIngester() : HoldingIngester("recording") {}
};

records::SourceDef Source(const std::string& protocol, uint64_t port = 0) {
  records::SourceDef def;
  def.Tag = kTag;
  def.Host = "h";
  def.Type = std::string(records::kSourceMVPortCollector);
  def.Protocol = protocol;
  def.Port = port;
  return def;
}

// The JSON of one record with this agent's identity (or the given one).
std::string Record(const std::string& value_member, const std::string& config_id = kConfigID,
                   const std::string& tag = kTag) {
  return base::Sprintf(
      R"({"name":"r.count","source_type":"File","source_name":"app","log_type":"metric",)"
      R"("host":"sender","tag":"%s","config_id":"%s","timestamp":1700000000000000000,%s})",
      tag, config_id, value_member);
}

using testing::Dial;
using testing::WriteAll;

// True when the peer closed the connection (reads until then, for at most `limit`).
bool ClosedByPeer(int fd, std::chrono::milliseconds limit = testwait::ScaledWait(60s)) {
  return testing::ReadUntilClosed(fd, limit);
}

class TailerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime::Config c;
    c.ConfigID = kConfigID;
    c.Tag = kTag;
    env_ = runtime::NewEnvironment(c, nullptr, nullptr);
  }

  std::unique_ptr<Tailer> Started(const std::string& protocol, TailerOptions opts = {}) {
    opts.listen_host = "127.0.0.1";
    opts.env = env_;
    auto made = NewTailer(Source(protocol), ing_, opts);
    EXPECT_TRUE(made.has_value());
    if (!made) return nullptr;
    EXPECT_TRUE((*made)->Start().has_value());
    return std::move(*made);
  }

  std::shared_ptr<RecordingIngester> ing_ = std::make_shared<RecordingIngester>();
  runtime::EnvironmentPtr env_;
};

records::Observations Batch() {
  auto attrs = std::make_shared<records::ObservationAttributes>();
  attrs->Name = "errors.count";
  attrs->SourceType = "File";
  attrs->SourceName = "app";
  attrs->LogType = std::string(records::kDataSetLog);
  attrs->CustomTags = {{"env", "prod"}};
  auto group = std::make_shared<records::ObservationGroup>();
  group->Attributes = attrs;
  auto metric = std::make_shared<records::Observation>();
  metric->Timestamp = 1700000000000000001;
  metric->FloatValue = 2.5;
  auto text = std::make_shared<records::Observation>();
  text->Timestamp = 1700000000000000002;
  text->StringValue = "disk <full> & more";
  group->Observations = {metric, text};
  records::Observations b;
  b.Groups.push_back(group);
  return b;
}

// Our pusher against our collector, per destination set: every record arrives once per
// destination, with its value, time and tags; over TCP with the sender's identity in the fields.
TEST_F(TailerTest, PusherAndCollectorPairs) {
  struct Case {
    const char* name;
    bool tcp, http;
  } cases[] = {{"http", false, true}, {"tcp", true, false}, {"both", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto http_ing = std::make_shared<RecordingIngester>();
    auto tcp_ing = std::make_shared<RecordingIngester>();
    std::unique_ptr<Tailer> http_t, tcp_t;
    std::vector<mv::mvport::Option> opts;
    if (c.tcp) {
      auto made = NewTailer(Source("tcp"), tcp_ing, {.listen_host = "127.0.0.1", .env = env_});
      ASSERT_TRUE(made.has_value());
      tcp_t = std::move(*made);
      ASSERT_TRUE(tcp_t->Start().has_value());
      opts.push_back(mv::mvport::WithTCPEndpoint("127.0.0.1", tcp_t->Port()));
    }
    if (c.http) {
      auto made = NewTailer(Source("http"), http_ing, {.listen_host = "127.0.0.1", .env = env_});
      ASSERT_TRUE(made.has_value());
      http_t = std::move(*made);
      ASSERT_TRUE(http_t->Start().has_value());
      opts.push_back(mv::mvport::WithHTTPEndpoint(
          base::Sprintf("http://127.0.0.1:%d/v0/collect", http_t->Port())));
    }
    auto [features, st] = records::NewFeatures("metric,log");
    ASSERT_TRUE(st.has_value());
    opts.push_back(mv::mvport::WithEnvironment(env_));
    auto pusher = mv::mvport::NewPusher(features, opts);
    ASSERT_TRUE(pusher.has_value()) << pusher.error().message();
    ASSERT_TRUE((*pusher)->BatchPush(Batch()).has_value());

    for (auto* ing : {c.tcp ? tcp_ing.get() : nullptr, c.http ? http_ing.get() : nullptr}) {
      if (ing == nullptr) continue;
      const bool over_tcp = ing == tcp_ing.get();
      auto msgs = ing->WaitFor(2);
      ASSERT_EQ(msgs.size(), 2u);
      EXPECT_EQ(msgs[0].ID, Source(over_tcp ? "tcp" : "http").Name());
      EXPECT_EQ(msgs[0].Timestamp, 1700000000000000001);
      EXPECT_EQ(msgs[0].Fields.at("_value"), "2.5");
      EXPECT_EQ(msgs[1].Fields.at("_value"), "disk <full> & more");
      EXPECT_EQ(msgs[1].Fields.at("logType"), "log");
      EXPECT_EQ(msgs[1].Fields.at("env"), "prod");
      EXPECT_EQ(msgs[0].Data, nullptr);
      EXPECT_GT(msgs[0].CustomSize, 0);
      // Over HTTP alone the identity travels in headers only; the TCP step fills the shared
      // records, so with both destinations the HTTP body carries it too.
      const bool identity = c.tcp;
      EXPECT_EQ(msgs[0].Fields.at("tag"), identity ? kTag : "");
      EXPECT_EQ(msgs[0].Fields.at("host"), identity ? host::HostName() : "");
    }
    EXPECT_TRUE((*pusher)->Stop().has_value());
    EXPECT_EQ((*pusher)->streamer().ErrorCount(), 0);
    if (http_t) (void)http_t->Stop();
    if (tcp_t) (void)tcp_t->Stop();
  }
}

TEST_F(TailerTest, HTTPRequests) {
  TailerOptions opts;
  opts.max_batch_bytes = 4096;
  auto t = Started("http", opts);
  ASSERT_NE(t, nullptr);
  httplib::Client cl("127.0.0.1", t->Port());
  const httplib::Headers good = {
      {"X-MV-Config-Id", kConfigID}, {"X-MV-Tag", kTag}, {"X-MV-Host", "sender"}};
  const httplib::Headers foreign_tag = {{"X-MV-Config-Id", kConfigID}, {"X-MV-Tag", "other"}};
  const httplib::Headers foreign_id = {{"X-MV-Config-Id", "nope"}, {"X-MV-Tag", kTag}};

  std::string two = "[" + Record(R"("metric_value":1)") + "," + Record(R"("message":"m")") + "]";
  two.resize(1001, ' ');  // 1001 bytes: 500 each, truncated
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    httplib::Headers headers;
    std::string body;
    int status;
    size_t messages;
  } cases[] = {
      {"two records", "POST", "/v0/collect", good, two, 200, 2},
      {"empty array", "POST", "/v0/collect", good, "[]", 200, 0},
      {"foreign tag", "POST", "/v0/collect", foreign_tag, two, 401, 0},
      {"foreign config id", "POST", "/v0/collect", foreign_id, two, 401, 0},
      {"not json", "POST", "/v0/collect", good, "hello", 400, 0},
      {"object, not array", "POST", "/v0/collect", good, "{}", 400, 0},
      {"text timestamp", "POST", "/v0/collect", good,
       R"([{"source_type":"a","source_name":"b","log_type":"metric","timestamp":"now"}])", 400, 0},
      {"invalid utf-8", "POST", "/v0/collect", good,
       "[{\"source_type\":\"\xff\xfe\",\"source_name\":\"b\",\"log_type\":\"log\"}]", 400, 0},
      {"too long", "POST", "/v0/collect", good, std::string(5000, ' ') + "[]", 413, 0},
      {"get", "GET", "/v0/collect", good, "", 404, 0},
      {"other path", "POST", "/v0/other", good, "[]", 404, 0},
  };
  size_t expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Result res = std::string(c.method) == "GET"
                              ? cl.Get(c.path, c.headers)
                              : cl.Post(c.path, c.headers, c.body, "application/json");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status);
    if (c.status != 404) {
      EXPECT_EQ(res->body, "");
    }
    expected += c.messages;
    // Every batch is forwarded before the next request's: waiting for the count keeps order.
    EXPECT_EQ(ing_->WaitFor(expected).size(), expected);
  }
  auto msgs = ing_->WaitFor(2);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].CustomSize, 500);
  EXPECT_EQ(msgs[1].CustomSize, 500);
  EXPECT_EQ(msgs[0].Fields.at("_value"), "1");
  EXPECT_EQ(msgs[1].Fields.at("_value"), "m");
  EXPECT_EQ(msgs[0].Fields.at("tag"), kTag);
  (void)t->Stop();
  EXPECT_EQ(ing_->Count(), 2u);
}

TEST_F(TailerTest, TCPLines) {
  // Only the end of the stream closes the connection here, not its deadline.
  TailerOptions opts;
  opts.conn_deadline = std::chrono::minutes(10);
  auto t = Started("tcp", opts);
  ASSERT_NE(t, nullptr);
  const std::string three = "[" + Record(R"("metric_value":1)") + "," +
                            Record(R"("metric_value":2)") + "," + Record(R"("message":"x")") +
                            "]\n";
  const int fd = Dial(t->Port());
  ASSERT_GE(fd, 0);
  std::string wire;
  wire += "[" + Record(R"("metric_value":9)", "foreign-id") + "]\n";        // skipped
  wire += "[" + Record(R"("metric_value":9)", kConfigID, "other") + "]\n";  // skipped
  wire += "not json\n";                                                     // skipped
  wire += "[{\"source_type\":\"\xff\"}]\n";                                 // skipped
  wire += three;
  wire += three;
  wire += "[" + Record(R"("metric_value":7)");  // no newline: dropped at the end of stream
  WriteAll(fd, wire);
  ::shutdown(fd, SHUT_WR);
  EXPECT_TRUE(ClosedByPeer(fd));
  ::close(fd);
  auto msgs = ing_->WaitFor(6);
  ASSERT_EQ(msgs.size(), 6u);
  const int64_t line_size = static_cast<int64_t>(three.size());
  EXPECT_EQ(msgs[0].CustomSize, line_size / 3);
  EXPECT_EQ(msgs[0].Fields.at("_value"), "1");
  EXPECT_EQ(msgs[2].Fields.at("_value"), "x");
  EXPECT_EQ(msgs[5].Fields.at("_value"), "x");
  (void)t->Stop();
  EXPECT_EQ(ing_->Count(), 6u);
}

// A connection is read for a bounded time after it was accepted, and a line for a bounded length.
TEST_F(TailerTest, TCPConnectionBounds) {
  TailerOptions opts;
  opts.conn_deadline = 300ms;
  opts.max_batch_bytes = 1024;
  auto t = Started("tcp", opts);
  ASSERT_NE(t, nullptr);
  const int idle = Dial(t->Port());
  ASSERT_GE(idle, 0);
  EXPECT_TRUE(ClosedByPeer(idle));
  ::close(idle);

  const int long_line = Dial(t->Port());
  ASSERT_GE(long_line, 0);
  WriteAll(long_line, "[" + std::string(2000, ' '));
  EXPECT_TRUE(ClosedByPeer(long_line));
  ::close(long_line);
  (void)t->Stop();
  EXPECT_EQ(ing_->Count(), 0u);
}

// A connection that sends nothing holds no worker: it does not hold back the next.
TEST_F(TailerTest, TCPConnectionsAreServedAtOnce) {
  // The idle connection would be read for longer than the wait for the lines.
  TailerOptions opts;
  opts.conn_deadline = std::chrono::minutes(10);
  auto t = Started("tcp", opts);
  ASSERT_NE(t, nullptr);
  const int idle = Dial(t->Port());
  ASSERT_GE(idle, 0);
  for (int i = 1; i <= 3; ++i) {
    const int fd = Dial(t->Port());
    ASSERT_GE(fd, 0);
    WriteAll(fd, "[" + Record(R"("metric_value":1)") + "]\n");
    ::close(fd);
    // Well within the idle connection's deadline: the line did not wait for it.
    EXPECT_EQ(ing_->WaitFor(i).size(), static_cast<size_t>(i));
  }
  ::close(idle);
  (void)t->Stop();
}

double Metric(const Tailer& t, const std::string& key) {
  const auto m = t.Health()->Metrics;
  const auto it = m.find(key);
  return it == m.end() ? -1 : std::get<double>(it->second);
}

// Peers that hold connections open without sending, or send a request's headers a line at a
// time, hold no worker: a real client is answered while they wait. (A worker per waiting peer
// would leave the client without an answer until the idle peers' time is up.)
TEST_F(TailerTest, HTTPSlowPeersDoNotHoldOthersBack) {
  TailerOptions opts;
  opts.first_byte_idle = std::chrono::minutes(10);   // the idle peers stay for the whole test
  opts.request_deadline = std::chrono::minutes(10);  // and so do the slow ones
  auto t = Started("http", opts);
  ASSERT_NE(t, nullptr);
  std::vector<int> idle, slow;
  for (int i = 0; i < 16; ++i) {
    const int fd = Dial(t->Port());
    ASSERT_GE(fd, 0);
    if (i < 8) {
      idle.push_back(fd);
    } else {
      WriteAll(fd, "POST /v0/collect HTTP/1.1\r\nHost: x\r\n");
      slow.push_back(fd);
    }
  }
  ASSERT_TRUE(testwait::Eventually([&] { return Metric(*t, "connections") == 16; }));
  httplib::Client cl("127.0.0.1", t->Port());
  // Far longer than a loopback request takes on a busy machine, shorter than the idle time a
  // server that gives each waiting peer a worker would grant them (60 s).
  cl.set_read_timeout(testwait::ScaledWait(30s));
  cl.set_write_timeout(testwait::ScaledWait(30s));
  const httplib::Headers good = {{"X-MV-Config-Id", kConfigID}, {"X-MV-Tag", kTag}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto res =
        cl.Post("/v0/collect", good, "[" + Record(R"("metric_value":1)") + "]", "application/json");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    for (int fd : slow) WriteAll(fd, "X-MV-Tag: heavy\r\n");  // the slow peers go on sending
  }
  EXPECT_EQ(ing_->WaitFor(3).size(), 3u);
  for (int fd : idle) ::close(fd);
  for (int fd : slow) ::close(fd);
  (void)t->Stop();
}

TEST_F(TailerTest, HTTPDeadlines) {
  struct Case {
    const char* name;
    std::string sent;  // then nothing more
  } cases[] = {
      {"no first byte", ""},
      {"headers never end", "POST /v0/collect HTTP/1.1\r\nHost: x\r\n"},
      {"body never ends",
       "POST /v0/collect HTTP/1.1\r\nHost: x\r\nX-MV-Config-Id: " + std::string(kConfigID) +
           "\r\nX-MV-Tag: heavy\r\nContent-Length: 100\r\n\r\n[{}"},
  };
  TailerOptions opts;
  opts.first_byte_idle = 200ms;
  opts.request_deadline = 300ms;
  auto t = Started("http", opts);
  ASSERT_NE(t, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = Dial(t->Port());
    ASSERT_GE(fd, 0);
    WriteAll(fd, c.sent);
    EXPECT_TRUE(ClosedByPeer(fd));
    ::close(fd);
  }
  EXPECT_TRUE(testwait::Eventually([&] { return Metric(*t, "connections") == 0; }));
  (void)t->Stop();
  EXPECT_EQ(ing_->Count(), 0u);
}

void Send(const std::string& protocol, int port, const std::string& line) {
  if (protocol == "tcp") {
    const int fd = Dial(port);
    WriteAll(fd, line + "\n");
    ::close(fd);
    return;
  }
  httplib::Client cl("127.0.0.1", port);
  // Large batches take their time on a busy machine; the server's speed is not tested here.
  cl.set_read_timeout(testwait::ScaledWait(30s));
  cl.set_write_timeout(testwait::ScaledWait(30s));
  auto res = cl.Post("/v0/collect", {{"X-MV-Config-Id", kConfigID}, {"X-MV-Tag", kTag}}, line,
                     "application/json");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
}

// At the limit, a connection that never sent a byte makes room for a new one: peers that only
// hold connections do not keep a sender out.
TEST_F(TailerTest, ConnectionLimitEvictsQuietPeers) {
  for (const std::string protocol : {"tcp", "http"}) {
    SCOPED_TRACE(protocol);
    auto ing = std::make_shared<RecordingIngester>();
    TailerOptions opts;
    opts.listen_host = "127.0.0.1";
    opts.max_conns_per_address = 2;
    opts.conn_deadline = std::chrono::minutes(10);
    opts.first_byte_idle = std::chrono::minutes(10);
    opts.env = env_;
    auto made = NewTailer(Source(protocol), ing, opts);
    ASSERT_TRUE(made.has_value());
    auto& t = *made;
    ASSERT_TRUE(t->Start().has_value());
    EXPECT_EQ(Metric(*t, "evicted_connections"), 0);
    const int first = Dial(t->Port());
    ASSERT_TRUE(testwait::Eventually([&] { return Metric(*t, "connections") == 1; }));
    const int second = Dial(t->Port());
    ASSERT_TRUE(testwait::Eventually([&] { return Metric(*t, "connections") == 2; }));
    Send(protocol, t->Port(), "[" + Record(R"("metric_value":1)") + "]");
    EXPECT_EQ(ing->WaitFor(1).size(), 1u);
    EXPECT_TRUE(ClosedByPeer(first));  // the one that waited longest
    EXPECT_EQ(Metric(*t, "evicted_connections"), 1);
    EXPECT_EQ(Metric(*t, "refused_connections"), 0);
    ::close(first);
    ::close(second);
    (void)t->Stop();
  }
}

// When every connection has sent something, the one quiet the longest makes room: peers that
// send a byte and then hold their connections do not keep a sender out. (Refusing when no
// connection can be closed is in conn_server_test.)
TEST_F(TailerTest, ConnectionLimitEvictsTheQuietLongest) {
  TailerOptions opts;
  opts.max_conns_per_address = 2;
  opts.conn_deadline = std::chrono::minutes(10);
  auto t = Started("tcp", opts);
  ASSERT_NE(t, nullptr);
  const int a = Dial(t->Port());
  WriteAll(a, "[");
  // Each partial line is counted in flight once it was read.
  ASSERT_TRUE(testwait::Eventually([&] { return Metric(*t, "bytes_in_flight") == 1; }));
  const int b = Dial(t->Port());
  WriteAll(b, "[");
  ASSERT_TRUE(testwait::Eventually([&] { return Metric(*t, "bytes_in_flight") == 2; }));
  Send("tcp", t->Port(), "[" + Record(R"("metric_value":1)") + "]");
  EXPECT_EQ(ing_->WaitFor(1).size(), 1u);
  EXPECT_TRUE(ClosedByPeer(a));  // heard from before b
  EXPECT_EQ(Metric(*t, "evicted_connections"), 1);
  EXPECT_EQ(Metric(*t, "refused_connections"), 0);
  ASSERT_TRUE(testwait::Eventually([&] { return Metric(*t, "bytes_in_flight") == 1; }));
  ::close(a);
  ::close(b);
  (void)t->Stop();
}

using testing::CountingIngester;

// An array of `item` repeated `n` times.
std::string Repeated(const std::string& item, size_t n) {
  std::string s = "[";
  for (size_t i = 0; i < n; ++i) s += (i == 0 ? "" : ",") + item;
  return s + "]";
}

// Whatever its items, a batch is held as its text with records decoded a slice at a time: the
// decoded records never take more than a few times the batch's bytes, and never more than a
// slice (a record of `{}` takes a hundred times its bytes).
TEST_F(TailerTest, BatchCostIsBoundedByItsBytes) {
  const std::string own = base::Sprintf(R"({"tag":"%s","config_id":"%s"})", kTag, kConfigID);
  struct Case {
    const char* name;
    std::string protocol;
    std::string text;
    size_t records;
  } cases[] = {
      {"empty records", "http", Repeated("{}", 80'000), 80'000},
      {"null records", "http", Repeated("null", 60'000), 60'000},
      {"identity only", "tcp", Repeated(own, 4'000), 4'000},
      {"small batch", "http", "[" + Record(R"("metric_value":1)") + "]", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ing = std::make_shared<CountingIngester>();
    auto made = NewTailer(Source(c.protocol), ing, {.listen_host = "127.0.0.1", .env = env_});
    ASSERT_TRUE(made.has_value());
    auto& t = *made;
    ASSERT_TRUE(t->Start().has_value());
    Send(c.protocol, t->Port(), c.text);
    ASSERT_TRUE(
        testwait::Eventually([&] { return static_cast<size_t>(ing->count.load()) == c.records; }));
    const size_t peak = t->record_meter().peak();
    EXPECT_GT(peak, 0u);
    EXPECT_LE(peak, kRecordCostPerByte * c.text.size());
    EXPECT_LE(peak, kSliceCost + 1024);  // the last record of a slice may cross it
    // Given back once the batch is forwarded (just after its last record was handed on).
    EXPECT_TRUE(testwait::Eventually([&] { return t->record_meter().used() == 0; }));
    (void)t->Stop();
  }
}

// A batch of more than kMaxBatchRecords records is refused whole: over HTTP with 413, over TCP
// by dropping its line (the connection goes on).
TEST_F(TailerTest, TooManyRecordsAreRefused) {
  const std::string many = Repeated("null", kMaxBatchRecords + 1);
  const std::string good = "[" + Record(R"("metric_value":1)") + "]";
  auto http = Started("http");
  ASSERT_NE(http, nullptr);
  httplib::Client cl("127.0.0.1", http->Port());
  cl.set_read_timeout(testwait::ScaledWait(30s));
  cl.set_write_timeout(testwait::ScaledWait(30s));
  const httplib::Headers headers = {{"X-MV-Config-Id", kConfigID}, {"X-MV-Tag", kTag}};
  auto res = cl.Post("/v0/collect", headers, many, "application/json");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 413);
  res = cl.Post("/v0/collect", headers, good, "application/json");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(ing_->WaitFor(1).size(), 1u);
  (void)http->Stop();

  TailerOptions opts;
  opts.conn_deadline = std::chrono::minutes(10);
  auto tcp = Started("tcp", opts);
  ASSERT_NE(tcp, nullptr);
  const std::string own = base::Sprintf(R"({"tag":"%s","config_id":"%s"})", kTag, kConfigID);
  const int fd = Dial(tcp->Port());
  WriteAll(fd, Repeated(own, kMaxBatchRecords + 1) + "\n" + good + "\n");
  ::shutdown(fd, SHUT_WR);
  EXPECT_TRUE(ClosedByPeer(fd));
  ::close(fd);
  EXPECT_EQ(ing_->WaitFor(2).size(), 2u);
  (void)tcp->Stop();
  EXPECT_EQ(ing_->Count(), 2u);
}

// A request's body is gathered off the workers: more peers sending their bodies slowly than
// there are workers do not hold a real client back, and each is served once its body is in,
// with a length or in chunks.
TEST_F(TailerTest, HTTPSlowBodiesDoNotHoldOthersBack) {
  TailerOptions opts;
  opts.request_deadline = std::chrono::minutes(10);  // the slow bodies stay for the whole test
  auto t = Started("http", opts);
  ASSERT_NE(t, nullptr);
  const std::string head = base::Sprintf(
      "POST /v0/collect HTTP/1.1\r\nHost: x\r\nX-MV-Config-Id: %s\r\nX-MV-Tag: %s\r\n"
      "Connection: close\r\n",
      kConfigID, kTag);
  const std::string body = "[" + Record(R"("metric_value":1)") + "]";
  const std::string half1 = body.substr(0, body.size() / 2), half2 = body.substr(body.size() / 2);
  const auto chunk = [](const std::string& data) {
    return base::Sprintf("%x\r\n%s\r\n", data.size(), data);
  };
  std::vector<int> slow;
  for (size_t i = 0; i < 2 * kWorkers; ++i) {
    const int fd = Dial(t->Port());
    ASSERT_GE(fd, 0);
    if (i % 2 == 0) {
      WriteAll(fd, head + base::Sprintf("Content-Length: %d\r\n\r\n", body.size()) + half1);
    } else {
      WriteAll(fd, head + "Transfer-Encoding: chunked\r\n\r\n" + chunk(half1));
    }
    slow.push_back(fd);
  }
  ASSERT_TRUE(testwait::Eventually(
      [&] { return Metric(*t, "connections") == static_cast<double>(slow.size()); }));
  httplib::Client cl("127.0.0.1", t->Port());
  // Far longer than a loopback request takes on a busy machine, far shorter than the slow
  // bodies' deadline.
  cl.set_read_timeout(testwait::ScaledWait(30s));
  auto res = cl.Post("/v0/collect", {{"X-MV-Config-Id", kConfigID}, {"X-MV-Tag", kTag}}, body,
                     "application/json");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(ing_->WaitFor(1).size(), 1u);
  for (size_t i = 0; i < slow.size(); ++i) {
    SCOPED_TRACE(i);
    WriteAll(slow[i], i % 2 == 0 ? half2 : chunk(half2) + "0\r\n\r\n");
    std::string answer;
    EXPECT_TRUE(testing::ReadUntilClosed(slow[i], testwait::ScaledWait(30s), &answer));
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    ::close(slow[i]);
  }
  EXPECT_EQ(ing_->WaitFor(1 + slow.size()).size(), 1 + slow.size());
  (void)t->Stop();
}

// A body still coming when the tailer stops is let finish within the stop's limit, as a request
// being served is, rather than cut with the idle connections.
TEST_F(TailerTest, HTTPBodyInProgressFinishesOnStop) {
  TailerOptions opts;
  opts.stop_limit = testwait::ScaledWait(60s);
  auto t = Started("http", opts);
  ASSERT_NE(t, nullptr);
  const std::string body = "[" + Record(R"("metric_value":1)") + "]";
  const int fd = Dial(t->Port());
  ASSERT_GE(fd, 0);
  WriteAll(fd, base::Sprintf("POST /v0/collect HTTP/1.1\r\nHost: x\r\nX-MV-Config-Id: %s\r\n"
                             "X-MV-Tag: %s\r\nContent-Length: %d\r\n\r\n",
                             kConfigID, kTag, body.size()) +
                   body.substr(0, 10));
  // The body's bytes are counted in flight once they were read.
  ASSERT_TRUE(testwait::Eventually([&] { return Metric(*t, "bytes_in_flight") > 0; }));
  const int port = t->Port();
  auto stopped = std::async(std::launch::async, [&] { return t->Stop(); });
  ASSERT_TRUE(testwait::Eventually([&] {  // the listener is closed: the stop has begun
    const int probe = Dial(port);
    if (probe >= 0) ::close(probe);
    return probe < 0;
  }));
  WriteAll(fd, body.substr(10));
  std::string answer;
  EXPECT_TRUE(testing::ReadUntilClosed(fd, testwait::ScaledWait(30s), &answer));
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  ::close(fd);
  // (Its batch was handed over; whether the forwarding task takes it before its own stop is
  // not this test's matter.)
  stopped.wait();
}

// A client that waits for "100 Continue" before it sends its body is told to go on while the
// body is gathered, once, and then answered.
TEST_F(TailerTest, HTTPExpectContinue) {
  auto t = Started("http");
  ASSERT_NE(t, nullptr);
  const std::string body = "[" + Record(R"("metric_value":1)") + "]";
  const int fd = Dial(t->Port());
  ASSERT_GE(fd, 0);
  WriteAll(fd, base::Sprintf("POST /v0/collect HTTP/1.1\r\nHost: x\r\nX-MV-Config-Id: %s\r\n"
                             "X-MV-Tag: %s\r\nExpect: 100-continue\r\nConnection: close\r\n"
                             "Content-Length: %d\r\n\r\n",
                             kConfigID, kTag, body.size()));
  const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  std::string got;
  char buf[256];
  while (got.size() < kContinue.size()) {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);  // blocks: the test's time-out ends it
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, kContinue);
  WriteAll(fd, body);
  std::string answer;
  EXPECT_TRUE(testing::ReadUntilClosed(fd, testwait::ScaledWait(30s), &answer));
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  ::close(fd);
  EXPECT_EQ(ing_->WaitFor(1).size(), 1u);
  (void)t->Stop();
}

// With the pipeline stalled, a sender's lines stop being read once the bytes in flight reach
// the bound, long before the queue of batches is full.
TEST_F(TailerTest, TCPBytesInFlightAreBounded) {
  ing_->Hold();
  constexpr size_t kBound = 128 << 10;
  TailerOptions opts;
  opts.conn_deadline = std::chrono::minutes(10);
  opts.max_bytes_in_flight = kBound;
  opts.max_batch_bytes = 8192;  // the budget is at least one longest line
  opts.stop_limit = 100ms;
  auto t = Started("tcp", opts);
  ASSERT_NE(t, nullptr);
  const int fd = Dial(t->Port());
  ASSERT_GE(fd, 0);
  const std::string line =
      "[" + Record(base::Sprintf(R"("message":"%s")", std::string(3000, 'm'))) + "]\n";
  std::string lines;
  while (lines.size() < (size_t{24} << 20)) lines += line;  // more than the socket buffers
  auto writer = std::async(std::launch::async, [&] { WriteAll(fd, lines); });
  ASSERT_TRUE(testwait::Eventually(
      [&] { return Metric(*t, "bytes_in_flight") >= static_cast<double>(kBound / 2); }));
  // One read chunk of slack: a connection takes its share in whole chunks.
  const double most = static_cast<double>(kBound + (64 << 10));
  for (int i = 0; i < 20; ++i) {
    EXPECT_LE(Metric(*t, "bytes_in_flight"), most);
    std::this_thread::yield();
  }
  (void)t->Stop();
  ::shutdown(fd, SHUT_RDWR);
  writer.wait();
  ::close(fd);
}

// A long line whose first record is foreign ends its connection before the rest of it is read
// and held; a sender's lines keep flowing.
TEST_F(TailerTest, TCPForeignLongLineIsCutEarly) {
  TailerOptions opts;
  opts.conn_deadline = std::chrono::minutes(10);
  auto t = Started("tcp", opts);
  ASSERT_NE(t, nullptr);
  const int fd = Dial(t->Port());
  ASSERT_GE(fd, 0);
  std::string start = "[{}";
  while (start.size() < (size_t{256} << 10)) start += ",{}";
  WriteAll(fd, start);  // no end of line: only its first record can tell
  EXPECT_TRUE(ClosedByPeer(fd));
  ::close(fd);
  EXPECT_TRUE(testwait::Eventually([&] { return Metric(*t, "bytes_in_flight") == 0; }));
  const int good = Dial(t->Port());
  WriteAll(good, "[" + Record(R"("metric_value":1)") + "]\n");
  ::close(good);
  EXPECT_EQ(ing_->WaitFor(1).size(), 1u);
  (void)t->Stop();
}

TEST_F(TailerTest, TakenPortFailsStart) {
  for (const char* protocol : {"http", "tcp"}) {
    SCOPED_TRACE(protocol);
    int port = 0;
    const int holder = testport::ListenLoopback(&port, 1);
    ASSERT_GE(holder, 0);

    auto made = NewTailer(Source(protocol, port), ing_, {.listen_host = "127.0.0.1", .env = env_});
    ASSERT_TRUE(made.has_value());
    auto st = (*made)->Start();
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().message().find(std::string(protocol) == "http"
                                            ? "Failed to start server, err: "
                                            : "Failed to listen on address \"127.0.0.1:"),
              std::string::npos)
        << st.error().message();
    EXPECT_EQ((*made)->Health()->Metrics.at("running"), health::MetricValue(false));
    (void)(*made)->Stop();  // not running: does nothing
    EXPECT_FALSE(ing_->stopped());
    ::close(holder);
  }
}

// With the pipeline stalled and the queue full, Stop still returns: the connection still handing
// over gives up after the server limit, its batch dropped.
TEST_F(TailerTest, StopWhileHandOverIsBlocked) {
  ing_->Hold();
  TailerOptions opts;
  opts.stop_limit = 100ms;
  opts.conn_deadline = std::chrono::minutes(10);  // only Stop closes the connection
  auto t = Started("tcp", opts);
  ASSERT_NE(t, nullptr);
  const int fd = Dial(t->Port());
  ASSERT_GE(fd, 0);
  std::string lines;
  const std::string line = "[" + Record(R"("metric_value":1)") + "]\n";
  for (size_t i = 0; i < kQueueSize + 10; ++i) lines += line;
  WriteAll(fd, lines);
  auto stopped = std::async(std::launch::async, [&] { (void)t->Stop(); });
  EXPECT_EQ(stopped.wait_for(testwait::ScaledWait(60s)), std::future_status::ready);
  EXPECT_TRUE(ClosedByPeer(fd));
  ::close(fd);
  EXPECT_TRUE(ing_->stopped());
}

TEST_F(TailerTest, ConstructionAndLifecycle) {
  auto udp = NewTailer(Source("udp"), ing_);
  ASSERT_FALSE(udp.has_value());
  EXPECT_EQ(udp.error().message(), "Protocol \"udp\" is not supported by mvport tailer");
  EXPECT_FALSE(NewTailer(Source("HTTP"), ing_).has_value());

  auto made = NewTailer(Source("http", 8080), ing_);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ((*made)->Name(), "mv-http-port-tailer-8080");

  auto t = Started("tcp");
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->Start().has_value());  // second start: nothing
  EXPECT_EQ(t->Health()->Metrics.at("running"), health::MetricValue(true));
  (void)t->Stop();
  EXPECT_TRUE(ing_->stopped());
  EXPECT_EQ(t->Health()->Metrics.at("running"), health::MetricValue(false));
  EXPECT_LT(Dial(t->Port()), 0);  // the port is closed
}

}  // namespace
}  // namespace mv::input::mvport
