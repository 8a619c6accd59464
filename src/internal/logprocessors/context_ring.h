// The anomaly context recorder: the ring of the most recent logs of a source group, from which an
// alert takes the lines recorded before it fired.
//
// The source-level pipe runs it; the pipe builder registers it with every workflow store over
// the group as the group's context source. A group's ring keeps of each line only what a record
// is made of: its bytes, its group id, its time, and its size, fields and metadata where those are
// not the plain ones of a line read from a file; `Read` makes records of them again. The bytes of
// the kept lines are copied one after the other into one buffer of the ring, used round, so that a
// busy source's hundred lines cost about their bytes rather than a hundred blocks held apart; the
// group id is kept once while every line has the same. A thousand quiet sources thus cost a
// thousand small rings, not a hundred log records each: the ring's room is taken as lines come,
// up to its size.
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
#include <cstdint>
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
  // The kept lines, oldest first from `next`: where each line's bytes lie in one buffer used round,
  // its time, and, only where some line needs them, the lines' group ids and the rest of their
  // records. Guarded by the recorder's lock.
  class Lines {
   public:
    explicit Lines(size_t capacity) : capacity_(capacity) {}
    // Keeps `log` as the newest line, letting go of the oldest when the ring is full. With `take`,
    // the log is nobody else's and gives up its fields and metadata rather than copying them.
    void Put(ilog::Log& log, bool take);
    // Gives back the room the kept bytes do not need.
    void Fit();
    // The next `capacity` lines, of `bytes` bytes in all, take the place of every kept one: their
    // room is made at once.
    void Replace(size_t bytes);
    // Records of the kept lines, oldest first.
    void Read(std::vector<ilog::ConstLogPtr>& out) const;

   private:
    struct Entry {
      int64_t timestamp = 0;
      uint32_t offset = 0;  // in `bytes_`
      uint32_t size = 0;    // 0: no bytes in the buffer (none, or held by its `rests_` entry)
    };
    // The slot of the line `j`-th oldest.
    size_t At(size_t j) const {
      const size_t i = entries_.size() < capacity_ ? j : next_ + j;
      return i < entries_.size() ? i : i - entries_.size();
    }
    // Lets go of the bytes of the oldest line, in slot `slot`.
    void Drop(size_t slot);
    // Room for `n` bytes after the newest line's; false when the buffer cannot hold them.
    bool Reserve(size_t n, uint32_t& offset);
    // The room kept for `n` bytes of lines.
    static size_t Fitting(size_t n);
    // Moves the kept bytes, oldest first, to the start of a buffer of `room` bytes.
    void Repack(size_t room);

    const size_t capacity_;
    std::vector<Entry> entries_;  // grown as lines come, up to `capacity_`
    size_t next_ = 0;             // once full, the slot of the oldest
    // The bytes: the kept ones from `head_`, in the order of their lines, up to `tail_`; once the
    // newest no longer fitted at the end they went on from the start (`wrapped_`), and the older
    // ones end at `wrap_`.
    std::unique_ptr<char[]> bytes_;
    size_t room_ = 0;
    size_t head_ = 0, tail_ = 0, wrap_ = 0;
    size_t live_ = 0;  // bytes of the kept lines
    bool wrapped_ = false;
    // The group id of the lines; `sources_`, one per slot, once a line came with another.
    ilog::SharedText source_;
    std::vector<ilog::SharedText> sources_;
    // One per slot once a line was not plain (a size of its own, fields, metadata, or bytes too
    // many for the buffer): the rest of its record; null for a plain line.
    std::vector<std::unique_ptr<const ilog::Log>> rests_;
  };

  // Keeps `log(i)` for each of the last `capacity_` of i < n, in order, under one lock; `take(i)`
  // says whether the log is nobody else's.
  template <typename LogOf, typename Take>
  void WriteLast(size_t n, LogOf log, Take take);
  // Empties the staged list once its logs are written; a long one also gives back its room.
  void ClearStaged();

  const std::string name_;
  size_t capacity_ = 0;  // 0 keeps nothing (so does a recorder made with a negative size)
  // Whether lines are kept: a ring with room that something can read. The pipe's task reads it
  // where it stages a log; the builder sets it.
  std::atomic<bool> keeps_{false};
  mutable std::shared_mutex mu_;
  std::unique_ptr<Lines> lines_;  // made at the first line kept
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
