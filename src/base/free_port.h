// Tests only: loopback ports for test servers, and for peers that must find nobody listening.
//
// FreePort asks the kernel for a port on 127.0.0.1 and closes its socket again: the port was free
// at the moment it was chosen, and nothing listens on it then, so a connection to it is refused.
// Nothing keeps it free afterwards: another process may bind it before the caller does. A test
// that starts a server of its own on it should tolerate a failed bind where it can (pick again,
// or skip with a message); a test that only needs a refused connection accepts the small chance
// that someone else took the port meanwhile.
//
// ListenLoopback has no such race: it keeps the socket, listening, and hands it to the caller.
//
// ConnectLoopback is the raw peer of a test or a bench: a connection it drives byte by byte.
//
// Header-only so that no program but a test or a bench carries it; every function is
// thread-safe.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mv::testport {

// A TCP socket bound to a port the kernel chose on 127.0.0.1, or -1; `*port` gets the port.
// Close-on-exec, so that a peer program a test starts does not hold the port too.
inline int BindLoopback(int* port) {
  *port = 0;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// A loopback TCP port nobody listens on right now, or 0 when none could be had.
inline int FreePort() {
  int port = 0;
  const int fd = BindLoopback(&port);
  if (fd >= 0) close(fd);
  return port;
}

// A socket listening on a free port of 127.0.0.1, or -1; `*port` gets the port. The caller owns
// the socket and closes it.
inline int ListenLoopback(int* port, int backlog = 16) {
  const int fd = BindLoopback(port);
  if (fd < 0) return -1;
  if (listen(fd, backlog) != 0) {
    close(fd);
    *port = 0;
    return -1;
  }
  return fd;
}

// A connection (TCP, or with `type` SOCK_DGRAM a connected UDP socket) to `port` of 127.0.0.1,
// close-on-exec, or -1.
inline int ConnectLoopback(int port, int type = SOCK_STREAM) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace mv::testport
