/*
 * Tests the CloudWatch Logs pusher at three levels. `SplitPuts` is called directly with hand-made
 * events; `CloudWatchPusherTest` runs the pusher with `FakeLogs` in place of the client; the
 * remaining tests let the real client talk to a local stub or a moto server through environment
 * variables. Those variables must be set before `NewPusher` builds the client. Pushed work is done
 * asynchronously, so each pusher test waits for the queue's success or error count before it looks
 * at the writes.
 */
#include "internal/integration/cloudwatch/pusher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "cloudwatch_stub/cloudwatch_stub.h"
#include "internal/integration/stream/stream_testing.h"
#include "pkg/s3ext/client.h"
#include "pkg/s3ext/s3ext_loopback_server_testing.h"
#include "pkg/s3ext/s3ext_moto_peer_testing.h"
#include "pkg/s3ext/s3ext_scoped_env_testing.h"

namespace mv::cloudwatch {
namespace {

using namespace stream::testing;  // NOLINT
using Json = nlohmann::json;

// Real clock time for events that go through the real client; the tests with `FakeLogs` use small
// fixed times instead.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Attributes of a group for the source `name`. Groups given the same name are merged by the
// pusher, whatever their dataset.
records::ObservationAttributes Source(std::string name, records::DataSetType dataset = "log",
                                      records::TagMap tags = {}) {
  auto a = Attrs("src", "rule", std::move(dataset));
  a.SourceName = std::move(name);
  a.CustomTags = std::move(tags);
  return a;
}

// Adds the largest remainder below one millisecond, so rounding up would show: 1000 ms is stored
// as 1000999999 ns and must come back as 1000.
records::Observation Line(std::string text, int64_t ms) {
  records::Observation o = Text(std::move(text));
  o.Timestamp = ms * 1000000 + 999999;  // rounded toward zero
  return o;
}

std::vector<std::string> Messages(const std::vector<InputLogEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.Message);
  return out;
}

TEST(SplitPutsTest, KeepsTheServiceLimits) {
  // Makes `n` events of `len` bytes each, `step` milliseconds apart and already in time order.
  auto many = [](size_t n, size_t len, int64_t step) {
    std::vector<InputLogEvent> v;
    for (size_t i = 0; i < n; ++i)
      v.push_back({static_cast<int64_t>(i) * step, std::string(len, 'x')});
    return v;
  };
  // The span limit in milliseconds, the unit of the event timestamps.
  const int64_t day = std::chrono::milliseconds(kMaxPutSpan).count();
  struct Case {
    const char* name;
    std::vector<InputLogEvent> events;
    std::vector<size_t> sizes;
  };
  // The expected sizes are the number of events in each put. 12,000 small events reach the count
  // limit long before the byte limit. In the span case, an event exactly one day after the first
  // stays in its put, and one a millisecond later starts the next.
  const Case cases[] = {
      {"none", {}, {}},
      {"12,000 events", many(12000, 10, 1), {10000, 2000}},
      {"bytes with overhead", many(6, 200000, 1), {5, 1}},
      {"exactly the byte limit", many(2, kMaxPutBytes / 2 - kEventOverhead, 1), {2}},
      {"a 24-hour span", {{0, "a"}, {day, "b"}, {day + 1, "c"}}, {2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<size_t> sizes;
    for (const auto& put : SplitPuts(c.events)) sizes.push_back(put.size());
    EXPECT_EQ(sizes, c.sizes);
  }
}

TEST(SplitPutsTest, OrdersStablyAndCutsLongEvents) {
  // Two events share time 10. The stable sort keeps them in input order, so "g1-early" comes
  // before "g2-same-time".
  auto puts = SplitPuts({{30, "g1-late"}, {10, "g1-early"}, {20, "g2-a"}, {10, "g2-same-time"}});
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(Messages(puts[0]),
            (std::vector<std::string>{"g1-early", "g2-same-time", "g2-a", "g1-late"}));

  // A two-byte character across the limit goes as a whole or not at all.
  const size_t limit = kMaxEventBytes - kEventOverhead;
  // The limit is 262144 - 26 = 262118 bytes. The two-byte character takes bytes 262117 and 262118,
  // so a plain cut would keep its first half; the expected result ends just before it, at 262117
  // bytes.
  std::string msg(limit - 1, 'a');
  msg += "\xc3\xa9tail";
  puts = SplitPuts({{1, msg}, {2, "short"}});
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0][0].Message, std::string(limit - 1, 'a'));
  EXPECT_EQ(puts[0][1].Message, "short");
}

// Records the puts; the streams named in `fail` are refused.
class FakeLogs final : public LogsClient {
 public:
  struct Put {
    std::string group, stream;
    std::vector<InputLogEvent> events;
  };
  base::Status PutLogEvents(const base::ContextPtr&, const std::string& group,
                            const std::string& stream,
                            const std::vector<InputLogEvent>& events) override {
    // The pusher's worker records puts while the test thread reads them, so both sides take the
    // lock.
    std::lock_guard lock(mu_);
    // Recorded before the refusal is decided, so refused puts are in the list too.
    puts_.push_back({group, stream, events});
    if (stream == fail_) return base::Fail("refused " + stream);
    return base::Ok();
  }
  std::vector<Put> Puts() const {
    std::lock_guard lock(mu_);
    // Returns a copy, which the test can inspect without holding the lock.
    return puts_;
  }
  // The one stream name to refuse. It is not guarded by the mutex, so it has to be set before the
  // pusher gets the client.
  std::string fail_;

 private:
  mutable std::mutex mu_;
  std::vector<Put> puts_;
};

class CloudWatchPusherTest : public ::testing::Test {
 protected:
  // Builds a pusher on a new `FakeLogs` that refuses the stream "p-broken", and notes the region
  // and the auto-create flag the factory was given. Returns null on failure, so callers check the
  // result before using it.
  std::shared_ptr<Pusher> Make(std::string_view features, DestinationConf dest) {
    auto logs = std::make_unique<FakeLogs>();
    logs->fail_ = "p-broken";
    // The pusher takes ownership of the fake, so this raw pointer is valid only while the pusher
    // lives.
    logs_ = logs.get();
    Settings settings;
    settings.logs_client_factory =
        [&](const std::string& region,
            bool auto_create) -> base::Result<std::unique_ptr<LogsClient>> {
      region_ = region;
      auto_create_ = auto_create;
      return std::unique_ptr<LogsClient>(std::move(logs));
    };
    auto p = NewPusher(FeaturesOf(features), "eu-west-1", dest, true, std::move(settings));
    EXPECT_TRUE(p.has_value());
    return p ? *p : nullptr;
  }

  FakeLogs* logs_ = nullptr;
  std::string region_;
  bool auto_create_ = false;
};

TEST_F(CloudWatchPusherTest, OnePutPerSourceAndFailuresJoined) {
  DestinationConf dest{"grp", "", "p", true, false};
  auto p = Make("log,mvac", dest);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(region_, "eu-west-1");
  EXPECT_TRUE(auto_create_);
  // Three sources in five groups. "web" appears three times, and its first group sets the tags, so
  // the stream-name label of its last group has no effect. For "nameless", the empty prefix label
  // clears both prefix and name, which leaves no stream to write to. The numeric observation has
  // no text and is skipped.
  auto batch = Batch({
      Group(Source("web", "log", {{"team", "a"}}), {Line("w-2", 2000), Line("w-4", 4000)}),
      Group(Source("web", "mvac"), {Line("context", 2500)}),  // accepted, never sent here
      Group(Source("broken"), {Line("b-1", 1000)}),
      Group(Source("web", "log", {{kLabelStreamName, "ignored"}}),
            {Line("w-1", 1000), Line("w-3", 3000), Float(5)}),
      // An empty stream-name label empties the stream: no request, an error naming the source.
      Group(Source("nameless", "log", {{kLabelStreamPrefix, ""}}), {Line("n", 1000)}),
  });
  ASSERT_TRUE(p->BatchPush(batch));
  // Two sources fail, but the batch is one work item, so the queue counts one error.
  ASSERT_TRUE(Eventually([&] { return p->Queue().ErrorCount() == 1; }));
  auto puts = logs_->Puts();
  // Sources are handled in name order: "broken" is recorded and refused, "nameless" makes no put,
  // and "web" is still written.
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].stream, "p-broken");
  EXPECT_EQ(puts[1].group, "grp");
  // The first group's tags stand for the source; both groups' events, in time order.
  EXPECT_EQ(puts[1].stream, "p-web");
  EXPECT_EQ(Messages(puts[1].events), (std::vector<std::string>{"w-1", "w-2", "w-3", "w-4"}));
  EXPECT_EQ(puts[1].events[0].Timestamp, 1000);
  ASSERT_TRUE(p->Stop());
  // A second `Stop` succeeds as well, while a push after it is refused.
  EXPECT_TRUE(p->Stop());
  EXPECT_FALSE(p->BatchPush(batch));
}

TEST_F(CloudWatchPusherTest, ItemsWithoutLines) {
  // Without "log" among the features, the pusher collects no lines, even from a "log" group.
  auto p = Make("mvac,metric", DestinationConf{"grp", "s", "", false, false});
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->BatchPush(Batch({})));  // no group: no item
  ASSERT_TRUE(p->BatchPush(Batch({Group(Source("web"), {Line("not accepted", 1)})})));
  // The second batch holds a group, so it becomes an item that succeeds without a put.
  ASSERT_TRUE(Eventually([&] { return p->Queue().SuccessCount() == 1; }));
  ASSERT_TRUE(p->Stop());
  // Checked again after `Stop`: still one, so the empty batch queued nothing.
  EXPECT_EQ(p->Queue().SuccessCount(), 1);
  EXPECT_TRUE(logs_->Puts().empty());
}

// The real client against a local peer, through "AWS_ENDPOINT_URL_CLOUDWATCH_LOGS".
class PeerEnv {
 public:
  explicit PeerEnv(const std::string& url) {
    // The process id in the name keeps test processes running side by side from sharing a
    // directory.
    home_ = std::filesystem::temp_directory_path() / ("cwp-home-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home_);
    env_.ClearAws(home_.string());
    env_.Set("AWS_ACCESS_KEY_ID", "AKIDPUSHER");
    env_.Set("AWS_SECRET_ACCESS_KEY", "pusher-secret");
    env_.Set("AWS_ENDPOINT_URL_CLOUDWATCH_LOGS", url);
  }
  // The destructor's body runs before the members are destroyed, so the directory is removed while
  // `env_` still exists.
  ~PeerEnv() { std::filesystem::remove_all(home_); }

 private:
  std::filesystem::path home_;
  s3ext::testing::ScopedEnv env_;
};

TEST(CloudWatchStandInTest, OneSourceFailingLeavesTheOthersWritten) {
  cloudwatch_stub::CloudWatchStub stub;
  PeerEnv env(stub.URL());
  // The queued refusal is meant for the first put. Sources are written in name order, so "a-first"
  // receives it and "b-second" does not.
  stub.QueueReply("PutLogEvents", cloudwatch_stub::Reply::Error(400, "InvalidParameterException",
                                                                "Log event too large"));
  auto p = NewPusher(FeaturesOf("log"), "eu-west-1", {"grp", "", "p", false, false}, false);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  const int64_t now = NowMillis();
  std::vector<records::Observation> many;
  // 12,000 events with the same time: the stable sort must keep their order, so "m11999" has to be
  // the last event of the last put.
  for (int i = 0; i < 12000; ++i) many.push_back(Line("m" + std::to_string(i), now));
  ASSERT_TRUE((*p)->BatchPush(
      Batch({Group(Source("a-first"), {Line("refused", now)}), Group(Source("b-second"), many)})));
  ASSERT_TRUE(Eventually([&] { return (*p)->Queue().ErrorCount() == 1; }));
  ASSERT_TRUE((*p)->Stop());
  auto puts = stub.Requests("PutLogEvents");
  // One refused put and two for the 12,000 lines, so the refused one was not sent again.
  ASSERT_EQ(puts.size(), 3u);
  for (const auto& r : puts) EXPECT_EQ(r.fault, "");
  EXPECT_EQ(puts[0].json["logStreamName"], "p-a-first");
  EXPECT_EQ(puts[1].json["logStreamName"], "p-b-second");
  EXPECT_EQ(puts[1].json["logEvents"].size(), 10000u);
  EXPECT_EQ(puts[2].json["logEvents"].size(), 2000u);
  EXPECT_EQ(puts[2].json["logEvents"].back()["message"], "m11999");
}

// Container credentials expire after hours; the service then answers every put with
// ExpiredTokenException. The put is sent once more, after the chain was asked again.
TEST(CloudWatchStandInTest, AnExpiredTokenAnswerIsSentAgain) {
  cloudwatch_stub::CloudWatchStub stub;
  // The handler runs on the server's side, away from the test thread, so the counter is locked.
  // The mutex and counter are declared before the server and are therefore destroyed after it.
  std::mutex mu;
  int fetches = 0;
  s3ext::testing::LoopbackServer container;
  container.server().Get("/creds", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    // Each fetch returns a new key id, KEY1 and then KEY2, which shows which credentials signed a
    // put. The expiry lies far in the future, so the second fetch must come from the refused put
    // and not from the clock.
    res.set_content(
        R"({"AccessKeyId":"KEY)" + std::to_string(++fetches) +
            R"(","SecretAccessKey":"s","Token":"t","Expiration":"2200-01-01T00:00:00Z"})",
        "application/json");
  });
  container.Start();
  s3ext::testing::ScopedEnv env;
  env.ClearAwsInTempHome("cwp-expired");
  env.Set("AWS_CONTAINER_CREDENTIALS_FULL_URI", container.URL() + "/creds");
  env.Set("AWS_ENDPOINT_URL_CLOUDWATCH_LOGS", stub.URL());
  stub.QueueReply("PutLogEvents", cloudwatch_stub::Reply::Error(
                                      400, "ExpiredTokenException",
                                      "The security token included in the request is expired"));
  auto p = NewPusher(FeaturesOf("log"), "eu-west-1", {"grp", "", "p", false, false}, false);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  ASSERT_TRUE((*p)->BatchPush(Batch({Group(Source("a"), {Line("one", NowMillis())})})));
  // The item counts as a success, so the first refusal never reaches the queue as an error.
  ASSERT_TRUE(Eventually([&] { return (*p)->Queue().SuccessCount() == 1; }));
  ASSERT_TRUE((*p)->Stop());
  auto puts = stub.Requests("PutLogEvents");
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].key_id, "KEY1");
  EXPECT_EQ(puts[1].key_id, "KEY2");
  // The second attempt carries the same events and destination; only the credentials differ.
  EXPECT_EQ(puts[0].json, puts[1].json);
}

TEST(CloudWatchMotoTest, TwoGroupsOfOneSourceReadBackInTimeOrder) {
  s3ext::testing::MotoPeer moto(MV_MOTO_SERVER);
  MV_SKIP_WITHOUT_MOTO(moto);
  ASSERT_TRUE(moto.Start()) << "moto_server did not start";
  PeerEnv env(moto.Endpoint());
  // Auto-create is on because the test itself creates neither the group "app" nor the stream
  // "node-web".
  auto p = NewPusher(FeaturesOf("log,mvac"), "eu-west-1", {"app", "", "node", false, false}, true);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  // Starting ten seconds back keeps the later offsets of up to 4 ms in the past.
  const int64_t at = NowMillis() - 10000;
  // The two "log" groups interleave in time, so the right order needs a merge and not just one
  // group after the other. The "mvac" line between them must not be written.
  ASSERT_TRUE((*p)->BatchPush(Batch({
      Group(Source("web"), {Line("two", at + 2), Line("four", at + 4)}),
      Group(Source("web", "mvac"), {Line("context", at + 3)}),
      Group(Source("web"), {Line("one", at + 1), Line("three", at + 3)}),
  })));
  ASSERT_TRUE(Eventually([&] { return (*p)->Queue().SuccessCount() == 1; }));
  ASSERT_TRUE((*p)->Stop());

  s3ext::Config config;
  config.region = "eu-west-1";
  config.service = "logs";
  config.credentials = {"AKIDPUSHER", "pusher-secret", "", "test"};
  config.endpoint = {moto.Endpoint(), true};
  // The events are read back with a separate client, so the check rests on what the server stored
  // and not on the pusher's own view.
  s3ext::Client reader(config);
  s3ext::Client::Call call;
  call.op = "GetLogEvents";
  call.headers = {"Content-Type: application/x-amz-json-1.1",
                  "X-Amz-Target: Logs_20140328.GetLogEvents"};
  // Reading from the head asks for the earliest events first, the order compared below.
  const std::string body =
      Json{{"logGroupName", "app"}, {"logStreamName", "node-web"}, {"startFromHead", true}}.dump();
  call.body = body;
  auto got = reader.Send(call);
  ASSERT_TRUE(got && got->status == 200) << (got ? got->body : got.error().message());
  std::vector<std::string> messages;
  const Json answer = Json::parse(got->body);
  for (const Json& e : answer["events"]) messages.push_back(e["message"]);
  EXPECT_EQ(messages, (std::vector<std::string>{"one", "two", "three", "four"}));
}

}  // namespace
}  // namespace mv::cloudwatch
