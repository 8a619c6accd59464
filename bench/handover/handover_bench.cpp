// Hand-overs per second between two threads: through Chan<T> (rendezvous and buffered) and,
// as the baseline of the same run, through a one-slot mailbox guarded by a mutex and a condition
// variable. Compare the items_per_second columns; the absolute figures depend on the machine.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "base/task/chan.h"
#include "base/task/context.h"

namespace {

using mv::base::Background;
using mv::base::Chan;
using mv::base::ContextPtr;

// The plain baseline: one slot, one mutex, one condition variable per direction.
class Mailbox {
 public:
  void Put(int64_t v) {
    std::unique_lock lock(mu_);
    empty_cv_.wait(lock, [&] { return !full_; });
    value_ = v;
    full_ = true;
    full_cv_.notify_one();
  }
  int64_t Take() {
    std::unique_lock lock(mu_);
    full_cv_.wait(lock, [&] { return full_; });
    full_ = false;
    empty_cv_.notify_one();
    return value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable full_cv_;
  std::condition_variable empty_cv_;
  int64_t value_ = 0;
  bool full_ = false;
};

void BM_MutexCondvarMailbox(benchmark::State& state) {
  Mailbox box;
  std::thread consumer([&] {
    while (box.Take() >= 0) {
    }
  });
  int64_t i = 0;
  for (auto _ : state) box.Put(i++);
  box.Put(-1);
  consumer.join();
  state.SetItemsProcessed(state.iterations());
}

void BM_ChanStream(benchmark::State& state) {
  Chan<int64_t> ch(static_cast<size_t>(state.range(0)));
  const ContextPtr ctx = Background();
  int64_t sum = 0;
  std::thread consumer([&] {
    while (auto v = ch.Recv(ctx)) sum += *v;
  });
  int64_t i = 0;
  for (auto _ : state) {
    if (!ch.Send(ctx, i++)) state.SkipWithError("send failed");
  }
  ch.Close();
  consumer.join();
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}

// Round trips: each iteration is two hand-overs (there and back).
void BM_MutexCondvarPingPong(benchmark::State& state) {
  Mailbox there;
  Mailbox back;
  std::thread echo([&] {
    for (;;) {
      const int64_t v = there.Take();
      back.Put(v);
      if (v < 0) return;
    }
  });
  int64_t i = 0;
  for (auto _ : state) {
    there.Put(i);
    benchmark::DoNotOptimize(back.Take());
    ++i;
  }
  there.Put(-1);
  back.Take();
  echo.join();
  state.SetItemsProcessed(state.iterations() * 2);
}

void BM_ChanPingPong(benchmark::State& state) {
  Chan<int64_t> there(0);
  Chan<int64_t> back(0);
  const ContextPtr ctx = Background();
  std::thread echo([&] {
    while (auto v = there.Recv(ctx)) {
      if (!back.Send(ctx, *v)) return;
    }
  });
  int64_t i = 0;
  for (auto _ : state) {
    if (!there.Send(ctx, i++)) state.SkipWithError("send failed");
    benchmark::DoNotOptimize(back.Recv(ctx));
  }
  there.Close();
  echo.join();
  state.SetItemsProcessed(state.iterations() * 2);
}

BENCHMARK(BM_MutexCondvarMailbox)->UseRealTime();
BENCHMARK(BM_ChanStream)->Arg(0)->Arg(1)->Arg(1024)->UseRealTime();
BENCHMARK(BM_MutexCondvarPingPong)->UseRealTime();
BENCHMARK(BM_ChanPingPong)->UseRealTime();

}  // namespace
