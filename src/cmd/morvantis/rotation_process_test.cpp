// No line is lost or read twice while the built program follows a file that is rotated by the real
// logrotate, while its document is edited and while it is stopped and started again.
//
// A writer appends numbered lines ("seq 000123 ...") to the followed file at about 1,000 lines a
// second; every 600 lines one of the case's events happens (twice; the stop and start once), the
// next one only once a line written after the previous one came through. The workflow forwards
// every raw line to an "mvport" stream whose HTTP receiver runs in the test, so each number can
// be counted. Once the last number arrived the agent is stopped (which hands on what it still
// holds) and every number must have arrived exactly once.
//
// copytruncate loses what is written between logrotate's copy and its truncation by its nature,
// so the writer is held around each truncation; what the agent had not read yet is in the copy,
// and is read from it. In one case the writer is held until the agent read everything before the
// truncation and saw it; in the other logrotate runs at once. The count is exact in both.
//
// The other cases: several logrotate create rotations in quick succession (files created and
// rotated away between two looks of the tailer); a create rotation with a document edit right
// after it (the next instance goes on in the rotated file); a file cut and at once written past
// its old size.
//
// The slow-destination cases answer each post after 0.8 s, so that every stop (a document edit, a
// SIGTERM, a SIGKILL) finds posts still queued: none of their lines may be lost, since the file
// position the next instance starts from covers only what the destination accepted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/eventually.h"
#include "base/testpeer.h"
#include "cmd/morvantis/morvantis_testing.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using mv::cmd::testing::Agent;
using mv::cmd::testing::Binary;
using mv::cmd::testing::FreePort;
using mv::cmd::testing::Receiver;

// Lines written before each event, and after the last one.
constexpr int kLinesBetweenEvents = 600;
// The writer's pace: a few lines every few milliseconds, about 1,000 lines a second.
constexpr int kLinesPerStep = 5;
constexpr auto kStep = 5ms;
// Where a writer that is never told to end stops anyway.
constexpr int kMaxLines = 200000;

std::string LogrotateProgram() {
  for (const char* p : {"/usr/sbin/logrotate", "/sbin/logrotate", "/usr/bin/logrotate"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "";
}

std::string SeqLine(int n) {
  char line[160];
  std::snprintf(line, sizeof line,
                "seq %06d 2024-05-14T10:21:%02d.%03dZ INFO [worker-%d] GET /api/v1/orders/%d "
                "status=200 bytes=%d\n",
                n, n % 60, n % 1000, n % 8, 40000 + n, 512 + (n * 37) % 4096);
  return line;
}

// Appends numbered lines to `path` on its own thread until told how many more to write,
// reopening the path when it names another file (as an application told by logrotate's
// postrotate does). It can be held between two lines.
class SeqWriter {
 public:
  explicit SeqWriter(fs::path path) : path_(std::move(path)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~SeqWriter() {
    {
      std::lock_guard lock(mu_);
      if (end_at_ < 0) end_at_ = 0;
      hold_ = false;
      cv_.notify_all();
    }
    thread_.join();
  }
  // Lines written so far (numbers 0 to Written() - 1); the next line is number Written().
  int Written() const { return written_.load(); }
  // Times the path was opened again because it named another file.
  int Reopens() const { return reopens_.load(); }
  // Holds the writer before its next line; Held() tells when it waits.
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  bool Held() {
    std::lock_guard lock(mu_);
    return held_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // At its next step the writer cuts the file to nothing and writes `lines` lines at once.
  void CutAndWrite(int lines) {
    std::lock_guard lock(mu_);
    cut_and_write_ = lines;
  }
  // Writes `more` lines past those written now and ends; the number of lines written in all.
  int FinishAfter(int more) {
    {
      std::lock_guard lock(mu_);
      end_at_ = written_.load() + more;
    }
    thread_.join();
    thread_ = std::thread([] {});
    return written_.load();
  }

 private:
  void Run() {
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    for (int n = 0; n < kMaxLines;) {
      int end_at = kMaxLines;
      {
        std::unique_lock lock(mu_);
        held_ = hold_;
        cv_.wait(lock, [&] { return !hold_; });
        held_ = false;
        if (end_at_ >= 0) end_at = std::min(end_at, end_at_);
      }
      if (n >= end_at) break;
      struct stat held {
      }, named{};
      if (::fstat(fd, &held) == 0 && ::stat(path_.c_str(), &named) == 0 &&
          (held.st_ino != named.st_ino || held.st_dev != named.st_dev)) {
        ::close(fd);
        fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        ++reopens_;
      }
      int step = kLinesPerStep;
      bool cut = false;
      {
        std::lock_guard lock(mu_);
        if (cut_and_write_ > 0) {
          step = std::exchange(cut_and_write_, 0);
          cut = true;
        }
      }
      if (cut && ::ftruncate(fd, 0) != 0) break;
      const int end = std::min(n + step, end_at);
      std::string chunk;
      for (int i = n; i < end; ++i) chunk += SeqLine(i);
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) break;
      n = end;
      written_.store(n);
      std::this_thread::sleep_for(kStep);
    }
    ::close(fd);
  }

  const fs::path path_;
  std::atomic<int> written_{0};
  std::atomic<int> reopens_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  bool held_ = false;
  int end_at_ = -1;  // -1 until told
  int cut_and_write_ = 0;
  std::thread thread_;
};

// How many times each number arrived at the receiver, from the messages of the posted records.
class SeqTally {
 public:
  explicit SeqTally(Receiver& rx) : rx_(rx) {}

  // Takes in the bodies posted since the last call.
  void Update() {
    for (const std::string& body : rx_.BodiesFrom(bodies_)) {
      ++bodies_;
      const auto records = nlohmann::json::parse(body, nullptr, false);
      if (!records.is_array()) continue;
      for (const auto& r : records) {
        const auto m = r.find("message");
        if (m == r.end() || !m->is_string()) continue;
        const std::string& text = m->get_ref<const std::string&>();
        if (text.starts_with("probe ")) probes_ = true;
        int n = -1;
        if (std::sscanf(text.c_str(), "seq %d", &n) != 1 || n < 0 || n >= kMaxLines) continue;
        if (static_cast<size_t>(n) >= seen_.size()) seen_.resize(static_cast<size_t>(n) + 1, 0);
        ++seen_[static_cast<size_t>(n)];
      }
    }
  }
  bool Has(int n) {
    Update();
    return static_cast<size_t>(n) < seen_.size() && seen_[static_cast<size_t>(n)] > 0;
  }
  bool HasAllBelow(int n) {
    for (int i = 0; i < n; ++i) {
      if (!Has(i)) return false;
    }
    return true;
  }
  // The most times one number arrived.
  int MostArrivals() {
    Update();
    return seen_.empty() ? 0 : *std::max_element(seen_.begin(), seen_.end());
  }
  // Lines that arrived more than once, counted once per extra arrival.
  size_t Duplicates() {
    Update();
    size_t n = 0;
    for (int c : seen_) n += c > 1 ? static_cast<size_t>(c - 1) : 0;
    return n;
  }
  bool SawProbe() {
    Update();
    return probes_;
  }
  // "" when every number below `total` arrived once; else the ranges lost and read more than once.
  std::string Faults(int total) {
    Update();
    seen_.resize(std::max(seen_.size(), static_cast<size_t>(total)), 0);
    std::string out;
    auto ranges = [&](const char* what, auto pick) {
      std::string list;
      int count = 0;
      for (int i = 0; i < static_cast<int>(seen_.size()); ++i) {
        if (!pick(seen_[i])) continue;
        int j = i;
        while (j + 1 < static_cast<int>(seen_.size()) && pick(seen_[j + 1])) ++j;
        count += j - i + 1;
        list += ' ';
        list += std::to_string(i);
        if (j > i) list.append("-").append(std::to_string(j));
        i = j;
      }
      if (count > 0) out += std::string(what) + " " + std::to_string(count) + ":" + list + "\n";
    };
    ranges("lost", [](int c) { return c == 0; });
    ranges("read more than once", [](int c) { return c > 1; });
    if (static_cast<int>(seen_.size()) > total) out += "numbers past the last one written\n";
    return out;
  }

 private:
  Receiver& rx_;
  size_t bodies_ = 0;
  std::vector<int> seen_;
  bool probes_ = false;
};

enum class Event {
  kCreate,
  kCopyTruncate,
  kReload,
  kRestart,
  kCreateBurst,      // several creates 0.3 s apart
  kCreateThenEdit,   // a create, and a document edit 0.3 s later
  kCopyTruncateNow,  // copytruncate while the agent has lines still to read
  kTruncateAndGrow,  // cut and written past the old size at once
};

struct RotationCase {
  const char* name;
  Event event;
};

// The agent, its document, the followed file and the receiver of one case.
template <typename Param>
class ProcessFixture : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    if (!fs::exists(Binary()))
      MV_SKIP_WITHOUT_PEER("the morvantis binary is not built beside the test");
    if (NeedsLogrotate() && LogrotateProgram().empty()) {
      MV_SKIP_WITHOUT_PEER("logrotate is not installed (Debian package logrotate)");
    }
    dir_ = fs::temp_directory_path() /
           ("morvantis-rotation-" + std::to_string(getpid()) + "-" + this->GetParam().name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::owner_all);  // logrotate refuses an open parent folder
    log_ = dir_ / "app.log";
    std::ofstream{log_};
    store_port_ = FreePort();
  }
  void TearDown() override {
    agent_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  virtual bool NeedsLogrotate() const { return false; }

  // The document; `variant` changes a rule's pattern so that a reload really changes something.
  void WriteDoc(int variant) {
    const fs::path tmp = dir_ / "config.yml.tmp";
    std::ofstream(tmp) << "version: v2\n"
                          "agent_settings:\n  tag: rotation\n"
                          "inputs:\n  files:\n    - {path: "
                       << log_.string()
                       << ", labels: app}\n"
                          "processors:\n  regexes:\n"
                          "    - {name: marks, pattern: 'mark-"
                       << variant
                       << "', interval: 1s}\n"
                          "outputs:\n  streams:\n"
                          "    - {name: rx, type: mvport, features: log, endpoint: '"
                       << rx_.URL()
                       << "'}\n"
                          "workflows:\n"
                          "  wf: {input_labels: [app], processors: [marks], destinations: [rx]}\n";
    fs::rename(tmp, dir_ / "config.yml");
  }

  void StartAgent() {
    ++starts_;
    agent_ = std::make_unique<Agent>(dir_, Env(), "agent-" + std::to_string(starts_) + ".log");
    ASSERT_TRUE(mv::testwait::Eventually([&] {
      return agent_->Count("Configuration loaded and running") > 0;
    })) << agent_->Output();
    ASSERT_TRUE(mv::testwait::Eventually([&] {
      return agent_->Count("File tailer started for") > 0;
    })) << agent_->Output();
  }

  std::vector<std::string> Env() const {
    std::vector<std::string> env{"STORE_PORT=" + std::to_string(store_port_),
                                 "MV_CONF_CHECK_INTERVAL=200ms",
                                 "MV_LOG_BUFFER_FLUSH_INTERVAL=200ms"};
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    return env;
  }

  // Edits the document (variant `reloads`) and waits for the instance it makes.
  void Reload(int& reloads) {
    WriteDoc(reloads);
    ++reloads;
    ASSERT_TRUE(mv::testwait::Eventually([&] {
      return agent_->Count("Configuration loaded and running") >= static_cast<size_t>(reloads);
    })) << agent_->Output();
  }

  void StopAgent() {
    agent_->Signal(SIGTERM);
    ASSERT_EQ(agent_->Wait(mv::testwait::ScaledWait(30s)), 0) << agent_->Output();
  }

  // A file the agent meets at its start is followed from its end once the tailer looked at it;
  // probe lines show when that happened.
  void WaitUntilFollowed() {
    bool followed = false;
    for (int i = 0; i < 60 && !followed; ++i) {
      std::ofstream(log_, std::ios::app) << "probe " << i << "\n";
      followed = mv::testwait::Eventually([&] { return tally_.SawProbe(); }, 2s, 20ms);
    }
    ASSERT_TRUE(followed) << agent_->Output();
  }

  void Logrotate(const std::string& how) {
    const fs::path conf = dir_ / "logrotate.conf";
    std::ofstream(conf) << log_.string() << " {\n  rotate 5\n  " << how
                        << "\n  missingok\n  nocompress\n}\n";
    const std::string cmd = LogrotateProgram() + " -s " + (dir_ / "logrotate.state").string() +
                            " -f " + conf.string() + " >" + (dir_ / "logrotate.out").string() +
                            " 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << mv::cmd::testing::Slurp(dir_ / "logrotate.out");
  }

  // logrotate's create, and the writer's reopening of the path.
  void RotateCreate(SeqWriter& writer) {
    const int reopens = writer.Reopens();
    ASSERT_NO_FATAL_FAILURE(Logrotate("create"));
    ASSERT_TRUE(mv::testwait::Eventually([&] { return writer.Reopens() > reopens; }));
  }

  // Holds the writer, and waits until every line it wrote came through.
  void HoldOnceAllRead(SeqWriter& writer) {
    writer.Hold();
    ASSERT_TRUE(mv::testwait::Eventually([&] { return writer.Held(); }));
    const int before = writer.Written();
    ASSERT_TRUE(mv::testwait::Eventually([&] { return tally_.HasAllBelow(before); }, 60s, 20ms))
        << tally_.Faults(before) << AgentNotes();
  }

  // What the agent's runs said about files and what went wrong.
  std::string AgentNotes() const {
    std::string out;
    for (int i = 1; i <= starts_; ++i) {
      std::istringstream lines(
          mv::cmd::testing::Slurp(dir_ / ("agent-" + std::to_string(i) + ".log")));
      for (std::string line; std::getline(lines, line);) {
        if (line.find("File ") != std::string::npos || line.find("\tWARN\t") != std::string::npos ||
            line.find("\tERROR\t") != std::string::npos) {
          out += "run " + std::to_string(i) + ": " + line + "\n";
        }
      }
    }
    return out;
  }

  fs::path dir_;
  fs::path log_;
  int store_port_ = 0;
  int starts_ = 0;
  Receiver rx_{"/lines"};
  SeqTally tally_{rx_};
  std::unique_ptr<Agent> agent_;
  std::vector<std::string> extra_env_;
};

class RotationProcessTest : public ProcessFixture<RotationCase> {
 protected:
  bool NeedsLogrotate() const override {
    const Event e = GetParam().event;
    return e != Event::kReload && e != Event::kRestart && e != Event::kTruncateAndGrow;
  }
};

TEST_P(RotationProcessTest, EveryLineIsReadExactlyOnce) {
  const Event event = GetParam().event;
  WriteDoc(0);
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_NO_FATAL_FAILURE(WaitUntilFollowed());

  SeqWriter writer(log_);
  int reloads = 1;
  const int events = event == Event::kRestart || event == Event::kCreateBurst ? 1 : 2;
  for (int i = 0; i < events; ++i) {
    const int mark = writer.Written() + kLinesBetweenEvents;
    ASSERT_TRUE(mv::testwait::Eventually([&] { return writer.Written() >= mark; }));
    switch (event) {
      case Event::kCreate:
        ASSERT_NO_FATAL_FAILURE(RotateCreate(writer));
        break;
      case Event::kCopyTruncate: {
        // Held until the agent read every line before the truncation and saw the truncation:
        // nothing falls between its last read and the cut.
        ASSERT_NO_FATAL_FAILURE(HoldOnceAllRead(writer));
        const size_t seen = agent_->Count("was truncated");
        ASSERT_NO_FATAL_FAILURE(Logrotate("copytruncate"));
        ASSERT_TRUE(mv::testwait::Eventually([&] { return agent_->Count("was truncated") > seen; }))
            << AgentNotes();
        writer.Release();
        break;
      }
      case Event::kCreateBurst:
        // Faster than the tailer looks: some files are created and rotated away between two of
        // its looks, and "rotate 5" removes the oldest ones soon after.
        for (int k = 0; k < 8; ++k) {
          ASSERT_NO_FATAL_FAILURE(RotateCreate(writer));
          std::this_thread::sleep_for(300ms);
        }
        break;
      case Event::kCreateThenEdit: {
        const int reopens = writer.Reopens();
        ASSERT_NO_FATAL_FAILURE(Logrotate("create"));
        std::this_thread::sleep_for(300ms);
        WriteDoc(reloads);
        ++reloads;
        ASSERT_TRUE(mv::testwait::Eventually([&] {
          return agent_->Count("Configuration loaded and running") >= static_cast<size_t>(reloads);
        })) << agent_->Output();
        ASSERT_TRUE(mv::testwait::Eventually([&] { return writer.Reopens() > reopens; }));
        break;
      }
      case Event::kCopyTruncateNow: {
        // Held only while logrotate copies and truncates: nothing is written between the two.
        writer.Hold();
        ASSERT_TRUE(mv::testwait::Eventually([&] { return writer.Held(); }));
        ASSERT_NO_FATAL_FAILURE(Logrotate("copytruncate"));
        writer.Release();
        break;
      }
      case Event::kTruncateAndGrow: {
        // Every line read before the cut, so that the file's old size is known to the agent.
        ASSERT_NO_FATAL_FAILURE(HoldOnceAllRead(writer));
        const size_t seen = agent_->Count("was truncated");
        writer.CutAndWrite(writer.Written() + 100);  // more lines than the file held
        writer.Release();
        ASSERT_TRUE(mv::testwait::Eventually([&] { return agent_->Count("was truncated") > seen; }))
            << AgentNotes();
        break;
      }
      case Event::kReload:
        ASSERT_NO_FATAL_FAILURE(Reload(reloads));
        break;
      case Event::kRestart: {
        ASSERT_NO_FATAL_FAILURE(StopAgent());
        // Lines written while the agent is down are read after its start.
        const int down_from = writer.Written();
        ASSERT_TRUE(mv::testwait::Eventually([&] { return writer.Written() >= down_from + 300; }));
        ASSERT_NO_FATAL_FAILURE(StartAgent());
        break;
      }
    }
    // The next event waits until a line written after this one came through: a tailer that looks
    // once a second cannot know of a file created and rotated away between two of its looks.
    const int after = writer.Written();
    ASSERT_TRUE(mv::testwait::Eventually([&] { return tally_.Has(after); }, 60s, 20ms))
        << tally_.Faults(after) << AgentNotes();
  }
  const int total = writer.FinishAfter(kLinesBetweenEvents);

  // The file's lines arrive in order, so once the last one did, only what the agent still holds
  // is missing; stopping it hands that on.
  ASSERT_TRUE(mv::testwait::Eventually([&] { return tally_.Has(total - 1); }, 60s, 20ms))
      << tally_.Faults(total) << AgentNotes();
  ASSERT_NO_FATAL_FAILURE(StopAgent());
  EXPECT_EQ(tally_.Faults(total), "") << AgentNotes();
}

INSTANTIATE_TEST_SUITE_P(
    Events, RotationProcessTest,
    ::testing::Values(RotationCase{"LogrotateCreate", Event::kCreate},
                      RotationCase{"LogrotateCopytruncate", Event::kCopyTruncate},
                      RotationCase{"DocumentEdited", Event::kReload},
                      RotationCase{"StopAndStart", Event::kRestart},
                      RotationCase{"LogrotateCreateBurst", Event::kCreateBurst},
                      RotationCase{"LogrotateCreateThenEdit", Event::kCreateThenEdit},
                      RotationCase{"LogrotateCopytruncateUnread", Event::kCopyTruncateNow},
                      RotationCase{"TruncatedAndGrown", Event::kTruncateAndGrow}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A destination that answers each post only after 0.8 s, slower than the file grows: at every stop
// the work queue still holds posts when its drain time is up. What it drops must be read again by
// the next instance (the file position follows deliveries), so no number is lost; a SIGKILL gives
// each line at least once, with duplicates bounded by what was not yet delivered.
enum class SlowEvent { kReload, kRestart, kKill };

struct SlowCase {
  const char* name;
  SlowEvent event;
  int times;
  // Lines written at once before each event: small posts (the forwarder's buffer is small) make a
  // queue of several posts from one read, more than the stop's drain time sends.
  int burst;
};

constexpr const char* kSmallPosts = "MV_LOG_BUFFER_SIZE=4000";
constexpr auto kSlowAnswer = 800ms;

class SlowDestinationProcessTest : public ProcessFixture<SlowCase> {};

TEST_P(SlowDestinationProcessTest, NoLineIsLost) {
  const SlowCase& c = GetParam();
  extra_env_ = {kSmallPosts};
  WriteDoc(0);
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_NO_FATAL_FAILURE(WaitUntilFollowed());
  rx_.SetDelay(kSlowAnswer);

  int written = 0;
  auto burst = [&] {
    std::string lines;
    for (int i = 0; i < c.burst; ++i) lines += SeqLine(written + i);
    std::ofstream(log_, std::ios::app | std::ios::binary) << lines;
    written += c.burst;
  };
  int reloads = 1;
  for (int i = 0; i < c.times; ++i) {
    const int first = written;
    burst();
    // The read is on its way: its first post arrived, the others wait in the queue.
    ASSERT_TRUE(mv::testwait::Eventually([&] { return tally_.Has(first); }, 60s, 20ms))
        << tally_.Faults(written) << AgentNotes();
    switch (c.event) {
      case SlowEvent::kReload:
        ASSERT_NO_FATAL_FAILURE(Reload(reloads));
        break;
      case SlowEvent::kRestart:
        ASSERT_NO_FATAL_FAILURE(StopAgent());
        ASSERT_NO_FATAL_FAILURE(StartAgent());
        break;
      case SlowEvent::kKill:
        // The positions are written once a second: what was delivered a second ago is kept.
        std::this_thread::sleep_for(mv::testwait::ScaledWait(1500ms));
        agent_->Signal(SIGKILL);
        ASSERT_EQ(agent_->Wait(mv::testwait::ScaledWait(30s)), 128 + SIGKILL);
        ASSERT_NO_FATAL_FAILURE(StartAgent());
        break;
    }
  }
  burst();
  ASSERT_TRUE(mv::testwait::Eventually([&] { return tally_.HasAllBelow(written); }, 120s, 50ms))
      << tally_.Faults(written) << AgentNotes();
  ASSERT_NO_FATAL_FAILURE(StopAgent());
  const std::string faults = tally_.Faults(written);
  EXPECT_EQ(faults.find("lost"), std::string::npos) << faults << AgentNotes();
  // A read is delivered as a whole: one whose posts were partly taken before a stop is sent again
  // whole by the next instance, but no instance sends a line twice. After a SIGKILL, what was
  // sent since the positions were last written (and the rest of its read) comes again.
  EXPECT_LE(tally_.MostArrivals(), c.times + 1) << faults;
  if (c.event == SlowEvent::kKill) {
    EXPECT_LE(tally_.Duplicates(), static_cast<size_t>(c.burst));
  }
  std::printf("%s: %d lines, %zu arrived more than once\n", c.name, written, tally_.Duplicates());
}

INSTANTIATE_TEST_SUITE_P(
    Slow, SlowDestinationProcessTest,
    ::testing::Values(SlowCase{"FiveDocumentEdits", SlowEvent::kReload, 5, 150},
                      SlowCase{"ThreeStopsAndStarts", SlowEvent::kRestart, 3, 400},
                      SlowCase{"Killed", SlowEvent::kKill, 1, 150}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
