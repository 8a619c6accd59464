#include "pkg/exp/prom_text.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "pkg/exp/exp.h"
#include "pkg/exp/json_text.h"

namespace mv::exp {
namespace {

// The lines as the endpoint wrote them before it wrote straight into the page: a string per name
// and label, a map of the names seen, and printf for the value. What the writer must still give.
namespace before {

bool IsNameChar(char c, bool label, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return true;
  if (c == ':' && !label) return true;
  return !first && c >= '0' && c <= '9';
}

std::string SanitizeName(std::string_view name, bool label) {
  std::string out;
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) out += '_';
  for (char c : name) out += IsNameChar(c, label, out.empty()) ? c : '_';
  return out;
}

std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size();) {
    const char c = v[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      const size_t n = internal::Utf8SequenceLength(v.substr(i));
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(v.substr(i, n));
        i += n;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[512];
  std::snprintf(buf, sizeof(buf), "%f", v);
  return buf;
}

std::string PromLine(const PromMetric& m) {
  std::string line = SanitizeName(m.Name, false);
  line += '{';
  std::map<std::string, bool> seen;
  bool first = true;
  for (const auto& [key, value] : m.Labels) {
    std::string k = SanitizeName(key, true);
    while (k.size() > 1 && k[0] == '_' && k[1] == '_') k.erase(0, 1);
    if (!seen.emplace(k, true).second) continue;
    if (!first) line += ',';
    first = false;
    line += k;
    line += "=\"";
    line += EscapeLabelValue(value);
    line += '"';
  }
  line += "} ";
  line += FormatValue(m.Value);
  if (m.Timestamp != 0) {
    line += ' ';
    line += std::to_string(m.Timestamp);
  }
  line += '\n';
  return line;
}

}  // namespace before

// Names, label sets and values that take each turn of the writer: names and keys made valid,
// keys that become one name in either order, reserved names, every escape and byte sequence a
// value may hold, and numbers of every form "%f" writes.
TEST(PromTextTest, WritesWhatTheFormerLinesWrote) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::string> names = {
      "", "x", "9lives", "a.b-c/d e", "ns:sub", "é.x", ":ok", "{a}=b", "count_total",
      // Longer than the room of a short string, and than twice it.
      "latency_duration.p95", "9" + std::string(40, '.')};
  const std::vector<std::map<std::string, std::string>> label_sets = {
      {},
      {{"host", "web-1"}, {"metricType", "stat"}, {"workflow", "wf"}},
      {{"", "empty key"}, {"_", "one underscore"}},
      {{"__name__", "x"}, {"__a", "y"}, {"___b", "z"}, {"__", "w"}, {"_a", "dup of __a"}},
      {{"a.b", "1"}, {"a_b", "2"}, {"a~b", "3"}, {"a:b", "4"}},
      {{"9k", "v"}, {"_9k", "dup"}, {"k9", "w"}},
      {{"a_rather_long_label_name.with.dots", "v"},
       {"a_rather_long_label_name_with_dots", "dup"},
       {std::string(40, '_') + "x", "y"}},
      {{"é", "3"}, {"_", "dropped"}, {"__", "dup"}},
      {{"q", "say \"hi\"\\"}, {"nl", "one\ntwo\n"}, {"tab", "a\tb\r"}, {"e", ""}},
      {{"utf8", "é€😀"},
       {"bad", "a\xff\xfe"},
       {"cut", "\xe2\x82"},
       {"surrogate", "\xed\xa0\x80"},
       {"overlong", "\xc0\xaf\xe0\x80\x80\xf0\x80\x80\x80"},
       {"beyond", "\xf4\x90\x80\x80"},
       {"max", "\xf4\x8f\xbf\xbf"},
       {"mixed", "p\\\xff\"q\n\xc3"}},
  };
  const std::vector<double> values = {
      0,
      -0.0,
      1,
      -1,
      1.5,
      -2.25,
      0.1,
      0.4,
      1e-7,
      -1e-7,
      5e-7,
      -5e-7,
      1.5e-6,
      2.5e-6,
      0.0078125,  // halfway between two six-digit texts: to even
      0.0234375,
      -0.0078125,
      1.0000005,
      123456.789012345,
      999999.9999995,
      1e15,
      1e15 + 0.5,
      9007199254740992.0,  // 2^53
      9007199254740994.0,
      9223372036854774784.0,  // the largest double below 2^63
      9223372036854775808.0,  // 2^63
      -9223372036854775808.0,
      1e19,
      1.8446744073709552e19,
      1e300,
      DBL_MAX,
      -DBL_MAX,
      DBL_MIN,
      -DBL_MIN,
      std::numeric_limits<double>::denorm_min(),
      std::nan(""),
      -std::nan(""),
      inf,
      -inf,
  };
  const std::vector<int64_t> stamps = {0, 1, -7, 1704067200000, INT64_MAX, INT64_MIN};
  size_t i = 0;
  for (const auto& name : names) {
    for (const auto& labels : label_sets) {
      // Each value and stamp with several names and label sets, without the full product.
      for (size_t n = 0; n < 5; ++n, ++i) {
        const PromMetric m{name, labels, values[i % values.size()], stamps[i % stamps.size()]};
        EXPECT_EQ(PromLine(m), before::PromLine(m)) << "name " << name << " case " << i;
      }
    }
  }
  for (const double v : values) {
    for (const int64_t t : stamps) {
      const PromMetric m{"v", {{"k", "v"}}, v, t};
      EXPECT_EQ(PromLine(m), before::PromLine(m)) << v << " at " << t;
    }
  }
}

// A byte to escape, or a sequence to check, at every place of values of every length: before,
// inside and after the runs the writer skips over at once.
TEST(PromTextTest, EscapesAtEveryPlaceOfAValue) {
  const std::vector<std::string> specials = {"\\",       "\"",       "\n",      "\xff",
                                             "\xc3\xa9", "\xe2\x82", "\x7f\x01"};
  for (const std::string& special : specials) {
    for (size_t before_it = 0; before_it < 20; ++before_it) {
      for (size_t after_it : {0, 1, 7, 8, 9, 17}) {
        const std::string value =
            std::string(before_it, 'a') + special + std::string(after_it, 'b') + special;
        const PromMetric m{
            "n", {{"k", value}, {"z", std::string(before_it + after_it, 'c')}}, 1, 0};
        ASSERT_EQ(PromLine(m), before::PromLine(m)) << before_it << " " << after_it;
      }
    }
  }
}

// "%f" of numbers drawn over the range the text is written for: wholes and fractions near them,
// multiples of powers of two that fall halfway between two texts, and bit patterns of every
// exponent.
TEST(PromTextTest, ValuesAsPrintfWritesThem) {
  std::vector<double> values;
  for (int k = -300; k <= 300; ++k) {
    values.push_back(k / 128.0);
    values.push_back(k / 1024.0);
    values.push_back(k * 1e-6);
    values.push_back(std::nextafter(static_cast<double>(k), 1e9));
    values.push_back(std::nextafter(static_cast<double>(k), -1e9));
  }
  std::mt19937_64 random(74);
  for (int n = 0; n < 20000; ++n) {
    const double unit = std::ldexp(static_cast<double>(random() >> 11), -53);  // [0, 1)
    const int exponent = static_cast<int>(random() % 160) - 40;                // 2^-40 to 2^119
    values.push_back((n % 2 == 0 ? 1 : -1) * std::ldexp(unit, exponent));
  }
  for (int n = 0; n < 2000; ++n) {
    // Wholes of every size a double holds below 2^64, and their neighbours.
    const double whole = std::ldexp(1.0, n % 64) + static_cast<double>(random() % 1000);
    values.push_back(whole);
    values.push_back(std::nextafter(whole, 0.0));
  }
  for (const double v : values) {
    const PromMetric m{"v", {}, v, 0};
    const std::string want = before::PromLine(m);
    ASSERT_EQ(PromLine(m), want) << std::hexfloat << v;
  }
}

// One writer for many lines: what one line learnt of its names does not reach the next, and a
// line that repeats the labels of the line before has exactly those, escapes and all (none before
// the first line, or after a line without labels).
TEST(PromTextTest, LinesOfOneWriterStandAlone) {
  const std::vector<PromMetric> lines = {
      {"first", {}, 0, 0},
      {"a", {{"a.b", "1"}, {"a_b", "2"}}, 1, 0},
      {"b", {{"a_b", "3"}, {"c", "4\n\xff"}}, 2, 5},
      {"c", {}, 3, 0},
      {"d", {{"a_b", "5"}}, 4, 0},
  };
  std::string page = "before\n";
  std::string want = page;
  PromText w(page);
  const auto repeat = [&](const PromMetric& m, const PromMetric& labels_of) {
    w.Begin(m.Name);
    w.RepeatLabels();
    w.End(m.Value, m.Timestamp);
    PromMetric with = m;
    with.Labels = labels_of.Labels;
    want += before::PromLine(with);
  };
  const PromMetric again{"again.x", {}, 9, 1};
  repeat(again, lines[0]);
  for (const auto& m : lines) {
    w.Line(m);
    want += before::PromLine(m);
    repeat(again, m);
    repeat(again, m);
  }
  EXPECT_EQ(page, want);
}

TEST(PromTextTest, EndpointWritesBothKindsOfPublisher) {
  Endpoint e;
  e.StartOn("127.0.0.1", 0);
  e.PublishProm("a", [] { return std::vector<PromMetric>{{"x", {{"k", "v"}}, 1, 0}}; });
  e.PublishPromText("b", [](PromText& w) {
    w.Begin("y.z");
    w.Label("k", "w\"");
    w.End(2.5, 7);
  });
  e.PublishProm("c", [] { return std::vector<PromMetric>{{"z", {}, 3, 0}}; });
  EXPECT_EQ(e.MetricsText(), "x{k=\"v\"} 1.000000\ny_z{k=\"w\\\"\"} 2.500000 7\nz{} 3.000000\n");
  // One table: each kind replaces the other under a name.
  e.PublishPromText("a", [](PromText& w) { w.Line({"t", {}, 4, 0}); });
  e.PublishProm("b", [] { return std::vector<PromMetric>{}; });
  EXPECT_EQ(e.MetricsText(), "t{} 4.000000\nz{} 3.000000\n");
  e.UnPublishProm("a");
  EXPECT_EQ(e.MetricsText(), "z{} 3.000000\n");
}

}  // namespace
}  // namespace mv::exp
