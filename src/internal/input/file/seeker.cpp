#include "internal/input/file/seeker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "base/sprintf.h"
#include "pkg/log/log.h"

namespace mv::input::file {

namespace {

std::string ErrnoText(std::string_view op, const std::string& path, int err) {
  return base::Sprintf("%s %s: %s", op, path, std::strerror(err));
}

// Closes `fd`; the failure text, or empty.
std::string CloseFile(int (*close_fn)(int), int fd, const std::string& path) {
  if ((close_fn != nullptr ? close_fn(fd) : ::close(fd)) == 0) return {};
  return ErrnoText("close", path, errno);
}

// How many first bytes of a file tell it from another that later got the same inode.
constexpr size_t kHeadBytes = 64;

std::string HeadAt(int fd) {
  std::string out;
  out.resize(kHeadBytes);
  const ssize_t n = ::pread(fd, out.data(), out.size(), 0);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::string Head(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out = HeadAt(fd);
  ::close(fd);
  return out;
}

// Reads exactly `len` bytes at `offset`; false on a short read.
bool ReadAt(int fd, char* buf, size_t len, int64_t offset) {
  size_t got = 0;
  while (got < len) {
    const ssize_t n =
        ::pread(fd, buf + got, len - got, static_cast<off_t>(offset + static_cast<int64_t>(got)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool Compressed(std::string_view name) {
  for (std::string_view ext :
       {".gz", ".bz2", ".xz", ".zst", ".lz4", ".lzma", ".lzo", ".Z", ".zip"}) {
    if (name.ends_with(ext)) return true;
  }
  return false;
}

bool Same(const struct stat& st, dev_t dev, ino_t ino) {
  return st.st_dev == dev && st.st_ino == ino;
}

}  // namespace

namespace {

// The folder of a cleaned path, with its separator ("" for a bare name), and the file name: parts
// of `path`.
std::pair<std::string_view, std::string_view> FolderAndName(const std::string& path) {
  const std::string_view p = path;
  const size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), p};
  return {p.substr(0, slash + 1), p.substr(slash + 1)};
}

// A folder entry as a listing gives it: its name and its type (DT_UNKNOWN where the file system
// does not tell).
struct Entry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
  bool operator<(const Entry& other) const { return name < other.name; }
};

// A sibling of every entry of `entries` that names a regular file, in their order. `named`: the
// stats of the file the entry named `name` names, taken a moment ago through its descriptor,
// which stand for that entry instead of looking again; null: none.
struct KnownEntry {
  std::string_view name;
  const struct stat* st = nullptr;
};
std::vector<Sibling> SiblingsOf(std::string_view folder, const std::vector<const Entry*>& entries,
                                KnownEntry named) {
  std::vector<Sibling> out;
  out.reserve(entries.size());
  for (const Entry* entry : entries) {
    // Neither a file nor a link to one (a folder, a socket, ...): left out without a look.
    if (entry->type != DT_UNKNOWN && entry->type != DT_REG && entry->type != DT_LNK) continue;
    Sibling sib;
    sib.path.reserve(folder.size() + entry->name.size());
    sib.path.append(folder).append(entry->name);
    if (named.st != nullptr && entry->name == named.name) {
      sib.st = *named.st;
    } else if (::stat(sib.path.c_str(), &sib.st) != 0) {
      continue;
    }
    if (!S_ISREG(sib.st.st_mode)) continue;
    if (entry->type != DT_UNKNOWN) sib.link = entry->type == DT_LNK;
    out.push_back(std::move(sib));
  }
  return out;
}

bool Candidate(std::string_view entry, std::string_view name) {
  return entry.starts_with(name) && !Compressed(entry);
}

// The entries of a folder as one listing found them, kept for the seekers made right after it in
// the same folder: a glob's thousand tailers would otherwise list a folder of a thousand files a
// thousand times.
struct KeptListing {
  struct stat st {};           // the folder, as read just before the listing
  std::vector<Entry> entries;  // sorted by name
  std::chrono::steady_clock::time_point used;
};
// A kept listing serves only while the folder's times are the ones read before it was taken, and
// only when those lay long enough before it that an entry made, removed or renamed since the
// listing gives the folder a later time: a tenth of a second where the times have a fraction of a
// second (the clock they are taken from moves in ticks of at most 10 ms), 3 s where they are
// whole seconds (file systems whose times are as coarse as 2 s).
constexpr std::chrono::milliseconds kListingSettledFine{100};
constexpr std::chrono::seconds kListingSettled{3};
// How long a listing that serves no one stays, and how many folders are kept.
constexpr std::chrono::seconds kListingKept{10};
constexpr size_t kMaxKeptListings = 8;

bool SameFolder(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

std::chrono::system_clock::time_point TimeOf(const struct timespec& ts) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

std::mutex& KeptListingsMu() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

std::map<std::string, KeptListing>& KeptListings() {
  // Never destroyed: seekers of static objects may be made during exit.
  static auto* listings = new std::map<std::string, KeptListing>();
  return *listings;
}

// The siblings of `name` among the entries of a sorted listing.
std::vector<Sibling> SiblingsIn(std::string_view folder, const std::vector<Entry>& listing,
                                std::string_view name, KnownEntry named) {
  std::vector<const Entry*> entries;
  for (auto it = std::lower_bound(
           listing.begin(), listing.end(), name,
           [](const Entry&e, std::string_view n) { return std::string_view(e.name) < n; });
       it != listing.end() && it->name.starts_with(name); ++it) {
    if (Candidate(it->name, name)) entries.push_back(&*it);
  }
  return SiblingsOf(folder, entries, named);
}

}  // namespace

std::vector<Sibling> RotatedSiblings(const std::string& path) {
  auto [folder, name] = FolderAndName(path);
  if (name.empty()) return {};
  DIR* d = ::opendir(folder.empty() ? "." : std::string(folder).c_str());
  if (d == nullptr) return {};
  std::vector<Entry> matching;
  while (const struct dirent* e = ::readdir(d)) {
    if (Candidate(e->d_name, name)) matching.push_back(Entry{e->d_name, e->d_type});
  }
  ::closedir(d);
  std::vector<const Entry*> entries;
  entries.reserve(matching.size());
  for (const Entry& e : matching) entries.push_back(&e);
  return SiblingsOf(folder, entries, KnownEntry{});
}

std::vector<Sibling> ListedSiblings(const std::string& path, const struct stat* at_path) {
  auto [folder, name] = FolderAndName(path);
  if (name.empty()) return {};
  const std::string dir(folder.empty() ? std::string_view(".") : folder);
  const auto now = std::chrono::steady_clock::now();
  const auto wall = std::chrono::system_clock::now();
  struct stat st {};
  const bool known = ::stat(dir.c_str(), &st) == 0;
  {
    std::lock_guard lock(KeptListingsMu());
    auto& kept = KeptListings();
    std::erase_if(kept, [&](const auto& entry) { return now - entry.second.used > kListingKept; });
    if (auto it = kept.find(dir); known && it != kept.end() && SameFolder(it->second.st, st)) {
      it->second.used = now;
      return SiblingsIn(folder, it->second.entries, name, KnownEntry{name, at_path});
    }
  }
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return {};
  KeptListing listing;
  listing.st = st;
  listing.used = now;
  while (const struct dirent* e = ::readdir(d))
    listing.entries.push_back(Entry{e->d_name, e->d_type});
  ::closedir(d);
  std::sort(listing.entries.begin(), listing.entries.end());
  std::vector<Sibling> out = SiblingsIn(folder, listing.entries, name, KnownEntry{name, at_path});
  const std::chrono::nanoseconds settled = st.st_mtim.tv_nsec != 0 || st.st_ctim.tv_nsec != 0
                                               ? std::chrono::nanoseconds(kListingSettledFine)
                                               : std::chrono::nanoseconds(kListingSettled);
  if (known && TimeOf(st.st_mtim) + settled < wall && TimeOf(st.st_ctim) + settled < wall) {
    std::lock_guard lock(KeptListingsMu());
    auto& kept = KeptListings();
    if (kept.size() >= kMaxKeptListings && !kept.contains(dir)) {
      kept.erase(std::min_element(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
        return a.second.used < b.second.used;
      }));
    }
    kept.insert_or_assign(dir, std::move(listing));
  }
  return out;
}

std::optional<std::string> FindRotated(const std::string& path, uint64_t dev, uint64_t ino) {
  for (Sibling& sib : RotatedSiblings(path)) {
    if (Same(sib.st, static_cast<dev_t>(dev), static_cast<ino_t>(ino))) return std::move(sib.path);
  }
  return std::nullopt;
}

bool IsCleanPath(std::string_view path) {
  if (path.empty()) return false;
  // Nearly every path has no empty, "." or ".." element: it neither begins with a dot nor ends
  // with a separator, and no separator is followed by another or by a dot. One pass tells.
  if (path.front() != '.' && (path.back() != '/' || path.size() == 1)) {
    bool plain = true;
    for (size_t i = 0; plain && i + 1 < path.size(); ++i) {
      plain = path[i] != '/' || (path[i + 1] != '/' && path[i + 1] != '.');
    }
    if (plain) return true;
  }
  if (path == "/" || path == ".") return true;
  const bool rooted = path.front() == '/';
  size_t i = rooted ? 1 : 0;
  bool names = false;  // a name came before: a ".." after it would be taken away
  for (;;) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view elem = path.substr(i, j - i);
    if (elem.empty() || elem == ".") return false;
    if (elem == "..") {
      if (rooted || names) return false;
    } else {
      names = true;
    }
    if (j == path.size()) return true;
    i = j + 1;
  }
}

std::string CleanPath(std::string_view path) {
  // Most paths are clean already (the book is asked with the same paths at every commit).
  if (IsCleanPath(path)) return std::string(path);
  return detail::CleanPathByElements(path);
}

namespace detail {

std::string CleanPathByElements(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out;
  out.reserve(path.size() + 1);
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k].data(), parts[k].size());
  }
  if (out.empty()) out.push_back('.');
  return out;
}

}  // namespace detail

Seeker::Seeker(std::string_view path, size_t max_chunk, SeekerOptions options)
    : path_(CleanPath(path)),
      max_chunk_(max_chunk == 0 ? kMaxChunk : max_chunk),
      chunk_(std::min(kMinChunk, max_chunk_)),
      buffers_(options.buffers != nullptr ? options.buffers : &ReadBuffers::Shared()),
      clock_(options.clock != nullptr ? options.clock : &base::RealClock()),
      rotate_grace_(std::max(options.rotate_grace, std::chrono::nanoseconds(0))),
      resume_(options.resume ? std::make_unique<Position>(std::move(*options.resume)) : nullptr),
      resume_state_(resume_ ? ResumeState::kPending : ResumeState::kNone),
      resume_rotated_(std::move(options.resume_rotated)),
      handed_over_(std::move(options.handed_over)),
      from_start_(options.from_start),
      find_file_(std::move(options.find_file)) {
  // Only positions: whatever is past the position is read by the first `Seek`.
  std::optional<struct stat> opened;
  (void)openPath(/*read=*/false, &opened);
  // What the folder holds now was rotated before: a later look takes only what is new. (After
  // the positioning, so that the files it opened give their first bytes through their
  // descriptors, and the one opened at the path its stats.)
  const std::vector<Sibling> siblings = ListedSiblings(path_, opened ? &*opened : nullptr);
  for (const Sibling& sib : siblings) {
    if (sib.path == path_) path_link_ = sib.link;
  }
  noteFolder(siblings);
  constructing_ = false;
  for (const OpenFile& f : std::exchange(handed_over_, {})) ::close(f.fd);
  if (resume_state_ == ResumeState::kResumed) {
    log::Debug("Seeker resuming file %q at offset %d", std::string(path), sofar_);
    return;
  }
  log::Debug("Seeker ignoring first %d bytes of file %q", initial_skipped_, std::string(path));
}

Seeker::~Seeker() {
  head_pending_ = false;  // no later look asks for it
  if (std::string err = Close(); !err.empty()) log::Error("Can not close file %v", err);
}

Seeker::Seeker(Seeker&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      sofar_(other.sofar_),
      initial_skipped_(other.initial_skipped_),
      max_chunk_(other.max_chunk_),
      chunk_(other.chunk_),
      buffers_(other.buffers_),
      has_id_(other.has_id_),
      dev_(other.dev_),
      ino_(other.ino_),
      clock_(other.clock_),
      rotate_grace_(other.rotate_grace_),
      quiet_since_(other.quiet_since_),
      truncations_(other.truncations_),
      open_error_(std::move(other.open_error_)),
      close_fn_(other.close_fn_),
      resume_(std::move(other.resume_)),
      resume_state_(other.resume_state_),
      next_(std::exchange(other.next_, {})),
      fp_(std::move(other.fp_)),
      known_(std::move(other.known_)),
      resume_rotated_(std::move(other.resume_rotated_)),
      handed_over_(std::move(other.handed_over_)),
      warned_full_(other.warned_full_),
      path_link_(other.path_link_),
      head_pending_(std::exchange(other.head_pending_, false)),
      from_start_(other.from_start_),
      constructing_(other.constructing_),
      find_file_(std::move(other.find_file_)) {}

Seeker& Seeker::operator=(Seeker&& other) noexcept {
  if (this == &other) return *this;
  if (std::string err = Close(); !err.empty()) log::Error("Can not close file %v", err);
  path_ = std::move(other.path_);
  fd_ = std::exchange(other.fd_, -1);
  size_ = other.size_;
  sofar_ = other.sofar_;
  initial_skipped_ = other.initial_skipped_;
  max_chunk_ = other.max_chunk_;
  chunk_ = other.chunk_;
  buffers_ = other.buffers_;
  has_id_ = other.has_id_;
  dev_ = other.dev_;
  ino_ = other.ino_;
  clock_ = other.clock_;
  rotate_grace_ = other.rotate_grace_;
  quiet_since_ = other.quiet_since_;
  truncations_ = other.truncations_;
  open_error_ = std::move(other.open_error_);
  close_fn_ = other.close_fn_;
  resume_ = std::move(other.resume_);
  resume_state_ = other.resume_state_;
  next_ = std::exchange(other.next_, {});
  fp_ = std::move(other.fp_);
  known_ = std::move(other.known_);
  resume_rotated_ = std::move(other.resume_rotated_);
  handed_over_ = std::move(other.handed_over_);
  warned_full_ = other.warned_full_;
  path_link_ = other.path_link_;
  head_pending_ = std::exchange(other.head_pending_, false);
  from_start_ = other.from_start_;
  constructing_ = other.constructing_;
  find_file_ = std::move(other.find_file_);
  return *this;
}

std::string Seeker::Close() {
  settleHead();
  quiet_since_.reset();
  for (NextFile& next : std::exchange(next_, {})) {
    if (std::string err = CloseFile(close_fn_, next.fd, path_); !err.empty()) {
      log::Error("Can not close file %v", err);
    }
  }
  if (fd_ < 0) return {};
  const int fd = std::exchange(fd_, -1);
  return CloseFile(close_fn_, fd, path_);
}

std::vector<OpenFile> Seeker::HandOver() {
  std::vector<OpenFile> out;
  if (fd_ < 0) return out;
  struct stat st {};
  const bool at_path = ::stat(path_.c_str(), &st) == 0 && Same(st, dev_, ino_);
  if (at_path && next_.empty()) return out;
  settleHead();
  quiet_since_.reset();
  out.push_back(
      OpenFile{static_cast<uint64_t>(dev_), static_cast<uint64_t>(ino_), std::exchange(fd_, -1)});
  for (const NextFile& n : std::exchange(next_, {})) {
    out.push_back(OpenFile{static_cast<uint64_t>(n.dev), static_cast<uint64_t>(n.ino), n.fd});
  }
  return out;
}

void Seeker::closeInto(SeekResult& out) {
  if (std::string err = Close(); !err.empty()) {
    out.status = base::Fail(base::Sprintf("Unable to close input file %v", err));
  }
}

Seeker::Elsewhere Seeker::elsewhere(const struct stat& st) const {
  Elsewhere out;
  if (!find_file_) return out;
  const KnownFile known =
      find_file_(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
  out.followed = known.followed;
  // An offset past the end belongs to an earlier file that had the same inode.
  if (known.pos && known.pos->offset <= static_cast<int64_t>(st.st_size)) {
    out.offset = known.pos->offset;
  }
  return out;
}

bool Seeker::followedElsewhere(const struct stat& st) const {
  if (has_id_ && st.st_dev == dev_ && st.st_ino == ino_) return false;
  return elsewhere(st).followed;
}

bool Seeker::takePosition(const struct stat& st) {
  const bool same = has_id_ && st.st_dev == dev_ && st.st_ino == ino_;
  const auto size = static_cast<int64_t>(st.st_size);
  if (!same) {
    std::optional<int64_t> offset;
    if (sofar_ < 0 && resume_) {
      if (st.st_dev == static_cast<dev_t>(resume_->dev) &&
          st.st_ino == static_cast<ino_t>(resume_->ino)) {
        offset = resume_->offset;
        resume_state_ = ResumeState::kResumed;
      } else {
        resume_state_ = ResumeState::kDropped;
      }
      resume_.reset();
    }
    if (!offset) {
      const Elsewhere known = elsewhere(st);
      if (known.followed) return false;
      if (known.offset) {
        offset = known.offset;
        log::Info("File %s was read under another name up to offset %d; going on from there", path_,
                  *offset);
      }
    }
    if (!offset) {
      if (sofar_ < 0 && constructing_ && !from_start_) {
        offset = size;  // the first positioning skips what the file holds
        initial_skipped_ = size;
      } else {
        offset = 0;  // a new file, or another one than the one read before: all of it is new
      }
    }
    sofar_ = *offset;
    forgetBytes();
  }
  has_id_ = true;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  size_ = size;
  return true;
}

SeekResult Seeker::openPath(bool read, std::optional<struct stat>* opened) {
  SeekResult out;
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) {
      open_error_.clear();
      // Removed in the middle of a rotation: the files handed over are read on all the same.
      if (sofar_ < 0 && resume_ && !handed_over_.empty() && resumeRotated(-1, {})) {
        return read ? readHeld() : out;
      }
      log::DebugOnce("Can not open the file %s, err: %v", path_, ErrnoText("open", path_, err));
      return out;
    }
    // The file is there but can not be read. Its stats still give its identity and size, so the
    // position is kept (or first taken) and reading resumes there once it can be opened.
    open_error_ = ErrnoText("open", path_, err);
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0) (void)takePosition(st);
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const std::string err = ErrnoText("stat", path_, errno);
    if (std::string close_err = CloseFile(close_fn_, fd, path_); !close_err.empty()) {
      log::Error("Can not close file %v", close_err);
    }
    out.status =
        base::Fail(base::Sprintf("can not read the file's stats: %s. Error is:%v", path_, err));
    return out;
  }
  open_error_.clear();
  if (sofar_ < 0 && resume_ &&
      !Same(st, static_cast<dev_t>(resume_->dev), static_cast<ino_t>(resume_->ino)) &&
      resumeRotated(fd, st)) {
    if (!read) return out;
    return readHeld();
  }
  if (!takePosition(st)) {
    // Another reader follows this file; it is taken once that one has left it.
    if (std::string close_err = CloseFile(close_fn_, fd, path_); !close_err.empty()) {
      log::Error("Can not close file %v", close_err);
    }
    log::DebugOnce("File %s is followed under another name; waiting until it is left", path_);
    return out;
  }
  fd_ = fd;
  if (opened != nullptr) *opened = st;
  if (!read) return out;
  return readHeld();
}

SeekResult Seeker::readHeld(const struct stat* known) {
  SeekResult out;
  struct stat st {};
  if (known != nullptr) {
    st = *known;
  } else if (::fstat(fd_, &st) != 0) {
    const std::string err = ErrnoText("stat", path_, errno);
    out.status =
        base::Fail(base::Sprintf("can not read the file's stats: %s. Error is:%v", path_, err));
    return out;
  }
  size_ = static_cast<int64_t>(st.st_size);
  if (fp_.empty() && sofar_ > 0 && size_ == sofar_) {
    // A position taken without reading (resumed, taken over): its last bytes as they are now.
    // (When the file grew, they come with the first read below.)
    const auto n = static_cast<size_t>(std::min<int64_t>(sofar_, kFingerprintBytes));
    fp_.resize(n);
    if (!ReadAt(fd_, fp_.data(), n, sofar_ - static_cast<int64_t>(n))) fp_.clear();
  }
  bool cut = size_ < sofar_;
  if (!cut && size_ > sofar_) {
    // The bytes just before the offset come with the appended ones, in one call: a position taken
    // without reading gets them as they are now, another compares them with those read there
    // (cut and grown past the offset since the last read: they changed).
    const size_t lead = sofar_ <= 0 ? 0
                        : fp_.empty()
                            ? static_cast<size_t>(std::min<int64_t>(sofar_, kFingerprintBytes))
                            : fp_.size();
    char before[kFingerprintBytes];
    bool whole = true;
    const size_t got = readAppended(out.data, before, lead, &whole);
    if (lead > 0 && fp_.empty()) {
      if (whole) fp_.assign(before, lead);
    } else if (lead > 0 && (!whole || std::string_view(before, lead) != fp_)) {
      cut = true;
      buffers_->Give(std::exchange(out.data, std::string()));
    }
    if (!cut) {
      tookAppended(out, got);
      return out;
    }
  }
  if (cut) {
    // Truncated in place (copytruncate): what was written between the last read and the
    // truncation is only in the rotated copy, if anywhere; say so instead of hiding it.
    ++truncations_;
    log::Warn("File %s was truncated; reading it again from its start", path_);
    const int64_t old_offset = sofar_;
    if (!holdCopy(old_offset)) {
      sofar_ = 0;
      forgetBytes();
    }
  }
  if (size_ > sofar_) tookAppended(out, readAppended(out.data, nullptr, 0, nullptr));
  return out;
}

size_t Seeker::readAppended(std::string& data, char* before, size_t lead, bool* whole) {
  size_t want =
      static_cast<size_t>(std::min<int64_t>(size_ - sofar_, static_cast<int64_t>(chunk_)));
  // A few appended lines get a buffer of their own size; larger reads one of the shared ones,
  // which may be smaller while many files are read at once: this read takes what it holds.
  if (want >= kMinChunk) {
    data = buffers_->Take(want);
    want = std::min(want, data.capacity());
  }
  size_t got = 0;
  // Read straight into the buffer, without clearing it first.
  data.resize_and_overwrite(want, [&](char* buf, size_t) {
    size_t lead_got = 0;
    while (lead_got < lead) {
      const size_t rest = lead - lead_got;
      struct iovec iov[2] = {{before + lead_got, rest}, {buf, want}};
      const ssize_t n =
          ::preadv(fd_, iov, 2, static_cast<off_t>(sofar_ - static_cast<int64_t>(rest)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        *whole = false;
        return size_t{0};
      }
      if (static_cast<size_t>(n) <= rest) {
        lead_got += static_cast<size_t>(n);
        continue;
      }
      lead_got = lead;
      got = static_cast<size_t>(n) - rest;
    }
    while (got < want) {
      const ssize_t n = ::pread(fd_, buf + got, want - got,
                                static_cast<off_t>(sofar_ + static_cast<int64_t>(got)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    return got;
  });
  return got;
}

void Seeker::tookAppended(SeekResult& out, size_t got) {
  // A read that found nothing (the file was cut since it was looked at) hands no buffer on:
  // what is handed on goes back once the chunk is, and an empty chunk may be dropped instead.
  if (got == 0 && out.data.capacity() >= kMinChunk) {
    buffers_->Give(std::exchange(out.data, std::string()));
  }
  if (head_pending_ && got > 0 && sofar_ == 0) {
    known_[{dev_, ino_}].assign(out.data, 0, std::min(got, kHeadBytes));
    head_pending_ = false;
  }
  sofar_ += static_cast<int64_t>(got);
  out.more = got > 0 && sofar_ < size_;
  // The buffer follows the need: a file whose reads fill it is read in larger pieces.
  if (out.more && got == chunk_) {
    chunk_ = std::min(chunk_ * 2, max_chunk_);
  } else if (!out.more && got < chunk_ / 4) {
    chunk_ = std::max(chunk_ / 2, std::min(kMinChunk, max_chunk_));
  }
  // The bytes before the new offset, for the next read to compare.
  if (got >= kFingerprintBytes) {
    fp_.assign(out.data, got - kFingerprintBytes, kFingerprintBytes);
  } else {
    fp_.append(out.data, 0, got);
    if (fp_.size() > kFingerprintBytes) fp_.erase(0, fp_.size() - kFingerprintBytes);
  }
}

bool Seeker::holdCopy(int64_t old_offset) {
  // Only the file at the path is copied and truncated; the bytes read last identify the copy.
  if (!next_.empty() || fp_.empty() || old_offset <= 0) return false;
  std::vector<Sibling> siblings = RotatedSiblings(path_);
  std::optional<Sibling> copy;
  for (const Sibling& sib : siblings) {
    if (Same(sib.st, dev_, ino_) || static_cast<int64_t>(sib.st.st_size) <= old_offset) continue;
    const int fd = ::open(sib.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    char there[kFingerprintBytes];
    const bool match =
        ::fstat(fd, &st) == 0 && Same(st, sib.st.st_dev, sib.st.st_ino) &&
        ReadAt(fd, there, fp_.size(), old_offset - static_cast<int64_t>(fp_.size())) &&
        std::string_view(there, fp_.size()) == fp_;
    if (!match) {
      ::close(fd);
      continue;
    }
    // The truncated file follows the copy, from its start; the copy is done with once read to its
    // end (logrotate wrote all of it before the truncation), without the grace time.
    next_.insert(next_.begin(), NextFile{fd_, dev_, ino_, 0, std::nullopt});
    fd_ = fd;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    size_ = static_cast<int64_t>(st.st_size);
    quiet_since_ = clock_->SteadyNow() - rotate_grace_;
    log::Info(
        "File %s was copied to %s before it was truncated; reading the copy from offset %d "
        "first",
        path_, sib.path, old_offset);
    copy = sib;
    break;
  }
  // The copies there now are not files that a later rotation renamed from the path.
  noteFolder(siblings);
  return copy.has_value();
}

SeekResult Seeker::Seek() {
  if (fd_ < 0) return openPath();
  struct stat st {};
  const bool path_names_a_file = ::stat(path_.c_str(), &st) == 0;
  if (path_names_a_file && st.st_dev == dev_ && st.st_ino == ino_ && next_.empty()) {
    quiet_since_.reset();
    // The path's stats are the held file's: a poll costs one call to the kernel, not two.
    return readHeld(&st);
  }
  // The path names another file or none: the one held was rotated away or removed. Read it to
  // its end before anything else.
  const base::SteadyTime now = clock_->SteadyNow();
  if (!quiet_since_) {
    log::Info("File %s was rotated or removed; reading the file it named to its end first", path_);
    quiet_since_ = now;
  }
  // Idle counts from the file's last growth: a reader that lags behind reads a file that stopped
  // growing long ago without waiting for it anew.
  const int64_t size_before = size_;
  SeekResult out = readHeld();
  if (size_ > size_before) quiet_since_ = now;
  // The file now at the path is opened at once and kept aside, so that later rotations that
  // rename it away before the held one is done do not lose it.
  if (path_names_a_file) holdNext(st, now);
  // Read to its end (or no longer readable); it moves on only once it stayed without growth for
  // the grace time and there is a file to move on to.
  if (!out.data.empty() || now - *quiet_since_ < rotate_grace_) return out;
  if (!next_.empty()) {
    // Only the held descriptor goes; `Close` would end the ones kept aside as well.
    settleHead();
    if (std::string err = CloseFile(close_fn_, std::exchange(fd_, -1), path_); !err.empty()) {
      out.status = base::Fail(base::Sprintf("Unable to close input file %v", err));
    }
    NextFile next = next_.front();
    next_.erase(next_.begin());
    fd_ = next.fd;
    dev_ = next.dev;
    ino_ = next.ino;
    sofar_ = next.offset;
    has_id_ = true;
    forgetBytes();
    // One that a later rotation renamed away too is idle since then as far as the path goes.
    quiet_since_ = next.left;
    SeekResult more = readHeld();
    if (!out.status && more.status) more.status = std::move(out.status);
    return more;
  }
  if (!path_names_a_file) return out;
  // The file now at the path may be one that another reader still follows under its old name
  // (a rotation renamed it here): keep what is held until that reader has left it.
  if (followedElsewhere(st)) return out;
  closeInto(out);
  SeekResult next = openPath();
  if (!out.status && next.status) next.status = std::move(out.status);
  return next;
}

void Seeker::holdNext(const struct stat& path_st, base::SteadyTime now) {
  const auto is = [&](dev_t dev, ino_t ino) {
    return path_st.st_dev == dev && path_st.st_ino == ino;
  };
  if (is(dev_, ino_)) return;
  for (const NextFile& n : next_) {
    if (is(n.dev, n.ino)) return;
  }
  if (keptAsideFull()) return;
  if (followedElsewhere(path_st)) return;
  // Files the path named between the last call and this one come first.
  holdMissed(path_st, now);
  if (keptAsideFull()) return;
  if (!next_.empty()) next_.back().left = now;
  (void)keepAside(path_, path_st, std::nullopt);
}

bool Seeker::keptAsideFull() {
  if (next_.size() < kMaxKeptAside) return false;
  if (!warned_full_) {
    log::Warn("File %s rotates faster than it is read; %d rotated files are waiting", path_,
              next_.size());
    warned_full_ = true;
  }
  return true;
}

bool Seeker::keepAside(const std::string& file, const struct stat& st,
                       std::optional<base::SteadyTime> left) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;  // tried again at the next call (and at the move, which reports it)
  struct stat opened {};
  int64_t offset = 0;  // another file than the one read before: all of it is new
  bool take = ::fstat(fd, &opened) == 0 && Same(opened, st.st_dev, st.st_ino);
  if (take) {
    const Elsewhere known = elsewhere(opened);
    take = !known.followed;
    offset = known.offset.value_or(0);
  }
  if (!take) {
    if (std::string err = CloseFile(close_fn_, fd, path_); !err.empty()) {
      log::Error("Can not close file %v", err);
    }
    return false;
  }
  next_.push_back(NextFile{fd, opened.st_dev, opened.st_ino, offset, left});
  return true;
}

void Seeker::holdMissed(const struct stat& path_st, base::SteadyTime now) {
  std::vector<Sibling> siblings = RotatedSiblings(path_);
  std::vector<const Sibling*> missed;
  Heads heads;  // read here, for the folder's note below
  for (const Sibling& sib : siblings) {
    const auto id = std::make_pair(sib.st.st_dev, sib.st.st_ino);
    if (Same(sib.st, dev_, ino_) || Same(sib.st, path_st.st_dev, path_st.st_ino)) continue;
    if (std::any_of(next_.begin(), next_.end(),
                    [&](const NextFile& n) { return Same(sib.st, n.dev, n.ino); })) {
      continue;
    }
    // Seen at the last look, unless its inode now belongs to another file (its head differs).
    if (auto it = known_.find(id); it != known_.end()) {
      const std::string& head = heads.emplace(id, Head(sib.path)).first->second;
      const size_t common = std::min(head.size(), it->second.size());
      if (head.compare(0, common, it->second, 0, common) == 0) continue;
    }
    if (elsewhere(sib.st).followed) continue;
    missed.push_back(&sib);
  }
  // In the order they were written to.
  std::sort(missed.begin(), missed.end(), [](const Sibling* a, const Sibling* b) {
    const auto& x = a->st.st_mtim;
    const auto& y = b->st.st_mtim;
    return x.tv_sec != y.tv_sec ? x.tv_sec < y.tv_sec : x.tv_nsec < y.tv_nsec;
  });
  std::vector<Sibling> left_out;
  for (const Sibling* sib : missed) {
    if (keptAsideFull()) {
      left_out.push_back(*sib);  // looked at again at the next look
      continue;
    }
    if (!next_.empty()) next_.back().left = now;
    if (keepAside(sib->path, sib->st, now)) {
      log::Info("File %s was rotated to %s before it was looked at; reading it too", path_,
                sib->path);
    }
  }
  std::erase_if(siblings, [&](const Sibling& sib) {
    return std::any_of(left_out.begin(), left_out.end(),
                       [&](const Sibling& l) { return Same(l.st, sib.st.st_dev, sib.st.st_ino); });
  });
  noteFolder(siblings, &heads);
}

void Seeker::settleHead() {
  if (!std::exchange(head_pending_, false) || fd_ < 0) return;
  known_[{dev_, ino_}] = HeadAt(fd_);
}

void Seeker::noteFolder(const std::vector<Sibling>& siblings, Heads* read) {
  Heads known;
  head_pending_ = false;
  for (const Sibling& sib : siblings) {
    const auto id = std::make_pair(sib.st.st_dev, sib.st.st_ino);
    if (read != nullptr) {
      if (auto it = read->find(id); it != read->end()) {
        known.emplace(id, std::move(it->second));
        continue;
      }
    }
    // A file held open gives its first bytes through its descriptor, without opening it again.
    int fd = has_id_ && Same(sib.st, dev_, ino_) ? fd_ : -1;
    for (const NextFile& n : next_) {
      if (fd < 0 && Same(sib.st, n.dev, n.ino)) fd = n.fd;
    }
    if (constructing_ && fd >= 0 && fd == fd_ && sofar_ == 0) {
      // Read from its start next: its first read brings its first bytes.
      known.emplace(id, std::string());
      head_pending_ = true;
      continue;
    }
    known.emplace(id, fd >= 0 ? HeadAt(fd) : Head(sib.path));
  }
  known_ = std::move(known);
}

bool Seeker::resumeRotated(int path_fd, const struct stat& path_st) {
  std::vector<Position> order{*resume_};
  order.insert(order.end(), resume_rotated_.begin(), resume_rotated_.end());
  struct Found {
    int fd;
    struct stat st;
    int64_t offset;
  };
  std::vector<Found> found;
  bool path_found = false;
  for (const Position& pos : order) {
    const auto dev = static_cast<dev_t>(pos.dev);
    const auto ino = static_cast<ino_t>(pos.ino);
    if (std::any_of(found.begin(), found.end(),
                    [&](const Found& f) { return Same(f.st, dev, ino); })) {
      continue;
    }
    if (Same(path_st, dev, ino)) {
      found.push_back(Found{path_fd, path_st, pos.offset});
      path_found = true;
      continue;
    }
    if (found.size() >= kMaxKeptAside) break;
    // Handed over by the earlier reader: the very file, even when removed since.
    auto handed = std::find_if(handed_over_.begin(), handed_over_.end(), [&](const OpenFile& f) {
      return f.dev == pos.dev && f.ino == pos.ino;
    });
    if (handed != handed_over_.end()) {
      struct stat st {};
      const int fd = handed->fd;
      handed_over_.erase(handed);
      if (::fstat(fd, &st) == 0 && Same(st, dev, ino)) {
        found.push_back(Found{fd, st, pos.offset});
        continue;
      }
      ::close(fd);
    }
    const std::optional<std::string> name = FindRotated(path_, pos.dev, pos.ino);
    if (!name) continue;  // removed since: what it held past its offset is gone
    const int fd = ::open(name->c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0) continue;
    if (::fstat(fd, &st) != 0 || !Same(st, dev, ino)) {
      ::close(fd);
      continue;
    }
    log::Info("File %s was rotated to %s since its position was kept; reading it from offset %d",
              path_, *name, pos.offset);
    found.push_back(Found{fd, st, pos.offset});
  }
  resume_rotated_.clear();
  if (found.empty()) return false;  // positioned as any first time
  // The file at the path came after the kept ones: all of it is new.
  if (!path_found && path_fd >= 0) found.push_back(Found{path_fd, path_st, 0});
  resume_state_ = ResumeState::kResumed;
  resume_.reset();
  const base::SteadyTime now = clock_->SteadyNow();
  fd_ = found.front().fd;
  dev_ = found.front().st.st_dev;
  ino_ = found.front().st.st_ino;
  sofar_ = found.front().offset;
  size_ = static_cast<int64_t>(found.front().st.st_size);
  has_id_ = true;
  forgetBytes();
  // The file held first was rotated away (unless only the one at the path was found).
  if (!Same(path_st, dev_, ino_)) quiet_since_ = now;
  for (size_t i = 1; i < found.size(); ++i) {
    const bool last = i + 1 == found.size();
    next_.push_back(NextFile{found[i].fd, found[i].st.st_dev, found[i].st.st_ino, found[i].offset,
                             last ? std::nullopt : std::optional<base::SteadyTime>(now)});
  }
  return true;
}

std::vector<Position> Seeker::keptAsidePositions() const {
  std::vector<Position> out;
  out.reserve(next_.size());
  for (const NextFile& n : next_) {
    out.push_back(
        Position{static_cast<uint64_t>(n.dev), static_cast<uint64_t>(n.ino), n.offset, {}});
  }
  return out;
}

std::vector<std::pair<uint64_t, uint64_t>> Seeker::keptAside() const {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  out.reserve(next_.size());
  for (const NextFile& n : next_) {
    out.emplace_back(static_cast<uint64_t>(n.dev), static_cast<uint64_t>(n.ino));
  }
  return out;
}

Seeker NewSeeker(std::string_view path, size_t max_chunk, SeekerOptions options) {
  return Seeker(path, max_chunk, options);
}

}  // namespace mv::input::file
