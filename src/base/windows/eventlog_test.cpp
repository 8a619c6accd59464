/*
 * Drives recorded channels through a fake clock, so that record ages are exact and no test has to
 * sleep. Covered are batching, the age rule, both end-of-channel modes, resuming from a record
 * number, and which errors come from New and which from Open.
 */
#include "base/windows/eventlog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace mv::base {
namespace {

using namespace std::chrono_literals;

// Leaves the channel name and record number unset, because Append fills them in.
EventRecord At(SysTime t, std::string message) {
  EventRecord r;
  r.time = t;
  r.message = std::move(message);
  r.event_id = 1;
  return r;
}

std::vector<std::string> Messages(const std::vector<EventRecord>& recs) {
  std::vector<std::string> out;
  for (const auto& r : recs) out.push_back(r.message);
  return out;
}

TEST(RecordedEventLogsTest, ReadsInBatchesSkipsOldRecordsAndNeverBlocks) {
  FakeClock clock;
  RecordedEventLogs logs(clock);
  const SysTime now = clock.Now();
  logs.Append("System", At(now - 10s, "old"));
  logs.Append("System", At(now - 4s, "edge"));
  // System now holds seven records: "old", "edge" and m0 to m4.
  for (int i = 0; i < 5; ++i) logs.Append("System", At(now, "m" + std::to_string(i)));
  // Must neither show up in the System reads nor use up one of that channel's record numbers.
  logs.Append("Application", At(now, "other channel"));

  EventLogConfig cfg;
  cfg.name = "System";
  cfg.batch_read_size = 3;
  cfg.ignore_older = 4s;
  auto log = logs.New(cfg);
  ASSERT_TRUE(log) << log.error().message();
  ASSERT_TRUE((*log)->Open(EventLogState{}));

  // At most three a read; exactly 4 s old is still kept, older is skipped and not counted; at
  // the end of the channel with "wait": nothing, no error, at once.
  const std::vector<std::vector<std::string>> reads = {
      {"edge", "m0", "m1"}, {"m2", "m3", "m4"}, {}, {}};
  for (const auto& want : reads) {
    auto got = (*log)->Read();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(Messages(*got), want);
  }
  // Appended later and read after it has aged past the limit: skipped.
  logs.Append("System", At(clock.Now(), "late"));
  // Stamped 2 s ahead, so after the 5 s advance it is 3 s old and within the 4 s limit, while
  // "late" is 5 s old and dropped.
  logs.Append("System", At(clock.Now() + 2s, "fresh"));
  clock.Advance(5s);
  auto got = (*log)->Read();
  ASSERT_TRUE(got);
  EXPECT_EQ(Messages(*got), std::vector<std::string>{"fresh"});
  EXPECT_EQ(got->front().channel, "System");
  // Seven earlier records, then "late" as 8 and "fresh" as 9: a skipped record still keeps its
  // number.
  EXPECT_EQ(got->front().record_number, 9u);
  EXPECT_TRUE((*log)->Close());
  EXPECT_TRUE((*log)->Close());
  // Closing let go of the channel, so reading fails as it does on a reader that was not opened.
  EXPECT_FALSE((*log)->Read());
}

TEST(RecordedEventLogsTest, OpenResumesAfterARecordNumberAndStopModeEnds) {
  FakeClock clock;
  RecordedEventLogs logs(clock);
  for (int i = 1; i <= 3; ++i) logs.Append("Setup", At(clock.Now(), "r" + std::to_string(i)));
  EventLogConfig cfg;
  cfg.name = "Setup";
  cfg.no_more_events = "stop";
  auto log = logs.New(cfg);
  ASSERT_TRUE(log);
  EventLogState state;
  // Records 1 and 2 count as already read, which leaves r3.
  state.record_number = 2;
  ASSERT_TRUE((*log)->Open(state));
  auto got = (*log)->Read();
  ASSERT_TRUE(got);
  EXPECT_EQ(Messages(*got), std::vector<std::string>{"r3"});
  // The read before returned the last record without an error; this one finds nothing left and
  // reports the end.
  auto end = (*log)->Read();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), kNoMoreEvents);
}

TEST(RecordedEventLogsTest, RejectsUnknownChannelsAndBadSettings) {
  RecordedEventLogs logs;
  logs.AddChannel("Security");
  EventLogConfig cfg;
  cfg.name = "Nope";
  // Making a reader for an unknown channel succeeds, since the settings themselves are valid; the
  // failure comes at Open.
  auto log = logs.New(cfg);
  ASSERT_TRUE(log);
  auto st = (*log)->Open(EventLogState{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "The specified channel could not be found.");
  cfg.name = "Security";
  auto known = logs.New(cfg);
  ASSERT_TRUE(known);
  // The channel exists but is empty, which is enough for Open.
  EXPECT_TRUE((*known)->Open(EventLogState{}));

  // Each case breaks one setting and keeps the others valid, so a rejection can be traced to that
  // setting. No System channel is needed, as New does not look for it.
  struct Case {
    const char* what;
    EventLogConfig cfg;
  } bad[] = {
      {"no name", {"", "wait", 1024, 4s}},
      {"unknown end mode", {"System", "block", 1024, 4s}},
      {"zero batch", {"System", "wait", 0, 4s}},
      {"negative age", {"System", "wait", 1024, -1s}},
  };
  for (const auto& c : bad) EXPECT_FALSE(logs.New(c.cfg)) << c.what;
}

}  // namespace
}  // namespace mv::base
