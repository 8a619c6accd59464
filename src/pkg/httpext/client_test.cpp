/*
 * Checks the instrumented HTTP client, the per-request trace report and the error and fan-out
 * helpers, mostly against a scripted transport that needs no network. A test scripts status codes
 * and errors, sends through a client, then compares the returned result with the client's health
 * report or the process's "expvar" values. Names, statistics and log settings are shared by the
 * whole process, so tests pick different client names, and those that turn tracing on put the log
 * settings back. Attempt counts are read through a pointer into the transport, which the client
 * owns, so the client has to outlive those reads. A few tests use real loopback sockets to get a
 * refused connection or a time-out.
 */
#include "pkg/httpext/client.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <variant>

#include "base/eventually.h"
#include "base/free_port.h"
#include "pkg/exp/exp.h"
#include "pkg/health/health.h"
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
  // The script needs at least one entry, because `Do` falls back to the last one by `size() - 1`.
  explicit ScriptedDoer(std::vector<int> script, std::function<void()> on_call = nullptr)
      : script_(std::move(script)), on_call_(std::move(on_call)) {}
  // May run on several threads at once: the script is only read, and the call counter is atomic.
  base::Result<cleanhttp::Response> Do(const cleanhttp::Request& req) override {
    // The atomic step gives concurrent callers different indexes, so each entry before the last is
    // served exactly once.
    const size_t i = calls_.fetch_add(1);
    if (on_call_) on_call_();
    // Past the end the last entry repeats: {0, 200} answers an error first, then 200 to the second
    // and every later call, and {503} answers 503 for good.
    const int code = script_[std::min(i, script_.size() - 1)];
    // The URL is quoted whole, secrets included, so masking that a test sees was done above this
    // transport.
    if (code == 0) return base::Fail(base::Error("Get \"" + req.url + "\": refused"));
    // A negative entry gives an error of the time-out kind, which is counted under "timeout"
    // instead of under a kind made from its text.
    if (code < 0) return base::Fail(base::Error("Get: slow", std::string(base::kKindTimeout)));
    cleanhttp::Response r;
    r.status = code;
    r.reason = code == 404 ? "Not Found" : "Status";
    r.body = "body";
    return r;
  }
  // Points into this object. Take it before the doer is moved into a client, and read it only
  // while that client lives.
  std::atomic<size_t>* calls() { return &calls_; }

 private:
  std::vector<int> script_;
  std::function<void()> on_call_;
  std::atomic<size_t> calls_{0};
};

std::unique_ptr<ScriptedDoer> Script(std::vector<int> s) {
  return std::make_unique<ScriptedDoer>(std::move(s));
}

// The process's "expvar" values whose label starts with `prefix` (clients given no names register
// there).
std::map<std::string, double> Expvar(const std::string& prefix) {
  // Callers pass the prefix with its dot where they mean one client: "kinds." leaves out the
  // statistics of "kinds-q", which "kinds" would let in.
  std::map<std::string, double> out;
  auto j = nlohmann::json::parse(metrics::ProcessRegistries().ExpvarJSON());
  for (auto& [k, v] : j.items()) {
    // `rfind` from position 0 can match only at the start, so this is a starts-with test.
    if (k.rfind(prefix, 0) == 0) out[k] = v.get<double>();
  }
  return out;
}

// The client's health metrics as JSON.
nlohmann::json HealthJSON(const Client& c) {
  // Starts as an object, so that a report with no metrics gives {} and not null.
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, v] : c.HealthReport().Metrics) {
    // The metric values are a variant, so the visitor stores each with its own JSON type. The name
    // is captured by copy under a new name because a structured binding is not portably captured
    // by reference.
    std::visit([&, key = k](const auto& x) { out[key] = x; }, v);
  }
  return out;
}

// Tells whether the process's health registry has an entry under a name; its view of an unknown
// name is null.
struct Registry {
  bool Has(const std::string& n) { return !health::DefaultRegistry().View(n).is_null(); }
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
  // "a/b" is free again while "/1" and "/2" are still held, so the plain name is tried first and
  // no suffix is added.
  auto c4 = NewClient({"a", "b"}, Script({200}));
  EXPECT_EQ(c4->Name(), "a/b");
  // A second stop of the old client leaves the new holder of the name alone.
  c1->Stop();
  EXPECT_TRUE(reg.Has("a/b"));
  // Now c4 holds "a/b", c2 "/1" and c3 "/2", so the first free suffix is 3. Had the second stop of
  // c1 freed the name again, this client would have been "a/b".
  auto c5 = NewClient({"a", "b"}, Script({200}));
  EXPECT_EQ(c5->Name(), "a/b/3");

  // Another agent's clients are named among their own, and their statistics go into its
  // registries; their names free only their own.
  metrics::Registries registries;
  ClientNames names(registries);
  health::Registry health;
  const auto own = [&] {
    return NewClient({"a", "b"}, Script({200}),
                     {WithNames(names), WithHealthRegistry(health), WithStat()});
  };
  auto o1 = own();
  auto o2 = own();
  EXPECT_EQ(o1->Name(), "a/b");
  EXPECT_EQ(o2->Name(), "a/b/1");
  EXPECT_FALSE(health.View("a/b/1").is_null());
  EXPECT_NE(registries.ExpvarJSON().find("\"a/b/1.request\""), std::string::npos);
  // The process's names hold an "a/b/1" too, but that client was made without `WithStat`, so a
  // match here could only come from o2 registering in the wrong place.
  EXPECT_EQ(metrics::ProcessRegistries().ExpvarJSON().find("\"a/b/1.request\""), std::string::npos);
  o1->Stop();
  EXPECT_EQ(own()->Name(), "a/b");
  // The process's names still hold "a/b" and "/1" to "/3", so 4 is next: stopping o1 freed "a/b"
  // among its own names and not here.
  EXPECT_EQ(NewClient({"a", "b"}, Script({200}))->Name(), "a/b/4");
}

TEST(ClientTest, WithoutOptionsSendsOnceAndRecordsNothing) {
  auto doer = Script({503});
  auto* calls = doer->calls();
  auto c = NewClient({"plain"}, std::move(doer));
  auto r = c->Do({.url = "http://x/"});
  ASSERT_TRUE(r);
  // Without `WithRetry` a 503 is an ordinary response: it is handed back after one send and is not
  // turned into an error.
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(calls->load(), 1u);
  // The whole text is compared, so a request or status counter that appeared without `WithStat`
  // would fail here.
  EXPECT_EQ(HealthJSON(*c).dump(), R"({"component":"http_client"})");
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
  // The retry budget ends only the case that never succeeds, after a second attempt at least
  // even on a busy machine; the others end on their success, so theirs is wide.
  const auto budget = [](const Case& c) {
    // Applies to the whole `Do`, not to one attempt. Only the case with want_status 0 runs until
    // it is used up.
    return testwait::ScaledWait(c.want_status == 0 ? seconds(1) : seconds(60));
  };
  // Traced for "second range": 429 lies outside 500-599 but inside 429-429, so it is retried; 201
  // lies in neither and is returned. That makes two requests, one count for each status and no
  // failure.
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
    // Taken before the move below, which leaves `doer` null.
    auto* calls = doer->calls();
    auto client = NewClient({"r"}, std::move(doer),
                            {WithRetry(milliseconds(1), budget(c), c.ranges), WithStat()});
    auto r = client->Do({.url = "http://x/"});
    if (c.want_status == 0) {
      ASSERT_FALSE(r) << c.what;
      // The last 503 comes back as an error, not as a response, once the budget is spent. The text
      // ends at "body: " because the response is quoted only while tracing is on; the tracing test
      // below shows the longer form.
      EXPECT_EQ(r.error().message(), c.want_error) << c.what;
      // Every attempt counted once, under its status.
      const auto h = HealthJSON(*client);
      // Statistics are taken per attempt, beneath the retry loop, so the counter must match the
      // transport's own count and not the single `Do`.
      EXPECT_EQ(h["r.request"].get<double>(), static_cast<double>(calls->load())) << c.what;
      EXPECT_EQ(h["status_code_503"].get<double>(), static_cast<double>(calls->load()));
      // "failure" counts sends that gave no response, so it stays 0 even though `Do` itself ended
      // in an error.
      EXPECT_EQ(h["r.failure"].get<double>(), 0) << "a 5xx response is no failure";
    } else {
      ASSERT_TRUE(r) << c.what << ": " << r.error().message();
      EXPECT_EQ(r->status, c.want_status) << c.what;
      nlohmann::json want = {{"component", "http_client"}};
      for (auto& [k, v] : c.want_health) want[k] = v;
      // Compares the whole object, so a metric too many fails the case just as a missing one does.
      EXPECT_EQ(HealthJSON(*client), want) << c.what;
    }
    EXPECT_GE(calls->load(), c.min_calls) << c.what;
    EXPECT_LE(calls->load(), c.max_calls) << c.what;
    // Frees "r" for the next case. While it is held, the next client would be called "r/1" and its
    // metrics would not match the "r." keys of the table.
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
  // The context is built on the fake clock, which nothing here advances, so the 20 second back-off
  // can end only by the cancel.
  auto [ctx, cancel] = base::WithCancel(base::Background(clock));
  // Cancels once a timer is pending on the clock, which is after the first 503 and during the
  // back-off. `cancel` is copied under a new name because it is a structured binding.
  std::thread t([&, cn = cancel] {
    if (clock.WaitForTimers(1)) cn();
  });
  auto r = c->Do({.url = "http://x/", .ctx = ctx});
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kKindCanceled)) << r.error().message();
  // A cancelled back-off must not be followed by one more attempt.
  EXPECT_EQ(calls->load(), 1u);
}

TEST(ClientTest, StatsPerErrorKindAndStopUnregisters) {
  // With no retry each `Do` takes one script entry: refused, time-out, refused, 200. Hence 4
  // requests, 3 failures, 2 of them of the refused kind, and one status 200.
  auto c = NewClient({"kinds"}, Script({0, -1, 0, 200}), {WithStat(), WithTracing()});
  for (int i = 0; i < 4; ++i) (void)c->Do({.url = "http://h:1/p"});
  const auto vals = Expvar("kinds.");
  EXPECT_EQ(vals.at("kinds.request"), 4);
  EXPECT_EQ(vals.at("kinds.failure"), 3);
  EXPECT_EQ(vals.at("kinds.error.timeout"), 1);
  EXPECT_EQ(vals.at("kinds.error.get_http_h_1_p_refused"), 2);
  EXPECT_EQ(vals.at("kinds.status.200"), 1);
  c->Stop();
  // `Stop` must take out the lazily made error and status counters as well as the two fixed ones.
  EXPECT_TRUE(Expvar("kinds.").empty());
}

TEST(ClientTest, ConcurrentSendsCountEveryAttempt) {
  // Alternating codes and errors make every thread fill the lazy counter maps at once.
  auto c = NewClient({"busy"}, Script({200, 0, 201, 0, 202, -1, 203, 204}), {WithStat()});
  std::vector<std::thread> threads;
  // 8 threads of 25 requests make the 200 expected below.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        (void)c->Do({.url = "http://x/"});
        (void)c->HealthReport();
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto h = HealthJSON(*c);
  EXPECT_EQ(h["busy.request"].get<double>(), 200);
  double by_status = 0;
  for (auto& [k, v] : h.items()) {
    if (k.rfind("status_code_", 0) == 0) by_status += v.get<double>();
  }
  // An attempt ends either in a status or in a failure, so the two add up to the requests. The
  // script gives 3 errors and 5 statuses in its first 8 calls and 204 for the other 192: 197 + 3.
  // Which thread gets which answer varies, but the sum does not.
  EXPECT_EQ(by_status + h["busy.failure"].get<double>(), 200);
}

TEST(ClientTest, RefusedConnectionsAreRetriedAndCountedWithoutTheKey) {
  const std::string key = "0123456789abcdef0123456789abcdef0123";
  // Bound but not listening, and held for the whole test: every attempt is refused, and no
  // server of a test running beside this one can take the port meanwhile.
  int port = 0;
  // Returns the socket and stores the port it got in `port`; the socket is closed at the end of
  // the test.
  const int held = testport::BindLoopback(&port);
  ASSERT_GE(held, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/config?api_key=" + key;
  // The retry budget is wide enough for a second attempt on a slow machine too.
  auto c = NewClient({"refused"}, cleanhttp::DefaultClient(seconds(5)),
                     {WithRetry(milliseconds(1), milliseconds(1000), {{500, 599}}), WithStat()});
  auto r = c->Do({.url = url});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().find(key), std::string::npos) << r.error().message();
  const auto vals = Expvar("refused.");
  // Stops the test here if no retry took place, since the checks below are about repeated
  // attempts.
  ASSERT_GE(vals.at("refused.request"), 2);
  EXPECT_EQ(vals.at("refused.failure"), vals.at("refused.request"));
  int kinds = 0;
  for (const auto& [k, v] : vals) {
    if (k.rfind("refused.error.", 0) != 0) continue;
    ++kinds;
    // Every attempt failed in the same way, so the one kind must carry the full count; a kind that
    // varied between attempts would split it.
    EXPECT_EQ(v, vals.at("refused.request"));
    EXPECT_EQ(k.rfind("refused.error.get_http_127_0_0_1_", 0), 0u) << k;
    // The kind leaves the query out, so the key's masked form is not in it either.
    EXPECT_EQ(k.find("api_key"), std::string::npos) << k;
    EXPECT_NE(k.find("_v1_config_"), std::string::npos) << k;
    EXPECT_EQ(k.find(key), std::string::npos) << k;
  }
  EXPECT_EQ(kinds, 1);
  close(held);
}

TEST(ClientTest, TimeoutsOfARealServerCountAsTimeout) {
  // The slow page answers only once the client has given up, so the time-out happens however
  // fast or slow the machine runs; the time-out itself is generous for the fast page.
  std::promise<void> gave_up;
  // A shared future, so that the handler can hold its own copy and wait on it from the server's
  // thread.
  std::shared_future<void> released = gave_up.get_future().share();
  httplib::Server srv;
  srv.Get("/slow", [released](const httplib::Request&, httplib::Response& res) {
    released.wait();
    res.set_content("late", "text/plain");
  });
  srv.Get("/fast", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  // Binding comes before the thread starts, so the port is known here and the URLs can be built
  // from it.
  const int port = srv.bind_to_any_port("127.0.0.1");
  std::thread t([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(milliseconds(1));
  auto c = NewClient({"slowpoke"}, cleanhttp::DefaultClient(milliseconds(1500)),
                     {WithTracing(), WithStat()});
  const std::string base_url = "http://127.0.0.1:" + std::to_string(port);
  auto r = c->Do({.url = base_url + "/slow"});
  // Has to come before the server is stopped and its thread joined, since the /slow handler blocks
  // until this is set.
  gave_up.set_value();
  EXPECT_FALSE(r);
  auto ok = c->Do({.url = base_url + "/fast"});
  // Read before `Stop`, which takes the statistics out of the registry.
  const auto vals = Expvar("slowpoke.");
  // Drop the kept-alive connection first so that the server need not wait it out.
  c->Stop();
  srv.stop();
  t.join();
  // The fatal check waits until after the join: it returns from the test on failure, and
  // destroying a thread that is still joinable ends the process.
  ASSERT_TRUE(ok) << ok.error().message();
  const cleanhttp::Timing timing = ok->timing;
  EXPECT_EQ(vals.at("slowpoke.error.timeout"), 1);
  EXPECT_EQ(vals.at("slowpoke.status.200"), 1);

  // A request to an IP over plain HTTP spends no time on TLS; its name look-up is quick but may
  // still round up to a millisecond on a loaded machine, so only its presence is checked.
  Trace tr = Trace::New();
  // Puts the timing measured by the real request into a fresh trace, so the report is built from
  // real values without going through the log.
  tr.timing = timing;
  tr.RequestDone();
  const std::string report = ToReport(tr).String();
  EXPECT_NE(report.find(" - DNS: "), std::string::npos) << report;
  EXPECT_NE(report.find(" - TLS: 0 ms - "), std::string::npos) << report;
  EXPECT_NE(report.find("Remote: \"127.0.0.1:" + std::to_string(port) + "\""), std::string::npos)
      << report;
}

TEST(TraceTest, ReportTextAndReusedConnections) {
  Trace t;
  t.Start = base::SteadyTime{};
  // One microsecond short of 26 ms: the report must cut down to 25 ms and not round up.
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
  // The timing still holds 3, 4 and 5 ms for the look-up, connect and TLS steps. For a reused
  // connection the report must show them as 0, while the server's 6 ms stay.
  t.timing.reused = true;
  const Report r = ToReport(t);
  EXPECT_TRUE(r.Reused);
  EXPECT_EQ(r.DNS.count() + r.Connect.count() + r.TLSHandshake.count(), 0);
  EXPECT_EQ(r.ServerProcessing, milliseconds(6));
}

TEST(TraceTest, TracedTransportPassesResultsThrough) {
  // The first call must hand the error through and the second the response, both unchanged by the
  // tracing around them.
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
  // A missing response counts as success here, so a caller has to deal with the send error itself.
  EXPECT_TRUE(ResponseToError("http://h/x", nullptr));
  EXPECT_TRUE(ResponseToError("http://h/x", &no_content));
  auto err = ResponseNoSuccessToError("http://h/x?token=abc", &not_found);
  ASSERT_FALSE(err);
  // A value as short as "abc" is masked whole, whereas the 36-character keys in other tests keep
  // their first four characters.
  EXPECT_EQ(err.error().message(),
            "url: http://h/x?token=****\nresponse: HTTP/1.1 404 Not Found\r\n"
            "Content-Type: text/plain\r\n\r\ngone");
}

// An answer dump shows where a redirect pointed, never a token of its query, fragment or path,
// nor a cookie.
TEST(HelpersTest, AnswerDumpsKeepTokensOfRedirectsAndCookiesOut) {
  cleanhttp::Response moved{
      .status = 502,
      .reason = "Bad Gateway",
      .headers = {{"Location", "https://login.example.com/sso/cb?token=tok-0123456789abcdef&x=1"},
                  {"content-location", "https://h/files/ab12cd34ef56/report#sig=abcdef0123"},
                  {"Set-Cookie", "session=s3cr3t-cookie-value; Path=/; HttpOnly"},
                  {"Retry-After", "5"}},
      .body = "upstream"};
  const std::string dump = DumpResponse(moved);
  // The lower-case "content-location" shows that header names match in either case. Of its path
  // only the key-like segment is masked and "report" stays; the query of one URL and the fragment
  // of the other are gone, and the cookie header is left out altogether.
  EXPECT_EQ(dump,
            "HTTP/1.1 502 Bad Gateway\r\n"
            "Location: https://login.example.com/sso/cb\r\n"
            "content-location: https://h/files/****/report\r\n"
            "Retry-After: 5\r\n\r\nupstream");
  for (const char* secret : {"tok-0123456789abcdef", "ab12cd34ef56", "abcdef0123", "s3cr3t"}) {
    EXPECT_EQ(dump.find(secret), std::string::npos) << secret;
  }
}

TEST(HelpersTest, SendWithCaringResponseCode) {
  struct Case {
    int code;
    std::string want;  // empty: success
  };
  // 299 is the upper edge of success. For 0 the send error's own text comes back, without the
  // "backend" prefix that goes with a bad status.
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
  // The earlier writer is kept so that it can be put back once the lines are captured.
  auto previous = log::SetWriterForTest(writer);
  log::SetLevelWithName("debug");
  log::SetTraceFilesForTest("*");
  const std::string key = "0123456789abcdef0123456789abcdef0123";
  const std::string url = "http://h/v1/config?api_key=" + key;

  // The 5 ms budget is soon spent on the endless 503, which leaves both a retry line and a
  // per-attempt report in the log.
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
  // With tracing on the text also quotes the response body; the same call without tracing ends at
  // the status code.
  EXPECT_EQ(st.error().message(), "backend returned unexpected status code: 500 response: body");
  auto traced = WithTracedTransport(std::shared_ptr<cleanhttp::Doer>(Script({0})));
  EXPECT_FALSE(traced->Do({.url = url}));

  // Puts the log settings back before the captured text is checked, so later tests do not trace.
  log::SetTraceFilesForTest("");
  log::SetLevelWithName("info");
  log::SetWriterForTest(previous);
  const std::string text = writer->Text();
  // The key must be absent in full; the checks below then look for its masked form, the first four
  // characters and "****".
  EXPECT_EQ(text.find(key), std::string::npos) << text;
  EXPECT_NE(text.find("got response code: 503 so will retry request http://h/v1/config?api_key="
                      "0123**** if deadline not reached"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("traced http://h/v1/config?api_key=0123**** - stat: Total: "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("http://h/v1/config?api_key=0123**** - stat: Total: "), std::string::npos)
      << text;
  EXPECT_NE(text.find("backend status code: 500 - response body: body in "), std::string::npos)
      << text;
}

TEST(HelpersTest, FanOutGathersErrorsAndHonoursTheLimit) {
  std::function<base::Status(const int&)> never = [](const int&) { return base::Ok(); };
  // With no requests nothing is sent and the result is success.
  EXPECT_TRUE(FanOut(never, std::vector<int>{}, 4, "empty"));

  std::atomic<int> running{0}, peak{0};
  std::function<base::Status(const int&)> send = [&](const int& i) -> base::Status {
    int now = ++running;
    int p = peak.load();
    // Raises `peak` to `now` unless another thread has already set it as high. A failed exchange
    // reloads `p`, so the loop ends as soon as the stored peak is no longer smaller.
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    // Keeps sends overlapping for a while, so that running more than `limit` at once would show in
    // `peak`.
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
    // Requests 1 and 3 fail and 2 succeeds, so two errors are gathered. Both lines are looked up
    // separately because their order is not fixed here.
    EXPECT_EQ(text.rfind("2 errors occurred:\n", 0), 0u) << text;
    EXPECT_NE(text.find("\t* send 1 failed\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\t* send 3 failed\n"), std::string::npos) << text;
    EXPECT_LE(peak.load(), limit);
  }
  EXPECT_EQ(peak.load() >= 1, true);
}

// Reading the health views while clients stop must never reach a stopped client's statistics.
TEST(ClientTest, HealthViewsWhileClientsStop) {
  std::atomic<bool> done{false};
  // Reads the health views without pause while the loop below makes, stops and destroys clients.
  std::thread viewer([&] {
    while (!done) {
      (void)health::DefaultRegistry().View("stopping");
      (void)health::DefaultRegistry().Get(true);
    }
  });
  for (int i = 0; i < 200; ++i) {
    // The name is free again after each `Stop`, so every round registers under the same entry that
    // the viewer is asking for.
    auto c = NewClient({"stopping"}, Script({200, 0}), {WithStat()});
    (void)c->Do({.url = "http://x/"});
    (void)c->Do({.url = "http://x/"});
    // The viewer may be inside this client's health function right now. That function reads
    // statistics it shares ownership of, so destroying the client next frees nothing under it.
    c->Stop();
    c.reset();
  }
  // Must be set before the join, since the viewer loops until it sees it.
  done = true;
  viewer.join();
  EXPECT_TRUE(health::DefaultRegistry().View("stopping").is_null());
}

// HTTP clients register their health with the registry by themselves, and leave when they stop.
TEST(ClientTest, ClientsRegisterTheirHealth) {
  auto client = NewClient({"health-test"}, Script({200}), {WithStat()});
  const nlohmann::json view = health::DefaultRegistry().View("health-test");
  ASSERT_TRUE(view.is_object()) << view.dump();
  EXPECT_EQ(view["component"], "http_client");
  EXPECT_EQ(view["status"], "ok");
  // The request counter is there, at 0, before anything has been sent.
  EXPECT_EQ(view["health-test.request"], 0);
  client->Stop();
  EXPECT_TRUE(health::DefaultRegistry().View("health-test").is_null());
}

// Error kinds leave the query out and stop growing at kMaxErrorKinds.
TEST(ClientTest, ErrorKindsIgnoreTheQueryAndAreBounded) {
  auto c = NewClient({"kinds-q"}, Script({0}), {WithStat()});
  for (int i = 0; i < 5; ++i) {
    (void)c->Do({.url = "http://h/alerts?from=" + std::to_string(i) + "&to=x"});
  }
  auto vals = Expvar("kinds-q.error.");
  ASSERT_EQ(vals.size(), 1u);
  // The five URLs differ only in their query, so they fall into one kind with a count of 5.
  EXPECT_EQ(vals.begin()->first, "kinds-q.error.get_http_h_alerts_refused");
  EXPECT_EQ(vals.begin()->second, 5);
  for (size_t i = 0; i < 2 * kMaxErrorKinds; ++i) {
    (void)c->Do({.url = "http://h/p" + std::to_string(i)});
  }
  vals = Expvar("kinds-q.error.");
  EXPECT_EQ(vals.size(), kMaxErrorKinds + 1);  // the bound and "other"
  // The alerts kind already holds one of the 32 places, so the first 31 of the 64 new paths get
  // their own counter and the remaining 33 go to "other": kMaxErrorKinds + 1.
  EXPECT_EQ(vals.at("kinds-q.error.other"), static_cast<double>(kMaxErrorKinds + 1));
  c->Stop();
}

// A secret the request names never reaches an error text, trace line or error kind, whatever
// its query name.
TEST(TraceOnTest, RequestSecretsAreMaskedEverywhere) {
  auto writer = std::make_shared<log::CapturedLines>();
  auto previous = log::SetWriterForTest(writer);
  log::SetLevelWithName("debug");
  log::SetTraceFilesForTest("*");
  const std::string key = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";
  // A port with no listener, so the real client fails to connect and its own error text, which
  // quotes the URL, is put to the test.
  const std::string url = "http://127.0.0.1:" + std::to_string(testport::FreePort()) +
                          "/v1/orgs/-/alerts?configid=" + key + "&tag=t";
  auto c = NewClient(
      {"secretive"}, cleanhttp::DefaultClient(seconds(5)),
      {WithRetry(milliseconds(1), milliseconds(20), {{500, 599}}), WithTracing(), WithStat()});
  auto r = c->Do({.url = url, .secrets = {key}});
  // Covers the other path, where a response is retried and the URL shows up in the retry line
  // instead of a send error.
  auto retried = NewClient(
      {"secretive-503"}, Script({503}),
      {WithRetry(milliseconds(1), milliseconds(5), {{500, 599}}), WithTracing(), WithStat()});
  (void)retried->Do({.url = url, .secrets = {key}});
  // No dot after the prefix, so that the statistics of both "secretive" and "secretive-503" are
  // gathered.
  const auto vals = Expvar("secretive");
  log::SetTraceFilesForTest("");
  log::SetLevelWithName("info");
  log::SetWriterForTest(previous);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().find(key), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find("configid=0a1b****"), std::string::npos)
      << r.error().message();
  const std::string text = writer->Text();
  EXPECT_EQ(text.find(key), std::string::npos) << text;
  // A middle piece of the key is looked for too, because a kind replaces "-" with "_" and a leaked
  // key would then no longer match as a whole.
  EXPECT_EQ(text.find("4e5f"), std::string::npos) << text;
  EXPECT_NE(text.find("configid=0a1b****"), std::string::npos) << text;
  ASSERT_FALSE(vals.empty());
  for (const auto& [k, v] : vals) EXPECT_EQ(k.find("4e5f"), std::string::npos) << k;
}

TEST(HelpersTest, ErrorTextsCapTheBodyAndLeaveOutCredentials) {
  cleanhttp::Response big{.status = 404,
                          .reason = "Not Found",
                          .headers = {{"Content-Type", "text/plain"},
                                      {"Set-Cookie", "session=s3cr3t"},
                                      {"Authorization", "Bearer s3cr3t"},
                                      {"X-Api-Key", "s3cr3t"},
                                      {"X-MV-Config-Id", "s3cr3t"},
                                      {"X-Request-Id", "r1"}},
                          .body = std::string(20 << 20, 'x')};
  auto err = ResponseToError("http://h/x", &big);
  ASSERT_FALSE(err);
  const std::string& text = err.error().message();
  // 512 bytes leave room for the URL, status line, kept headers and the note on what was cut.
  EXPECT_LT(text.size(), kMaxBodyInError + 512);
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text.substr(0, 400);
  EXPECT_NE(text.find("Content-Type: text/plain\r\n"), std::string::npos);
  EXPECT_NE(text.find("X-Request-Id: r1\r\n"), std::string::npos);
  // 20 << 20 is 20971520 bytes, of which 4096 are quoted, so the note reads "... (20967424 more
  // bytes)".
  EXPECT_NE(text.find(base::Sprintf("... (%d more bytes)", (20 << 20) - kMaxBodyInError)),
            std::string::npos);

  struct Case {
    std::string header;
    bool secret;
  } cases[] = {{"Set-Cookie", true},          {"cookie", true},       {"Authorization", true},
               {"Proxy-Authorization", true}, {"X-Auth-Token", true}, {"X-Api-Key", true},
               {"Content-Type", false},       {"Keep-Alive", false},  {"Date", false}};
  // The lower-case "cookie" in the table checks that names are matched whatever their case.
  for (const auto& c : cases) EXPECT_EQ(SecretHeader(c.header), c.secret) << c.header;

  // The retried response's body and the traced body are capped as well.
  log::SetLevelWithName("debug");
  log::SetTraceFilesForTest("*");
  class Big : public cleanhttp::Doer {
   public:
    base::Result<cleanhttp::Response> Do(const cleanhttp::Request&) override {
      return cleanhttp::Response{.status = 503, .body = std::string(1 << 20, 'y')};
    }
  };
  auto retrying = NewClient({"big"}, std::make_unique<Big>(),
                            {WithRetry(milliseconds(1), milliseconds(5), {{500, 599}})});
  auto r = retrying->Do({.url = "http://h/"});
  auto caring = NewClient({"big-caring"}, std::make_unique<Big>());
  base::Status st = SendWithCaringResponseCode(*caring, {.url = "http://h/"}, "svc");
  // Restored before the fatal checks, which would otherwise return early and leave tracing on for
  // later tests.
  log::SetTraceFilesForTest("");
  log::SetLevelWithName("info");
  ASSERT_FALSE(r);
  EXPECT_LT(r.error().message().size(), kMaxBodyInError + 512);
  ASSERT_FALSE(st);
  EXPECT_LT(st.error().message().size(), kMaxBodyInError + 512);
}

// However many requests, no more than `limit` threads send them.
TEST(HelpersTest, FanOutRunsAtMostLimitWorkers) {
  for (int limit : {1, 2, 5}) {
    std::mutex mu;
    // Gathers the ids of the threads that ran a send. This bounds the number of workers, where the
    // earlier test bounds the sends running at one time.
    std::set<std::thread::id> threads;
    std::function<base::Status(const int&)> send = [&](const int&) {
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
      return base::Ok();
    };
    // Far more requests than workers, so each worker has to take many of them.
    std::vector<int> requests(3000);
    EXPECT_TRUE(FanOut(send, requests, limit, "many"));
    EXPECT_LE(threads.size(), static_cast<size_t>(limit)) << limit;
  }
}

}  // namespace
}  // namespace mv::httpext
