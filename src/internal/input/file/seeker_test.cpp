#include "internal/input/file/seeker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/input/file/lines.h"

namespace mv::input::file {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "seeker-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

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

TEST(SeekerTest, FileCreatedAfterConstructionIsSkippedAtFirstOpen) {
  TempDir dir;
  const std::string path = dir.File("late.log");
  Seeker s(path);
  EXPECT_EQ(s.initialSkipped(), 0);
  EXPECT_EQ(s.sofar(), -1);
  EXPECT_EQ(s.Seek().data, "");  // missing: nothing, no failure
  Write(path, "before first open\n");
  EXPECT_EQ(s.Seek().data, "");
  Write(path, "after\n");
  EXPECT_EQ(s.Seek().data, "after\n");
}

TEST(SeekerTest, ShrunkOrReplacedFileIsReadFromItsStart) {
  TempDir dir;
  const std::string path = dir.File("a.log");
  Write(path, "0123456789\n");
  Seeker s(path);

  // Truncated below the offset.
  Write(path, "x\n", /*append=*/false);
  EXPECT_EQ(s.Seek().data, "x\n");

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
  SeekResult r = s.Seek();
  EXPECT_EQ(r.data, "kept\n");
  ASSERT_FALSE(r.status.has_value());
  EXPECT_THAT(r.status.error().message(), ::testing::StartsWith("Unable to close input file"));
  EXPECT_EQ(s.Seek().data, "");  // the offset moved past the chunk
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
