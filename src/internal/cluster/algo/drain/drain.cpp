/*
 * Groups log lines by shape and keeps one template for each group. Parse splits a line into
 * tokens, TreeSearch walks the prefix tree to a leaf, and FastMatch picks the closest cluster
 * there. A match widens that cluster's template in place; otherwise NewLogCluster makes a cluster
 * and AddSeqToPrefixTree files it in the tree. The parser's cluster list owns the clusters while
 * the tree holds plain pointers to them, so a cluster must stay in the list as long as the tree
 * exists. Search and insertion must descend by the same rules, or filed clusters would not be
 * found again.
 */
#include "internal/cluster/algo/drain/drain.h"

#include <algorithm>
#include <iterator>

#include "base/strings.h"
#include "pkg/log/log.h"
#include "pkg/metrics/names.h"

namespace mv::drain {
namespace {

// Shared by all parsers in the process, so ids are unique across them. The first id handed out is
// 1, which leaves 0 as the value of a cluster without one. Relaxed order is enough, as nothing but
// uniqueness depends on it.
std::atomic<uint64_t> g_next_id{0};

constexpr std::string_view kWildcard = "*";

// Both ends are inclusive. The table below must stay sorted and free of overlaps, because
// IsNumberRune searches it by halves.
struct Range {
  char32_t lo, hi;
};

// Code point ranges of the Unicode general category Number (Nd, Nl, No).
constexpr Range kNumberRanges[] = {
    {0x30, 0x39},       {0xB2, 0xB3},       {0xB9, 0xB9},       {0xBC, 0xBE},
    {0x660, 0x669},     {0x6F0, 0x6F9},     {0x7C0, 0x7C9},     {0x966, 0x96F},
    {0x9E6, 0x9EF},     {0x9F4, 0x9F9},     {0xA66, 0xA6F},     {0xAE6, 0xAEF},
    {0xB66, 0xB6F},     {0xB72, 0xB77},     {0xBE6, 0xBF2},     {0xC66, 0xC6F},
    {0xC78, 0xC7E},     {0xCE6, 0xCEF},     {0xD58, 0xD5E},     {0xD66, 0xD78},
    {0xDE6, 0xDEF},     {0xE50, 0xE59},     {0xED0, 0xED9},     {0xF20, 0xF33},
    {0x1040, 0x1049},   {0x1090, 0x1099},   {0x1369, 0x137C},   {0x16EE, 0x16F0},
    {0x17E0, 0x17E9},   {0x17F0, 0x17F9},   {0x1810, 0x1819},   {0x1946, 0x194F},
    {0x19D0, 0x19DA},   {0x1A80, 0x1A89},   {0x1A90, 0x1A99},   {0x1B50, 0x1B59},
    {0x1BB0, 0x1BB9},   {0x1C40, 0x1C49},   {0x1C50, 0x1C59},   {0x2070, 0x2070},
    {0x2074, 0x2079},   {0x2080, 0x2089},   {0x2150, 0x2182},   {0x2185, 0x2189},
    {0x2460, 0x249B},   {0x24EA, 0x24FF},   {0x2776, 0x2793},   {0x2CFD, 0x2CFD},
    {0x3007, 0x3007},   {0x3021, 0x3029},   {0x3038, 0x303A},   {0x3192, 0x3195},
    {0x3220, 0x3229},   {0x3248, 0x324F},   {0x3251, 0x325F},   {0x3280, 0x3289},
    {0x32B1, 0x32BF},   {0xA620, 0xA629},   {0xA6E6, 0xA6EF},   {0xA830, 0xA835},
    {0xA8D0, 0xA8D9},   {0xA900, 0xA909},   {0xA9D0, 0xA9D9},   {0xA9F0, 0xA9F9},
    {0xAA50, 0xAA59},   {0xABF0, 0xABF9},   {0xFF10, 0xFF19},   {0x10107, 0x10133},
    {0x10140, 0x10178}, {0x1018A, 0x1018B}, {0x102E1, 0x102FB}, {0x10320, 0x10323},
    {0x10341, 0x10341}, {0x1034A, 0x1034A}, {0x103D1, 0x103D5}, {0x104A0, 0x104A9},
    {0x10858, 0x1085F}, {0x10879, 0x1087F}, {0x108A7, 0x108AF}, {0x108FB, 0x108FF},
    {0x10916, 0x1091B}, {0x109BC, 0x109BD}, {0x109C0, 0x109CF}, {0x109D2, 0x109FF},
    {0x10A40, 0x10A48}, {0x10A7D, 0x10A7E}, {0x10A9D, 0x10A9F}, {0x10AEB, 0x10AEF},
    {0x10B58, 0x10B5F}, {0x10B78, 0x10B7F}, {0x10BA9, 0x10BAF}, {0x10CFA, 0x10CFF},
    {0x10D30, 0x10D39}, {0x10E60, 0x10E7E}, {0x10F1D, 0x10F26}, {0x10F51, 0x10F54},
    {0x10FC5, 0x10FCB}, {0x11052, 0x1106F}, {0x110F0, 0x110F9}, {0x11136, 0x1113F},
    {0x111D0, 0x111D9}, {0x111E1, 0x111F4}, {0x112F0, 0x112F9}, {0x11450, 0x11459},
    {0x114D0, 0x114D9}, {0x11650, 0x11659}, {0x116C0, 0x116C9}, {0x11730, 0x1173B},
    {0x118E0, 0x118F2}, {0x11950, 0x11959}, {0x11C50, 0x11C6C}, {0x11D50, 0x11D59},
    {0x11DA0, 0x11DA9}, {0x11FC0, 0x11FD4}, {0x12400, 0x1246E}, {0x16A60, 0x16A69},
    {0x16AC0, 0x16AC9}, {0x16B50, 0x16B59}, {0x16B5B, 0x16B61}, {0x16E80, 0x16E96},
    {0x1D2E0, 0x1D2F3}, {0x1D360, 0x1D378}, {0x1D7CE, 0x1D7FF}, {0x1E140, 0x1E149},
    {0x1E2F0, 0x1E2F9}, {0x1E8C7, 0x1E8CF}, {0x1E950, 0x1E959}, {0x1EC71, 0x1ECAB},
    {0x1ECAD, 0x1ECAF}, {0x1ECB1, 0x1ECB4}, {0x1ED01, 0x1ED2D}, {0x1ED2F, 0x1ED3D},
    {0x1F100, 0x1F10C}, {0x1FBF0, 0x1FBF9},
};

// Finds the first range that starts above r; the one before it is then the sole range that can
// hold r. For 0xB5 the search stops at 0xB9, steps back to 0xB2-0xB3 and answers false, since 0xB5
// lies past that end.
bool IsNumberRune(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  auto it = std::upper_bound(std::begin(kNumberRanges), std::end(kNumberRanges), r,
                             [](char32_t v, const Range& rg) { return v < rg.lo; });
  if (it == std::begin(kNumberRanges)) return false;
  --it;
  return r <= it->hi;
}

std::string Bracketed(const std::vector<std::string>& tokens) {
  std::string out(1, '[');
  out.append(base::Join(tokens, " "));
  out.push_back(']');
  return out;
}

}  // namespace

namespace detail {

// One number character anywhere is enough, so "blk_17" counts as well as "17". ASCII bytes are
// tested directly, and decoding is left to the other characters.
bool HasNumbers(std::string_view token) {
  for (size_t i = 0; i < token.size();) {
    auto c = static_cast<unsigned char>(token[i]);
    if (c < 0x80) {
      if (c >= '0' && c <= '9') return true;
      ++i;
      continue;
    }
    auto [r, len] = base::DecodeRune(token, i);
    if (IsNumberRune(r)) return true;
    i += len;
  }
  return false;
}

// The results are views into `text`, which must outlive them. `start` marks where the current
// token began, and npos means the scan is between tokens, so a run of spaces adds nothing: "a  b"
// gives "a" and "b".
std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  size_t start = std::string_view::npos;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    bool space;
    size_t len = 1;
    if (c < 0x80) {
      space = c == ' ' || (c >= '\t' && c <= '\r');
    } else {
      auto [r, l] = base::DecodeRune(text, i);
      space = base::IsUnicodeSpace(r);
      len = l;
    }
    if (space) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  // A token that runs to the end of the text has no space after it to close it.
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

// A "*" in the template counts as a parameter, and as equal only when the line itself has "*"
// there. The template "user * in" against "user bob in" gives 2 equal positions of 3, a similarity
// of about 0.67, and 1 parameter.
base::Result<SeqDistance> SeqDist(const std::vector<std::string>& tmpl,
                                  const std::vector<std::string_view>& tokens) {
  if (tmpl.size() != tokens.size()) return base::Fail("len(seq1) is not equal to len(seq2)");
  int64_t same = 0;
  int64_t params = 0;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == kWildcard) ++params;
    if (tmpl[i] == tokens[i]) ++same;
  }
  // Two empty sequences score 0 instead of dividing zero by zero.
  double sim = tmpl.empty() ? 0 : static_cast<double>(same) / static_cast<double>(tmpl.size());
  return SeqDistance{sim, params};
}

base::Result<std::vector<std::string>> GetTemplate(const std::vector<std::string_view>& tokens,
                                                   const std::vector<std::string>& tmpl) {
  if (tokens.size() != tmpl.size()) {
    return base::Fail("len(seq1) " + std::to_string(tokens.size()) + " is not equal to len(seq2) " +
                      std::to_string(tmpl.size()));
  }
  std::vector<std::string> out;
  out.reserve(tokens.size());
  for (size_t i = 0; i < tokens.size(); ++i) {
    // A "*" never narrows again: the line either differs from it or has "*" itself, and both give
    // "*".
    out.emplace_back(tokens[i] == tmpl[i] ? tokens[i] : kWildcard);
  }
  return out;
}

}  // namespace detail

LogParser::LogParser(int depth, double st, int max_child)
    : depth_(depth), st_(st), max_child_(max_child) {}

std::unique_ptr<LogParser> NewLogParser() { return std::make_unique<LogParser>(5, 0.5, 100); }

// A null result means that no cluster fits, which is not an error. The walk prefers the exact
// child over "*" and does not turn back to try "*" if the exact branch leads to no match.
base::Result<LogParser::LogCluster*> LogParser::TreeSearch(
    const std::vector<std::string_view>& tokens) const {
  const auto n = static_cast<int64_t>(tokens.size());
  auto len_node = root_.find(n);
  if (len_node == root_.end()) return nullptr;
  const Node* node = len_node->second.get();
  int64_t current_depth = 1;
  for (size_t i = 0;; ++i, ++current_depth) {
    // At most depth_ - 1 tokens are followed, and never the last one. With depth 5, a line of 10
    // tokens is led by its first 4, one of 3 tokens by its first 2, and a single token by none.
    // This also keeps tokens[i] in range.
    if (current_depth >= depth_ || current_depth >= n) break;
    auto it = node->child.find(tokens[i]);
    if (it == node->child.end()) it = node->child.find(kWildcard);
    if (it == node->child.end()) return nullptr;
    node = it->second.get();
  }
  if (node->matched_clusters.empty()) return nullptr;
  return FastMatch(node->matched_clusters, tokens);
}

// On equal similarity the template with more "*" wins, and if that is equal too, the earlier
// candidate stays. The starting value of -1 lets the first candidate always be taken, even at
// similarity 0.
base::Result<LogParser::LogCluster*> LogParser::FastMatch(
    const std::vector<LogCluster*>& candidates, const std::vector<std::string_view>& tokens) const {
  LogCluster* best = nullptr;
  double best_sim = -1;
  int64_t best_params = -1;
  for (LogCluster* c : candidates) {
    auto d = detail::SeqDist(c->log_template, tokens);
    if (!d) return base::Fail(d.error());
    if (d->similarity > best_sim || (d->similarity == best_sim && d->params > best_params)) {
      best = c;
      best_sim = d->similarity;
      best_params = d->params;
    }
  }
  // The threshold itself is enough: at 0.5, two equal positions out of four still join the
  // cluster.
  return best_sim >= st_ ? best : nullptr;
}

void LogParser::AddSeqToPrefixTree(LogCluster* cluster) {
  const auto n = static_cast<int64_t>(cluster->log_template.size());
  auto& len_slot = root_[n];
  if (!len_slot) {
    len_slot = std::make_unique<Node>();
    len_slot->depth = 1;
    len_slot->digit_or_token = std::to_string(n);
  }
  Node* node = len_slot.get();
  int64_t current_depth = 1;
  // Hangs the child under the node the walk has reached, since `node` and `current_depth` are
  // captured by reference. The map owns the child, and the raw pointer stays valid when the map
  // grows.
  auto make_child = [&](std::string_view token) {
    auto child = std::make_unique<Node>();
    child->depth = static_cast<int>(current_depth) + 1;
    child->digit_or_token = std::string(token);
    Node* raw = child.get();
    node->child.emplace(std::string(token), std::move(child));
    return raw;
  };
  for (const std::string& token : cluster->log_template) {
    if (current_depth >= depth_ || current_depth >= n) break;
    auto it = node->child.find(token);
    if (it != node->child.end()) {
      node = it->second.get();
    } else if (detail::HasNumbers(token)) {
      // Tokens with numbers share the "*" branch, so changing ids or counters do not use up the
      // node's children. TreeSearch gets there because such a token never has a child of its own.
      auto star = node->child.find(kWildcard);
      node = star != node->child.end() ? star->second.get() : make_child(kWildcard);
    } else {
      auto star = node->child.find(kWildcard);
      const auto children = static_cast<int64_t>(node->child.size());
      // Until "*" exists one slot is kept free for it. With a limit of 100, a node of 98 children
      // takes one more token, and at 99 the next new token creates "*" as the hundredth. Once "*"
      // exists, tokens get their own child while there are fewer than 100.
      if (star != node->child.end()) {
        node = children < max_child_ ? make_child(token) : star->second.get();
      } else if (children + 1 < max_child_) {
        node = make_child(token);
      } else {
        // The last free slot goes to the "*" branch, which then takes every
        // further new token of this node.
        node = make_child(kWildcard);
      }
    }
    ++current_depth;
  }
  // A line too short to reach a token level (a single token) stops at its
  // length node, which holds its clusters directly.
  node->have_cluster_math = true;
  node->matched_clusters.push_back(cluster);
}

LogParser::LogCluster* LogParser::NewLogCluster(std::vector<std::string> log_template,
                                                std::string_view text) {
  auto c = std::make_unique<LogCluster>();
  c->log_template = std::move(log_template);
  // The count starts at 1 for the line that made the cluster, so Parse adds to it only for later
  // lines.
  c->log_count.store(1, std::memory_order_relaxed);
  c->id = g_next_id.fetch_add(1, std::memory_order_relaxed) + 1;
  c->friendly_name = metrics::ToMetricFriendlyName(text);
  LogCluster* raw = c.get();
  log_clusters_.push_back(std::move(c));
  return raw;
}

base::Result<types::ClusterMatch> LogParser::Parse(const types::ClusterList& /*clusters*/,
                                                   std::string_view text) {
  const std::vector<std::string_view> tokens = detail::Fields(text);
  LogCluster* cluster = nullptr;
  bool is_new = false;
  if (tokens.empty()) {
    // Lines without tokens stay out of the tree. There they would score a similarity of 0, miss
    // the threshold of 0.5 and make a new cluster each time.
    if (empty_ == nullptr) {
      empty_ = NewLogCluster({}, text);
      is_new = true;
    } else {
      empty_->log_count.fetch_add(1, std::memory_order_relaxed);
    }
    cluster = empty_;
  } else {
    auto match = TreeSearch(tokens);
    if (!match) return base::Fail(match.error());
    cluster = *match;
    if (cluster != nullptr) {
      // Positions only ever widen to "*", so updating in place is the same as
      // building the new template and replacing the old one when they differ.
      if (cluster->log_template.size() != tokens.size()) {
        // Called for its error text: the sizes are known to differ here, so it is bound to fail.
        // The check keeps the loop below within both lists.
        auto t = detail::GetTemplate(tokens, cluster->log_template);
        return base::Fail(t.error());
      }
      // "user bob in" met by "user eve in" becomes "user * in". The tree's keys are left as they
      // are, so the cluster stays at the leaf where it was first filed.
      for (size_t i = 0; i < tokens.size(); ++i) {
        if (cluster->log_template[i] != tokens[i]) cluster->log_template[i].assign(1, '*');
      }
      cluster->log_count.fetch_add(1, std::memory_order_relaxed);
      if (log::TraceOn()) {
        log::Trace("Line %s matches with cluster template %s, friendly name %s", std::string(text),
                   Bracketed(cluster->log_template), cluster->friendly_name);
      }
    } else {
      // The tokens are copied into strings because they are views into `text`, which the cluster
      // outlives.
      cluster = NewLogCluster(std::vector<std::string>(tokens.begin(), tokens.end()), text);
      AddSeqToPrefixTree(cluster);
      is_new = true;
    }
  }
  // The count is read after this line has been added, so the record includes it.
  auto data = std::make_shared<types::ClusterData>(
      cluster->id, std::string(text), cluster->log_count.load(std::memory_order_relaxed),
      cluster->log_template, cluster->friendly_name);
  return types::ClusterMatch{std::move(data), is_new};
}

base::Status LogParser::Dump(std::ostream& out) {
  out << "cluster_size: " << log_clusters_.size() << "\n";
  if (!out) return base::Fail("write error");
  // Reorders the parser's own list. The tree's pointers stay valid, since the sort moves the
  // owning pointers and not the clusters, and equal counts keep their current order. Counts must
  // not change during the sort, so Dump must not run beside Parse.
  std::stable_sort(log_clusters_.begin(), log_clusters_.end(), [](const auto& a, const auto& b) {
    return a->log_count.load(std::memory_order_relaxed) >
           b->log_count.load(std::memory_order_relaxed);
  });
  for (const auto& c : log_clusters_) {
    out << c->log_count.load(std::memory_order_relaxed) << " - " << base::Join(c->log_template, " ")
        << "\n";
    if (!out) return base::Fail("write error");
  }
  return base::Ok();
}

}  // namespace mv::drain
