/*
 * Exercises RollingFile on real files in a directory made for the running test. Where a roll-over
 * is wanted the size limit is a few bytes, so that one or two short writes through WriteData cause
 * it; the test then compares the text of the current file and of the backups. Time comes from the
 * fixture's now_, which a test moves forward between writes to settle the names and ages of the
 * rolled files.
 */
#include "pkg/log/rolling_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace mv::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using ::testing::ElementsAre;

// A file that can't be opened gives an empty string, the same as an empty file does.
std::string FileText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class RollingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named after the running test, so that tests don't see each other's files, and emptied first
    // in case an earlier run ended before its TearDown.
    dir_ =
        fs::path(::testing::TempDir()) /
        (std::string("rolling_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "app.log").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A clock the test moves by hand.
  RollingOptions Options(uint64_t max_size, int max_backups, std::chrono::nanoseconds max_age) {
    RollingOptions o;
    o.max_size = max_size;
    o.max_backups = max_backups;
    o.max_age = max_age;
    // Captures the fixture rather than a time, so a change to now_ takes effect at the writer's
    // next look at the clock. The fixture outlives the RollingFile, which is a local of the test
    // body.
    o.clock = [this] { return now_; };
    return o;
  }

  // Keeps the order Backups gives, so an ElementsAre on the result checks newest first as well as
  // the contents.
  std::vector<std::string> BackupContents(const RollingFile& f) {
    std::vector<std::string> out;
    for (const auto& b : f.Backups()) out.push_back(FileText(b));
    return out;
  }

  fs::path dir_;
  std::string path_;
  Clock::time_point now_ = Clock::time_point(1700000000s) + 123ms;  // 2023-11-14T22:13:20.123Z
};

// Only the owner may read the log, whatever the umask: the file first made, the one made at a
// roll-over and the rolled file.
TEST_F(RollingFileTest, FilesAreReadableByTheOwnerOnly) {
  // A umask of 0 takes no bits away, so the modes seen below are the ones the writer itself asked
  // for.
  const mode_t old_mask = ::umask(0);
  RollingFile f(path_, Options(4, 7, 24h));
  ASSERT_TRUE(f.WriteData("1234").has_value());
  auto mode = [](const std::string& p) { return fs::status(p).permissions() & fs::perms::all; };
  EXPECT_EQ(mode(path_), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(f.WriteData("5").has_value());
  ::umask(old_mask);
  EXPECT_EQ(mode(path_), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(f.Backups().size(), 1u);
  EXPECT_EQ(mode(f.Backups()[0]), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(RollingFileTest, RollsOverBeforeALineWouldPassTheLimit) {
  RollingFile f(path_, Options(10, 7, 24h));
  for (std::string_view line : {"aaaa\n", "bbbb\n", "cccc\n", "dd\n"}) {
    now_ += 1s;
    ASSERT_TRUE(f.WriteData(line).has_value());
  }
  // "aaaa\nbbbb\n" is exactly 10 bytes and fits; "cccc\n" does not.
  EXPECT_EQ(FileText(path_), "cccc\ndd\n");
  EXPECT_THAT(BackupContents(f), ElementsAre("aaaa\nbbbb\n"));
}

TEST_F(RollingFileTest, RolledFilesAreNamedByTheUtcTimeOfTheRoll) {
  RollingFile f(path_, Options(4, 7, 24h));
  ASSERT_TRUE(f.WriteData("1234").has_value());
  // The file holds 4 of 4 bytes, so one more byte forces the roll. The clock has not moved, and
  // the name carries now_ down to its 123 ms.
  ASSERT_TRUE(f.WriteData("5").has_value());
  ASSERT_EQ(f.Backups().size(), 1u);
  EXPECT_EQ(fs::path(f.Backups()[0]).filename(), "app-2023-11-14T22-13-20.123.log");
}

// The clock stands still, so three rolls fall on the same millisecond and would want the same
// name. The contents are sorted because the order among equal times is not what is tested.
TEST_F(RollingFileTest, RollsWithinOneMillisecondKeepEveryFile) {
  RollingFile f(path_, Options(2, 7, 24h));
  for (std::string_view line : {"a\n", "b\n", "c\n", "d\n"}) {
    ASSERT_TRUE(f.WriteData(line).has_value());
  }
  EXPECT_EQ(FileText(path_), "d\n");
  auto contents = BackupContents(f);
  std::sort(contents.begin(), contents.end());
  EXPECT_THAT(contents, ElementsAre("a\n", "b\n", "c\n"));
}

TEST_F(RollingFileTest, KeepsOnlyTheNewestOldFiles) {
  RollingFile f(path_, Options(2, 3, 24h * 7));
  // Two bytes fill the file, so each write from 'b' on rolls the one before it. Six files, 'a' to
  // 'f', are rolled a minute apart and three may stay.
  for (char c = 'a'; c <= 'g'; c++) {
    now_ += 1min;
    ASSERT_TRUE(f.WriteData(std::string(1, c) + "\n").has_value());
  }
  EXPECT_EQ(FileText(path_), "g\n");
  EXPECT_THAT(BackupContents(f), ElementsAre("f\n", "e\n", "d\n"));  // newest first
}

TEST_F(RollingFileTest, DropsOldFilesPastTheAgeLimit) {
  RollingFile f(path_, Options(2, 7, 24h * 7));
  ASSERT_TRUE(f.WriteData("a\n").has_value());
  ASSERT_TRUE(f.WriteData("b\n").has_value());  // "a" rolled at day 0
  now_ += 24h * 6;
  ASSERT_TRUE(f.WriteData("c\n").has_value());  // "b" rolled at day 6
  EXPECT_THAT(BackupContents(f), ElementsAre("b\n", "a\n"));
  now_ += 24h * 2;
  // This write rolls "c" at day 8. By then "a" is 8 days old against a limit of 7, and "b" is 2
  // days old.
  ASSERT_TRUE(f.WriteData("d\n").has_value());  // day 8: "a" is too old, "b" is not
  EXPECT_THAT(BackupContents(f), ElementsAre("c\n", "b\n"));
}

// Each of the three names misses one part of a rolled file's name: the time, the stem or the
// extension. Two rolls with room for a single backup make the pruning run for real.
TEST_F(RollingFileTest, LeavesUnrelatedFilesAlone) {
  std::ofstream(dir_ / "app-notes.log") << "x";
  std::ofstream(dir_ / "other-2023-11-14T22-13-20.123.log") << "x";
  std::ofstream(dir_ / "app-2023-11-14T22-13-20.123.txt") << "x";
  RollingFile f(path_, Options(2, 1, 1ns));
  for (std::string_view line : {"a\n", "b\n", "c\n"}) ASSERT_TRUE(f.WriteData(line).has_value());
  EXPECT_TRUE(fs::exists(dir_ / "app-notes.log"));
  EXPECT_TRUE(fs::exists(dir_ / "other-2023-11-14T22-13-20.123.log"));
  EXPECT_TRUE(fs::exists(dir_ / "app-2023-11-14T22-13-20.123.txt"));
}

TEST_F(RollingFileTest, AppendsToAnExistingFileThatStillHasRoom) {
  std::ofstream(path_) << "old\n";
  RollingFile f(path_, Options(100, 7, 24h));
  ASSERT_TRUE(f.WriteData("new\n").has_value());
  EXPECT_EQ(FileText(path_), "old\nnew\n");
  EXPECT_TRUE(f.Backups().empty());

  // Rolls although 8 of 100 bytes are used: an asked-for roll does not look at the size.
  ASSERT_TRUE(f.Rotate().has_value());
  EXPECT_EQ(FileText(path_), "");
  EXPECT_THAT(BackupContents(f), ElementsAre("old\nnew\n"));
}

TEST_F(RollingFileTest, AnEntryLargerThanTheLimitIsWrittenWhole) {
  RollingFile f(path_, Options(4, 7, 24h));
  ASSERT_TRUE(f.WriteData("ab\n").has_value());
  // 11 bytes can never fit in 4. The waiting "ab" is still rolled out first, and the long entry
  // then has the new file to itself.
  ASSERT_TRUE(f.WriteData("0123456789\n").has_value());
  EXPECT_EQ(FileText(path_), "0123456789\n");
  EXPECT_THAT(BackupContents(f), ElementsAre("ab\n"));
}

TEST_F(RollingFileTest, CreatesMissingDirectoriesAndReportsFailures) {
  RollingFile nested((dir_ / "a" / "b" / "app.log").string(), Options(100, 7, 24h));
  ASSERT_TRUE(nested.WriteData("x\n").has_value());
  EXPECT_EQ(FileText(dir_ / "a" / "b" / "app.log"), "x\n");

  // A plain file stands where the directory would have to be, so the log can't be opened below it.
  std::ofstream(dir_ / "file") << "";
  RollingFile blocked((dir_ / "file" / "app.log").string(), Options(100, 7, 24h));
  auto st = blocked.WriteData("x\n");
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), ::testing::HasSubstr("can't open new logfile"));
  blocked.Write("x\n");  // reported on the standard error stream, never thrown
}

}  // namespace
}  // namespace mv::log
