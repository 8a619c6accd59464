#include "internal/runtime/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "pkg/log/capture.h"
#include "pkg/log/log.h"

namespace mv::runtime {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(RuntimeTest, ZeroValuesBeforeInitialize) {
  ResetForTest();
  EXPECT_EQ(GetTag(), "");
  EXPECT_EQ(GetConfigID(), "");
  EXPECT_EQ(GetCaptureSize(), 0);
  EXPECT_EQ(GetGracePeriod(), std::chrono::nanoseconds(0));
  EXPECT_FALSE(SkipEmptyIntervals());
  EXPECT_TRUE(GetSentimentWords().NegativeWords.empty());
  EXPECT_EQ(InitTime(), std::chrono::system_clock::time_point{});
  EXPECT_EQ(MVPusher(), nullptr);
  EXPECT_EQ(MVClient(), nullptr);
}

TEST(RuntimeTest, InitializeFillsNoopsAndReplacesOnReload) {
  ResetForTest();
  Config c;
  c.Tag = "prod";
  c.OrgID = "org-1";
  c.CaptureSize = 25;
  c.GracePeriod = std::chrono::minutes(2);
  c.AnomalyCoefficient = 1.5;
  c.SentimentWords.NegativeWords = {"fail"};
  Initialize(c, nullptr, nullptr);
  EXPECT_EQ(GetTag(), "prod");
  EXPECT_EQ(GetOrgID(), "org-1");
  EXPECT_EQ(GetCaptureSize(), 25);
  EXPECT_EQ(GetGracePeriod(), std::chrono::minutes(2));
  EXPECT_EQ(GetAnomalyCoefficient(), 1.5);
  EXPECT_EQ(GetSentimentWords().NegativeWords.count("fail"), 1u);
  ASSERT_NE(MVPusher(), nullptr);
  EXPECT_EQ(MVPusher()->Name(), "Noop");
  EXPECT_TRUE(MVPusher()->Features().Set.empty());
  EXPECT_EQ(MVPusher()->GetArchiveStoreConf(), nullptr);
  ASSERT_NE(MVClient(), nullptr);
  auto prefs = MVClient()->GetDataPreferences(nullptr);
  ASSERT_TRUE(prefs.has_value());
  EXPECT_TRUE(prefs->Toggles.empty());
  auto alerts = MVClient()->GetSimilarAlerts(nullptr, std::chrono::minutes(1), "m", "s", "t", {});
  ASSERT_TRUE(alerts.has_value());
  EXPECT_TRUE(alerts->empty());
  auto first_time = InitTime();

  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto pusher = std::make_shared<NoopMVPusher>();
  c.Tag = "staging";
  Initialize(c, pusher, nullptr);
  EXPECT_EQ(GetTag(), "staging");
  EXPECT_GT(InitTime(), first_time);
  EXPECT_EQ(MVPusher().get(), pusher.get());
}

TEST(RuntimeTest, ConfigurationIdIsNeverLoggedWhole) {
  ResetForTest();
  auto writer = std::make_shared<log::CapturedLines>();
  auto previous = mv::log::SetWriterForTest(writer);
  mv::log::SetLevelWithName("debug");
  Config c;
  c.ConfigID = "0123abcd-1111-2222-3333-444455556666";
  c.Tag = "t";
  Initialize(c, nullptr, nullptr);
  mv::log::SetLevelWithName("info");
  mv::log::SetWriterForTest(previous);
  EXPECT_THAT(writer->Text(), HasSubstr("Runtime is initializing with: {APIEndpoint:"));
  EXPECT_THAT(writer->Text(), HasSubstr("ConfigID:0123abcd-xxxx-xxxx-xxxx-xxxxxxxxxxxx"));
  EXPECT_THAT(writer->Text(), Not(HasSubstr("1111-2222-3333-444455556666")));
  EXPECT_THAT(c.String(), Not(HasSubstr("444455556666")));
  EXPECT_EQ(GetConfigID(), c.ConfigID);
}

TEST(MaskAPIKeyTest, Cases) {
  EXPECT_EQ(MaskAPIKey("0123abcd-1111-2222-3333-444455556666"),
            "0123abcd-xxxx-xxxx-xxxx-xxxxxxxxxxxx");
  EXPECT_EQ(MaskAPIKey("short"), "Invalid apiKey: invalid");
  EXPECT_EQ(MaskAPIKey(""), "Invalid apiKey: invalid");
  EXPECT_EQ(MaskAPIKey(std::string(37, 'a')), "Invalid apiKey: invalid");
}

TEST(RuntimeTest, ClusterAgentNeedsExactlyOne) {
  struct Case {
    const char* value;
    bool want;
  };
  const Case cases[] = {{"1", true}, {"true", false}, {"01", false}, {" 1", false}, {"", false}};
  for (const auto& c : cases) {
    setenv("MV_CLUSTER_AGENT", c.value, 1);
    EXPECT_EQ(IsClusterAgent(), c.want) << "'" << c.value << "'";
  }
  unsetenv("MV_CLUSTER_AGENT");
  EXPECT_FALSE(IsClusterAgent());
}

TEST(RuntimeTest, RouterMetricsByOrgPrefix) {
  ResetForTest();
  EXPECT_EQ(kDurationMeasurementOrgPrefix.size(), 13u);
  Config c;
  c.OrgID = std::string(kDurationMeasurementOrgPrefix) + "-rest";
  Initialize(c, nullptr, nullptr);
  EXPECT_TRUE(RouterProcessingMetricsEnabled());
  c.OrgID = std::string(kDurationMeasurementOrgPrefix.substr(0, 12));
  Initialize(c, nullptr, nullptr);
  EXPECT_FALSE(RouterProcessingMetricsEnabled());
}

}  // namespace
}  // namespace mv::runtime
