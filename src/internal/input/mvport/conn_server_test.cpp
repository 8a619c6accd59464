#include "internal/input/mvport/conn_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "base/eventually.h"
#include "internal/input/mvport/mvport_testing.h"

namespace mv::input::mvport {
namespace {

using namespace std::chrono_literals;
using testing::Dial;
using testing::WriteAll;

// A server whose handler reads what a connection sent and, when it holds an 'H', keeps the
// connection on its worker until released.
class HoldingServer {
 public:
  explicit HoldingServer(size_t max_conns)
      : srv_({.name = "test",
              .address = "127.0.0.1:0",
              .workers = 4,
              .max_conns = max_conns,
              .max_conns_per_address = max_conns,
              .first_wait = std::chrono::minutes(10)},
             [this](ConnServer::Conn& c, ConnServer::Event ev) { return Handle(c, ev); }) {
    auto port = srv_.Listen("127.0.0.1", "127.0.0.1", 0);
    EXPECT_TRUE(port.has_value());
    port_ = port ? *port : 0;
    srv_.Serve();
  }
  ~HoldingServer() {
    Release();
    srv_.Shutdown(0s, [] {});
  }

  int port() const { return port_; }
  const ConnServer& srv() const { return srv_; }
  int reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }
  int held() {
    std::lock_guard lock(mu_);
    return held_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  ConnServer::Next Handle(ConnServer::Conn& c, ConnServer::Event ev) {
    if (ev != ConnServer::Event::kReadable) return ConnServer::Next::kClose;
    char buf[64];
    const ssize_t n = ::recv(c.fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n == 0) return ConnServer::Next::kClose;
    if (n < 0) return ConnServer::Next::kWait;
    std::unique_lock lock(mu_);
    ++reads_;
    if (std::string(buf, static_cast<size_t>(n)).find('H') != std::string::npos) {
      ++held_;
      cv_.wait(lock, [&] { return released_; });
    }
    return ConnServer::Next::kWait;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int reads_ = 0;
  int held_ = 0;
  bool released_ = false;
  ConnServer srv_;
  int port_ = 0;
};

bool EndedByServer(int fd) { return testing::ReadUntilClosed(fd, testwait::ScaledWait(60s)); }

// At the limit a new connection closes the waiting one quiet the longest: one that never sent a
// byte first, else the one whose bytes came longest ago. One is refused only when every open
// connection is on a worker.
TEST(ConnServer, AtTheLimitEvictsTheQuietLongestAndRefusesWhenNoneWaits) {
  HoldingServer s(3);
  const int quiet = Dial(s.port());
  const int talked_first = Dial(s.port());
  WriteAll(talked_first, "a");
  ASSERT_TRUE(testwait::Eventually([&] { return s.reads() == 1; }));
  const int talked_next = Dial(s.port());
  WriteAll(talked_next, "a");
  ASSERT_TRUE(testwait::Eventually([&] { return s.reads() == 2; }));

  const int fourth = Dial(s.port());
  EXPECT_TRUE(EndedByServer(quiet));  // never sent a byte, though accepted before the others
  EXPECT_EQ(s.srv().evicted(), 1u);
  WriteAll(fourth, "a");
  ASSERT_TRUE(testwait::Eventually([&] { return s.reads() == 3; }));

  const int fifth = Dial(s.port());
  EXPECT_TRUE(EndedByServer(talked_first));  // every one talked: the one heard from longest ago
  EXPECT_EQ(s.srv().evicted(), 2u);
  EXPECT_EQ(s.srv().refused(), 0u);

  // Every connection busy on a worker: nothing can make room.
  for (int fd : {talked_next, fourth, fifth}) WriteAll(fd, "H");
  ASSERT_TRUE(testwait::Eventually([&] { return s.held() == 3; }));
  const int refused = Dial(s.port());  // the kernel accepts it; the server closes it
  EXPECT_TRUE(EndedByServer(refused));
  EXPECT_EQ(s.srv().refused(), 1u);
  EXPECT_EQ(s.srv().evicted(), 2u);
  EXPECT_EQ(s.srv().open(), 3u);
  s.Release();
  for (int fd : {quiet, talked_first, talked_next, fourth, fifth, refused}) ::close(fd);
}

}  // namespace
}  // namespace mv::input::mvport
