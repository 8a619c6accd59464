// A raw HTTP/1.1 stand-in on 127.0.0.1 for tests: records each request's head and body exactly as
// received (so absolute-form proxy requests and GET bodies are visible) and answers with a fixed
// response. For tests only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mv::cleanhttp::testing {

// Serves one connection at a time on a single thread, and one request on each. `requests_` is the
// only member that both the loop and `Requests()` touch after start, hence the mutex.
class RawServer {
 public:
  explicit RawServer(std::string response) : response_(std::move(response)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed address asks for port 0, so the kernel picks a free one; `getsockname` reads it
    // back for `port()`.
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 16);
    thread_ = std::thread([this] { Loop(); });
  }
  ~RawServer() {
    // The shutdown makes an `accept` blocked in `Loop` fail, which ends the loop; the join then
    // waits before the members it uses go away.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Loop() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string data;
      char buf[4096];
      // Stays `npos` until the blank line after the head has arrived.
      size_t want = std::string::npos;
      for (;;) {
        if (want != std::string::npos && data.size() >= want) break;
        ssize_t n = read(c, buf, sizeof(buf));
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
        size_t head_end = data.find("\r\n\r\n");
        if (head_end != std::string::npos && want == std::string::npos) {
          size_t body_len = 0;
          std::string head = data.substr(0, head_end);
          for (auto& ch : head)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          if (size_t p = head.find("content-length:"); p != std::string::npos) {
            body_len = std::stoul(head.substr(p + 15));
          }
          // A 40-byte head with a content-length of 5 gives 40 + 4 + 5 = 49 bytes to read.
          want = head_end + 4 + body_len;
        }
      }
      {
        // Recorded before the answer is written, so a client that has its response finds its
        // request in `Requests()`.
        std::lock_guard lock(mu_);
        requests_.push_back(data);
      }
      (void)!write(c, response_.data(), response_.size());
      close(c);
    }
  }

  std::string response_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

}  // namespace mv::cleanhttp::testing
