#include "internal/usage/beater.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "base/task/clock.h"
#include "internal/runtime/runtime.h"
#include "pkg/log/capture.h"
#include "pkg/log/log.h"
#include "receiver/receiver.h"

namespace mv::usage {
namespace {

using namespace std::chrono_literals;
using testwait::Eventually;

// A token of the collector's form: part of the address and so a credential.
const std::string kToken =
    "ZaVnC4dhaV2Jq9mX0bXlY2Y1cWJ1YnN6c2lrZWxhYmVsc2hlYXJ0YmVhdHRva2VudGhhdGlzbG9uZ2Vub3VnaGZv"
    "cnRoZXRlc3Rzb2ZvbmV0d29fdGhyZWU==";

// The backend pusher as the beater sees it: records what it is given and whether it was stopped.
class RecordingPusher : public runtime::NoopMVPusher {
 public:
  base::Status BatchPush(const records::Observations& batch) override {
    std::lock_guard lock(mu_);
    batches_.push_back(batch);
    return base::Ok();
  }
  base::Status Stop() override {
    stopped_ = true;
    return base::Ok();
  }
  std::vector<records::Observations> Batches() const {
    std::lock_guard lock(mu_);
    return batches_;
  }
  bool stopped() const { return stopped_; }

 private:
  mutable std::mutex mu_;
  std::vector<records::Observations> batches_;
  std::atomic<bool> stopped_{false};
};

class BeaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = std::make_shared<log::CapturedLines>();
    previous_ = log::SetWriterForTest(capture_);
    log::SetLevelWithName("debug");
    runtime::Config rc;
    rc.Tag = "Morv";
    rc.ConfigID = "conf-7";
    rc.OrgID = "org-9";
    env_ = runtime::NewEnvironment(rc, mv_, nullptr, runtime::OwnServices());
  }
  void TearDown() override {
    unsetenv("HEARTBEAT_URL");
    log::SetLevelWithName("info");
    log::SetWriterForTest(previous_);
  }

  std::shared_ptr<Beater> Make() {
    auto made = NewBeater(
        env_, {WithBeaterClock(clock_), WithBeaterHost("host1"), WithBeaterBuildVersion("v0.1.1")});
    EXPECT_TRUE(made.has_value());
    return made ? *made : nullptr;
  }

  std::string Path() const { return "/receiver/v1/http/" + kToken; }

  receiver::Receiver collector_;
  base::FakeClock clock_;
  std::shared_ptr<RecordingPusher> mv_ = std::make_shared<RecordingPusher>();
  runtime::EnvironmentPtr env_;
  std::shared_ptr<log::CapturedLines> capture_;
  std::shared_ptr<log::Writer> previous_;
};

TEST_F(BeaterTest, BeatsAtStartAndEveryMinuteToBothReceivers) {
  setenv("HEARTBEAT_URL", (collector_.URL() + Path()).c_str(), 1);
  auto b = Make();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Name(), "UsageBeater");
  EXPECT_EQ(b->SourceText(), "Morv|agent|host1|heartbeat|host1-v0.1.1");
  (void)b->Start();
  ASSERT_TRUE(collector_.WaitFor(1));
  auto reqs = collector_.RequestsTo(Path());
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, "1");
  EXPECT_EQ(reqs[0].Header("X-Sumo-Name"),
            "Morv|agent|host1|heartbeat|host1-v0.1.1|beat|conf_id=conf-7,org_id=org-9");

  ASSERT_TRUE(Eventually([&] { return mv_->Batches().size() == 1; }));
  const auto& group = *mv_->Batches()[0].Groups.at(0);
  EXPECT_EQ(group.Attributes->Name, "heartbeat");
  EXPECT_EQ(group.Attributes->SourceName, "host1-v0.1.1");
  EXPECT_EQ(group.Attributes->SourceType, "heartbeat");
  EXPECT_EQ(group.Attributes->LogType, "");
  const auto& obs = *group.Observations.at(0);
  EXPECT_EQ(obs.FloatValue, 1.0);
  EXPECT_EQ(obs.Tags.at("build_version"), "v0.1.1");
  EXPECT_EQ(obs.Timestamp, 1704067200000000000);

  // A collector that refuses does not stop the beats.
  collector_.SetReply(Path(), {500, "down"});
  // The beater arms its ticker after the first beat: advance only once it waits on it.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(kBeatInterval);
  ASSERT_TRUE(Eventually([&] { return mv_->Batches().size() == 2; }));
  clock_.Advance(kBeatInterval);
  ASSERT_TRUE(Eventually([&] { return mv_->Batches().size() == 3; }));
  collector_.SetReply(Path(), {200, ""});
  ASSERT_TRUE(Eventually([&] {
    auto r = collector_.RequestsTo(Path());
    return !r.empty() && r.back().body == "1" && r.size() >= 3;
  }));

  EXPECT_TRUE((bool)b->Stop());
  // The backend pusher is the instance's and stops with the workflows, not with the beater.
  EXPECT_FALSE(mv_->stopped());
  EXPECT_TRUE((bool)b->Stop());
  EXPECT_NE(capture_->Text().find("heartbeat component stopped"), std::string::npos);
  EXPECT_EQ(capture_->Text().find(kToken), std::string::npos) << capture_->Text();
}

TEST_F(BeaterTest, WithoutCollectorAddressOnlyTheBackendBeats) {
  setenv("HEARTBEAT_URL", "", 1);  // empty counts as unset: the built-in default (none here)
  auto b = Make();
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->HasCollector());
  (void)b->Start();
  ASSERT_TRUE(Eventually([&] { return mv_->Batches().size() == 1; }));
  EXPECT_TRUE((bool)b->Stop());
  EXPECT_EQ(collector_.Count(), 0u);
  EXPECT_NE(capture_->Text().find("UsageBeater has no collector address"), std::string::npos);
}

// Every instance makes a beater; the agent is told once, at info, that collector beats are off,
// and not at all when an address is set. Another agent (services of its own) is told again.
TEST_F(BeaterTest, WithoutCollectorAddressTheAgentIsToldOnceAtInfo) {
  const std::string kNotice = "Collector heartbeats are off";
  auto count = [&] {
    const std::string text = capture_->Text();
    size_t n = 0;
    for (size_t at = text.find(kNotice); at != std::string::npos; at = text.find(kNotice, at + 1)) {
      ++n;
    }
    return n;
  };
  setenv("HEARTBEAT_URL", (collector_.URL() + Path()).c_str(), 1);
  ASSERT_TRUE(Make());
  EXPECT_EQ(count(), 0u);
  unsetenv("HEARTBEAT_URL");
  log::SetLevelWithName("info");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Make());
  EXPECT_EQ(count(), 1u) << capture_->Text();
  EXPECT_NE(capture_->Text().find("\tINFO\t"), std::string::npos);
  // The next instance of the same agent shares its services: still once.
  env_ = runtime::NewEnvironment(env_->settings, mv_, nullptr, env_->services);
  ASSERT_TRUE(Make());
  EXPECT_EQ(count(), 1u);
  env_ = runtime::NewEnvironment(env_->settings, mv_, nullptr, runtime::OwnServices());
  ASSERT_TRUE(Make());
  EXPECT_EQ(count(), 2u);
}

TEST_F(BeaterTest, StopWithoutStartIsQuiet) {
  setenv("HEARTBEAT_URL", (collector_.URL() + Path()).c_str(), 1);
  auto b = Make();
  ASSERT_TRUE(b);
  EXPECT_TRUE((bool)b->Stop());
  EXPECT_EQ(collector_.Count(), 0u);
  EXPECT_TRUE(mv_->Batches().empty());
}

}  // namespace
}  // namespace mv::usage
