#include "backend/client/influx/point.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace mv::influx {
namespace {

Point P(std::string_view name, std::vector<Tag> tags, double v = 1.5, int64_t t = 7) {
  Point p;
  p.Measurement = name;
  p.Tags = std::move(tags);
  p.Value = v;
  p.Time = t;
  return p;
}

TEST(LineProtocolTest, EscapesSortsAndWritesShortestDigits) {
  struct Case {
    Point p;
    std::string want;
  };
  const Case cases[] = {
      {P("cpu", {}), "cpu value=1.5 7\n"},
      // Tags sorted by key whatever their order; empty keys and values left out.
      {P("cpu", {{"z", "1"}, {"a", "2"}, {"e", ""}, {"", "x"}}), "cpu,a=2,z=1 value=1.5 7\n"},
      // Measurement: comma and blank escaped, "=" kept; tags: "=" escaped too.
      {P("a b,c=d", {{"k ey", "v,a=l ue"}}), "a\\ b\\,c=d,k\\ ey=v\\,a\\=l\\ ue value=1.5 7\n"},
      // Backslashes inside a text stay as they are, even runs before a separator included.
      {P("m", {{"path", "C:\\logs\\x"}, {"unc", "\\\\srv\\share"}, {"two", "a\\\\,b"}}),
       "m,path=C:\\logs\\x,two=a\\\\\\,b,unc=\\\\srv\\share value=1.5 7\n"},
      {P("m", {}, 1e6, -5), "m value=1e+06 -5\n"},
      {P("m", {}, 0.1, 0), "m value=0.1 0\n"},
      {P("m", {}, 1, 1), "m value=1 1\n"},
      {P("m", {}, 1.7976931348623157e308, 1), "m value=1.7976931348623157e+308 1\n"},
      {P("m", {}, -2.5e-05, 1), "m value=-2.5e-05 1\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    EncodeReport rep = AppendLines({&c.p, 1}, out);
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(rep.encoded, 1);
    EXPECT_EQ(rep.left_out, 0);
  }
}

TEST(LineProtocolTest, LeavesOutWhatItCannotCarry) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Point bad[] = {
      P("nan", {}, nan),
      P("inf", {}, -inf),
      P("", {}),
      P("#comment", {}),
      P("line\nbreak", {}),
      P("m", {{"k", "a\nb"}}),
      P("m", {{"k\n", "v"}}),
      P("m", {{"dir", "C:\\logs\\"}}),  // would escape the comma or blank after it
      P("m", {{"k", "a\\,b"}}),         // one backslash before a comma
      P("m", {{"k", "a\\ b"}}),         // ... before a blank
      P("m", {{"k", "a\\=b"}}),         // ... before "="
      P("m", {{"k", "a\\\\\\,b"}}),     // an odd run of three
      P("trail\\", {}),
      P("m", {{"key\\", "v"}}),
  };
  for (const Point& p : bad) {
    EXPECT_FALSE(Unencodable(p).empty()) << p.Measurement;
  }
  // Only the faulty points are left out; the report names the first of them.
  std::vector<Point> batch = {P("ok1", {}), P("nan", {}, nan), P("ok2", {}), P("", {})};
  std::string out;
  EncodeReport rep = AppendLines(batch, out);
  EXPECT_EQ(out, "ok1 value=1.5 7\nok2 value=1.5 7\n");
  EXPECT_EQ(rep.encoded, 2);
  EXPECT_EQ(rep.left_out, 2);
  EXPECT_EQ(rep.first_left_out, "nan");
  EXPECT_EQ(rep.reason, "the value is not a finite number");
  // An empty tag may hold anything: it is not written.
  EXPECT_TRUE(Unencodable(P("m", {{"k", ""}, {"", "a\nb"}})).empty());
}

}  // namespace
}  // namespace mv::influx
