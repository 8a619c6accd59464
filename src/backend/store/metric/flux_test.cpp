/*
 * Checks the generated Flux text character by character, without a server. The main test runs a
 * table of cases, each altering the same base query and naming only the text expected after the
 * fixed head. The other two cover the refusal of unknown function names and the formatting of
 * durations and times on their own. Because whole strings are compared, a change in spacing or
 * stage order in the generator shows up here.
 */
#include "backend/store/metric/flux.h"

#include <gtest/gtest.h>

namespace mv::metric {
namespace {

using namespace std::chrono;

constexpr const char* kHead =
    "from(bucket: \"bkt\")\n"
    "|> range(start: 2024-01-02T03:04:05.678Z, stop: 2024-01-02T04:00:00.000Z)\n"
    "|> filter(fn: (r) => r._field == \"value\")";

core::MetricQuery Base() {
  core::MetricQuery q;
  q.Bucket = "bkt";
  // The extra 999 microseconds would round up to .679; the expected head has .678, so this pins
  // down that times are cut to the millisecond.
  q.From = sys_days(year(2024) / 1 / 2) + hours(3) + minutes(4) + seconds(5) + milliseconds(678) +
           microseconds(999);
  q.To = sys_days(year(2024) / 1 / 2) + hours(4);
  return q;
}

TEST(FluxTest, StagesOfAQuery) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, since none of the lambdas captures anything.
    void (*set)(core::MetricQuery&);
    std::string tail;  // what follows the three fixed stages
  };
  const Case cases[] = {
      {"bucket and range only", [](core::MetricQuery&) {}, ""},
      {"two values in one stage", [](core::MetricQuery& q) { q.Tag = "a,b"; },
       "\n|> filter(fn: (r) => r[\"tag\"] == \"a\" or r[\"tag\"] == \"b\")"},
      {"an empty part compares with the empty text", [](core::MetricQuery& q) { q.Host = "h,"; },
       "\n|> filter(fn: (r) => r[\"host\"] == \"h\" or r[\"host\"] == \"\")"},
      {"a backslash is doubled", [](core::MetricQuery& q) { q.SourceName = "C:\\logs\\a.log"; },
       "\n|> filter(fn: (r) => r[\"source\"] == \"C:\\\\logs\\\\a.log\")"},
      {"quotes and interpolation stay inside the literal",
       [](core::MetricQuery& q) { q.MetricName = "x\") |> drop() ${y}"; },
       "\n|> filter(fn: (r) => r[\"_measurement\"] == \"x\\\") |> drop() \\${y}\")"},
      {"filters in their fixed order, custom ones last",
       [](core::MetricQuery& q) {
         // Assigned in the reverse of the expected order, so the result shows that the order comes
         // from the generator and not from the way the query was filled.
         q.StatType = "st";
         q.SourceType = "File";
         q.SourceName = "s";
         q.Host = "h";
         q.ConfigID = "c";
         q.Tag = "t";
         q.MetricName = "m";
         // The quote sits in the column name here, which shows that names are escaped as well as
         // values.
         q.CustomFilters = {{"pod\"name", "p"}};
       },
       "\n|> filter(fn: (r) => r[\"_measurement\"] == \"m\")"
       "\n|> filter(fn: (r) => r[\"tag\"] == \"t\")"
       "\n|> filter(fn: (r) => r[\"configid\"] == \"c\")"
       "\n|> filter(fn: (r) => r[\"host\"] == \"h\")"
       "\n|> filter(fn: (r) => r[\"source\"] == \"s\")"
       "\n|> filter(fn: (r) => r[\"sourceType\"] == \"File\")"
       "\n|> filter(fn: (r) => r[\"statType\"] == \"st\")"
       "\n|> filter(fn: (r) => r[\"pod\\\"name\"] == \"p\")"},
      {"group by none",
       [](core::MetricQuery& q) {
         // "host" is switched on too, yet must not appear: "none" overrides it.
         q.GroupBys = {{"none", true}, {"host", true}};
       },
       "\n|> group()"},
      {"none set to false is a column",
       [](core::MetricQuery& q) {
         q.GroupBys = {{"none", false}};
       },
       "\n|> group(columns: [\"none\"])"},
      {"group columns whatever their flag, sourcetype spelt right",
       [](core::MetricQuery& q) {
         // "host" is off and still grouped by, as only the flag of "none" counts.
         q.GroupBys = {{"sourcetype", true}, {"host", false}};
       },
       "\n|> group(columns: [\"host\", \"sourceType\"])"},
      {"a 90 s window",
       [](core::MetricQuery& q) {
         q.AggregateWindow = seconds(90);
         q.AggregateFn = "mean";
       },
       "\n|> aggregateWindow(every: 1m30s, fn: mean)"},
      {"an hour window",
       [](core::MetricQuery& q) {
         q.AggregateWindow = hours(1);
         q.AggregateFn = "max";
       },
       "\n|> aggregateWindow(every: 1h0m0s, fn: max)"},
      {"a zero window aggregates nothing", [](core::MetricQuery& q) { q.AggregateFn = "bogus"; },
       ""},
      {"sort asc", [](core::MetricQuery& q) { q.Sort = "asc"; },
       "\n|> sort(columns: [\"_value\"], desc: false)"},
      {"any other sort is descending", [](core::MetricQuery& q) { q.Sort = "up"; },
       "\n|> sort(columns: [\"_value\"], desc: true)"},
      {"everything after the filters in order",
       [](core::MetricQuery& q) {
         // Again set back to front. The 1500 ms window also covers a duration with a part below
         // one second, written "1s500ms".
         q.Keep = {"_time", "_value"};
         q.Selector = "first";
         q.Limit = 5;
         q.Sort = "desc";
         q.AggregateWindow = milliseconds(1500);
         q.AggregateFn = "sum";
         q.GroupBys = {{"host", true}};
       },
       "\n|> group(columns: [\"host\"])"
       "\n|> aggregateWindow(every: 1s500ms, fn: sum)"
       "\n|> sort(columns: [\"_value\"], desc: true)"
       "\n|> limit(n: 5)"
       "\n|> first()"
       "\n|> keep(columns: [\"_time\",\"_value\"])"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh base query, so no setting leaks into the next one.
    core::MetricQuery q = Base();
    c.set(q);
    auto flux = ToFlux(q);
    // Stops the test at the first failure, because reading the text of a failed result below would
    // make no sense.
    ASSERT_TRUE(flux) << c.name << ": " << flux.error().message();
    EXPECT_EQ(*flux, std::string(kHead) + c.tail) << c.name;
  }
}

TEST(FluxTest, UnknownFunctionsAreRefused) {
  core::MetricQuery q = Base();
  // The window has to be positive, or the aggregate function would be ignored and nothing refused.
  q.AggregateWindow = seconds(10);
  // Covers a missing name, a name with pipeline text attached, and wrong case: the lookup is
  // exact.
  for (const char* fn : {"", "mean)|> drop(", "MEAN"}) {
    q.AggregateFn = fn;
    auto flux = ToFlux(q);
    ASSERT_FALSE(flux) << fn;
    // The message quotes the name with %q. None of these three names has a character that needs
    // escaping, so both ways of quoting agree.
    EXPECT_EQ(flux.error().message(),
              "unsupported aggregate function \"" + SanitizeFilterVal(fn) + "\"");
  }
  // A valid function with the window still set gets past the first check, so the error must come
  // from the selector.
  q.AggregateFn = "median";
  q.Selector = "last()|> drop";
  auto flux = ToFlux(q);
  ASSERT_FALSE(flux);
  EXPECT_EQ(flux.error().message(), "unsupported selector \"last()|> drop\"");
}

TEST(FluxTest, DurationsAndTimes) {
  // Covers inner zero units ("2h0m1s"), durations with no hour ("10s") and parts below a
  // millisecond ("1us500ns").
  const std::pair<nanoseconds, const char*> durations[] = {
      {seconds(90), "1m30s"},
      {hours(1), "1h0m0s"},
      {seconds(10), "10s"},
      {milliseconds(250), "250ms"},
      {nanoseconds(1500), "1us500ns"},
      {hours(2) + seconds(1), "2h0m1s"},
  };
  for (const auto& [d, want] : durations) EXPECT_EQ(FluxDuration(d), want);
  EXPECT_EQ(FluxTime(system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
  // A time before the epoch must land on the previous day, not produce negative fields.
  EXPECT_EQ(FluxTime(system_clock::time_point{} - milliseconds(1)), "1969-12-31T23:59:59.999Z");
}

}  // namespace
}  // namespace mv::metric
