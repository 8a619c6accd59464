/*
 * Runs the pusher against a stub of the search store. Apart from the test of refused endpoints,
 * the tests push batches, wait for the queue's success count and then check what the stub received
 * or what `Stop` returned. The fixture's settings put the bulk indexer on a fake clock, so its
 * periodic flush waits until a test advances that clock. Documents otherwise arrive with the final
 * flush, which is why tests stop the pusher before they read them. One test goes through
 * `FromStream` instead, with an environment of its own.
 */
#include "internal/integration/elasticsearch/pusher.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/task/clock.h"
#include "internal/integration/stream/stream_testing.h"
#include "pkg/health/health.h"
#include "pkg/log/capture.h"
#include "pkg/log/log.h"
#include "search_stub/search_stub.h"

namespace mv::elasticsearch {
namespace {

using namespace stream::testing;  // NOLINT

constexpr const char* kIndex = "streamed";

// Replaces only the source name of the shared helper's attributes. The source type stays the
// helper's, which the expected documents show as "File".
records::ObservationAttributes AttrsOf(std::string source_name, std::string name,
                                       records::DataSetType dataset) {
  auto a = Attrs("src", std::move(name), std::move(dataset));
  a.SourceName = std::move(source_name);
  return a;
}

class ElasticPusherTest : public ::testing::Test {
 protected:
  // The real repository over the stand-in, its bulk interval driven by `clock_`; the queue and
  // the indexer report to the test's own registry.
  ElasticPusherTest() {
    settings_.repository_factory = [this](const elastic::Endpoint& ep) {
      return NewStoreRepository(ep, [this](elastic::BulkIndexerConfig& c) {
        c.clock = &clock_;
        // A failed flush is not sent again, so no test has to wait for a resend while the fake
        // clock stands still.
        c.resends = 0;
        c.health = &registry_;
      });
    };
    settings_.config_id = [] { return std::string("conf-1"); };
    settings_.seams.host_name = [] { return std::string("h1"); };
    settings_.seams.health = &registry_;
  }

  elastic::Endpoint Endpoint() const {
    elastic::Endpoint ep;
    ep.Addresses = {stub_.URL()};
    ep.Index = kIndex;
    return ep;
  }

  // `settings_` is copied into the call, so the fixture's own stays usable for further pushers.
  // After a failure the result is null, hence the null check in the callers.
  std::shared_ptr<Pusher> Make(std::string_view features) {
    auto p = NewPusher(FeaturesOf(features), "prod", Endpoint(), settings_);
    EXPECT_TRUE(p.has_value()) << p.error().message();
    return p ? *p : nullptr;
  }

  // Keeps the order in which the stub lists the documents; comparing whole lists relies on it
  // being batch order.
  std::vector<nlohmann::json> Docs() const {
    std::vector<nlohmann::json> out;
    for (const auto& d : stub_.Documents(kIndex)) out.push_back(d.source);
    return out;
  }

  search_stub::SearchStub stub_;
  base::FakeClock clock_;
  health::Registry registry_;
  // The factory in here captures `this`, and the indexer gets pointers to `clock_` and
  // `registry_`. The pushers are locals of the test bodies, so they are gone before these members
  // are.
  Settings settings_;
};

TEST_F(ElasticPusherTest, DocumentsOfOneBatch) {
  auto p = Make("log,mvac,metric,cluster_pattern");
  ASSERT_NE(p, nullptr);
  // The feature list names the data sets of the first four groups only; "cluster_sample" is
  // missing from it, so the last group must leave no document. The time of the first line,
  // 1'500'000'000 ns, is expected as 1500 ms.
  auto batch = Batch({
      Group(AttrsOf("app", "errors", "log"), {At(Text("boot failed"), 1'500'000'000)}),
      Group(AttrsOf("app", "errors", "mvac"),
            {Text("context with id", {{"capture_id", "123456"}}), Text("context without id")}),
      Group(AttrsOf("app", "pat", "cluster_pattern"),
            {Text("user * logged in", {{"pattern_count", "7"}})}),
      Group(AttrsOf("app", "errors.count", "metric"), {Float(0), Int(5)}),
      Group(AttrsOf("app", "noise", "cluster_sample"), {Text("not accepted")}),
  });
  ASSERT_TRUE(p->BatchPush(batch).has_value());
  ASSERT_TRUE(Eventually([&] { return p->Queue().SuccessCount() == 1; }));
  ASSERT_TRUE(p->Stop().has_value());

  const nlohmann::json common = {{"conf_id", "conf-1"},
                                 {"tag", "prod"},
                                 {"host", "h1"},
                                 {"src_type", "File"},
                                 {"src_name", "app"}};
  // Lays the given fields over the common ones. Whole documents are compared, so a key left out
  // here, such as "mvac_id" for the capture without an id, must be absent from the written
  // document too.
  auto with = [&](nlohmann::json extra) {
    nlohmann::json d = common;
    d.update(extra);
    return d;
  };
  const std::vector<nlohmann::json> want = {
      with({{"timestamp", 1500}, {"type", "log"}, {"name", "errors"}, {"msg", "boot failed"}}),
      with({{"type", "mvac"},
            {"name", "errors"},
            {"msg", "context with id"},
            {"mvac_id", "123456"}}),
      with({{"type", "mvac"}, {"name", "errors"}, {"msg", "context without id"}}),
      // The pattern as it is, without its count.
      with({{"type", "cluster_pattern"}, {"name", "pat"}, {"msg", "user * logged in"}}),
      // A value of 0 is written; an integer-only observation is not sent at all.
      with({{"name", "errors.count"}, {"value", 0}}),
  };
  EXPECT_EQ(Docs(), want);
}

TEST_F(ElasticPusherTest, BatchWithNothingAcceptedQueuesAnItemAndWritesNothing) {
  auto p = Make("metric");
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->BatchPush(Batch({Group(AttrsOf("app", "r", "log"), {Text("line")})})));
  // A batch without groups counts as an item as well, so two pushes must give two successes.
  ASSERT_TRUE(p->BatchPush(Batch({})));
  ASSERT_TRUE(Eventually([&] { return p->Queue().SuccessCount() == 2; }));
  ASSERT_TRUE(p->Stop().has_value());
  // Checked after the stop, so the final flush must not have sent an empty request either.
  EXPECT_TRUE(stub_.RequestsTo(std::string("/") + kIndex + "/_bulk").empty());
  EXPECT_EQ(p->Queue().ErrorCount(), 0);
}

TEST_F(ElasticPusherTest, RefusedItemShowsInTheIndexerHealth) {
  // Refuses a single document by its text, while the rest of the same bulk request goes through.
  stub_.SetItemCheck([](const nlohmann::json& doc) -> std::optional<search_stub::ItemError> {
    if (doc.value("msg", "") == "bad") return search_stub::ItemError{400, "mapper_parsing", "no"};
    return std::nullopt;
  });
  auto p = Make("log");
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->BatchPush(
      Batch({Group(AttrsOf("app", "r", "log"), {Text("good"), Text("bad"), Text("fine")})})));
  ASSERT_TRUE(Eventually([&] { return p->Queue().SuccessCount() == 1; }));
  clock_.Advance(std::chrono::seconds(5));  // the periodic flush
  const std::string name = std::string("elastic_bulk_indexer/") + kIndex;
  // The flush runs on the indexer's worker, so its counts have to be awaited: of three documents,
  // one failed and two were indexed.
  ASSERT_TRUE(Eventually([&] {
    auto v = registry_.View(name);
    return v.is_object() && v.value("documents.failed", 0.0) == 1 &&
           v.value("documents.indexed", 0.0) == 2;
  }));
  EXPECT_EQ(p->Queue().ErrorCount(), 0);  // the work item itself succeeded
  // Lost before the stop: not the final flush's.
  EXPECT_TRUE(p->Stop().has_value());
  EXPECT_EQ(Docs().size(), 2u);
}

TEST_F(ElasticPusherTest, StopReturnsWhatTheFinalFlushLost) {
  struct Case {
    const char* name;
    std::function<void(search_stub::SearchStub&)> script;
    const char* want;
  };
  // The two losses reach `Stop` by different routes: refused items through the rise of the failed
  // counter, a refused flush through the `on_error` callback.
  const Case cases[] = {
      {"an item refused",
       [](search_stub::SearchStub& s) {
         s.SetItemCheck([](const nlohmann::json&) -> std::optional<search_stub::ItemError> {
           return search_stub::ItemError{409, "version_conflict", "exists"};
         });
       },
       "refused 2 documents of the final flush"},
      {"the flush refused",
       [](search_stub::SearchStub& s) {
         s.SetReply("POST", std::string("/") + kIndex + "/_bulk", {400, R"({"error":"bad"})"});
       },
       "bulk indexer flushing err: flush: status: 400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own stub, so a scripted refusal does not carry over to the next. Declared
    // before the pusher, it also outlives it.
    search_stub::SearchStub stub;
    c.script(stub);
    elastic::Endpoint ep;
    ep.Addresses = {stub.URL()};
    ep.Index = kIndex;
    auto p = NewPusher(FeaturesOf("log"), "prod", ep, settings_);
    ASSERT_TRUE(p.has_value());
    // The clock is not advanced, so both lines are still held by the indexer when the stop comes.
    // In the first case 2 failures after it less 0 before it give the 2 in the message.
    ASSERT_TRUE((*p)->BatchPush(Batch({Group(AttrsOf("a", "r", "log"), {Text("x"), Text("y")})})));
    ASSERT_TRUE(Eventually([&] { return (*p)->Queue().SuccessCount() == 1; }));
    auto st = (*p)->Stop();
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().message().find(c.want), std::string::npos) << st.error().message();
    EXPECT_TRUE((*p)->Stop().has_value());  // only the first stop reports
  }
}

TEST_F(ElasticPusherTest, RefusedEndpoints) {
  elastic::Endpoint no_index;
  no_index.Addresses = {stub_.URL()};
  elastic::Endpoint bad_cloud;
  bad_cloud.CloudID = "name:%%%";
  bad_cloud.Index = kIndex;
  struct Case {
    const char* name;
    elastic::Endpoint ep;
    const char* want;
  };
  // The first endpoint is turned away by `NewPusher` before the factory runs. The second passes
  // the index check, and its error comes from building the repository.
  const Case cases[] = {
      {"no index", no_index, "no index"},
      {"cloud id that does not decode", bad_cloud, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = NewPusher(FeaturesOf("log"), "prod", c.ep, settings_);
    ASSERT_FALSE(p.has_value());
    EXPECT_NE(p.error().message().find(c.want), std::string::npos) << p.error().message();
  }
}

TEST_F(ElasticPusherTest, StreamEntryReachesTheStoreWithItsCredentials) {
  stub_.AddUser("writer", "s3cret");
  config::ElasticStream e;
  e.Addresses = {stub_.URL()};
  e.Username = "writer";
  e.Password = "s3cret";
  e.Index = kIndex;
  auto lines = std::make_shared<log::CapturedLines>();
  auto previous = log::SetWriterForTest(lines);
  log::SetLevelWithName("debug");
  auto env = std::make_shared<runtime::Environment>();
  env->settings.Tag = "prod";
  env->settings.ConfigID = "conf-9";
  // Gives the environment a health registry apart from the default one, so the checks below can
  // tell which of the two was used.
  env->services = runtime::OwnServices();
  auto p = FromStream(FeaturesOf("log"), env, e);
  // The log writer and level are shared by the whole process. They are put back before the first
  // assertion, since a failing ASSERT leaves the test at once.
  log::SetLevelWithName("info");
  log::SetWriterForTest(previous);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_NE(lines->Text().find("Elastic pusher is created with addresses: [" + stub_.URL() +
                               "], index: streamed"),
            std::string::npos)
      << lines->Text();
  EXPECT_EQ(lines->Text().find("s3cret"), std::string::npos);
  EXPECT_EQ((*p)->Name(), "Elastic-Pusher");
  ASSERT_TRUE((*p)->BatchPush(Batch({Group(AttrsOf("a", "r", "log"), {Text("hello")})})));
  // `Queue()` is not reached through the interface that `FromStream` returns; the object behind it
  // is a `Pusher`, so the static cast holds.
  auto* pusher = static_cast<Pusher*>(p->get());
  ASSERT_TRUE(Eventually([&] { return pusher->Queue().SuccessCount() == 1; }));
  // The queue and the bulk indexer report to the instance's registry.
  const std::string indexer = std::string("elastic_bulk_indexer/") + kIndex;
  for (const std::string& name : {pusher->Queue().Name(), indexer}) {
    EXPECT_FALSE(env->health().View(name).is_null()) << name;
    EXPECT_TRUE(health::DefaultRegistry().View(name).is_null()) << name;
  }
  // The final flush has to be over before the document is looked for.
  ASSERT_TRUE((*p)->Stop().has_value());
  ASSERT_EQ(Docs().size(), 1u);
  EXPECT_EQ(Docs()[0]["msg"], "hello");
  // The document names the instance the stream was made for.
  EXPECT_EQ(Docs()[0]["conf_id"], "conf-9");
  EXPECT_EQ(Docs()[0]["tag"], "prod");
  // Stopped: later batches are refused, not silently lost.
  EXPECT_FALSE((*p)->BatchPush(Batch({})).has_value());
}

}  // namespace
}  // namespace mv::elasticsearch
