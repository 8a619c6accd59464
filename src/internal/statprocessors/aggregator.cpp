/*
 * Turns a recent slice of a time-series bucket into one number per source. `Process` works out the
 * slice and hands it to `CalculateAggregates`, which queries the store and names each returned
 * point through `PipeFormat`. `Start` and `Stop` switch the running flag and the health entry, and
 * `Stop` also cancels the context the queries run under. The flags `stopped_` and `store_closed_`
 * are never cleared, so once either is set `Process` returns nothing, even after another `Start`.
 */
#include "internal/statprocessors/aggregator.h"

#include <utility>

#include "base/sprintf.h"
#include "pkg/health/health.h"
#include "pkg/host/host.h"
#include "pkg/log/log.h"
#include "pkg/mvtsdb/query.h"
#include "pkg/mvtsdb/texts.h"

namespace mv::statprocessors {
namespace {

// What a closed store answers (see the store's `Close`).
bool IsClosedError(const base::Error& e) {
  // Looks through the whole chain of causes, so a wrapped error is recognised too. The text is
  // compared exactly and must stay equal to the store's message.
  for (const base::Error* c = &e; c != nullptr; c = c->cause()) {
    if (c->message() == "mvtsdb is closed") return true;
  }
  return false;
}

// A missing attribute gives an empty string, which leaves an empty field between two bars in the
// stat's name.
std::string Attr(const mvtsdb::Point& p, const std::string& key) {
  auto it = p.Attributes.find(key);
  return it == p.Attributes.end() ? std::string() : it->second;
}

}  // namespace

// Options left out get their defaults here, so the other methods can use the clock and the
// callbacks without testing for null.
Aggregator::Aggregator(const std::string& name, ptypes::AggregatorDef def,
                       std::shared_ptr<mvtsdb::DB> db, AggregatorOptions options)
    : name_(name + "-aggregator"),
      def_(std::move(def)),
      db_(std::move(db)),
      clock_(options.clock != nullptr ? options.clock : &base::RealClock()),
      tag_(options.tag ? std::move(options.tag) : [] { return std::string(); }),
      host_name_(options.host_name ? std::move(options.host_name)
                                   : [] { return host::HostName(); }),
      health_registry_(options.health != nullptr ? *options.health : health::DefaultRegistry()),
      group_by_(base::Sprintf("attr.%s", "source")) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ctx_ = std::move(ctx);
  cancel_ctx_ = std::move(cancel);
}

Aggregator::~Aggregator() {
  (void)Stop();
  // `Stop` returns early when the aggregator is not running, so the context is cancelled here as
  // well.
  cancel_ctx_();
}

std::string Aggregator::PipeFormat(const mvtsdb::Point& p) const {
  return base::Sprintf("%s|stat|%s|%s|%s|%s", tag_(), host_name_(), Attr(p, "sourceType"),
                       Attr(p, "source"), p.Name);
}

ptypes::StatValues Aggregator::Process(const ptypes::StatValues&) {
  if (stopped_.load() || store_closed_.load()) return {};
  // At 10:02:00 with an offset and an interval of 60s each, the slice is [10:00:00, 10:01:00).
  const mvtsdb::TimePoint end = clock_->Now() - def_.Offset;
  const mvtsdb::TimePoint start = end - def_.Interval;
  ptypes::StatValues out;
  CalculateAggregates(start, end, out);
  return out;
}

bool Aggregator::CalculateAggregates(mvtsdb::TimePoint start, mvtsdb::TimePoint end,
                                     ptypes::StatValues& out) {
  mvtsdb::Query q = mvtsdb::NewQuery(def_.Bucket);
  q.TimeRange(start, end)
      .Filter("name", mvtsdb::Equal, def_.MetricName)
      .GroupBy(group_by_)
      .Aggregate(def_.AggregateFn, std::chrono::nanoseconds(0));
  log::Trace("Aggregator is querying mvtsdb with query: %s", q.String());
  base::Result<std::vector<mvtsdb::Point>> points = db_->Read(ctx_, q);
  if (!points) {
    if (IsClosedError(points.error())) {
      // The exchange lets only the first caller that sees the closed store write the log line.
      if (!store_closed_.exchange(true)) {
        log::Debug("%s stops querying: the store is closed", name_);
      }
      return false;
    }
    log::Error("Failed to run query %q on mv-tsdb, err: %v", q.String(), points.error());
    return false;
  }
  log::Trace("Aggregator got %d points from db for time slice [%v, %v)", points->size(),
             mvtsdb::TimeString(start), mvtsdb::TimeString(end));
  for (const auto& p : *points) {
    std::string stat = PipeFormat(p);
    // A point without a float value counts as 0. Should two points give the same name, the later
    // one wins.
    const double value = p.FloatValue.value_or(0);
    log::Trace("Aggregator generated stat %s=%v for slice [%v, %v)", stat, value,
               mvtsdb::TimeString(start), mvtsdb::TimeString(end));
    out.insert_or_assign(std::move(stat), value);
  }
  return true;
}

base::Status Aggregator::Start() {
  if (!running_.TurnOn()) return base::Ok();
  // The callback reads `running_` when health is asked for, through a captured `this`; the
  // registration must therefore not outlive the object.
  health_ = health_registry_.Hold(name_, [this] {
    auto h = std::make_shared<health::Health>();
    h->Status = std::string(health::kStatusOK);
    h->Metrics["running"] = running_.On();
    h->Metrics["component"] = "aggregator";
    return h;
  });
  log::Debug("%s started with def: %v", name_,
             base::Sprintf("{%v %v %v %s %s %v %s %s %t}", def_.Interval, def_.Retention,
                           def_.Offset, def_.SourceID, def_.MetricName, def_.SourceReducers,
                           def_.AggregateFn, def_.Bucket, def_.EnableAnomalies));
  return base::Ok();
}

base::Status Aggregator::Stop() {
  if (!running_.TurnOff()) return base::Ok();
  // Set before the context is cancelled, so that a pass starting afterwards returns at once
  // instead of querying with a cancelled context and logging an error.
  stopped_.store(true);
  health_.Reset();
  cancel_ctx_();
  log::Debug("%s stopped", name_);
  return base::Ok();
}

std::shared_ptr<Aggregator> NewAggregator(const std::string& name, ptypes::AggregatorDef def,
                                          std::shared_ptr<mvtsdb::DB> db,
                                          AggregatorOptions options) {
  return std::make_shared<Aggregator>(name, std::move(def), std::move(db), std::move(options));
}

}  // namespace mv::statprocessors
