#include "internal/input/file/positions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/sprintf.h"
#include "base/task/clock.h"
#include "internal/input/file/file_testing.h"
#include "pkg/log/capture.h"

namespace mv::input::file {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::TempDir;

void WriteState(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string ReadState(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The position of the file at `path` now, at `offset`.
Position PositionOf(const std::string& path, int64_t offset, std::string unfinished = "") {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return Position{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), offset,
                  std::move(unfinished)};
}

TEST(PositionBookTest, RoundTripsThroughTheStateFileWrittenPrivately) {
  TempDir dir;
  const std::string a = dir.File("a.log");
  const std::string b = dir.File("b.log");
  WriteState(a, "0123456789");
  WriteState(b, "x");
  PositionBook book;
  // Any bytes may be held of an unfinished line.
  const std::string odd("half \xff\x00 line \"q\"\n\\", 19);
  book.Put(a, PositionOf(a, 10));
  book.Put(dir.File("./sub/../b.log"), PositionOf(b, 1, odd));
  EXPECT_EQ(book.size(), 2u);
  const std::string state = dir.File("positions.json");
  ASSERT_TRUE(book.Save(state).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_FALSE(fs::exists(state + ".tmp"));

  PositionBook loaded;
  loaded.Load(state);
  EXPECT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded.Find(a), PositionOf(a, 10));
  EXPECT_EQ(loaded.Find(b), PositionOf(b, 1, odd));

  // Saved again over a file of a laxer mode: still private.
  ::chmod(state.c_str(), 0644);
  ASSERT_TRUE(loaded.Save(state).has_value());
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(ReadState(state), book.Encode());
}

TEST(PositionBookTest, BothOffsetsRoundTripAndAStateFileOfTheEarlierFormStillLoads) {
  TempDir dir;
  const std::string a = dir.File("a.log");
  WriteState(a, "one\ntwo\nthr");
  Position both = PositionOf(a, 11, "thr");
  both.delivered = 4;
  PositionBook book;
  book.Put(a, both);
  const std::string encoded = book.Encode();
  EXPECT_THAT(encoded, HasSubstr(R"("delivered":4)"));
  PositionBook loaded;
  ASSERT_TRUE(loaded.Decode(encoded).has_value());
  EXPECT_EQ(loaded.Find(a), both);

  // Written before the delivered offset was kept: everything counted counts as delivered, and
  // such a position is written back in the same form.
  const Position old = PositionOf(a, 11, "thr");
  const std::string earlier = base::Sprintf(
      R"({"kind":"morvantis-file-positions","version":1,"positions":[{"path":"%s","dev":%d,)"
      R"("inode":%d,"offset":11,"unfinished":"746872"}]})",
      a, old.dev, old.ino);
  PositionBook from_earlier;
  ASSERT_TRUE(from_earlier.Decode(earlier).has_value());
  ASSERT_TRUE(from_earlier.Find(a).has_value());
  EXPECT_EQ(from_earlier.Find(a)->delivered, -1);
  EXPECT_EQ(from_earlier.Find(a), old);
  EXPECT_THAT(from_earlier.Encode(), ::testing::Not(HasSubstr("delivered")));
}

TEST(PositionBookTest, EncodesWhatAJSONDocumentOfTheBookDumps) {
  // Paths are bytes: quotes, backslashes, control bytes, DEL, UTF-8 and bytes that are not UTF-8.
  const std::string paths[] = {
      "/var/log/a.log",
      "/var/log/q\"uote\\back.log",
      "/var/log/tab\tnl\n.log",
      "/var/log/\xff\xfe bad.log",
      "/var/log/\xc3\xbcn\xc3\xaf.log",
      "/var/log/del\x7f.log",
      "/var/log/cut\xc3.log",
  };
  PositionBook book;
  EXPECT_EQ(book.Encode(), R"({"kind":"morvantis-file-positions","version":1,"positions":[]})"
                           "\n");
  std::map<std::string, std::pair<Position, std::vector<Position>>> want;
  uint64_t n = 1;
  for (const std::string& path : paths) {
    Position pos{n, n * 1000003, static_cast<int64_t>(n * 77), std::string("u\x00\xff", n % 4)};
    if (n % 2 == 0) pos.delivered = static_cast<int64_t>(n);
    std::vector<Position> rotated;
    if (n % 3 == 0) {
      rotated = {Position{7, 8, 9, {}}, Position{UINT64_MAX, 1, INT64_MAX, {}}};
    }
    book.Put(path, pos);
    if (!rotated.empty()) book.PutRotated(path, rotated);
    want[path] = {pos, rotated};
    ++n;
  }
  nlohmann::ordered_json doc;
  doc["kind"] = "morvantis-file-positions";
  doc["version"] = 1;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& [path, entry] : want) {
    const auto& [pos, rotated] = entry;
    nlohmann::ordered_json e;
    e["path"] = path;
    e["dev"] = pos.dev;
    e["inode"] = pos.ino;
    e["offset"] = pos.offset;
    std::string hex;
    for (const unsigned char c : pos.unfinished) hex += base::Sprintf("%02x", c);
    e["unfinished"] = hex;
    if (pos.delivered >= 0) e["delivered"] = pos.delivered;
    if (!rotated.empty()) {
      nlohmann::ordered_json files = nlohmann::ordered_json::array();
      for (const Position& f : rotated) {
        files.push_back({{"dev", f.dev}, {"inode", f.ino}, {"offset", f.offset}});
      }
      e["rotated"] = std::move(files);
    }
    list.push_back(std::move(e));
  }
  doc["positions"] = std::move(list);
  EXPECT_EQ(book.Encode(),
            doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
}

TEST(PositionBookTest, PositionsOfReplacedOrRemovedFilesAreDroppedAtLoad) {
  TempDir dir;
  const std::string kept = dir.File("kept.log");
  const std::string replaced = dir.File("replaced.log");
  const std::string removed = dir.File("removed.log");
  for (const auto& p : {kept, replaced, removed}) WriteState(p, "abc\n");
  PositionBook book;
  for (const auto& p : {kept, replaced, removed}) book.Put(p, PositionOf(p, 4));
  const std::string state = dir.File("positions.json");
  ASSERT_TRUE(book.Save(state).has_value());
  // A new file takes the path while the old one still exists, so its inode differs.
  WriteState(dir.File("next"), "abc\n");
  fs::rename(dir.File("next"), replaced);
  fs::remove(removed);

  PositionBook loaded;
  loaded.Load(state);
  EXPECT_EQ(loaded.size(), 1u);
  EXPECT_TRUE(loaded.Find(kept).has_value());
  EXPECT_FALSE(loaded.Find(replaced).has_value());
  EXPECT_FALSE(loaded.Find(removed).has_value());
}

TEST(PositionBookTest, APositionInTheMiddleOfARotationOutlivesTheStateFile) {
  // The position names a file a rotation renamed away, and the files kept aside after it are
  // listed: both are kept at load while any of them is still in the path's folder.
  TempDir dir;
  const std::string a = dir.File("a.log");
  const std::string b = dir.File("b.log");
  for (const auto& p : {a, b}) WriteState(p, "abc\n");
  const Position a_old = PositionOf(a, 4, "part");
  Position b_old = PositionOf(b, 2);
  b_old.delivered = 1;  // both offsets with the rotated files
  fs::rename(a, a + ".1");
  WriteState(a, "new\n");
  const Position a_new = PositionOf(a, 0);
  fs::rename(b, b + "-20240514");
  WriteState(b, "new\n");
  fs::remove(b + "-20240514");  // the followed one is gone, the one kept aside is there
  const Position b_new = PositionOf(b, 0);

  PositionBook book;
  book.Put(a, a_old);
  book.PutRotated(a, {a_new});
  book.Put(b, b_old);
  book.PutRotated(b, {b_new});
  const std::string state = dir.File("positions.json");
  ASSERT_TRUE(book.Save(state).has_value());
  PositionBook loaded;
  loaded.Load(state);
  EXPECT_EQ(loaded.Find(a), a_old);
  EXPECT_EQ(loaded.FindRotatedFiles(a), std::vector<Position>{a_new});
  EXPECT_EQ(loaded.Find(b), b_old);
  EXPECT_EQ(loaded.FindRotatedFiles(b), std::vector<Position>{b_new});
  loaded.Drop(a);
  EXPECT_TRUE(loaded.FindRotatedFiles(a).empty());

  // Renamed, with nothing kept aside: still found; a state file of before, without the list,
  // loads.
  struct stat st {};
  ASSERT_EQ(::stat((a + ".1").c_str(), &st), 0);
  WriteState(state, base::Sprintf(R"({"kind":"morvantis-file-positions","version":1,"positions":)"
                                  R"([{"path":"%s","dev":%d,"inode":%d,"offset":3,)"
                                  R"("unfinished":""}]})",
                                  a, st.st_dev, st.st_ino));
  PositionBook old_form;
  old_form.Load(state);
  EXPECT_EQ(old_form.Find(a), (Position{a_old.dev, a_old.ino, 3, ""}));
  EXPECT_TRUE(old_form.FindRotatedFiles(a).empty());
}

TEST(PositionBookTest, AStateFileThatIsNotABookIsSetAsideWithAWarning) {
  TempDir dir;
  const std::string log_file = dir.File("a.log");
  WriteState(log_file, "abc\n");
  PositionBook good;
  good.Put(log_file, PositionOf(log_file, 4));
  std::string valid = good.Encode();
  const std::string cases[] = {
      "",
      "{not json",
      "[1, 2]",
      R"({"kind":"someone-else","version":1,"positions":[]})",
      R"({"kind":"morvantis-file-positions","version":7,"positions":[]})",
      R"({"kind":"morvantis-file-positions","version":1,"positions":{}})",
      R"({"kind":"morvantis-file-positions","version":1,"positions":[{"path":"/x"}]})",
      R"({"kind":"morvantis-file-positions","version":1,"positions":[{"path":"/x","dev":1,)"
      R"("inode":2,"offset":-1,"unfinished":""}]})",
      R"({"kind":"morvantis-file-positions","version":1,"positions":[{"path":"/x","dev":1,)"
      R"("inode":2,"offset":1,"unfinished":"zz"}]})",
      // A delivered offset past the counted one, before the file's start, or not a number.
      R"({"kind":"morvantis-file-positions","version":1,"positions":[{"path":"/x","dev":1,)"
      R"("inode":2,"offset":4,"unfinished":"61","delivered":4}]})",
      R"({"kind":"morvantis-file-positions","version":1,"positions":[{"path":"/x","dev":1,)"
      R"("inode":2,"offset":4,"unfinished":"","delivered":-2}]})",
      R"({"kind":"morvantis-file-positions","version":1,"positions":[{"path":"/x","dev":1,)"
      R"("inode":2,"offset":4,"unfinished":"","delivered":"1"}]})",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    auto lines = std::make_shared<log::CapturedLines>();
    auto old_writer = log::SetWriterForTest(lines);
    const std::string state = dir.File("positions.json");
    fs::remove(state + ".bad");
    WriteState(state, text);
    PositionBook book;
    book.Put(log_file, PositionOf(log_file, 1));
    book.Load(state);
    log::SetWriterForTest(old_writer);
    // Nothing of it is taken, and the start goes on.
    EXPECT_EQ(book.Find(log_file), PositionOf(log_file, 1));
    EXPECT_FALSE(fs::exists(state));
    EXPECT_EQ(ReadState(state + ".bad"), text);
    EXPECT_THAT(lines->Text(), HasSubstr("WARN"));
    EXPECT_THAT(lines->Text(), HasSubstr("setting it aside as " + state + ".bad"));
  }
  // A missing state file is an empty book, and no warning.
  PositionBook book;
  book.Load(dir.File("none.json"));
  EXPECT_EQ(book.size(), 0u);
}

TEST(PositionSaverTest, SavesAtMostOnceAPeriodWhileChangedAndAtStop) {
  TempDir dir;
  const std::string log_file = dir.File("a.log");
  WriteState(log_file, "abcdef\n");
  const std::string state = dir.File("positions.json");
  {
    PositionBook earlier;
    earlier.Put(log_file, PositionOf(log_file, 3));
    ASSERT_TRUE(earlier.Save(state).has_value());
  }
  base::FakeClock clock;
  base::TimerService timers(clock, 0);
  PositionBook book;
  PositionSaver saver(book, state, timers, 1s);
  saver.Start();
  EXPECT_EQ(book.Find(log_file), PositionOf(log_file, 3));  // loaded at the start

  // Unchanged: not written.
  fs::remove(state);
  clock.Advance(1s);
  EXPECT_FALSE(fs::exists(state));
  // Changed: written within the period, once.
  book.Put(log_file, PositionOf(log_file, 5));
  clock.Advance(500ms);
  EXPECT_FALSE(fs::exists(state));
  clock.Advance(500ms);
  ASSERT_TRUE(fs::exists(state));
  fs::remove(state);
  clock.Advance(1s);
  EXPECT_FALSE(fs::exists(state));
  // Stop writes whatever the book holds then.
  book.Put(log_file, PositionOf(log_file, 7, "x"));
  saver.Stop();
  PositionBook loaded;
  loaded.Load(state);
  EXPECT_EQ(loaded.Find(log_file), PositionOf(log_file, 7, "x"));
}

TEST(PositionsFileTest, TheEnvironmentNamesAnotherPlace) {
  const char* old = std::getenv("MV_POSITIONS_FILE");
  const std::string saved = old == nullptr ? "" : old;
  ::setenv("MV_POSITIONS_FILE", "/var/lib/mv/state.json", 1);
  EXPECT_EQ(PositionsFile(), "/var/lib/mv/state.json");
  ::setenv("MV_POSITIONS_FILE", "", 1);
  EXPECT_EQ(PositionsFile(), (fs::current_path() / "morvantis-positions.json").string());
  ::unsetenv("MV_POSITIONS_FILE");
  EXPECT_EQ(PositionsFile(), (fs::current_path() / "morvantis-positions.json").string());
  if (old != nullptr) ::setenv("MV_POSITIONS_FILE", saved.c_str(), 1);
}

TEST(PositionBookTest, FilesAreKnownByIdentityWithinTheirFamily) {
  PositionBook book;
  const Position x{1, 10, 500, ""};
  const Position y{1, 11, 0, ""};
  book.Hold("/l/app.log", "/l/app.log*");
  book.Put("/l/app.log", x);
  // Followed by a running tailer of the family under another path; unknown to other families
  // and to the path's own tailer.
  KnownFile k = book.FindFile("/l/app.log*", 1, 10, "/l/app.log.1");
  EXPECT_TRUE(k.followed);
  ASSERT_TRUE(k.pos.has_value());
  EXPECT_EQ(k.pos->offset, 500);
  EXPECT_FALSE(book.FindFile("/l/other*", 1, 10, "/l/app.log.1").pos.has_value());
  EXPECT_FALSE(book.FindFile("/l/app.log*", 1, 10, "/l/app.log").followed);
  // The tailer moves on to the new file: the one it left is known at its last offset, no longer
  // followed.
  book.Put("/l/app.log", Position{1, 10, 700, ""});
  book.Put("/l/app.log", y);
  k = book.FindFile("/l/app.log*", 1, 10, "/l/app.log.1");
  EXPECT_FALSE(k.followed);
  ASSERT_TRUE(k.pos.has_value());
  EXPECT_EQ(k.pos->offset, 700);
  // Its own tailer moved on from it: a file with that inode later is another one.
  EXPECT_FALSE(book.FindFile("/l/app.log*", 1, 10, "/l/app.log").pos.has_value());
  // A stopped tailer follows nothing, but its position is still known.
  EXPECT_TRUE(book.FindFile("/l/app.log*", 1, 11, "/l/x").followed);
  book.Release("/l/app.log");
  k = book.FindFile("/l/app.log*", 1, 11, "/l/x");
  EXPECT_FALSE(k.followed);
  EXPECT_TRUE(k.pos.has_value());
  // The furthest of several readers wins; a dropped position is kept as left.
  book.Hold("/l/app.log.1", "/l/app.log*");
  book.Put("/l/app.log.1", Position{1, 10, 900, ""});
  book.Drop("/l/app.log.1");
  EXPECT_EQ(book.FindFile("/l/app.log*", 1, 10, "/l/x").pos->offset, 900);
  // Only the most recent left files are kept.
  for (uint64_t i = 0; i < kLeftFilesKept; ++i) {
    book.Put("/l/app.log.1", Position{2, i, 1, ""});
    book.Put("/l/app.log.1", Position{3, i, 1, ""});
  }
  EXPECT_FALSE(book.FindFile("/l/app.log*", 1, 10, "/l/x").pos.has_value());
}

// A path held twice (its spelling aside) is followed until both holders left; its kept-aside files
// only while it is held; held again under another family, only that family knows it.
TEST(PositionBookTest, AHeldPathIsFollowedUntilItsLastHolderLeaves) {
  PositionBook book;
  book.Hold("/l/app.log", "/l/*.log");
  book.Hold("/l//./app.log", "/l/*.log");
  book.Put("/l/app.log", Position{1, 10, 500, ""});
  book.KeepAside("/l/app.log", {{1, 10}, {1, 11}});
  KnownFile k = book.FindFile("/l/*.log", 1, 10, "/l/b.log");
  EXPECT_TRUE(k.followed);
  ASSERT_TRUE(k.pos.has_value());
  EXPECT_EQ(k.pos->offset, 500);
  EXPECT_TRUE(book.FindFile("/l/*.log", 1, 11, "/l/b.log").followed);
  book.Release("/l/app.log");
  EXPECT_TRUE(book.FindFile("/l/*.log", 1, 10, "/l/b.log").followed);
  book.Release("/l/./app.log");
  k = book.FindFile("/l/*.log", 1, 10, "/l/b.log");
  EXPECT_FALSE(k.followed);
  ASSERT_TRUE(k.pos.has_value());
  EXPECT_EQ(k.pos->offset, 500);
  EXPECT_FALSE(book.FindFile("/l/*.log", 1, 11, "/l/b.log").followed);
  book.Release("/l/app.log");  // one release too many changes nothing
  book.Hold("/l/app.log", "/other/*");
  EXPECT_TRUE(book.FindFile("/other/*", 1, 10, "/l/b.log").followed);
  EXPECT_FALSE(book.FindFile("/l/*.log", 1, 10, "/l/b.log").pos.has_value());
  // Moved on to another file, then dropped: neither file is followed any more.
  book.Put("/l/app.log", Position{1, 12, 5, ""});
  EXPECT_FALSE(book.FindFile("/other/*", 1, 10, "/l/b.log").followed);
  EXPECT_TRUE(book.FindFile("/other/*", 1, 12, "/l/b.log").followed);
  book.Drop("/l/app.log");
  EXPECT_FALSE(book.FindFile("/other/*", 1, 12, "/l/b.log").followed);
  EXPECT_EQ(book.FindFile("/other/*", 1, 12, "/l/b.log").pos->offset, 5);
  book.Release("/l/app.log");
}

// Each reader is the first to look after the writes through the slot: whichever it is, it sees
// them all.
TEST(PositionBookTest, WritesThroughAHeldPathsSlotAreSeenByEveryReader) {
  const std::string path = "/l/app.log";
  const Position at{1, 10, 500, "half"};
  const std::vector<Position> rotated{Position{1, 11, 0, ""}};
  struct Case {
    std::string reader;
    std::function<void(const PositionBook&)> check;
  };
  const Case cases[] = {
      {"Find", [&](const PositionBook& b) { EXPECT_EQ(b.Find(path), at); }},
      {"FindRotatedFiles",
       [&](const PositionBook& b) { EXPECT_EQ(b.FindRotatedFiles(path), rotated); }},
      {"FindFile",
       [&](const PositionBook& b) {
         // The file kept aside is followed; the one of the position is known at its offset.
         EXPECT_TRUE(b.FindFile("/l/app.log*", 1, 12, "/l/app.log.1").followed);
         EXPECT_EQ(b.FindFile("/l/app.log*", 1, 10, "/l/app.log.1").pos, at);
       }},
      {"Encode",
       [&](const PositionBook& b) {
         EXPECT_THAT(b.Encode(),
                     HasSubstr("\"offset\":500,\"unfinished\":\"68616c66\",\"rotated\""));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reader);
    PositionBook book;
    const auto slot = book.Hold(path, "/l/app.log*");
    book.PutHeld(slot, Position{1, 10, 100, ""}, {});
    const uint64_t before = book.generation();
    book.PutHeld(slot, Position{1, 10, 300, ""}, {});
    book.PutHeld(slot, at, rotated);
    book.KeepAsideHeld(slot, {{1, 10}, {1, 12}});
    c.check(book);
    EXPECT_GT(book.generation(), before);
    // The same again is no change: the saver has nothing to write.
    const uint64_t same = book.generation();
    book.PutHeld(slot, at, rotated);
    book.KeepAsideHeld(slot, {{1, 10}, {1, 12}});
    EXPECT_EQ(book.generation(), same);
  }
}

TEST(PositionBookTest, HeldWritesKeepTheirOrderWithTheBooksOtherChanges) {
  const std::string path = "/l/app.log";
  PositionBook book;
  auto slot = book.Hold(path, "/l/app.log*");
  book.PutHeld(slot, Position{1, 10, 100, ""}, {});
  book.PutHeld(slot, Position{1, 10, 500, ""}, {});
  // Dropped after the write; the same position written again is back.
  book.Drop(path);
  EXPECT_FALSE(book.Find(path).has_value());
  book.PutHeld(slot, Position{1, 10, 500, ""}, {});
  EXPECT_EQ(book.Find(path)->offset, 500);
  // A stopped tailer's late write does not go over the holder's.
  book.PutHeld(slot, Position{1, 10, 600, ""}, {});
  book.PutWithRotated(path, Position{1, 10, 50, ""}, {}, /*unless_held=*/true);
  EXPECT_EQ(book.Find(path)->offset, 600);
  // Moving on to another file leaves the one before known at the furthest offset written.
  book.PutHeld(slot, Position{1, 10, 700, ""}, {});
  book.PutHeld(slot, Position{1, 12, 0, ""}, {});
  EXPECT_EQ(book.FindFile("/l/app.log*", 1, 10, "/l/app.log.1").pos->offset, 700);
  EXPECT_EQ(book.Find(path)->ino, 12u);
  // A plain write, then the holder's write of what it had before: the holder's is the last.
  book.PutHeld(slot, Position{1, 12, 40, ""}, {});
  book.Put(path, Position{1, 12, 80, ""});
  book.PutHeld(slot, Position{1, 12, 40, ""}, {});
  EXPECT_EQ(book.Find(path)->offset, 40);
  // The book read from a state file replaces what the slot knew.
  ASSERT_TRUE(book.Decode(R"({"kind":"morvantis-file-positions","version":1,"positions":[]})"));
  book.PutHeld(slot, Position{1, 12, 40, ""}, {});
  EXPECT_EQ(book.Find(path)->offset, 40);
  // Released: what the path kept aside is no longer followed, and a late write goes in.
  book.KeepAsideHeld(slot, {{1, 13}});
  EXPECT_TRUE(book.FindFile("/l/app.log*", 1, 13, "/l/x").followed);
  book.Release(path);
  slot.reset();
  EXPECT_FALSE(book.FindFile("/l/app.log*", 1, 13, "/l/x").followed);
  book.PutWithRotated(path, Position{1, 12, 90, ""}, {}, /*unless_held=*/true);
  EXPECT_EQ(book.Find(path)->offset, 90);
  // Held again: a fresh slot, whose first write goes in as any.
  slot = book.Hold(path, "/l/app.log*");
  book.PutHeld(slot, Position{1, 12, 95, ""}, {});
  EXPECT_EQ(book.Find(path)->offset, 95);
  book.Release(path);
}

TEST(PositionBookTest, HeldWritesFromManyThreadsWhileTheBookIsSavedLoseNothing) {
  PositionBook book;
  constexpr int kPaths = 8;
  constexpr int kWrites = 2000;
  std::atomic<bool> done{false};
  std::thread saver([&] {
    while (!done.load()) {
      (void)book.Encode();
      (void)book.generation();
    }
  });
  std::vector<std::thread> writers;
  for (int p = 0; p < kPaths; ++p) {
    writers.emplace_back([&book, p] {
      const std::string path = base::Sprintf("/l/app-%d.log", p);
      const auto slot = book.Hold(path, "/l/app-*.log");
      for (int i = 1; i <= kWrites; ++i) {
        // A rotation now and then takes the book's lock.
        const uint64_t ino = 100 + static_cast<uint64_t>(i / 500);
        book.PutHeld(slot, Position{1, ino, i, ""}, {});
        if (i % 100 == 0) book.KeepAsideHeld(slot, {{1, ino}, {2, static_cast<uint64_t>(i)}});
      }
      book.Release(path);
    });
  }
  for (std::thread& t : writers) t.join();
  done.store(true);
  saver.join();
  for (int p = 0; p < kPaths; ++p) {
    const auto pos = book.Find(base::Sprintf("/l/app-%d.log", p));
    ASSERT_TRUE(pos.has_value());
    EXPECT_EQ(pos->offset, kWrites);
    EXPECT_EQ(pos->ino, 104u);
  }
}

}  // namespace
}  // namespace mv::input::file
