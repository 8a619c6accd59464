/*
 * Imitates a container engine's HTTP API on a Unix socket in a fresh temporary directory. An
 * acceptor thread starts one thread per connection, which reads requests, records them and answers
 * from scripted failures or from the container list through `Route`. A log request turns its
 * connection into a chunked stream that the test's thread writes to until the container stops, the
 * peer leaves or the stub is destroyed. One mutex guards the lists, the scripts and the writes to
 * log streams, and a condition variable tells waiters when streams may have changed.
 */
#include "engine_stub/engine_stub.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace mv::testing {
namespace {

using nlohmann::json;

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // kill the test process. `send` may take only part of the data, hence the loop.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

// "/v1.41/containers/json" -> "/containers/json"; unversioned paths stay as they are.
std::string StripVersion(const std::string& path) {
  // The digit test keeps paths such as "/volumes" whole. A bare "/v1.41" becomes "/", while "/v1"
  // is too short to match and stays as it is.
  if (path.size() > 3 && path[0] == '/' && path[1] == 'v' &&
      std::isdigit(static_cast<unsigned char>(path[2]))) {
    size_t slash = path.find('/', 1);
    if (slash == std::string::npos) return "/";
    return path.substr(slash);
  }
  return path;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // "%2Fweb" becomes "/web". An escape that is cut short or does not parse as hex is copied as
    // it stands, so "100%" is unchanged.
    if (s[i] == '%' && i + 2 < s.size()) {
      char hex[3] = {s[i + 1], s[i + 2], 0};
      char* end = nullptr;
      long v = std::strtol(hex, &end, 16);
      if (end == hex + 2) {
        out.push_back(static_cast<char>(v));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

// One open log response, shared by the connection thread that waits on it and the list in `Impl`.
// The descriptor belongs to the connection thread, which closes it; other threads may write to it
// only under `Impl::mu` while `ended` is false.
struct LogStream {
  std::string container_id;
  int fd = -1;
  bool ended = false;  // guarded by Impl::mu
};

struct EngineStub::Impl {
  Options opts;
  std::string dir;
  std::string socket_path;
  int listen_fd = -1;
  // The destructor writes one byte here to wake the acceptor, whose `poll` has no timeout.
  int wake_pipe[2] = {-1, -1};
  std::atomic<bool> stopping{false};
  std::thread acceptor;

  // Guards every member below, the `ended` flags and the writes to log streams. It is not
  // recursive, so helpers marked "under mu" must not lock it again.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<StubContainer> containers;
  std::map<std::string, std::string> stats;
  struct Failure {
    std::string suffix;
    int status;
    std::string body;
  };
  std::vector<Failure> failures;
  std::vector<StubRequest> requests;
  // A stream whose `ended` is set stays listed until its connection thread removes it, so readers
  // of the list must check the flag too.
  std::vector<std::shared_ptr<LogStream>> streams;
  std::vector<std::thread> connections;
  // Open connections, kept so that the destructor can shut them down and wake blocked reads.
  std::vector<int> connection_fds;

  // Finds a container by full id, unique id prefix or name (with or without "/"). Under mu.
  StubContainer* Find(const std::string& ref) {
    // The pointer returned goes into `containers`, so it holds only while `mu` is held and the
    // list is unchanged.
    StubContainer* prefix_match = nullptr;
    int prefix_count = 0;
    for (auto& c : containers) {
      if (c.id == ref) return &c;
      for (const auto& n : c.names) {
        if (n == ref || n == "/" + ref) return &c;
      }
      // The scan goes on after a prefix match, since a later container may match exactly or make
      // the prefix ambiguous. With ids "abc1" and "abc2", "abc" finds nothing and "abc1" finds the
      // first.
      if (!ref.empty() && c.id.starts_with(ref)) {
        prefix_match = &c;
        ++prefix_count;
      }
    }
    return prefix_count == 1 ? prefix_match : nullptr;
  }

  void AcceptLoop() {
    while (!stopping.load()) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0 || stopping.load()) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      int fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd < 0) continue;
      // Log writes happen under `mu`, so a client that stops reading would block the whole stub.
      // With this limit a `send` that makes no progress for 5 s fails instead.
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      std::lock_guard lock(mu);
      // The descriptor and the thread are listed under one lock, and `Serve` needs the same lock
      // to remove the descriptor, so it cannot do so before it was added.
      connection_fds.push_back(fd);
      connections.emplace_back([this, fd] { Serve(fd); });
    }
  }

  // Reads one request head (and skips a body with Content-Length). False at the peer's end.
  bool ReadRequest(int fd, std::string& buf, StubRequest& req) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      char tmp[4096];
      pollfd p{fd, POLLIN, 0};
      // The short timeout lets an idle keep-alive connection notice `stopping` within about 100
      // ms.
      int pr = ::poll(&p, 1, 100);
      if (stopping.load()) return false;
      if (pr <= 0) continue;
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
      // Gives up on a head that has passed 1 MiB without its closing blank line.
      if (buf.size() > (1u << 20)) return false;
    }
    std::string head = buf.substr(0, end);
    // Bytes past the head stay in `buf`; they are the start of the body or of the next request on
    // this connection.
    buf.erase(0, end + 4);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    // "GET /v1.41/containers/json?all=1 HTTP/1.1" gives the method "GET", the path
    // "/v1.41/containers/json" and the query "all=1". A line without two spaces ends the
    // connection.
    size_t sp1 = first.find(' ');
    size_t sp2 = first.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string_view line(head.data() + pos, e - pos);
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        // Names are stored in lower case so that lookups need not care how the client spelled
        // them. A repeated header keeps its last value, and a line without a colon is skipped.
        req.headers[Lower(std::string(line.substr(0, colon)))] = Trim(line.substr(colon + 1));
      }
      pos = e + 2;
    }
    // The body is read only to be dropped, so that the next request starts at the front of `buf`.
    // It does not appear in the recorded request.
    if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
      size_t want = std::strtoul(it->second.c_str(), nullptr, 10);
      while (buf.size() < want) {
        char tmp[4096];
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf.append(tmp, static_cast<size_t>(n));
      }
      buf.erase(0, want);
    }
    return true;
  }

  // For HEAD the body is left out but Content-Length still gives its size. Each line in
  // `extra_headers` must bring its own CRLF, because the blank line follows directly.
  static std::string Reply(int status, std::string_view content_type, const std::string& body,
                           bool head_only, const std::string& extra_headers = "") {
    const char* reason = status == 200   ? "OK"
                         : status == 404 ? "Not Found"
                         : status == 500 ? "Internal Server Error"
                                         : "Status";
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    out += "Content-Type: " + std::string(content_type) + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "Server: engine-stub\r\n";
    out += extra_headers;
    out += "\r\n";
    if (!head_only) out += body;
    return out;
  }

  static std::string Message(std::string_view text) {
    return json{{"message", std::string(text)}}.dump() + "\n";
  }

  // Call under `mu`. The list holds running containers only, whatever the query asks for; a
  // stopped one can still be inspected by its id or name.
  json ListJSON() {
    json list = json::array();
    for (const auto& c : containers) {
      if (c.state != "running") continue;
      list.push_back({{"Id", c.id},
                      {"Names", c.names},
                      {"Image", c.image},
                      {"ImageID", "sha256:" + std::string(64, '0')},
                      {"Command", "sh"},
                      {"Created", 1700000000},
                      {"Ports", json::array()},
                      {"Labels", c.labels},
                      {"State", c.state},
                      {"Status", "Up 1 minute"},
                      {"HostConfig", {{"NetworkMode", "default"}}},
                      {"NetworkSettings", {{"Networks", json::object()}}},
                      {"Mounts", json::array()}});
    }
    return list;
  }

  // "Running" and "Pid" follow from the state, with a pid of 0 unless it is "running". A container
  // without names is called "/" and the first 12 characters of its id.
  json InspectJSON(const StubContainer& c) {
    bool running = c.state == "running";
    return {{"Id", c.id},
            {"Created", "2023-11-14T22:13:20.000000000Z"},
            {"Path", "sh"},
            {"Args", json::array()},
            {"State",
             {{"Status", c.state},
              {"Running", running},
              {"Paused", false},
              {"Restarting", false},
              {"OOMKilled", false},
              {"Dead", false},
              {"Pid", running ? 4242 : 0},
              {"ExitCode", 0},
              {"Error", ""},
              {"StartedAt", "2023-11-14T22:13:21.000000000Z"},
              {"FinishedAt", "0001-01-01T00:00:00Z"}}},
            {"Image", "sha256:" + std::string(64, '0')},
            {"Name", c.names.empty() ? "/" + c.id.substr(0, 12) : c.names.front()},
            {"LogPath", c.log_path},
            {"HostConfig", {{"LogConfig", {{"Type", "json-file"}, {"Config", json::object()}}}}},
            {"Config",
             {{"Hostname", c.id.substr(0, 12)},
              {"Tty", c.tty},
              {"Image", c.image},
              {"Labels", c.labels},
              {"Env", json::array()},
              {"Cmd", json::array({"sh"})}}}};
  }

  // Serves one connection until the peer leaves, a log stream ends or the stub stops.
  void Serve(int fd) {
    // Lives as long as the connection, since one read may bring in part of the next request.
    std::string buf;
    while (!stopping.load()) {
      StubRequest req;
      if (!ReadRequest(fd, buf, req)) break;
      bool head_only = req.method == "HEAD";
      std::string path = StripVersion(req.path);
      std::string answer;
      std::shared_ptr<LogStream> stream;
      {
        std::lock_guard lock(mu);
        // Recorded before an answer is chosen, so requests that meet a scripted failure are seen
        // too.
        requests.push_back(req);
        bool failed = false;
        for (const auto& f : failures) {
          // Compared with the path as sent, version included and query left out. The first
          // matching entry wins and keeps `Route` from running, so a failed log request opens no
          // stream.
          if (req.path.ends_with(f.suffix)) {
            answer = Reply(f.status, "application/json", f.body, head_only);
            failed = true;
            break;
          }
        }
        // Runs under `mu`, so a log stream's head is sent and the stream registered in one step.
        // `WriteLogs` therefore cannot put a chunk in front of the head.
        if (!failed) answer = Route(req, path, head_only, fd, stream);
        cv.notify_all();
      }
      // Ordinary answers are sent after the lock is given up, so a slow reader holds up only its
      // own connection. The connection is then kept for more requests unless the client asked to
      // close it.
      if (stream == nullptr) {
        if (!SendAll(fd, answer)) break;
        if (auto it = req.headers.find("connection");
            it != req.headers.end() && Lower(it->second) == "close") {
          break;
        }
        continue;
      }
      // A log stream: the head went out under the lock; now wait for the end or the peer.
      while (true) {
        {
          std::lock_guard lock(mu);
          if (stream->ended || stopping.load()) break;
        }
        // Other threads end a stream only by setting its flag, so the wait is cut into 20 ms steps
        // to look at it again.
        pollfd p{fd, POLLIN, 0};
        int pr = ::poll(&p, 1, 20);
        if (pr > 0) {
          char tmp[512];
          ssize_t n = ::recv(fd, tmp, sizeof tmp, MSG_DONTWAIT);
          // A read of 0 bytes means the peer has closed. Bytes that do arrive on a log stream are
          // thrown away.
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
        }
      }
      std::lock_guard lock(mu);
      // Marked under `mu` before the descriptor is closed, so no other thread writes to a closed
      // or reused descriptor.
      stream->ended = true;
      std::erase(streams, stream);
      cv.notify_all();
      break;
    }
    // Held until after the `close`, so the destructor cannot shut down a number that has already
    // been given to something else. The guard taken in the loop is gone by now, as `break` left
    // its scope.
    std::lock_guard lock(mu);
    std::erase(connection_fds, fd);
    ::close(fd);
  }

  // Answers one request; under mu. A log request registers `stream` and sends its head itself.
  std::string Route(const StubRequest& req, const std::string& path, bool head_only, int fd,
                    std::shared_ptr<LogStream>& stream) {
    if (req.method != "GET" && req.method != "HEAD") {
      return Reply(405, "application/json", Message("method not allowed"), head_only);
    }
    if (path == "/_ping") {
      std::string extra =
          "OSType: linux\r\nDocker-Experimental: false\r\nCache-Control: "
          "no-cache, no-store, must-revalidate\r\nPragma: no-cache\r\n";
      // Can be left out through the options, to show a client an engine that does not tell its
      // version.
      if (opts.send_api_version) extra += "API-Version: " + opts.api_version + "\r\n";
      return Reply(200, "text/plain; charset=utf-8", "OK", head_only, extra);
    }
    if (path == "/containers/json") {
      return Reply(200, "application/json", ListJSON().dump() + "\n", head_only);
    }
    static constexpr std::string_view kPrefix = "/containers/";
    if (path.starts_with(kPrefix)) {
      std::string rest = path.substr(kPrefix.size());
      // The last slash separates the operation from the reference, and decoding comes after the
      // split: "%2Fweb/json" is the operation "json" on "/web".
      size_t slash = rest.rfind('/');
      if (slash != std::string::npos) {
        std::string ref = PercentDecode(rest.substr(0, slash));
        std::string what = rest.substr(slash + 1);
        StubContainer* c = Find(ref);
        if (c == nullptr) {
          return Reply(404, "application/json", Message("No such container: " + ref), head_only);
        }
        if (what == "json") {
          return Reply(200, "application/json", InspectJSON(*c).dump() + "\n", head_only);
        }
        if (what == "stats") {
          // Looked up by the full id, even if the request used a name or a prefix. A container
          // without scripted statistics answers 404.
          auto it = stats.find(c->id);
          if (it == stats.end()) {
            return Reply(404, "application/json", Message("no statistics for " + ref), head_only);
          }
          return Reply(200, "application/json", it->second, head_only);
        }
        if (what == "logs") {
          // The content type tells the client whether to expect plain bytes or framed ones. The
          // stub does not frame anything itself, so for a container without a tty the test passes
          // `WriteLogs` bytes built with `Frame`.
          std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " +
                             std::string(c->tty ? "application/vnd.docker.raw-stream"
                                                : "application/vnd.docker.multiplexed-stream") +
                             "\r\nTransfer-Encoding: chunked\r\nServer: engine-stub\r\n\r\n";
          SendAll(fd, head);
          stream = std::make_shared<LogStream>();
          stream->container_id = c->id;
          stream->fd = fd;
          // A stopped container gives a complete but empty body: the head, then the terminating
          // chunk at once. The stream is still registered, and `Serve` removes it and closes the
          // connection.
          stream->ended = c->state != "running";
          if (stream->ended) SendAll(fd, "0\r\n\r\n");
          streams.push_back(stream);
          // The empty string is not sent; `Serve` sees that `stream` is set and waits on it
          // instead.
          return {};
        }
      }
    }
    return Reply(404, "application/json", Message("page not found"), head_only);
  }

  // Ends the open log streams of a container with the chunked terminator. Under mu.
  void EndStreams(const std::string& id) {
    for (auto& s : streams) {
      // Skipping ended streams keeps the terminator from being sent twice. Setting the flag makes
      // the connection thread leave its wait and close the connection.
      if (s->container_id == id && !s->ended) {
        SendAll(s->fd, "0\r\n\r\n");
        s->ended = true;
      }
    }
    cv.notify_all();
  }
};

EngineStub::EngineStub() : EngineStub(Options{}) {}

EngineStub::EngineStub(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(options);
  char tmpl[] = "/tmp/engine-stub-XXXXXX";
  // `mkdtemp` replaces the X's in `tmpl` itself, so the array then holds the real directory name.
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  impl_->dir = tmpl;
  socket_path_ = impl_->dir + "/engine.sock";
  impl_->socket_path = socket_path_;
  impl_->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path_.c_str());
  if (impl_->listen_fd < 0 ||
      ::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listen_fd, 64) != 0 || ::pipe(impl_->wake_pipe) != 0) {
    throw std::runtime_error(std::string("engine stub cannot listen: ") + std::strerror(errno));
  }
  // Started last, when the socket already listens and the wake pipe exists, so a client can
  // connect as soon as the constructor returns.
  impl_->acceptor = std::thread([this] { impl_->AcceptLoop(); });
}

EngineStub::~EngineStub() {
  impl_->stopping.store(true);
  char b = 1;
  [[maybe_unused]] ssize_t w = ::write(impl_->wake_pipe[1], &b, 1);
  // The acceptor goes first, so that no connection can be added after the list is taken below.
  impl_->acceptor.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& s : impl_->streams) {
      if (!s->ended) SendAll(s->fd, "0\r\n\r\n");
      s->ended = true;
    }
    // Wake connections blocked reading a request.
    for (int fd : impl_->connection_fds) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out and joined without the lock, because each one takes `mu` on its
    // way out and would otherwise never finish.
    threads.swap(impl_->connections);
  }
  for (auto& t : threads) t.join();
  ::close(impl_->listen_fd);
  ::close(impl_->wake_pipe[0]);
  ::close(impl_->wake_pipe[1]);
  std::error_code ec;
  // The `error_code` form does not report a failed removal by throwing, which matters inside a
  // destructor.
  std::filesystem::remove_all(impl_->dir, ec);
}

void EngineStub::SetContainers(std::vector<StubContainer> containers) {
  std::lock_guard lock(impl_->mu);
  // Replaces the list only; streams that are already open are not ended.
  impl_->containers = std::move(containers);
}

void EngineStub::AddContainer(StubContainer c) {
  std::lock_guard lock(impl_->mu);
  impl_->containers.push_back(std::move(c));
}

void EngineStub::RemoveContainer(const std::string& id) {
  std::lock_guard lock(impl_->mu);
  // Matches the full id only, not a name or a prefix; the same goes for the other calls that take
  // an id.
  impl_->EndStreams(id);
  std::erase_if(impl_->containers, [&](const StubContainer& c) { return c.id == id; });
}

void EngineStub::StopContainer(const std::string& id) {
  std::lock_guard lock(impl_->mu);
  for (auto& c : impl_->containers) {
    // The container stays in the list, so it can still be inspected, but "/containers/json" leaves
    // it out.
    if (c.id == id) c.state = "exited";
  }
  impl_->EndStreams(id);
}

void EngineStub::StartContainer(const std::string& id) {
  std::lock_guard lock(impl_->mu);
  for (auto& c : impl_->containers) {
    // Ended streams do not come back; a client has to ask for the logs again.
    if (c.id == id) c.state = "running";
  }
}

int EngineStub::WriteLogs(const std::string& id, std::string_view bytes) {
  if (bytes.empty()) return 0;  // an empty chunk would end the body
  char size[32];
  // A chunk is its size in hex, CRLF, the bytes and CRLF, so 26 bytes start with "1a".
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  std::string chunk = size;
  chunk.append(bytes);
  chunk += "\r\n";
  std::lock_guard lock(impl_->mu);
  int reached = 0;
  for (auto& s : impl_->streams) {
    // Counts the streams whose write succeeded. Holding `mu` throughout keeps chunks from
    // different callers from mixing within a stream.
    if (s->container_id == id && !s->ended && SendAll(s->fd, chunk)) ++reached;
  }
  return reached;
}

int EngineStub::OpenLogStreams(const std::string& id) const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(std::count_if(impl_->streams.begin(), impl_->streams.end(), [&](auto& s) {
    return s->container_id == id && !s->ended;
  }));
}

bool EngineStub::WaitForLogStreams(const std::string& id, int n,
                                   std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  // True as soon as at least `n` streams are open, also when that holds at the start; false when
  // the time runs out first.
  return impl_->cv.wait_for(lock, timeout, [&] {
    return std::count_if(impl_->streams.begin(), impl_->streams.end(),
                         [&](auto& s) { return s->container_id == id && !s->ended; }) >= n;
  });
}

void EngineStub::SetStats(const std::string& id, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->stats[id] = std::move(body);
}

void EngineStub::SetFailure(std::string suffix, int status, std::string body) {
  std::lock_guard lock(impl_->mu);
  // Entries are added, not replaced. A second entry for the same suffix has no effect until
  // `ClearFailures`, since the first match wins.
  impl_->failures.push_back({std::move(suffix), status, std::move(body)});
}

void EngineStub::ClearFailures() {
  std::lock_guard lock(impl_->mu);
  impl_->failures.clear();
}

std::vector<StubRequest> EngineStub::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<StubRequest> EngineStub::RequestsTo(std::string_view suffix) const {
  std::lock_guard lock(impl_->mu);
  std::vector<StubRequest> out;
  for (const auto& r : impl_->requests) {
    // Matching the end of the path lets "/containers/json" find requests of any API version.
    if (r.path.ends_with(suffix)) out.push_back(r);
  }
  return out;
}

void EngineStub::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

// Builds the 8-byte header of a multiplexed log frame: the stream number, three zero bytes and the
// payload size in big-endian order. A payload of 258 bytes has the size bytes 0, 0, 1, 2.
std::string EngineStub::Frame(uint8_t stream, std::string_view payload) {
  std::string out(8, '\0');
  out[0] = static_cast<char>(stream);
  uint32_t n = static_cast<uint32_t>(payload.size());
  out[4] = static_cast<char>((n >> 24) & 0xff);
  out[5] = static_cast<char>((n >> 16) & 0xff);
  out[6] = static_cast<char>((n >> 8) & 0xff);
  out[7] = static_cast<char>(n & 0xff);
  out.append(payload);
  return out;
}

}  // namespace mv::testing
