// Writes and aggregates of the time-series store, against a plain std::map
// insert of the same keys measured in the same run.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "pkg/mvtsdb/mvtsdb.h"
#include "pkg/mvtsdb/query.h"

namespace {

using namespace std::chrono;
using mv::mvtsdb::DB;
using mv::mvtsdb::Point;
using mv::mvtsdb::TimePoint;

const TimePoint kStart = TimePoint(sys_days(2024y / March / 1) + hours(10));

// Points as the time-series writer makes them: one metric, a source and a
// source type.
std::vector<Point> MakePoints(int n) {
  std::vector<Point> ps;
  ps.reserve(n);
  for (int i = 0; i < n; ++i) {
    ps.push_back(Point{"cpu_usage",
                       kStart + milliseconds(i * 10),
                       0.5 + i,
                       {{"source", "web-" + std::to_string(i % 20)}, {"sourceType", "docker"}}});
  }
  return ps;
}

// The keys the store writes for the points (same layout, same texts).
std::vector<std::pair<std::string, std::string>> MakeKeys(const std::vector<Point>& ps) {
  std::vector<std::pair<std::string, std::string>> kv;
  uint64_t id = 0;
  for (const auto& p : ps) {
    std::string ids = std::to_string(++id);
    std::string row = "b.r." + ids + ".";
    std::string v = mv::mvtsdb::FloatText(*p.FloatValue);
    std::string t = mv::mvtsdb::TimeText(p.Time);
    kv.emplace_back(row + "name", p.Name);
    kv.emplace_back(row + "time", t);
    kv.emplace_back(row + "fval", v);
    for (const auto& [k, a] : p.Attributes) kv.emplace_back(row + "attr." + k, a);
    kv.emplace_back("b.c.fval." + ids, v);
    kv.emplace_back("b.i.name." + p.Name + "." + ids, "");
    kv.emplace_back("b.i.time." + mv::mvtsdb::EscapeKeyPart(t) + "." + ids, "");
    for (const auto& [k, a] : p.Attributes)
      kv.emplace_back("b.i.attr." + k + "." + a + "." + ids, "");
  }
  return kv;
}

void BM_StdMapInsertSameKeys(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto keys = MakeKeys(MakePoints(n));
  for (auto _ : state) {
    std::map<std::string, std::string> m;
    for (const auto& [k, v] : keys) m.emplace(k, v);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetLabel("points");
}
BENCHMARK(BM_StdMapInsertSameKeys)->Arg(10000);

// Writes in lists of `range(1)` points per Write call (the writer sends one). Like the baseline,
// the time includes freeing what was written; only opening the store is left out.
void BM_Write(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int per_call = static_cast<int>(state.range(1));
  auto points = MakePoints(n);
  for (auto _ : state) {
    state.PauseTiming();
    auto db = DB::Open("");
    (void)(*db)->CreateOrUpdateBucket("b", hours(3));
    state.ResumeTiming();
    for (int i = 0; i < n; i += per_call) {
      std::vector<Point> slice(points.begin() + i, points.begin() + std::min(n, i + per_call));
      if (!(*db)->Write("b", slice)) state.SkipWithError("write failed");
    }
    // Freed inside the timed loop, as the map of the baseline is.
    db->reset();
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetLabel("points");
}
BENCHMARK(BM_Write)->Args({10000, 1})->Args({10000, 1000});

// The aggregator's query: one metric over a slice, summed per source.
void BM_Aggregate(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto db = DB::Open("");
  (void)(*db)->CreateOrUpdateBucket("b", hours(3));
  (void)(*db)->Write("b", MakePoints(n));
  auto q = mv::mvtsdb::NewQuery("b")
               .TimeRange(kStart, kStart + hours(1))
               .Filter("name", mv::mvtsdb::Equal, "cpu_usage")
               .GroupBy("attr.source")
               .Aggregate("sum", seconds(0));
  for (auto _ : state) {
    auto got = (*db)->Read(q);
    if (!got || got->size() != 20) state.SkipWithError("unexpected answer");
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetLabel("points");
}
BENCHMARK(BM_Aggregate)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
