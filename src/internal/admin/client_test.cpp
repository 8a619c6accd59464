/*
 * Runs the client against a local stub server and checks both sides: the requests the stub
 * recorded, and the results or error texts the caller gets. The fixture builds one client with a
 * fixed host name and an empty instance identity; tests that need an identity, tracing or another
 * transport build their own. Providers, log level and log writer are process-wide, so tests that
 * change them put them back. One test replaces the transport with a class that redirects requests
 * to a closed port, to check that the key stays hidden on connection failures too.
 */
#include "internal/admin/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "backend_stub/backend_stub.h"
#include "base/free_port.h"
#include "internal/runtime/runtime.h"
#include "pkg/log/capture.h"
#include "pkg/log/log.h"
#include "pkg/metrics/registry.h"

namespace mv::admin {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kKey = "12345678-aaaa-bbbb-cccc-dddddddddddd";
// The form that the client's own `Mask` gives `kKey`. Texts written by the HTTP helpers show
// "1234****" instead, so the tests below expect one or the other depending on who wrote the text.
constexpr const char* kMasked = "12345678-xxxx-xxxx-xxxx-xxxxxxxxxxxx";

using Lines = log::CapturedLines;

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before `NewClient`, which reads the host name once and keeps it.
    SetHostNameProvider([] { return std::string("host-1"); });
    // The two extra slashes check that trailing ones are trimmed; otherwise the paths recorded by
    // the stub would not match.
    client_ = NewClient(stub_.URL() + "//", kKey);
  }
  void TearDown() override {
    (void)client_->Stop();
    // The provider outlives the fixture, so the default is put back for whatever runs next.
    SetHostNameProvider(nullptr);
  }
  // Declared before `client_` and therefore destroyed after it, so the server outlives the client
  // that talks to it.
  backend_stub::BackendStub stub_;
  std::unique_ptr<Client> client_;
};

// Table of calls and the exact request each must produce. No replies are set, so the stub's
// default answers must also decode successfully.
TEST_F(ClientTest, EveryOperationSendsItsRequest) {
  const types::ContextPtr ctx;
  using namespace std::chrono;
  // 4 January 2021, 20:15:09.500 UTC. The half second shows that milliseconds reach the query.
  const auto from =
      sys_days{year{2021} / 1 / 4} + hours(20) + minutes(15) + seconds(9) + milliseconds(500);
  struct Case {
    std::string name;
    std::function<bool()> call;  // true when the call succeeded
    std::string method, path, query, body;
  } cases[] = {
      {"FetchConfig", [&] { return client_->FetchConfig(ctx).has_value(); }, "GET",
       std::string("/v1/orgs/-/confs/") + kKey, "", ""},
      {"GetMetricBackend", [&] { return client_->GetMetricBackend(ctx).has_value(); }, "GET",
       "/v1/orgs/-/discovery/influxdb", "", ""},
      {"GetLogBackend", [&] { return client_->GetLogBackend(ctx).has_value(); }, "GET",
       "/v1/orgs/-/discovery/elasticco", "", ""},
      {"GetArchiveBackend", [&] { return client_->GetArchiveBackend(ctx).has_value(); }, "GET",
       "/v1/orgs/-/discovery/s3", "", ""},
      {"GetAgentLogConfiguration",
       [&] { return client_->GetAgentLogConfiguration(ctx).has_value(); }, "GET",
       "/v1/orgs/-/discovery/agent_log_ingest", "", ""},
      {"PostSelfLogs",
       [&] {
         return client_->PostSelfLogs(ctx, {"h", "t", "line\n"}).has_value();
       },
       "POST", "/v1/orgs/-/agents/logs", "", R"({"host":"h","tag":"t","content":"bGluZQo="})"},
      {"GetSimilarAlerts",
       [&] {
         // The tags are renamed for the source type: "pod_name" is expected as "k8s_pod_name". In
         // the expected query the parameters are in alphabetical order, and `configid` and `tag`
         // are empty because the fixture gives no identity.
         return client_
             ->GetSimilarAlerts(ctx, minutes(20), "cpu usage", "src", "K8s",
                                {{"pod_name", "p1"}, {"namespace_name", "ns"}})
             .has_value();
       },
       "GET", "/v1/orgs/-/alerts",
       "configid=&include_similars=true&lookback=20m0s&name=cpu+usage&source=src&sourcetype=K8s"
       "&tag=",
       R"({"k8s_namespace":"ns","k8s_pod_name":"p1"})"},
      {"GetAlertsByTag",
       [&] { return client_->GetAlertsByTag(ctx, from, from + seconds(1)).has_value(); }, "GET",
       "/v1/orgs/-/alerts",
       "from=2021-01-04T20%3A15%3A09.500Z&tag=&to=2021-01-04T20%3A15%3A10.500Z", ""},
      {"GetDataPreferences", [&] { return client_->GetDataPreferences(ctx).has_value(); }, "GET",
       "/v1/orgs/-/settings/data-preferences", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous case's request, so that the count of one below belongs to this call
    // alone.
    stub_.ClearRequests();
    EXPECT_TRUE(c.call());
    auto reqs = stub_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].path, c.path);
    EXPECT_EQ(reqs[0].query, c.query);
    // Only POST bodies are compared; the body of the similar-alerts GET is checked through its
    // length and the log in `SimilarAlertBodies`.
    if (c.method == "POST") {
      EXPECT_EQ(reqs[0].body, c.body);
    }
    EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
    EXPECT_EQ(reqs[0].headers["x-mv-config-id"], kKey);
    EXPECT_EQ(reqs[0].headers["x-host-id"], "host-1");
  }
  // The accessor returns the full key, unlike the error texts, which show it masked.
  EXPECT_EQ(client_->ConfigEndpoint(), stub_.URL() + "/v1/orgs/-/confs/" + kKey);
}

// The alert queries name the instance the client was made for.
TEST_F(ClientTest, AlertQueriesNameTheInstanceGiven) {
  // Differs from `kKey`, so the check on `configid` can tell the instance's id from the client's
  // API key.
  const std::string instance_key = "87654321-dddd-eeee-ffff-000011112222";
  auto c = NewClient(stub_.URL(), kKey, {"prod", instance_key});
  (void)c->GetAlertsByTag(nullptr, {}, {});
  (void)c->GetSimilarAlerts(nullptr, std::chrono::minutes(1), "m", "s", "File", {});
  (void)c->Stop();
  auto reqs = stub_.RequestsTo("/v1/orgs/-/alerts");
  ASSERT_EQ(reqs.size(), 2u);
  // Requests are recorded in call order: the first comes from `GetAlertsByTag`, which sends no
  // `configid`, the second from `GetSimilarAlerts`.
  EXPECT_EQ(reqs[0].params["tag"], "prod");
  EXPECT_EQ(reqs[1].params["tag"], "prod");
  EXPECT_EQ(reqs[1].params["configid"], instance_key);
}

TEST_F(ClientTest, DiscoveryTakesTheFirstResource) {
  // With no reply set, discovery succeeds and yields a null pointer, not an error.
  EXPECT_EQ(client_->GetLogBackend(nullptr).value(), nullptr);
  // The payload is JSON text inside a JSON string. It must arrive unescaped but otherwise
  // unparsed, and the second resource must be ignored.
  stub_.SetReply("GET", "/v1/orgs/-/discovery/elasticco",
                 {200, R"([{"type":"elasticco","payload":"{\"index\":\"a\"}"},{"type":"x"}])", {}});
  auto got = client_->GetLogBackend(nullptr);
  ASSERT_TRUE(got.has_value() && *got) << (got ? "" : got.error().String());
  EXPECT_EQ((*got)->Type, "elasticco");
  EXPECT_EQ((*got)->Payload, "{\"index\":\"a\"}");
  stub_.SetReply("GET", "/v1/orgs/-/discovery/influxdb", {200, "not json", {}});
  auto bad = client_->GetMetricBackend(nullptr);
  ASSERT_FALSE(bad);
  // The message is built in layers: the getter's text, then that of `GetBackendResource`, then the
  // parser's. Only the start is compared, since the last part is the JSON library's wording.
  EXPECT_THAT(bad.error().String(),
              StartsWith("getting metric endpoint from discovery endpoint failed, err: failed to "
                         "decode body into json. url: " +
                         stub_.URL() + "/v1/orgs/-/discovery/influxdb, err: "));
}

TEST_F(ClientTest, StatusHandlingAndMaskedKey) {
  const std::string conf = std::string("/v1/orgs/-/confs/") + kKey;
  // The reply quotes the key, so masking the URL alone would not be enough to pass.
  stub_.SetReply("GET", conf, {404, "no such conf " + std::string(kKey), {}});
  auto got = client_->FetchConfig(nullptr);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().String(),
              StartsWith("url: " + stub_.URL() + "/v1/orgs/-/confs/1234****\n"));
  EXPECT_THAT(got.error().String(), HasSubstr("\nresponse: HTTP/1.1 404"));
  EXPECT_THAT(got.error().String(), Not(HasSubstr(kKey)));
  EXPECT_EQ(stub_.RequestsTo(conf).size(), 1u);  // 4xx is not retried

  stub_.ClearRequests();
  // Queued replies are used up first, one per request, and then the set reply answers: 503, 502,
  // 200. Two retries make three requests.
  stub_.QueueReply("GET", conf, {503, "busy", {}});
  stub_.QueueReply("GET", conf, {502, "busy", {}});
  stub_.SetReply("GET", conf, {200, R"({"content":"a: 1","orgID":"o1"})", {}});
  auto ok = client_->FetchConfig(nullptr);
  ASSERT_TRUE(ok) << ok.error().String();
  EXPECT_EQ(ok->Content, "a: 1");
  EXPECT_EQ(ok->OrgID, "o1");
  EXPECT_EQ(stub_.RequestsTo(conf).size(), 3u);
}

// The replies here have status 200 and a readable outer body; the failure lies one level deeper,
// in an empty list or in a payload that is not JSON.
TEST_F(ClientTest, AnswerErrors) {
  struct Case {
    std::string path, body;
    std::function<std::string()> call;  // the error text
    std::string want;
  } cases[] = {
      {"/v1/orgs/-/knowledge/templates", "[]",
       [&] { return client_->GetSentimentWords(nullptr).error().String(); },
       "did not find any sentiment word template. url: " + stub_.URL() +
           "/v1/orgs/-/knowledge/templates?type=SentimentWords, err: <nil>"},
      {"/v1/orgs/-/settings/data-preferences", R"({"payload":"oops"})",
       [&] { return client_->GetDataPreferences(nullptr).error().String(); },
       "failed to unmarshal OrgSetting.Payload into DataPreferences. url: " + stub_.URL() +
           "/v1/orgs/-/settings/data-preferences, payload: oops, err: "},
  };
  for (const auto& c : cases) {
    // The reply is registered by path alone; the "?type=" part of the URL plays no role in the
    // match.
    stub_.SetReply("GET", c.path, {200, c.body, {}});
    EXPECT_THAT(c.call(), StartsWith(c.want));
  }
  // Replaces the empty list set in the loop above. The word is a key of the inner object and ends
  // up as a member of the set.
  stub_.SetReply("GET", "/v1/orgs/-/knowledge/templates",
                 {200, R"([{"value":"{\"negative_words\":{\"bad\":true}}"}])", {}});
  auto words = client_->GetSentimentWords(nullptr);
  ASSERT_TRUE(words) << words.error().String();
  EXPECT_EQ(words->NegativeWords, std::set<std::string>{"bad"});
}

TEST_F(ClientTest, SimilarAlertBodies) {
  // One tag map serves several source types, so each expected body shows which tags that type
  // picks. Type names are case-sensitive: "k8s" matches none and gives "{}" even with all tags
  // present.
  const std::map<std::string, std::string> full = {
      {"namespace_name", "ns"}, {"containerName", "c"}, {"labels.com.amazonaws.ecs.cluster", "cl"}};
  struct Case {
    std::string type;
    std::map<std::string, std::string> tags;
    std::string body;
  } cases[] = {
      {"K8s", {}, "{}"},
      {"k8s", full, "{}"},
      {"Docker", full, R"({"docker_container_name":"c"})"},
      {"ECS", full, R"({"ecs_cluster":"cl"})"},
  };
  const log::Level level = log::CurrentLevel();
  // The body is logged at debug level, so the line would be missing at a higher one.
  log::SetLevelWithName("debug");
  std::shared_ptr<Lines> lines;
  std::shared_ptr<log::Writer> previous;
  for (const auto& c : cases) {
    stub_.ClearRequests();
    // A fresh capture for each case, so that a line logged by an earlier case can't satisfy the
    // check.
    lines = std::make_shared<Lines>();
    auto old = log::SetWriterForTest(lines);
    // Only the first swap returns the writer from before the test; later ones return the previous
    // case's capture.
    if (!previous) previous = old;
    ASSERT_TRUE(
        client_->GetSimilarAlerts(nullptr, std::chrono::seconds(90), "m", "s", c.type, c.tags));
    auto reqs = stub_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    // 90 seconds, written in minutes and seconds.
    EXPECT_EQ(reqs[0].params["lookback"], "1m30s");
    EXPECT_EQ(reqs[0].headers["content-length"], std::to_string(c.body.size())) << c.type;
    // The stand-in's server library does not read GET bodies; the size on the wire and the
    // client's own debug line show what was sent.
    EXPECT_THAT(lines->Text(), HasSubstr("Sending custom tags in the body: " + c.body)) << c.type;
  }
  log::SetLevelWithName(log::LevelWord(level));
  log::SetWriterForTest(previous);
}

// Runs for the whole retry window (10 s of real time): the limit is the client's own.
TEST_F(ClientTest, PersistentServerErrorIsRetriedUntilTheLimit) {
  // A set reply is not used up, so every attempt gets the 503.
  stub_.SetReply("GET", "/v1/orgs/-/discovery/s3", {503, "down", {}});
  const auto start = std::chrono::steady_clock::now();
  auto got = client_->GetArchiveBackend(nullptr);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  // When retries run out, the 503 comes back as a failure of `Send`, hence "failed to discover
  // endpoint". A 404, by contrast, is returned as a response and turned into an error by the
  // status check.
  EXPECT_THAT(got.error().String(),
              StartsWith("getting archive endpoint from discovery endpoint failed, err: failed to "
                         "discover endpoint. url: " +
                         stub_.URL() + "/v1/orgs/-/discovery/s3, err: "));
  EXPECT_THAT(got.error().String(), HasSubstr("got response code: 503 so will retry request"));
  EXPECT_GT(stub_.RequestsTo("/v1/orgs/-/discovery/s3").size(), 3u);
  // The lower bound sits a second under the 10 s limit, as the last wait may not fit into it; the
  // upper bound leaves room for a slow machine.
  EXPECT_GE(took, std::chrono::seconds(9));
  EXPECT_LT(took, std::chrono::seconds(30));
}

// Stops twice on purpose, and `TearDown` adds a third call: stopping again must do nothing.
TEST_F(ClientTest, StopEndsTheClient) {
  (void)client_->Stop();
  (void)client_->Stop();
  auto got = client_->GetLogBackend(nullptr);
  EXPECT_FALSE(got);
  auto conf = client_->FetchConfig(nullptr);
  ASSERT_FALSE(conf);
  // The error comes from `Send` before any HTTP code runs, so the key appears in the form that
  // `Mask` writes.
  EXPECT_EQ(conf.error().String(), "failed to get config. url: " + stub_.URL() +
                                       "/v1/orgs/-/confs/" + kMasked +
                                       ", err: admin client is stopped");
  EXPECT_TRUE(stub_.Requests().empty());
}

// Sends through the real HTTP client, to a port where nothing listens, and ends the request's
// context after the first try so that the retry stops at once.
class RefusingDoer : public cleanhttp::Doer {
 public:
  explicit RefusingDoer(base::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  base::Result<cleanhttp::Response> Do(const cleanhttp::Request& req) override {
    cleanhttp::Request to_closed = req;
    // The part of the URL before "/v1/", which is scheme, host and port. It is swapped for the
    // closed port while path and query stay, so the failing request still carries the key.
    const std::string from = req.url.substr(0, req.url.find("/v1/"));
    to_closed.url =
        "http://127.0.0.1:" + std::to_string(testport::FreePort()) + req.url.substr(from.size());
    auto r = inner_->Do(to_closed);
    // Cancelling only after the attempt lets a genuine connection error come back first.
    cancel_();
    return r;
  }

 private:
  base::CancelFunc cancel_;
  std::unique_ptr<cleanhttp::Client> inner_ = cleanhttp::DefaultClient(std::chrono::seconds(5));
};

// The API key in the similar-alerts query ("configid") reaches no trace line, error text or
// error-kind counter, though its parameter name does not look like a key's.
TEST_F(ClientTest, SimilarAlertsKeepTheKeyOutOfTracesErrorsAndKinds) {
  const log::Level level = log::CurrentLevel();
  log::SetLevelWithName("debug");
  // Has to precede `NewClient`, which looks at the trace setting only while building its options.
  log::SetTraceFilesForTest("*");
  auto lines = std::make_shared<Lines>();
  auto previous = log::SetWriterForTest(lines);

  (void)client_->Stop();
  client_ = NewClient(stub_.URL(), kKey, {"t", kKey});  // traced: made while tracing is on
  // The 503 causes one retry, and with it a trace line about retrying; the 404 then ends the call
  // with an error.
  stub_.QueueReply("GET", "/v1/orgs/-/alerts", {503, "busy", {}});
  stub_.SetReply("GET", "/v1/orgs/-/alerts", {404, "none", {}});
  auto got = client_->GetSimilarAlerts(nullptr, std::chrono::minutes(20), "m", "s", "File", {});
  ASSERT_FALSE(got);
  // A piece from the middle of the key is searched for, so a key that is only partly hidden fails
  // as well.
  EXPECT_THAT(got.error().String(), Not(HasSubstr("aaaa-bbbb")));

  auto [ctx, cancel] = base::WithCancel(base::Background());
  SetHTTPClientProvider([c = cancel] { return std::make_unique<RefusingDoer>(c); });
  auto refusing = NewClient(stub_.URL(), kKey, {"t", kKey});
  // Can be reset at once, because `refusing` already owns the client that the provider made.
  SetHTTPClientProvider(nullptr);
  auto refused = refusing->GetSimilarAlerts(ctx, std::chrono::minutes(20), "m", "s", "File", {});
  const std::string kinds = metrics::ProcessRegistries().ExpvarJSON();
  (void)refusing->Stop();

  // Log settings are put back before the next assertion, since a failing ASSERT leaves the test at
  // once.
  log::SetWriterForTest(previous);
  log::SetTraceFilesForTest("");
  log::SetLevelWithName(log::LevelWord(level));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().String(), Not(HasSubstr("aaaa-bbbb")));
  // Shows that the URL really is in the text, so the check that the key is missing means
  // something.
  EXPECT_THAT(refused.error().String(), HasSubstr("configid=1234****&"));
  EXPECT_THAT(kinds, HasSubstr("error."));
  // Searched with an underscore in place of the dash, because the kinds are part of metric names;
  // the parameter name must be absent too.
  EXPECT_THAT(kinds, Not(HasSubstr("aaaa_bbbb")));
  EXPECT_THAT(kinds, Not(HasSubstr("configid")));
  // The capture covers both clients, the one that got replies and the one that was refused.
  const std::string text = lines->Text();
  EXPECT_THAT(text, HasSubstr("so will retry request"));
  EXPECT_THAT(text, HasSubstr("configid=1234****&"));
  EXPECT_THAT(text, Not(HasSubstr("aaaa-bbbb")));
}

}  // namespace
}  // namespace mv::admin
