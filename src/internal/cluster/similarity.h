// Similarity clustering: the default cluster function of the clustering
// processor.
//
// A masked line joins the first cluster of the caller's list (kept ordered by
// count, largest first) whose token sequence scores at least 0.84, where the
// score is one minus the token edit distance over the longer length;
// otherwise it makes a new cluster whose pattern is the line. Ids come from
// one process-wide counter; one process-wide lock serialises the count
// increments and re-sorts of all lists. A list must not be walked by two
// threads at once (each processor calls under its own lock).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/types/cluster_data.h"

namespace mv::cluster {

inline constexpr double kSimilarityThreshold = 0.84;

// Finds or makes the cluster of `text`; the error is always absent. A new
// cluster is not added to `clusters`: the caller appends it at the end.
base::Result<types::ClusterMatch> ApplyV1(types::ClusterList& clusters, std::string_view text);

// Splits at every single blank and drops tokens that are exactly "\t" (or a
// blank); empty tokens stay.
std::vector<std::string> Tokenize(std::string_view text);

// Levenshtein distance between token lists, tokens compared byte for byte.
int64_t TokenDistance(const std::vector<std::string>& a, const std::vector<std::string>& b);

// 1 - distance / longer length; 1 when both are empty.
double SimilarityScoreOfTokens(const std::vector<std::string>& a,
                               const std::vector<std::string>& b);

// The process-wide clustering lock (count increments and re-sorts).
std::mutex& ClusteringLock();

namespace detail {
// The position in `clusters` of the first cluster similar to `tokens`, or -1.
// Prunes by length and uses a banded distance; picks exactly what a walk with
// `SimilarityScoreOfTokens` picks.
int64_t FirstSimilar(const types::ClusterList& clusters, const std::vector<std::string>& tokens);
// The same walk, done plainly, for comparison.
int64_t FirstSimilarPlain(const types::ClusterList& clusters,
                          const std::vector<std::string>& tokens);
}  // namespace detail

}  // namespace mv::cluster
