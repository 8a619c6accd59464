// The container-engine client: the engine's HTTP API over its unix socket.
//
// An agent's `Engine` (its services' one, see internal/runtime/services.h) makes one
// `EngineClient` that serves the self CPU tracker, the statistics beats, container discovery and
// the container log tailer. It speaks HTTP/1.1 through libcurl over the unix socket
// "/var/run/docker.sock" (or the socket the engine was pointed at); nothing is read from the
// environment (no proxies, no host variables).
//
// The API version is negotiated lazily: the first request that reaches the engine asks "/_ping"
// and uses the lower of the engine's "API-Version" header and `kMaxAPIVersion`. A missing engine
// therefore never fails `Client`, only the requests, and the negotiation is tried again at the
// next request until one succeeds.
//
// Every request takes a context: cancelling it (or its deadline passing on its clock) aborts the
// request at once, also a pending connect or an open log stream. Requests other than the log
// stream are bounded by `Options::request_timeout` (10 s by default) on top of the context.
// Errors name the socket and the cause; an engine answer other than 2xx carries the status code
// and the engine's "message" (a 404 has kind `base::kKindNotFound`, a cancelled request the
// context's kind).
//
// Thread-safety: all methods are safe to call from any thread at the same time; each request uses
// its own connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/task/context.h"

namespace mv::dockerext {

inline constexpr std::string_view kDefaultSocketPath = "/var/run/docker.sock";
// The highest engine API version this client speaks, and the one used when "/_ping" names none.
inline constexpr std::string_view kMaxAPIVersion = "1.43";
inline constexpr std::string_view kMinAPIVersion = "1.24";
inline constexpr std::chrono::seconds kDefaultRequestTimeout{10};

// One running container as the engine lists it ("/containers/json").
struct Container {
  std::string id{};                             // "Id": 64 hexadecimal characters
  std::vector<std::string> names{};             // "Names", each with its leading "/"
  std::string image{};                          // "Image"
  std::string image_id{};                       // "ImageID"
  std::string command{};                        // "Command"
  int64_t created = 0;                          // "Created", seconds since the epoch
  std::string state{};                          // "State", e.g. "running"
  std::string status{};                         // "Status", e.g. "Up 2 minutes"
  std::map<std::string, std::string> labels{};  // "Labels"
};

// "State" of an inspect record.
struct ContainerState {
  // "created", "running", "paused", "restarting", "removing", "exited" or "dead"
  std::string status{};
  bool running = false;
  bool paused = false;
  bool restarting = false;
  bool dead = false;
  int64_t pid = 0;
  int64_t exit_code = 0;
  std::string started_at{};   // RFC 3339 with nanoseconds, as the engine writes it
  std::string finished_at{};  // likewise
};

// The parts of "/containers/{id}/json" the agent reads.
struct ContainerInfo {
  std::string id{};
  std::string name{};                           // "Name", with its leading "/"
  std::string image{};                          // "Config.Image"
  bool tty = false;                             // "Config.Tty": the output is one unframed stream
  std::map<std::string, std::string> labels{};  // "Config.Labels"
  ContainerState state{};
  std::string log_path{};  // "LogPath"
  std::string raw{};       // the whole JSON answer
};

// The logs request. The defaults are what the container log tailer asks: both streams, follow,
// no timestamps, no tail (every line since `since`).
struct LogsOptions {
  bool stdout_stream = true;
  bool stderr_stream = true;
  bool follow = true;
  bool timestamps = false;
  // "since", as `FormatSince` writes it; empty: not sent.
  std::string since{};
  // "tail"; empty: not sent (all lines).
  std::string tail{};
};

// Receives the raw body of a log stream, in the pieces the socket delivers (frames are not
// reassembled: with no terminal they are the engine's 8-byte-header frames). Returning an error
// ends the stream; `ContainerLogs` then returns that error.
using BodyCallback = std::function<base::Status(std::string_view chunk)>;

class EngineClient {
 public:
  struct Options {
    std::string socket_path = std::string(kDefaultSocketPath);
    // Bound of every request but the log stream; zero or less: none beyond the context.
    std::chrono::nanoseconds request_timeout = kDefaultRequestTimeout;
    // Bound of establishing the connection (also of the log stream).
    std::chrono::nanoseconds connect_timeout = std::chrono::seconds(10);
  };

  // Makes a client; fails only when libcurl cannot be set up. Reaches nothing yet.
  static base::Result<std::shared_ptr<EngineClient>> New(Options options);

  ~EngineClient();
  EngineClient(const EngineClient&) = delete;
  EngineClient& operator=(const EngineClient&) = delete;

  const std::string& socket_path() const { return opts_.socket_path; }
  // The negotiated version ("1.41"), or empty before a request reached the engine.
  std::string APIVersion() const;

  // "/_ping": Ok when the engine answers; negotiates the version when not done yet.
  base::Status Ping(const base::ContextPtr& ctx);

  // The running containers ("/containers/json", no "all").
  base::Result<std::vector<Container>> ContainerList(const base::ContextPtr& ctx);

  // One inspect record ("/containers/{id}/json").
  base::Result<ContainerInfo> ContainerInspect(const base::ContextPtr& ctx, const std::string& id);

  // One statistics sample ("/containers/{id}/stats?stream=false"), the engine's JSON as it came.
  base::Result<std::string> ContainerStatsOnce(const base::ContextPtr& ctx, const std::string& id);

  // Streams "/containers/{id}/logs" into `on_body` until the engine ends the body (Ok), the
  // context ends (its error), `on_body` fails (that error) or the connection breaks (an error).
  // An answer other than 2xx is an error and `on_body` never sees its body. Blocks the caller.
  base::Status ContainerLogs(const base::ContextPtr& ctx, const std::string& id,
                             const LogsOptions& options, const BodyCallback& on_body);

 private:
  struct Response {
    long status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // names lower-cased
  };

  explicit EngineClient(Options options);
  base::Result<std::string> VersionPrefix(const base::ContextPtr& ctx);
  base::Result<Response> Get(const base::ContextPtr& ctx, const std::string& path, bool bounded);
  base::Result<Response> Perform(const base::ContextPtr& ctx, const std::string& path,
                                 const BodyCallback* stream);
  base::Error Failure(std::string_view what, const Response& response) const;

  Options opts_;
  mutable std::mutex mu_;
  std::string version_;  // guarded by mu_
};

// Where an agent's parts get their container-engine client: one client for the engine's socket,
// made at the first call and then handed out without locking. On failure the next call tries
// again. Thread-safety: safe from any thread.
class Engine {
 public:
  explicit Engine(std::string socket_path = std::string(kDefaultSocketPath));
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  base::Result<std::shared_ptr<EngineClient>> Client();
  // Points the engine at another socket (a test's stand-in engine); the next `Client` makes a new
  // client for it. Clients handed out before keep their socket.
  void SetSocketPath(std::string path);
  std::string SocketPath() const;

 private:
  mutable std::mutex mu_;
  std::string socket_path_;  // guarded by mu_
  std::atomic<std::shared_ptr<EngineClient>> client_;
};

// The process's engine, at "/var/run/docker.sock"; never destroyed.
Engine& ProcessEngine();
// The process's engine's client.
base::Result<std::shared_ptr<EngineClient>> Client();

// True when the environment variable "MORVANTIS_AS_DOCKER" is present, whatever its value.
bool IsAgentRunningAsContainer();

// The "since" value of a logs request: "YYYY-MM-DDThh:mm:ss.fffffffffZ" in UTC.
std::string FormatSince(std::chrono::system_clock::time_point t);

// True when `id` is at least 12 characters long and all hexadecimal: the only ids the agent
// puts into paths.
bool IsValidContainerID(std::string_view id);

}  // namespace mv::dockerext
