/*
 * The adding calls only record cases; the work happens in Wait. It locks the distinct channels,
 * polls the cases in random order and returns the first that is ready, or else the default case.
 * With neither, it queues a node for each channel case, registers cancel callbacks and timers, and
 * parks on a Waiter that they compete to fire. On waking it withdraws what the losing cases left
 * behind, because the nodes and the Waiter live on Wait's own stack.
 */
#include "base/task/select.h"

#include <algorithm>
#include <memory>
#include <stop_token>
#include <thread>

#include "base/task/waiter.h"

namespace mv::base {

namespace {

using task_internal::ChanCore;
using task_internal::ChanNode;
using task_internal::FireOnce;
using task_internal::Waiter;

// A cheap per-thread generator for the poll order; quality matters little, speed does.
uint64_t NextRandom() {
  thread_local uint64_t state = [] {
    uint64_t seed = std::hash<std::thread::id>{}(std::this_thread::get_id());
    seed ^= static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    // A xorshift state of zero would stay zero for good, so the low bit is forced on.
    return seed | 1;
  }();
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

// Inline storage for the usual handful of cases, heap beyond.
template <typename T, size_t N>
class SmallArray {
 public:
  explicit SmallArray(size_t n) : n_(n) {
    if (n > N) heap_ = std::make_unique<T[]>(n);
  }
  T& operator[](size_t i) { return heap_ ? heap_[i] : inline_[i]; }
  T* begin() { return heap_ ? heap_.get() : inline_; }
  T* end() { return begin() + n_; }
  size_t size() const { return n_; }

 private:
  size_t n_;
  T inline_[N];
  std::unique_ptr<T[]> heap_;
};

// Does not unlock on destruction: each return path that follows Lock must call Unlock itself. The
// list must hold no channel twice, or the thread would lock a mutex it already owns.
class ChanLocks {
 public:
  explicit ChanLocks(SmallArray<ChanCore*, 8>& chans) : chans_(chans) {}
  void Lock() {
    for (ChanCore* c : chans_) c->mu.lock();
  }
  void Unlock() {
    for (ChanCore* c : chans_) c->mu.unlock();
  }

 private:
  SmallArray<ChanCore*, 8>& chans_;
};

}  // namespace

int Select::Add(const Case& c) {
  const size_t index = size_++;
  // Index 7 is the last inline case; index 8 lands in more_[0], where At looks for it.
  if (index < kInline) {
    inline_[index] = c;
  } else {
    more_.push_back(c);
  }
  if (c.kind == Kind::kDefault) default_ = static_cast<int>(index);
  return static_cast<int>(index);
}

int Select::Done(const ContextPtr& ctx) {
  Case c;
  c.kind = Kind::kDone;
  c.ctx = ctx.get();
  return Add(c);
}

int Select::After(std::chrono::nanoseconds d, Clock& clock) {
  Case c;
  c.kind = Kind::kTimer;
  c.relative = true;
  c.after = d;
  c.clock = &clock;
  return Add(c);
}

int Select::Deadline(SteadyTime when, Clock& clock) {
  Case c;
  c.kind = Kind::kTimer;
  c.when = when;
  c.clock = &clock;
  return Add(c);
}

int Select::Default() {
  Case c;
  c.kind = Kind::kDefault;
  return Add(c);
}

int Select::Wait() {
  const size_t n = size_;
  if (n == 0) return -1;

  // Random poll order over the cases that can become ready.
  SmallArray<int, kInline> order(n);
  size_t polled = 0;
  size_t chan_cases = 0;
  for (size_t i = 0; i < n; ++i) {
    Case& c = At(i);
    if (c.kind == Kind::kDefault) continue;
    if (c.kind == Kind::kRecv || c.kind == Kind::kSend) ++chan_cases;
    if (c.kind == Kind::kTimer && c.relative) c.when = c.clock->SteadyNow() + c.after;
    order[polled++] = static_cast<int>(i);
  }
  // Fisher-Yates shuffle of the filled part only. With three cases, slot 2 swaps with one of slots
  // 0 to 2, then slot 1 with one of slots 0 to 1.
  for (size_t i = polled; i > 1; --i) {
    std::swap(order[i - 1], order[NextRandom() % i]);
  }

  // Every distinct channel, locked in address order so that concurrent selects can't deadlock.
  SmallArray<ChanCore*, kInline> chans(chan_cases);
  {
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
      Case& c = At(i);
      if (c.kind == Kind::kRecv || c.kind == Kind::kSend) chans[k++] = c.chan;
    }
  }
  std::sort(chans.begin(), chans.end());
  // Sorting put equal pointers side by side, so a channel used by two cases shrinks to one entry:
  // A, A, B becomes A, B with size 2.
  SmallArray<ChanCore*, kInline> unique(
      static_cast<size_t>(std::unique(chans.begin(), chans.end()) - chans.begin()));
  std::copy(chans.begin(), chans.begin() + unique.size(), unique.begin());
  ChanLocks locks(unique);

  // Held from the first poll until the nodes are queued. Releasing in between would let a peer
  // find no waiter on a channel that was just polled as not ready, and its wake-up would be
  // missed.
  locks.Lock();
  for (size_t k = 0; k < polled; ++k) {
    const int i = order[k];
    Case& c = At(i);
    bool ok = false;
    bool ready = false;
    switch (c.kind) {
      case Kind::kRecv:
        // The value of ok is not needed here: a closed and drained channel completes the case too
        // and shows as an empty *out.
        ready = c.chan->RecvReadyLocked(c.slot, &ok);
        break;
      case Kind::kSend:
        ready = c.chan->SendReadyLocked(c.slot, &ok);
        if (ready && c.status != nullptr) {
          *c.status = ok ? Ok() : Status(Fail(ClosedChanError()));
        }
        break;
      case Kind::kDone:
        ready = c.ctx != nullptr && c.ctx->Done();
        break;
      case Kind::kTimer:
        ready = c.clock->SteadyNow() >= c.when;
        break;
      case Kind::kDefault:
        break;
    }
    if (ready) {
      locks.Unlock();
      return i;
    }
  }
  if (default_ >= 0) {
    locks.Unlock();
    return default_;
  }

  // Nothing ready: queue on every channel, then sleep until one party wins the waiter.
  Waiter w;
  // Indexed by case, not by channel, so that nodes[fired] is the winner's node; entries of other
  // kinds stay unused.
  SmallArray<ChanNode, kInline> nodes(n);
  for (size_t i = 0; i < n; ++i) {
    Case& c = At(i);
    if (c.kind != Kind::kRecv && c.kind != Kind::kSend) continue;
    ChanNode& node = nodes[i];
    node.waiter = &w;
    node.slot = c.slot;
    node.index = static_cast<int>(i);
    node.is_send = c.kind == Kind::kSend;
    c.chan->EnqueueLocked(&node);
  }
  locks.Unlock();

  SmallArray<std::optional<std::stop_callback<FireOnce>>, kInline> on_cancel(n);
  SmallArray<TimerId, kInline> timers(n);
  for (size_t i = 0; i < n; ++i) {
    Case& c = At(i);
    // Inline storage starts uninitialised, and the clean-up below reads 0 as "no timer".
    timers[i] = 0;
    if (c.kind == Kind::kDone && c.ctx != nullptr) {
      std::stop_token token = c.ctx->stop_token();
      // If stop was requested after the poll, the callback runs inside this constructor, so the
      // cancellation still fires the waiter.
      if (token.stop_possible()) on_cancel[i].emplace(token, FireOnce{&w, static_cast<int>(i)});
    } else if (c.kind == Kind::kTimer) {
      timers[i] = c.clock->AfterFunc(c.when, FireOnce{&w, static_cast<int>(i)});
      // A fake clock moved past `when` since the poll runs it only at its next Advance.
      if (c.clock->SteadyNow() >= c.when) w.TryFire(static_cast<int>(i));
    }
  }

  const int fired = w.Park();

  for (size_t i = 0; i < n; ++i) {
    // Destroying a stop_callback waits for a call running on another thread, so none can touch the
    // waiter after this.
    on_cancel[i].reset();
    if (timers[i] != 0) At(i).clock->StopTimer(timers[i]);
  }
  // Whoever won the waiter through a channel took that node off already; the others are still
  // queued. With a single channel case fired through it there is nothing left to unlink.
  const bool fired_by_chan = At(fired).kind == Kind::kRecv || At(fired).kind == Kind::kSend;
  if (chan_cases > 1 || (chan_cases == 1 && !fired_by_chan)) {
    locks.Lock();
    for (size_t i = 0; i < n; ++i) {
      Case& c = At(i);
      if (c.kind == Kind::kRecv || c.kind == Kind::kSend) c.chan->RemoveLocked(&nodes[i]);
    }
    locks.Unlock();
  }

  Case& c = At(fired);
  if (c.kind == Kind::kSend && c.status != nullptr) {
    *c.status = nodes[fired].ok ? Ok() : Status(Fail(ClosedChanError()));
  }
  return fired;
}

}  // namespace mv::base
