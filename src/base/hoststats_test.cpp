/*
 * Checks the host reader against small made-up /proc and /sys trees, then once against the machine
 * itself. The fixture tests write text files under a temporary root, build a reader on that root
 * and compare its figures with values worked out from the text. Files have to be written before
 * the call that reads them, and the tree has to outlive the reader's use of it. The last test goes
 * through the process-wide reader, so it checks only what holds on a live machine.
 */
#include "base/hoststats.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace mv::base {
namespace {

namespace fs = std::filesystem;

// Owns a temporary directory for the length of one test. The process id keeps test binaries
// running at the same time apart, and the counter separates trees within one process. The counter
// is a plain int, so trees must not be created from several threads at once.
class FixtureTree {
 public:
  FixtureTree() {
    root_ = fs::temp_directory_path() /
            ("hoststats-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(root_);
  }
  ~FixtureTree() { fs::remove_all(root_); }
  // Creates the parent directories and replaces any earlier content. The stream is a temporary, so
  // it is closed by the end of the statement and the next read finds the whole text. `rel` must
  // stay relative: joining an absolute path would discard the root.
  void Write(const std::string& rel, const std::string& text) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  std::string Path(const std::string& rel) const { return (root_ / rel).string(); }

 private:
  static inline int counter_ = 0;
  fs::path root_;
};

TEST(HostStatsTest, ReadsHostFiguresFromAProcTree) {
  FixtureTree t;
  // The files count in clock ticks, so expected seconds are divided by the host's own tick rate
  // instead of a fixed one.
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // The order is user, nice, system, idle, so system is 300 and not 20. The cpu0 line carries
  // different numbers, which would show if it were read in place of the summary line.
  t.Write("proc/stat",
          "cpu  100 20 300 4000 50 6 7 8 9 10\n"
          "cpu0 1 2 3 4 5 6 7 8 9 10\n"
          "btime 1700000000\n");
  t.Write("proc/meminfo",
          "MemTotal:       1000 kB\nMemFree:         100 kB\nMemAvailable:    250 kB\n");
  t.Write("proc/net/dev",
          "Inter-|   Receive                                                |  Transmit\n"
          " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets\n"
          "    lo:    1000      10    0    0    0     0          0         0     2000      20    "
          "0    0    0     0       0          0\n"
          "  eth0: 30000     300    0    0    0     0          0         0    40000     400    "
          "0    0    0     0       0          0\n");
  t.Write("proc/diskstats",
          "   8       0 sda 10 0 100 0 20 0 200 0 0 0 0\n"
          "   8       1 sda1 5 0 60 0 10 0 150 0 0 0 0\n"
          "   7       0 loop0 1 0 1000 0 0 0 0 0 0 0 0\n"
          " 259       0 nvme0n1 1 0 4 0 1 0 8 0 0 0 0\n"
          " 259       1 nvme0n1p1 1 0 4 0 1 0 8 0 0 0 0\n");
  // The /sys root does not exist here, so whole disks have to be told from partitions without it.
  ProcHostStats h(t.Path("proc"), t.Path("no-sys"));

  auto cpu = h.TotalCPUTimes();
  ASSERT_TRUE(cpu.has_value()) << cpu.error().message();
  EXPECT_DOUBLE_EQ(cpu->user, 100 / hz);
  EXPECT_DOUBLE_EQ(cpu->system, 300 / hz);
  EXPECT_DOUBLE_EQ(cpu->guest, 9 / hz);
  // Guest time is part of user time already: the total leaves it out.
  EXPECT_DOUBLE_EQ(cpu->Total(), (100 + 20 + 300 + 4000 + 50 + 6 + 7 + 8) / hz);

  auto mem = h.Memory();
  ASSERT_TRUE(mem.has_value());
  EXPECT_EQ(mem->total, 1000u * 1024);
  // Used is 1000 - 250 = 750 kB, from MemAvailable; taking MemFree would give 900.
  EXPECT_EQ(mem->used, 750u * 1024);
  EXPECT_DOUBLE_EQ(mem->used_percent, 75);

  auto net = h.NetIO();
  ASSERT_TRUE(net.has_value());
  // Loopback counts too: 1000 + 30000 received, 2000 + 40000 sent.
  EXPECT_EQ(net->bytes_recv, 31000u);
  EXPECT_EQ(net->bytes_sent, 42000u);

  std::vector<DiskCounters> disks;
  ASSERT_TRUE(h.DiskIO(disks).has_value());
  ASSERT_EQ(disks.size(), 5u);
  std::map<std::string, bool> whole;
  for (const auto& d : disks) whole[d.name] = d.whole_disk;
  EXPECT_EQ(whole, (std::map<std::string, bool>{{"loop0", false},
                                                {"nvme0n1", true},
                                                {"nvme0n1p1", false},
                                                {"sda", true},
                                                {"sda1", false}}));
  // Records keep the file's order, so the first is sda. Its counts are 512-byte sectors: 100 read
  // make 51200 bytes.
  EXPECT_EQ(disks[0].read_bytes, 100u * 512);
  EXPECT_EQ(disks[0].write_bytes, 200u * 512);

  // With /sys present its partition marks decide.
  t.Write("sys/class/block/sda/dev", "8:0\n");
  t.Write("sys/class/block/sda1/partition", "1\n");
  t.Write("sys/class/block/nvme0n1/dev", "259:0\n");
  t.Write("sys/class/block/nvme0n1p1/partition", "1\n");
  ProcHostStats with_sys(t.Path("proc"), t.Path("sys"));
  // `disks` still holds the five earlier records; were they not cleared, the count below would be
  // 4, not 2.
  ASSERT_TRUE(with_sys.DiskIO(disks).has_value());
  int whole_count = 0;
  for (const auto& d : disks) whole_count += d.whole_disk;
  EXPECT_EQ(whole_count, 2);
}

TEST(HostStatsTest, MissingOrMalformedFilesAreErrors) {
  FixtureTree t;
  t.Write("proc/stat", "intr 1 2 3\n");
  t.Write("proc/meminfo", "MemFree: 1 kB\n");
  ProcHostStats h(t.Path("proc"), t.Path("sys"));
  EXPECT_FALSE(h.TotalCPUTimes().has_value());
  EXPECT_FALSE(h.Memory().has_value());
  EXPECT_FALSE(h.NetIO().has_value());
  // Starts with three stale records to show that the vector is emptied even when the read fails.
  std::vector<DiskCounters> disks(3);
  EXPECT_FALSE(h.DiskIO(disks).has_value());
  EXPECT_TRUE(disks.empty());
  EXPECT_FALSE(h.ProcessCPUInfo(1).has_value());
  // A process that does not exist is a valid answer of false, not an error.
  auto gone = h.IsRunning(12345);
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(*gone);
}

TEST(HostStatsTest, ReadsAProcessFromAProcTree) {
  FixtureTree t;
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  t.Write("proc/stat", "cpu  1 1 1 1 1 1 1 1 0 0\nbtime 1700000000\n");
  // A command name with blanks and parentheses must not shift the fields.
  std::string stat = "42 (my (odd) name) S 1 42 42 0 -1 4194304 100 0 0 0 ";
  stat += "250 50 0 0 20 0 7 0 ";  // utime stime cutime cstime priority nice threads itreal
  stat += std::to_string(static_cast<long>(hz) * 30);  // starttime: 30 s after boot
  stat += " 123456 100";
  // Zeros fill fields 25 to 41, so that the 10 lands in field 42, where the I/O delay is read.
  for (int i = 25; i <= 41; ++i) stat += " 0";
  stat += " 10\n";  // delayacct_blkio_ticks
  t.Write("proc/42/stat", stat);
  t.Write("proc/42/statm", "300 20 5 1 0 100 0\n");
  // The explicit length of 26 keeps the embedded NULs; without it the string would end after
  // "prog".
  t.Write("proc/42/cmdline", std::string("/usr/bin/my prog\0--flag\0x\0", 26));
  t.Write("proc/42/status", "Name:\tx\nUid:\t0\t0\t0\t0\nGid:\t0\n");
  t.Write("proc/zombie/stat", "not a pid dir\n");
  t.Write("proc/43/stat", "43 (z) Z 1 43 43 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5 0 0\n");
  ProcHostStats h(t.Path("proc"), t.Path("sys"));

  std::vector<pid_t> pids;
  ASSERT_TRUE(h.Pids(pids).has_value());
  // Directory order is unspecified, so the ids are sorted before comparing.
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(pids, (std::vector<pid_t>{42, 43}));

  auto cpu = h.ProcessCPUInfo(42);
  ASSERT_TRUE(cpu.has_value()) << cpu.error().message();
  EXPECT_DOUBLE_EQ(cpu->times.user, 250 / hz);
  EXPECT_DOUBLE_EQ(cpu->times.system, 50 / hz);
  EXPECT_DOUBLE_EQ(cpu->times.iowait, 10 / hz);
  EXPECT_EQ(cpu->num_threads, 7);
  // Boot at 1700000000 s plus 30 s of ticks, in milliseconds.
  EXPECT_EQ(cpu->create_time_ms, 1700000030000);
  EXPECT_EQ(cpu->state, 'S');

  auto mem = h.ProcessMemoryInfo(42);
  ASSERT_TRUE(mem.has_value());
  EXPECT_EQ(mem->vms, 300u * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)));

  EXPECT_EQ(h.ProcessCmdline(42).value_or(""), "/usr/bin/my prog --flag x");
  passwd* root = ::getpwuid(0);
  EXPECT_EQ(h.ProcessUser(42).value_or(""), root != nullptr ? root->pw_name : "0");
  // Each fallback is the opposite of the expected value, so an error cannot pass for the right
  // answer.
  EXPECT_EQ(h.IsRunning(42).value_or(false), true);
  EXPECT_EQ(h.IsRunning(43).value_or(true), false);  // zombie
  EXPECT_FALSE(h.ProcessExe(42).has_value());        // no link in the tree
}

TEST(HostStatsTest, ReadsThisProcessFromTheRealProc) {
  HostStats& h = SystemHostStats();
  const pid_t self = ::getpid();
  auto exe = h.ProcessExe(self);
  ASSERT_TRUE(exe.has_value());
  EXPECT_EQ(*exe, fs::canonical("/proc/self/exe").string());
  auto cmd = h.ProcessCmdline(self);
  ASSERT_TRUE(cmd.has_value());
  // Ties the test to a binary whose command line contains "base_test"; renaming the target breaks
  // it.
  EXPECT_NE(cmd->find("base_test"), std::string::npos);
  passwd* me = ::getpwuid(::getuid());
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(h.ProcessUser(self).value_or(""), me->pw_name);
  auto cpu = h.ProcessCPUInfo(self);
  ASSERT_TRUE(cpu.has_value());
  EXPECT_GE(cpu->num_threads, 1);
  // The bound lies in 2017: a start time left relative to boot, or given in seconds, would fall
  // far below it.
  EXPECT_GT(cpu->create_time_ms, 1'500'000'000'000);
  EXPECT_TRUE(h.IsRunning(self).value_or(false));
  auto mem = h.Memory();
  ASSERT_TRUE(mem.has_value());
  EXPECT_GT(mem->total, 0u);
  EXPECT_LE(mem->used, mem->total);
}

}  // namespace
}  // namespace mv::base
