/*
 * Turns a table of named regular-expression texts into patterns whose "%{NAME}" references are
 * replaced by the referenced text, and compiles them on request. Loading registers the rows,
 * records the edges between patterns, computes reference depths and then expands level by level;
 * each step relies on the one before it. The builder owns the patterns through its ordered list,
 * while the map, the graph and the levels only borrow pointers to them. Lookups read the expanded
 * text and compile a fresh expression for the caller.
 */
#include "pkg/regexext/patterns.h"

#include <algorithm>

namespace mv::regexext {
namespace {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Names of the references "%{NAME}" in `raw`, left to right, repeats kept.
// A field-named form such as "%{POSINT:port}" is no reference.
std::vector<std::string> ReferenceNames(std::string_view raw) {
  std::vector<std::string> names;
  size_t pos = 0;
  while ((pos = raw.find("%{", pos)) != std::string_view::npos) {
    size_t i = pos + 2;
    while (i < raw.size() && IsWordChar(raw[i])) ++i;
    if (i > pos + 2 && i < raw.size() && raw[i] == '}') {
      names.emplace_back(raw.substr(pos + 2, i - pos - 2));
      pos = i + 1;
    } else {
      // Skips just the "%{", so that a reference starting inside the rejected text is still seen:
      // in "%{%{X}" the search goes on at offset 2 and finds X.
      pos += 2;
    }
  }
  return names;
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  // An empty `from` would be found at `start` itself without moving it on, so the loop below would
  // never end.
  if (from.empty()) return;
  std::string out;
  size_t start = 0;
  size_t pos;
  bool any = false;
  while ((pos = text.find(from, start)) != std::string::npos) {
    any = true;
    out.append(text, start, pos - start);
    out.append(to);
    start = pos + from.size();
  }
  if (!any) return;
  out.append(text, start, std::string::npos);
  text = std::move(out);
}

Error Undefined(std::string_view name) {
  return Error("pattern name " + std::string(name) + " is undefined in loaded grok patterns");
}

}  // namespace

RE2::Options PatternOptions() {
  RE2::Options options;
  options.set_log_errors(false);
  return options;
}

Result<std::unique_ptr<Builder>> NewBuilder() { return NewBuilderFromTable(BuiltinPatterns()); }

Result<std::unique_ptr<Builder>> NewBuilderFromTable(const std::vector<PatternRow>& table) {
  auto builder = std::unique_ptr<Builder>(new Builder());
  if (auto st = builder->Load(table); !st) {
    return Fail(Error::Wrap("Unable to load patterns " + st.error().message(), st.error()));
  }
  return builder;
}

Status Builder::Load(const std::vector<PatternRow>& table) {
  for (const auto& [name, raw] : table) {
    auto p = std::make_unique<Pattern>();
    p->Name = name;
    p->Raw = raw;
    p->Depth = -1;
    auto [it, inserted] = patterns_.emplace(name, p.get());
    if (!inserted) {
      // A repeated row replaces the earlier one, as a map load would.
      auto old = std::find_if(order_.begin(), order_.end(),
                              [&](const auto& q) { return q.get() == it->second; });
      *old = std::move(p);
      // The assignment above destroyed the old pattern, so the map entry must point to the new one
      // before anything else reads it. The new row takes over the list position of the old one.
      it->second = old->get();
      continue;
    }
    order_.push_back(std::move(p));
  }
  // Runs only after the whole table is registered, so a row may refer to a row that comes later.
  if (auto st = PrepareGraph(); !st) return st;

  int max_depth = 0;
  for (const auto& p : order_) {
    // A pattern without references has no graph entry. It keeps depth -1 here unless another
    // pattern reaches it, and the loop below turns a leftover -1 into 0.
    if (!graph_.contains(p->Name)) continue;
    auto depth = GetDepth(p->Name);
    if (!depth) {
      return Fail(Error::Wrap("builder init error: " + depth.error().message(), depth.error()));
    }
    max_depth = std::max(max_depth, *depth);
  }
  // Depths run from 0 to the maximum, hence the extra level; an empty table still gets one empty
  // level.
  levels_.assign(static_cast<size_t>(max_depth) + 1, {});
  for (const auto& p : order_) {
    if (p->Depth == -1) p->Depth = 0;
    levels_[static_cast<size_t>(p->Depth)].push_back(p.get());
  }
  return FlattenPatterns();
}

Status Builder::PrepareGraph() {
  for (const auto& p : order_) {
    for (const auto& ref : ReferenceNames(p->Raw)) {
      auto it = patterns_.find(ref);
      // A missing name is kept as a null edge so that the depth pass reports it.
      graph_[p->Name].push_back(it == patterns_.end() ? nullptr : it->second);
      if (it == patterns_.end()) missing_[p->Name].push_back(ref);
    }
  }
  return base::Ok();
}

// Depth is 0 without references, else one more than the deepest reference. In the built-in table
// IPV4 is 0, IPV6 1, IP 2, IPORHOST 3, URIHOST 4 and URI 5.
Result<int> Builder::GetDepth(const std::string& name) {
  auto it = patterns_.find(name);
  if (it == patterns_.end()) return Fail("non exitent pattern " + name);
  Pattern* p = it->second;
  // The -2 mark is set only while a pattern is on the current recursion path, so meeting it again
  // means the pattern reaches itself.
  if (p->Depth == -2) return Fail("cycle in pattern " + name);
  p->Depth = -2;
  int result = 0;
  auto edges = graph_.find(name);
  if (edges != graph_.end()) {
    size_t missing_index = 0;
    // Null edges and missing names were recorded in the same order, so the index pairs them. The
    // lookup of a missing name fails at the top of this method, which puts that name into the
    // error.
    for (Pattern* ref : edges->second) {
      Result<int> d =
          ref == nullptr ? GetDepth(missing_[name][missing_index++]) : GetDepth(ref->Name);
      if (!d) return d;
      result = std::max(result, *d + 1);
    }
  }
  // Clearing the mark on the way out lets two patterns share a reference without being taken for a
  // cycle.
  p->Depth = result;
  return result;
}

Status Builder::FlattenPatterns() {
  // Levels go from depth 0 upwards, so the `Flat` of every referenced pattern is complete before
  // it is pasted in. Null edges cannot occur here, since the depth pass has already failed on
  // them.
  for (auto& level : levels_) {
    for (const Pattern* cp : level) {
      Pattern* p = patterns_.at(cp->Name);
      p->Flat = p->Raw;
      auto edges = graph_.find(p->Name);
      // Patterns without references are not compiled at load. A syntax error in one shows up in a
      // lookup, or here once a pattern that refers to it is compiled.
      if (edges == graph_.end()) continue;
      for (const Pattern* ref : edges->second) {
        // One call replaces every occurrence, so for a name referenced twice the second edge finds
        // nothing left to replace.
        ReplaceAll(p->Flat, "%{" + ref->Name + "}", ref->Flat);
      }
      auto re = std::make_shared<RE2>(p->Flat, PatternOptions());
      if (!re->ok()) return Fail("error: " + re->error());
      p->Regex = std::move(re);
    }
  }
  return base::Ok();
}

const Builder::Pattern* Builder::Find(std::string_view name) const {
  auto it = patterns_.find(std::string(name));
  return it == patterns_.end() ? nullptr : it->second;
}

std::vector<std::string> Builder::References(std::string_view name) const {
  std::vector<std::string> out;
  auto it = graph_.find(std::string(name));
  if (it == graph_.end()) return out;
  for (const Pattern* p : it->second) out.push_back(p->Name);
  return out;
}

Result<std::unique_ptr<RE2>> Builder::GetRegex(std::string_view name) const {
  const Pattern* p = Find(name);
  if (p == nullptr) return Fail(Undefined(name));
  auto re = std::make_unique<RE2>(p->Flat, PatternOptions());
  if (!re->ok()) return Fail(std::string(name) + " compilation error: " + re->error());
  return re;
}

Result<std::map<std::string, std::unique_ptr<RE2>>> Builder::GetRegexMap(
    const std::vector<std::string>& names) const {
  std::map<std::string, std::unique_ptr<RE2>> out;
  for (const auto& name : names) {
    auto re = GetRegex(name);
    if (!re) return Fail(re.error());
    // A name given twice is compiled twice and keeps one entry; an empty list gives an empty map.
    out[name] = std::move(*re);
  }
  return out;
}

Result<std::unique_ptr<RE2>> Builder::GetCombinedRegex(
    const std::vector<std::string>& names) const {
  if (names.size() < 2) return Fail("at least 2 patterns required to combine");
  std::string text = "(?:";
  for (size_t i = 0; i < names.size(); ++i) {
    const Pattern* p = Find(names[i]);
    if (p == nullptr) return Fail(Undefined(names[i]));
    if (i > 0) text += "|";
    // The group around each text keeps its alternatives together and confines inline flags: the
    // "(?i)" that opens SQL_QUERY must not reach the names after it.
    text += "(?:" + p->Flat + ")";
  }
  text += ")";
  auto re = std::make_unique<RE2>(text, PatternOptions());
  if (!re->ok()) return Fail(re->error());
  return re;
}

}  // namespace mv::regexext
