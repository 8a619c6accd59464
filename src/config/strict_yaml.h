// Strict decoding of YAML into the configuration records.
//
// yaml-cpp parses the text; this layer maps it onto records that list their keys through a
// `Visit` member (`v.Field("key", member)`, `v.Inline(record)`), and refuses what a typed decoder
// must refuse: a key that the record lacks, a key given twice in one mapping, and a value of the
// wrong kind. Every problem is collected with its line, and the whole decode fails with
//   "yaml: unmarshal errors:\n  line N: <problem>\n  line M: <problem>".
// A record whose keys depend on one of them (a stream's settings on its "type") names that key
// `kKindKey`: its value is read before the other keys and handed to the record's
// `SelectKind(std::string_view)`, so that `Visit` may list the keys of that kind.
// A null value (an empty value, "~" or "null") leaves the field as it was; an optional field
// is filled only when its key is present with a value. Merge keys work as YAML defines them:
// "<<: *base" (or a list of such maps) adds the keys of the merged maps that the mapping does not
// give itself, earlier maps of the list first.
//
// Aliases stand for their whole anchored value at every use, so a few hundred bytes can stand for
// billions of values; before anything is decoded the document's size with every alias expanded
// is counted from the parser's events (in time linear in the text) and held to `YamlLimits`, and
// an alias used inside its own anchored value (a cycle) is refused.
//
// Decoding keeps no state between calls; it is safe from any thread.
//
// The parser's own types are only named here, so that the many files that read configuration
// records do not compile the parser's headers; the few that handle `YAML::Node`s themselves
// (`RawNode::node()`, `LoadBounded`) include <yaml-cpp/yaml.h>.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace YAML {
class Node;
}  // namespace YAML

namespace mv::config {

using TimePoint = std::chrono::system_clock::time_point;

// A part of the document kept as YAML as it was written (sections whose records are not typed
// here). Two raw parts are equal when their YAML reads the same.
class RawNode {
 public:
  RawNode() = default;
  explicit RawNode(YAML::Node node);
  // The value, a null node for an empty part. Copies of a raw part share it; it is never changed.
  const YAML::Node& node() const;
  bool empty() const { return text_.empty(); }
  // The YAML text in one normal form: what comparison uses.
  const std::string& text() const { return text_; }
  friend bool operator==(const RawNode& a, const RawNode& b) { return a.text_ == b.text_; }

 private:
  std::shared_ptr<const YAML::Node> node_;  // null for an empty part
  std::string text_;
};

// Reads RFC 3339 times as YAML writes them ("2024-05-01T10:00:00Z", "2024-05-01 10:00:00.5
// +02:00", "2024-05-01").
std::optional<TimePoint> ParseYamlTime(std::string_view text);

// How large a document may be with its aliases expanded: values (scalars, lists and maps, mapping
// keys included), bytes of scalar text and levels of nesting, each alias counted again at every
// use. Ordinary documents stay far inside them: a document needs a million scalars written out,
// or aliases, to reach the first.
struct YamlLimits {
  uint64_t max_values = 1'000'000;
  uint64_t max_scalar_bytes = 16 * 1024 * 1024;
  // Levels of nesting, as deep as the parser lets text nest: values are decoded by recursion.
  uint64_t max_depth = 2000;
};

// Parses the first document of `text` after checking it against `limits`. Errors:
// "yaml: line N: <parser's problem>", "yaml: document too large: more than N values with aliases
// expanded" (likewise "... N bytes of text ..." and "... N levels of nesting ..."), or
// "yaml: line N: alias used inside the value it refers to".
base::Result<YAML::Node> LoadBounded(std::string_view text, const YamlLimits& limits = {});

namespace yaml_internal {

template <typename T>
concept Record = requires(T& t) {
  T::kTypeName;
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

class Decoder {
 public:
  std::vector<std::string> errors;

  // Notes "line N: <text><detail>" unless <text> was noted already for the same place.
  void Problem(const YAML::Node& at, const std::string& text, std::string_view detail = {});
  // A value of the wrong kind: names the field it was found at and the type expected, never
  // the value ("line 3: cannot unmarshal !!str into int64 (field thresholds[0].value)").
  void TypeProblem(const YAML::Node& at, std::string_view type);
  // Refuses a key repeated in one mapping anywhere below `node`.
  void CheckRepeatedKeys(const YAML::Node& node);

  // Calls `f(key, value)` for each entry of mapping `n` with merge keys resolved: its own keys
  // in order (a repeated one noted as a problem and dropped), then each merged key that is not
  // there yet. The entries are all found, and their problems noted, before the first call.
  template <typename F>
  void ForEachEntry(const YAML::Node& n, F&& f) {
    VisitEntries(
        n,
        [](void* fn, const YAML::Node& key, const YAML::Node& value) {
          (*static_cast<std::remove_reference_t<F>*>(fn))(key, value);
        },
        &f);
  }
  // Calls `f(item)` for each item of sequence `n`, in order.
  template <typename F>
  void ForEachItem(const YAML::Node& n, F&& f) {
    VisitItems(
        n,
        [](void* fn, const YAML::Node& item) {
          (*static_cast<std::remove_reference_t<F>*>(fn))(item);
        },
        &f);
  }

  void Decode(const YAML::Node& n, std::string& out);
  void Decode(const YAML::Node& n, bool& out);
  void Decode(const YAML::Node& n, int64_t& out);
  void Decode(const YAML::Node& n, uint64_t& out);
  void Decode(const YAML::Node& n, double& out);
  void Decode(const YAML::Node& n, std::chrono::nanoseconds& out);
  void Decode(const YAML::Node& n, TimePoint& out);
  void Decode(const YAML::Node& n, RawNode& out);

  template <typename T>
  void Decode(const YAML::Node& n, std::optional<T>& out) {
    if (IsNull(n)) return;
    out.emplace();
    Decode(n, *out);
  }

  template <typename T>
  void Decode(const YAML::Node& n, std::vector<T>& out) {
    if (IsNull(n)) return;
    if (!IsSequence(n)) return TypeProblem(n, "[]");
    out.clear();
    ForEachItem(n, [&](const YAML::Node& item) {
      path_.push_back("[" + std::to_string(out.size()) + "]");
      out.emplace_back();
      Decode(item, out.back());
      path_.pop_back();
    });
  }

  template <typename T>
  void Decode(const YAML::Node& n, std::map<std::string, T>& out) {
    if (IsNull(n)) return;
    if (!IsMap(n)) return TypeProblem(n, "map[string]");
    ForEachEntry(n, [&](const YAML::Node& key_node, const YAML::Node& value) {
      std::string key;
      Decode(key_node, key);
      path_.push_back(key.empty() ? std::string("\"\"") : key);
      Decode(value, out[key]);
      path_.pop_back();
    });
  }

  template <Record T>
  void Decode(const YAML::Node& n, T& out) {
    if (IsNull(n)) return;
    if (!IsMap(n)) return TypeProblem(n, T::kTypeName);
    if constexpr (requires { T::kKindKey; }) out.SelectKind(PeekText(n, T::kKindKey));
    ForEachEntry(n, [&](const YAML::Node& key_node, const YAML::Node& value) {
      std::string key = ScalarOrEmpty(key_node);
      Matcher m{this, key, &value};
      out.Visit(m);
      if (!m.found) {
        Problem(key_node, "field " + key + " not found in type " + std::string(T::kTypeName));
      }
    });
  }

 private:
  // What the templates above ask of a node, answered where the parser's types are known.
  static bool IsNull(const YAML::Node& n);
  static bool IsSequence(const YAML::Node& n);
  static bool IsMap(const YAML::Node& n);
  static std::string ScalarOrEmpty(const YAML::Node& n);  // a scalar's text, else ""
  // The text under `key` of mapping `n` (merge keys resolved), or "" when it is absent or no
  // text; its problems are left for the decode proper to note.
  static std::string PeekText(const YAML::Node& n, std::string_view key);
  using VisitEntry = void (*)(void* fn, const YAML::Node& key, const YAML::Node& value);
  using VisitItem = void (*)(void* fn, const YAML::Node& item);
  void VisitEntries(const YAML::Node& n, VisitEntry visit, void* fn);
  void VisitItems(const YAML::Node& n, VisitItem visit, void* fn);

  struct Entry;
  // The entries `ForEachEntry` visits. Problems are noted only when `report` is set, so that a
  // map merged in several places is reported once, where it is written.
  std::vector<Entry> Entries(const YAML::Node& n, bool report = true);

  struct Matcher {
    Decoder* d;
    std::string_view key;
    const YAML::Node* value;
    bool found = false;
    template <typename F>
    void Field(std::string_view k, F& field) {
      if (!found && k == key) {
        found = true;
        d->path_.emplace_back(k);
        d->Decode(*value, field);
        d->path_.pop_back();
      }
    }
    template <typename R>
    void Inline(R& record) {
      if (!found) record.Visit(*this);
    }
  };

  std::set<std::string> reported_;  // `errors`, to tell each problem once
  std::vector<std::string> path_;   // the keys and list places down to the value decoded now

  // False (with the problem noted) when `key` was already given in this mapping.
  bool Fresh(const YAML::Node& key_node, const std::string& key, std::map<std::string, int>* seen);
};

// Parses `text` with `LoadBounded` and runs `decode(fn, decoder, root)`; the outcome as
// `DecodeStrict` tells it.
base::Status DecodeDocument(std::string_view text, const YamlLimits& limits,
                            void (*decode)(void* fn, Decoder& d, const YAML::Node& root), void* fn);

}  // namespace yaml_internal

// Parses `text` (held to `limits`, see `LoadBounded`) and decodes its top-level mapping into `out`.
template <typename T>
base::Status DecodeStrict(std::string_view text, T& out, const YamlLimits& limits = {}) {
  return yaml_internal::DecodeDocument(
      text, limits,
      [](void* fn, yaml_internal::Decoder& d, const YAML::Node& root) {
        d.Decode(root, *static_cast<T*>(fn));
      },
      &out);
}

}  // namespace mv::config
