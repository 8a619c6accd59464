// The position book: where the file tailers of this process stopped reading, by path.
//
// A file tailer puts its position (the followed file's device and inode, the offset up to which
// its records have been handed on, and the unfinished last line its line cutter holds) into the
// book as it reads and once more when it stops. A tailer made later for the same path, by the
// next agent instance after a reload or by the next process after a restart, resumes there
// instead of skipping what the file holds, so the lines written in between are read once. A
// position whose device and inode no longer match the file at the path, nor any file a rotation
// renamed from the path (see `RotatedSiblings`), is dropped: that file is gone.
//
// Rotations: beside its position, a tailer puts into the book the files it has kept aside to read
// after the one the position names (`PutRotated`), each with the offset its reading starts at, so
// that a tailer made in the middle of a rotation reads every one of them in turn (found by its
// identity wherever the rotation renamed it).
//
// Renamed files: tailers that share a family (the glob their paths matched, or the path itself)
// know a file by its device and inode wherever it was renamed to. While a running tailer of the
// family follows a file (its position names that file), another tailer of the family finds it
// `followed` and leaves it alone; once no tailer follows it, the furthest position any tailer of
// the family reached in it (kept for a while after the tailer moved on) is where the next one
// goes on. So a rotated `app.log.1` that a glob also matches is the file its tailer already read,
// not a new one.
//
// The program's book outlives its instances: it is the process's (`Process()`), which the
// process's services hand to every instance's tailers; services made for a test hold a book of
// their own. `PositionSaver` writes a book to a small state file and reads it back at the next
// start. The state file is written to a temporary file
// beside it and renamed into place, mode 0600. A state file that can not be read as a book is
// reported with a warning and set aside as "<name>.bad".
//
// Running tailers write often (after every chunk and every completed delivery) and read seldom:
// `Hold` gives the path's `Slot`, through which the holder's position, rotated files and files
// kept aside are taken in under the slot's own lock, without the book's. What slots took in is
// applied to the book by whoever takes the book's lock next, before anything else is done under
// it, so every reader (a lookup, the saver's `Encode`, `generation`) sees every write that
// returned before it. A write that names another file than the path's position (a rotation), the
// next write after the book changed the path's position besides the slot, and every write that is
// not through a slot, take the book's lock at once.
//
// Thread-safety: every method of `PositionBook` may be called from any thread; `PositionSaver`'s
// `Start` and `Stop` are not called at the same time.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/task/timer_service.h"

namespace mv::input::file {

// The state file's name in the working directory unless "MV_POSITIONS_FILE" names another.
inline constexpr std::string_view kPositionsFileName = "morvantis-positions.json";
inline constexpr std::string_view kPositionsFileEnv = "MV_POSITIONS_FILE";
inline constexpr std::chrono::seconds kPositionsSavePeriod{1};

struct Position {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t offset = 0;
  // The end of the file past the last newline that is held back until its line is finished.
  std::string unfinished;
  // The end of the last whole line every destination of raw lines accepted (see `Tailer`), at
  // most `offset` less the unfinished line; the lines between it and `offset` were counted by the
  // rules but may not have been delivered. -1: everything up to `offset` was (the state files of
  // before this offset was kept).
  int64_t delivered = -1;

  bool operator==(const Position&) const = default;
};

// What the book knows of one file (by device and inode) within a family.
struct KnownFile {
  // The furthest position a tailer of the family reached in the file.
  std::optional<Position> pos;
  // A running tailer of the family follows the file under another path.
  bool followed = false;
};

// A descriptor of a file that a stopping tailer still had to read, by device and inode.
struct OpenFile {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int fd = -1;
};

// How many positions of files that tailers left (rotated away, dropped) the book keeps.
inline constexpr size_t kLeftFilesKept = 256;

class PositionBook {
 public:
  class Slot;

  PositionBook() = default;
  ~PositionBook();
  PositionBook(const PositionBook&) = delete;
  PositionBook& operator=(const PositionBook&) = delete;

  // The book that the tailers of the program share across its instances (its services' book).
  static PositionBook& Process();

  // Paths are cleaned (see `CleanPath`) by every method.
  std::optional<Position> Find(const std::string& path) const;
  void Put(const std::string& path, Position pos);
  // Dropping a path's position drops its rotated files as well.
  void Drop(const std::string& path);
  // The files kept aside after the one of the path's position, oldest first; empty: none.
  void PutRotated(const std::string& path, std::vector<Position> files);
  std::vector<Position> FindRotatedFiles(const std::string& path) const;
  // `Put` and `PutRotated` at once, so that a later tailer finds both or neither changed.
  // `unless_held`: nothing changes while a running tailer holds the path (how a stopped tailer's
  // deliveries that complete late move its position, never over the position of the tailer that
  // took its place).
  void PutWithRotated(const std::string& path, Position pos, std::vector<Position> rotated,
                      bool unless_held);
  // The descriptors of the files a tailer stopped in the middle of a rotation still had to read,
  // for the next tailer of the path in this process: a rotated file removed since is read all the
  // same. The book owns them until they are taken; those handed over before for the path are
  // closed.
  void HandOver(const std::string& path, std::vector<OpenFile> files);
  std::vector<OpenFile> TakeHandedOver(const std::string& path);
  size_t size() const;

  // A running tailer follows `path` for `family` from now on, until `Release`. The path's slot,
  // shared by its holders until the last of them releases it.
  std::shared_ptr<Slot> Hold(const std::string& path, const std::string& family);
  void Release(const std::string& path);
  // The files (device, inode) that the running tailer of `path` reads now or has opened to read
  // later, besides the one its position names: they are followed by it too.
  void KeepAside(const std::string& path, std::vector<std::pair<uint64_t, uint64_t>> files);
  // `PutWithRotated` (never `unless_held`) and `KeepAside` by a holder of the slot's path.
  void PutHeld(const std::shared_ptr<Slot>& slot, Position pos, std::vector<Position> rotated);
  void KeepAsideHeld(const std::shared_ptr<Slot>& slot,
                     std::vector<std::pair<uint64_t, uint64_t>> files);
  // The file with this device and inode as the family's other paths know it; `except` is the
  // asking tailer's own path.
  KnownFile FindFile(const std::string& family, uint64_t dev, uint64_t ino,
                     const std::string& except) const;
  // Grows with every change, so that a saver writes only when something changed.
  uint64_t generation() const;

  // The book as the state file holds it.
  std::string Encode() const;
  // Replaces the book's content with the decoded text, keeping only the positions whose device
  // and inode still match the file at their path. Fails, changing nothing, on a text that is not
  // a book.
  base::Status Decode(const std::string& text);

  // Writes the book to `file` through a temporary file in the same folder, mode 0600.
  base::Status Save(const std::string& file) const;
  // Reads `file` into the book. A missing file is an empty book; a file that can not be decoded
  // is warned about and renamed to "<file>.bad", and the book is left as it was.
  void Load(const std::string& file);

 private:
  struct LeftFile {
    std::string family;
    std::string path;  // the tailer's that left it
    Position pos;
  };
  void putLocked(const std::string& key, Position pos) const;
  void putRotatedLocked(std::string key, std::vector<Position> files) const;
  void keepAsideLocked(const std::string& key,
                       std::vector<std::pair<uint64_t, uint64_t>> files) const;
  // Keeps the position a path leaves when it names another file from now on (or none).
  void leaveLocked(const std::string& path, const Position& pos) const;
  using FileID = std::pair<uint64_t, uint64_t>;  // device, inode
  // The keys of `positions_` or `aside_` that name a file (nearly always one), by the file: each
  // is removed from the index before its entry leaves the map.
  using PathIndex = std::map<FileID, std::vector<const std::string*>>;
  // `key`: the map's own key string of the path's entry.
  static void indexLocked(PathIndex& index, FileID file, const std::string& key, bool add);
  // Takes a path's kept-aside files out of `aside_` and their index.
  void eraseAsideLocked(const std::string& path) const;

  // Applies what the slots took in since the last time. Under `mu_`.
  void applySlotsLocked() const;
  // The book changed the path's position or rotated files besides its slot: the slot's next write
  // is compared with the book again. Under `mu_`.
  void unsettleSlotLocked(const std::string& key) const;
  void queueSlot(const std::shared_ptr<Slot>& slot) const;
  // The slot knows what the book holds for its path now. Under `mu_`.
  void settleSlotLocked(Slot& slot) const;

  // What the book knows of a path that a tailer held: its family (kept once the path is released,
  // for the files its tailers left) and, while it is held, its holders and their slot.
  struct PathUse {
    const std::string* family = nullptr;  // one of `family_names_`
    int holders = 0;
    std::shared_ptr<Slot> slot;  // while held
  };
  // True while a running tailer holds the path. Under `mu_`.
  bool heldLocked(const std::string& key) const;

  mutable std::mutex mu_;
  // The slots with writes not yet applied (under `pending_mu_`).
  mutable std::mutex pending_mu_;
  mutable std::vector<std::shared_ptr<Slot>> pending_;
  // Written by `applySlotsLocked`, which readers call: mutable.
  mutable std::map<std::string, Position> positions_;
  mutable std::map<std::string, std::vector<Position>> rotated_;
  std::map<std::string, std::vector<OpenFile>> handed_;
  mutable uint64_t generation_ = 0;
  // Every path a tailer held; the families named, each once (a glob's thousand paths share one).
  // Hashed (as `aside_`): a glob's paths share long beginnings, which an ordered map compares
  // again at each level.
  std::unordered_map<std::string, PathUse> paths_;
  std::set<std::string, std::less<>> family_names_;
  mutable std::unordered_map<std::string, std::vector<std::pair<uint64_t, uint64_t>>> aside_;
  mutable std::deque<LeftFile> left_;  // oldest first, at most kLeftFilesKept
  // The paths whose position, and those whose kept-aside files, name a file: `FindFile` looks at
  // these instead of every path of the book (a glob of a thousand files asks a thousand times).
  mutable PathIndex position_paths_;
  mutable PathIndex aside_paths_;
};

// The state file: "MV_POSITIONS_FILE" when set and not empty, else kPositionsFileName in the
// working directory.
std::string PositionsFile();

// Loads the book at the agent's start and writes it at most once a period while it changes (on the
// shared timer service) and once at the stop.
class PositionSaver {
 public:
  PositionSaver(PositionBook& book, std::string file,
                base::TimerService& timers = base::TimerService::Default(),
                std::chrono::nanoseconds period = kPositionsSavePeriod);
  ~PositionSaver();
  PositionSaver(const PositionSaver&) = delete;
  PositionSaver& operator=(const PositionSaver&) = delete;

  void Start();
  // Cancels the periodic save and writes the book one last time.
  void Stop();

  const std::string& file() const { return file_; }

 private:
  void saveIfChanged();

  PositionBook& book_;
  const std::string file_;
  base::TimerService& timers_;
  const std::chrono::nanoseconds period_;
  std::mutex save_mu_;
  uint64_t saved_generation_ = 0;
  bool has_saved_ = false;
  bool save_failing_ = false;
  base::TimerHandle timer_;
  bool running_ = false;
};

}  // namespace mv::input::file
