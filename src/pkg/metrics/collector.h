// Where histograms hand their stat reports: a workflow's stat collectors.
//
// The pipeline engine implements it (dispatch, intermediate, selective and
// do-nothing collectors). Histograms call `EnqueueAll` while they hold their
// layer's mutex, so an implementation takes only its own locks and never
// calls back into the histogram that reports.
#pragma once

#include <map>
#include <string>

namespace mv::metrics {

// Piped stat name ("<source>|<metric>.<stat>") to value.
using StatValues = std::map<std::string, double>;

class StatCollector {
 public:
  virtual ~StatCollector() = default;
  virtual void EnqueueAll(const StatValues& stats) = 0;
};

}  // namespace mv::metrics
