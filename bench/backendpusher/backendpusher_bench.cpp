// Backend pusher throughput and memory bound.
//
// Part 1: 4 threads push batches (one metric group and one log group of Loghub lines each)
// through `BatchPush` into repositories that only count what they get, in the same run against
//  - the items `BatchPush` makes (one point or document per observation, copied from what the
//    group shares) built by the threads themselves and handed to two bare work queues of the same
//    capacity with one worker each, the least work that delivers the same items (goal: at least
//    0.7 of its rate), and
//  - the batches themselves handed to one bare queue whose item only walks them, the cost of the
//    hand-off alone, for scale.
//
// Part 2: the stores stall (every write waits until the end of the run) while 4 threads keep
// pushing metric and log batches and 1 MiB archive buffers for a few seconds; the peak RSS must
// stay within what the queues may hold (2000 items per queue, 256 MiB of archive buffers).
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend_stub/backend_stub.h"
#include "internal/admin/client.h"
#include "internal/integration/morvantis/pusher.h"
#include "internal/integration/streamer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace mv;
using namespace std::chrono_literals;

constexpr int kThreads = 4;
// Every thread pushes the whole prepared list, so a run makes 4 x 5000 = 20000 batches. At 20
// metric values and 20 log lines each, that is 800000 observations.
constexpr int kBatchesPerThread = 5000;
constexpr int kLinesPerGroup = 20;

// The `error_code` form of the iterator gives an empty range when the directory cannot be opened,
// and a sample file that is absent simply yields no lines. Both cases fall through to the
// synthetic lines below instead of ending the benchmark.
std::vector<std::string> LoadLines() {
  std::vector<std::string> lines;
  std::error_code ec;
  for (const auto& d : fs::directory_iterator(fs::path(MV_LOGHUB_DIR), ec)) {
    const fs::path file = d.path() / (d.path().filename().string() + "_2k.log");
    std::ifstream in(file);
    for (std::string l; std::getline(in, l);) lines.push_back(std::move(l));
  }
  // The result must not be empty, because `Group` takes an index modulo `lines.size()`.
  if (lines.empty()) {
    for (int i = 0; i < 1000; ++i) lines.push_back("synthetic line " + std::to_string(i));
  }
  return lines;
}

// `ru_maxrss` is a high-water mark for the whole process, in KiB on Linux. It does not fall when
// memory is freed, so two readings show growth only if the later phase exceeded every earlier
// peak.
long PeakRSSKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Builds one group of `kLinesPerGroup` observations that share a single attributes object. `first`
// offsets the timestamps, the values and the line index alike: batch 3 starts at 60, so its metric
// values run from 60 to 79 and its log lines are 60 to 79, wrapped to the number of lines.
std::shared_ptr<const records::ObservationGroup> Group(std::string log_type, int first,
                                                       const std::vector<std::string>& lines,
                                                       bool metric) {
  auto g = std::make_shared<records::ObservationGroup>();
  records::ObservationAttributes a;
  a.Name = metric ? "errors.count" : "lines";
  a.SourceType = "File";
  a.SourceName = "/var/log/app.log";
  a.StatType = "count";
  a.LogType = std::move(log_type);
  g->Attributes = std::make_shared<const records::ObservationAttributes>(std::move(a));
  for (int i = 0; i < kLinesPerGroup; ++i) {
    auto o = std::make_shared<records::Observation>();
    o->Timestamp = 1'765'000'000'000'000'000 + first + i;
    // Just one of the two value fields is set. `BareItemsRate` dereferences the field that matches
    // `LogType`, so `metric` and `log_type` have to agree at the call.
    if (metric) {
      o->FloatValue = first + i;
    } else {
      o->StringValue = lines[static_cast<size_t>(first + i) % lines.size()];
    }
    g->Observations.push_back(std::move(o));
  }
  return g;
}

// Prepared once, outside the timed spans, and then read by all threads at the same time. The
// batches must therefore stay unmodified while a run is in progress.
std::vector<records::Observations> MakeBatches(const std::vector<std::string>& lines) {
  std::vector<records::Observations> batches(kBatchesPerThread);
  for (int b = 0; b < kBatchesPerThread; ++b) {
    batches[b].Groups.push_back(Group("metric", b * kLinesPerGroup, lines, true));
    batches[b].Groups.push_back(Group("log", b * kLinesPerGroup, lines, false));
  }
  return batches;
}

// Stores that count, or stall until released.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by `mu` once stores can be waiting. `StalledRSS` sets it without the lock, which works
  // because no pusher exists yet at that point.
  bool stalled = false;
  // Atomic because the stores update the counts away from the thread that reads them at the end.
  std::atomic<int64_t> points{0}, logs{0}, uploads{0};
  // Blocks while `stalled` is set. With the gate open it costs one lock and unlock per write call,
  // which is part of the measured pusher rate.
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !stalled; });
  }
  void Release() {
    {
      // Changing the flag under the mutex keeps a waiter from testing the old value and then going
      // to sleep after the notification has already passed.
      std::lock_guard lock(mu);
      stalled = false;
    }
    // Several stores can be blocked on the one gate, so waking a single waiter would leave the
    // others asleep.
    cv.notify_all();
  }
};

class CountMetric : public morvantis::MetricRepository {
 public:
  // The gate is borrowed, not owned, and must outlive the pusher that holds this repository.
  // Callers declare the gate before the pusher for that reason.
  explicit CountMetric(Gate* g) : g_(g) {}
  base::Status Write(const base::ContextPtr&, const std::string&,
                     std::vector<core::DataPoint>& points) override {
    // The wait comes before the count, so a stalled write adds nothing until the gate is released.
    g_->Wait();
    g_->points += static_cast<int64_t>(points.size());
    return base::Ok();
  }
  base::Status Stop() override { return base::Ok(); }

 private:
  Gate* g_;
};

class CountLog : public morvantis::LogRepository {
 public:
  explicit CountLog(Gate* g) : g_(g) {}
  base::Status WriteLogs(const base::ContextPtr&, const std::vector<elastic::Log>& logs) override {
    g_->Wait();
    g_->logs += static_cast<int64_t>(logs.size());
    return base::Ok();
  }
  base::Status Stop() override { return base::Ok(); }

 private:
  Gate* g_;
};

class CountHealth : public morvantis::HealthRepository {
 public:
  // Accepts entries without touching the gate, so health writes are neither stalled nor included
  // in the counts.
  base::Status WriteHealthEntry(const base::ContextPtr&, const records::HealthEntry&) override {
    return base::Ok();
  }
  base::Status Stop() override { return base::Ok(); }
};

class CountUpload : public morvantis::UploadRepository {
 public:
  explicit CountUpload(Gate* g) : g_(g) {}
  base::Status Upload(const base::ContextPtr&, const uploader::Input&) override {
    g_->Wait();
    g_->uploads++;
    return base::Ok();
  }
  base::Status Stop() override { return base::Ok(); }

 private:
  Gate* g_;
};

// Each builder ignores the endpoint it is given and returns a counting store, so the hosts and
// credentials in the discovery replies are not used to open a connection here. The lambdas keep
// the raw gate pointer.
morvantis::Builders GateBuilders(Gate* g) {
  morvantis::Builders b;
  b.createInfluxRepo = [g](const morvantis::InfluxEndpoint&)
      -> base::Result<std::shared_ptr<morvantis::MetricRepository>> {
    return std::make_shared<CountMetric>(g);
  };
  b.createElasticRepo = [g](const morvantis::ElasticEndpoint&)
      -> base::Result<std::shared_ptr<morvantis::LogRepository>> {
    return std::make_shared<CountLog>(g);
  };
  b.createElasticHealthRepo = [](const morvantis::ElasticEndpoint&)
      -> base::Result<std::shared_ptr<morvantis::HealthRepository>> {
    return std::make_shared<CountHealth>();
  };
  b.createUploadRepo = [g](const morvantis::UploadEndpoint&)
      -> base::Result<std::shared_ptr<morvantis::UploadRepository>> {
    return std::make_shared<CountUpload>(g);
  };
  return b;
}

// The payload is itself JSON but travels as a string inside the outer array, so its quotes and
// backslashes are escaped: {"a":1} becomes "{\"a\":1}". Control characters are not handled, so
// payloads must not contain them.
std::string Resource(const std::string& type, const std::string& payload) {
  std::string quoted;
  for (char c : payload) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return "[{\"type\":\"" + type + "\",\"payload\":\"" + quoted + "\"}]";
}

void ServeDiscovery(backend_stub::BackendStub& stub) {
  stub.SetReply(
      "GET", "/v1/orgs/-/discovery/influxdb",
      {200,
       Resource("influxdb", R"({"host":"influx.example","influx_org_id":"o1","bucket_name":"b1",)"
                            R"("bucket_id":"bid","token":"t","token_id":"t1"})")});
  stub.SetReply("GET", "/v1/orgs/-/discovery/elasticco",
                {200, Resource("elasticco", R"({"cloud_id":"dep:ZXhhbXBsZS5jb20kZXMxJGtpYjE=",)"
                                            R"("index":"logs-1","token":"t"})")});
  stub.SetReply(
      "GET", "/v1/orgs/-/discovery/s3",
      {200, Resource("s3", R"({"region":"eu-west-1","bucket":"arch","access_key_id":"AK",)"
                           R"("access_key_secret":"SK","window":"2s","size_byte":"1000"})")});
}

records::Features BenchFeatures() {
  records::Features f;
  for (std::string_view d :
       {records::kDataSetMetric, records::kDataSetLog, records::kDataSetArchive}) {
    f.Set[std::string(d)] = true;
  }
  return f;
}

// Ends the process when the pusher cannot be built, so callers can use the result unchecked.
std::shared_ptr<morvantis::Pusher> MakePusher(backend_stub::BackendStub& stub, Gate* gate) {
  morvantis::PusherOptions o;
  o.builders = GateBuilders(gate);
  auto p = morvantis::NewPusher(
      BenchFeatures(), "bench", "conf-1", "org-1",
      std::shared_ptr<types::AdminClient>(admin::NewClient(stub.URL(), "key")), std::move(o));
  if (!p) {
    std::fprintf(stderr, "NewPusher: %s\n", p.error().message().c_str());
    std::exit(1);
  }
  return *p;
}

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs `fn` concurrently on `kThreads` threads, passing each its index, and returns the time until
// all have joined. The queue benchmarks ignore that time and use their own clock, since items may
// still be queued when the producers finish.
template <typename Fn>
double RunThreads(Fn&& fn) {
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  // `t` is captured by value because the loop changes it while earlier threads may still be
  // starting.
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { fn(t); });
  for (auto& th : threads) th.join();
  return Seconds(start);
}

double PusherRate(backend_stub::BackendStub& stub,
                  const std::vector<records::Observations>& batches) {
  Gate gate;
  auto p = MakePusher(stub, &gate);
  // Started after `MakePusher`, so building the pusher is not part of the rate.
  const auto start = Clock::now();
  RunThreads([&](int) {
    for (const auto& b : batches) (void)p->BatchPush(b);
  });
  // Draining falls inside the timed span, so the rate covers delivery to the stores and not just
  // queueing. Stopping the pusher falls outside it.
  p->MetricQueue().Drain(60s);
  p->LogQueue().Drain(60s);
  const double secs = Seconds(start);
  (void)p->Stop();
  // 4 x 5000 x 20 = 400000 points, and the same number of logs. Starting with `int64_t` keeps the
  // product in 64 bits.
  const int64_t want = int64_t{kThreads} * kBatchesPerThread * kLinesPerGroup;
  // A mismatch is printed but does not end the run, and the rate below is still computed from
  // `want`.
  if (gate.points != want || gate.logs != want) {
    std::fprintf(stderr, "pusher lost items: %lld points, %lld logs of %lld\n",
                 static_cast<long long>(gate.points.load()),
                 static_cast<long long>(gate.logs.load()), static_cast<long long>(want));
  }
  // The factor 2 adds the logs to the points, giving observations per second like the two bare
  // rates.
  return 2.0 * static_cast<double>(want) / secs;
}

double BareQueueRate(const std::vector<records::Observations>& batches) {
  integration::Streamer q("bench", morvantis::kQueueCapacity, 1);
  (void)q.Start();
  std::atomic<int64_t> seen{0};
  const auto start = Clock::now();
  RunThreads([&](int) {
    for (const auto& b : batches) {
      integration::Item item;
      // Copying the batch copies its list of group pointers; the observations themselves stay
      // shared.
      item.Data = b;
      item.Do = [&seen](const base::ContextPtr&, std::any& data) -> base::Status {
        // The cast must name exactly the type stored in `Data`, otherwise `any_cast` throws.
        // Casting to a reference avoids another copy.
        const auto& obs = std::any_cast<records::Observations&>(data);
        int64_t n = 0;
        for (const auto& g : obs.Groups) n += static_cast<int64_t>(g->Observations.size());
        seen += n;
        return base::Ok();
      };
      q.Push(std::move(item));
    }
  });
  q.Drain(60s);
  const double secs = Seconds(start);
  (void)q.Stop();
  return static_cast<double>(seen.load()) / secs;
}

// The same points and documents made by the caller from one copy of what each group shares,
// through two bare queues.
double BareItemsRate(const std::vector<records::Observations>& batches) {
  integration::Streamer mq("bench-metrics", morvantis::kQueueCapacity, 1);
  integration::Streamer lq("bench-logs", morvantis::kQueueCapacity, 1);
  (void)mq.Start();
  (void)lq.Start();
  std::atomic<int64_t> seen{0};
  const auto start = Clock::now();
  RunThreads([&](int) {
    for (const auto& b : batches) {
      std::vector<core::DataPoint> points;
      std::vector<elastic::Log> logs;
      for (const auto& g : b.Groups) {
        const auto& a = *g->Attributes;
        if (a.LogType == "metric") {
          // The shared fields are filled in once per group. Each observation then costs one copy
          // of this prototype plus its own timestamp and value.
          core::DataPoint proto;
          proto.Name = a.Name;
          proto.Tag = "bench";
          proto.Host = "host-1";
          proto.ConfigID = "conf-1";
          proto.Attributes = a.CustomTags;
          proto.Attributes["source"] = a.SourceName;
          proto.Attributes["sourceType"] = a.SourceType;
          proto.Attributes["statType"] = a.StatType;
          for (const auto& o : g->Observations) {
            points.push_back(proto);
            points.back().Nanosec = o->Timestamp;
            points.back().Val = *o->FloatValue;
          }
        } else {
          elastic::Log proto;
          proto.OrgID = "org-1";
          proto.ConfID = "conf-1";
          proto.Tag = "bench";
          proto.Host = "host-1";
          proto.SourceType = a.SourceType;
          proto.SourceName = a.SourceName;
          proto.StatType = a.StatType;
          proto.Name = a.Name;
          proto.Type = a.LogType;
          proto.LogicalSource = a.SourceType + "/" + a.SourceName;
          for (const auto& o : g->Observations) {
            logs.push_back(proto);
            // Nanoseconds to milliseconds. The offsets in a batch list stay below 100000 ns, so
            // every document gets 1765000000000.
            logs.back().Timestamp = o->Timestamp / 1000000;
            logs.back().Message = *o->StringValue;
          }
        }
      }
      integration::Item mi;
      mi.Data = std::move(points);
      mi.Do = [&seen](const base::ContextPtr&, std::any& data) -> base::Status {
        seen += static_cast<int64_t>(std::any_cast<std::vector<core::DataPoint>&>(data).size());
        return base::Ok();
      };
      mq.Push(std::move(mi));
      integration::Item li;
      li.Data = std::move(logs);
      li.Do = [&seen](const base::ContextPtr&, std::any& data) -> base::Status {
        seen += static_cast<int64_t>(std::any_cast<std::vector<elastic::Log>&>(data).size());
        return base::Ok();
      };
      lq.Push(std::move(li));
    }
  });
  mq.Drain(60s);
  lq.Drain(60s);
  const double secs = Seconds(start);
  (void)mq.Stop();
  (void)lq.Stop();
  return static_cast<double>(seen.load()) / secs;
}

void StalledRSS(backend_stub::BackendStub& stub,
                const std::vector<records::Observations>& batches) {
  constexpr size_t kArchiveBytes = size_t{1} << 20;
  // Taken after the rate rounds, so it already includes their peak.
  const long before = PeakRSSKiB();
  Gate gate;
  gate.stalled = true;
  auto p = MakePusher(stub, &gate);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> archives{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      size_t i = 0;
      while (!stop.load()) {
        // Thread 0 pushes the metric and log batches; the other three push archive buffers.
        if (t == 0) {
          (void)p->BatchPush(batches[i++ % batches.size()]);
          continue;
        }
        records::Observations b;
        auto g = std::make_shared<records::ObservationGroup>();
        records::ObservationAttributes a;
        a.LogType = "archive";
        g->Attributes = std::make_shared<const records::ObservationAttributes>(std::move(a));
        auto o = std::make_shared<records::Observation>();
        // A fresh buffer per push, filled with a byte so that its pages are really touched and
        // count towards RSS.
        o->BinaryValue = std::make_shared<const std::string>(kArchiveBytes, 'x');
        g->Observations.push_back(std::move(o));
        b.Groups.push_back(std::move(g));
        // Counts just the pushes that report success; a refused one is dropped and the loop goes
        // on.
        if (p->BatchPush(b)) archives++;
      }
    });
  }
  std::this_thread::sleep_for(4s);
  // Read before the gate opens, so it reflects the stalled phase and not the clearing of the
  // backlog.
  const long during = PeakRSSKiB();
  // The order matters: set the flag so producers finish, open the gate so that nothing stays
  // blocked on a stalled store, then join. The pusher is stopped only once no thread can still
  // push to it.
  stop = true;
  gate.Release();
  for (auto& th : threads) th.join();
  (void)p->Stop();
  std::printf(
      "stalled stores: peak RSS %.1f MiB before, %.1f MiB after 4 s of pushing "
      "(%lld archive buffers of 1 MiB accepted; bound: 256 MiB of buffers plus 2 x 2000 batches)\n",
      before / 1024.0, during / 1024.0, static_cast<long long>(archives.load()));
}

}  // namespace

int main() {
  const auto lines = LoadLines();
  const auto batches = MakeBatches(lines);
  backend_stub::BackendStub stub;
  ServeDiscovery(stub);
  std::printf("%d threads x %d batches of %d metric values and %d log lines\n", kThreads,
              kBatchesPerThread, kLinesPerGroup, kLinesPerGroup);
  // The three variants run back to back in each round, and the ratios compare figures from the
  // same round, which limits the effect of changing machine load.
  for (int run = 0; run < 3; ++run) {
    const double handoff = BareQueueRate(batches);
    const double items = BareItemsRate(batches);
    const double pusher = PusherRate(stub, batches);
    std::printf(
        "run %d: BatchPush %.0f obs/s; same items through bare queues %.0f obs/s: %.2fx; "
        "batches handed to a bare queue %.0f obs/s: %.2fx\n",
        run, pusher, items, pusher / items, handoff, pusher / handoff);
  }
  StalledRSS(stub, batches);
  return 0;
}
