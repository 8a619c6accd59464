/*
 * Checks the statistic generators by feeding them logs and comparing the stat names and numbers
 * that reach a collector with exact expected maps. The fixture replaces real time with a fake
 * clock and a timer service without threads, so a roll-up happens inside the call that advances
 * the clock and its results can be read right after. Fixture tests build generators on that
 * service, start them on a fake pipe head, process logs, then advance the clock or stop the
 * generator. The collector keeps the latest value per name, so tests clear it where only the next
 * step's output should count. Two plain tests cover number parsing and layer definitions without
 * the fixture.
 */
#include "internal/logprocessors/generators.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/task/clock.h"
#include "base/task/timer_service.h"
#include "internal/logprocessors/logprocessors_testing.h"
#include "pkg/health/health.h"
#include "pkg/log/capture.h"
#include "pkg/log/log.h"
#include "pkg/metrics/histogram.h"

namespace mv::logprocessors {
namespace {

using namespace std::chrono_literals;
using testing::FakeHead;
using testing::MakeLog;

// Keeps the latest value of every stat the histograms wrote.
class RecordingCollector : public metrics::StatCollector {
 public:
  // A later write under the same name replaces the earlier one, so the map shows the last roll-up
  // of each stat and not a history. Names stay until `clear`, even if later roll-ups no longer
  // write them.
  void EnqueueAll(const metrics::StatValues& stats) override {
    std::lock_guard lock(mu_);
    for (const auto& [k, v] : stats) latest_[k] = v;
  }
  // Returns a copy made under the lock, so a caller can compare or index it while histograms go on
  // writing.
  std::map<std::string, double> latest() {
    std::lock_guard lock(mu_);
    return latest_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    latest_.clear();
  }

 private:
  std::mutex mu_;
  std::map<std::string, double> latest_;
};

// The map iterates in key order, so the result is sorted and expected lists must be written sorted
// too.
std::vector<std::string> Keys(const std::map<std::string, double>& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

// Histograms roll up on a timer service with no threads over a fake clock, so `Advance` runs
// every due roll-up synchronously.
class GeneratorsTest : public ::testing::Test {
 protected:
  // Ties a histogram to this fixture's timer service and table. A generator built without these
  // options would not roll up when `Tick` moves the fake clock.
  HistogramOptionList Opts() {
    return {metrics::WithTimerService(timers_), metrics::WithPublisher(table_)};
  }
  // Runs one roll-up of every histogram with a 10 s interval.
  void Tick() { clock_.Advance(10s); }

  // Must stay declared before `timers_`, which is constructed over it: members are built in
  // declaration order and destroyed in reverse.
  base::FakeClock clock_;
  // The 0 means no worker threads, so due roll-ups run inside `Advance`, on the test's own thread.
  base::TimerService timers_{clock_, 0};
  // Started histograms appear here under their name and disappear when stopped, which lets tests
  // see whether a histogram is running.
  metrics::HistogramTable table_;
  std::shared_ptr<RecordingCollector> sc_ = std::make_shared<RecordingCollector>();
  FakeHead head_;
};

// Pins the edges of the accepted grammar. Underflow and overflow differ: "1e-400" reads as 0 while
// "1e400" gives none. Hexadecimal needs its exponent: "0x1p-2" is 1 * 2^-2 = 0.25, "-0X1.8p1" is
// -(1.5 * 2) = -3, but "0x10" is refused.
TEST(ParseNumberTest, Forms) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    std::optional<double> want;
  } cases[] = {
      {"42", 42},
      {"-3.5", -3.5},
      {"+7", 7},
      {"1e3", 1000},
      {".5", 0.5},
      {"5.", 5},
      {"0x1p-2", 0.25},
      {"-0X1.8p1", -3},
      {"Inf", inf},
      {"-infinity", -inf},
      {"1e-400", 0},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"1e400", std::nullopt},
      {"0x10", std::nullopt},
      {"+-1", std::nullopt},
      {"1_000", std::nullopt},
      {"nan(1)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseNumber(c.text), c.want);
  }
  // Checked apart from the table because NaN is unequal to itself, so an equality check against an
  // expected NaN would fail.
  auto nan = ParseNumber("NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

// An empty enabled list picks the defaults, which depend on `occurrence`; a non-empty one is split
// by kind. For example, {"count", "anomalymin", "count"} leaves both "count" entries in layer 0
// and sends "anomalymin" to layer 1, so either layer can end up with no stats.
TEST(GeneratorLayerDefsTest, StatListsAndLayers) {
  struct Case {
    std::vector<std::string> enabled;
    bool occurrence;
    std::vector<std::string> lower, upper;
  } cases[] = {
      {{}, true, {"count"}, {"anomaly1"}},
      {{}, false, {"min", "max", "avg", "count"}, {"anomaly1"}},
      {{"anomaly1", "anomaly2"}, true, {}, {"anomaly1", "anomaly2"}},
      {{"p95"}, false, {"p95"}, {}},
      {{"count", "anomalymin", "count"}, true, {"count", "count"}, {"anomalymin"}},
  };
  // The period, tolerance and coefficient differ from one another, so the checks on layer 1 below
  // show that each one lands in its own field.
  records::AnomalySettings a{30min, 0.2, true, 4};
  for (const auto& c : cases) {
    auto defs = GeneratorLayerDefs(10s, 1h, c.enabled, a, c.occurrence);
    ASSERT_EQ(defs.size(), 2u);
    EXPECT_EQ(defs[0].EnabledStats, c.lower);
    EXPECT_EQ(defs[1].EnabledStats, c.upper);
    EXPECT_EQ(defs[0].Resolution, 0s);
    // The 10 s interval plus the 2 s margin, so raw values outlive the interval they are rolled up
    // from.
    EXPECT_EQ(defs[0].Retention, 12s);
    EXPECT_EQ(defs[1].Resolution, 10s);
    EXPECT_EQ(defs[1].Retention, 1h);
    // Occurrences are added up, since each log contributes 1; captured numbers are averaged.
    EXPECT_EQ(defs[1].RollupFn, c.occurrence ? metrics::kAggregateSum : metrics::kAggregateAvg);
    EXPECT_TRUE(defs[1].SkipRollupWhenNoData);
    EXPECT_EQ(defs[1].AnomalyTolerance, 0.2);
    EXPECT_EQ(defs[1].ConfidencePeriod, 30min);
    EXPECT_EQ(defs[1].AnomalyCoefficient, 4);
  }
}

// Each kind: its processor name, its component, and the stat names one interval writes.
TEST_F(GeneratorsTest, NamesAndStatsOfEachKind) {
  // The empty third member means no enabled stats are set, so the default lists apply.
  ptypes::NumericCaptureDef num{"latency", "G|errors_latency", {}, {}};
  ptypes::DimensionCaptureDef status{"status", "G|errors_status", {}, {}};
  ptypes::DimensionCaptureDef method{"method", "G|req", {}, {}};
  struct Case {
    std::shared_ptr<ptypes::LogProcessor> p;
    std::string name, component;
    std::map<std::string, double> want;
  };
  // The generators are all built here but started one at a time in the loop below, so a tick rolls
  // up only the case under test.
  std::vector<Case> cases;
  // All four logs count, whatever fields they hold.
  cases.push_back({NewOccurrenceStatGenerator("r", 10s, 1h, {}, "G|errors", {}, sc_, Opts()),
                   "r-occurrence-stat-generator",
                   "occurrence_stat_generator",
                   {{"G|errors.count", 4}, {"G|errors.anomaly1", 0}}});
  // Only "10" and "1e3" parse, so count is 2 and avg is (10 + 1000) / 2 = 505.
  cases.push_back({NewNumericCaptureStatGenerator("r", 10s, 1h, num, sc_, Opts()),
                   "r-latency-numeric-capture-stat-generator",
                   "numeric_captures_stat_generator",
                   {{"G|errors_latency.min", 10},
                    {"G|errors_latency.max", 1000},
                    {"G|errors_latency.avg", 505},
                    {"G|errors_latency.count", 2},
                    {"G|errors_latency.anomaly1", 0}}});
  cases.push_back({NewDimensionOccurrenceStatGenerator("r", 10s, 1h, status, sc_, Opts()),
                   "r-status-dimension-capture-stat-generator",
                   "dimension_occurrence_stat_generator",
                   {{"G|errors_status_404.count", 3},
                    {"G|errors_status_404.anomaly1", 0},
                    {"G|errors_status_500.count", 1},
                    {"G|errors_status_500.anomaly1", 0}}});
  // "GET" and "Bytes Sent" become "get" and "bytes_sent" in the stat names, while the processor
  // name keeps the raw field text. The third log has the dimension but no readable number and the
  // fourth has no method, which leaves two values.
  cases.push_back(
      {NewDimensionNumericStatGenerator("r", 10s, 1h, method, "Bytes Sent", sc_, Opts()),
       "r-method-Bytes Sent-dimension-capture-stat-generator",
       "dimension_numeric_stat_generator",
       {{"G|req_get_bytes_sent.min", 10},
        {"G|req_get_bytes_sent.max", 1000},
        {"G|req_get_bytes_sent.avg", 505},
        {"G|req_get_bytes_sent.count", 2},
        {"G|req_get_bytes_sent.anomaly1", 0}}});

  // Missing fields, a leading blank and a non-number are skipped; every log continues.
  const std::vector<ilog::FieldMap> logs = {
      {{"latency", "10"}, {"status", "404"}, {"method", "GET"}, {"Bytes Sent", "10"}},
      {{"latency", "1e3"}, {"status", "404"}, {"method", "GET"}, {"Bytes Sent", "1e3"}},
      {{"latency", " 5"}, {"status", "500"}, {"method", "GET"}, {"Bytes Sent", " 5"}},
      {{"latency", "abc"}, {"status", "404"}, {"Bytes Sent", "abc"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous case's output, because the comparison after the tick is against the whole
    // map and an unexpected extra name must fail.
    sc_->clear();
    EXPECT_EQ(c.p->Name(), c.name);
    (void)c.p->Start(head_);
    EXPECT_EQ(head_.health().View(c.name)["component"], c.component);
    EXPECT_EQ(head_.health().View(c.name)["running"], true);
    EXPECT_EQ(head_.health().View(c.name)["status"], "ok");
    for (const auto& f : logs) {
      auto log = MakeLog("line", f);
      auto r = c.p->Process(log);
      EXPECT_FALSE(r.StopProcessing);
      // `Error` is a result type that holds a value on success, so `has_value()` being true is the
      // good case.
      EXPECT_TRUE(r.Error.has_value()) << "no error";
      EXPECT_EQ(log->Fields, f) << "a generator never changes a log";
    }
    Tick();
    EXPECT_EQ(sc_->latest(), c.want);
    (void)c.p->Stop();
    // `Stop` withdraws the health registration, so the view no longer exists under this name.
    EXPECT_TRUE(head_.health().View(c.name).is_null());
  }
}

// Logs processed a batch at a time give the figures of logs processed one by one, for every kind,
// at every interval and at the stop: with fractions, values the limit refuses, logs without the
// field, empty batches and single logs between batches.
TEST_F(GeneratorsTest, BatchesReportAsSingleLogs) {
  // The pair of generators built for each kind differs only in how logs are handed over: one gets
  // them singly, the other in batches.
  const ptypes::NumericCaptureDef latency{"latency", "G|lat", {}, {}};
  const ptypes::NumericCaptureDef windowed{"latency", "G|win", {"p50", "p95", "count"}, {}};
  // With a limit of 2, "404" and "500" take both places in the first interval, so the later "503"
  // is refused in either mode.
  const ptypes::DimensionCaptureDef status{"status", "G|st", {}, {}, 2};
  using Make = std::function<std::shared_ptr<ptypes::LogProcessor>(
      std::shared_ptr<metrics::StatCollector>, metrics::HistogramPublisher&)>;
  // Both generators of a pair share one timer service, so a single tick rolls up both, but each
  // gets its own table because their histograms have the same names.
  auto opts = [this](metrics::HistogramPublisher& p) -> HistogramOptionList {
    return {metrics::WithTimerService(timers_), metrics::WithPublisher(p)};
  };
  const std::pair<const char*, Make> kinds[] = {
      {"occurrence",
       [&](auto sc, auto& p) {
         return NewOccurrenceStatGenerator("r", 10s, 1h, {}, "G|errors", {}, sc, opts(p));
       }},
      {"occurrence with quantiles",
       [&](auto sc, auto& p) {
         return NewOccurrenceStatGenerator("r", 10s, 1h, {"p50", "count", "anomaly1"}, "G|q", {},
                                           sc, opts(p));
       }},
      {"numeric capture",
       [&](auto sc, auto& p) {
         return NewNumericCaptureStatGenerator("r", 10s, 1h, latency, sc, opts(p));
       }},
      {"numeric capture with quantiles",
       [&](auto sc, auto& p) {
         return NewNumericCaptureStatGenerator("r", 10s, 1h, windowed, sc, opts(p));
       }},
      {"dimension occurrence",
       [&](auto sc, auto& p) {
         return NewDimensionOccurrenceStatGenerator("r", 10s, 1h, status, sc, opts(p));
       }},
      {"dimension numeric",
       [&](auto sc, auto& p) {
         return NewDimensionNumericStatGenerator("r", 10s, 1h, status, "latency", sc, opts(p));
       }},
  };
  // An empty argument leaves the field out altogether; it does not set it to empty text, which a
  // dimension would treat as a value.
  auto L = [](const char* latency, const char* status) {
    ilog::FieldMap f;
    if (*latency != '\0') f["latency"] = latency;
    if (*status != '\0') f["status"] = status;
    return f;
  };
  // Per interval, the batches; a batch of one log marked single goes outside a batch.
  struct Batch {
    std::vector<ilog::FieldMap> logs;
    bool single = false;
  };
  // The second interval opens with an empty batch, the third has no batches at all, and the last
  // is ended by `Stop` instead of a roll-up. Values such as 0.1, 0.2 and 0.3 matter because the
  // results are compared exactly, so a batch must not change the rounding of a sum.
  const std::vector<std::vector<Batch>> intervals = {
      {{{L("10", "404"), L("0.1", "404"), L("0.2", "500")}}, {{L("0.3", "404")}}},
      {{{}}, {{L("7", "")}, true}, {{L("", "500"), L("x", "404"), L("2.5", "503")}}},
      {},
      {{{L("1e3", "500"), L("1", "500"), L("-4", "404"), L("0.1", "404"), L("0.1", "404")}}},
      {{{L("5", "404")}}, {{L("6", "500")}, true}, {{L("0.7", "500"), L("3", "404")}}},
  };
  for (const auto& [what, make] : kinds) {
    SCOPED_TRACE(what);
    auto each_sc = std::make_shared<RecordingCollector>();
    auto batch_sc = std::make_shared<RecordingCollector>();
    metrics::HistogramTable each_table, batch_table;
    auto each = make(each_sc, each_table);
    auto batched = make(batch_sc, batch_table);
    (void)each->Start(head_);
    (void)batched->Start(head_);
    for (size_t i = 0; i < intervals.size(); ++i) {
      SCOPED_TRACE(i);
      for (size_t k = 0; k < intervals[i].size(); ++k) {
        const Batch& b = intervals[i][k];
        // A single log goes in with no batch open, so it must be recorded at once and still add up
        // with the batches around it.
        if (!b.single) batched->BeginBatch();
        // Every other batch in one call, as a pipe hands a batch to an observer.
        const bool in_one_call = !b.single && k % 2 == 1;
        std::vector<ilog::LogPtr> logs;
        for (const auto& f : b.logs) {
          logs.push_back(MakeLog("line", f));
          each->Process(logs.back());
          if (!in_one_call) {
            EXPECT_FALSE(batched->Process(logs.back()).StopProcessing);
          }
        }
        // With the data above this is the 0.3 batch of the first interval; the entries at index 1
        // in later intervals are singles.
        if (in_one_call) {
          // The pointers refer to elements of `logs`, so they are taken only after the loop has
          // filled it: a `push_back` that reallocates would leave earlier ones dangling.
          std::vector<const ilog::LogPtr*> held;
          for (const ilog::LogPtr& log : logs) held.push_back(&log);
          batched->ObserveBatch(held);
        }
        if (!b.single) batched->EndBatch();
      }
      // The last interval gets no tick, so its values are still waiting when the generators stop.
      if (i + 1 == intervals.size()) break;
      Tick();
      // Keeps two empty maps from passing as equal. The maps are not cleared between ticks, so the
      // interval without logs passes even if its roll-up writes nothing.
      EXPECT_FALSE(each_sc->latest().empty());
      EXPECT_EQ(batch_sc->latest(), each_sc->latest());
    }
    // Leaves only what `Stop` writes for the final comparison. Both maps may be empty here, since
    // a raw layer that keeps a window of points reports nothing at the stop.
    each_sc->clear();
    batch_sc->clear();
    (void)each->Stop();
    (void)batched->Stop();
    EXPECT_EQ(batch_sc->latest(), each_sc->latest());
  }
}

// A non-empty stat list replaces the defaults of both layers, so naming only anomaly stats leaves
// layer 0 with nothing to write and no ".count" appears.
TEST_F(GeneratorsTest, AnomalyOnlyStatsSilenceTheLowerLayer) {
  auto g = NewOccurrenceStatGenerator("r", 10s, 1h, {"anomaly1", "anomaly2"}, "G|errors", {}, sc_,
                                      Opts());
  (void)g->Start(head_);
  // Names from the three roll-ups gather in the collector, so a lower-layer stat written in even
  // one of them would show up below.
  for (int tick = 0; tick < 3; ++tick) {
    g->Process(MakeLog("x"));
    Tick();
  }
  EXPECT_EQ(Keys(sc_->latest()),
            (std::vector<std::string>{"G|errors.anomaly1", "G|errors.anomaly2"}));
  (void)g->Stop();
}

TEST_F(GeneratorsTest, UnbuildableHistogramLogsAndLetsLogsPass) {
  auto lines = std::make_shared<log::CapturedLines>();
  // The writer is swapped before the generators are built, so messages logged during construction
  // are captured as well; the old one is put back before the checks.
  auto old = log::SetWriterForTest(lines);
  // 3 h is no whole multiple of 7 s.
  auto occ = NewOccurrenceStatGenerator("r", 7s, 3h, {}, "G|errors", {}, sc_, Opts());
  // 3 h is 10800 s, and 10800 = 7 * 1542 + 6, so the remainder of 6 s makes the layer definitions
  // invalid for all three generators.
  auto num = NewNumericCaptureStatGenerator("r", 7s, 3h, {"n", "G|num", {}, {}}, sc_, Opts());
  auto dim =
      NewDimensionOccurrenceStatGenerator("bad", 7s, 3h, {"d", "G|dim", {}, {}}, sc_, Opts());
  (void)occ->Start(head_);
  (void)num->Start(head_);
  (void)dim->Start(head_);
  for (int i = 0; i < 8; ++i) {
    // Seven distinct values fail once each; the repeat of "v0" is not built again.
    auto log = MakeLog("x", {{"n", "1"}, {"d", "v" + std::to_string(i % 7)}});
    EXPECT_FALSE(occ->Process(log).StopProcessing);
    EXPECT_FALSE(num->Process(log).StopProcessing);
    EXPECT_FALSE(dim->Process(log).StopProcessing);
  }
  // Passes three intervals, so a histogram that had been scheduled in spite of the failure would
  // have had time to write.
  for (int i = 0; i < 3; ++i) clock_.Advance(7s);
  log::SetWriterForTest(old);
  EXPECT_TRUE(sc_->latest().empty()) << "nothing is ever written";

  const std::string text = lines->Text();
  // The last number in the message is the 7 s interval in nanoseconds.
  EXPECT_NE(
      text.find("Unable to build histogram for occurrence G|errors, err: layer 1 - retention: "
                "3h0m0s should be multiplier of histogram's minResolution: 7000000000"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("Unable to create histogram for numeric capture G|num, err: layer 1"),
            std::string::npos);
  size_t dim_errors = 0;
  // Steps one character past each hit, so the next search finds the following occurrence and the
  // loop counts them.
  for (size_t at = 0; (at = text.find("Unable to create histogram for dimension: G|dim, err:",
                                      at)) != std::string::npos;
       ++at) {
    ++dim_errors;
  }
  // The eighth log carries "v0" again and finds the entry kept for the failed build, so it is
  // dropped without another message.
  EXPECT_EQ(dim_errors, 7u) << "once per distinct value";

  // The failures are counted, and more than 5 in ten minutes make the view "nok".
  auto view = head_.health().View(dim->Name());
  // The view was taken before the generators stop, because `Stop` would withdraw it. The count is
  // 7 and not 8 for the same reason as the log lines.
  EXPECT_EQ(view["error.count"], 7);
  EXPECT_EQ(view["error.count.ten_minutes"], 7);
  EXPECT_EQ(view["status"], "nok");
  (void)occ->Stop();
  (void)num->Stop();
  (void)dim->Stop();
}

// The table is keyed by the raw field text, while histogram names use its friendly form, so
// distinct entries can share a name.
TEST_F(GeneratorsTest, DimensionHistogramsPerRawText) {
  ptypes::DimensionCaptureDef def{"path", "G|hits", {}, {}};
  auto g = NewDimensionOccurrenceStatGenerator("r", 10s, 1h, def, sc_, Opts());
  (void)g->Start(head_);
  // Having no histograms yet is a healthy state: a dimension generator builds them only as values
  // arrive.
  EXPECT_EQ(head_.health().View(g->Name())["status"], "ok");
  EXPECT_EQ(head_.health().View(g->Name())["error.count"], 0);

  // First sight builds, starts and records in the same call; the repeat only records.
  g->Process(MakeLog("x", {{"path", "GET /a"}}));
  EXPECT_EQ(g->histograms().size(), 1u);
  EXPECT_TRUE(table_.Health("G|hits_get_a") != nullptr) << "started at creation";
  g->Process(MakeLog("x", {{"path", "GET /a"}}));
  EXPECT_EQ(g->histograms().size(), 1u);
  // Another raw text with the same friendly form gets its own histogram under the same names.
  g->Process(MakeLog("x", {{"path", "get_a"}}));
  EXPECT_EQ(g->histograms().size(), 2u);
  // The empty text is a value like any other.
  g->Process(MakeLog("x", {{"path", ""}}));
  EXPECT_EQ(g->histograms().size(), 3u);
  Tick();
  auto got = sc_->latest();
  // Asserted first because `operator[]` on the map would insert a 0 for a missing name and hide
  // that it was never written.
  ASSERT_TRUE(got.count("G|hits_get_a.count"));
  // Two histograms report under one name; whichever reports last wins.
  EXPECT_TRUE(got["G|hits_get_a.count"] == 2 || got["G|hits_get_a.count"] == 1);
  // The friendly form of the empty text is empty, so the name ends right after the underscore.
  EXPECT_EQ(got["G|hits_.count"], 1);

  (void)g->Stop();
  // Both histograms under this name must have stopped for the lookup to give null.
  EXPECT_TRUE(table_.Health("G|hits_get_a") == nullptr) << "Stop stops every histogram";
}

TEST_F(GeneratorsTest, DimensionLimitRefusesNewValuesWithOneWarning) {
  auto lines = std::make_shared<log::CapturedLines>();
  auto old = log::SetWriterForTest(lines);
  // The fifth member is the limit; `unset` below omits it and gets the default.
  ptypes::DimensionCaptureDef limited{"user", "G|u", {}, {}, 3};
  auto occ = NewDimensionOccurrenceStatGenerator("r", 10s, 1h, limited, sc_, Opts());
  auto num = NewDimensionNumericStatGenerator("r", 10s, 1h, limited, "ms", sc_, Opts());
  ptypes::DimensionCaptureDef unset{"user", "G|d", {}, {}};
  auto dflt = NewDimensionOccurrenceStatGenerator("d", 10s, 1h, unset, sc_, Opts());
  for (auto* g : std::vector<ptypes::LogProcessor*>{occ.get(), num.get(), dflt.get()}) {
    (void)g->Start(head_);
  }
  for (int i = 0; i < 120; ++i) {
    auto log = MakeLog("x", {{"user", "u" + std::to_string(i)}, {"ms", "5"}});
    EXPECT_FALSE(occ->Process(log).StopProcessing);
    num->Process(log);
    dflt->Process(log);
  }
  // Known values keep being counted once the table is full.
  occ->Process(MakeLog("x", {{"user", "u0"}}));
  log::SetWriterForTest(old);

  EXPECT_EQ(occ->histograms().size(), 3u);
  // The 120 distinct users less the 3 tracked ones. The extra "u0" log is for a known value and is
  // not refused.
  EXPECT_EQ(occ->histograms().refused(), 117u);
  EXPECT_EQ(num->histograms().size(), 3u);
  EXPECT_EQ(dflt->histograms().size(), 100u) << "100 when the rule sets no limit";
  // 3 + 3 + 100 histograms, each with its own entry on the timer service.
  EXPECT_EQ(timers_.ActiveCount(), 106u) << "one schedule per histogram, no thread";
  EXPECT_EQ(timers_.Workers(), 0);

  const std::string text = lines->Text();
  const std::string warn =
      "Dimension number limit 3 reached for field \"user\" of G|u: values beyond it are not "
      "tracked";
  size_t n = 0;
  for (size_t at = 0; (at = text.find(warn, at)) != std::string::npos; ++at) ++n;
  // The two limited generators share field and prefix, so their warnings have the same text and
  // are counted together; each refused 117 values but warned once.
  EXPECT_EQ(n, 2u) << "one warning per generator: " << text;
  EXPECT_NE(text.find("Dimension number limit 100 reached"), std::string::npos);

  Tick();
  auto got = sc_->latest();
  // "u0" came once in the loop and once after the table was full.
  EXPECT_EQ(got["G|u_u0.count"], 2);
  EXPECT_EQ(got["G|u_u2_ms.avg"], 5);
  // "u3" is the fourth distinct value, the first one past the limit of 3.
  EXPECT_EQ(got.count("G|u_u3.count"), 0u);
  // "u99" is the hundredth distinct value and takes the last place; "u100" comes too late.
  EXPECT_EQ(got.count("G|d_u99.count"), 1u);
  EXPECT_EQ(got.count("G|d_u100.count"), 0u);
  for (auto* g : std::vector<ptypes::LogProcessor*>{occ.get(), num.get(), dflt.get()})
    (void)g->Stop();
  EXPECT_EQ(timers_.ActiveCount(), 0u);
}

TEST_F(GeneratorsTest, SecondStartAndStopDoNothing) {
  auto g = NewOccurrenceStatGenerator("twice", 10s, 1h, {}, "G|t", {}, sc_, Opts());
  (void)g->Start(head_);
  (void)g->Start(head_);
  // The second `Start` must not add another schedule, or the histogram would roll up twice per
  // interval.
  EXPECT_EQ(timers_.ActiveCount(), 1u);
  g->Process(MakeLog("x"));
  (void)g->Stop();
  (void)g->Stop();
  EXPECT_TRUE(head_.health().View(g->Name()).is_null());
  EXPECT_EQ(timers_.ActiveCount(), 0u);
  // The first Stop reported the value counted before it, once.
  EXPECT_EQ(sc_->latest(), (std::map<std::string, double>{{"G|t.count", 1}}));
  // Cleared so that output from the tick below cannot be confused with what the first `Stop`
  // reported.
  sc_->clear();
  // Nothing restarts it: values after Stop are not counted.
  g->Process(MakeLog("x"));
  Tick();
  EXPECT_TRUE(sc_->latest().empty());
}

// What a generator counted since its last roll-up is reported once when it stops: the raw
// layer's stats alone (a score over part of an interval would read as an anomaly), nothing when
// nothing was counted since, and nothing from a raw layer that keeps a window of points, since
// that window overlaps what the last roll-up reported.
TEST_F(GeneratorsTest, StopReportsTheLastPartialInterval) {
  const ptypes::NumericCaptureDef latency{"latency", "G|lat", {}, {}};
  const ptypes::NumericCaptureDef windowed{"latency", "G|win", {"p95", "count"}, {}};
  const ptypes::DimensionCaptureDef status{"status", "G|st", {}, {}};
  // The two logs differ in both number and status, so each dimension value's figures can be told
  // apart.
  const ilog::FieldMap l10{{"latency", "10"}, {"status", "404"}};
  const ilog::FieldMap l30{{"latency", "30"}, {"status", "500"}};
  struct Case {
    const char* name;
    std::shared_ptr<ptypes::LogProcessor> p;
    // The logs processed after the roll-up; only these may show in `want`.
    std::vector<ilog::FieldMap> after_tick;
    std::map<std::string, double> want;
  };
  // In the dimension numeric case "404" gets a value only before the tick, so its histogram exists
  // but has nothing left to report and its names are missing from `want`.
  const std::vector<Case> cases = {
      {"occurrence",
       NewOccurrenceStatGenerator("r", 10s, 1h, {}, "G|errors", {}, sc_, Opts()),
       {l10, l30, l30},
       {{"G|errors.count", 3}}},
      {"numeric capture",
       NewNumericCaptureStatGenerator("r", 10s, 1h, latency, sc_, Opts()),
       {l10, l30},
       {{"G|lat.min", 10}, {"G|lat.max", 30}, {"G|lat.avg", 20}, {"G|lat.count", 2}}},
      {"dimension occurrence",
       NewDimensionOccurrenceStatGenerator("r", 10s, 1h, status, sc_, Opts()),
       {l10, l30, l30},
       {{"G|st_404.count", 1}, {"G|st_500.count", 2}}},
      {"dimension numeric",
       NewDimensionNumericStatGenerator("r", 10s, 1h, status, "latency", sc_, Opts()),
       {l30, l30},
       {{"G|st_500_latency.min", 30},
        {"G|st_500_latency.max", 30},
        {"G|st_500_latency.avg", 30},
        {"G|st_500_latency.count", 2}}},
      {"nothing since the roll-up",
       NewOccurrenceStatGenerator("r", 10s, 1h, {}, "G|quiet", {}, sc_, Opts()),
       {},
       {}},
      {"a window of points",
       NewNumericCaptureStatGenerator("r", 10s, 1h, windowed, sc_, Opts()),
       {l10},
       {}},
  };
  // Each generator is stopped before the next starts, which matters because some cases use the
  // same processor name for their health view.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)c.p->Start(head_);
    // Gives the tick something to roll up, so a value reported then and again at the stop would
    // show as a wrong figure.
    c.p->Process(MakeLog("before", l10));
    Tick();
    // Removes what the roll-up wrote; whatever is in the map later came from `Stop`.
    sc_->clear();
    for (const auto& f : c.after_tick) c.p->Process(MakeLog("after", f));
    (void)c.p->Stop();
    EXPECT_EQ(sc_->latest(), c.want);
    // Emptied again so that the second `Stop` would be caught writing anything at all.
    sc_->clear();
    (void)c.p->Stop();
    EXPECT_TRUE(sc_->latest().empty()) << "reported once";
  }
}

}  // namespace
}  // namespace mv::logprocessors
