#include "pkg/buffer/buffer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <utility>

#include "base/sprintf.h"
#include "pkg/log/log.h"

namespace mv::buffer {
namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

class Memory : public B {
 public:
  size_t Len() const override { return data_.size() - off_; }

  base::Result<std::string_view> Next(size_t n) override {
    size_t m = std::min(n, Len());
    std::string_view out(data_.data() + off_, m);
    off_ += m;
    return out;
  }

  base::Result<size_t> Write(std::string_view p) override {
    // What was handed out by `Next` is no longer needed, so the taken front
    // can go before the array grows.
    if (off_ == data_.size()) {
      data_.clear();
      off_ = 0;
    } else if (off_ > 0 && off_ >= data_.size() / 2) {
      data_.erase(0, off_);
      off_ = 0;
    }
    data_.append(p);
    return p.size();
  }

 private:
  std::string data_;
  size_t off_ = 0;
};

struct Chunk {
  int64_t len = 0;    // bytes written to the file
  int64_t index = 0;  // bytes already taken from its front
  std::string file_name;
  // Set when a write to the file failed: bytes past `len` may have reached
  // it, so nothing more is appended there.
  bool sealed = false;
  int failed_reads = 0;
  // Given up as unreadable: its file is kept, never deleted.
  bool set_aside = false;

  bool Empty() const { return index == len; }
};

class Directory : public B {
 public:
  Directory(std::string directory, int64_t max_file_size, base::Clock& clock)
      : directory_(std::move(directory)), max_file_size_(max_file_size), clock_(clock) {}

  size_t Len() const override {
    int64_t total = 0;
    for (const auto& c : data_) total += c.len - c.index;
    return static_cast<size_t>(total);
  }

  base::Result<std::string_view> Next(size_t n) override {
    out_.clear();
    std::optional<base::Error> failure;
    for (auto& c : data_) {
      if (n == 0) break;
      size_t m = std::min(n, static_cast<size_t>(c.len - c.index));
      if (m == 0) continue;
      size_t before = out_.size();
      base::Status read = Read(c, m);
      if (!read.has_value()) {
        if (++c.failed_reads >= kMaxChunkReadTries) {
          PutAside(c, read.error());
          continue;
        }
        failure = read.error();
        break;
      }
      n -= out_.size() - before;  // nothing when the chunk was given up
    }
    DropEmptyFront();
    if (failure.has_value() && out_.empty()) return base::Fail(*failure);
    return std::string_view(out_);
  }

  SetAsideStats SetAside() const override { return set_aside_; }

  base::Result<size_t> Write(std::string_view p) override {
    if (p.empty()) return size_t{0};
    auto k = static_cast<int64_t>(p.size());
    bool fresh = data_.empty() || data_.back().sealed || data_.back().set_aside ||
                 k + data_.back().len >= max_file_size_;
    Chunk made;
    if (fresh) {
      made.file_name = NewFileName();
      log::Debug("a new file will be created for buffering purposes: %q", made.file_name);
    }
    Chunk& c = fresh ? made : data_.back();

    int fd = ::open(c.file_name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      return base::Fail(base::Sprintf("open %s: %s", c.file_name, ErrnoText(errno)));
    }
    std::optional<base::Error> failure;
    size_t done = 0;
    while (done < p.size()) {
      ssize_t w = ::write(fd, p.data() + done, p.size() - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        failure = base::Error(base::Sprintf("write %s: %s", c.file_name, ErrnoText(errno)));
        break;
      }
      done += static_cast<size_t>(w);
    }
    if (::close(fd) != 0) {
      base::Error closing(base::Sprintf("close %s: %s", c.file_name, ErrnoText(errno)));
      if (failure.has_value()) {
        log::Error("File close error %v", closing);
      } else {
        // The bytes may not all have reached the file: count none of them.
        failure = closing;
      }
    }
    if (failure.has_value()) {
      if (fresh) {
        ::unlink(c.file_name.c_str());
      } else {
        c.sealed = true;
      }
      return base::Fail(*failure);
    }
    c.len += k;
    if (fresh) data_.push_back(std::move(made));
    return p.size();
  }

 private:
  // "<unix ns>.log", made unique even when two chunks are made within one
  // clock reading (or the clock steps back) and never reusing a file that is
  // already there, which a write would otherwise append to.
  std::string NewFileName() {
    int64_t ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch())
            .count();
    if (ns <= last_ns_) ns = last_ns_ + 1;
    std::string name;
    while (true) {
      name = base::Sprintf("%s/%d.log", directory_, ns);
      struct stat st;
      if (::lstat(name.c_str(), &st) != 0 && errno == ENOENT) break;
      ++ns;
    }
    last_ns_ = ns;
    return name;
  }

  // Appends m bytes of the chunk to out_. A file that no longer exists has
  // lost its bytes already: the chunk is given up so that the bytes behind it
  // can flow. Any other failure keeps the chunk as it is.
  base::Status Read(Chunk& c, size_t m) {
    int fd = ::open(c.file_name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      base::Error e(base::Sprintf("open %s: %s", c.file_name, ErrnoText(err)));
      if (err == ENOENT) {
        log::Warn("Failed to open buffer file, it will be skipped. file: %q, err: %v", c.file_name,
                  e);
        c.index = 0;
        c.len = 0;
        return base::Ok();
      }
      log::Warn("Failed to open buffer file, it will be kept for a later read. file: %q, err: %v",
                c.file_name, e);
      return base::Fail(e);
    }
    size_t old = out_.size();
    out_.resize(old + m);
    size_t got = 0;
    std::optional<base::Error> failure;
    while (got < m) {
      ssize_t r = ::pread(fd, out_.data() + old + got, m - got, c.index + got);
      if (r < 0) {
        if (errno == EINTR) continue;
        failure = base::Error(base::Sprintf("read %s: %s", c.file_name, ErrnoText(errno)));
        break;
      }
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    ::close(fd);
    if (!failure.has_value() && got < m) {
      failure = base::Errorf(
          "didn't receive expected number of bytes from buffer file %q, expected %d bytes but "
          "got %d",
          c.file_name, m, got);
    }
    if (failure.has_value()) {
      out_.resize(old);
      log::Warn(
          "Failed to read from buffer file, it will be kept for a later read. file: %q, "
          "err: %v",
          c.file_name, *failure);
      return base::Fail(*failure);
    }
    c.index += static_cast<int64_t>(m);
    return base::Ok();
  }

  // Gives up on a chunk that failed too many reads. Its file is renamed
  // rather than deleted, so that the bytes can still be recovered by hand;
  // where even the rename fails it stays under its own name.
  void PutAside(Chunk& c, const base::Error& cause) {
    const int64_t left = c.len - c.index;
    std::string kept = c.file_name + ".unreadable";
    if (::rename(c.file_name.c_str(), kept.c_str()) != 0) {
      log::Warn("failed to rename unreadable buffer file: %q, err: %v", c.file_name,
                ErrnoText(errno));
      kept = c.file_name;
    }
    log::Error(
        "Buffer file could not be read %d times, its %d bytes are set aside and the next chunk "
        "is read. file: %q, kept as: %q, err: %v",
        c.failed_reads, left, c.file_name, kept, cause);
    ++set_aside_.chunks;
    set_aside_.bytes += left;
    c.set_aside = true;
    c.index = 0;
    c.len = 0;
  }

  // Fully taken chunks leave the list and their files go; a fully taken last
  // chunk leaves too, so the next write starts a new file.
  void DropEmptyFront() {
    while (!data_.empty() && data_.front().Empty()) {
      if (data_.front().set_aside) {
        data_.pop_front();
        continue;
      }
      const std::string& name = data_.front().file_name;
      if (::unlink(name.c_str()) == 0) {
        log::Debug("successfully deleted an old buffer file: %q", name);
      } else if (errno != ENOENT) {
        log::Warn("failed to remove buffer file: %q, err: %v", name, ErrnoText(errno));
      }
      data_.pop_front();
    }
  }

  const std::string directory_;
  const int64_t max_file_size_;
  base::Clock& clock_;
  std::deque<Chunk> data_;
  int64_t last_ns_ = 0;
  std::string out_;
  SetAsideStats set_aside_;
};

}  // namespace

base::Result<std::unique_ptr<B>> New(const std::string& directory, int64_t max_file_size,
                                     Options options) {
  if (directory.empty()) return std::unique_ptr<B>(new Memory());
  struct stat st;
  if (::stat(directory.c_str(), &st) != 0) {
    return base::Fail(base::Sprintf("failed to get stats of %s, err: stat %s: %s", directory,
                                    directory, ErrnoText(errno)));
  }
  if (!S_ISDIR(st.st_mode))
    return base::Fail(base::Sprintf("invalid directory path: %s", directory));
  if (max_file_size <= 0) max_file_size = kDefaultMaxFileSize;
  base::Clock& clock = options.clock != nullptr ? *options.clock : base::RealClock();
  return std::unique_ptr<B>(new Directory(directory, max_file_size, clock));
}

}  // namespace mv::buffer
