#include "pkg/httpext/client.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <thread>

#include "pkg/httpext/helpers.h"
#include "pkg/httpext/trace.h"
#include "pkg/log/capture.h"
#include "pkg/log/log.h"
#include "pkg/metrics/registry.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace mv::httpext {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Answers from a script: each entry a status code, or 0 for a send error.
class ScriptedDoer : public cleanhttp::Doer {
 public:
  explicit ScriptedDoer(std::vector<int> script, std::function<void()> on_call = nullptr)
      : script_(std::move(script)), on_call_(std::move(on_call)) {}
  base::Result<cleanhttp::Response> Do(const cleanhttp::Request& req) override {
    const size_t i = calls_.fetch_add(1);
    if (on_call_) on_call_();
    const int code = script_[std::min(i, script_.size() - 1)];
    if (code == 0) return base::Fail(base::Error("Get \"" + req.url + "\": refused"));
    if (code < 0) return base::Fail(base::Error("Get: slow", std::string(base::kKindTimeout)));
    cleanhttp::Response r;
    r.status = code;
    r.reason = code == 404 ? "Not Found" : "Status";
    r.body = "body";
    return r;
  }
  std::atomic<size_t>* calls() { return &calls_; }

 private:
  std::vector<int> script_;
  std::function<void()> on_call_;
  std::atomic<size_t> calls_{0};
};

std::unique_ptr<ScriptedDoer> Script(std::vector<int> s) {
  return std::make_unique<ScriptedDoer>(std::move(s));
}

// The "expvar" values whose label starts with `prefix`.
std::map<std::string, double> Expvar(const std::string& prefix) {
  std::map<std::string, double> out;
  auto j = nlohmann::json::parse(metrics::ExpvarJSON());
  for (auto& [k, v] : j.items()) {
    if (k.rfind(prefix, 0) == 0) out[k] = v.get<double>();
  }
  return out;
}

struct Registry {
  std::mutex mu;
  std::map<std::string, HealthFunc> fns;
  Registry() {
    SetHealthRegistrar({[this](const std::string& n, HealthFunc f) {
                          std::lock_guard l(mu);
                          fns[n] = std::move(f);
                        },
                        [this](const std::string& n) {
                          std::lock_guard l(mu);
                          fns.erase(n);
                        }});
  }
  ~Registry() { SetHealthRegistrar({}); }
  bool Has(const std::string& n) {
    std::lock_guard l(mu);
    return fns.contains(n);
  }
};

TEST(ClientTest, NamesAreUniqueAndFreedByStop) {
  Registry reg;
  auto c1 = NewClient({"a", "b"}, Script({200}));
  auto c2 = NewClient({"a", "b"}, Script({200}));
  auto c3 = NewClient({"a", "b"}, Script({200}));
  EXPECT_EQ(c1->Name(), "a/b");
  EXPECT_EQ(c2->Name(), "a/b/1");
  EXPECT_EQ(c3->Name(), "a/b/2");
  c1->Stop();
  EXPECT_FALSE(reg.Has("a/b"));
  auto c4 = NewClient({"a", "b"}, Script({200}));
  EXPECT_EQ(c4->Name(), "a/b");
  // A second stop of the old client leaves the new holder of the name alone.
  c1->Stop();
  EXPECT_TRUE(reg.Has("a/b"));
  auto c5 = NewClient({"a", "b"}, Script({200}));
  EXPECT_EQ(c5->Name(), "a/b/3");
}

TEST(ClientTest, WithoutOptionsSendsOnceAndRecordsNothing) {
  auto doer = Script({503});
  auto* calls = doer->calls();
  auto c = NewClient({"plain"}, std::move(doer));
  auto r = c->Do({.url = "http://x/"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(calls->load(), 1u);
  EXPECT_EQ(c->HealthReport().metrics.dump(), R"({"component":"http_client"})");
  EXPECT_TRUE(Expvar("plain.").empty());
}

TEST(ClientTest, RetriesOnlyListedRangesAndErrors) {
  struct Case {
    const char* what;
    std::vector<int> script;
    std::vector<RetryRange> ranges;
    int want_status;  // 0: an error is expected
    std::string want_error;
    size_t min_calls, max_calls;
    std::map<std::string, double> want_health;  // beyond "component"
  };
  const Case cases[] = {
      {"503 every time",
       {503},
       {{500, 599}},
       0,
       "got response code: 503 so will retry request, body: ",
       2,
       1000,
       {}},
      {"404 is final",
       {404},
       {{500, 599}},
       404,
       "",
       1,
       1,
       {{"r.failure", 0}, {"r.request", 1}, {"status_code_404", 1}}},
      {"no ranges: 503 is final",
       {503},
       {},
       503,
       "",
       1,
       1,
       {{"r.failure", 0}, {"r.request", 1}, {"status_code_503", 1}}},
      {"error then success",
       {0, 200},
       {},
       200,
       "",
       2,
       2,
       {{"r.failure", 1}, {"r.request", 2}, {"status_code_200", 1}}},
      {"second range",
       {429, 201},
       {{500, 599}, {429, 429}},
       201,
       "",
       2,
       2,
       {{"r.failure", 0}, {"r.request", 2}, {"status_code_201", 1}, {"status_code_429", 1}}},
  };
  for (const Case& c : cases) {
    auto doer = Script(c.script);
    auto* calls = doer->calls();
    auto client = NewClient({"r"}, std::move(doer),
                            {WithRetry(milliseconds(1), milliseconds(30), c.ranges), WithStat()});
    auto r = client->Do({.url = "http://x/"});
    if (c.want_status == 0) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().message(), c.want_error) << c.what;
      // Every attempt counted once, under its status.
      const auto h = client->HealthReport().metrics;
      EXPECT_EQ(h["r.request"].get<double>(), static_cast<double>(calls->load())) << c.what;
      EXPECT_EQ(h["status_code_503"].get<double>(), static_cast<double>(calls->load()));
      EXPECT_EQ(h["r.failure"].get<double>(), 0) << "a 5xx response is no failure";
    } else {
      ASSERT_TRUE(r) << c.what << ": " << r.error().message();
      EXPECT_EQ(r->status, c.want_status) << c.what;
      nlohmann::ordered_json want = {{"component", "http_client"}};
      for (auto& [k, v] : c.want_health) want[k] = v;
      auto got = client->HealthReport().metrics;
      EXPECT_EQ(nlohmann::json(got), nlohmann::json(want)) << c.what;
    }
    EXPECT_GE(calls->load(), c.min_calls) << c.what;
    EXPECT_LE(calls->load(), c.max_calls) << c.what;
    client->Stop();
  }
}

TEST(ClientTest, CancelDuringBackoffReturnsTheContextError) {
  // The back-off waits on the request context's clock: a fake one shows when it waits.
  base::FakeClock clock;
  auto doer = Script({503});
  auto* calls = doer->calls();
  auto c =
      NewClient({"cancel"}, std::move(doer), {WithRetry(seconds(20), seconds(60), {{500, 599}})});
  auto [ctx, cancel] = base::WithCancel(base::Background(clock));
  std::thread t([&, cn = cancel] {
    if (clock.WaitForTimers(1)) cn();
  });
  auto r = c->Do({.url = "http://x/", .ctx = ctx});
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kKindCanceled)) << r.error().message();
  EXPECT_EQ(calls->load(), 1u);
}

TEST(ClientTest, StatsPerErrorKindAndStopUnregisters) {
  auto c = NewClient({"kinds"}, Script({0, -1, 0, 200}), {WithStat(), WithTracing()});
  for (int i = 0; i < 4; ++i) (void)c->Do({.url = "http://h:1/p"});
  const auto vals = Expvar("kinds.");
  EXPECT_EQ(vals.at("kinds.request"), 4);
  EXPECT_EQ(vals.at("kinds.failure"), 3);
  EXPECT_EQ(vals.at("kinds.error.timeout"), 1);
  EXPECT_EQ(vals.at("kinds.error.get_http_h_1_p_refused"), 2);
  EXPECT_EQ(vals.at("kinds.status.200"), 1);
  c->Stop();
  EXPECT_TRUE(Expvar("kinds.").empty());
}

TEST(ClientTest, ConcurrentSendsCountEveryAttempt) {
  // Alternating codes and errors make every thread fill the lazy counter maps at once.
  auto c = NewClient({"busy"}, Script({200, 0, 201, 0, 202, -1, 203, 204}), {WithStat()});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        (void)c->Do({.url = "http://x/"});
        (void)c->HealthReport();
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto h = c->HealthReport().metrics;
  EXPECT_EQ(h["busy.request"].get<double>(), 200);
  double by_status = 0;
  for (auto& [k, v] : h.items()) {
    if (k.rfind("status_code_", 0) == 0) by_status += v.get<double>();
  }
  EXPECT_EQ(by_status + h["busy.failure"].get<double>(), 200);
}

int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

TEST(ClientTest, RefusedConnectionsAreRetriedAndCountedWithoutTheKey) {
  const std::string key = "0123456789abcdef0123456789abcdef0123";
  const std::string url =
      "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/v1/config?api_key=" + key;
  auto c = NewClient({"refused"}, cleanhttp::DefaultClient(seconds(5)),
                     {WithRetry(milliseconds(1), milliseconds(30), {{500, 599}}), WithStat()});
  auto r = c->Do({.url = url});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().find(key), std::string::npos) << r.error().message();
  const auto vals = Expvar("refused.");
  ASSERT_GE(vals.at("refused.request"), 2);
  EXPECT_EQ(vals.at("refused.failure"), vals.at("refused.request"));
  int kinds = 0;
  for (const auto& [k, v] : vals) {
    if (k.rfind("refused.error.", 0) != 0) continue;
    ++kinds;
    EXPECT_EQ(v, vals.at("refused.request"));
    EXPECT_EQ(k.rfind("refused.error.get_http_127_0_0_1_", 0), 0u) << k;
    EXPECT_NE(k.find("api_key_01234567_"), std::string::npos) << k;
    EXPECT_EQ(k.find(key), std::string::npos) << k;
  }
  EXPECT_EQ(kinds, 1);
}

TEST(ClientTest, TimeoutsOfARealServerCountAsTimeout) {
  httplib::Server srv;
  srv.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(milliseconds(1500));
    res.set_content("late", "text/plain");
  });
  srv.Get("/fast", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  const int port = srv.bind_to_any_port("127.0.0.1");
  std::thread t([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(milliseconds(1));
  auto c = NewClient({"slowpoke"}, cleanhttp::DefaultClient(milliseconds(600)),
                     {WithTracing(), WithStat()});
  const std::string base_url = "http://127.0.0.1:" + std::to_string(port);
  auto r = c->Do({.url = base_url + "/slow"});
  EXPECT_FALSE(r);
  auto ok = c->Do({.url = base_url + "/fast"});
  const auto vals = Expvar("slowpoke.");
  // Drop the kept-alive connection first so that the server need not wait it out.
  c->Stop();
  srv.stop();
  t.join();
  ASSERT_TRUE(ok) << ok.error().message();
  const cleanhttp::Timing timing = ok->timing;
  EXPECT_EQ(vals.at("slowpoke.error.timeout"), 1);
  EXPECT_EQ(vals.at("slowpoke.status.200"), 1);

  // A request to an IP over plain HTTP spends no time on name look-up or TLS.
  Trace tr = Trace::New();
  tr.timing = timing;
  tr.RequestDone();
  const std::string report = ToReport(tr).String();
  EXPECT_NE(report.find(" - DNS: 0 ms - "), std::string::npos) << report;
  EXPECT_NE(report.find(" - TLS: 0 ms - "), std::string::npos) << report;
  EXPECT_NE(report.find("Remote: \"127.0.0.1:" + std::to_string(port) + "\""), std::string::npos)
      << report;
}

TEST(TraceTest, ReportTextAndReusedConnections) {
  Trace t;
  t.Start = base::SteadyTime{};
  t.Finish = t.Start + std::chrono::microseconds(25999);
  t.timing = {.reused = false,
              .remote_addr = "10.0.0.1:443",
              .dns = milliseconds(3),
              .connect = milliseconds(4),
              .tls_handshake = milliseconds(5),
              .server_processing = milliseconds(6)};
  EXPECT_EQ(ToReport(t).String(),
            "Total: 25 ms - Conn Reused: false WasIdle: false IdleTime: 0 ms Remote: "
            "\"10.0.0.1:443\" - DNS: 3 ms - Connect: 4 ms - TLS: 5 ms - ServerProcessing: 6 ms");
  t.timing.reused = true;
  const Report r = ToReport(t);
  EXPECT_TRUE(r.Reused);
  EXPECT_EQ(r.DNS.count() + r.Connect.count() + r.TLSHandshake.count(), 0);
  EXPECT_EQ(r.ServerProcessing, milliseconds(6));
}

TEST(TraceTest, TracedTransportPassesResultsThrough) {
  auto traced = WithTracedTransport(std::shared_ptr<cleanhttp::Doer>(Script({0, 202})));
  EXPECT_FALSE(traced->Do({.url = "http://x/"}));
  auto r = traced->Do({.url = "http://x/"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202);
}

TEST(HelpersTest, ResponseToError) {
  cleanhttp::Response no_content{.status = 204};
  cleanhttp::Response not_found{.status = 404,
                                .reason = "Not Found",
                                .headers = {{"Content-Type", "text/plain"}},
                                .body = "gone"};
  EXPECT_TRUE(ResponseToError("http://h/x", nullptr));
  EXPECT_TRUE(ResponseToError("http://h/x", &no_content));
  auto err = ResponseNoSuccessToError("http://h/x?token=abc", &not_found);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(),
            "url: http://h/x?token=****\nresponse: HTTP/1.1 404 Not Found\r\n"
            "Content-Type: text/plain\r\n\r\ngone");
}

TEST(HelpersTest, SendWithCaringResponseCode) {
  struct Case {
    int code;
    std::string want;  // empty: success
  };
  const Case cases[] = {
      {200, ""},
      {299, ""},
      {500, "backend returned unexpected status code: 500"},
      {404, "backend returned unexpected status code: 404"},
      {0, "Get \"http://x/\": refused"},
  };
  for (const Case& c : cases) {
    auto client = NewClient({"caring"}, Script({c.code}));
    base::Status st = SendWithCaringResponseCode(*client, {.url = "http://x/"}, "backend");
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.code;
    } else {
      ASSERT_FALSE(st) << c.code;
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

using CaptureWriter = log::CapturedLines;

TEST(TraceOnTest, BodiesAndReportsAppearWithoutSecrets) {
  auto writer = std::make_shared<CaptureWriter>();
  auto previous = log::SetWriterForTest(writer);
  log::SetLevelWithName("debug");
  log::SetTraceFilesForTest("*");
  const std::string key = "0123456789abcdef0123456789abcdef0123";
  const std::string url = "http://h/v1/config?api_key=" + key;

  auto retrying = NewClient(
      {"traced"}, Script({503}),
      {WithRetry(milliseconds(1), milliseconds(5), {{500, 599}}), WithTracing(), WithStat()});
  auto r = retrying->Do({.url = url});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "got response code: 503 so will retry request, body: HTTP/1.1 503 Status\r\n\r\nbody");
  auto caring = NewClient({"caring-traced"}, Script({500}));
  base::Status st = SendWithCaringResponseCode(*caring, {.url = url}, "backend");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "backend returned unexpected status code: 500 response: body");
  auto traced = WithTracedTransport(std::shared_ptr<cleanhttp::Doer>(Script({0})));
  EXPECT_FALSE(traced->Do({.url = url}));

  log::SetTraceFilesForTest("");
  log::SetLevelWithName("info");
  log::SetWriterForTest(previous);
  const std::string text = writer->Text();
  EXPECT_EQ(text.find(key), std::string::npos) << text;
  EXPECT_NE(text.find("got response code: 503 so will retry request http://h/v1/config?api_key="
                      "01234567**** if deadline not reached"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("traced http://h/v1/config?api_key=01234567**** - stat: Total: "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("http://h/v1/config?api_key=01234567**** - stat: Total: "), std::string::npos)
      << text;
  EXPECT_NE(text.find("backend status code: 500 - response body: body in "), std::string::npos)
      << text;
}

TEST(HelpersTest, FanOutGathersErrorsAndHonoursTheLimit) {
  std::function<base::Status(const int&)> never = [](const int&) { return base::Ok(); };
  EXPECT_TRUE(FanOut(never, std::vector<int>{}, 4, "empty"));

  std::atomic<int> running{0}, peak{0};
  std::function<base::Status(const int&)> send = [&](const int& i) -> base::Status {
    int now = ++running;
    int p = peak.load();
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    std::this_thread::sleep_for(milliseconds(5));
    --running;
    if (i == 2) return base::Ok();
    return base::Fail("send " + std::to_string(i) + " failed");
  };
  for (int limit : {1, 3}) {
    peak = 0;
    base::Status st = FanOut(send, std::vector<int>{1, 2, 3}, limit, "svc/logs");
    ASSERT_FALSE(st);
    const std::string& text = st.error().message();
    EXPECT_EQ(text.rfind("2 errors occurred:\n", 0), 0u) << text;
    EXPECT_NE(text.find("\t* send 1 failed\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\t* send 3 failed\n"), std::string::npos) << text;
    EXPECT_LE(peak.load(), limit);
  }
  EXPECT_EQ(peak.load() >= 1, true);
}

}  // namespace
}  // namespace mv::httpext
