/*
 * Checks how an instance's environment is made and published, how services made for one agent stay
 * apart from the process's, and how the configuration id is masked. Services are told apart by the
 * addresses of their parts, and then by what shows on each endpoint's page once something is
 * registered. Some tests touch state that the whole process shares: the running identity, the log
 * writer and level, and the MV_CLUSTER_AGENT variable. Those tests compare with a value read
 * beforehand, or set the state themselves before they read it.
 */
#include "internal/runtime/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/input/file/positions.h"
#include "internal/runtime/cpu_tracker.h"
#include "pkg/dockerext/client.h"
#include "pkg/exp/exp.h"
#include "pkg/health/health.h"
#include "pkg/httpext/client.h"
#include "pkg/k8sext/client.h"
#include "pkg/log/capture.h"
#include "pkg/log/log.h"
#include "pkg/metrics/histogram.h"
#include "pkg/metrics/registry.h"

namespace mv::runtime {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The pusher and the client are null here, not the no-op ones that NewEnvironment fills in, so
// code holding this environment cannot call them without a check.
TEST(EnvironmentTest, EmptyEnvironmentHoldsZeroValues) {
  const Environment& e = *EmptyEnvironment();
  EXPECT_EQ(e.settings.Tag, "");
  EXPECT_EQ(e.settings.ConfigID, "");
  EXPECT_EQ(e.settings.CaptureSize, 0);
  EXPECT_EQ(e.settings.GracePeriod, std::chrono::nanoseconds(0));
  EXPECT_FALSE(e.settings.SkipEmptyIntervals);
  EXPECT_TRUE(e.settings.SentimentWords.NegativeWords.empty());
  EXPECT_EQ(e.init_time, std::chrono::system_clock::time_point{});
  EXPECT_EQ(e.pusher, nullptr);
  EXPECT_EQ(e.client, nullptr);
  // Pointers are compared, not values: a null environment leads to the one shared empty object,
  // not to a fresh copy of it.
  EXPECT_EQ(OrEmpty(nullptr).get(), EmptyEnvironment().get());
}

// An environment reports to the process's services unless it was given others; services of their
// own share nothing with the process's or with each other, and their registry shows on their own
// endpoint only.
TEST(ServicesTest, OwnServicesAreApartFromTheProcesssAndFromEachOther) {
  // Addresses are compared from here on because the process's services must refer to the packages'
  // own default objects; an equal but separate object would split what the agent reports.
  EXPECT_EQ(EmptyEnvironment()->services, ProcessServices());
  EXPECT_EQ(&ProcessServices()->health(), &health::DefaultRegistry());
  EXPECT_EQ(&ProcessServices()->endpoint(), &exp::DefaultEndpoint());
  EXPECT_EQ(NewEnvironment(Config{}, nullptr, nullptr)->services, ProcessServices());
  EXPECT_EQ(&ProcessServices()->positions(), &input::file::PositionBook::Process());
  EXPECT_EQ(&ProcessServices()->k8s(), &k8sext::ProcessClients());
  EXPECT_EQ(&ProcessServices()->engine(), &dockerext::ProcessEngine());
  EXPECT_EQ(&ProcessServices()->cpu(), &ProcessCPUTracker());
  EXPECT_EQ(&ProcessServices()->histograms(), &metrics::EndpointPublisher());
  EXPECT_EQ(&ProcessServices()->http_names(), &httpext::ProcessClientNames());

  const ServicesPtr a = OwnServices(), b = OwnServices();
  EXPECT_NE(&a->positions(), &b->positions());
  EXPECT_NE(&a->positions(), &input::file::PositionBook::Process());
  EXPECT_NE(&a->k8s(), &b->k8s());
  EXPECT_NE(&a->k8s(), &k8sext::ProcessClients());
  EXPECT_NE(&a->stores(), &b->stores());
  EXPECT_NE(&a->stores(), &ProcessServices()->stores());
  EXPECT_NE(&a->engine(), &b->engine());
  EXPECT_NE(&a->engine(), &dockerext::ProcessEngine());
  // The engine is a separate object but still talks to the default socket, so being apart concerns
  // the client and not the container engine behind it.
  EXPECT_EQ(a->engine().SocketPath(), dockerext::kDefaultSocketPath);
  EXPECT_NE(&a->cpu(), &b->cpu());
  EXPECT_NE(&a->cpu(), &ProcessCPUTracker());
  EXPECT_NE(&a->http_names(), &b->http_names());
  EXPECT_NE(&a->http_names(), &httpext::ProcessClientNames());
  EXPECT_NE(&a->notices(), &b->notices());
  EXPECT_NE(&a->notices(), &ProcessServices()->notices());
  EXPECT_EQ(NewEnvironment(Config{}, nullptr, nullptr, a)->services, a);
  EXPECT_NE(&a->health(), &b->health());
  EXPECT_NE(&a->health(), &health::DefaultRegistry());
  EXPECT_NE(&a->endpoint(), &b->endpoint());
  EXPECT_NE(&a->endpoint(), &exp::DefaultEndpoint());
  // The registry must be tied to the endpoint of the same services, or the health held below would
  // show on another page.
  EXPECT_EQ(a->health().endpoint(), &a->endpoint());
  EXPECT_FALSE(a->endpoint().Enabled());

  // Port 0 lets the system pick a free port, so both endpoints can listen at once. They start
  // before anything is registered because an endpoint ignores what is published on it until then.
  a->endpoint().StartOn("127.0.0.1", 0);
  b->endpoint().StartOn("127.0.0.1", 0);
  // The entry lasts as long as this registration is held, so it stays in a named variable until
  // Reset takes the entry off the page.
  health::Registration held = a->health().Hold("pipe", [] {
    return std::make_shared<health::Health>(health::Health{"ok", {}});
  });
  // The page is rendered and parsed anew at each call, so the same check serves before and after
  // the registration ends.
  const auto shown = [](const ServicesPtr& s) {
    return nlohmann::json::parse(s->endpoint().VarsText())["health"].contains("pipe");
  };
  EXPECT_TRUE(shown(a));
  EXPECT_FALSE(shown(b));
  EXPECT_TRUE(b->health().View("pipe").is_null());
  EXPECT_TRUE(health::DefaultRegistry().View("pipe").is_null());
  held.Reset();
  EXPECT_FALSE(shown(a));

  // The histograms publish on their services' endpoint and registry only.
  a->histograms().Publish("histograms.h", [] { return nlohmann::json(7); });
  health::Registration histogram = a->histograms().RegisterHealth("h", [] {
    return std::make_shared<health::Health>(health::Health{"ok", {}});
  });
  // A missing histogram reads as 0, which is why the published value is 7. The call to value()
  // throws on anything but an object, so the check also needs an "mv" object on b's page, where
  // nothing was published.
  const auto published = [](const ServicesPtr& s) {
    return nlohmann::json::parse(s->endpoint().VarsText())["mv"].value("histograms.h", 0);
  };
  EXPECT_EQ(published(a), 7);
  EXPECT_TRUE(a->health().View("h").is_object());
  EXPECT_EQ(published(b), 0);
  EXPECT_TRUE(b->health().View("h").is_null());
  EXPECT_TRUE(health::DefaultRegistry().View("h").is_null());
  histogram.Reset();
  // The value and the health entry are taken back separately: Reset ends only the health
  // registration, and Withdraw removes the variable, so the default 0 comes back.
  a->histograms().Withdraw("histograms.h");
  EXPECT_EQ(published(a), 0);

  // The self-metrics registries are apart, the HTTP clients of each register in its own, and the
  // expvar view of each shows on its own endpoint only.
  EXPECT_NE(&a->metrics(), &b->metrics());
  EXPECT_NE(&a->metrics(), &metrics::ProcessRegistries());
  EXPECT_EQ(&ProcessServices()->metrics(), &metrics::ProcessRegistries());
  // The client names must register in the metrics of their own services; otherwise the HTTP
  // statistics of one agent would land in another's registries.
  EXPECT_EQ(&a->http_names().registries(), &a->metrics());
  EXPECT_EQ(&ProcessServices()->http_names().registries(), &metrics::ProcessRegistries());
  auto gauge = metrics::BuildGauge({"services", "g"}).Build();
  gauge->Set(3);
  ASSERT_TRUE(a->metrics().Register(metrics::kExpvarRegistry, {gauge}).has_value());
  a->PublishExpvar();
  b->PublishExpvar();
  // A missing variable comes back as null here, not as an error, so a caller can tell a view never
  // published from an empty one.
  const auto expvar = [](const ServicesPtr& s) {
    return nlohmann::json::parse(s->endpoint().VarsText())["mv"][metrics::kExpvarVariable];
  };
  // The two name parts given to BuildGauge are joined by a slash to form the key.
  EXPECT_EQ(expvar(a).value("services/g", 0.0), 3);  // read when shown
  // This must hold for the next check to mean anything: contains() is also false on null, so b's
  // view has to be there and merely lack the gauge.
  EXPECT_TRUE(expvar(b).is_object());
  EXPECT_FALSE(expvar(b).contains("services/g"));
  EXPECT_FALSE(
      nlohmann::json::parse(metrics::ProcessRegistries().ExpvarJSON()).contains("services/g"));
  // The view is not published again after this; the gauge disappears because the registry is read
  // each time the page is shown.
  a->metrics().UnRegister(metrics::kExpvarRegistry, {gauge});
  EXPECT_FALSE(expvar(a).contains("services/g"));
}

// A notice is told once per agent: the instances on one services share it, another agent's are
// apart.
TEST(ServicesTest, NoticesAreToldOncePerServices) {
  const ServicesPtr a = OwnServices(), b = OwnServices();
  // Only the first request for a text gives true, and "y" is counted apart from "x".
  EXPECT_TRUE(a->notices().First("x"));
  EXPECT_FALSE(a->notices().First("x"));
  EXPECT_TRUE(a->notices().First("y"));
  EXPECT_TRUE(b->notices().First("x"));
  EXPECT_FALSE(b->notices().First("x"));
}

TEST(EnvironmentTest, NewEnvironmentFillsNoopsAndEachInstanceHasItsOwn) {
  Config c;
  c.Tag = "prod";
  c.OrgID = "org-1";
  c.CaptureSize = 25;
  c.GracePeriod = std::chrono::minutes(2);
  c.AnomalyCoefficient = 1.5;
  c.SentimentWords.NegativeWords = {"fail"};
  // Null pusher and client are allowed and are replaced by the no-op ones, so the calls below need
  // no null check.
  EnvironmentPtr first = NewEnvironment(c, nullptr, nullptr);
  EXPECT_EQ(first->settings.Tag, "prod");
  EXPECT_EQ(first->settings.OrgID, "org-1");
  EXPECT_EQ(first->settings.CaptureSize, 25);
  EXPECT_EQ(first->settings.GracePeriod, std::chrono::minutes(2));
  EXPECT_EQ(first->settings.AnomalyCoefficient, 1.5);
  EXPECT_EQ(first->settings.SentimentWords.NegativeWords.count("fail"), 1u);
  ASSERT_NE(first->pusher, nullptr);
  EXPECT_EQ(first->pusher->Name(), "Noop");
  EXPECT_TRUE(first->pusher->Features().Set.empty());
  EXPECT_EQ(first->pusher->GetArchiveStoreConf(), nullptr);
  ASSERT_NE(first->client, nullptr);
  // A null context is fine here only because the no-op client ignores its arguments.
  auto prefs = first->client->GetDataPreferences(nullptr);
  ASSERT_TRUE(prefs.has_value());
  EXPECT_TRUE(prefs->Toggles.empty());
  auto alerts =
      first->client->GetSimilarAlerts(nullptr, std::chrono::minutes(1), "m", "s", "t", {});
  ASSERT_TRUE(alerts.has_value());
  EXPECT_TRUE(alerts->empty());
  // A given environment passes through OrEmpty unchanged; only null is replaced.
  EXPECT_NE(OrEmpty(first).get(), EmptyEnvironment().get());

  // The comparison of start times below is strict, so the clock must have moved on before the
  // second environment is made.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto pusher = std::make_shared<NoopMVPusher>();
  // The same Config object is changed and used again, which would show through in the first
  // environment if that held a reference instead of a copy.
  c.Tag = "staging";
  EnvironmentPtr second = NewEnvironment(c, pusher, nullptr);
  EXPECT_EQ(second->settings.Tag, "staging");
  EXPECT_GT(second->init_time, first->init_time);
  EXPECT_EQ(second->pusher.get(), pusher.get());
  // What the first instance's parts hold stays the first instance's.
  EXPECT_EQ(first->settings.Tag, "prod");
  EXPECT_NE(first->pusher.get(), pusher.get());
}

// A store name is held by one owner at a time, within one set of services only.
TEST(ServicesTest, StoreNamesAreHeldOnceAndFreedOnlyByTheirHolder) {
  const ServicesPtr a = OwnServices(), b = OwnServices();
  // Owners are told apart by address alone, so two plain integers are enough; their values are not
  // looked at.
  int first = 0, second = 0;
  std::string wf = "wf";
  EXPECT_TRUE(a->stores().File(wf, &first));
  // File takes the name by non-const reference because it may fill it in, so a variable is needed
  // instead of a literal.
  std::string again = "wf";
  EXPECT_FALSE(a->stores().File(again, &second));
  EXPECT_TRUE(b->stores().File(again, &second));
  a->stores().Free("wf", &second);  // not the holder: nothing changes
  EXPECT_FALSE(a->stores().File(again, &second));
  a->stores().Free("wf", &first);
  EXPECT_TRUE(a->stores().File(again, &second));
  // Only "wf" is filed in a at this point, so the count is 1 and the empty name becomes "store-1".
  std::string unnamed;
  EXPECT_TRUE(a->stores().File(unnamed, &first));
  EXPECT_EQ(unnamed, "store-1");
}

// What the assembly publishes on its instance's services names that instance; the process's
// running identity, which the program's self-metrics and health entries read, is apart.
TEST(EnvironmentTest, RunningInstanceIsPublishedOnItsServices) {
  // Other tests publish on the process's services too, so the values are read first and compared
  // afterwards instead of being expected empty.
  const std::string process_tag = GetTag(), process_org = GetOrgID();
  Config c;
  c.Tag = "beside";
  c.OrgID = "org-2";
  c.ConfigID = "key-2";
  const ServicesPtr own = OwnServices();
  EXPECT_EQ(own->running().Read().Tag, "");
  // The identity goes to the services held by the environment, so passing `own` here is what keeps
  // it off the process's board.
  SetRunning(NewEnvironment(c, nullptr, nullptr, own));
  const RunningIdentity id = own->running().Read();
  EXPECT_EQ(id.Tag, "beside");
  EXPECT_EQ(id.OrgID, "org-2");
  EXPECT_EQ(id.ConfigID, "key-2");
  EXPECT_EQ(GetTag(), process_tag);
  EXPECT_EQ(GetOrgID(), process_org);
}

TEST(EnvironmentTest, RunningInstanceIsWhatWasPublishedLast) {
  // Clears whatever an earlier test published, so the empty values below do not depend on the
  // order of the tests.
  SetRunning(nullptr);
  EXPECT_EQ(GetTag(), "");
  EXPECT_EQ(GetOrgID(), "");
  EXPECT_EQ(GetConfigID(), "");
  Config c;
  c.Tag = "prod";
  c.OrgID = "org-1";
  c.ConfigID = "key-1";
  SetRunning(NewEnvironment(c, nullptr, nullptr));
  EXPECT_EQ(GetTag(), "prod");
  EXPECT_EQ(GetOrgID(), "org-1");
  EXPECT_EQ(GetConfigID(), "key-1");
  c.Tag = "staging";
  SetRunning(NewEnvironment(c, nullptr, nullptr));
  EXPECT_EQ(GetTag(), "staging");
  // Besides checking that null clears the identity, this leaves none on the process's services for
  // the tests that follow.
  SetRunning(nullptr);
  EXPECT_EQ(GetTag(), "");
}

TEST(EnvironmentTest, ConfigurationIdIsNeverLoggedWhole) {
  auto writer = std::make_shared<log::CapturedLines>();
  // The writer is swapped for the whole process, so the previous one is kept and put back before
  // the checks run.
  auto previous = mv::log::SetWriterForTest(writer);
  mv::log::SetLevelWithName("debug");
  Config c;
  c.ConfigID = "0123abcd-1111-2222-3333-444455556666";
  c.Tag = "t";
  EnvironmentPtr env = NewEnvironment(c, nullptr, nullptr);
  mv::log::SetLevelWithName("info");
  mv::log::SetWriterForTest(previous);
  EXPECT_THAT(writer->Text(), HasSubstr("Runtime is initializing with: {APIEndpoint:"));
  EXPECT_THAT(writer->Text(), HasSubstr("ConfigID:0123abcd-xxxx-xxxx-xxxx-xxxxxxxxxxxx"));
  // The first eight characters may appear in the log, so the search is for the rest of the key.
  EXPECT_THAT(writer->Text(), Not(HasSubstr("1111-2222-3333-444455556666")));
  EXPECT_THAT(c.String(), Not(HasSubstr("444455556666")));
  // Masking touches the text form only; the environment keeps the whole id for the parts that need
  // it.
  EXPECT_EQ(env->settings.ConfigID, c.ConfigID);
}

// The refused keys have 5, 0 and 37 characters; the last is one over the 36 required, so a longer
// key is refused and not cut down.
TEST(MaskAPIKeyTest, Cases) {
  EXPECT_EQ(MaskAPIKey("0123abcd-1111-2222-3333-444455556666"),
            "0123abcd-xxxx-xxxx-xxxx-xxxxxxxxxxxx");
  EXPECT_EQ(MaskAPIKey("short"), "Invalid apiKey: invalid");
  EXPECT_EQ(MaskAPIKey(""), "Invalid apiKey: invalid");
  EXPECT_EQ(MaskAPIKey(std::string(37, 'a')), "Invalid apiKey: invalid");
}

// The value is compared as text: "01" is not read as a number and " 1" is not trimmed. A variable
// set to empty and one not set at all are separate cases, and both give false.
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

TEST(EnvironmentTest, RouterMetricsByOrgPrefix) {
  // Pins the length that the cut below relies on: 12 of 13 characters give "mvdurationor", one
  // short of the prefix.
  EXPECT_EQ(kDurationMeasurementOrgPrefix.size(), 13u);
  Config c;
  c.OrgID = std::string(kDurationMeasurementOrgPrefix) + "-rest";
  EXPECT_TRUE(NewEnvironment(c, nullptr, nullptr)->RouterProcessingMetricsEnabled());
  c.OrgID = std::string(kDurationMeasurementOrgPrefix.substr(0, 12));
  EXPECT_FALSE(NewEnvironment(c, nullptr, nullptr)->RouterProcessingMetricsEnabled());
  EXPECT_FALSE(EmptyEnvironment()->RouterProcessingMetricsEnabled());
}

}  // namespace
}  // namespace mv::runtime
