/*
 * Tests the text form of a record and the life of a tailer, from start through polling to stop.
 * The text cases each change one base record and compare the whole line and the traced output. The
 * tailer tests run the real threads against a fake clock and recorded event logs, and a recording
 * ingester collects the messages. Time moves just when a test advances the clock, so a test first
 * waits for the poller's timer, then advances, then waits on the tailer's counters before it looks
 * at the messages.
 */
#include "internal/input/winevent/tailer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "base/eventually.h"
#include "base/task/clock.h"
#include "pkg/log/capture.h"
#include "pkg/log/log.h"

namespace mv::input::winevent {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// The fraction of 123456700 ns is written with seven digits, .1234567, as its two trailing zeros
// are dropped.
base::SysTime Example() {
  using namespace std::chrono;
  return sys_days(2021y / January / 4) + 20h + 15min + 9s + 123456700ns;
}

// The base record of the cases: file is left empty, and has_winlog keeps its default, which must
// be true for the event id 7036 to show in the text.
base::EventRecord Service() {
  base::EventRecord r;
  r.time = Example();
  r.channel = "System";
  r.level = "Information";
  r.computer = "HOST1";
  r.message = "The service entered the running state.";
  r.event_id = 7036;
  return r;
}

TEST(RecordToStringTest, WritesTheFieldsView) {
  const std::string stamp = "2021-01-04 20:15:09.1234567 +0000 UTC";
  // One change to the base record with the line it must give. An empty traced means that nothing
  // at all may be logged; otherwise traced must occur in the log output.
  struct Case {
    const char* what;
    std::function<void(base::EventRecord&)> change;
    std::string want;
    std::string traced = "";
  } cases[] = {
      {"the service example", [](base::EventRecord&) {},
       stamp + " map[level:information] {\"channel\":\"System\"} {\"eventId\":7036} "
               "map[name:HOST1] The service entered the running state.\n"},
      {"empty message", [](base::EventRecord& r) { r.message.clear(); },
       stamp + " map[level:information] {\"channel\":\"System\"} {\"eventId\":7036} "
               "map[name:HOST1] %!s(<nil>)\n"},
      {"several lines", [](base::EventRecord& r) { r.message = "first\r\nsecond\nthird\r\n\r\n"; },
       stamp + " map[level:information] {\"channel\":\"System\"} {\"eventId\":7036} "
               "map[name:HOST1] first\nsecond\nthird\n"},
      {"no computer name", [](base::EventRecord& r) { r.computer.clear(); },
       stamp + " map[level:information] {\"channel\":\"System\"} {\"eventId\":7036} "
               "%!s(<nil>) The service entered the running state.\n"},
      {"no event id", [](base::EventRecord& r) { r.event_id.reset(); },
       stamp + " map[level:information] {\"channel\":\"System\"} {\"eventId\":-1} "
               "map[name:HOST1] The service entered the running state.\n",
       "Error casting winlog eventID"},
      {"no windows fields", [](base::EventRecord& r) { r.has_winlog = false; },
       stamp + " map[level:information] {\"channel\":\"System\"} {\"eventId\":-1} "
               "map[name:HOST1] The service entered the running state.\n",
       "Error casting winlog\n"},
      {"file and no level, zero fraction, unescaped channel",
       [](base::EventRecord& r) {
         r.level.clear();
         r.file = "C:\\logs\\app.evtx";
         // The quote inside the channel name shows that the text is not escaped.
         r.channel = "A\"B";
         // Takes the whole fraction off, leaving exactly 20:15:09, so the expected stamp has no
         // decimal point.
         r.time = Example() - 123456700ns;
       },
       "2021-01-04 20:15:09 +0000 UTC map[file:map[path:C:\\logs\\app.evtx]] "
       "{\"channel\":\"A\"B\"} {\"eventId\":7036} map[name:HOST1] The service entered the "
       "running state.\n"},
      {"file and level", [](base::EventRecord& r) { r.file = "f.evtx"; },
       stamp + " map[file:map[path:f.evtx] level:information] {\"channel\":\"System\"} "
               "{\"eventId\":7036} map[name:HOST1] The service entered the running state.\n"},
      {"no level, no file", [](base::EventRecord& r) { r.level.clear(); },
       stamp + " %!s(<nil>) {\"channel\":\"System\"} {\"eventId\":7036} map[name:HOST1] The "
               "service entered the running state.\n"},
  };
  // Tracing is switched on for the cases, as the missing-id messages are trace lines; both
  // settings are process-wide and are set again after the loop for the tests that follow.
  log::SetLevelWithName("debug");
  log::SetTraceFilesForTest("*");
  for (const auto& c : cases) {
    auto lines = std::make_shared<log::CapturedLines>();
    auto previous = log::SetWriterForTest(lines);
    base::EventRecord r = Service();
    c.change(r);
    EXPECT_EQ(recordToString(r), c.want) << c.what;
    log::SetWriterForTest(previous);
    if (c.traced.empty()) {
      EXPECT_EQ(lines->Text(), "") << c.what;
    } else {
      // The newline in "Error casting winlog\n" matters: without it the text would also match the
      // longer "Error casting winlog eventID" line.
      EXPECT_THAT(lines->Text(), ::testing::HasSubstr(c.traced)) << c.what;
    }
  }
  log::SetTraceFilesForTest("");
  log::SetLevelWithName("info");
}

using testwait::Eventually;

// Counts Stop calls; everything ingested goes to a channel.
class RecordingIngester : public types::Ingester {
 public:
  void Ingest(ilog::Message msg) override { (void)got.Send(std::move(msg)); }
  std::string Name() const override { return "recording"; }
  base::Status Stop() override {
    stops.fetch_add(1);
    return base::Ok();
  }
  base::Chan<ilog::Message> got{100};
  std::atomic<int> stops{0};
};

// Holds the fake clock, the event logs and the ingester that a tailer is wired to. Each test keeps
// its tailer in a local variable, so the tailer is destroyed, and thereby stopped, before the
// clock and logs it refers to.
class WinEventTailerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Tailer> Make(const std::string& channel) {
    records::SourceDef def;
    def.Tag = "t";
    def.Host = "h";
    def.Type = "WinEvent";
    def.Path = channel;
    TailerOptions opts;
    opts.clock = &clock_;
    opts.logs = &logs_;
    auto t = NewTailer(def, ing_, opts);
    EXPECT_TRUE(t.has_value());
    return std::move(*t);
  }
  // One poll, and everything it read forwarded.
  void Poll(Tailer& t, uint64_t forwarded, std::chrono::nanoseconds advance = kPollInterval) {
    // Taken before the clock moves, so that the wait below sees a read caused by this advance and
    // not an earlier one.
    const uint64_t reads = t.readsDone();
    clock_.Advance(advance);
    // Both counters are needed, because a read is counted once its records are queued, which may
    // be before they are forwarded. The forwarded argument is the total since the start, not the
    // number for this poll.
    ASSERT_TRUE(
        Eventually([&] { return t.readsDone() > reads && t.recordsForwarded() >= forwarded; }));
  }
  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    while (auto m = ing_->got.TryRecv()) {
      // The id is built from the tag, host, type and path set in Make, so Drain fits tailers of
      // the "System" channel.
      EXPECT_EQ(m->ID, "t|stat|h|WinEvent|System");
      out.emplace_back(m->DataView());
    }
    return out;
  }
  // Stamped with the fake clock, so a record's age at a read is just the time the test has
  // advanced since.
  base::EventRecord Fresh(std::string message) {
    base::EventRecord r = Service();
    r.time = clock_.Now();
    r.message = std::move(message);
    return r;
  }

  base::FakeClock clock_;
  // Declared after clock_, because it is built from it and members are initialised in order of
  // declaration.
  base::RecordedEventLogs logs_{clock_};
  std::shared_ptr<RecordingIngester> ing_ = std::make_shared<RecordingIngester>();
};

TEST_F(WinEventTailerTest, HandsOnRecentEventsOnePerMessage) {
  base::EventRecord before = Fresh("logged before the start");
  before.time = clock_.Now() - 10s;
  logs_.Append("System", before);
  auto t = Make("System");
  EXPECT_EQ(t->readsDone(), 0u);  // the constructor reads nothing
  ASSERT_TRUE(t->Start());
  ASSERT_TRUE(t->Start());  // a second start does nothing
  // The poller sets its timer on its own thread. Advancing before that timer exists would make the
  // first read come later than the test expects.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  // Appended right after the start and read 1 s later: kept. One more than 4 s old at the first
  // read is skipped, as is the one logged before the start.
  logs_.Append("System", Fresh("a\r\nb\r\n"));
  base::EventRecord old = Fresh("too old");
  // Now 3.001 s old and 4.001 s old at the first read one second later, just past the limit of 4
  // s. The fresh record is 1 s old by then.
  old.time = clock_.Now() - 3s - 1ms;
  logs_.Append("System", old);
  clock_.Advance(kPollInterval - 1ms);
  EXPECT_EQ(t->readsDone(), 0u);  // the first read comes one period after the start
  Poll(*t, 1, 1ms);
  auto got = Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0], ::testing::EndsWith(" map[name:HOST1] a\nb\n"));
  logs_.Append("System", Fresh("next"));
  // The total is 2: one record from the first poll and this one. The single match below also shows
  // that the first record is not read again.
  Poll(*t, 2);
  EXPECT_THAT(Drain(), ElementsAre(::testing::EndsWith(" next\n")));
  (void)t->Stop();
  EXPECT_EQ(ing_->stops.load(), 1);
  // After the stop nothing reads the channel.
  logs_.Append("System", Fresh("after stop"));
  clock_.Advance(2s);
  EXPECT_TRUE(Drain().empty());
  (void)t->Stop();
  EXPECT_EQ(ing_->stops.load(), 1);
}

// StartTasks returns the error before it makes a thread, which is why no timer is pending. The
// ingester is not stopped either, since the start never succeeded.
TEST_F(WinEventTailerTest, UnknownChannelFailsStartAndLeavesNothingToStop) {
  auto t = Make("NoSuchChannel");
  auto st = t->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "The specified channel could not be found.");
  (void)t->Stop();
  EXPECT_EQ(ing_->stops.load(), 0);
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(WinEventTailerTest, StopBeforeStartDoesNothing) {
  // The channel exists, so the idle Stop below comes from the missing start and not from an
  // unknown channel.
  logs_.AddChannel("System");
  auto t = Make("System");
  (void)t->Stop();
  EXPECT_EQ(ing_->stops.load(), 0);
}

}  // namespace
}  // namespace mv::input::winevent
