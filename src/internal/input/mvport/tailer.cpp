#include "internal/input/mvport/tailer.h"

#include <httplib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <optional>
#include <utility>

#include "base/sprintf.h"
#include "base/task/select.h"
#include "internal/ilog/message.h"
#include "internal/runtime/runtime.h"
#include "pkg/log/log.h"

namespace mv::input::mvport {

namespace {

using asio::ip::tcp;
using SteadyTime = std::chrono::steady_clock::time_point;

int RemainingMs(SteadyTime deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

std::string PeerText(const tcp::endpoint& ep) {
  const asio::ip::address a = ep.address();
  if (a.is_v6()) return base::Sprintf("[%s]:%d", a.to_string(), ep.port());
  return base::Sprintf("%s:%d", a.to_string(), ep.port());
}

// Sets the eventfd readable for good: every poll that watches it returns from then on.
void Fire(int fd) {
  const uint64_t one = 1;
  while (::write(fd, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
}

bool Decode(std::string_view body, std::vector<types::FlattenedObservation>& out) {
  if (auto st = types::FromJSON(body, out); !st) {
    log::Error("Failed to unmarshal body into FlattenedObservation array, err: %v", st.error());
    if (log::TraceOn()) log::Trace("Body was: %v", std::string(body));
    return false;
  }
  return true;
}

}  // namespace

// The HTTP side: cpp-httplib's server with its own pool of request threads.
class HTTPServer {
 public:
  explicit HTTPServer(Tailer* t) : t_(t) {
    // The library sets SO_REUSEPORT by default, which would let a second listener share the
    // port instead of failing to open it.
    srv_.set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    srv_.set_read_timeout(kReadTimeout);
    srv_.set_write_timeout(kWriteTimeout);
    srv_.set_keep_alive_timeout(
        std::chrono::duration_cast<std::chrono::seconds>(kIdleTimeout).count());
    srv_.set_payload_max_length(t->options_.max_batch_bytes);
    srv_.Post(std::string(kCollectPath),
              [this](const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& reader) { res.status = Collect(req, reader); });
  }

  base::Result<int> Listen(const std::string& host, int port) {
    const std::string bind_host = host.empty() ? "0.0.0.0" : host;
    if (port < 0 || port > 65535) {
      return base::Fail(base::Sprintf("listen tcp: address %d: invalid port", port));
    }
    errno = 0;
    const bool bound = port == 0 ? (port = srv_.bind_to_any_port(bind_host)) > 0
                                 : srv_.bind_to_port(bind_host, port);
    if (!bound) {
      return base::Fail(base::Sprintf("listen tcp %s:%d: bind: %s", bind_host, port,
                                      std::string(std::strerror(errno))));
    }
    return port;
  }

  void Serve() {
    thread_ = base::NamedThread("mvport-http", [this] {
      if (!srv_.listen_after_bind()) log::Error("Failed to start server, err: %v", "serve failed");
      std::lock_guard lock(mu_);
      done_ = true;
      cv_.notify_all();
    });
    // A stop that came before the loop runs would be lost, so wait for it to run.
    while (!srv_.is_running()) {
      {
        std::lock_guard lock(mu_);
        if (done_) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Stops accepting and waits for the requests in progress; after `limit`, `give_up` makes
  // those waiting for the queue give up, and the wait goes on until they answered.
  void Shutdown(std::chrono::nanoseconds limit, const std::function<void()>& give_up) {
    srv_.stop();
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, limit, [&] { return done_; })) {
        lock.unlock();
        log::Warn("%s: requests still in progress after %v, giving up on their batches", t_->name_,
                  limit);
        give_up();
      }
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  int Collect(const httplib::Request& req, const httplib::ContentReader& reader) {
    const std::string tag = req.get_header_value("X-MV-Tag");
    const std::string host = req.get_header_value("X-MV-Host");
    int status = 0;
    if (req.get_header_value("X-MV-Config-Id") != runtime::GetConfigID()) {
      log::Error(
          "Collect endpoint is called with a config ID which does not match heavy agent's config "
          "id");
      status = 401;
    } else if (const std::string own = runtime::GetTag(); tag != own) {
      log::Error("Collect endpoint is called with tag %q which does not match heavy agent's tag %q",
                 tag, own);
      status = 401;
    }
    const size_t max = t_->options_.max_batch_bytes;
    std::string body;
    bool too_long = false;
    // A refused request's body is read and thrown away, so that the connection stays usable.
    const bool read = reader([&](const char* data, size_t n) {
      if (status != 0) return true;
      if (body.size() + n > max) {
        too_long = true;
        return false;
      }
      body.append(data, n);
      return true;
    });
    if (status != 0) return status;
    if (too_long || (!read && DeclaredLength(req) > max)) return 413;
    if (!read) {
      log::Error("Failed to read request body, err: %v", "the body ended early");
      return 500;
    }
    if (log::TraceOn()) log::Trace("Authenticated call from host %q with tag %q", host, tag);
    IncomingData batch;
    batch.host = host;
    batch.size = static_cast<int64_t>(body.size());
    if (!Decode(body, batch.observations)) return 400;
    return t_->HandOver(std::move(batch)) ? 200 : 503;
  }

  // The Content-Length the request declares; 0 when it declares none.
  static uint64_t DeclaredLength(const httplib::Request& req) {
    const std::string v = req.get_header_value("Content-Length");
    uint64_t n = 0;
    for (char c : v) {
      if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) return n;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n;
  }

  Tailer* t_;
  httplib::Server srv_;
  base::NamedThread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// The TCP side: one accepting task and one task per connection, on blocking sockets woken by
// eventfds.
class TCPServer {
 public:
  explicit TCPServer(Tailer* t) : t_(t), acceptor_(io_) {
    accept_wake_ = ::eventfd(0, EFD_CLOEXEC);
    conn_wake_ = ::eventfd(0, EFD_CLOEXEC);
  }
  ~TCPServer() {
    if (accept_wake_ >= 0) ::close(accept_wake_);
    if (conn_wake_ >= 0) ::close(conn_wake_);
  }

  base::Result<int> Listen(const std::string& host, int port) {
    if (accept_wake_ < 0 || conn_wake_ < 0) {
      return base::Fail(base::Sprintf("eventfd: %s", std::string(std::strerror(errno))));
    }
    if (port < 0 || port > 65535) {
      return base::Fail(base::Sprintf("listen tcp: address %d: invalid port", port));
    }
    asio::error_code ec;
    asio::ip::address addr = asio::ip::address_v4::any();
    if (!host.empty()) addr = asio::ip::make_address(host, ec);
    if (ec) return base::Fail(base::Sprintf("listen tcp %s:%d: %s", host, port, ec.message()));
    const tcp::endpoint ep(addr, static_cast<uint16_t>(port));
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) acceptor_.non_blocking(true, ec);
    if (ec) {
      asio::error_code ignored;
      acceptor_.close(ignored);
      return base::Fail(base::Sprintf("listen tcp %s:%d: bind: %s", host, port, ec.message()));
    }
    return static_cast<int>(acceptor_.local_endpoint(ec).port());
  }

  void Serve() {
    accepter_ = base::NamedThread("mvport-accept", [this] { Accept(); });
  }

  // Closes the listener, waits up to `limit` for the open connections to end, then cuts them
  // (after `give_up` released those waiting for the queue) and joins them.
  void Shutdown(std::chrono::nanoseconds limit, const std::function<void()>& give_up) {
    Fire(accept_wake_);
    if (accepter_.joinable()) accepter_.join();
    asio::error_code ec;
    acceptor_.close(ec);
    if (ec) log::Error("Failed closing tcp listener: %v", ec.message());
    std::unique_lock lock(mu_);
    const bool ended = cv_.wait_for(lock, limit, [&] { return open_ == 0; });
    if (!ended) {
      lock.unlock();
      log::Warn("%s: cutting the connections still open after %v", t_->name_, limit);
      give_up();
      Fire(conn_wake_);
      lock.lock();
    }
    closing_ = true;
    work_cv_.notify_all();
    std::list<Worker> workers;
    workers.swap(workers_);
    lock.unlock();
    for (auto& w : workers) {
      if (w.thread.joinable()) w.thread.join();
    }
  }

 private:
  struct Worker {
    bool done = false;  // guarded by mu_
    base::NamedThread thread;
  };
  static constexpr std::chrono::seconds kIdleWorker{30};

  // Waits until `fd` is readable (true), `wake` fires or the deadline passes (false; *woken
  // tells which).
  static bool WaitReadable(int fd, int wake, int timeout_ms, bool* woken) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    while (true) {
      const int n = poll(fds, 2, timeout_ms);
      if (n < 0 && errno == EINTR) continue;
      *woken = n > 0 && fds[1].revents != 0;
      return n > 0 && !*woken;
    }
  }

  void Accept() {
    bool woken = false;
    while (true) {
      if (!WaitReadable(acceptor_.native_handle(), accept_wake_, -1, &woken)) break;
      tcp::socket sock(io_);
      asio::error_code ec;
      acceptor_.accept(sock, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again ||
          ec == asio::error::connection_aborted) {
        continue;
      }
      if (ec) {
        // Out of descriptors or memory: give the system a moment rather than spin.
        log::Warn("Failed accepting connection on %q, err: %v", t_->address_, ec.message());
        if (!WaitReadable(accept_wake_, accept_wake_, 50, &woken) && !woken) continue;
        break;
      }
      sock.non_blocking(false, ec);
      std::lock_guard lock(mu_);
      Reap();
      ready_.push_back(std::move(sock));
      ++open_;
      if (static_cast<size_t>(idle_ + starting_) >= ready_.size()) {
        work_cv_.notify_one();
        continue;
      }
      ++starting_;
      Worker& w = workers_.emplace_back();
      w.thread = base::NamedThread("mvport-conn", [this, &w] { Work(w); });
    }
    log::Trace("Connection on %q closed successfully. EOF", t_->address_);
  }

  // Joins and forgets the workers that ended; needs mu_.
  void Reap() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // A connection task: serves accepted connections one after the other, so that a connection
  // does not cost a thread's creation; a worker idle for kIdleWorker ends.
  void Work(Worker& w) {
    std::unique_lock lock(mu_);
    --starting_;
    while (true) {
      ++idle_;
      work_cv_.wait_for(lock, kIdleWorker, [&] { return !ready_.empty() || closing_; });
      --idle_;
      if (ready_.empty()) break;
      tcp::socket sock = std::move(ready_.front());
      ready_.pop_front();
      lock.unlock();
      ServeConn(std::move(sock));
      lock.lock();
      --open_;
      cv_.notify_all();
    }
    w.done = true;
  }

  void ServeConn(tcp::socket sock) {
    asio::error_code ec;
    const std::string peer = PeerText(sock.remote_endpoint(ec));
    const std::string& name = t_->name_;
    log::Debug("%s is serving connection from remote addr: %s", name, peer);
    const SteadyTime deadline = std::chrono::steady_clock::now() + t_->options_.conn_deadline;
    const size_t max = t_->options_.max_batch_bytes;
    std::string pending;
    size_t scan_from = 0;
    char buf[kReadBufferSize];
    std::string read_err;
    enum class End { kNone, kTooLong, kGaveUp } end = End::kNone;
    while (end == End::kNone) {
      bool woken = false;
      if (!WaitReadable(sock.native_handle(), conn_wake_, RemainingMs(deadline), &woken)) {
        read_err = woken ? "use of closed network connection: the tailer is stopping"
                         : "read tcp " + peer + ": i/o timeout";
        break;
      }
      const size_t k = sock.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::eof) break;  // a last line without its newline is dropped
      if (ec) {
        read_err = ec.message();
        break;
      }
      pending.append(buf, k);
      size_t start = 0;
      size_t nl;
      while (end == End::kNone && (nl = pending.find('\n', scan_from)) != std::string::npos) {
        std::string_view line(pending.data() + start, nl + 1 - start);
        start = nl + 1;
        scan_from = start;
        if (line.size() > max) {
          end = End::kTooLong;
        } else if (!Line(line, peer)) {
          end = End::kGaveUp;
        }
      }
      if (start > 0) pending.erase(0, start);
      scan_from = pending.size();
      if (end == End::kNone && pending.size() > max) end = End::kTooLong;
    }
    if (end == End::kTooLong) {
      log::Error("%s closes connection with remote addr: %s: a line is longer than %d bytes", name,
                 peer, max);
    }
    if (!read_err.empty()) {
      log::Error("Failed reading bytes from connection with remote %q on %q, err: %v", peer,
                 t_->address_, read_err);
    }
    log::Trace("%s is closing connection with remote addr: %s", name, peer);
    sock.close(ec);
    if (ec) {
      log::Error("%s failed closing connection with remote addr: %s, err: %v", name, peer,
                 ec.message());
    }
  }

  // Handles one line with its newline; false when the hand-over gave up.
  bool Line(std::string_view line, const std::string& peer) {
    if (log::TraceOn()) {
      log::Trace("%s got message %q from remote %q", t_->name_, std::string(line), peer);
    }
    IncomingData batch;
    if (!Decode(line.substr(0, line.size() - 1), batch.observations)) return true;
    if (!Tailer::IdentityMatches(batch.observations)) return true;
    batch.host = peer;
    batch.size = static_cast<int64_t>(line.size());
    return t_->HandOver(std::move(batch));
  }

  Tailer* t_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  int accept_wake_ = -1;
  int conn_wake_ = -1;
  base::NamedThread accepter_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable work_cv_;  // workers wait for an accepted connection
  std::deque<tcp::socket> ready_;    // accepted, not yet taken by a worker
  std::list<Worker> workers_;
  int open_ = 0;  // accepted and not yet closed
  int idle_ = 0;
  int starting_ = 0;
  bool closing_ = false;
};

Tailer::Tailer(const types::SourceDef& def, std::shared_ptr<types::Ingester> ing,
               TailerOptions options)
    : address_(base::Sprintf("%s:%d", options.listen_host, def.Port)),
      ing_(std::move(ing)),
      def_(def),
      src_name_(def.Name()),
      name_(base::Sprintf("mv-%s-port-tailer-%d", def.Protocol, def.Port)),
      options_(std::move(options)),
      handover_(base::WithCancel(base::Background())) {}

Tailer::~Tailer() {
  Stop();
  handover_.cancel();
}

base::Status Tailer::Start() {
  int32_t expected = 0;
  if (!is_running_.compare_exchange_strong(expected, 1)) return base::Ok();
  if (stopped_) {
    is_running_.store(0);
    return base::Fail(base::Sprintf("%s was stopped and does not start again", name_));
  }
  const int port = static_cast<int>(def_.Port);
  base::Result<int> bound = base::Fail("no server");
  if (srv_) {
    bound = srv_->Listen(options_.listen_host, port);
    if (!bound) {
      log::Error("Failed to start server, err: %v", bound.error());
      is_running_.store(0);
      return base::Fail(base::Sprintf("Failed to start server, err: %v", bound.error()));
    }
  } else {
    bound = listener_->Listen(options_.listen_host, port);
    if (!bound) {
      log::Error("Failed to listen on address %q, err: %v", address_, bound.error());
      is_running_.store(0);
      return base::Fail(
          base::Sprintf("Failed to listen on address %q, err: %v", address_, bound.error()));
    }
  }
  bound_port_.store(*bound);
  forwarder_ = base::NamedThread("mvport-forward", [this] { Forward(); });
  if (srv_) {
    srv_->Serve();
  } else {
    listener_->Serve();
  }
  health::Register(name_, [this] { return Health(); });
  log::Info("Tailer %s started", name_);
  return base::Ok();
}

void Tailer::Stop() {
  int32_t expected = 1;
  if (!is_running_.compare_exchange_strong(expected, 0)) return;
  stopped_ = true;
  const auto give_up = [this] { handover_.cancel(); };
  if (srv_) srv_->Shutdown(options_.stop_limit, give_up);
  if (listener_) listener_->Shutdown(options_.stop_limit, give_up);
  // Stopped before the forwarding task ends, so that a forwarding task waiting in Ingest for a
  // pipeline that has already ended gives up and can take its stop.
  if (auto st = ing_->Stop(); !st) log::Error("Failed stopping ingester: %v", st.error());
  (void)stop_forward_.Send(base::Background(), true);
  forwarder_.join();
  handover_.cancel();
  health::UnRegister(name_);
  log::Info("Tailer %s stopped.", name_);
}

std::shared_ptr<health::Health> Tailer::Health() const {
  auto h = std::make_shared<health::Health>();
  h->Status = std::string(health::kStatusOK);
  h->Metrics["running"] = is_running_.load() == 1;
  h->Metrics["component"] = std::string("tailer");
  return h;
}

bool Tailer::HandOver(IncomingData batch) {
  const size_t n = batch.observations.size();
  if (auto st = data_.Send(handover_.ctx, std::move(batch)); !st) {
    log::Warn("%s is stopping: dropped a batch of %d observations", name_, n);
    return false;
  }
  return true;
}

bool Tailer::IdentityMatches(const std::vector<types::FlattenedObservation>& records) {
  const std::string config_id = runtime::GetConfigID();
  const std::string tag = runtime::GetTag();
  for (const auto& r : records) {
    if (r.ConfigID != config_id) {
      log::Error(
          "Collect endpoint is called with a config ID which does not match heavy agent's config "
          "id");
      return false;
    }
    if (r.Tag != tag) {
      log::Error("Collect endpoint is called with tag %q which does not match heavy agent's tag %q",
                 r.Tag, tag);
      return false;
    }
  }
  return true;
}

void Tailer::Forward() {
  std::optional<IncomingData> batch;
  std::optional<bool> stop;
  base::Select sel;
  sel.Recv(data_, &batch);
  const int k_stop = sel.Recv(stop_forward_, &stop);
  while (true) {
    if (sel.Wait() == k_stop) return;
    if (!batch) continue;
    ForwardBatch(*batch);
    batch.reset();
  }
}

void Tailer::ForwardBatch(IncomingData& batch) {
  const size_t n = batch.observations.size();
  const int64_t custom_size = n == 0 ? 0 : batch.size / static_cast<int64_t>(n);
  std::vector<ilog::Message> msgs;
  msgs.reserve(n);
  for (const auto& r : batch.observations) {
    ilog::Message& m = msgs.emplace_back();
    m.ID = src_name_;
    m.Timestamp = r.Timestamp;
    m.Fields = types::FlattenedObsToFieldMap(r);
    m.CustomSize = custom_size;
  }
  log::Info("Received %d observation from host %q. %d of them were invalid", msgs.size(),
            batch.host, 0);
  const bool trace = log::TraceOn();
  for (auto& m : msgs) {
    if (trace) {
      log::Trace("Ingesting message with src id: %q, fields: %s", m.ID, ilog::MapText(m.Fields));
    }
    ing_->Ingest(std::move(m));
  }
}

base::Result<std::unique_ptr<Tailer>> NewTailer(const types::SourceDef& def,
                                                std::shared_ptr<types::Ingester> ing,
                                                TailerOptions options) {
  if (def.Protocol != "http" && def.Protocol != "tcp") {
    return base::Fail(base::Sprintf("Protocol %q is not supported by mvport tailer", def.Protocol));
  }
  std::unique_ptr<Tailer> t(new Tailer(def, std::move(ing), std::move(options)));
  if (def.Protocol == "http") {
    t->srv_ = std::make_unique<HTTPServer>(t.get());
  } else {
    t->listener_ = std::make_unique<TCPServer>(t.get());
  }
  return t;
}

}  // namespace mv::input::mvport
