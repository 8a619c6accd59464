// Observations per second that a stream pusher encodes and delivers to a local receiver (in
// counting mode), beside a raw libcurl POST loop of the same bodies and headers on as many threads
// as the pusher has workers, in the same run. Every event ends in "\n", so the receiver's newline
// count tells how many observations arrived.
//
//   streampush_bench [batches] [observations per batch] [rounds]
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/sprintf.h"
#include "internal/integration/splunk/pusher.h"
#include "internal/integration/stream/stream_testing.h"
#include "receiver/receiver.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace mv::stream::testing;  // NOLINT

struct Workload {
  std::vector<mv::records::Observations> batches;
  std::vector<std::string> bodies;  // the same events as the pusher sends, one body per batch
  uint64_t observations = 0;
};

Workload Make(int batches, int per_batch) {
  Workload w;
  for (int b = 0; b < batches; ++b) {
    std::vector<mv::records::Observation> logs, values;
    std::string body;
    for (int i = 0; i < per_batch; ++i) {
      // One number in five, the rest log lines (with a character the encoder escapes).
      if (i % 5 == 4) {
        values.push_back(Float(i * 1.5));
      } else {
        logs.push_back(
            Text("2024-05-01T10:00:00Z INFO request id=" + std::to_string(b * 100000 + i) +
                 " user=alice path=/api/v1/items status=200 took=12ms <ok>"));
      }
      ++w.observations;
    }
    auto attrs = Attrs("Morv|stat|h1|File|/var/log/app.log", "errors.count", "log");
    w.batches.push_back(Batch({Group(attrs, logs), Group(attrs, values)}));
    // The baseline's body: encode exactly what the pusher will send for this batch.
    for (const auto& g : w.batches.back().Groups) {
      for (const auto& o : g->Observations) {
        mv::splunk::Payload p{
            "File", g->ReportName(*o), "h1", "main",
            o->StringValue ? *o->StringValue : mv::base::Sprintf("%f", *o->FloatValue)};
        mv::splunk::AppendEvent(&body, p);
      }
    }
    w.bodies.push_back(std::move(body));
  }
  return w;
}

// True once exactly `want` observations arrived; false when fewer did within two minutes or more
// than were sent, saying so with `who`.
bool WaitDelivered(const mv::receiver::Receiver& r, uint64_t want, const char* who) {
  const auto deadline = Clock::now() + std::chrono::minutes(2);
  while (r.BodyNewlines() < want) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "%s: not everything arrived: %llu of %llu\n", who,
                   static_cast<unsigned long long>(r.BodyNewlines()),
                   static_cast<unsigned long long>(want));
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (r.BodyNewlines() > want) {
    std::fprintf(stderr, "%s: more arrived than was sent: %llu of %llu\n", who,
                 static_cast<unsigned long long>(r.BodyNewlines()),
                 static_cast<unsigned long long>(want));
    return false;
  }
  return true;
}

// Observations a second, or none when the delivery was not the one sent.
std::optional<double> RunPusher(const Workload& w) {
  mv::receiver::Options o;
  o.counting = true;
  mv::receiver::Receiver r(o);
  auto p = mv::splunk::NewPusher(FeaturesOf("log,metric"), r.URL() + "/services/collector",
                                 "bench-token", mv::tlsext::Config{}, "");
  const auto start = Clock::now();
  for (const auto& b : w.batches) (void)p->BatchPush(b);
  if (std::getenv("MV_BENCH_VERBOSE") != nullptr) {
    std::fprintf(stderr, "  sorting took %.3f s\n",
                 std::chrono::duration<double>(Clock::now() - start).count());
  }
  const bool ok = WaitDelivered(r, w.observations, "pusher");
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  (void)p->Stop();
  if (!ok) return std::nullopt;
  return w.observations / secs;
}

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

std::optional<double> RunRawCurl(const Workload& w, int threads) {
  mv::receiver::Options o;
  o.counting = true;
  mv::receiver::Receiver r(o);
  const std::string url = r.URL() + "/services/collector";
  std::atomic<size_t> next{0};
  const auto start = Clock::now();
  {
    std::vector<std::jthread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        CURL* c = curl_easy_init();
        curl_slist* h = nullptr;
        h = curl_slist_append(h, "Authorization: Splunk bench-token");
        h = curl_slist_append(h, "Content-Type: application/json");
        h = curl_slist_append(h, "Connection: close");
        for (size_t i = next.fetch_add(1); i < w.bodies.size(); i = next.fetch_add(1)) {
          curl_easy_setopt(c, CURLOPT_URL, url.c_str());
          curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
          curl_easy_setopt(c, CURLOPT_POSTFIELDS, w.bodies[i].data());
          curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                           static_cast<curl_off_t>(w.bodies[i].size()));
          curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Discard);
          curl_easy_perform(c);
        }
        curl_slist_free_all(h);
        curl_easy_cleanup(c);
      });
    }
  }
  const bool ok = WaitDelivered(r, w.observations, "raw loop");
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (!ok) return std::nullopt;
  return w.observations / secs;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int batches = argc > 1 ? std::atoi(argv[1]) : 400;
  const int per_batch = argc > 2 ? std::atoi(argv[2]) : 500;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  curl_global_init(CURL_GLOBAL_ALL);
  const Workload w = Make(batches, per_batch);
  std::vector<double> pusher, raw;
  for (int i = 0; i < rounds; ++i) {
    // A rate is only worth telling of a round whose every observation arrived once.
    const auto b = RunRawCurl(w, mv::splunk::kWorkers);
    const auto p = RunPusher(w);
    if (!b || !p) {
      std::printf("FAILED: round %d did not deliver what was sent; no rate is given\n", i);
      curl_global_cleanup();
      return 1;
    }
    raw.push_back(*b);
    pusher.push_back(*p);
  }
  const double p = Median(pusher), b = Median(raw);
  std::printf("splunk: %d batches x %d observations, %d rounds (medians)\n", batches, per_batch,
              rounds);
  std::printf("  raw libcurl loop (%d threads): %.0f observations/s\n", mv::splunk::kWorkers, b);
  std::printf("  splunk pusher (%d workers):    %.0f observations/s\n", mv::splunk::kWorkers, p);
  std::printf("  ratio: %.2fx\n", p / b);
  curl_global_cleanup();
  return 0;
}
