// A stand-in of the CloudWatch Logs JSON API for tests: an HTTP server on 127.0.0.1 at a free port
// that checks each request's "Authorization" shape (a SigV4 signature for the service "logs" that
// signs the host, the date and the target) and its "X-Amz-Target", records it, and answers as
// scripted: per operation, queued answers first, then a standing one (an empty success; puts
// give a next sequence token).
//
// Safe from any thread: the server's request threads and the test thread share it under one lock.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace mv::cloudwatch_stub {

struct Recorded {
  std::string op;                              // the target's operation, as "PutLogEvents"
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  nlohmann::json json;  // the body, parsed; null when it is not JSON
  // Empty when the request had the expected shape, else what was wrong with it.
  std::string fault;
  std::string key_id;  // of the signature's credential scope
  std::string region;  // likewise
};

struct Reply {
  int status = 200;
  nlohmann::json body = nlohmann::json::object();
  // Keep the answer back until `Release` (or 60 s), to show a client that gives up by itself.
  bool hold = false;

  // The service's error answer: {"__type": type, "message": message} and the extra members.
  static Reply Error(int status, const std::string& type, const std::string& message,
                     nlohmann::json extra = nlohmann::json::object());
  static Reply InvalidToken(const std::string& expected);
  static Reply NotFound(const std::string& message = "The specified log group does not exist.");
};

class CloudWatchStub {
 public:
  CloudWatchStub();
  ~CloudWatchStub();
  CloudWatchStub(const CloudWatchStub&) = delete;
  CloudWatchStub& operator=(const CloudWatchStub&) = delete;

  // "http://127.0.0.1:<port>".
  std::string URL() const;

  void SetReply(const std::string& op, Reply reply);
  void QueueReply(const std::string& op, Reply reply);
  // Lets held answers go.
  void Release();

  std::vector<Recorded> Requests() const;
  std::vector<Recorded> Requests(const std::string& op) const;

 private:
  Reply Answer(Recorded rec);

  mutable std::mutex mu_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::map<std::string, Reply> standing_;
  std::map<std::string, std::deque<Reply>> queued_;
  std::vector<Recorded> recorded_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// What is wrong with an "Authorization" value for the service "logs", or empty when it has the
// shape "AWS4-HMAC-SHA256 Credential=<id>/<yyyymmdd>/<region>/logs/aws4_request,
// SignedHeaders=<names>, Signature=<64 hex>" and signs host, x-amz-date and x-amz-target.
std::string AuthorizationFault(const std::string& value, std::string* key_id, std::string* region);

}  // namespace mv::cloudwatch_stub
