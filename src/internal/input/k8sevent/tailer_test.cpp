/*
 * Runs the tailer against a stub API server, with an ingester that records its messages and can be
 * made to block. The tests push events through the stub and wait for a condition, such as a
 * message count or a full queue, before they assert. Blocking the ingester freezes the forwarding
 * thread inside Ingest, which makes the order of a stop visible: the held message finishes first,
 * then the ingester is stopped.
 */
#include "internal/input/k8sevent/tailer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <any>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/eventually.h"
#include "base/task/clock.h"
#include "pkg/health/health.h"
#include "pkg/k8sext/k8sext_testing.h"

namespace mv::input::k8sevent {
namespace {

using namespace std::chrono_literals;
using k8sext::testing::Eventually;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Keeps what it is given; with `hold` set, its first Ingest waits until `release` is called.
class HoldingIngester : public types::Ingester {
 public:
  explicit HoldingIngester(bool hold = false) : hold_(hold) {}
  void Ingest(ilog::Message msg) override {
    std::unique_lock lock(mu_);
    in_ingest_ = true;
    got_.push_back(std::move(msg));
    // Waiting gives up mu_, so Count and Stop can run in the meantime. in_ingest_ stays true
    // throughout, which is how a Stop that comes too early is noticed.
    if (hold_ && got_.size() == 1) cv_.wait(lock, [&] { return released_; });
    in_ingest_ = false;
  }
  std::string Name() const override { return "holding"; }
  base::Status Stop() override {
    std::lock_guard lock(mu_);
    ++stops_;
    // Once true it stays true, so a later, well-ordered Stop cannot hide an early one.
    stopped_inside_ingest_ = stopped_inside_ingest_ || in_ingest_;
    return base::Ok();
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Returns a copy made under the lock, so a test can walk it without racing the forwarding
  // thread.
  std::vector<ilog::Message> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return got_.size();
  }
  int Stops() {
    std::lock_guard lock(mu_);
    return stops_;
  }
  bool StoppedInsideIngest() {
    std::lock_guard lock(mu_);
    return stopped_inside_ingest_;
  }

 private:
  const bool hold_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  bool in_ingest_ = false;
  bool stopped_inside_ingest_ = false;
  int stops_ = 0;
  std::vector<ilog::Message> got_;
};

class K8sEventTailerTest : public k8sext::testing::StubTest {
 protected:
  // Every tailer gets the fixture's fake clock and, unless the test brings its own clients, those
  // of the stub.
  std::unique_ptr<Tailer> Make(std::shared_ptr<types::Ingester> ing,
                               k8sext::Clients* clients = nullptr) {
    records::SourceDef def;
    def.Tag = "t";
    def.Host = "h";
    def.Type = "K8sEvent";
    TailerOptions opts;
    opts.clock = &clock_;
    opts.clients = clients != nullptr ? clients : clients_.get();
    auto t = NewTailer(def, std::move(ing), opts);
    EXPECT_TRUE(t.has_value());
    return std::move(*t);
  }
  // A last-seen time after the fake clock's start, so that the watch hands the event over.
  void Push(const std::string& reason) {
    stub_->PushEvent("ADDED", reason, "2030-03-01T08:30:00Z");
  }

  base::FakeClock clock_;
};

TEST_F(K8sEventTailerTest, HandsEventsOnInOrderAsObjects) {
  auto ing = std::make_shared<HoldingIngester>();
  auto t = Make(ing);
  EXPECT_EQ(stub_->Watches(), 0u);  // the constructor contacts nothing
  ASSERT_TRUE(t->Start());
  // The repeated Start must succeed and change nothing.
  ASSERT_TRUE(t->Start());
  EXPECT_EQ(t->Name(), "t|stat|h|K8sEvent|--tailer");
  EXPECT_NE(health::DefaultRegistry().View(t->Name()), nullptr);
  ASSERT_TRUE(stub_->WaitForWatches(1));
  // Last seen in 2020, before the watch opened by the fake clock, so it must be left out. If it
  // slipped through, it would be the first of the reasons compared below.
  stub_->PushEvent("ADDED", "before the watch", "2020-01-01T00:00:00Z");
  for (const char* reason : {"first", "second", "third"}) Push(reason);
  ASSERT_TRUE(Eventually([&] { return ing->Count() == 3; }));
  (void)t->Stop();
  EXPECT_EQ(stub_->Watches(), 1u);  // one watch: no second task pair
  EXPECT_EQ(health::DefaultRegistry().View(t->Name()), nullptr);
  EXPECT_EQ(ing->Stops(), 1);
  std::vector<std::string> reasons;
  for (const auto& m : ing->Got()) {
    EXPECT_EQ(m.ID, "t|stat|h|K8sEvent|-");
    EXPECT_EQ(m.Data, nullptr);
    EXPECT_EQ(m.ObjectType, "k8s_event");
    EXPECT_TRUE(m.Fields.empty());
    EXPECT_EQ(m.Timestamp, 0);
    auto ev = std::any_cast<k8sext::WatchedEventPtr>(m.Object);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->Type, "ADDED");
    reasons.push_back(ev->Object.Reason);
  }
  EXPECT_EQ(reasons, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_THAT(Logged(), HasSubstr("K8s event tailer started"));
  EXPECT_THAT(Logged(), HasSubstr("K8s event tailer stopped"));
  (void)t->Stop();
  // A repeated Stop must not reach the ingester a second time.
  EXPECT_EQ(ing->Stops(), 1);
}

TEST_F(K8sEventTailerTest, StopWaitsForTheEventInIngestAndDropsTheQueue) {
  auto ing = std::make_shared<HoldingIngester>(true);
  auto t = Make(ing);
  ASSERT_TRUE(t->Start());
  ASSERT_TRUE(stub_->WaitForWatches(1));
  // One held in Ingest, a full queue behind it, and more the watch cannot hand over.
  for (size_t i = 0; i < kQueueSize + 5; ++i) Push("e" + std::to_string(i));
  // Of the 105 events pushed, one sits in Ingest and 100 fill the queue, which leaves four over.
  // Both conditions must hold before stopping, or the test might never see a full queue dropped.
  ASSERT_TRUE(Eventually([&] { return ing->Count() == 1 && t->queuedEvents() == kQueueSize; }));
  // Stop runs on another thread because it blocks until Release, which this thread has to call.
  auto stopped = std::async(std::launch::async, [&] { (void)t->Stop(); });
  // The timeout is the wanted result: it shows Stop still waiting for the held message.
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(ing->Stops(), 0);
  ing->Release();
  ASSERT_EQ(stopped.wait_for(testwait::ScaledWait(60s)), std::future_status::ready);
  EXPECT_FALSE(t->tasksRunning());
  // The context is already cancelled when Ingest returns, so the forwarding loop ends without
  // taking any of the 100 queued events.
  EXPECT_EQ(ing->Count(), 1u);
  EXPECT_EQ(ing->Stops(), 1);
  EXPECT_FALSE(ing->StoppedInsideIngest());
}

TEST_F(K8sEventTailerTest, StartFailsWithoutAServiceAccountToken) {
  // A writable array, since mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/k8sevent-sa-XXXXXX";
  const std::string empty_dir = mkdtemp(tmpl);
  k8sext::Clients no_token;
  no_token.SetServiceAccountDir(empty_dir);
  auto ing = std::make_shared<HoldingIngester>();
  auto t = Make(ing, &no_token);
  auto st = t->Start();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("failed to get k8s api client, err: "));
  EXPECT_FALSE(t->tasksRunning());
  EXPECT_EQ(health::DefaultRegistry().View(t->Name()), nullptr);
  (void)t->Stop();
  // The start failed before any task ran, so Stop has nothing to end and leaves the ingester
  // alone.
  EXPECT_EQ(ing->Stops(), 0);
  EXPECT_EQ(stub_->Watches(), 0u);
  std::filesystem::remove_all(empty_dir);
}

}  // namespace
}  // namespace mv::input::k8sevent
