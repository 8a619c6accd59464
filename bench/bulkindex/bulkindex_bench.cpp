// Documents per second through the search-store client's bulk writes into the local search-store
// stand-in, beside a raw libcurl loop that POSTs the same bulk bodies (built beforehand) to the
// same stand-in in the same run. The stand-in counts documents without keeping them, so both
// sides pay the same for the receiving end and the ratio shows what the client costs: encoding
// the documents, buffering, the worker hand-over and reading the answers.
//
//   bulkindex_bench [documents=200000] [rounds=3]
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "backend/client/elastic/client.h"
#include "search_stub/search_stub.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<mv::elastic::Log> MakeDocs(size_t n) {
  std::vector<mv::elastic::Log> docs(n);
  for (size_t i = 0; i < n; ++i) {
    mv::elastic::Log& l = docs[i];
    l.Timestamp = 1700000000000 + static_cast<int64_t>(i);
    l.OrgID = "org-0123456789";
    l.ConfID = "conf-4f1d2c9a";
    l.Tag = "prod-web";
    l.Host = "web-17.example.internal";
    l.SourceType = "File";
    l.SourceName = "/var/log/nginx/access.log";
    l.Type = "log";
    l.Name = "access";
    l.Message = "10.0.0." + std::to_string(i % 250) +
                " - - [14/Nov/2023:22:13:20 +0000] \"GET /api/v1/items/" + std::to_string(i) +
                " HTTP/1.1\" 200 " + std::to_string(512 + i % 4096) + " \"-\" \"curl/8.0\"";
    if (i % 3 == 0) l.Value = static_cast<double>(i % 100);
    l.LogicalSource = "File,/var/log/nginx/access.log";
  }
  return docs;
}

// The bodies the indexer would send: NDJSON creates cut at the flush size.
std::vector<std::string> MakeBodies(const std::vector<mv::elastic::Log>& docs, size_t flush_bytes) {
  std::vector<std::string> bodies(1);
  for (const auto& d : docs) {
    std::string& b = bodies.back();
    b += "{\"create\":{}}\n";
    mv::elastic::AppendLogJSON(d, &b);
    b += '\n';
    if (b.size() >= flush_bytes) bodies.emplace_back();
  }
  if (bodies.back().empty()) bodies.pop_back();
  return bodies;
}

size_t Keep(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

double RawLoop(const std::string& url, const std::vector<std::string>& bodies) {
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-ndjson");
  std::string answer;
  curl_easy_setopt(curl, CURLOPT_URL, (url + "/ix/_bulk?timeout=10s").c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Keep);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  const auto start = Clock::now();
  for (const std::string& b : bodies) {
    answer.clear();
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, b.data());
    if (curl_easy_perform(curl) != CURLE_OK) std::fprintf(stderr, "raw POST failed\n");
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return secs;
}

double ClientRun(const std::string& url, const std::vector<mv::elastic::Log>& docs,
                 uint64_t* indexed) {
  mv::elastic::Endpoint ep;
  ep.Addresses = {url};
  ep.Index = "ix";
  auto cl = mv::elastic::NewClient({mv::elastic::WithEndpoint(ep)});
  if (!cl) {
    std::fprintf(stderr, "client: %s\n", cl.error().message().c_str());
    std::exit(1);
  }
  const auto ctx = mv::base::Background();
  constexpr size_t kBatch = 1000;  // about one work item of a pusher
  const auto start = Clock::now();
  for (size_t i = 0; i < docs.size(); i += kBatch) {
    std::vector<mv::elastic::Log> batch(
        docs.begin() + static_cast<long>(i),
        docs.begin() + static_cast<long>(std::min(docs.size(), i + kBatch)));
    (void)(*cl)->BulkWriteLogEntries(ctx, batch);
  }
  const mv::elastic::BulkIndexer* bi = (*cl)->bulk_indexer();
  const_cast<mv::elastic::BulkIndexer*>(bi)->Close();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  *indexed = bi->Stats().indexed;
  (void)(*cl)->Stop();
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  mv::search_stub::SearchStub stub;
  stub.SetKeepDocuments(false);
  stub.SetRecording(false);
  const auto docs = MakeDocs(n);
  const auto bodies = MakeBodies(docs, 5'000'000);
  size_t bytes = 0;
  for (const auto& b : bodies) bytes += b.size();
  std::printf("documents: %zu, bulk bodies: %zu, bytes: %zu\n", n, bodies.size(), bytes);
  // The client side also copies each batch of 1000 documents out of the fixture, as a pusher
  // hands over its own batches; the raw side's bodies were built before its clock started.
  double best_raw = 1e9, best_client = 1e9;
  for (int r = 0; r < rounds; ++r) {
    const double raw = RawLoop(stub.URL(), bodies);
    uint64_t indexed = 0;
    const double client = ClientRun(stub.URL(), docs, &indexed);
    if (indexed != n) std::fprintf(stderr, "indexed %llu of %zu\n", (unsigned long long)indexed, n);
    std::printf("round %d: raw libcurl %.0f docs/s, client %.0f docs/s, ratio %.2f\n", r + 1,
                n / raw, n / client, raw / client);
    best_raw = std::min(best_raw, raw);
    best_client = std::min(best_client, client);
  }
  std::printf("best: raw libcurl %.0f docs/s, client %.0f docs/s, ratio %.2f (goal >= 0.70)\n",
              n / best_raw, n / best_client, best_raw / best_client);
  curl_global_cleanup();
  return 0;
}
