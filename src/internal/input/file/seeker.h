// Seeker: the read position of the file tailer in one file.
//
// The tailer reads by size: each `Seek` opens the file, compares its size and identity with what
// it saw before, reads what was appended since the last call (at most one bounded chunk) and
// closes the file again, so no handle is held between calls. The first positioning (at
// construction, or at the first call that can open the file) skips what the file holds then.
//
// A file that shrank below the read offset is read again from its start, and so is a file whose
// identity (device and inode) changed since the last call: after a rotation by rename and create,
// the new file's first bytes are not taken for old ones.
//
// Thread-safety: none; the tailer's producer task owns its seeker.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace mv::input::file {

// The largest piece one `Seek` reads; a file that grew by more is read in several calls.
inline constexpr size_t kMaxChunk = size_t{1} << 20;

// The path lexically cleaned: repeated separators, "." elements and ".." elements that follow a
// name are removed; the empty path becomes ".".
std::string CleanPath(std::string_view path);

// What one `Seek` gives: the appended bytes (possibly none), whether the file holds more past
// them, and a failure to count. A failure does not discard the bytes read before it.
struct SeekResult {
  std::string data;
  bool more = false;
  base::Status status;
};

class Seeker {
 public:
  // Cleans the path and takes the first position; logs how many bytes it skipped.
  explicit Seeker(std::string_view path, size_t max_chunk = kMaxChunk);

  SeekResult Seek();

  const std::string& path() const { return path_; }
  int64_t size() const { return size_; }
  int64_t sofar() const { return sofar_; }
  int64_t initialSkipped() const { return initial_skipped_; }

  // Replaces the call that closes the file (tests make it fail).
  void SetCloseForTest(int (*close_fn)(int)) { close_fn_ = close_fn; }

 private:
  std::string path_;
  int64_t size_ = 0;
  int64_t sofar_ = -1;
  int64_t initial_skipped_ = 0;
  size_t max_chunk_;
  bool has_id_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  int (*close_fn_)(int) = nullptr;
};

Seeker NewSeeker(std::string_view path, size_t max_chunk = kMaxChunk);

}  // namespace mv::input::file
