// ReadBuffers: the read buffers of the file tailers, shared, so that idle files hold none.
//
// A file's reads go into a buffer taken from here, and the buffer comes back once the chunk was
// handed on. What comes back is kept for the next read of any file, up to a total bound; beyond
// it, a buffer goes back to the allocator. So the memory of the buffers follows how many files
// are being read at a time (a pool worker reads one at a time), not how many files are followed.
//
// Thread-safe.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace mv::input::file {

// The buffer a quiet file reads into; a file whose reads fill it has it doubled, up to the
// largest chunk.
inline constexpr size_t kMinChunk = size_t{64} << 10;
// What the shared buffers keep at most between reads.
inline constexpr size_t kKeptReadBuffers = size_t{4} << 20;

class ReadBuffers {
 public:
  explicit ReadBuffers(size_t keep = kKeptReadBuffers) : keep_(keep) {}

  static ReadBuffers& Shared();

  // An empty buffer whose capacity is at least `size`: the smallest kept one that is large
  // enough, else a new one.
  std::string Take(size_t size);
  // Keeps `buf` for a later `Take` while the kept total stays within the bound. Buffers below
  // kMinChunk are not worth keeping.
  void Give(std::string buf);

  // The capacity kept now, and how many buffers.
  size_t kept() const;
  size_t count() const;

 private:
  const size_t keep_;
  mutable std::mutex mu_;
  std::vector<std::string> kept_;
  size_t kept_bytes_ = 0;
};

}  // namespace mv::input::file
