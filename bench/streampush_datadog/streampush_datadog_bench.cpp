// Observations per second that the Datadog pusher sorts, encodes and delivers (series and logs)
// to a local HTTPS receiver in counting mode, beside a raw libcurl POST loop of the same bodies
// and headers, over HTTPS on as many threads as the pusher has workers, in the same run. Each
// batch makes one series request and one logs request, so the receiver's request count tells
// when everything arrived.
//
//   streampush_datadog_bench [batches] [observations per batch] [rounds]
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/integration/datadog/pusher.h"
#include "internal/integration/stream/stream_testing.h"
#include "pkg/tlsext/tlsext_testing.h"
#include "receiver/receiver.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace mv::stream::testing;  // NOLINT

constexpr const char* kKey = "bench-key";

// Make fills this once before the first round; afterwards both runners take it by const reference,
// so their threads can read the bodies without a lock.
struct Workload {
  std::vector<mv::records::Observations> batches;
  // The same bodies as the pusher sends: per batch, the series body then the logs body.
  std::vector<std::pair<std::string, std::string>> bodies;
  uint64_t observations = 0;
};

// Builds two forms of the same data in one pass: observation groups for BatchPush and encoded
// bodies for RunRawCurl. With per_batch 500, i % 5 == 4 picks 100 numbers and leaves 400 log
// lines. per_batch must be at least 5, or a batch holds no number and has nothing to put in its
// series body.
Workload Make(int batches, int per_batch) {
  Workload w;
  for (int b = 0; b < batches; ++b) {
    std::vector<mv::records::Observation> logs, values;
    mv::datadog::SeriesData series;
    mv::datadog::LogData entries;
    auto attrs = Attrs("Morv|stat|h1|File|/var/log/app.log", "errors.count", "log");
    attrs.SourceName = "app";
    attrs.CustomTags = {{"team", "web"}};
    // These are the four tags each Series below carries as a list, here joined by commas. They
    // match SourceName, CustomTags and the "prod" that RunPusher hands to NewPusher, so a change
    // in one place must be made in all of them.
    const std::string tags = "sourceType:File,source:app,tag:prod,team:web";
    for (int i = 0; i < per_batch; ++i) {
      // One number in five, the rest log lines (with a character the encoder escapes).
      if (i % 5 == 4) {
        mv::records::Observation o = Float(i * 1.5);
        // Divided by a billion this gives the 1700000000 of the Series below, whatever i is in a
        // batch of ordinary size; adding i only keeps the observations of a batch apart.
        o.Timestamp = 1700000000000000000 + i;
        o.Interval = 10;
        values.push_back(o);
        series.push_back(
            mv::datadog::Series{"errors.count",
                                1700000000,
                                i * 1.5,
                                false,
                                10,
                                {"sourceType:File", "source:app", "tag:prod", "team:web"}});
      } else {
        std::string text =
            "2024-05-01T10:00:00Z INFO request id=" + std::to_string(b * 100000 + i) +
            " user=alice path=/api/v1/items status=200 took=12ms <ok>";
        // Text must see the string before the next statement moves it into the LogEntry.
        logs.push_back(Text(text));
        entries.push_back(mv::datadog::LogEntry{std::move(text), tags, "app"});
      }
      ++w.observations;
    }
    w.batches.push_back(Batch({Group(attrs, logs), Group(attrs, values)}));
    // Only the first body of each kind is kept, so a batch has to be small enough for the encoder
    // to fit it into one body. A larger batch would leave the raw loop sending less than the
    // pusher, and the fixed count of two requests per batch would no longer hold.
    auto s = mv::datadog::SeriesBodies(series, "h1");
    auto l = mv::datadog::LogBodies(entries);
    w.bodies.emplace_back(s.at(0), l.at(0));
  }
  return w;
}

// Polls every 200 microseconds, which is also about how late the end of a run can be noticed. The
// two minutes count from this call, not from the first request.
bool WaitRequests(const mv::receiver::Receiver& r, uint64_t want) {
  const auto deadline = Clock::now() + std::chrono::minutes(2);
  while (r.Count() < want) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// The clock starts once receiver and pusher are ready and is read before Stop, so neither setup
// nor shutdown enters the rate.
double RunPusher(const Workload& w, const mv::tlsext::testing::TestCerts& certs,
                 const mv::stream::Seams& seams) {
  mv::receiver::Options o;
  o.counting = true;
  o.cert_file = certs.server;
  o.key_file = certs.server_key;
  mv::receiver::Receiver r(o);
  const std::string host = "127.0.0.1:" + std::to_string(r.port());
  // The one receiver stands in for both hosts, so its request count covers series and logs
  // together.
  auto p = mv::datadog::NewPusher(FeaturesOf("log,metric"), "prod", kKey, host, host, seams);
  const auto start = Clock::now();
  for (const auto& b : w.batches) (void)p->BatchPush(b);
  // The time printed here covers the BatchPush calls alone; what is still to be delivered is
  // waited for below.
  if (std::getenv("MV_BENCH_VERBOSE") != nullptr) {
    std::fprintf(stderr, "  sorting took %.3f s\n",
                 std::chrono::duration<double>(Clock::now() - start).count());
  }
  // One series and one logs request per batch: 400 batches make 800 requests.
  const bool ok = WaitRequests(r, 2 * w.batches.size());
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  (void)p->Stop();
  if (!ok) std::fprintf(stderr, "pusher: not everything arrived\n");
  return w.observations / secs;
}

// Returning the full size tells libcurl that the response was consumed; any smaller number would
// abort the transfer. Without a callback libcurl would write the responses to stdout.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// `fresh_handles`: a new easy handle per request over one shared connection cache, as the
// agent's pooled transport does, instead of one handle per thread kept for the whole run.
double RunRawCurl(const Workload& w, int threads, const mv::tlsext::testing::TestCerts& certs,
                  bool fresh_handles) {
  mv::receiver::Options o;
  o.counting = true;
  o.cert_file = certs.server;
  o.key_file = certs.server_key;
  mv::receiver::Receiver r(o);
  const std::string base = r.URL();
  const std::string series_url = base + "/api/v1/series?api_key=" + kKey;
  const std::string log_url = base + "/v1/input/" + kKey + "?hostname=h1";
  // Hands out batch indexes: fetch_add gives each index to one thread only, and a thread stops at
  // the first index past the end.
  std::atomic<size_t> next{0};
  std::mutex share_mu;
  CURLSH* share = curl_share_init();
  curl_share_setopt(share, CURLSHOPT_USERDATA, &share_mu);
  // The setter is variadic, so a lambda object would not convert by itself; the leading + turns it
  // into the plain function pointer libcurl expects. As such a lambda cannot capture, the mutex
  // comes in through the user data set above.
  curl_share_setopt(
      share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data, curl_lock_access, void* mu) {
        static_cast<std::mutex*>(mu)->lock();
      });
  curl_share_setopt(
      share, CURLSHOPT_UNLOCKFUNC,
      +[](CURL*, curl_lock_data, void* mu) { static_cast<std::mutex*>(mu)->unlock(); });
  // Only the connection cache is shared, so one mutex for all lock kinds is enough.
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  const auto start = Clock::now();
  {
    // The jthreads join when this block ends, so all posts have returned before the wait below and
    // before the share is cleaned up.
    std::vector<std::jthread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        CURL* c = nullptr;
        // libcurl keeps only the pointer to this list, so it is built before setup attaches it and
        // freed after the thread's last transfer.
        curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/json");
        auto setup = [&] {
          c = curl_easy_init();
          curl_easy_setopt(c, CURLOPT_CAINFO, certs.ca.c_str());
          curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
          curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Discard);
          if (fresh_handles) curl_easy_setopt(c, CURLOPT_SHARE, share);
        };
        setup();
        // With fresh_handles the old handle is dropped and a new one set up before each request.
        // The open connection survives this because it belongs to the share, so the new handle can
        // go on using it without another TLS handshake.
        auto post = [&](const std::string& url, const std::string& body) {
          if (fresh_handles) {
            curl_easy_cleanup(c);
            setup();
          }
          curl_easy_setopt(c, CURLOPT_URL, url.c_str());
          // libcurl does not copy these bytes; they stay valid because the body lives in the
          // workload. The explicit size below spares libcurl from measuring the body with strlen.
          curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
          curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
          curl_easy_perform(c);
        };
        for (size_t i = next.fetch_add(1); i < w.bodies.size(); i = next.fetch_add(1)) {
          post(series_url, w.bodies[i].first);
          post(log_url, w.bodies[i].second);
        }
        curl_slist_free_all(h);
        curl_easy_cleanup(c);
      });
    }
  }
  const bool ok = WaitRequests(r, 2 * w.bodies.size());
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // A share can be released only when no easy handle uses it any more, hence after the pool has
  // joined.
  curl_share_cleanup(share);
  if (!ok) std::fprintf(stderr, "raw loop: not everything arrived\n");
  return w.observations / secs;
}

// Sorts its own copy and takes the upper middle for an even count: 1, 2, 3, 4 gives 3. The vector
// must not be empty, so main needs at least one round.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int batches = argc > 1 ? std::atoi(argv[1]) : 400;
  const int per_batch = argc > 2 ? std::atoi(argv[2]) : 500;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  auto certs = mv::tlsext::testing::TestCerts::Make();
  if (!certs.ok) {
    std::fprintf(stderr, "the openssl command could not make the test certificates\n");
    return 1;
  }
  mv::tlsext::Config tls;
  tls.CAFile = certs.ca;
  auto loaded = mv::tlsext::LoadTLSConfig(tls);
  if (!loaded) {
    std::fprintf(stderr, "test CA not loaded\n");
    return 1;
  }
  // Two replacements make the pusher comparable with the raw loop: the client factory swaps in the
  // TLS settings that hold the test CA, and the host name is fixed to the "h1" that Make and the
  // raw log URL use.
  const mv::stream::Seams seams{.client_factory =
                                    [tls = *loaded](const mv::stream::ClientSpec& spec) {
                                      mv::stream::ClientSpec s = spec;
                                      s.tls = tls;
                                      return mv::stream::NewHTTPClient(s);
                                    },
                                .host_name = [] { return std::string("h1"); }};
  curl_global_init(CURL_GLOBAL_ALL);
  const Workload w = Make(batches, per_batch);
  std::vector<double> pusher, raw, fresh;
  // The three variants take turns within each round, so a slow spell of the machine touches all of
  // them and not just one.
  for (int i = 0; i < rounds; ++i) {
    raw.push_back(RunRawCurl(w, mv::datadog::kWorkers, certs, false));
    fresh.push_back(RunRawCurl(w, mv::datadog::kWorkers, certs, true));
    pusher.push_back(RunPusher(w, certs, seams));
  }
  const double p = Median(pusher), b = Median(raw), f = Median(fresh);
  std::printf("datadog: %d batches x %d observations, %d rounds (medians)\n", batches, per_batch,
              rounds);
  std::printf("  raw libcurl loop (%d threads): %.0f observations/s\n", mv::datadog::kWorkers, b);
  std::printf("  datadog pusher (%d workers):   %.0f observations/s\n", mv::datadog::kWorkers, p);
  std::printf("  raw loop, a handle per request (%d threads): %.0f observations/s\n",
              mv::datadog::kWorkers, f);
  std::printf("  ratio: %.2fx (%.2fx of the handle-per-request loop)\n", p / b, p / f);
  curl_global_cleanup();
  certs.Remove();
  return 0;
}
