/*
 * Implements the counting behind tickets and the thread-local state behind the scope objects. A
 * ticket's count falls through `Let`, and the thread that brings it to zero calls the owner.
 * `Current`, `Carry` and `Replay` each save the previous thread-local value and put it back, so
 * they must end in reverse order of creation.
 */
#include "pkg/delivery/delivery.h"

#include <utility>

namespace mv::delivery {

namespace {

thread_local constinit Ticket* current_ticket = nullptr;
thread_local constinit const Holds* carried_holds = nullptr;
thread_local constinit bool replaying = false;

}  // namespace

void Ticket::Let(bool abandon) {
  // Set before the count drops, so that the owner, which runs after the last drop, sees it.
  if (abandon) abandoned_.store(true, std::memory_order_relaxed);
  // Read before the drop: once this hold is gone, another thread may drop the last one and the
  // owner may free the ticket.
  Owner* const owner = owner_;
  if (holds_.fetch_sub(1, std::memory_order_acq_rel) == 1 && owner != nullptr) {
    owner->Completed(*this, abandoned_.load(std::memory_order_relaxed));
  }
}

void Holds::AddCurrent() { Add(current_ticket); }

void Holds::Append(Holds&& other) {
  for (Hold& h : other.holds_) {
    // Only the neighbours at the seam are compared: [A, B] with [B, C] appended gives [A, B, C].
    if (!holds_.empty() && holds_.back().ticket() == h.ticket()) {
      h.Done();  // the same ticket is held already: one hold stands for both
      continue;
    }
    holds_.push_back(std::move(h));
  }
  other.holds_.clear();
}

Holds Holds::Share() const {
  Holds out;
  out.holds_.reserve(holds_.size());
  for (const Hold& h : holds_) out.holds_.push_back(h.Share());
  // Every copy counts separately, so the ticket waits for both sets.
  return out;
}

void Holds::Done() {
  for (Hold& h : holds_) h.Done();
  holds_.clear();
}

void Holds::Abandon() {
  for (Hold& h : holds_) h.Abandon();
  holds_.clear();
}

Current::Current(Ticket* ticket) : previous_(current_ticket) { current_ticket = ticket; }
Current::~Current() { current_ticket = previous_; }
Ticket* CurrentTicket() { return current_ticket; }
Ticket* SwapCurrent(Ticket* ticket) { return std::exchange(current_ticket, ticket); }

Carry::Carry(const Holds& holds) : previous_(carried_holds) { carried_holds = &holds; }
Carry::~Carry() { carried_holds = previous_; }
Holds Carried() { return carried_holds != nullptr ? carried_holds->Share() : Holds(); }

Replay::Replay(bool on) : previous_(replaying) { replaying = on; }
Replay::~Replay() { replaying = previous_; }
bool Replaying() { return replaying; }

}  // namespace mv::delivery
