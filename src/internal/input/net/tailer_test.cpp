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

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/eventually.h"
#include "base/sprintf.h"
#include "pkg/health/health.h"
#include "pkg/tlsext/testcerts.h"

extern char** environ;

namespace mv::input::net {
namespace {

using namespace std::chrono_literals;

// How long a test waits for what a peer or the tailer does.
const std::chrono::milliseconds kDeadline = testwait::ScaledWait(60s);

// Keeps every line handed to it; a gate can hold Ingest to stand in for a stalled pipeline.
class CollectingIngester : public types::Ingester {
 public:
  void Ingest(ilog::Message msg) override {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_ || stopped_; });
    if (stopped_ && hold_) return;
    lines_.emplace_back(ilog::View(msg.Data));
    ids_.push_back(msg.ID);
    cv_.notify_all();
  }
  std::string Name() const override { return "collect"; }
  base::Status Stop() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
    return base::Ok();
  }

  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  // Waits until `n` lines arrived; returns them.
  std::vector<std::string> WaitLines(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kDeadline, [&] { return lines_.size() >= n; });
    return lines_;
  }
  bool WaitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] { return entered_ >= n; });
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> Ids() {
    std::lock_guard lock(mu_);
    return ids_;
  }
  bool stopped() {
    std::lock_guard lock(mu_);
    return stopped_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<std::string> ids_;
  int entered_ = 0;
  bool hold_ = false;
  bool stopped_ = false;
};

TailerOptions Loopback() {
  TailerOptions o;
  o.listen_host = "127.0.0.1";
  return o;
}

types::SourceDef PortDef(const std::string& protocol, uint64_t port = 0) {
  types::SourceDef def;
  def.Tag = "tag";
  def.Host = "host";
  def.Type = std::string(types::kSourcePort);
  def.Protocol = protocol;
  def.Port = port;
  return def;
}

struct Running {
  std::shared_ptr<CollectingIngester> ing = std::make_shared<CollectingIngester>();
  std::unique_ptr<Tailer> tailer;
  int port = 0;
};

Running Start(types::SourceDef def) {
  Running r;
  auto t = NewTailer(def, r.ing, Loopback());
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().message());
  if (!t) return r;
  r.tailer = std::move(*t);
  r.port = r.tailer->Port();
  EXPECT_TRUE(r.tailer->Start());
  return r;
}

int Connect(int port, int type = SOCK_STREAM) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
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

bool HaveProgram(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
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
  r.tailer->Stop();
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
  r.tailer->Stop();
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
    r.tailer->Stop();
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
  r.tailer->Stop();
  EXPECT_EQ(r.ing->Lines().size(), 4u);
}

TEST(NetTailerTest, ConstructionFailures) {
  // A port taken by another listener keeps failing once the retries are over.
  const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  socklen_t len = sizeof(a);
  getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);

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
    def.TLS = c.tls;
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
  EXPECT_EQ(health::internal::RegisteredForTest(), 1u);
  const int fd = Connect(r.port);
  SendAll(fd, "one\n");
  ASSERT_EQ(r.ing->WaitLines(1).size(), 1u);
  r.tailer->Stop();  // the peer stays connected and silent
  EXPECT_TRUE(PeerClosed(fd));
  EXPECT_TRUE(r.ing->stopped());
  EXPECT_EQ(health::internal::RegisteredForTest(), 0u);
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
    r.tailer->Stop();
    EXPECT_TRUE(r.ing->stopped());
    close(fd);
  }
}

TEST(NetTailerTest, NeverStartedTailerDoesNotStopItsIngester) {
  auto ing = std::make_shared<CollectingIngester>();
  auto t = NewTailer(PortDef("udp"), ing, Loopback());
  ASSERT_TRUE(t.has_value());
  (*t)->Stop();
  t->reset();
  EXPECT_FALSE(ing->stopped());
}

// ---- Real senders --------------------------------------------------------------------------

TEST(NetTailerRealSenders, LoggerBothFormatsOverUdpAndTcp) {
  if (!HaveProgram("logger")) GTEST_SKIP() << "logger not found: install the package bsdutils";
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
    r.tailer->Stop();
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
  if (!HaveProgram("rsyslogd")) GTEST_SKIP() << "rsyslogd not found: install the package rsyslog";
  if (!HaveProgram("logger")) GTEST_SKIP() << "logger not found: install the package bsdutils";
  const bool have_ossl = std::filesystem::exists("/usr/lib/x86_64-linux-gnu/rsyslog/lmnsd_ossl.so");
  auto certs = tlsext::testing::TestCerts::Make();
  ASSERT_TRUE(certs.ok);
  auto tls = std::make_shared<tlsext::Config>();
  tls->CRTFile = certs.server;
  tls->KeyFile = certs.server_key;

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
    if (c.tls && !have_ossl) {
      std::cout << "skipping " << c.name << ": install the package rsyslog-openssl\n";
      continue;
    }
    auto def = PortDef(c.protocol);
    def.TLS = c.tls;
    Running r = Start(def);
    ASSERT_TRUE(r.tailer) << c.name;
    Rsyslog rs;
    ASSERT_TRUE(StartRsyslog(&rs, base::Sprintf(c.action.c_str(), r.port))) << c.name;
    ASSERT_EQ(Shell("logger -u " + rs.dir + "/log.sock -t mvrs 'via rsyslog'"), 0);
    auto lines = r.ing->WaitLines(1);
    ASSERT_GE(lines.size(), 1u) << c.name;
    EXPECT_TRUE(lines[0].ends_with(c.expect)) << c.name << ": " << lines[0];
    r.tailer->Stop();
  }
  certs.Remove();
}

TEST(NetTailerRealSenders, OpensslClientCertificateModes) {
  if (!HaveProgram("openssl")) GTEST_SKIP() << "openssl not found: install the package openssl";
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
    auto tls = std::make_shared<tlsext::Config>();
    tls->CRTFile = certs.server;
    tls->KeyFile = certs.server_key;
    tls->CAFile = certs.ca;
    tls->ClientAuthType = c.mode;
    auto def = PortDef("tcp");
    def.TLS = tls;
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
    r.tailer->Stop();
  }
  certs.Remove();
}

}  // namespace
}  // namespace mv::input::net
