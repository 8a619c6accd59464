/*
 * Drives the Docker tailer against a stub engine on a Unix socket and checks which lines reach the
 * ingester, what each request asks for and how failures show in health and logs. The fixture joins
 * a fake clock, a recording ingester and a captured log. A test starts a tailer, writes to the
 * stub, then polls until the lines or counts arrive. Retry pauses run on the fake clock, so a test
 * waits for the pending timer before it moves the time.
 */
#include "internal/input/docker/tailer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "engine_stub/engine_stub.h"
#include "pkg/log/capture.h"
#include "pkg/log/log.h"

namespace mv::input::docker {
namespace {

using namespace std::chrono_literals;
using mv::testing::EngineStub;
using mv::testing::StubContainer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The 64 hexadecimal digits of a full container id; message ids and names carry the first 12,
// "0123456789ab".
const std::string kID = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Checks the id of each message as it arrives and keeps its text. Lines can be handed over while
// the test polls, so the list is used under the mutex and comes back as a copy.
class RecordingIngester : public types::Ingester {
 public:
  void Ingest(ilog::Message msg) override {
    std::lock_guard lock(mu_);
    EXPECT_EQ(msg.ID, "t|stat|h|Docker|web:1-0123456789ab");
    EXPECT_EQ(msg.Timestamp, 0);
    lines_.emplace_back(msg.DataView());
  }
  std::string Name() const override { return "recording"; }
  base::Status Stop() override {
    stops_.fetch_add(1);
    return base::Ok();
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return lines_.size();
  }
  int stops() const { return stops_.load(); }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::atomic<int> stops_{0};
};

using testwait::Eventually;

// Finds one parameter of a raw query string. The key is compared together with its "=", so a
// longer key with the same beginning does not match. "%3A" is turned back into ":", other escapes
// stay as they are: "00%3A00%3A05" gives "00:00:05". A missing key gives "<absent>", which differs
// from a present but empty value.
std::string QueryValue(const std::string& query, const std::string& key) {
  for (size_t pos = 0; pos <= query.size();) {
    size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    std::string_view kv(query.data() + pos, amp - pos);
    if (kv.starts_with(key + "=")) {
      std::string v(kv.substr(key.size() + 1));
      for (size_t p; (p = v.find("%3A")) != std::string::npos;) v.replace(p, 3, ":");
      return v;
    }
    pos = amp + 1;
  }
  return "<absent>";
}

class DockerTailerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = std::make_shared<log::CapturedLines>();
    previous_ = log::SetWriterForTest(logs_);
  }
  void TearDown() override { log::SetWriterForTest(previous_); }

  // The tailer is given the address of `clock_`, a fixture member, so it has to be gone before the
  // fixture is; the tests hold it as a local.
  std::unique_ptr<Tailer> Make(const std::string& socket, std::chrono::nanoseconds timeout = 60s) {
    records::SourceDef def;
    def.Tag = "t";
    def.Host = "h";
    def.Type = "Docker";
    def.ContainerID = kID;
    def.ContainerImage = "web:1";
    dockerext::EngineClient::Options copts;
    copts.socket_path = socket;
    copts.request_timeout = timeout;
    auto cli = dockerext::EngineClient::New(copts);
    EXPECT_TRUE(cli.has_value());
    TailerOptions opts;
    opts.clock = &clock_;
    opts.client = *cli;
    auto t = NewTailer(def, ing_, opts);
    EXPECT_TRUE(t.has_value());
    return std::move(*t);
  }

  double Metric(Tailer& t, const std::string& key) {
    return std::get<double>(t.Health()->Metrics.at(key));
  }

  base::FakeClock clock_;
  std::shared_ptr<RecordingIngester> ing_ = std::make_shared<RecordingIngester>();
  std::shared_ptr<log::CapturedLines> logs_;
  std::shared_ptr<log::Writer> previous_;
};

TEST_F(DockerTailerTest, ReadsFromItsStartAndAgainAfterARestart) {
  EngineStub stub;
  stub.AddContainer(StubContainer{.id = kID, .names = {"/web"}, .image = "web:1"});
  // Written before a stream is open, so it reaches none. `since` is the start time, and "before"
  // must not appear among the lines below.
  EXPECT_EQ(stub.WriteLogs(kID, EngineStub::Frame(1, "before\n")), 0);
  auto t = Make(stub.socket_path());
  ASSERT_TRUE(t->Start().has_value());
  ASSERT_TRUE(stub.WaitForLogStreams(kID, 1));

  auto reqs = stub.RequestsTo("/logs");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(QueryValue(reqs[0].query, "since"), "2024-01-01T00:00:00.000000000Z");
  EXPECT_EQ(QueryValue(reqs[0].query, "follow"), "1");
  EXPECT_EQ(QueryValue(reqs[0].query, "stdout"), "1");
  EXPECT_EQ(QueryValue(reqs[0].query, "stderr"), "1");
  EXPECT_EQ(QueryValue(reqs[0].query, "tail"), "<absent>");

  // One byte more than a 65536-byte record: the first 65536 come out as one line, and the
  // remaining "x", ended by the line feed of the next frame, as another.
  const std::string big(65537, 'x');
  stub.WriteLogs(kID, EngineStub::Frame(1, "a\nb\n") + EngineStub::Frame(2, "c\r\n"));
  stub.WriteLogs(kID, EngineStub::Frame(1, big.substr(0, 65536)));
  stub.WriteLogs(kID, EngineStub::Frame(1, "x\nlast without line feed"));
  clock_.Advance(5s);  // the stream ends 5 s after it began
  stub.StopContainer(kID);
  ASSERT_TRUE(Eventually([&] { return ing_->Count() == 6; }));
  EXPECT_THAT(ing_->Lines(),
              ElementsAre("a", "b", "c", big.substr(0, 65536), "x", "last without line feed"));
  // The long record is counted and logged; a clean end is neither.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_EQ(Metric(*t, "error.count"), 1);
  EXPECT_EQ(Metric(*t, "error.count.ten_minutes"), 1);
  EXPECT_THAT(logs_->Text(), HasSubstr("over 65536 bytes"));
  EXPECT_THAT(logs_->Text(), ::testing::Not(HasSubstr("reading standard input")));
  EXPECT_EQ(std::get<bool>(t->Health()->Metrics.at("running")), true);
  EXPECT_EQ(t->Health()->Status, "ok");

  // Restarted within the pause: asked again 1 s after the end, for what came since the end.
  stub.StartContainer(kID);
  // The timer awaited above is the retry pause. This moves the clock from 5 s to 6 s, while
  // `since` stays at 5 s, when the stream ended.
  clock_.Advance(1s);
  ASSERT_TRUE(stub.WaitForLogStreams(kID, 1));
  reqs = stub.RequestsTo("/logs");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(QueryValue(reqs[1].query, "since"), "2024-01-01T00:00:05.000000000Z");
  stub.WriteLogs(kID, EngineStub::Frame(1, "again\n"));
  ASSERT_TRUE(Eventually([&] { return ing_->Count() == 7; }));
  EXPECT_EQ(ing_->Lines().back(), "again");

  (void)t->Stop();
  EXPECT_EQ(ing_->stops(), 1);
  // The stub sees the closed connection on its own thread, a moment after the stop.
  EXPECT_TRUE(Eventually([&] { return stub.OpenLogStreams(kID) == 0; }));
  EXPECT_TRUE(health::DefaultRegistry().View(t->Name()).is_null());
  EXPECT_EQ(t->Name(), "t|stat|h|Docker|web:1-0123456789ab|tailer");
}

TEST_F(DockerTailerTest, TerminalOutputIsUnframed) {
  EngineStub stub;
  stub.AddContainer(StubContainer{.id = kID, .names = {"/web"}, .image = "web:1", .tty = true});
  auto t = Make(stub.socket_path());
  ASSERT_TRUE(t->Start().has_value());
  ASSERT_TRUE(stub.WaitForLogStreams(kID, 1));
  // Bare bytes, without the frame header that tells the two output streams apart; the text is
  // still split into lines and loses its carriage return.
  stub.WriteLogs(kID, "plain\r\nbytes\n");
  ASSERT_TRUE(Eventually([&] { return ing_->Count() == 2; }));
  EXPECT_THAT(ing_->Lines(), ElementsAre("plain", "bytes"));
  (void)t->Stop();
}

TEST_F(DockerTailerTest, FailedRequestsAreCountedLoggedAndTriedAgain) {
  EngineStub stub;  // knows no container: every request is a 404
  auto t = Make(stub.socket_path());
  ASSERT_TRUE(t->Start().has_value());
  // The status turns with the sixth error in the window: n = 5 is still "ok", n = 6 is "nok".
  // Waiting for the timer first makes sure that the pause has begun, so that moving the clock by
  // the longest delay ends it.
  for (uint64_t n = 1; n <= 6; ++n) {
    ASSERT_TRUE(Eventually([&] { return t->streamsEnded() == n; }));
    EXPECT_EQ(Metric(*t, "error.count.ten_minutes"), static_cast<double>(n));
    EXPECT_EQ(t->Health()->Status, n > 5 ? "nok" : "ok") << n;
    ASSERT_TRUE(clock_.WaitForTimers(1));
    clock_.Advance(kMaxRetryDelay);
  }
  (void)t->Stop();
  EXPECT_THAT(logs_->Text(), HasSubstr("Failed to request logs of container \"" + kID + "\""));
  EXPECT_THAT(logs_->Text(), HasSubstr("404"));
  EXPECT_TRUE(ing_->Lines().empty());
}

TEST_F(DockerTailerTest, StopAbortsAPendingRequest) {
  // An engine that takes connections and never answers.
  std::string dir = std::filesystem::temp_directory_path() / "docker-tailer-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string socket = dir + "/engine.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Connections complete in the backlog, so the client can connect and send although nothing here
  // calls accept.
  ASSERT_EQ(::listen(fd, 16), 0);

  auto t = Make(socket, /*timeout=*/std::chrono::hours(1));  // only Stop can end the request
  ASSERT_TRUE(t->Start().has_value());
  std::this_thread::sleep_for(50ms);  // let the request go out; not needed for correctness
  // Run on another thread so that the wait has a limit. A request ended by Stop is not counted as
  // an error.
  auto stopped = std::async(std::launch::async, [&] { (void)t->Stop(); });
  ASSERT_EQ(stopped.wait_for(testwait::ScaledWait(60s)), std::future_status::ready);
  EXPECT_EQ(Metric(*t, "error.count"), 0);
  EXPECT_EQ(ing_->stops(), 1);
  ::close(fd);
  std::filesystem::remove_all(dir);
}

// A stop before the first start leaves the ingester alone, and repeated calls add nothing: one
// stream, one request, one ingester stop.
TEST_F(DockerTailerTest, StartAndStopActOnce) {
  EngineStub stub;
  stub.AddContainer(StubContainer{.id = kID, .names = {"/web"}, .image = "web:1"});
  auto t = Make(stub.socket_path());
  (void)t->Stop();
  EXPECT_EQ(ing_->stops(), 0);
  ASSERT_TRUE(t->Start().has_value());
  ASSERT_TRUE(t->Start().has_value());
  ASSERT_TRUE(stub.WaitForLogStreams(kID, 1));
  EXPECT_EQ(stub.OpenLogStreams(kID), 1);
  (void)t->Stop();
  (void)t->Stop();
  EXPECT_EQ(ing_->stops(), 1);
  EXPECT_EQ(stub.RequestsTo("/logs").size(), 1u);
}

// The parenthesis is never closed, so the pattern does not compile. The fallback takes "one" as
// the token and advances 5 bytes, 3 for the text and 2 for the line end; "two" has no line end yet
// and is left for later input.
TEST(GetSplitFuncTest, InvalidPatternFallsBackToPlainLines) {
  auto split = GetSplitFunc("(unclosed");
  auto r = split("one\r\ntwo", false);
  EXPECT_EQ(r.advance, 5u);
  EXPECT_EQ(r.token, "one");
}

}  // namespace
}  // namespace mv::input::docker
