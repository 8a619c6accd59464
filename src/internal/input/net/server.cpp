#include "internal/input/net/server.h"

#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <asio/ssl.hpp>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <vector>

#include "base/child_process.h"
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
    if (!ec) base::SetCloseOnExec(sock.native_handle());
    return ec;
  }
  sock.open(Protocol::v6(), ec);
  if (!ec) {
    base::SetCloseOnExec(sock.native_handle());
    sock.set_option(asio::ip::v6_only(false), ec);
    if (!ec) {
      *ep = typename Protocol::endpoint(asio::ip::address_v6::any(), port);
      return ec;
    }
    sock.close();
  }
  ec.clear();
  sock.open(Protocol::v4(), ec);
  if (!ec) base::SetCloseOnExec(sock.native_handle());
  *ep = typename Protocol::endpoint(asio::ip::address_v4::any(), port);
  return ec;
}

std::string PeerOf(const asio::ip::address& a, int port) { return FormatPeer(a.to_string(), port); }

// "host:port" of a listener as bound (the chosen port for port 0), for its messages.
std::string WithPort(const std::string& address, int port) {
  return address.substr(0, address.rfind(':') + 1) + std::to_string(port);
}

// The kernel's count of datagrams dropped at `fd` for a full receive buffer; 0 when unknown.
int64_t SocketDrops(int fd) {
  uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof(info);
  if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &len) != 0 ||
      len < sizeof(uint32_t) * (SK_MEMINFO_DROPS + 1)) {
    return 0;
  }
  return info[SK_MEMINFO_DROPS];
}

// Finds the cumulative drop count the kernel attaches to a received datagram (SO_RXQ_OVFL).
std::optional<uint32_t> DropCount(const msghdr& msg) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&msg), c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL &&
        c->cmsg_len >= CMSG_LEN(sizeof(uint32_t))) {
      uint32_t v = 0;
      std::memcpy(&v, CMSG_DATA(c), sizeof(v));
      return v;
    }
  }
  return std::nullopt;
}

// A read buffer of each loop thread: plain connections read into it and keep only what is left
// of an unfinished record, so an idle connection holds no buffer.
char* Scratch() {
  thread_local std::unique_ptr<char[]> buf(new char[kMaxRecordSize]);
  return buf.get();
}

constexpr auto kDropWarnEvery = std::chrono::seconds(10);
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

class Server : public SyslogServer {
 public:
  Server(PortFormat format, base::Chan<Batch> incoming, TimeFn now, ListenerOptions options)
      : format_(std::move(format)),
        incoming_(std::move(incoming)),
        now_(now ? std::move(now) : TimeFn([] { return std::chrono::system_clock::now(); })),
        options_(options.Resolved()),
        kill_(base::WithCancel(base::Background())),
        wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        sweep_timer_(io_) {
    stream_split_ = StreamSplit(format_.GetSplitFunc());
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
    // Idle TLS peers then hold no record buffers of their own.
    SSL_CTX_set_mode(ctx->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    return listenTCP(address, std::move(ctx));
  }

  base::Status ListenUDP(const std::string& address) override {
    std::optional<asio::ip::address> host;
    uint16_t port = 0;
    if (auto st = SplitAddress(address, &host, &port); !st) return st;
    auto l = std::make_unique<UDPListener>(io_);
    l->address = address;
    udp::endpoint ep;
    asio::error_code ec = OpenFor<udp::socket, udp>(l->sock, host, port, &ep);
    if (!ec) setReceiveBuffer(l.get());
    if (!ec) l->sock.bind(ep, ec);
    if (!ec) l->sock.non_blocking(true, ec);
    if (ec) return base::Fail(base::Sprintf("listen udp %s: %s", address, ec.message()));
    local_port_ = l->sock.local_endpoint(ec).port();
    l->address = WithPort(address, local_port_);
    udp_.push_back(std::move(l));
    return base::Ok();
  }

  void SetTlsPeerNameFunc(TlsPeerNameFunc fn) override { peer_name_ = std::move(fn); }

  base::Status Boot() override {
    std::lock_guard lock(mu_);
    if (killed_) return base::Fail("syslog server is killed");
    if (booted_) return base::Ok();
    booted_ = true;
    if (!tcp_.empty()) {
      for (auto& l : tcp_) armAccept(l.get());
      armSweep();
      hand_over_ = base::NamedThread("syslog-handover", [this] { handOverLoop(); });
      for (int i = 0; i < kLoopThreads; ++i) {
        loop_.emplace_back("syslog-loop", [this] { runLoop(); });
      }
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
      killed_flag_.store(true, std::memory_order_release);
    }
    {
      std::lock_guard lock(hq_mu_);
      dying_ = true;
    }
    hq_cv_.notify_all();
    kill_.cancel();
    io_.stop();
    const uint64_t one = 1;
    if (wake_fd_ >= 0 && write(wake_fd_, &one, sizeof(one)) < 0) {
      return base::Fail(base::Sprintf("wake syslog server tasks: %s", std::strerror(errno)));
    }
    return base::Ok();
  }

  void Wait() override {
    for (auto& t : loop_) {
      if (t.joinable()) t.join();
    }
    if (hand_over_.joinable()) hand_over_.join();
    for (auto& l : udp_) {
      if (l->receiver.joinable()) l->receiver.join();
      if (l->parser.joinable()) l->parser.join();
    }
    // No thread runs the loop any more: close what is open here, then let the handlers that
    // were left run to their end (each sees the server killed), which frees the connections.
    std::vector<ConnPtr> open;
    {
      std::lock_guard lock(reg_mu_);
      for (auto& list : lists_) {
        for (auto& c : list) {
          c->listed = false;
          open.push_back(c);
        }
        list.clear();
      }
    }
    for (auto& c : open) closeSocket(*c);
    open.clear();
    {
      std::lock_guard lock(hq_mu_);
      waiting_.clear();
      hq_.clear();
    }
    // The sockets go with the server's end, so the port is free once Wait returns.
    asio::error_code ec;
    sweep_timer_.cancel();
    for (auto& l : tcp_) {
      l->acceptor.close(ec);
      l->retry.cancel();
    }
    {
      std::lock_guard lock(mu_);
      waited_ = true;
      for (auto& l : udp_) l->sock.close(ec);
    }
    io_.restart();
    io_.poll();
  }

  int LocalPort() const override { return local_port_; }

  ServerStats Stats() const override {
    ServerStats s;
    {
      std::lock_guard lock(reg_mu_);
      for (const auto& list : lists_) s.connections += static_cast<int64_t>(list.size());
    }
    s.max_connections = static_cast<int64_t>(options_.max_connections);
    s.closed_at_limit = closed_at_limit_.load();
    s.refused = refused_.load();
    s.idle_closed = idle_closed_.load();
    s.handshake_timeouts = handshake_timeouts_.load();
    std::lock_guard lock(mu_);
    for (const auto& l : udp_) {
      s.udp_receive_buffer = std::max<int64_t>(s.udp_receive_buffer, l->granted);
      // The count the last datagram brought, or the socket's own while none is read (a stalled
      // pipeline): the kernel tells SO_RXQ_OVFL only with a datagram it queues.
      int64_t drops = l->drops.load(std::memory_order_relaxed);
      if (!waited_) drops = std::max(drops, SocketDrops(l->sock.native_handle()));
      s.udp_kernel_drops += drops;
    }
    return s;
  }

 private:
  struct TCPListener {
    explicit TCPListener(asio::io_context& io) : acceptor(io), retry(io) {}
    std::string address;
    tcp::acceptor acceptor;
    asio::steady_timer retry;
    std::shared_ptr<asio::ssl::context> tls;
    bool out_of_descriptors_logged = false;  // touched by the accepting handler only
  };
  struct UDPListener {
    explicit UDPListener(asio::io_context& io) : sock(io) {}
    std::string address;
    udp::socket sock;
    int64_t granted = 0;
    std::atomic<uint32_t> drops{0};
    base::Chan<std::vector<Datagram>> queue{kDatagramQueue};
    base::NamedThread receiver;
    base::NamedThread parser;
  };

  // Where a connection is in its life, and so which list of the registry holds it: the lists
  // are ordered by `since`, oldest first, which makes the time-outs and the choice of the
  // connection to close at the limit a look at their fronts.
  enum Stage { kHandshake = 0, kSilent, kTalking, kPaused, kStages };

  struct Conn {
    Conn(tcp::socket s, const bufioext::SplitFunc* split)
        : executor(s.get_executor()), plain(std::move(s)), cutter(split) {}
    asio::any_io_executor executor;  // a strand: every handler of the connection runs on it
    std::optional<tcp::socket> plain;
    std::optional<asio::ssl::stream<tcp::socket>> tls;
    std::vector<char> tls_buf;  // after the handshake
    std::string client;
    std::string peer;
    StreamCutter cutter;  // holds the start of a record not yet ended
    Batch batch;
    bool closed = false;  // on the strand
    // Guarded by the registry mutex.
    bool listed = false;
    Stage stage = kSilent;
    std::list<std::shared_ptr<Conn>>::iterator pos;
    std::chrono::steady_clock::time_point since;

    tcp::socket& lowest() { return tls ? tls->next_layer() : *plain; }
  };
  using ConnPtr = std::shared_ptr<Conn>;

  base::Status listenTCP(const std::string& address, std::shared_ptr<asio::ssl::context> tls) {
    std::optional<asio::ip::address> host;
    uint16_t port = 0;
    if (auto st = SplitAddress(address, &host, &port); !st) return st;
    auto l = std::make_unique<TCPListener>(io_);
    l->address = address;
    tcp::endpoint ep;
    asio::error_code ec = OpenFor<tcp::acceptor, tcp>(l->acceptor, host, port, &ep);
    if (!ec) l->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) l->acceptor.bind(ep, ec);
    if (!ec) l->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return base::Fail(base::Sprintf("listen tcp %s: %s", address, ec.message()));
    local_port_ = l->acceptor.local_endpoint(ec).port();
    l->address = WithPort(address, local_port_);
    l->tls = std::move(tls);
    tcp_.push_back(std::move(l));
    return base::Ok();
  }

  // Asks for the configured receive buffer, forcing it past net.core.rmem_max where the process
  // may; the kernel reports twice the size it grants.
  void setReceiveBuffer(UDPListener* l) {
    const int fd = l->sock.native_handle();
    const int want = static_cast<int>(
        std::min<size_t>(options_.udp_receive_buffer, std::numeric_limits<int>::max() / 2));
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof(want)) != 0) {
      (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof(want));
    }
    int got = 0;
    socklen_t len = sizeof(got);
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len) == 0) l->granted = got / 2;
    if (l->granted < want) {
      log::Warn(
          "syslog port %s asked for a receive buffer of %d bytes and got %d: bursts may be "
          "dropped by the kernel (raise net.core.rmem_max)",
          l->address, want, l->granted);
    }
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof(on)) != 0) {
      log::Warn("syslog port %s cannot count the datagrams the kernel drops: %s", l->address,
                std::strerror(errno));
    }
  }

  void runLoop() {
    while (!killed()) {
      try {
        io_.run();
        return;
      } catch (const std::exception& e) {
        log::Error("syslog server event loop: %s", e.what());
      }
    }
  }

  bool killed() const { return killed_flag_.load(std::memory_order_acquire); }

  // ---- Accepting -------------------------------------------------------------------------

  void armAccept(TCPListener* l) {
    l->acceptor.async_accept(
        asio::any_io_executor(asio::make_strand(io_)),
        [this, l](asio::error_code ec, tcp::socket sock) { onAccept(l, ec, std::move(sock)); });
  }

  void onAccept(TCPListener* l, asio::error_code ec, tcp::socket sock) {
    if (killed() || ec == asio::error::operation_aborted) return;
    if (!ec) base::SetCloseOnExec(sock.native_handle());
    if (ec == asio::error::no_descriptors || ec.value() == ENFILE ||
        ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
      // Out of descriptors: an open connection makes room, as at the limit.
      if (ConnPtr victim = takeVictim()) {
        asio::post(victim->executor, [this, victim, l] {
          closeConn(victim);
          armAccept(l);
        });
        return;
      }
      ++refused_;
      if (!l->out_of_descriptors_logged) {
        l->out_of_descriptors_logged = true;
        log::Warn("syslog port failed to accept a connection: %s", ec.message());
      }
      l->retry.expires_after(kAcceptRetry);
      l->retry.async_wait([this, l](asio::error_code wec) {
        if (!wec && !killed()) armAccept(l);
      });
      return;
    }
    if (ec) {
      // The peer gave up before it was accepted, or a transient error.
      armAccept(l);
      return;
    }
    l->out_of_descriptors_logged = false;
    auto c = std::make_shared<Conn>(std::move(sock), &stream_split_);
    asio::error_code rec;
    const tcp::endpoint remote = c->plain->remote_endpoint(rec);
    if (!rec) c->client = PeerOf(remote.address(), remote.port());
    if (l->tls) {
      c->tls.emplace(std::move(*c->plain), *l->tls);
      c->plain.reset();
    } else {
      c->plain->non_blocking(true, rec);
    }
    ConnPtr victim;
    if (!admit(c, l->tls ? kHandshake : kSilent, &victim)) {
      ++refused_;
      closeSocket(*c);
    } else {
      if (victim) asio::post(victim->executor, [this, victim] { closeConn(victim); });
      asio::post(c->executor, [this, c, tls = l->tls.get()] {
        if (c->closed || killed()) return;
        if (tls != nullptr) {
          handshake(c);
        } else {
          arm(c);
        }
      });
    }
    armAccept(l);
  }

  // ---- The registry of open connections ---------------------------------------------------

  // Lists `c` at `stage`; at the limit, takes out the connection to close for it (`victim`).
  // False when nothing can make room.
  bool admit(const ConnPtr& c, Stage stage, ConnPtr* victim) {
    std::lock_guard lock(reg_mu_);
    if (countLocked() >= options_.max_connections) {
      if (!limit_logged_) {
        limit_logged_ = true;
        log::Warn(
            "syslog port %s reached its limit of %d connections: for each new connection the "
            "one idle the longest is closed",
            address(), static_cast<int64_t>(options_.max_connections));
      }
      *victim = takeVictimLocked();
      if (!*victim) return false;
    }
    listLocked(c, stage);
    return true;
  }

  size_t countLocked() const {
    size_t n = 0;
    for (const auto& list : lists_) n += list.size();
    return n;
  }

  const std::string& address() const {
    static const std::string none;
    return tcp_.empty() ? none : tcp_.front()->address;
  }

  void listLocked(const ConnPtr& c, Stage stage) {
    if (c->listed) lists_[c->stage].erase(c->pos);
    c->stage = stage;
    c->since = std::chrono::steady_clock::now();
    c->pos = lists_[stage].insert(lists_[stage].end(), c);
    c->listed = true;
  }

  void unlistLocked(Conn* c) {
    if (!c->listed) return;
    lists_[c->stage].erase(c->pos);
    c->listed = false;
    if (limit_logged_ && countLocked() < options_.max_connections / 2) limit_logged_ = false;
  }

  // Moves a listed connection to `stage`, as of now; one taken out to be closed stays out.
  void moveTo(const ConnPtr& c, Stage stage) {
    std::lock_guard lock(reg_mu_);
    if (c->listed) listLocked(c, stage);
  }

  ConnPtr takeVictim() {
    std::lock_guard lock(reg_mu_);
    return takeVictimLocked();
  }

  // The oldest in its handshake, else the oldest silent, else the one idle the longest; never
  // one waiting on the hand-over, which has bytes to read.
  ConnPtr takeVictimLocked() {
    for (Stage s : {kHandshake, kSilent, kTalking}) {
      if (lists_[s].empty()) continue;
      ConnPtr c = lists_[s].front();
      unlistLocked(c.get());
      ++closed_at_limit_;
      return c;
    }
    return nullptr;
  }

  // Closes the connections past their deadlines, a few times per shortest time-out.
  void armSweep() {
    const auto shortest = std::min(options_.idle_timeout, options_.handshake_timeout);
    const auto every = std::clamp<std::chrono::nanoseconds>(
        shortest / 4, std::chrono::milliseconds(10), std::chrono::seconds(1));
    sweep_timer_.expires_after(every);
    sweep_timer_.async_wait([this](asio::error_code ec) {
      if (ec || killed()) return;
      sweep();
      armSweep();
    });
  }

  void sweep() {
    const auto now = std::chrono::steady_clock::now();
    std::vector<ConnPtr> late;
    {
      std::lock_guard lock(reg_mu_);
      auto take = [&](Stage s, std::chrono::nanoseconds timeout, std::atomic<int64_t>* count) {
        while (!lists_[s].empty() && now - lists_[s].front()->since >= timeout) {
          ConnPtr c = lists_[s].front();
          unlistLocked(c.get());
          ++*count;
          late.push_back(std::move(c));
        }
      };
      take(kHandshake, options_.handshake_timeout, &handshake_timeouts_);
      // Only a connection that never sent a byte times out: a sender is kept until it closes.
      take(kSilent, options_.idle_timeout, &idle_closed_);
    }
    for (auto& c : late) asio::post(c->executor, [this, c] { closeConn(c); });
  }

  // ---- Serving a connection (on its strand) ------------------------------------------------

  void handshake(const ConnPtr& c) {
    c->tls->async_handshake(asio::ssl::stream_base::server, [this, c](asio::error_code ec) {
      if (c->closed || killed()) return;
      if (ec) {
        log::Debug("syslog TLS handshake with %s failed: %s", c->client, ec.message());
        closeConn(c);
        return;
      }
      std::string peer = "unknown";
      bool accepted = true;
      if (peer_name_) std::tie(peer, accepted) = peer_name_(c->tls->native_handle());
      if (!accepted) {
        closeConn(c);
        return;
      }
      c->peer = std::move(peer);
      c->tls_buf.resize(16384);  // a TLS record's plaintext at most
      moveTo(c, kSilent);
      arm(c);
    });
  }

  // Waits for the next bytes of `c`, unless the hand-over is full.
  void arm(const ConnPtr& c) {
    if (c->tls) {
      if (mustPause(c)) return;
      c->tls->async_read_some(asio::buffer(c->tls_buf), [this, c](asio::error_code ec, size_t n) {
        if (c->closed || killed()) return;
        const bool eof = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
        onRead(c, std::string_view(c->tls_buf.data(), n), ec, eof);
      });
      return;
    }
    c->plain->async_wait(tcp::socket::wait_read, [this, c](asio::error_code ec) {
      if (c->closed || killed()) return;
      if (ec) {
        onRead(c, {}, ec, false);
        return;
      }
      if (mustPause(c)) return;
      char* buf = Scratch();
      asio::error_code rec;
      const size_t n = c->plain->read_some(asio::buffer(buf, kMaxRecordSize), rec);
      if (rec == asio::error::would_block || rec == asio::error::try_again) {
        arm(c);
        return;
      }
      onRead(c, std::string_view(buf, n), rec, rec == asio::error::eof);
    });
  }

  void onRead(const ConnPtr& c, std::string_view chunk, asio::error_code ec, bool eof) {
    const bool end = eof || ec;
    if (!chunk.empty()) moveTo(c, kTalking);
    // A failed read ends the stream: what is held is still cut as at its end.
    const bool ok = feed(*c, chunk, end);
    handOver(&c->batch);
    if (ok && !end) {
      arm(c);
      return;
    }
    if (ec && !eof) log::Debug("syslog connection from %s ended: %s", c->client, ec.message());
    closeConn(c);
  }

  // Stops reading `c` while the hand-over queue is full; the hand-over task resumes it.
  bool mustPause(const ConnPtr& c) {
    {
      std::lock_guard lock(hq_mu_);
      if (hq_.size() < kHandOverQueue || dying_) return false;
      waiting_.push_back(c);
    }
    moveTo(c, kPaused);
    return true;
  }

  void closeConn(const ConnPtr& c) {
    if (c->closed) return;
    {
      std::lock_guard lock(reg_mu_);
      unlistLocked(c.get());
    }
    closeSocket(*c);
  }

  static void closeSocket(Conn& c) {
    c.closed = true;
    asio::error_code ec;
    c.lowest().close(ec);
    c.cutter.Release();
  }

  // Cuts what `c` holds and what one read brought into records; false when the connection must
  // end (a record that does not fit, a failing split).
  bool feed(Conn& c, std::string_view chunk, bool eof) {
    const auto now = now_();
    std::optional<StreamCutter::Stop> stop = c.cutter.Feed(chunk, eof, [&](std::string_view rec) {
      Parts& p = c.batch.emplace_back(format_.Parse(rec, now));
      p.client = c.client;
      p.tls_peer = c.peer;
      if (c.batch.size() >= kMaxBatch) handOver(&c.batch);
    });
    if (!stop) return true;
    if (stop->too_long) {
      log::Warn("syslog connection from %s closed: a record does not fit into %d bytes", c.client,
                static_cast<int>(kMaxRecordSize));
    } else if (!stop->reason.empty()) {
      log::Debug("syslog connection from %s ended: %s", c.client, stop->reason);
    }
    return false;
  }

  // Queues a connection's batch for the hand-over task, which never makes the loop wait.
  void handOver(Batch* batch) {
    if (batch->empty()) return;
    {
      std::lock_guard lock(hq_mu_);
      hq_.push_back(std::move(*batch));
    }
    hq_cv_.notify_one();
    batch->clear();
  }

  void handOverLoop() {
    while (true) {
      Batch batch;
      std::vector<ConnPtr> resume;
      {
        std::unique_lock lock(hq_mu_);
        hq_cv_.wait(lock, [&] { return !hq_.empty() || dying_; });
        if (dying_) return;
        batch = std::move(hq_.front());
        hq_.pop_front();
        if (hq_.size() < kHandOverQueue) resume.swap(waiting_);
      }
      for (auto& c : resume) {
        asio::post(c->executor, [this, c] {
          if (c->closed || killed()) return;
          moveTo(c, kTalking);
          arm(c);
        });
      }
      if (!incoming_.Send(kill_.ctx, std::move(batch))) return;
    }
  }

  // ---- UDP ----------------------------------------------------------------------------------

  // Waits until `fd` is readable (true) or the server is killed (false).
  bool waitReadable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    while (true) {
      const int n = poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      if (fds[1].revents != 0) return false;
      return true;
    }
  }

  void receive(UDPListener* l) {
    constexpr size_t kN = kDatagramBatch;
    // Pages of the buffers that no datagram reaches are never touched, so never resident.
    std::unique_ptr<char[]> bufs(new char[kN * kDatagramSize]);
    std::vector<mmsghdr> msgs(kN);
    std::vector<iovec> iov(kN);
    std::vector<sockaddr_storage> addrs(kN);
    constexpr size_t kCtl = CMSG_SPACE(sizeof(uint32_t));
    std::vector<std::array<char, kCtl>> ctl(kN);
    const int fd = l->sock.native_handle();
    udp::endpoint last;
    std::string last_client;
    uint32_t reported = 0;
    auto last_warn = std::chrono::steady_clock::now() - kDropWarnEvery;
    while (true) {
      for (size_t i = 0; i < kN; ++i) {
        iov[i] = {bufs.get() + i * kDatagramSize, kDatagramSize};
        msghdr& m = msgs[i].msg_hdr;
        m = msghdr{};
        m.msg_name = &addrs[i];
        m.msg_namelen = sizeof(sockaddr_storage);
        m.msg_iov = &iov[i];
        m.msg_iovlen = 1;
        m.msg_control = ctl[i].data();
        m.msg_controllen = kCtl;
      }
      const int n = recvmmsg(fd, msgs.data(), kN, MSG_DONTWAIT, nullptr);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (!waitReadable(fd)) return;
          continue;
        }
        // An error reported for an earlier send, or the socket going away on kill.
        if (killed()) return;
        continue;
      }
      std::vector<Datagram> batch;
      batch.reserve(static_cast<size_t>(n));
      for (int i = 0; i < n; ++i) {
        const msghdr& m = msgs[i].msg_hdr;
        if (auto drops = DropCount(m)) l->drops.store(*drops, std::memory_order_relaxed);
        udp::endpoint from;
        if (m.msg_namelen <= from.capacity()) {
          std::memcpy(from.data(), m.msg_name, m.msg_namelen);
          from.resize(m.msg_namelen);
        }
        if (from != last || last_client.empty()) {
          last = from;
          last_client = PeerOf(from.address(), from.port());
        }
        batch.push_back(
            Datagram{std::string(bufs.get() + i * kDatagramSize, msgs[i].msg_len), last_client});
      }
      const uint32_t drops = l->drops.load(std::memory_order_relaxed);
      const auto now = std::chrono::steady_clock::now();
      if (drops != reported && now - last_warn >= kDropWarnEvery) {
        log::Warn(
            "syslog port %s: the kernel dropped %d datagrams for a full receive buffer (%d in "
            "all)",
            l->address, static_cast<int64_t>(drops - reported), static_cast<int64_t>(drops));
        reported = drops;
        last_warn = now;
      }
      if (!l->queue.Send(kill_.ctx, std::move(batch))) return;
    }
  }

  // Hands `batch` over unless it is empty; false once the server is killed.
  bool handOverNow(Batch* batch) {
    if (batch->empty()) return true;
    const bool ok = incoming_.Send(kill_.ctx, std::move(*batch)).has_value();
    batch->clear();
    batch->reserve(kMaxBatch);
    return ok;
  }

  void parseDatagrams(UDPListener* l) {
    Batch batch;
    while (std::optional<std::vector<Datagram>> ds = l->queue.Recv(kill_.ctx)) {
      for (const Datagram& d : *ds) {
        parseDatagram(d, &batch);
        if (batch.size() >= kMaxBatch && !handOverNow(&batch)) return;
      }
      // Reads that are already waiting join the same hand-over.
      while (batch.size() < kMaxBatch) {
        std::optional<std::vector<Datagram>> more = l->queue.TryRecv();
        if (!more) break;
        for (const Datagram& d : *more) parseDatagram(d, &batch);
      }
      if (!handOverNow(&batch)) return;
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
  const ListenerOptions options_;
  TlsPeerNameFunc peer_name_;
  asio::io_context io_;
  const base::ContextAndCancel kill_;
  const int wake_fd_;
  asio::steady_timer sweep_timer_;
  int local_port_ = 0;
  std::vector<std::unique_ptr<TCPListener>> tcp_;
  std::vector<std::unique_ptr<UDPListener>> udp_;
  std::vector<base::NamedThread> loop_;
  base::NamedThread hand_over_;

  mutable std::mutex mu_;
  bool waited_ = false;  // guarded by mu_: the UDP sockets are closed
  bool killed_ = false;  // guarded by mu_; killed_flag_ mirrors it for the handlers
  std::atomic<bool> killed_flag_{false};
  bool booted_ = false;

  mutable std::mutex reg_mu_;
  std::list<ConnPtr> lists_[kStages];
  bool limit_logged_ = false;  // guarded by reg_mu_

  std::mutex hq_mu_;
  std::condition_variable hq_cv_;
  std::deque<Batch> hq_;
  std::vector<ConnPtr> waiting_;  // connections paused for room in hq_
  bool dying_ = false;

  std::atomic<int64_t> closed_at_limit_{0};
  std::atomic<int64_t> refused_{0};
  std::atomic<int64_t> idle_closed_{0};
  std::atomic<int64_t> handshake_timeouts_{0};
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

bufioext::SplitFunc StreamSplit(bufioext::SplitFunc split) {
  return [split = std::move(split)](std::string_view data, bool at_eof) {
    bufioext::SplitResult r = split(data, at_eof);
    r.pieces = false;
    return r;
  };
}

ListenerOptions ListenerOptions::Resolved() const {
  ListenerOptions o = *this;
  if (o.max_connections == 0) o.max_connections = kDefaultMaxConnections;
  if (o.idle_timeout <= std::chrono::nanoseconds::zero()) o.idle_timeout = kDefaultIdleTimeout;
  if (o.handshake_timeout <= std::chrono::nanoseconds::zero()) {
    o.handshake_timeout = kDefaultHandshakeTimeout;
  }
  if (o.udp_receive_buffer == 0) o.udp_receive_buffer = kDefaultUDPReceiveBuffer;
  return o;
}

std::unique_ptr<SyslogServer> NewSyslogServer(PortFormat format, base::Chan<Batch> incoming,
                                              TimeFn now, ListenerOptions options) {
  return std::make_unique<Server>(std::move(format), std::move(incoming), std::move(now), options);
}

}  // namespace mv::input::net
