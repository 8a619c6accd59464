// Points per second of the metric repository's write path before the request: the identity
// tags added to each data point, the points built and encoded as line protocol.
//
// Baseline in the same run: an snprintf encoder writing the same final lines part by part from
// texts that are already escaped, tags already sorted. Report the repository figure as a ratio to
// it; the goal is at least 0.8. A floor that only copies pre-joined heads is shown beside it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "backend/store/metric/repo.h"

namespace {

using mv::core::DataPoint;

constexpr int kBatch = 1000;

// Encodes what it is handed into one reused body, as the client does before sending.
class Encoder : public mv::metric::InfluxClient {
 public:
  mv::influx::WriteResult Write(const mv::base::ContextPtr&, std::string_view,
                                std::span<const mv::influx::Point> points) override {
    body.clear();
    auto rep = mv::influx::AppendLines(points, body);
    benchmark::DoNotOptimize(body.data());
    return {rep.encoded, mv::base::Ok()};
  }
  mv::base::Result<std::unique_ptr<mv::influx::QueryResult>> QueryCSV(const mv::base::ContextPtr&,
                                                                      std::string_view) override {
    return mv::base::Fail("unused");
  }
  mv::base::Status Stop() override { return mv::base::Ok(); }
  std::string body;
};

// A batch as the backend pusher makes it: the record's own attributes, identity in the fields.
std::vector<DataPoint> Batch() {
  std::vector<DataPoint> out;
  for (int i = 0; i < kBatch; ++i) {
    DataPoint dp;
    dp.Name = i % 2 == 0 ? "cpu_user_perc.value" : "errors.count";
    dp.Nanosec = 1700000000000000000 + int64_t{i} * 1000000000;
    dp.Tag = "prod";
    dp.Host = "ip-10-0-3-17.us-west-2.compute.internal";
    dp.ConfigID = "7f3c2a9e-51d4-4b8e-9a0c-2d6f1e8b4c70";
    dp.Source = "prod|stat|ip-10-0-3-17|File|/var/log/app/server.log";
    dp.Val = 0.5 + i * 0.25;
    dp.Attributes = {{"source", dp.Source},
                     {"sourceType", "File"},
                     {"statType", i % 2 == 0 ? "value" : "count"},
                     {"labels.com.amazonaws.ecs.cluster", "web cluster"}};
    out.push_back(std::move(dp));
  }
  return out;
}

void BM_RepoWrite(benchmark::State& state) {
  const std::vector<DataPoint> fresh = Batch();
  auto enc = std::make_unique<Encoder>();
  Encoder* e = enc.get();
  mv::metric::Repo repo(std::move(enc));
  const auto ctx = mv::base::Background();
  std::vector<DataPoint> batch;
  for (auto _ : state) {
    state.PauseTiming();
    batch = fresh;
    state.ResumeTiming();
    if (!repo.Write(ctx, "bucket", batch)) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["bytes_per_point"] = static_cast<double>(e->body.size()) / kBatch;
}
BENCHMARK(BM_RepoWrite);

// The same lines with snprintf: each part formatted in turn from texts that are already escaped,
// tags already in order; the value in the shortest of 15 to 17 significant digits that reads back
// the same.
struct Final {
  std::string measurement;
  std::vector<std::pair<std::string, std::string>> tags;
  double val;
  long long time;
};

std::string Escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == ' ' || c == ',' || c == '=') out += '\\';
    out += c;
  }
  return out;
}

std::vector<Final> FinalLines() {
  std::vector<Final> out;
  for (const DataPoint& dp : Batch()) {
    std::map<std::string, std::string> tags = dp.Attributes;
    tags["tag"] = dp.Tag;
    tags["host"] = dp.Host;
    tags["configid"] = dp.ConfigID;
    Final f{dp.Name, {}, dp.Val, static_cast<long long>(dp.Nanosec)};
    for (const auto& [k, v] : tags) f.tags.emplace_back(Escaped(k), Escaped(v));
    out.push_back(std::move(f));
  }
  return out;
}

void SnprintfLines(const std::vector<Final>& lines, std::string& body) {
  char buf[1024];
  body.clear();
  for (const Final& f : lines) {
    size_t n = static_cast<size_t>(std::snprintf(buf, sizeof(buf), "%s", f.measurement.c_str()));
    for (const auto& [k, v] : f.tags) {
      n += static_cast<size_t>(
          std::snprintf(buf + n, sizeof(buf) - n, ",%s=%s", k.c_str(), v.c_str()));
    }
    size_t m = 0;
    for (int prec = 15; prec <= 17; ++prec) {
      m = static_cast<size_t>(
          std::snprintf(buf + n, sizeof(buf) - n, " value=%.*g %lld\n", prec, f.val, f.time));
      if (prec == 17 || std::strtod(buf + n + 7, nullptr) == f.val) break;
    }
    body.append(buf, n + m);
  }
}

void BM_SnprintfBaseline(benchmark::State& state) {
  const std::vector<Final> lines = FinalLines();
  std::string body;
  for (auto _ : state) {
    SnprintfLines(lines, body);
    benchmark::DoNotOptimize(body.data());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  // Both encoders must produce the very same text for the ratio to mean anything.
  std::vector<DataPoint> batch = Batch();
  auto enc = std::make_unique<Encoder>();
  Encoder* e = enc.get();
  mv::metric::Repo repo(std::move(enc));
  if (!repo.Write(mv::base::Background(), "bucket", batch) || e->body != body) {
    state.SkipWithError("the two encoders wrote different lines");
  }
}
BENCHMARK(BM_SnprintfBaseline);

// A floor below any encoder: the measurement and tags already joined into one text per point, so
// that snprintf only copies it and formats the two numbers.
void BM_SnprintfJoinedFloor(benchmark::State& state) {
  std::vector<std::string> heads;
  std::vector<Final> lines = FinalLines();
  for (const Final& f : lines) {
    std::string h = f.measurement;
    for (const auto& [k, v] : f.tags) h += "," + k + "=" + v;
    heads.push_back(std::move(h));
  }
  char buf[1024];
  std::string body;
  for (auto _ : state) {
    body.clear();
    for (size_t i = 0; i < lines.size(); ++i) {
      int n = 0;
      for (int prec = 15; prec <= 17; ++prec) {
        n = std::snprintf(buf, sizeof(buf), "%s value=%.*g %lld\n", heads[i].c_str(), prec,
                          lines[i].val, lines[i].time);
        if (prec == 17 || std::strtod(buf + heads[i].size() + 7, nullptr) == lines[i].val) break;
      }
      body.append(buf, static_cast<size_t>(n));
    }
    benchmark::DoNotOptimize(body.data());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SnprintfJoinedFloor);

}  // namespace
