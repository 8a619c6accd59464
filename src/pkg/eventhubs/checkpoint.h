// Receive positions of hub partitions: the position record, its JSON form, and the store that
// keeps one file per partition in a checkpoint directory.
//
// The partition receivers read a partition's position when they open and write it after each
// event their handler accepted. A write goes to a temporary file beside the position file and is
// renamed over it, so a crash leaves either the old or the new position, never half of one.
//
// Thread-safety: `FilePersister` may be used from several receivers at once; each partition has
// its own file, and writes of one partition come from one receiver at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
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
