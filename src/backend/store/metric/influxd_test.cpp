// The repository's write body against a real influxd (1.6 speaks only the v1 write API, which
// reads line protocol the same way), read back with SELECT and SHOW TAG VALUES.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backend/store/metric/metric_influxd_testing.h"
#include "backend/store/metric/metric_testing.h"
#include "base/testpeer.h"

namespace mv::metric {
namespace {

using testing::FakeClient;

// Percent-encodes everything except letters, digits and "-", "_", ".", so a statement survives as
// one query parameter: a space becomes %20 and "=" becomes %3D. The loop reads unsigned chars
// because isalnum and the table index need non-negative values.
std::string Escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// influxd on free loopback ports in a temporary folder, reporting off.
class Influxd : public testing::InfluxdProcess {
 public:
  std::string Start() { return InfluxdProcess::Start("/tmp/mv_metric_influxd"); }

  // The series of an InfluxQL statement's answer.
  nlohmann::json Series(const std::string& db, const std::string& q) {
    // With epoch=ns the times come back as integer nanoseconds instead of date text, so they can
    // be compared exactly.
    auto r = Send("POST", "/query?db=" + db + "&epoch=ns&q=" + Escape(q), "");
    if (!r || r->status != 200) {
      // Records the failure without ending the test; the empty array then makes the callers' loops
      // do nothing.
      ADD_FAILURE() << q << ": " << (r ? r->body : r.error().message());
      return nlohmann::json::array();
    }
    auto doc = nlohmann::json::parse(r->body);
    // The answer has no "series" key when nothing matches, hence the default.
    return doc["results"][0].value("series", nlohmann::json::array());
  }
};

// Fills the fields the test does not vary with awkward text (a space, "=", backslashes), leaving
// name, value, time and attributes to the caller.
core::DataPoint DP(std::string name, double v, int64_t t, std::map<std::string, std::string> a) {
  core::DataPoint dp;
  dp.Name = std::move(name);
  dp.Val = v;
  dp.Nanosec = t;
  dp.Tag = "prod";
  dp.Host = "host 1";
  dp.ConfigID = "c=1";
  dp.Source = "Morv|stat|host 1|File|C:\\logs\\app.log";
  dp.Attributes = std::move(a);
  return dp;
}

TEST(InfluxdRoundTripTest, NamesTagsAndValuesComeBackAsWritten) {
  if (std::string(MV_INFLUXD).empty()) {
    MV_SKIP_WITHOUT_PEER("influxd is not installed (Debian package influxdb)");
  }
  Influxd server;
  const std::string why = server.Start();
  ASSERT_EQ(why, "");
  ASSERT_TRUE(server.Send("POST", "/query?q=" + Escape("CREATE DATABASE rt"), ""));

  // The values are hard to carry as text: 0.1, the lowest double and the smallest positive one.
  // The names and attributes hold the characters line protocol must escape. The "dir" point has to
  // stay last, since the final loop skips the last entry.
  std::vector<core::DataPoint> points = {
      DP("cpu user,perc=x.value", 0.1, 1, {{"blank", "a b"}, {"comma", "a,b"}, {"eq", "a=b"}}),
      DP("back\\slash", -1.7976931348623157e308, 2,
         {{"unc", "\\\\srv\\share"}, {"even", "a\\\\,b"}, {"k e,y=", "v"}}),
      DP("tiny", 4.9406564584124654e-324, 1700000000123456789, {{"sourceType", "File"}}),
      DP("big", 123456789.125, 3, {{"n", "1e21"}}),
      // No exact form: left out, the rest of the batch still goes.
      DP("dir", 1, 4, {{"path", "C:\\logs\\"}}),
  };
  FakeClient::Shared s;
  Repo repo(std::make_unique<FakeClient>(&s));
  ASSERT_TRUE(repo.Write(base::Background(), "rt", points));
  // The whole batch travels in one body, which is then sent to the real server unchanged.
  ASSERT_EQ(s.bodies.size(), 1u);
  auto w = server.Send("POST", "/write?db=rt&precision=ns", s.bodies[0]);
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_EQ(w->status, 204) << w->body << "\n" << s.bodies[0];

  // Every written point as measurement -> its tags, value and time.
  std::map<std::string, std::map<std::string, std::string>> tags;
  for (const auto& series : server.Series("rt", "SHOW TAG VALUES FROM /.*/ WITH KEY =~ /.*/")) {
    for (const auto& kv : series["values"]) {
      // Each row is a key and a value. One value per key is enough, as each measurement holds a
      // single point.
      tags[series["name"].get<std::string>()][kv[0].get<std::string>()] = kv[1].get<std::string>();
    }
  }
  std::map<std::string, std::pair<double, int64_t>> values;
  for (const auto& series : server.Series("rt", "SELECT \"value\" FROM /.*/")) {
    // Rows are time first, then the selected value.
    const auto& row = series["values"][0];
    values[series["name"].get<std::string>()] = {row[1].get<double>(), row[0].get<int64_t>()};
  }
  // Five points went in and "dir" was left out.
  ASSERT_EQ(values.size(), 4u) << s.bodies[0];
  EXPECT_FALSE(values.contains("dir"));
  for (size_t i = 0; i + 1 < points.size(); ++i) {
    const core::DataPoint& dp = points[i];
    std::map<std::string, std::string> want;
    for (const auto& [k, v] : dp.Attributes) {
      if (!v.empty()) want[k] = v;
    }
    // The maps must match exactly, so a stray tag made from Tag, Host or another fixed field would
    // fail as well.
    EXPECT_EQ(tags[dp.Name], want) << dp.Name;
    ASSERT_TRUE(values.contains(dp.Name)) << dp.Name;
    // Compared without tolerance: the text written must give back the very same double.
    EXPECT_EQ(values[dp.Name].first, dp.Val) << dp.Name;
    EXPECT_EQ(values[dp.Name].second, dp.Nanosec) << dp.Name;
  }
}

}  // namespace
}  // namespace mv::metric
