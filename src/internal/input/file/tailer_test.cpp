#include "internal/input/file/tailer.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "base/eventually.h"
#include "base/sprintf.h"
#include "base/task/clock.h"
#include "internal/input/file/file_testing.h"
#include "internal/input/ingest/ingester.h"
#include "pkg/delivery/delivery.h"
#include "pkg/health/health.h"
#include "pkg/log/capture.h"

namespace mv::input::file {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using testing::TempDir;

void Append(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << text;
}

using testing::OpenHandlesTo;

using testwait::Eventually;

class TailerTest : public ::testing::Test {
 protected:
  records::SourceDef Source(const std::string& path) {
    records::SourceDef s;
    s.Tag = "t";
    s.Host = "h";
    s.Type = "File";
    s.Path = path;
    return s;
  }

  std::unique_ptr<Tailer> Make(records::SourceDef def) {
    ing_ = ingest::NewDefaultIngester("wf", std::make_shared<ingest::QueueSink>(queue_), {}, def);
    return MakeWith(std::move(def), ing_);
  }

  std::unique_ptr<Tailer> MakeWith(records::SourceDef def, std::shared_ptr<types::Ingester> ing) {
    TailerOptions opts;
    opts.clock = real_clock_ ? nullptr : &clock_;
    opts.poll_interval = poll_interval_;
    opts.change_notices = change_notices_;
    opts.max_chunk = max_chunk_;
    opts.rotate_grace = rotate_grace_;
    opts.positions = book_;
    opts.stop_wait = stop_wait_;
    opts.from_start = from_start_;
    opts.family = family_;
    opts.pool = pool_;
    auto t = NewTailer(std::move(def), std::move(ing), opts);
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
        Eventually([&] { return t.pollsDone() > polls && t.itemsForwarded() >= t.itemsQueued(); }));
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
  std::chrono::nanoseconds rotate_grace_ = kRotateGrace;
  PositionBook* book_ = nullptr;
  std::chrono::nanoseconds stop_wait_ = kStopWait;
  bool from_start_ = false;
  std::string family_;
  TailPool* pool_ = nullptr;  // null: the process-wide one
  bool real_clock_ = false;
  std::chrono::nanoseconds poll_interval_ = kPollInterval;
  std::optional<bool> change_notices_;

  // A tailer of `path_` (which holds a line before it starts) keeping positions in `kept_book_` and
  // handing on to `ing`, started.
  std::unique_ptr<Tailer> StartKeeping(const std::shared_ptr<types::Ingester>& ing) {
    Append(path_, "before\n");
    book_ = &kept_book_;
    auto t = MakeWith(Source(path_), ing);
    StartAndArm(*t);
    return t;
  }
  PositionBook kept_book_;
  const std::string path_ = dir_.File("kept.log");

  // A tailer of `path` (empty at first) on the injected clock, started.
  std::unique_ptr<Tailer> StartOnEmpty(const std::string& path) {
    Append(path, "");
    auto t = Make(Source(path));
    src_id_ = "t|stat|h|File|" + path;
    StartAndArm(*t);
    return t;
  }
  // A tailer of `path` (empty at first) on the real clock and on `pool`, started.
  std::unique_ptr<Tailer> StartOnTheRealClock(TailPool& pool, const std::string& path,
                                              std::chrono::nanoseconds poll_interval) {
    pool_ = &pool;
    real_clock_ = true;
    poll_interval_ = poll_interval;
    Append(path, "");
    auto t = Make(Source(path));
    src_id_ = "t|stat|h|File|" + path;
    EXPECT_TRUE(t->Start().has_value());
    return t;
  }
  // True once `got` holds `n` lines, taking them from the queue as they come.
  bool ReceivedAtLeast(size_t n, std::vector<std::string>& got) {
    return Eventually([&] {
      for (auto& l : Drain()) got.push_back(std::move(l));
      return got.size() >= n;
    });
  }
  // Appends two lines to `path`, each once the one before reached the queue; what reached it.
  std::vector<std::string> AppendedLinesArrive(const std::string& path) {
    std::vector<std::string> got;
    Append(path, "one\n");
    EXPECT_TRUE(ReceivedAtLeast(1, got));
    Append(path, "two\n");
    EXPECT_TRUE(ReceivedAtLeast(2, got));
    return got;
  }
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
  EXPECT_EQ(OpenHandlesTo(path), 1);  // held between polls
  (void)t->Stop();
  EXPECT_EQ(OpenHandlesTo(path), 0);
}

// With trace lines on, the plain framer hands on the same records, whole and in order across
// parts of a chunk, and traces each line it cut and each one it handed on.
TEST_F(TailerTest, TracedPlainLinesAreTheSameRecords) {
  std::string lines;
  std::vector<std::string> want;
  for (size_t i = 0; i < kIngestBatch + 3; ++i) {
    want.push_back(base::Sprintf("line %03d\n", i));
    lines += want.back();
  }
  const std::string path = dir_.File("traced.log");
  auto t = StartOnEmpty(path);
  std::vector<std::string> got;
  log::TraceCapture trace;
  Append(path, lines + "held");
  Poll(*t);
  for (auto& l : Drain()) got.push_back(std::move(l));
  Append(path, " on\n");
  Poll(*t);
  for (auto& l : Drain()) got.push_back(std::move(l));
  trace.Release();
  want.push_back("held on\n");
  EXPECT_EQ(got, want);
  const std::string text = trace.Text();
  EXPECT_THAT(text, HasSubstr("get only completed lines[0]: <\"line 000\\n\">"));
  EXPECT_THAT(text, HasSubstr("ingesting line: line 258"));
  EXPECT_THAT(text, HasSubstr("set incomplete: <\"held\">"));
  EXPECT_THAT(text, HasSubstr("ingesting line: held on"));
  (void)t->Stop();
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
  EXPECT_EQ(Metric(*t, "truncated"), 1);

  // Rename and create; the new file grows past the old offset before the next poll.
  Append(path, "before rename\n");
  Poll(*t);
  EXPECT_THAT(Drain(), ElementsAre("before rename\n"));
  fs::rename(path, dir_.File("app.log.1"));
  Append(path, "new 1\nnew 2 which makes the new file longer than the old one\n");
  Poll(*t);  // the old file is read to its end and stays idle for the grace time
  EXPECT_TRUE(Drain().empty());
  Poll(*t);
  EXPECT_THAT(Drain(),
              ElementsAre("new 1\n", "new 2 which makes the new file longer than the old one\n"));

  // Replaced by a larger file in one step.
  const std::string next = dir_.File("next");
  Append(next, std::string(300, 'n') + "\n");
  fs::rename(next, path);
  Poll(*t);
  Poll(*t);
  EXPECT_THAT(Drain(), ElementsAre(std::string(300, 'n') + "\n"));
  (void)t->Stop();
}

// Numbered lines "<prefix><i>\n" for i in [from, to).
std::string Numbered(const std::string& prefix, int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) out += prefix + std::to_string(i) + "\n";
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t j = text.find('\n', i);
    out.push_back(text.substr(i, j + 1 - i));
    i = j + 1;
  }
  return out;
}

TEST_F(TailerTest, RotationModesLoseNoLineWrittenAroundTheRotation) {
  struct Case {
    std::string name;
    // Rotates `path` away to `old` as logrotate would; true when the writer reopens the path
    // afterwards (its descriptor still names the old file until then).
    std::function<bool(const std::string& path, const std::string& old)> rotate;
    bool truncates;
  };
  const Case cases[] = {
      {"rename and create",
       [](const std::string& path, const std::string& old) {
         fs::rename(path, old);
         Append(path, "");
         return true;
       },
       false},
      {"delete and re-create",
       [](const std::string& path, const std::string&) {
         fs::remove(path);
         Append(path, "");
         return true;
       },
       false},
      {"copytruncate",
       [](const std::string& path, const std::string& old) {
         fs::copy_file(path, old);
         fs::resize_file(path, 0);
         return false;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.File(c.truncates ? "ct.log" : c.name.substr(0, 6) + ".log");
    const std::string old = path + ".1";
    Append(path, "");
    auto t = Make(Source(path));
    src_id_ = "t|stat|h|File|" + path;
    StartAndArm(*t);
    std::ofstream writer(path, std::ios::app | std::ios::binary);
    writer << Numbered("warm ", 0, 40) << std::flush;
    Poll(*t);
    ASSERT_EQ(Drain().size(), 40u);

    std::string want;
    // Written after the last poll, then rotated away: copytruncate truncates the file being
    // read, and they are read from its copy.
    const std::string before = Numbered("before ", 0, 10);
    writer << before << std::flush;
    want += before;
    const bool reopen = c.rotate(path, old);
    // The writer goes on with the descriptor it has, within the grace time.
    const std::string late = Numbered("late ", 0, 5);
    writer << late << std::flush;
    want += late;
    Poll(*t);
    const std::string later = Numbered("later ", 0, 5);
    writer << later << std::flush;
    want += later;
    Poll(*t);
    if (reopen) {
      writer.close();
      writer.open(path, std::ios::app | std::ios::binary);
    }
    const std::string after = Numbered("after ", 0, 10);
    writer << after << std::flush;
    want += after;
    std::vector<std::string> got = Drain();
    for (int i = 0; i < 3; ++i) {
      Poll(*t);
      for (auto& l : Drain()) got.push_back(std::move(l));
    }
    EXPECT_EQ(got, Lines(want));
    EXPECT_EQ(Metric(*t, "truncated"), c.truncates ? 1 : 0);
    EXPECT_EQ(Metric(*t, "error.count"), 0);
    writer.close();
    EXPECT_EQ(OpenHandlesTo(path), 1);
    EXPECT_EQ(OpenHandlesTo(old), 0);
    (void)t->Stop();
    EXPECT_EQ(OpenHandlesTo(path), 0);
  }
}

TEST_F(TailerTest, WriterSilentAfterTheRenameIsWaitedForWithinTheGraceTime) {
  rotate_grace_ = 3 * kPollInterval;
  const std::string path = dir_.File("app.log");
  Append(path, "");
  auto t = Make(Source(path));
  src_id_ = "t|stat|h|File|" + path;
  StartAndArm(*t);
  std::ofstream writer(path, std::ios::app | std::ios::binary);
  fs::rename(path, path + ".1");
  Append(path, "new\n");
  // Two polls see the old file idle, still within the grace time; then the writer, which has not
  // reopened yet, writes to it.
  Poll(*t);
  Poll(*t);
  writer << "to the old file\n" << std::flush;
  Poll(*t);
  EXPECT_THAT(Drain(), ElementsAre("to the old file\n"));
  writer.close();
  for (int i = 0; i < 3; ++i) Poll(*t);
  EXPECT_THAT(Drain(), ElementsAre("new\n"));
  (void)t->Stop();
}

TEST_F(TailerTest, UnreadableFileIsAnErrorWarnedOnceUntilItCanBeRead) {
  const std::string path = dir_.File("locked.log");
  Append(path, "skipped\n");
  std::ofstream writer(path, std::ios::app | std::ios::binary);
  testing::NoReadOverride no_override;
  fs::permissions(path, fs::perms::none);
  if (!testing::CanNotOpen(path)) GTEST_SKIP() << "this process reads mode-000 files";
  auto lines = std::make_shared<log::CapturedLines>();
  auto old_writer = log::SetWriterForTest(lines);
  struct Restore {
    std::shared_ptr<log::Writer> w;
    ~Restore() { log::SetWriterForTest(w); }
  } restore{old_writer};

  // Its workers start while this thread can not read the file, and so can not either.
  TailPool pool(2);
  pool_ = &pool;
  auto t = Make(Source(path));
  src_id_ = "t|stat|h|File|" + path;
  StartAndArm(*t);
  for (int i = 0; i < 3; ++i) Poll(*t);
  auto h = t->Health();
  EXPECT_EQ(h->Status, health::kStatusNOK);
  EXPECT_THAT(std::get<std::string>(h->Metrics.at("last_error")),
              HasSubstr("Can not read the file " + path));
  EXPECT_THAT(std::get<std::string>(h->Metrics.at("last_error")), HasSubstr("Permission denied"));
  EXPECT_EQ(Metric(*t, "error.count"), 1);
  const auto warnings = [&] {
    const std::string text = lines->Text();
    int n = 0;
    for (size_t i = text.find("\tWARN\t"); i != std::string::npos;
         i = text.find("\tWARN\t", i + 1)) {
      if (text.find("Can not read the file", i) < text.find('\n', i)) ++n;
    }
    return n;
  };
  EXPECT_EQ(warnings(), 1);

  // Readable again: back to ok, and what was appended meanwhile is read.
  writer << "while locked\n" << std::flush;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  Poll(*t);
  EXPECT_THAT(Drain(), ElementsAre("while locked\n"));
  EXPECT_EQ(t->Health()->Status, health::kStatusOK);
  EXPECT_EQ(Metric(*t, "error.count"), 1);

  // Unreadable once more (a new file at the path): a second error, a second warning.
  writer.close();
  fs::remove(path);
  Append(path, "new\n");
  fs::permissions(path, fs::perms::none);
  Poll(*t);
  Poll(*t);
  EXPECT_EQ(t->Health()->Status, health::kStatusNOK);
  EXPECT_EQ(Metric(*t, "error.count"), 2);
  EXPECT_EQ(warnings(), 2);
  fs::permissions(path, fs::perms::owner_read);
  Poll(*t);
  EXPECT_THAT(Drain(), ElementsAre("new\n"));  // new: read from its start
  EXPECT_EQ(t->Health()->Status, health::kStatusOK);
  (void)t->Stop();
}

TEST_F(TailerTest, LargeGrowthComesOutInOrderWithLinesWhole) {
  max_chunk_ = 4096;
  const std::string path = dir_.File("big.log");
  auto t = StartOnEmpty(path);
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
      auto m = queue_.Recv(base::WithTimeout(base::Background(), testwait::ScaledWait(60s)).ctx);
      if (!m) break;
      got.emplace_back(m->DataView());
    }
  });
  Poll(*t);
  reader.get();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) ASSERT_TRUE(got[i] == want[i]) << "line " << i;
  (void)t->Stop();
}

TEST_F(TailerTest, DockerModeTakesTheLogMemberAndCountsBadLines) {
  const std::string path = dir_.File("container.json");
  Append(path, "");
  records::SourceDef def = Source(path);
  def.Type = "ECS";
  def.ContainerImage = "img";
  def.ContainerID = "0123456789abcdef";
  def.DockerMode = true;
  src_id_ = def.Name();
  auto t = Make(def);
  StartAndArm(*t);
  EXPECT_EQ(std::get<std::string>(t->Health()->Metrics.at("last_error")), "<nil>");
  // Both error counts are shown before the first error.
  EXPECT_EQ(Metric(*t, "error.count"), 0);
  EXPECT_EQ(Metric(*t, "error.count.ten_minutes"), 0);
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
  (void)t->Stop();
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
  records::SourceDef def = Source(path);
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
  (void)t->Stop();
}

TEST_F(TailerTest, LifecycleHealthAndHandles) {
  const std::string path = dir_.File("app.log");
  Append(path, "");
  auto t = Make(Source(path));
  src_id_ = "t|stat|h|File|" + path;
  // Not started: Stop does nothing, the ingester keeps running.
  (void)t->Stop();
  EXPECT_TRUE(ing_->running());
  EXPECT_TRUE(health::DefaultRegistry().View(t->Name()).is_null());

  StartAndArm(*t);
  EXPECT_TRUE(t->Start().has_value());  // a second Start starts nothing
  EXPECT_FALSE(health::DefaultRegistry().View(t->Name()).is_null());
  auto h = t->Health();
  EXPECT_EQ(h->Status, "ok");
  EXPECT_EQ(std::get<bool>(h->Metrics.at("running")), true);
  EXPECT_EQ(std::get<std::string>(h->Metrics.at("component")), "tailer");
  EXPECT_EQ(std::get<bool>(h->Metrics.at("docker_mode")), false);
  EXPECT_EQ(Metric(*t, "error.count"), 0);

  for (int i = 0; i < 3; ++i) {
    Append(path, "line\n");
    Poll(*t);
    EXPECT_EQ(OpenHandlesTo(path), 1) << "after poll " << i;
  }
  EXPECT_EQ(Drain().size(), 3u);

  (void)t->Stop();
  EXPECT_FALSE(ing_->running());
  EXPECT_TRUE(health::DefaultRegistry().View(t->Name()).is_null());
  EXPECT_EQ(std::get<bool>(t->Health()->Metrics.at("running")), false);
  // No more polls after Stop.
  Append(path, "late\n");
  clock_.Advance(5s);
  EXPECT_TRUE(Drain().empty());
  EXPECT_EQ(OpenHandlesTo(path), 0);
}

TEST_F(TailerTest, StopReturnsWhileTheRouterIsStalled) {
  // The forwarding task never gets out of Ingest: Stop need not wait before it stops the ingester.
  stop_wait_ = std::chrono::nanoseconds(0);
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
  ASSERT_TRUE(Eventually([&] { return queue_.Len() == queue_.Cap(); }));
  auto stopped = std::async(std::launch::async, [&] { (void)t->Stop(); });
  EXPECT_EQ(stopped.wait_for(testwait::ScaledWait(60s)), std::future_status::ready);
  EXPECT_EQ(queue_.Len(), 1000u);
}

TEST_F(TailerTest, AChunkCutShortByAStalledRouterIsNotCountedAsHandedOn) {
  stop_wait_ = std::chrono::nanoseconds(0);
  PositionBook book;
  book_ = &book;
  const std::string path = dir_.File("app.log");
  Append(path, "");
  auto t = Make(Source(path));
  src_id_ = "t|stat|h|File|" + path;
  StartAndArm(*t);
  Append(path, Numbered("l ", 0, 1500));
  clock_.Advance(kPollInterval);
  ASSERT_TRUE(Eventually([&] { return queue_.Len() == queue_.Cap(); }));
  (void)t->Stop();
  // A thousand of its lines were queued, the rest dropped: the next tailer reads it again.
  ASSERT_TRUE(book.Find(path).has_value());
  EXPECT_EQ(book.Find(path)->offset, 0);
}

// Collects what reaches the queue until `stop`, so that no tailer ever waits for room.
class Collector {
 public:
  explicit Collector(base::Chan<ilog::Message> queue)
      : queue_(std::move(queue)), thread_([this] { run(); }) {}
  ~Collector() {
    stop_.store(true);
    thread_.join();
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(got_, {});
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return got_.size();
  }

 private:
  void run() {
    while (!stop_.load()) {
      auto m = queue_.Recv(base::WithTimeout(base::Background(), 10ms).ctx);
      if (!m) continue;
      std::lock_guard lock(mu_);
      got_.emplace_back(m->DataView());
    }
  }
  base::Chan<ilog::Message> queue_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> got_;
  std::thread thread_;
};

TEST_F(TailerTest, TheNextTailerOfAPathGoesOnWhereTheLastOneStopped) {
  struct Case {
    std::string name;
    // The writer of numbered lines is still appending while the first tailer stops.
    bool writer_during_stop;
    // Runs after the writer ended, before the first tailer's last poll.
    std::function<void(const std::string& path)> before_stop;
    // Runs once the first tailer stopped and before the second one is made.
    std::function<void(const std::string& path)> between;
    // The second tailer resumes (in the file, wherever it was renamed to) or positions as a first
    // time.
    bool resumes;
    // What the two read besides the numbered lines, after them.
    std::string carried;
  };
  const auto nothing = [](const std::string&) {};
  const Case cases[] = {
      {"plain stop and start", true, nothing, nothing, true, ""},
      {"an unfinished last line carried over", false,
       [](const std::string& path) { Append(path, "held unfin"); },
       [](const std::string& path) { Append(path, "ished\n"); }, true, "held unfinished\n"},
      {"a rotation in between: the rest of the rotated file, then the new one", false, nothing,
       [](const std::string& path) {
         fs::rename(path, path + ".1");
         Append(path + ".1", "late in the old file\n");
         Append(path, "first in the new file\n");
       },
       true, "late in the old file\nfirst in the new file\n"},
      {"stopped in the middle of a rotation, and rotated again", false,
       [](const std::string& path) {
         fs::rename(path, path + ".1");
         Append(path, "kept aside\n");
       },
       [](const std::string& path) {
         Append(path + ".1", "late in the old file\n");
         fs::rename(path + ".1", path + ".2");
         fs::rename(path, path + ".1");
         Append(path, "third file\n");
       },
       true, "late in the old file\nkept aside\nthird file\n"},
      {"stopped in the middle of a rotation, the rotated file removed since", false,
       [](const std::string& path) {
         fs::rename(path, path + ".1");
         Append(path, "kept aside\n");
       },
       [](const std::string& path) {
         Append(path + ".1", "late in the removed file\n");
         fs::remove(path + ".1");
       },
       true, "late in the removed file\nkept aside\n"},
      {"the followed file removed meanwhile", false, nothing,
       [](const std::string& path) {
         // Made while the old one still exists, so that its inode differs.
         Append(path + "-next", "skipped in the new file\n");
         fs::remove(path);
         fs::rename(path + "-next", path);
       },
       false, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PositionBook book;
    book_ = &book;
    const std::string path = dir_.File("handover" + std::to_string(n++) + ".log");
    Append(path, "before the first tailer\n");
    src_id_ = "t|stat|h|File|" + path;
    Collector collected(queue_);

    auto first = Make(Source(path));
    StartAndArm(*first);
    Append(path, Numbered("a ", 0, 100));
    Poll(*first);
    // The writer goes on until the first tailer has stopped, and a little after.
    std::atomic<bool> stopped{false};
    int written = 0;
    std::thread writer([&] {
      int after_stop = 0;
      while (written < 200 || (c.writer_during_stop && after_stop < 30)) {
        Append(path, Numbered("b ", written, written + 10));
        written += 10;
        if (stopped.load()) after_stop += 10;
        std::this_thread::yield();
      }
    });
    Poll(*first);
    if (!c.writer_during_stop) writer.join();
    c.before_stop(path);
    Poll(*first);
    (void)first->Stop();
    stopped.store(true);
    if (writer.joinable()) writer.join();
    c.between(path);

    auto second = Make(Source(path));
    EXPECT_EQ(Metric(*second, "initial_skipped_count"), c.resumes ? 0 : 24);
    StartAndArm(*second);
    Append(path, Numbered("c ", 0, 50));
    // A rotated file is left once it stayed idle for the grace time.
    for (int i = 0; i < 3; ++i) Poll(*second);
    // The book now holds the second tailer's position, in the file now at the path.
    const auto kept = book.Find(path);
    ASSERT_TRUE(kept.has_value());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(kept->ino, static_cast<uint64_t>(st.st_ino));
    (void)second->Stop();
    const std::vector<std::string> want = Lines(
        Numbered("a ", 0, 100) + Numbered("b ", 0, written) + c.carried + Numbered("c ", 0, 50));
    ASSERT_TRUE(Eventually([&] { return queue_.Len() == 0 && collected.Count() >= want.size(); }));
    EXPECT_EQ(collected.Take(), want);
  }
}

TEST_F(TailerTest, TailersOfOneGlobReadARenamedFileOnceWhateverItsName) {
  // A glob "app.log*" with logrotate's create and "rotate 2": each rotation renames app.log.1 to
  // app.log.2 and app.log to app.log.1 and creates app.log; every name gets a tailer, made when a
  // listing finds it (so told the file is new), and every line is read by exactly one of them.
  PositionBook book;
  book_ = &book;
  family_ = dir_.File("app.log*");
  const std::string log0 = dir_.File("app.log");
  const std::string log1 = dir_.File("app.log.1");
  const std::string log2 = dir_.File("app.log.2");
  Append(log0, "history\n");
  std::vector<std::unique_ptr<Tailer>> tailers;
  const auto make = [&](const std::string& path, bool is_new) {
    from_start_ = is_new;
    tailers.push_back(Make(Source(path)));
    ASSERT_TRUE(tailers.back()->Start().has_value());
    ASSERT_TRUE(clock_.WaitForTimers(tailers.size()));
  };
  const auto poll_all = [&] {
    std::vector<uint64_t> polls;
    for (auto& t : tailers) polls.push_back(t->pollsDone());
    clock_.Advance(kPollInterval);
    for (size_t i = 0; i < tailers.size(); ++i) {
      Tailer& t = *tailers[i];
      ASSERT_TRUE(Eventually(
          [&] { return t.pollsDone() > polls[i] && t.itemsForwarded() >= t.itemsQueued(); }));
    }
  };
  std::map<std::string, std::vector<std::string>> got;
  const auto drain = [&] {
    while (auto m = queue_.TryRecv()) got[m->ID].emplace_back(m->DataView());
  };
  const auto rotate = [&] {
    if (fs::exists(log1)) fs::rename(log1, log2);
    fs::rename(log0, log1);
    Append(log0, "");
  };

  make(log0, false);
  Append(log0, Numbered("a ", 0, 20));
  poll_all();
  rotate();
  Append(log1, Numbered("late a ", 0, 5));  // the writer has not reopened yet
  // Listed while app.log's tailer still follows the renamed file: it is left to that one.
  make(log1, true);
  for (int i = 0; i < 3; ++i) poll_all();
  Append(log0, Numbered("b ", 0, 10));
  for (int i = 0; i < 3; ++i) poll_all();
  Append(log1, Numbered("straggler a ", 0, 3));  // after app.log's tailer moved on
  poll_all();

  rotate();
  Append(log1, Numbered("late b ", 0, 4));
  make(log2, true);
  for (int i = 0; i < 3; ++i) poll_all();
  Append(log0, Numbered("c ", 0, 6));
  Append(log2, Numbered("straggler a2 ", 0, 2));
  for (int i = 0; i < 4; ++i) poll_all();
  drain();

  const auto id = [](const std::string& path) { return "t|stat|h|File|" + path; };
  EXPECT_EQ(got[id(log0)],
            Lines(Numbered("a ", 0, 20) + Numbered("late a ", 0, 5) + Numbered("b ", 0, 10) +
                  Numbered("late b ", 0, 4) + Numbered("c ", 0, 6)));
  // app.log.1's tailer took the renamed first file where app.log's left it, then moved on to
  // the second one (renamed to app.log.1 in turn) where app.log's left that.
  EXPECT_EQ(got[id(log1)], Lines(Numbered("straggler a ", 0, 3)));
  EXPECT_EQ(got[id(log2)], Lines(Numbered("straggler a2 ", 0, 2)));
  for (auto& t : tailers) (void)t->Stop();
}

// The size of the file at `path` now.
int64_t FileSize(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return static_cast<int64_t>(st.st_size);
}

// An ingester that stands for a destination which keeps each batch's lines to send later.
class KeepingIngester final : public types::Ingester {
 public:
  struct Got {
    std::string line;
    bool replayed;
  };
  void Ingest(ilog::Message msg) override {
    std::vector<ilog::Message> one;
    one.push_back(std::move(msg));
    IngestBatch(one);
  }
  void IngestBatch(std::vector<ilog::Message>& msgs) override {
    std::lock_guard lock(mu_);
    delivery::Holds holds;
    holds.AddCurrent();
    kept_.push_back(std::move(holds));
    for (auto& m : msgs) got_.push_back({std::string(m.DataView()), delivery::Replaying()});
    msgs.clear();
  }
  std::string Name() const override { return "keeping"; }
  base::Status Stop() override { return base::Ok(); }

  // Lets go of the oldest `n` kept batches (all by default): delivered or thrown away.
  void Settle(bool delivered, size_t n = SIZE_MAX) {
    std::lock_guard lock(mu_);
    n = std::min(n, kept_.size());
    for (size_t i = 0; i < n; ++i) delivered ? kept_[i].Done() : kept_[i].Abandon();
    kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(n));
  }
  std::vector<Got> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(got_, {});
  }

 private:
  std::mutex mu_;
  std::vector<delivery::Holds> kept_;
  std::vector<Got> got_;
};

TEST_F(TailerTest, UndeliveredLinesAreReadAgainAndNotCountedTwice) {
  auto ing = std::make_shared<KeepingIngester>();
  auto first = StartKeeping(ing);
  Append(path_, "a1\na2\n");
  Poll(*first);
  ing->Settle(true);  // the destination took the first read
  const int64_t delivered = FileSize(path_);
  Append(path_, "b1\nb2\nhalf");
  Poll(*first);
  // Counted up to the unfinished line, delivered up to the end of the first read.
  auto pos = kept_book_.Find(path_);
  ASSERT_TRUE(pos.has_value());
  EXPECT_EQ(pos->offset, FileSize(path_));
  EXPECT_EQ(pos->unfinished, "half");
  EXPECT_EQ(pos->delivered, delivered);
  ASSERT_TRUE(first->Stop().has_value());
  // The destination's stop throws the second read away: the position stays where it was.
  ing->Settle(false);
  EXPECT_EQ(kept_book_.Find(path_)->delivered, delivered);
  first.reset();
  EXPECT_EQ(ing->Take().size(), 4u);

  // The next reader sends b1 and b2 again, marked as read again, then the new lines as new.
  auto second = MakeWith(Source(path_), ing);
  StartAndArm(*second);
  Append(path_, " done\nc1\n");
  Poll(*second);
  const auto got = ing->Take();
  std::vector<std::string> lines;
  std::vector<bool> replayed;
  for (const auto& g : got) {
    lines.push_back(g.line);
    replayed.push_back(g.replayed);
  }
  EXPECT_THAT(lines, ::testing::ElementsAre("b1\n", "b2\n", "half done\n", "c1\n"));
  EXPECT_THAT(replayed, ::testing::ElementsAre(true, true, false, false));
  ing->Settle(true);
  // Everything delivered: the position reads as one of before the delivered offset was kept.
  pos = kept_book_.Find(path_);
  ASSERT_TRUE(pos.has_value());
  EXPECT_EQ(pos->offset, FileSize(path_));
  EXPECT_EQ(pos->delivered, -1);
  ASSERT_TRUE(second->Stop().has_value());
}

TEST_F(TailerTest, DeliveriesCompletingAfterTheStopMoveThePosition) {
  auto ing = std::make_shared<KeepingIngester>();
  auto first = StartKeeping(ing);
  Append(path_, "a1\na2\n");
  Poll(*first);
  ASSERT_TRUE(first->Stop().has_value());
  EXPECT_EQ(kept_book_.Find(path_)->delivered, 7);  // just past "before"
  first.reset();
  ing->Settle(true);  // a pusher drained its queue at its own stop, after the tailer's
  EXPECT_EQ(kept_book_.Find(path_)->delivered, -1);
  EXPECT_EQ(kept_book_.Find(path_)->offset, FileSize(path_));

  // A stopped tailer whose read completes once the next tailer holds the path changes nothing.
  auto second = MakeWith(Source(path_), ing);
  StartAndArm(*second);
  Append(path_, "b1\n");
  Poll(*second);
  ASSERT_TRUE(second->Stop().has_value());
  second.reset();
  auto third = MakeWith(Source(path_), ing);
  StartAndArm(*third);
  Append(path_, "c1\n");
  Poll(*third);
  const int64_t size = FileSize(path_);
  EXPECT_EQ(kept_book_.Find(path_)->offset, size);
  ing->Settle(true, 1);  // the second tailer's read of b1
  EXPECT_EQ(kept_book_.Find(path_)->offset, size);
  ASSERT_TRUE(third->Stop().has_value());
  ing->Settle(true);
  EXPECT_EQ(kept_book_.Find(path_)->offset, size);
  EXPECT_EQ(kept_book_.Find(path_)->delivered, -1);
}

TEST_F(TailerTest, LinesNotDeliveredWhenARotationWasFollowedAreReadAgainFromTheRotatedFile) {
  // The destination took everything up to a1; b1 (the rotated file's last line) and c1 (the new
  // file's first) are still held when the tailer has moved on to the new file and stops.
  struct Case {
    std::string name;
    size_t delivered_after_rotation;  // how many of the held reads complete before the stop
    std::vector<std::string> again;
  };
  const Case cases[] = {
      {"the delivered mark still in the rotated file", 0, {"b1\n", "c1\n"}},
      {"the rotated file wholly delivered", 1, {"c1\n"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PositionBook book;
    book_ = &book;
    const std::string path = dir_.File("moved" + std::to_string(n++) + ".log");
    Append(path, "before\n");
    auto ing = std::make_shared<KeepingIngester>();
    auto first = MakeWith(Source(path), ing);
    StartAndArm(*first);
    Append(path, "a1\n");
    Poll(*first);
    ing->Settle(true);
    (void)ing->Take();
    const int64_t delivered = FileSize(path);
    struct stat old_st {};
    ASSERT_EQ(::stat(path.c_str(), &old_st), 0);
    Append(path, "b1\n");
    Poll(*first);
    fs::rename(path, path + ".1");
    Append(path, "c1\n");
    struct stat new_st {};
    ASSERT_EQ(::stat(path.c_str(), &new_st), 0);
    // Past the rotation grace time the tailer reads the new file.
    std::vector<KeepingIngester::Got> got;
    for (int i = 0; i < 10 && got.size() < 2; ++i) {
      Poll(*first);
      for (auto& g : ing->Take()) got.push_back(std::move(g));
    }
    ASSERT_EQ(got.size(), 2u);
    ing->Settle(true, c.delivered_after_rotation);
    const auto kept = book.Find(path);
    ASSERT_TRUE(kept.has_value());
    if (c.delivered_after_rotation == 0) {
      // The rotated file with its delivered offset, then the new file from its start.
      EXPECT_EQ(kept->ino, static_cast<uint64_t>(old_st.st_ino));
      EXPECT_EQ(kept->delivered, delivered);
      const std::vector<Position> rotated = book.FindRotatedFiles(path);
      ASSERT_EQ(rotated.size(), 1u);
      EXPECT_EQ(rotated[0].ino, static_cast<uint64_t>(new_st.st_ino));
      EXPECT_EQ(rotated[0].offset, 0);
    } else {
      EXPECT_EQ(kept->ino, static_cast<uint64_t>(new_st.st_ino));
      EXPECT_EQ(kept->delivered, 0);
      EXPECT_TRUE(book.FindRotatedFiles(path).empty());
    }
    ASSERT_TRUE(first->Stop().has_value());
    ing->Settle(false);  // the destination's stop throws the rest away
    first.reset();

    auto second = MakeWith(Source(path), ing);
    StartAndArm(*second);
    std::vector<KeepingIngester::Got> again;
    for (int i = 0; i < 10 && again.size() < c.again.size(); ++i) {
      Poll(*second);
      for (auto& g : ing->Take()) again.push_back(std::move(g));
    }
    std::vector<std::string> lines;
    for (const auto& g : again) lines.push_back(g.line);
    EXPECT_EQ(lines, c.again);
    // The first was counted before: it goes to the destinations only.
    if (!again.empty()) {
      EXPECT_TRUE(again.front().replayed);
    }
    ASSERT_TRUE(second->Stop().has_value());
    ing->Settle(true);
  }
}

TEST_F(TailerTest, ALongChunkIsDeliveredInPartsOfABatch) {
  auto ing = std::make_shared<KeepingIngester>();
  auto first = StartKeeping(ing);
  const int64_t before = FileSize(path_);
  std::string lines;
  for (size_t i = 0; i < kIngestBatch + 10; ++i) lines += base::Sprintf("line %03d\n", i);
  Append(path_, lines);
  Poll(*first);
  // The destination took the first batch of the chunk only.
  ing->Settle(true, 1);
  ASSERT_TRUE(first->Stop().has_value());
  const int64_t first_part = before + static_cast<int64_t>(kIngestBatch * 9);
  EXPECT_EQ(kept_book_.Find(path_)->delivered, first_part);
  EXPECT_EQ(ing->Take().size(), kIngestBatch + 10);
  ing->Settle(false);
  first.reset();
  // The next reader sends the rest only.
  auto second = MakeWith(Source(path_), ing);
  StartAndArm(*second);
  Poll(*second);
  const auto again = ing->Take();
  ASSERT_EQ(again.size(), 10u);
  EXPECT_EQ(again.front().line, base::Sprintf("line %03d\n", kIngestBatch));
  EXPECT_TRUE(again.front().replayed);
  ASSERT_TRUE(second->Stop().has_value());
}

TEST_F(TailerTest, AChangeNoticeWakesTheTailerLongBeforeItsPoll) {
  TailPool pool(2);
  if (!pool.Notifying()) GTEST_SKIP() << "no change notices here";
  rotate_grace_ = std::chrono::nanoseconds(0);
  // Within the test, only a notice moves it.
  const std::string path = dir_.File("app.log");
  auto t = StartOnTheRealClock(pool, path, 1h);
  std::vector<std::string> got = AppendedLinesArrive(path);
  // Renamed away and created anew: the notices of the new file move the tailer on to it.
  fs::rename(path, path + ".1");
  Append(path, "three\n");
  ASSERT_TRUE(ReceivedAtLeast(3, got));
  EXPECT_THAT(got, ElementsAre("one\n", "two\n", "three\n"));
  (void)t->Stop();
}

TEST_F(TailerTest, WithoutChangeNoticesTheTailerPolls) {
  struct Case {
    std::string name;
    bool pool_notices;
    std::optional<bool> tailer_notices;
  };
  const Case cases[] = {
      {"a pool without notices", false, std::nullopt},
      {"a tailer that asks for none", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TailPool pool(2, c.pool_notices);
    change_notices_ = c.tailer_notices;
    const std::string path = dir_.File(c.pool_notices ? "asks.log" : "none.log");
    auto t = StartOnTheRealClock(pool, path, 20ms);
    EXPECT_THAT(AppendedLinesArrive(path), ElementsAre("one\n", "two\n"));
    (void)t->Stop();
  }
}

TEST_F(TailerTest, ATailerStalledInItsPipesHoldsOneWorkerAndStillStops) {
  TailPool pool(2, /*notices=*/false);
  pool_ = &pool;
  stop_wait_ = 50ms;
  const std::string stalled_path = dir_.File("stalled.log");
  const std::string other_path = dir_.File("other.log");
  Append(stalled_path, "");
  Append(other_path, "");
  auto stalled = Make(Source(stalled_path));
  base::Chan<ilog::Message> other_queue{1000};
  auto other_ing = ingest::NewDefaultIngester(
      "wf", std::make_shared<ingest::QueueSink>(other_queue), {}, Source(other_path));
  auto other = MakeWith(Source(other_path), other_ing);
  Collector collected(other_queue);
  StartAndArm(*stalled);
  StartAndArm(*other);
  Append(stalled_path, Numbered("l ", 0, 1500));
  Append(other_path, "o1\n");
  clock_.Advance(kPollInterval);
  // Nobody reads the stalled tailer's queue: its step waits inside Ingest, on one worker.
  ASSERT_TRUE(Eventually([&] { return queue_.Len() == queue_.Cap(); }));
  ASSERT_TRUE(Eventually([&] { return collected.Count() == 1; }));
  // The other worker goes on serving the other file.
  Append(other_path, "o2\n");
  const uint64_t polls = other->pollsDone();
  clock_.Advance(kPollInterval);
  ASSERT_TRUE(Eventually([&] { return other->pollsDone() > polls; }));
  ASSERT_TRUE(Eventually([&] { return collected.Count() == 2; }));
  auto stopped = std::async(std::launch::async, [&] { (void)stalled->Stop(); });
  EXPECT_EQ(stopped.wait_for(testwait::ScaledWait(60s)), std::future_status::ready);
  (void)other->Stop();
  EXPECT_THAT(collected.Take(), ElementsAre("o1\n", "o2\n"));
}

}  // namespace
}  // namespace mv::input::file
