// A log file that rolls over by size and keeps a bounded set of old files.
//
// The logger's file output. The file is opened (created, or appended to) on the first write;
// a write that would take it past `max_size` first renames it to
// "<name>-<UTC time of the roll, 2006-01-02T15-04-05.000><.ext>" and starts a new one. After
// each roll-over, old files beyond `max_backups` (newest kept) and old files whose roll time is
// more than `max_age` ago are removed. Old files are not compressed.
// Thread-safe: writes and roll-overs are serialised under the writer's own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pkg/log/log.h"

namespace mv::log {

struct RollingOptions {
  uint64_t max_size = 50ULL * 1024 * 1024;
  int max_backups = 7;
  std::chrono::nanoseconds max_age = std::chrono::hours(24 * 7);
  // The time used to name rolled files and to judge their age; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> clock;
};

class RollingFile : public Writer {
 public:
  explicit RollingFile(std::string path, RollingOptions options = {});
  ~RollingFile() override;
  RollingFile(const RollingFile&) = delete;
  RollingFile& operator=(const RollingFile&) = delete;

  // Writes one line; a failure is reported on the standard error stream.
  void Write(std::string_view line) override;
  void Sync() override;

  // Writes `data`, rolling over first when it would not fit.
  mv::base::Status WriteData(std::string_view data);
  // Rolls the current file over now (when it exists) and prunes old files.
  mv::base::Status Rotate();

  // The rolled-over files, newest first.
  std::vector<std::string> Backups() const;
  const std::string& path() const { return path_; }

 private:
  std::chrono::system_clock::time_point Now() const;
  mv::base::Status OpenLocked(size_t incoming);
  mv::base::Status RotateLocked();
  void CloseLocked();
  void PruneLocked();
  std::vector<std::pair<std::chrono::system_clock::time_point, std::string>> BackupsLocked() const;

  const std::string path_;
  const RollingOptions options_;
  mutable std::mutex mu_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

namespace internal {

// "2006-01-02T15:04:05.000": `t` shifted by `utc_offset_seconds`, with `time_sep` between hours,
// minutes and seconds (':' in log lines, '-' in file names, where ':' is not safe).
std::string MillisTimeText(std::chrono::system_clock::time_point t, long utc_offset_seconds,
                           char time_sep);

// The shifted time point of `MillisTimeText`: its second since the epoch and its milliseconds.
struct MillisTime {
  int64_t second;
  int milli;
};
MillisTime ShiftedMillis(std::chrono::system_clock::time_point t, long utc_offset_seconds);
// The "2006-01-02T15:04:05" of a shifted second, written into `text`.
inline constexpr size_t kSecondTextSize = 19;
void WriteSecondText(int64_t second, char time_sep, char* text);

}  // namespace internal

}  // namespace mv::log
