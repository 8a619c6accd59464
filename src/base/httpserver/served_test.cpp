#include "base/httpserver/served.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "base/free_port.h"

namespace mv::base {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using testwait::Eventually;

// A raw peer on loopback, for the peers a client library would not be: silent, trickling or
// holding a connection open.
class Peer {
 public:
  explicit Peer(int port) : fd_(testport::ConnectLoopback(port)) {}
  ~Peer() {
    if (fd_ >= 0) close(fd_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool Send(std::string_view text) {
    return send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // True once the server has closed the connection (what it sent before is kept for Answer).
  bool Closed() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    char buf[4096];
    const ssize_t n = recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
    if (n > 0) {
      got_.append(buf, static_cast<size_t>(n));
      return false;
    }
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
  // Reads until one whole answer with a body of `body_size` bytes has come; its text.
  std::string Answer(size_t body_size) {
    const auto end = std::chrono::steady_clock::now() + testwait::ScaledWait(60s);
    while (std::chrono::steady_clock::now() < end) {
      const size_t head = got_.find("\r\n\r\n");
      if (head != std::string::npos && got_.size() >= head + 4 + body_size) {
        std::string answer = got_.substr(0, head + 4 + body_size);
        got_.erase(0, answer.size());
        return answer;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) break;
      got_.append(buf, static_cast<size_t>(n));
    }
    return got_;
  }

 private:
  int fd_;
  std::string got_;
};

constexpr std::string_view kGet = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

std::unique_ptr<httplib::Server> Hello(std::string body = "hello") {
  auto srv = std::make_unique<httplib::Server>();
  srv->Get("/", [body = std::move(body)](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "text/plain");
  });
  return srv;
}

TEST(ServedHTTPTest, ServesUntilStoppedAndRefusesBadOrTakenPorts) {
  ServedHTTP served;
  auto port = served.Serve(Hello(), "127.0.0.1", 0);
  ASSERT_TRUE(port.has_value()) << port.error().String();
  EXPECT_EQ(served.Port(), *port);
  httplib::Client cli("127.0.0.1", *port);
  auto res = cli.Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "hello");

  ServedHTTP second;
  auto taken = second.Serve(Hello(), "127.0.0.1", *port);
  ASSERT_FALSE(taken.has_value());
  EXPECT_THAT(taken.error().String(), HasSubstr("bind"));
  EXPECT_FALSE(second.Serving());

  auto bad = second.Serve(Hello(), "127.0.0.1", 70000);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().String(), "listen tcp: address 70000: invalid port");

  served.Stop();
  EXPECT_FALSE(served.Serving());
  EXPECT_EQ(served.Port(), 0);
  served.Stop();  // a second stop does nothing
}

// Without a setting the server listens on loopback only; the setting moves it elsewhere.
TEST(ServedHTTPTest, ListensOnLoopbackUnlessTheSettingSaysOtherwise) {
  unsetenv(kListenAddressEnv);
  EXPECT_EQ(DefaultListenHost(), "127.0.0.1");
  setenv(kListenAddressEnv, "127.0.0.2", 1);
  EXPECT_EQ(DefaultListenHost(), "127.0.0.2");
  // The port number is free on 127.0.0.2 only: another process may serve on 127.0.0.1 at the
  // same number, so this server's answer is one no other server gives.
  const std::string mine = "hello from " + std::to_string(::getpid());
  ServedHTTP served;
  auto port = served.Serve(Hello(mine), "", 0);
  unsetenv(kListenAddressEnv);
  ASSERT_TRUE(port.has_value()) << port.error().String();
  httplib::Client on_setting("127.0.0.2", *port);
  auto res = on_setting.Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, mine);
  httplib::Client elsewhere("127.0.0.1", *port);
  auto other = elsewhere.Get("/");
  EXPECT_TRUE(!other || other->body != mine) << "the server also answered on 127.0.0.1";
}

TEST(ServedHTTPTest, RequestBodiesAreBounded) {
  auto srv = std::make_unique<httplib::Server>();
  srv->Post("/", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::to_string(req.body.size()), "text/plain");
  });
  ServedHTTP served;
  auto port = served.Serve(std::move(srv), "127.0.0.1", 0);
  ASSERT_TRUE(port.has_value()) << port.error().String();
  httplib::Client cli("127.0.0.1", *port);
  auto small = cli.Post("/", std::string(kMaxRequestBody, 'a'), "text/plain");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200);
  EXPECT_EQ(small->body, std::to_string(kMaxRequestBody));
  auto big = cli.Post("/", std::string(16 * kMaxRequestBody, 'a'), "text/plain");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
}

// Peers that connect and send nothing, or trickle a request a byte at a time, hold no worker: a
// client beside 50 of the first and 8 of the second is answered at once, with the server's own
// deadlines (before, each of them held one of a few workers for up to a minute per read).
TEST(ServedHTTPTest, IdleAndTricklingPeersDoNotHoldTheServer) {
  ServedHTTP served;
  auto port = served.Serve(Hello(), "127.0.0.1", 0);
  ASSERT_TRUE(port.has_value()) << port.error().String();
  std::vector<std::unique_ptr<Peer>> idle, trickling;
  for (int i = 0; i < 50; ++i) idle.push_back(std::make_unique<Peer>(*port));
  for (int i = 0; i < 8; ++i) trickling.push_back(std::make_unique<Peer>(*port));
  ASSERT_TRUE(Eventually([&] { return served.Stats().open == 58; }));
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    const std::string text = "GET / HTTP/1.1\r\nX-Slow: " + std::string(4000, 'a');
    for (size_t at = 0; at < text.size() && !done; ++at) {
      for (auto& p : trickling) p->Send(text.substr(at, 1));
      std::this_thread::sleep_for(20ms);
    }
  });
  httplib::Client cli("127.0.0.1", *port);
  cli.set_read_timeout(30, 0);
  auto res = cli.Get("/");
  done = true;
  trickle.join();
  ASSERT_TRUE(res) << "no answer beside peers that hold connections";
  EXPECT_EQ(res->body, "hello");
}

// Each deadline closes the peer that misses it: one that never sends, one that trickles a request
// that never ends (it would pass any per-read time-out), and a kept-alive one that stays idle
// after its answer.
TEST(ServedHTTPTest, DeadlinesClosePeersThatMissThem) {
  ServedHTTP served;
  ServeLimits limits;
  limits.first_byte = 100ms;
  limits.request = 300ms;
  limits.idle = 100ms;
  auto port = served.Serve(Hello(), "127.0.0.1", 0, limits);
  ASSERT_TRUE(port.has_value()) << port.error().String();

  Peer silent(*port), trickler(*port), kept(*port);
  ASSERT_TRUE(silent.connected() && trickler.connected() && kept.connected());
  ASSERT_TRUE(kept.Send(kGet));
  EXPECT_THAT(kept.Answer(5), HasSubstr("hello"));
  bool trickler_closed = false;
  for (int i = 0; i < 100000 && !trickler_closed; ++i) {
    trickler_closed = !trickler.Send("a") || trickler.Closed();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(trickler_closed);
  EXPECT_TRUE(Eventually([&] { return silent.Closed(); }));
  EXPECT_TRUE(Eventually([&] { return kept.Closed(); }));
  EXPECT_EQ(served.Stats().timed_out, 3u);
  // A peer that keeps within them is served as before.
  httplib::Client cli("127.0.0.1", *port);
  auto res = cli.Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "hello");
}

// At the connection limit a new connection closes the one quiet longest, among those not being
// served and those that never talked first; when every open connection is being served, the new
// one is closed at once.
TEST(ServedHTTPTest, AtTheLimitTheConnectionQuietLongestMakesRoom) {
  ServedHTTP served;
  ServeLimits limits;
  limits.max_connections = 3;
  // Only the limit closes connections here, however slow the machine.
  limits.first_byte = limits.request = limits.idle = std::chrono::minutes(10);
  auto port = served.Serve(Hello(), "127.0.0.1", 0, limits);
  ASSERT_TRUE(port.has_value()) << port.error().String();
  Peer a(*port);
  ASSERT_TRUE(Eventually([&] { return served.Stats().open == 1; }));
  Peer b(*port);
  ASSERT_TRUE(Eventually([&] { return served.Stats().open == 2; }));
  // b talks before c connects, and a and c never do: a goes first, then c, though b has been
  // quiet longer than c by then.
  ASSERT_TRUE(b.Send(kGet));
  EXPECT_THAT(b.Answer(5), HasSubstr("hello"));
  Peer c(*port);
  ASSERT_TRUE(Eventually([&] { return served.Stats().open == 3; }));

  Peer d(*port);
  EXPECT_TRUE(Eventually([&] { return a.Closed(); }));
  Peer e(*port);
  EXPECT_TRUE(Eventually([&] { return c.Closed(); }));
  EXPECT_EQ(served.Stats().evicted, 2u);
  EXPECT_FALSE(b.Closed());
  ASSERT_TRUE(b.Send(kGet));
  EXPECT_THAT(b.Answer(5), HasSubstr("hello"));
  ASSERT_TRUE(e.Send(kGet));
  EXPECT_THAT(e.Answer(5), HasSubstr("hello"));
}

// A body of known length given by a content provider is written whole, with the framing of a
// plain body (the library asks whether its server is shutting down by a listening socket that is
// the loop's here: before, the answer went without its body). Blocks written with WriteOwned go
// into the answer themselves; written plainly, they are copied; either way the bytes are the
// same, as are the headers.
TEST(ServedHTTPTest, ContentProvidersWriteTheWholeBody) {
  // Three large blocks and a short one between: the short one is gathered, the others are not.
  const std::vector<std::string> blocks = {std::string(300000, 'a'), "short",
                                           std::string(8192, 'b'), std::string(70000, 'c')};
  std::string whole;
  for (const auto& b : blocks) whole += b;
  auto srv = std::make_unique<httplib::Server>();
  for (const bool owned : {false, true}) {
    srv->Get(owned ? "/owned" : "/plain", [&blocks, owned, size = whole.size()](
                                              const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(
          size, "text/plain", [&blocks, owned](size_t offset, size_t, httplib::DataSink& sink) {
            size_t at = 0;
            for (const auto& b : blocks) {
              if (at == offset) return owned ? WriteOwned(sink, b) : sink.write(b.data(), b.size());
              at += b.size();
            }
            return false;
          });
    });
  }
  srv->Get("/body", [&whole](const httplib::Request&, httplib::Response& res) {
    res.set_content(whole, "text/plain");
  });
  ServedHTTP served;
  auto port = served.Serve(std::move(srv), "127.0.0.1", 0);
  ASSERT_TRUE(port.has_value()) << port.error().String();
  httplib::Client cli("127.0.0.1", *port);
  auto body = cli.Get("/body");
  ASSERT_TRUE(body);
  for (const char* path : {"/plain", "/owned"}) {
    auto res = cli.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_TRUE(res->body == whole) << path << ": " << res->body.size() << " bytes";
    EXPECT_EQ(res->headers, body->headers) << path;
    auto head = cli.Head(path);
    ASSERT_TRUE(head) << path;
    EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(whole.size())) << path;
    EXPECT_TRUE(head->body.empty()) << path;
  }
}

// A peer that stops reading a large answer is closed at the write deadline, and the answer goes
// with its connection.
TEST(ServedHTTPTest, APeerThatStopsReadingIsClosedAtTheWriteDeadline) {
  auto srv = std::make_unique<httplib::Server>();
  srv->Get("/", [](const httplib::Request&, httplib::Response& res) {
    // More than the socket buffers of both ends hold.
    constexpr size_t kSize = size_t{64} << 20;
    res.set_content_provider(
        kSize, "text/plain", [](size_t offset, size_t, httplib::DataSink& sink) {
          return WriteOwned(sink, std::string(std::min(kSize - offset, size_t{1} << 20), 'x'));
        });
  });
  ServedHTTP served;
  ServeLimits limits;
  limits.write = 200ms;
  auto port = served.Serve(std::move(srv), "127.0.0.1", 0, limits);
  ASSERT_TRUE(port.has_value()) << port.error().String();
  Peer reader(*port);
  ASSERT_TRUE(reader.Send(kGet));
  EXPECT_TRUE(Eventually([&] { return served.Stats().timed_out == 1; }));
  EXPECT_TRUE(Eventually([&] { return served.Stats().open == 0; }));
}

TEST(ServedHTTPTest, AtTheLimitConnectionsBeingServedStay) {
  testwait::Gate gate;
  auto srv = std::make_unique<httplib::Server>();
  srv->Get("/", [&](const httplib::Request&, httplib::Response& res) {
    gate.Wait();
    res.set_content("late", "text/plain");
  });
  ServedHTTP served;
  ServeLimits limits;
  limits.max_connections = 2;
  auto port = served.Serve(std::move(srv), "127.0.0.1", 0, limits);
  ASSERT_TRUE(port.has_value()) << port.error().String();
  Peer a(*port), b(*port);
  ASSERT_TRUE(a.Send(kGet) && b.Send(kGet));
  ASSERT_TRUE(Eventually([&] { return gate.Arrived() == 2; }));
  Peer c(*port);
  EXPECT_TRUE(Eventually([&] { return c.Closed(); }));
  EXPECT_EQ(served.Stats().refused, 1u);
  gate.Open();
  EXPECT_THAT(a.Answer(4), HasSubstr("late"));
  EXPECT_THAT(b.Answer(4), HasSubstr("late"));
}

}  // namespace
}  // namespace mv::base
