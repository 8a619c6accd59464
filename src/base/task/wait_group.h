// WaitGroup: waits for a set of tasks to finish.
//
// The starter calls `Add` before it starts each task, every task calls `Done` when it ends, and an
// owner blocks in `Wait` (or `Wait(ctx)`, to bound the wait by a context's end or deadline).
// Thread-safe. A `Done` without a matching `Add` is ignored, so the counter never goes negative.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/task/context.h"

namespace mv::base {

class WaitGroup {
 public:
  void Add(int64_t n = 1);
  void Done();
  void Wait() const;
  // True when the count reached zero, false when `ctx` ended first.
  bool Wait(const ContextPtr& ctx) const;
  int64_t Count() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int64_t count_ = 0;
};

}  // namespace mv::base
