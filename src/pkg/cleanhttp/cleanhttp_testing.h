// Raw HTTP/1.1 stand-ins on 127.0.0.1 for tests: one records each request's head and body exactly
// as received (so absolute-form proxy requests and GET bodies are visible) and answers with a
// fixed response; one streams an answer of any length. For tests only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/free_port.h"

namespace mv::cleanhttp::testing {

class RawServer {
 public:
  explicit RawServer(std::string response) : response_(std::move(response)) {
    fd_ = testport::ListenLoopback(&port_);
    thread_ = std::thread([this] { Loop(); });
  }
  ~RawServer() {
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
          want = head_end + 4 + body_len;
        }
      }
      {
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

// Answers each connection with a status line, a Content-Length of `length` and then that many
// zeros, written piece by piece and never held whole, until the peer stops reading. Counts the
// body bytes it wrote.
class StreamingServer {
 public:
  StreamingServer(int status, uint64_t length) : status_(status), length_(length) {
    fd_ = testport::ListenLoopback(&port_);
    thread_ = std::thread([this] { Loop(); });
  }
  ~StreamingServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/big"; }
  uint64_t Written() const { return written_.load(); }

 private:
  void Loop() {
    for (;;) {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      std::string head;
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = read(c, buf, sizeof(buf));
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      const std::string answer = "HTTP/1.1 " + std::to_string(status_) +
                                 " Whatever\r\nContent-Length: " + std::to_string(length_) +
                                 "\r\n\r\n";
      (void)!send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      const std::string chunk(64 << 10, '0');
      for (uint64_t sent = 0; sent < length_;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), length_ - sent));
        const ssize_t n = send(c, chunk.data(), want, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<uint64_t>(n);
        written_ += static_cast<uint64_t>(n);
      }
      close(c);
    }
  }

  int status_;
  uint64_t length_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<uint64_t> written_{0};
  std::thread thread_;
};

}  // namespace mv::cleanhttp::testing
