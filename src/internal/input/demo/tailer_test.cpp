/*
 * Drives the demo tailer on a fake clock with an ingester that records what it gets, and checks
 * burst timing, settings without bursts, stopping, and the form of the error line. Pass moves the
 * clock by one pause, then waits until the next pause is armed and the ingester holds as many
 * lines as were queued, so the lines of one pass can be cut off exactly. A test has to wait for
 * the first timer after Start before calling Pass, or the clock may move before there is a pause
 * to end.
 */
#include "internal/input/demo/tailer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "base/task/thread.h"
#include "re2/re2.h"

namespace mv::input::demo {
namespace {

using namespace std::chrono_literals;

// Records what it is given; Ingest never blocks.
class RecordingIngester : public types::Ingester {
 public:
  void Ingest(ilog::Message msg) override {
    // Ingest runs on the tailer's forwarding thread while the test thread reads, so the accessors
    // lock too and hand out copies.
    std::lock_guard lock(mu_);
    ids_.push_back(msg.ID);
    lines_.emplace_back(msg.DataView());
  }
  std::string Name() const override { return "recording"; }
  base::Status Stop() override {
    stops_.fetch_add(1);
    return base::Ok();
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return lines_.size();
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> Ids() {
    std::lock_guard lock(mu_);
    return ids_;
  }
  int stops() const { return stops_.load(); }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::string> ids_;
  std::atomic<int> stops_{0};
};

using testwait::Eventually;

int CountThreads(const std::string& name) {
  for (const auto& t : base::RunningThreadNames()) {
    if (t.name == name) return t.count;
  }
  return 0;
}

// Reads the number after the quoted request, so a line with HTTP/1.1" 500 12 gives 500. A line
// without that shape fails the test and gives 0.
int StatusOf(const std::string& line) {
  static const RE2 re(R"re(HTTP/\d\.\d" (\d+) )re");
  int status = 0;
  EXPECT_TRUE(RE2::PartialMatch(line, re, &status)) << line;
  return status;
}

class DemoTailerTest : public ::testing::Test {
 protected:
  // The tailer takes ing_ as it is at this call, so a test that wants a fresh ingester replaces it
  // first.
  std::unique_ptr<Tailer> Make(std::chrono::nanoseconds speed, std::chrono::nanoseconds interval,
                               int count) {
    records::SourceDef def;
    def.Tag = "t";
    def.Host = "h";
    def.Type = "Demo";
    def.SetSettings<records::DemoSettings>().Name = "web";
    def.SetSettings<records::DemoSettings>().Speed = speed;
    def.SetSettings<records::DemoSettings>().ErrorInterval = interval;
    def.SetSettings<records::DemoSettings>().ErrorCount = count;
    auto t = NewTailer(def, ing_, TailerOptions{&clock_});
    EXPECT_TRUE(t.has_value());
    return std::move(*t);
  }

  // Lets one pause pass and returns the lines of that pass, once all reached the ingester.
  std::vector<std::string> Pass(Tailer& t, std::chrono::nanoseconds pause) {
    clock_.Advance(pause);
    // The generator arms its next pause only once it has queued the pass's lines.
    EXPECT_TRUE(clock_.WaitForTimers(1));
    EXPECT_TRUE(Eventually([&] { return ing_->Count() == t.linesQueued(); }));
    auto all = ing_->Lines();
    std::vector<std::string> pass(all.begin() + static_cast<long>(seen_), all.end());
    seen_ = all.size();
    return pass;
  }

  base::FakeClock clock_;
  std::shared_ptr<RecordingIngester> ing_ = std::make_shared<RecordingIngester>();
  // Lines already returned by earlier passes. It goes back to 0 whenever ing_ is replaced;
  // otherwise Pass would start beyond the end of the new ingester's lines.
  size_t seen_ = 0;
};

TEST_F(DemoTailerTest, BurstsComeInTheirWindowBeforeTheRegularLine) {
  auto t = Make(1s, 10s, 3);
  ASSERT_TRUE(t->Start().has_value());
  ASSERT_TRUE(clock_.WaitForTimers(1));
  std::vector<int> burst_passes;
  // Bursts lie at most 15 passes apart, so 120 passes hold at least 8, which covers the minimum of
  // 7 asked for below.
  for (int pass = 1; pass <= 120; ++pass) {
    auto lines = Pass(*t, 1s);
    ASSERT_FALSE(lines.empty());
    for (const auto& l : lines) ASSERT_TRUE(l.ends_with("\n") && l.find('\n') == l.size() - 1);
    // The regular line is the last of its pass, so everything before it belongs to a burst.
    const size_t burst = lines.size() - 1;
    if (burst == 0) continue;
    EXPECT_GE(burst, 3u) << "pass " << pass;
    EXPECT_LE(burst, 5u) << "pass " << pass;
    for (size_t i = 0; i < burst; ++i) EXPECT_EQ(StatusOf(lines[i]), 500) << lines[i];
    burst_passes.push_back(pass);
  }
  (void)t->Stop();
  // Burst n+1 is due U[0, 10 s) + 5 s after burst n (or the start); it goes out with the first
  // pass after that moment, passes coming once a second.
  ASSERT_GE(burst_passes.size(), 7u);
  // A pass exactly 5 s after a burst can't be later than the due time, so the smallest gap is 6.
  // The largest wait is just under 15 s, which the 15th pass catches. Starting from 0 treats the
  // start like a burst.
  int prev = 0;
  for (int p : burst_passes) {
    EXPECT_GE(p - prev, 6) << "burst at pass " << p;
    EXPECT_LE(p - prev, 15) << "burst at pass " << p;
    prev = p;
  }
  for (const auto& id : ing_->Ids()) ASSERT_EQ(id, "t|stat|h|Demo|web");
}

TEST_F(DemoTailerTest, NoBurstsWithoutAPositiveIntervalAndCount) {
  struct Case {
    std::chrono::nanoseconds interval;
    int count;
  };
  // The first two cases spoil one value each, showing that either one alone turns bursts off; the
  // other two spoil both.
  for (const Case& c : {Case{-10s, 3}, Case{10s, -3}, Case{0s, 0}, Case{-1ns, -1}}) {
    ing_ = std::make_shared<RecordingIngester>();
    seen_ = 0;
    auto t = Make(1s, c.interval, c.count);
    ASSERT_TRUE(t->Start().has_value());
    ASSERT_TRUE(clock_.WaitForTimers(1));
    for (int pass = 0; pass < 40; ++pass) ASSERT_EQ(Pass(*t, 1s).size(), 1u) << pass;
    (void)t->Stop();
  }
}

TEST_F(DemoTailerTest, StopGivesWayInALongPause) {
  auto t = Make(30s, 10s, 3);
  ASSERT_TRUE(t->Start().has_value());
  ASSERT_TRUE(clock_.WaitForTimers(1));
  auto stopped = std::async(std::launch::async, [&] { (void)t->Stop(); });
  // The fake clock never moves: only giving way to the stop lets this return.
  ASSERT_EQ(stopped.wait_for(testwait::ScaledWait(60s)), std::future_status::ready);
  // The generator pauses before its first line, so a stop during the first pause leaves nothing to
  // ingest.
  EXPECT_EQ(ing_->Count(), 0u);
  EXPECT_EQ(ing_->stops(), 1);
}

TEST_F(DemoTailerTest, StartAndStopActOnce) {
  auto t = Make(1s, 10s, 3);
  (void)t->Stop();  // never started: nothing, not even the ingester
  EXPECT_EQ(ing_->stops(), 0);
  EXPECT_EQ(t->Name(), "t|stat|h|Demo|web|tailer");

  ASSERT_TRUE(t->Start().has_value());
  // A second Start succeeds but adds no threads, which the counts of 1 below confirm.
  ASSERT_TRUE(t->Start().has_value());
  EXPECT_EQ(CountThreads("demo-generate"), 1);
  EXPECT_EQ(CountThreads("demo-forward"), 1);
  auto h = t->Health();
  EXPECT_EQ(h->Status, "ok");
  EXPECT_EQ(std::get<bool>(h->Metrics.at("running")), true);
  EXPECT_EQ(std::get<std::string>(h->Metrics.at("component")), "tailer");
  EXPECT_FALSE(health::DefaultRegistry().View(t->Name()).is_null());

  (void)t->Stop();
  (void)t->Stop();
  EXPECT_EQ(ing_->stops(), 1);
  EXPECT_EQ(CountThreads("demo-generate"), 0);
  // The health entry lives only while the tailer runs, yet Health can still be asked directly
  // after the stop and reports running as false.
  EXPECT_TRUE(health::DefaultRegistry().View(t->Name()).is_null());
  EXPECT_EQ(t->Health()->Status, "ok");
  EXPECT_EQ(std::get<bool>(t->Health()->Metrics.at("running")), false);
}

TEST(NewErrorLogTest, IsTheRegularLineWithStatus500) {
  const RE2 re(
      R"re((\d{1,3}\.){3}\d{1,3} - (-|[^A-Z ]+) \[\d\d/\d\d/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] )re"
      R"re("[A-Z]+ /v1/(account/balance|account/transfer|account/history|login|logout) )re"
      R"re(HTTP/(1\.0|1\.1|2\.0)" 500 \d+ "https?://\S+" "[^"]+")re");
  // The fields are drawn at random, so many lines are tried to reach the variants the pattern
  // allows, such as "-" in place of a user.
  for (int i = 0; i < 500; ++i) {
    const std::string line = NewErrorLog(std::chrono::system_clock::now());
    ASSERT_TRUE(RE2::FullMatch(line, re)) << line;
  }
}

}  // namespace
}  // namespace mv::input::demo
