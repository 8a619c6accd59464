/*
 * Runs the aggregator against a real store with a fake clock that stands at 10:02:00. With the
 * fixture's offset and default interval of 60s each, the slice under test is [10:00:00, 10:01:00).
 * Two tests capture the log around the passes to tell a repeated error from silence, and another
 * follows an aggregator through `Stop` and the closing of the store.
 */
#include "internal/statprocessors/aggregator.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/task/clock.h"
#include "pkg/health/health.h"
#include "pkg/log/capture.h"
#include "pkg/mvtsdb/query.h"
#include "pkg/mvtsdb/texts.h"

namespace mv::statprocessors {
namespace {

using namespace std::chrono_literals;

mvtsdb::TimePoint At(const std::string& text) { return mvtsdb::ParseTimeText(text).value(); }

class AggregatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::shared_ptr<mvtsdb::DB>(std::move(mvtsdb::DB::Open("").value()));
    // A hundred years, so that the fixed times of 2024 stay within the bucket's span whatever day
    // the test runs.
    ASSERT_TRUE(db_->CreateOrUpdateBucket("b", 24h * 365 * 100));
  }

  std::shared_ptr<Aggregator> Make(std::chrono::nanoseconds interval = 60s,
                                   std::string fn = "sum") {
    ptypes::AggregatorDef def;
    def.Interval = interval;
    def.Offset = 60s;
    def.SourceID = "group";
    def.MetricName = "m";
    def.AggregateFn = std::move(fn);
    def.Bucket = "b";
    // The tag and host callbacks return constants, which makes the expected names predictable. The
    // aggregator is started here because `Stop` has no effect on one that is not running.
    auto a = NewAggregator(
        "wf-group-agg", def, db_,
        {&clock_, [] { return std::string("tag"); }, [] { return std::string("host"); }, &health_});
    (void)a->Start();
    return a;
  }
  void Put(const std::string& name, const std::string& time, double value,
           const std::string& source, const std::string& type = "docker") {
    mvtsdb::Point p;
    p.Name = name;
    p.Time = At(time);
    p.FloatValue = value;
    // Of these attributes, `source` and `sourceType` end up in the stat's name.
    p.Attributes = {{"logType", ""}, {"source", source}, {"sourceType", type}, {"statType", ""}};
    ASSERT_TRUE(db_->Write("b", {p}));
  }

  // Ticks at 10:02:00.000 UTC.
  base::FakeClock clock_{At("2024-05-01T10:02:00.000Z")};
  health::Registry health_;
  std::shared_ptr<mvtsdb::DB> db_;
};

TEST_F(AggregatorTest, AggregatesTheSliceThatEndedAnOffsetAgoPerSource) {
  Put("m", "2024-05-01T10:00:00.000Z", 1, "web");  // start: included
  Put("m", "2024-05-01T10:00:59.999Z", 2, "web");
  Put("m", "2024-05-01T10:00:30.000Z", 5, "db", "file");
  Put("m", "2024-05-01T10:01:00.000Z", 100, "web");      // end: excluded
  Put("m", "2024-05-01T09:59:59.999Z", 100, "web");      // before the slice
  Put("other", "2024-05-01T10:00:30.000Z", 100, "web");  // another metric
  struct Case {
    std::string fn;
    ptypes::StatValues want;
  };
  // Only 1 and 2 count for "web": sum 3, maximum 2, average 1.5. "db" has the single value 5, so
  // each function gives 5. A 100 let in by mistake would change the result.
  const Case cases[] = {
      {"sum", {{"tag|stat|host|docker|web|m", 3}, {"tag|stat|host|file|db|m", 5}}},
      {"max", {{"tag|stat|host|docker|web|m", 2}, {"tag|stat|host|file|db|m", 5}}},
      {"avg", {{"tag|stat|host|docker|web|m", 1.5}, {"tag|stat|host|file|db|m", 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fn);
    auto a = Make(60s, c.fn);
    EXPECT_EQ(a->Process({}), c.want);
    (void)a->Stop();
  }
}

TEST_F(AggregatorTest, EmptySliceGivesNoStatsAndNoError) {
  auto captured = std::make_shared<log::CapturedLines>();
  auto previous = log::SetWriterForTest(captured);
  auto a = Make();
  EXPECT_TRUE(a->Process({}).empty());
  // The earlier writer is put back before the text is checked, so later log lines do not mix into
  // the capture.
  log::SetWriterForTest(previous);
  EXPECT_EQ(captured->Text().find("ERROR"), std::string::npos);
}

// An ordinary query failure must not set the flag for a closed store; otherwise the second pass
// would skip the query and log nothing.
TEST_F(AggregatorTest, FailedQueryIsLoggedEveryTickAndRetried) {
  auto captured = std::make_shared<log::CapturedLines>();
  auto previous = log::SetWriterForTest(captured);
  auto a = Make(0s);  // start == end: refused by the store
  EXPECT_TRUE(a->Process({}).empty());
  EXPECT_TRUE(a->Process({}).empty());
  log::SetWriterForTest(previous);
  const std::string text = captured->Text();
  const std::string want = "Failed to run query \"";
  size_t first = text.find(want);
  ASSERT_NE(first, std::string::npos) << text;
  // Searching from just past the first hit proves that the message was logged twice.
  EXPECT_NE(text.find(want, first + 1), std::string::npos) << "the second tick queried again";
  EXPECT_NE(text.find("start must be before end"), std::string::npos);
}

TEST_F(AggregatorTest, StopsQueryingAfterStopAndOnceTheStoreIsClosed) {
  Put("m", "2024-05-01T10:00:30.000Z", 1, "web");
  {
    // The scope ends this aggregator before the store is closed; the second half needs a new one,
    // since a stopped aggregator returns before it asks the store.
    auto a = Make();
    ASSERT_EQ(a->Process({}).size(), 1u);
    EXPECT_FALSE(health_.View(a->Name()).is_null());
    (void)a->Stop();
    EXPECT_TRUE(health_.View(a->Name()).is_null());
    EXPECT_TRUE(a->Process({}).empty()) << "stopped: no more queries";
    // Reads straight from the store, because the stopped aggregator can no longer show whether it
    // is open.
    EXPECT_TRUE(db_->Read(mvtsdb::NewQuery("b").TimeRange(At("2024-05-01T10:00:00.000Z"),
                                                          At("2024-05-01T10:01:00.000Z")))
                    .has_value())
        << "the store stays open";
  }
  auto captured = std::make_shared<log::CapturedLines>();
  auto previous = log::SetWriterForTest(captured);
  auto a = Make();
  ASSERT_TRUE(db_->Close());
  // The first pass gets the closed answer and sets the flag; the other two return without a query.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(a->Process({}).empty());
  log::SetWriterForTest(previous);
  EXPECT_EQ(captured->Text().find("Failed to run query"), std::string::npos)
      << "a closed store is no error to repeat every tick";
}

}  // namespace
}  // namespace mv::statprocessors
