// Items per second through the pushers' work queue (Streamer) with 1 and 8 workers and, as the
// baseline of the same run, through a plain bounded queue guarded by one mutex and two condition
// variables, served by the same number of worker threads performing the same items. One producer
// pushes; each item's work is a counter increment, so the figures measure the queue itself.
// Compare the items_per_second columns; the absolute figures depend on the machine.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/integration/streamer.h"
#include "pkg/log/log.h"

namespace {

using mv::integration::Item;
using mv::integration::Streamer;

constexpr size_t kCapacity = 1000;

// The plain baseline: the textbook bounded queue.
class PlainQueue {
 public:
  explicit PlainQueue(int workers) {
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { Run(); });
  }
  ~PlainQueue() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    not_empty_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void Push(Item item) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return items_.size() < kCapacity; });
    items_.push_back(std::move(item));
    lock.unlock();
    not_empty_.notify_one();
  }

 private:
  void Run() {
    auto ctx = mv::base::Background();
    for (;;) {
      std::unique_lock lock(mu_);
      not_empty_.wait(lock, [&] { return stop_ || !items_.empty(); });
      if (stop_) return;
      Item item = std::move(items_.front());
      items_.pop_front();
      lock.unlock();
      not_full_.notify_one();
      (void)item.Do(ctx, item.Data);
    }
  }

  std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<Item> items_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

Item CountingItem(std::atomic<int64_t>* done) {
  return Item{int64_t{1}, [done](const mv::base::ContextPtr&, std::any& data) {
                done->fetch_add(std::any_cast<int64_t>(data), std::memory_order_relaxed);
                return mv::base::Ok();
              }};
}

void WaitFor(const std::atomic<int64_t>& done, int64_t n) {
  while (done.load(std::memory_order_relaxed) < n) std::this_thread::yield();
}

// Items per benchmark iteration: each iteration pushes a burst and waits until it is performed,
// so that the figure covers the whole trip and not only the queueing.
constexpr int64_t kBurst = 10000;

void BM_PlainQueue(benchmark::State& state) {
  std::atomic<int64_t> done{0};
  int64_t want = 0;
  {
    PlainQueue q(static_cast<int>(state.range(0)));
    for (auto _ : state) {
      for (int64_t i = 0; i < kBurst; ++i) q.Push(CountingItem(&done));
      want += kBurst;
      WaitFor(done, want);
    }
  }
  state.SetItemsProcessed(want);
}

void BM_Streamer(benchmark::State& state) {
  mv::log::SetLevelWithName("info");
  std::atomic<int64_t> done{0};
  int64_t want = 0;
  {
    Streamer s("bench", kCapacity, static_cast<int>(state.range(0)));
    (void)s.Start();
    for (auto _ : state) {
      for (int64_t i = 0; i < kBurst; ++i) s.Push(CountingItem(&done));
      want += kBurst;
      WaitFor(done, want);
    }
    (void)s.Stop();
  }
  state.SetItemsProcessed(want);
}

BENCHMARK(BM_PlainQueue)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_Streamer)->Arg(1)->Arg(8)->UseRealTime();

}  // namespace
