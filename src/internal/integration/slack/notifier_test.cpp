#include "internal/integration/slack/notifier.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend_stub/backend_stub.h"
#include "base/task/clock.h"
#include "base/task/timer_service.h"
#include "pkg/host/host.h"
#include "pkg/log/log.h"

namespace mv::slack {
namespace {

using namespace std::chrono_literals;

records::ObservationAttributes Attrs(std::string name) {
  records::ObservationAttributes a;
  a.Name = std::move(name);
  a.Source = "tg|file|h|File|/var/log/app.log";
  a.SourceType = "File";
  a.SourceName = "/var/log/app.log";
  return a;
}

class SlackTest : public ::testing::Test {
 protected:
  records::TriggerNotificationDef Cfg() {
    records::TriggerNotificationDef c;
    c.Endpoint = stub.URL() + kPath;
    c.SuppressionWindow = 10min;
    return c;
  }
  std::vector<nlohmann::json> Posts() {
    std::vector<nlohmann::json> out;
    for (const auto& r : stub.RequestsTo(kPath)) out.push_back(nlohmann::json::parse(r.body));
    return out;
  }
  static constexpr const char* kPath = "/services/T0001/B0002/s3cr3tT0kenXYZ";
  base::FakeClock clock;
  base::TimerService timers{clock, 0};
  backend_stub::BackendStub stub;
};

TEST_F(SlackTest, BodyBlocksAndLines) {
  stub.SetReply("POST", kPath, {200, "ok", {}});
  auto cfg = Cfg();
  cfg.CustomFields = {{"Broken", "{{.Nope}}"}, {"Where", "{{.Source}}"}};
  auto n = NewNotifier("prod", cfg, {.timers = &timers}).value();
  auto r = n->Notify(Attrs("|app|errors.count-"), {{"MVAC", "cap-9"}}, "Anomaly Detected");
  ASSERT_TRUE(r.Error) << r.Error.error().message();
  EXPECT_FALSE(r.WasSuppressed);
  auto posts = Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["blocks"][0]["type"], "section");
  EXPECT_EQ(posts[0]["blocks"][0]["text"]["type"], "mrkdwn");
  EXPECT_EQ(posts[0]["blocks"][0]["text"]["text"], "*Anomaly Detected*");
  EXPECT_EQ(posts[0]["blocks"][1]["text"]["text"],
            "*Environment* prod\n*Host* " + host::HostName() +
                "\n*Metric* app|errors.count\n*File* /var/log/app.log\n*MVAC* cap-9\n"
                "*Where* /var/log/app.log");
  auto req = stub.RequestsTo(kPath)[0];
  EXPECT_EQ(req.headers["content-type"], "application/json");
  EXPECT_EQ(req.headers["connection"], "close");
  // Suppressed inside the window: nothing sent.
  auto r2 = n->Notify(Attrs("|app|errors.anomaly1"), {}, "Anomaly Detected");
  EXPECT_TRUE(r2.WasSuppressed);
  EXPECT_EQ(stub.RequestsTo(kPath).size(), 1u);
  (void)n->Stop();
  (void)n->Stop();
  EXPECT_FALSE(n->Notify(Attrs("z.count"), {}, "t").Error);  // after Stop: error, nothing sent
}

TEST_F(SlackTest, TitleTemplates) {
  stub.SetReply("POST", kPath, {200, "ok", {}});
  struct Case {
    std::string title, want;
  } cases[] = {{"{{.Source}} <b>", "*/var/log/a&lt;p&gt;.log <b>*"}, {"{{.Missing}}", "*plain*"}};
  for (const auto& c : cases) {
    stub.ClearRequests();
    auto cfg = Cfg();
    cfg.Title = c.title;
    auto n = NewNotifier("prod", cfg, {.timers = &timers}).value();
    auto a = Attrs("r.count");
    a.SourceName = "/var/log/a<p>.log";
    ASSERT_TRUE(n->Notify(a, {}, "plain").Error);
    EXPECT_EQ(Posts().at(0)["blocks"][0]["text"]["text"], c.want);
    (void)n->Stop();
  }
  auto cfg = Cfg();
  cfg.Title = "{{.Source";
  EXPECT_FALSE(NewNotifier("prod", cfg, {.timers = &timers}));
}

TEST_F(SlackTest, FailedPostIsNotSuppressedAndHidesTheURL) {
  stub.QueueReply("POST", kPath, {500, "boom", {}});
  stub.SetReply("POST", kPath, {200, "ok", {}});
  std::vector<std::string> lines;
  struct W : log::Writer {
    std::vector<std::string>* out;
    void Write(std::string_view l) override { out->emplace_back(l); }
  };
  auto w = std::make_shared<W>();
  w->out = &lines;
  auto prev = log::SetWriterForTest(w);
  log::SetTraceFilesForTest("*");
  auto n = NewNotifier("prod", Cfg(), {.timers = &timers}).value();
  auto r = n->Notify(Attrs("r.count"), {}, "t");
  ASSERT_FALSE(r.Error);
  const std::string text = r.Error.error().message();
  EXPECT_TRUE(text.starts_with("web notifier http post server error ")) << text;
  EXPECT_NE(text.find("500"), std::string::npos);
  // The next alert of the rule inside the window is still sent.
  auto r2 = n->Notify(Attrs("r.count"), {}, "t");
  EXPECT_TRUE(r2.Error);
  EXPECT_FALSE(r2.WasSuppressed);
  EXPECT_EQ(stub.RequestsTo(kPath).size(), 2u);
  (void)n->Stop();

  // Unreachable endpoint.
  auto cfg = Cfg();
  cfg.Endpoint = "http://127.0.0.1:1/services/T0001/B0002/s3cr3tT0kenXYZ";
  auto n2 = NewNotifier("prod", cfg, {.timers = &timers}).value();
  auto r3 = n2->Notify(Attrs("r.count"), {}, "t");
  ASSERT_FALSE(r3.Error);
  EXPECT_TRUE(r3.Error.error().message().starts_with("web notifier http post error "));
  EXPECT_EQ(r3.Error.error().message().find("s3cr3tT0kenXYZ"), std::string::npos);
  (void)n2->Stop();
  log::SetTraceFilesForTest("");
  log::SetWriterForTest(prev);
  EXPECT_EQ(text.find("s3cr3tT0kenXYZ"), std::string::npos);
  for (const auto& l : lines) EXPECT_EQ(l.find("s3cr3tT0kenXYZ"), std::string::npos) << l;
}

TEST(SlackBody, EmptyMessageLeavesTextOut) {
  EXPECT_EQ(EncodeBody("t", ""),
            R"({"blocks":[{"type":"section","text":{"type":"mrkdwn","text":"*t*"}},)"
            R"({"type":"section","text":{"type":"mrkdwn"}}]})");
}

}  // namespace
}  // namespace mv::slack
