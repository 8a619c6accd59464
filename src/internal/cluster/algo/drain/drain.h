// Prefix-tree clustering: the alternative cluster function of the clustering
// processor, an online fixed-depth prefix tree in the manner of the Drain
// log parser.
//
// The first tree level splits lines by token count, the next levels by their
// leading tokens (tokens with number characters, and tokens beyond a node's
// child limit, go to the "*" branch); a leaf holds candidate clusters whose
// templates carry "*" where lines varied. A line joins the most similar
// candidate when at least `st` of its positions equal the template's, and the
// template widens where they differ. Nothing is ever removed from the tree.
//
// Not thread-safe: the owning processor calls `Parse` under its own lock.
// Counts are atomic so that others may read them; ids come from a
// process-wide counter of this package.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "internal/types/cluster_data.h"

namespace mv::drain {

class LogParser {
 public:
  LogParser(int depth, double st, int max_child);

  // Finds or makes the cluster of the masked `text` (`clusters` is ignored:
  // the tree holds the state). Returns a fresh record on every call.
  base::Result<types::ClusterMatch> Parse(const types::ClusterList& clusters,
                                          std::string_view text);

  // Writes the number of clusters, then "count - template" per cluster,
  // largest count first; returns the first write failure.
  base::Status Dump(std::ostream& out);

  size_t size() const { return log_clusters_.size(); }

 private:
  struct LogCluster {
    std::vector<std::string> log_template;
    std::atomic<int32_t> log_count{0};
    uint64_t id = 0;
    std::string friendly_name;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Node {
    int depth = 0;
    std::string digit_or_token;
    std::unordered_map<std::string, std::unique_ptr<Node>, Hash, std::equal_to<>> child;
    bool have_cluster_math = false;
    std::vector<LogCluster*> matched_clusters;
  };

  base::Result<LogCluster*> TreeSearch(const std::vector<std::string_view>& tokens) const;
  base::Result<LogCluster*> FastMatch(const std::vector<LogCluster*>& candidates,
                                      const std::vector<std::string_view>& tokens) const;
  void AddSeqToPrefixTree(LogCluster* cluster);
  LogCluster* NewLogCluster(std::vector<std::string> log_template, std::string_view text);

  int depth_;
  double st_;
  int max_child_;
  std::vector<std::unique_ptr<LogCluster>> log_clusters_;
  std::unordered_map<int64_t, std::unique_ptr<Node>> root_;
  // Lines without tokens share this cluster instead of each making a new one.
  LogCluster* empty_ = nullptr;
};

// The parser the clustering processor uses: depth 5, threshold 0.5, at most
// 100 children per node.
std::unique_ptr<LogParser> NewLogParser();

namespace detail {
// Similarity (share of equal positions) and the number of "*" in `tmpl`.
struct SeqDistance {
  double similarity;
  int64_t params;
};
base::Result<SeqDistance> SeqDist(const std::vector<std::string>& tmpl,
                                  const std::vector<std::string_view>& tokens);
// The line's token where both agree, "*" where they differ.
base::Result<std::vector<std::string>> GetTemplate(const std::vector<std::string_view>& tokens,
                                                   const std::vector<std::string>& tmpl);
// True when `token` holds a character of the Unicode category Number.
bool HasNumbers(std::string_view token);
// `text` split at runs of Unicode white space, without empty tokens.
std::vector<std::string_view> Fields(std::string_view text);
}  // namespace detail

}  // namespace mv::drain
