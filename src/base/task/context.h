// Contexts: cancellation trees with deadlines.
//
// A `Context` tells long-running work when to give up. Cancelling a context cancels every context
// derived from it; a context with a deadline cancels itself when the deadline passes on its
// `Clock`. Components take a `ContextPtr` in their blocking calls (`Chan::Send`, `Select`, `Sleep`)
// and in their task loops. Contexts are shared (`std::shared_ptr`) and fully thread-safe; a
// cancellation is visible through `Done`, `Err`, `Wait`, `OnCancel` and the std::stop_token, so
// that std::jthread and std::condition_variable_any can take part too.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/error.h"
#include "base/task/clock.h"

namespace mv::base {

class Context;
using ContextPtr = std::shared_ptr<const Context>;

// Ends a context made by WithCancel/WithTimeout/WithDeadline. Calling it more than once, or after
// the context ended on its own, does nothing. Copyable; safe from any thread.
using CancelFunc = std::function<void()>;

struct ContextAndCancel {
  ContextPtr ctx;
  CancelFunc cancel;
};

// Registration of a callback made with `Context::OnCancel`. Destroying it (or `Reset`) removes the
// callback; when the callback is running at that moment on another thread, waits until it
// returned. Movable.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept = default;
  CancelRegistration& operator=(CancelRegistration&&) noexcept = default;
  ~CancelRegistration() = default;
  void Reset() { cb_.reset(); }

 private:
  friend class Context;
  explicit CancelRegistration(std::unique_ptr<std::stop_callback<std::function<void()>>> cb)
      : cb_(std::move(cb)) {}
  std::unique_ptr<std::stop_callback<std::function<void()>>> cb_;
};

class Context {
 public:
  enum class Reason : int { kNone = 0, kCanceled = 1, kDeadline = 2 };

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // True once the context ended.
  bool Done() const { return reason_.load(std::memory_order_acquire) != Reason::kNone; }

  // Ok while the context runs; afterwards an Error of kind "canceled" ("context canceled") or
  // "deadline" ("context deadline exceeded"). A context ended by its parent reports the parent's.
  Status Err() const;
  Reason reason() const { return reason_.load(std::memory_order_acquire); }

  // The earliest deadline of this context and its ancestors, in the clock's monotonic time.
  std::optional<SteadyTime> Deadline() const { return deadline_; }

  // Blocks until the context ended.
  void Wait() const;
  // Blocks until the context ended or `timeout` passed on the context's clock; returns Done().
  bool WaitFor(std::chrono::nanoseconds timeout) const;

  // Runs `fn` once when the context ends: at once on the calling thread when it already has,
  // otherwise on the thread that ends it (a canceller, or the clock's thread for a deadline).
  // `fn` must be short and must not block.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

  // Requested to stop once the context ended; can't be stopped for Background().
  std::stop_token stop_token() const { return token_; }

  Clock& clock() const { return *clock_; }

 private:
  friend ContextPtr Background();
  friend ContextPtr Background(Clock& clock);
  friend ContextAndCancel WithCancel(const ContextPtr& parent);
  friend ContextAndCancel WithDeadline(const ContextPtr& parent, SteadyTime deadline);
  friend ContextAndCancel WithTimeout(const ContextPtr& parent, std::chrono::nanoseconds timeout);

  struct ParentLink {
    const Context* child;
    const Context* parent;
    void operator()() const noexcept;
  };

  Context(Clock* clock, bool cancellable);
  void Cancel(Reason reason) const;
  static ContextAndCancel Derive(const ContextPtr& parent, std::optional<SteadyTime> deadline);

  Clock* clock_;
  mutable std::optional<std::stop_source> source_;
  std::stop_token token_;
  mutable std::atomic<Reason> reason_{Reason::kNone};
  std::optional<SteadyTime> deadline_;
  std::optional<std::stop_callback<ParentLink>> parent_link_;
  mutable std::atomic<TimerId> deadline_timer_{0};
};

// The root context: never ends, runs on RealClock().
ContextPtr Background();
// A root context that never ends and whose deadlines (of itself and of every context derived from
// it) run on `clock`, which must outlive them; tests pass a FakeClock.
ContextPtr Background(Clock& clock);

ContextAndCancel WithCancel(const ContextPtr& parent);
// Ends by itself with "deadline" when the clock's monotonic time reaches `deadline`.
ContextAndCancel WithDeadline(const ContextPtr& parent, SteadyTime deadline);
ContextAndCancel WithTimeout(const ContextPtr& parent, std::chrono::nanoseconds timeout);

// Waits `d` on the context's clock. Ok when the time passed, the context's error when it ended
// first (also when it had already ended, even for a zero `d`).
Status Sleep(const ContextPtr& ctx, std::chrono::nanoseconds d);

}  // namespace mv::base
