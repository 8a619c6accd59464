/*
 * Checks how process groups keep and name processes, how gauges follow a process id, and how the
 * two meet in the beater. The filter table runs on a fixed process list handed in as the lister,
 * so its results do not depend on the host. The gauge and beater tests each build their own
 * registries and gauges, which keeps their labels apart from the default ones. The beater test
 * starts real `sleep` children, and has to end and reap them itself.
 */
#include "internal/stat/process.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "base/eventually.h"
#include "base/sprintf.h"
#include "internal/stat/beater.h"
#include "internal/stat/gauges.h"
#include "pkg/metrics/registry.h"

// POSIX leaves this declaration to the program; `StartSleep` passes it on so that the children
// inherit the test's environment.
extern char** environ;

namespace mv::stat {
namespace {

TEST(SanitizeTest, CutsAtTwentyFiveCharactersAndJoinsBlanks) {
  // Thirty characters of two bytes each, 60 bytes in all. Cut to 25 characters, 50 bytes must
  // remain, hence the `substr(0, 50)` expected below; a cut by bytes would split the thirteenth
  // character.
  const std::string e30 = [] {
    std::string s;
    for (int i = 0; i < 30; ++i) s += "\xC3\xA9";  // é
    return s;
  }();
  struct Case {
    std::string in, want;
  } cases[] = {
      {"nginx", "nginx"},
      {"my prog", "my_prog"},
      {"a  \t\n b", "a_b"},
      {" lead", "_lead"},
      {"abcdefghijklmnopqrstuvwxyz0123", "abcdefghijklmnopqrstuvwxy"},
      // Characters, not bytes: 25 two-byte characters stay whole.
      {e30, e30.substr(0, 50)},
      // The cut comes first, so a run of blanks that straddles it leaves one "_".
      {std::string(24, 'a') + "   b", std::string(24, 'a') + "_"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Sanitize(c.in), c.want) << c.in;
}

// Users come first, then patterns. In the groups below the first matcher is the include and the
// second the exclude; an empty one keeps everything as an include and drops nothing as an exclude.
records::ProcessMatcher M(std::vector<std::string> users, std::vector<std::string> cmds) {
  return records::ProcessMatcher{std::move(users), std::move(cmds)};
}

TEST(ProcessFilterTest, KeepsAndNamesProcessesAsGroupsSay) {
  // The executable of process 103 goes through `Sanitize` because a filter takes `Exe` as already
  // sanitised: 28 characters become "my_long_executable_name_h". Aliases start empty and are
  // filled in by the filter.
  const ProcessList procs = {
      {1, "root", "/sbin/init splash", "init", ""},
      {100, "alice", "/usr/bin/python3 /opt/app/worker.py --queue high", "python3", ""},
      {101, "bob", "/usr/bin/python3 /opt/app/web.py", "python3", ""},
      {102, "alice", "nginx: worker process", "nginx", ""},
      {103, "john doe", "/usr/bin/my long command name with many words here",
       Sanitize("my long executable name here"), ""},
  };
  using Aliases = std::map<pid_t, std::string>;
  // A process absent from `want` must be dropped. A matcher with both users and patterns needs
  // both to pass: excluding alice with "nginx" drops 102 but leaves 100, which is also alice's but
  // runs python3. The alias comes from the first pattern that matches, so swapping two patterns
  // changes the name even though the same processes are kept.
  struct Case {
    std::string name;
    records::ProcessGroup group;
    Aliases want;
  } cases[] = {
      {"empty include keeps all under the executable",
       {M({}, {}), M({}, {})},
       {{1, "init"},
        {100, "python3"},
        {101, "python3"},
        {102, "nginx"},
        {103, "my_long_executable_name_h"}}},
      {"exclude by users drops all their processes",
       {M({}, {}), M({"alice"}, {})},
       {{1, "init"}, {101, "python3"}, {103, "my_long_executable_name_h"}}},
      {"exclude by users and patterns needs both",
       {M({}, {}), M({"alice"}, {"nginx"})},
       {{1, "init"}, {100, "python3"}, {101, "python3"}, {103, "my_long_executable_name_h"}}},
      {"include users compare exactly", {M({"Alice"}, {}), M({}, {})}, {}},
      {"include users and patterns both pass",
       {M({"bob", "alice"}, {"python3"}), M({}, {})},
       {{100, "python3"}, {101, "python3"}}},
      {"user with a blank", {M({"john doe"}, {}), M({}, {})}, {{103, "my_long_executable_name_h"}}},
      {"named first group gives its name",
       {M({}, {"(?P<svc>worker|web)\\.py"}), M({}, {})},
       {{100, "svc"}, {101, "svc"}}},
      {"unnamed first group gives its text",
       {M({}, {"/opt/app/(\\w+)\\.py"}), M({}, {})},
       {{100, "worker"}, {101, "web"}}},
      {"captured text is cut and blanks joined",
       {M({}, {"^/usr/bin/(my long command name with many words)"}), M({}, {})},
       {{103, "my_long_command_name_with"}}},
      {"first matching pattern decides",
       {M({}, {"python3 /opt/app/(\\w+)", "(python3)"}), M({}, {})},
       {{100, "worker"}, {101, "web"}}},
      {"first matching pattern decides, reversed",
       {M({}, {"(python3)", "python3 /opt/app/(\\w+)"}), M({}, {})},
       {{100, "python3"}, {101, "python3"}}},
      {"pattern without groups gives the executable",
       {M({}, {"nginx"}), M({}, {})},
       {{102, "nginx"}}},
      {"group that took no part gives an empty alias",
       {M({}, {"nginx(:x)?"}), M({}, {})},
       {{102, ""}}},
      {"leftmost match of an unanchored pattern",
       {M({}, {"(w\\w+)"}), M({}, {})},
       {{100, "worker"}, {101, "web"}, {102, "worker"}, {103, "with"}}},
  };
  for (const auto& c : cases) {
    auto filters = ProcessGroupsToFilter({c.group});
    ASSERT_EQ(filters.size(), 1u);
    // The lister refers to `procs` instead of copying it, which holds because the list outlives
    // the collector.
    ProcessCollector collector(base::SystemHostStats(), base::RealClock(), [&] { return procs; });
    Aliases got;
    // Keyed by process id, so the comparison does not depend on the order in which processes are
    // returned.
    for (const auto& p : collector.GetProcesses(filters[0])) got[p.Pid] = p.Alias;
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Takes one process id through four updates. The start time tells whether it is still the same
// process, and the label decides whether a new process needs new gauges.
TEST(ProcessGaugeTest, ANewProcessOnAnOldIdGetsNewGauges) {
  metrics::Registries registries;
  Gauges gauges(registries);
  ASSERT_TRUE(registries.AddRegistry("wf-pid").has_value());
  const RegistryList regs = {"expvar", "wf-pid"};
  // No such process has to exist: the user and the start time are passed in with each update.
  const pid_t pid = 4'000'001;
  gauges.UpdateProcessMetricValue("tag", regs, "a", pid, "u", 1000, "cpu_perc.value", 1);
  const std::string first = "a,user=u,pid=4000001/cpu_perc.value";
  EXPECT_EQ(gauges.ProcessGaugeLabel(pid, "cpu_perc.value"), first);

  // The same process seen by a second group under another alias keeps its first gauges.
  gauges.UpdateProcessMetricValue("tag", regs, "b", pid, "u", 1000, "cpu_perc.value", 2);
  EXPECT_EQ(gauges.ProcessGaugeLabel(pid, "cpu_perc.value"), first);
  // Only the label stays with the first group; the value 2 still replaces the 1.
  EXPECT_EQ(gauges.ProcessGaugeValue(pid, "cpu_perc.value"), 2);

  // Another process (another start time) under another label: new gauges, the old ones leave.
  gauges.UpdateProcessMetricValue("tag", regs, "b", pid, "v", 2000, "cpu_perc.value", 3);
  const std::string second = "b,user=v,pid=4000001/cpu_perc.value";
  EXPECT_EQ(gauges.ProcessGaugeLabel(pid, "cpu_perc.value"), second);
  // The replacement has to reach each registry in the list, or a stale label would stay visible in
  // one of them.
  for (const auto& r : regs) {
    EXPECT_FALSE(registries.HasLabel(r, first)) << r;
    EXPECT_TRUE(registries.HasLabel(r, second)) << r;
  }
  // A later process with the same label keeps the gauges.
  gauges.UpdateProcessMetricValue("tag", regs, "b", pid, "v", 3000, "cpu_perc.value", 4);
  EXPECT_EQ(gauges.ProcessGaugeLabel(pid, "cpu_perc.value"), second);
  EXPECT_EQ(gauges.ProcessGaugeValue(pid, "cpu_perc.value"), 4);
  registries.RemoveRegistry("wf-pid");
}

// Starts `sleep <arg>`; the test ends it.
pid_t StartSleep(const std::string& arg) {
  // Returns 0 when the spawn fails, which the caller's `ASSERT_GT(pid, 0)` catches.
  pid_t pid = 0;
  std::string prog = "sleep";
  // `argv` takes pointers to mutable characters and must end with a null pointer. Both strings
  // live until the spawn call has returned.
  char* argv[] = {prog.data(), const_cast<char*>(arg.c_str()), nullptr};
  if (posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0) return 0;
  return pid;
}

// The wait is as necessary as the kill: an unreaped child stays in the process table as a zombie,
// and a later beat could still find its id.
void EndProcess(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Runs one beat over three workflows with different groups, then a second beat after one process
// has ended. The two durations differ so that the captured number tells the children apart.
TEST(ProcessCollectorTest, MeasuresSleepProcessesInEveryWorkflowThatKeepsThem) {
  metrics::Registries registries;
  Gauges gauges(registries);
  const pid_t a = StartSleep("3601");
  const pid_t b = StartSleep("3602");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  // Wait until both have exec'd, so their command lines are sleep's.
  base::HostStats& host = base::SystemHostStats();
  testwait::Eventually(
      [&] {
        // A command line that cannot be read counts as empty, so the polling goes on instead of
        // failing.
        return host.ProcessCmdline(a).value_or("") == "sleep 3601" &&
               host.ProcessCmdline(b).value_or("") == "sleep 3602";
      },
      std::chrono::seconds(60), std::chrono::milliseconds(10));
  ASSERT_TRUE(registries.AddRegistry("wf-sleep-1").has_value());
  ASSERT_TRUE(registries.AddRegistry("wf-sleep-2").has_value());
  ASSERT_TRUE(registries.AddRegistry("wf-nogroups").has_value());

  // The children run under the test's own user, so this name appears both in the include matcher
  // and in the expected labels.
  const std::string me = ::getpwuid(::getuid())->pw_name;
  // The include keeps both children and captures "3601" or "3602" as the alias; the exclude then
  // drops the second, leaving only `a`.
  records::ProcessGroup g{M({me}, {"^sleep (360[12])$"}), M({}, {"3602"})};
  // Without users or an exclude, both children are kept.
  records::ProcessGroup all_sleeps{M({}, {"^sleep (360[12])$"}), M({}, {})};
  auto beater = NewBeater("tag", {.gauges = &gauges});
  beater->Activate(StatBeatType::kProcess, "wf-sleep-1", std::vector<records::ProcessGroup>{g});
  beater->Activate(StatBeatType::kProcess, "wf-sleep-2",
                   std::vector<records::ProcessGroup>{all_sleeps});
  // Activated without groups, this workflow must end up with a registry that exists but holds
  // nothing.
  beater->Activate(StatBeatType::kProcess, "wf-nogroups");
  beater->BeatOnce();

  // For user "u" and process id 4321 this gives "3601,user=u,pid=4321"; a slash and the metric's
  // name complete the gauge label.
  const std::string la = base::Sprintf("3601,user=%s,pid=%d", me, a);
  const std::string lb = base::Sprintf("3602,user=%s,pid=%d", me, b);
  EXPECT_EQ(gauges.ProcessGaugeLabel(a, "cpu_perc.value"), la + "/cpu_perc.value");
  // Kept by two workflows: the gauges are in both registries.
  for (const char* r : {"expvar", "wf-sleep-1", "wf-sleep-2"}) {
    EXPECT_TRUE(registries.HasLabel(r, la + "/cpu_perc.value")) << r;
    EXPECT_TRUE(registries.HasLabel(r, la + "/mem_perc.value")) << r;
  }
  EXPECT_TRUE(registries.HasLabel("wf-sleep-2", lb + "/mem_perc.value"));
  EXPECT_FALSE(registries.HasLabel("wf-sleep-1", lb + "/mem_perc.value"));  // excluded there
  auto snap = registries.Snapshot("wf-nogroups");
  ASSERT_TRUE(snap.has_value());
  EXPECT_TRUE(snap->Groups.empty());

  // Memory: virtual size over physical memory.
  auto vm = host.ProcessMemoryInfo(a);
  auto total = host.Memory();
  ASSERT_TRUE(vm.has_value() && total.has_value());
  // The size is read again after the beat, so the percentages are compared with a small tolerance
  // rather than exactly.
  EXPECT_NEAR(*gauges.ProcessGaugeValue(a, "mem_perc.value"),
              static_cast<double>(vm->vms) / total->total * 100, 1e-3);
  // A sleeping process may have used too little CPU time to register, so zero is a valid figure.
  EXPECT_GE(*gauges.ProcessGaugeValue(a, "cpu_perc.value"), 0);

  // An ended process keeps its gauges and last values.
  const double last = *gauges.ProcessGaugeValue(a, "mem_perc.value");
  EndProcess(a);
  beater->BeatOnce();
  EXPECT_EQ(gauges.ProcessGaugeValue(a, "mem_perc.value"), last);
  EXPECT_TRUE(registries.HasLabel("expvar", la + "/mem_perc.value"));

  EndProcess(b);
  for (const char* r : {"wf-sleep-1", "wf-sleep-2", "wf-nogroups"}) registries.RemoveRegistry(r);
}

}  // namespace
}  // namespace mv::stat
