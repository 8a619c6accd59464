// Cuts the Loghub samples, read in small pieces, by record patterns and checks that the records
// give back the stream byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/bufioext/regex_split.h"
#include "pkg/bufioext/scanner.h"

namespace mv::bufioext {
namespace {

namespace fs = std::filesystem;

TEST(LoghubSplitTest, RecordsGiveBackTheStream) {
  const char* const datasets[] = {"Apache", "BGL",     "HDFS",  "HealthApp",
                                  "Linux",  "OpenSSH", "Spark", "Zookeeper"};
  for (const char* name : datasets) {
    fs::path file = fs::path(MV_LOGHUB_DIR) / name / (std::string(name) + "_2k.log");
    if (!fs::exists(file)) GTEST_SKIP() << "Loghub sample not found: " << file;
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // Every third line becomes a continuation, as a stack trace would be.
    std::string data;
    size_t lines = 0, starts = 0;
    std::string line;
    while (std::getline(ss, line)) {
      bool cont = lines++ % 3 == 2;
      data += (cont ? "\t" : "") + line + "\n";
      starts += cont ? 0 : 1;
    }
    // An end-marking and a start-marking pattern cut the same records.
    for (const char* pattern : {"\\n\\S", "(?m)^\\S"}) {
      auto split = SplitLinesByRegexFunc(pattern);
      ASSERT_TRUE(split);
      Scanner sc(StringReader(data, 1000));
      sc.Split(*split);
      std::string joined;
      size_t records = 0;
      while (sc.Scan()) {
        ASSERT_FALSE(sc.Token().empty());
        ASSERT_NE(sc.Token()[0], '\t') << name << " " << pattern << " record " << records;
        joined += sc.Token();
        ++records;
      }
      EXPECT_FALSE(sc.Err()) << sc.Err()->message();
      EXPECT_EQ(joined, data) << name << " " << pattern;
      EXPECT_EQ(records, starts) << name << " " << pattern;
    }
  }
}

// Real logs read in pieces of random sizes are cut exactly as when read at once, whatever the
// pattern looks at after its match.
TEST(LoghubSplitTest, RandomReadSizesCutAsOneRead) {
  const char* const datasets[] = {"Apache", "HDFS", "Linux", "OpenSSH", "Spark", "Zookeeper"};
  const char* const patterns[] = {"\\n\\S",
                                  "(?m)^\\S",
                                  "\\n\\d{4}\\b",
                                  "\\b\\d{2}:\\d{2}:\\d{2}\\b",
                                  "\\n(?:INFO|WARN|ERROR)?\\b",
                                  "(?m)\\d$"};
  auto scan = [](const std::string& data, const SplitFunc& split, size_t max_read, uint32_t seed) {
    auto rng = std::make_shared<std::mt19937>(seed);
    auto inner = StringReader(data, 1 << 30);
    Scanner sc([=](char* buf, size_t n) -> base::Result<size_t> {
      return inner(buf, std::min(n, std::uniform_int_distribution<size_t>(1, max_read)(*rng)));
    });
    sc.Split(split);
    std::vector<std::string> tokens;
    while (sc.Scan()) tokens.push_back(sc.Text());
    EXPECT_FALSE(sc.Err());
    return tokens;
  };
  for (const char* name : datasets) {
    fs::path file = fs::path(MV_LOGHUB_DIR) / name / (std::string(name) + "_2k.log");
    if (!fs::exists(file)) GTEST_SKIP() << "Loghub sample not found: " << file;
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string whole = ss.str();
    const std::string head = whole.substr(0, 12 * 1024);
    for (const char* pattern : patterns) {
      auto split = SplitLinesByRegexFunc(pattern);
      ASSERT_TRUE(split) << pattern;
      for (const std::string* data : {&head, &whole}) {
        const auto want = scan(*data, *split, data->size() + 1, 0);
        for (uint32_t seed = 1; seed <= 3; ++seed) {
          size_t max_read = data == &head ? 9 : 3000;
          ASSERT_EQ(scan(*data, *split, max_read, seed), want)
              << name << " " << pattern << " seed " << seed << " max read " << max_read;
        }
      }
    }
  }
}

}  // namespace
}  // namespace mv::bufioext
