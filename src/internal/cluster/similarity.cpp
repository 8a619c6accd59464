/*
 * Assigns a line to a cluster by token edit distance. ApplyV1 tokenizes the text, walks the
 * caller's list through FirstSimilar, then either bumps the count of the match or builds a cluster
 * with a fresh id. The walk turns the score threshold into the largest allowed distance for each
 * pair of lengths, so BandedDistance can give up early on unlike clusters. TokenDistance and the
 * plain score compute the same thing in full and serve as its reference.
 */
#include "internal/cluster/similarity.h"

#include <algorithm>
#include <array>
#include <atomic>

#include "pkg/metrics/names.h"

namespace mv::cluster {
namespace {

// Holds the last id given out; ApplyV1 adds one to the old value, so ids start at 1.
std::atomic<uint64_t> g_next_id{0};

using Tokens = std::vector<std::string>;

// The largest distance that still scores at least the threshold for a longer
// length m, found with the very expression the score uses so that rounding
// cannot make the fast path disagree with it.
int64_t MaxDistance(size_t m) {
  if (m == 0) return 0;
  auto ok = [m](int64_t d) {
    return 1.0 - static_cast<double>(d) / static_cast<double>(m) >= kSimilarityThreshold;
  };
  // A first guess that rounding may put off by one, hence the two loops. For m = 7 it is 1.12, cut
  // to 1: 1 - 1/7 = 0.857 passes and 1 - 2/7 = 0.714 does not. For m = 6 it is 0.
  auto k = static_cast<int64_t>((1.0 - kSimilarityThreshold) * static_cast<double>(m));
  while (k + 1 <= static_cast<int64_t>(m) && ok(k + 1)) ++k;
  while (k >= 0 && !ok(k)) --k;
  return k;
}

// MaxDistance for the lengths lines usually have, computed once.
const std::array<int64_t, 256>& MaxDistanceTable() {
  static const std::array<int64_t, 256> table = [] {
    std::array<int64_t, 256> t{};
    for (size_t m = 0; m < t.size(); ++m) t[m] = MaxDistance(m);
    return t;
  }();
  return table;
}

int64_t MaxDistanceFor(size_t m) {
  const auto& t = MaxDistanceTable();
  return m < t.size() ? t[m] : MaxDistance(m);
}

// Edit distance if it is at most k, else any value above k. Only cells within
// k of the diagonal can lie on a path of cost at most k, so the others are
// treated as k + 1; a row whose cells all exceed k ends the computation.
int64_t BandedDistance(const Tokens& a, const Tokens& b, int64_t k) {
  const auto n = static_cast<int64_t>(a.size());
  const auto m = static_cast<int64_t>(b.size());
  // Each extra token costs at least one edit, so the length gap is a lower bound: 7 against 10
  // tokens with k = 1 returns 2 at once.
  if (std::abs(n - m) > k) return k + 1;
  if (n == 0 || m == 0) return std::max(n, m);
  const int64_t big = k + 1;
  // Kept per thread to save allocations; the assigns below wipe what the last call left.
  thread_local std::vector<int64_t> prev, cur;
  prev.assign(static_cast<size_t>(m) + 1, big);
  cur.assign(static_cast<size_t>(m) + 1, big);
  for (int64_t j = 0; j <= std::min(m, k); ++j) prev[static_cast<size_t>(j)] = j;
  for (int64_t i = 1; i <= n; ++i) {
    const int64_t lo = std::max<int64_t>(1, i - k);
    const int64_t hi = std::min(m, i + k);
    cur[0] = i <= k ? i : big;
    // After the swaps this cell still holds a value from two rows back, which the first column of
    // the band would read as its left neighbour.
    if (lo > 1) cur[static_cast<size_t>(lo - 1)] = big;
    int64_t row_min = cur[0];
    const std::string& ai = a[static_cast<size_t>(i - 1)];
    for (int64_t j = lo; j <= hi; ++j) {
      const auto ju = static_cast<size_t>(j);
      int64_t v = prev[ju - 1] + (ai == b[ju - 1] ? 0 : 1);
      v = std::min(v, prev[ju] + 1);
      v = std::min(v, cur[ju - 1] + 1);
      v = std::min(v, big);
      cur[ju] = v;
      row_min = std::min(row_min, v);
    }
    if (hi < m) cur[static_cast<size_t>(hi + 1)] = big;
    // Costs never fall along a path, so no later row can get back to k or below.
    if (row_min > k) return big;
    std::swap(prev, cur);
  }
  // The last swap moved the finished row into prev.
  return prev[static_cast<size_t>(m)];
}

}  // namespace

std::mutex& ClusteringLock() {
  static std::mutex mu;
  return mu;
}

std::vector<std::string> Tokenize(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t sp = text.find(' ', start);
    std::string_view tok = text.substr(start, sp == std::string_view::npos ? sp : sp - start);
    if (tok != "\t" && tok != " ") out.emplace_back(tok);
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  return out;
}

int64_t TokenDistance(const Tokens& a, const Tokens& b) {
  // The distance is symmetric, so the shorter list can supply the columns and keep the single row
  // small.
  const Tokens& lng = a.size() >= b.size() ? a : b;
  const Tokens& sht = a.size() >= b.size() ? b : a;
  if (sht.empty()) return static_cast<int64_t>(lng.size());
  std::vector<int64_t> row(sht.size() + 1);
  for (size_t j = 0; j <= sht.size(); ++j) row[j] = static_cast<int64_t>(j);
  for (size_t i = 1; i <= lng.size(); ++i) {
    // Saves the upper-left cell before the row is overwritten in place.
    int64_t diag = row[0];
    row[0] = static_cast<int64_t>(i);
    for (size_t j = 1; j <= sht.size(); ++j) {
      int64_t up = row[j];
      row[j] = std::min({up + 1, row[j - 1] + 1, diag + (lng[i - 1] == sht[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[sht.size()];
}

double SimilarityScoreOfTokens(const Tokens& a, const Tokens& b) {
  size_t m = std::max(a.size(), b.size());
  if (m == 0) return 1;
  return 1.0 - static_cast<double>(TokenDistance(a, b)) / static_cast<double>(m);
}

namespace detail {

int64_t FirstSimilar(const types::ClusterList& clusters, const Tokens& tokens) {
  for (size_t i = 0; i < clusters.size(); ++i) {
    const Tokens& other = clusters[i]->Tokens;
    const int64_t k = MaxDistanceFor(std::max(tokens.size(), other.size()));
    if (BandedDistance(tokens, other, k) <= k) return static_cast<int64_t>(i);
  }
  return -1;
}

int64_t FirstSimilarPlain(const types::ClusterList& clusters, const Tokens& tokens) {
  for (size_t i = 0; i < clusters.size(); ++i) {
    if (SimilarityScoreOfTokens(tokens, clusters[i]->Tokens) >= kSimilarityThreshold) {
      return static_cast<int64_t>(i);
    }
  }
  return -1;
}

}  // namespace detail

base::Result<types::ClusterMatch> ApplyV1(types::ClusterList& clusters, std::string_view text) {
  Tokens tokens = Tokenize(text);
  const int64_t at = detail::FirstSimilar(clusters, tokens);
  if (at >= 0) {
    std::lock_guard<std::mutex> lock(ClusteringLock());
    auto idx = static_cast<size_t>(at);
    // Takes its own reference first, because the sort below can put another cluster at idx.
    std::shared_ptr<types::ClusterData> match = clusters[idx];
    const int64_t count = match->Count.fetch_add(1, std::memory_order_relaxed) + 1;
    // An equal predecessor needs no sort. With counts 3, 2, 2 a hit on the last makes 3, 2, 3, and
    // the stable sort yields first, third, second.
    if (idx > 0 && clusters[idx - 1]->Count.load(std::memory_order_relaxed) < count) {
      std::stable_sort(clusters.begin(), clusters.end(), [](const auto& x, const auto& y) {
        return x->Count.load(std::memory_order_relaxed) > y->Count.load(std::memory_order_relaxed);
      });
    }
    return types::ClusterMatch{std::move(match), false};
  }
  // Reached without the clustering lock; the atomic add alone keeps ids distinct across threads.
  const uint64_t id = g_next_id.fetch_add(1, std::memory_order_relaxed) + 1;
  auto created = std::make_shared<types::ClusterData>(id, std::string(text), 1, std::move(tokens),
                                                      metrics::ToMetricFriendlyName(text));
  return types::ClusterMatch{std::move(created), true};
}

}  // namespace mv::cluster
