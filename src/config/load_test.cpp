/*
 * Pins down how a config document gets from text or file to a parsed Config: the template step
 * that fills in environment values, the bounds on size and work, and path cleaning. ReplaceEnvVars
 * is run by itself on short texts, then through UnmarshalAndValidate and LoadConfig, where errors
 * gain a further prefix. Many expectations compare whole messages, so a change of wording in the
 * loader shows up here.
 */
#include "config/load.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace mv::config {
namespace {

class EnvTest : public ::testing::Test {
 protected:
  // Sets up the three states a lookup can meet: set, set but empty, and absent. The last is unset
  // on purpose, so that a value inherited from the shell cannot change the outcome.
  void SetUp() override {
    ::setenv("MV_TEST_SET", "from-env", 1);
    ::setenv("MV_TEST_EMPTY", "", 1);
    ::unsetenv("MV_TEST_UNSET");
  }
  // The environment belongs to the process, so what stays set would leak into later tests of the
  // same binary.
  void TearDown() override {
    ::unsetenv("MV_TEST_SET");
    ::unsetenv("MV_TEST_EMPTY");
  }
};

struct StepCase {
  std::string text;
  // The expected output or, in the table of failures, the expected error message.
  std::string want;
};

TEST_F(EnvTest, TemplateStepFillsEnvAndKeepsPlaceholders) {
  // A default is used when the variable is unset or empty; without one the action yields empty
  // text. Arguments that are not needed are not checked: the 5 passes because MV_TEST_SET has a
  // value, whereas the 7 after an unset name is an error in the next test.
  const std::vector<StepCase> cases = {
      {"tag: {{ Env \"MV_TEST_SET\" }}", "tag: from-env"},
      {"tag: {{ Env \"MV_TEST_SET\" \"dflt\" }}", "tag: from-env"},
      {"tag: {{ Env \"MV_TEST_UNSET\" \"dflt\" }}", "tag: dflt"},
      {"tag: {{ Env \"MV_TEST_EMPTY\" \"dflt\" }}", "tag: dflt"},
      {"tag: {{ Env \"MV_TEST_UNSET\" }}", "tag: "},
      {"tag: {{ Env \"MV_TEST_SET\" \"dflt\" \"ignored\" }}", "tag: from-env"},
      {"tag: {{ Env \"MV_TEST_SET\" 5 }}", "tag: from-env"},
      // Placeholders of later templates come out in their plain form.
      {"title: \"{{ .Source }} on {{.Host}}\"", "title: \"{{.Source}} on {{.Host}}\""},
      {"{{.Tag}} {{.ConfigID}} {{.MVAC}} {{.SourceType}} {{.MetricName}} {{.Epoch}}",
       "{{.Tag}} {{.ConfigID}} {{.MVAC}} {{.SourceType}} {{.MetricName}} {{.Epoch}}"},
      // Two opening braces in a value are written as an action.
      {"pattern: '{{ \"{{\" }}x'", "pattern: '{{x'"},
      {"plain: text", "plain: text"},
  };
  for (const auto& c : cases) {
    auto out = ReplaceEnvVars(c.text);
    // Stops before the dereference below. The message is built on failure only, so error() is not
    // asked of a good result.
    ASSERT_TRUE(out.has_value()) << c.text << ": " << out.error().message();
    EXPECT_EQ(*out, c.want) << c.text;
  }
}

TEST_F(EnvTest, TemplateStepErrorsCarryTheirWrapping) {
  // Execution errors give the line and a zero-based column: in "a: {{ Env }}" six characters
  // precede the name, hence 1:6. An unclosed action fails earlier, at parsing, and gives the line
  // alone.
  const std::vector<StepCase> cases = {
      {"a: {{ Env }}",
       "unable to apply template, template: config:1:6: executing \"config\" at <Env>: error "
       "calling Env: missing required variable name argument. Hint: {{ Env \"VAR_NAME\" }}"},
      {"a: {{ Env 12 }}",
       "unable to apply template, template: config:1:6: executing \"config\" at <Env>: error "
       "calling Env: invalid variable name 12"},
      {"a: {{ Env \"MV_TEST_UNSET\" 7 }}",
       "unable to apply template, template: config:1:6: executing \"config\" at <Env>: error "
       "calling Env: invalid default value 7. Hint: {{ Env \"VAR_NAME\" \"default value\"}}"},
      {"a: {{ .Region }}",
       "unable to apply template, template: config:1:6: executing \"config\" at <.Region>: "
       "can't evaluate field Region in type types.TriggerCustomTemplateData"},
      {"a: {{ Lookup \"X\" }}",
       "unable to apply template, template: config:1:6: executing \"config\" at <Lookup>: "
       "function \"Lookup\" not defined"},
      {"a: 1\nb: {{ Env \"X\"", "unable to parse template, template: config:2: unclosed action"},
      {"a: {{x", "unable to parse template, template: config:1: unclosed action"},
  };
  for (const auto& c : cases) {
    auto out = ReplaceEnvVars(c.text);
    ASSERT_FALSE(out.has_value()) << c.text;
    EXPECT_EQ(out.error().message(), c.want) << c.text;
  }
  // Through the whole loader the same failure gains the "replace environment failed" prefix, and
  // the action on the document's third line gives config:3.
  auto cfg = UnmarshalAndValidate("version: v2\nagent_settings:\n  tag: {{ Env }}\n");
  ASSERT_FALSE(cfg.has_value());
  EXPECT_TRUE(cfg.error().message().starts_with(
      "replace environment failed, unable to apply template, template: config:3:"))
      << cfg.error().message();
}

TEST_F(EnvTest, OrganisationAndDryRunModes) {
  TemplateStepOptions org;
  // With this list set, lookups no longer use the process environment, so MV_TEST_SET stays
  // unresolved although SetUp gave it a value. An unknown or empty variable leaves its action in
  // the text, escapes included, and a default is not applied.
  org.org_variables =
      std::vector<std::pair<std::string, std::string>>{{"REGION", "eu"}, {"EMPTY", ""}};
  const std::vector<StepCase> cases = {
      {"{{ Env \"REGION\" }}", "eu"},
      {"{{ Env \"REGION\" \"x\" }}", "eu"},
      {"{{ Env \"EMPTY\" }}", "{{ Env \"EMPTY\" }}"},
      {"{{ Env \"OTHER\" \"a\\\"b\" }}", "{{ Env \"OTHER\" \"a\\\"b\" }}"},
      {"{{ Env \"MV_TEST_SET\" }}", "{{ Env \"MV_TEST_SET\" }}"},
  };
  for (const auto& c : cases) {
    auto out = ReplaceEnvVars(c.text, org);
    ASSERT_TRUE(out.has_value()) << c.text << ": " << out.error().message();
    EXPECT_EQ(*out, c.want) << c.text;
  }
  EXPECT_NE(ReplaceEnvVars("{{ Env 1 }}", org).error().message().find("invalid variable name 1"),
            std::string::npos);

  // A dry run writes 0 for an Env action even when its name is not a string, so the two actions
  // give 0-0. A missing name still fails.
  TemplateStepOptions dry = org;
  dry.dry_run = true;
  EXPECT_EQ(ReplaceEnvVars("{{ Env \"REGION\" }}-{{ Env 5 }}", dry).value(), "0-0");
  EXPECT_NE(ReplaceEnvVars("{{ Env }}", dry)
                .error()
                .message()
                .find("missing required variable name argument: Hint: {{ Env \"VAR_NAME\" }}"),
            std::string::npos);
}

TEST_F(EnvTest, EnvValuesReachTheDocument) {
  // The template runs before YAML is parsed, so the last line becomes a key without a value and
  // its field ends up empty.
  auto cfg = UnmarshalAndValidate(
      "version: v2\nagent_settings:\n  tag: {{ Env \"MV_TEST_SET\" }}\n"
      "  log:\n    level: {{ Env \"MV_TEST_UNSET\" \"warn\" }}\n"
      "  grace_period: {{ Env \"MV_TEST_UNSET\" }}\n");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->MVSettings.Tag, "from-env");
  EXPECT_EQ(cfg->MVSettings.Logs.Level, "warn");
  EXPECT_EQ(cfg->MVSettings.GracePeriod, "");
}

TEST(LoadConfigTest, ReadsTheCleanedPathAndReportsReadFailures) {
  const std::string dir = ::testing::TempDir();
  const std::string path = dir + "load_test_" + std::to_string(::getpid()) + ".yaml";
  // The temporary stream closes at the end of this statement, which puts the bytes in the file
  // before LoadConfig opens it.
  std::ofstream(path) << "version: v2\nagent_settings:\n  tag: from-file\n";
  auto cfg = LoadConfig(dir + "./" + "/" + path.substr(dir.size()));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->MVSettings.Tag, "from-file");
  std::remove(path.c_str());

  auto missing = LoadConfig("/nonexistent//dir/./mv.yaml");
  ASSERT_FALSE(missing.has_value());
  // The path appears twice: as the caller gave it, then in the cleaned form that was opened.
  EXPECT_EQ(missing.error().message(),
            "failed to open config file /nonexistent//dir/./mv.yaml error: open "
            "/nonexistent/dir/mv.yaml: no such file or directory");
}

TEST(LoadConfigTest, DocumentSizeIsBoundedWhereverItComesFrom) {
  const LoadLimits small{.max_document_bytes = 64};
  std::string doc = "version: v2\n#";
  // Pads with a YAML comment up to the bound: 13 bytes so far, 50 of filler and a newline make 64.
  // The bound is inclusive, so these 64 pass and the 65 further down fail.
  doc += std::string(64 - doc.size() - 1, 'x') + "\n";
  ASSERT_EQ(doc.size(), 64u);
  const std::string path =
      ::testing::TempDir() + "load_limit_test_" + std::to_string(::getpid()) + ".yaml";
  std::ofstream(path) << doc;
  EXPECT_TRUE(LoadConfig(path, small).has_value());
  EXPECT_TRUE(UnmarshalAndValidate(doc, small).has_value());

  std::ofstream(path) << doc << "\n";
  auto file = LoadConfig(path, small);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().message(), "failed to open config file " + path + " error: read " + path +
                                        ": file is larger than 64 bytes");
  std::remove(path.c_str());
  auto content = UnmarshalAndValidate(doc + "\n", small);
  ASSERT_FALSE(content.has_value());
  EXPECT_EQ(content.error().message(),
            "config content is too large: 65 bytes, at most 64 are allowed");

  // A file that never ends is read only up to the bound.
  auto endless = LoadConfig("/dev/zero");
  ASSERT_FALSE(endless.has_value());
  EXPECT_EQ(endless.error().message(),
            "failed to open config file /dev/zero error: read /dev/zero: file is larger than "
            "4194304 bytes");
}

TEST(LoadConfigTest, TemplateStepIsBounded) {
  struct Case {
    std::string doc;
    LoadLimits limits;
    std::string want;
  };
  // The actions sit in a YAML comment and still run, since the template step sees plain text. In
  // the first case the output grows by a byte a pass, and 2:26 is the position of the x. In the
  // second the body is empty, so the output stays small and the step count ends the loop.
  const std::vector<Case> cases = {
      {"version: v2\n# {{ range 100000000000 }}x{{ end }}\n",
       {.max_document_bytes = 1000},
       "replace environment failed, unable to apply template, template: config:2:26: executing "
       "\"config\": output is larger than 1000 bytes"},
      {"version: v2\n# {{ range 100000000000 }}{{ end }}\n",
       {.max_template_steps = 5000},
       "replace environment failed, unable to apply template, template: config:2:2: executing "
       "\"config\": execution takes more than 5000 steps"},
  };
  for (const Case& c : cases) {
    auto cfg = UnmarshalAndValidate(c.doc, c.limits);
    ASSERT_FALSE(cfg.has_value()) << c.doc;
    EXPECT_EQ(cfg.error().message(), c.want);
  }
  // The default bounds hold too: the document's own bound for what the template writes.
  auto cfg = UnmarshalAndValidate("version: v2\n# {{ range 100000000000 }}xxxxxxxx{{ end }}\n");
  ASSERT_FALSE(cfg.has_value());
  // Eight bytes a pass fill 4194304 bytes after roughly 524,000 passes, and the output bound stops
  // the loop before the step bound does.
  EXPECT_TRUE(cfg.error().message().ends_with(": output is larger than 4194304 bytes"))
      << cfg.error().message();
}

TEST(LoadConfigTest, CleanPath) {
  // A ".." cancels the name before it, is dropped at the root and is kept at the front of a
  // relative path: in ../a/../../b the a is cancelled and two ".." remain.
  const std::vector<StepCase> cases = {
      {"", "."},
      {"a//b/./c", "a/b/c"},
      {"/a/../b", "/b"},
      {"/../a", "/a"},
      {"../a/../../b", "../../b"},
      {"a/", "a"},
      {"./", "."},
      {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace mv::config
