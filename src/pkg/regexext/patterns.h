// Named regular-expression patterns in the "%{NAME}" notation of log parsing.
//
// `Builder` loads a table of named patterns, expands every reference of one
// pattern to another ("%{NAME}") in order of reference depth, and hands out
// compiled RE2 expressions by name, as a map, or combined into one
// alternation. The masking preprocessor of the clustering builds one library
// at process start. A finished `Builder` is read-only: any number of threads
// may call its lookups at once; each lookup compiles its own expression.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "re2/re2.h"

namespace mv::regexext {

// One row of a pattern table: name and raw text (references unexpanded).
using PatternRow = std::pair<std::string, std::string>;

// The built-in table, in its fixed row order.
const std::vector<PatternRow>& BuiltinPatterns();

class Builder {
 public:
  struct Pattern {
    std::string Name;
    std::string Raw;
    std::string Flat;
    // Compiled `Flat`, kept for patterns with references; lookups compile anew.
    std::shared_ptr<const RE2> Regex;
    // -1 not yet computed, -2 being computed (cycle detection), else depth.
    int Depth = -1;
  };

  // The compiled `Flat` of one pattern.
  base::Result<std::unique_ptr<RE2>> GetRegex(std::string_view name) const;
  // Each name to its compiled `Flat`; the first failure and no map otherwise.
  base::Result<std::map<std::string, std::unique_ptr<RE2>>> GetRegexMap(
      const std::vector<std::string>& names) const;
  // One expression matching any of `names`, earlier names preferred.
  base::Result<std::unique_ptr<RE2>> GetCombinedRegex(const std::vector<std::string>& names) const;

  // Read access for callers that need the expanded texts (and for tests).
  const Pattern* Find(std::string_view name) const;
  const std::vector<std::vector<const Pattern*>>& levels() const { return levels_; }
  // The referenced patterns of `name` in reference order (empty without references).
  std::vector<std::string> References(std::string_view name) const;

 private:
  friend base::Result<std::unique_ptr<Builder>> NewBuilderFromTable(
      const std::vector<PatternRow>& table);

  base::Status Load(const std::vector<PatternRow>& table);
  base::Status PrepareGraph();
  base::Result<int> GetDepth(const std::string& name);
  base::Status FlattenPatterns();

  // Table order is kept so that loads and errors are deterministic.
  std::vector<std::unique_ptr<Pattern>> order_;
  std::unordered_map<std::string, Pattern*> patterns_;
  std::unordered_map<std::string, std::vector<Pattern*>> graph_;
  // Referenced names the table lacks, per referring pattern, in reference order.
  std::unordered_map<std::string, std::vector<std::string>> missing_;
  std::vector<std::vector<const Pattern*>> levels_;
};

// Loads the built-in table.
base::Result<std::unique_ptr<Builder>> NewBuilder();
// Loads any table; the built-in one is the only one the system uses.
base::Result<std::unique_ptr<Builder>> NewBuilderFromTable(const std::vector<PatternRow>& table);

// Options used for every expression of the library: RE2 defaults (UTF-8,
// leftmost-first, Perl classes) without logging syntax errors to stderr.
RE2::Options PatternOptions();

}  // namespace mv::regexext
