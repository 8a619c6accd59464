/*
 * Reads host and process figures from the text files below a proc root and a sys root. Each reader
 * loads a whole file, walks it with views into the buffer, and converts ticks, KiB, sectors or
 * pages into seconds and bytes. Most readers share one buffer per thread, so their views die when
 * another such reader runs on that thread. Boot time and user names are cached in the object under
 * one mutex.
 */
#include "base/hoststats.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace mv::base {
namespace {

// Takes the error number as an argument so that callers can save errno before a cleanup call
// changes it. The "not_found" kind is what IsRunning uses to tell a vanished process from a real
// failure.
Error SysError(std::string_view what, const std::string& path, int err) {
  std::string text(what);
  text += " ";
  text += path;
  text += ": ";
  text += std::strerror(err);
  return Error(std::move(text), err == ENOENT || err == ESRCH ? "not_found" : "");
}

// Splits off the next blank-separated field of `s`.
std::string_view NextField(std::string_view& s) {
  // Only blanks and tabs are skipped, so a newline yields an empty field and is not passed.
  // Callers take an empty field as the end of the line.
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) {
    s = {};
    return {};
  }
  s.remove_prefix(b);
  size_t e = s.find_first_of(" \t\n");
  std::string_view f = s.substr(0, e);
  s.remove_prefix(e == std::string_view::npos ? s.size() : e);
  return f;
}

// The whole field must be a number that fits T: "12kB", an empty field, or a minus sign for an
// unsigned T fails. On failure `out` keeps its old value.
template <typename T>
bool ParseNum(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// The lines of `text`, one at a time.
bool NextLine(std::string_view& text, std::string_view& line) {
  if (text.empty()) return false;
  size_t nl = text.find('\n');
  line = text.substr(0, nl);
  // A last line without a newline is still delivered, and a final newline adds no empty line after
  // it.
  text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  return true;
}

// Each reader thread keeps one buffer: the beat reads thousands of small files.
std::string& Scratch() {
  // Views into this buffer become invalid at the next read into it on the same thread, so a reader
  // must not call another user of it while it still holds views.
  thread_local std::string buf;
  return buf;
}

std::string PidPath(const std::string& root, pid_t pid, std::string_view file) {
  std::string p;
  p.reserve(root.size() + 24);
  p += root;
  p += '/';
  char num[16];
  auto [end, ec] = std::to_chars(num, num + sizeof(num), pid);
  (void)ec;
  p.append(num, end);
  // An empty `file` gives the process directory itself, without a trailing slash.
  if (!file.empty()) {
    p += '/';
    p += file;
  }
  return p;
}

}  // namespace

// Reads until end of file without asking for the size, since files in /proc usually report a size
// of zero. `out` is emptied first and its capacity is reused; after a read error it holds the
// bytes that arrived before.
Status ReadWholeFile(const std::string& path, std::string& out) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  if (out.capacity() < 4096) out.reserve(4096);
  for (;;) {
    size_t have = out.size();
    // Keeps at least 1024 bytes free for each read: with 4000 of 4096 used, the capacity doubles
    // first. The string is then stretched over its capacity so that read() fills existing
    // characters, and cut back to the real length below.
    if (out.capacity() - have < 1024) out.reserve(out.capacity() * 2);
    out.resize(out.capacity());
    ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) {
        out.resize(have);
        continue;
      }
      // Saved first, because close() may overwrite errno.
      int err = errno;
      out.resize(have);
      ::close(fd);
      return Fail(SysError("read", path, err));
    }
    out.resize(have + static_cast<size_t>(n));
    if (n == 0) break;
  }
  ::close(fd);
  return Ok();
}

// The 100 ticks and 4096 bytes apply only when sysconf gives no positive answer.
ProcHostStats::ProcHostStats(std::string proc_root, std::string sys_root)
    : proc_(std::move(proc_root)),
      sys_(std::move(sys_root)),
      ticks_per_second_(
          static_cast<double>(::sysconf(_SC_CLK_TCK) > 0 ? ::sysconf(_SC_CLK_TCK) : 100)),
      page_size_(
          static_cast<uint64_t>(::sysconf(_SC_PAGESIZE) > 0 ? ::sysconf(_SC_PAGESIZE) : 4096)) {}

Result<CPUTimes> ProcHostStats::TotalCPUTimes() {
  std::string& buf = Scratch();
  const std::string path = proc_ + "/stat";
  if (auto st = ReadWholeFile(path, buf); !st) return Fail(st.error());
  std::string_view text = buf, line;
  while (NextLine(text, line)) {
    std::string_view rest = line;
    // The exact match picks the line that sums all processors and passes over "cpu0", "cpu1" and
    // so on.
    if (NextField(rest) != "cpu") continue;
    // Fields that the kernel does not report stay zero; only the first four are required. At 100
    // ticks per second, 250 ticks become 2.5 seconds.
    double v[10] = {};
    int n = 0;
    for (; n < 10; ++n) {
      std::string_view f = NextField(rest);
      if (f.empty()) break;
      uint64_t ticks = 0;
      if (!ParseNum(f, ticks)) return Fail("malformed cpu line in " + path);
      v[n] = static_cast<double>(ticks) / ticks_per_second_;
    }
    if (n < 4) return Fail("malformed cpu line in " + path);
    CPUTimes t;
    t.user = v[0], t.nice = v[1], t.system = v[2], t.idle = v[3], t.iowait = v[4];
    t.irq = v[5], t.softirq = v[6], t.steal = v[7], t.guest = v[8], t.guest_nice = v[9];
    return t;
  }
  return Fail("no cpu line in " + path);
}

Result<int64_t> ProcHostStats::BootTime() {
  {
    // A negative value means not read yet. The lock is released during the file read, so two
    // threads may both read it and store their result. A failure is not cached, and the next call
    // tries again.
    std::lock_guard lock(mu_);
    if (boot_time_ >= 0) return boot_time_;
  }
  // A buffer of its own, not Scratch(): ProcessCPUInfo calls this while its fields still point
  // into the shared buffer.
  std::string buf;
  const std::string path = proc_ + "/stat";
  if (auto st = ReadWholeFile(path, buf); !st) return Fail(st.error());
  std::string_view text = buf, line;
  while (NextLine(text, line)) {
    std::string_view rest = line;
    if (NextField(rest) != "btime") continue;
    int64_t b = 0;
    if (!ParseNum(NextField(rest), b)) break;
    std::lock_guard lock(mu_);
    boot_time_ = b;
    return b;
  }
  return Fail("no btime line in " + path);
}

Result<VirtualMemory> ProcHostStats::Memory() {
  std::string& buf = Scratch();
  const std::string path = proc_ + "/meminfo";
  if (auto st = ReadWholeFile(path, buf); !st) return Fail(st.error());
  uint64_t total = 0, avail = 0, free_kib = 0, buffers = 0, cached = 0;
  bool has_total = false, has_avail = false;
  std::string_view text = buf, line;
  while (NextLine(text, line)) {
    std::string_view rest = line;
    std::string_view key = NextField(rest);
    uint64_t* dst = nullptr;
    if (key == "MemTotal:") {
      dst = &total, has_total = true;
    } else if (key == "MemAvailable:") {
      dst = &avail, has_avail = true;
    } else if (key == "MemFree:") {
      dst = &free_kib;
    } else if (key == "Buffers:") {
      dst = &buffers;
    } else if (key == "Cached:") {
      dst = &cached;
    }
    // Lines with other keys leave dst null and are ignored. The unit after the number is not read;
    // values are taken as KiB and multiplied by 1024 below.
    if (dst != nullptr && !ParseNum(NextField(rest), *dst)) {
      return Fail("malformed line in " + path);
    }
  }
  if (!has_total) return Fail("no MemTotal in " + path);
  // Kernels before 3.14 have no MemAvailable; free plus page cache is the old estimate.
  if (!has_avail) avail = free_kib + buffers + cached;
  VirtualMemory m;
  m.total = total * 1024;
  // The cap keeps the unsigned subtraction below from wrapping. With 1000 KiB in total and 250
  // available, 750 KiB are used, which is 75 percent.
  m.available = std::min(avail, total) * 1024;
  m.used = m.total - m.available;
  m.used_percent = m.total == 0 ? 0 : static_cast<double>(m.used) / m.total * 100;
  return m;
}

Result<NetCounters> ProcHostStats::NetIO() {
  std::string& buf = Scratch();
  const std::string path = proc_ + "/net/dev";
  if (auto st = ReadWholeFile(path, buf); !st) return Fail(st.error());
  NetCounters c;
  std::string_view text = buf, line;
  while (NextLine(text, line)) {
    // Splitting at the colon, not at a blank, also handles a counter that follows the colon
    // directly, as in "eth0:123".
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // the two heading lines
    std::string_view rest = line.substr(colon + 1);
    uint64_t f[9] = {};
    for (uint64_t& v : f) {
      if (!ParseNum(NextField(rest), v)) return Fail("malformed line in " + path);
    }
    // The first number is bytes received and the ninth bytes sent. They are summed over all
    // interfaces, loopback included.
    c.bytes_recv += f[0];
    c.bytes_sent += f[8];
  }
  return c;
}

bool ProcHostStats::WholeDisk(std::string_view name) const {
  // Device-mapper, loop, RAM and md devices are stacked on disks or on memory: their bytes are
  // counted already or are no disk traffic at all.
  for (std::string_view p : {"loop", "ram", "zram", "dm-", "md", "sr", "fd", "nbd"}) {
    if (name.starts_with(p)) return false;
  }
  std::string path = sys_ + "/class/block/";
  path += name;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Without /sys, go by the kernel's naming: "sda1" is a partition of "sda", "nvme0n1p1" and
    // "mmcblk0p1" of "nvme0n1" and "mmcblk0".
    if (name.empty()) return false;
    if (name.starts_with("nvme") || name.starts_with("mmcblk")) {
      // The disk names of these two families end in a digit themselves, so the 'p' before the
      // partition number decides instead.
      return name.find('p') == std::string_view::npos;
    }
    return name.back() < '0' || name.back() > '9';
  }
  // The kernel puts a "partition" file only in the directory of a partition, so a failed stat
  // means a whole disk.
  path += "/partition";
  return ::stat(path.c_str(), &st) != 0;
}

Status ProcHostStats::DiskIO(std::vector<DiskCounters>& out) {
  std::string& buf = Scratch();
  const std::string path = proc_ + "/diskstats";
  // Counts the entries filled in this call. Existing elements are overwritten in place, which
  // reuses their name strings, and the resize at the end drops leftovers from a longer earlier
  // list.
  size_t used = 0;
  if (auto st = ReadWholeFile(path, buf); !st) {
    out.clear();
    return Fail(st.error());
  }
  std::string_view text = buf, line;
  while (NextLine(text, line)) {
    std::string_view rest = line;
    NextField(rest);  // major
    NextField(rest);  // minor
    std::string_view name = NextField(rest);
    uint64_t f[7] = {};
    bool ok = !name.empty();
    for (uint64_t& v : f) ok = ok && ParseNum(NextField(rest), v);
    // A malformed line is skipped here, while Memory and NetIO fail as a whole.
    if (!ok) continue;
    if (used == out.size()) out.emplace_back();
    DiskCounters& d = out[used++];
    d.name.assign(name);
    // Fields: reads, merged, sectors read, ms, writes, merged, sectors written. Sectors are
    // always 512 bytes here, whatever the device's own sector size.
    d.read_bytes = f[2] * 512;
    d.write_bytes = f[6] * 512;
    d.whole_disk = WholeDisk(name);
  }
  out.resize(used);
  return Ok();
}

Status ProcHostStats::Pids(std::vector<pid_t>& out) {
  out.clear();
  DIR* dir = ::opendir(proc_.c_str());
  if (dir == nullptr) return Fail(SysError("opendir", proc_, errno));
  while (dirent* e = ::readdir(dir)) {
    pid_t pid = 0;
    std::string_view name = e->d_name;
    // Process directories have purely numeric names; ParseNum then rejects names that only begin
    // with a digit. A listed process may exit before it is queried, so callers must expect
    // "not_found" later.
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    if (ParseNum(name, pid) && pid > 0) out.push_back(pid);
  }
  ::closedir(dir);
  return Ok();
}

Result<ProcessCPU> ProcHostStats::ProcessCPUInfo(pid_t pid) {
  std::string& buf = Scratch();
  const std::string path = PidPath(proc_, pid, "stat");
  if (auto st = ReadWholeFile(path, buf); !st) return Fail(st.error());
  // The command name may hold blanks and parentheses: the fields start after the last ")".
  size_t close = buf.rfind(')');
  if (close == std::string::npos) return Fail("malformed " + path);
  std::string_view rest = std::string_view(buf).substr(close + 1);
  // Fields from 3 (state) on; keep up to 42 (delayacct_blkio_ticks).
  std::string_view f[40];
  int n = 0;
  for (; n < 40; ++n) {
    f[n] = NextField(rest);
    if (f[n].empty()) break;
  }
  // f[0] is field 3, so 22 entries reach field 24 and cover field 22, the highest one required.
  // Field 42 needs all 40 entries; without it the blkio time stays zero.
  if (n < 22) return Fail("malformed " + path);
  auto field = [&](int k) { return f[k - 3]; };
  uint64_t utime = 0, stime = 0, start = 0, blkio = 0;
  int64_t threads = 0;
  if (!ParseNum(field(14), utime) || !ParseNum(field(15), stime) || !ParseNum(field(20), threads) ||
      !ParseNum(field(22), start)) {
    return Fail("malformed " + path);
  }
  if (n >= 40) (void)ParseNum(field(42), blkio);
  auto boot = BootTime();
  if (!boot) return Fail(boot.error());
  ProcessCPU p;
  p.state = field(3).empty() ? '?' : field(3)[0];
  p.times.user = static_cast<double>(utime) / ticks_per_second_;
  p.times.system = static_cast<double>(stime) / ticks_per_second_;
  p.times.iowait = static_cast<double>(blkio) / ticks_per_second_;
  p.num_threads = threads;
  // The start time counts ticks since boot. With boot at second 1000 and a start of 250 ticks at
  // 100 per second, the result is 1000000 + 2500 = 1002500 ms.
  p.create_time_ms =
      *boot * 1000 + static_cast<int64_t>(static_cast<double>(start) * 1000 / ticks_per_second_);
  return p;
}

Result<bool> ProcHostStats::IsRunning(pid_t pid) {
  auto cpu = ProcessCPUInfo(pid);
  if (!cpu) {
    if (cpu.error().kind() == "not_found") return false;
    return Fail(cpu.error());
  }
  // Zombie and dead processes still have a stat file, so its presence alone does not mean running.
  return cpu->state != 'Z' && cpu->state != 'X' && cpu->state != 'x';
}

std::string ProcHostStats::UserName(uid_t uid) {
  // Held during the lookup as well, so threads asking for the same new user do not repeat it; the
  // price is that BootTime and other lookups wait meanwhile.
  std::lock_guard lock(mu_);
  auto it = users_.find(uid);
  if (it != users_.end()) return it->second;
  // The passwd lookup may read /etc/passwd or ask a directory service: once per user is enough.
  std::string name;
  passwd pw;
  passwd* found = nullptr;
  char pwbuf[4096];
  if (::getpwuid_r(uid, &pw, pwbuf, sizeof(pwbuf), &found) == 0 && found != nullptr) {
    name = found->pw_name;
  } else {
    name = std::to_string(uid);
  }
  // The number used when no name is found is cached too, so a user added later keeps showing as a
  // number for the life of this object.
  users_.emplace(uid, name);
  return name;
}

Result<std::string> ProcHostStats::ProcessUser(pid_t pid) {
  std::string& buf = Scratch();
  const std::string path = PidPath(proc_, pid, "status");
  if (auto st = ReadWholeFile(path, buf); !st) return Fail(st.error());
  std::string_view text = buf, line;
  while (NextLine(text, line)) {
    if (!line.starts_with("Uid:")) continue;
    std::string_view rest = line.substr(4);
    uid_t uid = 0;
    // The first number on the line is the real user id; the effective and other ids after it are
    // not read.
    if (!ParseNum(NextField(rest), uid)) break;
    return UserName(uid);
  }
  return Fail("no Uid line in " + path);
}

// Arguments are separated by NUL bytes. Trailing ones are removed before the rest become blanks,
// so the text does not end in blanks made from them. Kernel threads have an empty command line,
// which is returned as an empty string and not as an error.
Result<std::string> ProcHostStats::ProcessCmdline(pid_t pid) {
  std::string out;
  const std::string path = PidPath(proc_, pid, "cmdline");
  if (auto st = ReadWholeFile(path, out); !st) return Fail(st.error());
  while (!out.empty() && out.back() == '\0') out.pop_back();
  for (char& c : out) {
    if (c == '\0') c = ' ';
  }
  return out;
}

Result<std::string> ProcHostStats::ProcessExe(pid_t pid) {
  const std::string path = PidPath(proc_, pid, "exe");
  char target[4096];
  ssize_t n = ::readlink(path.c_str(), target, sizeof(target));
  if (n < 0) return Fail(SysError("readlink", path, errno));
  // readlink() writes no terminating NUL, so the length must come from its return value.
  std::string exe(target, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  // Linux adds this suffix once the running program's file was removed or replaced; cutting it
  // gives the path it was started from.
  if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  return exe;
}

Result<ProcessMemory> ProcHostStats::ProcessMemoryInfo(pid_t pid) {
  std::string& buf = Scratch();
  const std::string path = PidPath(proc_, pid, "statm");
  if (auto st = ReadWholeFile(path, buf); !st) return Fail(st.error());
  std::string_view rest = buf;
  uint64_t size = 0, resident = 0;
  if (!ParseNum(NextField(rest), size) || !ParseNum(NextField(rest), resident)) {
    return Fail("malformed " + path);
  }
  // statm counts pages: with 4096-byte pages, 2 resident pages are 8192 bytes.
  return ProcessMemory{size * page_size_, resident * page_size_};
}

HostStats& SystemHostStats() {
  // Created on first use, which C++ makes thread-safe, and never destroyed, so it stays usable
  // while other static objects are torn down at exit.
  static auto* stats = new ProcHostStats();
  return *stats;
}

}  // namespace mv::base
