// A recording HTTP(S) receiver for the stream pushers' tests and benchmarks: a server on
// 127.0.0.1 at a free port that records every request it receives (method, path, query, headers,
// body and the connection it came on) and answers from a script.
//
// Replies are chosen per path (the query left out): replies queued for the path are given once
// each, in order; then the path's standing reply; then the receiver's default (200, empty body).
// A reply may be delayed, and `Hold` makes every request wait until `Release`, so a test can keep
// a sender busy for as long as it needs without guessing times. In counting mode nothing is kept
// but counts (requests, body bytes, newlines in bodies), so a benchmark can push millions of
// events through it.
//
// Thread-safety: the server's request threads and the test thread share it under one lock; every
// method may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace mv::receiver {

struct Request {
  std::string method;
  std::string path;   // without the query
  std::string query;  // the raw query text as sent, without "?"
  // Names in lower case; a repeated header keeps its last value.
  std::map<std::string, std::string> headers;
  std::string body;
  // "<address>:<port>" of the sender's end: requests on one kept-alive connection share it.
  std::string connection;

  // The header's value, empty when absent; `name` in any case.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
};

struct Options {
  // HTTPS with this certificate chain and key (PEM files) when both are set.
  std::string cert_file;
  std::string key_file;
  // Keep counts only.
  bool counting = false;
};

class Receiver {
 public:
  // Starts serving at once.
  explicit Receiver(Options options = {});
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // False when the server could not start (the certificate could not be loaded, no port).
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>", no trailing slash.
  std::string URL() const;

  // The standing reply of `path`.
  void SetReply(const std::string& path, Reply reply);
  // A reply given once, after the replies queued before it, ahead of the standing one.
  void QueueReply(const std::string& path, Reply reply);

  // Requests wait, before they are answered (and after they are recorded), until `Release`.
  void Hold();
  void Release();

  std::vector<Request> Requests() const;
  std::vector<Request> RequestsTo(const std::string& path) const;
  void Clear();

  // Waits until at least `n` requests arrived since construction (or `Clear`), or until
  // `timeout` passed; true when they did.
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

  // Counts since construction or `Clear`, kept in both modes.
  uint64_t Count() const;
  uint64_t BodyBytes() const;
  uint64_t BodyNewlines() const;

 private:
  Reply Answer(Request req);

  const Options options_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, Reply> standing_;
  std::map<std::string, std::deque<Reply>> queued_;
  std::vector<Request> requests_;
  uint64_t count_ = 0;
  uint64_t bytes_ = 0;
  uint64_t newlines_ = 0;
  bool held_ = false;
  bool closing_ = false;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace mv::receiver
