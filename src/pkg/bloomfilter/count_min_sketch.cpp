/*
 * Implements a sketch that estimates how often strings were added, using a flat, row-major matrix
 * with one counter per row for each string. The factory turns the error bounds into a shape and
 * allocates the matrix. Every operation on a string hashes it once into two halves, from which the
 * shared cell walk derives the column of each row. Estimates are the minimum over those cells,
 * since a collision can only raise a counter. Merging and loading depend on both sides having the
 * same shape and the same hash.
 */
#include "pkg/bloomfilter/count_min_sketch.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace mv::bloomfilter {
namespace {

constexpr double kE = 2.718281828459045;
// Refuse matrices beyond 2^34 counters (128 GiB): such parameters are a
// mistake, and the size computation must not overflow.
constexpr uint64_t kMaxCells = uint64_t{1} << 34;

// Shifting makes the byte order independent of the host: 0x0102 is stored as 02 01 followed by six
// zeros.
void PutLE(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint64_t GetLE(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

CountMinSketch::Matrix CountMinSketch::Allocate(uint64_t cells) {
  // calloc hands out zero pages lazily, so an idle sketch costs little
  // resident memory however large it is.
  return Matrix(static_cast<uint64_t*>(std::calloc(cells, sizeof(uint64_t))));
}

CountMinSketch::CountMinSketch(double epsilon, double delta, uint64_t width, uint64_t depth,
                               Matrix m)
    : matrix_(std::move(m)), width_(width), depth_(depth), epsilon_(epsilon), delta_(delta) {}

base::Result<std::unique_ptr<CountMinSketch>> CountMinSketch::New(double epsilon, double delta) {
  // The negated comparison also refuses NaN. Infinity would give a width of 0 and so a modulo by
  // zero.
  if (!(epsilon > 0) || std::isinf(epsilon)) {
    return base::Fail("count-min sketch epsilon must be a positive number");
  }
  if (!(delta > 0 && delta < 1)) {
    return base::Fail("count-min sketch delta must lie strictly between 0 and 1");
  }
  // For epsilon 0.01 and delta 0.01 this gives ceil(271.83) = 272 columns and ceil(4.61) = 5 rows.
  double w = std::ceil(kE / epsilon);
  double d = std::ceil(std::log(1 / delta));
  if (d < 1) d = 1;  // delta just below 1 still needs one row
  // Compared as doubles before the casts, because converting an out-of-range double to an integer
  // is undefined. An infinite depth from a tiny delta is refused here too.
  if (!(w * d <= static_cast<double>(kMaxCells))) {
    return base::Fail("count-min sketch of width " + std::to_string(w) + " and depth " +
                      std::to_string(d) + " is too large");
  }
  auto width = static_cast<uint64_t>(w);
  auto depth = static_cast<uint64_t>(d);
  Matrix m = Allocate(width * depth);
  if (!m) return base::Fail("count-min sketch: cannot allocate its counters");
  return std::unique_ptr<CountMinSketch>(
      new CountMinSketch(epsilon, delta, width, depth, std::move(m)));
}

void CountMinSketch::Kernel(std::string_view data, uint64_t& lower, uint64_t& upper) {
  uint64_t sum;
  if (hash_) {
    hash_->Write(data);
    sum = hash_->Sum64();
    // Without the reset, the next string would be hashed as a continuation of this one.
    hash_->Reset();
  } else {
    sum = Fnv1Hash64::Of(data);
  }
  lower = sum & 0xffffffffULL;
  upper = sum >> 32;
}

uint64_t CountMinSketch::Column(std::string_view data, uint64_t row) {
  uint64_t lower, upper;
  Kernel(data, lower, upper);
  // Must select the same cells as the stepped walk. Both halves are below 2^32 and the depth is a
  // small logarithm, so the sum cannot wrap for a valid row.
  return (lower + upper * row) % width_;
}

CountMinSketch& CountMinSketch::Add(std::string_view data) {
  uint64_t lower, upper;
  Kernel(data, lower, upper);
  ForEachCell(lower, upper, [](uint64_t& c) { ++c; });
  ++count_;
  return *this;
}

// A string that was never added can still get a nonzero result when all its cells are shared with
// others.
uint64_t CountMinSketch::Count(std::string_view data) {
  uint64_t lower, upper;
  Kernel(data, lower, upper);
  // The minimum is kept as an integer, so every count is exact.
  uint64_t min = UINT64_MAX;
  ForEachCell(lower, upper, [&min](uint64_t& c) { min = std::min(min, c); });
  return min;
}

bool CountMinSketch::TestAndRemove(std::string_view data, uint64_t n) {
  uint64_t lower, upper;
  Kernel(data, lower, upper);
  uint64_t min = UINT64_MAX;
  ForEachCell(lower, upper, [&min](uint64_t& c) { min = std::min(min, c); });
  if (min < n) return false;
  // Every cell is at least the minimum, which is at least n, so no counter wraps below zero. Cells
  // shared with other strings drop as well, so their estimates may fall below the truth.
  ForEachCell(lower, upper, [n](uint64_t& c) { c -= n; });
  return true;
}

bool CountMinSketch::TestAndRemoveAll(std::string_view data) {
  uint64_t lower, upper;
  Kernel(data, lower, upper);
  uint64_t min = UINT64_MAX;
  ForEachCell(lower, upper, [&min](uint64_t& c) { min = std::min(min, c); });
  if (min == 0) return false;
  // Cells of 3, 5 and 3 become 0, 2 and 0, so the next estimate is 0. The total count still
  // includes what was removed.
  ForEachCell(lower, upper, [min](uint64_t& c) { c -= min; });
  return true;
}

base::Status CountMinSketch::Merge(const CountMinSketch& other) {
  // Both checks come before the first addition, so a refused merge changes nothing.
  if (depth_ != other.depth_) return base::Fail("matrix depth must match");
  if (width_ != other.width_) return base::Fail("matrix width must match");
  const uint64_t cells = width_ * depth_;
  for (uint64_t i = 0; i < cells; ++i) matrix_[i] += other.matrix_[i];
  count_ += other.count_;
  return base::Ok();
}

CountMinSketch& CountMinSketch::Reset() {
  // A fresh zeroed block gives the pages back; when none can be had, clear
  // the old one in place.
  if (Matrix fresh = Allocate(width_ * depth_)) {
    matrix_ = std::move(fresh);
  } else {
    std::memset(matrix_.get(), 0, width_ * depth_ * sizeof(uint64_t));
  }
  count_ = 0;
  return *this;
}

// Counters already in the matrix stay where the previous hash put them, so set the hash before
// adding. Null returns to the built-in FNV-1.
void CountMinSketch::SetHash(std::unique_ptr<Hash64> hash) { hash_ = std::move(hash); }

// The hash is not part of the form, so the reader must use the same one. A failed write may leave
// partial output in the stream.
base::Result<int64_t> CountMinSketch::WriteDataTo(std::ostream& out) const {
  unsigned char head[24];
  PutLE(head, std::bit_cast<uint64_t>(epsilon_));
  PutLE(head + 8, std::bit_cast<uint64_t>(delta_));
  PutLE(head + 16, count_);
  const uint64_t cells = width_ * depth_;
  const int64_t total = 24 + static_cast<int64_t>(8 * cells);
  out.write(reinterpret_cast<const char*>(head), sizeof head);
  // On a little-endian host the matrix in memory already has the stored layout and goes out in one
  // write.
  if constexpr (std::endian::native == std::endian::little) {
    out.write(reinterpret_cast<const char*>(matrix_.get()),
              static_cast<std::streamsize>(8 * cells));
  } else {
    unsigned char b[8];
    for (uint64_t i = 0; i < cells && out; ++i) {
      PutLE(b, matrix_[i]);
      out.write(reinterpret_cast<const char*>(b), 8);
    }
  }
  if (!out) return base::Fail("count-min sketch: write failed");
  return total;
}

base::Result<int64_t> CountMinSketch::ReadDataFrom(std::istream& in) {
  auto read = [&in](void* p, size_t n) {
    in.read(static_cast<char*>(p), static_cast<std::streamsize>(n));
    return static_cast<size_t>(in.gcount()) == n;
  };
  unsigned char head[16];
  if (!read(head, sizeof head)) return base::Fail("unexpected EOF");
  double eps = std::bit_cast<double>(GetLE(head));
  double delta = std::bit_cast<double>(GetLE(head + 8));
  // Exact comparison works because the bit patterns round-trip. The message below reports the
  // values found in the stream, not those of this sketch.
  if (eps != epsilon_ || delta != delta_) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "expected cms values for epsilon %f and delta %f", eps, delta);
    return base::Fail(buf);
  }
  // Held aside until the matrix has been read as well, so that count and counters change together.
  unsigned char cnt[8];
  if (!read(cnt, sizeof cnt)) return base::Fail("unexpected EOF");
  const uint64_t cells = width_ * depth_;
  // Read aside, so that a short stream does not leave half a matrix behind.
  Matrix fresh = Allocate(cells);
  if (!fresh) return base::Fail("count-min sketch: cannot allocate its counters");
  if (!read(fresh.get(), 8 * cells)) return base::Fail("unexpected EOF");
  if constexpr (std::endian::native != std::endian::little) {
    for (uint64_t i = 0; i < cells; ++i) {
      fresh[i] = GetLE(reinterpret_cast<unsigned char*>(&fresh[i]));
    }
  }
  matrix_ = std::move(fresh);
  count_ = GetLE(cnt);
  return 24 + static_cast<int64_t>(8 * cells);
}

}  // namespace mv::bloomfilter
