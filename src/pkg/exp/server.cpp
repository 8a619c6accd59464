#include "pkg/exp/server.h"

#include <httplib.h>

#include <memory>
#include <mutex>
#include <string_view>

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

// Serves a page built in blocks, with its length known (the answer's framing is that of a body:
// "Content-Length", not chunks). The blocks are handed on in order, each itself rather than a
// copy, so that the page is held once while it is sent. A request for ranges gets the page as one
// body, which the library cuts.
void SetPage(const httplib::Request& req, httplib::Response& res, PageText page, const char* type) {
  const size_t size = page.size();
  if (!req.ranges.empty() || size == 0) {
    SetBody(res, page.Join(), type);
    return;
  }
  struct Sent {
    PageText page;
    size_t block = 0;  // the next to write
    size_t at = 0;     // where it starts
  };
  auto sent = std::make_shared<Sent>(Sent{std::move(page)});
  res.set_content_provider(size, type, [sent](size_t offset, size_t, httplib::DataSink& sink) {
    // Without ranges the library asks for the text in order, from where the last block ended.
    if (offset != sent->at || sent->block == sent->page.BlockCount()) return false;
    std::string block = sent->page.TakeBlock(sent->block++);
    sent->at += block.size();
    return base::WriteOwned(sink, std::move(block));
  });
}

void AddHandlers(httplib::Server& srv, Endpoint& endpoint) {
  srv.Get("/metrics", [&endpoint](const httplib::Request&, httplib::Response& res) {
    SetBody(res, endpoint.MetricsText(), "text/plain; version=0.0.4");
  });
  srv.Get("/debug/vars", [&endpoint](const httplib::Request& req, httplib::Response& res) {
    SetPage(req, res, endpoint.VarsPage(), "application/json; charset=utf-8");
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
