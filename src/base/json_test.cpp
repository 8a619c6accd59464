/*
 * Compares escaped strings and printed numbers with exact expected texts, one table row each, then
 * builds a whole document through chained writer calls and checks it both as text and through an
 * independent parser.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace mv::base {
namespace {

// The row of control bytes passes its length, since a view of the bare literal would end at the
// zero byte. Invalid input is replaced byte by byte, so the three-byte surrogate gives three
// replacements.
TEST(JsonTest, StringEscapes) {
  struct {
    std::string_view in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"<a href=\"x\">&</a>", "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"nl\ncr\rtab\t", "\"nl\\ncr\\rtab\\t\""},
      {std::string_view("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x7f", "\"\x7f\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\\u2028\\u2029\""},
      {"bad\xFFutf\xC3", "\"bad\\ufffdutf\\ufffd\""},
      {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // an encoded surrogate is invalid
  };
  for (const auto& c : cases) EXPECT_EQ(JsonQuote(c.in), c.want) << c.in;
}

// The rows pin both switches to an exponent: 1e20 is still written in full but 1e21 is not, and
// 0.000001 stays decimal while a tenth of it does not.
TEST(JsonTest, FloatForms) {
  struct {
    double v;
    std::string_view want;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {1e6, "1000000"},
      {123456789, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonFloat(c.v), c.want) << c.v;
}

TEST(JsonTest, WriterKeepsOrderAndParses) {
  JsonWriter w;
  w.BeginObject();
  w.Key("z").String("<x>");
  w.Key("a").BeginArray().Int(-1).Uint(2).Float(0.5).Bool(true).Null().EndArray();
  w.Key("o").BeginObject().EndObject();
  w.Key("raw").Raw("{\"k\":1}");
  w.EndObject();
  EXPECT_EQ(w.str(),
            "{\"z\":\"\\u003cx\\u003e\",\"a\":[-1,2,0.5,true,null],\"o\":{},\"raw\":{\"k\":1}}");
  // Parsing shows that the escaped text reads back as "<x>".
  auto parsed = nlohmann::json::parse(w.str());
  EXPECT_EQ(parsed["z"], "<x>");
  EXPECT_EQ(parsed["a"].size(), 5u);
}

}  // namespace
}  // namespace mv::base
