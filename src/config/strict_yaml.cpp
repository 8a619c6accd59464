#include "config/strict_yaml.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <set>
#include <sstream>
#include <unordered_map>

#include "base/duration.h"
#include "base/sprintf.h"
#include "base/strings.h"

namespace mv::config {

namespace {

// The kind of a node for messages. Never its text: a value written in the wrong place may be a
// credential.
std::string_view KindOf(const YAML::Node& n) {
  if (n.IsScalar()) return "!!str";
  return n.IsSequence() ? "!!seq" : "!!map";
}

std::string Canonical(const YAML::Node& n) {
  YAML::Emitter out;
  out << YAML::Flow << n;
  return out.c_str();
}

bool ParseDigits(std::string_view s, size_t pos, size_t count, int* out) {
  if (pos + count > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Whether `key` is the merge key "<<" (plain, or tagged as a merge), not the text "<<" quoted.
bool IsMergeKey(const YAML::Node& key) {
  return key.IsScalar() && key.Scalar() == "<<" &&
         (key.Tag() == "?" || key.Tag() == "tag:yaml.org,2002:merge");
}

// The text a key is told apart by: its scalar, or the flow form of a complex key.
std::string KeyText(const YAML::Node& key) {
  return key.IsScalar() ? key.Scalar() : Canonical(key);
}

// The maps a merge key's value names, in order, or false when it is neither a map nor a list of
// maps.
bool MergeSources(const YAML::Node& value, std::vector<YAML::Node>* out) {
  if (value.IsMap()) {
    out->push_back(value);
    return true;
  }
  if (!value.IsSequence()) return false;
  for (const auto& item : value) {
    if (!item.IsMap()) return false;
    out->push_back(item);
  }
  return true;
}

constexpr std::string_view kBadMerge = "map merge requires map or sequence of maps as the value";

bool HasMergeKey(const YAML::Node& n) {
  if (n.IsSequence()) {
    for (const auto& item : n) {
      if (HasMergeKey(item)) return true;
    }
  } else if (n.IsMap()) {
    for (auto it = n.begin(); it != n.end(); ++it) {
      if (IsMergeKey(it->first) || HasMergeKey(it->first) || HasMergeKey(it->second)) return true;
    }
  }
  return false;
}

YAML::Node WithoutMerges(const YAML::Node& n);

// Adds to `out` the entries of map `n` with its merges resolved, each key once, earlier ones
// winning.
void AddMergedEntries(const YAML::Node& n, YAML::Node& out, std::set<std::string>& taken) {
  std::vector<YAML::Node> sources;
  for (auto it = n.begin(); it != n.end(); ++it) {
    if (IsMergeKey(it->first)) {
      // A bad merge value was refused when the keys were checked; here it is left out.
      MergeSources(it->second, &sources);
      continue;
    }
    if (taken.insert(KeyText(it->first)).second) {
      out.force_insert(WithoutMerges(it->first), WithoutMerges(it->second));
    }
  }
  for (const YAML::Node& source : sources) AddMergedEntries(source, out, taken);
}

// A copy of `n` in which every merge key has been replaced by the keys it merges in.
YAML::Node WithoutMerges(const YAML::Node& n) {
  if (n.IsSequence()) {
    YAML::Node out(YAML::NodeType::Sequence);
    out.SetTag(n.Tag());
    for (const auto& item : n) out.push_back(WithoutMerges(item));
    return out;
  }
  if (n.IsMap()) {
    YAML::Node out(YAML::NodeType::Map);
    out.SetTag(n.Tag());
    std::set<std::string> taken;
    AddMergedEntries(n, out, taken);
    return out;
  }
  return YAML::Clone(n);
}

// Counts the values, the scalar bytes and the nesting depth a document stands for with every
// alias expanded, from the parser's events: an anchored value's size is known when it ends, and
// each alias adds it again. Throws `TooLarge` or `Cycle` as soon as the document is known to be
// refused, so the count takes time linear in the text whatever the aliases stand for.
class ExpandedSize : public YAML::EventHandler {
 public:
  struct TooLarge {
    std::string what;
  };
  struct Cycle {
    YAML::Mark mark;
  };

  explicit ExpandedSize(const YamlLimits& limits) : limits_(limits) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { Leaf(anchor, 0); }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                const std::string& value) override {
    Leaf(anchor, value.size());
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = sizes_.find(anchor);
    // The parser refuses unknown anchors itself; an anchor without a size is still open.
    if (it == sizes_.end()) throw Cycle{mark};
    const Size size = it->second;
    Reach(open_.size() + size.height);
    Add(size.values, size.bytes);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(anchor);
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(anchor);
  }
  void OnMapEnd() override { Close(); }

 private:
  struct Size {
    uint64_t values = 0;
    uint64_t bytes = 0;
    uint64_t height = 0;  // levels of nesting, 1 for a scalar
  };
  struct OpenValue {
    YAML::anchor_t anchor;
    uint64_t values_before;
    uint64_t bytes_before;
    uint64_t depth;    // of this value, 1 at the top
    uint64_t deepest;  // the deepest level reached inside it so far
  };

  void Add(uint64_t values, uint64_t bytes) {
    // Each addition is at most the limit (an anchored size never passes it), so no sum wraps.
    values_ += values;
    bytes_ += bytes;
    if (values_ > limits_.max_values) {
      throw TooLarge{base::Sprintf("more than %d values", limits_.max_values)};
    }
    if (bytes_ > limits_.max_scalar_bytes) {
      throw TooLarge{base::Sprintf("more than %d bytes of text", limits_.max_scalar_bytes)};
    }
  }
  // Deeply nested values are decoded by recursion: an alias chain must not nest deeper than the
  // parser lets text nest.
  void Reach(uint64_t depth) {
    if (depth > limits_.max_depth) {
      throw TooLarge{base::Sprintf("more than %d levels of nesting", limits_.max_depth)};
    }
    if (!open_.empty()) open_.back().deepest = std::max(open_.back().deepest, depth);
  }
  void Leaf(YAML::anchor_t anchor, uint64_t bytes) {
    Reach(open_.size() + 1);
    Add(1, bytes);
    if (anchor != YAML::NullAnchor) sizes_[anchor] = Size{1, bytes, 1};
  }
  void Open(YAML::anchor_t anchor) {
    const uint64_t depth = open_.size() + 1;
    Reach(depth);
    Add(1, 0);
    open_.push_back(OpenValue{anchor, values_ - 1, bytes_, depth, depth});
  }
  void Close() {
    if (open_.empty()) return;
    const OpenValue v = open_.back();
    open_.pop_back();
    if (!open_.empty()) open_.back().deepest = std::max(open_.back().deepest, v.deepest);
    if (v.anchor != YAML::NullAnchor) {
      sizes_[v.anchor] =
          Size{values_ - v.values_before, bytes_ - v.bytes_before, v.deepest - v.depth + 1};
    }
  }

  const YamlLimits limits_;
  uint64_t values_ = 0;
  uint64_t bytes_ = 0;
  std::vector<OpenValue> open_;
  std::unordered_map<YAML::anchor_t, Size> sizes_;
};

}  // namespace

base::Result<YAML::Node> LoadBounded(std::string_view text, const YamlLimits& limits) {
  const std::string owned(text);
  try {
    {
      std::istringstream in(owned);
      YAML::Parser parser(in);
      ExpandedSize counter(limits);
      parser.HandleNextDocument(counter);
    }
    return YAML::Load(owned);
  } catch (const ExpandedSize::TooLarge& e) {
    return base::Fail("yaml: document too large: " + e.what + " with aliases expanded");
  } catch (const ExpandedSize::Cycle& e) {
    return base::Fail("yaml: line " + std::to_string(e.mark.line + 1) +
                      ": alias used inside the value it refers to");
  } catch (const YAML::ParserException& e) {
    return base::Fail("yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
  } catch (const std::exception& e) {
    return base::Fail(std::string("yaml: ") + e.what());
  }
}

RawNode::RawNode(YAML::Node node)
    : node_(std::make_shared<const YAML::Node>(HasMergeKey(node) ? WithoutMerges(node)
                                                                 : YAML::Clone(node))),
      text_(Canonical(*node_)) {}

const YAML::Node& RawNode::node() const {
  static const YAML::Node kEmpty;
  return node_ ? *node_ : kEmpty;
}

std::optional<TimePoint> ParseYamlTime(std::string_view s) {
  int year, month, day, hour = 0, minute = 0, second = 0;
  if (!ParseDigits(s, 0, 4, &year) || s.size() < 10 || s[4] != '-' ||
      !ParseDigits(s, 5, 2, &month) || s[7] != '-' || !ParseDigits(s, 8, 2, &day)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  size_t p = 10;
  int64_t nanos = 0;
  int64_t offset = 0;
  if (p < s.size()) {
    if (s[p] != 'T' && s[p] != 't' && s[p] != ' ') return std::nullopt;
    ++p;
    if (!ParseDigits(s, p, 2, &hour) || p + 2 >= s.size() || s[p + 2] != ':' ||
        !ParseDigits(s, p + 3, 2, &minute) || p + 5 >= s.size() || s[p + 5] != ':' ||
        !ParseDigits(s, p + 6, 2, &second)) {
      return std::nullopt;
    }
    p += 8;
    if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
    if (p < s.size() && s[p] == '.') {
      ++p;
      int64_t scale = 100000000;
      size_t start = p;
      while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
        nanos += (s[p] - '0') * scale;
        scale /= 10;
        ++p;
      }
      if (p == start || p - start > 9) return std::nullopt;
    }
    while (p < s.size() && s[p] == ' ') ++p;
    if (p < s.size()) {
      if ((s[p] == 'Z' || s[p] == 'z') && p + 1 == s.size()) {
        p = s.size();
      } else if (s[p] == '+' || s[p] == '-') {
        int oh = 0, om = 0;
        if (!ParseDigits(s, p + 1, 2, &oh)) return std::nullopt;
        size_t q = p + 3;
        if (q < s.size()) {
          if (s[q] == ':') ++q;
          if (!ParseDigits(s, q, 2, &om) || q + 2 != s.size()) return std::nullopt;
        }
        offset = (oh * 3600 + om * 60) * (s[p] == '-' ? -1 : 1);
        p = s.size();
      } else {
        return std::nullopt;
      }
    }
  }
  int64_t secs =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second - offset;
  // Time points count nanoseconds in 64 bits (the years 1678 to 2261); a time outside does not
  // read rather than wrap.
  int64_t count = 0;
  if (secs < 0 && nanos > 0) {  // so that the earliest time does not overflow on the way
    secs += 1;
    nanos -= 1'000'000'000;
  }
  if (__builtin_mul_overflow(secs, int64_t{1'000'000'000}, &count) ||
      __builtin_add_overflow(count, nanos, &count)) {
    return std::nullopt;
  }
  return TimePoint(
      std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(count)));
}

namespace yaml_internal {

struct Decoder::Entry {
  YAML::Node key;
  YAML::Node value;
};

bool Decoder::IsNull(const YAML::Node& n) { return n.IsNull(); }
bool Decoder::IsSequence(const YAML::Node& n) { return n.IsSequence(); }
bool Decoder::IsMap(const YAML::Node& n) { return n.IsMap(); }
std::string Decoder::ScalarOrEmpty(const YAML::Node& n) {
  return n.IsScalar() ? n.Scalar() : std::string();
}

std::string Decoder::PeekText(const YAML::Node& n, std::string_view key) {
  Decoder scratch;
  std::string out;
  scratch.ForEachEntry(n, [&](const YAML::Node& key_node, const YAML::Node& value) {
    if (ScalarOrEmpty(key_node) == key) scratch.Decode(value, out);
  });
  return out;
}

void Decoder::VisitEntries(const YAML::Node& n, VisitEntry visit, void* fn) {
  for (const Entry& e : Entries(n)) visit(fn, e.key, e.value);
}

void Decoder::VisitItems(const YAML::Node& n, VisitItem visit, void* fn) {
  for (const auto& item : n) visit(fn, item);
}

base::Status DecodeDocument(std::string_view text, const YamlLimits& limits,
                            void (*decode)(void* fn, Decoder& d, const YAML::Node& root),
                            void* fn) {
  auto loaded = LoadBounded(text, limits);
  if (!loaded) return base::Fail(loaded.error());
  const YAML::Node root = *loaded;
  Decoder d;
  try {
    decode(fn, d, root);
  } catch (const std::exception& e) {
    return base::Fail(std::string("yaml: ") + e.what());
  }
  if (d.errors.empty()) return base::Ok();
  std::string text_out = "yaml: unmarshal errors:";
  for (const auto& e : d.errors) text_out += "\n  " + e;
  return base::Fail(text_out);
}

void Decoder::Problem(const YAML::Node& at, const std::string& text, std::string_view detail) {
  // A value reached through several aliases or merges is decoded at each use; its problems are
  // told once (at the first field that reaches it): they are told apart by where they are
  // written.
  std::string problem = "line " + std::to_string(at.Mark().line + 1) + ": " + text;
  if (!reported_.insert(problem + '@' + std::to_string(at.Mark().column)).second) return;
  problem += detail;
  errors.push_back(std::move(problem));
}

void Decoder::TypeProblem(const YAML::Node& at, std::string_view type) {
  std::string field;
  for (const std::string& part : path_) {
    if (!field.empty() && part.front() != '[') field += '.';
    field += part;
  }
  Problem(at, "cannot unmarshal " + std::string(KindOf(at)) + " into " + std::string(type),
          field.empty() ? std::string() : " (field " + field + ")");
}

bool Decoder::Fresh(const YAML::Node& key_node, const std::string& key,
                    std::map<std::string, int>* seen) {
  int line = key_node.Mark().line + 1;
  auto [it, inserted] = seen->emplace(key, line);
  if (inserted) return true;
  Problem(key_node,
          "mapping key \"" + key + "\" already defined at line " + std::to_string(it->second));
  return false;
}

void Decoder::CheckRepeatedKeys(const YAML::Node& node) {
  if (node.IsSequence()) {
    for (const auto& item : node) CheckRepeatedKeys(item);
  } else if (node.IsMap()) {
    std::map<std::string, int> seen;
    for (auto it = node.begin(); it != node.end(); ++it) {
      Fresh(it->first, KeyText(it->first), &seen);
      std::vector<YAML::Node> sources;
      if (IsMergeKey(it->first) && !MergeSources(it->second, &sources)) {
        Problem(it->second, std::string(kBadMerge));
      }
      CheckRepeatedKeys(it->second);
    }
  }
}

std::vector<Decoder::Entry> Decoder::Entries(const YAML::Node& n, bool report) {
  std::vector<Entry> out;
  std::map<std::string, int> first_line;
  std::vector<YAML::Node> sources;
  for (auto it = n.begin(); it != n.end(); ++it) {
    const YAML::Node key = it->first;  // the iterator hands out temporaries
    const YAML::Node value = it->second;
    if (report) {
      if (!Fresh(key, KeyText(key), &first_line)) continue;
    } else if (!first_line.emplace(KeyText(key), 0).second) {
      continue;
    }
    if (IsMergeKey(key)) {
      if (!MergeSources(value, &sources) && report) Problem(value, std::string(kBadMerge));
      continue;
    }
    out.push_back(Entry{key, value});
  }
  // Merged keys come after the mapping's own, which win; of the merged maps the earlier wins.
  for (const YAML::Node& source : sources) {
    for (Entry& e : Entries(source, /*report=*/false)) {
      if (first_line.emplace(KeyText(e.key), 0).second) out.push_back(std::move(e));
    }
  }
  return out;
}

void Decoder::Decode(const YAML::Node& n, std::string& out) {
  if (n.IsNull()) return;
  if (!n.IsScalar()) return TypeProblem(n, "string");
  out = n.Scalar();
}

void Decoder::Decode(const YAML::Node& n, bool& out) {
  if (n.IsNull()) return;
  if (!n.IsScalar()) return TypeProblem(n, "bool");
  std::string s = base::ToLower(n.Scalar());
  if (n.Tag() != "!" && (s == "true" || s == "yes" || s == "on")) {
    out = true;
  } else if (n.Tag() != "!" && (s == "false" || s == "no" || s == "off")) {
    out = false;
  } else {
    TypeProblem(n, "bool");
  }
}

namespace {

template <typename T>
bool ParseInteger(const YAML::Node& n, T* out) {
  if (!n.IsScalar() || n.Tag() == "!") return false;
  std::string s;
  for (char c : n.Scalar()) {
    if (c != '_') s += c;
  }
  std::string_view v = s;
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  int base = 10;
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    base = 16;
    v.remove_prefix(2);
  } else if (v.size() > 2 && v[0] == '0' && (v[1] == 'o' || v[1] == 'O')) {
    base = 8;
    v.remove_prefix(2);
  }
  if (v.empty()) return false;
  uint64_t u = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), u, base);
  if (r.ec != std::errc() || r.ptr != v.data() + v.size()) {
    // A float with no fraction ("1e3", "5.0") still names an integer.
    double f = 0;
    auto rf = std::from_chars(s.data(), s.data() + s.size(), f);
    if (rf.ec != std::errc() || rf.ptr != s.data() + s.size() || f != std::floor(f)) return false;
    if (f < static_cast<double>(std::numeric_limits<T>::min()) ||
        f >= static_cast<double>(std::numeric_limits<T>::max())) {
      return false;
    }
    *out = static_cast<T>(f);
    return true;
  }
  if constexpr (std::is_signed_v<T>) {
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()) + (neg ? 1 : 0)) return false;
    *out = neg ? static_cast<T>(0 - u) : static_cast<T>(u);
  } else {
    if (neg && u != 0) return false;
    *out = static_cast<T>(u);
  }
  return true;
}

}  // namespace

void Decoder::Decode(const YAML::Node& n, int64_t& out) {
  if (n.IsNull()) return;
  if (!ParseInteger(n, &out)) TypeProblem(n, "int64");
}

void Decoder::Decode(const YAML::Node& n, uint64_t& out) {
  if (n.IsNull()) return;
  if (!ParseInteger(n, &out)) TypeProblem(n, "uint64");
}

void Decoder::Decode(const YAML::Node& n, double& out) {
  if (n.IsNull()) return;
  if (!n.IsScalar() || n.Tag() == "!") return TypeProblem(n, "float64");
  std::string s = base::ToLower(n.Scalar());
  if (s == ".inf" || s == "+.inf") {
    out = std::numeric_limits<double>::infinity();
    return;
  }
  if (s == "-.inf") {
    out = -std::numeric_limits<double>::infinity();
    return;
  }
  if (s == ".nan") {
    out = std::numeric_limits<double>::quiet_NaN();
    return;
  }
  int64_t i = 0;
  if (ParseInteger(n, &i) && s.find_first_of(".e") == std::string::npos) {
    out = static_cast<double>(i);
    return;
  }
  std::string_view v = s;
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  double f = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), f);
  if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size()) {
    return TypeProblem(n, "float64");
  }
  out = f;
}

void Decoder::Decode(const YAML::Node& n, std::chrono::nanoseconds& out) {
  if (n.IsNull()) return;
  if (!n.IsScalar()) return TypeProblem(n, "time.Duration");
  // A plain integer counts nanoseconds; any other text is a duration text.
  int64_t count = 0;
  if (n.Tag() != "!" && ParseInteger(n, &count)) {
    out = std::chrono::nanoseconds(count);
    return;
  }
  auto d = base::ParseDuration(n.Scalar());
  if (!d) return TypeProblem(n, "time.Duration");
  out = *d;
}

void Decoder::Decode(const YAML::Node& n, TimePoint& out) {
  if (n.IsNull()) return;
  if (!n.IsScalar()) return TypeProblem(n, "time.Time");
  auto t = ParseYamlTime(n.Scalar());
  if (!t) return TypeProblem(n, "time.Time");
  out = *t;
}

void Decoder::Decode(const YAML::Node& n, RawNode& out) {
  if (n.IsNull()) return;
  CheckRepeatedKeys(n);
  out = RawNode(n);
}

}  // namespace yaml_internal
}  // namespace mv::config
