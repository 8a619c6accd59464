/*
 * Tests the archive reporter with a recording pusher, a real compressing writer and a fake clock.
 * The settings test only builds reporters and reads the derived values. The others use a fixture
 * with a running reporter, where `NextCheck` advances the clock by one check period and waits
 * until that check is handled, so pushes can be counted after each step without sleeping. They
 * cover the reasons for a flush, the retry of a failed batch, the final flush and the health
 * status.
 */
#include "internal/output/archive_reporter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/task/clock.h"
#include "internal/output/output_testing.h"
#include "internal/output/sync_compress_writer.h"
#include "records/enums.h"

namespace mv::output {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::RecordingPusher;

std::shared_ptr<const records::ArchiveStoreConf> Conf(std::string window, std::string size) {
  auto c = std::make_shared<records::ArchiveStoreConf>();
  c->Window = std::move(window);
  c->SizeByte = std::move(size);
  return c;
}

types::EventData Event(std::string_view type) {
  types::EventData e;
  e.Type = std::string(type);
  return e;
}

TEST(ArchiveReporterTest, SettingsFromTheArchiveStore) {
  struct Case {
    const char* name;
    std::shared_ptr<const records::ArchiveStoreConf> conf;  // null: as the backend pusher gives
    bool from_backend;
    std::chrono::nanoseconds window, check;
    uint64_t limit;
  };
  // The check period is the window divided by 100, so 30 min (1800 s) give 18 s. The default limit
  // is 16 * 1024 * 1024 = 16777216 bytes, whereas a configured "16MB" means 16000000.
  const std::vector<Case> cases = {
      {"no settings from the backend", nullptr, true, 30min, 18s, 16'777'216},
      {"empty settings", Conf("", ""), false, 30min, 18s, 16'777'216},
      {"ten minutes", Conf("10m", ""), false, 10min, 6s, 16'777'216},
      {"no duration", Conf("ten", "lots"), false, 30min, 18s, 16'777'216},
      {"under 100 ns", Conf("50ns", ""), false, 30min, 18s, 16'777'216},
      {"zero", Conf("0s", ""), false, 30min, 18s, 16'777'216},
      {"negative", Conf("-5m", ""), false, 30min, 18s, 16'777'216},
      {"exactly 100 ns", Conf("100ns", ""), false, 100ns, 1ns, 16'777'216},
      {"decimal megabytes", Conf("1h", "2MB"), false, 1h, 36s, 2'000'000},
      {"16MB is decimal", Conf("", "16MB"), false, 30min, 18s, 16'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ArchiveReporterOption> options;
    // Without the option the reporter holds no settings at all, which must give the same defaults
    // as empty ones.
    if (!c.from_backend) options.push_back(WithArchiveStoreConf(c.conf));
    // Never started, so even the 1 ns check period causes no checks here.
    auto r = NewArchiveReporter(std::make_shared<RecordingPusher>(),
                                NewSyncCompressBinaryWriter(64, nullptr), options);
    EXPECT_EQ(r->Name(), "archive-reporter");
    EXPECT_EQ(r->flush_interval(), c.window);
    EXPECT_EQ(r->check_interval(), c.check);
    EXPECT_EQ(r->max_byte_limit(), c.limit);
  }
}

class ArchiveReporterRunTest : public ::testing::Test {
 protected:
  // Window 10 min (checks every 6 s), limit 100 bytes.
  void SetUp() override {
    reporter_ = NewArchiveReporter(
        pusher_, writer_,
        {WithArchiveReporterClock(clock_), WithArchiveStoreConf(Conf("10m", "100"))});
    (void)reporter_->Start();
  }
  // Harmless for a test that has stopped the reporter itself, as a second stop returns at once.
  void TearDown() override { (void)reporter_->Stop(); }

  // Moves the clock to the next check and waits until it is handled.
  void NextCheck() {
    // Read before the clock moves: the check runs on a pool thread and could be done before a
    // later read. Six seconds are one period of the 10 min window, so exactly one more check is
    // expected.
    const uint64_t before = reporter_->ChecksHandled();
    clock_.Advance(6s);
    ASSERT_TRUE(Eventually([&] { return reporter_->ChecksHandled() == before + 1; }));
  }
  // Counts attempts: the recording pusher also keeps the batches it refuses, which the retry test
  // relies on.
  size_t Pushed() { return pusher_->Batches().size(); }

  base::FakeClock clock_;
  std::shared_ptr<RecordingPusher> pusher_ = std::make_shared<RecordingPusher>();
  std::shared_ptr<SyncCompressBinaryWriter> writer_ = NewSyncCompressBinaryWriter(1024, nullptr);
  std::shared_ptr<ArchiveReporter> reporter_;
};

TEST_F(ArchiveReporterRunTest, FlushesWhenTheSizeReachesTheLimit) {
  ASSERT_TRUE(writer_->Write(std::string(98, 'x')));  // 99 bytes with the newline
  NextCheck();
  EXPECT_EQ(Pushed(), 0u) << "below the limit";
  // An empty line adds just its newline, taking the buffer from 99 to 100 bytes.
  ASSERT_TRUE(writer_->Write(""));  // exactly 100
  NextCheck();
  ASSERT_EQ(Pushed(), 1u) << "a size equal to the limit flushes";
  EXPECT_NE(pusher_->Batches()[0].Groups[0]->Observations[0]->BinaryValue, nullptr);
  EXPECT_EQ(writer_->Len(), 0u);
  // The buffer is empty and the last upload one period old, so this check has no reason to ship.
  NextCheck();
  EXPECT_EQ(Pushed(), 1u);
}

TEST_F(ArchiveReporterRunTest, AnIdleWindowShipsAnEmptyMember) {
  // 99 checks of 6 s make 594 s; the next one reaches 600 s, and an age equal to the window
  // flushes.
  for (int i = 0; i < 99; ++i) NextCheck();
  EXPECT_EQ(Pushed(), 0u) << "594 s is still inside the window";
  NextCheck();  // 600 s: the window has passed
  ASSERT_EQ(Pushed(), 1u);
  const auto& bytes = *pusher_->Batches()[0].Groups[0]->Observations[0]->BinaryValue;
  EXPECT_EQ(bytes.substr(0, 2), "\x1f\x8b") << "a complete gzip member";
  NextCheck();
  EXPECT_EQ(Pushed(), 1u) << "the window starts again at the upload";
}

TEST_F(ArchiveReporterRunTest, AlertsBetweenChecksFlushOnce) {
  // The three events set the same flag, and the unrelated event after them must not clear it.
  for (int i = 0; i < 3; ++i) reporter_->ProcessEvent(Event(records::kEventAlertTriggered));
  reporter_->ProcessEvent(Event("pipeline-updated"));
  EXPECT_EQ(Pushed(), 0u) << "the event only marks the next check";
  NextCheck();
  EXPECT_EQ(Pushed(), 1u);
  NextCheck();
  EXPECT_EQ(Pushed(), 1u);
  reporter_->ProcessEvent(Event("pipeline-updated"));
  NextCheck();
  EXPECT_EQ(Pushed(), 1u) << "other events are ignored";
}

// Four pushes are expected in all: the first batch refused twice, then accepted, and the second
// batch right after it in the same flush.
TEST_F(ArchiveReporterRunTest, AFailedBatchIsPushedFirstAtTheNextCheck) {
  ASSERT_TRUE(writer_->Write("first"));
  pusher_->FailWith("queue refused");
  reporter_->ProcessEvent(Event(records::kEventAlertTriggered));
  NextCheck();
  ASSERT_EQ(Pushed(), 1u);
  ASSERT_TRUE(writer_->Write("second"));  // the writer collects on meanwhile
  NextCheck();
  ASSERT_EQ(Pushed(), 2u) << "still failing: the kept batch is tried again, no second one cut";
  // "second" and its newline are 7 bytes, still in the writer because the flush gave up before
  // cutting a new batch.
  EXPECT_EQ(writer_->Len(), 7u);

  pusher_->FailWith("");
  NextCheck();
  const auto batches = pusher_->Batches();
  ASSERT_EQ(batches.size(), 4u);
  const auto bytes = [&](size_t i) { return batches[i].Groups[0]->Observations[0]->BinaryValue; };
  // These compare pointers, not contents: the retries carry the very same bytes object, so the
  // batch was kept and not compressed again.
  EXPECT_EQ(bytes(1), bytes(0));
  EXPECT_EQ(bytes(2), bytes(0)) << "the kept batch goes first";
  EXPECT_NE(bytes(3), bytes(0));
  EXPECT_EQ(writer_->Len(), 0u);
  NextCheck();
  EXPECT_EQ(Pushed(), 4u) << "nothing left over";
}

// Nothing was written, yet `Stop` pushes once and hands the pusher's error to its caller; the
// health report keeps that error after the stop.
TEST_F(ArchiveReporterRunTest, StopFlushesAnEmptyBufferAndReturnsItsError) {
  pusher_->FailWith("backend gone");
  base::Status st = reporter_->Stop();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "backend gone");
  ASSERT_EQ(Pushed(), 1u);
  EXPECT_TRUE(reporter_->Stop()) << "a second stop does nothing";
  EXPECT_EQ(Pushed(), 1u);
  auto h = reporter_->Health();
  EXPECT_EQ(std::get<std::string>(h->Metrics.at("last_error")), "backend gone");
  EXPECT_EQ(std::get<bool>(h->Metrics.at("running")), false);
}

TEST_F(ArchiveReporterRunTest, HealthFollowsTheLastMinutesFailedShare) {
  struct Case {
    int failures;  // out of ten flushes
    const char* want;
  };
  // One failure in ten is a share of 0.1, which is not above the limit; two in ten are 0.2 and
  // turn the status.
  for (const Case& c : {Case{1, "ok"}, Case{2, "nok"}}) {
    SCOPED_TRACE(c.failures);
    // A new reporter starts with counters at zero. The flush made by stopping the old one is
    // counted only there.
    TearDown();
    SetUp();
    // Each flush after a failed one pushes twice (the kept batch first): the pusher fails only
    // the flush's first push.
    for (int i = 0; i < 10; ++i) {
      // With two failures, flushes 0 and 2 are refused, while 1 and 3 push the kept batch and a
      // new one. Flushes 4 to 9 succeed, which makes 2 errors and 8 successes.
      pusher_->FailWith(i < c.failures * 2 && i % 2 == 0 ? "refused" : "");
      reporter_->ProcessEvent(Event(records::kEventAlertTriggered));
      NextCheck();
    }
    auto h = reporter_->Health();
    EXPECT_EQ(h->Status, c.want);
    EXPECT_EQ(std::get<std::string>(h->Metrics.at("component")), "archive_reporter");
    EXPECT_EQ(std::get<double>(h->Metrics.at("error.count")), c.failures);
    EXPECT_EQ(std::get<double>(h->Metrics.at("success.count")), 10 - c.failures);
    EXPECT_EQ(std::get<double>(h->Metrics.at("error.count.one_minute")), c.failures);
    EXPECT_EQ(std::get<double>(h->Metrics.at("success.count.one_minute")), 10 - c.failures);
    EXPECT_EQ(std::get<double>(h->Metrics.at("buffer_byte_size")), 0);
    EXPECT_EQ(std::get<bool>(h->Metrics.at("running")), true);
    // The error is still reported although the last flush succeeded.
    EXPECT_EQ(std::get<std::string>(h->Metrics.at("last_error")), "refused");
    EXPECT_TRUE(h->Metrics.contains("last_upload_time"));
    // The next round's reporter gets this pusher. The one still running holds the old pusher
    // through its own pointer, so its final flush goes there.
    pusher_ = std::make_shared<RecordingPusher>();
  }
}

}  // namespace
}  // namespace mv::output
