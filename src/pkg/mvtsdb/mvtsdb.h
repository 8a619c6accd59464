// A small in-memory time-series store for metric points.
//
// `DB` spreads every point over three indexes in an ordered key-value store:
// row entries (each field of a point under its document id), a column of
// values and inverted entries (one key per indexed field value, ending in the
// id), so that a query finds documents with key scans alone and reads whole
// rows only for the documents it keeps. Points are written into buckets; a
// bucket's retention becomes the time-to-live of every entry written into it,
// so old points vanish without a clean-up task. Each aggregate rule opens one
// store: its time-series writer fills it and its aggregator queries it.
//
// Key layout ("." joins parts; every part taken from a name, key or value is
// escaped so that it holds no "."):
//   b.<bucket>                                 retention text, no expiry
//   <bucket>.r.<id>.name|time|fval|attr.<key>  row entries
//   <bucket>.c.fval.<id>                       value column
//   <bucket>.i.name|time|attr.<key>.<value>.<id>  inverted entries (no value)
//
// Thread-safety: `Write`, `Read` and `CreateOrUpdateBucket` may run from any
// number of threads at once. `Close` waits for operations in flight, and
// operations after it fail with an error.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/kv/kv.h"
#include "base/task/clock.h"
#include "base/task/context.h"
#include "pkg/mvtsdb/texts.h"

namespace mv::mvtsdb {

// One metric sample.
struct Point {
  std::string Name;
  TimePoint Time;
  // Absent only for a point read back from a row whose value did not read.
  std::optional<double> FloatValue;
  std::map<std::string, std::string> Attributes;

  // "name,k1=v1,k2=v2" with the attributes in byte order ("name," without).
  std::string SeriesID() const;
  // "name,k1=v1 <float text> <time text>".
  std::string String() const;
};

class Query;
struct QueryFilter;

struct Options {
  // Current time for expiries: `clock` when set (it must outlive the store),
  // else `now`, else the system clock.
  const base::Clock* clock = nullptr;
  base::KVClock now;
  // Where warnings about unreadable entries go; the process log when empty.
  std::function<void(const std::string&)> warn;
};

class DB {
 public:
  // Opens a store in memory. Only the empty path is supported: the store
  // keeps nothing on disk.
  static base::Result<std::unique_ptr<DB>> Open(std::string_view path, Options options = {});

  // Drops everything. A second call does nothing.
  base::Status Close();

  // Writes the bucket record, replacing an earlier one. Writes already made
  // to the bucket in this store keep using the retention they first read.
  base::Status CreateOrUpdateBucket(std::string_view bucket, std::chrono::nanoseconds retention);

  // Writes every point with a new document id, in transactions of at most
  // `kMaxBatch` entries. A failed batch ends the write; earlier batches stay.
  base::Status Write(std::string_view bucket, const std::vector<Point>& points);
  // The same; the context only labels the trace lines.
  base::Status Write(const base::ContextPtr& ctx, std::string_view bucket,
                     const std::vector<Point>& points);

  // Answers a query: the points of its bucket and time range that pass its
  // filters, aggregated when it names a function. Points reach aggregation
  // in time order.
  base::Result<std::vector<Point>> Read(const Query& query);
  base::Result<std::vector<Point>> Read(const base::ContextPtr& ctx, const Query& query);

  // The last document id handed out.
  uint64_t CurrentDocID() const { return current_doc_id_.load(); }
  // The key-value store underneath, for inspection; null after `Close`.
  base::KVStore* Underlying() { return kv_.get(); }

  static constexpr size_t kMaxBatch = 5000;

 private:
  struct KeyVal {
    std::string k;
    std::string v;
  };
  explicit DB(std::unique_ptr<base::KVStore> kv, Options options);
  base::Result<std::chrono::nanoseconds> BucketTTL(std::string_view bucket);
  base::Status WriteUntracked(std::string_view bucket, const std::vector<Point>& points);
  base::Result<std::vector<Point>> ReadUntracked(const Query& query);
  base::Status Flush(std::string_view bucket, const std::vector<KeyVal>& batch);
  // Appends the 6 + 2 per attribute entries of one point.
  static void GenerateIndices(std::string_view ebucket, uint64_t id, const Point& p,
                              std::vector<KeyVal>& out);
  void Warn(const std::string& msg) const;

  // Read side.
  base::Result<std::vector<uint64_t>> ApplyPreFilters(const Query& q);
  base::Status InvertedScan(std::string_view ebucket, const QueryFilter& f,
                            std::vector<uint64_t>& ids);
  base::Status ColumnScan(std::string_view ebucket, const QueryFilter& f,
                          std::vector<uint64_t>& ids);
  base::Result<Point> GetRow(std::string_view ebucket, uint64_t id);
  std::optional<uint64_t> DocID(std::string_view key) const;

  Options options_;
  // Held shared by every operation and alone by `Close`.
  std::shared_mutex close_mu_;
  std::unique_ptr<base::KVStore> kv_;
  std::atomic<uint64_t> current_doc_id_{0};
  std::mutex mu_;  // guards bucket_ttl_
  std::map<std::string, std::chrono::nanoseconds, std::less<>> bucket_ttl_;
};

}  // namespace mv::mvtsdb
