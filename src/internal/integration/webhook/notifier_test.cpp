/*
 * Drives the webhook notifier against a local stub backend. A test either sends through `Notify`
 * and looks at what the stub recorded for "/hook", or calls `BuildRequest` and reads the request
 * without sending it. Notifiers of one test share the fixture's stub, so recorded requests add up
 * until that test ends. The result's `Error` is a status that converts to true on success, which
 * is why success is asserted with `ASSERT_TRUE(r.Error)`.
 */
#include "internal/integration/webhook/notifier.h"

#include <gtest/gtest.h>

#include "backend_stub/backend_stub.h"
#include "base/task/clock.h"
#include "base/task/timer_service.h"
#include "pkg/health/health.h"

namespace mv::webhook {
namespace {

using namespace std::chrono_literals;

// `Source` gets the full "tg|file|h|File|<name>" text, yet the tests expect `{{.Source}}` to
// render as the bare name. The name is moved from only in the last assignment, because building
// `Source` still reads it.
records::ObservationAttributes Attrs(std::string source_name = "/var/log/app.log") {
  records::ObservationAttributes a;
  a.Name = "r.count";
  a.Source = "tg|file|h|File|" + source_name;
  a.SourceType = "File";
  a.SourceName = std::move(source_name);
  return a;
}

// Compares names exactly, case included, and returns repeated headers in request order, so a test
// can see duplicates.
std::vector<std::string> HeaderValues(const cleanhttp::Request& r, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : r.headers) {
    if (k == name) out.push_back(v);
  }
  return out;
}

class WebhookTest : public ::testing::Test {
 protected:
  records::TriggerNotificationDef Cfg() {
    records::TriggerNotificationDef c;
    c.Endpoint = stub.URL() + "/hook";
    return c;
  }
  // Declared before `timers`, which is built on it and must be destroyed first.
  base::FakeClock clock;
  base::TimerService timers{clock, 0};
  backend_stub::BackendStub stub;
};

TEST_F(WebhookTest, PayloadSortedAndTemplated) {
  stub.SetReply("POST", "/hook", {200, "{}", {}});
  auto cfg = Cfg();
  // The body must come out in name order, "severity" before "text", and the 3 stays a bare number
  // because only text members are templates.
  cfg.Payload = {{"text", std::string("{{.Source}}")}, {"severity", 3}};
  cfg.CustomHeaders = {{"x-capture", "{{.MVAC}}"}};
  auto n = NewNotifier("prod", cfg, {.timers = &timers}).value();
  auto r = n->Notify(Attrs(), {{"MVAC", "cap-7"}}, "never sent");
  ASSERT_TRUE(r.Error) << r.Error.error().message();
  auto reqs = stub.RequestsTo("/hook");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"severity":3,"text":"/var/log/app.log"})");
  EXPECT_EQ(reqs[0].headers["x-capture"], "cap-7");
  EXPECT_EQ(reqs[0].headers.count("authorization"), 0u);
  EXPECT_EQ(reqs[0].body.find("never sent"), std::string::npos);
  EXPECT_EQ(n->Name(), "WebhookNotifier");
  (void)n->Stop();
}

TEST_F(WebhookTest, RequestShape) {
  // The credentials are the Base64 form of "user:password": "u" and "p" give "u:p", hence "dTpw".
  // A password alone still produces a header, from ":pw"; with both empty there is none.
  struct Case {
    std::string user, pass;
    std::map<std::string, std::any> payload;
    std::string want_body, want_auth;
  } cases[] = {
      {"", "", {}, "{}", ""},
      {"", "pw", {}, "{}", "Basic OnB3"},
      {"u",
       "p",
       {{"on", true}, {"list", nlohmann::json::array({1, 2})}},
       R"({"list":[1,2],"on":true})",
       "Basic dTpw"},
  };
  for (const auto& c : cases) {
    auto cfg = Cfg();
    cfg.Username = c.user;
    cfg.Password = c.pass;
    cfg.Payload = c.payload;
    // A custom Content-Type does not replace the built-in one: both values are expected, the
    // built-in first.
    cfg.CustomHeaders = {{"Content-Type", "text/plain"}};
    auto n = NewNotifier("prod", cfg, {.timers = &timers}).value();
    auto req = n->BuildRequest(Attrs(), {}).value();
    EXPECT_EQ(req.body, c.want_body);
    auto auth = HeaderValues(req, "Authorization");
    EXPECT_EQ(auth.empty() ? "" : auth[0], c.want_auth);
    EXPECT_EQ(HeaderValues(req, "Content-Type"),
              (std::vector<std::string>{"application/json", "text/plain"}));
    (void)n->Stop();
  }
  EXPECT_EQ(CanonicalHeaderKey("x-CAPTURE-id"), "X-Capture-Id");
}

TEST_F(WebhookTest, RenderFailuresSendNothingAndDoNotSuppress) {
  auto cfg = Cfg();
  // This template parses, so construction succeeds and the unknown member fails only when an alert
  // is rendered.
  cfg.Payload = {{"text", std::string("{{.Nope}}")}};
  auto n = NewNotifier("prod", cfg, {.timers = &timers}).value();
  // The second round would come back as suppressed if the first failed attempt had opened a
  // suppression window.
  for (int i = 0; i < 2; ++i) {
    auto r = n->Notify(Attrs(), {}, "t");
    ASSERT_FALSE(r.Error);
    EXPECT_TRUE(r.Error.error().message().starts_with(
        R"(failed to render payload template "text" - "{{.Nope}}" err: )"));
    EXPECT_FALSE(r.WasSuppressed);
  }
  (void)n->Stop();

  // A header rendered from outside data with a line break is refused, never sent.
  stub.SetReply("POST", "/hook", {200, "{}", {}});
  auto cfg2 = Cfg();
  cfg2.CustomHeaders = {{"x-source", "{{.Source}}"}};
  auto n2 = NewNotifier("prod", cfg2, {.timers = &timers}).value();
  // Covers both a CR LF pair and a lone LF.
  for (const std::string bad : {"/a\r\nX-Evil: 1", "/a\nb"}) {
    auto r = n2->Notify(Attrs(bad), {}, "t");
    ASSERT_FALSE(r.Error);
    EXPECT_TRUE(r.Error.error().message().starts_with(
        R"(failed to render header template "x-source" - "{{.Source}}" err: )"));
  }
  EXPECT_TRUE(stub.RequestsTo("/hook").empty());
  // A harmless source passes through the same notifier and is recorded once, so the empty list
  // above comes from the refusals and not from a broken route.
  EXPECT_TRUE(n2->Notify(Attrs("/ok"), {}, "t").Error);
  EXPECT_EQ(stub.RequestsTo("/hook").size(), 1u);
  (void)n2->Stop();

  auto cfg3 = Cfg();
  // An unclosed "{{" does not parse, so here construction itself fails, unlike the unknown member
  // above.
  cfg3.CustomHeaders = {{"x", "{{"}};
  EXPECT_FALSE(NewNotifier("prod", cfg3, {.timers = &timers}));
}

// A notifier built for an instance reports its client's health to that instance's registry,
// under a name unique among that instance's names, and never to the process's.
TEST_F(WebhookTest, ClientReportsToItsInstance) {
  auto services = runtime::OwnServices();
  auto env = runtime::NewEnvironment({}, nullptr, nullptr, services);
  // Occupies the name in the process-wide set while the notifier is built. A client that took its
  // name from there would get a different one, and the lookup of "webhook/notify" below would
  // fail.
  const std::string process_held = httpext::ProcessClientNames().Take({"webhook", "notify"});
  auto n = NewNotifier("prod", Cfg(), {.timers = &timers, .instance = env}).value();
  httpext::ProcessClientNames().Free(process_held);
  EXPECT_FALSE(services->health().View("webhook/notify").is_null());
  EXPECT_TRUE(health::DefaultRegistry().View("webhook/notify").is_null());
  (void)n->Stop();
  // The notifier still exists here, so it is `Stop`, not destruction, that withdraws the health
  // entry.
  EXPECT_TRUE(services->health().View("webhook/notify").is_null());
}

}  // namespace
}  // namespace mv::webhook
