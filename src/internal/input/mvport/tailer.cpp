#include "internal/input/mvport/tailer.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "base/sprintf.h"
#include "base/strings.h"
#include "base/task/select.h"
#include "internal/ilog/message.h"
#include "internal/input/mvport/conn_server.h"
#include "internal/input/mvport/decode.h"
#include "internal/runtime/runtime.h"
#include "pkg/log/log.h"

namespace mv::input::mvport {

namespace {

// The options with the empty environment in place of none.
TailerOptions Completed(TailerOptions o) {
  o.env = runtime::OrEmpty(std::move(o.env));
  return o;
}

using SteadyTime = std::chrono::steady_clock::time_point;
using Event = ConnServer::Event;
using Next = ConnServer::Next;

// Bytes in flight are taken from the budget in steps of this size, and read in chunks of it.
constexpr size_t kReadChunk = size_t{64} << 10;
// A TCP connection's share of one worker turn, so that one fast sender does not starve the rest.
constexpr size_t kTurnBytes = size_t{1} << 20;

SteadyTime Now() { return std::chrono::steady_clock::now(); }

const char* const kConfigIDMismatch =
    "Collect endpoint is called with a config ID which does not match heavy agent's config id";
const char* const kTagMismatch =
    "Collect endpoint is called with tag %q which does not match heavy agent's tag %q";

// Logs why a batch from `host` is refused, by the tailer `name`.
void LogRefusal(const DecodeOutcome& o, const std::optional<Identity>& want,
                const std::string& name, const std::string& host) {
  switch (o.kind) {
    case DecodeOutcome::Kind::kOk:
      return;
    case DecodeOutcome::Kind::kInvalid:
      log::Error("Failed to unmarshal body into FlattenedObservation array, err: %v", o.error);
      return;
    case DecodeOutcome::Kind::kForeignConfigID:
      log::Error(kConfigIDMismatch);
      return;
    case DecodeOutcome::Kind::kForeignTag:
      log::Error(kTagMismatch, o.tag, std::string(want ? want->tag : ""));
      return;
    case DecodeOutcome::Kind::kTooManyRecords:
      log::Error("%s refuses a batch of host %q: it holds more than %d records", name, host,
                 kMaxBatchRecords);
      return;
  }
}

// What a batch of `bytes` bytes may take in decoded records at a time.
size_t SliceCostOf(size_t bytes) { return std::min(kSliceCost, kRecordCostPerByte * bytes); }

size_t CostOf(const std::vector<records::FlattenedObservation>& records) {
  size_t n = 0;
  for (const auto& r : records) n += RecordCost(r);
  return n;
}

ConnServer::Settings Settings(const std::string& name, const std::string& address,
                              const TailerOptions& o, std::chrono::nanoseconds first_wait,
                              bool close_waiting_on_stop) {
  return {
      .name = name,
      .address = address,
      .workers = kWorkers,
      .max_conns = o.max_conns,
      .max_conns_per_address = o.max_conns_per_address,
      .first_wait = first_wait,
      .close_waiting_on_stop = close_waiting_on_stop,
  };
}

// Room for `n` bytes in `res`, taken in whole read chunks.
bool Reserve(Reservation& res, size_t n, SteadyTime deadline) {
  if (n <= res.bytes()) return true;
  return res.GrowTo((n + kReadChunk - 1) / kReadChunk * kReadChunk, deadline);
}

}  // namespace

// The HTTP side: cpp-httplib parses and answers each request, on a stream of ours that bounds
// every read by the request's deadline; the connection's waits (for its first byte, for its
// headers, between requests) happen on the poll task, not on a worker.
class HTTPServer {
 public:
  explicit HTTPServer(Tailer* t)
      : t_(t),
        conns_(Settings(t->Name(), t->address_, t->options_, t->options_.first_byte_idle, true),
               [this](ConnServer::Conn& c, Event ev) { return Handle(c, ev); }) {
    srv_.set_payload_max_length(t->options_.max_batch_bytes);
    srv_.Post(std::string(kCollectPath),
              [this](const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& reader) { res.status = Collect(req, reader); });
  }

  base::Result<int> Listen(const std::string& host, int port) {
    return conns_.Listen(host, host.empty() ? "0.0.0.0" : host, port);
  }
  void Serve() { conns_.Serve(); }
  void Shutdown(std::chrono::nanoseconds limit, const std::function<void()>& give_up) {
    conns_.Shutdown(limit, [&] {
      log::Warn("%s: requests still in progress after %v, giving up on their batches", t_->Name(),
                limit);
      give_up();
    });
  }
  const ConnServer& conns() const { return conns_; }

 private:
  // The library's server, for its request parsing and routing alone.
  class Router : public httplib::Server {
   public:
    bool ServeOne(httplib::Stream& s, bool close_connection, bool& connection_closed) {
      return process_request(s, close_connection, connection_closed, nullptr);
    }
  };

  // One connection: its bytes read ahead (a request's header block and body are gathered before
  // a worker serves it) and the deadline of the request in progress.
  class Conn final : public ConnServer::State, public httplib::Stream {
   public:
    Conn(const ConnServer::Conn& c, int cut, Reservation held)
        : held(std::move(held)), fd_(c.fd), cut_(cut) {
      const size_t colon = c.peer.rfind(':');
      ip_ = c.address;
      if (colon != std::string::npos) port_ = std::atoi(c.peer.c_str() + colon + 1);
    }

    // Reads what the socket holds now, up to what the request in progress needs (`Needed`);
    // false at the end of the stream or on an error. Past the header block the bytes are taken
    // from the budget first; without room the reading stops (`no_room`).
    bool ReadAhead(size_t max_body) {
      Compact();
      while (true) {
        const size_t need = Needed(max_body);
        if (need == 0 || Buffered() >= need || no_room) return true;
        const size_t step = std::clamp(need - Buffered(), kReadBufferSize, kReadChunk);
        const size_t old = buf_.size();
        if (header_end_ != std::string::npos && !Reserve(held, old + step, Now())) {
          no_room = true;
          return true;
        }
        buf_.resize(old + step);
        const ssize_t n = ::recv(fd_, buf_.data() + old, step, MSG_DONTWAIT);
        buf_.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      }
    }
    size_t Buffered() const { return buf_.size() - off_; }
    bool HeadersComplete() { return HeaderEnd() != std::string::npos; }

    // The bytes of the request in progress to have before a worker serves it: the header block
    // (up to its bound while it is incomplete), then the body its framing declares. 0 when
    // waiting would not help (a body past `max_body`, a framing the server refuses): the
    // server answers that one at once.
    size_t Needed(size_t max_body) {
      const size_t head = HeaderEnd();
      if (head == std::string::npos) return kMaxHeaderBytes;
      const std::string_view v(buf_.data() + off_, Buffered());
      bool chunked = false;
      std::optional<uint64_t> length;
      bool bad = false;
      EachHeader(v.substr(0, head),
                 [&](std::string_view name, std::string_view value, size_t, size_t) {
                   if (base::EqualFold(name, "Transfer-Encoding")) {
                     chunked = chunked || base::ToLower(value).find("chunked") != std::string::npos;
                   } else if (base::EqualFold(name, "Content-Length")) {
                     uint64_t n = 0;
                     bad = bad || value.empty() || value.size() > 19;
                     for (char c : value) {
                       bad = bad || c < '0' || c > '9';
                       n = n * 10 + static_cast<uint64_t>(c - '0');
                     }
                     length = n;
                   }
                 });
      if (bad) return 0;
      if (chunked) return ChunkedNeeded(v, head, max_body);
      if (!length) return head;
      return *length > max_body ? 0 : head + static_cast<size_t>(*length);
    }

    Reservation held;      // the budget's share for the buffered bytes past a header block
    bool no_room = false;  // the budget had no room for the rest of the request
    bool started = false;  // a request's first bytes arrived
    bool failed = false;   // a read ended early (deadline, end of stream, error)
    SteadyTime deadline;   // of the request in progress
    int served = 0;

    bool is_readable() const override {
      return Buffered() > 0 || WaitFd(fd_, POLLIN, cut_, deadline);
    }
    bool is_writable() const override { return WaitFd(fd_, POLLOUT, cut_, Now() + kWriteTimeout); }
    ssize_t read(char* ptr, size_t size) override {
      if (Buffered() == 0) {
        buf_.clear();
        off_ = 0;
        while (true) {
          if (!WaitFd(fd_, POLLIN, cut_, deadline)) {
            failed = true;
            return -1;
          }
          buf_.resize(kReadBufferSize);
          const ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), MSG_DONTWAIT);
          buf_.resize(n > 0 ? static_cast<size_t>(n) : 0);
          if (n > 0) break;
          if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
            failed = true;
            return n == 0 ? 0 : -1;
          }
        }
      }
      const size_t k = std::min(size, Buffered());
      std::memcpy(ptr, buf_.data() + off_, k);
      off_ += k;
      return static_cast<ssize_t>(k);
    }
    ssize_t write(const char* ptr, size_t size) override {
      const SteadyTime limit = Now() + kWriteTimeout;
      while (true) {
        const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !WaitFd(fd_, POLLOUT, cut_, limit)) {
          return -1;
        }
      }
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
      ip = ip_;
      port = port_;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
      sockaddr_storage ss{};
      socklen_t len = sizeof(ss);
      ip.clear();
      port = 0;
      if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return;
      char buf[INET6_ADDRSTRLEN] = {};
      if (ss.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
        inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof(buf));
        port = ntohs(a->sin6_port);
      } else {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &a->sin_addr, buf, sizeof(buf));
        port = ntohs(a->sin_port);
      }
      ip = buf;
    }
    socket_t socket() const override { return fd_; }

    // A client that waits for "100 Continue" before it sends its body is told to go on here,
    // where the body is gathered; the header is taken out of the request, so that the server
    // does not say it a second time.
    void AnswerExpect() {
      if (expect_done_) return;
      expect_done_ = true;
      const size_t head = HeaderEnd();
      std::optional<std::pair<size_t, size_t>> line;
      EachHeader(std::string_view(buf_.data() + off_, head),
                 [&](std::string_view name, std::string_view value, size_t from, size_t to) {
                   if (base::EqualFold(name, "Expect") && base::EqualFold(value, "100-continue")) {
                     line = {from, to};
                   }
                 });
      if (!line) return;
      buf_.erase(off_ + line->first, line->second - line->first);
      header_end_ -= line->second - line->first;
      constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      (void)write(kContinue.data(), kContinue.size());
    }

    // For the next request: what was read past this one moves to the front.
    void NextRequest() {
      header_end_ = std::string::npos;
      expect_done_ = false;
      chunk_at_ = 0;
      no_room = false;
      Compact();
    }

   private:
    // Calls `fn(name, value, from, to)` for each header line of the header block `block` (the
    // request line skipped), `from` and `to` the line's bounds with its line end.
    template <typename Fn>
    static void EachHeader(std::string_view block, Fn fn) {
      size_t at = block.find('\n') + 1;
      while (at > 0 && at < block.size()) {
        const size_t end = std::min(block.find('\n', at), block.size() - 1);
        const std::string_view line = block.substr(at, end - at);
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
          fn(base::TrimSpace(line.substr(0, colon)), base::TrimSpace(line.substr(colon + 1)), at,
             end + 1);
        }
        at = end + 1;
      }
    }

    // One past the header block's blank line, from the request's start; npos while incomplete.
    size_t HeaderEnd() {
      if (header_end_ != std::string::npos) return header_end_;
      const std::string_view v(buf_.data() + off_, std::min(Buffered(), kMaxHeaderBytes + 4));
      const size_t crlf = v.find("\r\n\r\n");
      const size_t lf = v.find("\n\n");
      if (crlf != std::string_view::npos && (lf == std::string_view::npos || crlf < lf)) {
        header_end_ = crlf + 4;
      } else if (lf != std::string_view::npos) {
        header_end_ = lf + 2;
      }
      return header_end_;
    }

    // `Needed` for a chunked body that starts at `head`: the chunks are followed from where the
    // last look stopped.
    size_t ChunkedNeeded(std::string_view v, size_t head, size_t max_body) {
      // A little more than the body's bound, for the chunks' own lines.
      const size_t most = head + max_body + kMaxHeaderBytes;
      const size_t more = std::min(v.size() + kReadChunk, most);
      size_t p = std::max(chunk_at_, head);
      while (true) {
        chunk_at_ = p;
        const size_t nl = v.find('\n', p);
        if (nl == std::string_view::npos) return v.size() >= most ? 0 : more;
        uint64_t size = 0;
        size_t digits = 0;
        for (size_t i = p; i < nl && std::isxdigit(static_cast<unsigned char>(v[i])); ++i) {
          if (++digits > 15) return 0;
          const char c = v[i];
          size = size * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        if (digits == 0) return 0;
        if (size == 0) {  // the trailer section, up to its blank line
          for (size_t q = nl + 1;;) {
            const size_t e = v.find('\n', q);
            if (e == std::string_view::npos) return v.size() >= most ? 0 : more;
            if (e == q || (e == q + 1 && v[q] == '\r')) return e + 1;
            q = e + 1;
          }
        }
        const uint64_t next = nl + 1 + size + 2;  // the data and its CRLF
        if (next > most) return 0;
        if (next > v.size()) return static_cast<size_t>(next);
        p = static_cast<size_t>(next);
      }
    }

    // Drops the bytes read already, and a large buffer's room once it is small again.
    void Compact() {
      if (off_ == 0) return;
      buf_.erase(0, off_);
      off_ = 0;
      if (buf_.capacity() > 4 * kMaxHeaderBytes && buf_.size() < kMaxHeaderBytes) {
        buf_.shrink_to_fit();
      }
    }

    const int fd_;
    const int cut_;
    std::string ip_;
    int port_ = 0;
    std::string buf_;
    size_t off_ = 0;
    size_t header_end_ = std::string::npos;
    size_t chunk_at_ = 0;
    bool expect_done_ = false;
  };

  Next Handle(ConnServer::Conn& c, Event ev) {
    if (ev == Event::kStopping || (!c.state && ev != Event::kReadable)) return Next::kClose;
    if (!c.state) c.state = std::make_unique<Conn>(c, conns_.cut_fd(), t_->budget_.Empty());
    auto& s = static_cast<Conn&>(*c.state);
    c.buffered = false;
    c.in_request = false;
    if (ev == Event::kExpired) {
      // A request whose body did not all come in time is served with what came: its reads
      // fail at once, and it is answered as a body that ended early.
      if (!s.started || !s.HeadersComplete()) return Next::kClose;
    } else {
      if (!s.started) {
        s.started = true;
        s.deadline = Now() + t_->options_.request_deadline;
        c.deadline = s.deadline;
      }
      const bool open = s.ReadAhead(t_->options_.max_batch_bytes);
      if (!s.HeadersComplete()) {
        // Waits for the rest of the header block off the workers; a block that does not end
        // within the bound, or a stream that ended first, is not a request.
        return open && s.Buffered() < kMaxHeaderBytes ? Next::kWait : Next::kClose;
      }
      // And for the body: a slow one holds no worker.
      const size_t need = s.Needed(t_->options_.max_batch_bytes);
      c.in_request = open && !s.no_room && need != 0 && s.Buffered() < need;
      if (c.in_request) {
        s.AnswerExpect();
        return Next::kWait;
      }
    }
    const bool close_connection = ++s.served >= kMaxRequestsPerConn || conns_.stopping();
    bool closed = false;
    current_ = &s;
    const bool ok = srv_.ServeOne(s, close_connection, closed);
    current_ = nullptr;
    // A request whose bytes did not all come leaves the stream at an unknown place.
    if (!ok || closed || close_connection || s.failed) return Next::kClose;
    s.started = false;
    s.NextRequest();
    c.buffered = s.Buffered() > 0;
    c.deadline = Now() + t_->options_.idle_timeout;
    return Next::kWait;
  }

  int Collect(const httplib::Request& req, const httplib::ContentReader& reader) {
    const std::string tag = req.get_header_value("X-MV-Tag");
    const std::string host = req.get_header_value("X-MV-Host");
    int status = 0;
    const runtime::Config& own_instance = t_->options_.env->settings;
    if (req.get_header_value("X-MV-Config-Id") != own_instance.ConfigID) {
      log::Error(kConfigIDMismatch);
      status = 401;
    } else if (const std::string& own = own_instance.Tag; tag != own) {
      log::Error(kTagMismatch, tag, own);
      status = 401;
    }
    const size_t max = t_->options_.max_batch_bytes;
    const SteadyTime deadline = current_ ? current_->deadline : Now() + kRequestDeadline;
    std::string body;
    // The share the connection took for the body it read ahead.
    Reservation held = current_ ? std::move(current_->held) : t_->budget_.Empty();
    bool too_long = false;
    bool no_room = false;
    // A refused request's body is read and thrown away, so that the connection stays usable.
    const bool read = reader([&](const char* data, size_t n) {
      if (status != 0) return true;
      if (body.size() + n > max) {
        too_long = true;
        return false;
      }
      if (!Reserve(held, body.size() + n, deadline)) {
        no_room = true;
        return false;
      }
      body.append(data, n);
      return true;
    });
    if (status != 0) return status;
    if (too_long || (!read && DeclaredLength(req) > max)) return 413;
    if (no_room) {
      log::Warn("%s: no room for a request's body of host %q: %d bytes are in flight", t_->Name(),
                host, t_->budget_.used());
      return 503;
    }
    if (!read) {
      log::Error("Failed to read request body, err: %v", "the body ended early");
      return 500;
    }
    if (log::TraceOn()) log::Trace("Authenticated call from host %q with tag %q", host, tag);
    IncomingData batch;
    batch.host = host;
    batch.size = static_cast<int64_t>(body.size());
    switch (t_->Decode(body, host, std::nullopt, batch)) {
      case DecodeOutcome::Kind::kOk:
        break;
      case DecodeOutcome::Kind::kTooManyRecords:
        return 413;
      default:
        return 400;
    }
    if (batch.rest < body.size()) batch.text = std::move(body);
    batch.held = std::move(held);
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
  Router srv_;
  ConnServer conns_;
  // The connection this worker serves, for the request handler.
  static thread_local Conn* current_;
};

thread_local HTTPServer::Conn* HTTPServer::current_ = nullptr;

// The TCP side: one JSON array per line, read as bytes arrive.
class TCPServer {
 public:
  explicit TCPServer(Tailer* t)
      : t_(t),
        conns_(Settings(t->Name(), t->address_, t->options_, t->options_.conn_deadline, false),
               [this](ConnServer::Conn& c, Event ev) { return Handle(c, ev); }) {}

  base::Result<int> Listen(const std::string& host, int port) {
    return conns_.Listen(host, host, port);
  }
  void Serve() { conns_.Serve(); }
  // Closes the listener, waits up to `limit` for the open connections to end, then cuts them
  // (after `give_up` released those waiting for the queue).
  void Shutdown(std::chrono::nanoseconds limit, const std::function<void()>& give_up) {
    conns_.Shutdown(limit, [&] {
      log::Warn("%s: cutting the connections still open after %v", t_->Name(), limit);
      give_up();
    });
  }
  const ConnServer& conns() const { return conns_; }

 private:
  struct Conn final : ConnServer::State {
    std::string pending;
    size_t scan_from = 0;
    Reservation held;
    // The pending line's length at which its first record is looked at next (doubling, so that
    // the looks cost as much as one pass); 0 once it passed.
    size_t check_at = kReadChunk;
  };

  Next Handle(ConnServer::Conn& c, Event ev) {
    const std::string& name = t_->Name();
    if (!c.state) {
      log::Debug("%s is serving connection from remote addr: %s", name, c.peer);
      auto s = std::make_unique<Conn>();
      s->held = t_->budget_.Empty();
      c.state = std::move(s);
    }
    auto& s = static_cast<Conn&>(*c.state);
    std::string read_err;
    bool too_long = false;
    bool gave_up = false;
    bool ended = false;
    bool foreign = false;
    const size_t max = t_->options_.max_batch_bytes;
    if (ev == Event::kExpired) {
      read_err = "read tcp " + c.peer + ": i/o timeout";
    } else if (ev == Event::kStopping) {
      read_err = "use of closed network connection: the tailer is stopping";
    }
    size_t turn = 0;
    while (read_err.empty() && !too_long && !gave_up && !ended && !foreign && turn < kTurnBytes) {
      const size_t old = s.pending.size();
      if (!Reserve(s.held, old + kReadChunk, c.deadline)) {
        read_err = Now() >= c.deadline ? "read tcp " + c.peer + ": i/o timeout"
                                       : "use of closed network connection: the tailer is stopping";
        break;
      }
      s.pending.resize(old + kReadChunk);
      const ssize_t k = ::recv(c.fd, s.pending.data() + old, kReadChunk, MSG_DONTWAIT);
      s.pending.resize(old + (k > 0 ? static_cast<size_t>(k) : 0));
      if (k == 0) {
        ended = true;  // a last line without its newline is dropped
        break;
      }
      if (k < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) read_err = std::strerror(errno);
        break;
      }
      turn += static_cast<size_t>(k);
      size_t start = 0;
      size_t nl;
      while (!too_long && !gave_up &&
             (nl = s.pending.find('\n', s.scan_from)) != std::string::npos) {
        std::string_view line(s.pending.data() + start, nl + 1 - start);
        start = nl + 1;
        s.scan_from = start;
        Reservation line_held = s.held.Split(line.size());
        s.check_at = kReadChunk;
        if (line.size() > max) {
          too_long = true;
        } else if (!Line(line, c.peer, std::move(line_held))) {
          gave_up = true;
        }
      }
      if (start > 0) s.pending.erase(0, start);
      s.scan_from = s.pending.size();
      if (!too_long && s.pending.size() > max) too_long = true;
      if (!too_long && !gave_up && s.check_at != 0 && s.pending.size() >= s.check_at &&
          (foreign = ForeignLine(s, c.peer))) {
        break;
      }
    }
    if (!ended && read_err.empty() && !too_long && !gave_up && !foreign) {
      // Waiting for more: only the partial line stays counted.
      s.held.ShrinkTo(s.pending.size());
      c.buffered = turn >= kTurnBytes;
      return Next::kWait;
    }
    if (too_long) {
      log::Error("%s closes connection with remote addr: %s: a line is longer than %d bytes", name,
                 c.peer, max);
    }
    if (foreign) {
      log::Error("%s closes connection with remote addr: %s: its line is not from this agent", name,
                 c.peer);
    }
    if (!read_err.empty()) {
      log::Error("Failed reading bytes from connection with remote %q on %q, err: %v", c.peer,
                 t_->address_, read_err);
    }
    log::Trace("%s is closing connection with remote addr: %s", name, c.peer);
    return Next::kClose;
  }

  // Looks at the first record of the long line in progress: true (logged) when it is foreign or
  // malformed, so that the rest of the line need not be read.
  bool ForeignLine(Conn& s, const std::string& peer) const {
    const runtime::Config& own = t_->options_.env->settings;
    const Identity want{own.ConfigID, own.Tag};
    const std::optional<DecodeOutcome> o = CheckFirstRecord(s.pending, want);
    if (!o) {
      s.check_at = s.pending.size() * 2;
      return false;
    }
    s.check_at = 0;
    if (o->kind == DecodeOutcome::Kind::kOk) return false;
    LogRefusal(*o, want, t_->Name(), peer);
    return true;
  }

  // Handles one line with its newline; false when the hand-over gave up.
  bool Line(std::string_view line, const std::string& peer, Reservation held) {
    if (log::TraceOn()) {
      log::Trace("%s got message %q from remote %q", t_->Name(), std::string(line), peer);
    }
    const runtime::Config& own = t_->options_.env->settings;
    IncomingData batch;
    const std::string_view text = line.substr(0, line.size() - 1);
    if (t_->Decode(text, peer, Identity{own.ConfigID, own.Tag}, batch) !=
        DecodeOutcome::Kind::kOk) {
      return true;
    }
    if (batch.rest < text.size()) batch.text = std::string(text);
    batch.host = peer;
    batch.size = static_cast<int64_t>(line.size());
    batch.held = std::move(held);
    return t_->HandOver(std::move(batch));
  }

  Tailer* t_;
  ConnServer conns_;
};

Tailer::Tailer(const records::SourceDef& def, std::shared_ptr<types::Ingester> ing,
               TailerOptions options)
    : TailerBase({base::Sprintf("mv-%s-port-tailer-%d", def.Protocol, def.Port), ing}),
      address_(base::Sprintf("%s:%d", options.listen_host, def.Port)),
      ing_(std::move(ing)),
      def_(def),
      src_name_(def.Name()),
      options_(Completed(std::move(options))),
      handover_(base::WithCancel(base::Background())),
      budget_(std::max(options_.max_bytes_in_flight, options_.max_batch_bytes)) {}

Tailer::~Tailer() {
  (void)Stop();
  handover_.cancel();
}

base::Status Tailer::StartTasks() {
  if (stopped_) {
    return base::Fail(base::Sprintf("%s was stopped and does not start again", Name()));
  }
  const int port = static_cast<int>(def_.Port);
  base::Result<int> bound = base::Fail("no server");
  if (srv_) {
    bound = srv_->Listen(options_.listen_host, port);
    if (!bound) {
      log::Error("Failed to start server, err: %v", bound.error());
      return base::Fail(base::Sprintf("Failed to start server, err: %v", bound.error()));
    }
  } else {
    bound = listener_->Listen(options_.listen_host, port);
    if (!bound) {
      log::Error("Failed to listen on address %q, err: %v", address_, bound.error());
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
  log::Info("Tailer %s started", Name());
  return base::Ok();
}

void Tailer::EndProducer() {
  stopped_ = true;
  const auto give_up = [this] {
    handover_.cancel();
    budget_.Close();
  };
  if (srv_) srv_->Shutdown(options_.stop_limit, give_up);
  if (listener_) listener_->Shutdown(options_.stop_limit, give_up);
}

void Tailer::EndTasks() {
  (void)stop_forward_.Send(base::Background(), true);
  forwarder_.join();
  handover_.cancel();
}

void Tailer::Stopped() { log::Info("Tailer %s stopped.", Name()); }

std::shared_ptr<health::Health> Tailer::Health() const {
  auto h = HealthView();
  const ConnServer* conns = srv_ ? &srv_->conns() : listener_ ? &listener_->conns() : nullptr;
  if (conns != nullptr) {
    h->Metrics["connections"] = static_cast<double>(conns->open());
    h->Metrics["refused_connections"] = static_cast<double>(conns->refused());
    h->Metrics["evicted_connections"] = static_cast<double>(conns->evicted());
  }
  h->Metrics["bytes_in_flight"] = static_cast<double>(budget_.used());
  return h;
}

bool Tailer::HandOver(IncomingData batch) {
  const size_t n = batch.observations.size();
  if (auto st = data_.Send(handover_.ctx, std::move(batch)); !st) {
    log::Warn("%s is stopping: dropped a batch of %d observations", Name(), n);
    return false;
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

DecodeOutcome::Kind Tailer::Decode(std::string_view text, const std::string& host,
                                   const std::optional<Identity>& want, IncomingData& batch) {
  const DecodeOutcome o =
      CheckBatch(text, want, SliceCostOf(text.size()), kSliceRecords, batch.observations);
  if (o.kind == DecodeOutcome::Kind::kOk) {
    batch.records = o.examined;
    batch.rest = o.rest;
    batch.observations_cost = meter_.Add(CostOf(batch.observations));
    return o.kind;
  }
  LogRefusal(o, want, Name(), host);
  if (o.kind == DecodeOutcome::Kind::kInvalid && log::TraceOn()) {
    log::Trace("Body was: %v", std::string(text));
  }
  return o.kind;
}

void Tailer::ForwardBatch(IncomingData& batch) {
  const size_t n = batch.records;
  const int64_t custom_size = n == 0 ? 0 : batch.size / static_cast<int64_t>(n);
  log::Info("Received %d observation from host %q. %d of them were invalid", n, batch.host, 0);
  const bool trace = log::TraceOn();
  // One message at a time: each is built from its record and handed on.
  const auto forward = [&](const std::vector<records::FlattenedObservation>& records) {
    for (const auto& r : records) {
      ilog::Message m;
      m.ID = src_name_;
      m.Timestamp = r.Timestamp;
      m.Fields = records::FlattenedObsToFieldMap(r);
      m.CustomSize = custom_size;
      if (trace) {
        log::Trace("Ingesting message with src id: %q, fields: %s", m.ID, ilog::MapText(m.Fields));
      }
      ing_->Ingest(std::move(m));
    }
  };
  forward(batch.observations);
  batch.observations = {};
  batch.observations_cost.Reset();
  BatchReader reader(batch.text, batch.rest);
  std::vector<records::FlattenedObservation> slice;
  const size_t max_cost = SliceCostOf(static_cast<size_t>(batch.size));
  while (reader.Next(max_cost, kSliceRecords, slice)) {
    const RecordMeter::Charge charge = meter_.Add(CostOf(slice));
    forward(slice);
  }
}

base::Result<std::unique_ptr<Tailer>> NewTailer(const records::SourceDef& def,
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
