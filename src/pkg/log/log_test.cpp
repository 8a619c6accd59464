/*
 * Runs the process-wide logger with its output, clock and hooks replaced by ones that append to a
 * shared event list, then compares that list with the expected lines and hook calls in order. The
 * fixture installs these replacements, a fixed time and the UTC zone before a test and resets them
 * afterwards, because logger state would otherwise carry over into the next test. Calls that end
 * the process run in a child whose standard error is matched instead. Two tests log from several
 * threads at once, and two write a real log file in the test temporary directory.
 */
#include "pkg/log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "pkg/log/rolling_file.h"

namespace mv::log {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Clock = std::chrono::system_clock;

// Everything that happens, in order: lines written and hook calls.
struct Events {
  // Guards `items`, since the writer and the hooks run on whichever thread is logging.
  std::mutex mu;
  std::vector<std::string> items;
  void Add(std::string s) {
    std::lock_guard<std::mutex> lock(mu);
    items.push_back(std::move(s));
  }
  // Moves the list out and leaves it empty, so a second call returns only what happened since the
  // first. Tests use this to check one stage at a time.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu);
    return std::move(items);
  }
};

// Points at the running test's events, so that the writer and lambdas without captures can reach
// them. It is null between tests: nothing may log through `CaptureWriter` then.
Events* g_events = nullptr;

class CaptureWriter : public Writer {
 public:
  void Write(std::string_view line) override { g_events->Add(std::string(line)); }
};

const Clock::time_point kNow = Clock::time_point(1700000000s) + 123ms;  // 2023-11-14 22:13:20.123

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_events = &events_;
    const char* tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    // Copied into a string because the pointer from getenv may not survive the setenv call below.
    if (had_tz_) saved_tz_ = tz;
    setenv("TZ", "UTC", 1);
    // Makes the C library pick up the changed TZ, which the logger's zone offset depends on.
    tzset();
    previous_ = SetWriterForTest(std::make_shared<CaptureWriter>());
    SetClockForTest([] { return kNow; });
    SetLevelWithName("info");
    SetTraceFilesForTest("");
    ResetDebugOnceForTest();
    SetRecordSelfLog(NoOpRecordSelfLog);
    SetFlushSelfLogs(NoOpFlushSelfLogs);
  }
  void TearDown() override {
    // The earlier writer goes back before `g_events` is cleared, otherwise a late line would reach
    // `CaptureWriter` with a null pointer.
    SetWriterForTest(previous_);
    SetClockForTest({});
    SetLevelWithName("info");
    SetTraceFilesForTest("");
    SetRecordSelfLog(NoOpRecordSelfLog);
    SetFlushSelfLogs(NoOpFlushSelfLogs);
    if (had_tz_) {
      setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      // A variable that was not set is removed again rather than left empty, which is why
      // `had_tz_` is kept beside the saved text.
      unsetenv("TZ");
    }
    tzset();
    g_events = nullptr;
  }

  // Only the message parts of the written lines.
  std::vector<std::string> Messages() {
    // Splits a line at its tabs into time, level, caller and message, and joins the second and
    // fourth: "...Z\tINFO\tlog/x.cpp:3\thi\n" becomes "INFO hi". Anything with fewer than four
    // parts, such as a hook record, is kept whole. The events are taken out, so the next call
    // starts from an empty list.
    std::vector<std::string> out;
    for (const auto& line : events_.Take()) {
      std::vector<std::string> parts;
      std::stringstream ss(line);
      std::string part;
      while (std::getline(ss, part, '\t')) parts.push_back(part);
      out.push_back(parts.size() >= 4 ? parts[1] + " " + parts[3] : line);
    }
    for (auto& m : out) {
      // The newline stays on the message when that is the last part of the line; with JSON fields
      // behind it there is none to remove.
      if (!m.empty() && m.back() == '\n') m.pop_back();
    }
    return out;
  }

  Events events_;
  std::shared_ptr<Writer> previous_;
  std::string saved_tz_;
  bool had_tz_ = false;
};

TEST_F(LogTest, LineFormat) {
  // clang-format off
  Info("hello %d", 5); const unsigned line = __LINE__;
  // clang-format on
  EXPECT_THAT(events_.Take(), ElementsAre("2023-11-14T22:13:20.123Z\tINFO\tlog/log_test.cpp:" +
                                          std::to_string(line) + "\thello 5\n"));

  // These rules end daylight time on the first Sunday of November, so the 14th has standard time,
  // five hours behind UTC: 22:13:20 becomes 17:13:20 with "-0500". TearDown restores the zone.
  setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  tzset();
  Warn("zoned");
  auto lines = events_.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("2023-11-14T17:13:20.123-0500\tWARN\tlog/"));
}

TEST(LogFormatTest, LineTimeAndCaller) {
  struct {
    Clock::time_point t;
    // Seconds east of UTC, added to the time and also printed: 7200 turns 22:13 into 00:13 of the
    // next day with "+0200", and -19800 gives "-0530".
    long offset;
    std::string want;
  } times[] = {
      {kNow, 0, "2023-11-14T22:13:20.123Z"},
      {kNow, 7200, "2023-11-15T00:13:20.123+0200"},
      {kNow, -(5 * 3600 + 30 * 60), "2023-11-14T16:43:20.123-0530"},
      {kNow + 999999us, 0, "2023-11-14T22:13:21.122Z"},  // milliseconds are cut, not rounded
      {Clock::time_point(-1ms), 0, "1969-12-31T23:59:59.999Z"},
      // Every field padded to its width; times near either end of the clock's range.
      {std::chrono::sys_days{std::chrono::year{2001} / 2 / 3} + 4h + 5min + 6s + 7ms, 0,
       "2001-02-03T04:05:06.007Z"},
      {std::chrono::sys_days{std::chrono::year{1677} / 9 / 22} + 1h, 0,
       "1677-09-22T01:00:00.000Z"},
      {std::chrono::sys_days{std::chrono::year{2262} / 4 / 11} + 23h, 0,
       "2262-04-11T23:00:00.000Z"},
  };
  // The -1ms case lies before the epoch and must round down to second -1 with 999 milliseconds;
  // rounding toward zero would give a wrong second.
  for (const auto& c : times) EXPECT_EQ(FormatLineTime(c.t, c.offset), c.want);

  struct {
    std::string_view file;
    std::string want;
  } callers[] = {
      {"/work/main/src/internal/pipeline/router.cpp", "pipeline/router.cpp:7"},
      {"pipeline/router.cpp", "pipeline/router.cpp:7"},
      {"router.cpp", "router.cpp:7"},
      {"/router.cpp", "/router.cpp:7"},
  };
  // Only the last directory survives. A bare file name comes back as it is, and a file directly
  // under the root keeps its slash with an empty directory name before it.
  for (const auto& c : callers) EXPECT_EQ(ShortCaller(c.file, 7), c.want);
}

TEST_F(LogTest, LevelNamesAndSettingByName) {
  struct {
    std::string_view name;
    Level want;
  } cases[] = {
      {"debug", kDebugLevel},  {"DEBUG", kDebugLevel},  {"Info", kInfoLevel},  {"warn", kWarnLevel},
      {"ERROR", kErrorLevel},  {"fatal", kFatalLevel},  {"panic", kInfoLevel}, {"", kInfoLevel},
      {"verbose", kInfoLevel}, {"warning", kInfoLevel},
  };
  for (const auto& c : cases) {
    SetLevelWithName("error");  // start away from info so that "sets info" is seen
    SetLevelWithName(c.name);
    EXPECT_EQ(CurrentLevel(), c.want) << c.name;
  }
  // There are six levels but five names, as panic cannot be chosen by name. That is also why
  // "panic" in the table above falls back to info.
  EXPECT_EQ(LevelNames().size(), 5u);
  EXPECT_EQ(LevelNames().count(kPanicLevel), 0u);
  EXPECT_EQ(LevelNames().at(kWarnLevel), "warn");
  EXPECT_FALSE(LevelByName("panic").has_value());
  EXPECT_EQ(LevelWord(kPanicLevel), "PANIC");
}

TEST_F(LogTest, LevelFiltering) {
  // Each level lets through itself and everything above it. At "fatal" even Error is dropped,
  // because 3 is below 5.
  struct {
    std::string_view level;
    std::vector<std::string> want;
  } cases[] = {
      {"debug", {"DEBUG d", "INFO i", "WARN w", "ERROR e"}},
      {"info", {"INFO i", "WARN w", "ERROR e"}},
      {"warn", {"WARN w", "ERROR e"}},
      {"error", {"ERROR e"}},
      {"fatal", {}},
  };
  for (const auto& c : cases) {
    SetLevelWithName(c.level);
    Debug("d");
    Info("i");
    Warn("w");
    Error("e");
    EXPECT_EQ(Messages(), c.want) << c.level;
  }
}

struct CountingArg {
  // Static because the arguments are temporaries that are gone by the time the count is read.
  static inline int calls = 0;
  std::string String() const {
    calls++;
    return "costly";
  }
};

TEST_F(LogTest, LevelIsTestedBeforeFormatting) {
  CountingArg::calls = 0;
  // At info both calls return before building the message, so the argument is constructed but its
  // String() is not called.
  Debug("%v", CountingArg{});
  Trace("%v", CountingArg{});
  EXPECT_EQ(CountingArg::calls, 0);
  Info("%v", CountingArg{});
  EXPECT_EQ(CountingArg::calls, 1);
}

TEST_F(LogTest, PercentSignsWithAndWithoutArguments) {
  Info("100% done");
  Info("%d%% done", 100);
  // Without arguments the text skips the formatter, so a lone "%d" comes out literally instead of
  // as a missing-argument error.
  Info("%d");
  DebugOnce("x");  // below the level, but marks nothing visible
  EXPECT_THAT(Messages(), ElementsAre("INFO 100% done", "INFO 100% done", "INFO %d"));
}

TEST_F(LogTest, TraceFilesSelectByCallingFile) {
  // This file is pkg/log/log_test.cpp.
  struct {
    // A comma-separated list whose parts are trimmed and looked for, case included, inside the
    // caller's path; "*" matches every file.
    std::string_view spec;
    std::string_view level;
    // Depends only on the level and on a non-empty spec, not on the calling file. With "other" at
    // debug it is true although nothing is written.
    bool trace_on;
    bool written;
  } cases[] = {
      {"", "debug", false, false},
      {"*", "debug", true, true},
      {"*", "info", false, false},
      {"log/log_test", "debug", true, true},
      {"log_test.cpp", "debug", true, true},
      {"pkg/log/log_test", "debug", true, true},
      {" other , log_test ", "debug", true, true},
      {"other", "debug", true, false},
      {"other,,more", "debug", true, true},  // an empty part occurs in every path
      {"other,", "debug", true, true},
      {"log/LOG_TEST", "debug", true, false},
  };
  for (const auto& c : cases) {
    SetTraceFilesForTest(c.spec);
    SetLevelWithName(c.level);
    EXPECT_EQ(TraceOn(), c.trace_on) << c.spec << " " << c.level;
    Trace("t %d", 1);
    // Any type will do as a context, since only its address is passed on. Fields would follow the
    // message as a fifth part, which Messages() leaves out.
    int ctx = 0;
    TraceC(ctx, "tc");
    auto got = Messages();
    if (c.written) {
      EXPECT_THAT(got, ElementsAre("DEBUG t 1", "DEBUG tc")) << c.spec;
    } else {
      EXPECT_TRUE(got.empty()) << c.spec;
    }
  }
}

TEST_F(LogTest, DebugOnce) {
  SetLevelWithName("debug");
  DebugOnce("seen %s", "a");
  // The key is the formatted text, not the call site or format: the second "seen a" is dropped,
  // while "seen b" is new.
  DebugOnce("seen %s", "a");
  DebugOnce("seen %s", "b");
  DebugOnce("100%%");  // always formatted, even without arguments
  EXPECT_THAT(Messages(), ElementsAre("DEBUG seen a", "DEBUG seen b", "DEBUG 100%"));

  // First seen at info: remembered, so never written later at debug either.
  SetLevelWithName("info");
  DebugOnce("quiet %d", 1);
  SetLevelWithName("debug");
  DebugOnce("quiet %d", 1);
  EXPECT_TRUE(Messages().empty());
}

TEST_F(LogTest, RecordHookSeesEveryWrittenLine) {
  SetRecordSelfLog([](const std::string& text, Level level) {
    // Goes into the same list as the written lines, so the order of line and hook call can be
    // checked.
    g_events->Add("record " + std::to_string(level) + " " + text);
  });
  SetLevelWithName("debug");
  Debug("d");
  Warn("w %d", 2);
  SetTraceFilesForTest("nothing-matches");
  // Passes TraceOn(), as the level is debug and a spec is set, then stops at the file match.
  // Neither a line nor a record may result, which leaves four items.
  Trace("skipped");
  auto items = events_.Take();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_THAT(items[0], HasSubstr("\tDEBUG\t"));
  EXPECT_EQ(items[1], "record 0 d");  // after the line is written
  EXPECT_THAT(items[2], HasSubstr("\tw 2\n"));
  EXPECT_EQ(items[3], "record 2 w 2");
}

TEST_F(LogTest, PanicRecordsAndFlushesBeforeWritingThenThrows) {
  SetRecordSelfLog([](const std::string& text, Level level) {
    g_events->Add("record " + std::to_string(level) + " " + text);
  });
  SetFlushSelfLogs([] { g_events->Add("flush"); });
  try {
    Panic("bad %s", "state");
    // Reached only if Panic returns; the throw jumps past it into the handler.
    FAIL() << "Panic returned";
  } catch (const PanicError& e) {
    EXPECT_STREQ(e.what(), "bad state");
  }
  auto items = events_.Take();
  ASSERT_EQ(items.size(), 3u);
  // Recorded with level 5, the value of `kFatalLevel`, though the written line says PANIC. Unlike
  // an ordinary line, the record and the flush come before the write.
  EXPECT_EQ(items[0], "record 5 bad state");
  EXPECT_EQ(items[1], "flush");
  EXPECT_THAT(items[2], HasSubstr("\tPANIC\tlog/log_test.cpp:"));

  // At level fatal nothing is written, but the code after the call still does not run.
  SetLevelWithName("fatal");
  bool went_on = false;
  try {
    Panic("quiet %d", 1);
    went_on = true;
  } catch (const PanicError& e) {
    EXPECT_STREQ(e.what(), "quiet 1");
  }
  EXPECT_FALSE(went_on);
  EXPECT_TRUE(events_.Take().empty());
}

// In the child of a death test: lines and hook calls go to the standard error stream, where
// the test can see them.
class StderrWriter : public Writer {
 public:
  void Write(std::string_view line) override {
    // Goes straight to the descriptor without buffering, so the output keeps its order and nothing
    // is lost when the process ends.
    ssize_t n = ::write(2, line.data(), line.size());
    (void)n;
  }
};

// Meant for a death-test child. The writer and hooks it installs exist in that process alone, so
// the parent's logger state stays as SetUp left it.
void FatalInChild(std::string_view level) {
  SetWriterForTest(std::make_shared<StderrWriter>());
  SetLevelWithName(level);
  SetRecordSelfLog([](const std::string& text, Level lvl) {
    std::string s = "record " + std::to_string(lvl) + " " + text + "\n";
    ssize_t n = ::write(2, s.data(), s.size());
    (void)n;
  });
  SetFlushSelfLogs([] {
    ssize_t n = ::write(2, "flush\n", 6);
    (void)n;
  });
  Fatal("cannot go on: %d", 7);
}

TEST_F(LogTest, FatalRecordsFlushesWritesWithStackAndExits) {
  // The pattern fixes the whole order: the thread listing and its record at level 1, the record of
  // the message at level 5, the flush, and last the FATAL line with the stack starting on a tabbed
  // line below it.
  EXPECT_EXIT(FatalInChild("info"), ::testing::ExitedWithCode(1),
              "INFO\tlog/log_test.cpp:[0-9]+\trunning goroutines: [0-9]+ threads:.*"
              "record 1 running goroutines: .*"
              "record 5 cannot go on: 7\nflush\n"
              "[^\n]*\tFATAL\tlog/log_test.cpp:[0-9]+\tcannot go on: 7\n\t.*");
}

TEST_F(LogTest, FatalAtLevelFatalSkipsTheInfoLineButNotItsHook) {
  // The leading "^" proves that no INFO line came first: at level fatal the listing is not
  // written, yet its hook still runs.
  EXPECT_EXIT(FatalInChild("fatal"), ::testing::ExitedWithCode(1),
              "^record 1 running goroutines: [^\n]*\n"
              "record 5 cannot go on: 7\nflush\n[^\n]*\tFATAL\t");
}

// With the lines in a file, the one who started the process still learns why it ended: the first
// line of the message goes to the standard error too, and the file keeps the whole entry.
TEST_F(LogTest, FatalWithTheLogInAFileAlsoWritesTheReasonToStandardError) {
  auto dir = std::filesystem::path(::testing::TempDir()) / "log_fatal_reason_test";
  // Clears what an interrupted earlier run may have left, so the file read below comes from this
  // run.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto path = dir / "agent.log";
  // The block runs in the child, so only the child switches to the file; the parent reads it
  // afterwards. The "$" right after "line one\n" shows that the second line of the message stays
  // off the standard error.
  EXPECT_EXIT(
      {
        SetLogFilePath(path.string());
        Fatal("cannot start: %s", "line one\nline two");
      },
      ::testing::ExitedWithCode(1), "cannot start: line one\n$");
  std::ifstream in(path);
  std::stringstream file;
  file << in.rdbuf();
  EXPECT_THAT(file.str(), ::testing::HasSubstr("\tFATAL\t"));
  EXPECT_THAT(file.str(), ::testing::HasSubstr("cannot start: line one\nline two"));
  std::filesystem::remove_all(dir);
}

TEST_F(LogTest, ConcurrentCallersWriteWholeLines) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; i++) Info("thread %d line %d", t, i);
    });
  }
  // All threads must be done before the events are taken, or the count would fall short of 4 * 200
  // = 800.
  for (auto& th : threads) th.join();
  auto lines = events_.Take();
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& l : lines) {
    // One newline for each captured item shows that a line arrives in a single Write call, neither
    // split nor merged with another thread's.
    EXPECT_EQ(std::count(l.begin(), l.end(), '\n'), 1) << l;
    EXPECT_THAT(l, ::testing::MatchesRegex(".*\tINFO\t.*\tthread [0-3] line [0-9]+\n"));
  }
}

// Counts whole lines; each instance stands for one output the logger may switch to.
class CountingWriter : public Writer {
 public:
  void Write(std::string_view line) override {
    // Counts a piece that has no final newline or lacks the message start. The test reads the
    // counter after joining the threads.
    if (line.empty() || line.back() != '\n' || line.find("\tswap ") == std::string_view::npos) {
      broken.fetch_add(1);
    }
    lines.fetch_add(1);
  }
  std::atomic<int> lines{0};
  std::atomic<int> broken{0};
};

TEST_F(LogTest, SwappingOutputsAndHooksWhileOthersLog) {
  std::vector<std::shared_ptr<CountingWriter>> writers;
  for (int i = 0; i < 8; i++) writers.push_back(std::make_shared<CountingWriter>());
  SetWriterForTest(writers[0]);
  // Static so that the hook lambda can use it without a capture; it is reset below because it
  // outlives a single run of the test.
  static std::atomic<int> recorded{0};
  recorded = 0;
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 3; t++) {
    loggers.emplace_back([&stop, t] {
      for (int i = 0; i < 300; i++) Info("swap %d %d", t, i);
      (void)stop;
    });
  }
  for (int round = 1; round < 40; round++) {
    // Walks through the eight writers in a circle: round 7 picks writer 7 and round 8 picks writer
    // 0 again, all while three threads are logging.
    SetWriterForTest(writers[static_cast<size_t>(round) % writers.size()]);
    if (round % 2 == 0) {
      SetRecordSelfLog([](const std::string&, Level) { recorded.fetch_add(1); });
    } else {
      // Round 39, the last one, is odd, so the loop ends with the counting hook removed.
      SetRecordSelfLog(NoOpRecordSelfLog);
    }
  }
  for (auto& th : loggers) th.join();
  SetWriterForTest(std::make_shared<CaptureWriter>());
  int total = 0;
  for (const auto& w : writers) {
    total += w->lines.load();
    EXPECT_EQ(w->broken.load(), 0);
  }
  // Three threads with 300 lines each.
  EXPECT_EQ(total, 900);  // every line reached exactly one output
  // Only an upper bound, because timing decides how many lines meet the counting hook.
  EXPECT_LE(recorded.load(), 900);
}

// A file that is missing or cannot be opened reads as an empty string.
std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(LogTest, LogFileRollsOverAnExistingFileWhenNamed) {
  auto dir = std::filesystem::path(::testing::TempDir()) / "log_file_path_test";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto path = dir / "agent.log";
  // The temporary stream closes at the end of this statement, so the old content is on file before
  // the logger looks at it.
  std::ofstream(path) << "from last run\n";

  SetLogFilePath(path.string());
  Info("first of this run");
  SetWriterForTest(std::make_shared<CaptureWriter>());  // closes the file writer

  std::string current = ReadAll(path);
  EXPECT_THAT(current, ::testing::EndsWith("\tfirst of this run\n"));
  EXPECT_EQ(std::count(current.begin(), current.end(), '\n'), 1);
  std::vector<std::filesystem::path> rolled;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    // Whatever else lies in the directory must be the rolled file, since the directory was created
    // empty.
    if (e.path() != path) rolled.push_back(e.path());
  }
  ASSERT_EQ(rolled.size(), 1u);
  EXPECT_EQ(ReadAll(rolled[0]), "from last run\n");
  EXPECT_THAT(rolled[0].filename().string(),
              ::testing::MatchesRegex("agent-[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}-[0-9]{2}-[0-9]{2}"
                                      "\\.[0-9]{3}\\.log"));
  EXPECT_TRUE(events_.Take().empty());  // nothing reached the earlier writer
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace mv::log
