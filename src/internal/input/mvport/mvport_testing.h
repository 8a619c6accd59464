// A plain loopback peer of the collector port, for the package's tests and for
// bench/mvport_abuse: blocking sockets, no framing of its own; and an ingester that counts.
//
// Thread-safety: free functions over the descriptor they are given; the ingester's count may be
// read from any thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "internal/ilog/message.h"
#include "internal/types/interfaces.h"

namespace mv::input::mvport::testing {

// Counts what it is given and keeps nothing, for batches of many records.
class CountingIngester : public types::Ingester {
 public:
  void Ingest(ilog::Message) override { count.fetch_add(1); }
  std::string Name() const override { return "counting"; }
  base::Status Stop() override { return base::Ok(); }
  std::atomic<int64_t> count{0};
};

// A connection to 127.0.0.1:`port`, or -1.
inline int Dial(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends all of `s`; false when the connection failed first.
inline bool WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the peer closes the connection, for at most `limit`: true when it closed (or reset
// it) in that time. What was read goes to `got` when given.
inline bool ReadUntilClosed(int fd, std::chrono::milliseconds limit, std::string* got = nullptr) {
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
    if (got != nullptr) got->append(buf, static_cast<size_t>(n));
  }
}

}  // namespace mv::input::mvport::testing
