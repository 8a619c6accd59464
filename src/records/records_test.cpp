/*
 * Checks the records and their text forms: tag mapping, JSON decoding and encoding, number and
 * duration formatting, and base64. Most tests run a table of cases through one function and print
 * the input on a mismatch, so a new case is usually one more row. The expected strings are
 * compared exactly, so a change in key order, escaping or number format shows up here.
 */
#include "records/records.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "records/json_reader.h"
#include "records/text_forms.h"

namespace mv::records {
namespace {

using namespace std::chrono_literals;
using StrMap = std::map<std::string, std::string>;

TEST(CustomSourceTagsTest, ToMapKeepsEveryKeyOfTheType) {
  // Aggregate initialisation follows the declaration order of the fields, so reordering the struct
  // would silently move these values to other tags.
  CustomSourceTags all{"cl", "cn", "fam", "7", "ns", "Deployment", "web", "pod-1", "app", "dock"};
  CustomSourceTags ns_only;
  ns_only.K8sNamespace = "ns";
  struct Case {
    CustomSourceTags tags;
    std::string type;
    StrMap want;
  } cases[] = {
      {ns_only,
       "K8s",
       {{"namespace_name", "ns"},
        {"controllerKind", ""},
        {"controllerLogicalName", ""},
        {"pod_name", ""},
        {"container_name", ""}}},
      {all,
       "ECS",
       {{"labels.com.amazonaws.ecs.cluster", "cl"},
        {"labels.com.amazonaws.ecs.container-name", "cn"},
        {"labels.com.amazonaws.ecs.task-definition-family", "fam"},
        {"labels.com.amazonaws.ecs.task-definition-version", "7"}}},
      {all, "Docker", {{"containerName", "dock"}}},
      {all, "File", {}},
      {all, "k8s", {}},  // type words are compared exactly
  };
  for (const auto& c : cases) EXPECT_EQ(c.tags.ToMap(c.type), c.want) << c.type;
}

TEST(CustomSourceTagsTest, MapToSourceTagsInvertsToMap) {
  StrMap labels = {{"namespace_name", "ns"}, {"pod_name", "p"}, {"unrelated", "x"}};
  // The labels hold K8s keys only, so for ECS and Docker each expected value is empty. The
  // "unrelated" label must not come back for any type.
  for (std::string type : {"K8s", "ECS", "Docker"}) {
    auto tags = MapToSourceTags(type, labels);
    auto back = tags.ToMap(type);
    // A second trip must change nothing, since ToMap has already written every key of the type.
    auto again = MapToSourceTags(type, back).ToMap(type);
    EXPECT_EQ(back, again) << type;
    for (const auto& [k, v] : back) {
      auto it = labels.find(k);
      EXPECT_EQ(v, it == labels.end() ? "" : it->second) << type << " " << k;
    }
  }
  EXPECT_EQ(MapToSourceTags("K8s", labels).K8sNamespace, "ns");
  EXPECT_EQ(MapToSourceTags("File", labels), CustomSourceTags{});
  EXPECT_EQ(MapToSourceTags("K8s", nullptr), CustomSourceTags{});
}

// The source name "x" must not appear for the three known types; only "File" uses it. The version
// "7" and "pod-1" are absent by design of the path, and an empty Docker name still leaves the
// trailing comma.
TEST(CustomSourceTagsTest, HierarchyString) {
  CustomSourceTags t{"cl", "cn", "fam", "7", "ns", "Deployment", "web", "pod-1", "app", "dock"};
  struct Case {
    CustomSourceTags tags;
    std::string type, name, want;
  } cases[] = {
      {t, "ECS", "x", "ECS,cl,fam,cn"},
      {t, "K8s", "x", "K8s,ns,Deployment,web,app"},
      {t, "Docker", "x", "Docker,dock"},
      {{}, "Docker", "x", "Docker,"},
      {t, "File", "/var/log/syslog", "File,/var/log/syslog"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.tags.ToHierarchyString(c.type, c.name), c.want);
}

TEST(AlertRecordTest, DecodesFieldNamesWithoutRegardToCase) {
  const char* exact =
      R"({"MVAC":"c1","MetricName":"m","StatType":"count","SourceType":"K8s","SourceName":"s",)"
      R"("Title":"t","Timestamp":1700000000000,"ConfigID":"cf","Host":"h","OrgID":"o","Tag":"tg",)"
      R"("k8s_namespace":"ns","docker_container_name":"d"})";
  // The same values as above under keys in other cases, plus an unknown key that has to be
  // ignored.
  const char* lower =
      R"({"mvac":"c1","metricname":"m","stattype":"count","sourcetype":"K8s","sourcename":"s",)"
      R"("title":"t","timestamp":1700000000000,"configid":"cf","host":"h","orgid":"o","tag":"tg",)"
      R"("K8S_NAMESPACE":"ns","docker_container_name":"d","extra":1})";
  AlertRecord a, b;
  ASSERT_TRUE(FromJSON(exact, a));
  ASSERT_TRUE(FromJSON(lower, b));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.Timestamp, 1700000000000);
  EXPECT_EQ(a.K8sNamespace, "ns");
  // An exact key wins over a case-folded one.
  AlertRecord c;
  ASSERT_TRUE(FromJSON(R"({"host":"low","Host":"exact"})", c));
  EXPECT_EQ(c.Host, "exact");
  // Round trip, and the list form the backend answers with.
  AlertRecord d;
  ASSERT_TRUE(FromJSON(ToJSON(a), d));
  EXPECT_EQ(a, d);
  std::vector<AlertRecord> list;
  ASSERT_TRUE(FromJSON("[" + ToJSON(a) + "," + ToJSON(AlertRecord{}) + "]", list));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], a);
  // The list holds two records at this point, so this shows that null empties it.
  ASSERT_TRUE(FromJSON("null", list));
  EXPECT_TRUE(list.empty());
}

// In order: malformed text, an array in place of an object, a string for an integer, a number that
// is not whole, and a number for a string.
TEST(JsonTest, DecodeFailures) {
  struct Case {
    std::string text;
  } cases[] = {
      {"{"}, {"[1]"}, {R"({"Timestamp":"x"})"}, {R"({"Timestamp":1.5})"}, {R"({"Host":3})"}};
  for (const auto& c : cases) {
    AlertRecord a;
    EXPECT_FALSE(FromJSON(c.text, a)) << c.text;
  }
}
}  // namespace

// The unnamed namespace ends above this test, but its aliases and chrono literals stay visible to
// the tests below.
TEST(JsonTest, AlertListDecoding) {
  // Starts with two records so that the clearing by null can be seen.
  std::vector<AlertRecord> list(2);
  ASSERT_TRUE(FromJSON("null", list));
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(ToJSON(list), "[]");
  // A null item counts as a record with default fields, which is why the size is two.
  ASSERT_TRUE(FromJSON(R"([{"Host":"h"},null])", list));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Host, "h");
  struct {
    std::string text, message;
  } failures[] = {
      {"{}", "json: cannot unmarshal object into list"},
      {R"([{"Host":"h"},1])", "json: cannot unmarshal number into alert"},
  };
  // The second text has a good item before the bad one, so a decoder that appended directly to
  // `list` would be caught by the checks below.
  for (const auto& f : failures) {
    auto st = FromJSON(f.text, list);
    ASSERT_FALSE(st) << f.text;
    EXPECT_EQ(st.error().message(), f.message);
    EXPECT_EQ(list.size(), 2u) << "a failed decode keeps the old list";
  }
  EXPECT_FALSE(FromJSON(R"([{"Timestamp":"x"}])", list));
}

TEST(JsonTest, HealthEntryOmitsEmptyZeroAndFalse) {
  HealthEntry empty;
  EXPECT_EQ(ToJSON(empty), "{}");
  HealthEntry h;
  h.Type = std::string(kHealthEntryType);
  h.Name = "pusher";
  h.Status = "ok";
  h.Running = true;
  h.ErrorCount = 3;
  h.SuccessCountTenMinutes = 0.5;
  h.Properties = R"({"a":"<b>"})";
  h.Timestamp = 1700000000123;
  EXPECT_EQ(ToJSON(h),
            R"({"type":"agentComponentHealth","name":"pusher","status":"ok","running":true,)"
            R"("error_count":3,"success_count_ten_minutes":0.5,)"
            R"("properties":"{\"a\":\"\u003cb\u003e\"}","timestamp":1700000000123})");
  HealthEntry back;
  // Omitted fields survive the round trip because `back` starts from the same defaults that the
  // writer leaves out.
  ASSERT_TRUE(FromJSON(ToJSON(h), back));
  EXPECT_EQ(back, h);
}

// A null toggle still creates its entry, with both switches off. When written, false switches
// appear in full, unlike in a health entry, and the datasets come out in the sorted order of the
// map.
TEST(JsonTest, DataPreferences) {
  DataPreferences p;
  ASSERT_TRUE(FromJSON(
      R"({"toggles":{"log":{"ingest":false,"frontend":true},"metric":{"ingest":true},"x":null}})",
      p));
  EXPECT_TRUE(p.Ingests(kDataSetMetric));
  EXPECT_FALSE(p.Ingests(kDataSetLog));
  EXPECT_FALSE(p.Ingests(kDataSetArchive));  // missing counts as off
  EXPECT_TRUE(p.Toggles.at("log").FrontEnd);
  EXPECT_EQ(ToJSON(p),
            R"({"toggles":{"log":{"ingest":false,"frontend":true},)"
            R"("metric":{"ingest":true,"frontend":false},"x":{"ingest":false,"frontend":false}}})");
  DataPreferences none;
  ASSERT_TRUE(FromJSON("{}", none));
  EXPECT_FALSE(none.Ingests(kDataSetHeartbeat));
  // A toggle must be an object; a bare true is an error and not a shorthand for ingest.
  EXPECT_FALSE(FromJSON(R"({"toggles":{"log":true}})", none));
}

// Pins where the exponent form starts: 123456 and 0.0001 are plain, 1e6 and 1e-5 are not. The
// exponent has a sign and at least two digits.
TEST(TextFormsTest, FloatDefaultForm) {
  struct Case {
    double v;
    std::string want;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {0.5, "0.5"},
      {1e6, "1e+06"},
      {123456, "123456"},
      {1e-4, "0.0001"},
      {1e-5, "1e-05"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1e21, "1e+21"},
      {1234567.0, "1.234567e+06"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want) << c.v;
}

// Hours are the largest unit, so 25h does not become a day, and zero units after the first are
// kept. 3661001ms is 3661.001 seconds, that is 1h, 1m and 1.001s. Below one second a single
// smaller unit is used.
TEST(TextFormsTest, DurationForm) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {0s, "0s"},
      {10s, "10s"},
      {60s, "1m0s"},
      {90min, "1h30m0s"},
      {1500ms, "1.5s"},
      {1500us, "1.5ms"},
      {1500ns, "1.5\xC2\xB5s"},
      {999ns, "999ns"},
      {-90s, "-1m30s"},
      {25h, "25h0m0s"},
      {3661001ms, "1h1m1.001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

// An invalid UTF-8 byte becomes the escaped replacement character, while a valid "é" passes
// through unescaped. U+2028 is escaped although it is valid.
TEST(TextFormsTest, JsonEscapesAndNumbers) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<&>", R"("\u003c\u0026\u003e")"},
      {"\n\r\t\x01", R"("\n\r\t\u0001")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xff", R"("\ufffd")"},
      {"é", "\"é\""},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonQuote(c.in), c.want) << c.in;
  // JSON numbers follow other rules than FormatFloat: 1e6 is written out in full, the exponent
  // appears at 1e21 and is not zero-padded (1e-7), and NaN becomes null because JSON has no such
  // number.
  struct NumCase {
    double v;
    std::string want;
  } nums[] = {
      {3, "3"},        {0.5, "0.5"},   {1e6, "1000000"},         {1e20, "100000000000000000000"},
      {1e21, "1e+21"}, {1e-7, "1e-7"}, {-0.000001, "-0.000001"}, {std::nan(""), "null"}};
  for (const auto& c : nums) EXPECT_EQ(JsonFloat(c.v), c.want) << c.v;
}

TEST(TextFormsTest, Base64RoundTrip) {
  // Lengths 0 to 4 cover each possible rest after groups of three. The last string needs its
  // explicit length, as its leading NUL would otherwise end it, and its 0xFF byte exercises the
  // unsigned casts.
  for (const std::string& s :
       std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
    auto back = Base64Decode(Base64Encode(s));
    ASSERT_TRUE(back) << s;
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(Base64Encode("ab"), "YWI=");
  // In order: a letter after padding, padding in the second place, a length that is not a multiple
  // of four, and a character outside the alphabet.
  for (std::string bad : {"YW=I", "Y===", "YWI", "YW!="}) EXPECT_FALSE(Base64Decode(bad)) << bad;
}

}  // namespace mv::records
