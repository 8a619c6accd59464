#include "pkg/exp/server.h"

#include <httplib.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "base/sprintf.h"
#include "pkg/exp/exp.h"
#include "pkg/log/log.h"
#include "pkg/profiler/profiler.h"

namespace mv::exp::internal {
namespace {

struct ServerState {
  std::mutex mu;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  std::atomic<int> port{0};
};

ServerState& S() {
  static ServerState* s = new ServerState();
  return *s;
}

void AddHandlers(httplib::Server& srv) {
  srv.Get("/metrics", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(MetricsText(), "text/plain; version=0.0.4");
  });
  srv.Get("/debug/vars", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(VarsText(), "application/json; charset=utf-8");
  });
  profiler::Handle(srv);
}

}  // namespace

void StartServer(const std::string& host, int port) {
  ServerState& s = S();
  std::lock_guard lock(s.mu);
  auto srv = std::make_unique<httplib::Server>();
  profiler::UseExclusivePort(*srv);
  AddHandlers(*srv);
  const std::string bind_host = host.empty() ? "0.0.0.0" : host;
  bool bound = false;
  if (port >= 0 && port <= 65535) {
    if (port == 0) {
      int got = srv->bind_to_any_port(bind_host);
      bound = got > 0;
      port = bound ? got : port;
    } else {
      bound = srv->bind_to_port(bind_host, port);
    }
  }
  if (!bound) {
    std::string reason = port < 0 || port > 65535
                             ? base::Sprintf("listen tcp: address %d: invalid port", port)
                             : base::Sprintf("listen tcp %s:%d: bind: %s", host, port,
                                             std::string(std::strerror(errno)));
    log::Error("Failed to start expvar listener on port %d err %v", port, reason);
    return;
  }
  s.port = port;
  httplib::Server* raw = srv.get();
  s.server = std::move(srv);
  s.thread = std::thread([raw] { raw->listen_after_bind(); });
  // A stop that comes before the loop runs would be lost, so wait for it to run.
  while (!raw->is_running() && s.thread.joinable()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void StopServer() {
  ServerState& s = S();
  std::lock_guard lock(s.mu);
  if (s.server) s.server->stop();
  if (s.thread.joinable()) s.thread.join();
  s.server.reset();
  s.port = 0;
}

int ServerPort() { return S().port; }

}  // namespace mv::exp::internal
