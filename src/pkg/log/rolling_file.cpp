/*
 * Appends log data to one file and moves that file aside under a time-stamped name when the next
 * write would exceed the size limit. A write opens the file on first use or after a failed
 * roll-over, rolls it over if needed, and then loops until the data is out. A successful roll-over
 * ends by deleting old files beyond the allowed count or age, recognised by the stamp in their
 * names. Methods ending in "Locked" expect `mu_` to be held; the others take it once, as it must
 * not be locked twice by one thread.
 */
#include "pkg/log/rolling_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <utility>

#include "base/sprintf.h"

namespace mv::log {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// The agent's log may quote requests, peers and configuration: only its owner reads it. Rolled
// files keep the mode of the file they were.
constexpr mode_t kLogFileMode = 0600;

bool ParseRollTime(std::string_view s, Clock::time_point* out) {
  int y, mo, d, h, mi, se, ms;
  char tail;
  std::string text(s);
  // The trailing %c detects leftover text: exactly seven conversions mean the stamp ended after
  // the milliseconds, eight mean something followed. "2024-05-01T10-00-00.123" gives seven. On
  // failure `*out` is untouched.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d%c", &y, &mo, &d, &h, &mi, &se, &ms,
                  &tail) != 7) {
    return false;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  // Reads the fields as UTC, matching the zero offset used when the name was made.
  std::time_t tt = timegm(&tm);
  *out = Clock::from_time_t(tt) + std::chrono::milliseconds(ms);
  return true;
}

// Splits "dir/name.ext" into the rolled-file prefix "name-" and the extension ".ext".
void NameParts(const std::string& path, std::string* dir, std::string* prefix, std::string* ext) {
  // "logs/agent.log" gives "logs", "agent-" and ".log". A bare name gets "." so that its directory
  // can still be listed, and a name without an extension gets an empty one.
  fs::path p(path);
  *dir = p.has_parent_path() ? p.parent_path().string() : std::string(".");
  *ext = p.extension().string();
  *prefix = p.stem().string() + "-";
}

}  // namespace

namespace internal {

MillisTime ShiftedMillis(Clock::time_point t, long utc_offset_seconds) {
  // Rounds down, also before the epoch: half a millisecond before it becomes -1, where a plain
  // cast would give 0.
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  int64_t local_ms = ms + static_cast<int64_t>(utc_offset_seconds) * 1000;
  int64_t sec = local_ms / 1000;
  int64_t milli = local_ms % 1000;
  // Integer division rounds toward zero, so -1 ms first yields second 0 and milli -1; the
  // correction makes that second -1 and milli 999. The result is always within 0 to 999.
  if (milli < 0) {
    milli += 1000;
    sec--;
  }
  return {sec, static_cast<int>(milli)};
}

// Fills positions 0 to 18 of `text` and adds no terminating null; the caller provides the room.
// Any zone offset must already be in `second`, since the fields are taken as UTC.
void WriteSecondText(int64_t second, char time_sep, char* text) {
  std::time_t tt = static_cast<std::time_t>(second);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  // Every log line is stamped: its digits are written directly rather than through a format. A
  // time point of the system clock lies between the years 1677 and 2262: four digits.
  auto put = [text](size_t at, int value, int digits) {
    // Works from the last digit back, so short values get leading zeros: 7 in two digits becomes
    // "07".
    for (int i = digits - 1; i >= 0; --i, value /= 10) {
      text[at + static_cast<size_t>(i)] = static_cast<char>('0' + value % 10);
    }
  };
  put(0, tm.tm_year + 1900, 4);
  text[4] = '-';
  put(5, tm.tm_mon + 1, 2);
  text[7] = '-';
  put(8, tm.tm_mday, 2);
  text[10] = 'T';
  put(11, tm.tm_hour, 2);
  text[13] = time_sep;
  put(14, tm.tm_min, 2);
  text[16] = time_sep;
  put(17, tm.tm_sec, 2);
}

std::string MillisTimeText(Clock::time_point t, long utc_offset_seconds, char time_sep) {
  const MillisTime at = ShiftedMillis(t, utc_offset_seconds);
  // Room for the dot and three millisecond digits. There is no null, so the string below is built
  // with an explicit length.
  char text[kSecondTextSize + 4];
  WriteSecondText(at.second, time_sep, text);
  text[kSecondTextSize] = '.';
  for (int i = 2, milli = at.milli; i >= 0; --i, milli /= 10) {
    text[kSecondTextSize + 1 + static_cast<size_t>(i)] = static_cast<char>('0' + milli % 10);
  }
  return std::string(text, sizeof(text));
}

}  // namespace internal

RollingFile::RollingFile(std::string path, RollingOptions options)
    : path_(std::move(path)), options_(std::move(options)) {}

RollingFile::~RollingFile() {
  std::lock_guard<std::mutex> lock(mu_);
  CloseLocked();
}

// Supplies both the stamp of a rolled file and the age cutoff in PruneLocked, so the two follow
// the same clock.
Clock::time_point RollingFile::Now() const {
  return options_.clock ? options_.clock() : Clock::now();
}

void RollingFile::CloseLocked() {
  if (fd_ >= 0) ::close(fd_);
  // -1 marks the closed state that WriteData tests for, and makes a second close do nothing.
  fd_ = -1;
  size_ = 0;
}

mv::base::Status RollingFile::OpenLocked(size_t incoming) {
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) {
    // With a limit of 100, a file of 90 bytes and 20 incoming it rolls over first. An empty file
    // is not rolled, so an oversized entry can still go into it.
    if (static_cast<uint64_t>(st.st_size) + incoming > options_.max_size && st.st_size > 0) {
      return RotateLocked();
    }
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
      fd_ = fd;
      // Counts what earlier runs left in the file toward the limit.
      size_ = static_cast<uint64_t>(st.st_size);
      return mv::base::Ok();
    }
    // An existing file that cannot be opened for appending: start a new one in its place.
    return RotateLocked();
  }
  std::error_code ec;
  fs::path parent = fs::path(path_).parent_path();
  // The error is not examined here; if the directory is still missing, the open below fails and
  // reports it.
  if (!parent.empty()) fs::create_directories(parent, ec);
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kLogFileMode);
  if (fd < 0) {
    return mv::base::Fail(
        mv::base::Sprintf("can't open new logfile: open %s: %s", path_, std::strerror(errno)));
  }
  fd_ = fd;
  size_ = 0;
  return mv::base::Ok();
}

mv::base::Status RollingFile::RotateLocked() {
  // Closed before anything can fail, so after an error `fd_` is -1 and the next write tries to
  // open the file again.
  CloseLocked();
  std::string dir, prefix, ext;
  NameParts(path_, &dir, &prefix, &ext);
  if (::access(path_.c_str(), F_OK) == 0) {
    // UTC keeps the stamps comparable across zone changes, and ParseRollTime reads this same form
    // back.
    std::string stamp = internal::MillisTimeText(Now(), 0, '-');
    std::string target = (fs::path(dir) / (prefix + stamp + ext)).string();
    // Two roll-overs within one millisecond must not overwrite the earlier old file.
    for (int n = 1; ::access(target.c_str(), F_OK) == 0; n++) {
      // Yields names such as "agent-2024-05-01T10-00-00.123.1.log", which BackupsLocked still
      // recognises.
      target = (fs::path(dir) / (prefix + stamp + "." + std::to_string(n) + ext)).string();
    }
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      return mv::base::Fail(mv::base::Sprintf("can't rename log file: %s", std::strerror(errno)));
    }
  }
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kLogFileMode);
  if (fd < 0) {
    return mv::base::Fail(
        mv::base::Sprintf("can't open new logfile: open %s: %s", path_, std::strerror(errno)));
  }
  fd_ = fd;
  size_ = 0;
  // Runs only once the new file is open, so a failed roll-over deletes no old files.
  PruneLocked();
  return mv::base::Ok();
}

std::vector<std::pair<Clock::time_point, std::string>> RollingFile::BackupsLocked() const {
  std::vector<std::pair<Clock::time_point, std::string>> out;
  std::string dir, prefix, ext;
  NameParts(path_, &dir, &prefix, &ext);
  std::error_code ec;
  // A directory that cannot be opened gives an empty list here rather than an exception.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    std::string name = entry.path().filename().string();
    // Leaves out names with nothing between prefix and extension, and keeps the length computed
    // for `middle` from wrapping below zero.
    if (name.size() <= prefix.size() + ext.size()) continue;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.compare(name.size() - ext.size(), ext.size(), ext) != 0) continue;
    std::string_view middle(name);
    middle = middle.substr(prefix.size(), middle.size() - prefix.size() - ext.size());
    Clock::time_point t;
    // A stamp takes 23 characters. Whatever follows must start with a dot, as the ".1" of a
    // repeated stamp does; other files that merely share the prefix are passed over and so are not
    // deleted.
    if (!ParseRollTime(middle.substr(0, 23), &t)) continue;
    if (middle.size() > 23 && middle[23] != '.') continue;
    out.emplace_back(t, entry.path().string());
  }
  // Newest first, which PruneLocked relies on. Equal stamps are ordered by name so that the result
  // does not depend on the directory's own order.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second > b.second;
  });
  return out;
}

void RollingFile::PruneLocked() {
  auto backups = BackupsLocked();
  Clock::time_point cutoff = Now() - std::chrono::duration_cast<Clock::duration>(options_.max_age);
  for (size_t i = 0; i < backups.size(); i++) {
    // The index equals the number of files sorted before this one: with a limit of 7, indexes 0 to
    // 6 stay and 7 onwards go. A limit of zero or less switches that test off.
    bool too_many = options_.max_backups > 0 && i >= static_cast<size_t>(options_.max_backups);
    bool too_old = options_.max_age.count() > 0 && backups[i].first < cutoff;
    if (too_many || too_old) ::unlink(backups[i].second.c_str());
  }
}

std::vector<std::string> RollingFile::Backups() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (auto& [t, name] : BackupsLocked()) out.push_back(name);
  return out;
}

// Rolls over whatever the size, even an empty file; with no file at the path it just creates one.
mv::base::Status RollingFile::Rotate() {
  std::lock_guard<std::mutex> lock(mu_);
  return RotateLocked();
}

mv::base::Status RollingFile::WriteData(std::string_view data) {
  // Held across the size check and the whole write, so entries from different threads cannot mix.
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) {
    if (auto st = OpenLocked(data.size()); !st) return st;
  } else if (size_ + data.size() > options_.max_size && size_ > 0) {
    // An entry larger than the limit still gets written, alone in a fresh file.
    if (auto st = RotateLocked(); !st) return st;
  }
  size_t done = 0;
  // A write may take only part of the data, so the loop goes on from where it stopped and repeats
  // a call interrupted by a signal.
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return mv::base::Fail(mv::base::Sprintf("write %s: %s", path_, std::strerror(errno)));
    }
    done += static_cast<size_t>(n);
  }
  size_ += data.size();
  return mv::base::Ok();
}

void RollingFile::Write(std::string_view line) {
  if (auto st = WriteData(line); !st) {
    // Write has no way to return an error, so the failure is reported on the standard error and
    // the line is not retried.
    std::string msg = mv::base::Sprintf("%v write error: %s\n", Clock::now(), st.error().message());
    ssize_t ignored = ::write(2, msg.data(), msg.size());
    (void)ignored;
  }
}

void RollingFile::Sync() {
  std::lock_guard<std::mutex> lock(mu_);
  // Asks the system to put the written data on disk; with no file open there is nothing to do.
  if (fd_ >= 0) ::fsync(fd_);
}

}  // namespace mv::log
