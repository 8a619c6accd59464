/*
 * Tests the event hub tailer at three depths: HandleEvent called directly, construction with good
 * and broken settings, and whole runs against a local AMQP hub and blob store. The fixture's
 * ingester, log, checkpoint directory and hub are shared by the tailers of one test, so a second
 * tailer adds to what the first delivered. Tests that need the hub call StartHub first and skip
 * when its peers are missing. Events arrive on receiver threads, so results are polled, and a
 * short sleep before some final comparisons gives duplicates time to show.
 */
#include "internal/input/eventhub/tailer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/eventually.h"
#include "base/free_port.h"
#include "base/testpeer.h"
#include "pkg/eventhubs/eventhubs_testing.h"
#include "pkg/log/log.h"

namespace mv::input::eventhub {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testwait::Eventually;

// Keeps whole messages, so that tests can check ids and fields as well as text. Messages returns a
// copy taken under the mutex, which the receivers' threads share with the test.
class RecordingIngester : public types::Ingester {
 public:
  void Ingest(ilog::Message msg) override {
    std::lock_guard lock(mu_);
    msgs_.push_back(std::move(msg));
  }
  std::string Name() const override { return "recording"; }
  base::Status Stop() override {
    stops_.fetch_add(1);
    return base::Ok();
  }
  std::vector<ilog::Message> Messages() {
    std::lock_guard lock(mu_);
    return msgs_;
  }
  // Sorted, because events of different partitions arrive in no fixed order; comparisons check
  // content and number, not the order of delivery.
  std::vector<std::string> Data() {
    std::vector<std::string> out;
    for (const auto& m : Messages()) out.emplace_back(m.DataView());
    std::sort(out.begin(), out.end());
    return out;
  }
  size_t Count() { return Messages().size(); }
  int stops() const { return stops_.load(); }

 private:
  std::mutex mu_;
  std::vector<ilog::Message> msgs_;
  std::atomic<int> stops_{0};
};

// Collects log lines from several threads. Count gives the number of lines that contain `part`,
// not the number of occurrences; All joins the lines so that a test can search the whole log for a
// key.
class CaptureLog : public log::Writer {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  int Count(std::string_view part) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) {
      return l.find(part) != std::string::npos;
    }));
  }
  std::string All() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l;
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The hub key and, below it, the storage key. Error texts and log lines are searched for them, so
// neither may be a word that turns up there for another reason.
constexpr char kKey[] = "aHViLWtleS1mb3ItdGVzdHM=";
constexpr char kStorageKeyText[] = "c3RvcmFnZS1zZWNyZXQ=";

// Names the same entity path, key name and default key with which StartHub creates its hub; a
// change on one side needs the other.
std::string ConnString(const std::string& key = kKey) {
  return "Endpoint=sb://mvtestns.servicebus.windows.net/;SharedAccessKeyName=listen;"
         "SharedAccessKey=" +
         key + ";EntityPath=orders";
}

// An empty `partitions` selects the processor host, a filled one partition mode. The repeated
// SetSettings calls rely on each returning the settings already there, so that the connection
// string survives the later calls.
records::SourceDef HubDef(const std::string& dir, std::vector<std::string> partitions) {
  records::SourceDef def;
  def.Tag = "t";
  def.Host = "h";
  def.Type = std::string(records::kSourceEventHub);
  def.SetSettings<records::EventHubSettings>().ConnectionString = ConnString();
  def.SetSettings<records::EventHubSettings>().PartitionIDs = std::move(partitions);
  def.SetSettings<records::EventHubSettings>().CheckpointDirectory = dir;
  return def;
}

class EventHubTailerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("mv-eht-" + eventhubs::NewUUID());
    capture_ = std::make_shared<CaptureLog>();
    old_writer_ = log::SetWriterForTest(capture_);
  }
  void TearDown() override {
    log::SetWriterForTest(old_writer_);
    fs::remove_all(dir_);
  }

  // Starts the rhea hub; false, with `skip_reason_` set when its peers are missing, when it did
  // not start.
  bool StartHub() {
    const std::string missing =
        eventhubs::testing::NodePeersMissing(MV_NODE_PROGRAM, MV_NODE_PEERS_DIR);
    if (!missing.empty()) {
      skip_reason_ = missing;
      return false;
    }
    hub_ = std::make_unique<eventhubs::testing::TestHub>(
        MV_NODE_PROGRAM, MV_SOURCE_DIR, MV_NODE_PEERS_DIR, "orders", "listen", kKey);
    // A hub that did not come up leaves `skip_reason_` empty, so the caller fails instead of
    // skipping.
    return hub_->Port() > 0;
  }

  // Short recovery and rebalance pauses let a test see a dropped link or a moved partition far
  // sooner than the 10 s defaults would, while the 60 s limit leaves room on a slow machine.
  // Without a hub the URL is empty, which is enough for a tailer that is not started.
  TailerOptions Local() {
    TailerOptions o;
    o.amqp_url = hub_ ? hub_->Url() : "";
    o.limit = 60s;
    o.recovery_interval = 50ms;
    o.rebalance_interval = 100ms;
    return o;
  }

  // Uses the fixture's ingester and does not start the tailer. A failure is reported here with its
  // text and gives null.
  std::unique_ptr<Tailer> Make(records::SourceDef def, TailerOptions o) {
    auto t = NewTailer(std::move(def), ing_, nullptr, std::move(o));
    EXPECT_TRUE(t.has_value()) << t.error().message();
    return t ? std::move(*t) : nullptr;
  }

  // A file that does not exist yet reads as empty, so Eventually can poll a checkpoint before it
  // is written.
  std::string ReadFile(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
  std::shared_ptr<CaptureLog> capture_;
  std::shared_ptr<log::Writer> old_writer_;
  std::shared_ptr<RecordingIngester> ing_ = std::make_shared<RecordingIngester>();
  std::unique_ptr<eventhubs::testing::TestHub> hub_;
  std::string skip_reason_;
};

// Six of the nine cases are rejected, for five kinds of reason: "plain text" and "trailing text"
// both fail as not JSON, and the array, "@t", "InvocationId" and "SourceContext" cases have a kind
// each. The plain event at the end makes seven rejections and adds no kind, hence the 7, 1 and 5
// in the last checks.
TEST_F(EventHubTailerTest, HandlerTurnsStructuredLogEventsIntoMessages) {
  struct Case {
    std::string name;
    std::string data;
    bool ok;
    std::map<std::string, std::string> fields;  // "invocation_id" "*" is a fresh UUID
  };
  const std::vector<Case> cases = {
      {"four texts",
       R"({"@t":"2024-05-01T10:00:00Z","@mt":"done {x}","SourceContext":"Fn","InvocationId":"inv-1","x":3})",
       true,
       {{"timestamp", "2024-05-01T10:00:00Z"},
        {"message", "done {x}"},
        {"source_context", "Fn"},
        {"invocation_id", "inv-1"}}},
      {"second invocation key",
       R"({"@mt":"m","InvocationId":"","MS_FunctionInvocationId":"ms-2"})",
       true,
       {{"timestamp", ""}, {"message", "m"}, {"source_context", ""}, {"invocation_id", "ms-2"}}},
      {"no invocation key",
       R"({"@t":"t"})",
       true,
       {{"timestamp", "t"}, {"message", ""}, {"source_context", ""}, {"invocation_id", "*"}}},
      {"plain text", "GET /index.html 200", false, {}},
      {"array", R"(["@t"])", false, {}},
      {"number value", R"({"@t":5})", false, {}},
      {"null invocation", R"({"InvocationId":null})", false, {}},
      {"object value", R"({"SourceContext":{"a":1}})", false, {}},
      {"trailing text", R"({"@t":"x"} tail)", false, {}},
  };
  // Never started: HandleEvent is called on the test's own thread, so neither a hub nor a wait is
  // needed.
  auto t = Make(HubDef(dir_.string(), {"0"}), Local());
  ASSERT_TRUE(t);
  size_t accepted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    eventhubs::Event ev;
    ev.Data = c.data;
    auto st = t->HandleEvent(ev);
    ASSERT_EQ(st.has_value(), c.ok);
    auto msgs = ing_->Messages();
    if (!c.ok) {
      ASSERT_EQ(msgs.size(), accepted) << "a rejected event is not handed over";
      continue;
    }
    ASSERT_EQ(msgs.size(), ++accepted);
    const ilog::Message& m = msgs.back();
    EXPECT_EQ(m.ID, "t|stat|h|eventhub|sb://mvtestns.servicebus.windows.net/#orders");
    EXPECT_EQ(m.DataView(), c.data);
    EXPECT_EQ(m.Timestamp, 0);
    auto want = c.fields;
    // A made id cannot be known in advance, so its form is checked and the id then copied into the
    // expected fields. In the 8-4-4-4-12 form there are 36 characters, and index 14 starts the
    // third group, which holds the UUID version, 4 for a random one.
    if (want["invocation_id"] == "*") {
      const std::string& id = m.Fields.at("invocation_id");
      EXPECT_EQ(id.size(), 36u);
      EXPECT_EQ(id[14], '4') << id;
      want["invocation_id"] = id;
    }
    EXPECT_EQ(m.Fields, (ilog::FieldMap(want.begin(), want.end())));
  }
  // Two events without invocation ids get two ids.
  eventhubs::Event empty;
  empty.Data = "{}";
  ASSERT_TRUE(t->HandleEvent(empty).has_value());
  EXPECT_NE(ing_->Messages()[2].Fields.at("invocation_id"),
            ing_->Messages().back().Fields.at("invocation_id"));
  // Counted every time, warned once per kind.
  eventhubs::Event plain;
  plain.Data = "more plain text";
  EXPECT_FALSE(t->HandleEvent(plain).has_value());
  EXPECT_EQ(std::get<double>(t->Health()->Metrics.at("rejected.count")), 7.0);
  EXPECT_EQ(capture_->Count("rejected an event: event is not JSON"), 1) << capture_->All();
  EXPECT_EQ(capture_->Count("rejected an event"), 5) << capture_->All();
}

// No tailer is started in this test and no hub or store is running, so success and failure come
// from the settings and the directory alone.
TEST_F(EventHubTailerTest, ConstructionChoosesTheModeAndReportsItsFailures) {
  // A file where the checkpoint directory should be.
  fs::create_directories(dir_);
  std::ofstream(dir_ / "file") << "x";
  auto no_dir = NewTailer(HubDef((dir_ / "file" / "sub").string(), {"0"}), ing_, nullptr, {});
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_TRUE(no_dir.error().message().starts_with(
      "failed to create eventhub file persister for directory \"" + (dir_ / "file/sub").string() +
      "\", err: "))
      << no_dir.error().message();

  auto def = HubDef(dir_.string(), {"0"});
  def.SetSettings<records::EventHubSettings>().ConnectionString =
      "Endpoint=sb://mvtestns.servicebus.windows.net/;EntityPath=orders";
  auto no_key = NewTailer(def, ing_, nullptr, {});
  ASSERT_FALSE(no_key.has_value());
  EXPECT_EQ(no_key.error().message(),
            "failed to create eventhub client, hub: {Endpoint:sb://mvtestns.servicebus.windows."
            "net/ EntityPath:orders}, err: connection string has no SharedAccessKeyName");

  struct Case {
    std::string name;
    std::string conn, account, key, container;
    std::string want_prefix;
  };
  // Each row breaks one setting and leaves those checked before it usable, so Prepare gets exactly
  // as far as the prefix says.
  const std::vector<Case> cases = {
      {"part without =", ConnString() + ";stray", "acct", kStorageKeyText, "c",
       "failed to parse event hub connection string, err: "},
      {"key name in lower case is fine but no entity path",
       "endpoint=sb://ns.servicebus.windows.net/;sharedaccesskeyname=listen;sharedaccesskey=" +
           std::string(kKey),
       "acct", kStorageKeyText, "c", "failed to parse event hub connection string, err: "},
      {"storage key not base64", ConnString(), "acct", "not*base64*secret", "c",
       "failed to create shared key credential for azure storage account, err: "},
      {"no account", ConnString(), "", kStorageKeyText, "c",
       "failed to create shared key credential for azure storage account, err: "},
      {"no container", ConnString(), "acct", kStorageKeyText, "",
       "failed to create eventhub storage leasercheckpointer, err: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No partition ids, which leads to the processor-host branch.
    auto d = HubDef(dir_.string(), {});
    d.SetSettings<records::EventHubSettings>().ConnectionString = c.conn;
    d.SetSettings<records::EventHubSettings>().StorageAccountName = c.account;
    d.SetSettings<records::EventHubSettings>().StorageAccountKey = c.key;
    d.SetSettings<records::EventHubSettings>().StorageContainerName = c.container;
    auto t = NewTailer(d, ing_, nullptr, {});
    ASSERT_FALSE(t.has_value());
    const std::string& text = t.error().message();
    EXPECT_TRUE(text.starts_with(c.want_prefix)) << text;
    EXPECT_EQ(text.find(kKey), std::string::npos) << text;
    EXPECT_EQ(text.find(c.key), std::string::npos) << text;
  }

  // Key names of the connection string are matched without regard to case, so this mixed spelling
  // is accepted.
  auto eph = HubDef(dir_.string(), {});
  eph.SetSettings<records::EventHubSettings>().ConnectionString =
      "endpoint=sb://mvtestns.servicebus.windows.net/;SHAREDACCESSKEYNAME=listen;"
      "SharedAccessKey=" +
      std::string(kKey) + ";ENTITYPATH=orders";
  eph.SetSettings<records::EventHubSettings>().StorageAccountName = "acct";
  eph.SetSettings<records::EventHubSettings>().StorageAccountKey = kStorageKeyText;
  eph.SetSettings<records::EventHubSettings>().StorageContainerName = "c";
  auto host = Make(eph, {});
  ASSERT_TRUE(host);
  EXPECT_TRUE(host->UsesProcessorHost());
  auto part = Make(HubDef(dir_.string(), {"0"}), {});
  ASSERT_TRUE(part);
  EXPECT_FALSE(part->UsesProcessorHost());
  EXPECT_EQ(part->Name(), "t|stat|h|eventhub|sb://mvtestns.servicebus.windows.net/#orders-tailer");
  EXPECT_EQ(capture_->All().find(kKey), std::string::npos);
}

TEST_F(EventHubTailerTest, UnreachableHubFailsStartAndLeavesItStopped) {
  int port = 0;
  // Connections reach the backlog but nothing here answers in AMQP, so opening a link can end only
  // by the limit.
  const int fd = testport::ListenLoopback(&port, 4);
  ASSERT_GE(fd, 0);
  TailerOptions o;
  o.amqp_url = "amqp://127.0.0.1:" + std::to_string(port);
  o.limit = 300ms;
  auto t = Make(HubDef(dir_.string(), {"0", "1"}), o);
  ASSERT_TRUE(t);
  // The second round shows that a failed start can be tried again. Both stop at partition 0 with
  // the full 300 ms in the text, as the rounding up in StartPartitions hides the fraction already
  // used; partition 1 is not reached.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto st = t->Start();
    ASSERT_FALSE(st.has_value()) << "attempt " << attempt;
    EXPECT_TRUE(st.error().message().starts_with(
        "failed to start receiving from partition 0, hub: {Endpoint:sb://mvtestns.servicebus."
        "windows.net/ EntityPath:orders}, err: timed out after 300ms"))
        << st.error().message();
    EXPECT_FALSE(std::get<bool>(t->Health()->Metrics.at("running")));
    EXPECT_TRUE(health::DefaultRegistry().View(t->Name()).is_null());
  }
  (void)t->Stop();
  EXPECT_EQ(ing_->stops(), 0) << "a tailer that never ran leaves its ingester alone";
  close(fd);
}

TEST_F(EventHubTailerTest, PartitionsReadFromTheStartAndResumeAfterTheirCheckpoints) {
  if (!StartHub()) {
    if (!skip_reason_.empty()) MV_SKIP_WITHOUT_PEER(skip_reason_);
    GTEST_FAIL() << "hub did not start";
  }
  hub_->Send("0", R"({"@mt":"a"})");
  hub_->Send("1", R"({"@mt":"b"})");
  // Checkpoint names join the namespace, the entity path, the consumer group and the partition;
  // "$Default" appears without its dollar sign.
  const fs::path file0 = dir_ / "mvtestns_orders_Default_0";
  const fs::path file1 = dir_ / "mvtestns_orders_Default_1";
  {
    auto t = Make(HubDef((dir_).string(), {"0", "1"}), Local());
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->Start().has_value());
    EXPECT_FALSE(health::DefaultRegistry().View(t->Name()).is_null());
    ASSERT_TRUE(Eventually([&] { return ing_->Count() == 2; }));
    ASSERT_TRUE(Eventually([&] { return ReadFile(file1).find("\"7\"") != std::string::npos; }));
    const std::string before = ReadFile(file0);
    // The hub gives the first event of a partition offset "7" and sequence number 0; "c", the
    // third event sent to partition 0, has offset "207".
    EXPECT_TRUE(before.starts_with(R"({"offset":"7","sequenceNumber":0,"enqueueTime":"20)"))
        << before;
    hub_->Send("0", "plain text");
    ASSERT_TRUE(Eventually([&] { return capture_->Count("rejected an event") == 1; }));
    EXPECT_EQ(ReadFile(file0), before) << "a rejected event is not recorded";
    hub_->Send("0", R"({"@mt":"c"})");
    ASSERT_TRUE(Eventually([&] { return ing_->Count() == 3; }));
    // The position of "c" lies past the rejected event, so recording it passes over that one too,
    // and a restart does not read it again.
    ASSERT_TRUE(Eventually([&] { return ReadFile(file0).find("\"207\"") != std::string::npos; }));
    (void)t->Stop();
    EXPECT_EQ(ing_->stops(), 1);
    EXPECT_TRUE(health::DefaultRegistry().View(t->Name()).is_null());
  }
  hub_->Send("1", R"({"@mt":"d"})");
  auto t = Make(HubDef(dir_.string(), {"0", "1"}), Local());
  ASSERT_TRUE(t->Start().has_value());
  ASSERT_TRUE(Eventually([&] { return ing_->Count() == 4; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ing_->Data(), (std::vector<std::string>{R"({"@mt":"a"})", R"({"@mt":"b"})",
                                                    R"({"@mt":"c"})", R"({"@mt":"d"})"}));
  auto stats = hub_->Stats();
  // Partitions open in the order given, so the last selector belongs to partition 1 and starts
  // after its recorded offset "7". The first one comes from the run without checkpoints and asks
  // for events from the start.
  EXPECT_EQ(stats["selectors"].back(), "amqp.annotation.x-opt-offset > '7'") << stats.dump();
  EXPECT_EQ(stats["selectors"][0], "amqp.annotation.x-opt-enqueued-time > '0'") << stats.dump();
  (void)t->Stop();
}

// Like the default ingester: a hand-over waits while the pipeline is full and gives up once the
// ingester is stopped.
class FullPipelineIngester : public types::Ingester {
 public:
  // `waiting_` only grows, so a hand-over that has already been released still satisfies
  // WaitForHandOver. One condition variable serves both waits, hence notify_all and a predicate on
  // each side.
  void Ingest(ilog::Message) override {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return stopped_; });
  }
  std::string Name() const override { return "full"; }
  base::Status Stop() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
    return base::Ok();
  }
  bool WaitForHandOver() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testwait::ScaledWait(60s), [&] { return waiting_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool stopped_ = false;
};

TEST_F(EventHubTailerTest, StopEndsAWaitingHandOverWithoutRecordingIt) {
  if (!StartHub()) {
    if (!skip_reason_.empty()) MV_SKIP_WITHOUT_PEER(skip_reason_);
    GTEST_FAIL() << "hub did not start";
  }
  auto full = std::make_shared<FullPipelineIngester>();
  auto made = NewTailer(HubDef(dir_.string(), {"0"}), full, nullptr, Local());
  ASSERT_TRUE(made.has_value());
  auto& t = *made;
  ASSERT_TRUE(t->Start().has_value());
  hub_->Send("0", R"({"@mt":"held"})");
  ASSERT_TRUE(full->WaitForHandOver());
  (void)t->Stop();  // returns although the pipeline never took the event
  // The file exists with an empty offset: the held event was not recorded, or its own offset would
  // stand here.
  const std::string cp = ReadFile(dir_ / "mvtestns_orders_Default_0");
  EXPECT_TRUE(cp.starts_with(R"({"offset":"","sequenceNumber":0)")) << cp;

  // The next tailer reads the event again.
  auto again = Make(HubDef(dir_.string(), {"0"}), Local());
  ASSERT_TRUE(again->Start().has_value());
  ASSERT_TRUE(Eventually([&] { return ing_->Count() == 1; }));
  EXPECT_EQ(ing_->Data(), std::vector<std::string>{R"({"@mt":"held"})"});
  (void)again->Stop();
}

TEST_F(EventHubTailerTest, ADroppedLinkRecovers) {
  if (!StartHub()) {
    if (!skip_reason_.empty()) MV_SKIP_WITHOUT_PEER(skip_reason_);
    GTEST_FAIL() << "hub did not start";
  }
  auto t = Make(HubDef(dir_.string(), {"0"}), Local());
  ASSERT_TRUE(t->Start().has_value());
  hub_->Send("0", R"({"@mt":"a"})");
  ASSERT_TRUE(Eventually([&] { return ing_->Count() == 1; }));
  // The link is closed from the hub's side while the tailer runs on. "b" is sent once a link is
  // open again, and the exact list below shows that "a" was not delivered twice.
  ASSERT_EQ(hub_->Detach("0")["detached"], 1);
  ASSERT_TRUE(Eventually([&] { return hub_->Stats()["open"]["0"] == 1; }));
  hub_->Send("0", R"({"@mt":"b"})");
  ASSERT_TRUE(Eventually([&] { return ing_->Count() == 2; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ing_->Data(), (std::vector<std::string>{R"({"@mt":"a"})", R"({"@mt":"b"})"}));
  EXPECT_TRUE(std::get<bool>(t->Health()->Metrics.at("running")));
  (void)t->Stop();
}

TEST_F(EventHubTailerTest, ProcessorHostsShareTheHubThroughTheBlobStore) {
  if (!StartHub()) {
    if (!skip_reason_.empty()) MV_SKIP_WITHOUT_PEER(skip_reason_);
    GTEST_FAIL() << "hub did not start";
  }
  eventhubs::testing::TestBlobStore store(MV_NODE_PROGRAM, MV_NODE_PEERS_DIR,
                                          fs::temp_directory_path().string());
  ASSERT_GT(store.Port(), 0) << "azurite did not start";
  auto def = HubDef("", {});
  def.SetSettings<records::EventHubSettings>().StorageAccountName = store.Account();
  def.SetSettings<records::EventHubSettings>().StorageAccountKey = store.Key();
  def.SetSettings<records::EventHubSettings>().StorageContainerName = "eph";
  TailerOptions o = Local();
  o.blob_endpoint = store.Endpoint();
  // The second host needs its own ingester so that the share of each can be counted; Make would
  // give it the fixture's.
  auto ing_b = std::make_shared<RecordingIngester>();

  auto a = Make(def, o);
  ASSERT_TRUE(a->Start().has_value());
  // Alone, the first host takes both partitions. Waiting for that before the second starts means
  // that the even split below comes from a partition that moved.
  ASSERT_TRUE(Eventually([&] { return a->processor()->Owned().size() == 2; }));
  auto b_made = NewTailer(def, ing_b, nullptr, o);
  ASSERT_TRUE(b_made.has_value());
  auto& b = *b_made;
  ASSERT_TRUE(b->Start().has_value());
  ASSERT_TRUE(Eventually(
      [&] { return a->processor()->Owned().size() == 1 && b->processor()->Owned().size() == 1; }));
  // Three rebalance intervals of 100 ms, to see that the split of one each holds. The events are
  // sent after it, since a partition that changes hands meanwhile could have events read twice.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(b->processor()->Owned().size(), 1u);
  std::vector<std::string> want;
  for (int i = 0; i < 5; ++i) {
    for (std::string p : {"0", "1"}) {
      const std::string body = "{\"@mt\":\"" + p + std::to_string(i) + "\"}";
      hub_->Send(p, body);
      want.push_back(body);
    }
  }
  // Ten bodies, five for each partition. The hosts deliver in no fixed order, so the expected list
  // and the joined results are both sorted before they are compared.
  std::sort(want.begin(), want.end());
  ASSERT_TRUE(Eventually([&] { return ing_->Count() + ing_b->Count() == want.size(); }));
  std::this_thread::sleep_for(200ms);
  auto got = ing_->Data();
  auto got_b = ing_b->Data();
  EXPECT_EQ(got.size(), 5u);
  EXPECT_EQ(got_b.size(), 5u);
  got.insert(got.end(), got_b.begin(), got_b.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  (void)a->Stop();
  (void)b->Stop();
  EXPECT_EQ(capture_->All().find(store.Key()), std::string::npos);
  EXPECT_EQ(capture_->All().find(kKey), std::string::npos);
}

}  // namespace
}  // namespace mv::input::eventhub
