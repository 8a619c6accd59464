// Queries over the time-series store: a bucket, a time range, filters, group
// keys and an aggregate function over time windows.
//
// A `Query` is a plain value built by chained setters; it is not changed by
// `DB::Read` and may be shared between threads once built.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "pkg/mvtsdb/mvtsdb.h"

namespace mv::mvtsdb {

enum class ComparisonOperator : int { Equal = 0, Between = 1 };
inline constexpr ComparisonOperator Equal = ComparisonOperator::Equal;
inline constexpr ComparisonOperator Between = ComparisonOperator::Between;

// "min", "max", "sum", "avg", "last", "count"; empty means no aggregation; any
// other text keeps the first point of each group and window unchanged.
using AggregateFn = std::string;

// A value compared with: a text, a float, an integer or a time (compared as
// its time text). Monostate stands for "absent".
using Value = std::variant<std::monostate, std::string, double, int64_t, TimePoint>;

// The plain text of a value: texts as they are, floats as float texts,
// times as time texts, absent as "<nil>".
std::string ValueText(const Value& v);

struct QueryFilter {
  std::string FieldPath;  // lower case, but an attribute key after "attr." as stored
  ComparisonOperator Operator = Equal;
  Value Value1;
  Value Value2;
  std::string String() const;
};

class Query {
 public:
  explicit Query(std::string bucket) : bucket_(std::move(bucket)) {}

  Query& TimeRange(TimePoint start, TimePoint end);
  // Lower-cases the path, but not the attribute key of an "attr." path (keys
  // keep their case when stored); the first extra value becomes the upper
  // bound of a between condition and the others are ignored.
  template <typename... More>
  Query& Filter(std::string_view path, ComparisonOperator op, Value v1, More&&... more) {
    Value v2;
    if constexpr (sizeof...(More) > 0) v2 = First(std::forward<More>(more)...);
    return AddFilter(path, op, std::move(v1), std::move(v2));
  }
  template <typename... Paths>
  Query& GroupBy(Paths&&... paths) {
    groupbys_ = {std::string(std::forward<Paths>(paths))...};
    return *this;
  }
  Query& GroupByList(std::vector<std::string> paths) {
    groupbys_ = std::move(paths);
    return *this;
  }
  Query& Aggregate(AggregateFn fn, std::chrono::nanoseconds window);

  std::string String() const;

  const std::string& bucket() const { return bucket_; }
  const std::optional<TimePoint>& start() const { return start_; }
  const std::optional<TimePoint>& end() const { return end_; }
  const std::vector<QueryFilter>& filters() const { return filters_; }
  const std::vector<std::string>& groupbys() const { return groupbys_; }
  const AggregateFn& aggregate_fn() const { return aggregate_fn_; }
  std::chrono::nanoseconds aggregate_window() const { return aggregate_window_; }

 private:
  template <typename T, typename... Rest>
  static Value First(T&& first, Rest&&...) {
    return Value(std::forward<T>(first));
  }
  Query& AddFilter(std::string_view path, ComparisonOperator op, Value v1, Value v2);

  std::string bucket_;
  std::optional<TimePoint> start_;
  std::optional<TimePoint> end_;
  std::vector<QueryFilter> filters_;
  std::vector<std::string> groupbys_;
  AggregateFn aggregate_fn_;
  std::chrono::nanoseconds aggregate_window_{0};
};

inline Query NewQuery(std::string bucket) { return Query(std::move(bucket)); }

// Checks that a query can be answered (bucket, range, window).
base::Status ValidateQuery(const Query& q);

// The group key of a point for the given group-by paths; warnings for paths
// that give nothing go to `warn`.
std::string GroupID(const Point& p, const std::vector<std::string>& groupbys,
                    const std::function<void(const std::string&)>& warn);

// Reduces points (in the order given) per window and group key. Points
// without a value take no part when a function is named.
std::vector<Point> ApplyAggregates(std::vector<Point> points, std::chrono::nanoseconds window,
                                   const AggregateFn& fn, const std::vector<std::string>& groupbys,
                                   const std::function<void(const std::string&)>& warn);

}  // namespace mv::mvtsdb
