/*
 * Runs the exec tailer against real child processes but on a fake clock, so intervals and time
 * limits pass without waiting while the scripts take real time. A test writes a shell script,
 * builds a tailer with `Make`, and lets `StartAndTick` carry the clock over the first interval. It
 * then polls the tailer's counters with `Eventually`, because the run goes on outside the test's
 * thread. Records land in the shared ingester and log lines in the captured writer, and both are
 * mostly compared after `Stop`, when nothing more can arrive.
 */
#include "internal/input/exec/tailer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/eventually.h"
#include "base/task/clock.h"
#include "pkg/health/health.h"
#include "pkg/log/capture.h"
#include "pkg/log/log.h"

namespace mv::input::exec {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Time on the fake clock, so its length costs the tests nothing.
constexpr std::chrono::seconds kInterval{10};

using testwait::Eventually;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "exec-XXXXXX").string();
    // `mkdtemp` writes the final name over the X's in place, hence the mutable local string. The
    // canonical form has no symbolic links left in it.
    path_ = fs::canonical(mkdtemp(tmpl.data()));
  }
  ~TempDir() { fs::remove_all(path_); }
  // Writes a /bin/sh script and gives its path.
  std::string Script(const std::string& name, const std::string& body) const {
    const std::string p = (path_ / name).string();
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the path is handed out. No execute bit is set: the tests give the path to a shell as an
    // argument.
    std::ofstream(p) << body;
    return p;
  }
  // Builds the path only. Tests rely on the file not existing until a script or the test itself
  // creates it.
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Keeps what the tailer delivers, in order of arrival. Ingestion and the test's reads may come
// from different threads, so the lists are guarded by the mutex and the getters return copies.
class RecordingIngester : public types::Ingester {
 public:
  void Ingest(ilog::Message msg) override {
    std::lock_guard lock(mu_);
    ids_.push_back(msg.ID);
    // Copies the bytes into a string of its own, so the record outlives the message.
    got_.emplace_back(msg.DataView());
  }
  std::string Name() const override { return "recording"; }
  base::Status Stop() override {
    stops.fetch_add(1);
    return base::Ok();
  }
  std::vector<std::string> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  std::vector<std::string> IDs() {
    std::lock_guard lock(mu_);
    return ids_;
  }
  std::atomic<int> stops{0};

 private:
  std::mutex mu_;
  std::vector<std::string> got_;
  std::vector<std::string> ids_;
};

// A process that is gone or only waits to be reaped by its new parent.
bool Gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t paren = all.rfind(')');
  // The state letter follows the command name, which is in parentheses and may itself hold a ')',
  // so the last one counts. In "42 (sh) Z 1" it is at index 6 and the state at index 8.
  return paren != std::string::npos && paren + 2 < all.size() && all[paren + 2] == 'Z';
}

// Polls because the shell's redirection creates the file before `echo` fills it: an empty file
// fails to parse and is read again. On a timeout the test is marked as failed, but the caller
// still goes on with the value returned.
int ReadPid(const std::string& path) {
  int pid = 0;
  EXPECT_TRUE(Eventually([&] {
    std::ifstream in(path);
    return static_cast<bool>(in >> pid) && pid > 0;
  }));
  return pid;
}

class ExecTailerTest : public ::testing::Test {
 protected:
  // The log writer is global to the process, so the previous one is kept and put back after each
  // test, a failed one included.
  void SetUp() override { previous_ = log::SetWriterForTest(lines_); }
  void TearDown() override { log::SetWriterForTest(previous_); }

  // Tag, host, type and name are fixed because they make up the source id "t|stat|h|Exec|n" that
  // the tests look for in records and log lines.
  records::SourceDef Source(const std::string& command, const std::string& script = "") {
    records::SourceDef def;
    def.Tag = "t";
    def.Host = "h";
    def.Type = "Exec";
    def.SetSettings<records::ExecSettings>().Name = "n";
    def.SetSettings<records::ExecSettings>().Command = command;
    def.SetSettings<records::ExecSettings>().Script = script;
    def.SetSettings<records::ExecSettings>().Interval = kInterval;
    return def;
  }
  // Uses the `ing_` of the moment, so a test that wants a fresh recorder must replace `ing_`
  // first. A clock set in `opts` is overwritten by the fixture's. A refused source fails the test
  // and gives null.
  std::unique_ptr<Tailer> Make(records::SourceDef def, TailerOptions opts = {}) {
    opts.clock = &clock_;
    auto t = NewTailer(std::move(def), ing_, opts);
    EXPECT_TRUE(t.has_value());
    return t ? std::move(*t) : nullptr;
  }
  // Starts the tailer and lets one interval pass, checking that no run comes before it.
  void StartAndTick(Tailer& t) {
    ASSERT_TRUE(t.Start());
    // The ticker must be registered before the clock moves. An advance made earlier would not
    // count towards its first tick, and the run would come late.
    ASSERT_TRUE(clock_.WaitForTimers(1));
    clock_.Advance(kInterval - 1ms);
    EXPECT_EQ(t.runsDone(), 0u);
    EXPECT_EQ(t.runningPid(), 0);
    // Completes the interval: 9.999 s gave no run, 10 s gives the first. The run starts on its own
    // time, so callers have to poll for it.
    clock_.Advance(1ms);
  }
  // Throws when the key is missing or the metric is not a double, which fails the test. It may be
  // read after `Stop` as well.
  double Metric(Tailer& t, const std::string& key) {
    return std::get<double>(t.Health()->Metrics.at(key));
  }

  // Tailers hold a plain pointer to this clock. They are locals of the test bodies and so are
  // destroyed before the fixture.
  base::FakeClock clock_;
  TempDir dir_;
  std::shared_ptr<RecordingIngester> ing_ = std::make_shared<RecordingIngester>();
  std::shared_ptr<log::CapturedLines> lines_ = std::make_shared<log::CapturedLines>();
  std::shared_ptr<log::Writer> previous_;
};

TEST_F(ExecTailerTest, RunsTheCommandOnceAnIntervalAndIngestsItsLines) {
  const std::string lines = dir_.Script("lines.sh", "echo one\necho\necho three\n");
  // The script switches between the two streams on every line, so its case passes only if their
  // interleaving is kept.
  const std::string mixed =
      dir_.Script("mixed.sh", "echo out1\necho err1 >&2\necho out2\necho 'error: but ok' >&2\n");
  const std::string quiet = dir_.Script("quiet.sh", "exit 0\n");
  const std::string fails = dir_.Script("fails.sh", "echo bad thing >&2\nexit 1\n");
  // One run of one command line: the records it must yield, its error count and, for a failing
  // run, a part of the log line.
  struct Case {
    const char* what;
    std::string command;
    std::string script;
    std::vector<std::string> want;
    double errors;
    std::string logged;  // in the error line, when the run fails
  } cases[] = {
      {"two blanks give an empty argument", "echo  a", "", {" a\n"}, 0, ""},
      {"a script with a blank is one argument",
       "printf [%s]\\n",
       "/opt/x.sh -v",
       {"[/opt/x.sh -v]\n"},
       0,
       ""},
      {"blank lines are dropped", "/bin/sh " + lines, "", {"one\n", "three\n"}, 0, ""},
      {"the script is the last argument", "sh", lines, {"one\n", "three\n"}, 0, ""},
      {"output and errors in write order, status 0 is success",
       "sh",
       mixed,
       {"out1\n", "err1\n", "out2\n", "error: but ok\n"},
       0,
       ""},
      {"no output", "sh", quiet, {}, 0, ""},
      {"exit status 1",
       "sh",
       fails,
       {},
       1,
       "script [name=\"n\",command=\"sh\",script=\"[redacted]\"] execution failure stderr: "
       "bad thing\n err: exit status 1"},
      // Arguments may carry credentials: the line shows the program alone.
      {"a failure shows the program, not its arguments",
       "/bin/sh -c false s3cr3t-token",
       "",
       {},
       1,
       "script [name=\"n\",command=\"/bin/sh [redacted]\",script=\"\"] execution failure "
       "stderr:  err: exit status 1"},
      {"no such program",
       "no-such-program-h38",
       "",
       {},
       1,
       "execution failure stderr:  err: exec: \"no-such-program-h38\": executable file not "
       "found in $PATH"},
      {"no such file",
       dir_.File("missing"),
       "",
       {},
       1,
       "err: fork/exec " + dir_.File("missing") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new recorder for each case, so that records and the stop count start from nothing.
    ing_ = std::make_shared<RecordingIngester>();
    auto t = Make(Source(c.command, c.script));
    ASSERT_NE(t, nullptr);
    StartAndTick(*t);
    ASSERT_TRUE(Eventually([&] { return t->runsDone() == 1; }));
    if (!c.want.empty()) {
      // The finished run and the forwarded output are counted separately, and stopping between the
      // two could lose the lines. A case without expected lines has nothing to wait for here.
      ASSERT_TRUE(Eventually([&] { return t->outputsForwarded() == 1; }));
    }
    (void)t->Stop();
    EXPECT_EQ(ing_->Got(), c.want);
    for (const auto& id : ing_->IDs()) EXPECT_EQ(id, "t|stat|h|Exec|n");
    EXPECT_EQ(Metric(*t, "error.count"), c.errors);
    EXPECT_EQ(Metric(*t, "error.count.ten_minutes"), c.errors);
    if (!c.logged.empty()) {
      // The captured text grows over the cases and is never cleared, so this only shows that the
      // line has appeared by now.
      EXPECT_THAT(lines_->Text(), HasSubstr(c.logged));
    }
    EXPECT_EQ(ing_->stops.load(), 1);
  }
  // Checked once at the end, over the log of all the cases together.
  EXPECT_THAT(lines_->Text(), Not(HasSubstr("s3cr3t")));
}

TEST_F(ExecTailerTest, ShapeOfTheTailer) {
  // Zero and negative intervals are both refused when the tailer is built, not at `Start`.
  for (auto interval : {0ns, -1ns}) {
    auto def = Source("echo");
    def.SetSettings<records::ExecSettings>().Interval = interval;
    EXPECT_FALSE(NewTailer(def, ing_, {})) << interval.count();
  }
  auto t = Make(Source("echo a"));
  EXPECT_EQ(t->Name(), "t|stat|h|Exec|n|tailer");
  (void)t->Stop();  // never started: nothing happens
  // Stopping a tailer that never started must leave its ingester alone; the single stop counted at
  // the end belongs to the real one.
  EXPECT_EQ(ing_->stops.load(), 0);
  ASSERT_TRUE(t->Start());
  // A second `Start` also reports success, and one `Stop` is still enough afterwards.
  ASSERT_TRUE(t->Start());
  // No registry was handed to this tailer, so its health shows in the process's default one. The
  // entry lasts from `Start` to `Stop`, after which the view is a JSON null.
  EXPECT_NE(health::DefaultRegistry().View(t->Name()), nullptr);
  EXPECT_EQ(std::get<bool>(t->Health()->Metrics.at("running")), true);
  EXPECT_THAT(lines_->Text(), HasSubstr("tailer started for script \"t|stat|h|Exec|n\""));
  (void)t->Stop();
  EXPECT_EQ(health::DefaultRegistry().View(t->Name()), nullptr);
  EXPECT_THAT(lines_->Text(), HasSubstr("Script tailer \"t|stat|h|Exec|n\" stopped."));
  EXPECT_EQ(ing_->stops.load(), 1);
}

// A run that outlasts the interval is followed by exactly one more, at once.
TEST_F(ExecTailerTest, KeepsAtMostOnePendingRun) {
  const std::string gate = dir_.File("gate");
  const std::string count = dir_.File("count");
  // The script spins until the gate file exists, which lets the test decide when the run ends.
  const std::string slow = dir_.Script(
      "slow.sh", "echo x >> " + count + "\nwhile [ ! -e " + gate + " ]; do sleep 0.01; done\n");
  TailerOptions opts;
  // Far beyond the five intervals passed below (1000 s against 50 s), so the limit cannot end the
  // slow run.
  opts.time_limit = 100 * kInterval;
  auto t = Make(Source("sh", slow), opts);
  StartAndTick(*t);
  ASSERT_TRUE(Eventually([&] { return t->runningPid() != 0; }));
  for (int i = 0; i < 5; ++i) clock_.Advance(kInterval);  // five ticks while the run lasts
  std::ofstream(gate) << "";
  // Two runs in all: the slow one and a single one for the five missed ticks. The second finds the
  // gate already there and ends at once.
  ASSERT_TRUE(Eventually([&] { return t->runsDone() == 2; }));
  clock_.Advance(0ns);
  // Real time, to give a surplus run the chance to show itself before the count is checked again.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(t->runsDone(), 2u);
  (void)t->Stop();
}

TEST_F(ExecTailerTest, StopEndsARunInProgressAndDropsItsOutput) {
  const std::string pidfile = dir_.File("pid");
  // The background `sleep` gives the run a second process. Its pid is written after "partial", so
  // once the file can be read there is output to drop.
  const std::string sleeper =
      dir_.Script("sleeper.sh", "echo partial\nsleep 1000 &\necho $! > " + pidfile + "\nwait\n");
  auto t = Make(Source("sh", sleeper));
  StartAndTick(*t);
  const int child = ReadPid(pidfile);
  // The run's pid is stored just after the spawn returns, which may be after the script ran.
  ASSERT_TRUE(Eventually([&] { return t->runningPid() > 0; }));
  const int shell = t->runningPid();
  ASSERT_GT(shell, 0);
  (void)t->Stop();  // SIGTERM ends the group at once: no grace needed on this clock
  EXPECT_TRUE(Eventually([&] { return Gone(child); }));
  // No polling here: the shell's end is part of what `Stop` waits for. The `sleep` was the shell's
  // child and passes to a new parent, so its end may show a little later.
  EXPECT_TRUE(Gone(shell));
  EXPECT_THAT(ing_->Got(), IsEmpty());
  // A run cut short by `Stop` does not count as a failure.
  EXPECT_EQ(Metric(*t, "error.count"), 0);
}

TEST_F(ExecTailerTest, StopKillsAGroupThatIgnoresTerminateAfterTheGrace) {
  const std::string pidfile = dir_.File("pid");
  // An ignored signal stays ignored across exec, so the `sleep` disregards SIGTERM just as its
  // shell does.
  const std::string stubborn =
      dir_.Script("stubborn.sh", "trap '' TERM\necho partial\nsleep 1000 &\necho $! > " + pidfile +
                                     "\nwait\nwait\n");
  auto t = Make(Source("sh", stubborn));
  StartAndTick(*t);
  // The pid is written after the trap is set, so from here on the group is known to ignore
  // SIGTERM.
  const int child = ReadPid(pidfile);
  // `Stop` blocks until the grace is over on the fake clock, which only this thread advances, so
  // it has to run on another one.
  auto stopped = std::async(std::launch::async, [&] { (void)t->Stop(); });
  // The ticker's next tick and the grace timer.
  ASSERT_TRUE(clock_.WaitForTimers(2));
  // With the clock standing still, `Stop` must still be waiting.
  EXPECT_EQ(stopped.wait_for(20ms), std::future_status::timeout);
  clock_.Advance(kKillGrace);
  ASSERT_EQ(stopped.wait_for(testwait::ScaledWait(60s)), std::future_status::ready);
  EXPECT_TRUE(Eventually([&] { return Gone(child); }));
  EXPECT_THAT(ing_->Got(), IsEmpty());
  EXPECT_EQ(ing_->stops.load(), 1);
}

// The agent's variables (proxy settings and the like) reach the program; its credentials do not.
TEST_F(ExecTailerTest, TheProgramGetsTheAgentsEnvironmentButItsCredentials) {
  ::setenv("INFLUX_TOKEN", "s3cret", 1);
  ::setenv("MV_EXEC_TEST_PROXY", "http://proxy.example:3128", 1);
  auto t = Make(Source("env"));
  StartAndTick(*t);
  ASSERT_TRUE(Eventually([&] { return t->outputsForwarded() == 1; }));
  (void)t->Stop();
  ::unsetenv("INFLUX_TOKEN");
  ::unsetenv("MV_EXEC_TEST_PROXY");
  const std::vector<std::string> got = ing_->Got();
  // Looks for the value rather than the variable's name, so the credential would be found under
  // any name.
  for (const auto& rec : got) EXPECT_EQ(rec.find("s3cret"), std::string::npos) << rec;
  EXPECT_THAT(got, ::testing::Contains("MV_EXEC_TEST_PROXY=http://proxy.example:3128\n"));
  for (const char* name : {"PATH", "HOME"}) {
    if (const char* v = std::getenv(name)) {
      EXPECT_THAT(got, ::testing::Contains(std::string(name) + "=" + v + "\n"));
    }
  }
}

// Without a time limit a run slower than its interval is left to end, and its lines are ingested;
// the tick it missed gives one more run at once.
TEST_F(ExecTailerTest, ARunSlowerThanItsIntervalYieldsItsLines) {
  const std::string gate = dir_.File("gate");
  const std::string count = dir_.File("count");
  // Each run adds one to the number in the file before it waits, so the first prints "run 1" and
  // the second "run 2".
  const std::string slow = dir_.Script(
      "slow.sh", "n=$(cat " + count + " 2>/dev/null || echo 0)\nn=$((n + 1))\necho $n > " + count +
                     "\nwhile [ ! -e " + gate + " ]; do sleep 0.01; done\necho run $n\n");
  auto t = Make(Source("sh", slow));
  EXPECT_EQ(t->timeLimit(), 0ns) << "no time limit by default";
  StartAndTick(*t);
  ASSERT_TRUE(Eventually([&] { return t->runningPid() != 0; }));
  for (int i = 0; i < 3; ++i) clock_.Advance(kInterval);
  std::ofstream(gate) << "";
  // Three ticks passed during the first run, yet they add one run and not three.
  ASSERT_TRUE(Eventually([&] { return t->outputsForwarded() == 2; }));
  (void)t->Stop();
  EXPECT_EQ(ing_->Got(), (std::vector<std::string>{"run 1\n", "run 2\n"}));
  EXPECT_EQ(t->timeLimitsHit(), 0u);
  EXPECT_EQ(Metric(*t, "error.count"), 0);
}

// A run that outlasts its time limit is ended with its group and counted; its output is dropped
// and the run the missed tick asked for follows at once.
TEST_F(ExecTailerTest, ARunPastItsTimeLimitIsEnded) {
  const std::string pidfile = dir_.File("pid");
  const std::string marker = dir_.File("marker");
  // The marker file tells the runs apart: the first creates it, prints "partial" and hangs; the
  // second finds it, prints "second" and exits.
  const std::string script = dir_.Script(
      "hang.sh", "if [ -e " + marker + " ]; then echo second; exit 0; fi\ntouch " + marker +
                     "\necho partial\nsleep 1000 &\necho $! > " + pidfile + "\nwait\n");
  TailerOptions opts;
  opts.time_limit = kInterval;
  auto t = Make(Source("sh", script), opts);
  StartAndTick(*t);
  const int child = ReadPid(pidfile);
  // The next tick and the run's time limit are both due one interval on.
  ASSERT_TRUE(clock_.WaitForTimers(2));
  // One step fires both timers: the limit ends the first run, and the tick asks for the next.
  clock_.Advance(kInterval);
  EXPECT_TRUE(Eventually([&] { return Gone(child); }));
  ASSERT_TRUE(Eventually([&] { return t->outputsForwarded() == 1; }));
  (void)t->Stop();
  // "partial" is missing although it was written well before the limit.
  EXPECT_EQ(ing_->Got(), std::vector<std::string>{"second\n"});
  EXPECT_EQ(t->timeLimitsHit(), 1u);
  EXPECT_EQ(Metric(*t, "time_limit_count"), 1);
  // The hit limit counts as one error, and the clean second run adds none.
  EXPECT_EQ(Metric(*t, "error.count"), 1);
  EXPECT_THAT(lines_->Text(),
              HasSubstr("script [name=\"n\",command=\"sh\",script=\"[redacted]\"] did not end "
                        "within 10s: its process group was ended and its output dropped"));
}

TEST_F(ExecTailerTest, OutputIsCutIntoBoundedRecordsAndBoundedPerRun) {
  struct Case {
    const char* what;
    std::string body;  // of the script
    std::vector<std::string> want;
    bool truncated;
  } cases[] = {
      {"a long line is cut at the record bound",
       "printf 'abcdefghij\\n'",
       {"abcd\n", "efgh\n", "ij\n"},
       false},
      {"a line of exactly the bound gives no empty record",
       "printf 'abcd\\nefgh'",
       {"abcd\n", "efgh\n"},
       false},
      {"an endless line is kept up to the output bound",
       "head -c 1000000 /dev/zero | tr '\\0' x",
       {"xxxx\n", "xxxx\n", "xxxx\n"},
       true},
      {"output past the bound is dropped",
       "printf 'aa\\nbb\\ncc\\ndd\\nee\\nff\\n'",
       {"aa\n", "bb\n", "cc\n", "dd\n", "ee\n"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ing_ = std::make_shared<RecordingIngester>();
    // The log carries over from case to case, so the search below starts where this case began.
    const size_t logged_before = lines_->Text().size();
    TailerOptions opts;
    opts.max_record = 4;
    // The truncated cases expect 15 bytes with newlines, three records of 5 or five of 3: the
    // record that crosses 14 is still delivered whole. The first case stays under the bound with 5
    // + 5 + 3 = 13.
    opts.max_output = 14;
    auto t = Make(Source("sh", dir_.Script("out.sh", c.body + "\n")), opts);
    StartAndTick(*t);
    ASSERT_TRUE(Eventually([&] { return t->outputsForwarded() == 1; }));
    (void)t->Stop();
    EXPECT_EQ(ing_->Got(), c.want);
    // Counted once for the run, however much was dropped.
    EXPECT_EQ(t->outputLimitsHit(), c.truncated ? 1u : 0u);
    EXPECT_EQ(Metric(*t, "output_limit_count"), c.truncated ? 1 : 0);
    // The script's path may carry a credential as any other argument: the line shows neither.
    EXPECT_EQ(lines_->Text().find("script [name=\"n\",command=\"sh\",script=\"[redacted]\"] "
                                  "wrote more than 14 bytes in one run",
                                  logged_before) != std::string::npos,
              c.truncated);
  }
}

}  // namespace
}  // namespace mv::input::exec
