#include "internal/input/net/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <list>
#include <mutex>
#include <optional>
#include <vector>

#include "base/sprintf.h"
#include "base/task/context.h"
#include "base/task/thread.h"
#include "pkg/log/log.h"

namespace mv::input::net {

namespace {

using asio::ip::tcp;
using asio::ip::udp;
using TimeFn = std::function<std::chrono::system_clock::time_point()>;

struct Datagram {
  std::string data;
  std::string client;
};

// Splits "host:port"; the host may be empty (all interfaces) or an IPv6 address in brackets.
base::Status SplitAddress(const std::string& address, std::optional<asio::ip::address>* host,
                          uint16_t* port) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return base::Fail("missing port in address " + address);
  std::string h = address.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  const std::string p = address.substr(colon + 1);
  unsigned long v = 0;
  bool ok = !p.empty() && p.size() <= 5;
  for (char c : p) ok = ok && c >= '0' && c <= '9';
  if (ok) v = std::stoul(p);
  if (!ok || v > 65535) return base::Fail("invalid port in address " + address);
  *port = static_cast<uint16_t>(v);
  host->reset();
  if (!h.empty()) {
    asio::error_code ec;
    auto a = asio::ip::make_address(h, ec);
    if (ec)
      return base::Fail(base::Sprintf("invalid host in address %s: %s", address, ec.message()));
    *host = a;
  }
  return base::Ok();
}

// Opens `sock` for `host`, or, with no host, as one dual-stack IPv6 socket that also takes IPv4
// (plain IPv4 where the host has no IPv6).
template <typename Socket, typename Protocol>
asio::error_code OpenFor(Socket& sock, const std::optional<asio::ip::address>& host, uint16_t port,
                         typename Protocol::endpoint* ep) {
  asio::error_code ec;
  if (host) {
    *ep = typename Protocol::endpoint(*host, port);
    sock.open(ep->protocol(), ec);
    return ec;
  }
  sock.open(Protocol::v6(), ec);
  if (!ec) {
    sock.set_option(asio::ip::v6_only(false), ec);
    if (!ec) {
      *ep = typename Protocol::endpoint(asio::ip::address_v6::any(), port);
      return ec;
    }
    sock.close();
  }
  ec.clear();
  sock.open(Protocol::v4(), ec);
  *ep = typename Protocol::endpoint(asio::ip::address_v4::any(), port);
  return ec;
}

std::string PeerOf(const asio::ip::address& a, int port) { return FormatPeer(a.to_string(), port); }

class Server : public SyslogServer {
 public:
  Server(PortFormat format, base::Chan<Batch> incoming, TimeFn now)
      : format_(std::move(format)),
        incoming_(std::move(incoming)),
        now_(now ? std::move(now) : TimeFn([] { return std::chrono::system_clock::now(); })),
        kill_(base::WithCancel(base::Background())),
        wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Streams must end a connection on a record over the limit rather than cut it in pieces.
    const bufioext::SplitFunc& split = format_.GetSplitFunc();
    stream_split_ = [split](std::string_view data, bool at_eof) {
      bufioext::SplitResult r = split(data, at_eof);
      r.pieces = false;
      return r;
    };
  }

  ~Server() override {
    (void)Kill();
    Wait();
    if (wake_fd_ >= 0) close(wake_fd_);
  }

  base::Status ListenTCP(const std::string& address) override { return listenTCP(address, {}); }

  base::Status ListenTCPTLS(const std::string& address, tlsext::TLSConfigPtr tls) override {
    if (!tls) return base::Fail("no tls settings");
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    if (auto st = tls->ApplyServer(ctx->native_handle()); !st) return st;
    return listenTCP(address, std::move(ctx));
  }

  base::Status ListenUDP(const std::string& address) override {
    std::optional<asio::ip::address> host;
    uint16_t port = 0;
    if (auto st = SplitAddress(address, &host, &port); !st) return st;
    auto l = std::make_unique<UDPListener>(io_);
    udp::endpoint ep;
    asio::error_code ec = OpenFor<udp::socket, udp>(l->sock, host, port, &ep);
    if (!ec) l->sock.set_option(asio::socket_base::receive_buffer_size(kUDPReceiveBuffer), ec);
    if (!ec) l->sock.bind(ep, ec);
    if (!ec) l->sock.non_blocking(true, ec);
    if (ec) return base::Fail(base::Sprintf("listen udp %s: %s", address, ec.message()));
    local_port_ = l->sock.local_endpoint(ec).port();
    udp_.push_back(std::move(l));
    return base::Ok();
  }

  void SetTlsPeerNameFunc(TlsPeerNameFunc fn) override { peer_name_ = std::move(fn); }

  base::Status Boot() override {
    std::lock_guard lock(mu_);
    if (killed_) return base::Fail("syslog server is killed");
    if (booted_) return base::Ok();
    booted_ = true;
    for (auto& l : tcp_) {
      TCPListener* p = l.get();
      p->thread = base::NamedThread("syslog-accept", [this, p] { accept(p); });
    }
    for (auto& l : udp_) {
      UDPListener* p = l.get();
      p->receiver = base::NamedThread("syslog-udp-recv", [this, p] { receive(p); });
      p->parser = base::NamedThread("syslog-udp-parse", [this, p] { parseDatagrams(p); });
    }
    return base::Ok();
  }

  base::Status Kill() override {
    {
      std::lock_guard lock(mu_);
      if (killed_) return base::Ok();
      killed_ = true;
      // Wakes readers blocked on idle peers; each reader closes its own socket.
      for (auto& c : conns_) {
        if (!c->done) ::shutdown(c->fd, SHUT_RDWR);
      }
    }
    kill_.cancel();
    const uint64_t one = 1;
    if (wake_fd_ >= 0 && write(wake_fd_, &one, sizeof(one)) < 0) {
      return base::Fail(base::Sprintf("wake syslog server tasks: %s", std::strerror(errno)));
    }
    return base::Ok();
  }

  void Wait() override {
    for (auto& l : tcp_) {
      if (l->thread.joinable()) l->thread.join();
    }
    for (auto& l : udp_) {
      if (l->receiver.joinable()) l->receiver.join();
      if (l->parser.joinable()) l->parser.join();
    }
    std::list<std::unique_ptr<Conn>> conns;
    {
      std::lock_guard lock(mu_);
      conns.swap(conns_);
    }
    for (auto& c : conns) {
      if (c->thread.joinable()) c->thread.join();
    }
    // The sockets go with the server's end, so the port is free once Wait returns.
    for (auto& l : tcp_) {
      asio::error_code ec;
      l->acceptor.close(ec);
    }
    for (auto& l : udp_) {
      asio::error_code ec;
      l->sock.close(ec);
    }
  }

  int LocalPort() const override { return local_port_; }

 private:
  struct TCPListener {
    explicit TCPListener(asio::io_context& io) : acceptor(io) {}
    tcp::acceptor acceptor;
    std::shared_ptr<asio::ssl::context> tls;
    base::NamedThread thread;
  };
  struct UDPListener {
    explicit UDPListener(asio::io_context& io) : sock(io) {}
    udp::socket sock;
    base::Chan<Datagram> queue{kDatagramQueue};
    base::NamedThread receiver;
    base::NamedThread parser;
  };
  struct Conn {
    int fd = -1;
    bool done = false;  // guarded by mu_; the socket is closed once set
    base::NamedThread thread;
  };

  base::Status listenTCP(const std::string& address, std::shared_ptr<asio::ssl::context> tls) {
    std::optional<asio::ip::address> host;
    uint16_t port = 0;
    if (auto st = SplitAddress(address, &host, &port); !st) return st;
    auto l = std::make_unique<TCPListener>(io_);
    tcp::endpoint ep;
    asio::error_code ec = OpenFor<tcp::acceptor, tcp>(l->acceptor, host, port, &ep);
    if (!ec) l->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) l->acceptor.bind(ep, ec);
    if (!ec) l->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) l->acceptor.non_blocking(true, ec);
    if (ec) return base::Fail(base::Sprintf("listen tcp %s: %s", address, ec.message()));
    local_port_ = l->acceptor.local_endpoint(ec).port();
    l->tls = std::move(tls);
    tcp_.push_back(std::move(l));
    return base::Ok();
  }

  // Waits until `fd` is readable (true) or the server is killed (false); with a timeout in
  // milliseconds, also false when it passes.
  bool waitReadable(int fd, int timeout_ms = -1) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    while (true) {
      const int n = poll(fds, 2, timeout_ms);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      if (fds[1].revents != 0) return false;
      return true;
    }
  }

  bool killed() {
    std::lock_guard lock(mu_);
    return killed_;
  }

  void accept(TCPListener* l) {
    while (waitReadable(l->acceptor.native_handle())) {
      tcp::socket sock(io_);
      asio::error_code ec;
      l->acceptor.accept(sock, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again ||
          ec == asio::error::connection_aborted) {
        continue;
      }
      if (ec) {
        // Out of descriptors or memory: give the system a moment rather than spin.
        log::Warn("syslog port failed to accept a connection: %s", ec.message());
        waitReadable(-1, 50);
        if (killed()) return;
        continue;
      }
      sock.non_blocking(false, ec);
      std::lock_guard lock(mu_);
      reapLocked();
      if (killed_) return;
      auto c = std::make_unique<Conn>();
      Conn* cp = c.get();
      cp->fd = sock.native_handle();
      cp->thread =
          base::NamedThread("syslog-conn", [this, cp, s = std::move(sock), tls = l->tls]() mutable {
            serve(cp, std::move(s), tls.get());
          });
      conns_.push_back(std::move(c));
    }
  }

  // Joins and forgets the connections that have ended.
  void reapLocked() {
    for (auto it = conns_.begin(); it != conns_.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void serve(Conn* c, tcp::socket sock, asio::ssl::context* tls) {
    asio::error_code ec;
    const tcp::endpoint remote = sock.remote_endpoint(ec);
    const std::string client = ec ? std::string() : PeerOf(remote.address(), remote.port());
    if (tls == nullptr) {
      read(client, std::string(), [&sock](char* buf, size_t n) -> base::Result<size_t> {
        asio::error_code rec;
        const size_t k = sock.read_some(asio::buffer(buf, n), rec);
        if (rec == asio::error::eof) return size_t{0};
        if (rec) return base::Fail(rec.message());
        return k;
      });
      finish(c, sock);
      return;
    }
    asio::ssl::stream<tcp::socket&> stream(sock, *tls);
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) {
      log::Debug("syslog TLS handshake with %s failed: %s", client, ec.message());
      finish(c, sock);
      return;
    }
    std::string peer = "unknown";
    bool accepted = true;
    if (peer_name_) std::tie(peer, accepted) = peer_name_(stream.native_handle());
    if (accepted) {
      read(client, peer, [&stream](char* buf, size_t n) -> base::Result<size_t> {
        asio::error_code rec;
        const size_t k = stream.read_some(asio::buffer(buf, n), rec);
        if (rec == asio::error::eof || rec == asio::ssl::error::stream_truncated) {
          return size_t{0};
        }
        if (rec) return base::Fail(rec.message());
        return k;
      });
    }
    finish(c, sock);
  }

  // Hands `batch` over unless it is empty; false once the server is killed.
  bool handOver(Batch* batch) {
    if (batch->empty()) return true;
    const bool ok = incoming_.Send(kill_.ctx, std::move(*batch)).has_value();
    batch->clear();
    batch->reserve(kMaxBatch);
    return ok;
  }

  void read(const std::string& client, const std::string& peer, bufioext::ReadFunc fn) {
    Batch batch;
    auto now = now_();
    bool handed = true;
    // The scanner reads only when it holds no whole record: hand over what was cut first.
    bufioext::Scanner sc([&](char* buf, size_t n) -> base::Result<size_t> {
      if (!handOver(&batch)) {
        handed = false;
        return base::Fail("syslog server killed");
      }
      auto r = fn(buf, n);
      now = now_();
      return r;
    });
    sc.Split(stream_split_);
    // Reads of a whole record size: fewer reads and hand-overs on a busy connection.
    sc.Buffer(kMaxRecordSize, kMaxRecordSize);
    while (sc.Scan()) {
      Parts& p = batch.emplace_back(format_.Parse(sc.Token(), now));
      p.client = client;
      p.tls_peer = peer;
      if (batch.size() >= kMaxBatch && !handOver(&batch)) return;
    }
    if (!handed || !handOver(&batch)) return;
    if (sc.Err() && sc.Err()->kind() == bufioext::kKindTooLong) {
      log::Warn("syslog connection from %s closed: a record does not fit into %d bytes", client,
                static_cast<int>(kMaxRecordSize));
    } else if (sc.Err() && !killed()) {
      log::Debug("syslog connection from %s ended: %v", client, *sc.Err());
    }
  }

  void finish(Conn* c, tcp::socket& sock) {
    std::lock_guard lock(mu_);
    asio::error_code ec;
    sock.close(ec);
    c->done = true;
  }

  void receive(UDPListener* l) {
    std::vector<char> buf(kDatagramSize);
    udp::endpoint last;
    std::string last_client;
    while (true) {
      udp::endpoint from;
      asio::error_code ec;
      // Reads while datagrams wait and polls only once the socket is empty, so a busy port
      // costs one system call per datagram.
      const size_t n = l->sock.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        if (!waitReadable(l->sock.native_handle())) return;
        continue;
      }
      if (ec) {
        // An error reported for an earlier send, or the socket going away on kill.
        if (killed()) return;
        continue;
      }
      if (from != last || last_client.empty()) {
        last = from;
        last_client = PeerOf(from.address(), from.port());
      }
      if (!l->queue.Send(kill_.ctx, Datagram{std::string(buf.data(), n), last_client})) return;
    }
  }

  void parseDatagrams(UDPListener* l) {
    Batch batch;
    while (std::optional<Datagram> d = l->queue.Recv(kill_.ctx)) {
      parseDatagram(*d, &batch);
      // Datagrams that are already waiting join the same hand-over.
      while (batch.size() < kMaxBatch) {
        std::optional<Datagram> more = l->queue.TryRecv();
        if (!more) break;
        parseDatagram(*more, &batch);
      }
      if (!handOver(&batch)) return;
    }
  }

  void parseDatagram(const Datagram& d, Batch* batch) {
    std::string_view rest = d.data;
    // Unsigned, so that a datagram ending in a multi-byte character keeps it.
    while (!rest.empty() && static_cast<unsigned char>(rest.back()) <= 31) rest.remove_suffix(1);
    const bufioext::SplitFunc& split = format_.GetSplitFunc();
    const auto now = now_();
    while (!rest.empty()) {
      bufioext::SplitResult r = split(rest, true);
      if (r.error || r.advance > rest.size()) return;
      if (r.token) {
        Parts& p = batch->emplace_back(format_.Parse(*r.token, now));
        p.client = d.client;
      }
      if (r.advance == 0) return;
      rest.remove_prefix(r.advance);
    }
  }

  PortFormat format_;
  bufioext::SplitFunc stream_split_;
  const base::Chan<Batch> incoming_;
  const TimeFn now_;
  TlsPeerNameFunc peer_name_;
  asio::io_context io_;
  const base::ContextAndCancel kill_;
  const int wake_fd_;
  int local_port_ = 0;
  std::vector<std::unique_ptr<TCPListener>> tcp_;
  std::vector<std::unique_ptr<UDPListener>> udp_;
  std::mutex mu_;
  bool killed_ = false;
  bool booted_ = false;
  std::list<std::unique_ptr<Conn>> conns_;
};

}  // namespace

std::string FormatPeer(const std::string& ip, int port) {
  std::string host = ip;
  asio::error_code ec;
  const asio::ip::address a = asio::ip::make_address(ip, ec);
  if (!ec && a.is_v6() && a.to_v6().is_v4_mapped()) {
    host = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  } else if (!ec && a.is_v6()) {
    host = "[" + ip + "]";
  }
  return base::Sprintf("%s:%d", host, port);
}

std::unique_ptr<SyslogServer> NewSyslogServer(PortFormat format, base::Chan<Batch> incoming,
                                              TimeFn now) {
  return std::make_unique<Server>(std::move(format), std::move(incoming), std::move(now));
}

}  // namespace mv::input::net
