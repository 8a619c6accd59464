// Seeker: the read position of the file tailer in one file.
//
// The seeker keeps the descriptor of the file it follows open between calls. Each `Seek` stats
// the path and reads what was appended to the followed file since the last call (at most one
// bounded chunk) through that descriptor. The first positioning at construction skips what the
// file holds then, unless `SeekerOptions::from_start` asks for all of it; a file first found by a
// later call is new and read from its start.
//
// Rotation: when the path names another file (device or inode differ) or no file at all, the
// followed file is still read to its end through the descriptor, wherever it was renamed to and
// even once it is unlinked. The file the path names instead is opened at once and kept aside.
// Only when the followed file has been read to its end and has not grown for the grace time
// (measured from the call that saw the path change, so that a writer that has not reopened yet
// is not cut off) is its descriptor closed and the file kept aside read from its start: it is a
// new file. Kept by its descriptor, it is not lost when further rotations rename it away before
// then: every file the path names in turn is kept aside (up to kMaxKeptAside descriptors, with a
// warning once the bound is reached) and read in its turn, one that the path no longer names as
// idle since then. Files that the path named only between two calls (several rotations within
// one poll) are found in the path's folder when the path is seen naming a new file: a file there
// whose name starts with the path's file name, that is not compressed and was not there (or was
// another file, by its first bytes) at the last look, is kept aside too, before the new one, the
// least recently written first. The grace time counts from the last growth of the followed file,
// not from the last read, so a reader that lags behind its writer does not wait anew for each
// rotated file. While the path names no file the old descriptor stays open and is read whenever
// it grows.
//
// A position kept from an earlier tailer of the same path (`SeekerOptions::resume`) replaces the
// first positioning when the file at the path is the one it was taken in (same device and inode):
// reading resumes at its offset. When the path names another file, that file is looked for by its
// identity in the path's folder (a rotation renamed it), and so are the files the earlier tailer
// had kept aside (`SeekerOptions::resume_rotated`): each found one is read from its own offset,
// in turn, and then the file at the path from its start. Within one process the earlier reader
// hands its descriptors over (`HandOver`, `SeekerOptions::handed_over`), so that a rotated file
// removed since is read all the same. When none is found the position is dropped and the first
// positioning is as above.
//
// Files known under other paths (`SeekerOptions::find_file`, the position book's view of the
// tailer's family): a file that another reader follows right now is not taken, neither at the
// first positioning nor when the path moves on to it; the seeker keeps what it holds and asks
// again at the next call. A file that other readers left is taken where the furthest of them
// stopped, instead of at its start or end: it was renamed, not written anew.
//
// A file that shrank below the read offset while keeping its identity, or whose bytes just before
// the offset are no longer those read there (cut and grown past the offset between two calls),
// was truncated in place (copytruncate): the truncation is counted and logged. The rotated copy is
// looked for in the path's folder (a name starting with the path's file name, holding the bytes
// read last just before the old offset); when one holds more than was read, it is read from the
// old offset to its end first. Then the truncated file is read again from its start. Only what
// was written between logrotate's copy and its truncation is lost.
//
// A file that exists but can not be opened (no permission) is reported through `openError()`
// until it can be; its position is kept (the first positioning is taken from the path's stats),
// so reading resumes where it was. A path that names no file is no error.
//
// Descriptors are opened O_RDONLY|O_CLOEXEC and closed on switching files, by `Close` and on
// destruction.
//
// Thread-safety: none; the tailer's producer task owns its seeker.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/task/clock.h"
#include "internal/input/file/positions.h"
#include "internal/input/file/read_buffers.h"

namespace mv::input::file {

// Most rotated files kept aside, opened, while the one held is still being read.
inline constexpr size_t kMaxKeptAside = 64;

// How many bytes just before the read offset are kept to tell the file was cut and grown again.
inline constexpr size_t kFingerprintBytes = 256;

// The largest piece one `Seek` reads; a file that grew by more is read in several calls.
inline constexpr size_t kMaxChunk = size_t{1} << 20;

// The path lexically cleaned: repeated separators, "." elements and ".." elements that follow a
// name are removed; the empty path becomes ".".
std::string CleanPath(std::string_view path);
// True when `CleanPath(path)` is `path` itself.
bool IsCleanPath(std::string_view path);
namespace detail {
// What `CleanPath` does to a path that is not clean: rebuilt from its elements.
std::string CleanPathByElements(std::string_view path);
}  // namespace detail

// `CleanPath(path)` without a copy where the path is clean already (nearly always): the lookups
// of the position book and the tail pool take paths that were cleaned before. `path` outlives it.
class CleanedPath {
 public:
  explicit CleanedPath(const std::string& path)
      : given_(IsCleanPath(path) ? &path : nullptr),
        cleaned_(given_ != nullptr ? std::string() : detail::CleanPathByElements(path)) {}
  CleanedPath(const CleanedPath&) = delete;
  CleanedPath& operator=(const CleanedPath&) = delete;

  const std::string& str() const { return given_ != nullptr ? *given_ : cleaned_; }

 private:
  const std::string* given_;
  std::string cleaned_;
};

// A file in the folder of a followed path whose name starts with the path's file name (the path
// itself included): where a rotation renames the path's files to. Compressed ones (".gz", ".xz",
// ...) and what is not a regular file are left out.
struct Sibling {
  std::string path;
  struct stat st {};  // of the file it names (through a symbolic link)
  // Whether the name itself is a symbolic link, where the listing told; none where it did not.
  std::optional<bool> link;
};
std::vector<Sibling> RotatedSiblings(const std::string& path);
// The same siblings (sorted by name) where a listing of the folder taken a moment before still
// stands for it: the folder's modification and change times are the ones read before that
// listing and lay a moment (seconds, where the times are whole seconds) before it, so that nothing
// was made, removed or renamed in it since. A seeker made while the tailers of a large glob start
// takes its view of the folder from here. `at_path`: the stats of the file at `path`, taken a
// moment ago through its descriptor, which stand for its entry instead of a look of its own.
std::vector<Sibling> ListedSiblings(const std::string& path, const struct stat* at_path = nullptr);
// The name in the folder of `path` (see `RotatedSiblings`) of the file with this device and
// inode; none when it is no longer there.
std::optional<std::string> FindRotated(const std::string& path, uint64_t dev, uint64_t ino);

// What one `Seek` gives: the appended bytes (possibly none), whether the file holds more past
// them, and a failure to count. A failure does not discard the bytes read before it.
struct SeekResult {
  std::string data;
  bool more = false;
  base::Status status;
};

struct SeekerOptions {
  // Where the grace time is measured. Null: the real clock.
  base::Clock* clock = nullptr;
  // How long a file that was rotated away must stay without growth, once read to its end, before
  // the seeker moves on to the file at the path. Zero: as soon as one call finds it read to its
  // end.
  std::chrono::nanoseconds rotate_grace{0};
  // Where an earlier reader of the path stopped; only its device, inode and offset are used.
  std::optional<Position> resume;
  // The files that earlier reader had kept aside to read after the one of `resume`, oldest first,
  // each with the offset its reading starts at; found by their identity.
  std::vector<Position> resume_rotated;
  // Descriptors of those files that the earlier reader handed over (`Seeker::HandOver`); the
  // seeker owns them, and closes those it does not use at construction.
  std::vector<OpenFile> handed_over;
  // The first positioning at construction reads what the file holds instead of skipping it.
  bool from_start = false;
  // What other readers know of the file with this device and inode; null: nothing.
  std::function<KnownFile(uint64_t dev, uint64_t ino)> find_file;
  // Where read buffers come from and go back to; null: the shared ones.
  ReadBuffers* buffers = nullptr;
};

// What became of `SeekerOptions::resume`.
enum class ResumeState {
  kNone,     // none was given
  kPending,  // the first positioning has not happened yet
  kResumed,  // the file was the same: reading went on at its offset
  kDropped,  // another file is at the path: it was positioned as any first time
};

class Seeker {
 public:
  // Cleans the path and takes the first position; logs how many bytes it skipped.
  explicit Seeker(std::string_view path, size_t max_chunk = kMaxChunk, SeekerOptions options = {});
  ~Seeker();
  Seeker(Seeker&& other) noexcept;
  Seeker& operator=(Seeker&& other) noexcept;
  Seeker(const Seeker&) = delete;
  Seeker& operator=(const Seeker&) = delete;

  SeekResult Seek();
  // Gives back the data of a result once it is no longer needed: it goes back to the read
  // buffers, so that the next read (of this file or another) reuses its memory instead of
  // allocating a fresh chunk. The seeker itself holds no buffer between two reads.
  void Recycle(std::string data) { buffers_->Give(std::move(data)); }
  // Closes the descriptor held, keeping the position: a later `Seek` opens the path again and
  // resumes where it was when the path still names the same file. The failure text, or empty.
  std::string Close();
  // In the middle of a rotation (the held file is not the one at the path, or files are kept
  // aside), gives up the descriptors of the held file and of those kept aside instead of closing
  // them, for a later reader of the path; empty otherwise. The position is kept.
  std::vector<OpenFile> HandOver();

  const std::string& path() const { return path_; }
  int64_t size() const { return size_; }
  int64_t sofar() const { return sofar_; }
  int64_t initialSkipped() const { return initial_skipped_; }
  // The most the next read takes: kMinChunk for a quiet file, doubled after each read that
  // filled it, up to the largest chunk, and halved again after reads that used little of it.
  size_t chunk() const { return chunk_; }
  // Times the followed file was found truncated in place.
  uint64_t truncations() const { return truncations_; }
  // Why the file at the path can not be opened; empty while it can, or while there is none.
  const std::string& openError() const { return open_error_; }
  // True while a descriptor is held.
  bool holding() const { return fd_ >= 0; }
  // The identity of the file that the offset belongs to; valid once `hasIdentity()`.
  bool hasIdentity() const { return has_id_; }
  uint64_t dev() const { return static_cast<uint64_t>(dev_); }
  uint64_t ino() const { return static_cast<uint64_t>(ino_); }
  ResumeState resumeState() const { return resume_state_; }
  // Device and inode of the files kept aside to be read after the held one, oldest first.
  std::vector<std::pair<uint64_t, uint64_t>> keptAside() const;
  // True when files are kept aside (an idle poll asks this instead of listing them).
  bool keepsAside() const { return !next_.empty(); }
  // Whether the path was a symbolic link when the seeker looked at its folder at construction;
  // none when that look did not tell (no file there, a file system without entry types), or once
  // taken. The tail pool, which watches the folder of a link's target too, takes it instead of
  // looking again.
  std::optional<bool> TakePathIsLink() { return std::exchange(path_link_, std::nullopt); }
  // The same files, each with the offset its reading starts at.
  std::vector<Position> keptAsidePositions() const;

  // Replaces the call that closes the file (tests make it fail).
  void SetCloseForTest(int (*close_fn)(int)) { close_fn_ = close_fn; }

 private:
  // Reads the held descriptor from the offset, starting over when the file was truncated.
  // `known`: the held file's stats, just taken through its path (it is the file at the path);
  // null: taken from the descriptor here.
  SeekResult readHeld(const struct stat* known = nullptr);
  // Reads what was appended past the offset (at most a chunk) into `data`; how much came. With
  // `lead`, the `lead` bytes just before the offset go to `before` in the same call (`whole`:
  // all of them came).
  size_t readAppended(std::string& data, char* before, size_t lead, bool* whole);
  // Moves the offset over `got` bytes read into `out.data` and sizes the next chunk.
  void tookAppended(SeekResult& out, size_t got);
  // Opens the path when nothing is held, taking or keeping the position, and reads from it.
  // `opened`: gets the stats of the file held from now on when it was opened at the path.
  SeekResult openPath(bool read = true, std::optional<struct stat>* opened = nullptr);
  // Takes the position in the file with these stats: the first one skips what it holds, another
  // file than the one read before is read from its start, the same one where it was. False, and
  // nothing taken, when another reader follows that file.
  bool takePosition(const struct stat& st);
  // What other readers know of the file with these stats: whether one follows it, and where the
  // furthest of them stopped when that lies within the file.
  struct Elsewhere {
    bool followed = false;
    std::optional<int64_t> offset;
  };
  Elsewhere elsewhere(const struct stat& st) const;
  // True when the file with these stats is not the one held and another reader follows it.
  bool followedElsewhere(const struct stat& st) const;
  // Opens the file now at the path (whose stats are `path_st`) as one to move on to, unless it
  // is held or kept aside already.
  void holdNext(const struct stat& path_st, base::SteadyTime now);
  // True, warning once, when kMaxKeptAside files are kept aside.
  bool keptAsideFull();
  // Keeps aside the files of the path's folder that the path named only between two calls.
  void holdMissed(const struct stat& path_st, base::SteadyTime now);
  // Opens `file` to keep aside when it is the file with these stats and no other reader follows
  // it; its offset is where another reader left it, else 0. False when it is not taken.
  bool keepAside(const std::string& file, const struct stat& st,
                 std::optional<base::SteadyTime> left);
  // At the first positioning, when the path names another file than the kept position's: takes
  // the kept position's file and those kept aside with it (handed over, or where the folder still
  // holds them),
  // `path_fd` (the file at the path, with stats `path_st`; -1 when there is none) following them.
  // False: none found.
  bool resumeRotated(int path_fd, const struct stat& path_st);
  // The first bytes of files, by identity.
  using Heads = std::map<std::pair<dev_t, ino_t>, std::string>;
  // Remembers the path's folder as it is now, so that a later look finds what is new in it.
  // `read`: heads read a moment ago, taken from there.
  void noteFolder(const std::vector<Sibling>& siblings, Heads* read = nullptr);
  // Puts the held file's first bytes into `known_` through its descriptor while they are still
  // to come with its first read (`head_pending_`); called before that descriptor goes.
  void settleHead();
  // After a truncation of the held file at `old_offset`: holds the rotated copy that has more past
  // that offset than was read, the truncated file kept aside to follow it. False: none.
  bool holdCopy(int64_t old_offset);
  // The held file changes: what was known of the old one's bytes goes.
  void forgetBytes() { fp_.clear(); }
  void closeInto(SeekResult& out);

  std::string path_;
  int fd_ = -1;
  int64_t size_ = 0;
  int64_t sofar_ = -1;
  int64_t initial_skipped_ = 0;
  size_t max_chunk_;
  size_t chunk_;
  ReadBuffers* buffers_;
  bool has_id_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  base::Clock* clock_;
  std::chrono::nanoseconds rotate_grace_;
  // Set while the path names another file or none: since when the followed one has not grown.
  std::optional<base::SteadyTime> quiet_since_;
  uint64_t truncations_ = 0;
  std::string open_error_;
  int (*close_fn_)(int) = nullptr;
  std::unique_ptr<Position> resume_;  // on the heap: most seekers have none
  ResumeState resume_state_ = ResumeState::kNone;
  // Files found at the path after a rotation, opened at once and read in turn once the held one
  // is done, oldest first.
  struct NextFile {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t offset = 0;
    // When the path was seen naming a later file.
    std::optional<base::SteadyTime> left;
  };
  // Oldest first. A vector: it is empty but across a rotation (a few entries at most), and an
  // empty deque already takes a block of about 600 bytes per seeker.
  std::vector<NextFile> next_;
  // The last bytes before `sofar_` as they were read (at most kFingerprintBytes).
  std::string fp_;
  // The files of the path's folder at the last look, by identity, with their first bytes.
  Heads known_;
  std::vector<Position> resume_rotated_;
  std::vector<OpenFile> handed_over_;
  bool warned_full_ = false;
  std::optional<bool> path_link_;
  // The held file's entry in `known_` waits for its first bytes, which its first read (from its
  // start) brings: the look at construction does not read them twice.
  bool head_pending_ = false;
  bool from_start_ = false;
  bool constructing_ = true;  // the first positioning at construction
  std::function<KnownFile(uint64_t dev, uint64_t ino)> find_file_;
};

Seeker NewSeeker(std::string_view path, size_t max_chunk = kMaxChunk, SeekerOptions options = {});

}  // namespace mv::input::file
