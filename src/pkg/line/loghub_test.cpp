// Frames the Loghub samples, with continuation lines mixed in, and checks that records come out
// whole, in order, and with no byte lost.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/task/clock.h"
#include "pkg/line/buffered_separator.h"
#include "pkg/line/separator.h"
#include "pkg/regexext/dateparse/dateparse.h"

namespace mv::line {
namespace {

namespace fs = std::filesystem;

const char* const kDatasets[] = {"Apache", "BGL",     "HDFS",  "HealthApp",
                                 "Linux",  "OpenSSH", "Spark", "Zookeeper"};

std::vector<std::string> ReadLines(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// A sample turned into multi-line records: after some lines, a stack trace of 1 to 4 lines, some
// of them white space only. Deterministic, so a failure can be replayed.
struct Corpus {
  std::vector<std::string> lines;    // all lines, in order
  std::vector<std::string> records;  // the expected records with their own line breaks
};

Corpus Build(const std::vector<std::string>& sample) {
  Corpus c;
  for (size_t i = 0; i < sample.size(); ++i) {
    std::string record = sample[i] + "\n";
    c.lines.push_back(sample[i]);
    size_t extra = (i * 7 + 3) % 11 < 4 ? (i % 4) + 1 : 0;
    for (size_t k = 0; k < extra; ++k) {
      std::string cont = (k == 1 && i % 3 == 0)
                             ? "   "
                             : "\tat org.example.Worker.step" + std::to_string(k) +
                                   "(Worker.java:" + std::to_string(i) + ")";
      c.lines.push_back(cont);
      record += cont + "\n";
    }
    c.records.push_back(record);
  }
  return c;
}

// Feeds the lines in chunks of 1 to 53 lines, with an idle call now and then, then flushes.
std::vector<std::string> Frame(Separator& sep, const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  auto take = [&out](std::vector<std::string> recs) {
    for (auto& r : recs) out.push_back(std::move(r));
  };
  size_t i = 0, n = 1;
  while (i < lines.size()) {
    std::string chunk;
    for (size_t k = 0; k < n && i < lines.size(); ++k, ++i) chunk += lines[i] + "\n";
    take(sep.Process(chunk));
    if (n % 5 == 0) take(sep.Process(""));
    n = n % 53 + 1;
  }
  take(sep.Process(""));
  take(sep.Flush());
  return out;
}

std::string Concat(const std::vector<std::string>& parts) {
  std::string s;
  for (const auto& p : parts) s += p;
  return s;
}

std::string WithoutBlankLines(const std::string& text) {
  std::string out;
  for (std::string_view line : SplitLines(text)) {
    if (!line.empty() && !IsBlank(line)) {
      out.append(line);
      out += '\n';
    }
  }
  return out;
}

class LoghubTest : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    fs::path file = fs::path(MV_LOGHUB_DIR) / GetParam() / (std::string(GetParam()) + "_2k.log");
    if (!fs::exists(file)) GTEST_SKIP() << "Loghub sample not found: " << file;
    sample_ = ReadLines(file);
    ASSERT_FALSE(sample_.empty());
  }
  std::vector<std::string> sample_;
};

TEST_P(LoghubTest, PlainSplitterKeepsEveryLine) {
  NoOp noop;
  std::vector<std::string> got = Frame(noop, sample_);
  ASSERT_EQ(got.size(), sample_.size());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], sample_[i] + "\n") << i;
}

TEST_P(LoghubTest, StartPatternJoinsEachTrace) {
  Corpus c = Build(sample_);
  base::FakeClock clock;
  auto sep = newBufferedSeparator("\\S", kFlushInterval, kMaxLine, false, {&clock, {}});
  ASSERT_TRUE(sep);
  std::vector<std::string> got = Frame(**sep, c.lines);
  EXPECT_EQ(Concat(got), Concat(c.records));
  ASSERT_EQ(got.size(), c.records.size());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], c.records[i]) << i;
}

TEST_P(LoghubTest, AutoModeLosesNoByte) {
  Corpus c = Build(sample_);
  base::FakeClock clock;
  auto sep = newBufferedSeparator("", kFlushInterval, kMaxLine, true, {&clock, {}});
  ASSERT_TRUE(sep);
  std::vector<std::string> got = Frame(**sep, c.lines);
  std::string want = WithoutBlankLines(Concat(c.records));
  ASSERT_EQ(Concat(got), want);

  // Where every sample line carries a timestamp, each record is one sample line with its trace.
  bool all_stamped = true;
  for (const auto& line : sample_) all_stamped &= !dateparse::ParseAny(line, true).empty();
  if (!all_stamped) return;
  ASSERT_EQ(got.size(), c.records.size());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], WithoutBlankLines(c.records[i])) << i;
}

// Chunks of random numbers of lines give the records of one chunk, with the pattern and with the
// timestamp scanner, traces longer than the line cap included.
TEST_P(LoghubTest, RandomChunksFrameAsOneChunk) {
  Corpus c = Build(sample_);
  std::vector<std::string> lines;
  for (size_t i = 0; i < c.lines.size(); ++i) {
    lines.push_back(c.lines[i]);
    if (i % 400 == 17) {
      for (size_t k = 0; k < 100 + i % 160; ++k)
        lines.push_back("\tat org.example.Deep.call" + std::to_string(k));
    }
  }
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  for (bool is_auto : {false, true}) {
    base::FakeClock clock;
    auto make = [&] {
      return std::move(*newBufferedSeparator(is_auto ? "" : "\\S", kFlushInterval, kMaxLine,
                                             is_auto, {&clock, {}}));
    };
    auto one = make();
    std::vector<std::string> want = one->Process(all);
    for (auto& r : one->Flush()) want.push_back(std::move(r));
    for (uint32_t seed = 1; seed <= 3; ++seed) {
      std::mt19937 gen(seed * 31 + (is_auto ? 1 : 0));
      auto sep = make();
      std::vector<std::string> got;
      for (size_t i = 0; i < lines.size();) {
        size_t n = std::uniform_int_distribution<size_t>(1, seed == 1 ? 3 : 150)(gen);
        std::string chunk;
        for (size_t k = 0; k < n && i < lines.size(); ++k) chunk += lines[i++] + "\n";
        for (auto& r : sep->Process(chunk)) got.push_back(std::move(r));
      }
      for (auto& r : sep->Flush()) got.push_back(std::move(r));
      ASSERT_EQ(got.size(), want.size()) << "auto " << is_auto << " seed " << seed;
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i], want[i]) << "auto " << is_auto << " seed " << seed << " record " << i;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Samples, LoghubTest, testing::ValuesIn(kDatasets),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace mv::line
