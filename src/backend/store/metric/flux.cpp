/*
 * Builds the text of a Flux pipeline from a metric query. ToFlux checks the function names first,
 * then collects the stages in order, taking the filters from GetFilters (which leans on
 * CreateORFilter) and the grouping from GetGroupBy, and joins them. Column names and values go
 * through FluxString, while function names are emitted bare and so come out of the fixed tables.
 * Those tables are built on first use and never destroyed, so references to them stay valid even
 * during program exit.
 */
#include "backend/store/metric/flux.h"

#include "base/sprintf.h"
#include "base/strings.h"

namespace mv::metric {

const std::set<std::string, std::less<>>& AggregateFns() {
  static const auto* s =
      new std::set<std::string, std::less<>>{"mean", "median", "sum", "count", "min", "max"};
  return *s;
}

const std::set<std::string, std::less<>>& SelectorFns() {
  static const auto* s =
      new std::set<std::string, std::less<>>{"first", "last", "min", "max", "sum"};
  return *s;
}

const std::set<std::string, std::less<>>& SortOrders() {
  static const auto* s = new std::set<std::string, std::less<>>{"asc", "desc"};
  return *s;
}

const std::vector<std::string>& AttributeColumns() {
  static const auto* v = new std::vector<std::string>{
      "sourceType",
      "statType",
      "buildVersion",
      "labels.com.amazonaws.ecs.cluster",
      "labels.com.amazonaws.ecs.container-name",
      "labels.com.amazonaws.ecs.task-definition-version",
      "labels.com.amazonaws.ecs.task-definition-family",
      "namespace_name",
      "controllerKind",
      "controllerName",
      "controllerLogicalName",
      "pod_name",
      "pod_id",
      "container_name",
      "docker_id",
      "containerName",
  };
  return *v;
}

namespace {

// Looks one character ahead, because "$" only starts an interpolation when "{" follows: "${y}"
// becomes "\${y}", while "$5" or a final "$" stays as it is.
void AppendSanitized(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\\' || c == '"' || (c == '$' && i + 1 < s.size() && s[i + 1] == '{')) {
      out.push_back('\\');
    }
    out.push_back(c);
  }
}

}  // namespace

std::string SanitizeFilterVal(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendSanitized(out, s);
  return out;
}

std::string FluxString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 4);
  out.push_back('"');
  AppendSanitized(out, s);
  out.push_back('"');
  return out;
}

std::string FluxTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Floor, unlike a cast, rounds towards the past for times before 1970 too. One millisecond
  // before the epoch falls on day -1, leaving 23:59:59.999 rather than a negative time of day.
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day ymd{day};
  const hh_mm_ss hms{ms - day};
  return base::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                       hms.subseconds().count());
}

std::string FluxDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  std::string out;
  if (d < nanoseconds(0)) {
    out.push_back('-');
    // From here on the units are taken from the magnitude; the sign is already in the text.
    d = -d;
  }
  const auto h = duration_cast<hours>(d);
  const auto m = duration_cast<minutes>(d - h);
  const auto s = duration_cast<seconds>(d - h - m);
  nanoseconds rest = d - h - m - s;
  if (h.count() > 0) out += std::to_string(h.count()) + "h";
  // A larger unit forces the smaller ones down to seconds, even when zero: 2h and 1s gives
  // "2h0m1s". Units below a second appear only when non-zero.
  if (h.count() > 0 || m.count() > 0) out += std::to_string(m.count()) + "m";
  if (h.count() > 0 || m.count() > 0 || s.count() > 0) out += std::to_string(s.count()) + "s";
  const auto ms = duration_cast<milliseconds>(rest);
  rest -= ms;
  const auto us = duration_cast<microseconds>(rest);
  rest -= us;
  if (ms.count() > 0) out += std::to_string(ms.count()) + "ms";
  if (us.count() > 0) out += std::to_string(us.count()) + "us";
  if (rest.count() > 0) out += std::to_string(rest.count()) + "ns";
  if (out.empty() || out == "-") out = "0s";
  return out;
}

std::string CreateORFilter(std::string_view column, std::string_view values) {
  // The bracket form takes the column as a string literal, so names with dots, such as the
  // "labels.com..." ones, or with quotes still name a single column.
  const std::string col = "r[" + FluxString(column) + "]";
  std::string pred;
  // The split comes before the escaping, so a comma always separates values and cannot be part of
  // one. "h," yields "h" and an empty text, which is compared like any other value.
  for (const std::string& v : base::Split(values, ",")) {
    if (!pred.empty()) pred += " or ";
    pred += col + " == " + FluxString(v);
  }
  return "|> filter(fn: (r) => " + pred + ")";
}

std::vector<std::string> GetFilters(const core::MetricQuery& q) {
  // Holds pointers into `q` instead of copies, and the order of this table is the order of the
  // filter stages.
  const std::pair<const std::string*, const char*> criteria[] = {
      {&q.MetricName, "_measurement"}, {&q.Tag, "tag"},
      {&q.ConfigID, "configid"},       {&q.Host, "host"},
      {&q.SourceName, "source"},       {&q.SourceType, "sourceType"},
      {&q.StatType, "statType"},
  };
  std::vector<std::string> out;
  for (const auto& [value, column] : criteria) {
    if (!value->empty()) out.push_back(CreateORFilter(column, *value));
  }
  for (const auto& [column, values] : q.CustomFilters) {
    if (!values.empty()) out.push_back(CreateORFilter(column, values));
  }
  return out;
}

std::optional<std::string> GetGroupBy(const core::MetricQuery& q) {
  if (q.GroupBys.empty()) return std::nullopt;
  // "none" set to true wins over all other keys and puts all rows in one group. Set to false, it
  // is treated below as an ordinary column name.
  if (auto it = q.GroupBys.find("none"); it != q.GroupBys.end() && it->second) {
    return "|> group()";
  }
  std::set<std::string> seen;
  std::string cols;
  for (const auto& [key, on] : q.GroupBys) {
    const std::string col = key == "sourcetype" ? "sourceType" : key;
    // Two keys can end up as the same column, "sourcetype" and "sourceType" for example; only the
    // first is listed. The flag `on` plays no part here.
    if (!seen.insert(col).second) continue;
    if (!cols.empty()) cols += ", ";
    cols += FluxString(col);
  }
  return "|> group(columns: [" + cols + "])";
}

base::Result<std::string> ToFlux(const core::MetricQuery& q) {
  // Without a positive window there is no aggregation stage, so AggregateFn is not even checked.
  const bool aggregate = q.AggregateWindow > std::chrono::nanoseconds(0);
  if (aggregate && !AggregateFns().contains(q.AggregateFn)) {
    return base::Fail(base::Sprintf("unsupported aggregate function %q", q.AggregateFn));
  }
  if (!q.Selector.empty() && !SelectorFns().contains(q.Selector)) {
    return base::Fail(base::Sprintf("unsupported selector %q", q.Selector));
  }
  std::vector<std::string> stages;
  stages.push_back("from(bucket: " + FluxString(q.Bucket) + ")");
  stages.push_back("|> range(start: " + FluxTime(q.From) + ", stop: " + FluxTime(q.To) + ")");
  stages.push_back("|> filter(fn: (r) => r._field == \"value\")");
  for (std::string& f : GetFilters(q)) stages.push_back(std::move(f));
  if (auto g = GetGroupBy(q)) stages.push_back(std::move(*g));
  if (aggregate) {
    // The function name comes from the table above, never from the caller's text as such.
    stages.push_back("|> aggregateWindow(every: " + FluxDuration(q.AggregateWindow) +
                     ", fn: " + *AggregateFns().find(q.AggregateFn) + ")");
  }
  if (!q.Sort.empty()) {
    // Only "asc" sorts upwards; any other non-empty text gives a descending sort.
    stages.push_back(base::Sprintf("|> sort(columns: [\"_value\"], desc: %v)", q.Sort != "asc"));
  }
  // Follows the sort, so the rows kept are the lowest or highest values of each table. Zero or a
  // negative number means no limit.
  if (q.Limit > 0) stages.push_back(base::Sprintf("|> limit(n: %d)", q.Limit));
  // The find cannot miss, since an unknown selector has already returned an error above.
  if (!q.Selector.empty()) stages.push_back("|> " + *SelectorFns().find(q.Selector) + "()");
  // Goes last because earlier stages still need columns that the query may not want to keep, such
  // as "_value" for the sort.
  if (!q.Keep.empty()) {
    std::string cols;
    for (const std::string& k : q.Keep) {
      if (!cols.empty()) cols += ",";
      cols += FluxString(k);
    }
    stages.push_back("|> keep(columns: [" + cols + "])");
  }
  return base::Join(stages, "\n");
}

}  // namespace mv::metric
