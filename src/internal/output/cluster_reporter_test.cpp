/*
 * Drives a reporter with a fake clock, a fake cluster provider and a recording pusher, and checks
 * what it pushes, registers and shows in its health report. A test sets counters and records on
 * the provider, calls Tick, then looks at the batches and at the registry's JSON. The ticks run on
 * real pool threads although the clock is fake, so Tick waits until the report is handled before
 * any check is made. The metrics registries belong to the fixture, while the health reports go to
 * the process's default registry.
 */
#include "internal/output/cluster_reporter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/task/clock.h"
#include "base/task/timer_service.h"
#include "internal/output/output_testing.h"
#include "pkg/health/health.h"
#include "pkg/metrics/registry.h"

namespace mv::output {
namespace {

using testing::Eventually;
using testing::FakeClusterProvider;
using testing::Line;
using testing::RecordingPusher;

records::SourceDef FileSource(std::string path, std::string group = "") {
  records::SourceDef s;
  s.Tag = "t";
  s.Host = "h";
  s.Type = "File";
  s.Path = std::move(path);
  s.GroupName = std::move(group);
  return s;
}

// The cluster starts with whatever counter the provider gives it; a test must call SetCounter to
// make it due for a report.
std::shared_ptr<types::Cluster> MakeCluster(std::string friendly, std::string pattern,
                                            double sentiment, std::vector<std::string> samples) {
  auto c = std::make_shared<types::Cluster>();
  c->Data = std::make_shared<types::ClusterData>(1, std::move(pattern), 0,
                                                 std::vector<std::string>{}, std::move(friendly));
  c->SentimentScore = sentiment;
  c->Samples = std::move(*ilog::LogBuffer::New(5));
  // Samples are stamped 100, 101, 102 and so on in writing order, so a test can tell that their
  // own times are passed on rather than the clock's.
  int64_t ts = 100;
  for (const auto& s : samples) c->Samples->Write(Line(s, ts++));
  return c;
}

std::shared_ptr<types::Clusters> Record(records::SourceDef src,
                                        std::vector<std::shared_ptr<types::Cluster>> items) {
  auto r = std::make_shared<types::Clusters>();
  r->SourceDef = std::move(src);
  r->Items = std::move(items);
  return r;
}

// The members depend on their order: the timer service uses the clock and the attributes provider
// uses the timer service, and being destroyed in reverse order keeps each one alive for its users.
// `reporter_` comes last and so goes first.
class ClusterReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reporter_ = NewClusterReporter(
        "wf", provider_, pusher_, attrs_,
        {WithClusterReporterClock(clock_), WithClusterReporterMetrics(registries_)});
    (void)reporter_->Start();
  }
  void TearDown() override {
    (void)reporter_->Stop();
    (void)attrs_->Stop();
  }
  // Moves the clock by exactly one interval and waits for exactly one more report. The count is
  // read before the clock moves, since the report may finish at once on another thread.
  void Tick() {
    const uint64_t before = reporter_->ReportsHandled();
    clock_.Advance(kClusterReportInterval);
    ASSERT_TRUE(Eventually([&] { return reporter_->ReportsHandled() == before + 1; }));
  }
  nlohmann::json Expvar() { return nlohmann::json::parse(registries_.ExpvarJSON()); }

  // The reporters' gauges go here; it outlives them.
  metrics::Registries registries_;

  base::FakeClock clock_;
  base::TimerService timers_{clock_, 0};
  std::shared_ptr<attributes::Provider> attrs_ =
      attributes::NewProvider(attributes::ProviderOptions{&timers_});
  std::shared_ptr<RecordingPusher> pusher_ = std::make_shared<RecordingPusher>();
  std::shared_ptr<FakeClusterProvider> provider_ = std::make_shared<FakeClusterProvider>();
  std::shared_ptr<ClusterReporter> reporter_;
};

TEST_F(ClusterReporterTest, ClusterWithNewLinesGivesPatternAndSampleGroups) {
  struct Case {
    std::string group;
    std::string want_source_name;
  };
  // The first case has a group name, which becomes the source name; the second has none, so the
  // path is expected instead. Both run on the same reporter, so the second also reuses the gauge
  // of the first.
  for (const Case& c : {Case{"web", "web"}, Case{"", "/var/log/app.log"}}) {
    SCOPED_TRACE(c.want_source_name);
    const records::SourceDef src = FileSource("/var/log/app.log", c.group);
    // Registered under the source's name, the key the reporter looks tags up with.
    attrs_->RegisterCustomTags(src.Name(), records::TagMap{{"pod", "p1"}});
    auto cluster = MakeCluster("login_failed", "login failed for <*>", 0.5, {"s1", "s2", "s3"});
    provider_->SetCounter(*cluster, 7);
    provider_->Set({Record(src, {cluster})});
    // The pusher keeps the batches of the earlier case, so the check is for one more rather than
    // for a fixed number.
    const size_t before = pusher_->Batches().size();
    Tick();

    auto batches = pusher_->Batches();
    ASSERT_EQ(batches.size(), before + 1);
    const auto& groups = batches.back().Groups;
    ASSERT_EQ(groups.size(), 2u);
    const auto& pattern = *groups[0];
    ASSERT_EQ(pattern.Observations.size(), 1u);
    EXPECT_EQ(*pattern.Observations[0]->StringValue, "login failed for <*>");
    EXPECT_EQ(pattern.Observations[0]->Tags,
              (records::TagMap{{"pattern_count", "7"}, {"sentiment_score", "0.50"}}));
    // Nothing moves the fake clock after Tick, so its time now is still the time the report saw.
    EXPECT_EQ(pattern.Observations[0]->Timestamp,
              std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch())
                  .count());
    EXPECT_EQ(pattern.Attributes->Name, "login_failed.count");
    EXPECT_EQ(pattern.Attributes->LogType, "cluster_pattern");
    EXPECT_EQ(pattern.Attributes->Source, "t|cluster|h|File|/var/log/app.log");
    EXPECT_EQ(pattern.Attributes->SourceType, "File");
    EXPECT_EQ(pattern.Attributes->SourceName, c.want_source_name);
    EXPECT_EQ(pattern.Attributes->LogPattern, "login failed for <*>");
    EXPECT_EQ(pattern.Attributes->StatType, "");
    EXPECT_EQ(pattern.Attributes->CustomTags, (records::TagMap{{"pod", "p1"}}));

    const auto& sample = *groups[1];
    EXPECT_EQ(sample.Attributes->Name, "login_failed.sample");
    EXPECT_EQ(sample.Attributes->LogType, "cluster_sample");
    EXPECT_EQ(sample.Attributes->SourceName, c.want_source_name);
    ASSERT_EQ(sample.Observations.size(), 3u);
    EXPECT_EQ(*sample.Observations[0]->StringValue, "s1");
    EXPECT_EQ(sample.Observations[0]->Timestamp, 100);
    EXPECT_EQ(*sample.Observations[2]->StringValue, "s3");
    EXPECT_TRUE(sample.Observations[0]->Tags.empty());

    // The report took all 7 lines and left the counter at zero, so the next tick would not report
    // them again.
    EXPECT_EQ(provider_->Counter(*cluster), 0u);
    EXPECT_EQ(reporter_->SamplesCount("cluster.login_failed.samples_count"), 3);
    EXPECT_EQ(Expvar()["cluster.login_failed.samples_count"], 3);
    EXPECT_EQ(Expvar()["wf/cluster_count"], 1);
  }
}

// Follows one gauge through three ticks: registered while its cluster gains lines, removed when it
// goes quiet, and back when it gains lines again. The cluster count stays at 2 throughout, as
// quiet clusters are counted too.
TEST_F(ClusterReporterTest, QuietClustersCountButPushNothingAndLeaveNoGauge) {
  auto quiet = MakeCluster("quiet", "nothing new", 0, {"x"});
  // Has new lines but no samples, so its sample group is pushed empty; the quiet cluster is the
  // reverse, with a sample but no new lines.
  auto busy = MakeCluster("busy", "busy <*>", 0, {});
  provider_->SetCounter(*busy, 2);
  provider_->Set({Record(FileSource("/a"), {quiet}), Record(FileSource("/b"), {busy})});
  Tick();
  ASSERT_EQ(pusher_->Batches().size(), 1u);
  EXPECT_EQ(pusher_->Batches()[0].Groups.size(), 2u);                  // only the busy one
  EXPECT_TRUE(pusher_->Batches()[0].Groups[1]->Observations.empty());  // no samples kept
  EXPECT_EQ(reporter_->ClustersCount(), 2);
  EXPECT_EQ(reporter_->RegisteredSampleGauges(),
            std::vector<std::string>{"cluster.busy.samples_count"});

  // The first tick used up the counter of 2, so this one finds no cluster to report and pushes no
  // batch at all.
  Tick();  // nobody gained lines
  EXPECT_EQ(pusher_->Batches().size(), 1u);
  EXPECT_EQ(reporter_->ClustersCount(), 2);
  EXPECT_TRUE(reporter_->RegisteredSampleGauges().empty());
  EXPECT_FALSE(Expvar().contains("cluster.busy.samples_count"));

  provider_->SetCounter(*busy, 1);  // reported again: its gauge comes back
  Tick();
  EXPECT_EQ(reporter_->RegisteredSampleGauges(),
            std::vector<std::string>{"cluster.busy.samples_count"});
  EXPECT_TRUE(Expvar().contains("cluster.busy.samples_count"));
}

// The gauge is named by the friendly name alone. Both clusters push their two groups, four in all,
// but the gauge is set to 2 and then to 4, and the later value stays.
TEST_F(ClusterReporterTest, ClustersOfOneFriendlyNameShareTheirGauge) {
  auto first = MakeCluster("same", "a <*>", 0, {"1", "2"});
  auto second = MakeCluster("same", "b <*>", 0, {"1", "2", "3", "4"});
  provider_->SetCounter(*first, 1);
  provider_->SetCounter(*second, 1);
  provider_->Set({Record(FileSource("/a"), {first, second})});
  Tick();
  EXPECT_EQ(pusher_->Batches()[0].Groups.size(), 4u);
  EXPECT_EQ(reporter_->SamplesCount("cluster.same.samples_count"), 4);
}

// The count of 5 is taken before the push, so the failure loses it. The one recorded batch is the
// failed attempt; the second tick finds a zero counter and does not push again.
TEST_F(ClusterReporterTest, FailedPushDropsTheTakenCounts) {
  pusher_->FailWith("down");
  auto c = MakeCluster("c", "p", 0, {});
  provider_->SetCounter(*c, 5);
  provider_->Set({Record(FileSource("/a"), {c})});
  Tick();
  EXPECT_EQ(provider_->Counter(*c), 0u);
  Tick();
  EXPECT_EQ(pusher_->Batches().size(), 1u);
}

// Two reporters share the clock, the pusher and both kinds of registry, so only their names keep
// them apart. Stopping one must leave the health report and count gauge of the other in place.
TEST_F(ClusterReporterTest, EachWorkflowKeepsItsOwnHealthAndStopRemovesItsGauges) {
  auto other = NewClusterReporter(
      "wf2", std::make_shared<FakeClusterProvider>(), pusher_, attrs_,
      {WithClusterReporterClock(clock_), WithClusterReporterMetrics(registries_)});
  (void)other->Start();
  EXPECT_EQ(reporter_->Name(), "wf-ClusterReporter");
  EXPECT_FALSE(health::DefaultRegistry().View("wf-ClusterReporter").is_null());
  EXPECT_FALSE(health::DefaultRegistry().View("wf2-ClusterReporter").is_null());
  // The text of the zero time, which shows that no report has run yet.
  EXPECT_EQ(std::get<std::string>(reporter_->Health()->Metrics["last_reported"]),
            "0001-01-01 00:00:00 +0000 UTC");

  auto c = MakeCluster("gone", "p", 0, {"x"});
  provider_->SetCounter(*c, 1);
  provider_->Set({Record(FileSource("/a"), {c})});
  // Advances the clock both reporters use, but only the first one's provider has a cluster to
  // report.
  Tick();
  EXPECT_NE(std::get<std::string>(reporter_->Health()->Metrics["last_reported"]),
            "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_TRUE(Expvar().contains("cluster.gone.samples_count"));

  // TearDown stops this reporter a second time, which must do no harm.
  ASSERT_TRUE(reporter_->Stop());
  EXPECT_TRUE(health::DefaultRegistry().View("wf-ClusterReporter").is_null());
  EXPECT_FALSE(health::DefaultRegistry().View("wf2-ClusterReporter").is_null());
  EXPECT_FALSE(Expvar().contains("wf/cluster_count"));
  EXPECT_FALSE(Expvar().contains("cluster.gone.samples_count"));
  EXPECT_TRUE(Expvar().contains("wf2/cluster_count"));
  ASSERT_TRUE(other->Stop());
  EXPECT_FALSE(Expvar().contains("wf2/cluster_count"));
}

}  // namespace
}  // namespace mv::output
