/*
 * Decodes small YAML texts and checks the records, look-ups and messages that come out of them.
 * Most tests go through DecodeStrict, which reports what it cannot read but applies no rules
 * across keys, so the threshold rules are run separately on the decoded list. The stream tests
 * follow a key to the record of the stream's own type or to the set held aside, then check that
 * reading, comparing and listing treat both places alike. The bundle tests decode a whole
 * document, group its inputs by label with GetInputsMap, and let a workflow pick from the result.
 */
#include "config/outputs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/compare.h"
#include "config/config.h"
#include "config/strict_yaml.h"

namespace mv::config {
namespace {

using std::chrono::minutes;

TEST(ThresholdChecksTest, EachBrokenRuleIsAdded) {
  // The operators appear in ascending byte order, as a std::map lists its keys, so this text
  // changes whenever an operator is added to the table.
  const std::string ops = "map[<:true <=:true ==:true >:true >=:true]";
  struct Case {
    std::string doc;  // the "thresholds" list
    std::vector<std::string> want;
  };
  // Keys left out stay zero, and a zero value or consecutive count breaks no rule: the second row
  // gives neither and expects no problem. Where one threshold breaks two rules, the order of the
  // messages matters too, with the name and pattern problems ahead of the operator or the
  // consecutive limit.
  const std::vector<Case> cases = {
      {"- name: t\n  metric_name: m\n  operator: '=='\n  value: 0\n  consecutive: 0\n", {}},
      {"- name: t\n  metric_name_pattern: '^m'\n  operator: '<='\n", {}},
      // Both names and an operator written "=>": two problems.
      {"- name: t\n  metric_name: m\n  metric_name_pattern: '^m'\n  operator: '=>'\n",
       {"threshold t can only have one of metric_name or metric_name_pattern",
        "threshold t has invalid operator \"=>\". Allowed ones: " + ops}},
      {"- name: t\n  operator: '>'\n",
       {"threshold t must have one of metric_name or metric_name_pattern"}},
      {"- name: t\n  metric_name_pattern: 'a(('\n  operator: '>'\n  consecutive: -1\n",
       {"threshold t has invalid metric_name_pattern \"a((\". err: missing ): a((",
        "threshold t has invalid consecutive limit. Cannot be negative"}},
      // Every threshold is checked, in order.
      {"- name: a\n  metric_name: m\n- name: b\n  metric_name: m\n  operator: '>'\n"
       "- name: c\n  metric_name: m\n  operator: '!='\n",
       {"threshold a has invalid operator \"\". Allowed ones: " + ops,
        "threshold c has invalid operator \"!=\". Allowed ones: " + ops}},
  };
  for (const Case& c : cases) {
    std::vector<AdvancedThreshold> ts;
    // Decoding has to succeed even for the broken rows: a pattern such as "a((" or a count of -1
    // is well-formed YAML of the right kind, and only the validator objects to it.
    ASSERT_TRUE(DecodeStrict(c.doc, ts).has_value()) << c.doc;
    base::MultiError errs;
    // An error is already present before the call, which shows that the validator adds to the list
    // it is given instead of replacing it.
    errs.Append(base::Error("earlier problem"));
    validateAdvancedThresholds(ts, errs);
    std::vector<std::string> got;
    // Starts at 1 to leave out the error planted above, so a row without problems compares as an
    // empty list.
    for (size_t i = 1; i < errs.errors().size(); ++i) got.push_back(errs.errors()[i].message());
    EXPECT_EQ(got, c.want) << c.doc;
    EXPECT_EQ(errs.errors()[0].message(), "earlier problem");
  }
}

TEST(StreamTypeTest, ComparedInLowerCase) {
  for (const auto& [written, want] : std::vector<std::pair<std::string, std::string>>{
           {"Kafka", "kafka"}, {"ELASTIC", "elastic"}, {"mvport", "mvport"}, {"", ""}}) {
    StreamDestination s;
    s.Type = written;
    EXPECT_EQ(s.LowerType(), want);
  }
}

// Uses EXPECT because GoogleTest's ASSERT macros return without a value and so cannot be used in a
// function that returns one. After a failed decode the caller still gets the stream, filled as far
// as it went. The error text is only evaluated on failure, when there is an error to read.
StreamDestination DecodedStream(const std::string& doc) {
  StreamDestination s;
  auto st = DecodeStrict(doc, s);
  EXPECT_TRUE(st.has_value()) << doc << st.error().String();
  return s;
}

// The keys a stream's record visits, in order.
struct KeyList {
  // Owned copies, so the list does not depend on how long the visited keys live.
  std::vector<std::string> keys;
  template <typename T>
  void Field(std::string_view key, T&) {
    keys.emplace_back(key);
  }
  // Passes this same visitor on, so the keys of an inlined record join the list at the point where
  // it is inlined, with no level of their own.
  template <typename R>
  void Inline(R& r) {
    r.Visit(*this);
  }
};

// Its type's keys are in its type's record wherever "type" is written: before or after them,
// through a merge key, in any case.
TEST(StreamSettingsTest, TheTypeChoosesTheRecordWhereverItIsWritten) {
  // If keys were stored in the order written, the second text would meet endpoint and topic while
  // no record was selected, and both would end up in Unread. The decoder therefore has to look for
  // "type" first, also behind the merge key of the last text.
  const std::vector<std::string> docs = {
      "name: k\ntype: kafka\nendpoint: a:9092\ntopic: t\n",
      "name: k\nendpoint: a:9092\ntopic: t\ntype: kafka\n",
      "name: k\nendpoint: a:9092\ntopic: t\ntype: KAFKA\n",
      "base: &b\n  type: kafka\n  topic: t\nentry:\n  <<: *b\n  name: k\n  endpoint: a:9092\n",
  };
  for (const std::string& doc : docs) {
    SCOPED_TRACE(doc);
    StreamDestination s;
    // The merge text has two top-level keys, so it is decoded as a map of streams. "base" is a
    // stream in its own right, and "entry" takes type and topic from it while adding its own name
    // and endpoint.
    if (doc.starts_with("base:")) {
      std::map<std::string, StreamDestination> m;
      ASSERT_TRUE(DecodeStrict(doc, m).has_value());
      s = m.at("entry");
    } else {
      s = DecodedStream(doc);
    }
    // Checked before the values because SettingsOf falls back to a zero record when another type's
    // is held, which would hide a wrong choice behind empty texts.
    ASSERT_TRUE(std::holds_alternative<KafkaStream>(s.Settings));
    EXPECT_EQ(s.SettingsOf<KafkaStream>().Endpoint, "a:9092");
    EXPECT_EQ(s.SettingsOf<KafkaStream>().Topic, "t");
    // Nothing may be held aside as well: each key written belongs to the Kafka record and is
    // stored once.
    EXPECT_EQ(s.Unread, StreamSettingsSet{});
  }
  // A type that names no stream type has no record: its keys are all held aside.
  for (const std::string& doc : {std::string("name: k\ntype: kafkaa\nendpoint: a:9092\n"),
                                 std::string("name: k\nendpoint: a:9092\n"),
                                 std::string("name: k\ntype: [kafka]\nendpoint: a:9092\n")}) {
    SCOPED_TRACE(doc);
    // The result of the decode is dropped because the third text fails on its "type" list. The
    // keys around the bad one are still stored, so the stream can be checked in all three cases.
    StreamDestination s;
    (void)DecodeStrict(doc, s);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(s.Settings));
    // With no record in Settings, the search goes straight to Unread and finds the endpoint in the
    // first type that reads that key.
    EXPECT_EQ(s.KeyValue<std::string>("endpoint"), std::optional<std::string>("a:9092"));
  }
  // The type's own problem is told once, where the decode meets it.
  StreamDestination s;
  // "type" is needed early to choose the record and is also an ordinary field, yet its bad value
  // must give one message, not two. Decoding then carries on, so the bad port on the next line is
  // reported in the same error.
  auto st = DecodeStrict("name: k\ntype: [kafka]\nport: x\n", s);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().String(),
            "yaml: unmarshal errors:\n"
            "  line 2: cannot unmarshal !!seq into string (field type)\n"
            "  line 3: cannot unmarshal !!str into uint64 (field port)");
}

// Every stream lists the same keys in the same order whatever its type: the text form and the
// reload comparison read them so.
TEST(StreamSettingsTest, EveryStreamListsEveryKeyInOneOrder) {
  // The order is part of what is tested. "streaming_interval" sits among the keys of the types
  // although StreamDestination holds it itself, and a key read by several types is listed once.
  const std::vector<std::string> want = {"name",
                                         "type",
                                         "features",
                                         "endpoint",
                                         "token",
                                         "api_key",
                                         "streaming_interval",
                                         "tls",
                                         "region",
                                         "log_group_name",
                                         "log_stream_name",
                                         "log_stream_prefix",
                                         "allow_label_override",
                                         "auto_create",
                                         "auto_configure",
                                         "cloud_id",
                                         "address",
                                         "user",
                                         "password",
                                         "index",
                                         "db",
                                         "http_user",
                                         "http_password",
                                         "host",
                                         "port",
                                         "topic",
                                         "sasl",
                                         "log_host",
                                         "metric_host"};
  std::vector<std::string> types(std::begin(kStreamTypes), std::end(kStreamTypes));
  // A name outside the list leaves Settings without a record, so every key of the types must then
  // be supplied from Unread.
  types.push_back("unknown");
  for (const std::string& type : types) {
    // Only the type is written, which shows that Visit reports a key whether or not the document
    // set it.
    StreamDestination s = DecodedStream("type: " + type + "\n");
    KeyList list;
    s.Visit(list);
    EXPECT_EQ(list.keys, want) << type;
  }
}

// A key that the stream's type does not read loads as on a type that reads it: held, compared,
// and refused for a value of the wrong kind with the same words.
TEST(StreamSettingsTest, KeysOfOtherTypesLoadAsOnTheirOwn) {
  // cloud_id belongs to the elastic record, while port and topic are not read by that type and go
  // to Unread.
  const StreamDestination a = DecodedStream("type: elastic\ncloud_id: c\nport: 9\ntopic: t\n");
  ASSERT_TRUE(std::holds_alternative<ElasticStream>(a.Settings));
  EXPECT_EQ(a.SettingsOf<ElasticStream>().CloudID, "c");
  // The type asked for must match the field's exactly, without conversion: port is a uint64_t, so
  // asking for a text below gives none even though the key is held.
  EXPECT_EQ(a.KeyValue<uint64_t>("port"), std::optional<uint64_t>(9));
  EXPECT_EQ(a.KeyValue<std::string>("topic"), std::optional<std::string>("t"));
  EXPECT_EQ(a.KeyValue<std::string>("port"), std::nullopt);  // not a text
  EXPECT_EQ(a.KeyValue<std::string>("nope"), std::nullopt);
  // The records of the other types are not the elastic pusher's: it sees only its own keys.
  EXPECT_EQ(a.SettingsOf<KafkaStream>(), KafkaStream{});

  // Differs from the first stream only in port, 10 against 9, a key that its type does not read.
  // Both comparisons must still see the change.
  const StreamDestination b = DecodedStream("type: elastic\ncloud_id: c\nport: 10\ntopic: t\n");
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(SameContent(a, b));
  // The same keys in another order, with the type last, land in the same fields, so the written
  // order plays no part in equality.
  EXPECT_TRUE(SameContent(a, DecodedStream("topic: t\nport: 9\ncloud_id: c\ntype: elastic\n")));
  EXPECT_TRUE(a == DecodedStream("topic: t\nport: 9\ncloud_id: c\ntype: elastic\n"));

  // The wording may not depend on the type, not even on one that names no record. An unknown key
  // is reported against config.StreamDestination, not against the record chosen for the type.
  for (const std::string type : {"mvport", "elastic", "nope"}) {
    StreamDestination s;
    auto st = DecodeStrict("type: " + type + "\nport: x\nbogus: 1\n", s);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().String(),
              "yaml: unmarshal errors:\n"
              "  line 2: cannot unmarshal !!str into uint64 (field port)\n"
              "  line 3: field bogus not found in type config.StreamDestination")
        << type;
  }
}

TEST(TriggerTest, TypeInLowerCaseAndSuppressionModeExact) {
  struct Case {
    std::string type, mode;
    std::string want_type;
    records::SuppressionMode want_mode;
  };
  // The second row shows the difference in one trigger: "WEBHOOK" is folded to lower case, but
  // "Global" is not taken for "global" and gives local suppression. Empty and unknown modes are
  // local as well, without an error.
  for (const Case& c : std::vector<Case>{
           {"Slack", "global", "slack", records::SuppressionMode::kGlobal},
           {"WEBHOOK", "Global", "webhook", records::SuppressionMode::kLocal},
           {"action", "", "action", records::SuppressionMode::kLocal},
           {"slack", "local", "slack", records::SuppressionMode::kLocal},
           {"slack", "remote", "slack", records::SuppressionMode::kLocal},
       }) {
    Trigger t;
    t.Type = c.type;
    t.SuppressionMode = c.mode;
    EXPECT_EQ(t.LowerType(), c.want_type);
    EXPECT_EQ(t.GetSuppressionMode(), c.want_mode) << c.mode;
  }
}

TEST(LabelsTest, SplitAtEveryCommaAndTrimmed) {
  using V = std::vector<std::string>;
  // A text with n commas gives n + 1 labels, so "a,,b" gives three with an empty one in the
  // middle, and an empty text gives one empty label, not an empty list. Tabs are trimmed like
  // blanks, and repeated labels are kept.
  const std::vector<std::pair<std::string, V>> cases = {
      {"", {""}},
      {"web", {"web"}},
      {" web ,\tnginx ", {"web", "nginx"}},
      {"a,,b", {"a", "", "b"}},
      {"a,a", {"a", "a"}},
      {",", {"", ""}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(SplitLabels(text), want) << text;
}

Config Decode(const std::string& doc) {
  Config cfg;
  auto st = DecodeStrict(doc, cfg);
  EXPECT_TRUE(st.has_value()) << st.error().message();
  // Names are given to the execs before the config is returned, so the bundles built from it carry
  // them and the tests can compare the names of one exec across labels.
  InputExecNames::Assign(cfg.Sources);
  return cfg;
}

TEST(InputsMapTest, DocumentWithoutInputs) {
  InputsMap m = Decode("version: v2\n").GetInputsMap();
  // Without an inputs section there is still one bundle, under the empty label, with four of the
  // stats and event inputs switched on. Process stats stay off; in the next test they are on in
  // the bundles that a process group names.
  ASSERT_EQ(m.size(), 1u);
  ASSERT_TRUE(m.contains(""));
  const Inputs& b = m.at("");
  EXPECT_TRUE(b.K8sEvents.Enabled);
  EXPECT_TRUE(b.SystemStats.Enabled);
  EXPECT_TRUE(b.ContainerStats.Enabled);
  EXPECT_TRUE(b.AgentStats.Enabled);
  EXPECT_FALSE(b.ProcessStats.Enabled);
  EXPECT_TRUE(b.InputFiles.empty());
  EXPECT_TRUE(b.Ports.empty());
}

TEST(InputsMapTest, EntriesLandInTheBundleOfEachLabel) {
  InputsMap m = Decode(
                    "inputs:\n"
                    "  system_stats:\n    labels: host\n    enabled: false\n"
                    "  container_stats:\n    labels: 'host, docker'\n"
                    "  agent_stats:\n    labels: self\n"
                    "  k8s_events:\n    labels: k8s\n    enable_incoming_line_anomalies: true\n"
                    "  process_stats:\n    groups:\n"
                    "      - labels: 'db, host'\n        include:\n          users: [pg]\n"
                    "      - labels: db\n        include:\n          users: [mysql]\n"
                    "  docker_containers:\n    labels: legacy\n"
                    "  files:\n"
                    "    - labels: 'web,web'\n      path: /a\n"
                    "    - labels: ' web '\n      path: /b\n"
                    "    - path: /c\n"
                    "  ports:\n    - labels: web\n      port: 514\n"
                    "  winevents:\n    - labels: win\n      channel: App\n"
                    "  containers:\n    - labels: docker\n"
                    "  kubernetes:\n    - labels: k8s\n"
                    "  ecs:\n    - labels: ecs\n"
                    "  execs:\n    - labels: 'web,,ops'\n      command: date\n"
                    "  demos:\n    - labels: demo\n      name: d\n"
                    "  mv_ports:\n    - labels: fleet\n      port: 9000\n"
                    "  eventhubs:\n    - labels: hub\n      consumer_group: cg\n")
                    .GetInputsMap();
  // The expected list is sorted, so the map has to hand out its labels in ascending order,
  // starting with the empty one.
  std::vector<std::string> labels;
  for (const auto& [label, _] : m) labels.push_back(label);
  EXPECT_EQ(labels, (std::vector<std::string>{"", "db", "demo", "docker", "ecs", "fleet", "host",
                                              "hub", "k8s", "ops", "self", "web", "win"}));

  // A label named twice takes the entry twice; entries keep their document order.
  const Inputs& web = m.at("web");
  // 'web,web' adds /a twice and ' web ' is trimmed and adds /b, which makes three. The count is
  // asserted first because the lines below index into the list.
  ASSERT_EQ(web.InputFiles.size(), 3u);
  EXPECT_EQ(web.InputFiles[0].Path, "/a");
  EXPECT_EQ(web.InputFiles[1].Path, "/a");
  EXPECT_EQ(web.InputFiles[2].Path, "/b");
  ASSERT_EQ(web.Ports.size(), 1u);
  ASSERT_EQ(web.Execs.size(), 1u);
  EXPECT_FALSE(web.SystemStats.Enabled);

  // The unlabelled file, the exec's empty label and the stats inputs without labels.
  const Inputs& none = m.at("");
  ASSERT_EQ(none.InputFiles.size(), 1u);
  EXPECT_EQ(none.InputFiles[0].Path, "/c");
  ASSERT_EQ(none.Execs.size(), 1u);
  // The label text 'web,,ops' puts the one exec in three bundles, and its name is the same in
  // each.
  EXPECT_EQ(none.Execs[0].GetName(), web.Execs[0].GetName());
  // Here system_stats and k8s_events carry labels, so they leave the unlabelled bundle, where the
  // document without inputs had them on.
  EXPECT_FALSE(none.SystemStats.Enabled);
  EXPECT_FALSE(none.K8sEvents.Enabled);
  EXPECT_EQ(m.at("ops").Execs.size(), 1u);

  // Stats inputs are switched on by label whatever the document says.
  const Inputs& host = m.at("host");
  // The document says "enabled: false" for system_stats, yet its label "host" turns it on in this
  // bundle.
  EXPECT_TRUE(host.SystemStats.Enabled);
  EXPECT_TRUE(host.ContainerStats.Enabled);
  EXPECT_FALSE(host.AgentStats.Enabled);
  EXPECT_TRUE(m.at("docker").ContainerStats.Enabled);
  EXPECT_EQ(m.at("docker").Containers.size(), 1u);
  EXPECT_TRUE(m.at("self").AgentStats.Enabled);

  const Inputs& k8s = m.at("k8s");
  EXPECT_TRUE(k8s.K8sEvents.Enabled);
  // The settings of the entry travel with it into the bundle, not just the fact that it is
  // enabled.
  EXPECT_TRUE(k8s.K8sEvents.Commons.EnableIncomingLineAnomalies);
  EXPECT_EQ(k8s.Kubernetes.size(), 1u);

  // A group with two labels goes to both bundles.
  ASSERT_TRUE(host.ProcessStats.Enabled);
  ASSERT_EQ(host.ProcessStats.ProcessGroups.size(), 1u);
  EXPECT_EQ(host.ProcessStats.ProcessGroups[0].Include.Users, std::vector<std::string>{"pg"});
  const Inputs& db = m.at("db");
  EXPECT_TRUE(db.ProcessStats.Enabled);
  // 'db, host' and 'db' both name this bundle, so it has two groups in document order, pg and then
  // mysql, while host has only the first.
  ASSERT_EQ(db.ProcessStats.ProcessGroups.size(), 2u);
  EXPECT_EQ(db.ProcessStats.ProcessGroups[1].Include.Users, std::vector<std::string>{"mysql"});

  EXPECT_EQ(m.at("win").WinEvents.size(), 1u);
  EXPECT_EQ(m.at("ecs").ECSContainers.size(), 1u);
  EXPECT_EQ(m.at("demo").Demos.size(), 1u);
  EXPECT_EQ(m.at("fleet").MVPortCollectors.size(), 1u);
  EXPECT_EQ(m.at("hub").EventHubs.size(), 1u);
  // Nothing else is carried into a bundle.
  EXPECT_FALSE(m.contains("legacy"));
  EXPECT_TRUE(web.Docker == DockerContainers{});
}

TEST(WorkflowLookupTest, SourcesByLabel) {
  Config cfg = Decode(
      "inputs:\n  files:\n    - labels: a\n      path: /a\n    - labels: b\n      path: /b\n");
  InputsMap m = cfg.GetInputsMap();
  WorkflowConfig w;
  // Traced through GetSources: "b" gives /b, "missing" gives nothing, "a" gives /a and the second
  // "b" gives /b again. Four labels yield three bundles, so a position in the result need not
  // match the position of its label.
  w.InputLabels = {"b", "missing", "a", "b"};
  std::vector<Inputs> got = w.GetSources(m);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].InputFiles[0].Path, "/b");
  EXPECT_EQ(got[1].InputFiles[0].Path, "/a");
  EXPECT_EQ(got[2].InputFiles[0].Path, "/b");
}

TEST(WorkflowLookupTest, WorkflowIsKnownByItsKey) {
  // The key and the name differ on purpose: the workflow is found under "outer", and "inner" is
  // kept as a plain value that need not agree with the key.
  Config cfg = Decode("workflows:\n  outer:\n    name: inner\n    input_labels: [a]\n");
  ASSERT_EQ(cfg.Workflows.size(), 1u);
  EXPECT_TRUE(cfg.Workflows.contains("outer"));
  EXPECT_EQ(cfg.Workflows.at("outer").Name, "inner");
}

}  // namespace
}  // namespace mv::config
