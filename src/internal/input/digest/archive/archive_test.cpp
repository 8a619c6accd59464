/*
 * Drives the archive from outside through `NewFactory`, `Create`, `Digest` and `Stop`, and
 * compares what reaches the store with lines built by `Record`. The flusher tests pair a fake
 * clock with a putter kept in memory, so time moves in steps of one check and failures can be
 * switched on and off. The bucket tests send real requests to a local store process and read the
 * objects back with a client of their own. Recording and uploading run on other threads, so a test
 * first waits for `recorded()` or for the flusher's timer, or calls `Stop`, before it looks at
 * results. Log output is captured by swapping the writer, which has to be put back afterwards.
 */
#include "internal/input/digest/archive/archive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "base/eventually.h"
#include "base/free_port.h"
#include "base/strings.h"
#include "base/testpeer.h"
#include "pkg/log/capture.h"
#include "pkg/s3ext/client.h"
#include "pkg/s3ext/s3ext_s3rver_peer_testing.h"
#include "pkg/s3ext/s3ext_scoped_env_testing.h"

namespace mv::input::digest::archive {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

using s3ext::testing::ScopedEnv;

// Records every object put; fails while `failing` is set.
class FakePutter : public ObjectPutter {
 public:
  // Called from the flusher's side while a test thread reads the results, hence the lock. The
  // attempt is counted before the failure check, so `Attempts` includes failed uploads and `Puts`
  // does not. The body is copied because a `string_view` owns nothing and the bytes need not
  // outlive the call.
  base::Status Put(const std::string& key, std::string_view body) override {
    std::lock_guard lock(mu_);
    ++attempts_;
    if (failing_) return base::Fail(std::string("bucket unreachable"));
    puts_.emplace_back(key, std::string(body));
    return base::Ok();
  }
  void SetFailing(bool f) {
    std::lock_guard lock(mu_);
    failing_ = f;
  }
  // Returns a copy made under the lock, so a test can go through it while later uploads are added;
  // a copy taken earlier does not grow.
  std::vector<std::pair<std::string, std::string>> Puts() {
    std::lock_guard lock(mu_);
    return puts_;
  }
  int Attempts() {
    std::lock_guard lock(mu_);
    return attempts_;
  }

 private:
  std::mutex mu_;
  bool failing_ = false;
  int attempts_ = 0;
  std::vector<std::pair<std::string, std::string>> puts_;
};

// The mixed-case defaults let the tests tell two rules apart: the JSON line keeps "Web01" and
// "Prod" as they are, while the object key uses "web01_prod".
records::SourceDef Source(std::string host = "Web01", std::string tag = "Prod") {
  records::SourceDef s;
  s.Tag = std::move(tag);
  s.Host = std::move(host);
  s.Type = "File";
  s.Path = "/var/log/app.log";
  return s;
}

ilog::Message Msg(std::string data) {
  ilog::Message m;
  m.ID = "id";
  m.Data = ilog::MakeBytes(std::move(data));
  return m;
}

// Decodes one gzip stream and fails the test if it is not complete.
std::string Gunzip(const std::string& in) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of the zlib
  // format.
  inflateInit2(&zs, 16 + MAX_WBITS);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  // Each round offers a fresh 64 KiB of output and keeps the part that was filled. Truncated or
  // empty input ends the loop too, because `inflate` returns an error code when it can make no
  // progress, and the check for `Z_STREAM_END` then fails.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - zs.avail_out);
  }
  inflateEnd(&zs);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

// Digest returns once the recorder took the record; this waits until it has also dealt with it.
void WaitRecorded(const Factory& f, int64_t n) {
  // Waiting for "at least n" ends the wait on an overshoot as well, and the exact comparison after
  // it then reports records that were counted too often.
  testwait::Eventually([&] { return f.recorded() >= n; });
  ASSERT_EQ(f.recorded(), n);
}

TEST(NewFactory, SettingsAndCredentials) {
  // Each process its own file: several copies of the suite may run at once.
  const std::string creds_file = (std::filesystem::temp_directory_path() /
                                  ("archive-test-credentials-" + std::to_string(getpid())))
                                     .string();
  // The stream is a temporary, so it is closed, and its content written out, at the end of this
  // statement, before a factory reads the file.
  std::ofstream(creds_file) << "[default]\naws_access_key_id = FILEKEY\n"
                               "aws_secret_access_key = filesecret\n";
  struct Case {
    const char* name;
    const char* archive;
    const char *key, *secret, *path, *bucket, *region, *buffer;
    std::vector<std::pair<const char*, const char*>> env;
    // Looked at only when `error` is null; a case that expects an error never gets a factory to
    // ask.
    bool enabled;
    const char* error;  // a prefix of the error, null when none
  };
  // Some rows fix an order of checks. A credential path is tried before the static keys, so a bad
  // path fails even with good keys beside it. Credentials are checked before the bucket, so a row
  // with both missing reports the credentials. The name must match exactly, so "S3" gives a
  // working factory that is switched off, not an error.
  const Case cases[] = {
      {"upper-case name is off", "S3", "", "", "", "", "", "", {}, false, nullptr},
      {"empty name is off", "", "k", "", "", "", "", "", {}, false, nullptr},
      {"static keys", "s3", "k", "s", "", "b", "us-east-1", "", {}, true, nullptr},
      {"the file before the keys",
       "s3",
       "k",
       "s",
       "/nonexistent/creds",
       "b",
       "us-east-1",
       "",
       {},
       false,
       "aws shared credential from file /nonexistent/creds error: cannot read"},
      {"the file alone", "s3", "", "", creds_file.c_str(), "b", "us-east-1", "", {}, true, nullptr},
      {"a key without its secret",
       "s3",
       "k",
       "",
       "",
       "b",
       "us-east-1",
       "",
       {},
       false,
       "aws static credential error: static credentials need both"},
      {"empty bucket, failing credentials",
       "s3",
       "",
       "",
       "",
       "",
       "",
       "",
       {},
       false,
       "aws environment credential error: AWS_ACCESS_KEY_ID or AWS_ACCESS_KEY not found"},
      {"environment fallback names",
       "s3",
       "",
       "",
       "",
       "b",
       "us-east-1",
       "",
       {{"AWS_ACCESS_KEY", "a"}, {"AWS_SECRET_KEY", "b"}},
       true,
       nullptr},
      {"empty bucket",
       "s3",
       "k",
       "s",
       "",
       "",
       "us-east-1",
       "",
       {},
       false,
       "Cannot specify empty string to bucket name"},
      {"empty region",
       "s3",
       "k",
       "s",
       "",
       "b",
       "",
       "",
       {},
       false,
       "Cannot specify empty string to region"},
      {"missing buffer directory",
       "s3",
       "k",
       "s",
       "",
       "b",
       "us-east-1",
       "/nonexistent/dir",
       {},
       false,
       "failed to get stats of /nonexistent/dir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    // Clearing has to come before the case's own variables are set, or it would remove them again.
    // Without it, keys in the environment of whoever runs the suite could turn the expected
    // credential failure into a success.
    env.ClearKeys();
    for (const auto& [k, v] : c.env) env.Set(k, v);
    auto putter = std::make_shared<FakePutter>();
    auto f = NewFactory(c.archive, c.key, c.secret, c.path, c.bucket, c.region, "", "h", "t",
                        c.buffer, 100, {.clock = nullptr, .putter = putter});
    if (c.error != nullptr) {
      ASSERT_FALSE(f);
      EXPECT_THAT(f.error().message(), ::testing::StartsWith(c.error));
      continue;
    }
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ((*f)->enabled(), c.enabled);
    EXPECT_EQ((*f)->Name(), "ArchiveFactory");
    auto d = (*f)->Create("wf", Source());
    ASSERT_TRUE(d);
    // An active archiver is named after the path of its source, which is also the `source_name` of
    // its records. The one from a disabled factory has a fixed name.
    EXPECT_EQ((*d)->Name(), c.enabled ? "/var/log/app.log" : "noopArchiver");
    EXPECT_TRUE((*f)->Stop());
    // Nothing was digested: no object at start nor at stop.
    EXPECT_EQ(putter->Attempts(), 0);
  }
  std::filesystem::remove(creds_file);
}

TEST(Record, Fixtures) {
  struct Case {
    const char* name;
    records::SourceDef source;
    std::string data;
    std::string want;
  };
  const Case cases[] = {
      {"markup is escaped", Source(), "a<b>&c",
       R"({"timestamp":1700000000123,"host":"Web01","tag":"Prod","source_type":"File",)"
       R"("source_name":"n","raw":"a\u003cb\u003e\u0026c"})"
       "\n"},
      {"invalid UTF-8 and separators", Source(), "x\xffy\xe2\x80\xa8",
       R"({"timestamp":1700000000123,"host":"Web01","tag":"Prod","source_type":"File",)"
       R"("source_name":"n","raw":"x\ufffdy\u2028"})"
       "\n"},
      {"a line break stays inside the line", Source(), "one\ntwo\r\n",
       R"({"timestamp":1700000000123,"host":"Web01","tag":"Prod","source_type":"File",)"
       R"("source_name":"n","raw":"one\ntwo\r\n"})"
       "\n"},
      {"a message without data", Source(), "",
       R"({"timestamp":1700000000123,"host":"Web01","tag":"Prod","source_type":"File",)"
       R"("source_name":"n"})"
       "\n"},
      {"a source without host or tag", Source("", ""), "x",
       R"({"timestamp":1700000000123,"source_type":"File","source_name":"n","raw":"x"})"
       "\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Record(c.source, "n", c.data, 1700000000123), c.want) << c.name;
  }
}

TEST(ObjectKey, HourPathLowerNameAndUuid) {
  // One minute before midnight UTC on 7 March 2024, which must give the hour folder 23 of that
  // same day, with month and day padded to two digits.
  const base::SysTime t = std::chrono::sys_days(std::chrono::year(2024) / 3 / 7) + 23h + 59min;
  // The fixed 4 is the UUID version, and one of 8, 9, a or b carries the variant bits. The rest is
  // random, which is why a second key for the same time and name has to differ.
  const RE2 want(
      R"(2024/03/07/23/web01_prod/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.log\.gz)");
  const std::string a = ObjectKey(t, "Web01_Prod", "log.gz");
  EXPECT_TRUE(RE2::FullMatch(a, want)) << a;
  EXPECT_NE(a, ObjectKey(t, "Web01_Prod", "log.gz"));
}

// A factory on a fake clock whose flusher is asleep between checks.
class FlusherTest : public ::testing::Test {
 protected:
  // Builds an enabled factory and one archiver on the fake clock and putter. A test that calls it
  // again must first set `digested_` back to 0, because the new factory counts its records from
  // zero.
  void Make(int64_t size, const std::string& compress = "", const std::string& buffer_dir = "") {
    auto f = NewFactory("s3", "k", "s", "", "b", "us-east-1", compress, "Web01", "Prod", buffer_dir,
                        size, {.clock = &clock_, .putter = putter_});
    ASSERT_TRUE(f) << f.error().message();
    factory_ = *f;
    auto d = factory_->Create("wf", Source());
    ASSERT_TRUE(d);
    digester_ = std::move(*d);
    // The flusher arms its timer after the flush at start, so from here on that flush is over and
    // cannot take the test's first records.
    ASSERT_TRUE(clock_.WaitForTimers(1));
  }
  // Moves the clock by `d` in steps of one check, waiting for each check to end.
  void Checks(std::chrono::nanoseconds d) {
    // One large jump would wake the flusher once instead of once per second. A duration that is
    // not a whole number of checks is rounded up: 1.5 s makes two steps.
    for (; d > 0ns; d -= kCheckInterval) {
      clock_.Advance(kCheckInterval);
      if (!clock_.WaitForTimers(1)) {
        ADD_FAILURE() << "the flusher did not go back to sleep";
        return;
      }
    }
  }
  // Digests the lines and gives what their records add to the buffer.
  std::string Digest(const std::vector<std::string>& lines) {
    std::string records;
    for (const std::string& l : lines) {
      digester_->Digest(Msg(l));
      // The expected line can be computed here because the fake clock moves only in `Checks`, so
      // the recorder's time stamp and this one are equal.
      records += Record(
          Source(), "/var/log/app.log", l,
          std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch())
              .count());
    }
    // `recorded()` counts from the making of the factory, so the number to wait for is the running
    // total, not the size of this call's batch.
    digested_ += static_cast<int64_t>(lines.size());
    WaitRecorded(*factory_, digested_);
    return records;
  }
  // Also runs after tests that stopped the factory themselves, which is fine because a later
  // `Stop` does nothing. Tests that reset `factory_` skip it.
  void TearDown() override {
    if (factory_) {
      EXPECT_TRUE(factory_->Stop());
    }
  }

  // Declared before `factory_` so that it is destroyed after it: the factory holds a plain pointer
  // to this clock.
  base::FakeClock clock_;
  std::shared_ptr<FakePutter> putter_ = std::make_shared<FakePutter>();
  std::shared_ptr<Factory> factory_;
  std::unique_ptr<types::Digester> digester_;
  int64_t digested_ = 0;
};

TEST_F(FlusherTest, UploadsAtExactlyTheLimit) {
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch())
          .count();
  const auto rec_size =
      static_cast<int64_t>(Record(Source(), "/var/log/app.log", "line-1", now_ms).size());
  // The two lines are equally long, so their records are too. One record is half the limit and
  // must stay through five checks; the second makes the buffer exactly as large as the limit,
  // which must already be enough.
  Make(2 * rec_size);
  std::string first = Digest({"line-1"});
  ASSERT_EQ(static_cast<int64_t>(first.size()), rec_size);
  Checks(5s);
  EXPECT_TRUE(putter_->Puts().empty());
  first += Digest({"line-2"});
  Checks(1s);
  auto puts = putter_->Puts();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].second, first);
  EXPECT_TRUE(RE2::FullMatch(puts[0].first, R"(2024/01/01/00/web01_prod/[0-9a-f-]{36}\.log)"))
      << puts[0].first;
  // A size of 0 checks every second, but an empty buffer uploads nothing.
  Checks(3s);
  EXPECT_EQ(putter_->Attempts(), 1);
}

TEST_F(FlusherTest, UploadsAfterHalfAnHourAndAtStop) {
  Make(1 << 20);
  // Half an hour with an empty buffer uploads nothing, and restarts the count.
  Checks(kUploadInterval);
  EXPECT_EQ(putter_->Attempts(), 0);
  Checks(10s);
  const std::string records = Digest({"a", "b"});
  Checks(kUploadInterval - 10s - 1s);
  EXPECT_EQ(putter_->Attempts(), 0);
  Checks(1s);
  auto puts = putter_->Puts();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].second, records);

  const std::string last = Digest({"c"});
  ASSERT_TRUE(factory_->Stop());
  puts = putter_->Puts();
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[1].second, last);
}

TEST_F(FlusherTest, CompressesOnlyForExactlyGzip) {
  // Any spelling other than "gzip" means no compression. The file extension and the body must
  // agree on it, so both are checked.
  for (const char* compress : {"gzip", "GZIP"}) {
    SCOPED_TRACE(compress);
    putter_ = std::make_shared<FakePutter>();
    digested_ = 0;
    Make(1 << 20, compress);
    const std::string records = Digest({"x", "y"});
    ASSERT_TRUE(factory_->Stop());
    auto puts = putter_->Puts();
    ASSERT_EQ(puts.size(), 1u);
    const bool gz = std::string(compress) == "gzip";
    EXPECT_TRUE(puts[0].first.ends_with(".log") || puts[0].first.ends_with(".log.gz"));
    EXPECT_EQ(puts[0].first.ends_with(".log.gz"), gz) << puts[0].first;
    EXPECT_EQ(gz ? Gunzip(puts[0].second) : puts[0].second, records);
    // Drops the stopped factory, so that the next round starts without it and `TearDown` has
    // nothing left to stop.
    factory_.reset();
  }
}

TEST_F(FlusherTest, AFailedBatchIsKeptAndSentBeforeNewerBytes) {
  // With a limit of 0 any non-empty buffer is due at the next check, so each step below is one
  // second of the retry schedule: the first try at 1 s, the second at 2 s, then a wait of 2 s, so
  // nothing at 3 s and success at 4 s.
  Make(0);
  putter_->SetFailing(true);
  const std::string first = Digest({"one", "two"});
  Checks(1s);  // fails; held
  EXPECT_EQ(putter_->Attempts(), 1);
  const std::string second = Digest({"three"});
  Checks(1s);  // retry after 1 s: fails again, the wait doubles
  EXPECT_EQ(putter_->Attempts(), 2);
  Checks(1s);
  EXPECT_EQ(putter_->Attempts(), 2);
  // The held batch has already left the buffer, so only the newer record is counted here.
  EXPECT_EQ(factory_->buffered(), second.size());
  putter_->SetFailing(false);
  Checks(1s);  // the held batch goes, then the newer bytes
  auto puts = putter_->Puts();
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].second, first);
  EXPECT_EQ(puts[1].second, second);
  // The two batches go out as separate objects under their own keys; the newer bytes are not
  // joined to the held ones.
  EXPECT_NE(puts[0].first, puts[1].first);
  Checks(3s);
  EXPECT_EQ(putter_->Puts().size(), 2u);
}

TEST_F(FlusherTest, AMemoryBufferIsBoundedWhileUploadsFail) {
  auto lines = std::make_shared<log::CapturedLines>();
  auto old = log::SetWriterForTest(lines);
  // This limit gives a bound of 4 times 4 MiB, that is 16 MiB. The 250 later records come to about
  // 15.6 MiB and would fit alone; some are dropped because the held batch of about 5 MiB counts
  // towards the bound as well.
  Make(kMinHeldBound);
  putter_->SetFailing(true);
  const std::string big(64 * 1024, 'x');
  std::vector<std::string> batch(80, big);
  Digest(batch);  // 5 MiB: over the limit
  Checks(1s);     // fails, held
  ASSERT_EQ(putter_->Attempts(), 1);
  // Goes straight to the archiver because the fixture's `Digest` would build expected text that
  // dropped records never match. Dropped records still count in `recorded()`, so the total to wait
  // for is exact.
  for (int i = 0; i < 250; ++i) digester_->Digest(Msg(big));
  WaitRecorded(*factory_, 80 + 250);
  const Drops d = factory_->drops();
  EXPECT_GT(d.over_bound, 0);
  EXPECT_LT(d.over_bound, 250);
  EXPECT_LE(factory_->buffered(), static_cast<size_t>(4 * kMinHeldBound));
  putter_->SetFailing(false);
  Checks(2s);
  ASSERT_EQ(putter_->Puts().size(), 2u);
  EXPECT_EQ(factory_->buffered(), 0u);
  // Once the uploads have emptied the buffer, new records must be taken again; the last object has
  // to contain this one.
  digester_->Digest(Msg("after"));
  ASSERT_TRUE(factory_->Stop());
  log::SetWriterForTest(old);
  const std::string text = lines->Text();
  size_t warnings = 0;
  // Counts the warnings in the captured text: however many records were dropped, there must be
  // one.
  for (size_t at = text.find("S3 archive buffer is full"); at != std::string::npos;
       at = text.find("S3 archive buffer is full", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u);
  EXPECT_THAT(putter_->Puts().back().second, HasSubstr("\"raw\":\"after\""));
}

// The store is down at stop: the held batch and the buffer's last bytes stay in a chunk-file
// buffer, oldest first, as they were buffered; without one their lines are counted as lost.
TEST_F(FlusherTest, BatchesThatFailAtStopStayInAChunkFileBufferOrAreCountedLost) {
  struct Case {
    const char* name;
    bool on_disk;
    const char* compress;
  } cases[] = {{"memory", false, ""}, {"files", true, ""}, {"files, gzip", true, "gzip"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    putter_ = std::make_shared<FakePutter>();
    digested_ = 0;
    std::string dir;
    if (c.on_disk) {
      // `mkdtemp` writes the final name into its argument, so this must be a writable array and
      // not a string literal.
      char tmpl[] = "/tmp/archive-stop-XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir = tmpl;
    }
    auto lines = std::make_shared<log::CapturedLines>();
    auto old = log::SetWriterForTest(lines);
    Make(0, c.compress, dir);
    putter_->SetFailing(true);
    const std::string held = Digest({"one", "two"});
    Checks(1s);  // fails; held
    const std::string last = Digest({"three"});
    ASSERT_TRUE(factory_->Stop());
    log::SetWriterForTest(old);
    EXPECT_EQ(putter_->Attempts(), 3);  // the check, the held batch's last try, the last flush
    EXPECT_TRUE(putter_->Puts().empty());
    const std::string text = lines->Text();
    if (!c.on_disk) {
      EXPECT_THAT(text, HasSubstr("\tERROR\t"));
      EXPECT_THAT(text, HasSubstr("S3 archive lost 3 lines at stop"));
    } else {
      EXPECT_THAT(text, Not(HasSubstr("S3 archive lost")));
      EXPECT_THAT(text, HasSubstr("S3 archive could not upload 3 lines at stop; they are kept in "
                                  "the buffer folder " +
                                  dir));
      std::vector<std::filesystem::path> files;
      for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path());
      // Directory iteration has no defined order. Sorting by file name must give the chunks oldest
      // first, so that the joined content can be compared with the held lines followed by the last
      // one.
      std::sort(files.begin(), files.end());
      std::string kept;
      for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        kept.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      // Holds for the gzip case too: what stays on disk is the plain lines, not the compressed
      // body of the failed upload.
      EXPECT_EQ(kept, held + last);
      std::filesystem::remove_all(dir);
    }
    factory_.reset();
  }
}

TEST_F(FlusherTest, DigestAfterStopReturnsAtOnce) {
  auto lines = std::make_shared<log::CapturedLines>();
  auto old = log::SetWriterForTest(lines);
  Make(1 << 20);
  ASSERT_TRUE(factory_->Stop());
  // Digests from a thread that starts after the stop, as a late tailer would. If `Digest` still
  // waited for the recorder, the join would never return.
  std::thread late([&] {
    digester_->Digest(Msg("late-1"));
    digester_->Digest(Msg("late-2"));
  });
  late.join();
  log::SetWriterForTest(old);
  EXPECT_EQ(factory_->drops().after_stop, 2);
  EXPECT_THAT(lines->Text(), HasSubstr("S3 recorder is stopped"));
  // First and last match at the same place means the message was logged once for the two dropped
  // records.
  EXPECT_EQ(lines->Text().find("S3 recorder is stopped"),
            lines->Text().rfind("S3 recorder is stopped"));
  EXPECT_TRUE(putter_->Puts().empty());
}

// The archive against a local object store.
class BucketTest : public ::testing::Test {
 protected:
  // The endpoint has to be in the environment before a test builds its factory or a reader. The
  // two other variables are unset so that a general endpoint, or a switch that ignores configured
  // endpoints, cannot interfere with the local store.
  void SetUp() override {
    peer_ = std::make_unique<s3ext::testing::S3rverPeer>(MV_NODE_PROGRAM, MV_NODE_PEERS_DIR);
    if (std::string why = peer_->Unavailable(); !why.empty()) MV_SKIP_WITHOUT_PEER(why);
    ASSERT_TRUE(peer_->Start("archive")) << "s3rver did not start";
    env_.Set("AWS_ENDPOINT_URL_S3", peer_->Endpoint());
    env_.Set("AWS_ENDPOINT_URL", std::nullopt);
    env_.Set("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", std::nullopt);
  }
  // Uses a separate client, so the tests check what the store really holds and not what the
  // archive reports.
  std::shared_ptr<s3ext::Client> Reader() {
    auto creds = s3ext::StaticCredentials(s3ext::testing::kPeerKey, s3ext::testing::kPeerKey);
    auto cfg = s3ext::NewConfig("us-east-1", *creds);
    return std::make_shared<s3ext::Client>(*cfg);
  }
  // Lists the whole bucket, including objects of earlier factories in the same test. A failed
  // listing marks the test as failed and gives an empty list.
  std::vector<std::string> Objects() {
    auto keys = Reader()->ListObjects("archive", "");
    EXPECT_TRUE(keys) << keys.error().message();
    return keys ? *keys : std::vector<std::string>{};
  }
  std::string Object(const std::string& key) {
    auto body = Reader()->GetObject("archive", key);
    EXPECT_TRUE(body) << body.error().message();
    return body ? *body : "";
  }

  ScopedEnv env_;
  std::unique_ptr<s3ext::testing::S3rverPeer> peer_;
};

TEST_F(BucketTest, ObjectsLandUnderTheHostAndTag) {
  struct Case {
    const char* compress;
    const char* host;
    const char* ext;
  };
  // Each case has its own host because the bucket keeps the objects of the cases before it; the
  // host folder is what separates them.
  for (const Case c : {Case{"", "Web01", ".log"}, Case{"gzip", "Web02", ".log.gz"},
                       Case{"GZIP", "Web03", ".log"}}) {
    SCOPED_TRACE(c.compress);
    auto f = NewFactory("s3", "S3RVER", "S3RVER", "", "archive", "us-east-1", c.compress, c.host,
                        "Prod", "", 1 << 20);
    ASSERT_TRUE(f) << f.error().message();
    auto d = (*f)->Create("wf", Source(c.host));
    for (int i = 0; i < 100; ++i) (*d)->Digest(Msg("line " + std::to_string(i)));
    ASSERT_TRUE((*f)->Stop());
    // The flush at start may already have taken some records: read every object of the host.
    std::string body;
    const std::string dir = "/" + base::ToLower(c.host) + "_prod/";
    for (const std::string& key : Objects()) {
      if (key.find(dir) == std::string::npos) continue;
      EXPECT_TRUE(RE2::FullMatch(
          key, R"(\d{4}/\d{2}/\d{2}/\d{2}/web0\d_prod/[0-9a-f-]{36})" + RE2::QuoteMeta(c.ext)))
          << key;
      const std::string got = Object(key);
      body += std::string(c.ext) == ".log.gz" ? Gunzip(got) : got;
    }
    std::vector<std::string> lines;
    for (size_t at = 0; at < body.size();) {
      // A record is written together with its newline, so text without a final newline would mean
      // a truncated object.
      const size_t nl = body.find('\n', at);
      ASSERT_NE(nl, std::string::npos);
      lines.push_back(body.substr(at, nl - at));
      at = nl + 1;
    }
    // Objects list by key, not by time: every record once, in order within its object.
    std::vector<std::string> want;
    for (int i = 0; i < 100; ++i) want.push_back("\"raw\":\"line " + std::to_string(i) + "\"}");
    std::vector<std::string> raws;
    for (const std::string& l : lines) {
      EXPECT_THAT(l, ::testing::StartsWith("{\"timestamp\":"));
      // `raw` is the last field, so the cut leaves the text up to the closing brace, the same form
      // as in `want`.
      raws.push_back(l.substr(l.find("\"raw\":")));
    }
    std::sort(want.begin(), want.end());
    std::sort(raws.begin(), raws.end());
    EXPECT_EQ(raws, want);
  }
}

TEST_F(BucketTest, ABatchAboveThePartSizeArrivesWhole) {
  base::FakeClock clock;
  auto f = NewFactory("s3", "S3RVER", "S3RVER", "", "archive", "us-east-1", "", "Big", "Prod", "",
                      32 << 20, {.clock = &clock, .putter = nullptr});
  ASSERT_TRUE(f) << f.error().message();
  // Waits for the flush at start to end; otherwise it could take the first records and leave two
  // objects instead of one.
  ASSERT_TRUE(clock.WaitForTimers(1));
  auto d = (*f)->Create("wf", Source("Big"));
  const std::string line(1000, 'z');
  // The fake clock stands still, so every record has the same size.
  const size_t rec =
      Record(Source("Big"), "/var/log/app.log", line,
             std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch())
                 .count())
          .size();
  // Enough records to pass 17 MiB, which is above the part size of 16 MiB but below the limit of
  // 32 MiB. No check uploads them early, and `Stop` sends them as one batch.
  const int64_t n = static_cast<int64_t>((17 << 20) / rec + 1);
  for (int64_t i = 0; i < n; ++i) (*d)->Digest(Msg(line));
  WaitRecorded(**f, n);
  // Has to be read before `Stop`, which takes the bytes out of the buffer.
  const size_t size = (*f)->buffered();
  ASSERT_TRUE((*f)->Stop());
  const std::vector<std::string> keys = Objects();
  ASSERT_EQ(keys.size(), 1u);
  const std::string body = Object(keys[0]);
  EXPECT_EQ(body.size(), size);
  EXPECT_TRUE(body.ends_with("\"raw\":\"" + line + "\"}\n"));
}

TEST_F(BucketTest, AHeldBatchArrivesOnceWhenTheStoreIsBack) {
  base::FakeClock clock;
  auto f = NewFactory("s3", "S3RVER", "S3RVER", "", "archive", "us-east-1", "", "Web01", "Prod", "",
                      0, {.clock = &clock, .putter = nullptr});
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_TRUE(clock.WaitForTimers(1));
  auto d = (*f)->Create("wf", Source());
  peer_->Stop();
  for (int i = 0; i < 10; ++i) (*d)->Digest(Msg("held " + std::to_string(i)));
  WaitRecorded(**f, 10);
  clock.Advance(kCheckInterval);
  ASSERT_TRUE(clock.WaitForTimers(1));  // the upload failed; the batch is held
  // The batch left the buffer although its upload failed; from here it exists only as the held
  // batch.
  EXPECT_EQ((*f)->buffered(), 0u);
  ASSERT_TRUE(peer_->Start("archive"));
  // The first retry is due after one second, so a single check is enough. `Stop` then finds
  // nothing to send, and one object remains.
  clock.Advance(kCheckInterval);
  ASSERT_TRUE(clock.WaitForTimers(1));
  ASSERT_TRUE((*f)->Stop());
  const std::vector<std::string> keys = Objects();
  ASSERT_EQ(keys.size(), 1u);
  const std::string body = Object(keys[0]);
  for (int i = 0; i < 10; ++i) {
    const std::string raw = "\"raw\":\"held " + std::to_string(i) + "\"";
    // Equal first and last positions rule out a duplicate but also hold when the text is missing,
    // so the next check is needed as well.
    EXPECT_EQ(body.find(raw), body.rfind(raw)) << raw;
    EXPECT_NE(body.find(raw), std::string::npos) << raw;
  }
}

TEST(Unreachable, FailuresAreLoggedWithoutSecretsAndSourcesFlow) {
  ScopedEnv env;
  env.ClearKeys();
  env.Set("AWS_ACCESS_KEY_ID", "AKIDVISIBLE");
  env.Set("AWS_SECRET_ACCESS_KEY", "SECRET-VALUE-4711");
  env.Set("AWS_SESSION_TOKEN", "TOKEN-VALUE-0815");
  // A loopback port that was free a moment ago.
  const int port = testport::FreePort();
  ASSERT_GT(port, 0);
  env.Set("AWS_ENDPOINT_URL_S3", "http://127.0.0.1:" + std::to_string(port));
  auto lines = std::make_shared<log::CapturedLines>();
  auto old = log::SetWriterForTest(lines);
  // The most verbose output is captured, so the search for credentials below covers debug lines
  // too.
  log::SetLevelWithName("debug");
  auto f = NewFactory("s3", "", "", "", "archive", "us-east-1", "gzip", "Web01", "Prod", "", 0);
  ASSERT_TRUE(f) << f.error().message();
  auto d = (*f)->Create("wf", Source());
  // Runs on the real clock with no store listening. Each call must still return, since a failing
  // upload may not hold up the sources, and `Stop` must succeed as well.
  for (int i = 0; i < 50; ++i) (*d)->Digest(Msg("flowing " + std::to_string(i)));
  ASSERT_TRUE((*f)->Stop());
  log::SetLevelWithName("info");
  log::SetWriterForTest(old);
  const std::string text = lines->Text();
  EXPECT_THAT(text, HasSubstr("Failed to upload S3 ["));
  EXPECT_THAT(text, HasSubstr("(3 attempts)"));
  EXPECT_THAT(text, Not(HasSubstr("SECRET-VALUE")));
  EXPECT_THAT(text, Not(HasSubstr("TOKEN-VALUE")));
}

}  // namespace
}  // namespace mv::input::digest::archive
