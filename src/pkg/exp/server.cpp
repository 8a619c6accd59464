#include "pkg/exp/server.h"

#include <httplib.h>

#include <memory>
#include <mutex>

#include "pkg/exp/exp.h"
#include "pkg/log/log.h"
#include "pkg/profiler/profiler.h"

namespace mv::exp::internal {
namespace {

// Sets the content type as `set_content` does and moves the text in: a page of megabytes is not
// held twice.
void SetBody(httplib::Response& res, std::string text, const char* type) {
  res.set_content("", 0, type);
  res.body = std::move(text);
}

void AddHandlers(httplib::Server& srv, Endpoint& endpoint) {
  srv.Get("/metrics", [&endpoint](const httplib::Request&, httplib::Response& res) {
    SetBody(res, endpoint.MetricsText(), "text/plain; version=0.0.4");
  });
  srv.Get("/debug/vars", [&endpoint](const httplib::Request&, httplib::Response& res) {
    SetBody(res, endpoint.VarsText(), "application/json; charset=utf-8");
  });
  profiler::Handle(srv, profiler::kServerTimeout);
}

}  // namespace

void Server::Start(Endpoint& endpoint, const std::string& host, int port) {
  auto srv = std::make_unique<httplib::Server>();
  AddHandlers(*srv, endpoint);
  // The profiling pages need the same write time-out here as on the profiling server.
  base::ServeLimits limits;
  limits.write = profiler::kServerTimeout;
  std::lock_guard lock(mu_);
  if (auto bound = served_.Serve(std::move(srv), host, port, limits); !bound) {
    log::Error("Failed to start expvar listener on port %d err %v", port, bound.error());
  }
}

void Server::Stop() {
  std::lock_guard lock(mu_);
  served_.Stop();
}

int Server::Port() {
  std::lock_guard lock(mu_);
  return served_.Port();
}

}  // namespace mv::exp::internal
