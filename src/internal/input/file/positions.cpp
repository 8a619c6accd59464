/*
 * Remembers, per cleaned path, which file was being read and up to which offset, and carries that
 * across restarts in a JSON document. A holder of a path writes its commits into that path's slot
 * under the slot's own lock, and the slot is queued; the position operations of the book apply the
 * queue under `mu_` before they touch the maps. Writes that a slot can not absorb, such as a
 * change of file, go to the book at once. Changes to saved data raise `generation_`, which the
 * saver compares on each tick to skip needless writes. Locks nest in the order `mu_`, slot,
 * `pending_mu_`; taking them the other way round could deadlock.
 */
#include "internal/input/file/positions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

#include "base/sprintf.h"
#include "internal/input/file/seeker.h"
#include "pkg/log/log.h"

namespace mv::input::file {

namespace {

// Decode refuses a document whose kind or version differs from these two, and Load then sets the
// file aside, so changing either one gives up the positions saved before.
constexpr int kStateVersion = 1;
constexpr std::string_view kStateKind = "morvantis-file-positions";

// The unfinished line may hold any bytes, which JSON strings can not: it is kept as hex.
std::string ToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The loop variable is unsigned so that a byte above 0x7f gives a valid index: 0xe9 becomes 14
  // and 9, written as "e9". A negative char would index before the table.
  for (const unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
  }
  return out;
}

// Reverses ToHex and accepts just what it writes: an odd length, an uppercase digit or any other
// character gives nullopt, and Decode then refuses the document. For "e9", `hi` is 14 and `lo` is
// 9, which join to 0xe9. Empty text gives an empty string, not nullopt.
std::optional<std::string> FromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]);
    const int lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  return out;
}

std::string PositionsErrnoText(std::string_view op, const std::string& path, int err) {
  return base::Sprintf("%s %s: %s", op, path, std::strerror(err));
}

// Tells whether the file itself still exists, not whether the path does: a new file that took over
// the name has another inode, and then the rotated files are searched for the old one.
bool StillThere(const std::string& path, const Position& pos) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_dev) == pos.dev &&
      static_cast<uint64_t>(st.st_ino) == pos.ino) {
    return true;
  }
  // Renamed by a rotation since: it is read on where it was left.
  return FindRotated(path, pos.dev, pos.ino).has_value();
}

}  // namespace

// A held path's writes between two applications to the book. `pos`, `rotated` and `aside` are
// what the book holds for the path once the pending writes are applied, while `settled` (for the
// first two) and `aside_known` say they are.
class PositionBook::Slot {
 public:
  explicit Slot(const std::string& key) : key_(key) {}

 private:
  friend class PositionBook;
  // The book's own key of the path (its entry in `paths_`, which is never erased).
  const std::string& key_;
  // Guards the fields below. Taken after the book's `mu_` where both are needed, and before
  // `pending_mu_`.
  std::mutex mu_;
  bool attached_ = true;  // until the last holder releases the path
  bool queued_ = false;   // in the book's pending list
  // While false, the next PutHeld goes through the book and reads the slot afresh from it.
  bool settled_ = false;
  // Covers `pos_` and `rotated_` together; the two are written and applied as a pair.
  bool pos_pending_ = false;
  bool has_pos_ = false;  // the book holds a position for the path: `pos_`
  Position pos_;
  std::vector<Position> rotated_;
  // Apart from `settled_`, because Put and Drop change a path's position but not its kept-aside
  // files.
  bool aside_known_ = false;
  bool aside_pending_ = false;
  std::vector<std::pair<uint64_t, uint64_t>> aside_;
};

PositionBook& PositionBook::Process() {
  static PositionBook* book = new PositionBook();  // never destroyed: tailers may outlive main
  return *book;
}

// Descriptors that were handed over and not taken still belong to the book.
PositionBook::~PositionBook() {
  for (auto& [path, files] : handed_) {
    for (const OpenFile& f : files) ::close(f.fd);
  }
}

// The book owns the descriptors from here until someone takes them. A second handover for the same
// path replaces the first, and an empty list just discards what was there.
void PositionBook::HandOver(const std::string& path, std::vector<OpenFile> files) {
  std::vector<OpenFile> old;
  {
    std::lock_guard lock(mu_);
    const CleanedPath key(path);
    if (auto it = handed_.find(key.str()); it != handed_.end()) {
      old = std::move(it->second);
      handed_.erase(it);
    }
    if (!files.empty()) handed_.emplace(key.str(), std::move(files));
  }
  // Closed after the lock is released, so that a slow close does not hold up users of the book.
  for (const OpenFile& f : old) ::close(f.fd);
}

// Ownership passes to the caller, who has to close the descriptors. The entry is removed, so a
// second call gets an empty list.
std::vector<OpenFile> PositionBook::TakeHandedOver(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = handed_.find(CleanedPath(path).str());
  if (it == handed_.end()) return {};
  std::vector<OpenFile> out = std::move(it->second);
  handed_.erase(it);
  return out;
}

std::optional<Position> PositionBook::Find(const std::string& path) const {
  const CleanedPath key(path);
  std::lock_guard lock(mu_);
  applySlotsLocked();
  auto it = positions_.find(key.str());
  if (it == positions_.end()) return std::nullopt;
  return it->second;
}

void PositionBook::Put(const std::string& path, Position pos) {
  const CleanedPath key(path);
  std::lock_guard lock(mu_);
  applySlotsLocked();
  // Comes after the queued writes were applied: an older commit still in the queue would otherwise
  // land on top of this position later.
  putLocked(key.str(), std::move(pos));
  unsettleSlotLocked(key.str());
}

// Brings the maps up to date with the queued slots. It is const because the readers need it as
// well. The caller holds `mu_`, which also keeps two applications from interleaving.
void PositionBook::applySlotsLocked() const {
  std::vector<std::shared_ptr<Slot>> pending;
  {
    // The queue is swapped out and its lock released before any slot is locked. Writers take a
    // slot's lock first and `pending_mu_` second, so holding both here in the opposite order could
    // deadlock.
    std::lock_guard lock(pending_mu_);
    if (pending_.empty()) return;
    pending.swap(pending_);
  }
  for (const std::shared_ptr<Slot>& slot : pending) {
    std::optional<Position> pos;
    std::vector<Position> rotated;
    std::optional<std::vector<std::pair<uint64_t, uint64_t>>> aside;
    {
      std::lock_guard lock(slot->mu_);
      // Cleared under the same lock as the copy is made, so a write that comes right after queues
      // the slot again and is not lost.
      slot->queued_ = false;
      if (std::exchange(slot->pos_pending_, false)) {
        // Copied, not moved: the slot keeps its values to compare the next commit with.
        pos = slot->pos_;
        rotated = slot->rotated_;
      }
      if (std::exchange(slot->aside_pending_, false)) aside = slot->aside_;
    }
    if (pos) {
      putLocked(slot->key_, std::move(*pos));
      putRotatedLocked(slot->key_, std::move(rotated));
    }
    if (aside) keepAsideLocked(slot->key_, std::move(*aside));
  }
}

// Needed after a write that went past the slot. Say the slot holds offset 100 and Put sets the
// book to 50: a held commit of 100 would look unchanged to PutHeld and be dropped, leaving the
// book at 50.
void PositionBook::unsettleSlotLocked(const std::string& key) const {
  auto it = paths_.find(key);
  if (it == paths_.end() || !it->second.slot) return;
  std::lock_guard lock(it->second.slot->mu_);
  it->second.slot->settled_ = false;
}

// Entries stay in `paths_` after the last release, so the count decides and not the presence of
// the entry.
bool PositionBook::heldLocked(const std::string& key) const {
  auto it = paths_.find(key);
  return it != paths_.end() && it->second.holders > 0;
}

void PositionBook::queueSlot(const std::shared_ptr<Slot>& slot) const {
  std::lock_guard lock(pending_mu_);
  pending_.push_back(slot);
}

// The commit path of a holder. While the file stays the same it takes the slot's lock and at most
// `pending_mu_`, so holders of different paths do not wait for each other on the book's lock.
void PositionBook::PutHeld(const std::shared_ptr<Slot>& slot, Position pos,
                           std::vector<Position> rotated) {
  {
    std::lock_guard lock(slot->mu_);
    // The first position of the path, or the same file further on (or as it was): the book takes
    // it in when it is next looked at.
    if (slot->attached_ && slot->settled_ &&
        (!slot->has_pos_ || (slot->pos_.dev == pos.dev && slot->pos_.ino == pos.ino))) {
      // An unchanged commit is not queued, so an idle file causes no new save.
      if (slot->has_pos_ && slot->pos_ == pos && slot->rotated_ == rotated) return;
      slot->has_pos_ = true;
      slot->pos_ = std::move(pos);
      slot->rotated_ = std::move(rotated);
      slot->pos_pending_ = true;
      // One place in the queue is enough for many commits: ten of them between two looks at the
      // book leave one entry, and the last values win.
      if (!std::exchange(slot->queued_, true)) queueSlot(slot);
      return;
    }
  }
  // Another file (the book keeps the one left), or the book changed besides the slot: in the
  // book at once.
  std::lock_guard lock(mu_);
  // Without this, a position of the old file still waiting in the slot would be applied after the
  // new one and take the path back to the old file.
  applySlotsLocked();
  putLocked(slot->key_, std::move(pos));
  putRotatedLocked(slot->key_, std::move(rotated));
  // From here the slot matches the book again, so the next commit to the new file takes the short
  // way.
  settleSlotLocked(*slot);
}

// Copies the book's state into the slot. A detached slot is left unsettled, so writes through it
// keep going straight to the book.
void PositionBook::settleSlotLocked(Slot& slot) const {
  std::lock_guard lock(slot.mu_);
  if (!slot.attached_) return;
  slot.settled_ = true;
  // Another holder's write queued since the slots were applied is what the book gets next.
  if (slot.pos_pending_) return;
  auto pos = positions_.find(slot.key_);
  slot.has_pos_ = pos != positions_.end();
  slot.pos_ = slot.has_pos_ ? pos->second : Position{};
  auto rotated = rotated_.find(slot.key_);
  slot.rotated_ = rotated != rotated_.end() ? rotated->second : std::vector<Position>();
}

// Works like PutHeld, but with `aside_known_` deciding whether the slot can absorb the write. The
// first call may have to go through the book, after which the slot knows the list.
void PositionBook::KeepAsideHeld(const std::shared_ptr<Slot>& slot,
                                 std::vector<std::pair<uint64_t, uint64_t>> files) {
  {
    std::lock_guard lock(slot->mu_);
    if (slot->attached_ && slot->aside_known_) {
      if (slot->aside_ == files) return;
      slot->aside_ = std::move(files);
      slot->aside_pending_ = true;
      if (!std::exchange(slot->queued_, true)) queueSlot(slot);
      return;
    }
  }
  std::lock_guard lock(mu_);
  applySlotsLocked();
  keepAsideLocked(slot->key_, files);
  std::lock_guard slot_lock(slot->mu_);
  if (!slot->attached_) return;
  slot->aside_ = std::move(files);
  slot->aside_known_ = true;
  slot->aside_pending_ = false;
}

// Sets a position, keeping `position_paths_` and `generation_` in step with it. An equal position
// changes nothing. On a move to another file the old position is first remembered in `left_`,
// where FindFile can still find it for other paths.
void PositionBook::putLocked(const std::string& key, Position pos) const {
  auto [it, added] = positions_.try_emplace(key);
  if (!added && it->second == pos) return;
  const bool moved = !added && (it->second.dev != pos.dev || it->second.ino != pos.ino);
  if (moved) {
    leaveLocked(key, it->second);
    indexLocked(position_paths_, {it->second.dev, it->second.ino}, it->first, false);
  }
  // The same file further on is indexed already.
  if (added || moved) indexLocked(position_paths_, {pos.dev, pos.ino}, it->first, true);
  it->second = std::move(pos);
  ++generation_;
}

// The index stores addresses of map keys, not copies, and compares by address. A caller must
// therefore pass the key stored in the map, and remove it here before erasing that map entry.
void PositionBook::indexLocked(PathIndex& index, FileID file, const std::string& key, bool add) {
  if (add) {
    std::vector<const std::string*>& keys = index[file];
    // A kept-aside list may name the same file twice; the key still goes in once.
    if (std::find(keys.begin(), keys.end(), &key) == keys.end()) keys.push_back(&key);
    return;
  }
  auto it = index.find(file);
  if (it == index.end()) return;
  std::erase(it->second, &key);
  if (it->second.empty()) index.erase(it);
}

void PositionBook::eraseAsideLocked(const std::string& path) const {
  auto it = aside_.find(path);
  if (it == aside_.end()) return;
  for (const auto& file : it->second) indexLocked(aside_paths_, file, it->first, false);
  aside_.erase(it);
}

void PositionBook::Drop(const std::string& path) {
  const CleanedPath key(path);
  std::lock_guard lock(mu_);
  applySlotsLocked();
  auto it = positions_.find(key.str());
  if (it == positions_.end()) return;
  // The position is remembered and unindexed before the erase, as both steps read the map entry
  // that the erase destroys.
  leaveLocked(key.str(), it->second);
  indexLocked(position_paths_, {it->second.dev, it->second.ino}, it->first, false);
  positions_.erase(it);
  rotated_.erase(key.str());
  ++generation_;
  unsettleSlotLocked(key.str());
}

void PositionBook::PutRotated(const std::string& path, std::vector<Position> files) {
  const CleanedPath key(path);
  std::lock_guard lock(mu_);
  applySlotsLocked();
  putRotatedLocked(key.str(), std::move(files));
  unsettleSlotLocked(key.str());
}

void PositionBook::PutWithRotated(const std::string& path, Position pos,
                                  std::vector<Position> rotated, bool unless_held) {
  const CleanedPath key(path);
  std::lock_guard lock(mu_);
  applySlotsLocked();
  // Checked under the same lock as the write, so no holder can arrive in between and have its
  // position overwritten.
  if (unless_held && heldLocked(key.str())) return;
  putLocked(key.str(), std::move(pos));
  putRotatedLocked(key.str(), std::move(rotated));
  unsettleSlotLocked(key.str());
}

// An empty list removes the entry, so a path without rotated files has none. `generation_` rises
// just when something changed.
void PositionBook::putRotatedLocked(std::string key, std::vector<Position> files) const {
  auto it = rotated_.find(key);
  if (files.empty()) {
    if (it == rotated_.end()) return;
    rotated_.erase(it);
  } else if (it == rotated_.end()) {
    rotated_.emplace(std::move(key), std::move(files));
  } else if (it->second != files) {
    it->second = std::move(files);
  } else {
    return;
  }
  ++generation_;
}

std::vector<Position> PositionBook::FindRotatedFiles(const std::string& path) const {
  const CleanedPath key(path);
  std::lock_guard lock(mu_);
  applySlotsLocked();
  auto it = rotated_.find(key.str());
  if (it == rotated_.end()) return {};
  return it->second;
}

// Remembers where a path stopped reading a file. Paths that were never held have no family and are
// skipped. The list is bounded: at `kLeftFilesKept` entries the oldest one makes room.
void PositionBook::leaveLocked(const std::string& path, const Position& pos) const {
  auto use = paths_.find(path);
  if (use == paths_.end()) return;
  if (left_.size() >= kLeftFilesKept) left_.pop_front();
  left_.push_back(LeftFile{*use->second.family, path, pos});
}

std::shared_ptr<PositionBook::Slot> PositionBook::Hold(const std::string& path,
                                                       const std::string& family) {
  const CleanedPath key(path);
  std::lock_guard lock(mu_);
  applySlotsLocked();
  auto [it, added] = paths_.try_emplace(key.str());
  PathUse& use = it->second;
  auto fam = family_names_.find(family);
  if (fam == family_names_.end()) fam = family_names_.insert(family).first;
  // Each family name is stored once and pointed to, so entries of `family_names_` must stay while
  // a path uses them. A later Hold with another family changes it for the whole path.
  use.family = &*fam;
  ++use.holders;
  if (!use.slot) {
    use.slot = std::make_shared<Slot>(it->first);
    // No files are kept aside for a path no one held.
    use.slot->aside_known_ = !aside_.contains(it->first);
  }
  // The holder's first write goes into the slot as any later one.
  settleSlotLocked(*use.slot);
  return use.slot;
}

// Must pair with Hold; a release beyond the count is ignored. The last one drops the kept-aside
// files, while the position stays for the next reader.
void PositionBook::Release(const std::string& path) {
  const CleanedPath key(path);
  std::lock_guard lock(mu_);
  applySlotsLocked();
  auto it = paths_.find(key.str());
  if (it != paths_.end() && it->second.holders > 0 && --it->second.holders == 0) {
    eraseAsideLocked(key.str());
    // Moving the pointer out makes the next Hold build a new slot. Someone may still have the old
    // one, and with `attached_` false a late PutHeld through it goes straight to the book.
    if (const std::shared_ptr<Slot> slot = std::move(it->second.slot)) {
      std::lock_guard slot_lock(slot->mu_);
      slot->attached_ = false;
      slot->settled_ = false;
      slot->aside_known_ = false;
    }
  }
}

void PositionBook::KeepAside(const std::string& path,
                             std::vector<std::pair<uint64_t, uint64_t>> files) {
  const CleanedPath key(path);
  std::lock_guard lock(mu_);
  applySlotsLocked();
  keepAsideLocked(key.str(), std::move(files));
  if (auto it = paths_.find(key.str()); it != paths_.end() && it->second.slot) {
    std::lock_guard slot_lock(it->second.slot->mu_);
    // The slot's copy is now out of date, so the next KeepAsideHeld must write through the book
    // even if its list equals that copy.
    it->second.slot->aside_known_ = false;
  }
}

// Replaces the whole list. Kept-aside files are not part of the saved document, so `generation_`
// is left alone.
void PositionBook::keepAsideLocked(const std::string& key,
                                   std::vector<std::pair<uint64_t, uint64_t>> files) const {
  eraseAsideLocked(key);
  if (files.empty()) return;
  auto it = aside_.emplace(key, std::move(files)).first;
  for (const auto& file : it->second) indexLocked(aside_paths_, file, it->first, true);
}

// Asks what the other paths of a family know of a file. `pos` is the furthest position found, so
// of offsets 100 and 250 it is 250; `followed` says that a held path is on the file or keeps it
// aside. The file can be followed with no position known.
KnownFile PositionBook::FindFile(const std::string& family, uint64_t dev, uint64_t ino,
                                 const std::string& except) const {
  const CleanedPath cleaned_own(except);
  const std::string& own = cleaned_own.str();
  KnownFile out;
  const auto consider = [&](const Position& pos) {
    if (pos.dev != dev || pos.ino != ino) return;
    // On equal offsets the first one stays, which the sorting by name below makes the same on each
    // call.
    if (!out.pos || pos.offset > out.pos->offset) out.pos = pos;
  };
  std::lock_guard lock(mu_);
  applySlotsLocked();
  // Only the paths whose position or kept-aside files name the file can tell of it, each once, in
  // the order of their names.
  std::vector<const std::string*> candidates;
  for (const PathIndex* index : {&position_paths_, &aside_paths_}) {
    if (auto it = index->find({dev, ino}); it != index->end()) {
      candidates.insert(candidates.end(), it->second.begin(), it->second.end());
    }
  }
  const auto by_name = [](const std::string* a, const std::string* b) { return *a < *b; };
  std::sort(candidates.begin(), candidates.end(), by_name);
  // Compared by text: a path that has the file both as its position and kept aside comes in twice,
  // with key addresses from two different maps.
  candidates.erase(std::unique(candidates.begin(), candidates.end(),
                               [](const std::string* a, const std::string* b) { return *a == *b; }),
                   candidates.end());
  for (const std::string* candidate : candidates) {
    const std::string& path = *candidate;
    auto use = paths_.find(path);
    if (use == paths_.end() || *use->second.family != family || path == own) continue;
    const bool held = use->second.holders > 0;
    // Kept-aside files count only while the path is held, since nobody is reading them otherwise.
    if (auto aside = aside_.find(path); aside != aside_.end() && held) {
      for (const auto& [d, i] : aside->second) {
        if (d == dev && i == ino) out.followed = true;
      }
    }
    auto it = positions_.find(path);
    // A candidate found through its kept-aside files may have its own position in another file.
    if (it == positions_.end() || it->second.dev != dev || it->second.ino != ino) continue;
    consider(it->second);
    if (held) out.followed = true;
  }
  // Not what the asking path's own tailers left: a file that tailer moved on from was read to
  // its end, and one that has its inode now (logrotate removed the old one) is another file.
  for (const LeftFile& left : left_) {
    if (left.family == family && left.path != own) consider(left.pos);
  }
  return out;
}

size_t PositionBook::size() const {
  std::lock_guard lock(mu_);
  applySlotsLocked();
  return positions_.size();
}

uint64_t PositionBook::generation() const {
  std::lock_guard lock(mu_);
  // Queued commits have to be counted in, or the saver would take a book with waiting writes for
  // unchanged.
  applySlotsLocked();
  return generation_;
}

namespace {

// A JSON string of `text` into `out`. The plain printable ASCII of nearly every path is written as
// it is; anything else takes the JSON library's escaping (a path JSON can not spell is written
// with replacement characters and will simply not be found again).
void AppendJSONString(std::string& out, std::string_view text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\';
  });
  if (!plain) {
    // The `replace` handler matters: by default the library throws on invalid UTF-8, and one odd
    // path would then stop the whole book from being saved.
    out += nlohmann::ordered_json(std::string(text))
               .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    return;
  }
  out.push_back('"');
  out.append(text);
  out.push_back('"');
}

template <typename T>
void AppendNumber(std::string& out, T value) {
  // Large enough for any 64-bit integer, which takes at most 20 characters with its sign, so the
  // result of `to_chars` needs no check.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof(buf), value);
  out.append(buf, res.ptr);
}

}  // namespace

// Gives the document that Decode reads. An entry looks like
// {"path":"/v/a.log","dev":8,"inode":41,"offset":120,"unfinished":"6162","delivered":118}: the two
// held bytes "ab" are counted in the offset, so at most 118 can be delivered.
std::string PositionBook::Encode() const {
  // Written straight out, without a document tree: the saver writes a book of a thousand files
  // every second while they grow, and the tailers' commits wait on the lock meanwhile.
  std::string out = "{\"kind\":";
  AppendJSONString(out, kStateKind);
  out += ",\"version\":";
  AppendNumber(out, kStateVersion);
  out += ",\"positions\":[";
  // The file a position is in and the offset in it: "dev", "inode", "offset".
  const auto append_file = [&out](const Position& p) {
    out += "\"dev\":";
    AppendNumber(out, p.dev);
    out += ",\"inode\":";
    AppendNumber(out, p.ino);
    out += ",\"offset\":";
    AppendNumber(out, p.offset);
  };
  {
    std::lock_guard lock(mu_);
    applySlotsLocked();
    bool first = true;
    for (const auto& [path, pos] : positions_) {
      if (!first) out.push_back(',');
      first = false;
      out += "{\"path\":";
      AppendJSONString(out, path);
      out.push_back(',');
      append_file(pos);
      out += ",\"unfinished\":\"";
      out += ToHex(pos.unfinished);
      out.push_back('"');
      // A negative value is not written, and Decode leaves the field at its default when it is
      // missing.
      if (pos.delivered >= 0) {
        out += ",\"delivered\":";
        AppendNumber(out, pos.delivered);
      }
      // Rotated files are saved as part of their path's position; a path with no position has
      // nowhere to put them. Their unfinished text is not saved.
      if (auto r = rotated_.find(path); r != rotated_.end()) {
        out += ",\"rotated\":[";
        for (size_t i = 0; i < r->second.size(); ++i) {
          const Position& f = r->second[i];
          if (i > 0) out.push_back(',');
          out.push_back('{');
          append_file(f);
          out.push_back('}');
        }
        out.push_back(']');
      }
      out.push_back('}');
    }
  }
  out += "]}\n";
  return out;
}

// All or nothing: the document is read into local maps, and the book changes only after the whole
// text proved valid. On success the loaded positions replace the present ones and are not merged
// with them.
base::Status PositionBook::Decode(const std::string& text) {
  std::map<std::string, Position> decoded;
  std::map<std::string, std::vector<Position>> rotated;
  try {
    const nlohmann::json doc = nlohmann::json::parse(text);
    if (!doc.is_object() || doc.value("kind", std::string()) != kStateKind) {
      return base::Fail("not a file positions document");
    }
    if (!doc.contains("version") || !doc["version"].is_number_integer() ||
        doc["version"].get<int>() != kStateVersion) {
      return base::Fail("unknown version of the file positions document");
    }
    const auto& list = doc.at("positions");
    if (!list.is_array()) return base::Fail("positions is not a list");
    for (const auto& e : list) {
      // A missing field makes `at` throw, which the handler below turns into a failed status like
      // any other malformed input.
      if (!e.is_object() || !e.at("path").is_string() || !e.at("dev").is_number_unsigned() ||
          !e.at("inode").is_number_unsigned() || !e.at("offset").is_number_integer() ||
          !e.at("unfinished").is_string()) {
        return base::Fail(base::Sprintf("malformed position %s", e.dump()));
      }
      Position pos;
      pos.dev = e["dev"].get<uint64_t>();
      pos.ino = e["inode"].get<uint64_t>();
      pos.offset = e["offset"].get<int64_t>();
      auto unfinished = FromHex(e["unfinished"].get<std::string>());
      if (pos.offset < 0 || !unfinished) {
        return base::Fail(base::Sprintf("malformed position %s", e.dump()));
      }
      pos.unfinished = std::move(*unfinished);
      const std::string path = CleanPath(e["path"].get<std::string>());
      // Written only while a rotation was in progress; state files of before lack it.
      if (auto r = e.find("rotated"); r != e.end()) {
        if (!r->is_array()) return base::Fail(base::Sprintf("malformed position %s", e.dump()));
        std::vector<Position> files;
        for (const auto& f : *r) {
          if (!f.is_object() || !f.contains("dev") || !f["dev"].is_number_unsigned() ||
              !f.contains("inode") || !f["inode"].is_number_unsigned() || !f.contains("offset") ||
              !f["offset"].is_number_integer() || f["offset"].get<int64_t>() < 0) {
            return base::Fail(base::Sprintf("malformed position %s", e.dump()));
          }
          files.push_back(Position{f["dev"].get<uint64_t>(),
                                   f["inode"].get<uint64_t>(),
                                   f["offset"].get<int64_t>(),
                                   {}});
        }
        if (!files.empty()) rotated[path] = std::move(files);
      }
      // Absent in the state files written before it was kept: all that was counted was delivered.
      if (auto d = e.find("delivered"); d != e.end()) {
        // Delivery can not reach into the unfinished line. With offset 120 and 20 unfinished
        // bytes, 100 is accepted and 101 refused.
        if (!d->is_number_integer() || d->get<int64_t>() < 0 ||
            d->get<int64_t>() > pos.offset - static_cast<int64_t>(pos.unfinished.size())) {
          return base::Fail(base::Sprintf("malformed position %s", e.dump()));
        }
        pos.delivered = d->get<int64_t>();
      }
      decoded[path] = std::move(pos);
    }
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(e.what());
  }
  // Forgets paths whose files are gone. An entry also stays if just one of its rotated files is
  // left, as that one may still have lines to read. These disk lookups run before the lock is
  // taken, so they do not hold up commits.
  std::erase_if(decoded, [&](const auto& kv) {
    if (StillThere(kv.first, kv.second)) return false;
    auto r = rotated.find(kv.first);
    if (r != rotated.end() && std::any_of(r->second.begin(), r->second.end(),
                                          [&](const auto& f) { return StillThere(kv.first, f); })) {
      return false;
    }
    rotated.erase(kv.first);
    return true;
  });
  std::lock_guard lock(mu_);
  // Flushes commits queued so far into the old maps; applied later, they would overwrite what was
  // loaded.
  applySlotsLocked();
  positions_ = std::move(decoded);
  for (const auto& [key, use] : paths_) {
    if (!use.slot) continue;
    std::lock_guard slot_lock(use.slot->mu_);
    use.slot->settled_ = false;
  }
  // The index points at keys of the map just replaced, so it is rebuilt from the new one.
  position_paths_.clear();
  for (const auto& [path, pos] : positions_) {
    indexLocked(position_paths_, {pos.dev, pos.ino}, path, true);
  }
  rotated_ = std::move(rotated);
  ++generation_;
  return base::Ok();
}

// Writes a temporary file beside the target and renames it over, so a failed write leaves the
// previous state in place. The temporary name is fixed, so saves to one file must not overlap;
// PositionSaver runs its saves under `save_mu_`.
base::Status PositionBook::Save(const std::string& file) const {
  const std::string text = Encode();
  const std::string tmp = file + ".tmp";
  (void)::unlink(tmp.c_str());
  // O_EXCL makes sure the file is newly created with mode 0600, readable by its owner alone, as it
  // carries raw text from the logs.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(PositionsErrnoText("open", tmp, errno));
  size_t done = 0;
  int err = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so EIO stands in; otherwise the loop would spin or
      // the error would go unreported.
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // Closed even after an earlier error, and the first error is the one reported.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), file.c_str()) != 0) err = errno;
  if (err != 0) {
    (void)::unlink(tmp.c_str());
    return base::Fail(PositionsErrnoText("write", file, err));
  }
  return base::Ok();
}

// Failures are logged, not returned: the process goes on with the book as it was. A missing file
// is normal on a first start and passes silently.
void PositionBook::Load(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    if (errno != ENOENT)
      log::Warn("Can not read the file positions: %s", PositionsErrnoText("stat", file, errno));
    return;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    log::Warn("Can not read the file positions: %s", PositionsErrnoText("open", file, errno));
    return;
  }
  std::ostringstream text;
  text << in.rdbuf();
  in.close();
  if (auto st = Decode(text.str()); !st) {
    // Moved out of the way because the next save would replace it, and its contents with it.
    const std::string bad = file + ".bad";
    log::Warn("File positions %s can not be read, err: %v; setting it aside as %s", file,
              st.error(), bad);
    if (::rename(file.c_str(), bad.c_str()) != 0) {
      log::Warn("Can not set the file positions aside: %s",
                PositionsErrnoText("rename", file, errno));
    }
    return;
  }
  log::Info("Loaded %d file positions from %s", static_cast<int>(size()), file);
}

std::string PositionsFile() {
  const char* v = std::getenv(std::string(kPositionsFileEnv).c_str());
  // A variable that is set but empty counts as not set.
  std::filesystem::path file = (v != nullptr && *v != '\0')
                                   ? std::filesystem::path(v)
                                   : std::filesystem::path(kPositionsFileName);
  // Fixed now, so that the state goes where it was read from whatever the process does later.
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(file, ec);
  // If no absolute path can be formed, the path is used as given.
  return ec ? file.string() : abs.string();
}

PositionSaver::PositionSaver(PositionBook& book, std::string file, base::TimerService& timers,
                             std::chrono::nanoseconds period)
    : book_(book), file_(std::move(file)), timers_(timers), period_(period) {}

// The periodic task captures `this`, so it has to be cancelled before the members go.
PositionSaver::~PositionSaver() { Stop(); }

void PositionSaver::Start() {
  if (running_) return;
  running_ = true;
  // Loading comes before the timer starts: a tick earlier than that could replace the state file
  // with a book that has not read it yet.
  book_.Load(file_);
  {
    std::lock_guard lock(save_mu_);
    // What was just loaded counts as saved, so the first tick writes nothing unless a position
    // changed since.
    saved_generation_ = book_.generation();
    has_saved_ = true;
  }
  timer_ = timers_.SchedulePeriodic(
      period_, [this] { saveIfChanged(); }, base::TimerWork::kMayBlock);
}

void PositionSaver::Stop() {
  if (!running_) return;
  running_ = false;
  timer_.Cancel();
  // Waits for a periodic save still under way, so that the final save comes last. It writes
  // without comparing generations.
  std::lock_guard lock(save_mu_);
  if (auto st = book_.Save(file_); !st) {
    log::Warn("Can not save the file positions, err: %v", st.error());
  }
}

void PositionSaver::saveIfChanged() {
  std::lock_guard lock(save_mu_);
  // Read before saving: a commit that arrives during the write raises the number past `gen`, and
  // the next tick saves again. Read afterwards, it could count a commit as saved that is not in
  // the file.
  const uint64_t gen = book_.generation();
  if (has_saved_ && gen == saved_generation_) return;
  if (auto st = book_.Save(file_); !st) {
    // Once per spell: a folder that can not be written to stays so for a while.
    if (!save_failing_) log::Warn("Can not save the file positions, err: %v", st.error());
    save_failing_ = true;
    // `saved_generation_` stays as it was, so the next tick tries again even if nothing else
    // changes.
    return;
  }
  save_failing_ = false;
  saved_generation_ = gen;
  has_saved_ = true;
}

}  // namespace mv::input::file
