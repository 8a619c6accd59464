/*
 * Checks the dataset sets, the observation helpers and the JSON and field-map forms against exact
 * expected texts. Most tests walk a table of cases and print the input or a label on failure, so a
 * new case is usually one more row. The JSON tests go both ways, comparing the written text and
 * then decoding it back into an equal record. Obs and Flat build the small inputs that several
 * cases start from.
 */
#include "records/features.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace mv::records {
namespace {

using Set = std::map<std::string, bool>;

// Covers the shorthands, case folding and the error path of the features parser, including what is
// kept when a part is unknown.
TEST(FeaturesTest, NewFeatures) {
  const Set kDefault = {
      {"metric", true}, {"mvac", true}, {"cluster_pattern", true}, {"cluster_sample", true}};
  struct Case {
    std::string text;
    Set want;
    std::string error;  // empty for success
  } cases[] = {
      {"", kDefault, ""},
      {"ALL", kDefault, ""},
      {"all", kDefault, ""},
      {"context", {{"mvac", true}}, ""},
      {"Metric,LOG", {{"metric", true}, {"log", true}}, ""},
      {"cluster", {{"cluster_pattern", true}, {"cluster_sample", true}}, ""},
      {"topk,alert,health,archive,heartbeat,cluster_sample",
       {{"topk", true},
        {"alert", true},
        {"health", true},
        {"archive", true},
        {"heartbeat", true},
        {"cluster_sample", true}},
       ""},
      {"metric, log", {{"metric", true}}, "Unknown feature type  log"},
      {"metric,", {{"metric", true}}, "Unknown feature type "},
      {"agent_self_log,metric", {}, "Unknown feature type agent_self_log"},
      {"all,metric", {}, "Unknown feature type all"},
  };
  for (const auto& c : cases) {
    auto [f, status] = NewFeatures(c.text);
    // Checked for failing cases too: the datasets found before the bad part must come back with
    // the error.
    EXPECT_EQ(f.Set, c.want) << c.text;
    if (c.error.empty()) {
      EXPECT_TRUE(status) << c.text;
    } else {
      // An assertion that stops the test, because the next line reads the error and a successful
      // status has none.
      ASSERT_FALSE(status) << c.text;
      // For "metric, log" the expected message has two spaces, one from the message itself and one
      // from the untrimmed part " log".
      EXPECT_EQ(status.error().message(), c.error);
    }
  }
}

TEST(FeaturesTest, ContainsMergeAndPreferences) {
  Features none;
  // An empty dataset name is an ordinary key that is simply not found.
  for (auto d : {"metric", "log", "mvac", ""}) EXPECT_FALSE(none.Contains(d));

  // The toggles are given as ingest, then frontend, so log is off although its frontend toggle is
  // on.
  Features prefs = NewFeaturesFromDataPreferences(
      {{"metric", {true, false}}, {"log", {false, true}}, {"archive", {true, true}}});
  // The off dataset is still an entry here, with the value false; only Merge drops it.
  EXPECT_EQ(prefs.Set, (Set{{"metric", true}, {"log", false}, {"archive", true}}));
  EXPECT_TRUE(prefs.Contains("metric"));
  EXPECT_FALSE(prefs.Contains("log"));
  EXPECT_FALSE(prefs.Contains("alert"));

  Features merged;
  merged.Merge(prefs);  // an off dataset is not carried over
  EXPECT_EQ(merged.Set, (Set{{"metric", true}, {"archive", true}}));
  // A second merge adds to the set: mvac arrives through "context" and the earlier archive must
  // survive.
  merged.Merge(NewFeatures("context").first);
  EXPECT_TRUE(merged.Contains("mvac"));
  EXPECT_TRUE(merged.Contains("archive"));
}

// Both helpers use the name up to its first dot: "a.b.c" gives "a", and the rule id puts the
// source and a bar in front, "src|a". A name that is empty or starts with a dot gives an empty
// short name, not a failure.
TEST(ObservationAttributesTest, RuleIDAndShortName) {
  struct Case {
    std::string name, rule_id, short_name;
  } cases[] = {
      {"errors.count", "src|errors", "errors"},
      {"errors", "src|errors", "errors"},
      {"a.b.c", "src|a", "a"},
      {".count", "src|", ""},
      {"", "src|", ""},
  };
  for (const auto& c : cases) {
    ObservationAttributes a;
    a.Source = "src";
    a.Name = c.name;
    EXPECT_EQ(a.RuleID(), c.rule_id) << c.name;
    EXPECT_EQ(a.ShortRuleName(), c.short_name) << c.name;
  }
}

// An observation with nothing but tags set, since the report name cases differ only in tags and
// names.
std::shared_ptr<const Observation> Obs(TagMap tags) {
  auto o = std::make_shared<Observation>();
  o->Tags = std::move(tags);
  return o;
}

// The report name is the source, the name and a last part that is "-" by default. For the exact
// name "beat" the last part holds the config and org ids, but only if the group's first
// observation has both. A capture_id on the observation asked about becomes the last part, and the
// second part of the source turns from "stat" into "mvac".
TEST(ObservationGroupTest, ReportName) {
  const std::string src = "tg|stat|h1|File|/var/log/a";
  struct Case {
    std::string label, name;
    std::vector<TagMap> group;  // tags of the group's observations
    TagMap obs;                 // tags of the observation asked about
    std::string want;
  } cases[] = {
      {"plain", "errors.count", {{}}, {}, src + "|errors.count|-"},
      {"beat with both tags",
       "beat",
       {{{"confID", "c1"}, {"orgID", "o1"}}},
       {},
       src + "|beat|conf_id=c1,org_id=o1"},
      {"beat with one tag", "beat", {{{"confID", "c1"}}}, {}, src + "|beat|-"},
      {"beat, only later observation tagged",
       "beat",
       {{}, {{"confID", "c1"}, {"orgID", "o1"}}},
       {},
       src + "|beat|-"},
      {"empty beat group", "beat", {}, {{"confID", "c1"}, {"orgID", "o1"}}, src + "|beat|-"},
      {"not beat", "beats", {{{"confID", "c1"}, {"orgID", "o1"}}}, {}, src + "|beats|-"},
      {"capture",
       "errors.count",
       {{}},
       {{"capture_id", "cap-9"}},
       "tg|mvac|h1|File|/var/log/a|errors.count|cap-9"},
  };
  for (const auto& c : cases) {
    auto attrs = std::make_shared<ObservationAttributes>();
    attrs->Source = src;
    attrs->Name = c.name;
    ObservationGroup g;
    g.Attributes = attrs;
    for (const auto& t : c.group) g.Observations.push_back(Obs(t));
    // This observation is separate from the group: capture_id is looked for here, while the beat
    // ids must come from the group, as the empty beat group case shows.
    Observation o;
    o.Tags = c.obs;
    EXPECT_EQ(g.ReportName(o), c.want) << c.label;
  }
  // A source id that is not five parts long does not make the capture form fail.
  ObservationGroup g;
  auto attrs = std::make_shared<ObservationAttributes>();
  attrs->Source = "short";
  attrs->Name = "n";
  g.Attributes = attrs;
  Observation o;
  o.Tags = {{"capture_id", "c"}};
  // The expected text still has seven parts, as for a full source id, with the missing ones left
  // empty.
  EXPECT_EQ(g.ReportName(o), "short|mvac|-||||c");
}

// The negative cases tell truncation from flooring: -1500000000 ns is -1.5 s, which must give -1
// and not -2, and -999999 ns must give 0 ms.
TEST(ObservationTest, TimestampHelpersTruncateTowardZero) {
  struct Case {
    int64_t ns, ms, s;
  } cases[] = {
      {-1500000000, -1500, -1}, {1500000000, 1500, 1}, {999999, 0, 0}, {-999999, 0, 0}, {0, 0, 0}};
  for (const auto& c : cases) {
    Observation o;
    o.Timestamp = c.ns;
    EXPECT_EQ(o.UnixNanoTimestamp(), c.ns);
    EXPECT_EQ(o.UnixMilliTimestamp(), c.ms) << c.ns;
    EXPECT_EQ(o.UnixTimestamp(), c.s) << c.ns;
  }
}

// A record with no config id, custom tags, message or metric value, so each test adds what it
// needs. The timestamp ends in 1 because a double cannot hold all its digits; a detour through
// floating point would show.
FlattenedObservation Flat() {
  FlattenedObservation f;
  f.Name = "errors.count";
  f.SourceType = "File";
  f.SourceName = "/var/log/a";
  f.StatType = "count";
  f.LogType = "metric";
  f.Host = "h1";
  f.Tag = "tg";
  f.Timestamp = 1700000000000000001;
  return f;
}

// The table covers the choice and number format of "_value", where a million becomes "1e+06". The
// second part compares the whole map, so an extra or renamed key fails as well.
TEST(FlattenedObservationTest, FieldMap) {
  struct Case {
    std::string label;
    std::optional<double> value;
    std::optional<std::string> message;
    std::optional<std::string> want;  // "_value"; nothing for no key
  } cases[] = {
      {"million", 1e6, std::nullopt, "1e+06"},
      {"half", 0.5, std::nullopt, "0.5"},
      {"integral", 42, std::nullopt, "42"},
      {"both", 3, "a line", "3"},
      {"message", std::nullopt, "a line", "a line"},
      {"neither", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto f = Flat();
    f.MetricValue = c.value;
    f.LogMessage = c.message;
    auto m = FlattenedObsToFieldMap(f);
    auto it = m.find("_value");
    if (c.want) {
      // Stops the test if the key is missing, since the iterator is dereferenced next.
      ASSERT_NE(it, m.end()) << c.label;
      EXPECT_EQ(it->second, *c.want) << c.label;
    } else {
      EXPECT_EQ(it, m.end()) << c.label;
    }
  }
  auto f = Flat();
  // The tags host and _time collide with the record's own keys and must lose; team is free and
  // must be kept.
  f.CustomTags = {{"host", "other"}, {"_time", "0"}, {"team", "ops"}};
  auto m = FlattenedObsToFieldMap(f);
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"_name", "errors.count"},
                                                   {"logType", "metric"},
                                                   {"statType", "count"},
                                                   {"source", "/var/log/a"},
                                                   {"sourceType", "File"},
                                                   {"host", "h1"},
                                                   {"tag", "tg"},
                                                   {"_time", "1700000000000000001"},
                                                   {"team", "ops"}}));
}

// Pins the exact text, key order included, for an empty and a full record, then decodes single
// records and lists.
TEST(FlattenedObservationTest, JsonForm) {
  FlattenedObservation empty;
  EXPECT_EQ(
      ToJSON(empty),
      R"({"source_type":"","source_name":"","log_type":"","host":"","tag":"","timestamp":0})");
  auto f = Flat();
  f.ConfigID = "cf";
  f.CustomTags = {{"b", "2"}, {"a", "<1>"}};
  f.LogMessage = "";  // present though empty
  f.MetricValue = 0;  // present though zero
  const std::string want =
      R"({"name":"errors.count","source_type":"File","source_name":"/var/log/a",)"
      R"("stat_type":"count","log_type":"metric","host":"h1","tag":"tg","config_id":"cf",)"
      R"("timestamp":1700000000000000001,"custom_tags":{"a":"\u003c1\u003e","b":"2"},)"
      R"("message":"","metric_value":0})";
  EXPECT_EQ(ToJSON(f), want);
  FlattenedObservation back;
  ASSERT_TRUE(FromJSON(want, back));
  EXPECT_EQ(back, f);

  std::vector<FlattenedObservation> list;
  ASSERT_TRUE(FromJSON("[" + want + "," + ToJSON(empty) + "]", list));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], f);
  // The keys were absent from the text, so the optionals must stay unset and not turn into 0 or an
  // empty message.
  EXPECT_FALSE(list[1].MetricValue.has_value());
  EXPECT_FALSE(list[1].LogMessage.has_value());
  EXPECT_EQ(ToJSON(list), "[" + want + "," + ToJSON(empty) + "]");
  // An unfinished text, a list element that is not an object, a metric given as text and a tag
  // value that is not a string must each be refused.
  for (std::string bad :
       {"{", "[1]", R"([{"metric_value":"x"}])", R"([{"custom_tags":{"a":1}}])"}) {
    EXPECT_FALSE(FromJSON(bad, list)) << bad;
  }
}

// Each expected text is used in both directions. The payloads are filled by position, so
// reordering the fields of ArchiveLogPayload would change what these rows mean. In the last row
// the payload holds a real newline, and the raw string literal holds its two-character JSON
// escape.
TEST(ArchiveLogPayloadTest, JsonFormOmitsEmptyFields) {
  struct Case {
    ArchiveLogPayload p;
    std::string want;
  } cases[] = {
      {{}, "{}"},
      {{1700000000123, "tg", "h1", "File", "/var/log/a", "GET /a?x=1&y=2", "", ""},
       R"({"timestamp":1700000000123,"tag":"tg","host":"h1","source_type":"File",)"
       R"("source_name":"/var/log/a","raw":"GET /a?x=1\u0026y=2"})"},
      {{5, "", "h", "", "", "line\n", "info", "1.2.3"},
       R"({"timestamp":5,"host":"h","raw":"line\n","level":"info","build_version":"1.2.3"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToJSON(c.p), c.want);
    ArchiveLogPayload back;
    ASSERT_TRUE(FromJSON(c.want, back));
    EXPECT_EQ(back, c.p);
  }
}

}  // namespace
}  // namespace mv::records
