/*
 * Turns the rows of the layout table into two hash maps keyed by layout id, one to the letter
 * pattern and one to the list of layouts. Both are built from the same rows, so their keys agree,
 * and emplace keeps the first row if an id repeats.
 */
#include "pkg/regexext/dateparse/layouts.h"

#include "pkg/regexext/dateparse/layout_rows.h"

namespace mv::dateparse {

const std::unordered_map<std::string, std::string>& formatByID() {
  static const auto* const kMap = [] {
    auto* m = new std::unordered_map<std::string, std::string>();
    for (const internal::LayoutRow& row : internal::kLayoutRows) {
      m->emplace(std::string(row.id), std::string(row.format));
    }
    return m;
  }();
  return *kMap;
}

const std::unordered_map<std::string, std::vector<std::string>>& layoutsByID() {
  static const auto* const kMap = [] {
    auto* m = new std::unordered_map<std::string, std::vector<std::string>>();
    for (const internal::LayoutRow& row : internal::kLayoutRows) {
      std::vector<std::string> layouts;
      for (int i = 0; i < row.layout_count; ++i) layouts.emplace_back(row.layouts[i]);
      m->emplace(std::string(row.id), std::move(layouts));
    }
    return m;
  }();
  return *kMap;
}

}  // namespace mv::dateparse
