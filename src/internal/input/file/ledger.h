// The delivery ledger of one file tailer: which of its reads every destination has taken.
//
// The tailer opens a ticket (see pkg/delivery) for each chunk it hands on, marked with the place
// just past the chunk's last whole line (`Mark`: the file's device and inode and that offset), and
// lets go of its own hold once the chunk ran through the pipes. The delivered mark is the mark of
// the last ticket that completed with every ticket opened before it: tickets complete in any order
// (two destinations, two workers), the mark moves only over an unbroken run of completed ones. A
// ticket with an abandoned hold (a queue that dropped items at a stop) ends the run for good: the
// mark stays before it, so that the next reader reads those lines again, and later tickets no
// longer move it.
//
// Every move of the mark is told to `on_advance` under the ledger's lock, so that what the tailer
// writes into its position book (`Publish`, under the same lock) and what completions write never
// cross. A ticket keeps its ledger alive: completions may come after the tailer is gone (a
// pusher draining at its stop).
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "pkg/delivery/delivery.h"

namespace mv::input::file {

class DeliveryLedger final : public delivery::Ticket::Owner,
                             public std::enable_shared_from_this<DeliveryLedger> {
 public:
  struct Mark {
    uint64_t dev = 0;
    uint64_t ino = 0;
    int64_t offset = 0;
    bool operator==(const Mark&) const = default;
  };
  using OnAdvance = std::function<void(const Mark& delivered)>;

  // `delivered`: where the reader started (everything before was delivered). `on_advance` may be
  // empty.
  static std::shared_ptr<DeliveryLedger> New(std::optional<Mark> delivered, OnAdvance on_advance);

  // A ticket for the next read, with the opener's hold; its mark is set by `Seal`.
  delivery::Hold Open();
  // Marks the read of `hold` (one of `Open`) as ending at `end` and lets go of the opener's hold:
  // done when `handed_on`, else abandoned.
  void Seal(delivery::Hold& hold, const Mark& end, bool handed_on);
  // Where every line before was delivered; none before the first read is known.
  std::optional<Mark> Delivered() const;
  // Tickets not yet passed by the delivered mark.
  size_t Pending() const;
  // True once an abandoned ticket stopped the mark.
  bool Stuck() const;
  // Runs `f(delivered)` under the ledger's lock.
  template <typename F>
  void Publish(F&& f) const {
    std::lock_guard lock(mu_);
    f(delivered_);
  }

  void Completed(delivery::Ticket& ticket, bool abandoned) override;

 private:
  struct Entry : delivery::Ticket {
    explicit Entry(DeliveryLedger* owner) : Ticket(owner) {}
    Mark mark;
    bool done = false;
    bool abandoned = false;
    std::shared_ptr<DeliveryLedger> keep;  // until the entry leaves the ledger
  };
  DeliveryLedger(std::optional<Mark> delivered, OnAdvance on_advance)
      : delivered_(delivered), on_advance_(std::move(on_advance)) {}

  mutable std::mutex mu_;
  // Oldest first. A vector: it holds the few reads not yet delivered, and an empty deque already
  // takes a block of about 600 bytes per ledger.
  std::vector<std::unique_ptr<Entry>> entries_;
  std::optional<Mark> delivered_;
  bool stuck_ = false;
  const OnAdvance on_advance_;
};

}  // namespace mv::input::file
