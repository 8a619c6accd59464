/*
 * Checks the percentage arithmetic on made-up samples, then the tracker's life cycle, then the
 * wiring to the process's and an agent's services. The life-cycle tests drive a tracker with a
 * fake clock and a fake statistics client, so advancing the clock by a period triggers a
 * measurement and the call counter shows it. The services test instead runs against a stub engine
 * over a socket and waits for the result.
 */
#include "internal/runtime/cpu_tracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/eventually.h"
#include "base/task/clock.h"
#include "engine_stub/engine_stub.h"
#include "internal/runtime/services.h"
#include "pkg/dockerext/client.h"
#include "pkg/log/capture.h"
#include "pkg/log/log.h"

namespace mv::runtime {
namespace {

using ::testing::HasSubstr;

// Builds the fields the percentage is computed from. The per-CPU entries are all 1, since the code
// under test counts them and ignores their values.
std::string Sample(uint64_t total, uint64_t pre_total, uint64_t system, uint64_t pre_system,
                   int online, int percpu) {
  std::string per = "[";
  for (int i = 0; i < percpu; ++i) per += (i ? ",1" : "1");
  per += "]";
  return "{\"cpu_stats\":{\"cpu_usage\":{\"total_usage\":" + std::to_string(total) +
         ",\"percpu_usage\":" + per + "},\"system_cpu_usage\":" + std::to_string(system) +
         ",\"online_cpus\":" + std::to_string(online) +
         "},\"precpu_stats\":{\"cpu_usage\":{\"total_usage\":" + std::to_string(pre_total) +
         "},\"system_cpu_usage\":" + std::to_string(pre_system) + "}}";
}

TEST(CPUPercentFromStatsTest, Cases) {
  struct Case {
    const char* what;
    std::string json;
    double want;
  };
  // The first two cases share the ratio 500 / 2000 = 0.25: times 2 online CPUs it gives 50, and
  // times 4 per-CPU entries, used because online_cpus is 0, it gives 100. Each of the others
  // leaves a delta at or below 0.
  const Case cases[] = {
      {"quarter of two cpus", Sample(1500, 1000, 12000, 10000, 2, 0), 50.0},
      {"online cpus 0 falls back to per-cpu entries", Sample(1500, 1000, 12000, 10000, 0, 4),
       100.0},
      {"unchanged system reading", Sample(1500, 1000, 10000, 10000, 2, 0), 0.0},
      {"unchanged cpu reading", Sample(1000, 1000, 12000, 10000, 2, 0), 0.0},
      {"counters went backwards", Sample(900, 1000, 12000, 10000, 2, 0), 0.0},
      {"missing fields", "{}", 0.0},
  };
  for (const auto& c : cases) {
    auto got = CPUPercentFromStats(c.json);
    ASSERT_TRUE(got.has_value()) << c.what;
    EXPECT_DOUBLE_EQ(*got, c.want) << c.what;
  }
  // Text that does not parse is an error, unlike the empty object above, which is a valid reading
  // of 0.
  EXPECT_FALSE(CPUPercentFromStats("not json").has_value());
}

class FakeStats : public ContainerStatsClient {
 public:
  base::Result<std::string> ContainerStatsOnce(const std::string& id) override {
    std::lock_guard<std::mutex> lock(mu);
    ids.push_back(id);
    ++calls;
    // The error wins over next while it is set. The call was already counted, so calls includes
    // failed requests.
    if (!next_error.empty()) return base::Fail(next_error);
    return next;
  }
  std::mutex mu;
  std::vector<std::string> ids;
  int calls = 0;
  std::string next;
  std::string next_error;
};

// The tracker made here keeps pointers into the fixture, to the timers and through the lambdas, so
// the fixture must outlive it. The tests declare the fixture first, which destroys the tracker
// before it. The clock likewise comes before the timers that use it.
struct TrackerFixture {
  base::FakeClock clock;
  base::TimerService timers{clock, 0};
  std::shared_ptr<FakeStats> stats = std::make_shared<FakeStats>();
  bool in_container = true;
  int clients_made = 0;
  bool client_fails = false;

  std::unique_ptr<SelfCPUTracker> Make() {
    return std::make_unique<SelfCPUTracker>(SelfCPUTracker::Options{
        .timers = &timers,
        .period = std::chrono::seconds(3),
        .running_as_container = [this] { return in_container; },
        .make_client = [this]() -> base::Result<std::shared_ptr<ContainerStatsClient>> {
          // Counted before the failure check, so clients_made is the number of attempts, not of
          // successes.
          ++clients_made;
          if (client_fails) return base::Fail("engine unreachable");
          return std::shared_ptr<ContainerStatsClient>(stats);
        },
        .container_id = [] { return std::string("self-id"); },
    });
  }
};

// The call counter runs through the whole test: 1 is a good sample, 2 an engine error, 3
// unparsable text, 4 a good or bad reply after one subscriber left, and 5 the restarted task.
TEST(SelfCPUTrackerTest, MeasuresEveryPeriodWhileSubscribed) {
  TrackerFixture f;
  f.stats->next = Sample(1500, 1000, 12000, 10000, 2, 0);
  auto t = f.Make();
  t->Subscribe("limiter-a");
  t->Subscribe("limiter-b");
  EXPECT_EQ(f.clients_made, 1);
  f.clock.Advance(std::chrono::milliseconds(2999));
  EXPECT_EQ(f.stats->calls, 0);  // first measurement one period after the start
  f.clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(f.stats->calls, 1);
  EXPECT_EQ(f.stats->ids[0], "self-id");
  EXPECT_DOUBLE_EQ(t->CPUPercentage(), 50.0);

  // A failure keeps the last value.
  f.stats->next_error = "no such container";
  f.clock.Advance(std::chrono::seconds(3));
  EXPECT_EQ(f.stats->calls, 2);
  EXPECT_DOUBLE_EQ(t->CPUPercentage(), 50.0);
  // The error has to go first, or the fake would return it again and "garbage" would never reach
  // the parser.
  f.stats->next_error.clear();
  f.stats->next = "garbage";
  f.clock.Advance(std::chrono::seconds(3));
  EXPECT_DOUBLE_EQ(t->CPUPercentage(), 50.0);

  // Two subscribers, one leaves: tracking goes on; the second stops it.
  t->Unsubscribe("limiter-a");
  EXPECT_TRUE(t->Tracking());
  f.clock.Advance(std::chrono::seconds(3));
  EXPECT_EQ(f.stats->calls, 4);
  t->Unsubscribe("limiter-b");
  EXPECT_FALSE(t->Tracking());
  f.clock.Advance(std::chrono::seconds(30));
  EXPECT_EQ(f.stats->calls, 4);

  // A later subscription starts a new task with the same client.
  t->Subscribe("limiter-c");
  f.clock.Advance(std::chrono::seconds(3));
  EXPECT_EQ(f.stats->calls, 5);
  EXPECT_EQ(f.clients_made, 1);
}

TEST(SelfCPUTrackerTest, OutsideAContainerOnlyWarns) {
  TrackerFixture f;
  f.in_container = false;
  auto writer = std::make_shared<log::CapturedLines>();
  auto previous = mv::log::SetWriterForTest(writer);
  auto t = f.Make();
  t->Subscribe("limiter");
  // The refused Subscribe recorded no name, so this call finds no subscribers and logs the second
  // warning expected below.
  t->Unsubscribe("limiter");
  mv::log::SetWriterForTest(previous);
  EXPECT_THAT(writer->Text(), HasSubstr("Non-docker cpu tracker is not implemented yet"));
  EXPECT_THAT(writer->Text(),
              HasSubstr("UnsubscribeSelfCPUTracker(limiter) is called but there's no subscribers"));
  EXPECT_FALSE(t->Tracking());
  EXPECT_EQ(f.clients_made, 0);
}

TEST(SelfCPUTrackerTest, ClientFailureMeansNoMeasurementsForGood) {
  TrackerFixture f;
  f.client_fails = true;
  auto writer = std::make_shared<log::CapturedLines>();
  auto previous = mv::log::SetWriterForTest(writer);
  auto t = f.Make();
  t->Subscribe("limiter");
  mv::log::SetWriterForTest(previous);
  EXPECT_THAT(writer->Text(), HasSubstr("CPU tracker initialization failed to initialize docker "
                                        "client. CPU rate limiter will not activate err: engine "
                                        "unreachable"));
  // Ten periods pass with the task scheduled, but each measurement returns at the null client
  // before any request.
  f.clock.Advance(std::chrono::seconds(30));
  EXPECT_EQ(f.stats->calls, 0);
  EXPECT_EQ(t->CPUPercentage(), 0.0);
  t->Unsubscribe("limiter");
  t->Subscribe("again");  // not retried
  EXPECT_EQ(f.clients_made, 1);
}

TEST(ProcessTrackerTest, ContainerFlagIsPresenceOnly) {
  unsetenv("MORVANTIS_AS_DOCKER");
  EXPECT_FALSE(IsAgentRunningAsContainer());
  setenv("MORVANTIS_AS_DOCKER", "", 1);
  EXPECT_TRUE(IsAgentRunningAsContainer());
  unsetenv("MORVANTIS_AS_DOCKER");
  EXPECT_FALSE(SelfContainerID().empty());
  // Reading the process's tracker does not subscribe to it, so without a stored measurement it
  // reports the initial 0.
  EXPECT_EQ(CPUPercentage(), 0.0);
}

// No container discovery and no factory: the first subscription to an agent's tracker takes its
// services' engine client by itself and the tracker measures through it; the process's tracker
// and another agent's are not touched.
TEST(ServicesTrackerTest, FirstSubscriptionTakesTheServicesEngineClient) {
  testing::EngineStub stub;
  const std::string self = SelfContainerID();
  const bool is_id =
      self.size() == 64 && self.find_first_not_of("0123456789abcdef") == std::string::npos;
  // SelfContainerID may return a host name instead of a 64-digit id. The stub then gets a made-up
  // id of 64 'd's and carries the host name as the container's name, so that it can be found by
  // either.
  const std::string id = is_id ? self : std::string(64, 'd');
  stub.SetContainers({{.id = id, .names = {"/" + self}}});
  stub.SetStats(id, Sample(1500, 1000, 12000, 10000, 2, 0));
  const auto in_container = [] { return true; };
  const ServicesPtr services = OwnServices({.running_as_container = in_container});
  const ServicesPtr other = OwnServices({.running_as_container = in_container});
  // Set before the subscription, because that is when the tracker takes its engine client.
  services->engine().SetSocketPath(stub.socket_path());
  log::TraceCapture capture;
  services->cpu().Subscribe("cluster-limiter");
  const bool measured =
      testwait::Eventually([&] { return services->cpu().CPUPercentage() == 50.0; });
  services->cpu().Unsubscribe("cluster-limiter");
  capture.Release();
  EXPECT_TRUE(measured);
  // At least one, since the periodic task may have run again before the unsubscription.
  EXPECT_GE(stub.RequestsTo("/stats").size(), 1u);
  EXPECT_THAT(capture.Text(), ::testing::Not(HasSubstr("CPU rate limiter will not activate")));
  EXPECT_EQ(other->cpu().CPUPercentage(), 0.0);
  EXPECT_FALSE(other->cpu().Tracking());
  EXPECT_EQ(CPUPercentage(), 0.0);
  EXPECT_EQ(&ProcessServices()->cpu(), &ProcessCPUTracker());
  EXPECT_EQ(&ProcessServices()->engine(), &dockerext::ProcessEngine());
}

}  // namespace
}  // namespace mv::runtime
