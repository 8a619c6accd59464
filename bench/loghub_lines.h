// The lines of the Loghub samples that the benchmarks run over, read once per process.
#pragma once

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace mv::bench {

// Every line of the 2k samples of eight systems, in a fixed order; empty (with a note on stderr)
// when the samples are absent.
inline const std::vector<std::string>& LoghubLines() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    for (const char* name :
         {"Apache", "BGL", "HDFS", "HealthApp", "Linux", "OpenSSH", "Spark", "Zookeeper"}) {
      std::ifstream in(std::string(MV_LOGHUB_DIR) + "/" + name + "/" + name + "_2k.log");
      std::string line;
      while (std::getline(in, line)) out.push_back(line);
    }
    if (out.empty()) std::fprintf(stderr, "no Loghub lines under %s\n", MV_LOGHUB_DIR);
    return out;
  }();
  return lines;
}

}  // namespace mv::bench
