// A first-in, first-out byte queue kept in memory or in a directory of chunk
// files.
//
// Writers append byte runs; a reader takes bytes off the front in pieces of
// its own size. The directory store lets large backlogs (raw logs waiting for
// an archive upload) wait on disk: every write goes to the newest chunk file
// while it stays below the chunk size, a fully taken chunk's file is deleted
// at once, and no file is held open between calls. The chunk list lives in
// memory only, so files left by an earlier process are neither read nor
// removed. Stream pushers use the memory store to gather request bodies.
//
// Thread-safety: none. A buffer belongs to one component, which must not call
// it from two threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/task/clock.h"

namespace mv::buffer {

// Failed reads of one chunk before it is set aside, so that one bad file
// cannot stop every chunk behind it for good.
inline constexpr int kMaxChunkReadTries = 3;

// The chunk size used when the given one is 0 or less.
inline constexpr int64_t kDefaultMaxFileSize = 4194304;

class B {
 public:
  virtual ~B() = default;
  // Bytes written and not yet taken.
  virtual size_t Len() const = 0;
  // Takes up to `n` bytes off the front. The bytes stay valid until the next
  // call on the buffer. The directory store fails only when the oldest chunk
  // with bytes left cannot be read: that chunk stays in place (nothing is
  // lost) and the error is given when no byte could be taken before it; when
  // some were, they are given and the next call meets the error. A chunk
  // that fails `kMaxChunkReadTries` reads is set aside: its file is kept
  // under the name "<chunk>.unreadable" for an operator, its bytes leave the
  // buffer, the failure is logged at error and counted in `SetAside`, and the
  // chunks behind it flow again.
  virtual base::Result<std::string_view> Next(size_t n) = 0;
  // Appends the bytes and gives their count. On failure nothing counts as
  // written.
  virtual base::Result<size_t> Write(std::string_view p) = 0;

  // Chunks given up as unreadable, and the bytes they held that were not taken.
  struct SetAsideStats {
    int64_t chunks = 0;
    int64_t bytes = 0;
  };
  virtual SetAsideStats SetAside() const { return {}; }
};

struct Options {
  // Names chunk files by its wall time. Default: the real clock.
  base::Clock* clock = nullptr;
};

// An empty directory gives the memory store. Otherwise `directory` must name
// an existing directory, which then holds chunk files of up to
// `max_file_size` bytes (kDefaultMaxFileSize when 0 or less); a single write
// is never split, so a write of the chunk size or more gets a file of its
// own.
base::Result<std::unique_ptr<B>> New(const std::string& directory, int64_t max_file_size,
                                     Options options = {});

}  // namespace mv::buffer
