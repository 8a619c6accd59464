#include "backend/client/cloudwatchlogs/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/eventually.h"
#include "cloudwatch_stub/cloudwatch_stub.h"
#include "pkg/log/capture.h"
#include "pkg/log/log.h"
#include "pkg/s3ext/client.h"
#include "pkg/s3ext/s3ext_moto_peer_testing.h"
#include "pkg/s3ext/s3ext_scoped_env_testing.h"

namespace mv::cloudwatchlogs {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;
using cloudwatch_stub::CloudWatchStub;
using cloudwatch_stub::Reply;

constexpr const char* kKeyId = "AKIDLOGSTEST";
constexpr const char* kSecret = "logs-secret-KEY/abc+def";
constexpr const char* kSessionToken = "logs-session-TOKEN-123";

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::vector<InputLogEvent> Events(std::initializer_list<const char*> messages,
                                  int64_t at = NowMillis()) {
  std::vector<InputLogEvent> out;
  for (const char* m : messages) out.push_back({at++, m});
  return out;
}

// Environment with credentials and the endpoint at `url`; trace logging captured.
class Env {
 public:
  explicit Env(const std::string& url) {
    home_ = std::filesystem::temp_directory_path() / ("cw-home-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home_);
    env_.ClearAws(home_.string());
    env_.Set("AWS_ACCESS_KEY_ID", kKeyId);
    env_.Set("AWS_SECRET_ACCESS_KEY", kSecret);
    env_.Set("AWS_SESSION_TOKEN", kSessionToken);
    env_.Set("AWS_ENDPOINT_URL_CLOUDWATCH_LOGS", url);
    lines_ = std::make_shared<log::CapturedLines>();
    previous_ = log::SetWriterForTest(lines_);
    log::SetLevelWithName("debug");
    log::SetTraceFilesForTest("*");
  }
  ~Env() {
    log::SetTraceFilesForTest("");
    log::SetLevelWithName("info");
    log::SetWriterForTest(previous_);
    std::filesystem::remove_all(home_);
  }
  std::string Log() const { return lines_->Text(); }
  s3ext::testing::ScopedEnv& env() { return env_; }

 private:
  std::filesystem::path home_;
  s3ext::testing::ScopedEnv env_;
  std::shared_ptr<log::CapturedLines> lines_;
  std::shared_ptr<log::Writer> previous_;
};

Options Fast() {
  Options o;
  o.retry_base_wait = std::chrono::milliseconds(1);
  return o;
}

std::unique_ptr<Client> NewClient(bool auto_create, Options o = Fast()) {
  auto c = Client::New("eu-west-1", auto_create, o);
  EXPECT_TRUE(c) << c.error().message();
  return c ? std::move(*c) : nullptr;
}

std::vector<std::string> Ops(const CloudWatchStub& stub) {
  std::vector<std::string> out;
  for (const auto& r : stub.Requests()) out.push_back(r.op);
  return out;
}

TEST(FixStreamName, ReplacesColonsAndAsterisksThenCuts) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"a:b*c", "a_b_c"},
      {"host:*:*", "host____"},
      {std::string(600, 'x'), std::string(512, 'x')},
      {std::string(511, 'x') + ":", std::string(511, 'x') + "_"},
      // The two bytes of "é" straddle the cut: its first byte stays.
      {std::string(511, 'x') + "\xC3\xA9", std::string(511, 'x') + "\xC3"},
  };
  for (const Case& c : cases) EXPECT_EQ(FixStreamName(c.in), c.want) << c.in.substr(0, 20);
}

TEST(ResolveEndpoint, ServiceVariableBeforeGeneralOneBeforeRegion) {
  struct Case {
    const char *logs, *general, *ignore, *region, *want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:1/", "http://127.0.0.1:2", nullptr, "eu-west-1", "http://127.0.0.1:1"},
      {nullptr, "http://127.0.0.1:2", nullptr, "eu-west-1", "http://127.0.0.1:2"},
      {"http://127.0.0.1:1", nullptr, "true", "eu-west-1", "https://logs.eu-west-1.amazonaws.com"},
      {nullptr, nullptr, nullptr, "cn-north-1", "https://logs.cn-north-1.amazonaws.com.cn"},
  };
  for (const Case& c : cases) {
    s3ext::testing::ScopedEnv env;
    env.ClearAws("/nonexistent");
    auto set = [&](const char* name, const char* v) {
      if (v != nullptr) env.Set(name, v);
    };
    set("AWS_ENDPOINT_URL_CLOUDWATCH_LOGS", c.logs);
    set("AWS_ENDPOINT_URL", c.general);
    set("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", c.ignore);
    EXPECT_EQ(ResolveEndpoint(c.region), c.want);
  }
}

TEST(New, StartsWithoutCredentialsAndFailsOnABadRegion) {
  CloudWatchStub stub;
  Env env(stub.URL());
  env.env().Unset("AWS_ACCESS_KEY_ID");
  // The chain's credentials may come later (a container's endpoint, an instance role): the
  // client starts, its puts fail without a request until the chain has them.
  auto c = Client::New("eu-west-1", false, Fast());
  ASSERT_TRUE(c) << c.error().message();
  auto st = (*c)->PutLogEvents(base::Background(), "g", "s", Events({"a"}));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(),
              HasSubstr("PutLogEvents: no credentials: no credentials in the default chain: "
                        "environment: AWS_ACCESS_KEY_ID"));
  EXPECT_TRUE(stub.Requests().empty());
  env.env().Set("AWS_ACCESS_KEY_ID", kKeyId);
  // Asked again once the back-off (a second at first) has passed.
  EXPECT_TRUE(testwait::Eventually(
      [&] { return (*c)->PutLogEvents(base::Background(), "g", "s", Events({"a"})).has_value(); },
      std::chrono::seconds(60), std::chrono::milliseconds(20)));
  EXPECT_EQ(stub.Requests("PutLogEvents").size(), 1u);

  auto bad_region = Client::New("eu west/1", false);
  ASSERT_FALSE(bad_region);
  EXPECT_THAT(bad_region.error().message(),
              HasSubstr("unable to initialize Amazon CloudWatch logs client. err: invalid region"));
}

class StubTest : public ::testing::Test {
 protected:
  StubTest() : env_(stub_.URL()) {}
  void TearDown() override {
    for (const auto& r : stub_.Requests()) {
      EXPECT_EQ(r.fault, "") << r.op;
      EXPECT_EQ(r.key_id, kKeyId);
      EXPECT_EQ(r.region, "eu-west-1");
      EXPECT_EQ(r.headers.at("x-amz-security-token"), kSessionToken);
    }
    EXPECT_THAT(env_.Log(), Not(HasSubstr(kSecret)));
    EXPECT_THAT(env_.Log(), Not(HasSubstr(kSessionToken)));
  }

  CloudWatchStub stub_;
  Env env_;
};

TEST_F(StubTest, PutsEventsInOrderWithACleanedStreamName) {
  auto c = NewClient(false);
  ASSERT_TRUE(c->PutLogEvents(base::Background(), "grp", "h:1*", Events({"b", "a", "c"}, 100)));
  ASSERT_EQ(stub_.Requests().size(), 1u);
  const Json body = stub_.Requests()[0].json;
  EXPECT_EQ(stub_.Requests()[0].op, "PutLogEvents");
  EXPECT_EQ(body["logGroupName"], "grp");
  EXPECT_EQ(body["logStreamName"], "h_1_");
  EXPECT_FALSE(body.contains("sequenceToken"));
  EXPECT_EQ(body["logEvents"],
            Json::parse(R"([{"timestamp":100,"message":"b"},{"timestamp":101,"message":"a"},)"
                        R"({"timestamp":102,"message":"c"}])"));
  EXPECT_THAT(env_.Log(), HasSubstr("Operation:CloudWatchLogs.PutLogEvents latency:"));
  EXPECT_THAT(env_.Log(), HasSubstr("success:true"));
  EXPECT_THAT(env_.Log(), HasSubstr("Put log events result out: {NextSequenceToken:1 "));

  // A character cut at 512 bytes goes out as U+FFFD.
  ASSERT_TRUE(c->PutLogEvents(base::Background(), "grp", std::string(511, 's') + "\xC3\xA9",
                              Events({"x"})));
  EXPECT_EQ(stub_.Requests()[1].json["logStreamName"], std::string(511, 's') + "\xEF\xBF\xBD");

  // No events, no request.
  ASSERT_TRUE(c->PutLogEvents(base::Background(), "grp", "s", {}));
  EXPECT_EQ(stub_.Requests().size(), 2u);
}

TEST_F(StubTest, InvalidTokenIsResentWithTheExpectedOneWithinTheBound) {
  auto c = NewClient(false);
  stub_.QueueReply("PutLogEvents", Reply::InvalidToken("4959"));
  ASSERT_TRUE(c->PutLogEvents(base::Background(), "g", "s", Events({"m"})));
  auto puts = stub_.Requests("PutLogEvents");
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_FALSE(puts[0].json.contains("sequenceToken"));
  EXPECT_EQ(puts[1].json["sequenceToken"], "4959");

  stub_.SetReply("PutLogEvents", Reply::InvalidToken("777"));
  auto st = c->PutLogEvents(base::Background(), "g", "s", Events({"m"}));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kInvalidSequenceToken));
  EXPECT_THAT(st.error().message(), HasSubstr("PutLogEvents: status 400 "
                                              "InvalidSequenceTokenException: The given"));
  EXPECT_EQ(stub_.Requests("PutLogEvents").size(), 2u + 1 + 3);  // the first try and 3 resends
  EXPECT_THAT(env_.Log(), HasSubstr("success:false"));
}

TEST_F(StubTest, MissingGroupIsCreatedOnlyWithAutoCreate) {
  struct Case {
    const char* name;
    bool auto_create;
    std::vector<std::pair<std::string, Reply>> queued;
    std::vector<std::string> want_ops;
    const char* want_error;  // null: success
  };
  const Case cases[] = {
      {"auto-create off returns the error",
       false,
       {{"PutLogEvents", Reply::NotFound()}},
       {"PutLogEvents"},
       "ResourceNotFoundException: The specified log group does not exist."},
      {"group and stream made, then resent",
       true,
       {{"PutLogEvents", Reply::NotFound()}},
       {"PutLogEvents", "CreateLogGroup", "CreateLogStream", "PutLogEvents"},
       nullptr},
      {"a group that exists already counts as made",
       true,
       {{"PutLogEvents", Reply::NotFound("The specified log stream does not exist.")},
        {"CreateLogGroup", Reply::Error(400, "ResourceAlreadyExistsException", "exists")}},
       {"PutLogEvents", "CreateLogGroup", "CreateLogStream", "PutLogEvents"},
       nullptr},
      {"a refused creation is returned",
       true,
       {{"PutLogEvents", Reply::NotFound()},
        {"CreateLogGroup", Reply::Error(400, "AccessDeniedException", "not allowed")}},
       {"PutLogEvents", "CreateLogGroup"},
       "CreateLogGroup: status 400 AccessDeniedException: not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CloudWatchStub stub;
    env_.env().Set("AWS_ENDPOINT_URL_CLOUDWATCH_LOGS", stub.URL());
    for (const auto& [op, r] : c.queued) stub.QueueReply(op, r);
    auto st = NewClient(c.auto_create)->PutLogEvents(base::Background(), "g", "s", Events({"m"}));
    EXPECT_EQ(Ops(stub), c.want_ops);
    if (c.want_error == nullptr) {
      EXPECT_TRUE(st) << st.error().message();
      const auto creates = stub.Requests("CreateLogStream");
      ASSERT_EQ(creates.size(), 1u);
      EXPECT_EQ(creates[0].json, Json::parse(R"({"logGroupName":"g","logStreamName":"s"})"));
    } else {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().message(), HasSubstr(c.want_error));
    }
    for (const auto& r : stub.Requests()) EXPECT_EQ(r.fault, "");
  }
}

TEST_F(StubTest, TransportServerAndThrottlingFailuresAreTriedThreeTimes) {
  struct Case {
    const char* name;
    std::vector<Reply> queued;
    size_t want_requests;
    const char* want_error;
  };
  const Case cases[] = {
      {"two 500s then success",
       {Reply::Error(500, "ServiceUnavailableException", "busy"), Reply::Error(503, "", "")},
       3,
       nullptr},
      {"throttled then success",
       {Reply::Error(400, "ThrottlingException", "Rate exceeded")},
       2,
       nullptr},
      {"three 500s",
       {Reply::Error(500, "InternalFailure", "x"), Reply::Error(500, "", ""),
        Reply::Error(500, "InternalFailure", "boom")},
       3,
       "PutLogEvents: status 500 InternalFailure: boom (3 attempts)"},
      {"a client error is not tried again",
       {Reply::Error(400, "InvalidParameterException", "bad")},
       1,
       "status 400 InvalidParameterException: bad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CloudWatchStub stub;
    env_.env().Set("AWS_ENDPOINT_URL_CLOUDWATCH_LOGS", stub.URL());
    for (const Reply& r : c.queued) stub.QueueReply("PutLogEvents", r);
    auto st = NewClient(false)->PutLogEvents(base::Background(), "g", "s", Events({"m"}));
    EXPECT_EQ(stub.Requests().size(), c.want_requests);
    if (c.want_error == nullptr) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().message(), HasSubstr(c.want_error));
    }
  }
  // Nobody listening: the transport error after three tries.
  env_.env().Set("AWS_ENDPOINT_URL_CLOUDWATCH_LOGS", "http://127.0.0.1:1");
  auto st = NewClient(false)->PutLogEvents(base::Background(), "g", "s", Events({"m"}));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("(3 attempts)"));
  EXPECT_THAT(st.error().message(), Not(HasSubstr(kSecret)));
}

TEST_F(StubTest, RefusedEventsOfAnAcceptedPutAreWarned) {
  Reply r;
  r.body = Json::parse(R"({"nextSequenceToken":"9","rejectedLogEventsInfo":)"
                       R"({"tooOldLogEventEndIndex":1,"expiredLogEventEndIndex":0}})");
  stub_.QueueReply("PutLogEvents", r);
  ASSERT_TRUE(NewClient(false)->PutLogEvents(base::Background(), "g", "s", Events({"a", "b"})));
  EXPECT_THAT(env_.Log(), HasSubstr("CloudWatch Logs refused events of 2 put to g/s: too new from "
                                    "index <nil>, too old up to index 1, expired up to index 0"));
}

TEST_F(StubTest, AStalledAnswerFailsOnItsOwnAndCancellationStopsTheTries) {
  Options o = Fast();
  o.stall_timeout = std::chrono::seconds(1);
  o.max_attempts = 1;
  Reply held;
  held.hold = true;
  stub_.SetReply("PutLogEvents", held);
  auto st = NewClient(false, o)->PutLogEvents(base::Background(), "g", "s", Events({"m"}));
  stub_.Release();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("PutLogEvents"));

  // A cancelled context ends the call at once, however many tries are left.
  base::ContextAndCancel cc = base::WithCancel(base::Background());
  cc.cancel();
  st = NewClient(false)->PutLogEvents(cc.ctx, "g", "s", Events({"m"}));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("context canceled"));
}

// moto, the AWS stand-in: the log service's own behaviour.
// One server for the suite: it takes seconds to start. Each test uses log groups of its own.
class MotoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    moto_ = new s3ext::testing::MotoPeer(MV_MOTO_SERVER);
    started_ = moto_->Unavailable().empty() && moto_->Start();
  }
  static void TearDownTestSuite() {
    delete moto_;
    moto_ = nullptr;
  }
  void SetUp() override {
    MV_SKIP_WITHOUT_MOTO(*moto_);
    ASSERT_TRUE(started_) << "moto_server did not start";
    env_ = std::make_unique<Env>(moto_->Endpoint());
    s3ext::Config config;
    config.region = "eu-west-1";
    config.service = "logs";
    config.credentials = {kKeyId, kSecret, "", "test"};
    config.endpoint = {moto_->Endpoint(), true};
    reader_ = std::make_unique<s3ext::Client>(config);
  }

  Json Call(const std::string& op, const Json& body) {
    s3ext::Client::Call call;
    call.op = op;
    call.headers = {"Content-Type: application/x-amz-json-1.1",
                    "X-Amz-Target: Logs_20140328." + op};
    const std::string text = body.dump();
    call.body = text;
    auto a = reader_->Send(call);
    EXPECT_TRUE(a && a->status == 200) << (a ? a->body : a.error().message());
    return a ? Json::parse(a->body, nullptr, false) : Json();
  }
  std::vector<std::string> StreamNames(const std::string& group) {
    std::vector<std::string> out;
    const Json got = Call("DescribeLogStreams", {{"logGroupName", group}});
    for (const Json& s : got["logStreams"]) {
      out.push_back(s["logStreamName"]);
    }
    return out;
  }

  static s3ext::testing::MotoPeer* moto_;
  static inline bool started_ = false;
  std::unique_ptr<Env> env_;
  std::unique_ptr<s3ext::Client> reader_;
};

s3ext::testing::MotoPeer* MotoTest::moto_ = nullptr;

TEST_F(MotoTest, AutoCreateMakesGroupAndStreamAndEventsReadBackInOrder) {
  auto c = NewClient(true);
  const int64_t at = NowMillis() - 1000;
  ASSERT_TRUE(c->PutLogEvents(base::Background(), "app", "host:a*b", Events({"one", "two"}, at)));
  ASSERT_TRUE(c->PutLogEvents(base::Background(), "app", "host:a*b", Events({"three"}, at + 5)));
  EXPECT_EQ(StreamNames("app"), std::vector<std::string>{"host_a_b"});
  Json got =
      Call("GetLogEvents",
           {{"logGroupName", "app"}, {"logStreamName", "host_a_b"}, {"startFromHead", true}});
  std::vector<std::string> messages;
  for (const Json& e : got["events"]) messages.push_back(e["message"]);
  EXPECT_EQ(messages, (std::vector<std::string>{"one", "two", "three"}));

  ASSERT_TRUE(c->PutLogEvents(base::Background(), "app", std::string(600, 'n'), Events({"x"})));
  auto names = StreamNames("app");
  EXPECT_THAT(names, ::testing::Contains(std::string(512, 'n')));
}

TEST_F(MotoTest, WithoutAutoCreateTheMissingGroupIsTheError) {
  auto st = NewClient(false)->PutLogEvents(base::Background(), "nope", "s", Events({"m"}));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kResourceNotFound)) << st.error().message();
}

TEST_F(MotoTest, AnEventFifteenDaysOldBringsTheWarning) {
  const int64_t old = NowMillis() - int64_t{15} * 24 * 3600 * 1000;
  ASSERT_TRUE(NewClient(true)->PutLogEvents(base::Background(), "aged", "s",
                                            {{old, "old"}, {NowMillis(), "new"}}));
  EXPECT_THAT(env_->Log(), HasSubstr("CloudWatch Logs refused events of 2 put to aged/s"));
  EXPECT_THAT(env_->Log(), Not(HasSubstr(kSecret)));
}

}  // namespace
}  // namespace mv::cloudwatchlogs
