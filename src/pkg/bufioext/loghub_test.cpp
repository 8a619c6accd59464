// Cuts the Loghub samples, read in small pieces, by record patterns and checks that the records
// give back the stream byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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

}  // namespace
}  // namespace mv::bufioext
