// The HTTP server behind the endpoint; private to the package.
#pragma once

#include <string>

namespace mv::exp::internal {

// Starts the server task on `host` (the default listen address when empty) and `port`.
void StartServer(const std::string& host, int port);
void StopServer();
int ServerPort();

}  // namespace mv::exp::internal
