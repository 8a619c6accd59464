// The syslog server behind a syslog port: TCP, TLS and UDP listeners that cut what they receive
// into records, parse each one (syslog.h) and hand the parts on.
//
// The syslog port tailer makes one server, listens on its port, `Boot`s it on `Start` and
// `Kill`s and `Wait`s for it on `Stop`. Every listener binds when it is added, so the port is
// taken from then on.
//
// TCP and TLS connections are served from one event loop run by kLoopThreads threads, however
// many peers there are; a connection costs a descriptor and a few hundred bytes while it is idle
// (its read buffer exists only while it holds part of a record). A connection's records end at
// the split function, and a record that does not fit, with the bytes that end it, into 65536
// bytes ends the connection with a warning. The peers are bounded so that no peer can hold the
// port for others:
// - a TLS peer that has not finished its handshake within the handshake time-out is closed;
// - a connection that has brought no byte within the idle time-out of its start is closed; one
//   that has sent anything is kept until its peer closes it, however long it is quiet after
//   (a low-rate sender would otherwise write its next line into a closed socket);
// - at the connection limit (and when the process runs out of descriptors) a new connection is
//   admitted by closing one already open: first the oldest still in its handshake, then the
//   oldest that has not sent a byte, then the one idle the longest. A sender that keeps talking
//   is so never closed for peers that only hold connections open. A connection that cannot be
//   admitted (every open one is waiting on the hand-over) is closed at once and counted as
//   refused. The first time the limit is reached a warning says so; it is said again only after
//   the count has fallen below half the limit.
//
// A UDP listener asks the kernel for a large receive buffer (SO_RCVBUFFORCE where the process
// may, else SO_RCVBUF, which the kernel caps at net.core.rmem_max; a smaller grant is logged),
// reads up to kDatagramBatch datagrams per system call and hands them to a parsing task through
// a queue of kDatagramQueue such reads; every record the split yields from a datagram is handed
// on, in order. Datagrams the kernel drops because the buffer is full are counted by the kernel
// (SO_RXQ_OVFL); the count is in the server's stats and a warning reports new drops at most
// every 10 s.
//
// Parsed messages are handed over on the `incoming` channel given to the server, which the tailer
// keeps unbuffered, so a slow consumer stops the reading of connections (the senders then wait)
// and lets the UDP socket's buffer overflow. Connections hand their batches to a queue of
// kHandOverQueue batches emptied by one hand-over task; a connection that finds the queue full
// stops reading until there is room, so the event loop itself never waits for the consumer. A
// hand-over carries every message cut from what one read brought (at most kMaxBatch), so that a
// busy port wakes the consumer once per read rather than once per line; a connection hands its
// batch over before it waits for more bytes, so a message never waits for the next one. `Kill`
// closes the listeners and every open connection and makes a task waiting on the hand-over give
// up, so it never hangs behind a stalled consumer.
//
// Thread-safety: the Listen calls, `SetTlsPeerNameFunc` and `Boot` come from one thread before
// the server runs; `Kill` and `Stats` may be called from any thread; `Wait` from one thread
// after `Kill`.
#pragma once

#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/task/chan.h"
#include "internal/input/net/syslog.h"
#include "pkg/bufioext/scanner.h"
#include "pkg/tlsext/tls.h"

namespace mv::input::net {

inline constexpr size_t kMaxRecordSize = 65536;
inline constexpr size_t kDatagramSize = 65536;
// Datagrams read by one recvmmsg call, and such reads queued for the parsing task.
inline constexpr size_t kDatagramBatch = 32;
inline constexpr size_t kDatagramQueue = 16;
// Most messages in one hand-over.
inline constexpr size_t kMaxBatch = 256;
// Batches of connections waiting for the hand-over task before connections stop reading.
inline constexpr size_t kHandOverQueue = 16;
// Threads of the event loop that serves every TCP and TLS connection of a server.
inline constexpr int kLoopThreads = 2;

// Defaults of the listener settings.
inline constexpr size_t kDefaultMaxConnections = 1024;
inline constexpr std::chrono::nanoseconds kDefaultIdleTimeout = std::chrono::minutes(5);
inline constexpr std::chrono::nanoseconds kDefaultHandshakeTimeout = std::chrono::seconds(10);
inline constexpr size_t kDefaultUDPReceiveBuffer = 8 << 20;

// The bounds of a server's listeners; a zero value takes its default.
struct ListenerOptions {
  // Open TCP and TLS connections (of every listener of the server together).
  size_t max_connections = 0;
  // How long a connection may stay without its first byte before it is closed.
  std::chrono::nanoseconds idle_timeout{0};
  // How long a TLS peer has for its handshake, from its connection.
  std::chrono::nanoseconds handshake_timeout{0};
  // The receive buffer asked for each UDP socket, in bytes.
  size_t udp_receive_buffer = 0;

  // A copy with every zero value replaced by its default.
  ListenerOptions Resolved() const;
};

// What a server has seen so far; counts are since the server was made.
struct ServerStats {
  int64_t connections = 0;      // TCP and TLS connections open now
  int64_t max_connections = 0;  // the limit in force
  int64_t closed_at_limit = 0;  // open connections closed to admit new ones
  int64_t refused = 0;          // connections closed at once, and failed accepts
  int64_t idle_closed = 0;      // connections closed after the idle time-out
  int64_t handshake_timeouts = 0;
  int64_t udp_receive_buffer = 0;  // bytes the kernel granted (the largest of the UDP sockets)
  int64_t udp_kernel_drops = 0;    // datagrams the kernel dropped for a full receive buffer
};

// The messages of one hand-over, in the order received: those cut from what one read of a
// connection returned, or from the datagrams waiting in the queue.
using Batch = std::vector<Parts>;

// Names the peer of a TLS connection after its handshake and says whether it is accepted.
using TlsPeerNameFunc = std::function<std::pair<std::string, bool>(SSL* ssl)>;

// The message format of a port: how byte streams are cut into records, and the parser chosen
// for each record by detection.
class PortFormat {
 public:
  explicit PortFormat(bufioext::SplitFunc split) : split_(std::move(split)) {}
  const bufioext::SplitFunc& GetSplitFunc() const { return split_; }
  // RFC 5424 or RFC 3164 as `IsRFC5424` decides; `now` is the time of receipt.
  Parts Parse(std::string_view record, std::chrono::system_clock::time_point now) const {
    return ParseRecord(record, now);
  }

 private:
  bufioext::SplitFunc split_;
};

// `split` for streams: a record that does not fit ends the connection rather than being handed
// on in pieces.
bufioext::SplitFunc StreamSplit(bufioext::SplitFunc split);

// Cuts the byte stream of one TCP or TLS connection into records as its reads bring it, with the
// port's split function (made with `StreamSplit`): the records within a read are views into it, and
// only the start of a record not yet ended is kept for the next read (nothing while the connection
// is idle). A record that does not fit, with the bytes that end it, into kMaxRecordSize bytes ends
// the stream, as does a failing split or one that keeps giving empty records without consuming.
// Octet counts are not decoded: a count is read as the start of its record's text.
//
// One per connection; not thread-safe.
class StreamCutter {
 public:
  // Why a stream has to end; `reason` is empty for a split that kept giving empty records.
  struct Stop {
    bool too_long = false;
    std::string reason;
  };

  // `split` must outlive the cutter.
  explicit StreamCutter(const bufioext::SplitFunc* split) : split_(split) {}

  // Cuts what one read brought (`eof`: the stream ended after it), calling `emit` with each
  // record, which is valid only during the call. A Stop when the stream must end here.
  template <typename Emit>
  std::optional<Stop> Feed(std::string_view chunk, bool eof, Emit&& emit) {
    while (true) {
      std::string_view data;
      const bool from_held = !held_.empty();
      if (from_held) {
        const size_t n = std::min(chunk.size(), kMaxRecordSize - held_.size());
        held_.append(chunk.data(), n);
        chunk.remove_prefix(n);
        data = held_;
      } else {
        data = chunk;
        chunk = {};
      }
      const bool last = eof && chunk.empty();
      size_t used = 0;
      if (std::optional<Stop> stop = Cut(data, last, &used, emit)) return stop;
      const std::string_view rest = data.substr(used);
      if (!last && rest.size() >= kMaxRecordSize) return Stop{.too_long = true, .reason = {}};
      if (from_held) {
        held_.erase(0, used);
      } else {
        held_.assign(rest);
      }
      if (held_.empty() && held_.capacity() > 4096) held_ = std::string();
      if (chunk.empty()) return std::nullopt;
    }
  }

  // The bytes of the unfinished record held for the next read.
  size_t held() const { return held_.size(); }
  // Forgets what is held and frees its buffer (the connection is closed).
  void Release() { held_ = std::string(); }

 private:
  // More empty records in a row than this, with no byte consumed, end a stream.
  static constexpr int kMaxEmptyTokens = 100;

  template <typename Emit>
  std::optional<Stop> Cut(std::string_view data, bool at_eof, size_t* used, Emit& emit) {
    int empty = 0;
    while (true) {
      const std::string_view rest = data.substr(*used);
      if (rest.empty() && !at_eof) return std::nullopt;
      bufioext::SplitResult r = (*split_)(rest, at_eof);
      if (r.error) return Stop{.too_long = false, .reason = r.error->String()};
      if (r.advance > rest.size())
        return Stop{.too_long = false, .reason = std::string(bufioext::kErrNegativeAdvance)};
      *used += r.advance;
      if (r.token) {
        emit(*r.token);
        if (r.advance > 0) {
          empty = 0;
        } else if (++empty > kMaxEmptyTokens) {
          return Stop{};
        }
        continue;
      }
      if (r.advance > 0) continue;
      return std::nullopt;
    }
  }

  const bufioext::SplitFunc* split_;
  std::string held_;
};

class SyslogServer {
 public:
  virtual ~SyslogServer() = default;
  // `address` is "host:port"; an empty host listens on all interfaces, port 0 on a free port.
  virtual base::Status ListenTCP(const std::string& address) = 0;
  virtual base::Status ListenTCPTLS(const std::string& address, tlsext::TLSConfigPtr tls) = 0;
  virtual base::Status ListenUDP(const std::string& address) = 0;
  virtual void SetTlsPeerNameFunc(TlsPeerNameFunc fn) = 0;
  // Starts the tasks of every listener added so far.
  virtual base::Status Boot() = 0;
  // Closes the listeners and open connections; the tasks end soon after.
  virtual base::Status Kill() = 0;
  // Returns once every task of the server has ended.
  virtual void Wait() = 0;
  // The port of the listener added last (the chosen one when it asked for port 0); 0 when none.
  virtual int LocalPort() const = 0;
  virtual ServerStats Stats() const = 0;
};

// Parsed messages go to `incoming`; `now` gives the time of receipt (null: the system clock).
std::unique_ptr<SyslogServer> NewSyslogServer(
    PortFormat format, base::Chan<Batch> incoming,
    std::function<std::chrono::system_clock::time_point()> now = nullptr,
    ListenerOptions options = {});

// "host:port" of an address, an IPv6 host in square brackets; an IPv4 address mapped into IPv6
// prints as IPv4.
std::string FormatPeer(const std::string& ip, int port);

}  // namespace mv::input::net
