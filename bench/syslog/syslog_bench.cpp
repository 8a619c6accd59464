// Throughput of the syslog port input, each figure beside a baseline measured in the same run:
//
// 1. parse: parsing plus the line text, in ns per 150-byte line, against a bare memchr split of
//    the same bytes (goal: within 50x, about 0.5 us per line);
// 2. tcp: lines per second received over loopback TCP, parsed and handed to a counting ingester,
//    against a plain socket reader (recv loop and memchr split) fed by the same sender (goal: at
//    least 0.5x);
// 3. udp: the same with one datagram per line, sent as fast as the sender can, with the share of
//    datagrams lost by each receiver;
// 4. rsyslogd, when installed: the same lines over TCP written to a file by rsyslogd (imtcp and
//    omfile), for scale.
//
//   syslog_bench [--lines N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/sprintf.h"
#include "internal/input/net/syslog.h"
#include "internal/input/net/tailer.h"
#include "pkg/log/log.h"

// POSIX leaves this declaration to the program; BenchRsyslog passes it on so that the child gets
// the same environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
namespace net = mv::input::net;

double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

// About 150 bytes per line, alternating the two formats, with varying numbers.
std::vector<std::string> MakeLines(size_t n) {
  std::vector<std::string> lines;
  lines.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (i % 2 == 0) {
      lines.push_back(mv::base::Sprintf(
          "<134>1 2026-12-15T13:08:%02d.%06dZ web-%02d.example.net nginx %d - "
          "[meta seq=\"%d\"] GET /api/v1/items/%d status=200 bytes=%d",
          static_cast<int>(i % 60), static_cast<int>(i % 1000000), static_cast<int>(i % 32),
          static_cast<int>(1000 + i % 9000), static_cast<int>(i), static_cast<int>(i % 100000),
          static_cast<int>(i % 65536)));
    } else {
      lines.push_back(mv::base::Sprintf(
          "<38>Dec 15 13:08:%02d auth-%02d sshd[%d]: Accepted publickey for user%d from "
          "10.%d.%d.%d port %d ssh2: RSA SHA256:abcdefghijk",
          static_cast<int>(i % 60), static_cast<int>(i % 32), static_cast<int>(1000 + i % 9000),
          static_cast<int>(i % 1000), static_cast<int>(i % 256), static_cast<int>((i / 7) % 256),
          static_cast<int>((i / 13) % 256), static_cast<int>(1024 + i % 60000)));
    }
  }
  return lines;
}

// The last line gets its newline too; the stream readers count newlines, so without it they would
// end one short.
std::string Join(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) {
    all += l;
    all += '\n';
  }
  return all;
}

// Counts records and adds up their bytes without the newlines: "ab\ncd" gives 2 records and 4
// bytes, as an unterminated tail counts as a record.
size_t MemchrCount(std::string_view data, size_t* bytes) {
  size_t n = 0;
  const char* p = data.data();
  const char* end = p + data.size();
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
    if (nl == nullptr) nl = end;
    *bytes += static_cast<size_t>(nl - p);
    ++n;
    p = nl + 1;
  }
  return n;
}

// Times both loops over the same bytes. n_lines must not be zero, since the average length is an
// integer division by it.
void BenchParse(const std::string& all, size_t n_lines) {
  const auto now = std::chrono::system_clock::now();
  // Collects results from both loops and is tested at the end, so the compiler cannot drop the
  // measured work as unused.
  size_t sink = 0;
  // Several rounds, the best of each kept, so that a noisy neighbour counts less.
  double best_split = 1e30;
  double best_parse = 1e30;
  for (int round = 0; round < 5; ++round) {
    auto t0 = Steady::now();
    size_t bytes = 0;
    sink += MemchrCount(all, &bytes) + bytes;
    best_split = std::min(best_split, Seconds(Steady::now() - t0));

    t0 = Steady::now();
    std::string out;
    std::string_view rest = all;
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      // Without a newline nl is npos, and substr then takes the whole rest; the remove_prefix
      // below handles the same case by emptying the view.
      const std::string_view rec = rest.substr(0, nl);
      net::Parts p = net::ParseRecord(rec, now);
      p.client = "127.0.0.1:40000";
      // Clearing keeps the capacity, so after the first few lines the text is normally built
      // without new allocations.
      out.clear();
      net::AppendLine(p, &out);
      sink += out.size();
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    }
    best_parse = std::min(best_parse, Seconds(Steady::now() - t0));
  }
  // For example, 0.02 s for 200000 lines is 100 ns per line.
  const double split_ns = best_split * 1e9 / static_cast<double>(n_lines);
  const double parse_ns = best_parse * 1e9 / static_cast<double>(n_lines);
  std::printf("parse: %zu lines, avg %zu bytes\n", n_lines, all.size() / n_lines);
  std::printf("  memchr split      %8.1f ns/line\n", split_ns);
  std::printf("  parse + line text %8.1f ns/line   ratio %.1fx (goal <= 50x)\n", parse_ns,
              parse_ns / split_ns);
  if (sink == 42) std::puts("");
}

// The counter is atomic because WaitCount polls it from the main thread while the tailer is still
// delivering.
class CountingIngester : public mv::types::Ingester {
 public:
  void Ingest(mv::ilog::Message msg) override {
    bytes_.fetch_add(mv::ilog::View(msg.Data).size(), std::memory_order_relaxed);
    count_.fetch_add(1, std::memory_order_release);
  }
  std::string Name() const override { return "count"; }
  mv::base::Status Stop() override { return mv::base::Ok(); }
  size_t count() const { return count_.load(std::memory_order_acquire); }

 private:
  std::atomic<size_t> count_{0};
  std::atomic<size_t> bytes_{0};
};

// With do_connect it connects to the port on loopback, otherwise it binds there, and port 0 lets
// the kernel choose. Returns -1 with the descriptor closed when that fails. Connecting a datagram
// socket only fixes its peer, so that plain send works. Close-on-exec keeps these sockets out of
// the spawned rsyslogd.
int Socket(int type, int port, bool do_connect) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (do_connect) {
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      close(fd);
      return -1;
    }
  } else {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

// Tells which port the kernel chose after a bind to port 0.
int BoundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

void SendStream(int port, const std::string& all) {
  const int fd = Socket(SOCK_STREAM, port, true);
  std::string_view rest = all;
  while (!rest.empty()) {
    // send may take less than offered, so only the accepted bytes are removed and the rest goes
    // out in the next turn. MSG_NOSIGNAL turns a closed peer into an error result instead of a
    // SIGPIPE that would end the process.
    const ssize_t n = send(fd, rest.data(), std::min<size_t>(rest.size(), 1 << 16), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  close(fd);
}

void SendDatagrams(int port, const std::vector<std::string>& lines) {
  const int fd = Socket(SOCK_DGRAM, port, true);
  // Each line travels without a newline, since the datagram itself marks the record. The result is
  // ignored: a line that does not get through shows up as loss at the receiver.
  for (const auto& l : lines) (void)send(fd, l.data(), l.size(), 0);
  close(fd);
}

// Waits until `count` reaches `want` or stops moving for `quiet`; returns the time of the last
// change after `start`.
double WaitCount(const std::function<size_t()>& count, size_t want, Steady::time_point start,
                 std::chrono::milliseconds quiet) {
  // The result ends at the last change and leaves out the quiet wait: if the count stops at 0.8 s
  // and 500 ms of silence follow, the answer is 0.8. Polling each millisecond sets the precision.
  size_t last = count();
  auto last_change = Steady::now();
  while (last < want && Steady::now() - last_change < quiet) {
    std::this_thread::sleep_for(1ms);
    const size_t c = count();
    if (c != last) {
      last = c;
      last_change = Steady::now();
    }
  }
  return Seconds(last_change - start);
}

struct Figure {
  size_t received = 0;
  double seconds = 0;
};

// Runs the tailer with a counting ingester. If the tailer cannot be made, the empty Figure is
// reported as nothing received.
Figure TailerRun(const std::string& protocol, const std::vector<std::string>& lines,
                 const std::string& all) {
  mv::records::SourceDef def;
  def.Tag = "bench";
  def.Host = "h";
  def.Type = "Port";
  def.Protocol = protocol;
  auto ing = std::make_shared<CountingIngester>();
  net::TailerOptions opts;
  opts.listen_host = "127.0.0.1";
  auto t = net::NewTailer(def, ing, opts);
  if (!t) {
    std::fprintf(stderr, "tailer: %s\n", t.error().message().c_str());
    return {};
  }
  (void)(*t)->Start();
  // The definition names no port, so the real one is asked for after Start.
  const int port = (*t)->Port();
  const auto start = Steady::now();
  // Sending needs its own thread because this one has to watch the count meanwhile.
  std::thread sender([&] {
    if (protocol == "tcp") {
      SendStream(port, all);
    } else {
      SendDatagrams(port, lines);
    }
  });
  Figure f;
  // TCP normally ends by reaching the full count; with UDP losses that never happens, and the 500
  // ms of quiet end the wait.
  f.seconds = WaitCount([&] { return ing->count(); }, lines.size(), start, 500ms);
  sender.join();
  f.received = ing->count();
  (void)(*t)->Stop();
  return f;
}

// The baseline follows the same steps as TailerRun, with the same sender and the same wait, but
// its reader only counts lines.
Figure PlainRun(const std::string& protocol, const std::vector<std::string>& lines,
                const std::string& all) {
  const bool tcp = protocol == "tcp";
  const int lfd = Socket(tcp ? SOCK_STREAM : SOCK_DGRAM, 0, false);
  // Listening starts before either thread exists, so the sender's connection is queued even if the
  // reader has not reached accept yet.
  if (tcp) listen(lfd, 16);
  if (!tcp) {
    int sz = 65536;
    // This buffer limits how many datagrams can wait unread, so its size bears directly on the
    // loss figure.
    setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof(sz));
  }
  const int port = BoundPort(lfd);
  std::atomic<size_t> count{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    std::vector<char> buf(65536);
    std::string pending;
    int fd = tcp ? accept(lfd, nullptr, nullptr) : lfd;
    // The 0.1 s timeout makes recv return now and then so that the loop can look at done. Without
    // it a reader whose datagrams were lost would block for good and the join below would hang.
    timeval tv{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    while (!done.load()) {
      const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      // Zero means the sender closed only on TCP; on UDP it would be an empty datagram.
      if (n == 0 && tcp) break;
      if (n < 0) continue;
      if (!tcp) {
        count.fetch_add(1, std::memory_order_release);
        continue;
      }
      // A chunk may end in the middle of a line, so the tail is kept for the next one:
      // "ab\ncd\nef" counts 2 and leaves "ef" in pending.
      pending.append(buf.data(), static_cast<size_t>(n));
      const char* p = pending.data();
      const char* end = p + pending.size();
      size_t c = 0;
      while (const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p))) {
        ++c;
        p = nl + 1;
      }
      pending.erase(0, static_cast<size_t>(p - pending.data()));
      count.fetch_add(c, std::memory_order_release);
    }
    // For UDP fd is lfd itself, which is closed after the join.
    if (tcp) close(fd);
  });
  const auto start = Steady::now();
  std::thread sender([&] {
    if (tcp) {
      SendStream(port, all);
    } else {
      SendDatagrams(port, lines);
    }
  });
  Figure f;
  f.seconds =
      WaitCount([&] { return count.load(std::memory_order_acquire); }, lines.size(), start, 500ms);
  sender.join();
  // The reader must see done and be joined before lfd is closed, or it could still be using the
  // descriptor. The final count is also read after the join, so it cannot change any more.
  done.store(true);
  reader.join();
  close(lfd);
  f.received = count.load();
  return f;
}

// A base_rate of 0 marks a baseline row and leaves out the ratio. Receiving 150000 of 200000
// prints a loss of 25.0%.
void Report(const char* name, const Figure& f, size_t sent, double base_rate) {
  const double rate = f.seconds > 0 ? static_cast<double>(f.received) / f.seconds : 0;
  std::printf("  %-22s %10.0f lines/s  received %zu of %zu (loss %.1f%%)", name, rate, f.received,
              sent, 100.0 * (1.0 - static_cast<double>(f.received) / static_cast<double>(sent)));
  if (base_rate > 0) std::printf("  ratio %.2fx", rate / base_rate);
  std::printf("\n");
}

double Rate(const Figure& f) {
  return f.seconds > 0 ? static_cast<double>(f.received) / f.seconds : 0;
}

void BenchRsyslog(const std::string& all, size_t n) {
  if (std::system("command -v rsyslogd >/dev/null 2>&1") != 0) {
    std::printf("  rsyslogd: skipped (install the package rsyslog)\n");
    return;
  }
  // mkdtemp replaces the X characters in place, so this has to be a writable array.
  char tmpl[] = "/tmp/mv_syslog_benchXXXXXX";
  if (mkdtemp(tmpl) == nullptr) return;
  const std::string dir = tmpl;
  // Binding to port 0 finds a free port; the probe is closed again so that rsyslogd can bind it.
  const int probe = Socket(SOCK_STREAM, 0, false);
  const int port = BoundPort(probe);
  close(probe);
  const std::string out = dir + "/out.log";
  // The temporary stream is closed at the end of this statement, so the configuration is fully
  // written before the daemon starts.
  std::ofstream(dir + "/rsyslog.conf")
      << "global(workDirectory=\"" << dir << "\")\n"
      << "module(load=\"imtcp\")\n"
      << "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" << port << "\")\n"
      << "*.* action(type=\"omfile\" file=\"" << out << "\")\n";
  const std::string conf = dir + "/rsyslog.conf";
  const std::string pidfile = dir + "/rsyslogd.pid";
  // With -n rsyslogd stays in the foreground, so the spawned pid is the daemon to stop later. The
  // array only points into conf and pidfile, which must outlive the spawn.
  const char* argv[] = {"rsyslogd", "-n", "-f", conf.c_str(), "-i", pidfile.c_str(), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "rsyslogd", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    return;
  }
  int fd = -1;
  // Tries to connect up to 500 times, 10 ms apart, which gives the daemon about 5 s to open its
  // port. The successful connection is closed without sending anything, so it adds no line.
  for (int i = 0; i < 500 && fd < 0; ++i) {
    fd = Socket(SOCK_STREAM, port, true);
    if (fd < 0) std::this_thread::sleep_for(10ms);
  }
  if (fd >= 0) close(fd);
  // Counts the whole file anew at each call, and gives 0 while it does not exist yet.
  auto lines_in_file = [&] {
    std::ifstream in(out, std::ios::binary);
    size_t c = 0;
    std::string l;
    while (std::getline(in, l)) ++c;
    return c;
  };
  const auto start = Steady::now();
  SendStream(port, all);
  Figure f;
  size_t last = 0;
  auto last_change = Steady::now();
  // The wait ends at n lines or after 2 s without growth. With a look every 50 ms the time is
  // coarser than in the socket runs.
  while (last < n && Steady::now() - last_change < 2s) {
    std::this_thread::sleep_for(50ms);
    const size_t c = lines_in_file();
    if (c != last) {
      last = c;
      last_change = Steady::now();
    }
  }
  f.received = last;
  f.seconds = Seconds(last_change - start);
  // Waiting for the exit reaps the child and makes sure it no longer writes into the directory
  // removed below.
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  Report("rsyslogd to a file", f, n, 0);
  // With an error code a failed removal does not throw.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
  size_t n = 200000;
  // The bound leaves room for a value, so a trailing --lines without one is ignored and the
  // default stays.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--lines") n = std::strtoul(argv[i + 1], nullptr, 10);
  }
  mv::log::SetLevelWithName("error");
  const auto lines = MakeLines(n);
  const std::string all = Join(lines);
  BenchParse(all, n);

  std::printf("tcp: %zu lines over loopback\n", n);
  // The runs follow one another and do not compete for the processor; the plain reader's rate then
  // serves as the divisor for the tailer's ratio.
  const Figure plain_tcp = PlainRun("tcp", lines, all);
  const Figure tailer_tcp = TailerRun("tcp", lines, all);
  Report("plain socket reader", plain_tcp, n, 0);
  Report("syslog port tailer", tailer_tcp, n, Rate(plain_tcp));
  BenchRsyslog(all, n);

  std::printf("udp: %zu datagrams over loopback, sent as fast as possible\n", n);
  const Figure plain_udp = PlainRun("udp", lines, all);
  const Figure tailer_udp = TailerRun("udp", lines, all);
  Report("plain socket reader", plain_udp, n, 0);
  Report("syslog port tailer", tailer_udp, n, Rate(plain_udp));
  return 0;
}
