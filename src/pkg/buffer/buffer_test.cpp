#include "pkg/buffer/buffer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <random>

#include "base/task/clock.h"
#include "pkg/log/capture.h"
#include "pkg/log/log.h"

namespace mv::buffer {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using CapturingWriter = log::CapturedLines;

// A fresh directory per test, removed afterwards.
class DirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "mvbuf-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::unique_ptr<B> Make(int64_t chunk_size) {
    auto b = New(dir_, chunk_size, {&clock_});
    EXPECT_TRUE(b.has_value()) << (b.has_value() ? "" : b.error().message());
    return b.has_value() ? std::move(*b) : nullptr;
  }

  // A buffer of four-byte chunks holding "aaa", "bbb" and "ccc", a file each.
  std::unique_ptr<B> ThreeChunks() {
    auto b = Make(4);
    Put(*b, "aaa");
    Put(*b, "bbb");
    Put(*b, "ccc");
    return b;
  }

  // Chunk files, oldest first, with their contents.
  std::vector<std::string> Files() const {
    std::vector<std::pair<int64_t, std::string>> found;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::ifstream in(e.path(), std::ios::binary);
      std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      found.emplace_back(std::stoll(e.path().stem().string()), body);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& [_, body] : found) out.push_back(body);
    return out;
  }

  std::vector<fs::path> Paths() const {
    std::vector<std::pair<int64_t, fs::path>> found;
    for (const auto& e : fs::directory_iterator(dir_)) {
      found.emplace_back(std::stoll(e.path().stem().string()), e.path());
    }
    std::sort(found.begin(), found.end());
    std::vector<fs::path> out;
    for (auto& [_, p] : found) out.push_back(p);
    return out;
  }

  static std::string Take(B& b, size_t n) {
    auto r = b.Next(n);
    EXPECT_TRUE(r.has_value()) << (r.has_value() ? "" : r.error().message());
    return r.has_value() ? std::string(*r) : std::string();
  }

  static void Put(B& b, std::string_view s) {
    auto w = b.Write(s);
    ASSERT_TRUE(w.has_value()) << w.error().message();
    EXPECT_EQ(*w, s.size());
  }

  // Stands still, so every chunk is made within the same nanosecond.
  base::FakeClock clock_;
  std::string dir_;
};

TEST_F(DirTest, NewChoosesTheStoreOrRefusesThePath) {
  auto mem = New("", 10);
  ASSERT_TRUE(mem.has_value());
  EXPECT_EQ((*mem)->Len(), 0u);
  EXPECT_TRUE(Files().empty());

  std::string file = dir_ + "/plain";
  std::ofstream(file) << "x";
  auto not_dir = New(file, 10);
  ASSERT_FALSE(not_dir.has_value());
  EXPECT_EQ(not_dir.error().message(), "invalid directory path: " + file);

  std::string missing = dir_ + "/missing";
  auto gone = New(missing, 10);
  ASSERT_FALSE(gone.has_value());
  EXPECT_THAT(gone.error().message(), StartsWith("failed to get stats of " + missing + ", err: "));
}

TEST(MemoryTest, FirstInFirstOut) {
  auto made = New("", 0);
  ASSERT_TRUE(made.has_value());
  B& b = **made;
  struct Step {
    const char* write;  // nullptr: take
    size_t n;
    const char* want;
    size_t len_after;
  };
  const Step steps[] = {
      {"hello ", 0, "", 6}, {"world", 0, "", 11},    {nullptr, 3, "hel", 8},
      {nullptr, 0, "", 8},  {"!", 0, "", 9},         {nullptr, SIZE_MAX, "lo world!", 0},
      {nullptr, 5, "", 0},  {"abc", 0, "", 3},       {nullptr, 1, "a", 2},
      {"defgh", 0, "", 7},  {nullptr, 4, "bcde", 3}, {nullptr, 3, "fgh", 0},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const Step& s = steps[i];
    if (s.write != nullptr) {
      auto w = b.Write(s.write);
      ASSERT_TRUE(w.has_value());
      EXPECT_EQ(*w, std::string_view(s.write).size());
    } else {
      auto r = b.Next(s.n);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, s.want);
    }
    EXPECT_EQ(b.Len(), s.len_after);
  }
}

TEST_F(DirTest, WritesFillChunksBelowTheLimitAndAreNeverSplit) {
  struct Case {
    int64_t chunk_size;
    std::vector<std::string> writes;
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {10, {"aaaa", "bbbbb", "ccc"}, {"aaaabbbbb", "ccc"}},  // 4+5 < 10, 9+3 is not
      {10, {"0123456789", "x"}, {"0123456789", "x"}},        // the limit gets a file of its own
      {10, {"x", "0123456789"}, {"x", "0123456789"}},
      {10, {"a", "0123456789abc", "b"}, {"a", "0123456789abc", "b"}},
      {3, {"a", "b", "c", "d"}, {"ab", "cd"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunk_size);
    SCOPED_TRACE(::testing::PrintToString(c.writes));
    {
      auto b = Make(c.chunk_size);
      size_t total = 0;
      for (const auto& w : c.writes) {
        Put(*b, w);
        total += w.size();
      }
      EXPECT_EQ(b->Len(), total);
      EXPECT_EQ(Files(), c.files);
      std::string all;
      for (const auto& w : c.writes) all += w;
      EXPECT_EQ(Take(*b, total), all);
      EXPECT_TRUE(Files().empty());
    }
  }
}

TEST_F(DirTest, NextTakesAcrossChunksAndDeletesTakenFiles) {
  auto b = Make(8);
  Put(*b, "aaaa");
  Put(*b, "bbbbb");  // 4 + 5 is not below 8: a second file
  ASSERT_EQ(Files(), (std::vector<std::string>{"aaaa", "bbbbb"}));

  EXPECT_EQ(Take(*b, 6), "aaaabb");
  EXPECT_EQ(b->Len(), 3u);
  EXPECT_EQ(Files(), (std::vector<std::string>{"bbbbb"}));  // the first file is gone

  EXPECT_EQ(Take(*b, 0), "");
  EXPECT_EQ(Take(*b, std::numeric_limits<size_t>::max()), "bbb");
  EXPECT_EQ(b->Len(), 0u);
  EXPECT_TRUE(Files().empty());
  EXPECT_EQ(Take(*b, 10), "");

  // A fully taken last chunk is gone too: the next write starts a new file.
  Put(*b, "c");
  Put(*b, "d");
  EXPECT_EQ(Files(), (std::vector<std::string>{"cd"}));
  EXPECT_EQ(Take(*b, 1), "c");
  Put(*b, "e");  // the partly taken chunk still takes writes
  EXPECT_EQ(Files(), (std::vector<std::string>{"cde"}));
  EXPECT_EQ(Take(*b, 5), "de");
}

TEST_F(DirTest, ChunksMadeInOneNanosecondGetFilesOfTheirOwn) {
  // A file of an earlier process that happens to carry the first name.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch());
  std::ofstream(dir_ + "/" + std::to_string(ns.count()) + ".log") << "stale";

  auto b = Make(2);
  for (const char* w : {"aa", "bb", "cc", "dd"}) Put(*b, w);
  std::vector<std::string> files = Files();
  EXPECT_EQ(files, (std::vector<std::string>{"stale", "aa", "bb", "cc", "dd"}));
  EXPECT_EQ(Take(*b, 8), "aabbccdd");
  EXPECT_EQ(Files(), (std::vector<std::string>{"stale"}));  // left alone
}

TEST_F(DirTest, DefaultChunkSize) {
  for (int64_t size : {int64_t{0}, int64_t{-5}}) {
    SCOPED_TRACE(size);
    auto b = Make(size);
    Put(*b, std::string(kDefaultMaxFileSize - 4, 'a'));
    Put(*b, "bbb");  // ends one byte below the limit
    Put(*b, "c");    // would reach it: a new file
    std::vector<std::string> files = Files();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].size(), static_cast<size_t>(kDefaultMaxFileSize - 1));
    EXPECT_EQ(files[1], "c");
    EXPECT_EQ(Take(*b, kDefaultMaxFileSize).size(), static_cast<size_t>(kDefaultMaxFileSize));
    EXPECT_TRUE(Files().empty());
  }
}

TEST_F(DirTest, RemovedFileIsSkippedAndTheRestFlows) {
  auto b = ThreeChunks();
  std::vector<fs::path> paths = Paths();
  ASSERT_EQ(paths.size(), 3u);
  fs::remove(paths[1]);

  auto writer = std::make_shared<CapturingWriter>();
  auto previous = log::SetWriterForTest(writer);
  std::string got = Take(*b, 5);
  log::SetWriterForTest(previous);
  EXPECT_EQ(got, "aaacc");
  EXPECT_THAT(writer->Text(), HasSubstr("Failed to open buffer file, it will be skipped. file: \"" +
                                        paths[1].string() + "\""));
  EXPECT_EQ(b->Len(), 1u);  // the lost chunk no longer counts
  EXPECT_EQ(Take(*b, 5), "c");
}

TEST_F(DirTest, UnreadableChunkIsReportedAndKept) {
  auto b = ThreeChunks();
  std::vector<fs::path> paths = Paths();
  ASSERT_EQ(paths.size(), 3u);
  fs::resize_file(paths[1], 1);  // cut short behind the buffer's back

  auto writer = std::make_shared<CapturingWriter>();
  auto previous = log::SetWriterForTest(writer);
  // The bytes before the bad chunk come out; the call stops there so that
  // the order is kept.
  EXPECT_EQ(Take(*b, 9), "aaa");
  auto failed = b->Next(9);
  log::SetWriterForTest(previous);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().message(), HasSubstr("expected 3 bytes but got 1"));
  EXPECT_THAT(writer->Text(), HasSubstr("Failed to read from buffer file, it will be kept"));
  EXPECT_EQ(b->Len(), 6u);  // nothing was dropped
  EXPECT_EQ(Paths().size(), 2u);

  // Once the file can be read again, its bytes come out in order.
  std::ofstream(paths[1], std::ios::trunc) << "bbb";
  EXPECT_EQ(Take(*b, 9), "bbbccc");
  EXPECT_TRUE(Files().empty());
}

// A chunk that stays unreadable is given up after a few tries, so that the
// chunks behind it are not held for ever; its file is kept for recovery.
TEST_F(DirTest, ChunkThatStaysUnreadableIsSetAsideAndTheRestFlows) {
  auto b = ThreeChunks();
  std::vector<fs::path> paths = Paths();
  ASSERT_EQ(paths.size(), 3u);
  fs::resize_file(paths[0], 1);

  auto writer = std::make_shared<CapturingWriter>();
  auto previous = log::SetWriterForTest(writer);
  for (int i = 1; i < kMaxChunkReadTries; ++i) {
    EXPECT_FALSE(b->Next(9).has_value()) << "try " << i;
    EXPECT_EQ(b->SetAside().chunks, 0);
  }
  std::string got = Take(*b, 9);
  log::SetWriterForTest(previous);
  EXPECT_EQ(got, "bbbccc");
  EXPECT_EQ(b->Len(), 0u);
  EXPECT_EQ(b->SetAside().chunks, 1);
  EXPECT_EQ(b->SetAside().bytes, 3);
  EXPECT_THAT(writer->Text(), HasSubstr("\tERROR\t"));
  EXPECT_THAT(writer->Text(),
              HasSubstr("Buffer file could not be read 3 times, its 3 bytes are set aside"));
  // The bad file is kept, out of the way of the buffer's own names.
  const fs::path kept = paths[0].string() + ".unreadable";
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(paths[0]));
  EXPECT_EQ(fs::file_size(kept), 1u);

  // The buffer goes on as usual.
  Put(*b, "dd");
  EXPECT_EQ(Take(*b, 9), "dd");
  EXPECT_EQ(b->SetAside().chunks, 1);
}

TEST_F(DirTest, FailedWriteCountsNothing) {
  auto b = Make(100);
  Put(*b, "keep");
  std::vector<fs::path> paths = Paths();
  ASSERT_EQ(paths.size(), 1u);
  // The chunk's file replaced by a directory: appending to it fails.
  fs::remove(paths[0]);
  fs::create_directory(paths[0]);
  auto w = b->Write("lost");
  ASSERT_FALSE(w.has_value());
  EXPECT_THAT(w.error().message(), HasSubstr(paths[0].string()));
  EXPECT_EQ(b->Len(), 4u);
  fs::remove(paths[0]);

  // A directory that vanished fails the write of a new chunk; nothing is
  // listed for it, so nothing is lost from the count when it comes back.
  auto fresh = Make(100);
  fs::remove_all(dir_);
  auto w2 = fresh->Write("x");
  ASSERT_FALSE(w2.has_value());
  EXPECT_EQ(fresh->Len(), 0u);
  fs::create_directory(dir_);
  Put(*fresh, "yz");
  EXPECT_EQ(Take(*fresh, 10), "yz");
}

// Random writes and takes against a plain string, for both stores: the bytes
// come out in order, `Len` agrees, no file outgrows the chunk size unless one
// write did, and nothing is left on disk once everything was taken.
TEST_F(DirTest, AgreesWithAPlainQueue) {
  for (int64_t chunk_size : {int64_t{0}, int64_t{1}, int64_t{7}, int64_t{16}, int64_t{64}}) {
    for (bool memory : {false, true}) {
      SCOPED_TRACE(chunk_size);
      SCOPED_TRACE(memory);
      auto made = New(memory ? "" : dir_, chunk_size, {&clock_});
      ASSERT_TRUE(made.has_value());
      B& b = **made;
      std::mt19937 rng(static_cast<uint32_t>(chunk_size) * 2 + (memory ? 1 : 0));
      std::string model;
      size_t longest_write = 0;
      char next_byte = 'a';
      for (int step = 0; step < 400; ++step) {
        if (rng() % 2 == 0) {
          std::string w(rng() % 20, ' ');
          for (char& ch : w) {
            ch = next_byte;
            next_byte = next_byte == 'z' ? 'a' : static_cast<char>(next_byte + 1);
          }
          longest_write = std::max(longest_write, w.size());
          ASSERT_NO_FATAL_FAILURE(Put(b, w));
          model += w;
        } else {
          size_t n = rng() % 24;
          std::string got = Take(b, n);
          ASSERT_EQ(got, model.substr(0, n)) << step;
          model.erase(0, got.size());
        }
        ASSERT_EQ(b.Len(), model.size()) << step;
        if (!memory) {
          size_t limit = static_cast<size_t>(chunk_size > 0 ? chunk_size : kDefaultMaxFileSize);
          for (const auto& body : Files()) {
            ASSERT_LE(body.size(), std::max(limit - 1, longest_write)) << step;
          }
        }
      }
      EXPECT_EQ(Take(b, model.size() + 1), model);
      EXPECT_TRUE(Files().empty());
    }
  }
}

}  // namespace
}  // namespace mv::buffer
