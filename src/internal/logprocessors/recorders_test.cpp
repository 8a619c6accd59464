// Tests of the source-level recorders: the context ring, the incoming-line tracker and the
// archive recorder.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "base/task/clock.h"
#include "base/task/timer_service.h"
#include "internal/logprocessors/archive_recorder.h"
#include "internal/logprocessors/context_ring.h"
#include "internal/logprocessors/last_interval.h"
#include "internal/logprocessors/line_tracker.h"
#include "internal/logprocessors/logprocessors_testing.h"
#include "pkg/health/health.h"
#include "pkg/log/capture.h"
#include "pkg/metrics/metrics_testing.h"

namespace mv::logprocessors {
namespace {

using namespace std::chrono_literals;
using testing::FakeHead;
using testing::MakeLog;

// What a ring gives back, one text per record: its bytes, group, time, size, fields and metadata.
std::vector<std::string> Records(const std::vector<ilog::ConstLogPtr>& logs) {
  std::vector<std::string> out;
  for (const auto& log : logs) {
    out.push_back(log == nullptr ? "null"
                                 : log->String() + " ts=" + std::to_string(log->Timestamp) +
                                       " size=" + std::to_string(log->OriginalByteSize));
  }
  return out;
}

TEST(AnomalyContextRecorderTest, KeepsTheLastNInOrder) {
  auto rec = NewAnomalyContextRecorder("g", 100);
  EXPECT_EQ(rec->Name(), "g-anomaly-context-recorder");
  std::vector<ilog::LogPtr> sent;
  auto send = [&](int n) {
    for (int i = 0; i < n; ++i) {
      sent.push_back(MakeLog(std::to_string(sent.size())));
      EXPECT_FALSE(rec->Process(sent.back()).StopProcessing);
    }
  };
  send(50);
  auto early = rec->Read();
  send(100);
  // A list handed out earlier does not change with later writes.
  ASSERT_EQ(early.size(), 50u);
  EXPECT_EQ(early.back()->Raw(), "49");
  // The ring keeps copies of the bytes: they read back the same once the logs are gone.
  std::vector<std::string> texts;
  for (const auto& log : sent) texts.emplace_back(log->Raw());
  sent.clear();
  auto got = rec->Read();
  ASSERT_EQ(got.size(), 100u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i]->Raw(), texts[50 + i]) << "oldest first";
    EXPECT_EQ(got[i]->OriginalByteSize, static_cast<double>(texts[50 + i].size()));
  }
}

// A kept record reads back as it was written, whether the ring copied it (its pipe passes the
// logs on, or it was written outside a batch) or took it out of the batch: plain lines, and lines
// with fields, metadata, a size of their own or no bytes at all. A record that another holder
// still has is copied, never taken apart.
class HeadThatPasses : public FakeHead {
 public:
  explicit HeadThatPasses(bool passes) : passes_(passes) {}
  bool PassesOn() const override { return passes_; }

 private:
  bool passes_;
};

TEST(AnomalyContextRecorderTest, KeptRecordsReadBackWhole) {
  auto make = [](int kind) {
    auto log = MakeLog("line " + std::to_string(kind));
    log->Timestamp = 1000 + kind;
    if (kind == 1) log->Fields = {{"a", "1"}, {"b", "2"}};
    if (kind == 2) log->Metadata = {{"m", "x"}};
    if (kind == 3) log->OriginalByteSize = 99;
    if (kind == 4) {
      log->RawData.reset();
      log->OriginalByteSize = 7;
    }
    return log;
  };
  for (bool passes_on : {false, true}) {
    SCOPED_TRACE(passes_on);
    std::vector<ilog::ConstLogPtr> want;
    std::vector<ilog::LogPtr> batch;
    for (int kind = 0; kind < 5; ++kind) {
      batch.push_back(make(kind));
      want.push_back(make(kind));
    }
    // The last one is held elsewhere as well: it must stay whole for its other holder.
    const ilog::LogPtr shared = batch.back();
    auto rec = NewAnomalyContextRecorder("g", 10);
    HeadThatPasses head(passes_on);
    ASSERT_TRUE(rec->Start(head));
    rec->BeginBatch();
    std::vector<const ilog::LogPtr*> logs;
    for (const ilog::LogPtr& log : batch) logs.push_back(&log);
    rec->ObserveBatch(logs);
    rec->EndBatch();
    rec->Keep(batch);
    EXPECT_EQ(Records(rec->Read()), Records(want));
    EXPECT_EQ(Records({shared}), Records({want.back()}));
    // Outside a batch a log is copied at once.
    auto single = make(1);
    rec->Process(single);
    want.push_back(make(1));
    EXPECT_EQ(Records(rec->Read()), Records(want));
    EXPECT_EQ(Records({single}), Records({want.back()}));
    (void)rec->Stop();
  }
}

TEST(AnomalyContextRecorderTest, SizeZeroKeepsNothing) {
  auto lines = std::make_shared<log::CapturedLines>();
  auto old = log::SetWriterForTest(lines);
  auto rec = NewAnomalyContextRecorder("g", 0);
  log::SetWriterForTest(old);
  // No context wanted is no error.
  EXPECT_EQ(lines->Text().find("Error while buffer creation"), std::string::npos) << lines->Text();
  rec->Process(MakeLog("x"));
  EXPECT_TRUE(rec->Read().empty());
}

// A ring that nothing can read keeps no line, whichever way its logs come (one by one, a batch
// copied when it ends, a batch taken apart after it ended) and leaves the batch's logs whole; once
// something can read it, it keeps the lines from then on as a ring read from the start does.
TEST(AnomalyContextRecorderTest, KeepsLinesOnlyOnceSomethingCanReadIt) {
  for (bool passes_on : {false, true}) {
    SCOPED_TRACE(passes_on);
    auto unread = NewAnomalyContextRecorder("unread", 4, /*read=*/false);
    auto read = NewAnomalyContextRecorder("read", 4);
    EXPECT_FALSE(unread->KeepsLines());
    EXPECT_TRUE(read->KeepsLines());
    HeadThatPasses head(passes_on);
    ASSERT_TRUE(unread->Start(head));
    ASSERT_TRUE(read->Start(head));
    int n = 0;
    // One batch of `size` lines into both rings, then one line outside a batch.
    auto feed = [&](int size) {
      std::vector<ilog::LogPtr> batch;
      for (int i = 0; i < size; ++i) batch.push_back(MakeLog(std::to_string(n++)));
      for (auto* rec : {unread.get(), read.get()}) {
        std::vector<ilog::LogPtr> mine = batch;
        std::vector<const ilog::LogPtr*> logs;
        for (const ilog::LogPtr& log : mine) logs.push_back(&log);
        rec->BeginBatch();
        rec->ObserveBatch(logs);
        rec->EndBatch();
        rec->Keep(mine);
      }
      // The unread ring left the logs as they were.
      for (size_t i = 0; i < batch.size(); ++i) {
        ASSERT_NE(batch[i], nullptr);
        EXPECT_EQ(batch[i]->Raw(), std::to_string(n - size + static_cast<int>(i)));
      }
      auto single = MakeLog("single " + std::to_string(n));
      unread->Process(single);
      read->Process(single);
    };
    feed(6);
    feed(2);
    EXPECT_TRUE(unread->Read().empty());
    EXPECT_EQ(read->Read().size(), 4u);
    unread->KeepLines();
    unread->KeepLines();  // a second reader changes nothing
    EXPECT_TRUE(unread->KeepsLines());
    feed(1);
    // From the line after the call on, as a ring read from the start.
    EXPECT_EQ(Records(unread->Read()), Records({MakeLog("8"), MakeLog("single 9")}));
    feed(3);
    EXPECT_EQ(Records(unread->Read()), Records(read->Read()));
    (void)unread->Stop();
    (void)read->Stop();
  }
  // A ring of no room keeps nothing even when read.
  auto none = NewAnomalyContextRecorder("none", 0, /*read=*/false);
  none->KeepLines();
  EXPECT_FALSE(none->KeepsLines());
}

// Logs written a batch at a time leave the ring as logs written one by one: batches shorter and
// longer than the ring, an empty batch, and single logs between batches; a batch is given log by
// log or in one call (as a pipe hands it to an observer), holes included.
TEST(AnomalyContextRecorderTest, BatchesLeaveTheRingAsSingleLogs) {
  auto each = NewAnomalyContextRecorder("each", 10);
  auto batched = NewAnomalyContextRecorder("batched", 10);
  EXPECT_TRUE(batched->Observes());
  int n = 0;
  int round = 0;
  for (int size : {3, 0, 25, 1, 9, 10, 11, 3, 0, 25, 1, 9, 10, 11, -12, -4}) {
    SCOPED_TRACE(size);
    const bool in_one_call = round++ >= 7;
    const bool hole = size < 0;  // a batch with an empty log in its middle
    if (hole) size = -size;
    // As in a pipe, the batch's logs stay where they are until the batch ends.
    std::vector<ilog::LogPtr> batch;
    for (int i = 0; i < size; ++i) {
      batch.push_back(hole && i == size / 2 ? nullptr : MakeLog(std::to_string(n++)));
    }
    batched->BeginBatch();
    for (const ilog::LogPtr& log : batch) each->Process(log);
    if (in_one_call) {
      std::vector<const ilog::LogPtr*> logs;
      for (const ilog::LogPtr& log : batch) logs.push_back(&log);
      batched->ObserveBatch(logs);
    } else {
      for (const ilog::LogPtr& log : batch) EXPECT_FALSE(batched->Process(log).StopProcessing);
    }
    if (size > 0) {
      EXPECT_NE(Records(batched->Read()), Records(each->Read())) << "written when the batch ends";
    }
    batched->EndBatch();
    EXPECT_EQ(Records(batched->Read()), Records(each->Read()));
    // Outside a batch a log is written at once.
    auto single = MakeLog("single " + std::to_string(n));
    each->Process(single);
    batched->Process(single);
    EXPECT_EQ(Records(batched->Read()), Records(each->Read()));
  }
}

// A reader on another task sees the ring change once per batch: every list it reads ends with the
// last log of a batch and holds consecutive logs, and it sees the last batch once that ended.
TEST(AnomalyContextRecorderTest, ReaderOnAnotherTaskSeesWholeBatches) {
  constexpr int kBatches = 60, kBatchSize = 37, kRing = 50;
  auto rec = NewAnomalyContextRecorder("g", kRing);
  std::vector<ilog::LogPtr> logs;
  for (int i = 0; i < kBatches * kBatchSize; ++i) logs.push_back(MakeLog(std::to_string(i)));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int b = 0; b < kBatches; ++b) {
      rec->BeginBatch();
      for (int i = 0; i < kBatchSize; ++i) rec->Process(logs[b * kBatchSize + i]);
      rec->EndBatch();
    }
    done = true;
  });
  int reads = 0;
  std::string bad;
  while (!done.load() && bad.empty()) {
    const auto got = rec->Read();
    ++reads;
    if (got.empty()) continue;
    const int last = std::stoi(std::string(got.back()->Raw()));
    if ((last + 1) % kBatchSize != 0) bad = "ends within a batch at " + std::to_string(last);
    for (size_t i = 0; i < got.size(); ++i) {
      if (got[i]->Raw() != logs[last + 1 - got.size() + i]->Raw()) bad = "not consecutive";
    }
  }
  writer.join();
  EXPECT_EQ(bad, "") << "after " << reads << " reads";
  ASSERT_TRUE(testwait::Eventually([&] {
    const auto got = rec->Read();
    return got.size() == static_cast<size_t>(kRing) && got.back()->Raw() == logs.back()->Raw();
  }));
}

// The ring holds the lines' bytes in one buffer used round: whatever the mix of lengths (empty
// lines, runs of long lines that make it grow and of short ones after which it shrinks, lines
// that no longer fit at its end and go on from its start), of group ids and of records that are
// not plain, it reads back exactly the last lines written, as a list of the last n would.
TEST(AnomalyContextRecorderTest, ReadsBackTheLastLinesWhateverTheirLengths) {
  struct Case {
    const char* name;
    int ring;
    std::vector<size_t> lengths;  // repeated in turn
    int lines;
  };
  const Case cases[] = {
      {"equal lengths", 5, {10}, 40},
      {"varying lengths", 7, {1, 30, 3, 0, 12, 200, 5}, 100},
      {"one long run then short lines", 10, {5000, 5000, 5000, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2}, 90},
      {"a ring of one", 1, {3, 0, 40, 7}, 20},
      {"empty lines only", 4, {0}, 10},
      {"growing lengths", 6, {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048}, 36},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 6; ++round) {
      // 0: plain lines of one group; 1: a second group now and then; 2: some not plain. Batches
      // are copied when they end, or taken apart after.
      const int variant = round % 3;
      auto rec = NewAnomalyContextRecorder("g", c.ring);
      HeadThatPasses head(/*passes=*/round < 3);
      ASSERT_TRUE(rec->Start(head));
      std::vector<ilog::ConstLogPtr> want;
      for (int i = 0; i < c.lines; ++i) {
        const size_t n = c.lengths[static_cast<size_t>(i) % c.lengths.size()];
        std::string text(n, static_cast<char>('a' + i % 26));
        if (n > 0) text.front() = static_cast<char>('0' + i % 10);
        auto log = MakeLog(text);
        log->Timestamp = 1000 + i;
        if (variant == 1 && i % 5 == 2) log->SourceID = "other-" + std::to_string(i);
        if (variant == 2 && i % 4 == 1) log->Fields = {{"i", std::to_string(i)}};
        if (variant == 2 && i % 6 == 3) log->OriginalByteSize = 1;
        want.push_back(log);
        if (want.size() > static_cast<size_t>(c.ring)) want.erase(want.begin());
        if (i % 3 == 0) {
          rec->Process(log);
        } else {
          // In a batch of its own.
          std::vector<ilog::LogPtr> batch{std::make_shared<ilog::Log>(*log)};
          rec->BeginBatch();
          std::vector<const ilog::LogPtr*> logs{&batch[0]};
          rec->ObserveBatch(logs);
          rec->EndBatch();
          rec->Keep(batch);
        }
        ASSERT_EQ(Records(rec->Read()), Records(want))
            << "after line " << i << " (" << round << ")";
      }
      (void)rec->Stop();
    }
  }
}

// Remembers the last value of every stat name it received.
class Collector : public metrics::StatCollector {
 public:
  void EnqueueAll(const metrics::StatValues& stats) override {
    std::lock_guard lock(mu_);
    for (const auto& [k, v] : stats) last_[k] = v;
  }
  metrics::StatValues last() {
    std::lock_guard lock(mu_);
    return last_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    last_.clear();
  }

 private:
  std::mutex mu_;
  metrics::StatValues last_;
};

TEST(IncomingLineTrackerTest, CountsLinesAndBytesPerInterval) {
  for (bool anomalies : {false, true}) {
    SCOPED_TRACE(anomalies);
    base::FakeClock clock;
    base::TimerService timers(clock, 0);
    auto sc = std::make_shared<Collector>();
    FakeHead head;  // before the step, whose health is in its registry
    auto tracker =
        NewIncomingLineTracker("G", 10s, 60s, sc, anomalies, {metrics::WithTimerService(timers)});
    EXPECT_EQ(tracker->Name(), "G-incoming-line-tracker");
    (void)tracker->Start(head);
    nlohmann::json v = head.health().View("G-incoming-line-tracker");
    EXPECT_EQ(v["component"], "incoming_line_tracker");
    EXPECT_EQ(v["calculateAnomalies"], anomalies);
    // An empty line counts as a line of 0 bytes.
    for (const char* raw : {"hello", "", "0123456789"}) tracker->Process(MakeLog(raw));
    clock.Advance(10s);
    metrics::StatValues got = sc->last();
    EXPECT_EQ(got["G|incoming_lines.count"], 3);
    EXPECT_EQ(got["G|incoming_bytes.sum"], 15);
    EXPECT_EQ(got.count("G|incoming_lines.anomaly1"), anomalies ? 1u : 0u);
    EXPECT_EQ(got.count("G|incoming_bytes.anomaly1"), anomalies ? 1u : 0u);
    if (!anomalies) {
      EXPECT_EQ(got.size(), 2u);
    }
    (void)tracker->Stop();
    EXPECT_TRUE(head.health().View("G-incoming-line-tracker").is_null());
  }
}

// The lines and bytes counted since the last interval's report go out when the tracker stops,
// without anomaly scores; a tracker that counted nothing since reports nothing more.
TEST(IncomingLineTrackerTest, StopReportsTheLinesSinceTheLastInterval) {
  struct Case {
    bool anomalies;
    std::vector<std::string> after_tick;
    metrics::StatValues want;
  };
  const Case cases[] = {
      {false, {"ab", "cde"}, {{"G|incoming_lines.count", 2}, {"G|incoming_bytes.sum", 5}}},
      {true, {"ab", "cde"}, {{"G|incoming_lines.count", 2}, {"G|incoming_bytes.sum", 5}}},
      {false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.anomalies);
    base::FakeClock clock;
    base::TimerService timers(clock, 0);
    auto sc = std::make_shared<Collector>();
    FakeHead head;  // before the step, whose health is in its registry
    auto tracker =
        NewIncomingLineTracker("G", 10s, 60s, sc, c.anomalies, {metrics::WithTimerService(timers)});
    (void)tracker->Start(head);
    tracker->Process(MakeLog("reported at the tick"));
    clock.Advance(10s);
    ASSERT_EQ(sc->last()["G|incoming_lines.count"], 1);
    sc->clear();
    for (const auto& raw : c.after_tick) tracker->Process(MakeLog(raw));
    (void)tracker->Stop();
    EXPECT_EQ(sc->last(), c.want);
  }
}

// Lines and bytes recorded a batch at a time, as logs or as the router's messages, report the
// figures of lines recorded one by one, at every interval and at the stop, anomaly scores
// included.
TEST(IncomingLineTrackerTest, BatchesReportAsSingleLines) {
  // Per interval, the batches of line lengths; -1 stands for a single line outside a batch.
  const std::vector<std::vector<std::vector<int>>> intervals = {
      {{5, 0, 12}, {7}}, {{}, {300, 300, 300, 1}, {-1}, {2, 2}}, {}, {{4, 4, 4, 4, 4, 4}},
      {{9}, {1, 1}},  // the stop comes before its interval ends
  };
  for (bool anomalies : {false, true}) {
    SCOPED_TRACE(anomalies);
    base::FakeClock clock;
    base::TimerService timers(clock, 0);
    auto each_sc = std::make_shared<Collector>();
    auto batch_sc = std::make_shared<Collector>();
    metrics::HistogramTable each_table, batch_table;
    FakeHead head;  // before the steps, whose health is in its registry
    auto each = NewIncomingLineTracker(
        "G", 10s, 60s, each_sc, anomalies,
        {metrics::WithTimerService(timers), metrics::WithPublisher(each_table)});
    auto batched = NewIncomingLineTracker(
        "G", 10s, 60s, batch_sc, anomalies,
        {metrics::WithTimerService(timers), metrics::WithPublisher(batch_table)});
    (void)each->Start(head);
    (void)batched->Start(head);
    for (size_t i = 0; i < intervals.size(); ++i) {
      SCOPED_TRACE(i);
      for (const auto& batch : intervals[i]) {
        const bool single = batch.size() == 1 && batch[0] < 0;
        if (!single) batched->BeginBatch();
        // Batches in turn log by log, in one call as a pipe hands a batch to an observer, and as
        // the messages themselves (a single line too, outside a batch).
        enum { kEach, kLogs, kMessages } how = kEach;
        if (single) {
          if (i % 2 == 1) how = kMessages;
        } else {
          how = static_cast<decltype(how)>((i + batch.size()) % 3);
        }
        std::vector<ilog::LogPtr> logs;
        std::vector<ilog::Message> msgs;
        for (int len : batch) {
          const std::string raw(single ? 3 : len, 'x');
          logs.push_back(MakeLog(raw));
          msgs.emplace_back(ilog::SharedText("G"), ilog::MakeBytes(raw));
          each->Process(logs.back());
          if (how == kEach) batched->Process(logs.back());
        }
        if (how == kLogs) {
          std::vector<const ilog::LogPtr*> held;
          for (const ilog::LogPtr& log : logs) held.push_back(&log);
          batched->ObserveBatch(held);
        }
        if (how == kMessages) batched->ObserveMessages(msgs);
        if (!single) batched->EndBatch();
      }
      if (i + 1 == intervals.size()) break;
      clock.Advance(10s);
      EXPECT_EQ(batch_sc->last(), each_sc->last());
    }
    EXPECT_EQ(batch_sc->last()["G|incoming_lines.count"], 6) << "the fourth interval";
    each_sc->clear();
    batch_sc->clear();
    (void)each->Stop();
    (void)batched->Stop();
    EXPECT_EQ(batch_sc->last(), each_sc->last());
    EXPECT_EQ(batch_sc->last()["G|incoming_bytes.sum"], 11);
  }
}

// Batches of trackers open at once on one thread, or begun on one thread and ended on another,
// count their own lines and bytes; trackers of other settings built in between keep their own
// intervals and scores.
TEST(IncomingLineTrackerTest, OpenBatchesAndSettingsStayApart) {
  base::FakeClock clock;
  base::TimerService timers(clock, 0);
  FakeHead head;  // before the steps, whose health is in its registry
  struct Tracked {
    const char* group;
    std::chrono::seconds interval;
    bool anomalies;
    std::shared_ptr<Collector> sc = std::make_shared<Collector>();
    std::shared_ptr<IncomingLineTracker> tracker;
  };
  Tracked ts[] = {{"A", 10s, false}, {"B", 20s, false}, {"C", 10s, true}};
  for (Tracked& t : ts) {
    t.tracker = NewIncomingLineTracker(t.group, t.interval, 60s, t.sc, t.anomalies,
                                       {metrics::WithTimerService(timers)});
    (void)t.tracker->Start(head);
  }
  auto lines = [](IncomingLineTracker& t, std::vector<std::string> raws) {
    for (const auto& raw : raws) t.Process(MakeLog(raw));
  };
  IncomingLineTracker& a = *ts[0].tracker;
  IncomingLineTracker& b = *ts[1].tracker;
  IncomingLineTracker& c = *ts[2].tracker;
  a.BeginBatch();
  lines(a, {"aaaa", "aaaa"});
  b.BeginBatch();  // within A's batch
  lines(b, {"bb", "bb", "bb"});
  lines(a, {"a"});
  b.EndBatch();
  a.EndBatch();
  c.BeginBatch();
  lines(c, {"ccccc"});
  std::thread([&] { c.EndBatch(); }).join();
  for (int i = 0; i < 2; ++i) {
    a.BeginBatch();  // in the room the others gave back
    lines(a, {"x"});
    a.EndBatch();
  }
  clock.Advance(10s);
  EXPECT_EQ(ts[0].sc->last(),
            (metrics::StatValues{{"A|incoming_lines.count", 5}, {"A|incoming_bytes.sum", 11}}));
  EXPECT_TRUE(ts[1].sc->last().empty()) << "B reports every 20 s";
  metrics::StatValues from_c = ts[2].sc->last();
  EXPECT_EQ(from_c["C|incoming_lines.count"], 1);
  EXPECT_EQ(from_c["C|incoming_bytes.sum"], 5);
  EXPECT_EQ(from_c.count("C|incoming_lines.anomaly1"), 1u);
  EXPECT_EQ(ts[0].sc->last().count("A|incoming_lines.anomaly1"), 0u);
  clock.Advance(10s);
  EXPECT_EQ(ts[1].sc->last(),
            (metrics::StatValues{{"B|incoming_lines.count", 3}, {"B|incoming_bytes.sum", 6}}));
  for (Tracked& t : ts) (void)t.tracker->Stop();
}

// Trackers stopped while a gather lives hand their last reports to it; when it ends, each
// collector gets them all in one call, with what each tracker would have reported alone: the one
// its gathering collector names for them, where it names one. Outside a gather, and from another
// thread during one, reports go straight on.
TEST(IncomingLineTrackerTest, LastReportsOfAGatherGoOutTogether) {
  base::FakeClock clock;
  base::TimerService timers(clock, 0);
  auto first = std::make_shared<metrics::testing::RecordingCollector>();
  auto second = std::make_shared<metrics::testing::RecordingCollector>();
  auto via_first = std::make_shared<GatheringCollector>(first);
  auto second_store = std::make_shared<metrics::testing::RecordingCollector>();
  auto via_second = std::make_shared<GatheringCollector>(second, second_store);
  FakeHead head;  // before the steps, whose health is in its registry
  struct Source {
    const char* group;
    std::shared_ptr<metrics::StatCollector> sc;
    std::vector<std::string> lines;
  };
  const Source sources[] = {
      {"A", via_first, {"ab", "cde"}},
      {"B", via_second, {"x"}},
      {"C", via_first, {"1234"}},
      {"D", via_first, {}},  // counted nothing since its last report: reports nothing
  };
  std::vector<std::shared_ptr<IncomingLineTracker>> trackers;
  for (const Source& src : sources) {
    trackers.push_back(NewIncomingLineTracker(src.group, 10s, 60s, src.sc, false,
                                              {metrics::WithTimerService(timers)}));
    (void)trackers.back()->Start(head);
    for (const auto& raw : src.lines) trackers.back()->Process(MakeLog(raw));
  }
  {
    const LastReportGather gather;
    for (size_t i = 0; i < 3; ++i) (void)trackers[i]->Stop();
    // A roll-up on another thread is not the gather's.
    std::thread([&] { via_first->EnqueueAll({{"E|x.count", 1}}); }).join();
    EXPECT_EQ(first->reports(), (std::vector<metrics::StatValues>{{{"E|x.count", 1}}}));
    EXPECT_TRUE(second->reports().empty());
    (void)trackers[3]->Stop();
  }
  EXPECT_EQ(first->reports(), (std::vector<metrics::StatValues>{
                                  {{"E|x.count", 1}},
                                  {{"A|incoming_bytes.sum", 5},
                                   {"A|incoming_lines.count", 2},
                                   {"C|incoming_bytes.sum", 4},
                                   {"C|incoming_lines.count", 1}},
                              }));
  EXPECT_EQ(second_store->reports(),
            (std::vector<metrics::StatValues>{
                {{"B|incoming_bytes.sum", 1}, {"B|incoming_lines.count", 1}}}));
  EXPECT_TRUE(second->reports().empty());
  // No gather: a report per histogram, as it is made.
  auto alone =
      NewIncomingLineTracker("F", 10s, 60s, via_second, false, {metrics::WithTimerService(timers)});
  (void)alone->Start(head);
  alone->Process(MakeLog("xy"));
  (void)alone->Stop();
  EXPECT_EQ(second->reports(), (std::vector<metrics::StatValues>{{{"F|incoming_lines.count", 1}},
                                                                 {{"F|incoming_bytes.sum", 2}}}));
  EXPECT_EQ(second_store->reports().size(), 1u);
}

TEST(IncomingLineTrackerTest, BadIntervalLogsAndWorksOn) {
  auto lines = std::make_shared<log::CapturedLines>();
  auto old = log::SetWriterForTest(lines);
  FakeHead head;  // before the step, whose health is in its registry
  auto tracker = NewIncomingLineTracker("G", 0s, 60s, nullptr, false);
  log::SetWriterForTest(old);
  EXPECT_NE(lines->Text().find("Unable to build histogram for incoming lines of G, err: "),
            std::string::npos);
  EXPECT_NE(lines->Text().find("Unable to build histogram for incoming bytes of G, err: "),
            std::string::npos);
  (void)tracker->Start(head);
  EXPECT_FALSE(tracker->Process(MakeLog("x")).StopProcessing);
  (void)tracker->Stop();
}

class FakeWriter : public types::ObservationsWriter {
 public:
  base::Result<records::Observations> GetDataAsObservationsAndReset() override {
    return records::Observations{};
  }
  size_t Len() const override { return 0; }
  void Reset() override {}
  base::Result<size_t> Write(std::string_view data) override {
    if (fail) return base::Fail("disk full");
    records.emplace_back(data);
    return data.size();
  }
  bool fail = false;
  std::vector<std::string> records;
};

records::SourceDef FileSource(std::string tag) {
  records::SourceDef s;
  s.Tag = std::move(tag);
  s.Host = "h1";
  s.Type = std::string(records::kSourceFile);
  s.Path = "/var/log/app.log";
  return s;
}

TEST(ArchiveRecorderTest, RecordJson) {
  base::FakeClock clock(base::SysTime(std::chrono::milliseconds(1700000000123)));
  base::TimerService timers(clock, 0);
  struct Case {
    std::string tag, raw, want;
  };
  const std::string src =
      "\"host\":\"h1\",\"source_type\":\"File\",\"source_name\":\"/var/log/app.log\"";
  const Case cases[] = {
      {"t", "a\"<b",
       "{\"timestamp\":1700000000123,\"tag\":\"t\"," + src + ",\"raw\":\"a\\\"\\u003cb\"}"},
      {"t", "x\\y>&",
       "{\"timestamp\":1700000000123,\"tag\":\"t\"," + src + ",\"raw\":\"x\\\\y\\u003e\\u0026\"}"},
      // Bytes that are not UTF-8 become U+FFFD; the record stays valid JSON.
      {"t", "a\xff\xfe b\xc3",
       "{\"timestamp\":1700000000123,\"tag\":\"t\"," + src +
           ",\"raw\":\"a\\ufffd\\ufffd b\\ufffd\"}"},
      {"", "line", "{\"timestamp\":1700000000123," + src + ",\"raw\":\"line\"}"},  // no tag
      {"t", "", "{\"timestamp\":1700000000123,\"tag\":\"t\"," + src + "}"},  // empty raw left out
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto wr = std::make_shared<FakeWriter>();
    auto rec = NewArchiveRecorder(FileSource(c.tag), wr, {&clock, &timers});
    EXPECT_FALSE(rec->Process(MakeLog(c.raw)).StopProcessing);
    ASSERT_EQ(wr->records.size(), 1u);
    EXPECT_EQ(wr->records[0], c.want);
    EXPECT_TRUE(nlohmann::json::accept(wr->records[0]));
    // The same text as the shared record type writes.
    records::ArchiveLogPayload p{1700000000123, c.tag, "h1", "File", "/var/log/app.log", c.raw};
    EXPECT_EQ(wr->records[0], records::ToJSON(p));
  }
}

TEST(ArchiveRecorderTest, ErrorShareDecidesHealth) {
  struct Case {
    int failed, written;
    std::string want_status;
  };
  const Case cases[] = {{0, 0, "ok"}, {1, 9, "ok"}, {2, 8, "nok"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failed);
    base::FakeClock clock;
    base::TimerService timers(clock, 0);
    auto wr = std::make_shared<FakeWriter>();
    FakeHead head;  // before the recorder, whose health is in its registry
    auto rec = NewArchiveRecorder(FileSource("t"), wr, {&clock, &timers});
    (void)rec->Start(head);
    std::string name = FileSource("t").Name() + "-archive-recorder";
    EXPECT_EQ(rec->Name(), name);
    EXPECT_EQ(head.health().View(name)["last_error"], "<nil>");
    for (int i = 0; i < c.written; ++i) EXPECT_TRUE(rec->Process(MakeLog("ok")).Error);
    wr->fail = true;
    for (int i = 0; i < c.failed; ++i) {
      ptypes::LogProcessResult r = rec->Process(MakeLog("bad"));
      ASSERT_FALSE(r.Error);
      EXPECT_EQ(r.Error.error().message(), "disk full");
      EXPECT_FALSE(r.StopProcessing);
    }
    nlohmann::json v = head.health().View(name);
    EXPECT_EQ(v["status"], c.want_status);
    EXPECT_EQ(v["component"], "archive_recorder");
    EXPECT_EQ(v["running"], true);
    EXPECT_EQ(v["error.count"], c.failed);
    EXPECT_EQ(v["success.count"], c.written);
    EXPECT_EQ(v["error.count.one_minute"], c.failed);
    EXPECT_EQ(v["success.count.one_minute"], c.written);
    if (c.failed > 0) {
      EXPECT_EQ(v["last_error"], "disk full");
    }
    (void)rec->Stop();
    EXPECT_TRUE(head.health().View(name).is_null());
  }
}

}  // namespace
}  // namespace mv::logprocessors
