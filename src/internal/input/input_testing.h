// Tests only: an ingester for the tests of the inputs, standing in for the pipeline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/eventually.h"
#include "internal/types/interfaces.h"

namespace mv::input::testing {

// Keeps every message handed to it. While held, Ingest waits until released or stopped, to
// stand in for a stalled pipeline; a message still held at the stop is dropped.
class HoldingIngester : public types::Ingester {
 public:
  explicit HoldingIngester(std::string name) : name_(std::move(name)) {}

  void Ingest(ilog::Message msg) override {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_ || stopped_; });
    if (stopped_ && hold_) return;
    msgs_.push_back(std::move(msg));
    cv_.notify_all();
  }
  std::string Name() const override { return name_; }
  base::Status Stop() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
    return base::Ok();
  }

  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // Waits until at least `n` messages arrived (for at most `limit`); all of them.
  std::vector<ilog::Message> WaitFor(
      size_t n, std::chrono::milliseconds limit = testwait::ScaledWait(std::chrono::seconds(60))) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return msgs_.size() >= n; });
    return msgs_;
  }
  // Waits until `n` calls of Ingest began, held or not.
  bool WaitEntered(
      int n, std::chrono::milliseconds limit = testwait::ScaledWait(std::chrono::seconds(60))) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return entered_ >= n; });
  }
  std::vector<ilog::Message> Messages() {
    std::lock_guard lock(mu_);
    return msgs_;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return msgs_.size();
  }
  bool stopped() {
    std::lock_guard lock(mu_);
    return stopped_;
  }

 private:
  const std::string name_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ilog::Message> msgs_;
  int entered_ = 0;
  bool hold_ = false;
  bool stopped_ = false;
};

}  // namespace mv::input::testing
