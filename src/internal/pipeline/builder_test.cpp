/*
 * Checks which pipes Builder::BuildPipes returns for a definition, in what order, and what it
 * records in the builder and the workflow context. The helpers make a definition, a context over a
 * fake store and pusher, and a builder on a fake clock, and the results are compared by pipe name
 * or String() text. A builder remembers the workflows, groups, rules and forwarders it has built,
 * so a later BuildPipes on it returns just what is new, and a case that needs a first build takes
 * a fresh one. Pipes that are run must be started before lines are added or the clock moves.
 */
#include "internal/pipeline/builder.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "base/task/clock.h"
#include "base/task/timer_service.h"
#include "internal/pipeline/logpipe.h"
#include "internal/pipeline/pipeline_fakes_testing.h"
#include "internal/pipeline/pipeline_testing.h"
#include "internal/runtime/runtime.h"
#include "pkg/log/capture.h"
#include "records/source.h"

namespace mv::pipeline {
namespace {

using namespace std::chrono_literals;
using testing::FakePusher;
using testing::FakeStore;

using testing::FileSource;

// The definition has one regex rule, "errors", whose pattern has no groups; tests that need
// another shape change Regexes[0] or clear the list. The rule's pipe is then named after the
// group, the workflow and the rule, as in group + "-w-errors" for workflow "w".
records::PipelineDef Def(const std::string& workflow, records::SourceDef source) {
  records::PipelineDef def;
  def.Workflow = workflow;
  def.Source = std::move(source);
  def.Rule.Name = workflow;
  records::RegexRule r;
  r.Name = "errors";
  r.Pattern = std::make_shared<re2::RE2>("error");
  def.Rule.Regexes.push_back(r);
  return def;
}

// With `log_pusher` the pusher accepts "log", which makes BuildPipes add a forwarder; without it
// Pusher stays null. The dispatch collector, threshold checker and anomaly pipe are left for
// BuildPipes to fill in, so one context has to be passed to every build of the same workflow.
std::shared_ptr<ptypes::WorkflowContext> Context(const std::string& name, bool log_pusher) {
  auto wc = std::make_shared<ptypes::WorkflowContext>();
  wc->Name = name;
  wc->Store = std::make_shared<FakeStore>();
  if (log_pusher) wc->Pusher = std::make_shared<FakePusher>(std::vector<std::string>{"log"});
  return wc;
}

// A file source whose one rule is the one-minute ratio "logins" of "ok" lines to "denied" ones.
records::PipelineDef LoginsRatioDef() {
  auto def = Def("w", FileSource("/a.log"));
  // The regex rule that Def adds would bring a pipe of its own, and the ratio tests count on the
  // ratio rule's main pipe being the third and last.
  def.Rule.Regexes.clear();
  records::RatioRule r;
  r.Name = "logins";
  r.SuccessPattern = std::make_shared<re2::RE2>("ok");
  r.FailurePattern = std::make_shared<re2::RE2>("denied");
  r.Interval = 60s;
  def.Rule.Ratios.push_back(r);
  return def;
}

// Keeps the order of `pipes`, so comparing the result also checks the order in which the builder
// returns them.
std::vector<std::string> Names(const LogPipes& pipes) {
  std::vector<std::string> names;
  for (const auto& p : pipes) names.push_back(p->Name());
  return names;
}

// Works for a DefaultLogPipe alone: the cast result is dereferenced without a null check.
std::string Describe(const std::shared_ptr<ptypes::LogPipe>& p) {
  return std::dynamic_pointer_cast<DefaultLogPipe>(p)->String();
}

// The builders of one test share the clock and the timers, but each keeps its own record of what
// it has built. Googletest makes a new fixture object for each test, so the time one test advances
// is not seen by the next.
class BuilderTest : public ::testing::Test {
 protected:
  Builder NewTestBuilder() { return testing::FakeClockBuilder(clock_, timers_); }
  // Must stay above timers_, whose initializer takes it: members are constructed in declaration
  // order and destroyed in reverse, so the clock outlives the timer service.
  base::FakeClock clock_;
  base::TimerService timers_{clock_, 1};
};

TEST_F(BuilderTest, FirstAndSecondDefinitionOfOneWorkflowOverOneGroup) {
  Builder b = NewTestBuilder();
  auto wc = Context("w", true);
  // Two different files given the same group name get one group id, and it is this id, not the
  // file path, that decides what counts as already built.
  const auto s1 = FileSource("/a.log", "grp");
  const auto s2 = FileSource("/b.log", "grp");
  const std::string group = s1.GroupID();
  ASSERT_EQ(group, s2.GroupID());

  // On an empty builder all four levels are new: the workflow's parent pipe, the source-level
  // pipe, the rule pipe and the forwarder. The scopes checked below follow the same order.
  auto first = b.BuildPipes(Def("w", s1), wc);
  EXPECT_EQ(Names(first),
            (std::vector<std::string>{"w-workflow-stat-pipes-parent", s1.Name(),
                                      group + "-w-errors", "w-" + s1.Name() + "-forward"}));
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[0]->Scope(), ptypes::kWorkflowScope);
  EXPECT_EQ(first[1]->Scope(), ptypes::kSourceScope);
  EXPECT_EQ(first[2]->Scope(), ptypes::kRuleSourceScope);
  EXPECT_EQ(first[3]->Scope(), ptypes::kWorkflowSourceScope);
  EXPECT_EQ(Describe(first[0]),
            "name=[w-workflow-stat-pipes-parent] processors=[] successors=[] "
            "dependents=[w-threshold-check-pipe,w-registry-metrics-snapshot-pipe,"
            "w-workflow-all-metrics-anomaly-pipe]");
  EXPECT_NE(Describe(first[1]).find("anomaly-context-recorder"), std::string::npos);
  EXPECT_NE(Describe(first[1]).find("incoming-line-tracker"), std::string::npos);
  // The workflow's context is completed on its first definition.
  EXPECT_NE(wc->DispatchCollector, nullptr);
  EXPECT_NE(wc->ThresholdChecker, nullptr);
  ASSERT_NE(wc->AnomalyPipe, nullptr);
  EXPECT_EQ(wc->AnomalyPipe->Interval(), 60s);
  auto store = std::static_pointer_cast<FakeStore>(wc->Store);
  // The store's context is filed under the group id, so the files of one group share one entry.
  EXPECT_EQ(store->ContextSources(), (std::vector<std::string>{group}));

  // Held to show that the second build leaves the completed context alone; a replaced collector
  // would cut off whatever already reports to the first one.
  auto dispatch = wc->DispatchCollector;
  // Nothing is new for the second file: the workflow, the group, this workflow's rules over the
  // group and its forwarder were all recorded by the first build.
  EXPECT_TRUE(b.BuildPipes(Def("w", s2), wc).empty());
  EXPECT_EQ(wc->DispatchCollector, dispatch);
  EXPECT_TRUE(b.HasRules(RuleKey("w", group)));
  // A forwarder is recorded per workflow and group, under the two joined by "_:#:_".
  EXPECT_TRUE(b.HasLogForwarder("w_:#:_" + group));
}

TEST_F(BuilderTest, AContextSizeOfZeroBuildsTheSourcePipeWithoutAnError) {
  // The builder has no environment: the empty one's capture size.
  ASSERT_EQ(runtime::EmptyEnvironment()->settings.CaptureSize, 0);
  Builder b = NewTestBuilder();
  auto wc = Context("w", false);
  // Held just around BuildPipes, so the text searched below is what that one build logged.
  log::TraceCapture capture;
  auto pipes = b.BuildPipes(Def("w", FileSource("/a.log")), wc);
  capture.Release();
  EXPECT_EQ(capture.Text().find("Error while buffer creation"), std::string::npos)
      << capture.Text();
  ASSERT_GE(pipes.size(), 2u);
  // The recorder is still among the source pipe's processors when its size is zero, so the absence
  // of the error does not come from leaving the step out.
  EXPECT_NE(Describe(pipes[1]).find("anomaly-context-recorder"), std::string::npos);
}

TEST_F(BuilderTest, SecondWorkflowOverABuiltGroupSharesTheSourceLevelPipe) {
  Builder b = NewTestBuilder();
  auto w1 = Context("w1", false);
  auto w2 = Context("w2", true);
  const auto s = FileSource("/a.log");
  auto first = b.BuildPipes(Def("w1", s), w1);
  EXPECT_EQ(Names(first), (std::vector<std::string>{"w1-workflow-stat-pipes-parent", s.Name(),
                                                    s.GroupID() + "-w1-errors"}));
  // The group's source-level pipe was returned for w1 and is missing here. The parent, the rule
  // pipe and the forwarder belong to a workflow, so w2 gets its own; w1 had no forwarder because
  // its context has no pusher.
  auto second = b.BuildPipes(Def("w2", s), w2);
  EXPECT_EQ(Names(second),
            (std::vector<std::string>{"w2-workflow-stat-pipes-parent", s.GroupID() + "-w2-errors",
                                      "w2-" + s.Name() + "-forward"}));
  // Sharing the source pipe must not leave the second workflow without the group's context, so its
  // store receives the context although no new source pipe was built.
  EXPECT_EQ(std::static_pointer_cast<FakeStore>(w2->Store)->ContextSources(),
            (std::vector<std::string>{s.GroupID()}));
  EXPECT_NE(w1->DispatchCollector, w2->DispatchCollector);
}

// A group's context ring keeps lines only where a capture can read them: a definition over the
// group that the capture watcher files under a rule (any kind but the cluster rule) and whose
// workflow has a store to hand the capture to. A definition that can read it may come later, from
// another workflow: the ring keeps lines from then on.
TEST_F(BuilderTest, TheContextRingKeepsLinesOnlyWhereACaptureCanReadIt) {
  runtime::Config rc;
  rc.CaptureSize = 3;
  auto env = runtime::NewEnvironment(rc, nullptr, nullptr);
  ASSERT_EQ(env->settings.CaptureSize, 3);
  const auto s = FileSource("/a.log");
  // `kind` has the values listed at Case::kind. Def already supplies the regex rule of kind 1, and
  // the other kinds start by removing it.
  auto with_rules = [&](const std::string& workflow, int kind) {
    auto def = Def(workflow, s);
    if (kind != 1) def.Rule.Regexes.clear();
    if (kind == 2)
      def.Rule.Cluster = std::make_shared<records::ClusterRule>(records::ClusterRule{.Name = "c"});
    // Just the ratio rules are borrowed; the source stays `s`, so every definition here falls into
    // the same group.
    if (kind == 3) def.Rule.Ratios = LoginsRatioDef().Rule.Ratios;
    return def;
  };
  // The ring of `wc`'s store over the group, fed five lines: how many it then holds.
  auto kept = [&](const std::shared_ptr<ptypes::WorkflowContext>& wc) -> int {
    auto ring = std::dynamic_pointer_cast<logprocessors::AnomalyContextRecorder>(
        std::static_pointer_cast<FakeStore>(wc->Store)->Context(s.GroupID()));
    // -1 tells a store without a recorder for the group from a recorder that holds no lines, which
    // gives 0.
    if (ring == nullptr) return -1;
    // Five lines are more than the capture size of 3, so a ring that keeps lines returns 3 and one
    // that does not returns 0. The lines go straight to the recorder, so no pipe has to be
    // started.
    for (int i = 0; i < 5; ++i) ring->Process(testing::MakeLog("line"));
    return static_cast<int>(ring->Read().size());
  };
  struct Case {
    const char* what;
    int kind;  // 0 no rule, 1 a regex rule, 2 a cluster rule alone, 3 a ratio rule
    int want;
  };
  for (const Case& c : std::initializer_list<Case>{{"a regex rule", 1, 3},
                                                   {"a ratio rule", 3, 3},
                                                   {"no rule", 0, 0},
                                                   {"a cluster rule", 2, 0}}) {
    SCOPED_TRACE(c.what);
    // A new builder for each case: on a shared one, the regex rule of the first case would have
    // switched the group's ring on for the cases that expect 0.
    Builder b = testing::FakeClockBuilder(clock_, timers_, env);
    auto wc = Context("w", false);
    (void)b.BuildPipes(with_rules("w", c.kind), wc);
    EXPECT_EQ(kept(wc), c.want);
  }
  {
    SCOPED_TRACE("rules without a store, then a store without rules, then both");
    // One builder serves all three workflows, since the point is how a later definition changes
    // the ring that an earlier one created.
    Builder b = testing::FakeClockBuilder(clock_, timers_, env);
    auto no_store = Context("w1", false);
    no_store->Store = nullptr;
    (void)b.BuildPipes(with_rules("w1", 1), no_store);
    auto no_rules = Context("w2", false);
    (void)b.BuildPipes(with_rules("w2", 0), no_rules);
    // Neither workflow qualifies alone, and the two halves do not add up: w1 has a rule but no
    // store, w2 a store but no rule.
    EXPECT_EQ(kept(no_rules), 0);
    auto both = Context("w3", false);
    (void)b.BuildPipes(with_rules("w3", 1), both);
    // One ring for the group, in every store: it keeps lines for each of them from now on.
    EXPECT_EQ(std::static_pointer_cast<FakeStore>(both->Store)->Context(s.GroupID()),
              std::static_pointer_cast<FakeStore>(no_rules->Store)->Context(s.GroupID()));
    EXPECT_EQ(kept(both), 3);
  }
}

TEST_F(BuilderTest, StatSourceGetsRulesAndForwarderButNoSourcePipe) {
  Builder b = NewTestBuilder();
  auto wc = Context("w", true);
  records::SourceDef s;
  s.Tag = "tag";
  s.Host = "host";
  // A source of system stats gets no source-level pipe, so the result goes from the workflow's
  // parent straight to the rule pipe, and the group is not recorded as having a source level.
  s.SystemStats = true;
  auto pipes = b.BuildPipes(Def("w", s), wc);
  EXPECT_EQ(Names(pipes),
            (std::vector<std::string>{"w-workflow-stat-pipes-parent", s.GroupID() + "-w-errors",
                                      "w-" + s.Name() + "-forward"}));
  EXPECT_FALSE(b.HasSourceLevel(s.GroupID()));
}

TEST_F(BuilderTest, ForwarderOnlyWhenThePushersAcceptLogs) {
  struct Case {
    const char* name;
    std::shared_ptr<types::Pusher> pusher;
    bool forwarder;
  } cases[] = {
      {"no pusher", nullptr, false},
      {"empty features", std::make_shared<FakePusher>(std::vector<std::string>{}), false},
      {"metrics only", std::make_shared<FakePusher>(std::vector<std::string>{"metric"}), false},
      {"logs", std::make_shared<FakePusher>(std::vector<std::string>{"metric", "log"}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Builder b = NewTestBuilder();
    auto wc = Context("w", false);
    // Replaces the null pusher that Context left, so the four cases differ in nothing but the
    // pusher.
    wc->Pusher = c.pusher;
    auto pipes = b.BuildPipes(Def("w", FileSource("/a.log")), wc);
    // Three pipes are there in any case: the workflow's parent, the source-level pipe and the rule
    // pipe. The fourth is the forwarder, which needs "log" among the pusher's features; an empty
    // feature list does not count as accepting everything.
    EXPECT_EQ(pipes.size(), c.forwarder ? 4u : 3u);
  }
}

TEST_F(BuilderTest, MVPortCollectorForwarderReadsTheValueField) {
  Builder b = NewTestBuilder();
  auto wc = Context("w", true);
  records::SourceDef s;
  s.Tag = "tag";
  s.Host = "host";
  s.Type = std::string(kMVPortCollectorType);
  s.Port = 9000;
  auto def = Def("w", s);
  def.Filter.Name = "f";
  def.Filter.Type = "regex";
  def.Filter.Pattern = std::make_shared<re2::RE2>("keep");
  auto pipes = b.BuildPipes(def, wc);
  ASSERT_EQ(pipes.size(), 4u);
  auto fwd = pipes[3];
  ASSERT_EQ(fwd->Name(), "w-" + s.Name() + "-forward");
  (void)fwd->Start();
  auto pusher = std::static_pointer_cast<FakePusher>(wc->Pusher);
  for (const char* v : {"keep me", "drop me"}) {
    auto log = std::make_shared<ilog::Log>();
    // The raw text matches the filter for both lines. If the filter read it, "drop me" would pass
    // too, and if the pusher sent it, the pushed text would be this one; the expected "keep me"
    // shows that both steps use `_value`.
    log->RawData = ilog::MakeBytes("raw keep text");
    log->Fields["_value"] = v;
    fwd->Add(log);
  }
  (void)fwd->Stop();  // flushes the buffer
  EXPECT_EQ(pusher->Texts(), (std::vector<std::string>{"keep me"}));
}

TEST_F(BuilderTest, EnvironmentValuesOfTheForwarder) {
  // Sets the variable `name` to `value`, or unsets it when `value` is null.
  auto set = [](const char* name, const char* value) {
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  };
  struct SizeCase {
    const char* value;  // null: unset
    // The suffixes are decimal: "1k" is 1000 and "2m" is 2000000. An unknown suffix, an empty
    // value and an unset variable all give the default of 262144, which is 256 * 1024.
    int64_t want;
  } sizes[] = {{"1k", 1000}, {"1x", 262144}, {"", 262144}, {nullptr, 262144}, {"2m", 2000000}};
  for (const auto& c : sizes) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    set(kLogBufferSizeEnv, c.value);
    EXPECT_EQ(GetEnvSize(kLogBufferSizeEnv, kDefaultLogBufferSize), c.want);
  }
  // The environment belongs to the whole process, so the variable is removed again before other
  // tests build forwarders.
  unsetenv(kLogBufferSizeEnv);
  struct DurationCase {
    const char* value;
    // Parts add up, so "1m30s" is 90 s. Text that does not parse, zero and negative durations fall
    // back to the default of 60 s, just like an empty or unset variable.
    std::chrono::nanoseconds want;
  } durations[] = {{"90s", 90s}, {"ninety", 60s}, {"0", 60s},    {"-5s", 60s},
                   {"", 60s},    {nullptr, 60s},  {"1m30s", 90s}};
  for (const auto& c : durations) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    set(kLogBufferFlushIntervalEnv, c.value);
    EXPECT_EQ(GetDurationEnv(kLogBufferFlushIntervalEnv, kDefaultLogBufferFlushInterval), c.want);
  }
  unsetenv(kLogBufferFlushIntervalEnv);
}

TEST_F(BuilderTest, RemoveSourceRebuildsTheGroupButNotTheWorkflow) {
  Builder b = NewTestBuilder();
  auto wc = Context("w", true);
  const auto s = FileSource("/a.log");
  ASSERT_EQ(b.BuildPipes(Def("w", s), wc).size(), 4u);
  auto store = std::static_pointer_cast<FakeStore>(wc->Store);
  // The store knows the parts of the group's id while the group is built.
  using Parts = std::map<std::string, records::SourceIDParts>;
  // Maps the group id to the parts it is made of, for the one group built so far.
  EXPECT_EQ(store->MetricSources(),
            (Parts{{s.GroupID(), {"tag", "stat", "host", "File", "/a.log"}}}));
  // Takes the group's context and id parts out of the store and forgets its source level, but
  // keeps the workflow. That is why the next build returns the source, rule and forwarder pipes
  // again without a second parent pipe.
  b.RemoveSource(s.GroupID(), "w");
  EXPECT_TRUE(store->ContextSources().empty());
  EXPECT_TRUE(store->MetricSources().empty());
  EXPECT_FALSE(b.HasSourceLevel(s.GroupID()));
  EXPECT_TRUE(b.HasWorkflow("w"));
  auto again = b.BuildPipes(Def("w", s), wc);
  EXPECT_EQ(Names(again), (std::vector<std::string>{s.Name(), s.GroupID() + "-w-errors",
                                                    "w-" + s.Name() + "-forward"}));
}

// Which processors a regex rule gets, and which thresholds it registers.
TEST_F(BuilderTest, RegexRuleSteps) {
  // `steps` holds suffixes that are appended to the pipe's name, while `thresholds` holds metric
  // names without the group in front and ".count" behind.
  struct Case {
    const char* name;
    const char* pattern;
    std::vector<std::string> dimensions;
    std::vector<std::string> steps;       // after the filter
    std::vector<std::string> thresholds;  // metric names that alert
  } cases[] = {
      {"no groups", "error", {}, {"-regex-filter", "-occurrence-stat-generator"}, {"errors"}},
      {"unnamed groups",
       "(err)(or)",
       {},
       {"-regex-parser", "-occurrence-stat-generator"},
       {"errors"}},
      {"one numeric",
       "took (?P<ms>\\d+)",
       {},
       {"-regex-parser", "-ms-numeric-capture-stat-generator"},
       {"errors_ms"}},
      {"dimension only",
       "user (?P<user>\\w+)",
       {"user"},
       {"-regex-parser", "-user-dimension-capture-stat-generator"},
       {"errors_user"}},
      {"dimension and numeric",
       "(?P<user>\\w+) took (?P<ms>\\d+)",
       {"user"},
       {"-regex-parser", "-user-ms-dimension-capture-stat-generator"},
       {"errors_user", "errors_ms"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Builder b = NewTestBuilder();
    auto wc = Context("w", false);
    auto def = Def("w", FileSource("/a.log"));
    def.Rule.Regexes[0].Pattern = std::make_shared<re2::RE2>(c.pattern);
    def.Rule.Regexes[0].Dimensions = c.dimensions;
    // A limit of 1 is broken by each count of 5 offered below, so whether a name alerts depends on
    // its registration alone.
    def.Rule.Regexes[0].Threshold.IntervalUpperLimit = 1;
    auto pipes = b.BuildPipes(def, wc);
    ASSERT_EQ(pipes.size(), 3u);
    const std::string pipe = def.Source.GroupID() + "-w-errors";
    // No workflow filter: the shared no-op filter comes first.
    std::string want = "name=[" + pipe + "] processors=[nop-filter-processor";
    // For "one numeric" this adds the pipe name with "-regex-parser" and then with
    // "-ms-numeric-capture-stat-generator"; the order has to match, because the whole description
    // is compared.
    for (const auto& s : c.steps) want += "," + pipe + s;
    EXPECT_EQ(Describe(pipes[2]), want + "] successors=[] dependents=[]");

    // A count over the limit alerts exactly for the registered names.
    auto tc = std::dynamic_pointer_cast<ptypes::StatProcessor>(wc->ThresholdChecker);
    // The checker is called directly as a stat processor, so no pipe is started and no clock
    // moves.
    ASSERT_NE(tc, nullptr);
    const std::string g = def.Source.GroupID();
    // Thresholds match by prefix, so only the rule's own name and its registered capture names
    // are offered.
    ptypes::StatValues offered{{g + "|errors.count", 5}, {g + "|other.count", 5}};
    // "errors" just overwrites the entry already there. With "one numeric", three counts of 5 are
    // offered, for errors, other and errors_ms, and errors_ms alone alerts: the capture's
    // threshold takes the place of the one on the rule's name.
    for (const auto& t : c.thresholds) offered[g + "|" + t + ".count"] = 5;
    tc->Process(offered);
    auto alerted = std::static_pointer_cast<FakeStore>(wc->Store)->AlertedMetrics();
    std::vector<std::string> want_alerts;
    for (const auto& t : c.thresholds) want_alerts.push_back(g + "|" + t + ".count");
    // The lists are compared in order, and the last case names errors_user before errors_ms, which
    // sorts the other way round.
    std::sort(want_alerts.begin(), want_alerts.end());
    EXPECT_EQ(alerted, want_alerts);
  }
}

TEST_F(BuilderTest, RatioRulePipesAndHalfIntervalRatioPipe) {
  Builder b = NewTestBuilder();
  auto wc = Context("w", false);
  auto def = LoginsRatioDef();
  auto pipes = b.BuildPipes(def, wc);
  ASSERT_EQ(pipes.size(), 3u);
  const std::string g = def.Source.GroupID();
  const std::string p = g + "-w-logins";
  // The main pipe has no processors of its own: it hands lines to the success and failure pipes,
  // and the ratio pipe hangs on it as a dependent, so starting and stopping the main pipe is
  // enough to run the whole rule.
  EXPECT_EQ(Describe(pipes[2]), "name=[" + p + "-main] processors=[] successors=[" + p +
                                    "-success," + p + "-failure] dependents=[" + p + "-ratio]");
  auto store = std::static_pointer_cast<FakeStore>(wc->Store);
  (void)pipes[2]->Start();
  // The rule's interval is 60 s and the ratio pipe passes every half of it: nothing is there at 29
  // s, and the ratio appears at 30 s. It is reported even though no lines were added. The second
  // check waits, because the pass may still be running when Advance returns.
  clock_.Advance(29s);
  EXPECT_FALSE(store->HasStat(g + "|logins.ratio"));
  clock_.Advance(1s);
  EXPECT_TRUE(store->WaitForStat(g + "|logins.ratio"));
  (void)pipes[2]->Stop();
}

// A ratio rule stopped within an interval still reports the ratio of the lines it counted: the
// count pipes report their last partial interval, and the ratio pipe passes once more on them.
TEST_F(BuilderTest, RatioRuleReportsTheLastPartialIntervalAtStop) {
  Builder b = NewTestBuilder();
  auto wc = Context("w", false);
  auto def = LoginsRatioDef();
  auto pipes = b.BuildPipes(def, wc);
  ASSERT_EQ(pipes.size(), 3u);
  const std::string g = def.Source.GroupID();
  auto store = std::static_pointer_cast<FakeStore>(wc->Store);
  (void)pipes[2]->Start();
  // Three "ok" lines and one "denied" give 3 / (3 + 1) = 0.75, the share of successes in the
  // total, not successes per failure. The clock never moves, so the value can come only from the
  // reports made at stop.
  pipes[2]->AddBatch({testing::MakeLog("ok"), testing::MakeLog("denied"), testing::MakeLog("ok"),
                      testing::MakeLog("ok")});
  (void)pipes[2]->Stop();
  // No waiting is needed here: the last ratio pass is over by the time Stop returns.
  ASSERT_TRUE(store->HasStat(g + "|logins.ratio"));
  EXPECT_EQ(store->Peek()[g + "|logins.ratio"], 0.75);
}

TEST_F(BuilderTest, ThresholdPassComparesEveryReportSinceTheLastPass) {
  Builder b = NewTestBuilder();
  auto wc = Context("w", false);
  auto def = Def("w", FileSource("/a.log"));
  def.Rule.Regexes[0].Interval = 1s;
  // Of the reports queued below, 10 is over this limit and the two zeros are not. A pass that
  // looked at the latest value alone would compare 0 with 3 and miss the breach.
  def.Rule.Regexes[0].Threshold.IntervalUpperLimit = 3;
  auto pipes = b.BuildPipes(def, wc);
  ASSERT_EQ(pipes.size(), 3u);
  const std::string errors = def.Source.GroupID() + "|errors.count";
  auto store = std::static_pointer_cast<FakeStore>(wc->Store);
  // The workflow's parent pipe runs the threshold-check pipe.
  (void)pipes[0]->Start();
  // A 1 s rule reports several times between two passes: a breaching interval, then quiet ones.
  wc->DispatchCollector->EnqueueAll({{errors, 10}});
  // The rule pipe is never started, so the queued reports are the only counts of this metric that
  // the pass can see.
  wc->DispatchCollector->EnqueueAll({{errors, 0}});
  wc->DispatchCollector->EnqueueAll({{errors, 0}});
  // One full check interval brings on a single pass, which has to take in all three reports
  // together.
  clock_.Advance(kThresholdCheckInterval);
  // The pass runs on the pipe's own task.
  EXPECT_TRUE(testwait::Eventually([&] { return !store->AlertedMetrics().empty(); }));
  EXPECT_EQ(store->AlertedMetrics(), std::vector<std::string>{errors});
  (void)pipes[0]->Stop();
}

}  // namespace
}  // namespace mv::pipeline
