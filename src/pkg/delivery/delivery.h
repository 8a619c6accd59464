// Delivery tickets: how a file tailer learns which of the lines it read every destination has
// taken, so that the position it keeps for the next reader never passes a line still on its way.
//
// A reader opens one `Ticket` per read (a chunk of a file, not a line) through its owner, and
// makes it the thread's current ticket (`Current`) while it hands the read's records on. The
// records run through the pipes on that same thread; a step that keeps raw lines to send later (a
// log forwarder's buffer, a pusher's work queue) takes a `Hold` on the current ticket, once per
// batch it keeps, and lets go of it when the destination accepted what it kept (`Done`) or when
// it throws it away unsent (`Abandon`, also what dropping a hold does). A step that drops a line
// on purpose (a filter, a rate limiter) takes nothing: a read whose records were all consumed on
// the reader's thread is complete when the reader lets go of its own hold. When the last hold of a
// ticket goes, its owner hears of it once (`Ticket::Owner::Completed`) and learns whether any hold
// was abandoned.
//
// Holds travel with the data: a buffer gathers the holds of the reads whose lines it took
// (`Holds`), and hands them to the pusher it flushes into through `Carry`: a pusher that queues the
// batch shares the carried holds into each item it queues (`Carried`), so that every destination
// of a fan-out holds the ticket until it accepted its own copy.
//
// `Replay` marks a read of lines that an earlier reader already counted (read again after a stop
// because they were not delivered): the steps that count lines leave them out, the steps that
// deliver raw lines take them.
//
// Cost: a ticket is one atomic count; taking and letting go of a hold are one atomic step each,
// done per batch; reading the current ticket is a thread-local read.
//
// Thread-safety: holds may be taken, moved and let go of on any thread; `Current`, `Carry` and
// `Replay` act on the calling thread only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace mv::delivery {

class Hold;

class Ticket {
 public:
  class Owner {
   public:
    virtual ~Owner() = default;
    // The ticket's last hold went; `abandoned` tells that one of its holds was let go of unsent.
    // Runs on the thread that let go of the last hold; the owner may free the ticket.
    virtual void Completed(Ticket& ticket, bool abandoned) = 0;
  };

  // No hold yet: the owner takes the first with `Hold(ticket)`.
  explicit Ticket(Owner* owner) : owner_(owner) {}
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;

  size_t holds() const { return holds_.load(std::memory_order_acquire); }

 private:
  friend class Hold;
  void Take() { holds_.fetch_add(1, std::memory_order_relaxed); }
  void Let(bool abandon);

  Owner* const owner_;
  std::atomic<size_t> holds_{0};
  std::atomic<bool> abandoned_{false};
};

// One hold on a ticket; empty holds stand for nothing to deliver. Move-only. Dropping a hold that
// was not `Done` abandons it: what it stood for was not delivered.
class Hold {
 public:
  Hold() = default;
  explicit Hold(Ticket* ticket) : ticket_(ticket) {
    if (ticket_ != nullptr) ticket_->Take();
  }
  Hold(Hold&& other) noexcept : ticket_(std::exchange(other.ticket_, nullptr)) {}
  Hold& operator=(Hold&& other) noexcept {
    if (this != &other) {
      Abandon();
      ticket_ = std::exchange(other.ticket_, nullptr);
    }
    return *this;
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold() { Abandon(); }

  // What the hold stood for was accepted (or dropped on purpose).
  void Done() {
    if (Ticket* t = std::exchange(ticket_, nullptr); t != nullptr) t->Let(false);
  }
  // What the hold stood for was thrown away unsent.
  void Abandon() {
    if (Ticket* t = std::exchange(ticket_, nullptr); t != nullptr) t->Let(true);
  }
  // Another hold on the same ticket.
  Hold Share() const { return Hold(ticket_); }
  Ticket* ticket() const { return ticket_; }
  explicit operator bool() const { return ticket_ != nullptr; }

 private:
  Ticket* ticket_ = nullptr;
};

// The holds of what one buffer or work item keeps: one per ticket, in the order taken. Dropping
// it abandons what is left.
class Holds {
 public:
  Holds() = default;
  Holds(Holds&&) noexcept = default;
  Holds& operator=(Holds&& other) noexcept {
    if (this != &other) {
      Abandon();
      holds_ = std::move(other.holds_);
    }
    return *this;
  }
  ~Holds() { Abandon(); }

  // Takes a hold on `ticket` unless the last one taken is on it already. Null adds nothing.
  void Add(Ticket* ticket) {
    if (ticket == nullptr || (!holds_.empty() && holds_.back().ticket() == ticket)) return;
    holds_.emplace_back(ticket);
  }
  // Takes a hold on the calling thread's current ticket (see `Current`).
  void AddCurrent();
  // Moves `other`'s holds behind these.
  void Append(Holds&& other);
  // A hold on each of the tickets held.
  Holds Share() const;
  void Done();
  void Abandon();
  bool empty() const { return holds_.empty(); }
  size_t size() const { return holds_.size(); }

 private:
  std::vector<Hold> holds_;
};

// The ticket of the read the calling thread hands on, while the object lives; restores the one
// before when it goes.
class Current {
 public:
  explicit Current(Ticket* ticket);
  ~Current();
  Current(const Current&) = delete;
  Current& operator=(const Current&) = delete;

 private:
  Ticket* previous_;
};
// Null when the thread hands on no read with a ticket.
Ticket* CurrentTicket();
// Makes `ticket` the calling thread's current one (within a `Current`, which restores the one
// before it when it goes) and returns the one it replaces: a reader that cuts one read into
// several tickets moves to the next one.
Ticket* SwapCurrent(Ticket* ticket);

// The holds of the batch the calling thread pushes, while the object lives: a pusher that queues
// the batch shares them into its items (`Carried`).
class Carry {
 public:
  explicit Carry(const Holds& holds);
  ~Carry();
  Carry(const Carry&) = delete;
  Carry& operator=(const Carry&) = delete;

 private:
  const Holds* previous_;
};
// A share of the holds carried on the calling thread; empty when none.
Holds Carried();

// Marks the records the calling thread hands on as read again (see above) while the object lives.
class Replay {
 public:
  explicit Replay(bool on);
  ~Replay();
  Replay(const Replay&) = delete;
  Replay& operator=(const Replay&) = delete;

 private:
  bool previous_;
};
bool Replaying();

}  // namespace mv::delivery
