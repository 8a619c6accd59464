#include "internal/input/file/tailer.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/task/clock.h"
#include "internal/input/ingest/ingester.h"
#include "pkg/health/health.h"

namespace mv::input::file {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tailer-XXXXXX").string();
    path_ = fs::canonical(mkdtemp(tmpl.data()));
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

void Append(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << text;
}

// Open descriptors of this process that point at `path`.
int OpenHandlesTo(const std::string& path) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(e.path(), ec);
    if (!ec && target == path) ++n;
  }
  return n;
}

bool WaitUntil(const std::function<bool()>& cond) {
  for (int i = 0; i < 10000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

class TailerTest : public ::testing::Test {
 protected:
  types::SourceDef Source(const std::string& path) {
    types::SourceDef s;
    s.Tag = "t";
    s.Host = "h";
    s.Type = "File";
    s.Path = path;
    return s;
  }

  std::unique_ptr<Tailer> Make(types::SourceDef def) {
    ing_ = ingest::NewDefaultIngester("wf", queue_, {}, def);
    TailerOptions opts;
    opts.clock = &clock_;
    opts.max_chunk = max_chunk_;
    auto t = NewTailer(std::move(def), ing_, opts);
    EXPECT_TRUE(t.has_value());
    return std::move(*t);
  }

  void StartAndArm(Tailer& t) {
    ASSERT_TRUE(t.Start().has_value());
    ASSERT_TRUE(clock_.WaitForTimers(1));
  }

  // One poll, and everything it read handed to the ingester.
  void Poll(Tailer& t) {
    const uint64_t polls = t.pollsDone();
    clock_.Advance(kPollInterval);
    ASSERT_TRUE(
        WaitUntil([&] { return t.pollsDone() > polls && t.itemsForwarded() >= t.itemsQueued(); }));
  }

  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    while (auto m = queue_.TryRecv()) {
      EXPECT_EQ(m->ID, src_id_);
      out.emplace_back(m->DataView());
    }
    return out;
  }

  double Metric(Tailer& t, const std::string& key) {
    return std::get<double>(t.Health()->Metrics.at(key));
  }

  base::FakeClock clock_;
  base::Chan<ilog::Message> queue_{1000};
  std::shared_ptr<ingest::DefaultIngester> ing_;
  TempDir dir_;
  std::string src_id_;
  size_t max_chunk_ = kMaxChunk;
};

TEST_F(TailerTest, SkipsInitialContentAndJoinsAnUnfinishedLine) {
  const std::string path = dir_.File("app.log");
  Append(path, "0123456789");
  auto t = Make(Source(path));
  src_id_ = "t|stat|h|File|" + path;
  EXPECT_EQ(t->Name(), src_id_ + "-tailer");
  EXPECT_EQ(Metric(*t, "initial_skipped_count"), 10);
  // Appended between construction and the first poll: read.
  Append(path, "\nabc");
  StartAndArm(*t);
  Poll(*t);
  EXPECT_TRUE(Drain().empty());  // "abc" is held
  Append(path, "def\n");
  Poll(*t);
  EXPECT_THAT(Drain(), ElementsAre("abcdef\n"));
  Append(path, "x\ny\n");
  Poll(*t);
  EXPECT_THAT(Drain(), ElementsAre("x\n", "y\n"));
  EXPECT_EQ(OpenHandlesTo(path), 0);
  t->Stop();
}

TEST_F(TailerTest, TruncationAndRotationLoseNothingWrittenAfterwards) {
  const std::string path = dir_.File("app.log");
  Append(path, "old content\n");
  auto t = Make(Source(path));
  src_id_ = "t|stat|h|File|" + path;
  StartAndArm(*t);

  fs::resize_file(path, 0);
  Append(path, "x\n");
  Poll(*t);
  EXPECT_THAT(Drain(), ElementsAre("x\n"));

  // Rename and create; the new file grows past the old offset before the next poll.
  Append(path, "before rename\n");
  Poll(*t);
  EXPECT_THAT(Drain(), ElementsAre("before rename\n"));
  fs::rename(path, dir_.File("app.log.1"));
  Append(path, "new 1\nnew 2 which makes the new file longer than the old one\n");
  Poll(*t);
  EXPECT_THAT(Drain(),
              ElementsAre("new 1\n", "new 2 which makes the new file longer than the old one\n"));

  // Replaced by a larger file in one step.
  const std::string next = dir_.File("next");
  Append(next, std::string(300, 'n') + "\n");
  fs::rename(next, path);
  Poll(*t);
  EXPECT_THAT(Drain(), ElementsAre(std::string(300, 'n') + "\n"));
  t->Stop();
}

TEST_F(TailerTest, LargeGrowthComesOutInOrderWithLinesWhole) {
  max_chunk_ = 4096;
  const std::string path = dir_.File("big.log");
  Append(path, "");
  auto t = Make(Source(path));
  src_id_ = "t|stat|h|File|" + path;
  StartAndArm(*t);
  std::vector<std::string> want;
  std::string text;
  for (int i = 0; i < 900; ++i) {
    // Lines of up to 12000 bytes: several cross chunk boundaries; none is cut.
    std::string line =
        "line " + std::to_string(i) + " " + std::string((i * 37) % 12000, 'p') + "\n";
    text += line;
    want.push_back(line);
  }
  Append(path, text);
  std::vector<std::string> got;
  // More than the queue can hold at once: read while the test drains it.
  auto reader = std::async(std::launch::async, [&] {
    while (got.size() < want.size()) {
      auto m = queue_.Recv(base::WithTimeout(base::Background(), 10s).ctx);
      if (!m) break;
      got.emplace_back(m->DataView());
    }
  });
  Poll(*t);
  reader.get();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) ASSERT_TRUE(got[i] == want[i]) << "line " << i;
  t->Stop();
}

TEST_F(TailerTest, DockerModeTakesTheLogMemberAndCountsBadLines) {
  const std::string path = dir_.File("container.json");
  Append(path, "");
  types::SourceDef def = Source(path);
  def.Type = "ECS";
  def.ContainerImage = "img";
  def.ContainerID = "0123456789abcdef";
  def.DockerMode = true;
  src_id_ = def.Name();
  auto t = Make(def);
  StartAndArm(*t);
  EXPECT_EQ(std::get<std::string>(t->Health()->Metrics.at("last_error")), "<nil>");
  Append(path,
         "{\"log\":\"hello\\n\",\"stream\":\"stdout\",\"time\":\"2024-01-01T00:00:00Z\"}\n"
         "not json\n"
         "{\"stream\":\"stderr\"}\n"
         "{\"log\":\"world\",\"stream\":\"stdout\"}\n");
  Poll(*t);
  EXPECT_THAT(Drain(), ElementsAre("hello\n", "world\n"));
  EXPECT_EQ(Metric(*t, "error.count"), 1);
  EXPECT_EQ(Metric(*t, "error.count.ten_minutes"), 1);
  auto h = t->Health();
  EXPECT_EQ(std::get<bool>(h->Metrics.at("docker_mode")), true);
  EXPECT_THAT(std::get<std::string>(h->Metrics.at("last_error")),
              HasSubstr("Unable to exract DockerMode log payload raw line: \"not json\", err: "
                        "failed to parse json log line: not json err: "));
  t->Stop();
}

TEST(ExtractDockerLogTest, Table) {
  struct Case {
    std::string line;
    bool ok;
    std::string want;
  };
  const Case cases[] = {
      {R"({"log":"a\n","stream":"stdout"})", true, "a\n"},
      {R"({"stream":"stdout"})", true, ""},
      {R"({"log":null})", true, ""},
      {R"("just a string")", false, ""},
      {R"({"log":5})", false, ""},
      {"{broken", false, ""},
  };
  for (const auto& c : cases) {
    auto got = ExtractDockerLog(c.line);
    EXPECT_EQ(got.has_value(), c.ok) << c.line;
    if (got) {
      EXPECT_EQ(*got, c.want) << c.line;
    } else {
      EXPECT_THAT(got.error().message(),
                  HasSubstr("failed to parse json log line: " + c.line + " err: "));
    }
  }
}

TEST_F(TailerTest, MultiLineFramerReleasesAHeldRecordOnAnEmptyPoll) {
  const std::string path = dir_.File("java.log");
  Append(path, "");
  types::SourceDef def = Source(path);
  def.LinePattern = "\\d{4}-";
  src_id_ = def.Name();
  auto t = Make(def);
  StartAndArm(*t);
  Append(path, "2024-01-01 first\n  at a\n2024-01-01 second\n  at b\n");
  Poll(*t);
  EXPECT_THAT(Drain(), ElementsAre("2024-01-01 first\n  at a\n"));
  // Nothing new; the held record is older than the flush interval by now.
  Poll(*t);
  EXPECT_THAT(Drain(), ElementsAre("2024-01-01 second\n  at b\n"));
  t->Stop();
}

TEST_F(TailerTest, LifecycleHealthAndHandles) {
  const std::string path = dir_.File("app.log");
  Append(path, "");
  auto t = Make(Source(path));
  src_id_ = "t|stat|h|File|" + path;
  // Not started: Stop does nothing, the ingester keeps running.
  t->Stop();
  EXPECT_TRUE(ing_->running());
  EXPECT_TRUE(health::View(t->Name()).is_null());

  StartAndArm(*t);
  EXPECT_TRUE(t->Start().has_value());  // a second Start starts nothing
  EXPECT_FALSE(health::View(t->Name()).is_null());
  auto h = t->Health();
  EXPECT_EQ(h->Status, "ok");
  EXPECT_EQ(std::get<bool>(h->Metrics.at("running")), true);
  EXPECT_EQ(std::get<std::string>(h->Metrics.at("component")), "tailer");
  EXPECT_EQ(std::get<bool>(h->Metrics.at("docker_mode")), false);
  EXPECT_EQ(Metric(*t, "error.count"), 0);

  for (int i = 0; i < 3; ++i) {
    Append(path, "line\n");
    Poll(*t);
    EXPECT_EQ(OpenHandlesTo(path), 0) << "after poll " << i;
  }
  EXPECT_EQ(Drain().size(), 3u);

  t->Stop();
  EXPECT_FALSE(ing_->running());
  EXPECT_TRUE(health::View(t->Name()).is_null());
  EXPECT_EQ(std::get<bool>(t->Health()->Metrics.at("running")), false);
  // No more polls after Stop.
  Append(path, "late\n");
  clock_.Advance(5s);
  EXPECT_TRUE(Drain().empty());
  EXPECT_EQ(OpenHandlesTo(path), 0);
}

TEST_F(TailerTest, StopReturnsWhileTheRouterIsStalled) {
  const std::string path = dir_.File("app.log");
  Append(path, "");
  auto t = Make(Source(path));
  src_id_ = "t|stat|h|File|" + path;
  StartAndArm(*t);
  std::string text;
  for (int i = 0; i < 1500; ++i) text += "l\n";
  Append(path, text);
  clock_.Advance(kPollInterval);
  // The queue fills and nobody reads it: the forwarding task waits inside Ingest.
  ASSERT_TRUE(WaitUntil([&] { return queue_.Len() == queue_.Cap(); }));
  auto stopped = std::async(std::launch::async, [&] { t->Stop(); });
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(queue_.Len(), 1000u);
}

}  // namespace
}  // namespace mv::input::file
