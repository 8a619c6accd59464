// The trace, security, top-K, aggregate and cluster rule pipes as the builder wires them.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/eventually.h"
#include "base/task/clock.h"
#include "base/task/timer_service.h"
#include "internal/pipeline/builder.h"
#include "internal/pipeline/logpipe.h"
#include "internal/pipeline/pipeline_fakes_testing.h"
#include "internal/pipeline/pipeline_testing.h"
#include "internal/runtime/cpu_tracker.h"
#include "internal/runtime/environment_testing.h"
#include "pkg/host/host.h"
#include "records/source.h"

namespace mv::pipeline {
namespace {

using namespace std::chrono_literals;
using testing::FakePusher;
using testing::FakeStore;

records::Pattern Re(const char* p) { return std::make_shared<re2::RE2>(p); }

records::PipelineDef Def() {
  records::PipelineDef def;
  def.Workflow = "w";
  def.Rule.Name = "w";
  def.Source = testing::FileSource("/var/log/app.log");
  return def;
}

std::shared_ptr<ptypes::WorkflowContext> Context() {
  auto wc = std::make_shared<ptypes::WorkflowContext>();
  wc->Name = "w";
  wc->Store = std::make_shared<FakeStore>();
  wc->Pusher = std::make_shared<FakePusher>(std::vector<std::string>{"metric"});
  return wc;
}

DefaultLogPipe& Pipe(const std::shared_ptr<ptypes::LogPipe>& p) {
  return *std::dynamic_pointer_cast<DefaultLogPipe>(p);
}

ilog::LogPtr Line(const std::string& raw) {
  auto log = std::make_shared<ilog::Log>();
  log->RawData = ilog::MakeBytes(raw);
  return log;
}

// Keeps the fields of every log that reaches it, as a successor of the pipe under test.
class KeepFields final : public ptypes::LogProcessor {
 public:
  std::string Name() const override { return "keep-fields"; }
  ptypes::LogProcessResult Process(const ilog::LogPtr& log) override {
    std::lock_guard lock(mu_);
    seen_.push_back(log->Fields);
    return ptypes::ContinueResult;
  }
  base::Status Start(ptypes::LogPipeHead&) override { return base::Ok(); }
  base::Status Stop() override { return base::Ok(); }
  std::vector<ilog::FieldMap> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<ilog::FieldMap> seen_;
};

// A successor of `pipe` that keeps the fields of what `pipe` lets through.
std::shared_ptr<KeepFields> Tap(const std::shared_ptr<ptypes::LogPipe>& pipe) {
  auto keep = std::make_shared<KeepFields>();
  Pipe(pipe).AddSuccessor(NewLogPipe("tap", {WithProcessors({keep})}));
  return keep;
}

class BuilderRulesTest : public ::testing::Test {
 protected:
  // `env` is the instance's environment; none gives the empty one.
  Builder NewTestBuilder(runtime::EnvironmentPtr env = nullptr) {
    return testing::FakeClockBuilder(clock_, timers_, std::move(env));
  }
  // The rule pipes only: what follows the workflow parent pipe and the source-level pipe.
  LogPipes RulePipes(Builder& b, const records::PipelineDef& def,
                     const std::shared_ptr<ptypes::WorkflowContext>& wc) {
    LogPipes all = b.BuildPipes(def, wc);
    EXPECT_GE(all.size(), 2u);
    return LogPipes(all.begin() + 2, all.end());
  }

  base::FakeClock clock_;
  base::TimerService timers_{clock_, 1};
};

TEST_F(BuilderRulesTest, EveryKindGetsItsPipesInRuleOrder) {
  auto def = Def();
  const std::string g = def.Source.GroupID() + "-w-";
  records::TraceRule trace;
  trace.Name = "login";
  trace.Start = Re("(?P<id>\\d+) start");
  trace.Finish = Re("(?P<id>\\d+) done");
  def.Rule.Traces.push_back(trace);
  records::SecurityRule sec;
  sec.Name = "brute";
  sec.Pattern = Re("failed user=(?P<user>\\w+)");
  sec.DetectionFilter.Field = "user";
  sec.DetectionFilter.MatchPattern = Re("root");
  def.Rule.Securities.push_back(sec);
  records::TopKRule topk;
  topk.Name = "talkers";
  topk.Pattern = Re("user=(?P<user>\\w+)");
  topk.K = 3;
  def.Rule.TopKs.push_back(topk);
  records::AggregateRule agg;
  agg.Name = "cpu";
  agg.MetricName = "cpu";
  agg.AggregateFn = "avg";
  def.Rule.Aggregates.push_back(agg);
  auto cluster = std::make_shared<records::ClusterRule>();
  cluster->Name = "patterns";
  cluster->ThrottleLimitPerSecond = 200;
  def.Rule.Cluster = cluster;

  Builder b = NewTestBuilder();
  auto wc = Context();
  LogPipes pipes = RulePipes(b, def, wc);
  ASSERT_EQ(pipes.size(), 5u);
  for (const auto& p : pipes) EXPECT_EQ(p->Scope(), ptypes::kRuleSourceScope);

  const std::string t = g + "login-";
  EXPECT_EQ(Pipe(pipes[0]).String(), "name=[" + t +
                                         "forker] processors=[nop-filter-processor] successors=[" +
                                         t + "trace-start," + t + "trace-finish] dependents=[]");
  const auto& halves = Pipe(pipes[0]).Successors();
  ASSERT_EQ(halves.size(), 2u);
  EXPECT_EQ(Pipe(halves[0]).String(),
            "name=[" + t + "trace-start] processors=[" + t + "trace-start-regex-parser," + t +
                "trace-start-field-adder," + g + "login-tracer] successors=[] dependents=[]");
  EXPECT_EQ(Pipe(halves[1]).String(),
            "name=[" + t + "trace-finish] processors=[" + t + "trace-finish-regex-parser," + t +
                "trace-finish-field-adder," + g + "login-tracer] successors=[] dependents=[]");

  const std::string s = g + "brute";
  EXPECT_EQ(Pipe(pipes[1]).String(), "name=[" + s + "] processors=[nop-filter-processor," + s +
                                         "-regex-parser," + s + "-field-matcher," + s +
                                         "-field-adder," + s + "-dynamic-filter," + s +
                                         "-buffered-pusher] successors=[] dependents=[]");
  // No workflow filter before the top-K processor.
  EXPECT_EQ(Pipe(pipes[2]).String(), "name=[" + g + "talkers] processors=[" + g +
                                         "talkers-topk] successors=[] dependents=[]");
  const std::string a = g + "cpu";
  EXPECT_EQ(Pipe(pipes[3]).String(),
            "name=[" + a + "] processors=[nop-filter-processor," + a + "-field-matcher," + a +
                "-mvtsdb-writer] successors=[] dependents=[" + a + "-stat-pipe]");
  const std::string c = g + "patterns-clustering";
  EXPECT_EQ(Pipe(pipes[4]).String(), "name=[" + c + "] processors=[nop-filter-processor," + c +
                                         "-string-convertor," + c +
                                         "-clusterer] successors=[] dependents=[]");
}

// Each half of a trace matches by its own pattern's groups: a parser when it has some, else a
// plain filter.
TEST_F(BuilderRulesTest, TraceHalvesMatchByTheirOwnPatterns) {
  struct Case {
    const char* start;
    const char* finish;
    const char* start_step;
    const char* finish_step;
  } cases[] = {
      {"(?P<id>\\d+) start", "(?P<id>\\d+) done", "-regex-parser", "-regex-parser"},
      {"job start", "(?P<id>\\d+) done", "-regex-filter", "-regex-parser"},
      {"(?P<id>\\d+) start", "job done", "-regex-parser", "-regex-filter"},
      {"job start", "job done", "-regex-filter", "-regex-filter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.start) + " / " + c.finish);
    auto def = Def();
    records::TraceRule trace;
    trace.Name = "job";
    trace.Start = Re(c.start);
    trace.Finish = Re(c.finish);
    def.Rule.Traces.push_back(trace);
    Builder b = NewTestBuilder();
    LogPipes pipes = RulePipes(b, def, Context());
    ASSERT_EQ(pipes.size(), 1u);
    const auto& halves = Pipe(pipes[0]).Successors();
    ASSERT_EQ(halves.size(), 2u);
    const std::string p = def.Source.GroupID() + "-w-job-";
    EXPECT_NE(Pipe(halves[0]).String().find(p + "trace-start" + c.start_step), std::string::npos)
        << Pipe(halves[0]).String();
    EXPECT_NE(Pipe(halves[1]).String().find(p + "trace-finish" + c.finish_step), std::string::npos)
        << Pipe(halves[1]).String();
  }
}

TEST_F(BuilderRulesTest, TraceDefinition) {
  struct Case {
    const char* name;
    const char* start;
    std::optional<double> max_duration;
    std::vector<std::string> ids;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"fraction truncated", "(?P<id>\\d+) start", 1500.7, {"id"}, 1500ms},
      {"none", "(?P<host>\\w+) (?P<id>\\d+) start", std::nullopt, {"host", "id"}, 0ms},
      {"under a millisecond", "start", 0.9, {}, 0ms},
      {"negative", "start", -20, {}, 0ms},
  };
  Builder b = NewTestBuilder();
  auto def = Def();
  const std::string g = def.Source.GroupID();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    records::TraceRule rule;
    rule.Name = "Job Latency";
    rule.Start = Re(c.start);
    rule.Finish = Re("done");
    rule.Threshold.MaxDuration = c.max_duration;
    ptypes::TraceCaptureDef d = b.TraceDef(def, rule);
    EXPECT_EQ(d.MaxDuration, c.want);
    EXPECT_EQ(d.IDFieldPaths, c.ids);
    EXPECT_EQ(d.IsStartedFieldPath, "trace-started");
    EXPECT_EQ(d.IsFinishedFieldPath, "trace-finished");
    EXPECT_EQ(d.GeneratedMetricPrefix, g + "|job_latency");
    ASSERT_NE(d.Attributes, nullptr);
    EXPECT_EQ(d.Attributes->Name, "job_latency");
    EXPECT_EQ(d.Attributes->Source, g);
    EXPECT_EQ(d.Attributes->SourceType, def.Source.Type);
    EXPECT_EQ(d.Attributes->SourceName, def.Source.ShortName());
  }
}

TEST_F(BuilderRulesTest, AggregateDefinitionDefaults) {
  Builder b = NewTestBuilder();
  auto def = Def();
  records::AggregateRule rule;
  rule.Name = "cpu";
  rule.MetricName = "cpu_usage";
  rule.AggregateFn = "max";
  rule.SourceReducers = {"docker.per_image"};
  ptypes::AggregatorDef d = b.AggDef(def, rule);
  EXPECT_EQ(d.Offset, 60s);
  EXPECT_EQ(d.Interval, 60s);
  EXPECT_EQ(d.Retention, 3h);
  EXPECT_EQ(d.Bucket, "b");
  EXPECT_EQ(d.SourceID, def.Source.GroupID());
  EXPECT_EQ(d.MetricName, "cpu_usage");
  EXPECT_EQ(d.AggregateFn, "max");
  EXPECT_EQ(d.SourceReducers, rule.SourceReducers);

  rule.Offset = 15s;
  rule.Interval = 30s;
  rule.Retention = 1h;
  d = b.AggDef(def, rule);
  EXPECT_EQ(d.Offset, 15s);
  EXPECT_EQ(d.Interval, 30s);
  EXPECT_EQ(d.Retention, 1h);
  EXPECT_EQ(d.Bucket, "b");
}

TEST_F(BuilderRulesTest, ClusterLimiterAndRecorder) {
  struct Case {
    const char* name;
    bool cpu_friendly;
    int throttle;
    std::optional<int> kind;
  } cases[] = {
      {"cpu friendly", true, 0, ratelimit::kCPULimiter},
      {"cpu friendly wins over a throttle", true, 50, ratelimit::kCPULimiter},
      {"throttle", false, 200, ratelimit::kStaticLimiter},
      {"neither", false, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rule = std::make_shared<records::ClusterRule>();
    rule->Name = "patterns";
    rule->CPUFriendly = c.cpu_friendly;
    rule->ThrottleLimitPerSecond = c.throttle;
    EXPECT_EQ(ClusterLimiterKind(*rule), c.kind);
    auto def = Def();
    def.Rule.Cluster = rule;
    Builder b = NewTestBuilder();
    auto wc = Context();
    ASSERT_EQ(RulePipes(b, def, wc).size(), 1u);
    EXPECT_EQ(std::static_pointer_cast<FakeStore>(wc->Store)->Recorders().size(),
              c.kind.has_value() ? 1u : 0u);
  }
}

// A CPU-friendly rule's limiter follows the CPU tracker of its instance's services, from its
// start to its stop, and never the process's.
TEST_F(BuilderRulesTest, ClusterCPULimiterSubscribesItsInstanceTracker) {
  auto services = runtime::OwnServices({.running_as_container = [] { return true; }});
  auto env = runtime::NewEnvironment({}, nullptr, nullptr, services);
  auto rule = std::make_shared<records::ClusterRule>();
  rule->Name = "patterns";
  rule->CPUFriendly = true;
  auto def = Def();
  def.Rule.Cluster = rule;
  Builder b = NewTestBuilder(env);
  auto wc = Context();
  LogPipes pipes = RulePipes(b, def, wc);
  ASSERT_EQ(pipes.size(), 1u);
  EXPECT_FALSE(services->cpu().Tracking());
  ASSERT_TRUE(pipes[0]->Start());
  EXPECT_TRUE(services->cpu().Tracking());
  EXPECT_FALSE(runtime::ProcessCPUTracker().Tracking());
  (void)pipes[0]->Stop();
  EXPECT_FALSE(services->cpu().Tracking());
}

TEST_F(BuilderRulesTest, ClusterThrottleLetsThatManyLinesInPerSecond) {
  auto rule = std::make_shared<records::ClusterRule>();
  rule->Name = "patterns";
  rule->ThrottleLimitPerSecond = 2;
  auto def = Def();
  def.Rule.Cluster = rule;
  Builder b = NewTestBuilder();
  auto wc = Context();
  LogPipes pipes = RulePipes(b, def, wc);
  ASSERT_EQ(pipes.size(), 1u);
  auto recorders = std::static_pointer_cast<FakeStore>(wc->Store)->Recorders();
  ASSERT_EQ(recorders.size(), 1u);
  (void)pipes[0]->Start();
  for (int i = 0; i < 5; ++i) pipes[0]->Add(Line("block " + std::to_string(i) + " served"));
  EXPECT_EQ(recorders[0]->GetPassCount(), 2);
  EXPECT_EQ(recorders[0]->GetDropCount(), 3);
  // The next period lets two more in.
  clock_.Advance(1s);
  timers_.WaitIdle();
  for (int i = 0; i < 3; ++i) pipes[0]->Add(Line("block served"));
  EXPECT_EQ(recorders[0]->GetPassCount(), 4);
  (void)pipes[0]->Stop();
}

// The workflow filter does not apply to top-K rules; what the rule counts is pushed at stop.
TEST_F(BuilderRulesTest, TopKCountsPastTheWorkflowFilter) {
  auto def = Def();
  def.Filter.Name = "only-errors";
  def.Filter.Type = "regex";
  def.Filter.Pattern = Re("^ERROR");
  records::TopKRule rule;
  rule.Name = "talkers";
  rule.Pattern = Re("user=(?P<user>\\w+) code=(?P<code>\\d+)");
  rule.K = 5;
  rule.LowerLimit = 1;
  def.Rule.TopKs.push_back(rule);
  Builder b = NewTestBuilder();
  auto wc = Context();
  LogPipes pipes = RulePipes(b, def, wc);
  ASSERT_EQ(pipes.size(), 1u);
  (void)pipes[0]->Start();
  for (const char* l : {"GET user=alice code=500", "GET user=alice code=500",
                        "GET user=alice code=500", "GET user=bob code=404"}) {
    pipes[0]->Add(Line(l));
  }
  (void)pipes[0]->Stop();
  EXPECT_EQ(std::static_pointer_cast<FakePusher>(wc->Pusher)->Texts(),
            (std::vector<std::string>{"alice,500=3"}));
}

// The pipe of a security rule "brute" that counts the lines whose `field` is "root" by their
// "ip" group, started; its pushes reach `wc`'s pusher.
std::shared_ptr<ptypes::LogPipe> StartSecurityPipe(
    Builder& b, const std::shared_ptr<ptypes::WorkflowContext>& wc, const char* pattern,
    const char* field, int threshold) {
  auto def = Def();
  records::SecurityRule rule;
  rule.Name = "brute";
  rule.Pattern = Re(pattern);
  rule.DetectionFilter.Field = field;
  rule.DetectionFilter.MatchPattern = Re("^root$");
  rule.DetectionFilter.Threshold = threshold;
  rule.DetectionFilter.Window = 1min;
  rule.DetectionFilter.SignatureField = "ip";
  def.Rule.Securities.push_back(rule);
  LogPipes all = b.BuildPipes(def, wc);
  EXPECT_EQ(all.size(), 3u);
  if (all.size() != 3u) return nullptr;
  (void)all[2]->Start();
  return all[2];
}

// Offending lines of one signature pass once their count is above the threshold; lines that the
// field matcher rejects never count, and a negative threshold never detects.
TEST_F(BuilderRulesTest, SecurityRulePushesDetectedLines) {
  struct Case {
    int threshold;
    std::vector<int> pushed;  // the numbers of the root lines pushed
  } cases[] = {{3, {4, 5}}, {0, {1, 2, 3, 4, 5}}, {-1, {}}, {-100, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threshold);
    Builder b = NewTestBuilder();
    auto wc = Context();
    auto pipe =
        StartSecurityPipe(b, wc, "failed user=(?P<user>\\w+) ip=(?P<ip>\\S+)", "user", c.threshold);
    ASSERT_TRUE(pipe);
    for (int i = 1; i <= 5; ++i) {
      pipe->Add(Line("failed user=alice ip=10.0.0.2 #" + std::to_string(i)));
      pipe->Add(Line("failed user=root ip=10.0.0.1 #" + std::to_string(i)));
    }
    pipe->Add(Line("accepted user=root ip=10.0.0.1"));
    (void)pipe->Stop();  // flushes the pusher's buffer
    std::vector<std::string> want;
    for (int i : c.pushed) want.push_back("failed user=root ip=10.0.0.1 #" + std::to_string(i));
    EXPECT_EQ(std::static_pointer_cast<FakePusher>(wc->Pusher)->Texts(), want);
  }
}

// One sample of host "web-1" for an aggregate rule, `at` seconds from the fake clock's start.
struct AggSample {
  const char* name;
  int64_t at;
  const char* value;
};

// The started pipe of one summing aggregate rule with anomalies on over `metric`, fed `samples`
// and then a line that is taken only after the samples were written.
std::shared_ptr<ptypes::LogPipe> StartAggregatePipe(
    Builder& b, const std::shared_ptr<ptypes::WorkflowContext>& wc, base::Clock& clock,
    const std::string& metric, const std::vector<AggSample>& samples) {
  auto def = Def();
  records::AggregateRule rule;
  rule.Name = "cpu";
  rule.MetricName = metric;
  rule.AggregateFn = "sum";
  rule.EnableAnomalies = true;
  def.Rule.Aggregates.push_back(rule);
  LogPipes all = b.BuildPipes(def, wc);
  EXPECT_EQ(all.size(), 3u);
  if (all.size() != 3u) return nullptr;
  std::shared_ptr<ptypes::LogPipe> pipe = all[2];
  (void)pipe->Start();
  const int64_t now_s =
      std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  for (const auto& s : samples) {
    auto log = Line("sample");
    log->Fields = {{"_name", s.name},
                   {"_time", std::to_string(now_s + s.at)},
                   {"_value", s.value},
                   {"source", "web-1"},
                   {"sourceType", "host"}};
    pipe->Add(log);
  }
  pipe->Add(Line("no fields: taken only after the samples were written"));
  return pipe;
}

// Points of the rule's metric go into the rule's own store; each pass of its stat pipe
// aggregates the slice that ended one offset ago into the workflow's stats.
TEST_F(BuilderRulesTest, AggregateRuleWritesAndAggregates) {
  Builder b = NewTestBuilder(runtime::testing::Tagged("prod"));
  auto wc = Context();
  // Inside the slice the first pass reads: [now - 60 s, now) one interval from now.
  auto pipe = StartAggregatePipe(
      b, wc, clock_, "cpu_usage",
      {{"cpu_usage", -30, "2.5"}, {"cpu_usage", -30, "4"}, {"mem_usage", -30, "100"}});
  ASSERT_TRUE(pipe);
  clock_.Advance(60s);
  auto store = std::static_pointer_cast<FakeStore>(wc->Store);
  // The aggregate is named after the instance's tag.
  const std::string stat = "prod|stat|" + host::HostName() + "|host|web-1|cpu_usage";
  ASSERT_TRUE(store->WaitForStat(stat));
  EXPECT_EQ(store->Peek()[stat], 6.5);
  (void)pipe->Stop();
}

// With anomalies on, each pass scores the aggregates of the pass before: the anomaly calculator
// sees them although they never come back through the pipe's own input.
TEST_F(BuilderRulesTest, AggregateRuleWithAnomaliesScoresItsAggregates) {
  Builder b = NewTestBuilder(runtime::testing::Tagged("prod"));
  auto wc = Context();
  // One sample in the slice of each of the first two passes.
  auto pipe = StartAggregatePipe(b, wc, clock_, "cpu.value",
                                 {{"cpu.value", -30, "2.5"}, {"cpu.value", 30, "4"}});
  ASSERT_TRUE(pipe);
  auto store = std::static_pointer_cast<FakeStore>(wc->Store);
  const std::string prefix = "prod|stat|" + host::HostName() + "|host|web-1|";
  const std::string stat = prefix + "cpu.value";
  const std::string score = prefix + "cpu.anomaly1";
  auto value_is = [&](double want) {
    return testwait::Eventually([&] {
      auto got = store->Peek();
      return got.contains(stat) && got.at(stat) == want;
    });
  };
  clock_.Advance(60s);
  ASSERT_TRUE(value_is(2.5));
  EXPECT_FALSE(store->Peek().contains(score));
  clock_.Advance(60s);  // the second pass scores the first one's aggregate
  ASSERT_TRUE(value_is(4));
  clock_.Advance(60s);  // the score's histogram rolls up once an interval
  EXPECT_TRUE(store->WaitForStat(score));
  (void)pipe->Stop();
}

// A regex rule's parser copies only the named groups, which its generators read; the counts and
// captured values are those of every matching line.
TEST_F(BuilderRulesTest, RegexRuleCopiesOnlyTheGroupsItsStatsRead) {
  struct Case {
    const char* name;
    const char* pattern;
    std::vector<std::string> dimensions;
    std::vector<ilog::FieldMap> fields;  // of the lines that pass, in order
    ptypes::StatValues stats;            // among what the store receives
  } cases[] = {
      {"unnamed group", "(?i)(error|fail)", {}, {{}, {}}, {{"|errors.count", 2}}},
      {"unnamed and numeric",
       "(\\w+) took (?P<ms>\\d+)",
       {},
       {{{"ms", "5"}}, {{"ms", "7"}}},
       {{"|errors_ms.count", 2}, {"|errors_ms.max", 7}}},
      {"dimension and numeric beside an unnamed group",
       "(?P<user>\\w+) (\\w+) took (?P<ms>\\d+)",
       {"user"},
       {{{"ms", "5"}, {"user", "ann"}}, {{"ms", "7"}, {"user", "bob"}}},
       {{"|errors_user_ann_ms.max", 5}, {"|errors_user_bob_ms.max", 7}}},
  };
  const char* const lines[] = {"ann job took 5 after an ERROR", "nothing to see",
                               "bob run took 7, FAILED"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto def = Def();
    records::RegexRule rule;
    rule.Name = "errors";
    rule.Pattern = Re(c.pattern);
    rule.Dimensions = c.dimensions;
    def.Rule.Regexes.push_back(rule);
    Builder b = NewTestBuilder();
    auto wc = Context();
    LogPipes pipes = RulePipes(b, def, wc);
    ASSERT_EQ(pipes.size(), 1u);
    auto tap = Tap(pipes[0]);
    (void)pipes[0]->Start();
    for (const char* l : lines) pipes[0]->Add(Line(l));
    (void)pipes[0]->Stop();  // reports the partial interval
    EXPECT_EQ(tap->seen(), c.fields);
    const ptypes::StatValues got = std::static_pointer_cast<FakeStore>(wc->Store)->Peek();
    for (const auto& [suffix, want] : c.stats) {
      const std::string name = def.Source.GroupID() + suffix;
      ASSERT_TRUE(got.contains(name)) << name;
      EXPECT_EQ(got.at(name), want) << name;
    }
  }
}

// A start pattern's unnamed group is part of the trace key: both halves copy it, and only a
// finish of the same id ends a start.
TEST_F(BuilderRulesTest, TraceKeysByUnnamedGroups) {
  auto def = Def();
  records::TraceRule trace;
  trace.Name = "job";
  trace.Start = Re("job (\\d+) start");
  // Its own unnamed group 1 sets the key field; the named one is read by nothing.
  trace.Finish = Re("job (\\d+) (?P<how>done|failed)$");
  def.Rule.Traces.push_back(trace);
  Builder b = NewTestBuilder();
  auto wc = Context();
  LogPipes pipes = RulePipes(b, def, wc);
  ASSERT_EQ(pipes.size(), 1u);
  const auto& halves = Pipe(pipes[0]).Successors();
  ASSERT_EQ(halves.size(), 2u);
  auto finished = Tap(halves[1]);
  (void)pipes[0]->Start();
  for (const char* l : {"job 1 start", "job 2 start", "job 3 done", "job 1 done", "job 1 done"}) {
    pipes[0]->Add(Line(l));
  }
  (void)pipes[0]->Stop();
  // The finish half lets every finish through to the tap; each carries its id and its mark.
  const std::vector<ilog::FieldMap> want(2, ilog::FieldMap{{"", "1"}, {"trace-finished", "true"}});
  std::vector<ilog::FieldMap> seen = finished->seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], (ilog::FieldMap{{"", "3"}, {"trace-finished", "true"}}));
  EXPECT_EQ(std::vector<ilog::FieldMap>(seen.begin() + 1, seen.end()), want);
  const ptypes::StatValues got = std::static_pointer_cast<FakeStore>(wc->Store)->Peek();
  const std::string success = def.Source.GroupID() + "|job.success";
  ASSERT_TRUE(got.contains(success));
  EXPECT_EQ(got.at(success), 1);
}

// The field a security rule inspects may be its pattern's unnamed group 1.
TEST_F(BuilderRulesTest, SecurityRuleInspectsAnUnnamedGroup) {
  Builder b = NewTestBuilder();
  auto wc = Context();
  auto pipe = StartSecurityPipe(b, wc, "failed user=(\\w+) ip=(?P<ip>\\S+)", "", 1);
  ASSERT_TRUE(pipe);
  for (const char* l : {"failed user=root ip=10.0.0.1 #1", "failed user=alice ip=10.0.0.1 #2",
                        "failed user=root ip=10.0.0.1 #3"}) {
    pipe->Add(Line(l));
  }
  (void)pipe->Stop();
  EXPECT_EQ(std::static_pointer_cast<FakePusher>(wc->Pusher)->Texts(),
            (std::vector<std::string>{"failed user=root ip=10.0.0.1 #3"}));
}

}  // namespace
}  // namespace mv::pipeline
