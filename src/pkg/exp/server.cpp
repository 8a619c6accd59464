#include "pkg/exp/server.h"

#include <httplib.h>

#include <memory>
#include <mutex>

#include "base/httpserver/served.h"
#include "pkg/exp/exp.h"
#include "pkg/log/log.h"
#include "pkg/profiler/profiler.h"

namespace mv::exp::internal {
namespace {

struct ServerState {
  std::mutex mu;
  base::ServedHTTP served;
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
  profiler::Handle(srv, profiler::kServerTimeout);
}

}  // namespace

void StartServer(const std::string& host, int port) {
  auto srv = std::make_unique<httplib::Server>();
  AddHandlers(*srv);
  // The profiling pages need the same write time-out here as on the profiling server.
  base::ServeLimits limits;
  limits.write = profiler::kServerTimeout;
  ServerState& s = S();
  std::lock_guard lock(s.mu);
  if (auto bound = s.served.Serve(std::move(srv), host, port, limits); !bound) {
    log::Error("Failed to start expvar listener on port %d err %v", port, bound.error());
  }
}

void StopServer() {
  ServerState& s = S();
  std::lock_guard lock(s.mu);
  s.served.Stop();
}

int ServerPort() {
  ServerState& s = S();
  std::lock_guard lock(s.mu);
  return s.served.Port();
}

}  // namespace mv::exp::internal
