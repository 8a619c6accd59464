// What the tests that run the built program share: where the program is and how its output
// files are read.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace mv::process_testing {

// The morvantis program built beside the running test program.
inline std::string Binary() {
  return (std::filesystem::canonical("/proc/self/exe").parent_path() / "morvantis").string();
}

// The whole content of a file; empty when it cannot be read.
inline std::string Slurp(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace mv::process_testing
