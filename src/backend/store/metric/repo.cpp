/*
 * Turns data points into points for the time-series client, and query rows back into data points.
 * On the write side AddTags completes each point's attribute map, Write builds tag lists that view
 * into those maps, and the client gets the batch in one call. On the read side Read has ToFlux
 * build the query text and hands it to RunFlux, which converts row by row through PointFromRow.
 * ClientAdapter puts the concrete client behind the interface that tests replace.
 */
#include "backend/store/metric/repo.h"

#include "backend/store/metric/flux.h"
#include "base/sprintf.h"
#include "pkg/log/log.h"
#include "pkg/span/span.h"

namespace mv::metric {
namespace {

class ClientAdapter : public InfluxClient {
 public:
  explicit ClientAdapter(std::unique_ptr<influx::Client> cl) : cl_(std::move(cl)) {}
  influx::WriteResult Write(const base::ContextPtr& ctx, std::string_view bucket,
                            std::span<const influx::Point> points) override {
    return cl_->Write(ctx, bucket, points);
  }
  base::Result<std::unique_ptr<influx::QueryResult>> QueryCSV(const base::ContextPtr& ctx,
                                                              std::string_view flux) override {
    return cl_->QueryCSV(ctx, flux);
  }
  base::Status Stop() override { return cl_->Stop(); }

 private:
  std::unique_ptr<influx::Client> cl_;
};

// Runs the tracking line on every way out of a call, with the status the call returns.
template <typename Fn>
struct AtExit {
  Fn fn;
  ~AtExit() { fn(); }
};
template <typename Fn>
AtExit(Fn) -> AtExit<Fn>;

// "statType" from a name of exactly two dot-separated parts: "cpu_user_perc.value" -> "value".
std::string_view StatTypeOf(std::string_view name) {
  const size_t dot = name.find('.');
  // A second dot disqualifies the name: "a.b.c" and "abc" both give an empty view, "a.b" gives
  // "b". The result views into `name`, so it is valid only while that text is.
  if (dot == std::string_view::npos || name.find('.', dot + 1) != std::string_view::npos) {
    return {};
  }
  return name.substr(dot + 1);
}

void AddTags(core::DataPoint& dp) {
  auto& a = dp.Attributes;
  // The identity tags overwrite what the point carried, while source and statType below only fill
  // a gap. Running this twice on one point therefore changes nothing the second time.
  a.insert_or_assign("tag", dp.Tag);
  a.insert_or_assign("host", dp.Host);
  a.insert_or_assign("configid", dp.ConfigID);
  if (!dp.Source.empty() && !a.contains("source")) a.emplace("source", dp.Source);
  // Stored even when StatTypeOf finds nothing. Write leaves empty values out of the tag list, so
  // such a point is sent without a statType.
  if (!a.contains("statType")) a.emplace("statType", StatTypeOf(dp.Name));
}

// Null both when the row has no such column and when its value is not text, so callers keep the
// field's default in either case. The pointer refers into `row`.
const std::string* TextOf(const influx::Row& row, std::string_view column) {
  const influx::Value* v = row.Find(column);
  return v != nullptr ? std::get_if<std::string>(v) : nullptr;
}

}  // namespace

std::unique_ptr<Repo> NewRepo(std::unique_ptr<InfluxClient> cl) {
  return std::make_unique<Repo>(std::move(cl));
}

std::unique_ptr<Repo> NewRepo(std::unique_ptr<influx::Client> cl) {
  return std::make_unique<Repo>(std::make_unique<ClientAdapter>(std::move(cl)));
}

base::Status Repo::Write(const base::ContextPtr& ctx, std::string_view bucket,
                         std::span<core::DataPoint> points) {
  if (points.empty()) return base::Ok();
  base::Status err = base::Ok();
  const base::SysTime start = base::RealClock().Now();
  // Declared after `err` and `start`, which it captures by reference, so that its destructor runs
  // while both still exist.
  AtExit track{[&] { span::TrackWithError(ctx, "MetricRepo.Write", start, &err); }};

  // The points only view the data points' texts; kept per thread with their tag lists, so that
  // a steady stream of batches builds its points without allocating.
  thread_local std::vector<influx::Point> out;
  // The list only grows, so after a larger batch it holds more entries than this one needs;
  // everything below must stop at points.size().
  if (out.size() < points.size()) out.resize(points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    core::DataPoint& dp = points[i];
    AddTags(dp);
    influx::Point& p = out[i];
    p.Measurement = dp.Name;
    p.Value = dp.Val;
    p.Time = dp.Nanosec;
    // The attribute map is ordered by key, which is the order the service wants tags in.
    p.Tags.clear();
    for (const auto& [k, v] : dp.Attributes) {
      if (!v.empty()) p.Tags.push_back({k, v});
    }
  }
  // The span is cut to this batch's size. Passing the whole of `out` would also send entries left
  // from an earlier, larger batch.
  err = cl_->Write(ctx, bucket, std::span<const influx::Point>(out.data(), points.size())).err;
  // No view of this batch may outlive the call.
  for (size_t i = 0; i < points.size(); ++i) out[i].Tags.clear();
  return err;
}

core::DataPoint PointFromRow(const influx::Row& row) {
  core::DataPoint dp;
  if (const influx::Value* t = row.Find("_time")) {
    if (const auto* tp = std::get_if<influx::Time>(t)) dp.Nanosec = tp->time_since_epoch().count();
  }
  if (const std::string* s = TextOf(row, "_measurement")) dp.Name = *s;
  // The column's type follows the query, since a count comes back as an integer, so the numeric
  // types are all widened to double. A value that is missing or of another type leaves Val at its
  // default.
  if (const influx::Value* v = row.Find("_value")) {
    if (const auto* d = std::get_if<double>(v)) {
      dp.Val = *d;
    } else if (const auto* i = std::get_if<int64_t>(v)) {
      dp.Val = static_cast<double>(*i);
    } else if (const auto* u = std::get_if<uint64_t>(v)) {
      dp.Val = static_cast<double>(*u);
    }
  }
  if (const std::string* s = TextOf(row, "tag")) dp.Tag = *s;
  if (const std::string* s = TextOf(row, "configid")) dp.ConfigID = *s;
  if (const std::string* s = TextOf(row, "host")) dp.Host = *s;
  if (const std::string* s = TextOf(row, "source")) dp.Source = *s;
  // Only the columns AttributeColumns lists become attributes; any other column of the row is
  // dropped.
  for (const std::string& col : AttributeColumns()) {
    if (const std::string* s = TextOf(row, col)) dp.Attributes.emplace(col, *s);
  }
  return dp;
}

base::Result<std::vector<core::DataPoint>> Repo::RunFlux(const base::ContextPtr& ctx,
                                                         std::string_view flux) {
  base::Status err = base::Ok();
  const base::SysTime start = base::RealClock().Now();
  AtExit track{[&] {
    // Checked when the call ends, so the query text is formatted only if tracing is on.
    if (log::TraceOn()) {
      span::TrackWithError(ctx, "MetricRepo.RunFlux", start, &err,
                           base::Sprintf("query: %q", flux));
    }
  }};
  auto result = cl_->QueryCSV(ctx, flux);
  if (!result) {
    err = base::Fail(result.error());
    return base::Fail(result.error());
  }
  std::unique_ptr<influx::QueryResult> rows = std::move(*result);
  std::vector<core::DataPoint> points;
  while (rows->Next()) points.push_back(PointFromRow(rows->Record()));
  // Next returning false can mean the end of the rows or a failure partway, so the error decides
  // whether the points gathered so far may be returned.
  err = rows->Err();
  rows->Close();
  if (!err) return base::Fail(err.error());
  return points;
}

base::Result<std::vector<core::DataPoint>> Repo::Read(const base::ContextPtr& ctx,
                                                      const core::MetricQuery& query) {
  auto flux = ToFlux(query);
  if (!flux) return base::Fail(flux.error());
  return RunFlux(ctx, *flux);
}

}  // namespace mv::metric
