#include "internal/integration/stream/pusher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/eventually.h"
#include "internal/integration/stream/client.h"
#include "internal/integration/stream/request.h"
#include "internal/integration/stream/stream_testing.h"
#include "internal/integration/stream/walk.h"
#include "pkg/health/health.h"
#include "pkg/httpext/helpers.h"
#include "pkg/log/capture.h"
#include "receiver/receiver.h"

namespace mv::stream {
namespace {

using namespace stream::testing;  // NOLINT

using testwait::Gate;

// A kind with two paths, texts then numbers, whose work records what it performed.
using Path = std::pair<std::string, std::vector<std::string>>;
class FakeKind final : public AsyncPusher<Path> {
 public:
  FakeKind(PusherKey key, size_t capacity, int workers, Gate* gate,
           std::vector<integration::StreamerOption> queue_options = {})
      : AsyncPusher(key, AsyncSettings{.name = "fake",
                                       .features = FeaturesOf("log,metric"),
                                       .workers = workers,
                                       .capacity = capacity,
                                       .seams = {.queue_options = std::move(queue_options)}}),
        gate_(gate) {}

  ~FakeKind() override {
    if (on_destroy_) on_destroy_(*this);
  }

  // Batches that passed the running check.
  std::atomic<int> sorted_{0};
  // Called first in the destructor, while the kind's members are whole.
  std::function<void(FakeKind&)> on_destroy_;

  std::vector<std::string> Done() {
    std::lock_guard lock(mu_);
    return done_;
  }

 private:
  base::Status SortBatch(const records::Observations& batch, std::vector<Path>& items) override {
    sorted_.fetch_add(1);
    std::vector<std::string> texts, numbers;
    Walk(batch, features_, [&](const Accepted& a) {
      if (a.kind == ValueKind::kText) {
        texts.emplace_back(a.text);
      } else {
        numbers.push_back(NumberText(a.number));
      }
    });
    if (!texts.empty()) items.emplace_back("texts", std::move(texts));
    if (!numbers.empty()) items.emplace_back("numbers", std::move(numbers));
    return base::Ok();
  }

  base::Status Send(const base::ContextPtr&, Path& item) override {
    if (gate_ != nullptr) gate_->Wait();
    std::lock_guard lock(mu_);
    done_.push_back(item.first + base::Sprintf("%v", item.second));
    return base::Ok();
  }

  Gate* gate_;
  std::mutex mu_;
  std::vector<std::string> done_;
};

records::Observations Mixed(const std::string& word) {
  return Batch({Group(Attrs("s", "r.count", "log"), {Text(word), Float(1), Text(word + "2")})});
}

records::Observations TextsOnly(const std::string& word) {
  return Batch({Group(Attrs("s", "r", "log"), {Text(word)})});
}

TEST(AsyncPusherTest, OneItemPerPathInPathOrderAndNoneForAnEmptyBatch) {
  auto kind = MakePusher<FakeKind>(10, 1, nullptr);
  FakeKind& p = *kind;
  ASSERT_TRUE(p.BatchPush(Batch({})));
  ASSERT_TRUE(p.BatchPush(Batch({Group(Attrs("s", "r", "heartbeat"), {Text("ignored")})})));
  ASSERT_TRUE(p.BatchPush(Mixed("a")));
  // One worker performs in queue order: once the mixed batch's two items ran, anything the
  // first two batches had queued would have run before them.
  testwait::Eventually([&] { return p.Queue().SuccessCount() >= 2; });
  EXPECT_EQ(p.Done(), (std::vector<std::string>{"texts[a a2]", "numbers[1.000000]"}));
  EXPECT_EQ(p.Queue().SuccessCount(), 2);
}

TEST(AsyncPusherTest, DroppingThePointerStopsAndDrainsTheQueueBeforeTheKindGoes) {
  bool running = true;
  std::vector<std::string> done;
  {
    // A drain bound no slow machine reaches: the stop waits until the queue ran empty.
    auto kind = MakePusher<FakeKind>(
        10, 1, nullptr, std::vector{integration::WithStopDrain(std::chrono::hours(1))});
    kind->on_destroy_ = [&](FakeKind& k) {
      running = k.Running();
      done = k.Done();
    };
    ASSERT_TRUE(kind->BatchPush(Mixed("a")));
  }
  EXPECT_FALSE(running);
  EXPECT_EQ(done, (std::vector<std::string>{"texts[a a2]", "numbers[1.000000]"}));
}

TEST(AsyncPusherTest, FullQueueMakesBatchPushWaitForAWorker) {
  Gate gate;
  auto kind = MakePusher<FakeKind>(1, 1, &gate);
  FakeKind& p = *kind;
  ASSERT_TRUE(p.BatchPush(TextsOnly("a")));
  gate.AwaitArrived(1);                      // the worker holds "a"
  ASSERT_TRUE(p.BatchPush(TextsOnly("b")));  // fills the queue
  std::atomic<bool> returned{false};
  std::thread third([&] {
    EXPECT_TRUE(p.BatchPush(TextsOnly("c")));
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(p.Queue().Len(), 1u);
  gate.Open();
  third.join();
  EXPECT_TRUE(returned.load());
}

TEST(AsyncPusherTest, StopFinishesTheRunningItemDropsTheQueuedAndRefusesLaterBatches) {
  auto lines = std::make_shared<log::CapturedLines>();
  auto old_writer = log::SetWriterForTest(lines);
  log::SetLevelWithName("debug");

  Gate gate;
  auto kind = MakePusher<FakeKind>(1, 1, &gate);
  FakeKind& p = *kind;
  ASSERT_TRUE(p.BatchPush(TextsOnly("a")));
  gate.AwaitArrived(1);                      // the worker holds "a"
  ASSERT_TRUE(p.BatchPush(TextsOnly("b")));  // queued
  // A push blocked on the full queue gives up once the stop has begun: then the worker may
  // finish "a" without taking "b".
  std::thread blocked([&] { EXPECT_TRUE(p.BatchPush(TextsOnly("c"))); });
  while (p.sorted_.load() < 3) std::this_thread::yield();  // "c" is past the running check
  std::thread stopper([&] { EXPECT_TRUE(p.Stop()); });
  blocked.join();
  gate.Open();
  stopper.join();

  EXPECT_EQ(p.Done(), (std::vector<std::string>{"texts[a]"}));
  EXPECT_EQ(p.Queue().DroppedCount(), 2);

  auto refused = p.BatchPush(Mixed("late"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "fake is not running so cannot process BatchPush");
  EXPECT_TRUE(p.Stop());

  const std::string text = lines->Text();
  log::SetLevelWithName("info");
  log::SetWriterForTest(old_writer);
  auto count = [&](std::string_view what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("fake is stopping"), 1u) << text;
  EXPECT_EQ(count("fake stopped"), 1u) << text;
}

// A kind with one HTTP client, built with the seams it is given; it sends nothing.
class ClientKind final : public AsyncPusher<int> {
 public:
  ClientKind(PusherKey key, Seams seams)
      : AsyncPusher(key, AsyncSettings{.name = "reporting",
                                       .features = FeaturesOf("log"),
                                       .workers = 1,
                                       .seams = std::move(seams)}),
        client_(NewClient(ClientSpec{.names = {"reporting"}, .tls = nullptr, .retry = {}})) {}

  const httpext::Client& client() const { return client_; }

 private:
  base::Status SortBatch(const records::Observations&, std::vector<int>&) override {
    return base::Ok();
  }
  base::Status Send(const base::ContextPtr&, int&) override { return base::Ok(); }

  httpext::Client& client_;
};

// A pusher given a registry and names (its instance's) reports its queue and its clients there,
// never to the process's, from its start until its stop; its clients' names are unique among its
// instance's names, whatever the process's hold.
TEST(AsyncPusherTest, QueueAndClientsReportToTheRegistryOfTheSeams) {
  health::Registry registry;
  httpext::ClientNames client_names;
  const std::string process_held = httpext::ProcessClientNames().Take({"reporting"});
  auto kind = MakePusher<ClientKind>(Seams{.health = &registry, .client_names = &client_names});
  httpext::ProcessClientNames().Free(process_held);
  const std::vector<std::string> names = {kind->Queue().Name(), kind->client().Name()};
  EXPECT_EQ(names, (std::vector<std::string>{"reporting-Streamer", "reporting"}));
  EXPECT_EQ(client_names.Take({"reporting"}), "reporting/1") << "the instance's names hold it";
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(registry.View(name).is_null());
    EXPECT_TRUE(health::DefaultRegistry().View(name).is_null());
  }
  EXPECT_TRUE(kind->Stop());
  for (const std::string& name : names) {
    EXPECT_TRUE(registry.View(name).is_null()) << name << " still registered after the stop";
  }
}

TEST(ClientTest, BuiltWhileTracingIsOffNeverTraces) {
  receiver::Receiver r;
  ASSERT_TRUE(r.ok());
  auto lines = std::make_shared<log::CapturedLines>();
  auto old_writer = log::SetWriterForTest(lines);
  log::SetLevelWithName("debug");
  log::SetTraceFilesForTest("");
  auto quiet = NewHTTPClient(ClientSpec{{"built-untraced"}, std::chrono::seconds(5), nullptr, {}});
  log::SetTraceFilesForTest("*");
  auto traced = NewHTTPClient(ClientSpec{{"built-traced"}, std::chrono::seconds(5), nullptr, {}});
  for (auto* c : {quiet.get(), traced.get()}) {
    EXPECT_TRUE(httpext::SendWithCaringResponseCode(
        *c, PostRequest(nullptr, r.URL() + "/t", "x", {}), "label"));
  }
  const std::string text = lines->Text();
  log::SetTraceFilesForTest("");
  log::SetLevelWithName("info");
  log::SetWriterForTest(old_writer);
  quiet->Stop();
  traced->Stop();
  EXPECT_NE(text.find("built-traced " + r.URL() + "/t - stat:"), std::string::npos) << text;
  EXPECT_EQ(text.find("built-untraced " + r.URL()), std::string::npos) << text;
}

TEST(ClientTest, RetryIsOnlyForServerErrors) {
  receiver::Receiver r;
  ASSERT_TRUE(r.ok());
  auto c =
      NewHTTPClient(ClientSpec{{"retrying"},
                               std::chrono::seconds(5),
                               nullptr,
                               ClientRetry{std::chrono::milliseconds(1), std::chrono::seconds(5)}});
  r.QueueReply("/a", receiver::Reply{503, "busy", {}});
  r.QueueReply("/a", receiver::Reply{200, "", {}});
  EXPECT_TRUE(
      httpext::SendWithCaringResponseCode(*c, PostRequest(nullptr, r.URL() + "/a", "x", {}), "l"));
  r.SetReply("/b", receiver::Reply{400, "bad", {}});
  auto st =
      httpext::SendWithCaringResponseCode(*c, PostRequest(nullptr, r.URL() + "/b", "x", {}), "l");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "l returned unexpected status code: 400");
  EXPECT_EQ(r.RequestsTo("/a").size(), 2u);
  EXPECT_EQ(r.RequestsTo("/b").size(), 1u);
  c->Stop();
}

TEST(NameTest, DisplayNamesShowNoCredentials) {
  struct Case {
    const char* url;
    const char* secret;  // must not appear; null when the url holds none
  };
  const Case cases[] = {
      {"https://user:hunter2pass@splunk.example:8088/services/collector", "hunter2pass"},
      {"https://h.example/collect?token=abcdef123456", "abcdef123456"},
      {"https://h.example/receiver/v1/http/ZaVnC4dhaV39Tn37kxQ4Lw1vB2dGh8==", "ZaVnC4dhaV39Tn37"},
      {"http://127.0.0.1:8088/services/collector", nullptr},
  };
  for (const Case& c : cases) {
    const std::string name = NameWithURL("P: ", c.url);
    EXPECT_TRUE(name.starts_with("P: ")) << name;
    if (c.secret != nullptr) {
      EXPECT_EQ(name.find(c.secret), std::string::npos) << name;
    } else {
      EXPECT_EQ(name, std::string("P: ") + c.url);
    }
  }
}

}  // namespace
}  // namespace mv::stream
