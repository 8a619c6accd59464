// ClusterData: one log pattern found by the clustering, with its line count.
//
// Made by a cluster function (similarity or prefix-tree clustering) and held
// by reference by the clustering processor's list and by the workflow's
// cluster store. `ID`, `Pattern` and `FriendlyName` never change after
// creation; `Count` is atomic because the store and reporters read it while
// the clustering counts lines into it. `Tokens` and `LastAccessTime` belong to
// the task that runs the clustering. Header-only on purpose.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace mv::types {

struct ClusterData {
  uint64_t ID = 0;
  std::string Pattern;
  std::atomic<int64_t> Count{0};
  std::vector<std::string> Tokens;
  std::string FriendlyName;
  std::chrono::system_clock::time_point LastAccessTime{};

  ClusterData() = default;
  ClusterData(uint64_t id, std::string pattern, int64_t count, std::vector<std::string> tokens,
              std::string friendly_name)
      : ID(id),
        Pattern(std::move(pattern)),
        Count(count),
        Tokens(std::move(tokens)),
        FriendlyName(std::move(friendly_name)) {}
  ClusterData(const ClusterData& o)
      : ID(o.ID),
        Pattern(o.Pattern),
        Count(o.Count.load(std::memory_order_relaxed)),
        Tokens(o.Tokens),
        FriendlyName(o.FriendlyName),
        LastAccessTime(o.LastAccessTime) {}
  ClusterData& operator=(const ClusterData& o) {
    if (this != &o) {
      ID = o.ID;
      Pattern = o.Pattern;
      Count.store(o.Count.load(std::memory_order_relaxed), std::memory_order_relaxed);
      Tokens = o.Tokens;
      FriendlyName = o.FriendlyName;
      LastAccessTime = o.LastAccessTime;
    }
    return *this;
  }
};

// A clustering processor's list of clusters, largest count first.
using ClusterList = std::vector<std::shared_ptr<ClusterData>>;

// What a cluster function returns for one line: the line's cluster and
// whether the call made it.
struct ClusterMatch {
  std::shared_ptr<ClusterData> cluster;
  bool is_new = false;
};

}  // namespace mv::types
