// LogBuffer: a fixed-size ring of the most recent `Log` records, used for the
// lines around an alert and for the sample lines of each pattern cluster.
//
// The ring's slots are made at the first write, so a ring of a source that never had a line costs
// no slots.
//
// Thread-safe: one pipe task writes (a log or a batch at a time) while the
// alert path or the cluster reporter reads. Records are shared with their
// other holders, never copied; `Read` returns its own list so the caller may
// use it after the lock is gone.
#pragma once

#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <span>
#include <vector>

#include "base/error.h"
#include "internal/ilog/message.h"

namespace mv::ilog {

class LogBuffer {
 public:
  // A size of 0 gives a ring that keeps nothing (no context is wanted); a negative size fails
  // with "size must be positive".
  static base::Result<std::unique_ptr<LogBuffer>> New(int size);

  // Drops `log` at once in a ring of size 0.
  void Write(ConstLogPtr log);
  // Writes `logs` in order under one lock, leaving the ring as `Write` of each would; only the
  // last `Capacity()` of them can stay, so only those are taken. Takes the records out of `logs`
  // (its entries are left empty or as they were).
  void WriteMany(std::span<ConstLogPtr> logs);
  // As `WriteMany`, copying from the logs `logs` point at (only the ones that stay are copied).
  void WriteMany(std::span<const LogPtr* const> logs);
  // As `WriteMany`, taking the logs `logs` point at (only the ones that stay are taken).
  void TakeMany(std::span<LogPtr* const> logs);
  // The held records, oldest first.
  std::vector<ConstLogPtr> Read() const;
  void Reset();

  size_t Capacity() const { return capacity_; }

 private:
  explicit LogBuffer(size_t size) : capacity_(size) {}
  // Makes the slots before the first write; `mu_` held.
  void EnsureSlots() {
    if (slots_.empty()) slots_.resize(capacity_);
  }
  // Writes what `put(slot, log)` makes of each of the last `Capacity()` of `logs`, in order.
  template <typename Logs, typename Put>
  void WriteLast(Logs logs, Put put);

  const size_t capacity_;
  mutable std::shared_mutex mu_;
  std::vector<ConstLogPtr> slots_;  // empty until the first write
  size_t count_ = 0;
  size_t start_ = 0;
  size_t next_ = 0;
};

// Free-function spelling used by callers that follow the constructor naming
// of the rest of the system.
inline base::Result<std::unique_ptr<LogBuffer>> NewLogBuffer(int size) {
  return LogBuffer::New(size);
}

}  // namespace mv::ilog
