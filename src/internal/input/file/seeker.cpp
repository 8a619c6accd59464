#include "internal/input/file/seeker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

}  // namespace

std::string CleanPath(std::string_view path) {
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

Seeker::Seeker(std::string_view path, size_t max_chunk, SeekerOptions options)
    : path_(CleanPath(path)),
      max_chunk_(max_chunk == 0 ? kMaxChunk : max_chunk),
      clock_(options.clock != nullptr ? options.clock : &base::RealClock()),
      rotate_grace_(std::max(options.rotate_grace, std::chrono::nanoseconds(0))),
      resume_(std::move(options.resume)),
      resume_state_(resume_ ? ResumeState::kPending : ResumeState::kNone),
      from_start_(options.from_start),
      find_file_(std::move(options.find_file)) {
  // Only positions: whatever is past the position is read by the first `Seek`.
  (void)openPath(/*read=*/false);
  constructing_ = false;
  if (resume_state_ == ResumeState::kResumed) {
    log::Debug("Seeker resuming file %q at offset %d", std::string(path), sofar_);
    return;
  }
  log::Debug("Seeker ignoring first %d bytes of file %q", initial_skipped_, std::string(path));
}

Seeker::~Seeker() {
  if (std::string err = Close(); !err.empty()) log::Error("Can not close file %v", err);
}

Seeker::Seeker(Seeker&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      sofar_(other.sofar_),
      initial_skipped_(other.initial_skipped_),
      max_chunk_(other.max_chunk_),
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
  from_start_ = other.from_start_;
  constructing_ = other.constructing_;
  find_file_ = std::move(other.find_file_);
  return *this;
}

std::string Seeker::Close() {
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
  }
  has_id_ = true;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  size_ = size;
  return true;
}

SeekResult Seeker::openPath(bool read) {
  SeekResult out;
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) {
      open_error_.clear();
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
  if (!takePosition(st)) {
    // Another reader follows this file; it is taken once that one has left it.
    if (std::string close_err = CloseFile(close_fn_, fd, path_); !close_err.empty()) {
      log::Error("Can not close file %v", close_err);
    }
    log::DebugOnce("File %s is followed under another name; waiting until it is left", path_);
    return out;
  }
  fd_ = fd;
  if (!read) return out;
  return readHeld();
}

SeekResult Seeker::readHeld() {
  SeekResult out;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    const std::string err = ErrnoText("stat", path_, errno);
    out.status =
        base::Fail(base::Sprintf("can not read the file's stats: %s. Error is:%v", path_, err));
    return out;
  }
  size_ = static_cast<int64_t>(st.st_size);
  if (size_ < sofar_) {
    // Truncated in place (copytruncate): what was written between the last read and the
    // truncation is gone; say so instead of hiding it.
    ++truncations_;
    log::Warn("File %s was truncated; reading it again from its start", path_);
    sofar_ = 0;
  }
  if (size_ > sofar_) {
    const size_t want =
        static_cast<size_t>(std::min<int64_t>(size_ - sofar_, static_cast<int64_t>(max_chunk_)));
    out.data = std::move(spare_);
    spare_ = std::string();
    size_t got = 0;
    // Read straight into the buffer, without clearing it first.
    out.data.resize_and_overwrite(want, [&](char* buf, size_t) {
      while (got < want) {
        const ssize_t n = ::pread(fd_, buf + got, want - got,
                                  static_cast<off_t>(sofar_ + static_cast<int64_t>(got)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      return got;
    });
    sofar_ += static_cast<int64_t>(got);
    out.more = got > 0 && sofar_ < size_;
  }
  return out;
}

SeekResult Seeker::Seek() {
  if (fd_ < 0) return openPath();
  struct stat st {};
  const bool path_names_a_file = ::stat(path_.c_str(), &st) == 0;
  if (path_names_a_file && st.st_dev == dev_ && st.st_ino == ino_ && next_.empty()) {
    quiet_since_.reset();
    return readHeld();
  }
  // The path names another file or none: the one held was rotated away or removed. Read it to
  // its end before anything else.
  const base::SteadyTime now = clock_->SteadyNow();
  if (!quiet_since_) {
    log::Info("File %s was rotated or removed; reading the file it named to its end first", path_);
    quiet_since_ = now;
  }
  SeekResult out = readHeld();
  if (!out.data.empty()) quiet_since_ = now;
  // The file now at the path is opened at once and kept aside, so that later rotations that
  // rename it away before the held one is done do not lose it.
  if (path_names_a_file) holdNext(st, now);
  // Read to its end (or no longer readable); it moves on only once it stayed without growth for
  // the grace time and there is a file to move on to.
  if (!out.data.empty() || now - *quiet_since_ < rotate_grace_) return out;
  if (!next_.empty()) {
    // Only the held descriptor goes; `Close` would end the ones kept aside as well.
    if (std::string err = CloseFile(close_fn_, std::exchange(fd_, -1), path_); !err.empty()) {
      out.status = base::Fail(base::Sprintf("Unable to close input file %v", err));
    }
    NextFile next = next_.front();
    next_.pop_front();
    fd_ = next.fd;
    dev_ = next.dev;
    ino_ = next.ino;
    sofar_ = next.offset;
    has_id_ = true;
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
  if (next_.size() >= kMaxKeptAside) {
    if (!warned_full_) {
      log::Warn("File %s rotates faster than it is read; %d rotated files are waiting", path_,
                next_.size());
      warned_full_ = true;
    }
    return;
  }
  if (followedElsewhere(path_st)) return;
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;  // tried again at the next call (and at the move, which reports it)
  struct stat st {};
  int64_t offset = 0;  // another file than the one read before: all of it is new
  bool take = ::fstat(fd, &st) == 0 && is(st.st_dev, st.st_ino);
  if (take) {
    const Elsewhere known = elsewhere(st);
    take = !known.followed;
    offset = known.offset.value_or(0);
  }
  if (!take) {
    if (std::string err = CloseFile(close_fn_, fd, path_); !err.empty()) {
      log::Error("Can not close file %v", err);
    }
    return;
  }
  if (!next_.empty()) next_.back().left = now;
  next_.push_back(NextFile{fd, st.st_dev, st.st_ino, offset, std::nullopt});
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
