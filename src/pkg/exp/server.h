// The HTTP server behind an endpoint; private to the package.
//
// Thread-safety: every member is safe from any thread (one mutex). The endpoint outlives its
// server's handlers: `Stop`, which the endpoint calls when it goes, waits for those in progress.
#pragma once

#include <mutex>
#include <string>

#include "base/httpserver/served.h"

namespace mv::exp {
class Endpoint;
}  // namespace mv::exp

namespace mv::exp::internal {

class Server {
 public:
  // Starts serving `endpoint`'s pages on `host` (the default listen address when empty) and
  // `port`; a listening failure is logged.
  void Start(Endpoint& endpoint, const std::string& host, int port);
  void Stop();
  int Port();

 private:
  std::mutex mu_;
  base::ServedHTTP served_;
};

}  // namespace mv::exp::internal
