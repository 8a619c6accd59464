// Select: wait on several channel operations, contexts and time-outs at once.
//
// A task loop that serves more than one source builds a `Select` with its cases, then calls
// `Wait`, which completes exactly one case and returns its index (the value that the case's
// adding call returned). When several cases are ready at once one is picked at random, so no ready
// case starves. A `Default` case makes the select non-blocking. A Select is used by one thread;
// the channels, contexts and pointers given to it must outlive it. `Wait` may be called again to
// run the same cases once more (time-outs given with `After` restart from each call). Up to eight
// cases need no allocation.
//
//   std::optional<Line> line;
//   std::optional<SysTime> tick;
//   Select sel;
//   const int kLine = sel.Recv(lines, &line);
//   const int kTick = sel.Recv(ticker.C(), &tick);
//   const int kDone = sel.Done(ctx);
//   switch (sel.Wait()) { ... }
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/task/chan.h"
#include "base/task/clock.h"
#include "base/task/context.h"

namespace mv::base {

class Select {
 public:
  Select() = default;
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  // Receives from `ch` into *out; *out is left empty when the channel is closed and drained
  // (that completes the case too).
  template <typename T>
  int Recv(const Chan<T>& ch, std::optional<T>* out) {
    Case c;
    c.kind = Kind::kRecv;
    c.chan = ch.state_.get();
    c.slot = out;
    return Add(c);
  }

  // Sends *value on `ch`; *value is moved from only when this case completes. *status (when
  // given) tells whether it was delivered or the channel was closed.
  template <typename T>
  int Send(const Chan<T>& ch, T* value, Status* status = nullptr) {
    Case c;
    c.kind = Kind::kSend;
    c.chan = ch.state_.get();
    c.slot = value;
    c.status = status;
    return Add(c);
  }

  // Completes when `ctx` ended (never for a null context).
  int Done(const ContextPtr& ctx);
  // Completes once `d` passed on `clock`, counted from each call of Wait.
  int After(std::chrono::nanoseconds d, Clock& clock = RealClock());
  // Completes when `clock`'s monotonic time reaches `when`.
  int Deadline(SteadyTime when, Clock& clock = RealClock());
  // Completes at once when no other case is ready.
  int Default();

  // Completes one case and returns its index. With no cases at all returns -1 at once rather than
  // blocking forever.
  int Wait();

  size_t size() const { return size_; }

 private:
  enum class Kind : uint8_t { kRecv, kSend, kDone, kTimer, kDefault };
  struct Case {
    Kind kind = Kind::kRecv;
    bool relative = false;
    task_internal::ChanCore* chan = nullptr;
    void* slot = nullptr;
    Status* status = nullptr;
    const Context* ctx = nullptr;
    Clock* clock = nullptr;
    SteadyTime when{};
    std::chrono::nanoseconds after{0};
  };
  static constexpr size_t kInline = 8;

  int Add(const Case& c);
  Case& At(size_t i) { return i < kInline ? inline_[i] : more_[i - kInline]; }

  Case inline_[kInline];
  std::vector<Case> more_;
  size_t size_ = 0;
  int default_ = -1;
};

}  // namespace mv::base
