// The agent's own HTTP servers (the local metrics endpoint, the profiling server): a server
// bound to a port of its own and served from an event loop until stopped.
//
// The library's server parses, routes and answers each request, so that every page, header and
// answer is the library's; the loop owns the connections. One thread waits for every connection
// with Asio, however many peers there are, and gathers a request's header block and body before a
// small pool of workers runs the handler on them; the answer is written back by the loop. So a
// peer that connects and sends nothing, or trickles a byte at a time, holds a descriptor and a
// slot of the connection limit until its deadline, never a worker, and a scrape is answered
// beside any number of such peers:
// - a connection must bring its first byte within `first_byte`, and a whole request (header block
//   and body) within `request` of its first byte;
// - between the requests of a kept-alive connection it may stay idle for `idle` (the time-out the
//   answers announce), and it is closed after kKeepAliveRequests requests, as the library does;
// - an answer must be taken by the peer within `write`;
// - at `max_connections` a new connection is admitted by closing the open one that has been quiet
//   the longest (no byte from it for the longest time), among those not being served, and among
//   those that never sent a byte first; when every open one is being served the new one is closed
//   at once.
//
// Not synchronised: each owner guards its instance with a lock of its own. `Stats` may be read
// from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace httplib {
class DataSink;
class Server;
}  // namespace httplib

namespace mv::base {

// Where the agent's own servers listen unless told otherwise: the value of "MV_LISTEN_ADDRESS"
// when set (for example "0.0.0.0" for every interface), else 127.0.0.1, since the pages show
// profiles, symbols, the command line and self-metrics without authentication.
inline constexpr const char* kListenAddressEnv = "MV_LISTEN_ADDRESS";
std::string DefaultListenHost();

// The largest request body the agent's own servers read; a larger one is refused with 413.
inline constexpr size_t kMaxRequestBody = 64 * 1024;
// The largest header block (request line and headers) they gather.
inline constexpr size_t kMaxRequestHeader = 16 * 1024;
// Requests served on one connection before it is closed (the library's keep-alive count).
inline constexpr int kKeepAliveRequests = 5;

// The bounds of a server's connections; tests make the times short.
struct ServeLimits {
  std::chrono::nanoseconds first_byte{std::chrono::seconds(5)};
  std::chrono::nanoseconds request{std::chrono::seconds(10)};
  std::chrono::nanoseconds idle{std::chrono::seconds(5)};
  std::chrono::nanoseconds write{std::chrono::seconds(60)};
  size_t max_connections = 64;
  size_t workers = 4;
};

// What a server has done with its connections since it started serving.
struct ServeStats {
  size_t open = 0;         // connections open now
  uint64_t evicted = 0;    // closed to admit a new one
  uint64_t refused = 0;    // new ones closed at once
  uint64_t timed_out = 0;  // closed at a deadline (first byte, request, idle or write)
};

// Writes `text` to the sink of a content provider. Served by a ServedHTTP, the string itself goes
// into the answer rather than being copied into it (a page of megabytes, given in blocks, is
// then held once); elsewhere it is written as the sink writes. False when the sink failed.
bool WriteOwned(httplib::DataSink& sink, std::string text);

class ServedHTTP {
 public:
  ServedHTTP();
  ~ServedHTTP();  // stops the server
  ServedHTTP(const ServedHTTP&) = delete;
  ServedHTTP& operator=(const ServedHTTP&) = delete;

  // Binds `srv` to `host` (`DefaultListenHost()` when empty) and `port` (0 picks a free one) and
  // serves it with request bodies bounded by kMaxRequestBody; returns once requests are being
  // accepted. The bound port, or the listen error:
  // "listen tcp: address %d: invalid port" or "listen tcp %s:%d: bind: %s". The port is taken
  // exclusively: a port another process listens on fails to bind rather than being shared.
  Result<int> Serve(std::unique_ptr<httplib::Server> srv, const std::string& host, int port,
                    const ServeLimits& limits = {});
  // Stops serving and waits for the loop and the handlers in progress; does nothing when not
  // serving.
  void Stop();

  bool Serving() const { return loop_ != nullptr; }
  // The bound port; 0 while not serving.
  int Port() const { return port_; }
  ServeStats Stats() const;

  class Loop;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::unique_ptr<Loop> loop_;
  int port_ = 0;
};

}  // namespace mv::base
