// The agent's own HTTP servers (the local metrics endpoint, the profiling server): a server
// bound to a port of its own and served on a thread of its own until stopped.
//
// Not synchronised: each owner guards its instance with a lock of its own.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "base/error.h"

namespace httplib {
class Server;
}

namespace mv::base {

// Where the agent's own servers listen unless told otherwise: the value of "MV_LISTEN_ADDRESS"
// when set (for example "0.0.0.0" for every interface), else 127.0.0.1, since the pages show
// profiles, symbols, the command line and self-metrics without authentication.
inline constexpr const char* kListenAddressEnv = "MV_LISTEN_ADDRESS";
std::string DefaultListenHost();

// The largest request body the agent's own servers read; a larger one is refused with 413.
inline constexpr size_t kMaxRequestBody = 64 * 1024;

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
  Result<int> Serve(std::unique_ptr<httplib::Server> srv, const std::string& host, int port);
  // Stops serving and waits for the serving thread; does nothing when not serving.
  void Stop();

  bool Serving() const { return server_ != nullptr; }
  // The bound port; 0 while not serving.
  int Port() const { return port_; }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace mv::base
