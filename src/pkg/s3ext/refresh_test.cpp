// Credentials that expire: the refreshing provider on a fake clock, the chain's container endpoint
// on loopback handing out expiring keys, and the client's resend after an expired-token answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/task/clock.h"
#include "pkg/s3ext/chain.h"
#include "pkg/s3ext/client.h"
#include "pkg/s3ext/credentials.h"
#include "pkg/s3ext/s3ext_loopback_server_testing.h"
#include "pkg/s3ext/s3ext_scoped_env_testing.h"

namespace mv::s3ext {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

// A fetch that counts its calls and hands out "KEY<n>", expiring `lifetime` after the clock's
// time (none when `lifetime` is zero), or fails while `down`.
struct CountingFetch {
  explicit CountingFetch(base::Clock& clock) : clock(clock) {}
  base::Clock& clock;
  std::chrono::nanoseconds lifetime{0};
  bool down = false;
  int calls = 0;

  RefreshingProvider::Fetch Fn() {
    return [this]() -> base::Result<Credentials> {
      ++calls;
      if (down) return base::Fail(std::string("the endpoint is down"));
      Credentials c{"KEY" + std::to_string(calls), "secret", "token", "test"};
      if (lifetime.count() != 0) c.expires = clock.Now() + lifetime;
      return c;
    };
  }
};

std::string KeyOf(const base::Result<Credentials>& c) {
  return c ? c->access_key_id : "error: " + c.error().message();
}

TEST(RefreshingProvider, FetchesAgainBeforeTheExpiry) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds lifetime;
    std::chrono::nanoseconds refresh_after;  // from the fetch
  };
  const Case cases[] = {
      {"hours: five minutes before", hours(6), hours(6) - minutes(5)},
      {"minutes: at half the lifetime", minutes(4), minutes(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    CountingFetch fetch(clock);
    fetch.lifetime = c.lifetime;
    RefreshingProvider p(fetch.Fn(), {.clock = &clock});
    EXPECT_EQ(KeyOf(p.Retrieve()), "KEY1");
    clock.Advance(c.refresh_after - seconds(1));
    EXPECT_EQ(KeyOf(p.Retrieve()), "KEY1");
    EXPECT_EQ(fetch.calls, 1);
    clock.Advance(seconds(1));
    EXPECT_EQ(KeyOf(p.Retrieve()), "KEY2");
    EXPECT_EQ(KeyOf(p.Retrieve()), "KEY2");
    EXPECT_EQ(fetch.calls, 2);
  }

  // Keys without an expiry are kept for good.
  base::FakeClock clock;
  CountingFetch fetch(clock);
  RefreshingProvider p(fetch.Fn(), {.clock = &clock});
  EXPECT_EQ(KeyOf(p.Retrieve()), "KEY1");
  clock.Advance(hours(24 * 400));
  EXPECT_EQ(KeyOf(p.Retrieve()), "KEY1");
  EXPECT_EQ(fetch.calls, 1);
}

TEST(RefreshingProvider, ManyCallersShareOneFetch) {
  std::atomic<int> calls{0};
  std::atomic<bool> release{false};
  RefreshingProvider p([&]() -> base::Result<Credentials> {
    ++calls;
    // Held until every caller has been started, so that some of them arrive while it runs.
    while (!release.load()) std::this_thread::yield();
    return Credentials{"KEY", "secret", "", "test"};
  });
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      for (int j = 0; j < 100; ++j) ok += p.Retrieve().has_value() ? 1 : 0;
    });
  }
  release = true;
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 800);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(p.Fetches(), 1);
}

TEST(RefreshingProvider, ExpireFetchesAgainOnlyForTheKeysHeld) {
  base::FakeClock clock;
  CountingFetch fetch(clock);
  RefreshingProvider p(fetch.Fn(), {.clock = &clock});
  auto first = p.Retrieve();
  ASSERT_TRUE(first);
  p.Expire(*first);
  EXPECT_EQ(KeyOf(p.Retrieve()), "KEY2");
  // A second request that was refused with the first keys changes nothing.
  p.Expire(*first);
  EXPECT_EQ(KeyOf(p.Retrieve()), "KEY2");
  EXPECT_EQ(fetch.calls, 2);
}

TEST(RefreshingProvider, FailedFetchesAreRetriedWithBackoff) {
  base::FakeClock clock;
  CountingFetch fetch(clock);
  fetch.down = true;
  fetch.lifetime = hours(1);
  RefreshingProvider p(fetch.Fn(), {.clock = &clock});

  // The first fetch fails: every caller hears why, and the endpoint is asked again only after
  // 1 s, then 2 s, then 4 s.
  EXPECT_EQ(KeyOf(p.Retrieve()), "error: the endpoint is down");
  EXPECT_EQ(KeyOf(p.Retrieve()), "error: the endpoint is down");
  EXPECT_EQ(fetch.calls, 1);
  const std::pair<std::chrono::nanoseconds, int> steps[] = {
      {seconds(1), 2}, {seconds(1), 2}, {seconds(1), 3}, {seconds(3), 3}, {seconds(1), 4}};
  for (const auto& [advance, calls] : steps) {
    clock.Advance(advance);
    EXPECT_FALSE(p.Retrieve());
    EXPECT_EQ(fetch.calls, calls);
  }
  clock.Advance(seconds(8));
  fetch.down = false;
  EXPECT_EQ(KeyOf(p.Retrieve()), "KEY5");

  // A refresh that fails keeps the keys held in use until they expire, then gives the failure.
  clock.Advance(minutes(56));
  fetch.down = true;
  EXPECT_EQ(KeyOf(p.Retrieve()), "KEY5");
  EXPECT_EQ(fetch.calls, 6);
  clock.Advance(minutes(4));
  EXPECT_EQ(KeyOf(p.Retrieve()), "error: the endpoint is down");
  // Back-off was reset by the success: the next try comes a second after the failure.
  EXPECT_EQ(fetch.calls, 7);
}

// The container credentials endpoint on loopback: each answer holds the next key, expiring at
// the time the test sets.
class CredentialsEndpoint {
 public:
  CredentialsEndpoint() {
    http_.server().Get("/creds", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      const int n = ++calls_;
      std::string doc =
          R"({"AccessKeyId":"KEY)" + std::to_string(n) + R"(","SecretAccessKey":"s","Token":"t")";
      if (!expiration_.empty()) doc += R"(,"Expiration":")" + expiration_ + "\"";
      res.set_content(doc + "}", "application/json");
    });
    http_.Start();
  }
  std::string URL() const { return http_.URL(); }
  void SetExpiration(std::string text) {
    std::lock_guard lock(mu_);
    expiration_ = std::move(text);
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::string expiration_;
  int calls_ = 0;
  testing::LoopbackServer http_;  // last: stopped first, before what its handler uses
};

class ContainerEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.ClearAwsInTempHome("refresh-home");
    env_.Set("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/creds");
    options_.container_host = endpoint_.URL();
  }

  testing::ScopedEnv env_;
  CredentialsEndpoint endpoint_;
  ChainOptions options_;
};

TEST_F(ContainerEndpointTest, ReadsTheExpiration) {
  const base::SysTime hour = base::SysTime(seconds(1704067200 + 3600));  // 2024-01-01T01:00:00Z
  struct Case {
    const char* expiration;
    std::optional<base::SysTime> want;  // none: no expiry
    const char* error;                  // non-null: the fetch fails with this
  };
  const Case cases[] = {
      {"", std::nullopt, nullptr},
      {"2024-01-01T01:00:00Z", hour, nullptr},
      {"2024-01-01T01:00:00.25Z", hour + std::chrono::milliseconds(250), nullptr},
      {"2024-01-01T02:30:00+01:30", hour, nullptr},
      {"2024-01-01T00:00:00-01:00", hour, nullptr},
      {"tomorrow", std::nullopt, "unreadable credentials expiration \"tomorrow\""},
      {"2024-02-30T00:00:00Z", std::nullopt, "unreadable credentials expiration"},
      // Beyond what the time type holds: unreadable rather than an overflow.
      {"9999-12-31T23:59:59Z", std::nullopt, "unreadable credentials expiration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expiration);
    endpoint_.SetExpiration(c.expiration);
    auto got = ContainerCredentials(options_);
    if (c.error != nullptr) {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->expires, c.want);
  }
}

TEST_F(ContainerEndpointTest, TheChainIsAskedAgainBeforeTheKeysExpire) {
  base::FakeClock clock;  // 2024-01-01T00:00:00Z
  endpoint_.SetExpiration("2024-01-01T01:00:00Z");
  auto p = DefaultChainProvider(options_, {.clock = &clock});
  EXPECT_EQ(endpoint_.Calls(), 0);  // nothing is fetched before it is needed
  EXPECT_EQ(KeyOf(p->Retrieve()), "KEY1");
  clock.Advance(minutes(54));
  EXPECT_EQ(KeyOf(p->Retrieve()), "KEY1");
  EXPECT_EQ(endpoint_.Calls(), 1);
  endpoint_.SetExpiration("2024-01-01T02:00:00Z");
  clock.Advance(minutes(1) + seconds(1));
  EXPECT_EQ(KeyOf(p->Retrieve()), "KEY2");
  EXPECT_EQ(endpoint_.Calls(), 2);
}

TEST_F(ContainerEndpointTest, AnEmptyChainFailsUntilTheEndpointAppears) {
  base::FakeClock clock;
  env_.Unset("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
  auto p = DefaultChainProvider(options_, {.clock = &clock});
  auto none = p->Retrieve();
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().message(), HasSubstr("no credentials in the default chain"));
  env_.Set("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/creds");
  EXPECT_FALSE(p->Retrieve());  // within the back-off
  clock.Advance(seconds(1));
  EXPECT_EQ(KeyOf(p->Retrieve()), "KEY1");
}

// An HTTP server on loopback that answers from a queue (then 200) and records which key signed
// each request.
class QueuedServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::string error_type;  // the "x-amzn-ErrorType" header, when set
  };
  explicit QueuedServer(std::deque<Reply> replies) : replies_(std::move(replies)) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      const std::string auth = req.get_header_value("Authorization");
      const size_t at = auth.find("Credential=");
      keys_.push_back(at == std::string::npos ? ""
                                              : auth.substr(at + 11, auth.find('/', at) - at - 11));
      Reply r;
      if (!replies_.empty()) {
        r = replies_.front();
        replies_.pop_front();
      }
      res.status = r.status;
      if (!r.error_type.empty()) res.set_header("x-amzn-ErrorType", r.error_type);
      if (!r.body.empty()) res.set_content(r.body, "application/octet-stream");
    };
    http_.server().Put(".*", handler);
    http_.server().Post(".*", handler);
    http_.Start();
  }
  std::string URL() const { return http_.URL(); }
  std::vector<std::string> Keys() {
    std::lock_guard lock(mu_);
    return keys_;
  }

 private:
  std::mutex mu_;
  std::deque<Reply> replies_;
  std::vector<std::string> keys_;
  testing::LoopbackServer http_;  // last: stopped first, before what its handler uses
};

Config ProviderConfig(const std::string& url, std::shared_ptr<CredentialsProvider> provider) {
  auto c = NewConfig("us-east-1", std::move(provider));
  EXPECT_TRUE(c);
  c->endpoint = {url, true};
  c->max_attempts = 1;  // as the uploader has it: the resend must not depend on retries
  return *c;
}

TEST(Client, AnExpiredTokenAnswerFetchesNewKeysAndSendsOnceMore) {
  const QueuedServer::Reply expired_xml{
      403, "<Error><Code>ExpiredToken</Code><Message>The token has expired</Message></Error>", ""};
  const QueuedServer::Reply expired_json{
      400, R"({"__type":"com.amazonaws.logs#ExpiredTokenException","message":"expired"})", ""};
  const QueuedServer::Reply expired_header{400, "", "ExpiredTokenException:http://internal/"};
  const QueuedServer::Reply denied{
      403, "<Error><Code>AccessDenied</Code><Message>no</Message></Error>", ""};
  struct Case {
    const char* name;
    std::deque<QueuedServer::Reply> replies;
    bool ok;
    std::vector<std::string> keys;  // that signed each request
  };
  const Case cases[] = {
      {"object store", {expired_xml}, true, {"KEY1", "KEY2"}},
      {"JSON service", {expired_json}, true, {"KEY1", "KEY2"}},
      {"error type header", {expired_header}, true, {"KEY1", "KEY2"}},
      {"only once per request", {expired_xml, expired_xml}, false, {"KEY1", "KEY2"}},
      {"another refusal is final", {denied}, false, {"KEY1"}},
      {"an expired code needs a 400 or 403",
       {{500, "<Error><Code>ExpiredToken</Code></Error>", ""}},
       false,
       {"KEY1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    CountingFetch fetch(clock);
    QueuedServer server(c.replies);
    Client client(ProviderConfig(server.URL(), std::make_shared<RefreshingProvider>(
                                                   fetch.Fn(), RefreshOptions{.clock = &clock})));
    auto st = client.PutObject("bkt", "k", "body");
    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().message());
    EXPECT_EQ(server.Keys(), c.keys);
  }
}

TEST(Client, StartsWithoutCredentialsAndSendsOnceTheyCome) {
  base::FakeClock clock;
  CountingFetch fetch(clock);
  fetch.down = true;
  QueuedServer server({});
  Client client(ProviderConfig(server.URL(), std::make_shared<RefreshingProvider>(
                                                 fetch.Fn(), RefreshOptions{.clock = &clock})));
  auto st = client.PutObject("bkt", "k", "body");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "PutObject bkt/k: no credentials: the endpoint is down");
  EXPECT_TRUE(server.Keys().empty());
  fetch.down = false;
  clock.Advance(seconds(1));
  EXPECT_TRUE(client.PutObject("bkt", "k", "body"));
  EXPECT_EQ(server.Keys(), std::vector<std::string>{"KEY2"});
}

TEST(NewConfig, TakesAProvider) {
  EXPECT_FALSE(NewConfig("us-east-1", std::shared_ptr<CredentialsProvider>()));
  EXPECT_FALSE(NewConfig("bad region", StaticProvider({"a", "b", "", "test"})));
  EXPECT_TRUE(NewConfig("us-east-1", StaticProvider({"a", "b", "", "test"})));
}

}  // namespace
}  // namespace mv::s3ext
