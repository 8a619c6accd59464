#include "records/rule.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <memory>
#include <string>

#include "base/sprintf.h"
#include "records/features.h"

namespace mv::records {
namespace {

Pattern P(const char* re) { return std::make_shared<const re2::RE2>(re); }

Features NewFeaturesForTest() {
  Features f;
  f.Set = {{"metric", true}, {"log", false}};
  return f;
}

TEST(RuleThresholdTest, String) {
  struct Case {
    RuleThreshold t;
    std::string want;
  } cases[] = {
      {{std::nullopt, std::nullopt, 100.0, std::nullopt, 3},
       "AnomalyScoreLimit: -1.00, IntervalUpperLimit: 100.00, IntervalLowerLimit: -1.00, "
       "ConsecutiveLimit: 3, MaxDuration: -1.00"},
      {{90.5, 1234.567, std::nullopt, 0.0, 0},
       "AnomalyScoreLimit: 90.50, IntervalUpperLimit: -1.00, IntervalLowerLimit: 0.00, "
       "ConsecutiveLimit: 0, MaxDuration: 1234.57"},
      {{},
       "AnomalyScoreLimit: -1.00, IntervalUpperLimit: -1.00, IntervalLowerLimit: -1.00, "
       "ConsecutiveLimit: 0, MaxDuration: -1.00"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.t.String(), c.want);
}

TEST(FilterDefTest, StringByType) {
  FilterDef regex;
  regex.Name = "f1";
  regex.Type = "regex";
  regex.Pattern = P("error|fail");
  FilterDef trace;
  trace.Name = "f2";
  trace.Type = "buffered-trace";
  trace.TraceIDPattern = P(R"(id=(\w+))");
  trace.SuccessSampleRate = 0.25;
  FilterDef none;
  none.Name = "f3";
  none.Pattern = P("x");
  FilterDef regex_without_pattern;
  regex_without_pattern.Name = "f4";
  regex_without_pattern.Type = "regex";
  struct Case {
    const FilterDef* f;
    std::string want;
  } cases[] = {
      {&regex, "Name: f1, Type: regex, Pattern: error|fail"},
      {&trace,
       "Name: f2, Type: buffered-trace, TraceIDPattern: id=(\\w+), FailurePattern: <nil>, "
       "SuccessSampleRate: 0.250000"},
      {&none, "Name: f3, Type: "},
      {&regex_without_pattern, "Name: f4, Type: regex, Pattern: <nil>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.f->String(), c.want);
}

TEST(PipelineDefTest, NamesFollowTheGroupAndRuleSet) {
  SourceDef a, b;
  a.Tag = b.Tag = "t";
  a.Host = b.Host = "h";
  a.Type = b.Type = "File";
  a.Path = "/a";
  b.Path = "/b";
  PipelineDef pa{"wf", a, {}, {}};
  pa.Rule.Name = "rules";
  PipelineDef pb = pa;
  pb.Source = b;
  EXPECT_EQ(pa.Name(), "t|stat|h|File|/a-rules");
  EXPECT_NE(pa.Name(), pb.Name());
  // Sources of one combined group share their pipes.
  pa.Source.GroupName = pb.Source.GroupName = "web";
  EXPECT_EQ(pa.Name(), "t|stat|h|web|combined-rules");
  EXPECT_EQ(pa.Name(), pb.Name());

  PipelineOp add, remove;
  static_cast<PipelineDef&>(add) = pa;
  add.Operation = "Add";
  static_cast<PipelineDef&>(remove) = pa;
  remove.Operation = "Remove";
  EXPECT_EQ(add.Name(), remove.Name());
  EXPECT_EQ(add.Name(), pa.Name());
  EXPECT_EQ(add.Def().Workflow, "wf");
}

TEST(EnumsTest, Texts) {
  EXPECT_EQ(SuppressionModeText(SuppressionMode::kLocal), "local");
  EXPECT_EQ(SuppressionModeText(SuppressionMode::kGlobal), "global");
  EXPECT_EQ(ParseSuppressionMode("global"), SuppressionMode::kGlobal);
  EXPECT_EQ(ParseSuppressionMode("local"), SuppressionMode::kLocal);
  EXPECT_EQ(ParseSuppressionMode("Global"), std::nullopt);
  EXPECT_EQ(static_cast<int>(SuppressionMode::kGlobal), 1);
  EXPECT_EQ(StatBeatTypeText(StatBeatType::kProcess), "process");
  EXPECT_EQ(static_cast<int>(StatBeatType::kContainer), 1);
  TriggerNotificationDef def;
  EXPECT_EQ(def.SuppressionMode, SuppressionMode::kLocal);
}

}  // namespace
}  // namespace mv::records

namespace mv::records {
namespace {

TEST(TextFormsTest, DefaultAndFieldNamedForms) {
  Containers c{{"web", "db"}, {"sidecar"}};
  Pods p{{}, {"kube-proxy"}};
  EventHub hub{"sb://a/", "hub"};
  Features f = NewFeaturesForTest();
  struct Case {
    std::string got, want;
  } cases[] = {
      {base::Sprintf("%v", c), "{[web db] [sidecar]}"},
      {base::Sprintf("%+v", c), "{Include:[web db] Exclude:[sidecar]}"},
      {base::Sprintf("%v", p), "{[] [kube-proxy]}"},
      {base::Sprintf("%+v", hub), "{Endpoint:sb://a/ EntityPath:hub}"},
      {base::Sprintf("%+v", f), "map[log:false metric:true]"},
      {base::Sprintf("%v", RuleThreshold{}),
       "AnomalyScoreLimit: -1.00, IntervalUpperLimit: -1.00, IntervalLowerLimit: -1.00, "
       "ConsecutiveLimit: 0, MaxDuration: -1.00"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Every kind in its place, with the fields the text form shows; the order of the kinds is what
// logs of rule sets have always shown.
TEST(TextFormsTest, RuleDefShowsEveryKindInFieldOrder) {
  RuleDef d;
  d.Name = "wf";
  d.Traces.push_back(
      {.Name = "t", .Start = P("a"), .Finish = P("b"), .Interval = std::chrono::seconds(30)});
  d.Regexes.push_back({{}, "r", P("e")});
  d.Ratios.push_back({.Name = "q", .SuccessPattern = P("ok"), .FailurePattern = nullptr});
  d.Securities.push_back({.Name = "s", .Pattern = P("x")});
  d.TopKs.push_back({.Name = "k", .Pattern = P("y"), .K = 5});
  d.Aggregates.push_back({.Name = "g", .MetricName = "m", .AggregateFn = "sum"});
  d.StatAnomalies.push_back({{}, "n", {}, "cpu"});
  d.StatAnomalies.push_back({{}, "n2", {}, "mem"});
  const std::string threshold =
      "AnomalyScoreLimit: -1.00, IntervalUpperLimit: -1.00, "
      "IntervalLowerLimit: -1.00, ConsecutiveLimit: 0, MaxDuration: -1.00";
  const std::string head = "{Name:wf Traces:[{Name:t Start:a Finish:b Threshold:{" + threshold +
                           "} Interval:30s}] Regexes:[{Name:r Pattern:e Threshold:{" + threshold +
                           "} Interval:0s}] Ratios:[{Name:q SuccessPattern:ok "
                           "FailurePattern:<nil> Interval:0s}] Cluster:";
  const std::string tail =
      " Securities:[{Name:s Pattern:x}] TopKs:[{Name:k Pattern:y K:5}] Aggregates:[{Name:g "
      "MetricName:m AggregateFn:sum}] StatAnomalies:[{Name:n MetricName:cpu} {Name:n2 "
      "MetricName:mem}]}";
  EXPECT_EQ(d.PlusString(), head + "<nil>" + tail);
  d.Cluster = std::make_shared<const ClusterRule>(ClusterRule{
      .Name = "c", .TopLimit = 10, .SampleSize = 2, .LoadFrequency = std::chrono::minutes(1)});
  EXPECT_EQ(d.PlusString(), head + "{Name:c TopLimit:10 SampleSize:2 LoadFrequency:1m0s}" + tail);
}

TEST(TextFormsTest, RecordsWithCredentialsAreRedacted) {
  PipelineOp op;
  op.Operation = "Add";
  op.Workflow = "wf";
  op.Source.Type = "eventhub";
  op.Source.SetSettings<EventHubSettings>().ConnectionString =
      "Endpoint=sb://a/;SharedAccessKey=TOPSECRET;EntityPath=e";
  op.Source.SetSettings<EventHubSettings>().StorageAccountKey = "KEYSECRET";
  op.Rule.Name = "rules";
  RegexRule r;
  r.Name = "errors";
  r.Pattern = P("error");
  op.Rule.Regexes.push_back(r);
  std::string text = base::Sprintf("%+v", op);
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("{Operation:Add PipelineDef:{Workflow:wf Source:{")) << text;
  EXPECT_NE(text.find("Regexes:[{Name:errors Pattern:error"), std::string::npos) << text;
  EXPECT_NE(text.find("Cluster:<nil>"), std::string::npos) << text;

  TriggerNotificationDef n;
  n.Endpoint = "https://hooks.example/x";
  n.Username = "bot";
  n.Password = "PWSECRET";
  n.CustomHeaders = {{"Authorization", "Bearer HDRSECRET"}};
  std::string ntext = base::Sprintf("%+v", n);
  EXPECT_EQ(ntext.find("SECRET"), std::string::npos) << ntext;
  EXPECT_NE(ntext.find("Username:bot Password:[redacted]"), std::string::npos) << ntext;
  EXPECT_NE(ntext.find("CustomHeaders:map[Authorization:[redacted]]"), std::string::npos);

  // The endpoint shows where notifications go, never the secret in its path, query or user part.
  const std::pair<std::string, std::string> endpoints[] = {
      {"https://hooks.example/services/T0/B0/ENDSECRET", "https://hooks.example/[redacted]"},
      {"https://hooks.example:8443/hook?token=ENDSECRET", "https://hooks.example:8443/[redacted]"},
      {"https://user:ENDSECRET@hooks.example/", "https://[redacted]@hooks.example/"},
      {"https://hooks.example", "https://hooks.example"},
      {"", ""},
  };
  for (const auto& [endpoint, shown] : endpoints) {
    n.Endpoint = endpoint;
    ntext = base::Sprintf("%+v", n);
    EXPECT_EQ(ntext.find("SECRET"), std::string::npos) << ntext;
    EXPECT_TRUE(ntext.starts_with("{Endpoint:" + shown + " SuppressionWindow:")) << ntext;
  }
}

}  // namespace
}  // namespace mv::records
