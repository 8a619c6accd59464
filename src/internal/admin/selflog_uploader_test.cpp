/*
 * Runs the uploader against a stub HTTP backend and checks what arrives there. A fake clock stands
 * in for time, so the minute checks and ten-minute discoveries happen when a test advances it,
 * while the uploader's threads are real and have to be waited for. Tests usually set the discovery
 * reply, make the uploader, log lines, wait until its task has taken them, move the clock and then
 * decode the posts. Captured log text shows which path a discovery or flush took.
 */
#include "internal/admin/selflog_uploader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "backend_stub/backend_stub.h"
#include "base/eventually.h"
#include "base/task/clock.h"
#include "internal/admin/client.h"
#include "internal/runtime/runtime.h"
#include "pkg/log/capture.h"
#include "pkg/log/log.h"
#include "records/json_reader.h"

namespace mv::admin {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDiscoveryPath = "/v1/orgs/-/discovery/agent_log_ingest";
constexpr const char* kPostPath = "/v1/orgs/-/agents/logs";

// Inflates a whole gzip stream through a fixed buffer. Broken or truncated input ends the loop and
// returns what was decoded up to there.
std::string Gunzip(const std::string& in) {
  std::string out;
  z_stream zs{};
  // 15 is zlib's largest window and adding 16 makes it expect a gzip header and trailer instead of
  // zlib's own.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  char buf[16384];
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    int rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - zs.avail_out);
    // Gzip data may be several members one after another: input left over at the end of one means
    // another follows, so the state is reset and decoding goes on from the same position.
    if (rc == Z_STREAM_END && zs.avail_in > 0) {
      inflateReset(&zs);
      continue;
    }
    if (rc != Z_OK) break;
  }
  inflateEnd(&zs);
  return out;
}

// One post as the backend received it.
struct Post {
  nlohmann::json body;
  std::vector<nlohmann::json> records;
  // Matches the whole text of a record, not a part of it.
  bool Has(const std::string& raw) const {
    for (const auto& r : records) {
      if (r.value("raw", "") == raw) return true;
    }
    return false;
  }
};

// The payload is JSON text inside a JSON string and is parsed in a second step. A broken payload
// such as "{enabled" therefore still travels in a valid outer reply and fails in the payload
// parser.
std::string Resource(const std::string& payload) {
  return nlohmann::json::array({{{"type", "agent_log_ingest"}, {"payload", payload}}}).dump();
}

using testwait::Eventually;

class SelfLogUploaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Differs from the host names the tests pass in, so a record carrying "host-1" would show that
    // the option was ignored.
    SetHostNameProvider([] { return std::string("host-1"); });
    capture_ = std::make_shared<log::CapturedLines>();
    previous_ = log::SetWriterForTest(capture_);
    log::SetLevelWithName("debug");
    // Turns on trace lines for the uploader's source file; several tests look for their texts.
    log::SetTraceFilesForTest("internal/admin/selflog_uploader.cpp");
  }
  void TearDown() override {
    // Stopped while the capture writer is still installed and the stub still answers, because
    // stopping both logs and posts.
    if (uploader_) (void)uploader_->Stop();
    uploader_.reset();
    log::SetTraceFilesForTest("");
    log::SetLevelWithName("info");
    log::SetWriterForTest(previous_);
    SetHostNameProvider(nullptr);
  }

  // The first discovery happens inside Make, so the reply has to be set before it.
  void Provision(const std::string& payload) {
    stub_.SetReply("GET", kDiscoveryPath, {200, Resource(payload)});
  }

  void Make(const std::string& host = "hostB", const std::string& org = "org-1") {
    uploader_ = NewSelfLogUploader(
        NewClient(stub_.URL(), "0123456789abcdef0123456789abcdef0123"), "Morv", org,
        {WithSelfLogClock(clock_), WithSelfLogHost(host), WithSelfLogBuildVersion("v0.1.1")});
  }

  // Undoes the encoding in reverse: base64 to gzip to text with one JSON record per line. A tail
  // without a newline is not read as a record.
  std::vector<Post> Posts() const {
    std::vector<Post> posts;
    for (const auto& req : stub_.RequestsTo(kPostPath)) {
      Post p;
      p.body = nlohmann::json::parse(req.body);
      auto raw = records::Base64Decode(p.body.value("content", ""));
      EXPECT_TRUE(raw.has_value());
      std::string text = raw ? Gunzip(*raw) : "";
      size_t start = 0;
      for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        p.records.push_back(nlohmann::json::parse(text.substr(start, nl - start)));
      }
      posts.push_back(std::move(p));
    }
    return posts;
  }

  // Counts requests, so a stream that is offered again counts again.
  bool WaitPosts(size_t n) {
    return Eventually([&] { return stub_.RequestsTo(kPostPath).size() >= n; });
  }

  // Lines logged by the test thread reach the uploader's queue; wait until its task took them.
  bool WaitLogged(double n) {
    // The counter rises at the start of Process, before the write. That is enough, because a tick
    // sent afterwards is handled by the same task, after the batch is written.
    return Eventually(
        [&] { return std::get<double>(uploader_->Health()->Metrics["log.count"]) >= n; });
  }

  // Members are destroyed in reverse order, so the uploader goes before the clock and the stub it
  // uses.
  backend_stub::BackendStub stub_;
  base::FakeClock clock_;
  std::shared_ptr<log::CapturedLines> capture_;
  std::shared_ptr<log::Writer> previous_;
  std::shared_ptr<SelfLogUploader> uploader_;
};

TEST_F(SelfLogUploaderTest, SettingsDecideWhetherLinesAreCollected) {
  // Windows are given in nanoseconds, so 30000000000 is 30s. The limit 16777216 is the default
  // that applies when the size is absent or 0.
  struct Case {
    const char* name;
    const char* payload;  // null: no resource at all
    const char* host;
    const char* org;
    bool enabled;
    const char* trace;  // a text the discovery logs
  } cases[] = {
      {"empty org", R"({"enabled":true})", "hostB", "", false,
       "SelfLogUploader - orgID is empty so self log upload will be kept disabled"},
      {"not provisioned", nullptr, "hostB", "org-1", false,
       "SelfLogUploader - agent self log is not provisioned for this org"},
      {"disabled", R"({"enabled":false})", "hostB", "org-1", false,
       "SelfLogUploader - agent log upload for this org is disabled"},
      {"host listed", R"({"enabled":true,"allow_hosts":"hostA,hostB"})", "hostB", "org-1", true,
       "flushInterval: 0s, maxByteLimit: 16777216"},
      {"host not listed", R"({"enabled":true,"allow_hosts":"hostA,hostB"})", "hostC", "org-1",
       false, "SelfLogUploader - This agent (host = hostC) is not allowed to send self logs"},
      {"blank stays part of the name", R"({"enabled":true,"allow_hosts":"hostA, hostB"})", "hostB",
       "org-1", false, "This agent (host = hostB) is not allowed"},
      {"window and size", R"({"enabled":true,"window":30000000000,"size_byte":1000})", "hostB",
       "org-1", true, "flushInterval: 30s, maxByteLimit: 1000"},
      {"size 0 is the default", R"({"enabled":true,"size_byte":0})", "hostB", "org-1", true,
       "maxByteLimit: 16777216"},
      {"window as text", R"({"enabled":true,"window":"15s"})", "hostB", "org-1", false,
       "SelfLogUploader - failed to parse self-log config payload. err: "},
      {"not json", "{enabled", "hostB", "org-1", false,
       "SelfLogUploader - failed to parse self-log config payload. err: "},
  };
  // No waiting is needed in this loop: the first discovery has finished by the time Make returns.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.payload != nullptr) {
      Provision(c.payload);
    } else {
      // An empty list is a valid answer that holds no resource.
      stub_.SetReply("GET", kDiscoveryPath, {200, "[]"});
    }
    Make(c.host, c.org);
    EXPECT_EQ(uploader_->Enabled(), c.enabled);
    EXPECT_EQ(std::get<bool>(uploader_->Health()->Metrics["enabled"]), c.enabled);
    EXPECT_NE(capture_->Text().find(c.trace), std::string::npos) << capture_->Text();
    // With an empty organisation no settings request may be sent; in the other cases there must be
    // one.
    EXPECT_EQ(stub_.RequestsTo(kDiscoveryPath).empty(), std::string(c.org).empty());
    (void)uploader_->Stop();
    uploader_.reset();
    // Without this, requests from earlier cases would satisfy the check for the next one.
    stub_.ClearRequests();
  }
}

TEST_F(SelfLogUploaderTest, PostIsGzippedRecordsWithLevelAndBuildVersion) {
  Provision(R"({"enabled":true})");
  Make();
  log::Info("first line");
  log::Warn("second %d", 2);
  log::Error("third");
  ASSERT_TRUE(WaitLogged(3));
  clock_.Advance(kSelfLogCheckInterval);  // window 0: every check flushes
  ASSERT_TRUE(WaitPosts(1));
  auto posts = Posts();
  EXPECT_EQ(posts[0].body["host"], "hostB");
  EXPECT_EQ(posts[0].body["tag"], "Morv");
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& r : posts[0].records) {
    EXPECT_EQ(r["build_version"], "v0.1.1");
    EXPECT_EQ(r["tag"], "Morv");
    EXPECT_EQ(r["host"], "hostB");
    // The stamp is taken when a line is logged, so it shows the start time although the post
    // follows a minute later.
    EXPECT_EQ(r["timestamp"], 1704067200000);  // the fake clock's start, in ms
    EXPECT_FALSE(r.contains("source_type"));
    got.emplace_back(r["raw"], r["level"]);
  }
  // Compared as a sequence, so the order in which the lines were logged is checked as well.
  std::vector<std::pair<std::string, std::string>> want = {
      {"first line", "info"}, {"second 2", "warn"}, {"third", "error"}};
  EXPECT_EQ(got, want);
}

TEST_F(SelfLogUploaderTest, ByteLimitFlushesAtOnceAndCheckFlushesWhenWindowPassed) {
  // The window is 120 seconds and the limit 1000 bytes, so one check interval alone does not reach
  // the window.
  Provision(R"({"enabled":true,"window":120000000000,"size_byte":1000})");
  Make();
  // A minute's check with neither limit reached posts nothing.
  log::Info("short");
  ASSERT_TRUE(WaitLogged(1));
  clock_.Advance(kSelfLogCheckInterval);
  // That nothing is posted cannot be waited for, so the test gives the task real time in which it
  // could go wrong.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(stub_.RequestsTo(kPostPath).empty());
  // Past 1000 bytes the stream leaves without waiting for a check: four records of some 260
  // bytes cross the limit once, wherever the task's batches fall.
  for (int i = 0; i < 4; ++i) log::Info("line %d %s", i, std::string(150, 'x'));
  ASSERT_TRUE(WaitPosts(1));
  // The window of 2 minutes passes at the next check (the limit flush restarted it).
  log::Info("after");
  // "short", the four long lines and "after" make six.
  ASSERT_TRUE(WaitLogged(6));
  clock_.Advance(kSelfLogCheckInterval);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(stub_.RequestsTo(kPostPath).size(), 1u);
  // The limit flush came at minute 1. The check at minute 2 sees 60 seconds, less than the window;
  // this one at minute 3 sees 120 and flushes.
  clock_.Advance(kSelfLogCheckInterval);
  // A post's timeout runs on the fake clock: when the first post's answer had not come back
  // before the clock moved, it timed out and goes again before the new stream.
  EXPECT_TRUE(Eventually([&] {
    const auto posts = Posts();
    return std::any_of(posts.begin(), posts.end(), [](const Post& p) { return p.Has("after"); });
  }));
}

TEST_F(SelfLogUploaderTest, PanicLineIsInTheFlushHooksPost) {
  // A window of one hour and a clock that stands still leave the flush hook as the only cause of a
  // post.
  Provision(R"({"enabled":true,"window":3600000000000})");
  Make();
  log::Info("before the panic");
  EXPECT_THROW(log::Panic("it broke: %s", "badly"), log::PanicError);
  // The hook posts on the panicking thread before the panic goes on.
  auto posts = Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_TRUE(posts[0].Has("before the panic"));
  bool found = false;
  for (const auto& r : posts[0].records) {
    // A panic line is recorded under the fatal level.
    if (r["raw"] == "it broke: badly") found = r["level"] == "fatal";
  }
  EXPECT_TRUE(found);
}

TEST_F(SelfLogUploaderTest, RefusedStreamIsOfferedAtThreeFlushesThenDropped) {
  Provision(R"({"enabled":true})");
  stub_.SetReply("POST", kPostPath, {400, "no"});
  Make();
  log::Info("line A");
  ASSERT_TRUE(WaitLogged(1));
  for (size_t flush = 1; flush <= 4; ++flush) {
    clock_.Advance(kSelfLogCheckInterval);
    // Each flush posts its own stream and every earlier one that still has tries left.
    size_t want = 0;
    // Stream s has been offered flush - s + 1 times, at most 3. The totals are 1, then 2+1=3, then
    // 3+2+1=6, then 3+3+2+1=9. Flushes without new lines still cut a stream, so the later ones
    // count although only "line A" was logged.
    for (size_t s = 1; s <= flush; ++s) want += std::min<size_t>(flush - s + 1, 3);
    ASSERT_TRUE(WaitPosts(want)) << "flush " << flush;
    // Gives a surplus post time to arrive before the exact count is compared.
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(stub_.RequestsTo(kPostPath).size(), want) << "flush " << flush;
  }
  size_t with_a = 0;
  for (const auto& p : Posts()) with_a += p.Has("line A") ? 1 : 0;
  // The first stream goes out at flushes 1, 2 and 3 and is missing from the fourth.
  EXPECT_EQ(with_a, 3u);
  auto h = uploader_->Health();
  // The first two streams have had their three tries; the last two keep theirs.
  EXPECT_EQ(std::get<double>(h->Metrics["dropped.streams"]), 2);
  EXPECT_NE(std::get<std::string>(h->Metrics["last_error"]).find("400"), std::string::npos);
}

TEST_F(SelfLogUploaderTest, OwnLinesNeverReachAPostEvenWhenPostsFail) {
  Provision(R"({"enabled":true})");
  // Two failures make the post path log errors and retry, which is when its own lines could leak
  // into a stream.
  stub_.QueueReply("POST", kPostPath, {500, "down"});
  stub_.QueueReply("POST", kPostPath, {400, "refused"});
  Make();
  log::Info("user line");
  ASSERT_TRUE(WaitLogged(1));
  for (size_t n = 1; n <= 3; ++n) {
    clock_.Advance(kSelfLogCheckInterval);
    ASSERT_TRUE(Eventually([&] {
      return capture_->Text().find("SelfLogUploader flushing the self log buffer") !=
             std::string::npos;
    }));
    std::this_thread::sleep_for(50ms);
  }
  (void)uploader_->Stop();
  // The uploader's task and network lines were written to the log...
  EXPECT_NE(capture_->Text().find("SelfLogUploader posting self logs of size"), std::string::npos);
  EXPECT_NE(capture_->Text().find("checking agent self logs threshold"), std::string::npos);
  // ...but only the user's line was ever recorded.
  size_t user = 0;
  for (const auto& p : Posts()) {
    for (const auto& r : p.records) {
      EXPECT_EQ(r["raw"], "user line");
      ++user;
    }
  }
  // A stream that was refused and offered again carries the same line twice, so the exact number
  // is left open.
  EXPECT_GE(user, 1u);
}

TEST_F(SelfLogUploaderTest, StopPostsQueuedLinesAndStopsTheClient) {
  Provision(R"({"enabled":true,"window":3600000000000})");
  Make();
  for (int i = 0; i < 50; ++i) log::Info("queued %d", i);
  // The window is an hour and the clock does not move, so the posts checked below come from Stop.
  EXPECT_TRUE(stub_.RequestsTo(kPostPath).empty());
  (void)uploader_->Stop();
  auto posts = Posts();
  // Stop returns after the network task has finished, so the post can be read without waiting, and
  // all fifty lines share one stream.
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].records.size(), 50u);
  EXPECT_TRUE(posts[0].Has("queued 49"));
  auto h = uploader_->Health();
  EXPECT_FALSE(std::get<bool>(h->Metrics["running"]));
  EXPECT_FALSE(std::get<bool>(h->Metrics["enabled"]));
  // Successes are counted per line written, hence 50 although there was one post.
  EXPECT_EQ(std::get<double>(h->Metrics["success.count"]), 50);
  // Later lines reach nobody; a second stop does nothing.
  log::Info("after stop");
  EXPECT_TRUE((bool)uploader_->Stop());
  EXPECT_EQ(Posts().size(), 1u);
}

TEST_F(SelfLogUploaderTest, RediscoveryTurnsCollectionOff) {
  Provision(R"({"enabled":true})");
  Make();
  ASSERT_TRUE(uploader_->Enabled());
  // Replaces the reply for the next discovery; the running uploader does not notice until its ten
  // minutes are over.
  Provision(R"({"enabled":false})");
  clock_.Advance(kSelfLogDiscoverInterval);
  ASSERT_TRUE(Eventually([&] { return stub_.RequestsTo(kDiscoveryPath).size() >= 2; }));
  // Collection already goes off when the discovery begins, so this alone would not show that the
  // new settings were read. The captured text below does.
  EXPECT_TRUE(Eventually([&] { return !uploader_->Enabled(); }));
  EXPECT_TRUE(Eventually([&] {
    return capture_->Text().find("SelfLogUploader - agent log upload for this org is disabled") !=
           std::string::npos;
  }));
}

TEST(AdminClientStopperTest, StopsTheClientOnce) {
  // Overrides Stop alone, to count the calls that get through to the client.
  struct Counting : runtime::NoopAdminClient {
    int stops = 0;
    base::Status Stop() override {
      ++stops;
      return base::Ok();
    }
  };
  auto client = std::make_shared<Counting>();
  AdminClientStopper s(client);
  EXPECT_TRUE((bool)s.Stop());
  EXPECT_TRUE((bool)s.Stop());
  // Both calls report success, but the second does not reach the client.
  EXPECT_EQ(client->stops, 1);
}

}  // namespace
}  // namespace mv::admin
