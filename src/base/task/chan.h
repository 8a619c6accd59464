// Channels: typed hand-over of values between tasks.
//
// `Chan<T>` is a handle: copies refer to the same channel, which lives while any copy does.
// Capacity 0 is a true rendezvous: `Send` returns only once a receiver took the value. Capacity N
// is a bounded queue whose `Send` blocks while it is full. Blocking calls give up when their
// context ends. `Close` lets receivers drain what is buffered and then see the channel closed;
// sending on a closed channel is an error, never a crash. Every operation is thread-safe and none
// allocates per value (the buffer is allocated once).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/task/context.h"
#include "base/task/waiter.h"

namespace mv::base {

// Kind of the error of a send on a closed channel.
inline constexpr std::string_view kKindClosed = "closed";
// "send on closed channel", of kind "closed".
Error ClosedChanError();

class Select;

namespace task_internal {

// One blocked operation queued on a channel. Lives on the blocked thread's stack.
struct ChanNode {
  Waiter* waiter = nullptr;
  // send: T* to move from (the first of `count`); receive: std::optional<T>* to fill
  void* slot = nullptr;
  // A send of several values (SendMany): receivers take them in turn while the node stays
  // queued, and the sender is let go once the last is taken (or it gives up).
  size_t count = 1;
  size_t taken = 0;  // of a send of several values, how many were taken
  int index = 0;     // what the waiter is fired with
  bool is_send = false;
  bool ok = false;  // set by the claimer: value delivered (false: the channel was closed)
  bool linked = false;
  ChanNode* prev = nullptr;
  ChanNode* next = nullptr;
};

class NodeList {
 public:
  bool empty() const { return head_ == nullptr; }
  ChanNode* front() const { return head_; }
  void PushBack(ChanNode* n) {
    n->linked = true;
    n->prev = tail_;
    n->next = nullptr;
    if (tail_ != nullptr) {
      tail_->next = n;
    } else {
      head_ = n;
    }
    tail_ = n;
  }
  void Remove(ChanNode* n) {
    if (n->prev != nullptr) {
      n->prev->next = n->next;
    } else {
      head_ = n->next;
    }
    if (n->next != nullptr) {
      n->next->prev = n->prev;
    } else {
      tail_ = n->prev;
    }
    n->prev = n->next = nullptr;
    n->linked = false;
  }
  // Takes queued operations off the front until one can be won; nodes whose waiter was already
  // won elsewhere (another select case, a cancellation) are dropped on the way.
  ChanNode* PopClaimable() {
    while (head_ != nullptr) {
      ChanNode* n = head_;
      Remove(n);
      if (n->waiter->TryClaim()) return n;
    }
    return nullptr;
  }

 private:
  ChanNode* head_ = nullptr;
  ChanNode* tail_ = nullptr;
};

// The type-erased side of a channel that Select works with. All *Locked calls need `mu`.
class ChanCore {
 public:
  virtual ~ChanCore() = default;

  // Completes a send of *static_cast<T*>(value) now if possible. *ok is false when the channel is
  // closed (which also counts as completed).
  virtual bool SendReadyLocked(void* value, bool* ok) = 0;
  // Completes a receive into *static_cast<std::optional<T>*>(out) now if possible; *ok is false
  // (and *out empty) when the channel is closed and drained.
  virtual bool RecvReadyLocked(void* out, bool* ok) = 0;

  void EnqueueLocked(ChanNode* n) { (n->is_send ? senders_ : receivers_).PushBack(n); }
  void RemoveLocked(ChanNode* n) {
    if (n->linked) (n->is_send ? senders_ : receivers_).Remove(n);
  }
  bool senders_blocked_locked() const { return !senders_.empty(); }
  bool receivers_blocked_locked() const { return !receivers_.empty(); }

  std::mutex mu;

 protected:
  NodeList senders_;
  NodeList receivers_;
  bool closed_ = false;
};

// Parks the owner of `w` until it is fired, firing it with `ctx_index` when `ctx` ends.
int ParkWithContext(Waiter& w, const Context* ctx, int ctx_index);

template <typename T>
class ChanState final : public ChanCore {
 public:
  explicit ChanState(size_t capacity) : buf_(capacity) {}

  bool SendReadyLocked(void* value, bool* ok) override {
    return SendLocked(static_cast<T*>(value), ok);
  }
  bool RecvReadyLocked(void* out, bool* ok) override {
    return RecvLocked(static_cast<std::optional<T>*>(out), ok);
  }

  bool SendLocked(T* value, bool* ok) {
    if (closed_) {
      *ok = false;
      return true;
    }
    if (ChanNode* r = receivers_.PopClaimable()) {
      static_cast<std::optional<T>*>(r->slot)->emplace(std::move(*value));
      r->ok = true;
      r->waiter->Fire(r->index);
      *ok = true;
      return true;
    }
    if (count_ < buf_.size()) {
      buf_[(head_ + count_) % buf_.size()].emplace(std::move(*value));
      ++count_;
      *ok = true;
      return true;
    }
    return false;
  }

  bool RecvLocked(std::optional<T>* out, bool* ok) {
    if (count_ > 0) {
      out->emplace(std::move(*buf_[head_]));
      buf_[head_].reset();
      head_ = (head_ + 1) % buf_.size();
      --count_;
      // A blocked sender's value moves into the freed place, keeping the queue's order.
      if (T* v = TakeFromSenderLocked()) {
        buf_[(head_ + count_) % buf_.size()].emplace(std::move(*v));
        ++count_;
        FinishTakeLocked();
      }
      *ok = true;
      return true;
    }
    if (T* v = TakeFromSenderLocked()) {
      out->emplace(std::move(*v));
      FinishTakeLocked();
      *ok = true;
      return true;
    }
    if (closed_) {
      out->reset();
      *ok = false;
      return true;
    }
    return false;
  }

  bool CloseLocked() {
    if (closed_) return false;
    closed_ = true;
    while (ChanNode* r = receivers_.PopClaimable()) {
      static_cast<std::optional<T>*>(r->slot)->reset();
      r->ok = false;
      r->waiter->Fire(r->index);
    }
    while (ChanNode* s = senders_.PopClaimable()) {
      s->ok = false;
      s->waiter->Fire(s->index);
    }
    return true;
  }

  // The next value of the first sender still waiting, to be moved from before
  // `FinishTakeLocked`; null when no sender waits. Senders that gave up are dropped on the way.
  T* TakeFromSenderLocked() {
    while (ChanNode* s = senders_.front()) {
      if (s->count == 1) {
        senders_.Remove(s);
        if (!s->waiter->TryClaim()) continue;
        taking_ = s;
        return static_cast<T*>(s->slot);
      }
      // A sender of several values is won only with its last one; until then one that gave up
      // has been claimed by its context.
      if (s->waiter->claimed()) {
        senders_.Remove(s);
        continue;
      }
      taking_ = s;
      return static_cast<T*>(s->slot) + s->taken;
    }
    return nullptr;
  }
  // Counts the value taken and lets its sender go when it was its last one. A sender whose
  // context won its waiter meanwhile reads `taken` once it holds the lock again.
  void FinishTakeLocked() {
    ChanNode* s = std::exchange(taking_, nullptr);
    if (s->count == 1) {
      s->ok = true;
      s->waiter->Fire(s->index);
      return;
    }
    if (++s->taken < s->count) return;
    senders_.Remove(s);
    if (s->waiter->TryClaim()) {
      s->ok = true;
      s->waiter->Fire(s->index);
    }
  }

  bool closed_locked() const { return closed_; }
  size_t len_locked() const { return count_; }
  size_t cap() const { return buf_.size(); }

 private:
  std::vector<std::optional<T>> buf_;
  size_t head_ = 0;
  size_t count_ = 0;
  ChanNode* taking_ = nullptr;  // between TakeFromSenderLocked and FinishTakeLocked
};

}  // namespace task_internal

template <typename T>
class Chan {
 public:
  // A new channel holding up to `capacity` values (0: rendezvous).
  explicit Chan(size_t capacity = 0)
      : state_(std::make_shared<task_internal::ChanState<T>>(capacity)) {}

  // Blocks until a receiver took `value` (capacity 0) or it is queued. Fails with the context's
  // error when `ctx` ends first (also when it had already ended), and with ClosedChanError() when
  // the channel is or gets closed; the value is then dropped.
  Status Send(const ContextPtr& ctx, T value) const { return SendImpl(ctx.get(), &value); }
  // As above with a context that never ends.
  Status Send(T value) const { return SendImpl(nullptr, &value); }

  // Blocks until a value arrives. Empty when the channel is closed and drained, or when `ctx`
  // ended first (also when it had already ended); tell the two apart with ctx->Done().
  std::optional<T> Recv(const ContextPtr& ctx) const { return RecvImpl(ctx.get()); }
  std::optional<T> Recv() const { return RecvImpl(nullptr); }

  // Sends the values in order: as many as find room (or a blocked receiver) at once, then the
  // rest as one wait, taken by receivers in turn as `Send`'s value would be (on a rendezvous
  // channel each one by a receiver), so that the sender is woken once rather than per value.
  // Returns how many were sent: all, or fewer when `ctx` ended or the channel closed first (the
  // others are dropped). Clears `values`.
  size_t SendMany(const ContextPtr& ctx, std::vector<T>& values) const {
    size_t sent = 0;
    auto& s = *state_;
    std::unique_lock lock(s.mu);
    while (sent < values.size()) {
      bool ok = false;
      if (!s.SendLocked(&values[sent], &ok)) break;
      if (!ok) {
        lock.unlock();
        values.clear();
        return sent;
      }
      ++sent;
    }
    if (sent < values.size() && (ctx == nullptr || !ctx->Done())) {
      task_internal::Waiter w;
      task_internal::ChanNode node;
      node.waiter = &w;
      node.slot = &values[sent];
      node.count = values.size() - sent;
      node.is_send = true;
      s.EnqueueLocked(&node);
      lock.unlock();
      (void)task_internal::ParkWithContext(w, ctx.get(), 1);
      lock.lock();
      s.RemoveLocked(&node);
      sent += node.count == 1 ? (node.ok ? 1 : 0) : node.taken;
    }
    lock.unlock();
    values.clear();
    return sent;
  }

  // Sends only when that needs no waiting: a receiver is blocked, or there is room. False when it
  // could not (the value is dropped) or the channel is closed.
  bool TrySend(T value) const {
    std::lock_guard lock(state_->mu);
    bool ok = false;
    return state_->SendLocked(&value, &ok) && ok;
  }
  // A value if one is buffered or a sender is blocked; empty otherwise (see Closed()).
  std::optional<T> TryRecv() const {
    std::optional<T> out;
    bool ok = false;
    std::lock_guard lock(state_->mu);
    state_->RecvLocked(&out, &ok);
    return out;
  }

  // Takes up to `max` values under one lock: the buffered ones and those of blocked senders, in
  // order, appended to `out`. Returns how many. Senders blocked on a full channel are let go
  // together and find it empty, instead of one being woken (and blocking again) per value taken.
  size_t TryRecvMany(std::vector<T>& out, size_t max) const {
    size_t n = 0;
    std::lock_guard lock(state_->mu);
    while (n < max) {
      std::optional<T> v;
      bool ok = false;
      if (!state_->RecvLocked(&v, &ok) || !ok) break;
      out.push_back(std::move(*v));
      ++n;
    }
    return n;
  }

  // Closes the channel: blocked senders fail, blocked receivers see it closed once the buffer is
  // drained. Returns false when it was already closed.
  bool Close() const {
    std::lock_guard lock(state_->mu);
    return state_->CloseLocked();
  }
  bool Closed() const {
    std::lock_guard lock(state_->mu);
    return state_->closed_locked();
  }

  size_t Len() const {
    std::lock_guard lock(state_->mu);
    return state_->len_locked();
  }
  size_t Cap() const { return state_->cap(); }
  // True while a sender (a receiver) waits on the channel: lets tests wait for one without
  // sleeping.
  bool HasBlockedSender() const {
    std::lock_guard lock(state_->mu);
    return state_->senders_blocked_locked();
  }
  bool HasBlockedReceiver() const {
    std::lock_guard lock(state_->mu);
    return state_->receivers_blocked_locked();
  }

  friend bool operator==(const Chan& a, const Chan& b) { return a.state_ == b.state_; }

 private:
  friend class Select;

  Status SendImpl(const Context* ctx, T* value) const {
    if (ctx != nullptr && ctx->Done()) return ctx->Err();
    auto& s = *state_;
    std::unique_lock lock(s.mu);
    bool ok = false;
    if (s.SendLocked(value, &ok)) {
      lock.unlock();
      if (ok) return Ok();
      return Fail(ClosedChanError());
    }
    task_internal::Waiter w;
    task_internal::ChanNode node;
    node.waiter = &w;
    node.slot = value;
    node.index = 0;
    node.is_send = true;
    s.EnqueueLocked(&node);
    lock.unlock();
    if (task_internal::ParkWithContext(w, ctx, 1) == 0) {
      if (node.ok) return Ok();
      return Fail(ClosedChanError());
    }
    {
      std::lock_guard relock(s.mu);
      s.RemoveLocked(&node);
    }
    // Only a context ends a wait early; the check keeps the compiler from doubting it.
    return ctx != nullptr ? ctx->Err() : Fail(ClosedChanError());
  }

  std::optional<T> RecvImpl(const Context* ctx) const {
    std::optional<T> out;
    if (ctx != nullptr && ctx->Done()) return out;
    auto& s = *state_;
    std::unique_lock lock(s.mu);
    bool ok = false;
    if (s.RecvLocked(&out, &ok)) return out;
    task_internal::Waiter w;
    task_internal::ChanNode node;
    node.waiter = &w;
    node.slot = &out;
    node.index = 0;
    node.is_send = false;
    s.EnqueueLocked(&node);
    lock.unlock();
    if (task_internal::ParkWithContext(w, ctx, 1) == 0) return out;
    {
      std::lock_guard relock(s.mu);
      s.RemoveLocked(&node);
    }
    return out;
  }

  std::shared_ptr<task_internal::ChanState<T>> state_;
};

}  // namespace mv::base
