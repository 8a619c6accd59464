// The syslog server behind a syslog port: TCP, TLS and UDP listeners that cut what they receive
// into records, parse each one (syslog.h) and hand the parts on.
//
// The syslog port tailer makes one server, listens on its port, `Boot`s it on `Start` and
// `Kill`s and `Wait`s for it on `Stop`. Every listener binds when it is added, so the port is
// taken from then on. A TCP or TLS listener runs one accepting task and one reading task per
// connection; a connection's records end at the split function, and a record that does not fit,
// with the bytes that end it, into 65536 bytes ends the connection with a warning. A UDP
// listener runs a receiving task and a parsing task with a queue of 10 datagrams between them;
// every record the split yields from a datagram is handed on, in order.
//
// Parsed messages are handed over on the `incoming` channel given to the server, which the tailer
// keeps unbuffered, so a slow consumer stops the reading of connections (the senders then wait)
// and lets the UDP socket's buffer overflow. A hand-over carries every message cut from what one
// read brought (at most kMaxBatch), so that a busy port wakes the consumer once per read rather
// than once per line; a connection's reader hands its batch over before it waits for more bytes,
// so a message never waits for the next one. `Kill` closes the listeners and every open
// connection and makes a task waiting on the hand-over give up, so it never hangs behind a
// stalled consumer.
//
// Thread-safety: the Listen calls, `SetTlsPeerNameFunc` and `Boot` come from one thread before
// the server runs; `Kill` may be called from any thread; `Wait` from one thread after `Kill`.
#pragma once

#include <openssl/ssl.h>

#include <functional>
#include <memory>
#include <string>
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
inline constexpr int kUDPReceiveBuffer = 65536;
inline constexpr size_t kDatagramQueue = 10;
// Most messages in one hand-over.
inline constexpr size_t kMaxBatch = 256;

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
};

// Parsed messages go to `incoming`; `now` gives the time of receipt (null: the system clock).
std::unique_ptr<SyslogServer> NewSyslogServer(
    PortFormat format, base::Chan<Batch> incoming,
    std::function<std::chrono::system_clock::time_point()> now = nullptr);

// "host:port" of an address, an IPv6 host in square brackets; an IPv4 address mapped into IPv6
// prints as IPv4.
std::string FormatPeer(const std::string& ip, int port);

}  // namespace mv::input::net
