/*
 * Feeds literal CSV answers to the reader and checks the typed rows, the column defaults, the
 * error texts and the number of rows delivered before a stop. The time parser is also tested on
 * its own, with texts it must take and texts it must refuse.
 */
#include "backend/client/influx/query_result.h"

#include <gtest/gtest.h>

namespace mv::influx {
namespace {

using std::chrono::nanoseconds;

// Two tables with different columns and "\r\n" line ends. The second row leaves `_value` and
// `host` empty, of which only `host` has a default, and the last value holds a comma, doubled
// quotes and a line break inside its quotes.
constexpr const char* kTwoTables =
    "#datatype,string,long,dateTime:RFC3339,double,string,string\r\n"
    "#group,false,false,false,false,true,true\r\n"
    "#default,_result,,,,,h0\r\n"
    ",result,table,_time,_value,_measurement,host\r\n"
    ",,0,2024-01-01T00:00:00Z,1.5,cpu,h1\r\n"
    ",,0,2024-01-01T00:00:10.5Z,,cpu,\r\n"
    "\r\n"
    "#datatype,string,long,dateTime:RFC3339Nano,long,string,string\r\n"
    "#group,false,false,false,false,true,false\r\n"
    "#default,_result,,,,,\r\n"
    ",result,table,_time,_value,_measurement,note\r\n"
    ",,1,2024-01-01T00:00:00.000000001Z,-42,mem,\"a, \"\"quoted\"\"\nline\"\r\n"
    "\r\n";

TEST(QueryResultTest, ReadsTablesTypedWithDefaults) {
  QueryResult r(kTwoTables);
  // Rows are copied because the reader reuses its one row. The checks on the first rows run after
  // the second table was read, so they also prove that copies keep their own column names.
  std::vector<Row> rows;
  while (r.Next()) rows.push_back(r.Record());
  ASSERT_TRUE(r.Err()) << r.Err().error().message();
  ASSERT_EQ(rows.size(), 3u);

  const Time t0 = std::chrono::sys_days(std::chrono::year(2024) / 1 / 1);
  EXPECT_EQ(std::get<Time>(*rows[0].Find("_time")), t0);
  EXPECT_EQ(std::get<double>(*rows[0].Find("_value")), 1.5);
  EXPECT_EQ(std::get<std::string>(*rows[0].Find("host")), "h1");
  EXPECT_EQ(std::get<std::string>(*rows[0].Find("result")), "_result");  // from #default
  EXPECT_EQ(std::get<int64_t>(*rows[0].Find("table")), 0);
  // An empty double without a default is absent; an empty string takes the default.
  EXPECT_EQ(std::get<Time>(*rows[1].Find("_time")), t0 + std::chrono::milliseconds(10500));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(*rows[1].Find("_value")));
  EXPECT_EQ(std::get<std::string>(*rows[1].Find("host")), "h0");
  // The second table has its own columns and types.
  EXPECT_EQ(rows[2].Find("host"), nullptr);
  // `_value` was a double in the first table and is a long here, so the type must come from the
  // second "#datatype" line.
  EXPECT_EQ(std::get<int64_t>(*rows[2].Find("_value")), -42);
  EXPECT_EQ(std::get<Time>(*rows[2].Find("_time")), t0 + nanoseconds(1));
  EXPECT_EQ(std::get<std::string>(*rows[2].Find("note")), "a, \"quoted\"\nline");
}

TEST(QueryResultTest, StopsWithAnErrorOnErrorTablesAndBrokenAnswers) {
  struct Case {
    const char* name;
    std::string csv;
    int rows_before;
    std::string want_err;
  };
  // A complete table start with bare "\n" line ends; the cases append their rows to it.
  const std::string head =
      "#datatype,string,long,double\n#group,false,false,false\n#default,_result,,\n"
      ",result,table,_value\n";
  const Case cases[] = {
      {"error table",
       "#datatype,string,string\n#group,true,true\n#default,,\n,error,reference\n"
       ",\"failed to parse query: bad\",897\n",
       0, "query failed: failed to parse query: bad (reference 897)"},
      {"error table after data",
       head + ",,0,1\n\n#datatype,string,string\n#group,true,true\n#default,,\n,error,reference\n"
              ",runtime error,\n",
       1, "query failed: runtime error"},
      {"row cut short", head + ",,0,1\n,,0", 1,
       "query answer row has 2 values, its table 3 columns"},
      {"cut inside quotes", head + ",,0,\"1.5", 0, "query answer ends inside a quoted value"},
      {"bad double", head + ",,0,x1\n", 0,
       "query answer value \"x1\" of column \"_value\": not a double"},
  };
  // Rows before the fault must still be delivered, and a further Next after the error must stay
  // false.
  for (const Case& c : cases) {
    QueryResult r(c.csv);
    int n = 0;
    while (r.Next()) ++n;
    EXPECT_EQ(n, c.rows_before) << c.name;
    ASSERT_FALSE(r.Err()) << c.name;
    EXPECT_EQ(r.Err().error().message(), c.want_err) << c.name;
    EXPECT_FALSE(r.Next()) << c.name;
  }
  // An empty answer is a complete answer with no rows.
  QueryResult empty("");
  // No text at all must not be mistaken for an answer that broke off.
  EXPECT_FALSE(empty.Next());
  EXPECT_TRUE(empty.Err());
}

TEST(QueryResultTest, ParsesRFC3339) {
  const Time epoch{};
  struct Case {
    const char* text;
    Time want;
  };
  // The last case in numbers: 23:59:59.5 at offset -00:30 is 00:29:59.5 UTC on the next day,
  // thirty minutes after the epoch less 500 ms. The twelve-digit fraction is cut to nine digits.
  const Case good[] = {
      {"1970-01-01T00:00:00Z", epoch},
      {"1970-01-01T01:00:00+01:00", epoch},
      {"1970-01-01T00:00:00.123456789123Z", epoch + nanoseconds(123456789)},
      {"1969-12-31T23:59:59.5-00:30",
       epoch + std::chrono::minutes(30) - std::chrono::milliseconds(500)},
  };
  for (const Case& c : good) {
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(*t, c.want) << c.text;
  }
  // Among these are a month 13, a time with no zone, a point with no digits after it, a character
  // left over after the zone, and a day its month does not have.
  for (const char* bad :
       {"", "1970-01-01", "1970-13-01T00:00:00Z", "1970-01-01T00:00:00", "1970-01-01T00:00:00.Z",
        "1970-01-01T00:00:00Zx", "1970-02-30T00:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace mv::influx
