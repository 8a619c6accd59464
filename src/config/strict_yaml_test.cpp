#include "config/strict_yaml.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/load.h"

namespace mv::config {
namespace {

using Raw = std::map<std::string, RawNode>;

// Ten lists of nine, each made of nine of the one before: about 3.9 * 10^8 values in 700 bytes.
std::string BillionLaughs(const std::string& key_path) {
  std::string doc = "lol0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i < 10; ++i) {
    const std::string prev = "*l" + std::to_string(i - 1);
    doc += "lol" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int j = 0; j < 9; ++j) doc += (j > 0 ? ", " : "") + prev;
    doc += "]\n";
  }
  return doc + key_path + " *l9\n";
}

TEST(YamlLimitsTest, AliasesAreCountedExpandedBeforeAnythingIsWalked) {
  // Inside a raw section every value would be walked, copied and written out again.
  const std::string laughs = BillionLaughs("laughs:");
  ASSERT_LT(laughs.size(), 800u);
  Raw raw;
  auto st = DecodeStrict(laughs, raw);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "yaml: document too large: more than 1000000 values with aliases expanded");

  // The same through the loader, with the laughs where the decoder walks a list.
  auto cfg =
      UnmarshalAndValidate("version: v2\n" + BillionLaughs("workflows:\n  w:\n    input_labels:"));
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().message(),
            "failed to unmarshal config content, err: yaml: document too large: more than "
            "1000000 values with aliases expanded");
}

TEST(YamlLimitsTest, EachLimitHoldsAtItsBound) {
  // 13 values, 36 bytes of text and 5 levels, the alias counted as the list it stands for:
  // map, "workflows", map, "w", map, "input_labels", [a b], "processors", [a b] again.
  const std::string doc = "workflows:\n  w:\n    input_labels: &l [a, b]\n    processors: *l\n";
  struct Case {
    YamlLimits limits;
    std::string want;  // empty when the document passes
  };
  const std::vector<Case> cases = {
      {{.max_values = 13, .max_scalar_bytes = 36, .max_depth = 5}, ""},
      {{.max_values = 12, .max_scalar_bytes = 36, .max_depth = 5},
       "yaml: document too large: more than 12 values with aliases expanded"},
      {{.max_values = 13, .max_scalar_bytes = 35, .max_depth = 5},
       "yaml: document too large: more than 35 bytes of text with aliases expanded"},
      {{.max_values = 13, .max_scalar_bytes = 36, .max_depth = 4},
       "yaml: document too large: more than 4 levels of nesting with aliases expanded"},
  };
  for (const Case& c : cases) {
    Config cfg;
    auto st = DecodeStrict(doc, cfg, c.limits);
    if (c.want.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().message();
      EXPECT_EQ(cfg.Workflows["w"].Processors, (std::vector<std::string>{"a", "b"}));
    } else {
      ASSERT_FALSE(st.has_value()) << c.want;
      EXPECT_EQ(st.error().message(), c.want);
    }
  }

  // An alias chain nests each anchored value inside the next: expanded, the x under "c" is at
  // level 8 (the top mapping is level 1), though the text nests only four.
  const std::string chain = "a: &a [[x]]\nb: &b [[*a]]\nc: [[*b]]\n";
  Raw raw;
  EXPECT_TRUE(DecodeStrict(chain, raw, {.max_depth = 8}).has_value());
  EXPECT_EQ(DecodeStrict(chain, raw, {.max_depth = 7}).error().message(),
            "yaml: document too large: more than 7 levels of nesting with aliases expanded");
}

TEST(YamlLimitsTest, AnAliasInsideItsOwnValueIsRefused) {
  // yaml-cpp builds such a value as a cycle, which every walk would follow for ever.
  for (const std::string doc : {"a: &a [*a]\n", "a: &a\n  k: [1, {m: *a}]\n"}) {
    Raw raw;
    auto st = DecodeStrict(doc, raw);
    ASSERT_FALSE(st.has_value()) << doc;
    EXPECT_TRUE(st.error().message().ends_with(": alias used inside the value it refers to"))
        << st.error().message();
  }
  // An anchor used after it ends is fine, also when its name is defined again later.
  Raw raw;
  ASSERT_TRUE(DecodeStrict("a: &a [1]\nb: [*a, *a]\nc: &a [2]\nd: *a\n", raw).has_value());
  EXPECT_EQ(raw["b"].text(), "[&1 [1], *1]");
  EXPECT_EQ(raw["d"].text(), "[2]");
}

TEST(YamlMergeTest, MergedKeysFillWhatTheMappingDoesNotSay) {
  const std::string doc =
      "version: v2\n"
      "inputs:\n"
      "  files:\n"
      "    - &f {path: /a, labels: web, docker_mode: true}\n"
      // An explicit key wins, before or after the merge key.
      "    - path: /b\n"
      "      <<: *f\n"
      "      docker_mode: false\n"
      // Of a list of maps the earlier wins; merged maps may merge themselves.
      "    - <<: [&g {path: /c, labels: api}, *f]\n"
      "    - <<: {<<: *g, auto_detect_line_pattern: true}\n"
      "agent_settings:\n"
      "  misc: &m {a: '1', b: '2'}\n"
      "  tag: t\n"
      "outputs:\n"
      "  triggers:\n"
      "    - name: hook\n"
      "      payload:\n"
      "        body: {<<: *m, b: three}\n";
  Config cfg;
  auto st = DecodeStrict(doc, cfg);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  const auto& files = cfg.Sources.InputFiles;
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[1].Path, "/b");
  EXPECT_EQ(files[1].Commons.Labels, "web");
  EXPECT_FALSE(files[1].DockerMode);
  EXPECT_EQ(files[2].Path, "/c");
  EXPECT_EQ(files[2].Commons.Labels, "api");
  EXPECT_TRUE(files[2].DockerMode);
  EXPECT_EQ(files[3].Path, "/c");
  EXPECT_TRUE(files[3].AutoDetectLinePattern);
  ASSERT_EQ(cfg.Outputs.Triggers.size(), 1u);
  // Raw sections hold the merged mapping, as a YAML reader hands it on.
  EXPECT_EQ(cfg.Outputs.Triggers[0].Payload.at("body").text(), "{b: three, a: 1}");
}

TEST(YamlMergeTest, MergeProblemsAreReportedWhereTheyAreWritten) {
  struct Case {
    std::string doc;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"version: v2\nagent_settings:\n  <<: 1\n",
       "line 3: map merge requires map or sequence of maps as the value"},
      {"version: v2\nagent_settings:\n  <<: [{tag: a}, 2]\n",
       "line 3: map merge requires map or sequence of maps as the value"},
      // A quoted "<<" is an ordinary key.
      {"version: v2\nagent_settings:\n  '<<': {tag: a}\n",
       "line 3: field << not found in type config.MVSetting"},
      // A wrong key of a merged map is reported once, at the map, however often it is merged.
      {"version: v2\ninputs:\n  files:\n    - &f {pth: /a}\n    - <<: *f\n    - <<: *f\n",
       "yaml: unmarshal errors:\n  line 4: field pth not found in type config.InputFile"},
      {"version: v2\noutputs:\n  triggers:\n    - name: t\n      payload:\n        b: {<<: x}\n",
       "line 6: map merge requires map or sequence of maps as the value"},
      {"version: v2\nagent_settings:\n  <<: {tag: a}\n  <<: {tag: b}\n",
       "line 4: mapping key \"<<\" already defined at line 3"},
  };
  for (const Case& c : cases) {
    Config cfg;
    auto st = DecodeStrict(c.doc, cfg);
    ASSERT_FALSE(st.has_value()) << c.doc;
    if (c.want.starts_with("yaml:")) {
      EXPECT_EQ(st.error().message(), c.want) << c.doc;
    } else {
      EXPECT_NE(st.error().message().find(c.want), std::string::npos)
          << c.doc << "\ngot: " << st.error().message();
    }
  }
}

TEST(RawNodeTest, AnEmptyPartReadsAsNullAndACopyOutlivesItsDocument) {
  const RawNode empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(empty.node().IsNull());
  EXPECT_EQ(empty, RawNode());

  auto cfg = std::make_unique<Config>();
  const std::string doc =
      "version: v2\noutputs:\n  triggers:\n    - name: t\n      payload:\n"
      "        n: {a: [1, two]}\n";
  auto st = DecodeStrict(doc, *cfg);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  const RawNode copy = cfg->Outputs.Triggers.at(0).Payload.at("n");
  cfg.reset();
  EXPECT_FALSE(copy.empty());
  EXPECT_EQ(copy.text(), "{a: [1, two]}");
  EXPECT_EQ(copy.node()["a"][1].as<std::string>(), "two");
}

TEST(YamlTimeTest, TimesOutsideTheNanosecondRangeDoNotRead) {
  EXPECT_TRUE(ParseYamlTime("2262-04-11T23:47:16.854775807Z").has_value());
  EXPECT_TRUE(ParseYamlTime("1677-09-21T00:12:43.145224192Z").has_value());
  EXPECT_FALSE(ParseYamlTime("2262-04-11T23:47:16.854775808Z").has_value());
  EXPECT_FALSE(ParseYamlTime("9999-12-31").has_value());
  EXPECT_FALSE(ParseYamlTime("0001-01-01").has_value());
  Config cfg;
  auto st = DecodeStrict("last_updated: 9999-12-31\n", cfg);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find(
                "line 1: cannot unmarshal !!str into time.Time (field last_updated)"),
            std::string::npos)
      << st.error().message();
}

// A value of the wrong type may be a credential put in the wrong place: the error names the
// field and the type it needs, never the value, also for values inside lists and maps.
TEST(YamlTypeErrorTest, ErrorsNameTheFieldAndTypeNeverTheValue) {
  const std::string doc = R"(version: v2
agent_settings:
  anomaly_capture_size: topsecret-capture
outputs:
  triggers:
    - name: t
      context_logs_size: topsecret-context
      custom_headers:
        X-Key: [topsecret-header]
workflows:
  main:
    thresholds: topsecret-threshold
)";
  Config cfg;
  auto st = DecodeStrict(doc, cfg);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(
      st.error().message(),
      "yaml: unmarshal errors:\n"
      "  line 3: cannot unmarshal !!str into int64 (field agent_settings.anomaly_capture_size)\n"
      "  line 7: cannot unmarshal !!str into int64 (field outputs.triggers[0].context_logs_size)\n"
      "  line 9: cannot unmarshal !!seq into string (field "
      "outputs.triggers[0].custom_headers.X-Key)\n"
      "  line 12: cannot unmarshal !!str into [] (field workflows.main.thresholds)");
}

}  // namespace
}  // namespace mv::config
