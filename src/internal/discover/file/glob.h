// File-name pattern expansion for file discovery.
//
// In a path element "*" matches any run of characters (a leading "." included), "?" one
// character, and "[...]" one character of a set of characters and ranges ("^" after "[" negates
// it); "\" escapes the next character. Elements with wildcards are matched against the entries of
// each directory that the elements before them matched, entries in ascending byte order, so
// matches come directory by directory. A directory that cannot be read contributes nothing.
// Unlike glob(3), nothing is collated and dot files are not hidden.
//
// Thread-safety: pure functions over the file system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace mv::discover::file {

// "syntax error in pattern" when `pattern` is malformed.
base::Status ValidatePattern(std::string_view pattern);

// Whether `name` (one path element) matches the pattern element `pattern`; false for a malformed
// pattern.
bool MatchElement(std::string_view pattern, std::string_view name);

// The paths matching `pattern`, in expansion order. `skip_dirs` leaves out matches that are
// directories (links followed).
base::Result<std::vector<std::string>> Glob(std::string_view pattern, bool skip_dirs = true);

}  // namespace mv::discover::file
