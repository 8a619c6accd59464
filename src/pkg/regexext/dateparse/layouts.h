// The timestamp layout table: for every layout id its letter pattern (yyyy-MM-dd HH:mm:ss and so
// on) and its layouts, the same shape written as the parts of the reference moment
// Mon Jan 2 15:04:05 MST 2006 ("2006-1-2 15:4:5"). The placeholders "SSS" and "m=" in a layout
// are replaced per match by storeMatches.
//
// The maps are built on first use and never change afterwards; reading them from any thread is
// safe.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace mv::dateparse {

// The year ranges that the scanner and the format parser accept, in one place: four-digit years
// from kMinYear4 to kMaxYear4, and any two-digit year.
inline constexpr int kMinYear4 = 1970;
inline constexpr int kMaxYear4 = 2099;

// Layout id to letter pattern; 163 entries.
const std::unordered_map<std::string, std::string>& formatByID();

// Layout id to its layouts (1, 2 or 4 each); the same keys as formatByID().
const std::unordered_map<std::string, std::vector<std::string>>& layoutsByID();

}  // namespace mv::dateparse
