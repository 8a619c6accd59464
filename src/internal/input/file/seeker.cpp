#include "internal/input/file/seeker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

Seeker::Seeker(std::string_view path, size_t max_chunk)
    : path_(CleanPath(path)), max_chunk_(max_chunk == 0 ? kMaxChunk : max_chunk) {
  Seek();
  initial_skipped_ = sofar_ < 0 ? 0 : sofar_;
  log::Debug("Seeker ignoring first %d bytes of file %q", initial_skipped_, std::string(path));
}

SeekResult Seeker::Seek() {
  SeekResult out;
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    log::DebugOnce("Can not open the file %s, err: %v", path_, ErrnoText("open", path_, errno));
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
  size_ = static_cast<int64_t>(st.st_size);
  const bool replaced = has_id_ && (st.st_dev != dev_ || st.st_ino != ino_);
  has_id_ = true;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  if (sofar_ >= 0 && (replaced || size_ < sofar_)) sofar_ = 0;

  if (sofar_ == -1) {
    sofar_ = size_;
  } else if (size_ > sofar_) {
    const size_t want =
        static_cast<size_t>(std::min<int64_t>(size_ - sofar_, static_cast<int64_t>(max_chunk_)));
    out.data.resize(want);
    size_t got = 0;
    while (got < want) {
      const ssize_t n = ::pread(fd, out.data.data() + got, want - got,
                                static_cast<off_t>(sofar_ + static_cast<int64_t>(got)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    out.data.resize(got);
    sofar_ += static_cast<int64_t>(got);
    out.more = got > 0 && sofar_ < size_;
  }
  if (std::string close_err = CloseFile(close_fn_, fd, path_); !close_err.empty()) {
    // The bytes were read and the offset moved past them: hand them on all the same.
    out.status = base::Fail(base::Sprintf("Unable to close input file %v", close_err));
  }
  return out;
}

Seeker NewSeeker(std::string_view path, size_t max_chunk) { return Seeker(path, max_chunk); }

}  // namespace mv::input::file
