#include "base/task/wait_group.h"

#include <stop_token>

namespace mv::base {

void WaitGroup::Add(int64_t n) {
  std::lock_guard lock(mu_);
  count_ += n;
  if (count_ <= 0) {
    count_ = 0;
    cv_.notify_all();
  }
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ == 0; });
}

bool WaitGroup::Wait(const ContextPtr& ctx) const {
  if (!ctx) {
    Wait();
    return true;
  }
  std::stop_token token = ctx->stop_token();
  // Registered before taking the lock: the callback runs at once when the context already ended.
  std::stop_callback on_cancel(token, [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ == 0 || token.stop_requested(); });
  return count_ == 0;
}

int64_t WaitGroup::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

}  // namespace mv::base
