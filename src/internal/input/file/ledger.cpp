#include "internal/input/file/ledger.h"

#include <utility>
#include <vector>

namespace mv::input::file {

std::shared_ptr<DeliveryLedger> DeliveryLedger::New(std::optional<Mark> delivered,
                                                    OnAdvance on_advance) {
  return std::shared_ptr<DeliveryLedger>(new DeliveryLedger(delivered, std::move(on_advance)));
}

delivery::Hold DeliveryLedger::Open() {
  auto entry = std::make_unique<Entry>(this);
  entry->keep = shared_from_this();
  delivery::Hold hold(entry.get());
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(entry));
  return hold;
}

void DeliveryLedger::Seal(delivery::Hold& hold, const Mark& end, bool handed_on) {
  if (!hold) return;
  {
    // The opener's hold keeps the entry in the ledger until it is let go of below.
    std::lock_guard lock(mu_);
    static_cast<Entry*>(hold.ticket())->mark = end;
  }
  if (handed_on) {
    hold.Done();
  } else {
    hold.Abandon();
  }
}

std::optional<DeliveryLedger::Mark> DeliveryLedger::Delivered() const {
  std::lock_guard lock(mu_);
  return delivered_;
}

size_t DeliveryLedger::Pending() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

bool DeliveryLedger::Stuck() const {
  std::lock_guard lock(mu_);
  return stuck_;
}

void DeliveryLedger::Completed(delivery::Ticket& ticket, bool abandoned) {
  // Declared first so that it goes last: the entries let go of the ledger when they go, and the
  // last of them may be what keeps it alive.
  std::shared_ptr<DeliveryLedger> self;
  std::vector<std::unique_ptr<Entry>> gone;
  {
    std::lock_guard lock(mu_);
    auto& entry = static_cast<Entry&>(ticket);
    entry.done = true;
    entry.abandoned = abandoned;
    bool moved = false;
    size_t left = 0;
    while (left < entries_.size() && entries_[left]->done) {
      std::unique_ptr<Entry> front = std::move(entries_[left++]);
      if (front->abandoned) stuck_ = true;
      if (!stuck_) {
        delivered_ = front->mark;
        moved = true;
      }
      if (!self) self = std::move(front->keep);
      front->keep.reset();
      gone.push_back(std::move(front));
    }
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(left));
    if (moved && on_advance_) on_advance_(*delivered_);
  }
  gone.clear();
}

}  // namespace mv::input::file
