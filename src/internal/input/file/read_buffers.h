// ReadBuffers: the read buffers of the file tailers, shared, so that idle files hold none.
//
// A file's reads go into a buffer taken from here, and the buffer comes back once the chunk was
// handed on. What comes back is kept for the next read of any file, up to a total bound; beyond
// it, a buffer goes back to the allocator. So the memory of the buffers follows how many files
// are being read at a time (a pool worker reads one at a time), not how many files are followed.
//
// The buffers out (taken and not given back yet) and those kept share one budget. While the pool's
// workers all read at once, each gets a share of it instead of a whole largest chunk: a `Take`
// that finds no kept buffer large enough and no room in the budget for a new one hands out the
// largest kept one, or a new one of what room is left, and the reader reads that much this time.
// Only when nothing is kept and the budget is spent does a buffer of kMinChunk go past it, so a
// reader never waits for another. The budget exceeds the kept bound by a largest chunk, so that a
// file read alone always gets a whole one. The memory read into stays the same few buffers, whose
// pages were touched before, instead of fresh chunks freed and taken again.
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
inline constexpr size_t kKeptReadBuffers = size_t{2} << 20;
// The bytes of the buffers out and kept together, beyond which reads get smaller buffers.
inline constexpr size_t kReadBudget = size_t{3} << 20;

class ReadBuffers {
 public:
  // `budget` below `keep` is raised to it.
  explicit ReadBuffers(size_t keep = kKeptReadBuffers, size_t budget = kReadBudget)
      : keep_(keep), budget_(budget < keep ? keep : budget) {}

  static ReadBuffers& Shared();

  // An empty buffer to read up to `size` bytes into, from its start up to its capacity: the
  // smallest kept one that is large enough, else a new one while the budget has room for it;
  // when it has not, a smaller one (see above), of at least kMinChunk.
  std::string Take(size_t size);
  // Keeps `buf` for a later `Take` while the kept total stays within the bound and the budget;
  // smaller kept ones are let go of to make room for a larger one. Buffers below kMinChunk are
  // not worth keeping.
  void Give(std::string buf);

  // The capacity kept now, and how many buffers.
  size_t kept() const;
  size_t count() const;
  // The capacity of the buffers taken and not given back.
  size_t out() const;

 private:
  const size_t keep_;
  const size_t budget_;
  mutable std::mutex mu_;
  std::vector<std::string> kept_;
  size_t kept_bytes_ = 0;
  size_t out_bytes_ = 0;
};

}  // namespace mv::input::file
