// Tests only: the gathered-error text of a list of findings, written out independently of the
// code that makes it, so that a test compares against the form users see.
#pragma once

#include <string>
#include <vector>

namespace mv::config::testutil {

inline std::string Gathered(const std::vector<std::string>& items) {
  if (items.size() == 1) return "1 error occurred:\n\t* " + items[0] + "\n\n";
  std::string out = std::to_string(items.size()) + " errors occurred:\n\t";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += "\n\t";
    out += "* " + items[i];
  }
  return out + "\n\n";
}

}  // namespace mv::config::testutil
