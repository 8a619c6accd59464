// ConnServer: the collector port's listening side, shared by its HTTP and TCP forms.
//
// One task ("mvport-poll") accepts connections, admits them within the connection limits and
// waits, with poll, for every connection that has nothing to read yet, up to that connection's
// deadline. At a limit, a waiting connection is closed to make room (counted as evicted): the one
// that has waited longest without sending a byte, else the one whose last bytes came longest
// ago, so that peers which only hold connections, or send a byte now and then, cannot keep
// senders out, and a peer that keeps talking goes last; when every connection is being served
// by a worker, the new one is closed at once and counted as refused. A fixed pool of workers
// runs the
// protocol's handler on a connection when it has bytes (or its deadline passed, or the server is
// stopping); the handler reads what it needs and answers whether the connection waits again or
// closes. A peer that sends nothing, or sends slowly, so holds a descriptor and a slot of the
// limit until its deadline, never a thread.
//
// Thread-safety: `Listen`, `Serve` and `Shutdown` are called in that order from one thread; the
// handler runs on the workers, several connections at a time, each connection on one worker at
// a time; the counts may be read from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/task/thread.h"
#include "internal/input/mvport/limits.h"

namespace mv::input::mvport {

class ConnServer {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  enum class Event {
    kReadable,  // bytes (or the end of the stream) are there
    kExpired,   // the connection's deadline passed first
    kStopping,  // the server stops and will not wait for this connection
  };
  enum class Next { kWait, kClose };

  // What a protocol keeps per connection.
  struct State {
    virtual ~State() = default;
  };
  struct Conn {
    int fd = -1;            // non-blocking
    std::string peer;       // "ip:port", "[ip]:port" for IPv6
    std::string address;    // the IP address alone, for the per-address limit
    SteadyTime deadline;    // when waiting ends with kExpired; the handler may move it
    bool buffered = false;  // the handler holds unread bytes: serve again without waiting
    bool quiet = true;      // nothing came from the peer yet
    SteadyTime accepted;
    SteadyTime heard;  // when bytes (or the end of the stream) last came
    // The handler waits for the rest of a request it has begun: on stop the connection is let
    // run to its end or deadline even where waiting connections are closed at once.
    bool in_request = false;
    std::unique_ptr<State> state;
  };
  using Handler = std::function<Next(Conn&, Event)>;

  struct Settings {
    std::string name;     // for logs
    std::string address;  // the listen address, for logs
    size_t workers = 4;
    size_t max_conns = 256;
    size_t max_conns_per_address = 32;
    std::chrono::nanoseconds first_wait{std::chrono::seconds(5)};  // a new connection's deadline
    // Whether `Shutdown` closes the connections waiting for bytes at once (HTTP: they are idle
    // between requests) or lets them run to their end or deadline (TCP: a stream in progress).
    bool close_waiting_on_stop = false;
  };

  ConnServer(Settings settings, Handler handler);
  ~ConnServer();
  ConnServer(const ConnServer&) = delete;
  ConnServer& operator=(const ConnServer&) = delete;

  // Opens the listening socket; the bound port. `shown_host` is the host the error names.
  base::Result<int> Listen(const std::string& host, const std::string& shown_host, int port);
  void Serve();
  // Stops accepting, then waits up to `limit` for the connections in progress; after it calls
  // `give_up` (which must release what handlers wait for) and cuts the rest. Returns once every
  // connection is closed and every task ended.
  void Shutdown(std::chrono::nanoseconds limit, const std::function<void()>& give_up);

  // Readable once the server cuts its connections: handlers watch it in their waits.
  int cut_fd() const { return cut_fd_; }
  bool stopping() const;
  size_t open() const { return limiter_.open(); }
  uint64_t refused() const { return limiter_.refused(); }
  uint64_t evicted() const { return evicted_.load(); }

 private:
  using ConnPtr = std::unique_ptr<Conn>;

  void Poll();
  void AcceptAll(SteadyTime now);
  void Work();
  void CloseConn(ConnPtr c);
  // Closes the waiting connection quiet the longest (from `address` only, unless empty), to make
  // room: one that never sent a byte before one that did; false when there is none.
  bool EvictQuiet(const std::string& address);

  const Settings settings_;
  const Handler handler_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  int cut_fd_ = -1;
  ConnLimiter limiter_;
  std::atomic<uint64_t> evicted_{0};

  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable state_cv_;  // listener closed, connections closed
  std::vector<ConnPtr> waiting_;      // polled by the poll task
  std::deque<std::pair<ConnPtr, Event>> work_;
  bool accepting_ = true;
  bool listener_closed_ = false;
  bool stopping_ = false;
  bool cutting_ = false;
  bool exit_ = false;
  SteadyTime accept_pause_until_{};

  base::NamedThread poller_;
  std::vector<base::NamedThread> workers_;
};

// Sets the eventfd readable for good: every poll that watches it returns from then on.
void FireEventFd(int fd);

// Waits until `fd` has `events` or `cut` fires or `deadline` passes; true for the first.
bool WaitFd(int fd, short events, int cut, ConnServer::SteadyTime deadline);

}  // namespace mv::input::mvport
