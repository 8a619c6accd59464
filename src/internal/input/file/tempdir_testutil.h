// Tests only: a fresh folder for one test, removed with everything in it at the end, and a count
// of the descriptors this process holds on a file.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace mv::input::file::file_testing {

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

}  // namespace mv::input::file::file_testing
