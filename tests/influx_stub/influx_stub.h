// A stand-in of the time-series service's v2 API for tests: an HTTP server on 127.0.0.1 at a free
// port that records every write ("/api/v2/write": its query, headers and body lines) and every
// query ("/api/v2/query": its JSON body) and answers them as scripted: writes with 204 or a
// status whose body is the service's JSON error {"code","message"}, queries with annotated CSV.
//
// Safe from any thread: the server's request threads and the test thread share it under one lock.
#pragma once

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

namespace mv::influx_stub {

struct Recorded {
  std::string path;
  std::map<std::string, std::string> params;   // the query, decoded
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::vector<std::string> lines;  // the body's lines, for writes
};

struct Reply {
  int status = 204;
  std::string body;
  std::string content_type = "application/json";

  // The service's error answer.
  static Reply Error(int status, const std::string& code, const std::string& message);
  // A 200 answer carrying annotated CSV.
  static Reply CSV(std::string csv);
};

class InfluxStub {
 public:
  // Starts serving at once: writes answer 204, queries an empty CSV answer.
  InfluxStub();
  ~InfluxStub();
  InfluxStub(const InfluxStub&) = delete;
  InfluxStub& operator=(const InfluxStub&) = delete;

  // "http://127.0.0.1:<port>".
  std::string URL() const;

  // The standing answer of "write" or "query".
  void SetReply(const std::string& what, Reply reply);
  // Answers given once each, in order, before the standing one.
  void QueueReply(const std::string& what, Reply reply);

  std::vector<Recorded> Writes() const;
  std::vector<Recorded> Queries() const;

 private:
  Reply Answer(const std::string& what, Recorded rec);

  mutable std::mutex mu_;
  std::map<std::string, Reply> standing_;
  std::map<std::string, std::deque<Reply>> queued_;
  std::map<std::string, std::vector<Recorded>> recorded_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace mv::influx_stub
