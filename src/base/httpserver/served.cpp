#include "base/httpserver/served.h"

#include <httplib.h>
#include <sys/socket.h>

#include <asio.hpp>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/child_process.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "base/task/thread.h"

namespace mv::base {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

std::string DefaultListenHost() {
  const char* v = std::getenv(kListenAddressEnv);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string("127.0.0.1");
}

namespace {

constexpr size_t kReadChunk = 4096;
// A write of the answer this large (a page's block, a whole body) is kept as a block of its own;
// smaller ones (the status line and headers) are gathered.
constexpr size_t kOwnBlock = 4096;

// The library's request handling alone (parsing, routing, the answer's writing), on a stream of
// ours: `process_request` is the library's own step for one request of a connection.
struct RequestStep : httplib::Server {
  static bool Run(httplib::Server& srv, httplib::Stream& strm, bool close_connection,
                  bool& connection_closed) {
    return (srv.*(&RequestStep::process_request))(strm, close_connection, connection_closed,
                                                  nullptr);
  }
  // The library tells whether its server is shutting down by its listening socket, which is the
  // loop's here: unset, a body given by a content provider is never written.
  static void SetListening(httplib::Server& srv, socket_t fd) {
    srv.*(&RequestStep::svr_sock_) = fd;
  }
};

// The string that WriteOwned is writing on this thread: the memory stream that the write reaches
// takes it into the answer.
thread_local std::string* owned_write = nullptr;

// A gathered request as the library reads it, and the answer it writes, in memory; the peer's
// and the server's addresses are the connection's.
class MemoryStream final : public httplib::Stream {
 public:
  MemoryStream(std::string in, int fd, std::string remote_ip, int remote_port, std::string local_ip,
               int local_port)
      : in_(std::move(in)),
        fd_(fd),
        remote_ip_(std::move(remote_ip)),
        remote_port_(remote_port),
        local_ip_(std::move(local_ip)),
        local_port_(local_port) {}

  bool is_readable() const override { return off_ < in_.size(); }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    const size_t n = std::min(size, in_.size() - off_);
    std::memcpy(ptr, in_.data() + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }
  // The answer is kept in blocks, so that a body written in blocks (a content provider's) is
  // never copied into one string grown by doubling.
  ssize_t write(const char* ptr, size_t size) override {
    if (std::string* owned = std::exchange(owned_write, nullptr);
        owned != nullptr && owned->data() == ptr && owned->size() == size) {
      out_.push_back(std::move(*owned));
      return static_cast<ssize_t>(size);
    }
    if (size >= kOwnBlock || out_.empty() || out_.back().size() >= kOwnBlock) {
      out_.emplace_back(ptr, size);
    } else {
      out_.back().append(ptr, size);
    }
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = remote_ip_;
    port = remote_port_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = local_ip_;
    port = local_port_;
  }
  socket_t socket() const override { return fd_; }

  std::vector<std::string>& out() { return out_; }
  bool all_read() const { return off_ == in_.size(); }

 private:
  std::string in_;
  size_t off_ = 0;
  std::vector<std::string> out_;
  const int fd_;
  std::string remote_ip_;
  int remote_port_;
  std::string local_ip_;
  int local_port_;
};

// Where a gathered header block ends (after its blank line); npos while it has not ended.
size_t HeaderEnd(std::string_view in) {
  const size_t crlf = in.find("\r\n\r\n");
  const size_t lf = in.find("\n\n");
  if (crlf == std::string_view::npos && lf == std::string_view::npos) return std::string_view::npos;
  return std::min(crlf == std::string_view::npos ? crlf : crlf + 4,
                  lf == std::string_view::npos ? lf : lf + 2);
}

// The value of the header `name` in a header block; nullopt when absent.
std::optional<std::string_view> HeaderValue(std::string_view block, std::string_view name) {
  size_t line = block.find('\n');
  while (line != std::string_view::npos && line + 1 < block.size()) {
    const size_t start = line + 1;
    line = block.find('\n', start);
    std::string_view h = block.substr(start, line == std::string_view::npos ? line : line - start);
    const size_t colon = h.find(':');
    if (colon != name.size() || !EqualFold(h.substr(0, colon), name)) continue;
    h.remove_prefix(colon + 1);
    while (!h.empty() && (h.front() == ' ' || h.front() == '\t')) h.remove_prefix(1);
    while (!h.empty() && (h.back() == '\r' || h.back() == ' ' || h.back() == '\t')) {
      h.remove_suffix(1);
    }
    return h;
  }
  return std::nullopt;
}

}  // namespace

class ServedHTTP::Loop {
 public:
  Loop(httplib::Server& srv, const ServeLimits& limits)
      : srv_(srv), limits_(limits), acceptor_(io_), retry_(io_) {}

  ~Loop() { Stop(); }

  Result<int> Bind(const std::string& host, int port) {
    asio::error_code ec;
    tcp::resolver resolver(io_);
    auto found = resolver.resolve(host, std::to_string(port),
                                  tcp::resolver::numeric_service | tcp::resolver::passive, ec);
    if (!ec && found.empty()) ec = asio::error::host_not_found;
    if (!ec) {
      const tcp::endpoint ep = found.begin()->endpoint();
      acceptor_.open(ep.protocol(), ec);
      if (!ec) base::SetCloseOnExec(acceptor_.native_handle());
      // Not SO_REUSEPORT, which would let a second process share the port.
      if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
      if (!ec) acceptor_.bind(ep, ec);
      if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
      const std::string cause = ec.category() == asio::system_category()
                                    ? std::string(std::strerror(ec.value()))
                                    : ec.message();
      return Fail(Sprintf("listen tcp %s:%d: bind: %s", host, port, cause));
    }
    return static_cast<int>(acceptor_.local_endpoint().port());
  }

  void Start() {
    RequestStep::SetListening(srv_, acceptor_.native_handle());
    Accept();
    loop_ = NamedThread("http-serve", [this] { io_.run(); });
    for (size_t i = 0; i < std::max<size_t>(limits_.workers, 1); ++i) {
      workers_.emplace_back("http-worker", [this] { Work(); });
    }
  }

  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    // A content provider still writing stops, as on the library's own shut-down.
    RequestStep::SetListening(srv_, INVALID_SOCKET);
    // The loop closes the listener and every connection; a handler still running sees its peer
    // gone (the profiling page ends its profile early) and its answer is dropped.
    asio::post(io_, [this] {
      asio::error_code ec;
      acceptor_.close(ec);
      retry_.cancel();
      const std::list<ConnPtr> all = conns_;  // closing one takes it off the list
      for (const auto& c : all) Cut(*c);
    });
    {
      std::lock_guard lock(mu_);
      exit_ = true;
      jobs_.clear();
    }
    cv_.notify_all();
    for (auto& w : workers_) w.join();
    io_.stop();
    if (loop_.joinable()) loop_.join();
    conns_.clear();
  }

  ServeStats Stats() const {
    std::lock_guard lock(stats_mu_);
    return stats_;
  }

 private:
  // kDraining: the answer is out and the connection ends; what the peer still sends (the body
  // of a refused request) is read and dropped until it closes or the deadline passes, since
  // closing with unread bytes resets the connection and the peer could lose the answer.
  enum class Phase { kFirstByte, kRequest, kIdle, kServing, kWriting, kDraining };

  struct Conn {
    explicit Conn(tcp::socket s) : sock(std::move(s)), timer(sock.get_executor()) {}
    tcp::socket sock;
    asio::steady_timer timer;
    Phase phase = Phase::kFirstByte;
    uint64_t deadline_gen = 0;    // a deadline set before the last change of phase is stale
    Clock::time_point last_byte;  // or when it was accepted
    bool talked = false;
    std::string in;                // bytes read and not yet served
    std::vector<std::string> out;  // the answer being written, in blocks
    char buf[kReadChunk];
    int served = 0;
    bool close_after = false;
    bool closed = false;
    std::string remote_ip, local_ip;
    int remote_port = 0, local_port = 0;
    std::list<std::shared_ptr<Conn>>::iterator self;
  };
  using ConnPtr = std::shared_ptr<Conn>;

  struct Job {
    ConnPtr conn;
    std::string request;
    bool close_connection = false;
    int fd = -1;
  };

  void Count(uint64_t ServeStats::*field) {
    std::lock_guard lock(stats_mu_);
    ++(stats_.*field);
  }
  void SetOpen() {
    std::lock_guard lock(stats_mu_);
    stats_.open = conns_.size();
  }

  void Accept() {
    acceptor_.async_accept([this](asio::error_code ec, tcp::socket sock) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
      if (!ec) base::SetCloseOnExec(sock.native_handle());
      if (ec) {
        // Out of descriptors or memory: the pending peers wait in the backlog a moment.
        retry_.expires_after(std::chrono::milliseconds(50));
        retry_.async_wait([this](asio::error_code wec) {
          if (!wec) Accept();
        });
        return;
      }
      Admit(std::move(sock));
      Accept();
    });
  }

  void Admit(tcp::socket sock) {
    if (conns_.size() >= limits_.max_connections) {
      Conn* victim = nullptr;
      // Peers that never sent a byte go first, so that one which only holds a connection
      // never outlasts one that talks.
      const auto quieter = [](const Conn& a, const Conn& b) {
        return a.talked != b.talked ? !a.talked : a.last_byte < b.last_byte;
      };
      for (auto& c : conns_) {
        if (c->phase == Phase::kServing || c->phase == Phase::kWriting) continue;
        if (victim == nullptr || quieter(*c, *victim)) victim = c.get();
      }
      if (victim == nullptr) {
        asio::error_code ec;
        sock.close(ec);
        Count(&ServeStats::refused);
        return;
      }
      Count(&ServeStats::evicted);
      Close(*victim);
    }
    auto c = std::make_shared<Conn>(std::move(sock));
    asio::error_code ec;
    const auto remote = c->sock.remote_endpoint(ec);
    if (!ec) {
      c->remote_ip = remote.address().to_string();
      c->remote_port = remote.port();
    }
    const auto local = c->sock.local_endpoint(ec);
    if (!ec) {
      c->local_ip = local.address().to_string();
      c->local_port = local.port();
    }
    c->last_byte = Clock::now();
    conns_.push_front(c);
    c->self = conns_.begin();
    SetOpen();
    Await(c, Phase::kFirstByte, limits_.first_byte);
    Read(c);
  }

  // Enters `phase`, which must end within `limit`.
  void Await(const ConnPtr& c, Phase phase, std::chrono::nanoseconds limit) {
    c->phase = phase;
    const uint64_t gen = ++c->deadline_gen;
    c->timer.expires_after(limit);
    c->timer.async_wait([this, c, gen](asio::error_code ec) {
      if (ec || gen != c->deadline_gen || c->closed || c->phase == Phase::kServing) return;
      if (c->phase != Phase::kDraining) Count(&ServeStats::timed_out);
      Close(*c);
    });
  }

  void Read(const ConnPtr& c) {
    c->sock.async_read_some(asio::buffer(c->buf), [this, c](asio::error_code ec, size_t n) {
      if (c->closed) return;
      if (ec) {
        Close(*c);
        return;
      }
      if (c->phase == Phase::kDraining) {
        Read(c);
        return;
      }
      c->last_byte = Clock::now();
      c->talked = true;
      c->in.append(c->buf, n);
      if (c->phase == Phase::kFirstByte || c->phase == Phase::kIdle) {
        Await(c, Phase::kRequest, limits_.request);
      }
      if (!TryServe(c)) Read(c);
    });
  }

  // Hands the request gathered so far to a worker once it is whole (or can only be refused);
  // false while more bytes are needed.
  bool TryServe(const ConnPtr& c) {
    const std::string_view in = c->in;
    const size_t header_end = HeaderEnd(in);
    size_t take = 0;
    bool whole = true;
    if (header_end == std::string_view::npos) {
      if (in.size() < kMaxRequestHeader) return false;
      // A header block past the bound: the library answers what it makes of it.
      take = in.size();
      whole = false;
    } else {
      const std::string_view block = in.substr(0, header_end);
      const auto length = HeaderValue(block, "Content-Length");
      const auto coding = HeaderValue(block, "Transfer-Encoding");
      if (coding && EqualFold(*coding, "chunked")) {
        const bool ended = in.find("\r\n0\r\n\r\n", header_end - 2) != std::string_view::npos;
        if (!ended && in.size() - header_end <= kMaxRequestBody + kMaxRequestHeader) return false;
        take = in.size();
        whole = false;  // where the body ended is the library's to find
      } else {
        uint64_t body = 0;
        if (length) {
          const std::string text(*length);
          char* end = nullptr;
          body = std::strtoull(text.c_str(), &end, 10);
          if (text.empty() || *end != '\0') body = kMaxRequestBody + 1;
        }
        if (body > kMaxRequestBody) {
          // Refused (413) from its headers alone; the body is not read.
          take = header_end;
          whole = false;
        } else {
          if (in.size() < header_end + body) return false;
          take = header_end + static_cast<size_t>(body);
        }
      }
    }
    Job job{c, c->in.substr(0, take), false, c->sock.native_handle()};
    c->in.erase(0, take);
    c->close_after = !whole;
    job.close_connection = !whole || c->served + 1 >= kKeepAliveRequests || stopped_;
    c->phase = Phase::kServing;
    ++c->deadline_gen;
    c->timer.cancel();
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
    return true;
  }

  void Work() {
    while (true) {
      Job job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return exit_ || !jobs_.empty(); });
        if (exit_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      const Conn& c = *job.conn;
      MemoryStream strm(std::move(job.request), job.fd, c.remote_ip, c.remote_port, c.local_ip,
                        c.local_port);
      bool connection_closed = false;
      const bool ok = RequestStep::Run(srv_, strm, job.close_connection, connection_closed);
      const bool close = !ok || connection_closed || job.close_connection || !strm.all_read();
      // Mutable: the answer is moved on, not copied (a capture is const otherwise).
      asio::post(io_, [this, conn = std::move(job.conn), out = std::move(strm.out()),
                       close]() mutable { Answer(conn, std::move(out), close); });
    }
  }

  void Answer(const ConnPtr& c, std::vector<std::string> out, bool close) {
    if (c->closed) return;
    c->close_after = c->close_after || close;
    c->out = std::move(out);
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(c->out.size());
    for (const std::string& b : c->out) buffers.push_back(asio::buffer(b));
    if (asio::buffer_size(buffers) == 0) {
      Close(*c);
      return;
    }
    Await(c, Phase::kWriting, limits_.write);
    asio::async_write(c->sock, buffers, [this, c](asio::error_code ec, size_t) {
      if (c->closed) return;
      if (ec || stopped_) {
        Close(*c);
        return;
      }
      if (c->close_after) {
        asio::error_code sec;
        c->sock.shutdown(tcp::socket::shutdown_send, sec);
        c->in.clear();
        Await(c, Phase::kDraining, limits_.request);
        Read(c);
        return;
      }
      ++c->served;
      c->out.clear();
      c->out.shrink_to_fit();
      Await(c, Phase::kIdle, limits_.idle);
      // Requests sent before the answer came are served in turn.
      if (!c->in.empty()) {
        Await(c, Phase::kRequest, limits_.request);
        if (TryServe(c)) return;
      }
      Read(c);
    });
  }

  // Ends the connection: the peer sees the end of the stream at once; the socket itself is
  // closed once nothing of the loop's or a worker's uses it any more.
  void Cut(Conn& c) {
    asio::error_code ec;
    c.sock.shutdown(tcp::socket::shutdown_both, ec);
    if (c.phase != Phase::kServing) Close(c);
  }

  void Close(Conn& c) {
    if (c.closed) return;
    c.closed = true;
    c.timer.cancel();
    asio::error_code ec;
    c.sock.shutdown(tcp::socket::shutdown_both, ec);
    // A worker may still be asking the socket whether its peer went away; the descriptor stays
    // until the last reference (the worker's answer among them) is gone.
    c.sock.cancel(ec);
    conns_.erase(c.self);
    SetOpen();
  }

  httplib::Server& srv_;
  const ServeLimits limits_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  std::list<ConnPtr> conns_;  // the loop's own
  std::atomic<bool> stopped_{false};

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool exit_ = false;

  mutable std::mutex stats_mu_;
  ServeStats stats_;

  NamedThread loop_;
  std::vector<NamedThread> workers_;
};

bool WriteOwned(httplib::DataSink& sink, std::string text) {
  owned_write = &text;
  const bool written = sink.write(text.data(), text.size());
  owned_write = nullptr;
  return written;
}

ServedHTTP::ServedHTTP() = default;
ServedHTTP::~ServedHTTP() { Stop(); }

Result<int> ServedHTTP::Serve(std::unique_ptr<httplib::Server> srv, const std::string& host,
                              int port, const ServeLimits& limits) {
  if (loop_) return Fail("the server is already running");
  if (port < 0 || port > 65535) {
    return Fail(Sprintf("listen tcp: address %d: invalid port", port));
  }
  // An unbounded body would be read into memory whole (one POST could take the process down).
  srv->set_payload_max_length(kMaxRequestBody);
  const std::string bind_host = host.empty() ? DefaultListenHost() : host;
  auto loop = std::make_unique<Loop>(*srv, limits);
  auto bound = loop->Bind(bind_host, port);
  if (!bound) return bound;
  server_ = std::move(srv);
  loop_ = std::move(loop);
  port_ = *bound;
  loop_->Start();
  return port_;
}

void ServedHTTP::Stop() {
  if (loop_) loop_->Stop();
  loop_.reset();
  server_.reset();
  port_ = 0;
}

ServeStats ServedHTTP::Stats() const { return loop_ ? loop_->Stats() : ServeStats{}; }

}  // namespace mv::base
