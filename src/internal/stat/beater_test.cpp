/*
 * Drives the beater against a fake host and a fake clock and reads the results back from gauge
 * tables, registry snapshots and captured log lines. Some tests start the real task and wait for
 * the beat counter, moving the clock only once the ticker exists. Others run a beat on the test's
 * own thread and need no waiting. The fixture's registries and gauges outlive the beaters made in
 * a test, which lets one test show gauges surviving from one beater to the next.
 */
#include "internal/stat/beater.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/eventually.h"
#include "base/task/clock.h"
#include "internal/runtime/runtime.h"
#include "internal/stat/gauges.h"
#include "pkg/host/host.h"
#include "pkg/log/capture.h"
#include "pkg/log/log.h"
#include "pkg/metrics/registry.h"

namespace mv::stat {
namespace {

// How long a test waits for the beater's task to make its beats.
const std::chrono::milliseconds kBeatWait = testwait::ScaledWait(std::chrono::seconds(60));

// Host figures fixed by the test; processes as the test lists them.
class FakeHost : public base::HostStats {
 public:
  // The eight parts other than guest add up to 30+10+50+2+3+1+1+3 = 100, so each part reads
  // directly as a percentage. Guest is large on purpose of the check: counting it would make the
  // total 140 and change every CPU figure.
  base::CPUTimes cpu{.user = 30,
                     .system = 10,
                     .idle = 50,
                     .nice = 2,
                     .iowait = 3,
                     .irq = 1,
                     .softirq = 1,
                     .steal = 3,
                     .guest = 40,
                     .guest_nice = 0};
  // The flags let a test break one source while the rest of the host keeps answering.
  bool cpu_fails = false;
  bool memory_fails = false;

  base::Result<base::CPUTimes> TotalCPUTimes() override {
    if (cpu_fails) return base::Fail("no cpu");
    return cpu;
  }
  base::Result<base::VirtualMemory> Memory() override {
    if (memory_fails) return base::Fail("no memory");
    return base::VirtualMemory{.total = 1000, .available = 400, .used = 600, .used_percent = 60};
  }
  base::Result<base::NetCounters> NetIO() override { return base::NetCounters{11, 22}; }
  base::Status DiskIO(std::vector<base::DiskCounters>& out) override {
    // "sda1" repeats the figures of "sda" with the last field false, marking it as no whole disk.
    // Expected sums are therefore 100+5 = 105 read and 200+6 = 206 written, not 205 and 406.
    out = {{"sda", 100, 200, true}, {"sda1", 100, 200, false}, {"vdb", 5, 6, true}};
    return base::Ok();
  }
  base::Status Pids(std::vector<pid_t>& out) override {
    out = {1, 2, 3};
    return base::Ok();
  }
  base::Result<bool> IsRunning(pid_t pid) override {
    // Pid 1 runs, pid 2 does not and pid 3 fails, so the expected process count of 1 covers both
    // ways of not being counted.
    if (pid == 3) return base::Fail("gone");
    return pid == 1;
  }
  base::Result<std::string> ProcessUser(pid_t) override { return std::string("u"); }
  base::Result<std::string> ProcessCmdline(pid_t) override { return std::string("c"); }
  base::Result<std::string> ProcessExe(pid_t) override { return std::string("/bin/e"); }
  base::Result<base::ProcessCPU> ProcessCPUInfo(pid_t) override {
    base::ProcessCPU p;
    // User 4 plus system 1 is 5 of the host's 100, giving the agent a CPU figure of 5.
    p.times.user = 4;
    p.times.system = 1;
    // The thread count is what the test expects to find in "agent_num_go_routine.value".
    p.num_threads = 9;
    return p;
  }
  base::Result<base::ProcessMemory> ProcessMemoryInfo(pid_t) override {
    return base::ProcessMemory{250, 10};
  }
};

// The complete set of system gauge names. Tests compare it as a whole, so a gauge added or dropped
// by the collector must be changed here too.
const std::vector<std::string> kSystemNames = {
    "cpu_user_perc.value",        "cpu_system_perc.value",  "memory_total.value",
    "memory_used.value",          "memory_used_perc.value", "net_received_bytes.value",
    "net_sent_bytes.value",       "disk_read_bytes.value",  "disk_write_bytes.value",
    "process_count.value",        "agent_alloc.value",      "agent_virtual.value",
    "agent_num_go_routine.value", "agent_cpu_perc.value"};

class BeaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The activation lines are written at debug level and would not be captured at "info".
    log::SetLevelWithName("debug");
    // The earlier writer is kept because logging is process-wide and TearDown must put it back for
    // the tests that follow.
    previous_ = log::SetWriterForTest(lines_);
  }
  void TearDown() override {
    log::SetWriterForTest(previous_);
    log::SetLevelWithName("info");
  }
  void AddRegistry(const std::string& name) {
    // A fatal assertion inside a helper leaves only the helper, so the calling test goes on after
    // a failure here.
    ASSERT_TRUE(registries_.AddRegistry(name).has_value());
  }
  BeaterOptions Options() {
    BeaterOptions o;
    o.clock = &clock_;
    o.host = &host_;
    // Pid 1 is the one the fake host reports as running, and a nonzero value keeps the constructor
    // from filling in the real process id.
    o.agent_pid = 1;
    o.gauges = &gauges_;
    return o;
  }

  // Declared before `gauges_`, which refers to it, so that it is destroyed after the tables have
  // taken their gauges out.
  metrics::Registries registries_;
  // The beaters' own tables, which take their gauges out of "expvar" when they go.
  Gauges gauges_{registries_};
  base::FakeClock clock_;
  FakeHost host_;
  std::shared_ptr<log::CapturedLines> lines_ = std::make_shared<log::CapturedLines>();
  std::shared_ptr<log::Writer> previous_;
};

TEST_F(BeaterTest, TwoWorkflowsShareOneGaugePerSystemMetric) {
  AddRegistry("wf-a");
  AddRegistry("wf-b");
  auto beater = NewBeater("tag", Options());
  EXPECT_EQ(beater->Name(), "Stat Beater");
  beater->Activate(StatBeatType::kSystem, "wf-a");
  beater->Activate(StatBeatType::kSystem, "wf-b");
  // The activation line is written once per type.
  EXPECT_NE(lines_->Text().find("Beater activated type: 0 for workflow: \"wf-a\" with params: []"),
            std::string::npos);
  // The type is already active when "wf-b" arrives, so Store adds it without a line.
  EXPECT_EQ(lines_->Text().find("for workflow: \"wf-b\""), std::string::npos);

  (void)beater->Start();
  // The fake clock has not moved yet, which shows that the first beat does not wait for a tick.
  ASSERT_TRUE(beater->WaitForBeats(1, kBeatWait));  // the first beat comes at Start
  for (const char* r : {"expvar", "wf-a", "wf-b"}) {
    auto snap = registries_.Snapshot(r);
    ASSERT_TRUE(snap.has_value());
    std::vector<std::string> names;
    for (const auto& g : snap->Groups) {
      // Sources are filtered so that other gauges in the same registry, "expvar" above all, do not
      // disturb the comparison.
      if (g->Attributes->Source.find("|systat|") == std::string::npos) continue;
      if (g->Attributes->Source.ends_with("|system|-")) names.push_back(g->Attributes->Name);
    }
    // Both lists are sorted because the comparison is about the set of names and not the order of
    // the snapshot. A name registered twice would still show up as a difference.
    std::sort(names.begin(), names.end());
    auto want = kSystemNames;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want) << r;
  }
  // T is the eight components without guest: 100 here.
  EXPECT_EQ(gauges_.SystemGaugeValue("cpu_user_perc.value"), 30);
  EXPECT_EQ(gauges_.SystemGaugeValue("cpu_system_perc.value"), 10);
  // The agent used 4+1 of the total 100.
  EXPECT_EQ(gauges_.SystemGaugeValue("agent_cpu_perc.value"), 5);
  EXPECT_EQ(gauges_.SystemGaugeValue("memory_used_perc.value"), 60);
  EXPECT_EQ(gauges_.SystemGaugeValue("disk_read_bytes.value"), 105);  // whole disks only
  EXPECT_EQ(gauges_.SystemGaugeValue("disk_write_bytes.value"), 206);
  EXPECT_EQ(gauges_.SystemGaugeValue("process_count.value"), 1);
  EXPECT_EQ(gauges_.SystemGaugeValue("agent_num_go_routine.value"), 9);
  EXPECT_GT(*gauges_.SystemGaugeValue("agent_alloc.value"), 0);

  // Attributes as the snapshot pipes read them.
  auto snap = registries_.Snapshot("wf-a");
  for (const auto& g : snap->Groups) {
    if (g->Attributes->Name != "memory_total.value") continue;
    EXPECT_EQ(g->Attributes->Source, beater->tag() + "|systat|" + host::HostName() + "|system|-");
    EXPECT_EQ(g->Attributes->SourceType, "system");
    EXPECT_EQ(g->Attributes->SourceName, host::HostName());
  }

  // Later beats come every period and only set the gauges.
  host_.cpu.user = 50;
  // The ticker is created after the first beat has been counted. Advancing before it exists would
  // move the clock past nothing, and the second beat would not come.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(kBeatPeriod);
  ASSERT_TRUE(beater->WaitForBeats(2, kBeatWait));
  EXPECT_EQ(gauges_.SystemGaugeValue("cpu_user_perc.value"), 50.0 / 120 * 100);
  EXPECT_TRUE(beater->Stop().has_value());
  // Read after Stop has joined the task, so the count can no longer change.
  EXPECT_EQ(beater->Beats(), 2u);
}

TEST_F(BeaterTest, NothingActivatedBuildsNothing) {
  auto beater = NewBeater("tag", Options());
  (void)beater->Start();
  // A beat with nothing active still counts, so waiting works even though no gauge is built.
  ASSERT_TRUE(beater->WaitForBeats(1, kBeatWait));
  EXPECT_FALSE(gauges_.SystemGaugeValue("cpu_user_perc.value").has_value());
  EXPECT_TRUE(beater->Stop().has_value());
}

TEST_F(BeaterTest, FailingPartsAreLoggedAndTheOthersGoOn) {
  host_.cpu_fails = true;
  host_.memory_fails = true;
  auto beater = NewBeater("tag", Options());
  beater->Activate(StatBeatType::kSystem, "wf");
  // One empty group is passed instead of an empty list, because an empty list would make no
  // filters and the process collector would not run.
  beater->Activate(StatBeatType::kProcess, "wf",
                   std::vector<records::ProcessGroup>{records::ProcessGroup{}});
  beater->BeatOnce();
  const std::string text = lines_->Text();
  EXPECT_NE(text.find("Collecting cpu metrics failed: no cpu \n"), std::string::npos);
  EXPECT_NE(text.find("Collecting memory metrics failed: no memory \n"), std::string::npos);
  // The process side reports the missing memory total in words of its own, so both collectors are
  // seen to fail separately.
  EXPECT_NE(text.find("Collecting system memory failed: no memory \n"), std::string::npos);
  EXPECT_FALSE(gauges_.SystemGaugeValue("cpu_user_perc.value").has_value());
  EXPECT_FALSE(gauges_.SystemGaugeValue("agent_cpu_perc.value").has_value());
  // Network figures come from a source that still works and must be published in the same beat.
  EXPECT_EQ(gauges_.SystemGaugeValue("net_sent_bytes.value"), 22);
  // Pid 1 is running, yet it gets no CPU gauge when the host's figures are missing.
  EXPECT_FALSE(gauges_.ProcessGaugeValue(1, "cpu_perc.value").has_value());
}

TEST_F(BeaterTest, AReloadedInstanceRegistersTheExistingGaugesInItsRegistries) {
  AddRegistry("wf-reload");
  {
    // The first beater ends with this block, but its gauges live on in the fixture's tables.
    auto first = NewBeater("tag", Options());
    first->Activate(StatBeatType::kSystem, "wf-reload");
    first->BeatOnce();
  }
  // The old instance's registry goes away; the new one reuses the name.
  registries_.RemoveRegistry("wf-reload");
  ASSERT_TRUE(registries_.AddRegistry("wf-reload").has_value());
  // The registry is new under an old name and starts out empty, so the labels found below can only
  // come from the second beater.
  EXPECT_FALSE(registries_.HasLabel("wf-reload", "memory_total.value"));
  auto second = NewBeater("tag", Options());
  second->Activate(StatBeatType::kSystem, "wf-reload");
  second->BeatOnce();
  for (const auto& name : kSystemNames) {
    EXPECT_TRUE(registries_.HasLabel("wf-reload", name)) << name;
  }
}

// A beater of an instance with registries of its own and no tables given publishes in tables of
// its own, registered there; the process's tables serve the process's registries.
TEST_F(BeaterTest, ItsInstancesRegistriesChooseItsTables) {
  AddRegistry("wf-own");
  BeaterOptions o = Options();
  // Given gauges take precedence over registries, so they must be cleared for the choice to be
  // made at all.
  o.gauges = nullptr;
  o.registries = &metrics::ProcessRegistries();
  // The temporary beater lives until the end of the full expression, long enough for the address
  // comparison.
  EXPECT_EQ(&NewBeater("tag", o)->gauges(), &DefaultGauges());
  o.registries = &registries_;
  {
    auto beater = NewBeater("tag", o);
    EXPECT_NE(&beater->gauges(), &DefaultGauges());
    beater->Activate(StatBeatType::kSystem, "wf-own");
    beater->BeatOnce();
    for (const auto& name : kSystemNames) {
      EXPECT_TRUE(registries_.HasLabel("wf-own", name)) << name;
      EXPECT_TRUE(registries_.HasLabel("expvar", name)) << name;
    }
  }
  // Its tables go with it and take their gauges out of the registries.
  EXPECT_FALSE(registries_.HasLabel("wf-own", "memory_total.value"));
}

TEST_F(BeaterTest, AnUnreachableEngineIsReportedAndSystemFiguresGoOn) {
  BeaterOptions o = Options();
  const std::string socket =
      (std::filesystem::temp_directory_path() / "no-engine-here.sock").string();
  // The socket path names a file that no engine serves, so either making the client or the ping
  // fails, and both ways end in the same error line.
  o.engine_client = [socket] {
    dockerext::EngineClient::Options eo;
    eo.socket_path = socket;
    return dockerext::EngineClient::New(eo);
  };
  auto beater = NewBeater("tag", o);
  beater->Activate(StatBeatType::kContainer, "wf");
  beater->Activate(StatBeatType::kSystem, "wf");
  (void)beater->Start();
  ASSERT_TRUE(beater->WaitForBeats(1, kBeatWait));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  // A second beat is needed to show that the engine error is not repeated with each beat.
  clock_.Advance(kBeatPeriod);
  ASSERT_TRUE(beater->WaitForBeats(2, kBeatWait));
  EXPECT_TRUE(beater->Stop().has_value());
  const std::string text = lines_->Text();
  const size_t at = text.find("failed to initialize docker client");
  ASSERT_NE(at, std::string::npos);
  // The search resumes one character after the first hit, so a second copy of the line would be
  // found.
  EXPECT_EQ(text.find("failed to initialize docker client", at + 1), std::string::npos);  // once
  // The client was not kept, so beats skip the container collector instead of failing in it.
  EXPECT_EQ(text.find("failed to collect docker stats"), std::string::npos);
  EXPECT_TRUE(gauges_.SystemGaugeValue("memory_total.value").has_value());
}

TEST_F(BeaterTest, StopBeforeStartAndTwiceIsHarmless) {
  auto beater = NewBeater("tag", Options());
  // This early Stop must not cancel the beater's context, otherwise the beat awaited below would
  // be skipped.
  EXPECT_TRUE(beater->Stop().has_value());
  (void)beater->Start();
  ASSERT_TRUE(beater->WaitForBeats(1, kBeatWait));
  EXPECT_TRUE(beater->Stop().has_value());
  // The task was joined by the first call, so this one returns before it tries to send to a task
  // that has ended.
  EXPECT_TRUE(beater->Stop().has_value());
}

}  // namespace
}  // namespace mv::stat
