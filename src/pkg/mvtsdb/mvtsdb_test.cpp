/*
 * Tests the time series store on a fake clock: points are written through DB, read back with
 * queries, and the raw keys underneath are inspected. The fixture opens a fresh store, collects
 * its warnings in a list and offers short helpers for points, queries and reads. Where a test
 * needs a damaged entry or a bad bucket record, it writes straight into the key/value store below
 * DB. Time moves when a test advances the clock, so expiry can be checked to the second. Further
 * tests run a reader beside a writer, capture trace lines, and check the text forms of queries and
 * points without a store.
 */
#include "pkg/mvtsdb/mvtsdb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/log/log.h"
#include "pkg/mvtsdb/query.h"

namespace mv::mvtsdb {
namespace {

using namespace std::chrono;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// Serves both as the clock's starting time and as the base of the point times. The two are
// independent: advancing the clock expires entries but does not move a query's range.
const TimePoint kTen = TimePoint(sys_days(2024y / March / 1) + hours(10));

class StoreTest : public ::testing::Test {
 protected:
  // Some tests call this again inside a loop to give each case an empty store with the clock back
  // at kTen. It does not clear warnings_, so a test that counts warnings has to do that itself.
  void SetUp() override {
    clock_ = std::make_unique<base::FakeClock>(kTen);
    Options opts;
    opts.clock = clock_.get();
    opts.warn = [this](const std::string& m) { warnings_.push_back(m); };
    auto db = DB::Open("", opts);
    ASSERT_TRUE(db.has_value());
    db_ = std::move(*db);
  }

  // Lists raw keys in the iterator's order, which lets callers match with ElementsAre. With the
  // default prefix it returns the keys of the whole store, the bucket record included.
  std::vector<std::string> Keys(std::string_view prefix = "") {
    std::vector<std::string> keys;
    EXPECT_TRUE(db_->Underlying()->View([&](base::KVTxn& t) {
      auto it = t.NewIterator();
      for (it.Seek(prefix); it.ValidForPrefix(prefix); it.Next()) keys.emplace_back(it.Key());
      return base::Ok();
    }));
    return keys;
  }

  // Passing nullopt for v makes a point without a value, which the aggregate functions leave out.
  static Point P(std::string name, TimePoint t, std::optional<double> v,
                 std::map<std::string, std::string> attrs = {}) {
    return Point{std::move(name), t, v, std::move(attrs)};
  }

  // Uses EXPECT because an ASSERT cannot return from a function that yields a value. A failed read
  // is recorded with its message and becomes an empty list, so callers should check the size
  // before indexing.
  std::vector<Point> MustRead(const Query& q) {
    auto got = db_->Read(q);
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message());
    return got.value_or(std::vector<Point>{});
  }

  // Covers kTen up to, but not including, one hour later. Callers chain filters, grouping and
  // aggregation onto the result.
  Query Range(std::string bucket = "b") {
    return NewQuery(std::move(bucket)).TimeRange(kTen, kTen + hours(1));
  }

  // The store gets a raw pointer to this clock and a callback that fills warnings_. Members are
  // destroyed in reverse order, so db_ has to stay declared after both of them.
  std::unique_ptr<base::FakeClock> clock_;
  std::vector<std::string> warnings_;
  std::unique_ptr<DB> db_;
};

// Turns points into their text form, so one comparison covers name, attributes, value and time.
std::vector<std::string> Texts(const std::vector<Point>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.String());
  return out;
}

TEST_F(StoreTest, KeyLayoutOfOnePoint) {
  ASSERT_TRUE(db_->CreateOrUpdateBucket("b", hours(3)));
  EXPECT_TRUE(db_->Write("b", {}));
  EXPECT_EQ(db_->CurrentDocID(), 0u);  // an empty write takes no id

  // 60'250 ms after the epoch is 00:01:00.250, which gives the time text a fraction and therefore
  // a dot that has to be escaped.
  ASSERT_TRUE(db_->Write("b", {P("cpu", TimePoint(milliseconds(60'250)), 0.5)}));
  EXPECT_EQ(db_->CurrentDocID(), 1u);
  // A point without attributes takes six entries: three row fields under r, one column value under
  // c, and two index entries under i, for name and time.
  EXPECT_THAT(Keys("b.r."), ElementsAre("b.r.1.fval", "b.r.1.name", "b.r.1.time"));
  EXPECT_THAT(Keys("b.c."), ElementsAre("b.c.fval.1"));
  // The "." of the time text is escaped in the key, so the id stays the
  // only part after the last ".".
  EXPECT_THAT(Keys("b.i."), ElementsAre("b.i.name.cpu.1", "b.i.time.1970-01-01T00:01:00%2E250Z.1"));
  EXPECT_THAT(Keys("b.b"), ElementsAre("b.b"));

  std::string time_row;
  ASSERT_TRUE(db_->Underlying()->View([&](base::KVTxn& t) {
    time_row = t.Get("b.r.1.time").value_or("");
    return base::Ok();
  }));
  // The row holds the time as its value, where a dot does no harm, so it is stored unescaped,
  // unlike in the index key.
  EXPECT_EQ(time_row, "1970-01-01T00:01:00.250Z");

  // Three attributes, one with an empty value: 12 more entries.
  size_t before = Keys().size();
  ASSERT_TRUE(db_->Write("b", {P("cpu", kTen, 1, {{"a", "1"}, {"k", ""}, {"z", "2"}})}));
  // Six entries for the point itself plus two for each attribute, one in the row and one in the
  // index: 6 + 3 * 2 = 12.
  EXPECT_EQ(Keys().size() - before, 12u);
  // The empty value leaves two dots side by side. The id still follows the last dot, so the entry
  // can be taken apart like the others.
  EXPECT_THAT(Keys("b.i.attr.k."), ElementsAre("b.i.attr.k..2"));
}

// Guards the split of a big write into several transactions: 2500 points of six entries make 15000
// entries, which is three batches of 5000.
TEST_F(StoreTest, LargeWritesGoInBatchesOf5000) {
  ASSERT_TRUE(db_->CreateOrUpdateBucket("b", hours(1)));
  std::vector<Point> points;
  for (int i = 0; i < 2500; ++i) points.push_back(P("m", kTen + milliseconds(i), i));
  // Read after the bucket was created, so that commit is not counted in the difference below.
  uint64_t commits = db_->Underlying()->Commits();
  ASSERT_TRUE(db_->Write("b", points));
  EXPECT_EQ(db_->Underlying()->Commits() - commits, 3u);
  EXPECT_EQ(Keys().size(), 15000u + 1);  // and the bucket record
  EXPECT_EQ(MustRead(Range()).size(), 2500u);
}

// A write to an unknown bucket must fail before it stores anything, hence the check that there are
// no keys at all.
TEST_F(StoreTest, WriteFailures) {
  auto st = db_->Write("nope", {P("m", kTen, 1)});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "bucket \"nope\" not found");
  EXPECT_TRUE(Keys().empty());

  // CreateOrUpdateBucket takes a duration and cannot produce an unreadable one, so the bad record
  // is set directly in the key/value store.
  ASSERT_TRUE(db_->Underlying()->Update([](base::KVTxn& t) { return t.Set("b.bad", "3 hours"); }));
  st = db_->Write("bad", {P("m", kTen, 1)});
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(),
              HasSubstr("failed to parse bucket duration string \"3 hours\", err: "));
}

// Shows that the retention is fixed by the first write to a bucket. Settings made before that
// write replace one another; a setting made after it does not change how long points live, not
// even points written later.
TEST_F(StoreTest, RetentionComesFromTheFirstWrite) {
  struct Case {
    const char* name;
    std::vector<nanoseconds> before_write;  // CreateOrUpdateBucket calls
    std::vector<nanoseconds> after_write;
    milliseconds probe;
    bool visible;
  };
  // In the third case the bucket has 3h at the first write and is then set to 1h. After two hours
  // both points are still there, so the second write used 3h as well.
  const Case cases[] = {
      {"last setting before the write wins", {hours(3), hours(1)}, {}, minutes(59), true},
      {"gone after the effective retention", {hours(3), hours(1)}, {}, hours(1), false},
      {"later change does not apply", {hours(3)}, {hours(1)}, hours(2), true},
      {"3h entry gone at 3h", {hours(3)}, {}, hours(3), false},
      {"3h entry seen just before", {hours(3)}, {}, hours(3) - seconds(1), true},
  };
  for (const auto& c : cases) {
    // Each case needs a new store, because the retention picked up at the first write would
    // otherwise carry over from the case before.
    SetUp();
    for (auto r : c.before_write) ASSERT_TRUE(db_->CreateOrUpdateBucket("b", r));
    ASSERT_TRUE(db_->Write("b", {P("m", kTen, 1)}));
    for (auto r : c.after_write) ASSERT_TRUE(db_->CreateOrUpdateBucket("b", r));
    // A second write after the change, at the same time as the first.
    ASSERT_TRUE(db_->Write("b", {P("m", kTen + seconds(1), 2)}));
    // The clock has not moved since either write, so both points expire at the same moment. An
    // entry is gone once its full retention has passed: with 3h it is seen at 2:59:59 and missing
    // at 3:00:00.
    clock_->Advance(c.probe);
    // Two points or none: a single one would mean that the two writes were given different
    // retentions.
    EXPECT_EQ(MustRead(Range()).size(), c.visible ? 2u : 0u) << c.name;
    // The bucket record never expires.
    EXPECT_THAT(Keys("b.b"), ElementsAre("b.b")) << c.name;
  }
}

// A retention of centuries keeps points readable instead of expiring them at once.
TEST_F(StoreTest, RetentionOfCenturiesKeepsPoints) {
  // kTen lies about 54 years after the epoch. Adding 240 years, or the 292 of nanoseconds::max(),
  // exceeds what 64-bit nanoseconds can count from 1970, so a plain sum for the expiry time would
  // overflow.
  for (nanoseconds retention : {nanoseconds(hours(24 * 365 * 240)), nanoseconds::max()}) {
    SetUp();
    ASSERT_TRUE(db_->CreateOrUpdateBucket("b", retention));
    ASSERT_TRUE(db_->Write("b", {P("m", kTen, 1, {{"source", "web"}})}));
    clock_->Advance(hours(24 * 365));
    EXPECT_EQ(MustRead(NewQuery("b").TimeRange(kTen, kTen + hours(1))).size(), 1u)
        << retention.count();
  }
}

// After Close, writes, reads and bucket changes must return errors, and closing a second time must
// succeed.
TEST_F(StoreTest, CloseIsFinalAndRepeatable) {
  ASSERT_TRUE(db_->CreateOrUpdateBucket("b", hours(1)));
  EXPECT_TRUE(db_->Close());
  EXPECT_TRUE(db_->Close());
  EXPECT_FALSE(db_->Write("b", {P("m", kTen, 1)}).has_value());
  EXPECT_FALSE(db_->Read(Range()).has_value());
  EXPECT_FALSE(db_->CreateOrUpdateBucket("b", hours(1)).has_value());
  // This checks Open itself and has nothing to do with the closed store: opening at this path is
  // expected to fail.
  EXPECT_FALSE(DB::Open("/tmp/somewhere").has_value());
}

// The messages are compared whole, so a change of wording in ValidateQuery has to be made here
// too. Equal start and end are refused because the end is exclusive and the range would hold
// nothing.
TEST_F(StoreTest, QueryValidation) {
  struct Case {
    Query q;
    const char* want;
  };
  const Case cases[] = {
      {NewQuery("").TimeRange(kTen, kTen + hours(1)), "bucket must bet set"},
      {NewQuery("b"), "start and end times must bet set"},
      {NewQuery("b").TimeRange(kTen, kTen),
       "start must be before end. start: 2024-03-01 10:00:00 +0000 UTC, end: 2024-03-01 10:00:00 "
       "+0000 UTC"},
      {NewQuery("b").TimeRange(kTen, kTen + hours(1)).Aggregate("sum", -seconds(1)),
       "aggregate window must not be negative: -1s"},
  };
  // The bucket and a point exist, so a failure can come only from the query itself.
  ASSERT_TRUE(db_->CreateOrUpdateBucket("b", hours(1)));
  ASSERT_TRUE(db_->Write("b", {P("m", kTen, 1)}));
  for (const auto& c : cases) {
    auto got = db_->Read(c.q);
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// Runs one set of five points through many filters. The values 1, 2.5, 3, 2.5 and 4 identify the
// points, and the fifth lies exactly on the end of the range, so it must not appear.
TEST_F(StoreTest, RangeAndFilters) {
  ASSERT_TRUE(db_->CreateOrUpdateBucket("b", hours(1)));
  ASSERT_TRUE(db_->Write(
      "b", {
               P("cpu", kTen, 1, {{"source", "web"}}),
               P("cpu", kTen + seconds(30), 2.5, {{"source", "web-1"}}),
               P("cpu", kTen + seconds(40), 3, {{"source", "web.x"}, {"sourceType", "file"}}),
               P("mem", kTen + seconds(50), 2.5, {{"source", "web"}}),
               P("cpu", kTen + minutes(1), 4, {{"source", "web"}}),  // outside the range
           }));
  struct Case {
    const char* name;
    Query q;
    std::vector<double> want;  // values of the points found, in time order
  };
  // The builder methods change the query they are called on, so each case starts from a new one.
  auto q = [] { return NewQuery("b").TimeRange(kTen, kTen + minutes(1)); };
  // Text bounds compare by bytes, where "-" comes before ".": web, web-1, web.x, web.y. From web-1
  // up to web.x therefore yields just the point with web-1, value 2.5. A filter that the column or
  // index scan cannot serve finds no ids and empties the result, whereas a name filter other than
  // equality is ignored.
  const Case cases[] = {
      {"range keeps start, drops end", q(), {1, 2.5, 3, 2.5}},
      {"equality is exact", q().Filter("attr.source", Equal, "web"), {1, 2.5}},
      {"value with a dot", q().Filter("attr.source", Equal, "web.x"), {3}},
      {"prefix of a value finds nothing", q().Filter("attr.source", Equal, "we"), {}},
      // Field names are lower-cased, attribute keys are matched as they are stored.
      {"attribute key keeps its case", q().Filter("attr.sourceType", Equal, "file"), {3}},
      {"attr prefix is lower-cased", q().Filter("Attr.sourceType", Equal, "file"), {3}},
      {"attribute key of another case", q().Filter("attr.sourcetype", Equal, "file"), {}},
      {"field name is lower-cased", q().Filter("NAME", Equal, "cpu"), {1, 2.5, 3}},
      {"floatvalue equal", q().Filter("floatvalue", Equal, 2.5), {2.5, 2.5}},
      {"floatvalue with a text", q().Filter("floatvalue", Equal, "2.5"), {}},
      {"floatvalue between", q().Filter("floatvalue", Between, 1.0, 3.0), {}},
      {"name after the rows", q().Filter("name", Equal, "cpu"), {1, 2.5, 3}},
      {"name between has no effect", q().Filter("name", Between, "a", "b"), {1, 2.5, 3, 2.5}},
      {"filters combine", q().Filter("name", Equal, "cpu").Filter("floatvalue", Equal, 2.5), {2.5}},
      {"attribute between in byte order",
       q().Filter("attr.source", Between, "web", "web.y"),
       {1, 2.5, 3, 2.5}},
      {"attribute between excludes the top",
       q().Filter("attr.source", Between, "web-1", "web.x"),
       {2.5}},
      {"time filter narrows",
       q().Filter("time", Between, kTen + seconds(30), kTen + seconds(41)),
       {2.5, 3}},
      {"other path finds nothing", q().Filter("host", Equal, "web"), {}},
      {"between without an upper bound finds nothing", q().Filter("attr.source", Between, "a"), {}},
      {"name compared with a number keeps nothing", q().Filter("name", Equal, int64_t{5}), {}},
      {"integer is not a float value", q().Filter("floatvalue", Equal, int64_t{3}), {}},
  };
  for (const auto& c : cases) {
    std::vector<double> got;
    // No point here has the value -1, so a point that lost its value would show up as a mismatch.
    for (const auto& p : MustRead(c.q)) got.push_back(p.FloatValue.value_or(-1));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(StoreTest, DotsInAnyPartRoundTrip) {
  // Names, bucket names, attribute keys and values with "." (and "%") come
  // back whole.
  ASSERT_TRUE(db_->CreateOrUpdateBucket("my.bucket", hours(1)));
  // The attribute value already contains the text %2E. If "%" were not escaped as well, it would
  // come back as a.b.c.
  ASSERT_TRUE(db_->Write("my.bucket", {P("cpu.usage", kTen, 7, {{"k8s.pod", "a.b%2Ec"}})}));
  auto got = MustRead(NewQuery("my.bucket")
                          .TimeRange(kTen, kTen + hours(1))
                          .Filter("name", Equal, "cpu.usage")
                          .Filter("attr.k8s.pod", Equal, "a.b%2Ec"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].String(), "cpu.usage,k8s.pod=a.b%2Ec 7 2024-03-01T10:00:00.000Z");
  // A key split at the wrong dot would be reported as an invalid entry, so the absence of warnings
  // is part of the check.
  EXPECT_TRUE(warnings_.empty());
  // A bucket whose name begins like another's keys does not see its points.
  ASSERT_TRUE(db_->CreateOrUpdateBucket("my", hours(1)));
  // The dot in the longer name is stored as %2E, so scans under "my.i." do not match keys that
  // start with "my%2Ebucket.i.".
  EXPECT_TRUE(MustRead(NewQuery("my").TimeRange(kTen, kTen + hours(1))).empty());
}

// Series a has 1, 2 and 6; series b has 10, 20 and one point without a value. That last point must
// not count, so the average of b is 30 / 2 = 15 and its count is 2.
TEST_F(StoreTest, Aggregates) {
  ASSERT_TRUE(db_->CreateOrUpdateBucket("b", hours(1)));
  ASSERT_TRUE(db_->Write("b", {
                                  P("m", kTen + seconds(1), 1, {{"source", "a"}}),
                                  P("m", kTen + seconds(2), 2, {{"source", "a"}}),
                                  P("m", kTen + seconds(3), 6, {{"source", "a"}}),
                                  P("m", kTen + seconds(4), 10, {{"source", "b"}}),
                                  P("m", kTen + seconds(5), 20, {{"source", "b"}}),
                                  P("m", kTen + seconds(6), std::nullopt, {{"source", "b"}}),
                              }));
  struct Case {
    AggregateFn fn;
    std::vector<std::string> want;
  };
  // Results carry the time of the group's first point, except for "last", which takes value and
  // time from the latest one. "median" is not a known function and leaves the first point of the
  // group unchanged.
  const Case cases[] = {
      {"count", {"m,source=a 3 2024-03-01T10:00:01.000Z", "m,source=b 2 2024-03-01T10:00:04.000Z"}},
      {"avg", {"m,source=a 3 2024-03-01T10:00:01.000Z", "m,source=b 15 2024-03-01T10:00:04.000Z"}},
      {"sum", {"m,source=a 9 2024-03-01T10:00:01.000Z", "m,source=b 30 2024-03-01T10:00:04.000Z"}},
      {"min", {"m,source=a 1 2024-03-01T10:00:01.000Z", "m,source=b 10 2024-03-01T10:00:04.000Z"}},
      {"max", {"m,source=a 6 2024-03-01T10:00:01.000Z", "m,source=b 20 2024-03-01T10:00:04.000Z"}},
      {"last", {"m,source=a 6 2024-03-01T10:00:03.000Z", "m,source=b 20 2024-03-01T10:00:05.000Z"}},
      {"median",
       {"m,source=a 1 2024-03-01T10:00:01.000Z", "m,source=b 10 2024-03-01T10:00:04.000Z"}},
  };
  for (const auto& c : cases) {
    // A window of zero puts the whole range into one window, so there is one result per source.
    auto got = MustRead(Range().GroupBy("attr.source").Aggregate(c.fn, seconds(0)));
    EXPECT_THAT(Texts(got), UnorderedElementsAreArray(c.want)) << c.fn;
  }
  // No function: every point, the one without a value included.
  auto all = MustRead(Range().GroupBy("attr.source"));
  EXPECT_EQ(all.size(), 6u);
  // Points come back in time order, so the one without a value, written for second 6, is the last.
  EXPECT_EQ(all.back().String(), "m,source=b <nil> 2024-03-01T10:00:06.000Z");

  // Windows of 2 s from the first point: [1,3) [3,5) [5,7); each result is
  // the window's first point, carrying the sum.
  auto windows = MustRead(Range().Aggregate("sum", seconds(2)).GroupBy("name"));
  // The sums are 1 + 2 = 3, 6 + 10 = 16, and 20 alone because the point at second 6 has no value.
  // Grouping by name mixes both sources, so the second result is labelled source=a after its first
  // point, although 10 came from b.
  EXPECT_THAT(Texts(windows), ElementsAre("m,source=a 3 2024-03-01T10:00:01.000Z",
                                          "m,source=a 16 2024-03-01T10:00:03.000Z",
                                          "m,source=b 20 2024-03-01T10:00:05.000Z"));

  // Without group-by paths, the series id is the key.
  EXPECT_EQ(MustRead(Range().Aggregate("count", seconds(0))).size(), 2u);
}

// A group-by path that cannot be resolved adds an empty part to the key instead of failing. Both
// points then share one group, giving 1 + 2 = 3, and the warning is issued once per point.
TEST_F(StoreTest, GroupByWarnings) {
  ASSERT_TRUE(db_->CreateOrUpdateBucket("b", hours(1)));
  ASSERT_TRUE(db_->Write("b", {P("m", kTen, 1), P("n", kTen + seconds(1), 2)}));
  auto got = MustRead(Range().GroupBy("attr.missing").Aggregate("sum", seconds(0)));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(*got[0].FloatValue, 3);
  EXPECT_THAT(warnings_, ElementsAre("attribute attr.missing not found. it will be ignored",
                                     "attribute attr.missing not found. it will be ignored"));
  // Cleared so that the count below covers just the next query.
  warnings_.clear();
  got = MustRead(Range().GroupBy("name", "time").Aggregate("count", seconds(0)));
  // "time" is ignored, but "name" still separates the points, with the keys "m," and "n,".
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(warnings_.size(), 2u);
  EXPECT_EQ(warnings_[0], "group by field time not supported. it will be ignored");

  // Nothing in the range: empty, no error.
  EXPECT_TRUE(
      MustRead(
          NewQuery("b").TimeRange(kTen - hours(2), kTen - hours(1)).Aggregate("sum", seconds(0)))
          .empty());
}

TEST_F(StoreTest, CorruptEntriesAreSkippedWithWarnings) {
  ASSERT_TRUE(db_->CreateOrUpdateBucket("b", hours(1)));
  ASSERT_TRUE(db_->Write("b", {P("m", kTen, 1)}));
  // Plants four odd entries: a row value that is not a number, an attribute key with an unescaped
  // dot, an unknown row field and a time index entry without an id. The unknown field is passed
  // over silently, so three warnings are expected.
  ASSERT_TRUE(db_->Underlying()->Update([](base::KVTxn& t) {
    (void)t.Set("b.r.1.fval", "x");
    (void)t.Set("b.r.1.attr.a.b", "v");
    (void)t.Set("b.r.1.zzz", "v");
    return t.Set("b.i.time.2024-03-01T10:00:00%2E500Z", "");  // no id
  }));
  auto got = MustRead(Range());
  ASSERT_EQ(got.size(), 1u);
  // The point is still returned although its value could not be parsed; it just has no value.
  EXPECT_FALSE(got[0].FloatValue.has_value());
  EXPECT_THAT(warnings_,
              UnorderedElementsAre(
                  "Invalid entry in key/value database: b.i.time.2024-03-01T10:00:00%2E500Z. "
                  "Ignoring",
                  "Failed to convert value string to float64: \"x\"",
                  "fieldPathParts of length 3 is not supported"));

  // The column keeps its own copy of the value, and damage there is handled differently: the scan
  // cannot decide whether the point matches, so the whole read fails.
  ASSERT_TRUE(db_->Underlying()->Update([](base::KVTxn& t) { return t.Set("b.c.fval.1", "x"); }));
  auto bad = db_->Read(Range().Filter("floatvalue", Equal, 1.0));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "failed to get item \"b.c.fval.1\"'s value, err: failed to parse float value string "
            "\"x\", err: parsing \"x\": invalid syntax");
}

// The first point expires at second 10. The second is written at second 5 and lives until 15. At
// second 11 the count is therefore 1, although the query range covers both point times.
TEST_F(StoreTest, ExpiredRowsVanishFromReads) {
  ASSERT_TRUE(db_->CreateOrUpdateBucket("b", seconds(10)));
  ASSERT_TRUE(db_->Write("b", {P("m", kTen, 1)}));
  clock_->Advance(seconds(5));
  ASSERT_TRUE(db_->Write("b", {P("m", kTen + seconds(1), 2)}));
  clock_->Advance(seconds(6));
  auto got = MustRead(Range().Aggregate("count", seconds(0)));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(*got[0].FloatValue, 1);
}

// Each write adds 100 points in one transaction, so a count that is not a multiple of 100 means a
// reader saw half a write.
TEST_F(StoreTest, ConcurrentReadersSeeWholeBatches) {
  ASSERT_TRUE(db_->CreateOrUpdateBucket("b", hours(1)));
  constexpr int kBatch = 100;  // 600 entries: one transaction per write
  // Both threads report through this flag, and it is checked after they have been joined.
  std::atomic<bool> bad{false};
  std::thread writer([&] {
    for (int w = 0; w < 30; ++w) {
      std::vector<Point> ps;
      // The times run from 0 to 2999 ms after kTen without repeats, well inside the hour that the
      // reader asks for.
      for (int i = 0; i < kBatch; ++i) ps.push_back(P("m", kTen + milliseconds(w * kBatch + i), 1));
      if (!db_->Write("b", ps)) bad = true;
    }
  });
  std::thread reader([&] {
    for (int r = 0; r < 30; ++r) {
      auto got = db_->Read(Range().Aggregate("count", seconds(0)));
      if (!got) {
        bad = true;
        continue;
      }
      // The result is empty until the first write commits. After that the points share one series
      // and one window, so the count is in the first result.
      if (!got->empty() && static_cast<int>(*(*got)[0].FloatValue) % kBatch != 0) bad = true;
    }
  });
  writer.join();
  reader.join();
  EXPECT_FALSE(bad);
  // Closing while a reader runs: the reader gets either answers or errors.
  std::thread late([&] {
    for (int r = 0; r < 20; ++r) (void)db_->Read(Range());
  });
  EXPECT_TRUE(db_->Close());
  // The thread has to be joined before it goes out of scope, since destroying a joinable
  // std::thread ends the process. It also uses db_, which the fixture destroys after the test.
  late.join();
}

// Collects the lines the process log writes.
struct LineSink : log::Writer {
  std::vector<std::string> lines;
  // The view may not outlive the call, so the line is copied into a string.
  void Write(std::string_view line) override { lines.emplace_back(line); }
};

// Checks the wording of the trace lines for a successful write, a failed write and a filtered
// read.
TEST_F(StoreTest, TraceLinesWhenTracingIsOn) {
  auto sink = std::make_shared<LineSink>();
  auto old = log::SetWriterForTest(sink);
  // Both the level and the trace file selection are set before the first operation, so that its
  // line is captured too.
  log::SetLevelWithName("debug");
  log::SetTraceFilesForTest("mvtsdb");
  ASSERT_TRUE(db_->CreateOrUpdateBucket("b", hours(1)));
  ASSERT_TRUE(db_->Write("b", {P("m", kTen, 1, {{"source", "web"}})}));
  (void)db_->Write("nope", {P("m", kTen, 1)});
  (void)db_->Read(Range().Filter("attr.source", Equal, "web"));
  // The logging state is shared by the process, so it is put back before the checks begin.
  log::SetTraceFilesForTest("");
  log::SetLevelWithName("info");
  log::SetWriterForTest(old);

  // A line holding every one of the parts (the latency between them varies).
  auto has = [&](const std::string& part, const std::string& more = "") {
    // Both parts must be in the same line, but their order is not checked.
    return std::any_of(sink->lines.begin(), sink->lines.end(), [&](const std::string& l) {
      return l.find(part) != std::string::npos && l.find(more) != std::string::npos;
    });
  };
  EXPECT_TRUE(
      has("Operation:mvtsdb.Write latency:", "ms success:true bucket: \"b\", num points: 1"));
  EXPECT_TRUE(has("Operation:mvtsdb.Write latency:", "ms success:false bucket: \"nope\""));
  EXPECT_TRUE(
      has("invertedScan will run from prefix \"b.i.attr.source.web\" to "
          "\"b.i.attr.source.web\". Filter was: attr.source = web"));
  // The prefix ends with a dot after the id, which keeps the rows of id 10 out of a fetch for id
  // 1.
  EXPECT_TRUE(
      has("getRow will fetch kv entries for prefix \"b.r.1.\" from bucket b. Doc ID was: 1"));
  // This line appears although the query has no function, because the tracking starts before the
  // early return.
  EXPECT_TRUE(has("Operation:mvtsdb.applyAggregates"));
  EXPECT_TRUE(has("Operation:mvtsdb.Read latency:", "ms success:true {bucket: \"b\""));
}

// Checks text forms and field name handling alone, so it needs no fixture.
TEST(QueryTextTest, Texts) {
  EXPECT_EQ((QueryFilter{"attr.source", Equal, std::string("web"), {}}.String()),
            "attr.source = web");
  EXPECT_EQ((QueryFilter{"floatvalue", Between, 1.5, int64_t{3}}.String()),
            "floatvalue between [1.5, 3]");
  // The cast makes an operator outside the enum, which must print as a number instead of an empty
  // text.
  EXPECT_EQ((QueryFilter{"x", static_cast<ComparisonOperator>(7), {}, {}}.String()),
            "<unknown operator 7>");
  // The attributes are given as z, a and must come out as a, z, so that equal sets of attributes
  // give the same series id.
  Point p{"cpu", TimePoint(milliseconds(60'250)), 0.5, {{"z", "1"}, {"a", "2"}}};
  EXPECT_EQ(p.SeriesID(), "cpu,a=2,z=1");
  EXPECT_EQ(p.String(), "cpu,a=2,z=1 0.5 1970-01-01T00:01:00.250Z");
  // The comma after the name stays even when there are no attributes.
  EXPECT_EQ((Point{"cpu", {}, 1, {}}.SeriesID()), "cpu,");
  // Filter accepts more values than the operator uses. The second is kept as Value2, but equality
  // does not print it, and the third is not stored.
  auto q = NewQuery("b")
               .TimeRange(TimePoint(seconds(0)), TimePoint(seconds(60)))
               .Filter("Name", Equal, "cpu", "ignored", "too")
               .GroupBy("attr.source")
               .Aggregate("sum", seconds(0));
  ASSERT_EQ(q.filters().size(), 1u);
  EXPECT_EQ(q.filters()[0].FieldPath, "name");
  EXPECT_EQ(NewQuery("b").Filter("ATTR.Source.Type", Equal, "x").filters()[0].FieldPath,
            "attr.Source.Type");
  EXPECT_EQ(std::get<std::string>(q.filters()[0].Value2), "ignored");
  EXPECT_EQ(q.String(),
            "{bucket: \"b\", start: 1970-01-01T00:00:00.000Z, end: 1970-01-01T00:01:00.000Z, "
            "filters: [name = cpu], groupby: [attr.source], aggregate: \"sum\", window: 0s}");
}

}  // namespace
}  // namespace mv::mvtsdb
