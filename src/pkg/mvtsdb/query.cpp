/*
 * Builds, checks and prints queries, and carries out the read side of DB. A read takes a shared
 * lock, validates the query, collects ids from the time index and intersects them with what the
 * further filters find; name filters wait until the rows are loaded. The matching rows are then
 * sorted by time and handed to the aggregation. Ids have to be sorted and unique before they are
 * intersected, and points have to be in time order before they are cut into windows. Malformed
 * index and row entries are skipped with a warning, while a column value that cannot be parsed
 * fails the read.
 */
#include "pkg/mvtsdb/query.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "pkg/log/log.h"
#include "pkg/mvtsdb/track.h"

namespace mv::mvtsdb {
namespace {

using base::Error;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;
using std::chrono::nanoseconds;

using WarnFn = std::function<void(const std::string&)>;

// Changes ASCII letters and leaves other bytes alone, so the length stays the same. AddFilter
// depends on that when it replaces the text from a fixed position.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The part of an index key that names a field path: attribute paths keep
// "attr." and escape the key after it, so that an attribute key holding "."
// stays one part.
std::string KeyPath(std::string_view path) {
  // The five characters of "attr." are kept as they are: "attr.k8s.pod" becomes "attr.k8s%2Epod".
  if (path.starts_with("attr.")) return "attr." + EscapeKeyPart(path.substr(5));
  return EscapeKeyPart(path);
}

// Keeps empty parts and returns at least one part, so "a..b" gives three and an empty text gives
// one empty part.
std::vector<std::string> SplitDots(std::string_view s) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    // Without a further dot the length computed here is huge, and substr cuts it at the end of the
    // text.
    parts.emplace_back(s.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

std::string JoinParts(const std::vector<std::string>& parts) {
  std::string out = "[";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? " " : "") + parts[i];
  return out + "]";
}

// Stores one row entry in the point, given its unescaped key parts. A value that cannot be parsed
// leaves the field as it was and gives a warning, so one damaged entry does not lose the row. An
// unknown single name is ignored without a warning.
void SetFieldVal(Point& p, const std::vector<std::string>& parts, const std::string& value,
                 const WarnFn& warn) {
  if (parts.size() == 1) {
    const std::string& f = parts[0];
    if (f == "fval") {
      if (auto v = ParseFloatText(value); v) {
        p.FloatValue = *v;
      } else {
        warn("Failed to convert value string to float64: " + Quote(value));
      }
    } else if (f == "name") {
      p.Name = value;
    } else if (f == "time") {
      if (auto t = ParseTimeText(value); t) {
        p.Time = *t;
      } else {
        warn("Failed to convert nanosec string to int64: " + Quote(value));
      }
    }
    return;
  }
  if (parts.size() == 2) {
    if (parts[0] == "attr") {
      p.Attributes[parts[1]] = value;
    } else {
      warn("fieldPathParts of length 2 must have 'attr' as first part but found " +
           Quote(parts[0]));
    }
    return;
  }
  warn("fieldPathParts of length " + std::to_string(parts.size()) + " is not supported");
}

// Checks name equality, the one condition that ApplyPreFilters leaves open. A name compared with
// something other than a text rejects the point, and two filters for different names reject them
// all.
bool PostFilterMatch(const Point& p, const std::vector<QueryFilter>& filters) {
  for (const auto& f : filters) {
    if (f.Operator != Equal || f.FieldPath != "name") continue;
    const auto* want = std::get_if<std::string>(&f.Value1);
    if (want == nullptr || *want != p.Name) return false;
  }
  return true;
}

// Both lists must be in ascending order, as set_intersection requires; SortUnique sees to that.
// For example {1, 2, 5} and {2, 5, 9} leave {2, 5}.
void Intersect(std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  std::vector<uint64_t> out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  a = std::move(out);
}

// std::unique drops neighbouring duplicates, so the sort has to come first.
void SortUnique(std::vector<uint64_t>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// The window end, saturating at the latest representable time.
TimePoint WindowEnd(TimePoint start, nanoseconds width) {
  auto max = TimePoint::max();
  // Compares with the room left instead of adding first, because the sum could overflow. The check
  // is skipped for a start at or before the epoch, where max - start could itself overflow and
  // adding a width cannot pass the maximum.
  if (start.time_since_epoch().count() > 0 && width.count() > (max - start).count()) {
    return max;
  }
  return start + std::chrono::duration_cast<TimePoint::duration>(width);
}

}  // namespace

// Index keys are searched with this text, so it has to match the stored form. An integer 5 given
// for an attribute therefore finds the stored text "5".
std::string ValueText(const Value& v) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(double d) const { return FloatText(d); }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(TimePoint t) const { return TimeText(t); }
  };
  return std::visit(Visitor{}, v);
}

std::string QueryFilter::String() const {
  switch (Operator) {
    case Equal:
      return FieldPath + " = " + ValueText(Value1);
    case Between:
      return FieldPath + " between [" + ValueText(Value1) + ", " + ValueText(Value2) + "]";
  }
  // Reached when the operator holds a number outside the enum, which the switch does not cover.
  return "<unknown operator " + std::to_string(static_cast<int>(Operator)) + ">";
}

// Sets the range from start up to but excluding end. Nothing is checked here; a wrong order is
// reported by ValidateQuery when the query is read.
Query& Query::TimeRange(TimePoint start, TimePoint end) {
  start_ = start;
  end_ = end;
  return *this;
}

Query& Query::AddFilter(std::string_view path, ComparisonOperator op, Value v1, Value v2) {
  // Field names are matched in lower case; an attribute key is matched as it was stored, so only
  // the "attr." in front of it is lower-cased.
  std::string field = Lower(path);
  // Lower keeps the length, so position 5 is the same place in both texts: "ATTR.Source.Type"
  // becomes "attr.Source.Type".
  if (field.starts_with("attr.")) field.replace(5, std::string::npos, path.substr(5));
  filters_.push_back(QueryFilter{std::move(field), op, std::move(v1), std::move(v2)});
  return *this;
}

Query& Query::Aggregate(AggregateFn fn, nanoseconds window) {
  aggregate_fn_ = std::move(fn);
  aggregate_window_ = window;
  return *this;
}

// Has to cope with an incomplete query, because Read passes it to the tracking before validation;
// missing times print as "<unset>".
std::string Query::String() const {
  std::string out = "{bucket: " + Quote(bucket_);
  out += ", start: " + (start_ ? TimeText(*start_) : std::string("<unset>"));
  out += ", end: " + (end_ ? TimeText(*end_) : std::string("<unset>"));
  std::vector<std::string> fs;
  for (const auto& f : filters_) fs.push_back(f.String());
  out += ", filters: " + JoinParts(fs);
  out += ", groupby: " + JoinParts(groupbys_);
  out += ", aggregate: " + Quote(aggregate_fn_);
  out += ", window: " + DurationText(aggregate_window_) + "}";
  return out;
}

// Later steps dereference start and end without asking, so this has to pass first. The presence
// check must also stay ahead of the comparison here.
Status ValidateQuery(const Query& q) {
  if (q.bucket().empty()) return Fail("bucket must bet set");
  if (!q.start() || !q.end()) return Fail("start and end times must bet set");
  if (*q.start() >= *q.end()) {
    return Fail("start must be before end. start: " + TimeString(*q.start()) +
                ", end: " + TimeString(*q.end()));
  }
  // A negative width would make every window empty and the reduction endless.
  if (q.aggregate_window() < nanoseconds(0)) {
    return Fail("aggregate window must not be negative: " + DurationText(q.aggregate_window()));
  }
  return Ok();
}

// Joins the values of the group-by paths with commas, for example "web,cpu" for attr.source and
// name. A path that gives nothing leaves its place empty and warns, once for each point it is
// called with.
std::string GroupID(const Point& p, const std::vector<std::string>& groupbys, const WarnFn& warn) {
  if (groupbys.empty()) return p.SeriesID();
  std::string key;
  for (size_t i = 0; i < groupbys.size(); ++i) {
    const std::string& path = groupbys[i];
    if (i > 0) key += ',';
    if (path == "name") {
      key += p.Name;
    } else if (size_t dot = path.find('.'); path.starts_with("attr") && dot != std::string::npos) {
      // Takes the text after the first dot, so an attribute key may hold dots itself:
      // "attr.k8s.pod" looks up "k8s.pod".
      auto it = p.Attributes.find(path.substr(dot + 1));
      if (it != p.Attributes.end()) {
        key += it->second;
      } else {
        warn("attribute " + path + " not found. it will be ignored");
      }
    } else {
      warn("group by field " + path + " not supported. it will be ignored");
    }
  }
  return key;
}

// Expects points in ascending time order. It reduces each window to one point per group and
// returns the groups in the order they first appear, with the windows of a group in time order.
// The list as a whole is thus not sorted by time when there are several groups and windows.
std::vector<Point> ApplyAggregates(std::vector<Point> points, nanoseconds window,
                                   const AggregateFn& fn, const std::vector<std::string>& groupbys,
                                   const WarnFn& warn) {
  // Counted before points without a value are removed, so the trace shows what the filters found.
  const size_t hits = points.size();
  Track track("mvtsdb.applyAggregates", [&] {
    return "Num of hits: " + std::to_string(hits) + ", window: " + DurationText(window) +
           ", aggregate: " + fn;
  });
  // Ends the tracking on whichever return is taken. It is declared after track, so it is destroyed
  // while track still exists.
  struct Finish {
    Track& t;
    ~Finish() { t.Done(); }
  } finish{track};
  // Without a function the points go back unchanged, including those without a value.
  if (points.empty() || fn.empty()) return points;
  // A point without a value has nothing to add to any function.
  std::erase_if(points, [](const Point& p) { return !p.FloatValue; });
  // Zero stands for a single window over everything. The width used is about 68 years, so points
  // further apart than that would still be split.
  if (window == nanoseconds(0)) window = std::chrono::seconds(2147483647);
  if (window < nanoseconds(0)) return {};  // refused by ValidateQuery

  // The unordered map has no dependable order, so the order of first appearance is kept
  // separately.
  std::vector<std::string> key_order;
  std::unordered_map<std::string, std::vector<Point>> results;
  size_t pos = 0;
  while (pos < points.size()) {
    // Windows start at the next point not yet used, not on a fixed grid. With a width of 2 s,
    // points at seconds 1, 4 and 5 give [1,3) and [4,6).
    const TimePoint end = WindowEnd(points[pos].Time, window);
    struct Acc {
      // An index instead of a copy: the running value is written into that point, which keeps its
      // own name, attributes and time.
      size_t result;  // index into points
      uint64_t count;
    };
    std::vector<std::string> window_keys;
    std::unordered_map<std::string, Acc> acc;
    size_t i = pos;
    // The point that opens a window is always taken, so every round moves on.
    for (; i < points.size() && (i == pos || points[i].Time < end); ++i) {
      std::string key = GroupID(points[i], groupbys, warn);
      // The first point of a group starts with its own value and a count of 1, which is already
      // right for every function, so the rest of the loop body is skipped.
      auto [it, fresh] = acc.try_emplace(key, Acc{i, 1});
      if (fresh) {
        window_keys.push_back(key);
        continue;
      }
      Acc& a = it->second;
      // Dereferencing is allowed because points without a value were removed above.
      double& r = *points[a.result].FloatValue;
      const double v = *points[i].FloatValue;
      if (fn == "min") {
        if (v < r) r = v;
      } else if (fn == "max") {
        if (v > r) r = v;
      } else if (fn == "sum" || fn == "avg") {
        r += v;
      } else if (fn == "last") {
        // Just the index moves on, so the result takes the time and attributes of the later point
        // as well.
        a.result = i;
      }
      ++a.count;
    }
    for (const auto& key : window_keys) {
      Acc& a = acc[key];
      Point& r = points[a.result];
      // The sum is divided once the window is complete: 1 + 2 + 6 = 9 over 3 points gives 3.
      if (fn == "avg") r.FloatValue = *r.FloatValue / static_cast<double>(a.count);
      if (fn == "count") r.FloatValue = static_cast<double>(a.count);
      auto [it, fresh] = results.try_emplace(key);
      if (fresh) key_order.push_back(key);
      it->second.push_back(r);
    }
    // i stands at the first point outside the window, which opens the next one. It is at least pos
    // + 1, so the loop ends.
    pos = i;
  }
  std::vector<Point> out;
  for (const auto& key : key_order) {
    for (auto& p : results[key]) out.push_back(std::move(p));
  }
  return out;
}

// --- the read side of DB ---

Status DB::InvertedScan(std::string_view ebucket, const QueryFilter& f,
                        std::vector<uint64_t>& ids) {
  // Index keys have the form bucket, "i", path, value, id. ebucket must already be escaped. Ids
  // are appended as they are found, so the caller has to sort them and remove duplicates.
  const std::string prefix = std::string(ebucket) + ".i." + KeyPath(f.FieldPath) + ".";
  Track track("mvtsdb.invertedScan", [&] { return f.String(); });
  // The bounds are built for the trace line alone, so the work is skipped when tracing is off.
  if (log::TraceOn()) {
    std::string lo = prefix + EscapeKeyPart(ValueText(f.Value1));
    std::string hi = f.Operator == Between ? prefix + EscapeKeyPart(ValueText(f.Value2)) : lo;
    log::Trace("invertedScan will run from prefix %q to %q. Filter was: %s", lo, hi, f.String());
  }
  Status st = kv_->View([&](base::KVTxn& txn) -> Status {
    auto it = txn.NewIterator();
    if (f.Operator == Equal) {
      // The closing "." makes the match exact: "web" does not find "web-1".
      const std::string exact = prefix + EscapeKeyPart(ValueText(f.Value1)) + ".";
      for (it.Seek(exact); it.ValidForPrefix(exact); it.Next()) {
        if (auto id = DocID(it.Key())) ids.push_back(*id);
      }
      return Ok();
    }
    // A missing upper bound is not an error. No ids are added, and the intersection in
    // ApplyPreFilters then empties the result.
    if (f.Operator != Between || std::holds_alternative<std::monostate>(f.Value2)) return Ok();
    const std::string lo = ValueText(f.Value1);
    const std::string hi = ValueText(f.Value2);
    // Time texts share one width and escape alike, so their keys sort in time
    // order and the walk can start at the lower bound and stop at the upper
    // one. Other texts are compared one by one over the whole path.
    const bool ordered = f.FieldPath == "time";
    for (it.Seek(ordered ? prefix + EscapeKeyPart(lo) : prefix); it.ValidForPrefix(prefix);
         it.Next()) {
      std::string_view key = it.Key();
      std::string_view rest = key.substr(prefix.size());
      // Dots inside the value are escaped, so the last one separates the id: "web%2Ex.3" gives the
      // value "web.x" and id 3.
      size_t dot = rest.rfind('.');
      std::optional<std::string> value;
      if (dot != std::string_view::npos) value = UnescapeKeyPart(rest.substr(0, dot));
      if (!value) {
        Warn("Invalid entry in key/value database: " + std::string(key) + ". Ignoring");
        continue;
      }
      // The upper bound is exclusive. Stopping here is right for times alone, because keys sort by
      // their escaped text: "web%2Ex" comes before "web-1", although "web.x" is the greater value.
      // A later key may thus still be in range.
      if (*value >= hi) {
        if (ordered) break;
        continue;
      }
      if (*value < lo) continue;
      if (auto id = DocID(key)) ids.push_back(*id);
    }
    return Ok();
  });
  track.Done(st);
  return st;
}

Status DB::ColumnScan(std::string_view ebucket, const QueryFilter& f, std::vector<uint64_t>& ids) {
  const auto* want = std::get_if<double>(&f.Value1);
  // Serves equality with a double. Other operators and types return success without ids, so even
  // an integer 3 finds nothing.
  if (f.Operator != Equal || want == nullptr) return Ok();
  const std::string prefix = std::string(ebucket) + ".c.fval.";
  Track track("mvtsdb.invertedScan", [&] { return f.String(); });
  log::Trace("columnScan will run for prefix %q. Filter was: %s", prefix, f.String());
  Status st = kv_->View([&](base::KVTxn& txn) -> Status {
    auto it = txn.NewIterator();
    // Column keys are ordered by id and not by value, so the walk covers the whole bucket,
    // including points outside the query's time range.
    for (it.Seek(prefix); it.ValidForPrefix(prefix); it.Next()) {
      auto raw = it.Value();
      // Puts a failed fetch and a failed parse into one result; the parse error alone gets the
      // extra text below.
      Result<double> v = raw ? ParseFloatText(*raw) : Result<double>(std::unexpected(raw.error()));
      if (raw && !v) {
        v = Fail("failed to parse float value string " + Quote(*raw) +
                 ", err: " + v.error().message());
      }
      if (!v) {
        return Fail("failed to get item " + Quote(it.Key()) +
                    "'s value, err: " + v.error().message());
      }
      // Compares exactly, without a tolerance.
      if (*v == *want) {
        if (auto id = DocID(it.Key())) ids.push_back(*id);
      }
    }
    return Ok();
  });
  track.Done(st);
  return st;
}

Result<std::vector<uint64_t>> DB::ApplyPreFilters(const Query& q) {
  Track track("mvtsdb.applyFilters", [&] { return q.String(); });
  auto run = [&]() -> Result<std::vector<uint64_t>> {
    const std::string ebucket = EscapeKeyPart(q.bucket());
    // The time range is run as an ordinary filter, which makes the start inclusive and the end
    // exclusive.
    QueryFilter range{"time", Between, TimeText(*q.start()), TimeText(*q.end())};
    std::vector<uint64_t> candidates;
    if (auto st = InvertedScan(ebucket, range, candidates); !st) {
      return std::unexpected(st.error());
    }
    SortUnique(candidates);
    for (const auto& f : q.filters()) {
      // Nothing can be added by further filters, so their scans are saved.
      if (candidates.empty()) break;
      // The name is compared after the row has been loaded, in PostFilterMatch.
      if (f.FieldPath == "name") continue;
      std::vector<uint64_t> found;
      Status st = f.FieldPath == "floatvalue" ? ColumnScan(ebucket, f, found)
                                              : InvertedScan(ebucket, f, found);
      if (!st) return std::unexpected(st.error());
      SortUnique(found);
      Intersect(candidates, found);
    }
    return candidates;
  };
  auto got = run();
  track.Done(got);
  return got;
}

Result<Point> DB::GetRow(std::string_view ebucket, uint64_t id) {
  // The closing "." keeps id 1 from taking the rows of id 10.
  const std::string prefix = std::string(ebucket) + ".r." + std::to_string(id) + ".";
  log::Trace("getRow will fetch kv entries for prefix %q from bucket %s. Doc ID was: %d", prefix,
             ebucket, id);
  Point p;
  // Tells an empty row from a real one; without it, a row that has expired would come back as a
  // point with default fields.
  bool any = false;
  WarnFn warn = [this](const std::string& m) { Warn(m); };
  Status st = kv_->View([&](base::KVTxn& txn) -> Status {
    auto it = txn.NewIterator();
    for (it.Seek(prefix); it.ValidForPrefix(prefix); it.Next()) {
      auto value = it.Value();
      if (!value) {
        return Fail("Failed to get value of " + std::string(it.Key()) +
                    ", err: " + value.error().message());
      }
      std::string_view rest = it.Key().substr(prefix.size());
      std::vector<std::string> parts;
      bool ok = !rest.empty();
      if (ok) {
        // The first part names the field; only an attribute has a second,
        // escaped part.
        parts = SplitDots(rest);
        // Splitting comes before unescaping, so a dot inside an attribute key does not make a new
        // part: "attr.k8s%2Epod" becomes "attr" and "k8s.pod".
        for (auto& part : parts) {
          auto u = UnescapeKeyPart(part);
          if (!u)
            ok = false;
          else
            part = *u;
        }
      }
      if (!ok) {
        Warn("Invalid row index entry: " + Quote(it.Key()));
        continue;
      }
      any = true;
      SetFieldVal(p, parts, std::string(*value), warn);
    }
    return Ok();
  });
  if (!st) return std::unexpected(st.error());
  // The kind lets ReadUntracked skip this id while other errors still end the read.
  if (!any) return Fail(Error("row expired", std::string(base::kKindNotFound)));
  return p;
}

// The context is not looked at; both forms run the same read.
Result<std::vector<Point>> DB::Read(const base::ContextPtr&, const Query& q) { return Read(q); }

// Wraps the real work so that each outcome, early errors included, is recorded in one place.
Result<std::vector<Point>> DB::Read(const Query& q) {
  Track track("mvtsdb.Read", [&] { return q.String(); });
  auto got = ReadUntracked(q);
  track.Done(got);
  return got;
}

Result<std::vector<Point>> DB::ReadUntracked(const Query& q) {
  // Held until the result is complete, so kv_ is tested and used under the same lock. It is
  // shared, so reads do not block one another.
  std::shared_lock lock(close_mu_);
  if (!kv_) return Fail("mvtsdb is closed");
  if (auto st = ValidateQuery(q); !st) return std::unexpected(st.error());
  auto ids = ApplyPreFilters(q);
  if (!ids) return std::unexpected(ids.error());
  const std::string ebucket = EscapeKeyPart(q.bucket());
  std::vector<Point> points;
  points.reserve(ids->size());
  // Each row is loaded in a view of its own, after the scans have finished, which is why an id
  // found earlier may have no entries left.
  for (uint64_t id : *ids) {
    auto row = GetRow(ebucket, id);
    if (!row) {
      // A candidate whose entries all expired since the scan has nothing left
      // to report.
      if (row.error().Is(base::kKindNotFound)) continue;
      return std::unexpected(row.error());
    }
    if (PostFilterMatch(*row, q.filters())) points.push_back(std::move(*row));
  }
  // Ids ascend in write order; a stable sort by time keeps that order among
  // points of the same time, so windows and "last" see a fixed order.
  std::stable_sort(points.begin(), points.end(),
                   [](const Point& a, const Point& b) { return a.Time < b.Time; });
  // Runs last because windows are cut from neighbouring points and rely on the sort above.
  return ApplyAggregates(std::move(points), q.aggregate_window(), q.aggregate_fn(), q.groupbys(),
                         [this](const std::string& m) { Warn(m); });
}

}  // namespace mv::mvtsdb
