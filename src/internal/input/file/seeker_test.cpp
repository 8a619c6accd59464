#include "internal/input/file/seeker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/task/clock.h"
#include "internal/input/file/file_testing.h"
#include "internal/input/file/lines.h"
#include "pkg/log/capture.h"

namespace mv::input::file {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

void Write(const std::string& path, const std::string& text, bool append = true) {
  std::ofstream out(path, append ? std::ios::app | std::ios::binary : std::ios::binary);
  out << text;
}

TEST(CleanPathTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {"/var//log/./a.log", "/var/log/a.log"},
      {"/var/log/../tmp/a", "/var/tmp/a"},
      {"/../a", "/a"},
      {"a/../../b", "../b"},
      {"./a/", "a"},
      {"/", "/"},
      {"a/b/..", "a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(CleanPathTest, CleanPathsAreKnownAsSuchAndCleanedAlike) {
  // Every path of up to eight separators, dots and a name letter: a path taken as clean is what
  // cleaning it element by element gives, and the short way gives the same result as the long.
  std::vector<std::string> paths = {""};
  for (size_t begin = 0, len = 0; len < 8; ++len) {
    const size_t end = paths.size();
    for (size_t i = begin; i < end; ++i) {
      for (const char c : {'/', '.', 'a'}) paths.push_back(paths[i] + c);
    }
    begin = end;
  }
  for (const std::string& p : paths) {
    const std::string slow = detail::CleanPathByElements(p);
    EXPECT_EQ(IsCleanPath(p), slow == p) << p;
    EXPECT_EQ(CleanPath(p), slow) << p;
    // Without a copy where it is clean.
    const CleanedPath cleaned(p);
    EXPECT_EQ(cleaned.str(), slow) << p;
    if (slow == p) {
      EXPECT_EQ(&cleaned.str(), &p) << p;
    }
  }
}

TEST(SeekerTest, SkipsWhatTheFileHoldsThenReadsAppends) {
  TempDir dir;
  const std::string path = dir.File("a.log");
  Write(path, "old line\n");
  Seeker s(dir.File("./a.log"));
  EXPECT_EQ(s.path(), path);
  EXPECT_EQ(s.initialSkipped(), 9);
  EXPECT_EQ(s.Seek().data, "");
  Write(path, "new\n");
  SeekResult r = s.Seek();
  EXPECT_TRUE(r.status.has_value());
  EXPECT_EQ(r.data, "new\n");
  EXPECT_FALSE(r.more);
  EXPECT_EQ(s.Seek().data, "");
}

TEST(SeekerTest, AKeptPositionIsTakenOnlyInTheFileItWasTakenIn) {
  struct Case {
    std::string name;
    // Changes the file at the path after the position was taken at offset 6 of "first\nsecond\n".
    std::function<void(const std::string& path, const std::string& next)> change;
    ResumeState want_state;
    std::string want_data;
    uint64_t want_truncations;
  };
  const Case cases[] = {
      {"the same file grown",
       [](const std::string& path, const std::string&) { Write(path, "third\n"); },
       ResumeState::kResumed, "second\nthird\n", 0},
      {"another file at the path",
       [](const std::string& path, const std::string& next) {
         Write(next, "another\n");
         fs::rename(next, path);
       },
       ResumeState::kDropped, "", 0},
      {"the same file truncated meanwhile",
       [](const std::string& path, const std::string&) {
         fs::resize_file(path, 0);
         Write(path, "new\n");
       },
       ResumeState::kResumed, "new\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("a.log");
    Write(path, "first\nsecond\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    c.change(path, dir.File("next"));
    SeekerOptions options;
    options.resume = Position{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), 6,
                              "ignored by the seeker"};
    Seeker s(path, kMaxChunk, options);
    EXPECT_EQ(s.resumeState(), c.want_state);
    EXPECT_EQ(s.initialSkipped(), c.want_state == ResumeState::kResumed ? 0 : 8);
    EXPECT_EQ(s.Seek().data, c.want_data);
    EXPECT_EQ(s.truncations(), c.want_truncations);
  }
  // No file yet: the position waits for the first positioning; the file that comes is another
  // one, and new.
  TempDir dir;
  SeekerOptions options;
  options.resume = Position{1, 2, 3, ""};
  Seeker s(dir.File("later.log"), kMaxChunk, options);
  EXPECT_EQ(s.resumeState(), ResumeState::kPending);
  Write(dir.File("later.log"), "x\n");
  EXPECT_EQ(s.Seek().data, "x\n");
  EXPECT_EQ(s.resumeState(), ResumeState::kDropped);
}

// The bytes before a resumed offset, read as they are when the reading goes on (with the first
// appended bytes, or alone when there are none), tell a later cut even where the bytes written
// anew repeat the last ones read.
TEST(SeekerTest, TheBytesBeforeAResumedOffsetTellALaterCut) {
  for (const bool grown_before_the_first_read : {true, false}) {
    SCOPED_TRACE(grown_before_the_first_read ? "grown before the first read" : "grown after it");
    TempDir dir;
    const std::string path = dir.File("a.log");
    Write(path, "first\nsecond\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    SeekerOptions options;
    options.resume =
        Position{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), 13, ""};
    Seeker s(path, kMaxChunk, options);
    ASSERT_EQ(s.resumeState(), ResumeState::kResumed);
    if (!grown_before_the_first_read) {
      EXPECT_EQ(s.Seek().data, "");
    }
    Write(path, "third\n");
    EXPECT_EQ(s.Seek().data, "third\n");
    // Cut and written anew: the same 6 bytes before the offset, others before them.
    Write(path, "other\nbytes!\nthird\nmore\n", /*append=*/false);
    EXPECT_EQ(s.Seek().data, "other\nbytes!\nthird\nmore\n");
    EXPECT_EQ(s.truncations(), 1u);
  }
}

TEST(SeekerTest, WhereTheFirstPositioningStarts) {
  // A file there at construction is skipped unless it is new; one that appears later is new.
  for (const bool from_start : {false, true}) {
    SCOPED_TRACE(from_start);
    TempDir dir;
    const std::string there = dir.File("there.log");
    Write(there, "held at construction\n");
    SeekerOptions options;
    options.from_start = from_start;
    Seeker s(there, kMaxChunk, options);
    EXPECT_EQ(s.initialSkipped(), from_start ? 0 : 21);
    EXPECT_EQ(s.Seek().data, from_start ? "held at construction\n" : "");

    const std::string late = dir.File("late.log");
    Seeker l(late, kMaxChunk, options);
    EXPECT_EQ(l.initialSkipped(), 0);
    EXPECT_EQ(l.sofar(), -1);
    EXPECT_EQ(l.Seek().data, "");  // missing: nothing, no failure
    Write(late, "before first open\n");
    EXPECT_EQ(l.Seek().data, "before first open\n");
    Write(late, "after\n");
    EXPECT_EQ(l.Seek().data, "after\n");
    EXPECT_EQ(l.initialSkipped(), 0);
  }
}

TEST(SeekerTest, ShrunkOrReplacedFileIsReadFromItsStart) {
  TempDir dir;
  const std::string path = dir.File("a.log");
  Write(path, "0123456789\n");
  Seeker s(path);

  // Truncated below the offset.
  Write(path, "x\n", /*append=*/false);
  EXPECT_EQ(s.Seek().data, "x\n");
  EXPECT_EQ(s.truncations(), 1u);

  // Renamed away and created anew, larger than the old offset before the next poll.
  Write(path, "tail of old\n");
  EXPECT_EQ(s.Seek().data, "tail of old\n");
  fs::rename(path, dir.File("a.log.1"));
  Write(path, "first line of the new file, longer than before\n");
  EXPECT_EQ(s.Seek().data, "first line of the new file, longer than before\n");

  // Replaced (by rename onto it) with a larger file.
  const std::string other = dir.File("other");
  Write(other, std::string(200, 'z') + "\n");
  fs::rename(other, path);
  EXPECT_EQ(s.Seek().data, std::string(200, 'z') + "\n");
}

TEST(SeekerTest, LargeGrowthIsReadInBoundedChunksInOrder) {
  TempDir dir;
  const std::string path = dir.File("a.log");
  Write(path, "");
  Seeker s(path, 1000);
  std::string want;
  for (int i = 0; i < 500; ++i) want += "line " + std::to_string(i) + "\n";
  Write(path, want);
  std::string got;
  int chunks = 0;
  while (true) {
    SeekResult r = s.Seek();
    ASSERT_LE(r.data.size(), 1000u);
    got += r.data;
    ++chunks;
    if (!r.more) break;
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(chunks, static_cast<int>((want.size() + 999) / 1000));
}

TEST(SeekerTest, ReadBuffersFollowTheNeedAndGoBackToTheSharedOnes) {
  TempDir dir;
  const std::string path = dir.File("a.log");
  Write(path, "");
  ReadBuffers buffers(2 * kMaxChunk);
  SeekerOptions options;
  options.buffers = &buffers;
  Seeker s(path, kMaxChunk, options);
  EXPECT_EQ(s.chunk(), kMinChunk);

  // A few appended lines: a buffer of their size, not one of the shared ones.
  Write(path, "a\n");
  SeekResult r = s.Seek();
  EXPECT_EQ(r.data, "a\n");
  EXPECT_LT(r.data.capacity(), kMinChunk);
  s.Recycle(std::move(r.data));
  EXPECT_EQ(buffers.count(), 0u);

  // A busy file: each read that fills its buffer doubles the next one, up to the largest chunk;
  // each buffer given back is kept, within the bound, for the next read.
  std::string text;
  for (int i = 0; text.size() < 3 * kMaxChunk; ++i) text += "line " + std::to_string(i) + "\n";
  Write(path, text);
  std::vector<size_t> sizes;
  std::string got;
  do {
    r = s.Seek();
    sizes.push_back(r.data.size());
    got += r.data;
    s.Recycle(std::move(r.data));
    EXPECT_LE(buffers.kept(), 2 * kMaxChunk);
  } while (r.more);
  EXPECT_EQ(got, text);
  ASSERT_GE(sizes.size(), 6u);
  const std::vector<size_t> first(sizes.begin(), sizes.begin() + 6);
  EXPECT_EQ(first, (std::vector<size_t>{kMinChunk, 2 * kMinChunk, 4 * kMinChunk, 8 * kMinChunk,
                                        kMaxChunk, kMaxChunk}));
  const size_t kept = buffers.count();
  EXPECT_GE(kept, 1u);
  // The next large read takes a kept buffer instead of a new one.
  Write(path, std::string(kMaxChunk - 1, 'x') + "\n");
  const size_t want = s.chunk();
  EXPECT_GE(want, kMinChunk);
  r = s.Seek();
  EXPECT_EQ(r.data.size(), want);
  EXPECT_EQ(buffers.count(), kept - 1);
  s.Recycle(std::move(r.data));
  while (r.more) {
    r = s.Seek();
    s.Recycle(std::move(r.data));
  }

  // Quiet again: reads that use little of the buffer halve it, back to the small one.
  for (int i = 0; i < 6; ++i) {
    Write(path, "q\n");
    s.Recycle(s.Seek().data);
  }
  EXPECT_EQ(s.chunk(), kMinChunk);
}

TEST(ReadBuffersTest, KeepsWithinItsBoundAndHandsOutTheSmallestThatFits) {
  ReadBuffers buffers(3 * kMinChunk);
  const auto sized = [](size_t n) {
    std::string b;
    b.reserve(n);
    return b;
  };
  buffers.Give(sized(1024));  // too small to be worth keeping
  EXPECT_EQ(buffers.count(), 0u);
  buffers.Give(sized(2 * kMinChunk));
  buffers.Give(sized(kMinChunk));
  buffers.Give(sized(kMinChunk));  // past the bound: freed
  EXPECT_EQ(buffers.count(), 2u);
  EXPECT_LE(buffers.kept(), 3 * kMinChunk);

  std::string small = buffers.Take(1000);
  EXPECT_GE(small.capacity(), kMinChunk);
  EXPECT_LT(small.capacity(), 2 * kMinChunk);  // the smallest that fits
  EXPECT_TRUE(small.empty());
  EXPECT_EQ(buffers.count(), 1u);
  std::string large = buffers.Take(4 * kMinChunk);  // none fits: a new one
  EXPECT_GE(large.capacity(), 4 * kMinChunk);
  EXPECT_EQ(buffers.count(), 1u);
}

TEST(ReadBuffersTest, BuffersOutAndKeptShareTheBudget) {
  ReadBuffers buffers(2 * kMinChunk, 4 * kMinChunk);
  std::string a = buffers.Take(2 * kMinChunk);
  std::string b = buffers.Take(2 * kMinChunk);
  EXPECT_GE(a.capacity(), 2 * kMinChunk);
  EXPECT_EQ(buffers.out(), 4 * kMinChunk);
  // Spent, and nothing kept: the smallest read buffer, past the budget, never a wait.
  std::string c = buffers.Take(2 * kMinChunk);
  EXPECT_GE(c.capacity(), kMinChunk);
  EXPECT_LT(c.capacity(), 2 * kMinChunk);
  buffers.Give(std::move(c));  // past the budget: freed
  EXPECT_EQ(buffers.count(), 0u);
  EXPECT_EQ(buffers.out(), 4 * kMinChunk);

  buffers.Give(std::move(a));
  EXPECT_EQ(buffers.count(), 1u);
  // While `b` is out there is no room for a larger one: the kept one, for a smaller read.
  std::string d = buffers.Take(4 * kMinChunk);
  EXPECT_GE(d.capacity(), 2 * kMinChunk);
  EXPECT_LT(d.capacity(), 4 * kMinChunk);
  EXPECT_EQ(buffers.count(), 0u);
  buffers.Give(std::move(b));
  buffers.Give(std::move(d));  // the kept bound is reached: freed
  EXPECT_EQ(buffers.out(), 0u);
  EXPECT_EQ(buffers.count(), 1u);
  EXPECT_LE(buffers.kept(), 2 * kMinChunk);
}

TEST(ReadBuffersTest, SmallerKeptBuffersMakeWayForALargerOne) {
  ReadBuffers buffers(2 * kMinChunk, 4 * kMinChunk);
  const auto sized = [](size_t n) {
    std::string b;
    b.reserve(n);
    return b;
  };
  buffers.Give(sized(kMinChunk));
  buffers.Give(sized(kMinChunk));
  EXPECT_EQ(buffers.count(), 2u);
  buffers.Give(sized(2 * kMinChunk));
  EXPECT_EQ(buffers.count(), 1u);
  EXPECT_GE(buffers.kept(), 2 * kMinChunk);
  buffers.Give(sized(kMinChunk));  // no smaller one to make way
  EXPECT_EQ(buffers.count(), 1u);
  EXPECT_GE(buffers.Take(2 * kMinChunk).capacity(), 2 * kMinChunk);
  EXPECT_EQ(buffers.count(), 0u);
}

TEST(SeekerTest, ReadsWhatTheSharedBudgetLeavesWhileOthersReadAtOnce) {
  TempDir dir;
  const std::string path = dir.File("a.log");
  Write(path, "");
  ReadBuffers buffers(kMaxChunk, 2 * kMaxChunk);
  SeekerOptions options;
  options.buffers = &buffers;
  Seeker s(path, kMaxChunk, options);
  std::string text;
  for (int i = 0; text.size() < 3 * kMaxChunk; ++i) text += "line " + std::to_string(i) + "\n";
  Write(path, text);
  // Another reader holds most of the budget for the first reads, then gives it back.
  std::string other = buffers.Take(2 * kMaxChunk - 2 * kMinChunk);
  std::string got;
  std::vector<size_t> sizes;
  SeekResult r;
  do {
    r = s.Seek();
    ASSERT_TRUE(r.status);
    sizes.push_back(r.data.size());
    got += r.data;
    s.Recycle(std::move(r.data));
    if (sizes.size() == 4) buffers.Give(std::move(other));
    EXPECT_LE(buffers.out() + buffers.kept(), 2 * kMaxChunk + kMinChunk);
  } while (r.more);
  EXPECT_EQ(got, text);
  ASSERT_GE(sizes.size(), 6u);
  // Never more than the budget left while the other reader held its share; the whole chunk once
  // it was given back.
  for (size_t i = 0; i < 4; ++i) EXPECT_LE(sizes[i], 2 * kMinChunk) << i;
  EXPECT_EQ(*std::max_element(sizes.begin(), sizes.end()), kMaxChunk);
}

int FailingClose(int fd) {
  ::close(fd);
  errno = EIO;
  return -1;
}

TEST(SeekerTest, CloseFailureStillHandsOnTheChunk) {
  TempDir dir;
  const std::string path = dir.File("a.log");
  Write(path, "");
  Seeker s(path);
  s.SetCloseForTest(&FailingClose);
  Write(path, "kept\n");
  EXPECT_EQ(s.Seek().data, "kept\n");
  // The held descriptor is closed when the seeker moves on to the file that replaced it.
  fs::rename(path, dir.File("a.log.1"));
  Write(path, "new\n");
  SeekResult r = s.Seek();
  EXPECT_EQ(r.data, "new\n");
  ASSERT_FALSE(r.status.has_value());
  EXPECT_THAT(r.status.error().message(), ::testing::StartsWith("Unable to close input file"));
  EXPECT_EQ(s.Seek().data, "");  // the offset moved past the chunk
  s.SetCloseForTest(nullptr);
}

using testing::OpenHandlesTo;

// Everything `Seek` gives over `polls` calls, the clock moved by `step` before each.
std::string SeekPolls(Seeker& s, base::FakeClock& clock, int polls,
                      std::chrono::milliseconds step) {
  std::string got;
  for (int i = 0; i < polls; ++i) {
    clock.Advance(step);
    SeekResult r;
    do {
      r = s.Seek();
      EXPECT_TRUE(r.status.has_value()) << r.status.error().message();
      got += r.data;
    } while (r.more);
  }
  return got;
}

TEST(SeekerTest, RenamedFileIsReadUntilItStaysIdleForTheGraceTime) {
  using std::chrono::milliseconds;
  TempDir dir;
  const std::string path = dir.File("a.log");
  const std::string old = dir.File("a.log.1");
  base::FakeClock clock;
  Write(path, "skipped\n");
  Seeker s(path, kMaxChunk, {&clock, std::chrono::seconds(1)});
  // The writer keeps its descriptor on the old file for a while after the rename.
  std::ofstream writer(path, std::ios::app | std::ios::binary);
  writer << "b1\n" << std::flush;
  fs::rename(path, old);
  Write(path, "n1\n");
  writer << "b2\n" << std::flush;
  EXPECT_EQ(SeekPolls(s, clock, 1, milliseconds(0)), "b1\nb2\n");
  EXPECT_EQ(SeekPolls(s, clock, 1, milliseconds(900)), "");
  writer << "b3\n" << std::flush;  // within the grace time: the wait starts over
  EXPECT_EQ(SeekPolls(s, clock, 1, milliseconds(900)), "b3\n");
  EXPECT_EQ(SeekPolls(s, clock, 1, milliseconds(900)), "");
  EXPECT_EQ(OpenHandlesTo(old), 2);  // the writer's and the seeker's
  writer.close();
  Write(path, "n2\n");
  // Idle for the grace time: on to the new file, from its start.
  EXPECT_EQ(SeekPolls(s, clock, 1, milliseconds(100)), "n1\nn2\n");
  EXPECT_EQ(OpenHandlesTo(old), 0);
  EXPECT_EQ(OpenHandlesTo(path), 1);
  Write(old, "too late\n");
  EXPECT_EQ(SeekPolls(s, clock, 3, milliseconds(1000)), "");
  EXPECT_EQ(s.truncations(), 0u);
}

TEST(SeekerTest, RotationsWithinTheGraceTimeLoseNoFile) {
  // logrotate's create with "rotate 2", twice in quick succession: the file created by the first
  // rotation is renamed away by the second before the seeker moved on to it.
  using std::chrono::milliseconds;
  TempDir dir;
  const std::string path = dir.File("a.log");
  base::FakeClock clock;
  Write(path, "");
  Seeker s(path, kMaxChunk, {&clock, std::chrono::seconds(1)});
  Write(path, "x1\n");
  EXPECT_EQ(SeekPolls(s, clock, 1, milliseconds(0)), "x1\n");
  fs::rename(path, path + ".1");
  Write(path, "y1\n");
  Write(path + ".1", "x2\n");
  EXPECT_EQ(SeekPolls(s, clock, 1, milliseconds(500)), "x2\n");
  const auto rotate = [&] {
    fs::rename(path + ".2", path + ".3");
    fs::rename(path + ".1", path + ".2");
    fs::rename(path, path + ".1");
  };
  Write(path + ".2", "");
  rotate();
  Write(path, "z1\n");
  Write(path + ".1", "y2\n");
  // Seen before it is renamed away in turn.
  EXPECT_EQ(SeekPolls(s, clock, 1, milliseconds(500)), "");
  rotate();
  Write(path, "w1\n");
  // In order, each file read to its end once; one the path left long ago is not waited for.
  EXPECT_EQ(SeekPolls(s, clock, 8, milliseconds(500)), "y1\ny2\nz1\nw1\n");
  EXPECT_EQ(OpenHandlesTo(path), 1);
  for (const char* old : {".1", ".2", ".3"}) EXPECT_EQ(OpenHandlesTo(path + old), 0) << old;
}

// Sets a file's modification time, seconds after a fixed moment, so that the order in which
// rotated files were written does not hang on the file system's clock granularity.
void SetWritten(const std::string& path, int second) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1) +
                                std::chrono::seconds(second));
}

TEST(SeekerTest, FilesThePathNamedOnlyBetweenTwoCallsAreReadInTurn) {
  // logrotate's create three times between two calls, with "rotate 4": the files created by the
  // first two rotations never were at the path when the seeker looked. An old rotated file, and
  // a compressed one written meanwhile, are not read.
  using std::chrono::milliseconds;
  TempDir dir;
  const std::string path = dir.File("a.log");
  base::FakeClock clock;
  Write(path + ".3", "older rotation\n");
  Write(path, "skipped\n");
  Seeker s(path, kMaxChunk, {&clock, std::chrono::seconds(1)});
  Write(path, "a1\n");
  EXPECT_EQ(SeekPolls(s, clock, 1, milliseconds(0)), "a1\n");
  const auto rotate = [&] {
    for (int k = 3; k >= 1; --k) {
      if (fs::exists(path + "." + std::to_string(k))) {
        fs::rename(path + "." + std::to_string(k), path + "." + std::to_string(k + 1));
      }
    }
    fs::rename(path, path + ".1");
    Write(path, "");
  };
  rotate();
  Write(path, "b1\n");
  SetWritten(path, 1);
  rotate();
  Write(path, "c1\n");
  SetWritten(path, 2);
  rotate();
  Write(path, "d1\n");
  Write(path + ".2.gz", "\x1f\x8b compressed");
  EXPECT_EQ(SeekPolls(s, clock, 8, milliseconds(500)), "b1\nc1\nd1\n");
  EXPECT_EQ(OpenHandlesTo(path), 1);
  for (const char* old : {".1", ".2", ".3"}) EXPECT_EQ(OpenHandlesTo(path + old), 0) << old;
  // Later appends to the file at the path only.
  Write(path + ".1", "too late\n");
  Write(path, "d2\n");
  EXPECT_EQ(SeekPolls(s, clock, 3, milliseconds(500)), "d2\n");
}

TEST(SeekerTest, KeptAsideFilesAreBoundByDescriptorsAndNoneIsLost) {
  // The held file is still written to (its writer never reopens), so the seeker stays on it while
  // the path is rotated many times: at most kMaxKeptAside files are held open, with a warning;
  // those rotated past the bound are found in the folder once there is room again.
  using std::chrono::milliseconds;
  TempDir dir;
  const std::string path = dir.File("a.log");
  base::FakeClock clock;
  Write(path, "");
  Seeker s(path, kMaxChunk, {&clock, std::chrono::seconds(1)});
  std::ofstream writer(path, std::ios::app | std::ios::binary);
  const int rotations = static_cast<int>(kMaxKeptAside) + 6;
  std::string want;
  log::TraceCapture logs;
  for (int k = 1; k <= rotations; ++k) {
    fs::rename(path, path + "." + std::to_string(k));
    writer << "held " << k << "\n" << std::flush;
    Write(path, "file " + std::to_string(k) + "\n");
    SetWritten(path, k);
    want += "file " + std::to_string(k) + "\n";
    // Growing, the held file is never left; one call a rotation.
    EXPECT_EQ(SeekPolls(s, clock, 1, milliseconds(10)), "held " + std::to_string(k) + "\n");
  }
  EXPECT_EQ(s.keptAside().size(), kMaxKeptAside);
  const std::string logged = logs.Text();
  EXPECT_EQ(logged.find("rotates faster than it is read"),
            logged.rfind("rotates faster than it is read"));
  EXPECT_NE(logged.find("rotates faster than it is read"), std::string::npos);
  writer.close();
  EXPECT_EQ(SeekPolls(s, clock, rotations + 4, milliseconds(1000)), want);
  EXPECT_EQ(OpenHandlesTo(path), 1);
  EXPECT_TRUE(s.keptAside().empty());
}

TEST(SeekerTest, AKeptPositionInARotatedFileIsReadOnWithTheFilesKeptAside) {
  // An earlier seeker stopped in the middle of a rotation; the next one takes its position and
  // the files it kept aside by their identity, wherever they were renamed to since.
  using std::chrono::milliseconds;
  struct Case {
    std::string name;
    bool first_saw_rotation;  // the earlier seeker had kept the second file aside
    bool rotated_again;       // another rotation happened between the two seekers
    std::string want;
  };
  const Case cases[] = {
      {"a rotation after the position was taken", false, false, "a2\nb1\nb2\n"},
      {"with the file kept aside", true, false, "a2\nb1\nb2\n"},
      {"and rotated once more meanwhile", true, true, "a2\nb1\nb2\nc1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("a.log");
    base::FakeClock clock;
    Write(path, "");
    std::optional<Position> kept;
    std::vector<Position> aside;
    {
      Seeker first(path, kMaxChunk, {&clock, std::chrono::seconds(1)});
      Write(path, "a1\n");
      EXPECT_EQ(SeekPolls(first, clock, 1, milliseconds(0)), "a1\n");
      kept = Position{first.dev(), first.ino(), first.sofar(), ""};
      fs::rename(path, path + ".1");
      Write(path, "b1\n");
      if (c.first_saw_rotation) {
        EXPECT_EQ(SeekPolls(first, clock, 1, milliseconds(0)), "");
        aside = first.keptAsidePositions();
        EXPECT_EQ(aside.size(), 1u);
      }
    }
    Write(path + ".1", "a2\n");
    Write(path, "b2\n");
    if (c.rotated_again) {
      fs::rename(path + ".1", path + ".2");
      fs::rename(path, path + ".1");
      Write(path, "c1\n");
    }
    SeekerOptions options{&clock, std::chrono::seconds(1)};
    options.resume = kept;
    options.resume_rotated = aside;
    Seeker next(path, kMaxChunk, options);
    EXPECT_EQ(next.resumeState(), ResumeState::kResumed);
    EXPECT_EQ(next.initialSkipped(), 0);
    EXPECT_EQ(SeekPolls(next, clock, 5, milliseconds(1000)), c.want);
    EXPECT_EQ(OpenHandlesTo(path), 1);
    EXPECT_TRUE(next.keptAside().empty());
  }
}

TEST(SeekerTest, ATruncationIsSeenByTheBytesBeforeTheOffsetAndReadsTheRotatedCopyFirst) {
  struct Case {
    std::string name;
    // Cuts the file at the path after "line 1\nline 2\n" was read.
    std::function<void(const std::string& path)> cut;
    std::string want;
  };
  const std::string read = "line 1\nline 2\n";
  const auto copy_then_cut = [read](const std::string& tail, const std::string& after) {
    return [=](const std::string& path) {
      Write(path + ".1", read + tail, /*append=*/false);  // logrotate's copy, with what came late
      Write(path, after, /*append=*/false);
    };
  };
  const Case cases[] = {
      {"shrunk, copy holds more", copy_then_cut("line 3\n", "new\n"), "line 3\nnew\n"},
      {"cut and grown past the offset, copy holds more",
       copy_then_cut("line 3\n", "new and longer than before\n"),
       "line 3\nnew and longer than before\n"},
      {"cut and grown past the offset, no copy",
       [](const std::string& path) {
         Write(path, "new and longer than before\n", /*append=*/false);
       },
       "new and longer than before\n"},
      {"copy holds nothing more", copy_then_cut("", "new\n"), "new\n"},
      {"a sibling with other bytes is no copy",
       [](const std::string& path) {
         Write(path + ".1", "line 1\nline X\nline 3\n", /*append=*/false);
         Write(path, "new\n", /*append=*/false);
       },
       "new\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    using std::chrono::milliseconds;
    TempDir dir;
    const std::string path = dir.File("a.log");
    // On the heap: ThreadSanitizer keeps the lock order of a stack mutex after it is gone
    // (std::mutex tells it nothing at its end), and this clock's would stand where an earlier
    // test's position book and saver locked theirs in the other order.
    const auto owned_clock = std::make_unique<base::FakeClock>();
    base::FakeClock& clock = *owned_clock;
    Write(path, "");
    Seeker s(path, kMaxChunk, {&clock, std::chrono::seconds(1)});
    Write(path, read);
    EXPECT_EQ(SeekPolls(s, clock, 1, milliseconds(0)), read);
    c.cut(path);
    // The copy is done with once read: no grace time is waited for.
    EXPECT_EQ(SeekPolls(s, clock, 2, milliseconds(0)), c.want);
    EXPECT_EQ(s.truncations(), 1u);
    Write(path, "after\n");
    EXPECT_EQ(SeekPolls(s, clock, 1, milliseconds(0)), "after\n");
    EXPECT_EQ(s.truncations(), 1u);
    EXPECT_EQ(OpenHandlesTo(path + ".1"), 0);
  }
}

TEST(SeekerTest, DeletedFileIsDrainedUntilAnotherAppearsWhichIsReadFromItsStart) {
  using std::chrono::milliseconds;
  TempDir dir;
  const std::string path = dir.File("a.log");
  base::FakeClock clock;
  Write(path, "");
  Seeker s(path, kMaxChunk, {&clock, std::chrono::seconds(1)});
  std::ofstream writer(path, std::ios::app | std::ios::binary);
  writer << "1\n" << std::flush;
  fs::remove(path);
  writer << "2\n" << std::flush;
  EXPECT_EQ(SeekPolls(s, clock, 1, milliseconds(1000)), "1\n2\n");
  // No file at the path: the unlinked one stays held however long it is idle.
  EXPECT_EQ(SeekPolls(s, clock, 5, milliseconds(1000)), "");
  writer << "3\n" << std::flush;
  EXPECT_EQ(SeekPolls(s, clock, 1, milliseconds(1000)), "3\n");
  EXPECT_TRUE(s.holding());
  writer.close();
  Write(path, "created later\n");
  EXPECT_EQ(SeekPolls(s, clock, 2, milliseconds(1000)), "created later\n");
  EXPECT_TRUE(s.openError().empty());
}

TEST(SeekerTest, UnreadableFileKeepsItsPositionUntilItCanBeOpened) {
  TempDir dir;
  const std::string path = dir.File("a.log");
  Write(path, "held before\n");
  std::ofstream writer(path, std::ios::app | std::ios::binary);
  testing::NoReadOverride no_override;
  fs::permissions(path, fs::perms::none);
  if (!testing::CanNotOpen(path)) GTEST_SKIP() << "this process reads mode-000 files";
  Seeker s(path);
  EXPECT_EQ(s.initialSkipped(), 12);  // taken from the path's stats
  EXPECT_THAT(s.openError(), ::testing::HasSubstr("Permission denied"));
  writer << "while unreadable\n" << std::flush;
  EXPECT_EQ(s.Seek().data, "");
  EXPECT_FALSE(s.holding());
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(s.Seek().data, "while unreadable\n");
  EXPECT_TRUE(s.openError().empty());
  EXPECT_TRUE(s.holding());
}

TEST(SeekerTest, CloseKeepsThePositionForTheSameFile) {
  TempDir dir;
  const std::string path = dir.File("a.log");
  Write(path, "skipped\n");
  Seeker s(path);
  EXPECT_EQ(OpenHandlesTo(path), 1);
  Write(path, "a\n");
  EXPECT_EQ(s.Close(), "");
  EXPECT_EQ(OpenHandlesTo(path), 0);
  Write(path, "b\n");
  EXPECT_EQ(s.Seek().data, "a\nb\n");
  EXPECT_EQ(OpenHandlesTo(path), 1);
  Seeker moved = std::move(s);
  EXPECT_EQ(OpenHandlesTo(path), 1);
  Write(path, "c\n");
  EXPECT_EQ(moved.Seek().data, "c\n");
}

// The names of the siblings, sorted.
std::vector<std::string> SiblingNames(const std::vector<Sibling>& siblings) {
  std::vector<std::string> out;
  for (const Sibling& sib : siblings) out.push_back(fs::path(sib.path).filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SeekerTest, AKeptListingOfTheFolderNeverHidesAChangeMadeAfterIt) {
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> change;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a rotated file appears",
       [](const TempDir& d) { Write(d.File("a.log.2"), "x\n"); },
       {"a.log", "a.log.1", "a.log.2"}},
      {"a rotated file goes", [](const TempDir& d) { fs::remove(d.File("a.log.1")); }, {"a.log"}},
      {"a file is renamed to a rotated name",
       [](const TempDir& d) { fs::rename(d.File("other"), d.File("a.log.3")); },
       {"a.log", "a.log.1", "a.log.3"}},
      {"a compressed copy and another file appear",
       [](const TempDir& d) {
         Write(d.File("a.log.4.gz"), "x\n");
         Write(d.File("b.log"), "x\n");
       },
       {"a.log", "a.log.1"}},
  };
  std::vector<std::unique_ptr<TempDir>> dirs;
  for (size_t i = 0; i < cases.size(); ++i) {
    auto& d = *dirs.emplace_back(std::make_unique<TempDir>());
    for (const char* name : {"a.log", "a.log.1", "other"}) Write(d.File(name), "x\n");
  }
  // Only a folder left alone for a few seconds has its listing kept.
  std::this_thread::sleep_for(std::chrono::milliseconds(3200));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const TempDir& d = *dirs[i];
    const std::string path = d.File("a.log");
    EXPECT_THAT(SiblingNames(ListedSiblings(path)), ::testing::ElementsAre("a.log", "a.log.1"));
    cases[i].change(d);
    EXPECT_EQ(SiblingNames(ListedSiblings(path)), cases[i].want);
    EXPECT_EQ(SiblingNames(RotatedSiblings(path)), cases[i].want);
  }
}

// The folder's entry types spare looks: a folder with the path's name is no sibling, a link is
// known as one, and the stats of the file at the path taken through its descriptor stand for its
// entry. The seeker's first look tells the tail pool whether its path is a link.
TEST(SeekerTest, TheListingTellsLinksAndTakesTheStatsOfTheFileAtThePath) {
  TempDir d;
  Write(d.File("real.log"), "x\n");
  fs::create_symlink(d.File("real.log"), d.File("link.log"));
  fs::create_directory(d.File("link.log.d"));
  fs::create_symlink(d.File("nowhere"), d.File("link.log.dangling"));
  for (const auto& siblings :
       {ListedSiblings(d.File("link.log")), RotatedSiblings(d.File("link.log"))}) {
    ASSERT_EQ(SiblingNames(siblings), std::vector<std::string>{"link.log"});
    EXPECT_EQ(siblings[0].link, std::optional<bool>(true));
    EXPECT_TRUE(S_ISREG(siblings[0].st.st_mode));
  }
  const auto real = RotatedSiblings(d.File("real.log"));
  ASSERT_EQ(real.size(), 1u);
  EXPECT_EQ(real[0].link, std::optional<bool>(false));
  struct stat known = real[0].st;
  known.st_size = 12345;
  const auto listed = ListedSiblings(d.File("real.log"), &known);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].st.st_size, 12345);

  Seeker linked(d.File("link.log"));
  Seeker plain(d.File("real.log"));
  Seeker missing(d.File("none.log"));
  EXPECT_EQ(linked.TakePathIsLink(), std::optional<bool>(true));
  EXPECT_EQ(linked.TakePathIsLink(), std::nullopt);  // once
  EXPECT_EQ(plain.TakePathIsLink(), std::optional<bool>(false));
  EXPECT_EQ(missing.TakePathIsLink(), std::nullopt);
}

// A file read from its start takes its first bytes, which tell it from a later file with the same
// inode, from its first read; one closed before that reads them through its descriptor. Either way
// a later look knows it as one seen before once a rotation renamed it.
TEST(SeekerTest, AFileReadFromItsStartIsKnownByItsFirstBytesAtALaterLook) {
  for (const bool read_first : {true, false}) {
    SCOPED_TRACE(read_first);
    TempDir d;
    const std::string path = d.File("a.log");
    Write(path, "first\n");
    SeekerOptions o;
    o.from_start = true;
    Seeker s(path, kMaxChunk, o);
    if (read_first) {
      EXPECT_EQ(s.Seek().data, "first\n");
    }
    ASSERT_EQ(s.Close(), "");
    const auto read = [&] {
      std::string got;
      for (int i = 0; i < 4; ++i) got += s.Seek().data;
      return got;
    };
    fs::rename(path, path + ".1");
    Write(path, "second\n");
    EXPECT_EQ(read(), "second\n");
    // The next rotation's look finds "a.log.1", seen at the first look: it is not read again.
    fs::rename(path, path + ".2");
    Write(path, "third\n");
    EXPECT_EQ(read(), "third\n");
  }
}

struct CutCase {
  std::string name;
  std::vector<std::string> chunks;
  std::vector<std::string> want;
  std::string held;
};

TEST(LineCutterTest, Table) {
  const std::string long_line(10000, 'x');
  const std::string shorter(9999, 'y');
  const std::vector<CutCase> cases = {
      {"joined across chunks", {"abc", "def\n"}, {"abcdef"}, ""},
      {"lone newline ends it", {"abc", "\n"}, {"abc"}, ""},
      {"newline then more", {"abc", "\nxyz\n"}, {"abc", "xyz"}, ""},
      {"blank tail held", {"abc\n   "}, {"abc"}, "   "},
      {"blank lines dropped", {"\n \n\t\na\n\n"}, {"a"}, ""},
      {"carriage return kept", {"a\r\nb\r\n"}, {"a\r", "b\r"}, ""},
      {"10000-byte unfinished line passed", {long_line, "z\n"}, {long_line, "z"}, ""},
      {"shorter unfinished line waits", {shorter, "z\n"}, {shorter + "z"}, ""},
      {"held text reaching the limit is passed",
       {"abc", std::string(9997, 'q')},
       {"abc" + std::string(9997, 'q')},
       ""},
  };
  for (const auto& c : cases) {
    LineCutter cutter;
    std::vector<std::string> got;
    for (const auto& chunk : c.chunks) {
      cutter.Cut(chunk, false, [&](std::string_view l) { got.emplace_back(l); });
    }
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(cutter.incomplete(), c.held) << c.name;
  }
}

TEST(LineCutterTest, LineCutOnlyByTheChunkSizeComesOutWhole) {
  LineCutter cutter(10000, 1 << 20);
  const std::string line(15000, 'l');
  std::vector<std::string> got;
  auto on = [&](std::string_view l) { got.emplace_back(l); };
  cutter.Cut("a\n" + line.substr(0, 12000), /*more=*/true, on);
  cutter.Cut(line.substr(12000) + "\n", false, on);
  EXPECT_EQ(got, (std::vector<std::string>{"a", line}));
}

}  // namespace
}  // namespace mv::input::file
