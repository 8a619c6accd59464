/*
 * Runs partition receivers against a scripted hub and checks what reaches the handler and which
 * positions are saved. The fixture starts the hub and a private checkpoint directory for a test;
 * hubs made through it then share that directory, so a second one resumes where the first stopped.
 * Events arrive on receiver threads, so the tests poll the recorder with Eventually before they
 * compare. The last two tests need no scripted hub: one checks selector text, the other a peer
 * that stays silent.
 */
#include "pkg/eventhubs/receiver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "base/eventually.h"
#include "base/free_port.h"
#include "base/testpeer.h"
#include "pkg/eventhubs/eventhubs_testing.h"
#include "pkg/eventhubs/hub.h"

namespace mv::eventhubs {
namespace {

using namespace std::chrono_literals;

using testwait::Eventually;

// Records the events handed to it; rejects those whose data starts with "reject".
class Recorder {
 public:
  // The handler captures this recorder, so the recorder must live until the receivers that use it
  // are closed. Each partition calls it from its own thread, hence the lock.
  Handler Fn() {
    return [this](const Event& ev) -> base::Status {
      std::lock_guard lock(mu_);
      if (ev.Data.starts_with("reject")) return base::Fail("rejected");
      data_.emplace_back(std::string(ev.PartitionID) + ":" + std::string(ev.Data));
      return base::Ok();
    };
  }
  // Hands out a copy made under the lock, so a test can compare it while events still arrive.
  std::vector<std::string> Data() {
    std::lock_guard lock(mu_);
    return data_;
  }
  size_t Count() { return Data().size(); }

 private:
  std::mutex mu_;
  std::vector<std::string> data_;
};

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = testing::NodePeersMissing(MV_NODE_PROGRAM, MV_NODE_PEERS_DIR);
    if (!missing.empty()) MV_SKIP_WITHOUT_PEER(missing);
    hub_ = std::make_unique<testing::TestHub>(MV_NODE_PROGRAM, MV_SOURCE_DIR, MV_NODE_PEERS_DIR,
                                              "orders", "listen", "c2VjcmV0LWtleQ==");
    ASSERT_GT(hub_->Port(), 0) << "the hub script did not start";
    // Set last, so a SetUp that ended early leaves the path empty and TearDown removes nothing.
    // The UUID keeps one test's saved positions out of another's.
    dir_ = std::filesystem::temp_directory_path() / ("mv-eh-" + NewUUID());
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Takes the caller's receiver options except `open_timeout`, which becomes 60 seconds whatever
  // `ro` holds.
  std::unique_ptr<Hub> MakeHub(const std::string& conn, ReceiverOptions ro = {}) {
    auto p = FilePersister::New(dir_.string(), "mvtestns", "orders");
    EXPECT_TRUE(p.has_value());
    HubOptions o;
    o.amqp_url = hub_->Url();
    o.receiver = ro;
    o.receiver.open_timeout = 60s;
    auto h = Hub::New(conn, std::move(*p), o);
    EXPECT_TRUE(h.has_value()) << h.error().message();
    return std::move(*h);
  }

  std::unique_ptr<testing::TestHub> hub_;
  std::filesystem::path dir_;
};

TEST_F(HubTest, ReadsFromTheStartAndResumesAfterTheSavedOffset) {
  hub_->Send("0", "a");
  hub_->Send("1", "b");
  Recorder rec;
  {
    auto h = MakeHub(hub_->ConnectionString());
    ASSERT_TRUE(h->Receive("0", "$Default", rec.Fn()).has_value());
    ASSERT_TRUE(h->Receive("1", "$Default", rec.Fn()).has_value());
    ASSERT_TRUE(Eventually([&] { return rec.Count() == 2; }));
    hub_->Send("0", "c");
    // The recorder does not count this event, so the wait below is for "c" alone: "a", "b" and "c"
    // make 3.
    hub_->Send("0", "reject me");
    ASSERT_TRUE(Eventually([&] { return rec.Count() == 3; }));
    ASSERT_TRUE(h->Close().has_value());
  }
  // A new persister reads what the closed hub left on disk. In partition 0 "a" has sequence number
  // 0 and "c" has 1; the rejected event must not move the position past "c".
  auto p = FilePersister::New(dir_.string(), "mvtestns", "orders");
  const Checkpoint cp0 = (*p)->Read("$Default", "0");
  EXPECT_EQ(cp0.Offset, "107");  // "c", the last accepted one
  EXPECT_EQ(cp0.SequenceNumber, 1);
  // The "$" of the group "$Default" does not appear in the file name.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "mvtestns_orders_Default_1"));

  // Reading resumes after "c", so the rejected event comes again ahead of "d" and is refused
  // again; the count goes only from 3 to 4.
  hub_->Send("0", "d");
  auto h = MakeHub(hub_->ConnectionString());
  ASSERT_TRUE(h->Receive("0", "$Default", rec.Fn()).has_value());
  ASSERT_TRUE(Eventually([&] { return rec.Count() == 4; }));
  // The wait above ends as soon as the count is 4; the pause gives a wrongly repeated event time
  // to show up in the list.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rec.Data(), (std::vector<std::string>{"0:a", "1:b", "0:c", "0:d"}));
}

TEST_F(HubTest, RecoversADroppedLinkFromTheLastEvent) {
  Recorder rec;
  ReceiverOptions ro;
  // With the default of 10 seconds between recoveries the test would wait far longer for the link.
  ro.recovery_interval = 50ms;
  auto h = MakeHub(hub_->ConnectionString(), ro);
  ASSERT_TRUE(h->Receive("0", "$Default", rec.Fn()).has_value());
  hub_->Send("0", "a");
  ASSERT_TRUE(Eventually([&] { return rec.Count() == 1; }));
  EXPECT_EQ(hub_->Detach("0")["detached"], 1);
  // "b" is sent only once the hub reports one open link for the partition again, so it arrives
  // over the recovered link.
  ASSERT_TRUE(Eventually([&] { return hub_->Stats()["open"]["0"] == 1; }));
  hub_->Send("0", "b");
  ASSERT_TRUE(Eventually([&] { return rec.Count() == 2; }));
  // A recovery that started over from the beginning would deliver "a" a second time; the pause
  // lets such a repeat be seen.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rec.Data(), (std::vector<std::string>{"0:a", "0:b"}));
  EXPECT_EQ(h->ReceiverOf("0")->Recoveries(), 1);
  EXPECT_FALSE(h->ReceiverOf("0")->Ended());
}

// Counts the writes that reach the files.
class CountingCheckpointer : public Checkpointer {
 public:
  explicit CountingCheckpointer(std::unique_ptr<Checkpointer> files) : files_(std::move(files)) {}
  Checkpoint Read(const std::string& group, const std::string& partition) override {
    return files_->Read(group, partition);
  }
  base::Status Write(const std::string& group, const std::string& partition,
                     const Checkpoint& cp) override {
    // Held across the file write too, so the recorded order is the order in which the files are
    // written. The offset is noted whether or not that write succeeds.
    std::lock_guard lock(mu_);
    offsets_.push_back(cp.Offset);
    return files_->Write(group, partition, cp);
  }
  std::vector<std::string> Offsets() {
    std::lock_guard lock(mu_);
    return offsets_;
  }

 private:
  std::unique_ptr<Checkpointer> files_;
  std::mutex mu_;
  std::vector<std::string> offsets_;
};

TEST_F(HubTest, ABusyPartitionIsCheckpointedAtItsPaceAndAtClose) {
  auto p = FilePersister::New(dir_.string(), "mvtestns", "orders");
  ASSERT_TRUE(p.has_value());
  auto counting = std::make_unique<CountingCheckpointer>(std::move(*p));
  // The hub takes ownership of the checkpointer below; this plain pointer is kept to read the
  // offsets and does not own it.
  CountingCheckpointer* writes = counting.get();
  HubOptions o;
  o.amqp_url = hub_->Url();
  o.receiver.open_timeout = 60s;
  // Long enough that no flush falls due during the test, however slow the machine.
  o.receiver.checkpoint_interval = std::chrono::hours(1);
  auto h = Hub::New(hub_->ConnectionString(), std::move(counting), o);
  ASSERT_TRUE(h.has_value()) << h.error().message();
  Recorder rec;
  ASSERT_TRUE((*h)->Receive("0", "$Default", rec.Fn()).has_value());
  for (int i = 0; i < 20; ++i) hub_->Send("0", "e" + std::to_string(i));
  ASSERT_TRUE(Eventually([&] { return rec.Count() == 20; }));
  // Copied before closing, to tell the writes made while reading from the one that Close adds.
  const std::vector<std::string> before_close = writes->Offsets();
  ASSERT_TRUE((*h)->Close().has_value());
  const std::vector<std::string> all = writes->Offsets();
  // The position read back at the open, the first event at once, and the last one at close.
  ASSERT_EQ(before_close.size(), 2u);
  // The directory is new, so the position read and written back at the open has no offset.
  EXPECT_EQ(before_close[0], "");
  ASSERT_EQ(all.size(), 3u);
  auto files = FilePersister::New(dir_.string(), "mvtestns", "orders");
  const Checkpoint saved = (*files)->Read("$Default", "0");
  EXPECT_EQ(saved.Offset, all.back());
  // Twenty events numbered from 0 end at 19, though the second to the nineteenth caused no write.
  EXPECT_EQ(saved.SequenceNumber, 19);
}

TEST_F(HubTest, OpenFailures) {
  Recorder rec;
  // The valid string already holds a key; the 401 expected below relies on the appended one taking
  // its place.
  auto bad_key = MakeHub(hub_->ConnectionString() + ";SharedAccessKey=d3Jvbmc=");
  auto st = bad_key->Receive("0", "$Default", rec.Fn());
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("status 401"), std::string::npos) << st.error().message();
  // The error must not reveal the key. It is searched for without its trailing "=", so a copy
  // lacking the padding is found too.
  EXPECT_EQ(st.error().message().find("d3Jvbmc"), std::string::npos);

  auto h = MakeHub(hub_->ConnectionString());
  st = h->Receive("9", "$Default", rec.Fn());
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("amqp:not-found"), std::string::npos) << st.error().message();

  // The refusing detach comes in a later read than the attach, as on a busy machine or network.
  st = h->Receive("late-refusal", "$Default", rec.Fn());
  ASSERT_FALSE(st.has_value()) << "a refused link was reported open";
  EXPECT_NE(st.error().message().find("amqp:not-found"), std::string::npos) << st.error().message();
}

// A saved offset wins even when a time is set, as in the first case. Without one the time is used
// in milliseconds, and the zero time gives '0', the start of the partition.
TEST(ReceiverTest, SelectorFollowsTheSavedPosition) {
  const TimePoint t(std::chrono::milliseconds(1700000000123));
  struct Case {
    Checkpoint cp;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Checkpoint{"4096", 12, t}, "amqp.annotation.x-opt-offset > '4096'"},
      {Checkpoint{"", 0, t}, "amqp.annotation.x-opt-enqueued-time > '1700000000123'"},
      {Checkpoint{}, "amqp.annotation.x-opt-enqueued-time > '0'"},
  };
  for (const Case& c : cases) EXPECT_EQ(SelectorFor(c.cp), c.want);
}

TEST(ReceiverTest, SilentHubTimesOut) {
  // A listener that accepts and never speaks.
  int port = 0;
  const int fd = testport::ListenLoopback(&port, 4);
  ASSERT_GE(fd, 0);
  const std::string url = "amqp://127.0.0.1:" + std::to_string(port);

  // Reading gives an empty position and writing succeeds, so Open gets past the checkpoint step
  // and can fail only later.
  struct NoCheckpoints : Checkpointer {
    Checkpoint Read(const std::string&, const std::string&) override { return {}; }
    base::Status Write(const std::string&, const std::string&, const Checkpoint&) override {
      return base::Ok();
    }
  } cps;
  auto cs = ParseConnectionString(
      "Endpoint=sb://x.y/;SharedAccessKeyName=a;SharedAccessKey=b;"
      "EntityPath=h");
  ASSERT_TRUE(cs.has_value());
  auto tokens = TokenProvider::New("a", "b");
  ReceiverOptions ro;
  ro.open_timeout = 300ms;
  // The explicit url sends the connection to the local listener; the host in the connection string
  // serves only for the token audience.
  auto r = PartitionReceiver::Open(
      MakeEndpoint(*cs, std::make_shared<const TokenProvider>(*tokens), url), "$Default", "0", &cps,
      [](const Event&) { return base::Ok(); }, ro);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::kKindTimeout)) << r.error().message();
  // Closed only after Open returned: closing earlier could end the attempt with a connection error
  // instead of the timeout.
  close(fd);
}

}  // namespace
}  // namespace mv::eventhubs
