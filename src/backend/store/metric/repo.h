// The metric repository: writes the agent's metric points to the organisation's time-series
// store and reads them back with Flux.
//
// The backend pusher's store discovery builds one per metric store around a time-series client
// and stops it when the store's settings change; the backend pusher's metric worker calls `Write`
// once per batch. The write side adds the agent's identity tags to each point's own attribute
// map, so a retried batch comes out the same. The repository holds no lock: concurrent calls are
// as safe as its client's, but one data point must not be written by two calls at once, and
// `Stop` must not overlap another call.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "backend/client/influx/client.h"
#include "backend/core/records.h"
#include "base/error.h"
#include "base/task/context.h"

namespace mv::metric {

// What the repository needs of the time-series client; tests stand in for it.
class InfluxClient {
 public:
  virtual ~InfluxClient() = default;
  virtual influx::WriteResult Write(const base::ContextPtr& ctx, std::string_view bucket,
                                    std::span<const influx::Point> points) = 0;
  virtual base::Result<std::unique_ptr<influx::QueryResult>> QueryCSV(const base::ContextPtr& ctx,
                                                                      std::string_view flux) = 0;
  virtual base::Status Stop() = 0;
};

class Repo {
 public:
  explicit Repo(std::unique_ptr<InfluxClient> cl) : cl_(std::move(cl)) {}

  // Adds "tag", "host", "configid" and, where missing, "source" and "statType" to each point's
  // attributes, then writes all points to `bucket` in one client write. An empty list makes no
  // request.
  base::Status Write(const base::ContextPtr& ctx, std::string_view bucket,
                     std::span<core::DataPoint> points);

  // The points `query` selects; a query naming an aggregate or selector this store does not
  // offer is refused before any request.
  base::Result<std::vector<core::DataPoint>> Read(const base::ContextPtr& ctx,
                                                  const core::MetricQuery& query);
  // Runs `flux` and reads every row into a data point; on any failure no partial list.
  base::Result<std::vector<core::DataPoint>> RunFlux(const base::ContextPtr& ctx,
                                                     std::string_view flux);

  base::Status Stop() { return cl_->Stop(); }

 private:
  std::unique_ptr<InfluxClient> cl_;
};

std::unique_ptr<Repo> NewRepo(std::unique_ptr<InfluxClient> cl);
// Around the time-series client itself.
std::unique_ptr<Repo> NewRepo(std::unique_ptr<influx::Client> cl);

// The row-to-point reading of `RunFlux`, for one row.
core::DataPoint PointFromRow(const influx::Row& row);

}  // namespace mv::metric
