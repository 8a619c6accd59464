// Tests only: a fresh folder for one test, a count of the descriptors this process holds on a
// file, and making a file unreadable to this process even when it runs as root.
//
// Root reads a mode-000 file through CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH. While a
// `NoReadOverride` lives, the calling thread has both out of its effective set; they stay
// permitted, so the destructor puts them back. Capabilities belong to a thread, and a thread
// started meanwhile (the workers of a tailer pool made then) begins with the reduced set of its
// creator.
#pragma once

#include <fcntl.h>
#include <linux/capability.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace mv::input::file::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tailer-XXXXXX").string();
    path_ = std::filesystem::canonical(mkdtemp(tmpl.data()));
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Open descriptors of this process that point at `path`.
inline int OpenHandlesTo(const std::string& path) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target == path) ++n;
  }
  return n;
}

class NoReadOverride {
 public:
  NoReadOverride() {
    if (::geteuid() != 0) return;
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    active_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~NoReadOverride() {
    if (active_) (void)::syscall(SYS_capset, &header_, saved_);
  }
  NoReadOverride(const NoReadOverride&) = delete;
  NoReadOverride& operator=(const NoReadOverride&) = delete;

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

// True when this thread really can not open `path` for reading.
inline bool CanNotOpen(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  ::close(fd);
  return false;
}

}  // namespace mv::input::file::testing
