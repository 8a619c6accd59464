/*
 * Runs the processor host and its blob client against a real azurite blob emulator and a scripted
 * hub, both started through node. The emulator is shared by the suite, while each test gets a new
 * hub and a new container name, so leases and checkpoints do not carry over. Hosts made by the
 * fixture register a handler that records events under one mutex, and the tests poll those records
 * and the owned partitions until they settle. Where the node peers are missing, the tests skip.
 */
#include "pkg/eventhubs/processor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "base/eventually.h"
#include "base/testpeer.h"
#include "pkg/eventhubs/eventhubs_testing.h"

namespace mv::eventhubs {
namespace {

using namespace std::chrono_literals;

using testwait::Eventually;

class ProcessorTest : public ::testing::Test {
 protected:
  // One blob store for the suite: azurite takes seconds to start. Each test has its container.
  static void SetUpTestSuite() {
    // Leaves `store_` null when the peers are missing, so `SetUp` has to make the same check
    // before it uses the store.
    if (!testing::NodePeersMissing(MV_NODE_PROGRAM, MV_NODE_PEERS_DIR).empty()) return;
    dir_ =
        new std::filesystem::path(std::filesystem::temp_directory_path() / ("mv-eph-" + NewUUID()));
    std::filesystem::create_directories(*dir_);
    store_ = new testing::TestBlobStore(MV_NODE_PROGRAM, MV_NODE_PEERS_DIR, dir_->string());
  }
  static void TearDownTestSuite() {
    // The store goes before its directory, which it may still be using; after a skipped set-up
    // both pointers are null.
    delete store_;
    store_ = nullptr;
    if (dir_ != nullptr) std::filesystem::remove_all(*dir_);
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    const std::string missing = testing::NodePeersMissing(MV_NODE_PROGRAM, MV_NODE_PEERS_DIR);
    if (!missing.empty()) MV_SKIP_WITHOUT_PEER(missing);
    ASSERT_GT(store_->Port(), 0) << "azurite did not start";
    hub_ = std::make_unique<testing::TestHub>(MV_NODE_PROGRAM, MV_SOURCE_DIR, MV_NODE_PEERS_DIR,
                                              "orders", "listen", "a2V5LW9mLWh1Yg==");
    ASSERT_GT(hub_->Port(), 0) << "the hub script did not start";
    // Hosts of one test share this container, which is what lets them compete for leases and
    // resume from each other's checkpoints.
    container_ = "c" + NewUUID().substr(0, 8);
  }

  std::unique_ptr<BlobLeaserCheckpointer> Store(const std::string& key) {
    auto cred = SharedKeyCredential::New(store_->Account(), key);
    EXPECT_TRUE(cred.has_value());
    auto s = BlobLeaserCheckpointer::New(*cred, container_, store_->Endpoint(), 60s);
    EXPECT_TRUE(s.has_value());
    // 15 seconds is the shortest fixed lease the blob service grants; with a rebalance every 100
    // ms it is renewed long before it runs out.
    s.value()->lease_duration = 15s;
    return std::move(*s);
  }

  std::unique_ptr<ProcessorHost> Host(const std::string& name) {
    auto tokens = TokenProvider::New("listen", "a2V5LW9mLWh1Yg==");
    ProcessorOptions o;
    o.amqp_url = hub_->Url();
    o.rebalance_interval = 100ms;
    o.host_name = name;
    o.start_timeout = 60s;
    auto h = ProcessorHost::New("mvtestns.servicebus.windows.net", "orders",
                                std::make_shared<const TokenProvider>(*tokens),
                                Store(store_->Key()), "$Default", o);
    EXPECT_TRUE(h.has_value());
    (*h)->RegisterHandler([this, name](const Event& ev) {
      std::lock_guard lock(mu_);
      seen_.push_back(std::string(ev.Data));
      by_host_[name]++;
      return base::Ok();
    });
    return std::move(*h);
  }

  // Sorted, because events of different partitions arrive in no fixed order. Duplicates are kept,
  // so an event read twice makes a comparison fail.
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    auto s = seen_;
    std::sort(s.begin(), s.end());
    return s;
  }

  static inline std::filesystem::path* dir_ = nullptr;
  static inline testing::TestBlobStore* store_ = nullptr;
  std::unique_ptr<testing::TestHub> hub_;
  std::string container_;
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::map<std::string, int> by_host_;
};

TEST_F(ProcessorTest, SignedRequestsAndLeaseConflicts) {
  auto cred = SharedKeyCredential::New(store_->Account(), store_->Key());
  ASSERT_TRUE(cred.has_value());
  BlobClient c(*cred, store_->Endpoint(), "box", 10s);
  ASSERT_TRUE(c.CreateContainer().has_value());
  ASSERT_TRUE(c.CreateContainer().has_value()) << "an existing container is fine";
  ASSERT_TRUE(c.CreateIfAbsent("a/$b/0", "first").has_value());
  // Creating an existing blob succeeds but leaves its content alone; otherwise a starting host
  // would wipe the checkpoints.
  ASSERT_TRUE(c.CreateIfAbsent("a/$b/0", "second").has_value());
  EXPECT_EQ(c.Get("a/$b/0").value_or(""), "first");
  ASSERT_TRUE(c.Lease("a/$b/0", "acquire", NewUUID(), 15).has_value());
  // A different lease id on a leased blob is a conflict, 409; a write that names no lease fails
  // its precondition instead, 412.
  auto again = c.Lease("a/$b/0", "acquire", NewUUID(), 15);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(BlobStatus(again.error()), 409);
  auto put = c.Put("a/$b/0", "x", "", {});
  EXPECT_EQ(put.has_value() ? 0 : BlobStatus(put.error()), 412) << "a write needs the lease";

  auto wrong = SharedKeyCredential::New(store_->Account(), Base64Encode("not the key"));
  BlobClient w(*wrong, store_->Endpoint(), "box", 10s);
  auto denied = w.Get("a/$b/0");
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(BlobStatus(denied.error()), 403);
  EXPECT_EQ(denied.error().message().find(store_->Key()), std::string::npos);
}

TEST_F(ProcessorTest, OneHostTakesEveryPartitionAndResumesFromItsCheckpoints) {
  hub_->Send("0", "a0");
  hub_->Send("1", "a1");
  {
    auto h = Host("solo");
    ASSERT_TRUE(h->Start().has_value());
    ASSERT_TRUE(Eventually([&] { return h->Owned().size() == 2; }));
    ASSERT_TRUE(Eventually([&] { return Seen().size() == 2; }));
    hub_->Send("1", "b1");
    ASSERT_TRUE(Eventually([&] { return Seen().size() == 3; }));
    ASSERT_TRUE(h->Close().has_value());
  }
  // Sent while no host runs: the second host must find it from the checkpoints alone. `seen_`
  // spans both hosts, so 3 events plus this one make 4.
  hub_->Send("0", "c0");
  auto h = Host("solo-again");
  ASSERT_TRUE(h->Start().has_value());
  ASSERT_TRUE(Eventually([&] { return h->Owned().size() == 2 && Seen().size() == 4; }));
  // Gives an event read twice time to show up after the count has reached 4.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Seen(), (std::vector<std::string>{"a0", "a1", "b1", "c0"}));
}

TEST_F(ProcessorTest, TwoHostsShareThePartitionsAndReadEachEventOnce) {
  auto a = Host("a");
  ASSERT_TRUE(a->Start().has_value());
  ASSERT_TRUE(Eventually([&] { return a->Owned().size() == 2; }));
  auto b = Host("b");
  ASSERT_TRUE(b->Start().has_value());
  // Alone, a's share is ceil(2/1) = 2; once b counts itself the share is ceil(2/2) = 1, so b takes
  // one partition from a.
  ASSERT_TRUE(Eventually([&] { return a->Owned().size() == 1 && b->Owned().size() == 1; }));
  std::this_thread::sleep_for(300ms);  // a few rebalances: the split holds
  ASSERT_EQ(a->Owned().size(), 1u);
  ASSERT_EQ(b->Owned().size(), 1u);
  std::vector<std::string> want;
  for (int i = 0; i < 10; ++i) {
    for (std::string p : {"0", "1"}) {
      hub_->Send(p, p + "-" + std::to_string(i));
      want.push_back(p + "-" + std::to_string(i));
    }
  }
  std::sort(want.begin(), want.end());
  // At least, not exactly: a duplicate would push the count past 20, and the comparison below then
  // reports it.
  ASSERT_TRUE(Eventually([&] { return Seen().size() >= want.size(); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Seen(), want);
  // Taken after the last `Seen()`, which locks the same mutex, and released before the hosts are
  // destroyed, as it is declared after them.
  std::lock_guard lock(mu_);
  EXPECT_EQ(by_host_["a"], 10);
  EXPECT_EQ(by_host_["b"], 10);
}

TEST_F(ProcessorTest, StartFailsOnAWrongStorageKey) {
  auto tokens = TokenProvider::New("listen", "a2V5LW9mLWh1Yg==");
  ProcessorOptions o;
  o.amqp_url = hub_->Url();
  o.start_timeout = 60s;
  // Creating the host succeeds even with a wrong key; the refusal comes from `Start`, where the
  // store is first used.
  auto h = ProcessorHost::New("mvtestns.servicebus.windows.net", "orders",
                              std::make_shared<const TokenProvider>(*tokens),
                              Store(Base64Encode("wrong")), "$Default", o);
  ASSERT_TRUE(h.has_value());
  auto st = (*h)->Start();
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("status 403"), std::string::npos) << st.error().message();
}

}  // namespace
}  // namespace mv::eventhubs
