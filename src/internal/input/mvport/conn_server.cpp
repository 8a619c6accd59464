/*
 * Connections move between two lists guarded by mu_: waiting_, which the poll thread watches, and
 * work_, which the workers empty. Poll moves a connection to work_ when bytes come, its deadline
 * passes or a stop ends its wait; a worker runs the handler and then closes it, queues it again or
 * returns it to waiting_. One list or one thread owns a connection at a time, so the handler runs
 * without mu_. Shutdown goes in stages: close the listener, wait for open connections, cut the
 * rest, end the threads.
 */
#include "internal/input/mvport/conn_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/child_process.h"
#include "base/sprintf.h"
#include "pkg/log/log.h"

namespace mv::input::mvport {
namespace {

using asio::ip::tcp;

// How long accepting pauses when the process is out of descriptors or memory.
constexpr std::chrono::milliseconds kAcceptPause{50};

// Gives poll its timeout: a deadline 1.2 ms away gives 2, a passed one gives 0. The cap keeps the
// count within an int.
int RemainingMs(ConnServer::SteadyTime deadline, ConnServer::SteadyTime now) {
  if (deadline <= now) return 0;
  // Rounded up, so that a wake-up never comes just before the deadline and spins.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
  return left.count() > 1'000'000 ? 1'000'000 : static_cast<int>(left.count());
}

// One read resets an eventfd's counter however often it was fired, so several wake-ups cost one
// round. wake_fd_ is non-blocking, so reading it when empty returns at once.
void Drain(int fd) {
  uint64_t v = 0;
  while (::read(fd, &v, sizeof(v)) < 0 && errno == EINTR) {
  }
}

// "ip:port" (brackets around an IPv6 address) and the address alone.
std::pair<std::string, std::string> PeerOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {"", ""};
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof(buf));
    return {base::Sprintf("[%s]:%d", std::string(buf), ntohs(a->sin6_port)), buf};
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &a->sin_addr, buf, sizeof(buf));
  return {base::Sprintf("%s:%d", std::string(buf), ntohs(a->sin_port)), buf};
}

}  // namespace

// Poll resets wake_fd_ by reading it, but nothing here reads cut_fd_, so once fired that one stays
// readable for every waiter.
void FireEventFd(int fd) {
  const uint64_t one = 1;
  while (::write(fd, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
}

// The cut wins when both descriptors are ready. Poll also reports errors and hang-ups that were
// not asked for, so true can mean that the caller's next read or write fails. After a signal the
// remaining time is worked out afresh.
bool WaitFd(int fd, short events, int cut, ConnServer::SteadyTime deadline) {
  pollfd fds[2] = {{fd, events, 0}, {cut, POLLIN, 0}};
  while (true) {
    const int n = ::poll(fds, 2, RemainingMs(deadline, std::chrono::steady_clock::now()));
    if (n < 0 && errno == EINTR) continue;
    return n > 0 && fds[1].revents == 0 && fds[0].revents != 0;
  }
}

ConnServer::ConnServer(Settings settings, Handler handler)
    : settings_(std::move(settings)),
      handler_(std::move(handler)),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      cut_fd_(::eventfd(0, EFD_CLOEXEC)),
      limiter_(settings_.max_conns, settings_.max_conns_per_address) {}

ConnServer::~ConnServer() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (cut_fd_ >= 0) ::close(cut_fd_);
}

base::Result<int> ConnServer::Listen(const std::string& host, const std::string& shown_host,
                                     int port) {
  // The constructor cannot report a failed eventfd, so it is reported here.
  if (wake_fd_ < 0 || cut_fd_ < 0) {
    return base::Fail(base::Sprintf("eventfd: %s", std::string(std::strerror(errno))));
  }
  if (port < 0 || port > 65535) {
    return base::Fail(base::Sprintf("listen tcp: address %d: invalid port", port));
  }
  asio::error_code ec;
  asio::ip::address addr = asio::ip::address_v4::any();
  if (!host.empty()) addr = asio::ip::make_address(host, ec);
  if (ec) return base::Fail(base::Sprintf("listen tcp %s:%d: %s", shown_host, port, ec.message()));
  // Asio only parses and binds here: the socket is handed over to plain poll and accept calls.
  asio::io_context io;
  tcp::acceptor acceptor(io);
  const tcp::endpoint ep(addr, static_cast<uint16_t>(port));
  acceptor.open(ep.protocol(), ec);
  if (!ec) base::SetCloseOnExec(acceptor.native_handle());
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // AcceptAll accepts until the call would block, so a blocking listener would hang the poll
  // thread there.
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) {
    return base::Fail(base::Sprintf("listen tcp %s:%d: bind: %s", shown_host, port, ec.message()));
  }
  const int bound = static_cast<int>(acceptor.local_endpoint(ec).port());
  // Releasing takes the socket away from the acceptor, whose destructor would otherwise close it
  // on return. The port is read first, while the acceptor still has the socket; for port 0 it is
  // the one the system chose.
  listen_fd_ = acceptor.release(ec);
  if (ec) return base::Fail(base::Sprintf("listen tcp %s:%d: %s", shown_host, port, ec.message()));
  return bound;
}

void ConnServer::Serve() {
  poller_ = base::NamedThread("mvport-poll", [this] { Poll(); });
  for (size_t i = 0; i < settings_.workers; ++i) {
    workers_.emplace_back("mvport-work", [this] { Work(); });
  }
}

bool ConnServer::stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

void ConnServer::Shutdown(std::chrono::nanoseconds limit, const std::function<void()>& give_up) {
  std::unique_lock lock(mu_);
  accepting_ = false;
  stopping_ = true;
  lock.unlock();
  FireEventFd(wake_fd_);
  lock.lock();
  // Once the listener is closed no connection can be added, so the open count can only fall from
  // here on. If Serve never ran there is no poll thread to close it, hence the second condition.
  state_cv_.wait(lock, [&] { return listener_closed_ || !poller_.joinable(); });
  if (!state_cv_.wait_for(lock, limit, [&] { return limiter_.open() == 0; })) {
    // give_up runs without mu_, because the workers it frees need that lock to finish their
    // connections.
    lock.unlock();
    give_up();
    lock.lock();
    cutting_ = true;
    FireEventFd(cut_fd_);
    FireEventFd(wake_fd_);
    state_cv_.wait(lock, [&] { return limiter_.open() == 0; });
  }
  // Set only when no connection is open, so neither thread kind can leave one behind.
  exit_ = true;
  work_cv_.notify_all();
  lock.unlock();
  FireEventFd(wake_fd_);
  if (poller_.joinable()) poller_.join();
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
  workers_.clear();
}

void ConnServer::Poll() {
  std::vector<pollfd> fds;
  while (true) {
    const SteadyTime now = std::chrono::steady_clock::now();
    size_t polled = 0;
    bool listen = false;
    SteadyTime next = SteadyTime::max();
    {
      std::lock_guard lock(mu_);
      if (exit_) break;
      if (!accepting_ && listen_fd_ >= 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
        listener_closed_ = true;
        state_cv_.notify_all();
      }
      // Connections the server no longer waits for go to the handler once more, to end.
      if (cutting_ || (stopping_ && settings_.close_waiting_on_stop)) {
        // In a cut no connection is kept; in a plain stop those in the middle of a request are.
        const auto kept =
            std::stable_partition(waiting_.begin(), waiting_.end(),
                                  [&](const ConnPtr& c) { return !cutting_ && c->in_request; });
        for (auto it = kept; it != waiting_.end(); ++it) {
          work_.emplace_back(std::move(*it), Event::kStopping);
        }
        if (kept != waiting_.end()) work_cv_.notify_all();
        waiting_.erase(kept, waiting_.end());
      }
      fds.clear();
      fds.push_back({wake_fd_, POLLIN, 0});
      // During an accept pause the listener is left out, since a pending connection would make
      // poll return at once, again and again. The end of the pause then counts as a deadline, so
      // accepting resumes on time.
      listen = listen_fd_ >= 0 && now >= accept_pause_until_;
      if (listen) fds.push_back({listen_fd_, POLLIN, 0});
      if (listen_fd_ >= 0 && !listen) next = accept_pause_until_;
      // Entry i of waiting_ must still match its pollfd after the unlocked poll. It does, because
      // workers only append to waiting_ and every removal happens on this thread.
      polled = waiting_.size();
      for (const auto& c : waiting_) {
        fds.push_back({c->fd, POLLIN | POLLRDHUP, 0});
        if (c->deadline < next) next = c->deadline;
      }
    }
    const int timeout = next == SteadyTime::max() ? -1 : RemainingMs(next, now);
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      log::Error("%s: poll failed: %s", settings_.name, std::string(std::strerror(errno)));
    }
    if (fds[0].revents != 0) Drain(wake_fd_);
    const SteadyTime after = std::chrono::steady_clock::now();
    // The wake descriptor is entry 0 and the listener, if polled, entry 1, so connections start at
    // 2 or at 1.
    const size_t first = listen ? 2 : 1;
    std::unique_lock lock(mu_);
    // Connections added since the poll began sit behind the polled ones and stay.
    size_t kept = 0;
    bool handed = false;
    for (size_t i = 0; i < polled && i < waiting_.size(); ++i) {
      ConnPtr& c = waiting_[i];
      const short rev = fds[first + i].revents;
      // Bytes win over a deadline that has passed as well, so data that arrived in time is still
      // served.
      if (rev != 0 || c->deadline <= after) {
        work_.emplace_back(std::move(c), rev != 0 ? Event::kReadable : Event::kExpired);
        handed = true;
      } else {
        if (kept != i) waiting_[kept] = std::move(c);
        ++kept;
      }
    }
    const size_t polled_now = std::min(polled, waiting_.size());
    // With four polled, a fifth added since, and entries 1 and 3 handed over, entries 0 and 2 now
    // fill places 0 and 1. Places 2 and 3 are erased and the fifth connection moves up behind the
    // kept ones.
    waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(kept),
                   waiting_.begin() + static_cast<std::ptrdiff_t>(polled_now));
    if (handed) work_cv_.notify_all();
    lock.unlock();
    // After the polled connections were dealt with, so that an eviction does not move them.
    if (listen && fds[1].revents != 0) AcceptAll(after);
  }
  std::lock_guard lock(mu_);
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  listener_closed_ = true;
  state_cv_.notify_all();
}

void ConnServer::AcceptAll(SteadyTime now) {
  while (true) {
    // On Linux an accepted socket does not inherit the listener's non-blocking mode, so it is
    // asked for here.
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      // Out of descriptors or memory: give the system a moment rather than spin.
      log::Warn("Failed accepting connection on %q, err: %v", settings_.address,
                std::string(std::strerror(errno)));
      std::lock_guard lock(mu_);
      accept_pause_until_ = now + kAcceptPause;
      return;
    }
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    std::tie(c->peer, c->address) = PeerOf(fd);
    ConnLimiter::Verdict v = limiter_.Admit(c->address);
    // When the address is at its limit, only closing another of its own connections helps;
    // otherwise any waiting one will do. Admit is asked again, and its new answer decides.
    if (v != ConnLimiter::Verdict::kAdmitted &&
        EvictQuiet(v == ConnLimiter::Verdict::kAddressFull ? c->address : "")) {
      v = limiter_.Admit(c->address);
    }
    // Closed directly, not through CloseConn, which would release a slot this connection never
    // got.
    if (v != ConnLimiter::Verdict::kAdmitted) {
      limiter_.Refused(settings_.name, c->address);
      ::close(fd);
      continue;
    }
    c->accepted = now;
    c->deadline = now + settings_.first_wait;
    std::lock_guard lock(mu_);
    waiting_.push_back(std::move(c));
  }
}

// Only waiting_ is searched, so a connection that is queued or with a worker is never taken. The
// victim leaves the list under the lock and is closed after it is released, because CloseConn
// takes mu_ itself.
bool ConnServer::EvictQuiet(const std::string& address) {
  ConnPtr victim;
  {
    std::lock_guard lock(mu_);
    // Quiet since: its accepting when it never sent a byte, else its last bytes; the quiet
    // ones first.
    const auto before = [](const Conn& a, const Conn& b) {
      // A peer that never sent a byte goes before one last heard long ago, even if it was accepted
      // later. Between two that did send, one heard at second 3 goes before one heard at second 7.
      if (a.quiet != b.quiet) return a.quiet;
      return a.quiet ? a.accepted < b.accepted : a.heard < b.heard;
    };
    auto best = waiting_.end();
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      const Conn& c = **it;
      if (!address.empty() && c.address != address) continue;
      if (best == waiting_.end() || before(c, **best)) best = it;
    }
    if (best == waiting_.end()) return false;
    victim = std::move(*best);
    waiting_.erase(best);
  }
  evicted_.fetch_add(1);
  if (victim->quiet) {
    log::Debug("%s closes connection with remote addr: %s: it sent nothing and room is needed",
               settings_.name, victim->peer);
  } else {
    log::Debug(
        "%s closes connection with remote addr: %s: it is quiet the longest and room is needed",
        settings_.name, victim->peer);
  }
  CloseConn(std::move(victim));
  return true;
}

void ConnServer::Work() {
  std::unique_lock lock(mu_);
  while (true) {
    work_cv_.wait(lock, [&] { return !work_.empty() || exit_; });
    // The queue is checked rather than exit_, so work still queued is finished before a worker
    // ends.
    if (work_.empty()) return;
    auto [c, ev] = std::move(work_.front());
    work_.pop_front();
    lock.unlock();
    if (ev == Event::kReadable) {
      c->quiet = false;
      c->heard = std::chrono::steady_clock::now();
    }
    const Next next = handler_(*c, ev);
    lock.lock();
    // The stop flags are read again because a stop may have begun while the handler ran; they
    // overrule its wish to wait.
    if (next == Next::kClose || ev == Event::kStopping || cutting_ ||
        (stopping_ && settings_.close_waiting_on_stop && !c->in_request)) {
      lock.unlock();
      CloseConn(std::move(c));
      lock.lock();
      continue;
    }
    // Bytes the handler has already read no longer show up in poll, so waiting could stall a
    // request that is already here. Joining the back of the queue lets other connections have
    // their turn.
    if (c->buffered) {
      work_.emplace_back(std::move(c), Event::kReadable);
      work_cv_.notify_one();
      continue;
    }
    waiting_.push_back(std::move(c));
    lock.unlock();
    // The poll now running does not include this descriptor. Without the wake-up, its bytes and
    // its deadline could go unnoticed until something else ended that poll.
    FireEventFd(wake_fd_);
    lock.lock();
  }
}

// Must be called without mu_. The descriptor is closed before the slot is released, so a newly
// admitted connection does not add to the descriptors in use.
void ConnServer::CloseConn(ConnPtr c) {
  c->state.reset();
  ::close(c->fd);
  limiter_.Release(c->address);
  // Shutdown tests the open count under mu_. Taking the lock after the release means the
  // notification cannot fall between that test and its sleep and be lost.
  std::lock_guard lock(mu_);
  state_cv_.notify_all();
}

}  // namespace mv::input::mvport
