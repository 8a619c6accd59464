#include "base/httpserver/served.h"

#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/sprintf.h"

namespace mv::base {

std::string DefaultListenHost() {
  const char* v = std::getenv(kListenAddressEnv);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string("127.0.0.1");
}

ServedHTTP::ServedHTTP() = default;
ServedHTTP::~ServedHTTP() { Stop(); }

Result<int> ServedHTTP::Serve(std::unique_ptr<httplib::Server> srv, const std::string& host,
                              int port) {
  if (server_) return Fail("the server is already running");
  if (port < 0 || port > 65535) {
    return Fail(Sprintf("listen tcp: address %d: invalid port", port));
  }
  // The library sets SO_REUSEPORT by default, which would let a second process share the port.
  srv->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  // An unbounded body would be read into memory whole (one POST could take the process down).
  srv->set_payload_max_length(kMaxRequestBody);
  const std::string bind_host = host.empty() ? DefaultListenHost() : host;
  const bool bound = port == 0 ? (port = srv->bind_to_any_port(bind_host)) > 0
                               : srv->bind_to_port(bind_host, port);
  if (!bound) {
    return Fail(
        Sprintf("listen tcp %s:%d: bind: %s", bind_host, port, std::string(std::strerror(errno))));
  }
  httplib::Server* raw = srv.get();
  server_ = std::move(srv);
  port_ = port;
  thread_ = std::thread([raw] { raw->listen_after_bind(); });
  // A stop that came before the loop runs would be lost, so wait for it to run.
  while (!raw->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port;
}

void ServedHTTP::Stop() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
  port_ = 0;
}

}  // namespace mv::base
