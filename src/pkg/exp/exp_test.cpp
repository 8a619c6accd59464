#include "pkg/exp/exp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/testpeer.h"
#include "pkg/exp/json_text.h"
#include "pkg/log/capture.h"
#include "pkg/log/log.h"

namespace mv::exp {
namespace {

using ::testing::HasSubstr;

using Lines = log::CapturedLines;

// The page without its memory figures, which differ from one page to the next.
std::string WithoutMemstats(const std::string& page) {
  const size_t from = page.find(",\n\"memstats\": "), to = page.find(",\n\"mv\": ");
  if (from == std::string::npos || to == std::string::npos) return page;
  return page.substr(0, from) + page.substr(to);
}

class ExpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    e_.SetListenHost("127.0.0.1");
    lines_ = std::make_shared<Lines>();
    previous_ = log::SetWriterForTest(lines_);
  }
  void TearDown() override { log::SetWriterForTest(previous_); }
  Endpoint e_;
  std::shared_ptr<Lines> lines_;
  std::shared_ptr<log::Writer> previous_;
};

TEST(PromLineTest, Lines) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    PromMetric m;
    std::string want;
  } cases[] = {
      {{"disk.reads-total", {}, 3, 42}, "disk_reads_total{} 3.000000 42\n"},
      {{"name", {}, 1.5, 0}, "name{} 1.500000\n"},
      {{"disk.reads-total", {{"host", "web-1"}}, 3, 42},
       "disk_reads_total{host=\"web-1\"} 3.000000 42\n"},
      {{"a/b", {{"k", "x\ny\"z\\"}}, 0, 0}, "a_b{k=\"x\\ny\\\"z\\\\\"} 0.000000\n"},
      {{"a b.c", {}, 1, 0}, "a_b_c{} 1.000000\n"},
      {{"9lives", {{"0k", "v"}, {"a:b", "w"}}, 1, 0}, "_9lives{_0k=\"v\",a_b=\"w\"} 1.000000\n"},
      {{"ns:sub", {{"a.b", "1"}, {"a_b", "2"}}, 1, 0}, "ns:sub{a_b=\"1\"} 1.000000\n"},
      {{"n", {}, std::nan(""), 0}, "n{} NaN\n"},
      {{"n", {}, inf, 0}, "n{} +Inf\n"},
      {{"n", {}, -inf, 0}, "n{} -Inf\n"},
      {{"n", {{"b", "2"}, {"a", "1"}}, -2.25, -7}, "n{a=\"1\",b=\"2\"} -2.250000 -7\n"},
      {{"", {{"", "e"}}, 1, 0}, "_{_=\"e\"} 1.000000\n"},
      // Bytes that are not UTF-8 become U+FFFD; valid sequences stay.
      {{"u", {{"v", "a\xff\xc3\xa9\xe2\x82"}}, 1, 0},
       "u{v=\"a\xef\xbf\xbd\xc3\xa9\xef\xbf\xbd\xef\xbf\xbd\"} 1.000000\n"},
      {{"u", {{"v", "\xed\xa0\x80"}}, 1, 0},
       "u{v=\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"} 1.000000\n"},
      // Reserved label names keep a single leading "_".
      {{"r", {{"__name__", "x"}, {"__a", "y"}}, 1, 0}, "r{_a=\"y\",_name__=\"x\"} 1.000000\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(PromLine(c.m), c.want) << c.m.Name;
}

TEST_F(ExpTest, PublishingWhileOffIsIgnored) {
  EXPECT_FALSE(e_.Enabled());
  e_.Publish("v", [] { return nlohmann::json(1); });
  e_.PublishProm("p", [] { return std::vector<PromMetric>{{"x", {}, 1, 0}}; });
  e_.PublishHealth("h", [] { return nlohmann::json("ok"); });
  e_.StartOn("127.0.0.1", 0);
  EXPECT_TRUE(e_.Enabled());
  EXPECT_EQ(e_.MetricsText(), "");
  auto vars = nlohmann::json::parse(e_.VarsText());
  EXPECT_EQ(vars["mv"], nlohmann::json::object());
  EXPECT_EQ(vars["health"], nlohmann::json::object());
}

TEST_F(ExpTest, LaterPublisherReplacesAndUnpublishRemoves) {
  e_.StartOn("127.0.0.1", 0);
  e_.Publish("v", [] { return nlohmann::json(1); });
  e_.Publish("v", [] { return nlohmann::json(2); });
  e_.PublishProm("p", [] { return std::vector<PromMetric>{{"x", {}, 1, 0}}; });
  e_.PublishProm("p", [] { return std::vector<PromMetric>{{"y", {}, 2, 0}}; });
  EXPECT_EQ(nlohmann::json::parse(e_.VarsText())["mv"], (nlohmann::json{{"v", 2}}));
  EXPECT_EQ(e_.MetricsText(), "y{} 2.000000\n");
  e_.UnPublish("v");
  e_.UnPublishProm("p");
  e_.UnPublish("absent");
  EXPECT_EQ(nlohmann::json::parse(e_.VarsText())["mv"], nlohmann::json::object());
  EXPECT_EQ(e_.MetricsText(), "");
}

// A health view that keeps its name, of a number.
class Named final : public HealthView {
 public:
  Named(std::string name, int value) : name_(std::move(name)), value_(value) {}
  const std::string& ViewName() const override { return name_; }
  nlohmann::json ViewValue() const override { return value_; }

 private:
  std::string name_;
  int value_;
};

// Health views, given as functions or as views that keep their names, replace each other by
// name in either order; the table keys by the name of the view it holds, so a replaced view may
// go at once. Unpublishing removes whichever holds the name.
TEST_F(ExpTest, HealthViewsReplaceEachOtherByName) {
  auto health = [&] { return nlohmann::json::parse(e_.VarsText())["health"]; };
  e_.PublishHealth(std::make_shared<const Named>("ignored while off", 0));
  e_.StartOn("127.0.0.1", 0);
  EXPECT_EQ(health(), nlohmann::json::object());
  // Names long enough to live outside the string's own room.
  const std::string a(40, 'a'), b(40, 'b'), c(40, 'c');
  e_.PublishHealth(std::make_shared<const Named>(b, 1));
  e_.PublishHealth(a, [] { return nlohmann::json(2); });
  e_.PublishHealth(std::make_shared<const Named>(c, 3));
  e_.PublishHealth(nullptr);
  EXPECT_EQ(health(), (nlohmann::json{{a, 2}, {b, 1}, {c, 3}}));
  e_.PublishHealth(std::make_shared<const Named>(a, 4));  // a view over a function
  e_.PublishHealth(b, [] { return nlohmann::json(5); });  // a function over a view
  e_.PublishHealth(std::make_shared<const Named>(c, 6));  // a view over a view
  EXPECT_EQ(health(), (nlohmann::json{{a, 4}, {b, 5}, {c, 6}}));
  e_.UnPublishHealth(b);
  e_.UnPublishHealth(c);
  e_.UnPublishHealth("absent");
  EXPECT_EQ(health(), (nlohmann::json{{a, 4}}));
  e_.UnPublishHealth(a);
  EXPECT_EQ(health(), nlohmann::json::object());
}

// A publisher may name the views it believes come just before and after; whether they do or not
// (they lie on the wrong side or far off, were replaced, withdrawn or never published here), the
// table is what publishing without them gives, in name order. Withdrawing a view takes whatever
// holds its name: the view, or one that replaced it.
TEST_F(ExpTest, HealthViewsFiledBesideOthersAndWithdrawnByView) {
  e_.StartOn("127.0.0.1", 0);
  // Names alike in their first bytes, as a thousand sources' are.
  const std::string head(40, 'p');
  std::map<std::string, std::shared_ptr<const Named>> views;  // the last made under each key
  std::map<std::string, int> want;
  int value = 0;
  auto publish = [&](const std::string& key, const char* before, const char* after) {
    auto v = std::make_shared<const Named>(head + key, ++value);
    e_.PublishHealth(v, before == nullptr ? nullptr : views.at(before).get(),
                     after == nullptr ? nullptr : views.at(after).get());
    views[key] = v;
    want[head + key] = value;
  };
  auto withdraw = [&](const std::string& key, const char* held) {
    e_.UnPublishHealth(*views.at(key));
    if (held != nullptr) want.erase(head + held);
  };
  auto expect = [&](const std::string& step) {
    const auto health = nlohmann::ordered_json::parse(e_.VarsText())["health"];
    std::vector<std::pair<std::string, int>> got;
    for (const auto& [k, v] : health.items()) got.emplace_back(k, v.get<int>());
    const std::vector<std::pair<std::string, int>> in_order(want.begin(), want.end());
    EXPECT_EQ(got, in_order) << step;
  };
  publish("m", nullptr, nullptr);
  publish("f", nullptr, "m");   // right before "m"
  publish("t", "m", nullptr);   // right after it
  publish("a", nullptr, "t");   // told a view far after it
  publish("h", "t", "f");       // told views on the wrong sides
  publish("g", "f", "h");       // between the two it was told
  publish("u", "t", "t");       // after one and told it is before it too
  publish("zz", "u", nullptr);  // after the last
  expect("first views");
  publish("x", nullptr, nullptr);
  e_.UnPublishHealth(head + "x");
  want.erase(head + "x");
  publish("w", "x", "x");  // told a withdrawn view
  auto stranger = std::make_shared<const Named>(head + "zzz", 0);
  views["stranger"] = stranger;
  publish("v", "stranger", "stranger");  // told one never published
  auto old_m = views.at("m");
  publish("m", nullptr, "t");  // a replacement of "m", told "t" comes after
  views["old m"] = old_m;
  publish("n", "old m", "old m");  // told a replaced view
  publish("h", nullptr, "m");      // a replacement found at the entry before the one told
  publish("f", "f", "f");          // told its own name's view
  publish("g", "a", "t");          // a replacement told views far from it
  expect("replacements and views that are no more");
  withdraw("a", "a");
  withdraw("g", "g");
  expect("withdrawn by their views");
  // A view whose name another view took: the one holding the name goes.
  auto old_t = views.at("t");
  publish("t", nullptr, nullptr);
  views["old t"] = old_t;
  withdraw("old t", "t");
  withdraw("stranger", nullptr);  // held by no one
  withdraw("a", nullptr);         // already gone
  expect("withdrawn by views that are no more");
}

TEST_F(ExpTest, VarsPageIsOneObjectInNameOrder) {
  e_.StartOn("127.0.0.1", 0);
  e_.Publish("histograms.h", [] { return nlohmann::json{{"count", 3}}; });
  e_.PublishHealth("comp", [] { return nlohmann::json{{"status", "ok"}}; });
  const std::string text = e_.VarsText();
  ASSERT_TRUE(text.starts_with("{\n\"cmdline\": ")) << text;
  EXPECT_TRUE(text.ends_with("\n}\n"));
  EXPECT_THAT(text, HasSubstr(",\n\"health\": {\"comp\":{\"status\":\"ok\"}},\n\"memstats\": "));
  EXPECT_THAT(text, HasSubstr(",\n\"mv\": {\"histograms.h\":{\"count\":3}}\n}"));
  auto vars = nlohmann::json::parse(text);
  ASSERT_TRUE(vars["cmdline"].is_array());
  EXPECT_FALSE(vars["cmdline"].empty());
  EXPECT_GT(vars["memstats"]["RSS"].get<uint64_t>(), 0u);
}

// The sections are written value by value; the text must be what dumping each section as one
// object gives: name order, escapes, and bytes that are not UTF-8 replaced in "mv".
TEST_F(ExpTest, VarsSectionsReadAsWholeObjectDumps) {
  e_.StartOn("127.0.0.1", 0);
  const std::vector<std::pair<std::string, nlohmann::json>> values = {
      {"b", nlohmann::json{{"n", 1.5}, {"list", {1, 2}}}},
      {"a\"q\\", "line\nnext"},
      {"\xc3\xa9", nullptr},
      {"bytes", "a\xff"},
      {"\x01ctl", nlohmann::json::object()},
      {"numbers", nlohmann::json::array({0, -7, std::numeric_limits<uint64_t>::max(), 0.1, -0.0,
                                         1e300, std::nan(""), 3.0})},
      {"nested",
       {{"z", {{"y", {true, false, nullptr, "\t\x1f\x7f"}}}}, {"a", nlohmann::json::array()}}},
      {"", ""},
      {"histograms.h|incoming_lines",
       {{"layer-0 0s:1m2s", {{"h|incoming_lines.count", 12.0}}},
        {"layer-1 1m0s:3h0m0s", nlohmann::json::object()}}},
      {"raw", nlohmann::json::binary({1, 2}, 3)},
  };
  nlohmann::json mv = nlohmann::json::object(), health = nlohmann::json::object();
  for (const auto& [name, value] : values) {
    e_.Publish(name, [value] { return value; });
    mv[name] = value;
    if (name == "bytes" || name == "raw") continue;  // health refuses what is not UTF-8
    e_.PublishHealth(name, [value] { return value; });
    health[name] = value;
  }
  const std::string text = e_.VarsText();
  const auto replace = nlohmann::json::error_handler_t::replace;
  EXPECT_THAT(text, HasSubstr(",\n\"health\": " + health.dump() + ",\n\"memstats\": "));
  EXPECT_THAT(text, HasSubstr(",\n\"mv\": " + mv.dump(-1, ' ', false, replace) + "\n}\n"));
}

// A value that writes itself takes its place among the other values by name, and the page reads
// byte for byte as the page of the same values published as values: what a writer writes through
// the page's writer is escaped, and bytes that are not UTF-8 replaced, as for any value of "mv".
// Under one name it replaces and is replaced by the other kinds of value, and is withdrawn as
// they are.
TEST_F(ExpTest, ValuesThatWriteThemselvesReadAsPublishedValues) {
  const double nan = std::nan("");
  struct Case {
    std::string name;
    WriterFn write;
    nlohmann::json value;  // what it stands for
  };
  const Case cases[] = {
      {"histograms.a|lines",
       [nan](JsonText& w) {
         std::string& out = w.out();
         out += '{';
         w.Key("layer-0 0s:1m2s");
         out += '{';
         w.Key("a|lines.count");
         w.Number(12);
         out += ',';
         w.Key("a|lines.sum");
         w.Number(nan);
         out += "},";
         w.Key("layer-1 1m0s:3h0m0s");
         out += "{}}";
       },
       {{"layer-0 0s:1m2s", {{"a|lines.count", 12.0}, {"a|lines.sum", nan}}},
        {"layer-1 1m0s:3h0m0s", nlohmann::json::object()}}},
      {"bad\xff \"name\"", [](JsonText& w) { w.String("a\xff\"\n\x01\xc3\xa9"); },
       "a\xff\"\n\x01\xc3\xa9"},
      {"numbers",
       [](JsonText& w) {
         std::string& out = w.out();
         out += '[';
         for (double d : {-0.0, 0.1, 1e300, 3.0, -7.0}) {
           w.Number(d);
           out += ',';
         }
         w.Bool(true);
         out += ',';
         w.Bool(false);
         out += ',';
         w.Null();
         out += ']';
       },
       {-0.0, 0.1, 1e300, 3.0, -7.0, true, false, nullptr}},
      {"",
       [](JsonText& w) {
         w.Value(nlohmann::json{{"k", {1, 2}}});
       },
       {{"k", {1, 2}}}},
  };
  Endpoint plain;
  e_.StartOn("127.0.0.1", 0);
  plain.StartOn("127.0.0.1", 0);
  // Neighbours of the other kinds, on both pages.
  for (Endpoint* e : {&e_, &plain}) {
    e->Publish("a", [] { return nlohmann::json{{"v", 1}}; });
    e->PublishJsonText("z", [] { return std::string("{\"t\":[1,2.5]}"); });
    e->PublishHealth("comp", [] { return nlohmann::json{{"status", "ok"}}; });
  }
  for (const Case& c : cases) {
    e_.PublishWriter(c.name, c.write);
    plain.Publish(c.name, [v = c.value] { return v; });
  }
  const std::string page = e_.VarsText();
  EXPECT_EQ(WithoutMemstats(page), WithoutMemstats(plain.VarsText()));
  nlohmann::json mv = nlohmann::json::parse(page, nullptr, false)["mv"];
  ASSERT_TRUE(mv.is_object()) << page;
  EXPECT_EQ(mv.size(), std::size(cases) + 2);
  // Replaced both ways, and withdrawn.
  e_.Publish("numbers", [] { return nlohmann::json(1); });
  e_.PublishWriter("a", [](JsonText& w) { w.Number(2); });
  e_.UnPublish("histograms.a|lines");
  e_.UnPublish("");
  mv = nlohmann::json::parse(e_.VarsText(), nullptr, false)["mv"];
  EXPECT_EQ(mv["numbers"], 1);
  EXPECT_EQ(mv["a"], 2);
  EXPECT_FALSE(mv.contains("histograms.a|lines"));
  EXPECT_FALSE(mv.contains(""));
  EXPECT_EQ(mv.size(), 4u);
}

TEST_F(ExpTest, HealthThatCannotBeEncodedBecomesHealthError) {
  e_.StartOn("127.0.0.1", 0);
  e_.PublishHealth("bad", [] { return nlohmann::json("\xff\xfe"); });
  auto vars = nlohmann::json::parse(e_.VarsText());
  ASSERT_TRUE(vars["health"].contains("health_error")) << vars.dump();
  EXPECT_EQ(vars["health"].size(), 1u);
  EXPECT_THAT(lines_->Text(), HasSubstr("failed to marshaling health data, err: "));
}

// The error shown is the one that dumping the whole health object gives, wherever the bytes are.
TEST_F(ExpTest, HealthErrorIsTheWholeDumpsError) {
  const std::vector<std::pair<std::string, nlohmann::json>> cases = {
      {"ok", "fine"},
      {"bad value", nlohmann::json{{"a", "fine"}, {"b", "x\xc3"}}},
      {"bad key", nlohmann::json{{"k\xe2\x82", 1}}},
      {"bad name \xff", 1},
  };
  for (const auto& [name, value] : cases) {
    Endpoint e;
    e.StartOn("127.0.0.1", 0);
    nlohmann::json health = nlohmann::json::object();
    for (const auto& [n, v] : cases) {
      e.PublishHealth(n, [v] { return v; });
      health[n] = v;
      if (n == name) break;
    }
    std::string want;
    try {
      want = health.dump();
    } catch (const nlohmann::json::exception& err) {
      want = nlohmann::json{{"health_error", err.what()}}.dump();
    }
    const std::string page = e.VarsText();
    EXPECT_THAT(page, HasSubstr(",\n\"health\": " + want + ",\n\"memstats\": ")) << name;
  }
}

TEST_F(ExpTest, StartFromEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    bool started;
    std::string logged;
  } cases[] = {
      {nullptr, false, ""},
      {"", false, ""},
      {"9090x", false, "Failed to parse environment variable 9090x as port err "},
      {"0", true, ""},
  };
  for (const auto& c : cases) {
    Endpoint e;
    e.SetListenHost("127.0.0.1");
    if (c.value == nullptr) {
      unsetenv("MV_EXP_TEST_PORT");
    } else {
      setenv("MV_EXP_TEST_PORT", c.value, 1);
    }
    EXPECT_EQ(e.TryStartFromEnv("MV_EXP_TEST_PORT"), c.started) << (c.value ? c.value : "unset");
    EXPECT_EQ(e.Enabled(), c.started);
    if (!c.logged.empty()) {
      EXPECT_THAT(lines_->Text(), HasSubstr(c.logged));
    }
  }
  unsetenv("MV_EXP_TEST_PORT");
}

TEST_F(ExpTest, ListenFailureIsLoggedAndPublishingGoesOn) {
  e_.StartOn("127.0.0.1", 70000);
  EXPECT_TRUE(e_.Enabled());
  EXPECT_EQ(e_.ServedPort(), 0);
  EXPECT_THAT(lines_->Text(), HasSubstr("Failed to start expvar listener on port 70000 err "));
  e_.Publish("v", [] { return nlohmann::json(1); });
  EXPECT_EQ(nlohmann::json::parse(e_.VarsText())["mv"]["v"], 1);
}

// Names the agent makes from sources, workflows and user rules: each must leave the page valid.
const std::vector<PromMetric>& AwkwardMetrics() {
  static const std::vector<PromMetric> m = {
      {"disk.reads-total", {{"host", "web-1"}}, 3, 42},
      {"a b.c", {{"quote", "say \"hi\"\\"}}, 1.5, 0},
      {"9/x", {{"line", "one\ntwo"}, {"0bad", "v"}}, std::nan(""), 0},
      {"cpu.total", {{"a.b", "1"}, {"a-b", "2"}, {"é", "3"}}, 1e300, 0},
      {"{weird}=name", {}, -std::numeric_limits<double>::infinity(), 0},
      {"ns:ok_name", {{"le", "0.5"}}, 0, 1700000000000},
      {"bytes", {{"file", "/var/log/\xff\xfe.log"}, {"__name__", "x"}, {"_name__", "y"}}, 1, 0},
  };
  return m;
}

std::string Fetch(int port, const std::string& path, std::string* content_type = nullptr) {
  httplib::Client cli("127.0.0.1", port);
  auto res = cli.Get(path);
  if (!res) return "<no response>";
  if (content_type) *content_type = res->get_header_value("Content-Type");
  return res->body;
}

TEST_F(ExpTest, ServedPagesAndPromtool) {
  e_.StartOn("127.0.0.1", 0);
  ASSERT_GT(e_.ServedPort(), 0);
  e_.PublishProm("wf", [] { return AwkwardMetrics(); });
  e_.Publish("x", [] { return nlohmann::json{{"y", true}}; });
  std::string type;
  const std::string metrics = Fetch(e_.ServedPort(), "/metrics", &type);
  EXPECT_EQ(type, "text/plain; version=0.0.4");
  EXPECT_EQ(std::count(metrics.begin(), metrics.end(), '\n'), 7) << metrics;
  const std::string vars = Fetch(e_.ServedPort(), "/debug/vars", &type);
  EXPECT_EQ(type, "application/json; charset=utf-8");
  EXPECT_EQ(nlohmann::json::parse(vars)["mv"]["x"]["y"], true);
  EXPECT_THAT(Fetch(e_.ServedPort(), "/debug/pprof/"), HasSubstr("cmdline"));
  EXPECT_THAT(Fetch(e_.ServedPort(), "/debug/pprof/cmdline"), HasSubstr("exp_test"));

  if (!std::filesystem::exists("/usr/bin/promtool")) {
    MV_SKIP_WITHOUT_PEER(
        "promtool not installed (Debian package prometheus); format check skipped");
  }
  const auto path = std::filesystem::temp_directory_path() / "mv_exp_metrics.txt";
  std::ofstream(path) << metrics;
  const std::string cmd = "/usr/bin/promtool check metrics < " + path.string() + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (fgets(buf, sizeof(buf), p)) out += buf;
  const int rc = pclose(p);
  std::filesystem::remove(path);
  // Lint remarks (missing HELP text and the like) are not format errors.
  EXPECT_THAT(out, ::testing::Not(HasSubstr("rror while linting"))) << metrics << out;
  EXPECT_THAT(out, ::testing::Not(HasSubstr("parse"))) << metrics << out;
  // 0: clean; 3: lint remarks only; 1: the text is invalid.
  EXPECT_NE(WEXITSTATUS(rc), 1) << metrics << out;
}

// The page as "/debug/vars" serves it, many blocks long with values larger than a block, is the
// text of VarsText (but for the memory figures, read anew for each page), with the framing of a
// plain body; a request for a range gets those bytes of it.
TEST_F(ExpTest, ServedPageIsTheVarsText) {
  e_.StartOn("127.0.0.1", 0);
  ASSERT_GT(e_.ServedPort(), 0);
  for (int i = 0; i < 3000; ++i) {
    const std::string name = "source-" + std::to_string(i);
    e_.PublishHealth(name, [i] { return nlohmann::json{{"status", "ok"}, {"n", i}}; });
    e_.Publish("histograms." + name, [i] { return nlohmann::json{{"count", i * 0.5}}; });
  }
  const std::string large(3 * PageText::kBlock + 11, 'x');
  e_.PublishHealth("large", [large] { return nlohmann::json{{"text", large}}; });
  e_.PublishJsonText("large", [large] { return "\"" + large + "\""; });
  const std::string text = e_.VarsText();
  ASSERT_GT(text.size(), 5 * PageText::kBlock);
  httplib::Client cli("127.0.0.1", e_.ServedPort());
  auto res = cli.Get("/debug/vars");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(res->body.size()));
  EXPECT_FALSE(res->has_header("Transfer-Encoding"));
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_TRUE(WithoutMemstats(res->body) == WithoutMemstats(text))
      << res->body.size() << " bytes served, " << text.size() << " built";
  auto head = cli.Head("/debug/vars");
  ASSERT_TRUE(head);
  EXPECT_GT(std::stoull(head->get_header_value("Content-Length")), 5 * PageText::kBlock);
  auto range = cli.Get("/debug/vars", {{"Range", "bytes=0-99"}});
  ASSERT_TRUE(range);
  EXPECT_EQ(range->status, 206);
  EXPECT_EQ(range->body, text.substr(0, 100));
}

// Health that cannot be encoded, after many blocks of health, still leaves one valid page: the
// health written before it is taken back, blocks included.
TEST_F(ExpTest, HealthErrorAfterBlocksOfHealth) {
  e_.StartOn("127.0.0.1", 0);
  const std::string large(2 * PageText::kBlock, 'h');
  e_.PublishHealth("a-large", [large] { return nlohmann::json(large); });
  for (int i = 0; i < 2000; ++i) {
    e_.PublishHealth("b-" + std::to_string(i), [] { return nlohmann::json{{"status", "ok"}}; });
  }
  e_.PublishHealth("z-bad", [] { return nlohmann::json("\xff"); });
  e_.Publish("v", [] { return nlohmann::json(1); });
  const std::string text = e_.VarsText();
  const auto vars = nlohmann::json::parse(text, nullptr, false);
  ASSERT_FALSE(vars.is_discarded()) << text.substr(0, 200);
  EXPECT_EQ(vars["health"].size(), 1u);
  EXPECT_TRUE(vars["health"].contains("health_error"));
  EXPECT_EQ(vars["mv"], (nlohmann::json{{"v", 1}}));
}

// A view held elsewhere outlives the endpoint it was filed in; a later endpoint in the same place
// takes it as a view of its own name only, not as filed there.
TEST_F(ExpTest, AViewOutlivesItsEndpoint) {
  auto kept = std::make_shared<const Named>("m", 1);
  alignas(Endpoint) unsigned char room[sizeof(Endpoint)];
  auto* first = new (room) Endpoint();
  first->StartOn("127.0.0.1", 0);
  first->PublishHealth(kept);
  first->~Endpoint();
  auto* again = new (room) Endpoint();
  again->StartOn("127.0.0.1", 0);
  again->PublishHealth(std::make_shared<const Named>("n", 2), kept.get(), kept.get());
  again->UnPublishHealth(*kept);  // not published here: nothing of its name to take
  EXPECT_EQ(nlohmann::json::parse(again->VarsText())["health"], (nlohmann::json{{"n", 2}}));
  again->~Endpoint();
}

// Two endpoints (the one of an agent and a test's, or two agents' in one process) share nothing:
// each serves its own tables on its own port, and one that goes stops serving.
TEST_F(ExpTest, EndpointsSideBySide) {
  e_.StartOn("127.0.0.1", 0);
  e_.Publish("who", [] { return nlohmann::json("first"); });
  {
    Endpoint other;
    other.StartOn("127.0.0.1", 0);
    ASSERT_GT(other.ServedPort(), 0);
    EXPECT_NE(other.ServedPort(), e_.ServedPort());
    other.Publish("who", [] { return nlohmann::json("second"); });
    EXPECT_EQ(nlohmann::json::parse(Fetch(e_.ServedPort(), "/debug/vars"))["mv"]["who"], "first");
    EXPECT_EQ(nlohmann::json::parse(Fetch(other.ServedPort(), "/debug/vars"))["mv"]["who"],
              "second");
  }
  EXPECT_EQ(nlohmann::json::parse(Fetch(e_.ServedPort(), "/debug/vars"))["mv"]["who"], "first");
  EXPECT_FALSE(DefaultEndpoint().Enabled());
}

}  // namespace
}  // namespace mv::exp
