// A stand-in of the backend's control-plane API for tests: an HTTP server on 127.0.0.1 at a free
// port that answers the agent's requests under "/v1/orgs/-/" (configurations, store discovery,
// self-log upload, alerts, knowledge templates, settings), records every request it receives and
// can be scripted to answer with other statuses, bodies and delays.
//
// Safe from any thread: the server's request threads and the test thread share it under one lock.
#pragma once

#include <chrono>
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

namespace mv::backend_stub {

struct RecordedRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // the raw query text as sent
  std::map<std::string, std::string> params;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct Reply {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
};

class BackendStub {
 public:
  // Starts serving at once; answers every known route with an empty but well-formed reply.
  BackendStub();
  ~BackendStub();
  BackendStub(const BackendStub&) = delete;
  BackendStub& operator=(const BackendStub&) = delete;

  // "http://127.0.0.1:<port>", without a trailing slash.
  std::string URL() const;

  // The standing reply of `method` and `path` (the path below the host, query left out).
  void SetReply(const std::string& method, const std::string& path, Reply reply);
  // Replies given once each, in order, before the standing one.
  void QueueReply(const std::string& method, const std::string& path, Reply reply);

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsTo(const std::string& path) const;
  void ClearRequests();

 private:
  Reply Answer(const RecordedRequest& req);

  mutable std::mutex mu_;
  std::map<std::string, Reply> standing_;
  std::map<std::string, std::deque<Reply>> queued_;
  std::vector<RecordedRequest> requests_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace mv::backend_stub
