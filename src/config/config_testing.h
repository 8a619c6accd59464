// Tests only: the documents kept in this package's testdata folder, and the gathered-error text
// of a list of findings, written out independently of the code that makes it, so that a test
// compares against the form users see.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace mv::config::testing {

// The content of testdata/<name>; empty when the file is missing.
inline std::string ReadTestData(const std::string& name) {
  std::ifstream in(std::string(MV_TEST_DATA_DIR) + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string Gathered(const std::vector<std::string>& items) {
  if (items.size() == 1) return "1 error occurred:\n\t* " + items[0] + "\n\n";
  std::string out = std::to_string(items.size()) + " errors occurred:\n\t";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += "\n\t";
    out += "* " + items[i];
  }
  return out + "\n\n";
}

}  // namespace mv::config::testing
