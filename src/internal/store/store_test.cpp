#include "internal/store/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "base/task/clock.h"
#include "base/task/timer_service.h"
#include "base/testpeer.h"
#include "pkg/exp/exp.h"
#include "pkg/log/log.h"

namespace mv::store {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kSrc = "t|stat|h|File|/var/log/a.log";

std::string Stat(const std::string& metric, const std::string& src = kSrc) {
  return src + "|" + metric;
}

class StoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<Provider> Make(const std::string& name,
                                 std::shared_ptr<ClusterProvider> clusters = nullptr) {
    return New(attrs_, std::move(clusters),
               {WithName(name), WithServices(*services_), WithClock(clock_),
                WithTimerService(timers_), WithEndpoint(endpoint_)});
  }
  // The view samples by name.
  static std::map<std::string, exp::PromMetric> ByName(const std::vector<exp::PromMetric>& v) {
    std::map<std::string, exp::PromMetric> out;
    for (const auto& m : v) out[m.Name] = m;
    return out;
  }

  // Where the stores the tests make are filed; their views go to `endpoint_`.
  std::shared_ptr<runtime::Services> services_ = runtime::OwnServices();
  exp::Endpoint endpoint_;  // of the stores the tests make; started by those that look at it
  base::FakeClock clock_;
  base::TimerService timers_{clock_, 0};
  std::shared_ptr<attributes::Provider> attrs_ = std::make_shared<attributes::Provider>();
};

TEST_F(StoreTest, QueueKeepsLatestValueAndDrainsOnce) {
  auto s = Make("wf");
  const auto t0 = clock_.Now();
  s->Enqueue(Stat("lines.count"), 1);
  clock_.Advance(1s);
  s->EnqueueAll({{Stat("lines.count"), 2}, {Stat("size.avg"), 9}, {"no-bar.count", 5}});
  clock_.Advance(1s);
  s->Enqueue(Stat("lines.count"), 3);
  s->Enqueue("no-bar", 1);  // names without "|" are ignored
  EXPECT_EQ(s->Peek(), (ptypes::StatValues{{Stat("lines.count"), 3}, {Stat("size.avg"), 9}}));
  EXPECT_EQ(s->Peek().size(), 2u);  // Peek removed nothing

  auto obs = s->DequeueAll();
  ASSERT_EQ(obs.Groups.size(), 2u);
  std::map<std::string, std::shared_ptr<const records::Observation>> by_name;
  for (const auto& g : obs.Groups) {
    ASSERT_EQ(g->Observations.size(), 1u);
    by_name[g->Attributes->Name] = g->Observations[0];
  }
  ASSERT_TRUE(by_name.contains("lines.count"));
  EXPECT_EQ(by_name["lines.count"]->FloatValue, 3);
  const auto ns = [](base::SysTime t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  };
  EXPECT_EQ(by_name["lines.count"]->Timestamp, ns(t0 + 2s));  // the last enqueue's time
  EXPECT_EQ(by_name["size.avg"]->Timestamp, ns(t0 + 1s));
  EXPECT_THAT(s->DequeueAll().Groups, IsEmpty());
  EXPECT_THAT(s->Peek(), IsEmpty());
  // A drained observation keeps its value whatever is written later.
  s->Enqueue(Stat("lines.count"), 100);
  EXPECT_EQ(by_name["lines.count"]->FloatValue, 3);
}

TEST_F(StoreTest, ViewTableAccumulatesTotalsOnly) {
  auto s = Make("wf");
  struct Case {
    const char* metric;
    double want;
  };
  const std::vector<Case> cases = {
      {"lines.count", 7},
      {"bytes.sum", 7},
      {"size.avg", 4},
      {"size.p95", 4},
      // The stat is the word after the metric's last ".", matched whole.
      {"price.discount", 4},
      {"orders_count.avg", 4},
      {"trace.success.count", 7},
  };
  for (const auto& c : cases) s->EnqueueAll({{Stat(c.metric), 3}});
  for (const auto& c : cases) s->EnqueueAll({{Stat(c.metric), 4}});
  s->Enqueue(Stat("queued.only"), 1);  // Enqueue never reaches the view
  auto view = ByName(s->MetricsView());
  EXPECT_EQ(view.size(), cases.size());
  for (const auto& c : cases) EXPECT_EQ(view[c.metric].Value, c.want) << c.metric;
  EXPECT_FALSE(view.contains("queued.only"));
  // The queue holds the latest value, not the sum.
  EXPECT_EQ(s->Peek()[Stat("lines.count")], 4);
}

TEST_F(StoreTest, MetricsViewLabels) {
  attrs_->RegisterCustomTags(kSrc, records::TagMap{{"host", "from-tags"}, {"team", "blue"}});
  auto s = Make("wf");
  const std::string k8s = "t|stat|h|K8s|pod-1";
  s->EnqueueAll({{Stat("lines.count"), 1},
                 {Stat("pods.count", k8s), 2},
                 {"t|stat|h|File|lines.count", 3}});  // five parts: left out on its own
  auto view = ByName(s->MetricsView());
  ASSERT_EQ(view.size(), 2u);
  const auto& file = view["lines.count"];
  EXPECT_EQ(file.Labels, (std::map<std::string, std::string>{{"tag", "t"},
                                                             {"metricType", "stat"},
                                                             {"host", "h"},
                                                             {"sourceType", "File"},
                                                             {"source", "/var/log/a.log"},
                                                             {"workflow", "wf"},
                                                             {"team", "blue"}}));
  EXPECT_EQ(file.Timestamp,
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch())
                .count());
  EXPECT_FALSE(view["pods.count"].Labels.contains("source"));
  EXPECT_EQ(view["pods.count"].Labels.at("sourceType"), "K8s");
}

// The endpoint's text for the stats a workflow's rules report over two intervals: a plain count,
// a numeric group with its quantiles, a dimension's counts and a ratio with its score. Names,
// labels, values, sample times and order are what scrapers have always read.
TEST_F(StoreTest, EndpointTextOfEachKindOfRuleStat) {
  endpoint_.StartOn("127.0.0.1", 0);
  auto s = Make("wf");
  const std::string g = "tag|stat|host|File|/tmp/app.log";
  const auto first = [&](double scale) {
    return ptypes::StatValues{{Stat("errors.count", g), 3 * scale},
                              {Stat("latency_duration.count", g), 4 * scale},
                              {Stat("latency_duration.avg", g), 25 * scale},
                              {Stat("latency_duration.p95", g), 40 * scale},
                              {Stat("latency_duration.p99", g), 40 * scale},
                              {Stat("status_code_ok.count", g), 2 * scale},
                              {Stat("status_code_bad_x_y.count", g), 1 * scale}};
  };
  s->EnqueueAll(first(1));
  s->EnqueueAll({{Stat("served.ratio", g), 0.4}, {Stat("served.anomaly1", g), 0}});
  clock_.Advance(10s);
  s->EnqueueAll(first(2));
  const std::string labels =
      "{host=\"host\",metricType=\"stat\",source=\"/tmp/app.log\",sourceType=\"File\",tag=\"tag\","
      "workflow=\"wf\"} ";
  // The fake clock starts at 2024-01-01T00:00:00Z.
  const std::string t0 = " 1704067200000\n", t1 = " 1704067210000\n";
  EXPECT_EQ(endpoint_.MetricsText(),
            "errors_count" + labels + "9.000000" + t1 + "latency_duration_avg" + labels +
                "50.000000" + t1 + "latency_duration_count" + labels + "12.000000" + t1 +
                "latency_duration_p95" + labels + "80.000000" + t1 + "latency_duration_p99" +
                labels + "80.000000" + t1 + "served_anomaly1" + labels + "0.000000" + t0 +
                "served_ratio" + labels + "0.400000" + t0 + "status_code_bad_x_y_count" + labels +
                "3.000000" + t1 + "status_code_ok_count" + labels + "6.000000" + t1);
}

// A source whose tag or path holds "|" (or ".") is shown with its parts as they are once
// registered; its id's text alone cannot be read back, and such stats were left out of the view.
TEST_F(StoreTest, RegisteredSourcesAreShownWithTheirParts) {
  auto s = Make("wf");
  records::SourceDef src;
  src.Tag = "a|b";
  src.Host = "h";
  src.Type = "File";
  src.Path = "/logs/x|y.v1.log";
  const std::string id = src.GroupID();
  s->EnqueueAll({{Stat("lines.count", id), 1}});
  EXPECT_THAT(s->MetricsView(), IsEmpty());  // unregistered: the text has seven parts

  s->RegisterMetricSource(src);
  s->EnqueueAll({{Stat("lines.count", id), 2}, {Stat("size.avg", id), 5}});
  s->EnqueueAll({{Stat("lines.count", id), 3}, {Stat("size.avg", id), 6}});
  auto view = ByName(s->MetricsView());
  ASSERT_EQ(view.size(), 2u);
  EXPECT_EQ(view["lines.count"].Value, 5);
  EXPECT_EQ(view["size.avg"].Value, 6);
  EXPECT_EQ(view["lines.count"].Labels,
            (std::map<std::string, std::string>{{"tag", "a|b"},
                                                {"metricType", "stat"},
                                                {"host", "h"},
                                                {"sourceType", "File"},
                                                {"source", "/logs/x|y.v1.log"},
                                                {"workflow", "wf"}}));
  // The queue keeps the piped names as they came.
  EXPECT_TRUE(s->Peek().contains(Stat("lines.count", id)));

  // Forgotten: new stats of the id are read from its text again, and left out.
  s->UnRegisterMetricSource(id);
  s->EnqueueAll({{Stat("other.count", id), 1}});
  EXPECT_FALSE(ByName(s->MetricsView()).contains("other.count"));
}

// Reports of the same names over several drains of the queue: each drain gives the names
// reported since the one before, with their last values and times, whatever the number of
// reports in between (none, one, several, by `EnqueueAll` or `Enqueue`); the view adds the totals
// up across drains.
TEST_F(StoreTest, EveryDrainGivesWhatWasReportedSinceTheLastOne) {
  auto s = Make("wf");
  const ptypes::StatValues no_values;
  struct Period {
    int reports;  // of both names by `EnqueueAll`
    bool single;  // one more of "lines.count" by `Enqueue`
  };
  const Period periods[] = {{1, false}, {3, false}, {0, false}, {2, true},
                            {0, true},  {1, false}, {0, false}, {4, true}};
  double total = 0;
  double n = 0;
  for (const Period& p : periods) {
    SCOPED_TRACE(::testing::Message() << p.reports << " reports, single " << p.single);
    std::map<std::string, std::pair<double, int64_t>> want;
    const auto ns = [](base::SysTime t) {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    };
    for (int i = 0; i < p.reports; ++i) {
      clock_.Advance(1s);
      ++n;
      s->EnqueueAll({{Stat("lines.count"), n}, {Stat("size.avg"), 10 * n}});
      s->EnqueueAll(no_values);
      total += n;
      want["lines.count"] = {n, ns(clock_.Now())};
      want["size.avg"] = {10 * n, ns(clock_.Now())};
    }
    if (p.single) {
      clock_.Advance(1s);
      s->Enqueue(Stat("lines.count"), -1);
      want["lines.count"] = {-1, ns(clock_.Now())};
    }
    EXPECT_EQ(s->Peek().size(), want.size());
    std::map<std::string, std::pair<double, int64_t>> got;
    for (const auto& g : s->DequeueAll().Groups) {
      ASSERT_EQ(g->Observations.size(), 1u);
      got[g->Attributes->Name] = {g->Observations[0]->FloatValue.value_or(-99),
                                  g->Observations[0]->Timestamp};
    }
    EXPECT_EQ(got, want);
    EXPECT_THAT(s->Peek(), IsEmpty());
    if (n > 0) {
      auto view = ByName(s->MetricsView());
      EXPECT_EQ(view["lines.count"].Value, total);
      EXPECT_EQ(view["size.avg"].Value, 10 * n);
    }
  }
}

// An id whose text reads two ways ("a|stat|b|stat|h|File|/p": host "b|stat|h" under tag "a", or
// host "h" under tag "a|stat|b"): the view follows what was registered last at every report.
// Values already shown under other parts stay as they were until they expire; a report under
// parts shown before adds to their value again.
TEST_F(StoreTest, ViewFollowsEveryChangeOfARegisteredSourcesParts) {
  auto s = Make("wf");
  records::SourceDef one, two;
  one.Tag = "a";
  one.Host = "b|stat|h";
  two.Tag = "a|stat|b";
  two.Host = "h";
  for (records::SourceDef* src : {&one, &two}) {
    src->Type = "File";
    src->Path = "/p";
  }
  const std::string id = one.GroupID();
  ASSERT_EQ(id, two.GroupID());
  enum Op { kReport, kRegisterOne, kRegisterTwo, kUnregister };
  struct Step {
    Op op;
    double value;                           // for kReport
    std::map<std::string, double> by_host;  // the view after the step
  };
  const Step steps[] = {
      {kReport, 1, {}},  // seven parts, not registered: left out
      {kRegisterOne, 0, {}},
      {kReport, 2, {{"b|stat|h", 2}}},
      {kReport, 4, {{"b|stat|h", 6}}},
      {kRegisterTwo, 0, {{"b|stat|h", 6}}},
      {kReport, 8, {{"b|stat|h", 6}, {"h", 8}}},
      {kReport, 16, {{"b|stat|h", 6}, {"h", 24}}},
      {kUnregister, 0, {{"b|stat|h", 6}, {"h", 24}}},
      {kReport, 32, {{"b|stat|h", 6}, {"h", 24}}},
      {kRegisterOne, 0, {{"b|stat|h", 6}, {"h", 24}}},
      {kReport, 64, {{"b|stat|h", 70}, {"h", 24}}},
      {kRegisterTwo, 0, {{"b|stat|h", 70}, {"h", 24}}},
      {kReport, 128, {{"b|stat|h", 70}, {"h", 152}}},
  };
  double last = 0;
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(::testing::Message() << "step " << i);
    const Step& step = steps[i];
    switch (step.op) {
      case kReport:
        s->EnqueueAll({{Stat("lines.count", id), step.value}});
        last = step.value;
        break;
      case kRegisterOne:
        s->RegisterMetricSource(one);
        break;
      case kRegisterTwo:
        s->RegisterMetricSource(two);
        break;
      case kUnregister:
        s->UnRegisterMetricSource(id);
        break;
    }
    std::map<std::string, double> by_host;
    for (const auto& m : s->MetricsView()) {
      EXPECT_EQ(m.Name, "lines.count");
      EXPECT_EQ(m.Labels.at("tag") + "|stat|" + m.Labels.at("host"), "a|stat|b|stat|h");
      by_host[m.Labels.at("host")] = m.Value;
    }
    EXPECT_EQ(by_host, step.by_host);
    // The queue keeps the last value under the piped name, whatever the view shows.
    EXPECT_EQ(s->Peek(), (ptypes::StatValues{{Stat("lines.count", id), last}}));
  }
}

// The view lists its values in the order of their piped names, the source id's text included:
// "/a-b" comes before "/a" since "-" sorts before "|".
TEST_F(StoreTest, ViewOrderIsThatOfThePipedNames) {
  auto s = Make("wf");
  const std::string a = "t|stat|h|File|/a", ab = "t|stat|h|File|/a-b";
  s->EnqueueAll({{Stat("z.count", a), 1},
                 {Stat("y.count", ab), 2},
                 {Stat("x.avg", a), 3},
                 {Stat("x_y.avg", a), 4},
                 {Stat("x.y.avg", a), 5},
                 {Stat("x.p99", a), 6},
                 {Stat("x.avg.p95", a), 7}});
  std::vector<std::pair<std::string, std::string>> order;
  for (const auto& m : s->MetricsView()) order.emplace_back(m.Labels.at("source"), m.Name);
  using Order = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(order, (Order{{"/a-b", "y.count"},
                          {"/a", "x.avg"},
                          {"/a", "x.avg.p95"},
                          {"/a", "x.p99"},
                          {"/a", "x.y.avg"},
                          {"/a", "x_y.avg"},
                          {"/a", "z.count"}}));
}

// Sources that differ in any one part, or whose parts are prefixes of each other's, still sort
// as their piped names do; reports that arrive in several calls, over values already in the view,
// keep that order and add their totals up.
TEST_F(StoreTest, ViewOrderHoldsAcrossSourcesThatDifferInAnyPart) {
  const std::vector<std::string> ids = {
      "t|stat|h|File|/a", "t|stat|h|File|/a-b", "t|stat|h|File|/b", "t|stat|h|Filex|/a",
      "t|stat|h|Fil|/a",  "t|stat|h-x|File|/a", "t|stat|g|File|/a", "t|stats|h|File|/a",
      "t|sta|h|File|/a",  "t-1|stat|h|File|/a", "s|stat|h|File|/a", "t|stat|h|File|/a.b"};
  const std::vector<std::string> metrics = {"lines.count", "lines.avg", "size.p95", "x.y.count"};
  std::vector<std::string> piped;
  for (const auto& id : ids) {
    for (const auto& m : metrics) piped.push_back(Stat(m, id));
  }
  std::vector<std::string> sorted = piped;
  std::sort(sorted.begin(), sorted.end());

  // The order itself, on keys made one by one (no two share their parts' object).
  std::vector<MetricKey> keys;
  for (const auto& name : piped) {
    const std::string_view id = *SourceIDOf(name);
    keys.push_back(
        KeyOf(std::make_shared<const records::SourceIDParts>(*SplitSourceID(id)), name, id.size()));
  }
  std::sort(keys.begin(), keys.end(), MetricKeyLess{});
  std::vector<std::string> by_key;
  for (const auto& k : keys) by_key.push_back(k.Source->Joined() + "|" + k.SampleName());
  EXPECT_EQ(by_key, sorted);

  // The store, fed half the names, then all of them twice.
  auto s = Make("wf");
  ptypes::StatValues half, all;
  for (size_t i = 0; i < piped.size(); ++i) {
    all[piped[i]] = 1;
    if (i % 2 == 0) half[piped[i]] = 1;
  }
  s->EnqueueAll(half);
  s->EnqueueAll(all);
  s->EnqueueAll(all);
  std::vector<std::string> viewed;
  for (const auto& m : s->MetricsView()) {
    viewed.push_back(m.Labels.at("tag") + "|" + m.Labels.at("metricType") + "|" +
                     m.Labels.at("host") + "|" + m.Labels.at("sourceType") + "|" +
                     m.Labels.at("source") + "|" + m.Name);
    const bool total = m.Name.ends_with(".count");
    const std::string piped_name = viewed.back();
    const double want = !total ? 1 : (half.contains(piped_name) ? 3 : 2);
    EXPECT_EQ(m.Value, want) << piped_name;
  }
  EXPECT_EQ(viewed, sorted);
  EXPECT_EQ(s->Peek().size(), piped.size());
}

// The labels of a sample as the views have always set them: the source's custom tags, with the
// view's own labels over them, and no "source" for a pod's source.
records::TagMap LabelsOverTags(records::TagMap tags, const std::map<std::string, std::string>& own,
                               const std::string& type, const std::string& source) {
  for (const auto& [key, value] : own) tags[key] = value;
  tags["sourceType"] = type;
  if (type != records::kSourceK8s) {
    tags["source"] = source;
  } else {
    tags.erase("source");
  }
  return tags;
}

// The "/metrics" page, which the store writes line by line, holds the lines of its views'
// samples: custom tags of awkward keys and values under the view's labels, a pod's source whose
// tags name a "source", a registered source with "|" in its parts, names without a stat, values of
// every form, and a cluster.
TEST_F(StoreTest, PageHoldsTheLinesOfTheViewsSamples) {
  endpoint_.StartOn("127.0.0.1", 0);
  const std::string k8s = "t|stat|h|K8s|pod-1";
  const records::TagMap file_tags = {{"host", "from-tags"}, {"team", "blue \"b\"\n\\"},
                                     {"a.b", "1"},          {"a_b", "2"},
                                     {"__name__", "n"},     {"zz", "a\xff\xc3\xa9"}};
  const records::TagMap pod_tags = {{"source", "tagged"}, {"pod", "p-1"}};
  attrs_->RegisterCustomTags(kSrc, file_tags);
  attrs_->RegisterCustomTags(k8s, pod_tags);
  records::SourceDef reg;
  reg.Tag = "a|b";
  reg.Host = "h";
  reg.Type = "File";
  reg.Path = "/logs/x|y.v1.log";
  records::SourceDef clustered = reg;
  clustered.Tag = "c";
  attrs_->RegisterCustomTags(clustered.Name(), records::TagMap{{"pattern", "mine"}, {"k", "v"}});

  auto clusters = std::make_shared<ClusterProvider>(core::SentimentWords{});
  auto s = Make("wf", clusters);
  s->RegisterMetricSource(reg);
  auto rule = std::make_shared<records::ClusterRule>();
  rule->TopLimit = 10;
  rule->SampleSize = 1;
  s->RegisterClusterSource(clustered, rule);
  auto data = std::make_shared<types::ClusterData>(1, "a * \"b\"", 0, std::vector<std::string>{},
                                                   "cluster.one");
  auto line = std::make_shared<ilog::Log>();
  line->RawData = ilog::MakeBytes("a x \"b\"");
  ASSERT_TRUE(s->AddClusterSample(clustered, data, line));
  auto other =
      std::make_shared<types::ClusterData>(2, "x=*", 0, std::vector<std::string>{}, "cluster_two");
  ASSERT_TRUE(s->AddClusterSample(clustered, other, line));
  ASSERT_TRUE(s->AddClusterSample(clustered, other, line));

  const double inf = std::numeric_limits<double>::infinity();
  s->EnqueueAll({{Stat("lines.count"), 3},
                 {Stat("nan.avg"), std::nan("")},
                 {Stat("inf.max"), inf},
                 {Stat("neg.min"), -inf},
                 {Stat("zero.avg"), -0.0},
                 {Stat("big.avg"), 1e300},
                 {Stat("tiny.avg"), -1e-300},
                 {Stat("half.avg"), 0.0078125},
                 {Stat("nostat"), 1},
                 {Stat("ends."), 2},
                 {Stat("9lives.p95"), 12.5},
                 {Stat("pods.count", k8s), 2},
                 {Stat("lines.count", reg.GroupID()), 4}});
  clock_.Advance(1500ms);
  s->EnqueueAll({{Stat("lines.count"), 5}});

  const std::vector<exp::PromMetric> view = s->MetricsView();
  ASSERT_EQ(view.size(), 13u);
  const auto own = [](const std::string& tag) {
    return std::map<std::string, std::string>{
        {"tag", tag}, {"metricType", "stat"}, {"host", "h"}, {"workflow", "wf"}};
  };
  for (const auto& m : view) {
    SCOPED_TRACE(m.Name);
    if (m.Labels.at("sourceType") == "K8s") {
      EXPECT_EQ(m.Labels, LabelsOverTags(pod_tags, own("t"), "K8s", ""));
    } else if (m.Labels.at("tag") == "a|b") {
      EXPECT_EQ(m.Labels, LabelsOverTags({}, own("a|b"), "File", "/logs/x|y.v1.log"));
    } else {
      EXPECT_EQ(m.Labels, LabelsOverTags(file_tags, own("t"), "File", "/var/log/a.log"));
    }
  }
  const std::vector<exp::PromMetric> cluster_view = s->ClustersView();
  ASSERT_EQ(cluster_view.size(), 2u);
  for (const auto& m : cluster_view) {
    SCOPED_TRACE(m.Name);
    const bool one = m.Name == "cluster.one";
    EXPECT_EQ(m.Labels, LabelsOverTags({{"pattern", "mine"}, {"k", "v"}},
                                       {{"pattern", one ? "a * \"b\"" : "x=*"},
                                        {"tag", "c"},
                                        {"host", "h"},
                                        {"workflow", "wf"},
                                        {"metricType", "cluster"}},
                                       "File", clustered.ShortName()));
  }

  const auto page = [&] {
    std::string text;
    for (const auto& m : s->MetricsView()) text += exp::PromLine(m);
    for (const auto& m : s->ClustersView()) text += exp::PromLine(m);
    return text;
  };
  const std::string want = page();
  EXPECT_EQ(endpoint_.MetricsText(), want);
  // Again, with the room the last page took: the same text.
  EXPECT_EQ(endpoint_.MetricsText(), want);

  // Stats of one source whose attributes were made under other tags: each keeps its own, next to
  // each other on the page.
  attrs_->RegisterCustomTags(kSrc, records::TagMap{{"team", "red"}});
  s->EnqueueAll({{Stat("lines.avg"), 1}, {Stat("lines.max"), 2}});
  const std::string changed = page();
  EXPECT_THAT(changed, HasSubstr("lines_avg{host=\"h\",metricType=\"stat\",source="));
  EXPECT_THAT(changed, HasSubstr("team=\"red\""));
  EXPECT_THAT(changed, HasSubstr("team=\"blue"));
  EXPECT_EQ(endpoint_.MetricsText(), changed);
}

TEST_F(StoreTest, EndpointOnPublishesViewsAndExpiresStaleValues) {
  endpoint_.StartOn("127.0.0.1", 0);
  auto s = Make("wf");
  s->EnqueueAll({{Stat("old.count"), 1}});
  clock_.Advance(6s);
  s->EnqueueAll({{Stat("young.count"), 1}});
  EXPECT_THAT(endpoint_.MetricsText(), HasSubstr("old_count{"));
  clock_.Advance(29s);  // tick at 35 s: old is 35 s old, young 29 s
  auto view = ByName(s->MetricsView());
  EXPECT_FALSE(view.contains("old.count"));
  EXPECT_TRUE(view.contains("young.count"));
  clock_.Advance(5s);  // tick at 40 s: young is 34 s old
  EXPECT_THAT(s->MetricsView(), IsEmpty());
  // The queue is not touched by the expiry.
  EXPECT_EQ(s->Peek().size(), 2u);
  // A total reported again once forgotten starts from its new value; the others are not back.
  s->EnqueueAll({{Stat("old.count"), 5}});
  s->EnqueueAll({{Stat("old.count"), 2}});
  view = ByName(s->MetricsView());
  ASSERT_EQ(view.size(), 1u);
  EXPECT_EQ(view["old.count"].Value, 7);

  ASSERT_TRUE(s->Stop());
  EXPECT_EQ(timers_.ActiveCount(), 0u);
  EXPECT_EQ(endpoint_.MetricsText(), "");
}

TEST_F(StoreTest, EndpointOffNoViewsNoExpiry) {
  auto s = Make("wf");
  EXPECT_EQ(timers_.ActiveCount(), 0u);
  s->EnqueueAll({{Stat("x.count"), 1}});
  endpoint_.StartOn("127.0.0.1", 0);  // too late for this store
  EXPECT_EQ(endpoint_.MetricsText(), "");
  EXPECT_TRUE(s->Stop());
}

TEST_F(StoreTest, RegistryNames) {
  auto a = New(attrs_, nullptr, {WithServices(*services_)});
  auto b = New(attrs_, nullptr, {WithServices(*services_)});
  EXPECT_EQ(a->Name(), "store-0");
  EXPECT_EQ(b->Name(), "store-1");
  auto named = Make("wf");
  ASSERT_TRUE(named->Stop());
  auto again = Make("wf");  // a stopped store frees its name
  EXPECT_EQ(again->Name(), "wf");
  (void)a->Stop();
  (void)b->Stop();
}

// Each agent's services file their own stores: the same workflow name in two of them is no
// duplicate, and a store of one is not shown on the other's endpoint.
TEST_F(StoreTest, NamesAreFiledPerServices) {
  auto mine = Make("wf");
  std::shared_ptr<runtime::Services> other = runtime::OwnServices();
  auto theirs = New(attrs_, nullptr, {WithName("wf"), WithServices(*other)});
  EXPECT_EQ(theirs->Name(), "wf");
  auto unnamed = New(attrs_, nullptr, {WithServices(*other)});
  EXPECT_EQ(unnamed->Name(), "store-1");
  EXPECT_TRUE(theirs->Stop());
  EXPECT_TRUE(unnamed->Stop());
  EXPECT_TRUE(mine->Stop());
}

class StderrWriter : public log::Writer {
 public:
  void Write(std::string_view line) override { std::fwrite(line.data(), 1, line.size(), stderr); }
};

TEST_F(StoreTest, DuplicateNameEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto s = Make("dup");
  // The fatal line goes to the log writer; the death test reads standard error.
  EXPECT_DEATH(
      {
        log::SetWriterForTest(std::make_shared<StderrWriter>());
        Make("dup");
      },
      "duplicate store provider registration with name dup");
}

class RingContext : public types::ContextProvider {
 public:
  explicit RingContext(std::string line) : line_(std::move(line)) {}
  std::vector<ilog::ConstLogPtr> Read() const override {
    auto l = std::make_shared<ilog::Log>();
    l->RawData = ilog::MakeBytes(line_);
    return {l};
  }

 private:
  std::string line_;
};

TEST_F(StoreTest, ContextSources) {
  auto s = Make("wf");
  EXPECT_THAT(s->ReadContext("g"), IsEmpty());
  s->RegisterContextSource("g", std::make_shared<RingContext>("first"));
  s->RegisterContextSource("g", std::make_shared<RingContext>("second"));
  auto lines = s->ReadContext("g");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]->Raw(), "second");
  s->UnRegisterContextSource("g");
  EXPECT_THAT(s->ReadContext("g"), IsEmpty());
}

TEST_F(StoreTest, AlertQueueIsAHandOver) {
  auto s = Make("wf");
  auto ch = s->AlertsChannel();
  EXPECT_EQ(ch.Cap(), 0u);
  std::atomic<bool> returned{false};
  std::thread sender([&] {
    metrics::Alert a;
    a.MVAC = "capture-1";
    s->EnqueueAlert(a);
    returned = true;
  });
  auto got = ch.Recv();
  sender.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)->MVAC, "capture-1");
  EXPECT_TRUE(returned);
}

// The hand-over that must not wait (the threshold check's, on a shared worker): refused at once
// where the plain one would wait, taken where it would not.
TEST_F(StoreTest, AHandOverThatMayNotWaitIsRefusedWhereItWouldWait) {
  auto s = Make("wf");
  const auto Alert = [](std::string id) {
    metrics::Alert a;
    a.MVAC = std::move(id);
    return a;
  };
  // No handler and nobody receiving the channel.
  EXPECT_FALSE(s->TryEnqueueAlert(Alert("1")));
  // A receiver already waiting takes it.
  std::thread receiver([&] {
    auto got = s->AlertsChannel().Recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ((*got)->MVAC, "2");
  });
  EXPECT_TRUE(testwait::Eventually([&] { return s->TryEnqueueAlert(Alert("2")); }));
  receiver.join();
  // A handler is told that the raiser may not wait, and its answer is the hand-over's.
  std::vector<std::pair<std::string, bool>> calls;
  bool room = false;
  s->SetAlertHandler(AlertHandler([&](AlertPtr a, bool wait) {
    calls.emplace_back(a->MVAC, wait);
    return wait || room;
  }));
  EXPECT_FALSE(s->TryEnqueueAlert(Alert("3")));
  room = true;
  EXPECT_TRUE(s->TryEnqueueAlert(Alert("4")));
  s->EnqueueAlert(Alert("5"));
  EXPECT_EQ(calls,
            (std::vector<std::pair<std::string, bool>>{{"3", false}, {"4", false}, {"5", true}}));
  // A handler that takes every alert takes this one too.
  int taken = 0;
  s->SetAlertHandler([&](AlertPtr) { ++taken; });
  EXPECT_TRUE(s->TryEnqueueAlert(Alert("6")));
  EXPECT_EQ(taken, 1);
}

TEST_F(StoreTest, AlertHandlerTakesTheAlertsInOrderUntilCleared) {
  auto s = Make("wf");
  std::mutex mu;
  std::vector<std::string> got;
  s->SetAlertHandler([&](AlertPtr a) {
    std::lock_guard lock(mu);
    got.push_back(a->MVAC);
  });
  const auto Got = [&] {
    std::lock_guard lock(mu);
    return got;
  };
  const auto Alert = [](std::string id) {
    metrics::Alert a;
    a.MVAC = std::move(id);
    return a;
  };
  // An ended context: had the alert gone to the channel, which nobody reads, it would be refused.
  auto ended = base::WithCancel(base::Background());
  ended.cancel();
  for (const char* id : {"1", "2", "3"}) EXPECT_TRUE(s->HandOverAlert(ended.ctx, Alert(id)));
  std::thread raiser([&] { s->EnqueueAlert(Alert("4")); });
  const bool handled = testwait::Eventually([&] { return Got().size() == 4; });
  if (!handled) (void)s->AlertsChannel().Recv();  // let the raiser go before failing
  raiser.join();
  ASSERT_TRUE(handled) << "the raiser waited on the channel instead of the handler";
  EXPECT_EQ(Got(), (std::vector<std::string>{"1", "2", "3", "4"}));

  s->SetAlertHandler(nullptr);
  EXPECT_FALSE(s->HandOverAlert(ended.ctx, Alert("5"))) << "without a handler: the channel again";
  std::thread sender([&] { s->EnqueueAlert(Alert("6")); });
  auto taken = s->AlertsChannel().Recv();
  sender.join();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ((*taken)->MVAC, "6");
  EXPECT_EQ(Got().size(), 4u);
}

TEST_F(StoreTest, ClusterOperationsAreForwarded) {
  auto clusters = std::make_shared<ClusterProvider>(core::SentimentWords{},
                                                    ClusterProviderOptions{.clock = &clock_});
  auto s = Make("wf", clusters);
  records::SourceDef src;
  src.Tag = "t";
  src.Host = "h";
  src.Type = "File";
  src.Path = "/a.log";
  auto rule = std::make_shared<records::ClusterRule>();
  rule->TopLimit = 5;
  rule->SampleSize = 1;
  auto data = std::make_shared<types::ClusterData>(1, "p", 0, std::vector<std::string>{}, "p");
  auto st = s->AddClusterSample(src, data, std::make_shared<ilog::Log>());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("input must be registered first"));
  s->RegisterClusterSource(src, rule);
  ASSERT_TRUE(s->AddClusterSample(src, data, std::make_shared<ilog::Log>()));
  auto report = s->Clusters();
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0]->Items[0]->PeriodicCounter, 1u);
  EXPECT_TRUE(s->RemoveCluster(src, 1));
  s->UnregisterClusters(src);
  EXPECT_THAT(s->Clusters(), IsEmpty());
}

// Both views, scraped from the running endpoint and checked by Prometheus's own tool.
TEST_F(StoreTest, ScrapedViewsPassPromtool) {
  endpoint_.StartOn("127.0.0.1", 0);
  ASSERT_GT(endpoint_.ServedPort(), 0);
  attrs_->RegisterCustomTags(kSrc, records::TagMap{{"team.name", "a \"quoted\" value"}});
  auto clusters = std::make_shared<ClusterProvider>(core::SentimentWords{});
  auto s = Make("my-workflow", clusters);
  s->EnqueueAll({{Stat("lines.count"), 3},
                 {Stat("size.p95"), 1.5},
                 {Stat("pods.count", "t|stat|h|K8s|pod"), 2},
                 {"t|stat|h|File|bad.count", 1}});
  records::SourceDef src;
  src.Tag = "t";
  src.Host = "h";
  src.Type = "File";
  src.Path = "/var/log/a.log";
  auto rule = std::make_shared<records::ClusterRule>();
  rule->TopLimit = 3;
  s->RegisterClusterSource(src, rule);
  for (uint64_t id : {1, 2}) {
    auto data = std::make_shared<types::ClusterData>(
        id, "Connection to * failed\n(line " + std::to_string(id) + ")", 10 * id,
        std::vector<std::string>{}, "connection_to_failed_" + std::to_string(id));
    ASSERT_TRUE(s->AddClusterSample(src, data, std::make_shared<ilog::Log>()));
  }

  httplib::Client cli("127.0.0.1", endpoint_.ServedPort());
  auto res = cli.Get("/metrics");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const std::string body = res->body;
  EXPECT_THAT(body, HasSubstr("lines_count{"));
  EXPECT_THAT(body, HasSubstr("workflow=\"my-workflow\""));
  EXPECT_THAT(body, HasSubstr("connection_to_failed_2{"));
  EXPECT_THAT(body, HasSubstr("metricType=\"cluster\""));
  EXPECT_THAT(body, HasSubstr("} 20.000000\n"));  // the total count, no timestamp
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 5) << body;

  if (!std::filesystem::exists("/usr/bin/promtool")) {
    MV_SKIP_WITHOUT_PEER(
        "promtool not installed (Debian package prometheus); format check skipped");
  }
  const auto path = std::filesystem::temp_directory_path() /
                    ("mv_store_metrics_" + std::to_string(::getpid()) + ".txt");
  std::ofstream(path) << body;
  FILE* p = popen(("/usr/bin/promtool check metrics < " + path.string() + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof(buf), p)) out += buf;
  const int rc = pclose(p);
  std::filesystem::remove(path);
  // A format error exits with 1 and says so. Two lint remarks are expected and allowed: the
  // endpoint writes no HELP lines, and the label names "metricType" and "sourceType" are the
  // agent's own.
  EXPECT_NE(WEXITSTATUS(rc), 1) << body << out;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.ends_with("no help text") ||
                line.ends_with("label names should be written in 'snake_case' not 'camelCase'"))
        << line << "\n"
        << body;
  }
}

// Writers, drains, views and the expiry at once: the lock order holds (run under TSan too).
TEST_F(StoreTest, ConcurrentUse) {
  endpoint_.StartOn("127.0.0.1", 0);
  auto s = Make("wf");
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      s->EnqueueAll({{Stat("a.count"), 1}, {Stat("b.avg"), double(i)}});
      s->Enqueue(Stat("c.max"), i);
    }
    done = true;
  });
  std::thread ticker([&] {
    while (!done) clock_.Advance(5s);
  });
  // The parts of the writer's source change all the while.
  std::thread registrar([&] {
    records::SourceDef src;
    src.Tag = "t";
    src.Host = "h";
    src.Type = "File";
    src.Path = "/var/log/a.log";
    while (!done) {
      s->RegisterMetricSource(src);
      s->UnRegisterMetricSource(src.GroupID());
    }
  });
  while (!done) {
    (void)s->DequeueAll();
    (void)s->MetricsView();
    (void)endpoint_.MetricsText();
  }
  writer.join();
  ticker.join();
  registrar.join();
  ASSERT_TRUE(s->Stop());
}

}  // namespace
}  // namespace mv::store
