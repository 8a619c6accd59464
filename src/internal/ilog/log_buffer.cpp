/*
 * Writes go to `next_` under the exclusive lock and, once `count_` reaches the capacity, move
 * `start_` past the overwritten record. The batch forms share `WriteLast` and differ only in how a
 * record gets into its slot. `Read` walks `count_` slots from `start_` under the shared lock.
 */
#include "internal/ilog/log_buffer.h"

#include <mutex>

namespace mv::ilog {

base::Result<std::unique_ptr<LogBuffer>> LogBuffer::New(int size) {
  if (size < 0) return base::Fail("size must be positive");
  return std::unique_ptr<LogBuffer>(new LogBuffer(static_cast<size_t>(size)));
}

void LogBuffer::Write(ConstLogPtr log) {
  const size_t size = capacity_;
  // Must precede the modulo below, which would divide by zero.
  if (size == 0) return;
  std::unique_lock lock(mu_);
  EnsureSlots();
  slots_[next_] = std::move(log);
  next_ = (next_ + 1) % size;
  if (count_ < size) {
    ++count_;
  } else {
    start_ = (start_ + 1) % size;
  }
}

template <typename Logs, typename Put>
void LogBuffer::WriteLast(Logs logs, Put put) {
  const size_t size = capacity_;
  if (size == 0 || logs.empty()) return;
  // Earlier ones would be overwritten within this call.
  if (logs.size() > size) logs = logs.subspan(logs.size() - size);
  std::unique_lock lock(mu_);
  EnsureSlots();
  for (auto& log : logs) {
    put(slots_[next_], log);
    next_ = next_ + 1 == size ? 0 : next_ + 1;
  }
  if (count_ + logs.size() <= size) {
    count_ += logs.size();
  } else {
    count_ = size;
    // In a full ring the oldest record lies where the next write goes: with 4 slots and 3 held
    // from slot 0, two more fill slots 3 and 0, so both indexes become 1.
    start_ = next_;
  }
}

void LogBuffer::WriteMany(std::span<ConstLogPtr> logs) {
  WriteLast(logs, [](ConstLogPtr& slot, ConstLogPtr& log) { slot = std::move(log); });
}

void LogBuffer::WriteMany(std::span<const LogPtr* const> logs) {
  WriteLast(logs, [](ConstLogPtr& slot, const LogPtr* log) { slot = *log; });
}

void LogBuffer::TakeMany(std::span<LogPtr* const> logs) {
  WriteLast(logs, [](ConstLogPtr& slot, LogPtr* log) { slot = std::move(*log); });
}

std::vector<ConstLogPtr> LogBuffer::Read() const {
  std::shared_lock lock(mu_);
  std::vector<ConstLogPtr> out;
  out.reserve(count_);
  // Before the first write `slots_` is empty, but `count_` is 0 too, so the modulo is not reached.
  for (size_t i = 0; i < count_; ++i) out.push_back(slots_[(start_ + i) % slots_.size()]);
  return out;
}

void LogBuffer::Reset() {
  std::unique_lock lock(mu_);
  // Dropping the references as well lets the records go as soon as their
  // other holders are done with them.
  for (auto& slot : slots_) slot.reset();
  // The slots themselves stay, so later writes need not make them again.
  start_ = count_ = next_ = 0;
}

}  // namespace mv::ilog
