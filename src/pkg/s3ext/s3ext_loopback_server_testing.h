// Tests only: an HTTP server on 127.0.0.1 at a free port, serving the handlers a test gives it on
// a thread of its own from `Start` until the object goes.
//
// Used by the tests of the AWS clients for the stand-ins of the services and of the credential
// endpoints. Handlers run on the server's threads; what they share with the test needs a lock.
// Header-only so that no program but a test carries it (and httplib).
#pragma once

#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

namespace mv::s3ext::testing {

class LoopbackServer {
 public:
  LoopbackServer() = default;
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Where the handlers are registered, before `Start`.
  httplib::Server& server() { return server_; }

  // Binds and serves; returns once the server takes requests.
  void Start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  int port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace mv::s3ext::testing
