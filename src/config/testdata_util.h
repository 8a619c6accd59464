// Tests only: the documents kept in this package's testdata folder.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace mv::config::testutil {

// The content of testdata/<name>; empty when the file is missing.
inline std::string ReadTestData(const std::string& name) {
  std::ifstream in(std::string(MV_TEST_DATA_DIR) + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace mv::config::testutil
