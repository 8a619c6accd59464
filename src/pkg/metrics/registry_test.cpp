#include "pkg/metrics/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/task/clock.h"
#include "base/task/timer_service.h"
#include "pkg/exp/json_text.h"
#include "pkg/host/host.h"

namespace mv::metrics {
namespace {

using ::testing::HasSubstr;

// A registry added for a scope of a test.
struct ScopedRegistry {
  ScopedRegistry(Registries& r, std::string n) : registries(r), name(std::move(n)) {
    EXPECT_TRUE(registries.AddRegistry(name).has_value());
  }
  ~ScopedRegistry() { registries.RemoveRegistry(name); }
  Registries& registries;
  std::string name;
};

// Each test registers in registries of its own.
class RegistryTest : public ::testing::Test {
 protected:
  Registries reg_;
};

double ValueOf(const records::Observations& obs, const std::string& name) {
  for (const auto& g : obs.Groups) {
    if (g->Attributes->Name == name) return g->Observations.at(0)->FloatValue.value();
  }
  return NAN;
}

TEST(CounterTest, LabelsAndDefaultAttributes) {
  // The tag comes from the source the program injects.
  EXPECT_EQ(BuildCounter({"t"}).Build()->Attr()->Source.substr(0, 6), "|stat|");
  SetTagSource([] { return std::string("prod"); });
  const std::string& host = host::HostName();
  base::FakeClock clock;
  base::TimerService timers(clock, 0);

  struct Case {
    std::vector<std::string> parts;
    RateType rate;
    std::string want;
  };
  const Case cases[] = {
      {{"error", "count"}, kTenMinutes, "error.count.ten_minutes"},
      {{"error", "count"}, kNoRate, "error.count"},
      {{"http", "req"}, kOneMinute, "http.req.one_minute"},
      {{"x"}, kFiveMinutes, "x.five_minutes"},
      {{"x"}, kOneHour, "x.one_hour"},
  };
  for (const auto& cs : cases) {
    auto counter = BuildCounter(cs.parts).WithRate(cs.rate).WithTimerService(timers).Build();
    EXPECT_EQ(counter->Label(), cs.want);
    ASSERT_NE(counter->Attr(), nullptr);
    EXPECT_EQ(counter->Attr()->Name, cs.want);
    EXPECT_EQ(counter->Attr()->Source, "prod|stat|" + host + "|agent|" + host);
    EXPECT_EQ(counter->Attr()->SourceType, "agent");
    EXPECT_EQ(counter->Attr()->SourceName, host);
  }

  auto gauge = BuildGauge({"queue", "len"}).Build();
  EXPECT_EQ(gauge->Label(), "queue/len");
  EXPECT_EQ(gauge->Attr()->Name, "queue/len");
  EXPECT_EQ(gauge->Attr()->Source, "prod|systat|" + host + "|agent|" + host);
  SetTagSource(nullptr);
}

TEST(CounterTest, AddDropsTheFraction) {
  auto c = BuildCounter({"n"}).Build();
  c->Add(0.5);
  EXPECT_EQ(c->Get(), 0);
  c->Add(2.9);
  EXPECT_EQ(c->Get(), 2);
  c->Add(-1.5);
  EXPECT_EQ(c->Get(), 1);
  c->Add(0.9);
  EXPECT_EQ(c->Get(), 1);
  c->Add(NAN);  // nothing, and no undefined conversion
  c->Add(INFINITY);
  c->Add(-1e300);
  EXPECT_TRUE(std::isfinite(c->Get()));
  EXPECT_EQ(BuildCounter({"a", "b"}).Build()->String(), "a.b: 0.000000");
  auto three = BuildCounter({"t"}).Build();
  three->Add(3);
  EXPECT_EQ(three->String(), "t: 3.000000");
  EXPECT_EQ(CounterBuilder({}).Build()->String(), "");
}

TEST(CounterTest, RateCounterOverItsWindow) {
  base::FakeClock clock;
  base::TimerService timers(clock, 0);
  auto c = BuildCounter({"req"}).WithRate(kOneMinute).WithTimerService(timers).Build();
  for (int i = 0; i < 5; ++i) {
    c->Add(1);
    clock.Advance(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(c->Get(), 5);
  clock.Advance(std::chrono::seconds(60));
  EXPECT_EQ(c->Get(), 0);

  // Two slots of 30 s instead of twenty of 3 s.
  auto coarse =
      BuildCounter({"req2"}).WithRateAndResolution(kOneMinute, 2).WithTimerService(timers).Build();
  coarse->Add(4);
  clock.Advance(std::chrono::seconds(45));
  EXPECT_EQ(coarse->Get(), 4);
  clock.Advance(std::chrono::seconds(15));
  EXPECT_EQ(coarse->Get(), 0);
}

TEST(CounterTest, OutOfDesignSettingsAreRefusedWithoutEndingTheProcess) {
  base::FakeClock clock;
  base::TimerService timers(clock, 0);
  auto odd = BuildCounter({"odd"}).WithRate(9).WithTimerService(timers).Build();
  EXPECT_EQ(odd->Label(), "odd");  // built plain
  odd->Add(2);
  EXPECT_EQ(odd->Get(), 2);
  auto neg =
      BuildCounter({"neg"}).WithRateAndResolution(kOneMinute, -3).WithTimerService(timers).Build();
  EXPECT_EQ(neg->Label(), "neg.one_minute");
  neg->Add(1);
  EXPECT_EQ(neg->Get(), 1);
  clock.Advance(std::chrono::seconds(60));
  EXPECT_EQ(neg->Get(), 0);
}

TEST(GaugeTest, StoredValueAndValueFunction) {
  auto g = BuildGauge({"g"}).Build();
  g->Set(4.5);
  EXPECT_EQ(g->Get(), 4.5);
  double source = 7;
  auto f = BuildGauge({"f"}).WithFunc([&] { return source; }).Build();
  f->Set(100);  // no effect with a function
  EXPECT_EQ(f->Get(), 7);
  source = 8;
  EXPECT_EQ(f->Get(), 8);
  auto other = std::make_shared<records::ObservationAttributes>();
  other->Name = "renamed";
  g->SetAttr(other);
  EXPECT_EQ(g->Attr().get(), other.get());
  EXPECT_EQ(g->String(), "g: 4.500000");
}

TEST_F(RegistryTest, AddRegistryRefusesExistingNames) {
  auto st = reg_.AddRegistry("expvar");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "registry expvar already exists");
  ScopedRegistry r(reg_, "wf-add");
  auto again = reg_.AddRegistry("wf-add");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "registry wf-add already exists");
}

TEST_F(RegistryTest, SnapshotRoundsAndLeavesOutMetricsWithoutAttributes) {
  ScopedRegistry r(reg_, "wf-snap");
  base::FakeClock clock;
  auto half = BuildGauge({"half"}).Build();
  half->Set(0.125);
  auto below = BuildGauge({"below"}).Build();
  below->Set(1.005);  // 100.49999... after scaling
  auto neg = BuildGauge({"neg"}).Build();
  neg->Set(-0.125);
  auto count = BuildCounter({"count"}).Build();
  count->Add(3);
  auto bare = BuildCounter({"bare"}).WithAttr(nullptr).Build();
  bare->Add(9);
  ASSERT_TRUE(reg_.Register(r.name, {half, below, neg, count, bare}).has_value());

  std::optional<records::Observations> snap = reg_.Snapshot(r.name, clock);
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->Groups.size(), 4u);
  EXPECT_EQ(ValueOf(*snap, "half"), 0.13);
  EXPECT_EQ(ValueOf(*snap, "below"), 1);
  EXPECT_EQ(ValueOf(*snap, "neg"), -0.13);
  EXPECT_EQ(ValueOf(*snap, "count"), 3);
  const int64_t want_ts =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count();
  for (const auto& g : snap->Groups) {
    EXPECT_EQ(g->Observations.size(), 1u);
    EXPECT_EQ(g->Observations[0]->Timestamp, want_ts);
    if (g->Attributes->Name == "count") {
      EXPECT_EQ(g->Attributes.get(), count->Attr().get());
    }
  }

  EXPECT_EQ(reg_.Snapshot("no-such-registry"), std::nullopt);
  ScopedRegistry empty(reg_, "wf-empty");
  auto none = reg_.Snapshot(empty.name);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->Groups.empty());
}

// A duplicate label is refused before the shared attributes are touched, the rest of the list is
// still registered, and the refused value's owner cannot unregister the earlier owner's metric.
TEST_F(RegistryTest, DuplicateLabelIsRefusedAndTheRestRegistered) {
  ScopedRegistry r(reg_, "wf-dup");
  auto a = BuildCounter({"a"}).Build();
  a->Add(3);
  ASSERT_TRUE(reg_.Register(r.name, {a}).has_value());
  auto first = BuildCounter({"first"}).Build();
  auto dup = BuildCounter({"a"}).Build();
  dup->Add(50);
  auto after = BuildCounter({"after"}).Build();
  auto st = reg_.Register(r.name, {first, dup, after});
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().String(),
              HasSubstr("failed to register metric label: a to wf-dup, skipping metric "
                        "registration. err: duplicate metric: a"));
  auto snap = reg_.Snapshot(r.name);
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->Groups.size(), 3u);  // a, first and after
  EXPECT_EQ(ValueOf(*snap, "a"), 3);   // the registry kept the metric it had
  EXPECT_EQ(ValueOf(*snap, "after"), 0);
  for (const auto& g : snap->Groups) {
    if (g->Attributes->Name == "a") {
      EXPECT_EQ(g->Attributes.get(), a->Attr().get());
    }
  }

  // The refused value's owner unregisters what it holds: a's metric and attributes stay.
  reg_.UnRegister(r.name, {dup});
  snap = reg_.Snapshot(r.name);
  EXPECT_EQ(snap->Groups.size(), 3u);
  EXPECT_EQ(ValueOf(*snap, "a"), 3);
  reg_.UnRegister(r.name, {a});
  EXPECT_TRUE(std::isnan(ValueOf(*reg_.Snapshot(r.name), "a")));

  // Registering into a registry that does not exist registers nothing and says so.
  auto missing = reg_.Register("no-such-registry", {after});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().String(),
            "failed to get registry no-such-registry, skipping metric registration");
}

TEST_F(RegistryTest, SharedAttributeEntryAcrossRegistries) {
  ScopedRegistry r1(reg_, "wf-share-1"), r2(reg_, "wf-share-2");
  auto in1 = BuildCounter({"shared"}).Build();
  auto in2 = BuildCounter({"shared"}).Build();
  reg_.Register(std::vector<RegistryName>{r1.name}, {in1});
  reg_.Register(std::vector<RegistryName>{r2.name}, {in2});
  // The later registration's attributes win for both registries.
  auto s1 = reg_.Snapshot(r1.name);
  ASSERT_EQ(s1->Groups.size(), 1u);
  EXPECT_EQ(s1->Groups[0]->Attributes.get(), in2->Attr().get());
  // Unregistering from one registry drops the entry for both.
  reg_.UnRegister(r2.name, {in2});
  EXPECT_TRUE(reg_.Snapshot(r1.name)->Groups.empty());
  EXPECT_TRUE(reg_.Snapshot(r2.name)->Groups.empty());
  reg_.UnRegister("no-such-registry", {in1});  // harmless
  // Removing a registry takes out only the attribute entries it wrote.
  auto ScopedR3 = std::make_unique<ScopedRegistry>(reg_, "wf-share-3");
  auto other = BuildCounter({"kept"}).Build();
  auto kept = BuildCounter({"kept"}).Build();
  ASSERT_TRUE(reg_.Register(ScopedR3->name, {other}).has_value());
  ASSERT_TRUE(reg_.Register(r1.name, {kept}).has_value());  // the later attributes win
  ScopedR3.reset();                                         // removes wf-share-3
  auto left = reg_.Snapshot(r1.name);
  ASSERT_EQ(left->Groups.size(), 1u);
  EXPECT_EQ(left->Groups[0]->Attributes.get(), kept->Attr().get());
}

TEST_F(RegistryTest, BatchFunctionsRemovalAndStopper) {
  ScopedRegistry keep(reg_, "wf-keep");
  {
    ASSERT_TRUE(reg_.AddRegistry("wf-gone").has_value());
    auto g = BuildGauge({"gone", "g"}).Build();
    auto k = BuildGauge({"keep", "g"}).Build();
    int calls = 0;
    reg_.AddBatchFunc("wf-gone", "refresh", [&] {
      ++calls;
      g->Set(calls);
    });
    ASSERT_TRUE(reg_.Register("wf-gone", {g}).has_value());
    ASSERT_TRUE(reg_.Register(keep.name, {k}).has_value());
    auto snap = reg_.Snapshot("wf-gone");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(ValueOf(*snap, "gone/g"), 1);                         // the batch function ran first
    reg_.AddBatchFunc("wf-gone", "refresh", [&] { calls += 10; });  // replaces
    (void)reg_.Snapshot("wf-gone");
    EXPECT_EQ(calls, 11);

    RegistryStopper stopper("Registry-Stopper-wf-gone", reg_, "wf-gone");
    EXPECT_EQ(stopper.Name(), "Registry-Stopper-wf-gone");
    EXPECT_TRUE(stopper.Stop().has_value());
    EXPECT_FALSE(reg_.HasRegistry("wf-gone"));
    EXPECT_EQ(reg_.Snapshot("wf-gone"), std::nullopt);
    // A registry of the same name starts empty, without the old batch function.
    ASSERT_TRUE(reg_.AddRegistry("wf-gone").has_value());
    (void)reg_.Snapshot("wf-gone");
    EXPECT_EQ(calls, 11);
    reg_.RemoveRegistry("wf-gone");
    reg_.RemoveRegistry("wf-gone");  // absent: nothing happens
    EXPECT_EQ(reg_.Snapshot(keep.name)->Groups.size(), 1u);
  }
}

TEST_F(RegistryTest, ExpvarViewHoldsEveryMetricRounded) {
  auto g = BuildGauge({"expvar-test", "g"}).Build();
  g->Set(0.125);
  auto bare = BuildCounter({"expvar-test", "bare"}).WithAttr(nullptr).Build();
  bare->Add(2);
  ASSERT_TRUE(reg_.Register(kExpvarRegistry, {g, bare}).has_value());
  std::string published_name;
  std::function<void(exp::JsonText&)> write;
  reg_.PublishExpvar([&](const std::string& name, std::function<void(exp::JsonText&)> fn) {
    published_name = name;
    write = std::move(fn);
  });
  // The text the page gets, written as the page writes it.
  auto value = [&] {
    std::string text;
    exp::JsonText w(text, exp::JsonText::BadText::kReplace);
    write(w);
    return text;
  };
  EXPECT_EQ(published_name, "metrics.registry.expvar");
  nlohmann::json j = nlohmann::json::parse(value());
  EXPECT_EQ(j["expvar-test/g"].get<double>(), 0.13);
  EXPECT_EQ(j["expvar-test.bare"].get<double>(), 2);  // published though it has no attributes
  g->Set(5);
  EXPECT_EQ(nlohmann::json::parse(value())["expvar-test/g"].get<double>(), 5);  // read live
  reg_.UnRegister(kExpvarRegistry, {g, bare});
  EXPECT_FALSE(nlohmann::json::parse(value()).contains("expvar-test/g"));
}

// The expvar view's text is byte for byte what dumping the object of label -> rounded value
// gives: labels in byte order (capitals, punctuation and bytes beyond ASCII among them) with their
// escapes, values negative, fractional, huge or not finite (null). In a label that is not UTF-8
// the bad bytes are replaced, as the page's other values have them replaced: the whole dump
// refused such a label, and with it the whole page.
TEST_F(RegistryTest, ExpvarTextIsTheDumpOfItsObject) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<std::string, double>> gauges = {
      {"b", 1},
      {"B", -2.345},
      {"a/b", 0.005},
      {"a.b", 1e300},
      {"a", NAN},
      {"\xc3\xa9t\xc3\xa9", inf},
      {"quote\"back\\slash\ttab\x01\x7f", -inf},
      {"agent.tailers.bench|stat|vm|File|/var/log/part-0001.log", 1234567.891},
      {"z~", -0.001},
      {"zero", 0},
  };
  EXPECT_EQ(reg_.ExpvarJSON(), "{}");
  Metrics metrics;
  nlohmann::json want = nlohmann::json::object();
  for (const auto& [label, value] : gauges) {
    auto g = BuildGauge({label}).Build();
    g->Set(value);
    metrics.push_back(g);
    want[label] = std::isfinite(RoundTo2(value)) ? nlohmann::json(RoundTo2(value)) : nullptr;
  }
  ASSERT_TRUE(reg_.Register(kExpvarRegistry, metrics).has_value());
  EXPECT_EQ(reg_.ExpvarJSON(), want.dump());
  // Written into a page's text, after what it holds.
  std::string page = "{\"before\":";
  exp::JsonText w(page, exp::JsonText::BadText::kReplace);
  reg_.WriteExpvar(w);
  EXPECT_EQ(page, "{\"before\":" + want.dump());
  // A followed file's name may hold any bytes: the view (and with it the page) is still written.
  auto bad = BuildGauge({"agent.tailers.bad\xff\xc3"}).Build();
  bad->Set(3);
  ASSERT_TRUE(reg_.Register(kExpvarRegistry, {bad}).has_value());
  nlohmann::json with_bad = want;
  with_bad["agent.tailers.bad\xff\xc3"] = 3.0;
  EXPECT_EQ(reg_.ExpvarJSON(),
            with_bad.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  reg_.UnRegister(kExpvarRegistry, {bad});
  EXPECT_EQ(reg_.ExpvarJSON(), want.dump());
  reg_.UnRegister(kExpvarRegistry, metrics);
}

// Two agents' registries hold registries of one name, labels, attributes and expvar views apart,
// and neither reaches the process's.
TEST_F(RegistryTest, RegistriesOfTwoAgentsShareNothing) {
  Registries other;
  for (Registries* r : {&reg_, &other}) {
    ASSERT_TRUE(r->AddRegistry("wf-main").has_value());
  }
  EXPECT_FALSE(ProcessRegistries().HasRegistry("wf-main"));
  auto mine = BuildGauge({"side", "g"}).Build();
  mine->Set(1);
  auto theirs = BuildGauge({"side", "g"}).Build();
  theirs->Set(2);
  ASSERT_TRUE(reg_.Register("wf-main", {mine}).has_value());
  ASSERT_TRUE(other.Register("wf-main", {theirs}).has_value());  // the same label: no refusal
  ASSERT_TRUE(reg_.Register(kExpvarRegistry, {mine}).has_value());

  EXPECT_EQ(ValueOf(*reg_.Snapshot("wf-main"), "side/g"), 1);
  EXPECT_EQ(ValueOf(*other.Snapshot("wf-main"), "side/g"), 2);
  // Each snapshot reports its own owner's attributes: the attribute tables are apart too.
  EXPECT_EQ(reg_.Snapshot("wf-main")->Groups.at(0)->Attributes.get(), mine->Attr().get());
  EXPECT_EQ(other.Snapshot("wf-main")->Groups.at(0)->Attributes.get(), theirs->Attr().get());
  EXPECT_TRUE(nlohmann::json::parse(reg_.ExpvarJSON()).contains("side/g"));
  EXPECT_FALSE(nlohmann::json::parse(other.ExpvarJSON()).contains("side/g"));
  EXPECT_FALSE(nlohmann::json::parse(ProcessRegistries().ExpvarJSON()).contains("side/g"));

  // One agent's workflow registry going leaves the other's.
  RegistryStopper stopper("Registry-Stopper-wf-main", other, "wf-main");
  ASSERT_TRUE(stopper.Stop().has_value());
  EXPECT_FALSE(other.HasRegistry("wf-main"));
  EXPECT_EQ(ValueOf(*reg_.Snapshot("wf-main"), "side/g"), 1);

  // The process's set is one, with its default registry.
  EXPECT_EQ(&ProcessRegistries(), &ProcessRegistries());
  EXPECT_TRUE(ProcessRegistries().HasRegistry(kExpvarRegistry));
}

TEST_F(RegistryTest, ConcurrentCountingRegisteringAndSnapshots) {
  ScopedRegistry r(reg_, "wf-concurrent");
  base::TimerService timers(base::RealClock(), 1);
  auto plain = BuildCounter({"plain"}).Build();
  auto rate = BuildCounter({"rate"}).WithRate(kOneMinute).WithTimerService(timers).Build();
  auto gauge = BuildGauge({"gauge"}).Build();
  ASSERT_TRUE(reg_.Register(r.name, {plain, rate, gauge}).has_value());
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3000; ++i) {
        plain->Add(1);
        rate->Add(1);
        gauge->Set(i);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      auto extra = BuildCounter({"extra", std::to_string(i % 5)}).Build();
      (void)reg_.Register(r.name, {extra});
      (void)reg_.Snapshot(r.name);
      reg_.UnRegister(r.name, {extra});
      (void)reg_.ExpvarJSON();
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(plain->Get(), 9000);
  EXPECT_EQ(rate->Get(), 9000);
  EXPECT_EQ(ValueOf(*reg_.Snapshot(r.name), "plain"), 9000);
}

}  // namespace
}  // namespace mv::metrics
