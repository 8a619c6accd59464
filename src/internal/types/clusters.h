// Cluster and Clusters: a log-pattern cluster with its recent sample lines,
// and the clusters of one source, as the clustering processor and the
// workflow's cluster store share them.
//
// Not synchronised on their own: every cluster store of the process guards
// these records with one shared lock, and the sample ring has its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "internal/ilog/log_buffer.h"
#include "internal/types/cluster_data.h"
#include "records/rule.h"
#include "records/source.h"

namespace mv::types {

struct Cluster {
  std::shared_ptr<ClusterData> Data;
  std::shared_ptr<ilog::LogBuffer> Samples;  // recent matching lines
  uint64_t PeriodicCounter = 0;              // lines matched in the current reporting period
  double SentimentScore = 0;
};

struct Clusters {
  // The clusters in report order (a member may not share its record's name).
  std::vector<std::shared_ptr<Cluster>> Items;
  std::map<uint64_t, std::shared_ptr<Cluster>> ClustersByID;
  records::SourceDef SourceDef;
  std::shared_ptr<const records::ClusterRule> Config;
  std::chrono::system_clock::time_point LastLoadedTime{};
};

}  // namespace mv::types
