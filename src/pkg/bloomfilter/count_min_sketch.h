// A count-min sketch: a fixed matrix of counters that estimates how often
// each byte string was added, never under-estimating while nothing is
// removed, in memory that does not grow with the number of distinct strings.
//
// The security detector counts offending signatures with one per rule pipe.
// Thread-safety: none. The hash object keeps state within one operation, so
// a sketch must be used by one thread at a time.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <istream>
#include <memory>
#include <ostream>
#include <string_view>

#include "base/error.h"

namespace mv::bloomfilter {

// A 64-bit hash: bytes are written, the digest read, then it is reset.
class Hash64 {
 public:
  virtual ~Hash64() = default;
  virtual void Write(std::string_view data) = 0;
  // The first 8 bytes of the digest read as a big-endian number.
  virtual uint64_t Sum64() const = 0;
  virtual void Reset() = 0;
};

// The 64-bit FNV-1 hash: for each byte, multiply by the prime, then xor.
class Fnv1Hash64 final : public Hash64 {
 public:
  static constexpr uint64_t kOffsetBasis = 0xcbf29ce484222325ULL;
  static constexpr uint64_t kPrime = 0x100000001b3ULL;
  static uint64_t Of(std::string_view data) {
    uint64_t h = kOffsetBasis;
    for (unsigned char c : data) h = (h * kPrime) ^ c;
    return h;
  }
  void Write(std::string_view data) override {
    for (unsigned char c : data) h_ = (h_ * kPrime) ^ c;
  }
  uint64_t Sum64() const override { return h_; }
  void Reset() override { h_ = kOffsetBasis; }

 private:
  uint64_t h_ = kOffsetBasis;
};

class CountMinSketch {
 public:
  // width = ceil(e / epsilon), depth = ceil(ln(1 / delta)). epsilon must be
  // positive and delta strictly between 0 and 1; sizes whose matrix cannot
  // be held are refused.
  static base::Result<std::unique_ptr<CountMinSketch>> New(double epsilon, double delta);

  double Epsilon() const { return epsilon_; }
  double Delta() const { return delta_; }
  uint64_t TotalCount() const { return count_; }
  uint64_t Width() const { return width_; }
  uint64_t Depth() const { return depth_; }
  // The counter at one row and column, for inspection.
  uint64_t Cell(uint64_t row, uint64_t col) const { return matrix_[row * width_ + col]; }
  // The column that `data` selects in `row`.
  uint64_t Column(std::string_view data, uint64_t row);

  CountMinSketch& Add(std::string_view data);
  uint64_t Count(std::string_view data);
  // Takes `n` off every cell of `data` when its estimate is at least `n`.
  bool TestAndRemove(std::string_view data, uint64_t n);
  // Takes the estimate off every cell of `data`; false when it is 0.
  bool TestAndRemoveAll(std::string_view data);
  // Adds the other sketch's counters cell by cell; the shapes must match.
  base::Status Merge(const CountMinSketch& other);
  CountMinSketch& Reset();
  void SetHash(std::unique_ptr<Hash64> hash);

  // The serialised form, little-endian: epsilon, delta, count, then the
  // counters row by row. Returns the bytes written.
  base::Result<int64_t> WriteDataTo(std::ostream& out) const;
  // Reads a form written by a sketch of the same epsilon and delta. On any
  // failure the sketch is left as it was.
  base::Result<int64_t> ReadDataFrom(std::istream& in);

 private:
  struct Free {
    void operator()(uint64_t* p) const { std::free(p); }
  };
  using Matrix = std::unique_ptr<uint64_t[], Free>;
  CountMinSketch(double epsilon, double delta, uint64_t width, uint64_t depth, Matrix m);
  // Lower and upper halves of the digest of `data`.
  void Kernel(std::string_view data, uint64_t& lower, uint64_t& upper);
  static Matrix Allocate(uint64_t cells);
  // Calls `fn` on the cell of every row: column (lower + upper * row) mod
  // width, stepped by addition so that each row costs no division.
  template <typename Fn>
  void ForEachCell(uint64_t lower, uint64_t upper, Fn&& fn) {
    uint64_t col = lower % width_;
    const uint64_t step = upper % width_;
    uint64_t* row = matrix_.get();
    for (uint64_t i = 0; i < depth_; ++i, row += width_) {
      fn(row[col]);
      col += step;
      if (col >= width_) col -= width_;
    }
  }

  Matrix matrix_;
  uint64_t width_;
  uint64_t depth_;
  uint64_t count_ = 0;
  double epsilon_;
  double delta_;
  std::unique_ptr<Hash64> hash_;  // none: the built-in FNV-1, hashed inline
};

// Same as `CountMinSketch::New`.
inline base::Result<std::unique_ptr<CountMinSketch>> NewCountMinSketch(double epsilon,
                                                                       double delta) {
  return CountMinSketch::New(epsilon, delta);
}

}  // namespace mv::bloomfilter
