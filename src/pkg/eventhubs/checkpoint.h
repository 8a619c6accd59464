// Receive positions of hub partitions: the position record, its JSON form, and the store that
// keeps one file per partition in a checkpoint directory.
//
// The partition receivers read a partition's position when they open and write it, paced by a
// `CheckpointPacer`, after the events their handler accepted: at most once a second and when
// they close. A crash thus reads again at most the last second's events of each partition. A
// file write goes to a temporary file (mode 0600) beside the position file, is synced, renamed
// over it and the directory synced, so a crash, even of the machine, leaves either the old or the
// new position, never half of one.
//
// Thread-safety: `FilePersister` may be used from several receivers at once; each partition has
// its own file, and writes of one partition come from one receiver at a time. A `CheckpointPacer`
// belongs to one receiver and is driven from one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/task/clock.h"
#include "pkg/eventhubs/auth.h"

namespace mv::eventhubs {

// Where a partition's reading stands: the last accepted event. An empty offset means no event
// yet; then the enqueue time bounds where reading starts.
struct Checkpoint {
  std::string Offset;
  int64_t SequenceNumber = 0;
  TimePoint EnqueueTime = kZeroTime;

  // {"offset":..,"sequenceNumber":..,"enqueueTime":..} in that order.
  std::string ToJSON() const;
  static base::Result<Checkpoint> FromJSON(std::string_view text);
  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

// Reads and writes the positions of one hub's readers by consumer group and partition.
// Implemented by the checkpoint files here and by the blobs of the processor host.
class Checkpointer {
 public:
  virtual ~Checkpointer() = default;
  // The saved position; a missing or unreadable one gives the empty position.
  virtual Checkpoint Read(const std::string& group, const std::string& partition) = 0;
  virtual base::Status Write(const std::string& group, const std::string& partition,
                             const Checkpoint& cp) = 0;
};

// "<namespace>_<hub>_<group>_<partition>" with every "$" removed.
std::string CheckpointFileName(std::string_view ns, std::string_view hub, std::string_view group,
                               std::string_view partition);

// The least time between two position writes of one partition.
inline constexpr std::chrono::seconds kCheckpointInterval{1};

// Decides when the position of one partition is written. A blob or file write per event would
// bound a busy partition at the store's request rate; writing at most once an interval keeps a
// quiet partition's positions as fresh as before (the first event after a quiet interval is
// written at once) and a busy one's at most an interval old.
class CheckpointPacer {
 public:
  // `cps` must outlive the pacer.
  CheckpointPacer(Checkpointer* cps, std::string group, std::string partition, base::Clock& clock,
                  std::chrono::nanoseconds interval = kCheckpointInterval);

  // After an accepted event at `cp`: writes it at once when no write was made within the last
  // interval, else keeps it for `Flush`. Returns how long until that flush is due when this
  // event is the first one kept since the last flush, so that the caller arranges one call.
  std::optional<std::chrono::nanoseconds> Accepted(Checkpoint cp);
  // Writes the position kept back, if any: when the flush is due and when the receiver stops.
  // A failure is logged and returned, and the position stays kept for the next flush.
  base::Status Flush();
  bool Pending() const { return pending_.has_value(); }

 private:
  base::Status Write(const Checkpoint& cp);

  Checkpointer* const cps_;
  const std::string group_, partition_;
  base::Clock& clock_;
  const std::chrono::nanoseconds interval_;
  std::optional<base::SteadyTime> last_write_;
  std::optional<Checkpoint> pending_;
  bool flush_due_ = false;  // a flush was asked for and has not run yet
};

class FilePersister : public Checkpointer {
 public:
  // Creates `dir` with its missing parents.
  static base::Result<std::unique_ptr<FilePersister>> New(std::string dir, std::string ns,
                                                          std::string hub);

  Checkpoint Read(const std::string& group, const std::string& partition) override;
  base::Status Write(const std::string& group, const std::string& partition,
                     const Checkpoint& cp) override;
  std::string PathOf(const std::string& group, const std::string& partition) const;

 private:
  FilePersister(std::string dir, std::string ns, std::string hub)
      : dir_(std::move(dir)), ns_(std::move(ns)), hub_(std::move(hub)) {}
  const std::string dir_, ns_, hub_;
};

}  // namespace mv::eventhubs
