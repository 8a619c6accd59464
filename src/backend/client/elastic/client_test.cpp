/*
 * Drives the client against a stub store that records requests, keeps documents and plays queued
 * replies before giving its own answers. Most tests build a client with MustClient, write logs,
 * cause a flush by size, fake clock, Close or Stop, and compare what the stub received with the
 * indexer's counters and the captured log. Stop destroys the indexer, so tests that read counters
 * after the last flush close the indexer directly first. The log writer, the default health
 * registry and the ELASTICSEARCH_URL variable belong to the whole process, so these tests are not
 * independent of others running in it at the same time.
 */
#include "backend/client/elastic/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/eventually.h"
#include "base/task/clock.h"
#include "pkg/health/health.h"
#include "pkg/log/capture.h"
#include "pkg/log/log.h"
#include "records/json_reader.h"
#include "search_stub/search_stub.h"

namespace mv::elastic {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

using testwait::Eventually;

// Log lines written while it lives.
class LogCapture {
 public:
  // Replaces the process-wide log writer and remembers the one before it. Declare it ahead of the
  // client, so that lines written while the client shuts down are still captured.
  LogCapture() : lines_(std::make_shared<log::CapturedLines>()) {
    previous_ = log::SetWriterForTest(lines_);
  }
  // Puts the earlier writer back, so captures that overlap must end in reverse order of their
  // creation.
  ~LogCapture() { log::SetWriterForTest(previous_); }
  std::string Text() { return lines_->Text(); }

 private:
  std::shared_ptr<log::CapturedLines> lines_;
  std::shared_ptr<log::Writer> previous_;
};

std::unique_ptr<Client> MustClient(Endpoint ep, std::vector<Option> more = {}) {
  // Placed first, so options in `more` are applied after the endpoint and can override it.
  more.insert(more.begin(), WithEndpoint(std::move(ep)));
  auto c = NewClient(more);
  // The message is only evaluated when the check fails, so error() is not asked of a successful
  // result. The test then goes on with a null client.
  EXPECT_TRUE(c) << c.error().message();
  return c ? std::move(*c) : nullptr;
}

// A short wait between resends so that failing flushes finish quickly; `request_timeout` is
// short only where the store's silence is what a test is about.
Option FastResends(std::chrono::milliseconds request_timeout) {
  // With three resends the default waits would add 500, 750 and 1125 ms to a failing flush;
  // starting from 1 ms they stay below 5 ms in total.
  return WithBulkTuning([request_timeout](BulkIndexerConfig& c) {
    c.resend_wait = std::chrono::milliseconds(1);
    c.request_timeout = request_timeout;
  });
}

TEST(EndpointTest, NodeAddressesAndAuthorization) {
  const std::string cloud = "dep:" + records::Base64Encode("eu.example.io$abc$kib");
  const std::string cloud_port = "dep:" + records::Base64Encode("eu.example.io:9243$abc$kib");
  ::unsetenv("ELASTICSEARCH_URL");
  // The variable is cleared above because the last case has no address at all and must fall
  // through to the local default, which a value from the environment would replace.
  struct Case {
    const char* name;
    Endpoint ep;
    std::vector<std::string> want;
    std::string want_auth;
  } cases[] = {
      {"cloud id wins over addresses",
       {cloud, {"http://a:1"}, "", "u", "p", ""},
       {"https://abc.eu.example.io"},
       "Basic " + records::Base64Encode("u:p")},
      {"port kept",
       {cloud_port, {}, "tok", "", "", ""},
       {"https://abc.eu.example.io:9243"},
       "APIKey tok"},
      {"token wins over user",
       {"", {"http://a:1/", "http://b:2"}, "tok", "u", "p", ""},
       {"http://a:1", "http://b:2"},
       "APIKey tok"},
      {"local node by default", {}, {"http://localhost:9200"}, ""},
  };
  for (const auto& c : cases) {
    auto got = NodeAddresses(c.ep);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
    EXPECT_EQ(AuthorizationValue(c.ep), c.want_auth) << c.name;
  }
  ::setenv("ELASTICSEARCH_URL", "http://e1:9200, http://e2:9200", 1);
  // The variable holds a comma-separated list, and the blank after the comma must not end up in
  // the second address.
  EXPECT_EQ(*NodeAddresses({}), (std::vector<std::string>{"http://e1:9200", "http://e2:9200"}));
  ::unsetenv("ELASTICSEARCH_URL");

  // Each id breaks the form at another point: no colon, a second part that is not base64, decoded
  // text without any $ part, and one colon too many.
  for (const std::string& bad : std::vector<std::string>{
           "nocolon", "dep:!!!!", "dep:" + records::Base64Encode("onlyhost"), "a:b:c"}) {
    Endpoint ep;
    ep.CloudID = bad;
    EXPECT_FALSE(NewClient({WithEndpoint(ep)})) << bad;
  }
  Endpoint not_url;
  // Host and port without a scheme are refused when the client is built, not at the first request.
  not_url.Addresses = {"a:9200"};
  EXPECT_FALSE(NewClient({WithEndpoint(not_url)}));
}

TEST(ClientTest, CredentialsTravelInTheAuthorizationHeader) {
  search_stub::SearchStub stub;
  stub.AddUser("u", "p");
  struct Case {
    Endpoint ep;
    std::string want;
  } cases[] = {
      {{"", {stub.URL()}, "", "u", "p", "ix"}, "Basic " + records::Base64Encode("u:p")},
      {{"", {stub.URL()}, "tok", "u", "p", "ix"}, "APIKey tok"},
  };
  for (auto& c : cases) {
    auto cl = MustClient(c.ep);
    (void)cl->WriteLog(base::Background(), Log{});
    // The outcome of the write does not matter here, only the header it sent. Both rounds share
    // one stub, so the newest request is the one to look at. The path is matched without the
    // pipeline query.
    auto reqs = stub.RequestsTo("/ix/_doc");
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().headers["authorization"], c.want);
  }
}

TEST(ClientTest, BulkWriteSendsOneRequestOfCreatesThatStopFlushes) {
  search_stub::SearchStub stub;
  LogCapture logs;
  auto cl = MustClient({"", {stub.URL()}, "", "", "", "ix"});
  Log a;
  a.Name = "a";
  // A zero that was set must be written as "value":0, while fields that were not set are left out
  // of the JSON.
  a.Value = 0;
  a.Score = 1.5;
  Log b;
  b.Name = "b";
  // The byte 0xff cannot occur in UTF-8. It must go out as the replacement character, since one
  // invalid byte would otherwise spoil the JSON.
  b.Message = std::string("bad \xff utf8");
  b.Tags().K8sNamespace = "ns";
  Log c;
  c.Timestamp = 1700000000000;
  c.Type = "log";
  EXPECT_TRUE(cl->BulkWriteLogEntries(base::Background(), {a, b, c}));
  // An empty batch succeeds and must add nothing to the request checked below.
  EXPECT_TRUE(cl->BulkWriteLogEntries(base::Background(), {}));
  // Three short documents are far below the default 5,000,000 bytes and the five-second interval
  // has hardly begun, so Stop is what sends them.
  EXPECT_TRUE(stub.RequestsTo("/ix/_bulk").empty()) << "documents wait for a flush";
  EXPECT_TRUE(cl->Stop());

  auto reqs = stub.RequestsTo("/ix/_bulk");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].params["timeout"], "10s");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/x-ndjson");
  // The action lines are empty objects because the index is already in the request path and no
  // document ids are given. The final newline is part of the bulk format.
  EXPECT_EQ(
      reqs[0].body,
      "{\"create\":{}}\n{\"name\":\"a\",\"value\":0,\"score\":1.5}\n"
      "{\"create\":{}}\n{\"name\":\"b\",\"msg\":\"bad \\ufffd utf8\",\"k8s_namespace\":\"ns\"}\n"
      "{\"create\":{}}\n{\"timestamp\":1700000000000,\"type\":\"log\"}\n");
  auto docs = stub.Documents("ix");
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[1].source["msg"], "bad \xef\xbf\xbd utf8");
  EXPECT_THAT(logs.Text(), Not(HasSubstr("bulk add operation err")));
}

TEST(ClientTest, FlushIntervalSendsWithoutStop) {
  search_stub::SearchStub stub;
  // Declared before the client, whose indexer keeps a pointer to it.
  base::FakeClock clock;
  auto cl = MustClient({"", {stub.URL()}, "", "", "", "ix"},
                       {WithBulkTuning([&](BulkIndexerConfig& c) { c.clock = &clock; })});
  Log l;
  l.Name = "x";
  EXPECT_TRUE(cl->BulkWriteLogEntries(base::Background(), {l}));
  clock.Advance(std::chrono::seconds(4));
  // Real time, not clock time: it gives a flush that wrongly started at four seconds the chance to
  // reach the stub before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(stub.BulkDocumentCount(), 0u);
  // Completes the default interval of five seconds, 4 + 1. The flush runs on the worker, hence the
  // wait on the counter that follows.
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(Eventually([&] { return cl->bulk_indexer()->Stats().flushes == 1; }));
  EXPECT_EQ(stub.BulkDocumentCount(), 1u);
  EXPECT_TRUE(cl->Stop());
  EXPECT_EQ(stub.RequestsTo("/ix/_bulk").size(), 1u) << "nothing left for the closing flush";
}

TEST(ClientTest, FullBufferFlushesAtItsSize) {
  search_stub::SearchStub stub;
  auto cl = MustClient({"", {stub.URL()}, "", "", "", "ix"},
                       {WithBulkTuning([](BulkIndexerConfig& c) { c.flush_bytes = 200; })});
  std::vector<Log> many(40);
  for (size_t i = 0; i < many.size(); ++i) many[i].Name = "document-" + std::to_string(i);
  EXPECT_TRUE(cl->BulkWriteLogEntries(base::Background(), many));
  EXPECT_TRUE(cl->Stop());
  EXPECT_EQ(stub.BulkDocumentCount(), 40u);
  const auto reqs = stub.RequestsTo("/ix/_bulk");
  // An item is 14 bytes of action line plus 22 or 23 of document, so 36 or 37. Five or six fit
  // around the 200-byte limit, and 40 items need about seven requests. The bound of 260 below
  // leaves room for the item that crosses the limit, for example 6 * 37 = 222.
  EXPECT_GT(reqs.size(), 5u);
  for (const auto& r : reqs) EXPECT_LT(r.body.size(), 260u) << "one flush holds about flush_bytes";
}

TEST(ClientTest, AddingWaitsWhileTheWorkerIsBusyWithAFullBuffer) {
  search_stub::SearchStub stub;
  // The first flush is answered late; meanwhile a second buffer fills and adding must wait.
  stub.QueueReply("POST", "/ix/_bulk",
                  {200, R"({"errors":true,"items":[]})", std::chrono::milliseconds(2000)});
  auto cl = MustClient({"", {stub.URL()}, "", "", "", "ix"},
                       {WithBulkTuning([](BulkIndexerConfig& c) { c.flush_bytes = 100; })});
  // Each item takes 52 bytes, so the second one carries a buffer past its 100 bytes. Twelve are
  // far more than the flush under way and one waiting buffer can hold.
  std::vector<Log> docs(12);
  for (auto& d : docs) d.Name = "a-name-long-enough-to-fill";
  std::atomic<bool> done{false};
  // The write blocks its caller, so it needs its own thread for the test to watch it waiting.
  std::thread adder([&] {
    EXPECT_TRUE(cl->BulkWriteLogEntries(base::Background(), docs));
    done = true;
  });
  ASSERT_TRUE(Eventually([&] { return stub.RequestsTo("/ix/_bulk").size() == 1; }));
  // The first request has arrived and its answer is held for two seconds, so after 200 ms the
  // worker is still busy and the adder must still be waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load()) << "memory stays near one flush while the store is slow";
  adder.join();
  const BulkIndexer* bi = cl->bulk_indexer();
  // bulk_indexer() returns a pointer to const, so closing needs the cast; the object itself was
  // not created const.
  const_cast<BulkIndexer*>(bi)->Close();
  // The scripted first answer names no items, so its documents count as failed.
  EXPECT_EQ(bi->Stats().added, 12u);
  EXPECT_EQ(bi->Stats().dropped, 0u);
  // Only the sum is fixed; how many documents the first flush carried is left open. Queued replies
  // store nothing, so the stub's count must match `indexed` alone.
  EXPECT_EQ(bi->Stats().indexed + bi->Stats().failed, 12u);
  EXPECT_EQ(stub.BulkDocumentCount(), bi->Stats().indexed);
  EXPECT_TRUE(cl->Stop());
}

TEST(ClientTest, FailedFlushesAreResentOrDroppedAndCounted) {
  struct Case {
    const char* name;
    // Each request uses up one reply. With 503 and 429 queued, the third request gets the stub's
    // own answer: two resends, three requests, two documents indexed. Four busy replies use up the
    // first try and all three resends, and both documents are dropped.
    std::vector<search_stub::Reply> replies;  // before the stand-in's own answers
    bool down;
    uint64_t want_indexed, want_dropped, want_resends, want_requests;
    const char* want_error;
    // The silent store case lowers this to 300 ms while replies are held for 3 s. Its four
    // attempts take about 1.2 s, which fits into the five seconds allowed for closing.
    std::chrono::milliseconds request_timeout = std::chrono::seconds(60);
  } cases[] = {
      {"busy then accepted", {{503, "busy", {}}, {429, "slow down", {}}}, false, 2, 0, 2, 3, ""},
      {"busy until given up",
       {{502, "", {}}, {503, "", {}}, {504, "", {}}, {503, "x", {}}},
       false,
       0,
       2,
       3,
       4,
       "flush: status: 503, resp: x (2 documents dropped after 4 attempts)"},
      {"refused is not resent",
       {{400, "{\"error\":\"bad\"}", {}}},
       false,
       0,
       2,
       0,
       1,
       "flush: status: 400"},
      {"garbage answer", {{200, "<html>", {}}}, false, 0, 2, 0, 1, "flush: unreadable answer"},
      {"silent store",
       {{200, "{}", std::chrono::milliseconds(3000)},
        {200, "{}", std::chrono::milliseconds(3000)},
        {200, "{}", std::chrono::milliseconds(3000)},
        {200, "{}", std::chrono::milliseconds(3000)}},
       false,
       0,
       2,
       3,
       4,
       "timed out",
       std::chrono::milliseconds(300)},
      {"store down", {}, true, 0, 2, 3, 0, "bulk indexer flushing err: Post"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    auto stub = std::make_unique<search_stub::SearchStub>();
    const std::string url = stub->URL();
    for (const auto& r : c.replies) stub->QueueReply("POST", "/ix/_bulk", r);
    // The address was copied before the stub goes, so the client connects to a server that is no
    // longer there. The stub's own counts are skipped for this case.
    if (c.down) stub.reset();
    auto cl = MustClient({"", {url}, "", "", "", "ix"}, {FastResends(c.request_timeout)});
    const BulkIndexer* bi = cl->bulk_indexer();
    const std::string health_name = bi->HealthName();
    Log l;
    l.Name = "n";
    EXPECT_TRUE(cl->BulkWriteLogEntries(base::Background(), {l, l}));
    // Close without stopping the client, to read the counters afterwards.
    const_cast<BulkIndexer*>(bi)->Close();
    const BulkIndexerStats s = bi->Stats();
    EXPECT_EQ(s.indexed, c.want_indexed);
    EXPECT_EQ(s.dropped, c.want_dropped);
    EXPECT_EQ(s.resends, c.want_resends);
    // Both documents travel in one flush, so losing them means exactly one failed flush.
    EXPECT_EQ(s.failed_flushes, c.want_dropped > 0 ? 1u : 0u);
    if (stub) {
      EXPECT_EQ(stub->RequestsTo("/ix/_bulk").size(), c.want_requests);
      EXPECT_EQ(stub->Documents("ix").size(), c.want_indexed) << "resends store nothing twice";
    }
    // Read before Stop, because the report is withdrawn together with the indexer. Searching for
    // "nok" with its quotes matches the whole status value and not part of a longer word.
    json view = health::DefaultRegistry().View(health_name);
    EXPECT_EQ(view.dump().find("\"nok\"") != std::string::npos, c.want_dropped > 0) << view.dump();
    // An empty want_error means that the log must hold no flush error at all, resends included.
    if (*c.want_error != '\0') {
      EXPECT_THAT(logs.Text(), HasSubstr("bulk indexer flushing err: "));
      EXPECT_THAT(logs.Text(), HasSubstr(c.want_error));
    } else {
      EXPECT_THAT(logs.Text(), Not(HasSubstr("flushing err")));
    }
    EXPECT_TRUE(cl->Stop());
  }
}

TEST(ClientTest, HealthTurnsOkAgainAfterASuccessfulFlush) {
  search_stub::SearchStub stub;
  // A 400 is not resent, so this one reply fails the first flush at once and the second flush gets
  // the stub's own answer.
  stub.QueueReply("POST", "/ix/_bulk", {400, "no", {}});
  base::FakeClock clock;
  auto cl = MustClient({"", {stub.URL()}, "", "", "", "ix"},
                       {WithBulkTuning([&](BulkIndexerConfig& c) { c.clock = &clock; })});
  // A copy, because the last check looks the name up after Stop has destroyed the indexer.
  const std::string name = cl->bulk_indexer()->HealthName();
  EXPECT_TRUE(cl->BulkWriteLogEntries(base::Background(), {Log{}}));
  clock.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(Eventually([&] { return cl->bulk_indexer()->Stats().failed_flushes == 1; }));
  EXPECT_EQ(health::DefaultRegistry().Get(true).empty(), false);
  // Returns "absent" when no entry has the name, which tells a withdrawn report from one that is
  // merely "nok".
  auto status_of = [&] {
    for (const auto& e : health::DefaultRegistry().Get(true)) {
      if (e.Name == name) return e.Status;
    }
    return std::string("absent");
  };
  EXPECT_EQ(status_of(), "nok");
  EXPECT_TRUE(cl->BulkWriteLogEntries(base::Background(), {Log{}}));
  clock.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(Eventually([&] { return cl->bulk_indexer()->Stats().flushes == 1; }));
  EXPECT_EQ(status_of(), "ok");
  EXPECT_TRUE(cl->Stop());
  EXPECT_EQ(status_of(), "absent") << "a stopped client withdraws its report";
}

TEST(ClientTest, RejectedItemsAreLoggedAndNotResent) {
  search_stub::SearchStub stub;
  // Rejects single items inside an otherwise successful bulk answer, unlike a queued reply, which
  // decides the whole request.
  stub.SetItemCheck([](const json& doc) -> std::optional<search_stub::ItemError> {
    if (doc.value("name", "") == "bad")
      return search_stub::ItemError{400, "mapper_parsing_exception", "field [x]"};
    return std::nullopt;
  });
  LogCapture logs;
  auto cl = MustClient({"", {stub.URL()}, "", "", "", "ix"});
  Log good, bad;
  good.Name = "good";
  bad.Name = "bad";
  // The bad document sits between two good ones, so its answer must be matched to the right item
  // and its neighbours must still be indexed.
  EXPECT_TRUE(cl->BulkWriteLogEntries(base::Background(), {good, bad, good}));
  const BulkIndexer* bi = cl->bulk_indexer();
  const_cast<BulkIndexer*>(bi)->Close();
  EXPECT_EQ(bi->Stats().indexed, 2u);
  EXPECT_EQ(bi->Stats().failed, 1u);
  // Still one request: sending the batch again would store the two good documents twice.
  EXPECT_EQ(stub.RequestsTo("/ix/_bulk").size(), 1u);
  EXPECT_THAT(logs.Text(),
              HasSubstr("bulk add operation err: mapper_parsing_exception, field [x]"));
  EXPECT_TRUE(cl->Stop());
}

TEST(ClientTest, SingleWritesGoThroughTheirPipelines) {
  search_stub::SearchStub stub;
  auto cl = MustClient({"", {stub.URL()}, "", "", "", "mv-agent-health"});
  records::HealthEntry e;
  e.Component = "router";
  e.Status = "ok";
  EXPECT_TRUE(cl->WriteHealthEntry(base::Background(), e));
  Log l;
  l.Name = "n";
  EXPECT_TRUE(cl->WriteLog(base::Background(), l));
  // Both writes go to the endpoint's one index; only the pipeline in the query differs between
  // them.
  auto docs = stub.Documents("mv-agent-health");
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].pipeline, "mv_agent_health");
  EXPECT_EQ(docs[0].source["component"], "router");
  EXPECT_EQ(docs[1].pipeline, "mv_agent_log");

  // Used up by the next write, so the stub's normal answers are back afterwards.
  stub.QueueReply("POST", "/mv-agent-health/_doc", {400, "{\"error\":\"mapping\"}", {}});
  auto st = cl->WriteHealthEntry(base::Background(), e);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "unable to write entry: {\"component\":\"router\",\"status\":\"ok\"}, status: 400, "
            "resp: {\"error\":\"mapping\"}");

  // Nothing is expected to listen on port 1, so the request fails in transport and the error
  // starts with the text for log entries instead of naming a status.
  auto down = MustClient({"", {"http://127.0.0.1:1"}, "", "", "", "ix"});
  st = down->WriteLog(base::Background(), l);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(),
              HasSubstr("unable to write log entry {\"name\":\"n\"}, error: "));
}

TEST(ClientTest, SearchesFailOnErrorAnswers) {
  search_stub::SearchStub stub;
  stub.Seed("ix", {json{{"name", "a"}, {"timestamp", 5}, {"value", 2}}});
  // No index in the endpoint means no bulk indexer, but searches still work because they are given
  // the index with each call.
  auto cl = MustClient({"", {stub.URL()}, "", "", "", ""});
  EXPECT_EQ(cl->bulk_indexer(), nullptr);
  auto logs = cl->SearchLog(base::Background(), "ix", R"({"size":10})");
  ASSERT_TRUE(logs) << logs.error().message();
  ASSERT_EQ(logs->size(), 1u);
  EXPECT_EQ((*logs)[0].Name, "a");
  // The stored integer 2 is read as a floating-point value, and the missing score stays unset
  // instead of becoming zero.
  EXPECT_EQ((*logs)[0].Value, 2.0);
  EXPECT_EQ((*logs)[0].Score, std::nullopt);

  auto missing = cl->SearchLog(base::Background(), "nope", "{}");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(),
              HasSubstr("unable to search log entries, status: 404, resp: {\"error\""));
  // 2000 characters of error body must arrive cut to 512, so a long answer cannot flood the error
  // text.
  stub.QueueReply("POST", "/ix/_search", {500, std::string(2000, 'x'), {}});
  auto health = cl->SearchHealth(base::Background(), "ix", "{}");
  ASSERT_FALSE(health);
  EXPECT_EQ(health.error().message(),
            "unable to search health entries, status: 500, resp: " + std::string(512, 'x'));
  // The status is 200, so this passes the status check and fails when Search parses the body,
  // before any decoder sees it.
  stub.QueueReply("POST", "/ix/_search", {200, "not json", {}});
  auto bad = cl->Aggregate(base::Background(), "ix", "{}");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("unable decode search response error: "));
  // Writing without an index logs and loses nothing else.
  EXPECT_TRUE(cl->BulkWriteLogEntries(base::Background(), {Log{}}));
  EXPECT_TRUE(cl->Stop());
}

}  // namespace
}  // namespace mv::elastic
