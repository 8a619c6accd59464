#include "base/task/context.h"

#include <algorithm>
#include <utility>

#include "base/task/waiter.h"

namespace mv::base {

namespace {

using task_internal::FireOnce;
using task_internal::Waiter;

}  // namespace

Context::Context(Clock* clock, bool cancellable) : clock_(clock) {
  if (cancellable) {
    source_.emplace();
    token_ = source_->get_token();
  }
}

Context::~Context() {
  // Unhook from the parent first so that its cancellation can no longer reach this object.
  parent_link_.reset();
  clock_->StopTimer(deadline_timer_.load(std::memory_order_acquire));
}

void Context::ParentLink::operator()() const noexcept { child->Cancel(parent->reason()); }

void Context::Cancel(Reason reason) const {
  if (!source_) return;
  Reason expected = Reason::kNone;
  if (!reason_.compare_exchange_strong(expected, reason, std::memory_order_acq_rel)) return;
  source_->request_stop();
}

Status Context::Err() const {
  switch (reason()) {
    case Reason::kNone:
      return Ok();
    case Reason::kCanceled:
      return Fail(Error("context canceled", std::string(kKindCanceled)));
    case Reason::kDeadline:
      return Fail(Error("context deadline exceeded", std::string(kKindDeadline)));
  }
  return Ok();
}

void Context::Wait() const {
  if (Done()) return;
  Waiter w;
  std::stop_callback<FireOnce> on_cancel(token_, FireOnce{&w, 0});
  w.Park();
}

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  if (Done() || timeout <= std::chrono::nanoseconds(0)) return Done();
  Waiter w;
  std::stop_callback<FireOnce> on_cancel(token_, FireOnce{&w, 0});
  const SteadyTime until = clock_->SteadyNow() + timeout;
  const TimerId timer = clock_->AfterFunc(until, FireOnce{&w, 1});
  // A fake clock may have been advanced past `until` before the callback was armed.
  if (clock_->SteadyNow() >= until) w.TryFire(1);
  w.Park();
  clock_->StopTimer(timer);
  return Done();
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  return CancelRegistration(
      std::make_unique<std::stop_callback<std::function<void()>>>(token_, std::move(fn)));
}

ContextPtr Background() {
  static const ContextPtr* root =
      new ContextPtr(std::shared_ptr<const Context>(new Context(&RealClock(), false)));
  return *root;
}

ContextPtr Background(Clock& clock) {
  return std::shared_ptr<const Context>(new Context(&clock, false));
}

ContextAndCancel Context::Derive(const ContextPtr& parent_in, std::optional<SteadyTime> deadline) {
  const ContextPtr parent = parent_in ? parent_in : Background();
  std::shared_ptr<Context> child(new Context(parent->clock_, true));
  child->deadline_ = parent->deadline_;
  if (deadline && (!child->deadline_ || *deadline < *child->deadline_)) child->deadline_ = deadline;
  // Runs at once when the parent already ended.
  child->parent_link_.emplace(parent->token_, ParentLink{child.get(), parent.get()});

  std::weak_ptr<const Context> weak = child;
  // A deadline taken over from the parent is armed here too: the parent's own timer goes with
  // the parent's object, which may be destroyed long before the child ends.
  if (child->deadline_ && !child->Done()) {
    const SteadyTime when = *child->deadline_;
    if (when <= child->clock_->SteadyNow()) {
      child->Cancel(Reason::kDeadline);
    } else {
      child->deadline_timer_.store(child->clock_->AfterFunc(when,
                                                            [weak] {
                                                              if (auto c = weak.lock()) {
                                                                c->Cancel(Reason::kDeadline);
                                                              }
                                                            }),
                                   std::memory_order_release);
      // A fake clock may have been advanced past the deadline before the callback was armed.
      if (when <= child->clock_->SteadyNow()) child->Cancel(Reason::kDeadline);
    }
  }
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) {
      c->Cancel(Reason::kCanceled);
      // Frees the clock's slot early; a context that lives on after its cancel is common.
      c->clock_->StopTimer(c->deadline_timer_.exchange(0, std::memory_order_acq_rel));
    }
  };
  return {std::move(child), std::move(cancel)};
}

ContextAndCancel WithCancel(const ContextPtr& parent) {
  return Context::Derive(parent, std::nullopt);
}

ContextAndCancel WithDeadline(const ContextPtr& parent, SteadyTime deadline) {
  return Context::Derive(parent, deadline);
}

ContextAndCancel WithTimeout(const ContextPtr& parent, std::chrono::nanoseconds timeout) {
  Clock& clock = parent ? parent->clock() : RealClock();
  return Context::Derive(parent, clock.SteadyNow() + timeout);
}

Status Sleep(const ContextPtr& ctx_in, std::chrono::nanoseconds d) {
  const ContextPtr ctx = ctx_in ? ctx_in : Background();
  if (ctx->Done()) return ctx->Err();
  if (d <= std::chrono::nanoseconds(0)) return Ok();
  Clock& clock = ctx->clock();
  Waiter w;
  std::stop_callback<FireOnce> on_cancel(ctx->stop_token(), FireOnce{&w, 0});
  const SteadyTime until = clock.SteadyNow() + d;
  const TimerId timer = clock.AfterFunc(until, FireOnce{&w, 1});
  if (clock.SteadyNow() >= until) w.TryFire(1);
  const int fired = w.Park();
  clock.StopTimer(timer);
  if (fired == 1) return Ok();
  return ctx->Err();
}

}  // namespace mv::base
