#include "internal/input/net/tailer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <re2/re2.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/eventually.h"
#include "base/free_port.h"
#include "base/sprintf.h"
#include "base/testpeer.h"
#include "internal/input/input_testing.h"
#include "pkg/health/health.h"
#include "pkg/tlsext/tlsext_testing.h"

extern char** environ;

namespace mv::input::net {
namespace {

using namespace std::chrono_literals;

// How long a test waits for what a peer or the tailer does.
const std::chrono::milliseconds kDeadline = testwait::ScaledWait(60s);

// Keeps every line handed to it; Hold holds Ingest to stand in for a stalled pipeline.
class CollectingIngester : public input::testing::HoldingIngester {
 public:
  CollectingIngester() : HoldingIngester("collect") {}

  // Waits until `n` lines arrived; returns them.
  std::vector<std::string> WaitLines(size_t n) { return LinesOf(WaitFor(n, kDeadline)); }
  bool WaitEntered(int n) { return HoldingIngester::WaitEntered(n, kDeadline); }
  std::vector<std::string> Lines() { return LinesOf(Messages()); }
  std::vector<std::string> Ids() {
    std::vector<std::string> ids;
    for (const ilog::Message& m : Messages()) ids.push_back(m.ID);
    return ids;
  }

 private:
  static std::vector<std::string> LinesOf(const std::vector<ilog::Message>& msgs) {
    std::vector<std::string> lines;
    for (const ilog::Message& m : msgs) lines.emplace_back(m.DataView());
    return lines;
  }
};

// TLS settings with the test server certificate.
std::shared_ptr<tlsext::Config> ServerTls(const tlsext::testing::TestCerts& certs) {
  auto tls = std::make_shared<tlsext::Config>();
  tls->CRTFile = certs.server;
  tls->KeyFile = certs.server_key;
  return tls;
}

TailerOptions Loopback(ListenerOptions listener = {}) {
  TailerOptions o;
  o.listen_host = "127.0.0.1";
  o.listener = listener;
  return o;
}

records::SourceDef PortDef(const std::string& protocol, uint64_t port = 0) {
  records::SourceDef def;
  def.Tag = "tag";
  def.Host = "host";
  def.Type = std::string(records::kSourcePort);
  def.Protocol = protocol;
  def.Port = port;
  return def;
}

struct Running {
  std::shared_ptr<CollectingIngester> ing = std::make_shared<CollectingIngester>();
  std::unique_ptr<Tailer> tailer;
  int port = 0;
};

Running Start(records::SourceDef def, ListenerOptions listener = {}) {
  Running r;
  auto t = NewTailer(def, r.ing, Loopback(listener));
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().message());
  if (!t) return r;
  r.tailer = std::move(*t);
  r.port = r.tailer->Port();
  EXPECT_TRUE(r.tailer->Start());
  return r;
}

int Connect(int port, int type = SOCK_STREAM) { return testport::ConnectLoopback(port, type); }

// The socket descriptors of this process that a started program would inherit.
std::vector<int> SocketsInheritedByChildren() {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(e.path().filename().c_str());
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (ec || !target.starts_with("socket:")) continue;
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) out.push_back(fd);
  }
  return out;
}

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// True when the peer closed the connection within the deadline.
bool PeerClosed(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())) <= 0) {
    return false;
  }
  char c;
  return recv(fd, &c, 1, 0) <= 0;
}

bool HaveProgram(const std::string& name) { return testpeer::OnPath(name); }

// Where rsyslogd loads the module `name` from: the folder RSYSLOG_MODDIR names when set, else the
// folder it was built with, which holds the modules it always has (imuxsock.so among them).
// Empty when the module is not there.
std::string RsyslogModule(const std::string& name) {
  namespace fs = std::filesystem;
  std::vector<fs::path> dirs;
  if (const char* d = std::getenv("RSYSLOG_MODDIR"); d != nullptr && *d != '\0') {
    dirs.emplace_back(d);
  } else {
    for (const char* d : {"/usr/lib/x86_64-linux-gnu/rsyslog", "/usr/lib/aarch64-linux-gnu/rsyslog",
                          "/usr/lib64/rsyslog", "/usr/lib/rsyslog", "/usr/local/lib/rsyslog"}) {
      if (fs::exists(fs::path(d) / "imuxsock.so")) dirs.emplace_back(d);
    }
  }
  for (const fs::path& d : dirs) {
    if (fs::exists(d / name)) return (d / name).string();
  }
  return "";
}

int Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

std::string TempDir() {
  char tmpl[] = "/tmp/mv_syslogXXXXXX";
  return mkdtemp(tmpl) ? tmpl : "";
}

bool WaitForFile(const std::string& path) {
  return testwait::Eventually([&] { return std::filesystem::exists(path); });
}

// A child process started with a pipe on its standard input.
struct Child {
  pid_t pid = -1;
  int in = -1;
  Child() = default;
  Child(Child&& o) noexcept : pid(std::exchange(o.pid, -1)), in(std::exchange(o.in, -1)) {}
  Child& operator=(Child&& o) noexcept {
    End();
    pid = std::exchange(o.pid, -1);
    in = std::exchange(o.in, -1);
    return *this;
  }
  static Child Spawn(const std::vector<std::string>& argv) {
    Child c;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return c;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[0], 0);
    const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    posix_spawn_file_actions_adddup2(&fa, devnull, 1);
    posix_spawn_file_actions_adddup2(&fa, devnull, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&c.pid, args[0], &fa, nullptr, args.data(), environ) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(p[0]);
    close(devnull);
    c.in = p[1];
    return c;
  }
  void Write(std::string_view s) const {
    if (write(in, s.data(), s.size()) < 0) return;
  }
  void CloseInput() {
    if (in >= 0) close(in);
    in = -1;
  }
  // Ends the child (if it has not ended) and reaps it.
  void End() {
    CloseInput();
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~Child() { End(); }
};

TEST(NetTailerTest, TcpStreamGivesOneMessagePerRecord) {
  Running r = Start(PortDef("tcp"));
  ASSERT_TRUE(r.tailer);
  EXPECT_EQ(r.tailer->Name(), "Net-Tailer-127.0.0.1:0");
  const int fd = Connect(r.port);
  ASSERT_GE(fd, 0);
  sockaddr_in local{};
  socklen_t len = sizeof(local);
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  SendAll(fd,
          "<34>1 2003-10-11T22:14:15.003Z mymachine su - ID47 - Hello\r\n"
          "<13>Jan  5 01:02:03 host su: second\n"
          "third line\n"
          "<13>Jan  5 01:02:03 host su: unterminated");
  close(fd);
  auto lines = r.ing->WaitLines(4);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            base::Sprintf("timestamp:2003-10-11 22:14:15.003 +0000 UTC hostname:mymachine "
                          "client:127.0.0.1:%d facility:4 priority:34 severity:2 app_name:su "
                          "message:Hello structured_data:-\n",
                          ntohs(local.sin_port)));
  EXPECT_TRUE(lines[1].ends_with(" tag:su content:second\n")) << lines[1];
  EXPECT_EQ(lines[1].find("client:"), std::string::npos);
  EXPECT_TRUE(lines[2].ends_with(" priority:13 severity:5 tag: content:third line\n"));
  EXPECT_TRUE(lines[3].ends_with(" content:unterminated\n"));
  EXPECT_EQ(r.ing->Ids()[0], "tag|stat|host|Port|0");
  (void)r.tailer->Stop();
}

TEST(NetTailerTest, OverlongRecordEndsOnlyItsConnection) {
  Running r = Start(PortDef("tcp"));
  ASSERT_TRUE(r.tailer);
  const int fd = Connect(r.port);
  ASSERT_GE(fd, 0);
  SendAll(fd, "before\n" + std::string(70000, 'x') + "\nafter\n");
  EXPECT_TRUE(PeerClosed(fd));
  close(fd);
  // A record of exactly the limit, newline included, still fits.
  const int fd2 = Connect(r.port);
  SendAll(fd2, std::string(kMaxRecordSize - 1, 'y') + "\nnext\n");
  close(fd2);
  auto lines = r.ing->WaitLines(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with("content:before\n"));
  EXPECT_TRUE(lines[1].ends_with(std::string(kMaxRecordSize - 1, 'y') + "\n"));
  EXPECT_TRUE(lines[2].ends_with("content:next\n"));
  (void)r.tailer->Stop();
}

TEST(NetTailerTest, LinePatternCutsStreamsAndDatagrams) {
  for (const char* proto : {"tcp", "udp"}) {
    auto def = PortDef(proto);
    def.LinePattern = R"(<\d+>)";
    Running r = Start(def);
    ASSERT_TRUE(r.tailer);
    const int fd = Connect(r.port, std::string(proto) == "tcp" ? SOCK_STREAM : SOCK_DGRAM);
    SendAll(fd, "<13>first\n  continued<14>second");
    close(fd);
    auto lines = r.ing->WaitLines(2);
    ASSERT_EQ(lines.size(), 2u) << proto;
    EXPECT_TRUE(lines[0].ends_with("priority:13 severity:5 tag: content:first\n  continued\n"))
        << proto << lines[0];
    EXPECT_TRUE(lines[1].ends_with("priority:14 severity:6 tag: content:second\n"))
        << proto << lines[1];
    (void)r.tailer->Stop();
  }
}

TEST(NetTailerTest, UdpDatagramsGiveEveryRecordInOrder) {
  Running r = Start(PortDef("udp"));
  ASSERT_TRUE(r.tailer);
  const int fd = Connect(r.port, SOCK_DGRAM);
  ASSERT_GE(fd, 0);
  SendAll(fd, "l1\nl2\n");
  SendAll(fd, "\n");                      // nothing left once the control bytes go
  SendAll(fd, std::string("\r\n\0", 3));  // likewise
  SendAll(fd, "caf\xC3\xA9\n");           // the trailing non-ASCII character stays
  SendAll(fd, "last");
  close(fd);
  auto lines = r.ing->WaitLines(4);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[0].ends_with("content:l1\n"));
  EXPECT_TRUE(lines[1].ends_with("content:l2\n"));
  EXPECT_TRUE(lines[2].ends_with("content:caf\xC3\xA9\n"));
  EXPECT_TRUE(lines[3].ends_with("content:last\n"));
  (void)r.tailer->Stop();
  EXPECT_EQ(r.ing->Lines().size(), 4u);
}

TEST(NetTailerTest, ConstructionFailures) {
  // A port taken by another listener keeps failing once the retries are over.
  int port = 0;
  const int taken = testport::ListenLoopback(&port, 1);
  ASSERT_GE(taken, 0);

  auto certs = tlsext::testing::TestCerts::Make();
  ASSERT_TRUE(certs.ok);
  auto no_cert = std::make_shared<tlsext::Config>();
  auto bad_cert = std::make_shared<tlsext::Config>();
  bad_cert->CRTFile = certs.dir + "/missing.pem";
  bad_cert->KeyFile = certs.server_key;

  struct Case {
    std::string protocol;
    std::shared_ptr<const tlsext::Config> tls;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"tcp", nullptr, base::Sprintf("Failed to listen tcp port %d, err: ", port)},
      {"TCP", nullptr, "Not supported protocol TCP"},
      {"", nullptr, "Not supported protocol "},
      {"tcp", no_cert, base::Sprintf("Failed to load tls cert for port %d, err: ", port)},
      {"tcp", bad_cert, base::Sprintf("Failed to load tls cert for port %d, err: ", port)},
  };
  for (const Case& c : cases) {
    auto def = PortDef(c.protocol, static_cast<uint64_t>(port));
    def.SetSettings<records::PortListenerSettings>().TLS = c.tls;
    auto ing = std::make_shared<CollectingIngester>();
    auto t = NewTailer(def, ing, Loopback());
    ASSERT_FALSE(t.has_value()) << c.protocol;
    EXPECT_TRUE(t.error().message().starts_with(c.error_prefix)) << t.error().message();
  }
  close(taken);
  certs.Remove();
}

TEST(NetTailerTest, StopClosesIdlePeersAndReleasesThePort) {
  Running r = Start(PortDef("tcp"));
  ASSERT_TRUE(r.tailer);
  EXPECT_EQ(health::DefaultRegistry().Size(), 1u);
  const int fd = Connect(r.port);
  SendAll(fd, "one\n");
  ASSERT_EQ(r.ing->WaitLines(1).size(), 1u);
  (void)r.tailer->Stop();  // the peer stays connected and silent
  EXPECT_TRUE(PeerClosed(fd));
  EXPECT_TRUE(r.ing->stopped());
  EXPECT_EQ(health::DefaultRegistry().Size(), 0u);
  close(fd);
  r.tailer.reset();
  auto again = NewTailer(PortDef("tcp", static_cast<uint64_t>(r.port)), r.ing, Loopback());
  EXPECT_TRUE(again.has_value());
}

TEST(NetTailerTest, StopDoesNotHangBehindAStalledPipeline) {
  for (const char* proto : {"tcp", "udp"}) {
    Running r = Start(PortDef(proto));
    ASSERT_TRUE(r.tailer);
    r.ing->Hold();
    const int fd = Connect(r.port, std::string(proto) == "tcp" ? SOCK_STREAM : SOCK_DGRAM);
    // One message waits in Ingest, the next in the hand-over, the rest in the server.
    for (int i = 0; i < 5; ++i) SendAll(fd, base::Sprintf("m%d\n", i));
    ASSERT_TRUE(r.ing->WaitEntered(1)) << proto;
    (void)r.tailer->Stop();
    EXPECT_TRUE(r.ing->stopped());
    close(fd);
  }
}

// A TCP and a UDP port of one number are two components on the health views: the TCP one under
// the plain name, with its connection figures, the UDP one under a name of its own.
TEST(NetTailerTest, TcpAndUdpOfOnePortNumberKeepTheirOwnHealth) {
  Running tcp, udp;
  // A free number may be taken by someone else before both bind: try a few.
  for (int attempt = 0; attempt < 20 && !udp.tailer; ++attempt) {
    const auto number = static_cast<uint64_t>(testport::FreePort());
    auto t = NewTailer(PortDef("tcp", number), tcp.ing, Loopback());
    auto u = NewTailer(PortDef("udp", number), udp.ing, Loopback());
    if (!t || !u) continue;
    tcp.tailer = std::move(*t);
    udp.tailer = std::move(*u);
    tcp.port = tcp.tailer->Port();
    udp.port = udp.tailer->Port();
    ASSERT_TRUE(tcp.tailer->Start());
    ASSERT_TRUE(udp.tailer->Start());
  }
  ASSERT_TRUE(udp.tailer) << "no port number free for both protocols";
  ASSERT_EQ(udp.port, tcp.port);
  const std::string address = base::Sprintf("127.0.0.1:%d", tcp.port);
  EXPECT_EQ(tcp.tailer->Name(), "Net-Tailer-" + address);
  EXPECT_EQ(udp.tailer->Name(), "Net-Tailer-" + address + "/udp");
  EXPECT_EQ(health::DefaultRegistry().Size(), 2u);
  const nlohmann::json tcp_view = health::DefaultRegistry().View(tcp.tailer->Name());
  const nlohmann::json udp_view = health::DefaultRegistry().View(udp.tailer->Name());
  EXPECT_TRUE(tcp_view.contains("connections_closed_idle")) << tcp_view.dump();
  EXPECT_TRUE(udp_view.contains("udp_kernel_drops")) << udp_view.dump();
  EXPECT_FALSE(udp_view.contains("connections")) << udp_view.dump();
  // The listeners and an accepted connection are close-on-exec: no command the agent starts
  // inherits them, however it is started.
  const int fd = Connect(tcp.port);
  ASSERT_GE(fd, 0);
  SendAll(fd, "accepted\n");
  ASSERT_EQ(tcp.ing->WaitLines(1).size(), 1u);
  EXPECT_TRUE(SocketsInheritedByChildren().empty());
  close(fd);
  (void)udp.tailer->Stop();
  EXPECT_FALSE(health::DefaultRegistry().View(tcp.tailer->Name()).is_null());
  (void)tcp.tailer->Stop();
}

TEST(NetTailerTest, NeverStartedTailerDoesNotStopItsIngester) {
  auto ing = std::make_shared<CollectingIngester>();
  auto t = NewTailer(PortDef("udp"), ing, Loopback());
  ASSERT_TRUE(t.has_value());
  (void)(*t)->Stop();
  t->reset();
  EXPECT_FALSE(ing->stopped());
}

TEST(NetTailerTest, AStoppedTailerRefusesToStartAndLeavesNothingToStop) {
  for (const std::string protocol : {"tcp", "udp"}) {
    Running r = Start(PortDef(protocol));
    ASSERT_NE(r.tailer, nullptr);
    (void)r.tailer->Stop();
    // The killed server does not boot again; the failed Start leaves the tailer stopped, so the
    // Stop that follows (and the destructor's) has no forwarding task to wait for.
    auto st = r.tailer->Start();
    ASSERT_FALSE(st) << protocol;
    EXPECT_EQ(st.error().message(), "syslog server is killed") << protocol;
    EXPECT_TRUE(health::DefaultRegistry().View(r.tailer->Name()).is_null()) << protocol;
    (void)r.tailer->Stop();
    r.tailer.reset();
  }
}

// ---- Bounds on peers -----------------------------------------------------------------------

double Metric(const Tailer& t, const std::string& key) {
  auto h = t.Health();
  auto it = h->Metrics.find(key);
  if (it == h->Metrics.end() || !std::holds_alternative<double>(it->second)) return -1;
  return std::get<double>(it->second);
}

int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A TCP port that holds `max_connections` at the most.
Running StartLimited(size_t max_connections) {
  ListenerOptions limits;
  limits.max_connections = max_connections;
  return Start(PortDef("tcp"), limits);
}

// Closes every descriptor of a list at the end of a test.
struct Fds {
  std::vector<int> fds;
  ~Fds() {
    for (int fd : fds) close(fd);
  }
};

TEST(NetTailerLimits, ConnectionsShareAFewThreads) {
  Running r = Start(PortDef("tcp"));
  ASSERT_TRUE(r.tailer);
  const int before = ThreadCount();
  Fds idle;
  for (int i = 0; i < 64; ++i) idle.fds.push_back(Connect(r.port));
  ASSERT_TRUE(testwait::Eventually([&] { return Metric(*r.tailer, "connections") == 64; }))
      << Metric(*r.tailer, "connections");
  EXPECT_LE(ThreadCount(), before + 2);
  EXPECT_EQ(Metric(*r.tailer, "max_connections"), static_cast<double>(kDefaultMaxConnections));
  // Each of them still works.
  for (size_t i = 0; i < idle.fds.size(); ++i) SendAll(idle.fds[i], base::Sprintf("c%d\n", i));
  EXPECT_EQ(r.ing->WaitLines(64).size(), 64u);
  (void)r.tailer->Stop();
}

// At the limit, connections that never sent a byte make room for new ones: a flood of idle
// peers neither closes a sender that talks nor keeps a new sender out.
TEST(NetTailerLimits, IdleFloodAtTheLimitKeepsSendersFlowing) {
  Running r = StartLimited(8);
  ASSERT_TRUE(r.tailer);
  const int sender = Connect(r.port);
  SendAll(sender, "early\n");
  ASSERT_EQ(r.ing->WaitLines(1).size(), 1u);

  Fds idle;
  for (int i = 0; i < 30; ++i) idle.fds.push_back(Connect(r.port));
  // 1 sender + 30 idle peers over a limit of 8: 23 idle ones are closed.
  ASSERT_TRUE(testwait::Eventually([&] {
    return Metric(*r.tailer, "connections_closed_at_limit") == 23;
  })) << Metric(*r.tailer, "connections_closed_at_limit");
  EXPECT_EQ(Metric(*r.tailer, "connections"), 8);
  EXPECT_EQ(Metric(*r.tailer, "connections_refused"), 0);

  // The oldest idle peers went first; the newest are still open.
  EXPECT_TRUE(PeerClosed(idle.fds.front()));
  pollfd p{idle.fds.back(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);

  for (int i = 0; i < 100; ++i) SendAll(sender, base::Sprintf("during %d\n", i));
  const int late = Connect(r.port);
  SendAll(late, "newcomer\n");
  close(late);
  auto lines = r.ing->WaitLines(102);
  ASSERT_EQ(lines.size(), 102u);
  int during = 0, newcomer = 0;
  for (const auto& l : lines) {
    during += l.find(" content:during ") != std::string::npos;
    newcomer += l.ends_with(" content:newcomer\n");
  }
  EXPECT_EQ(during, 100);
  EXPECT_EQ(newcomer, 1);
  close(sender);
  (void)r.tailer->Stop();
}

// When every connection has talked, the one quiet the longest makes room.
TEST(NetTailerLimits, AtTheLimitTheLongestQuietSenderGoes) {
  Running r = StartLimited(3);
  ASSERT_TRUE(r.tailer);
  Fds fds;
  for (int i = 0; i < 3; ++i) {
    fds.fds.push_back(Connect(r.port));
    SendAll(fds.fds.back(), base::Sprintf("first %d\n", i));
    ASSERT_EQ(r.ing->WaitLines(static_cast<size_t>(i + 1)).size(), static_cast<size_t>(i + 1));
  }
  // The first connection talks again: the second is now the quiet one.
  SendAll(fds.fds[0], "again\n");
  ASSERT_EQ(r.ing->WaitLines(4).size(), 4u);
  fds.fds.push_back(Connect(r.port));
  EXPECT_TRUE(PeerClosed(fds.fds[1]));
  SendAll(fds.fds[0], "still open\n");
  SendAll(fds.fds[3], "admitted\n");
  EXPECT_EQ(r.ing->WaitLines(6).size(), 6u);
  EXPECT_EQ(Metric(*r.tailer, "connections_closed_at_limit"), 1);
  (void)r.tailer->Stop();
}

TEST(NetTailerLimits, IdleAndHandshakeTimeOutsClosePeers) {
  auto certs = tlsext::testing::TestCerts::Make();
  ASSERT_TRUE(certs.ok);
  auto tls = ServerTls(certs);
  struct Case {
    std::string name;
    bool tls;
    std::string sent;  // before the peer goes quiet
    std::string counter;
  };
  const Case cases[] = {
      {"silent plain peer", false, "", "connections_closed_idle"},
      {"TLS peer that never says hello", true, "", "handshake_timeouts"},
      {"TLS peer stuck in its hello", true, std::string("\x16\x03\x01\x02\x00", 5),
       "handshake_timeouts"},
  };
  for (const Case& c : cases) {
    ListenerOptions limits;
    // Short enough to end the test soon, one deadline at a time.
    limits.idle_timeout = c.tls ? std::chrono::nanoseconds(std::chrono::hours(1))
                                : std::chrono::nanoseconds(std::chrono::milliseconds(200));
    limits.handshake_timeout = c.tls ? std::chrono::nanoseconds(std::chrono::milliseconds(200))
                                     : std::chrono::nanoseconds(std::chrono::hours(1));
    auto def = PortDef("tcp");
    if (c.tls) def.SetSettings<records::PortListenerSettings>().TLS = tls;
    Running r = Start(def, limits);
    ASSERT_TRUE(r.tailer) << c.name;
    const int fd = Connect(r.port);
    if (!c.sent.empty()) SendAll(fd, c.sent);
    EXPECT_TRUE(PeerClosed(fd)) << c.name;
    close(fd);
    EXPECT_TRUE(testwait::Eventually([&] { return Metric(*r.tailer, c.counter) == 1; })) << c.name;
    EXPECT_TRUE(testwait::Eventually([&] { return Metric(*r.tailer, "connections") == 0; }))
        << c.name;
    (void)r.tailer->Stop();
    EXPECT_TRUE(r.ing->Lines().empty()) << c.name;
  }
  certs.Remove();
}

// The idle time-out is for connections that never sent a byte: a sender that has gone quiet,
// between records or inside one, is kept until it closes, and what it sends later arrives.
TEST(NetTailerLimits, QuietSendersOutliveTheIdleTimeOut) {
  ListenerOptions limits;
  limits.idle_timeout = std::chrono::milliseconds(200);
  Running r = Start(PortDef("tcp"), limits);
  ASSERT_TRUE(r.tailer);
  Fds fds;
  const int between = Connect(r.port);
  const int within = Connect(r.port);
  fds.fds = {between, within};
  SendAll(between, "<13>Jan  5 01:02:03 host app: first\n");
  SendAll(within, "<13>Jan  5 01:02:03 host app: half a rec");
  ASSERT_EQ(r.ing->WaitLines(1).size(), 1u);
  // A peer that connects after both have gone quiet and never talks is closed at its time-out,
  // so the quiet senders were past theirs too when the sweep looked.
  const int silent = Connect(r.port);
  fds.fds.push_back(silent);
  ASSERT_TRUE(PeerClosed(silent));
  ASSERT_TRUE(testwait::Eventually([&] { return Metric(*r.tailer, "connections") == 2; }))
      << Metric(*r.tailer, "connections");
  EXPECT_EQ(Metric(*r.tailer, "connections_closed_idle"), 1);
  for (int fd : {between, within}) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "a quiet sender was closed";
  }
  SendAll(between, "<13>Jan  5 01:02:03 host app: second\n");
  SendAll(within, "ord\n");
  auto lines = r.ing->WaitLines(3);
  ASSERT_EQ(lines.size(), 3u);
  std::vector<std::string> contents;
  for (const auto& l : lines) contents.push_back(l.substr(l.find(" content:")));
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{" content:first\n", " content:half a record\n",
                                                " content:second\n"}));
  (void)r.tailer->Stop();
}

// Connections that find the hand-over full wait for room and then go on where they were.
TEST(NetTailerLimits, StalledPipelineHoldsSendersAndLosesNothing) {
  Running r = Start(PortDef("tcp"));
  ASSERT_TRUE(r.tailer);
  r.ing->Hold();
  constexpr int kConns = 4;
  constexpr int kLines = 3000;
  std::vector<std::thread> senders;
  for (int c = 0; c < kConns; ++c) {
    senders.emplace_back([&, c] {
      const int fd = Connect(r.port);
      std::string all;
      for (int i = 0; i < kLines; ++i) all += base::Sprintf("c%d n%d\n", c, i);
      SendAll(fd, all);
      close(fd);
    });
  }
  ASSERT_TRUE(r.ing->WaitEntered(1));
  r.ing->Release();
  for (auto& t : senders) t.join();
  auto lines = r.ing->WaitLines(kConns * kLines);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kConns * kLines));
  std::vector<int> next(kConns, 0);
  for (const auto& l : lines) {
    int c = -1, i = -1;
    ASSERT_TRUE(RE2::PartialMatch(l, R"(content:c(\d+) n(\d+)\n)", &c, &i)) << l;
    ASSERT_EQ(i, next[static_cast<size_t>(c)]) << l;
    ++next[static_cast<size_t>(c)];
  }
  (void)r.tailer->Stop();
}

TEST(NetTailerLimits, UdpAsksForALargeReceiveBuffer) {
  int rmem_max = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> rmem_max;
  Running r = Start(PortDef("udp"));
  ASSERT_TRUE(r.tailer);
  // Forced past net.core.rmem_max where the process may (as root), else as far as it allows.
  const double want = geteuid() == 0 ? static_cast<double>(kDefaultUDPReceiveBuffer)
                                     : std::min<double>(kDefaultUDPReceiveBuffer, rmem_max);
  EXPECT_GE(Metric(*r.tailer, "udp_receive_buffer"), want);
  EXPECT_EQ(Metric(*r.tailer, "udp_kernel_drops"), 0);
  EXPECT_EQ(Metric(*r.tailer, "connections"), -1);  // not a key of a UDP port
  (void)r.tailer->Stop();
}

// Datagrams that overflow the kernel's buffer while the pipeline is stalled are counted, and
// what arrives and what is counted together make up everything sent.
TEST(NetTailerLimits, UdpKernelDropsAreCounted) {
  ListenerOptions small;
  small.udp_receive_buffer = 4096;  // the kernel's least
  Running r = Start(PortDef("udp"), small);
  ASSERT_TRUE(r.tailer);
  r.ing->Hold();
  const int fd = Connect(r.port, SOCK_DGRAM);
  ASSERT_GE(fd, 0);
  constexpr int kSent = 3000;
  for (int i = 0; i < kSent; ++i) SendAll(fd, base::Sprintf("d%d", i));
  ASSERT_TRUE(testwait::Eventually([&] { return Metric(*r.tailer, "udp_kernel_drops") > 0; }));
  r.ing->Release();
  // The kernel tells the count with the next datagram it queues: send markers until one arrives.
  int markers = 0;
  bool seen = false;
  for (auto end = std::chrono::steady_clock::now() + kDeadline;
       !seen && std::chrono::steady_clock::now() < end;) {
    const std::string marker = base::Sprintf("content:marker%d\n", markers++);
    SendAll(fd, marker.substr(8));
    seen = testwait::Eventually(
        [&] {
          const auto lines = r.ing->Lines();
          return !lines.empty() && lines.back().ends_with(marker);
        },
        std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(seen);
  size_t marker_lines = 0;
  const auto lines = r.ing->Lines();
  for (const auto& l : lines) marker_lines += l.find("content:marker") != std::string::npos;
  const double drops = Metric(*r.tailer, "udp_kernel_drops");
  EXPECT_EQ(static_cast<double>(lines.size()) + drops, kSent + markers)
      << lines.size() << " arrived, " << drops << " dropped, " << marker_lines << " markers";
  close(fd);
  (void)r.tailer->Stop();
}

// ---- Real senders --------------------------------------------------------------------------

TEST(NetTailerRealSenders, LoggerBothFormatsOverUdpAndTcp) {
  if (!HaveProgram("logger"))
    MV_SKIP_WITHOUT_PEER("logger not found: install the package bsdutils");
  struct Case {
    std::string protocol;
    std::string flags;
    std::string line;  // RE2, the whole line
  };
  const Case cases[] = {
      {"udp", "-d --rfc3164",
       (R"(timestamp:\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+0000 UTC hostname:\S+ )"
        R"(facility:16 priority:134 severity:6 tag:mvtag content:hello from logger\n)")},
      {"tcp", "-T --rfc3164",
       (R"(timestamp:.* hostname:\S+ facility:16 priority:134 severity:6 tag:mvtag )"
        R"(content:hello from logger\n)")},
      {"udp", "-d --rfc5424",
       (R"(timestamp:\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d+ [+-]\d{4} \S+ hostname:\S+ )"
        R"(client:127\.0\.0\.1:\d+ facility:16 priority:134 severity:6 app_name:mvtag )"
        R"(message:hello from logger structured_data:\[timeQuality.*\]\n)")},
      {"tcp", "-T --rfc5424",
       (R"(timestamp:.* client:127\.0\.0\.1:\d+ facility:16 priority:134 severity:6 )"
        R"(app_name:mvtag message:hello from logger structured_data:\[.*\]\n)")},
      // Octet counts are not decoded: the count stays and the record reads as RFC 3164.
      {"tcp", "-T --rfc5424 --octet-count",
       (R"(timestamp:.* facility:1 priority:13 severity:5 tag: )"
        R"(content:\d+ <134>1 .* mvtag .*hello from logger\n)")},
  };
  for (const Case& c : cases) {
    Running r = Start(PortDef(c.protocol));
    ASSERT_TRUE(r.tailer);
    ASSERT_EQ(Shell(base::Sprintf("logger -n 127.0.0.1 -P %d %s -p local0.info -t mvtag "
                                  "'hello from logger'",
                                  r.port, c.flags)),
              0);
    auto lines = r.ing->WaitLines(1);
    ASSERT_EQ(lines.size(), 1u) << c.flags;
    EXPECT_TRUE(RE2::FullMatch(lines[0], c.line)) << c.flags << ": " << lines[0];
    (void)r.tailer->Stop();
  }
}

struct Rsyslog {
  std::string dir;
  Child child;
  ~Rsyslog() {
    child.End();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

// Starts rsyslogd in the foreground with a local socket input that forwards everything with
// `action` to the port; false when it does not come up.
bool StartRsyslog(Rsyslog* rs, const std::string& action, const std::string& global = "") {
  rs->dir = TempDir();
  const std::string sock = rs->dir + "/log.sock";
  std::ofstream(rs->dir + "/rsyslog.conf")
      << "global(workDirectory=\"" << rs->dir << "\"" << global << ")\n"
      << "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
      << "input(type=\"imuxsock\" Socket=\"" << sock << "\")\n"
      << "*.* " << action << "\n";
  rs->child = Child::Spawn(
      {"rsyslogd", "-n", "-f", rs->dir + "/rsyslog.conf", "-i", rs->dir + "/rsyslogd.pid"});
  return rs->child.pid > 0 && WaitForFile(sock);
}

TEST(NetTailerRealSenders, RsyslogForwardsOverUdpTcpAndTls) {
  if (!HaveProgram("rsyslogd"))
    MV_SKIP_WITHOUT_PEER("rsyslogd not found: install the package rsyslog");
  if (!HaveProgram("logger"))
    MV_SKIP_WITHOUT_PEER("logger not found: install the package bsdutils");
  const bool have_ossl = !RsyslogModule("lmnsd_ossl.so").empty();
  auto certs = tlsext::testing::TestCerts::Make();
  ASSERT_TRUE(certs.ok);
  auto tls = ServerTls(certs);

  struct Case {
    std::string name;
    std::string protocol;
    std::shared_ptr<const tlsext::Config> tls;
    std::string action;  // %d: the port
    std::string expect;  // rsyslog keeps the blank after the tag's colon in the MSG part
  };
  const Case cases[] = {
      {"udp, traditional format", "udp", nullptr,
       R"(action(type="omfwd" target="127.0.0.1" port="%d" protocol="udp"))",
       " tag:mvrs content:via rsyslog\n"},
      {"tcp, RFC 5424", "tcp", nullptr,
       R"(action(type="omfwd" target="127.0.0.1" port="%d" protocol="tcp" )"
       R"(template="RSYSLOG_SyslogProtocol23Format"))",
       " app_name:mvrs message: via rsyslog structured_data:-\n"},
      // A TLS client without a certificate, accepted by the default client-authentication mode.
      {"tls, RFC 5424", "tcp", tls,
       R"(action(type="omfwd" target="127.0.0.1" port="%d" protocol="tcp" )"
       R"(StreamDriver="ossl" StreamDriverMode="1" StreamDriverAuthMode="anon" )"
       R"(template="RSYSLOG_SyslogProtocol23Format"))",
       " app_name:mvrs message: via rsyslog structured_data:-\n"},
  };
  for (const Case& c : cases) {
    if (c.tls && !have_ossl) continue;  // told below, once the other cases ran
    auto def = PortDef(c.protocol);
    def.SetSettings<records::PortListenerSettings>().TLS = c.tls;
    Running r = Start(def);
    ASSERT_TRUE(r.tailer) << c.name;
    Rsyslog rs;
    ASSERT_TRUE(StartRsyslog(&rs, base::Sprintf(c.action.c_str(), r.port))) << c.name;
    ASSERT_EQ(Shell("logger -u " + rs.dir + "/log.sock -t mvrs 'via rsyslog'"), 0);
    auto lines = r.ing->WaitLines(1);
    ASSERT_GE(lines.size(), 1u) << c.name;
    EXPECT_TRUE(lines[0].ends_with(c.expect)) << c.name << ": " << lines[0];
    (void)r.tailer->Stop();
  }
  certs.Remove();
  if (!have_ossl) {
    MV_SKIP_WITHOUT_PEER(
        "rsyslog's TLS module lmnsd_ossl.so not found (the TLS case did not run): install the "
        "package rsyslog-openssl");
  }
}

TEST(NetTailerRealSenders, OpensslClientCertificateModes) {
  if (!HaveProgram("openssl"))
    MV_SKIP_WITHOUT_PEER("openssl not found: install the package openssl");
  auto certs = tlsext::testing::TestCerts::Make();
  ASSERT_TRUE(certs.ok);
  auto s_client = [&](int port, bool with_cert) {
    std::vector<std::string> argv = {"openssl",  "s_client",
                                     "-connect", base::Sprintf("127.0.0.1:%d", port),
                                     "-quiet",   "-no_ign_eof"};
    if (with_cert) {
      for (const char* a : {"-cert", certs.client.c_str(), "-key", certs.client_key.c_str()}) {
        argv.push_back(a);
      }
    }
    return Child::Spawn(argv);
  };
  struct Case {
    std::string mode;
    bool with_cert;
    bool accepted;
  };
  const Case cases[] = {
      {"", false, true},
      {"requireandverifyclientcert", true, true},
      {"requireandverifyclientcert", false, false},
      {"requireanyclientcert", false, false},
  };
  for (const Case& c : cases) {
    auto tls = ServerTls(certs);
    tls->CAFile = certs.ca;
    tls->ClientAuthType = c.mode;
    auto def = PortDef("tcp");
    def.SetSettings<records::PortListenerSettings>().TLS = tls;
    Running r = Start(def);
    ASSERT_TRUE(r.tailer);
    {
      Child cl = s_client(r.port, c.with_cert);
      cl.Write("<14>1 - h app - - - probe\n");
      cl.CloseInput();
      waitpid(cl.pid, nullptr, 0);
      cl.pid = -1;
    }
    // A client with a certificate always gets through; its message marks the end of the case.
    {
      Child cl = s_client(r.port, true);
      cl.Write("<14>1 - h app - - - marker\n");
      cl.CloseInput();
      waitpid(cl.pid, nullptr, 0);
      cl.pid = -1;
    }
    const std::string name = c.mode + (c.with_cert ? " with" : " without") + " a certificate";
    auto lines = r.ing->WaitLines(c.accepted ? 2 : 1);
    ASSERT_FALSE(lines.empty()) << name;
    EXPECT_TRUE(lines.back().find("message:marker") != std::string::npos) << name;
    EXPECT_EQ(lines.size(), c.accepted ? 2u : 1u) << name;
    if (c.accepted && lines.size() == 2) {
      EXPECT_NE(lines[0].find("message:probe"), std::string::npos) << name;
    }
    (void)r.tailer->Stop();
  }
  certs.Remove();
}

}  // namespace
}  // namespace mv::input::net
