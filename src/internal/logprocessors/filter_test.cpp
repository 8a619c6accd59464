/*
 * Checks the filter steps by the verdicts of `Process`, the names they carry and the health
 * entries they publish on a fake head. Two tables cover the kinds of step `NewFilter` builds and
 * the text a regex filter looks at. The other tests go through build, start, a few logs and stop,
 * and compare warnings or hit ratios worked out by hand. GoogleTest builds the fixture anew for
 * each test, so each has its own `head_`.
 */
#include "internal/logprocessors/filter.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/logprocessors/buffered_trace_filter.h"
#include "internal/logprocessors/logprocessors_testing.h"
#include "pkg/health/health.h"
#include "pkg/log/capture.h"

namespace mv::logprocessors {
namespace {

using testing::FakeHead;
using testing::MakeLog;
using testing::Re;

class FilterTest : public ::testing::Test {
 protected:
  FakeHead head_;
};

TEST_F(FilterTest, KindsAndNames) {
  struct Case {
    std::string def_name, type, pattern;
    std::string want_name;        // of the step NewFilter returns
    std::string want_inner_name;  // empty: no inner step
    bool passes_ok_line;          // "all ok" (the pattern is "err")
  };
  const Case cases[] = {
      // A filter without a name is the shared no-op one, whatever its type says.
      {"", "buffered-trace", "err", "nop-filter-processor", "", true},
      {"f", "", "err", "wf-rule-filter-processor", "wf-rule-regex-filter", false},
      {"f", "regex", "err", "wf-rule-filter-processor", "wf-rule-regex-filter", false},
      // Types are compared exactly: "Regex" is unknown and lets everything pass.
      {"f", "Regex", "err", "wf-rule-filter-processor", "", true},
      {"f", "buffered-trace", "err", "wf-rule-filter-processor", "wf-rule-buffered-trace-processor",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + "/" + c.def_name);
    // Each case fills the same fields, whether or not its type reads them, so the outcome depends
    // on the name and type alone.
    records::FilterDef def;
    def.Name = c.def_name;
    def.Type = c.type;
    def.Pattern = Re(c.pattern);
    def.TraceIDPattern = Re("id=(\\w+)");
    def.FailurePattern = Re("fail");
    def.TraceDeadline = std::chrono::seconds(1);
    auto f = NewFilter("wf-rule", def);
    EXPECT_EQ(f->Name(), c.want_name);
    auto* filter = dynamic_cast<Filter*>(f.get());
    if (c.def_name.empty()) {
      EXPECT_EQ(f, std::static_pointer_cast<ptypes::LogProcessor>(SharedNoOpFilter()));
      (void)f->Start(head_);
      // Looked up while the step is started, because after a stop a missing entry would prove
      // nothing.
      EXPECT_TRUE(head_.health().View(f->Name()).is_null());
      (void)f->Stop();
    } else {
      ASSERT_NE(filter, nullptr);
      EXPECT_EQ(filter->filter_type(), c.type);
      if (c.want_inner_name.empty()) {
        EXPECT_EQ(filter->inner(), nullptr);
      } else {
        ASSERT_NE(filter->inner(), nullptr);
        EXPECT_EQ(filter->inner()->Name(), c.want_inner_name);
      }
    }
    (void)f->Start(head_);
    // "all ok" lacks "err", so the regex cases stop it, while the no-op step and the unknown type
    // let it through.
    EXPECT_EQ(f->Process(MakeLog("all ok")).StopProcessing, !c.passes_ok_line);
    // The buffered trace type is not given `Pattern`, so "err" means nothing to it, and the line
    // has no "id=" for its trace pattern either.
    if (c.type != "buffered-trace") {
      EXPECT_FALSE(f->Process(MakeLog("an err line")).StopProcessing);
    }
    (void)f->Stop();
  }
}

TEST_F(FilterTest, UnknownTypeWarnsOnceAtBuild) {
  auto lines = std::make_shared<log::CapturedLines>();
  // The writer is swapped before `NewFilter`, since the warning is logged during the build. The
  // three logs that follow would show up here if `Process` warned as well.
  auto old = log::SetWriterForTest(lines);
  records::FilterDef def{.Name = "f", .Type = "grep"};
  auto f = NewFilter("wf", def);
  (void)f->Start(head_);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(f->Process(MakeLog("x")).StopProcessing);
  (void)f->Stop();
  log::SetWriterForTest(old);
  std::string text = lines->Text();
  EXPECT_NE(text.find("WARN"), std::string::npos) << text;
  EXPECT_NE(text.find("\"grep\""), std::string::npos) << text;
  // Equal first and last positions mean one occurrence. They would also be equal with no
  // occurrence at all, which the first check excludes.
  EXPECT_EQ(text.find("WARN"), text.rfind("WARN")) << "one warning only: " << text;
}

TEST_F(FilterTest, HitRatioAndHealth) {
  records::FilterDef def{.Name = "f", .Type = "regex", .Pattern = Re("ok")};
  auto f = NewFilter("wf-rule", def);
  auto* filter = dynamic_cast<Filter*>(f.get());
  ASSERT_NE(filter, nullptr);
  // No log has been counted yet, which exercises the branch that avoids dividing by zero.
  EXPECT_EQ(filter->HitRatio(), 0);
  (void)f->Start(head_);
  for (const char* raw : {"ok 1", "ok 2", "no", "ok 3"}) f->Process(MakeLog(raw));
  // Three of the four logs contain "ok": 3 / 4.
  EXPECT_DOUBLE_EQ(filter->HitRatio(), 0.75);

  nlohmann::json v = head_.health().View("wf-rule-filter-processor");
  EXPECT_EQ(v["status"], "ok");
  EXPECT_EQ(v["component"], "filter_processor");
  EXPECT_EQ(v["running"], true);
  EXPECT_EQ(v["filter_type"], "regex");
  EXPECT_DOUBLE_EQ(v["hit_ratio_last_one_hour"].get<double>(), 0.75);
  EXPECT_EQ(head_.health().View("wf-rule-regex-filter")["component"], "regex_filter");

  (void)f->Stop();
  EXPECT_TRUE(head_.health().View("wf-rule-filter-processor").is_null());
  EXPECT_TRUE(head_.health().View("wf-rule-regex-filter").is_null());
  // Counters outlive a stop; a restarted filter goes on counting.
  (void)f->Start(head_);
  f->Process(MakeLog("ok"));
  // The three hits and one miss from before the stop still count: 4 / 5 = 0.8. Counters that began
  // again would give 1.
  EXPECT_DOUBLE_EQ(filter->HitRatio(), 0.8);
  (void)f->Stop();
}

TEST_F(FilterTest, FiltersOfOneWorkflowKeepTheirOwnHealth) {
  // The type is left empty, which selects the regex filter. Both filters share this definition and
  // differ only in the name given to `NewFilter`, the key of their health entries.
  records::FilterDef def{.Name = "f", .Pattern = Re("x")};
  auto a = NewFilter("wf-rule_a", def);
  auto b = NewFilter("wf-rule_b", def);
  (void)a->Start(head_);
  (void)b->Start(head_);
  a->Process(MakeLog("x"));
  b->Process(MakeLog("y"));
  // Each filter saw one log: "x" is a hit for the first (1 / 1), "y" a miss for the second (0 /
  // 1). A shared entry could not show both.
  EXPECT_DOUBLE_EQ(head_.health().View(a->Name())["hit_ratio_last_one_hour"].get<double>(), 1);
  EXPECT_DOUBLE_EQ(head_.health().View(b->Name())["hit_ratio_last_one_hour"].get<double>(), 0);
  (void)a->Stop();
  EXPECT_TRUE(head_.health().View(a->Name()).is_null());
  EXPECT_FALSE(head_.health().View(b->Name()).is_null());
  (void)b->Stop();
}

TEST_F(FilterTest, RegexFilterSubjects) {
  struct Case {
    std::string pattern;
    std::vector<RegexFilterOption> options;
    ilog::FieldMap fields;
    bool passes;
  };
  const Case cases[] = {
      {"", {}, {}, true},                                    // empty expression
      {"err", {}, {}, false},                                // raw "raw text" has no err
      {"^$", {WithRegexDataFromField("_value")}, {}, true},  // missing field: ""
      {"abc", {WithRegexDataFromField("_value")}, {{"_value", "xabcx"}}, true},
      {"raw", {WithRegexDataFromField("_value")}, {{"_value", "v"}}, false},  // raw not used
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    // Built without the `Filter` wrapper and never started: matching does not depend on the
    // running flag.
    auto f = NewRegexFilter("n", Re(c.pattern), c.options);
    EXPECT_EQ(f->Name(), "n-regex-filter");
    EXPECT_EQ(f->Process(MakeLog("raw text", c.fields)).StopProcessing, !c.passes);
  }
}

}  // namespace
}  // namespace mv::logprocessors
