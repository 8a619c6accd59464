// The anomaly context recorder: the ring of the most recent logs of a source group, from which an
// alert takes the lines recorded before it fired.
//
// The source-level pipe runs it; the pipe builder registers it with every workflow store over
// the group as the group's context source. A group's ring keeps of each line only what a record
// is made of: its bytes (shared with the pipes, not copied), its group id, its time, and its size,
// fields and metadata where those are not the plain ones of a line read from a file; `Read` makes
// records of them again. A thousand quiet sources thus cost a thousand small rings, not a hundred
// log records each: the ring's slots are taken as lines come, up to its size.
//
// Lines are kept only while something can read the ring: the builder says so when it makes the
// ring (a definition of the group files rules under which a capture reads it) or later, when a
// definition that can read it joins the group. A ring nobody can read keeps no line, so a thousand
// sources without rules hold no hundred lines each; once it is read, it keeps what it always kept.
//
// Within a batch of the pipe, the recorder gathers the batch's logs and writes them into the ring
// in `EndBatch`, under one lock, so a reader sees the ring as it was before the batch until the
// batch ends; a log processed with no batch open is written at once.
//
// Thread-safety: `Process`, `BeginBatch` and `EndBatch` run on the pipe's task while `Read` comes
// from the alert and capture paths; the ring's own read/write lock makes both safe. `Start`,
// `Stop` and `KeepLines` may come from any task.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "internal/ilog/message.h"
#include "internal/logprocessors/lifecycle.h"
#include "internal/pipeline/ptypes/ptypes.h"
#include "internal/types/interfaces.h"

namespace mv::logprocessors {

class AnomalyContextRecorder final : public ptypes::LogProcessor, public types::ContextProvider {
 public:
  // `name` is the source group id; the processor is named "<name>-anomaly-context-recorder".
  // A size of 0 gives a ring that keeps nothing; a negative size leaves the recorder without a
  // ring (logged once, here). `read` says whether anything can read the ring yet: until it can,
  // the ring keeps no line (see `KeepLines`).
  AnomalyContextRecorder(const std::string& name, int size, bool read = true);
  ~AnomalyContextRecorder() override;

  std::string Name() const override { return name_; }
  ptypes::LogProcessResult Process(const ilog::LogPtr& log) override;
  void BeginBatch() override { in_batch_ = true; }
  void EndBatch() override;
  bool Observes() const override { return true; }
  void ObserveBatch(std::span<const ilog::LogPtr* const> logs) override;
  // A ring that keeps no line reads nothing of a log; one that keeps lines keeps their logs.
  bool ObservesMessages() const override { return !KeepsLines(); }
  // Nothing: it is asked only while the ring keeps no line, and a ring that starts keeping lines
  // meanwhile keeps them from its next batch of logs.
  void ObserveMessages(std::span<const ilog::Message> /*msgs*/) override {}
  void Keep(std::span<ilog::LogPtr> batch) override;
  base::Status Start(ptypes::LogPipeHead& head) override;
  base::Status Stop() override;

  // The held records, oldest first, in a list of the caller's own; empty without a ring.
  std::vector<ilog::ConstLogPtr> Read() const override;

  // Something can read the ring from now on: it keeps the lines that come from here on (a batch
  // open at the time may be kept from its next log). Later calls do nothing.
  void KeepLines() { keeps_.store(capacity_ != 0, std::memory_order_relaxed); }
  // Whether the ring keeps lines now.
  bool KeepsLines() const { return keeps_.load(std::memory_order_relaxed); }

 private:
  // What the ring keeps of one log.
  struct Kept {
    ilog::Bytes raw;
    ilog::SharedText source;
    int64_t timestamp = 0;
    // The size, fields and metadata when they are not those of a plain line (size = bytes, no
    // fields, no metadata); null otherwise.
    std::unique_ptr<const ilog::Log> rest;
  };
  // Makes `slot` what the ring keeps of `log`: copied, or taken from a log that nobody else
  // holds. Whatever the slot held before is let go of.
  static void Copy(const ilog::Log& log, Kept& slot);
  static void Take(ilog::Log& log, Kept& slot);
  // Fills a slot with `keep(i, slot)` for each of the last `capacity_` of i < n, in order, under
  // one lock.
  template <typename Fill>
  void WriteLast(size_t n, Fill keep);
  // Empties the staged list once its logs are written; a long one also gives back its room.
  void ClearStaged();

  const std::string name_;
  size_t capacity_ = 0;  // 0 keeps nothing (so does a recorder made with a negative size)
  // Whether lines are kept: a ring with room that something can read. The pipe's task reads it
  // where it stages a log; the builder sets it.
  std::atomic<bool> keeps_{false};
  mutable std::shared_mutex mu_;
  // Grown as lines come up to `capacity_`, then written over from `next_` (the oldest).
  std::vector<Kept> slots_;
  size_t next_ = 0;
  RunningFlag running_;
  // The open batch's logs, where the pipe holds them until the batch ends (only the last ones are
  // copied into the ring then); the pipe's task alone touches them. Between batches it keeps room
  // for a few only: a thousand sources that read now and then hold no thousand long lists.
  bool in_batch_ = false;
  std::vector<const ilog::LogPtr*> staged_;
  // Set at the start when the pipe passes nothing on: the staged logs are then taken out of the
  // batch once it ended (`Keep`) rather than copied when it ends.
  bool takes_from_batch_ = false;
  // After the members its health function reads, so that it is withdrawn before they go.
  health::Registration health_;
};

std::shared_ptr<AnomalyContextRecorder> NewAnomalyContextRecorder(const std::string& name, int size,
                                                                  bool read = true);

}  // namespace mv::logprocessors
