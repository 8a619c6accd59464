// A stand-in container engine for tests: HTTP/1.1 on a unix socket in a temporary folder.
//
// It answers what the agent asks of the engine:
//   GET /_ping                              "OK" with the header "API-Version"
//   GET /v1.NN/containers/json              the scripted running containers
//   GET /v1.NN/containers/{id}/json         the inspect record of a scripted container
//   GET /v1.NN/containers/{id}/logs?...     holds the stream open; `WriteLogs` bytes reach it;
//                                           ends when the test calls `StopContainer` (or the
//                                           stub is destroyed)
//   GET /v1.NN/containers/{id}/stats?...    the body set with `SetStats`
// Paths without the version prefix are served too (the docker CLI's first "/_ping" has none).
// Anything else is a 404 with the engine's {"message": ...} body. Every request is recorded.
//
// Point clients at `socket_path()` (e.g. `mv::dockerext::Engine::SetSocketPath`, or
// `docker -H unix://<socket_path()>`). Connections are served on their own threads, keep-alive
// included. Thread-safe: the test may script and read from any thread while clients talk.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace mv::testing {

struct StubContainer {
  std::string id{};                  // full id; requests may name any unique prefix or a name
  std::vector<std::string> names{};  // with the leading "/"
  std::string image = "busybox:latest";
  std::map<std::string, std::string> labels{};
  bool tty = false;
  std::string state = "running";  // listed only while "running"
  std::string log_path{};         // "LogPath" of the inspect record
};

struct StubRequest {
  std::string method;
  std::string target;  // path and query as sent, e.g. "/v1.41/containers/json"
  std::string path;    // target without the query
  std::string query;   // after "?", may be empty
  std::map<std::string, std::string> headers;  // names lower-cased
};

class EngineStub {
 public:
  struct Options {
    std::string api_version = "1.41";
    // When false "/_ping" answers without the "API-Version" header.
    bool send_api_version = true;
  };

  EngineStub();
  explicit EngineStub(Options options);
  ~EngineStub();  // ends open streams, stops serving, removes the socket and its folder
  EngineStub(const EngineStub&) = delete;
  EngineStub& operator=(const EngineStub&) = delete;

  const std::string& socket_path() const { return socket_path_; }

  // Scripting the containers.
  void SetContainers(std::vector<StubContainer> containers);
  void AddContainer(StubContainer c);
  void RemoveContainer(const std::string& id);
  // Marks the container "exited" (no longer listed) and ends its open log streams.
  void StopContainer(const std::string& id);
  // Marks it "running" again (a restart).
  void StartContainer(const std::string& id);

  // Sends `bytes` as they are to every open log stream of the container (use `Frame` for
  // multiplexed output). Returns the number of streams reached.
  int WriteLogs(const std::string& id, std::string_view bytes);
  // Waits until at least `n` log streams of the container are open; false on timeout.
  bool WaitForLogStreams(const std::string& id, int n,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));
  int OpenLogStreams(const std::string& id) const;

  // The body of the statistics answer for the container (a recorded sample); none: 404.
  void SetStats(const std::string& id, std::string body);

  // Answers every request whose path ends with `suffix` with this status and body (e.g. 500).
  void SetFailure(std::string suffix, int status, std::string body);
  void ClearFailures();

  std::vector<StubRequest> Requests() const;
  // The requests whose path ends with `suffix`.
  std::vector<StubRequest> RequestsTo(std::string_view suffix) const;
  void ClearRequests();

  // One multiplexed frame: stream byte (1 stdout, 2 stderr), three zeros, big-endian length,
  // payload.
  static std::string Frame(uint8_t stream, std::string_view payload);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string socket_path_;
};

}  // namespace mv::testing
