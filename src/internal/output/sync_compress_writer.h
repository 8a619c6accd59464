// SyncCompressBinaryWriter: the raw-log archive buffer of an agent instance.
//
// Every source pipe's archive recorder writes one archive record per log line into the one
// writer of the instance; the lines are gzip-compressed as they arrive (the buffer never holds
// the uncompressed text). The archive reporter cuts the buffer with
// `GetDataAsObservationsAndReset`, which closes the gzip member and hands its bytes out as a
// single binary observation; the next member starts at once. The self-log uploader uses a writer
// of its own the same way.
//
// The first member after construction is named "morvantis" and carries the construction time;
// every member begun by a reset carries no name and time 0. Both mark their operating system as
// unknown (255).
//
// Thread-safety: every operation holds one mutex for its whole run, so any number of tasks may
// write, measure and cut at once; compression runs on the writing task under that lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/task/clock.h"
#include "internal/types/interfaces.h"

namespace mv::output {

// The initial size of the instance's archive writer: 16 MiB.
inline constexpr size_t kArchiveWriterInitSize = 16 * 1024 * 1024;

class SyncCompressBinaryWriter;
using SyncCompressWriterOption = std::function<void(SyncCompressBinaryWriter&)>;

// The clock of the first member's modification time and of the batches' timestamps (tests pass a
// fake one).
SyncCompressWriterOption WithWriterClock(base::Clock& clock);

class SyncCompressBinaryWriter final : public types::ObservationsWriter {
 public:
  // Reserves `init_size` bytes for the compressed stream at once (and again after each cut).
  SyncCompressBinaryWriter(size_t init_size,
                           std::shared_ptr<const records::ObservationAttributes> attr,
                           const std::vector<SyncCompressWriterOption>& options = {});
  ~SyncCompressBinaryWriter() override;
  SyncCompressBinaryWriter(const SyncCompressBinaryWriter&) = delete;
  SyncCompressBinaryWriter& operator=(const SyncCompressBinaryWriter&) = delete;

  // Compresses the line and then one newline; returns the line's length + 1. On a compressor
  // failure returns the error and leaves `Len` unchanged.
  base::Result<size_t> Write(std::string_view line) override;
  // Uncompressed bytes written since the last reset, newlines included.
  size_t Len() const override;
  // Drops whatever was written and starts a new member.
  void Reset() override;
  // Closes the member and hands its bytes out as one group (the shared attributes) with one
  // observation whose only value is `BinaryValue`; then starts a new member. The bytes handed out
  // are never written again. On a compressor failure returns the error and keeps the buffer.
  base::Result<records::Observations> GetDataAsObservationsAndReset() override;

 private:
  friend SyncCompressWriterOption WithWriterClock(base::Clock& clock);

  base::Status DeflateLocked(std::string_view data, int flush);
  void RestartLocked(bool first);

  mutable std::mutex mu_;
  const size_t init_size_;
  size_t len_ = 0;
  // The compressed stream; `data_` holds `cap_` bytes of which `size_` are used.
  std::unique_ptr<unsigned char[]> data_;
  size_t cap_ = 0;
  size_t size_ = 0;
  std::string scratch_;  // the line being written with its newline
  struct Compressor;     // the zlib stream and its header, kept out of this header
  std::unique_ptr<Compressor> z_;
  const std::shared_ptr<const records::ObservationAttributes> attr_;
  base::Clock* clock_;
};

// The writer as the agent and the self-log uploader hold it.
std::shared_ptr<SyncCompressBinaryWriter> NewSyncCompressBinaryWriter(
    size_t init_size, std::shared_ptr<const records::ObservationAttributes> attr,
    const std::vector<SyncCompressWriterOption>& options = {});

}  // namespace mv::output
