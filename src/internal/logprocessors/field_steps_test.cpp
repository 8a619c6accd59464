#include "internal/logprocessors/field_steps.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/logprocessors/logprocessors_testing.h"
#include "pkg/health/health.h"

namespace mv::logprocessors {
namespace {

using testing::FakeHead;
using testing::MakeLog;
using testing::Re;

TEST(RegexParserTest, Groups) {
  struct Case {
    std::string pattern, raw;
    bool stops;
    ilog::FieldMap want;  // the fields after the step, starting from {"keep": "1"}
  };
  const Case cases[] = {
      {"(?P<level>ERROR|INFO) (?P<code>\\d+)",
       "at ERROR 42 x",
       false,
       {{"keep", "1"}, {"level", "ERROR"}, {"code", "42"}}},
      // One unnamed group is stored under the empty name.
      {"user=(\\w+)", "user=bob", false, {{"keep", "1"}, {"", "bob"}}},
      // Later unnamed groups are left out; group 1 is always copied.
      {"(\\w+)=(\\w+) (?P<v>\\d)", "a=b 7", false, {{"keep", "1"}, {"", "a"}, {"v", "7"}}},
      // A group outside the match sets its field to the empty text.
      {"(?P<a>x)|(?P<b>y)", "y", false, {{"keep", "1"}, {"a", ""}, {"b", "y"}}},
      // A group overwrites a field of the same name.
      {"(?P<keep>\\d)", "9", false, {{"keep", "9"}}},
      // No groups: nothing copied, the log goes on.
      {"abc", "xabcx", false, {{"keep", "1"}}},
      {"(?P<a>z)", "no match", true, {{"keep", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto p = NewRegexParser("pipe", Re(c.pattern));
    auto log = MakeLog(c.raw, {{"keep", "1"}});
    EXPECT_EQ(p->Process(log).StopProcessing, c.stops);
    EXPECT_EQ(log->Fields, c.want);
  }
  auto p = NewRegexParser("pipe", Re("(a)(?P<n>b)"));
  EXPECT_EQ(p->Name(), "pipe-regex-parser");
  EXPECT_EQ(p->groups(), (std::vector<std::string>{"", "", "n"}));
}

// With the fields the pipe reads given, only the groups that set one of them are copied; the
// match itself decides as before.
TEST(RegexParserTest, CopiesOnlyTheFieldsRead) {
  struct Case {
    std::string pattern, raw;
    std::vector<std::string> read;
    bool stops;
    ilog::FieldMap want;  // starting from {"keep": "1"}
    std::vector<std::pair<int, std::string>> copies;
  };
  const Case cases[] = {
      // Nothing read: the match alone counts.
      {"(?i)(error|fail)", "disk FAIL", {}, false, {{"keep", "1"}}, {}},
      {"(?i)(error|fail)", "all fine", {}, true, {{"keep", "1"}}, {}},
      // The unnamed group 1 only when its empty name is read.
      {"(\\w+)=(\\w+) (?P<v>\\d)", "a=b 7", {"v"}, false, {{"keep", "1"}, {"v", "7"}}, {{3, "v"}}},
      {"(\\w+)=(\\w+) (?P<v>\\d)",
       "a=b 7",
       {"", "v"},
       false,
       {{"keep", "1"}, {"", "a"}, {"v", "7"}},
       {{1, ""}, {3, "v"}}},
      // A read group outside the match still empties its field; an unread one is left alone.
      {"(?P<a>x)|(?P<b>y)", "y", {"a"}, false, {{"keep", "1"}, {"a", ""}}, {{1, "a"}}},
      {"(?P<keep>\\d) (?P<n>\\d)", "9 8", {"n"}, false, {{"keep", "1"}, {"n", "8"}}, {{2, "n"}}},
      // A read name the pattern lacks copies nothing.
      {"(?P<a>\\d)", "5", {"zzz"}, false, {{"keep", "1"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " / " + c.raw);
    for (bool prefilter : {true, false}) {
      auto p = NewRegexParser("pipe", Re(c.pattern),
                              {.fields_read = c.read, .literal_prefilter = prefilter});
      EXPECT_EQ(p->copies(), c.copies);
      auto log = MakeLog(c.raw, {{"keep", "1"}});
      EXPECT_EQ(p->Process(log).StopProcessing, c.stops);
      EXPECT_EQ(log->Fields, c.want);
    }
  }
}

TEST(FieldMatcherTest, Matches) {
  struct Case {
    FieldMatcherOption option;
    ilog::FieldMap fields;
    bool passes;
  };
  const Case cases[] = {
      {WithRegex(Re("^4\\d\\d$")), {{"status", "404"}}, true},
      {WithRegex(Re("^4\\d\\d$")), {{"status", "500"}}, false},
      {WithRegex(Re("")), {}, false},  // a missing field stops, whatever the pattern
      {WithStringEquals("GET"), {{"status", "GET"}}, true},
      {WithStringEquals("GET"), {{"status", "GETS"}}, false},
      // Empty text: only a present, empty field passes.
      {WithStringEquals(""), {{"status", ""}}, true},
      {WithStringEquals(""), {{"other", ""}}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    auto m = NewFieldMatcher("r", "status", cases[i].option);
    EXPECT_EQ(m->Name(), "r-field-matcher");
    EXPECT_EQ(m->Process(MakeLog("raw", cases[i].fields)).StopProcessing, !cases[i].passes);
  }
}

TEST(FieldStepsTest, AdderConvertorAndHealth) {
  FakeHead head;
  auto adder = NewFieldAdder("p", {{"a", "1"}, {"b", "2"}});
  auto conv = NewStringConvertor("p", "text");
  auto log = MakeLog("the raw line", {{"a", "old"}});
  EXPECT_FALSE(adder->Process(log).StopProcessing);
  EXPECT_FALSE(conv->Process(log).StopProcessing);
  EXPECT_EQ(log->Fields, (ilog::FieldMap{{"a", "1"}, {"b", "2"}, {"text", "the raw line"}}));

  (void)adder->Start(head);
  (void)conv->Start(head);
  nlohmann::json a = head.health().View("p-field-adder");
  EXPECT_EQ(a["component"], "field_adder");
  EXPECT_EQ(a["running"], true);
  nlohmann::json c = head.health().View("p-string-convertor");
  EXPECT_EQ(c["component"], "string_convertor");
  EXPECT_FALSE(c.contains("running"));
  (void)adder->Stop();
  (void)conv->Stop();
  EXPECT_TRUE(head.health().View("p-field-adder").is_null());
  EXPECT_TRUE(head.health().View("p-string-convertor").is_null());
  // They may start again after a stop.
  (void)adder->Start(head);
  EXPECT_FALSE(head.health().View("p-field-adder").is_null());
  (void)adder->Stop();
}

// A pipe being replaced stops, or goes, after the steps of its successor started under the same
// names: only its own entries are withdrawn.
TEST(FieldStepsTest, AStepWithdrawsOnlyItsOwnHealthEntry) {
  FakeHead head;
  auto old_adder = NewFieldAdder("p", {{"a", "1"}});
  auto old_conv = NewStringConvertor("p", "text");
  (void)old_adder->Start(head);
  (void)old_conv->Start(head);
  auto new_adder = NewFieldAdder("p", {{"a", "2"}});
  auto new_conv = NewStringConvertor("p", "text");
  (void)new_adder->Start(head);
  (void)new_conv->Start(head);

  (void)old_adder->Stop();
  old_conv.reset();
  EXPECT_EQ(head.health().View("p-field-adder")["running"], true);
  EXPECT_EQ(head.health().View("p-string-convertor")["component"], "string_convertor");

  (void)new_adder->Stop();
  (void)new_conv->Stop();
  EXPECT_TRUE(head.health().View("p-field-adder").is_null());
  EXPECT_TRUE(head.health().View("p-string-convertor").is_null());
}

}  // namespace
}  // namespace mv::logprocessors
