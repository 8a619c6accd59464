#include "pkg/cleanhttp/curl_sockets.h"

#include <sys/socket.h>

namespace mv::cleanhttp {

namespace {

curl_socket_t OpenCloseOnExec(void*, curlsocktype, curl_sockaddr* addr) {
  // A local socket takes no IP protocol, whatever the transfer would use over the network.
  const int protocol = addr->family == AF_UNIX ? 0 : addr->protocol;
  const int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

}  // namespace

void CloseOnExecSockets(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &OpenCloseOnExec);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, nullptr);
}

}  // namespace mv::cleanhttp
