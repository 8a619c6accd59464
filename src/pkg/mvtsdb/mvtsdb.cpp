/*
 * Turns metric points into entries of an ordered key-value store and writes them in batches that
 * expire with their bucket's retention. A write holds `close_mu_` shared, numbers each point from
 * `current_doc_id_`, expands it into row, column and inverted entries, and passes full batches to
 * `Flush`, which gets the retention from `BucketTTL`. A bucket's record must therefore exist
 * before its first point is written. `Close` takes the same mutex alone and resets `kv_`; a null
 * `kv_` is how later operations know to refuse.
 */
#include "pkg/mvtsdb/mvtsdb.h"

#include <charconv>

#include "pkg/log/log.h"
#include "pkg/mvtsdb/track.h"

namespace mv::mvtsdb {
namespace {

using base::Error;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

Error ClosedError() { return Error("mvtsdb is closed"); }

// The escaped name holds no dot, so a record key has exactly one. Even a bucket named "b" cannot
// clash with it, as its entry keys have at least three.
std::string BucketKey(std::string_view ebucket) { return "b." + std::string(ebucket); }

// Must agree with `GenerateIndices`: a point with a value and two attributes counts 6 + 2 * 2 =
// 10.
size_t NumEntriesToGenerate(const std::vector<Point>& points) {
  size_t n = 0;
  // A point without a value has no value row and no column entry.
  for (const auto& p : points) n += (p.FloatValue ? 6 : 4) + 2 * p.Attributes.size();
  return n;
}

}  // namespace

std::string Point::SeriesID() const {
  // std::map already keeps the attributes in byte order.
  std::string out = Name + ",";
  // The name already ends in a comma, so the first attribute adds none.
  bool first = true;
  for (const auto& [k, v] : Attributes) {
    if (!first) out += ',';
    first = false;
    out += k + "=" + v;
  }
  return out;
}

std::string Point::String() const {
  return SeriesID() + " " + (FloatValue ? FloatText(*FloatValue) : "<nil>") + " " + TimeText(Time);
}

DB::DB(std::unique_ptr<base::KVStore> kv, Options options)
    : options_(std::move(options)), kv_(std::move(kv)) {}

Result<std::unique_ptr<DB>> DB::Open(std::string_view path, Options options) {
  if (!path.empty()) {
    return Fail("Failed to open underlying db, err: on-disk stores are not supported (path " +
                Quote(path) + ")");
  }
  base::KVOptions kv_options;
  kv_options.clock = options.clock;
  kv_options.now = options.now;
  auto kv = base::KVStore::Open(kv_options);
  if (!kv) return Fail(Error::Context("Failed to open underlying db", kv.error()));
  return std::unique_ptr<DB>(new DB(std::move(*kv), std::move(options)));
}

// `kv_` is dropped even when closing fails, so the error is reported once and a second call
// returns Ok.
Status DB::Close() {
  std::unique_lock lock(close_mu_);
  if (!kv_) return Ok();
  Status st = kv_->Close();
  kv_.reset();
  return st;
}

void DB::Warn(const std::string& msg) const {
  if (options_.warn) {
    options_.warn(msg);
  } else {
    log::Warn("%s", msg);
  }
}

Status DB::CreateOrUpdateBucket(std::string_view bucket, std::chrono::nanoseconds retention) {
  std::shared_lock lock(close_mu_);
  if (!kv_) return Fail(ClosedError());
  std::string key = BucketKey(EscapeKeyPart(bucket));
  Status st = kv_->Update([&](base::KVTxn& txn) -> Status {
    // The value read is not used; a missing key is the normal case for a new bucket, and any other
    // read error stops the update.
    if (auto got = txn.Get(key); !got && !base::IsKeyNotFound(got.error())) {
      return Fail(got.error());
    }
    return txn.Set(key, DurationText(retention));
  });
  if (!st) return Fail("CreateOrUpdateBucket failed with err: " + st.error().message());
  return Ok();
}

// Takes only `mu_`; the caller must already hold `close_mu_` and have checked `kv_`.
Result<std::chrono::nanoseconds> DB::BucketTTL(std::string_view bucket) {
  // Held across the read on a miss, so concurrent first writes read once.
  std::lock_guard lock(mu_);
  if (auto it = bucket_ttl_.find(bucket); it != bucket_ttl_.end()) return it->second;
  std::string key = BucketKey(EscapeKeyPart(bucket));
  // Placeholder, replaced by the callback's read or, if the view itself fails, by that error.
  Result<std::string> value = Fail("not read");
  Status st = kv_->View([&](base::KVTxn& txn) -> Status {
    value = txn.Get(key);
    return Ok();
  });
  if (!st) value = std::unexpected(st.error());
  if (!value) {
    if (base::IsKeyNotFound(value.error())) return Fail("bucket " + Quote(bucket) + " not found");
    return Fail("failed to get bucket " + Quote(bucket) +
                " metadata, err: " + value.error().message());
  }
  auto ttl = ParseDurationText(*value);
  if (!ttl) {
    return Fail("failed to parse bucket duration string " + Quote(*value) +
                ", err: " + ttl.error().message());
  }
  // Only a parsed retention is cached, so a write that failed for lack of a bucket succeeds once
  // the bucket is created.
  bucket_ttl_.emplace(std::string(bucket), *ttl);
  return *ttl;
}

// Names and attributes are escaped in keys but stored raw as values. Column and inverted keys end
// in the id, where `DocID` looks for it; row keys carry it in the middle, so one prefix covers a
// whole row.
void DB::GenerateIndices(std::string_view ebucket, uint64_t id, const Point& p,
                         std::vector<KeyVal>& out) {
  const std::string b(ebucket);
  const std::string ids = std::to_string(id);
  const std::string row = b + ".r." + ids + ".";
  const std::string inv = b + ".i.";
  const std::string value = p.FloatValue ? FloatText(*p.FloatValue) : "";
  const std::string time = TimeText(p.Time);
  out.push_back({row + "name", p.Name});
  out.push_back({row + "time", time});
  if (p.FloatValue) out.push_back({row + "fval", value});
  for (const auto& [k, v] : p.Attributes) out.push_back({row + "attr." + EscapeKeyPart(k), v});
  if (p.FloatValue) out.push_back({b + ".c.fval." + ids, value});
  out.push_back({inv + "name." + EscapeKeyPart(p.Name) + "." + ids, ""});
  out.push_back({inv + "time." + EscapeKeyPart(time) + "." + ids, ""});
  for (const auto& [k, v] : p.Attributes) {
    out.push_back({inv + "attr." + EscapeKeyPart(k) + "." + EscapeKeyPart(v) + "." + ids, ""});
  }
}

Status DB::Flush(std::string_view bucket, const std::vector<KeyVal>& batch) {
  auto ttl = BucketTTL(bucket);
  if (!ttl) return Fail(ttl.error());
  Status st = kv_->Update([&](base::KVTxn& txn) -> Status {
    for (const auto& kv : batch) {
      if (auto s = txn.SetWithTTL(kv.k, kv.v, *ttl); !s) return s;
    }
    return Ok();
  });
  if (!st)
    return Fail("Failed to write new entries to underlying db. err: " + st.error().message());
  return Ok();
}

Status DB::Write(const base::ContextPtr&, std::string_view bucket,
                 const std::vector<Point>& points) {
  return Write(bucket, points);
}

Status DB::Write(std::string_view bucket, const std::vector<Point>& points) {
  Track track("mvtsdb.Write", [&] {
    return "bucket: " + Quote(bucket) + ", num points: " + std::to_string(points.size());
  });
  Status st = WriteUntracked(bucket, points);
  track.Done(st);
  return st;
}

Status DB::WriteUntracked(std::string_view bucket, const std::vector<Point>& points) {
  std::shared_lock lock(close_mu_);
  if (!kv_) return Fail(ClosedError());
  // Returns before the bucket is looked up, so an empty write succeeds even for an unknown bucket.
  if (points.empty()) return Ok();
  const size_t batch_size = std::min(NumEntriesToGenerate(points), kMaxBatch);
  const std::string ebucket = EscapeKeyPart(bucket);
  std::vector<KeyVal> batch;
  batch.reserve(batch_size);
  std::vector<KeyVal> entries;
  for (const auto& p : points) {
    // The atomic increment gives concurrent writers distinct ids, starting at 1; a failed write
    // does not give its ids back.
    uint64_t id = ++current_doc_id_;
    entries.clear();
    GenerateIndices(ebucket, id, p, entries);
    for (auto& e : entries) {
      batch.push_back(std::move(e));
      // Batches are cut by entry count, not by point. With 1000 points of 6 entries, the first
      // 5000 end two entries into the 834th point, and its other four go into the next
      // transaction.
      if (batch.size() == batch_size) {
        if (auto st = Flush(bucket, batch); !st) return st;
        batch.clear();
      }
    }
  }
  if (!batch.empty()) return Flush(bucket, batch);
  return Ok();
}

std::optional<uint64_t> DB::DocID(std::string_view key) const {
  size_t dot = key.rfind('.');
  uint64_t id = 0;
  if (dot != std::string_view::npos) {
    std::string_view tail = key.substr(dot + 1);
    auto res = std::from_chars(tail.data(), tail.data() + tail.size(), id);
    // The whole tail must be digits: "x.42" gives 42, while "x.42a" stops early, and an empty or
    // overflowing tail sets an error; these end in the warning below.
    if (!tail.empty() && res.ec == std::errc() && res.ptr == tail.data() + tail.size()) return id;
  }
  Warn("Invalid entry in key/value database: " + std::string(key) + ". Ignoring");
  return std::nullopt;
}

}  // namespace mv::mvtsdb
