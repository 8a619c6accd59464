// Flux text of a metric query, as the metric repository sends it to the time-series store.
//
// Every text taken from the query lands inside a Flux string literal, escaped, and every column
// is addressed by name, so no query field can change the shape of the Flux program. Pure
// functions over read-only tables; safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/records.h"
#include "base/error.h"

namespace mv::metric {

// The aggregate functions a query may name, the selectors, the sort orders, and the columns a
// read copies into a point's attributes.
const std::set<std::string, std::less<>>& AggregateFns();
const std::set<std::string, std::less<>>& SelectorFns();
const std::set<std::string, std::less<>>& SortOrders();
const std::vector<std::string>& AttributeColumns();

// The stages of `q` joined by "\n": source, range, value field, filters, grouping, aggregation,
// sorting, limit, selector, keep. Fails with "unsupported aggregate function %q" or
// "unsupported selector %q".
base::Result<std::string> ToFlux(const core::MetricQuery& q);

// One filter stage per criterion that is set, in a fixed order, custom filters last.
std::vector<std::string> GetFilters(const core::MetricQuery& q);
// A stage keeping rows whose `column` equals one of the comma-separated `values`.
std::string CreateORFilter(std::string_view column, std::string_view values);
// The grouping stage, or none when the query groups by nothing.
std::optional<std::string> GetGroupBy(const core::MetricQuery& q);

// `s` escaped for the inside of a Flux string literal: backslash, double quote and the "${" that
// would start an interpolation.
std::string SanitizeFilterVal(std::string_view s);
// `s` as a Flux string literal, quotes included.
std::string FluxString(std::string_view s);
// "2006-01-02T15:04:05.000Z" of `t` (UTC).
std::string FluxTime(std::chrono::system_clock::time_point t);
// A duration literal with h, m and s units, inner zero units included ("1h0m0s", "1m30s"),
// and ms, us, ns for a part below one second ("1s500ms", "250ms").
std::string FluxDuration(std::chrono::nanoseconds d);

}  // namespace mv::metric
