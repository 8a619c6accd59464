#include "pkg/cleanhttp/cleanhttp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <type_traits>

#include "base/eventually.h"
#include "base/testpeer.h"
#include "pkg/cleanhttp/cleanhttp_testing.h"
#include "pkg/tlsext/tlsext_testing.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace mv::cleanhttp {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A cpp-httplib server on a free loopback port, served from its own thread.
template <typename S>
struct Served {
  std::unique_ptr<S> server;
  int port = 0;
  std::thread thread;

  explicit Served(std::unique_ptr<S> s) : server(std::move(s)) {
    if constexpr (std::is_same_v<S, httplib::SSLServer>) tlsext::testing::MakePatient(*server);
    port = server->bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server->listen_after_bind(); });
    while (!server->is_running()) std::this_thread::sleep_for(milliseconds(1));
  }
  ~Served() {
    server->stop();
    thread.join();
  }
  std::string Url(std::string_view scheme, std::string_view path) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + std::string(path);
  }
};

std::unique_ptr<httplib::Server> Routes() {
  auto s = std::make_unique<httplib::Server>();
  s->Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Method", req.method);
    res.set_content(req.body, "text/plain");
  });
  s->Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(milliseconds(4000));
    res.set_content("late", "text/plain");
  });
  s->Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_content("landed", "text/plain");
    } else {
      res.set_redirect("/hop/" + std::to_string(n - 1));
    }
  });
  s->Get("/status/404", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("nope", "text/plain");
  });
  return s;
}

class EnvGuard {
 public:
  explicit EnvGuard(std::vector<std::pair<std::string, std::string>> vars) {
    for (const char* n :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      unsetenv(n);
    }
    for (auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), 1);
  }
  ~EnvGuard() {
    for (const char* n :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      unsetenv(n);
    }
  }
};

TEST(CleanHttpTest, ExchangesBodiesHeadersAndReusesConnections) {
  EnvGuard env({});
  Served<httplib::Server> srv(Routes());
  auto client = DefaultClient(seconds(60));
  Request req{.method = "POST", .url = srv.Url("http", "/echo"), .body = "payload"};
  auto r1 = client->Do(req);
  ASSERT_TRUE(r1) << r1.error().message();
  EXPECT_EQ(r1->status, 200);
  EXPECT_EQ(r1->body, "payload");
  EXPECT_EQ(r1->Header("x-method"), "POST");
  EXPECT_EQ(r1->proto, "HTTP/1.1");
  EXPECT_FALSE(r1->timing.reused);
  EXPECT_EQ(r1->timing.remote_addr, "127.0.0.1:" + std::to_string(srv.port));
  EXPECT_EQ(r1->timing.tls_handshake.count(), 0);
  auto r2 = client->Do(req);
  ASSERT_TRUE(r2);
  EXPECT_TRUE(r2->timing.reused);
  EXPECT_EQ(r2->timing.dns.count() + r2->timing.connect.count(), 0);
  auto nf = client->Do({.url = srv.Url("http", "/status/404")});
  ASSERT_TRUE(nf);
  EXPECT_EQ(nf->status, 404);
  EXPECT_EQ(nf->reason, "Not Found");
}

// The connection a request leaves open for reuse is close-on-exec: a command the agent starts does
// not inherit it.
TEST(CleanHttpTest, ConnectionsAreCloseOnExec) {
  EnvGuard env({});
  Served<httplib::Server> srv(Routes());
  auto client = DefaultClient(seconds(60));
  auto r = client->Do({.method = "POST", .url = srv.Url("http", "/echo"), .body = "x"});
  ASSERT_TRUE(r) << r.error().message();
  int client_sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (peer.sin_family != AF_INET || ntohs(peer.sin_port) != srv.port) continue;
    ++client_sockets;
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
  }
  EXPECT_EQ(client_sockets, 1);
}

TEST(CleanHttpTest, GetCarriesABody) {
  EnvGuard env({});
  testing::RawServer raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  auto client = DefaultClient(seconds(60));
  auto r = client->Do({.method = "GET",
                       .url = "http://127.0.0.1:" + std::to_string(raw.port()) + "/config",
                       .body = "{\"q\":1}"});
  ASSERT_TRUE(r) << r.error().message();
  auto seen = raw.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].rfind("GET /config HTTP/1.1\r\n", 0), 0u) << seen[0];
  EXPECT_NE(seen[0].find("\r\n\r\n{\"q\":1}"), std::string::npos) << seen[0];
}

TEST(CleanHttpTest, RedirectsAreFollowedUpToTen) {
  EnvGuard env({});
  Served<httplib::Server> srv(Routes());
  auto client = DefaultClient(seconds(60));
  auto ok = client->Do({.url = srv.Url("http", "/hop/10")});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->body, "landed");
  auto too_many = client->Do({.url = srv.Url("http", "/hop/11")});
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message().rfind("Get \"" + srv.Url("http", "/hop/11") + "\": ", 0), 0u)
      << too_many.error().message();
}

TEST(CleanHttpTest, WholeRequestTimeoutAndCancellation) {
  EnvGuard env({});
  Served<httplib::Server> srv(Routes());
  auto client = DefaultClient(milliseconds(200));
  auto t = client->Do({.url = srv.Url("http", "/slow")});
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Is(base::kKindTimeout)) << t.error().message();

  auto patient = DefaultClient(seconds(60));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(milliseconds(100));
    c();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = patient->Do({.url = srv.Url("http", "/slow"), .ctx = ctx});
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kKindCanceled)) << r.error().message();
  // Well before the server's answer at 4 s.
  EXPECT_LT(took, milliseconds(3000));
}

TEST(CleanHttpTest, ProxiesComeFromTheEnvironment) {
  testing::RawServer proxy(
      "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied");
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string url;
    bool via_proxy;
  };
  const Case cases[] = {
      {{{"HTTP_PROXY", proxy_url}}, "http://backend.invalid/v1/x", true},
      {{{"http_proxy", proxy_url}}, "http://backend.invalid/v1/y", true},
      {{{"HTTP_PROXY", proxy_url}, {"NO_PROXY", "backend.invalid"}},
       "http://backend.invalid/z",
       false},
      {{{"HTTP_PROXY", proxy_url}, {"no_proxy", ".invalid"}}, "http://backend.invalid/w", false},
      // A proxy for https does not take plain http requests.
      {{{"HTTPS_PROXY", proxy_url}}, "http://backend.invalid/v", false},
  };
  for (const Case& c : cases) {
    EnvGuard env(c.env);
    const size_t before = proxy.Requests().size();
    // Only the requests through the local proxy must succeed; the others fail either way.
    auto r = DefaultClient(c.via_proxy ? seconds(60) : seconds(5))->Do({.url = c.url});
    const auto seen = proxy.Requests();
    if (c.via_proxy) {
      ASSERT_TRUE(r) << c.url << ": " << r.error().message();
      EXPECT_EQ(r->body, "proxied");
      ASSERT_EQ(seen.size(), before + 1) << c.url;
      EXPECT_EQ(seen.back().rfind("GET " + c.url + " HTTP/1.1\r\n", 0), 0u) << seen.back();
    } else {
      EXPECT_FALSE(r) << c.url;
      EXPECT_EQ(seen.size(), before) << c.url;
    }
  }
}

TEST(CleanHttpTest, HttpsWithConfiguredCA) {
  EnvGuard env({});
  auto certs = tlsext::testing::TestCerts::Make();
  if (!certs.ok)
    MV_PEER_DID_NOT_START("openssl", "the openssl command could not make test certificates");
  Served<httplib::SSLServer> srv(
      std::make_unique<httplib::SSLServer>(certs.server.c_str(), certs.server_key.c_str()));
  srv.server->Get("/hi", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secure", "text/plain");
  });
  auto trusted = tlsext::LoadTLSConfig({.CAFile = certs.ca});
  ASSERT_TRUE(trusted);
  auto ok = CustomTLSClient(seconds(60), *trusted)->Do({.url = srv.Url("https", "/hi")});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->body, "secure");
  EXPECT_FALSE(ok->timing.reused);

  auto other = tlsext::LoadTLSConfig({.CAFile = certs.other_ca});
  ASSERT_TRUE(other);
  auto bad = CustomTLSClient(seconds(60), *other)->Do({.url = srv.Url("https", "/hi")});
  EXPECT_FALSE(bad);
  auto skip = tlsext::LoadTLSConfig({.DisableVerify = true, .CAFile = certs.other_ca});
  auto skipped = CustomTLSClient(seconds(60), *skip)->Do({.url = srv.Url("https", "/hi")});
  EXPECT_TRUE(skipped) << skipped.error().message();
  certs.Remove();
}

TEST(CleanHttpTest, KeyLogReceivesTheSecretsOfHttpsRequests) {
  EnvGuard env({});
  auto certs = tlsext::testing::TestCerts::Make();
  if (!certs.ok)
    MV_PEER_DID_NOT_START("openssl", "the openssl command could not make test certificates");
  const std::string path = certs.dir + "/sslkeys.log";
  ASSERT_TRUE(tlsext::SetKeyLogFile(path));
  Served<httplib::SSLServer> srv(
      std::make_unique<httplib::SSLServer>(certs.server.c_str(), certs.server_key.c_str()));
  srv.server->Get("/hi", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secure", "text/plain");
  });
  auto conf = tlsext::LoadTLSConfig({.CAFile = certs.ca});
  ASSERT_TRUE(conf);
  auto r = CustomTLSClient(seconds(60), *conf)->Do({.url = srv.Url("https", "/hi")});
  ASSERT_TRUE(r) << r.error().message();
  std::string text;
  testwait::Eventually([&] {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
    return text.find("CLIENT_TRAFFIC_SECRET_0 ") != std::string::npos;
  });
  // NSS format: label, 32-byte client random and secret in hexadecimal, one line each.
  std::istringstream lines(text);
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    ++n;
    std::istringstream words(line);
    std::string label, random, secret;
    words >> label >> random >> secret;
    EXPECT_EQ(random.size(), 64u) << line;
    EXPECT_FALSE(secret.empty()) << line;
  }
  EXPECT_GE(n, 4) << text;
  EXPECT_NE(text.find("SERVER_HANDSHAKE_TRAFFIC_SECRET "), std::string::npos) << text;
  certs.Remove();
}

// What a redirect's target received: one entry per request, headers lower-cased.
struct Landing {
  std::mutex mu;
  std::vector<httplib::Request> seen;
  void Record(const httplib::Request& req) {
    std::lock_guard lock(mu);
    seen.push_back(req);
  }
  std::vector<httplib::Request> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }
};

std::unique_ptr<httplib::Server> LandingRoutes(Landing* landing) {
  auto s = std::make_unique<httplib::Server>();
  auto record = [landing](const httplib::Request& req, httplib::Response& res) {
    landing->Record(req);
    res.set_content("landed " + req.method + " " + req.body, "text/plain");
  };
  s->Get("/landing", record);
  s->Post("/landing", record);
  s->Put("/landing", record);
  return s;
}

std::string Escape(std::string_view s) {
  std::string out;
  for (unsigned char ch : s) {
    char buf[4];
    std::snprintf(buf, sizeof(buf), "%%%02X", ch);
    out += std::isalnum(ch) ? std::string(1, static_cast<char>(ch)) : std::string(buf);
  }
  return out;
}

// The origin's routes: `/go/<code>?to=<url>` answers with that redirect.
void AddRedirects(httplib::Server* s) {
  auto go = [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    res.set_header("Location", req.get_param_value("to"));
    res.set_content("moved", "text/plain");
  };
  s->Get(R"(/go/(\d+))", go);
  s->Post(R"(/go/(\d+))", go);
  s->Put(R"(/go/(\d+))", go);
}

// The headers a sender sets: credentials of every kind, and ones that describe the exchange.
const Headers kSenderHeaders = {{"Authorization", "Bearer tok-1"},
                                {"X-MV-Config-Id", "0a1b2c3d-4e5f-6789-abcd-ef0123456789"},
                                {"X-Webhook-Token", "hook-secret"},
                                {"Cookie", "session=s1"},
                                {"Content-Type", "application/json"},
                                {"Accept", "application/json"},
                                {"User-Agent", "morvantis-test"}};

TEST(CleanHttpRedirectTest, CredentialsAndDataStayWithinTheOrigin) {
  EnvGuard env({});
  Landing same_landing, other_landing;
  auto origin_routes = LandingRoutes(&same_landing);
  AddRedirects(origin_routes.get());
  Served<httplib::Server> origin(std::move(origin_routes));
  Served<httplib::Server> other(LandingRoutes(&other_landing));
  const std::string elsewhere = other.Url("http", "/landing");
  const std::string here = origin.Url("http", "/landing");
  auto go = [&](int code, const std::string& to) {
    return origin.Url("http", "/go/" + std::to_string(code) + "?to=" + Escape(to));
  };
  auto client = DefaultClient(seconds(60));

  struct Case {
    const char* name;
    Request req;
    int status;          // of the answer the caller gets
    Landing* landing;    // where the request lands, null when the redirect is not followed
    std::string method;  // as it landed
    std::string body;    // as it landed
    bool credentials;    // whether the credential headers landed with it
  };
  Case cases[] = {
      // A 307 to another host received the sender's API key and records before.
      {"POST 307 to another origin is not followed",
       {.method = "POST", .url = go(307, elsewhere), .headers = kSenderHeaders, .body = "[{}]"},
       307,
       nullptr,
       "",
       "",
       false},
      {"PUT 308 to another origin is not followed",
       {.method = "PUT", .url = go(308, elsewhere), .headers = kSenderHeaders, .body = "x"},
       308,
       nullptr,
       "",
       "",
       false},
      {"GET with a body is a sender too",
       {.method = "GET", .url = go(302, elsewhere), .headers = kSenderHeaders, .body = "{}"},
       302,
       nullptr,
       "",
       "",
       false},
      {"GET asked to stay within its origin",
       {.url = go(302, elsewhere), .headers = kSenderHeaders, .redirects = Redirects::kSameOrigin},
       302,
       nullptr,
       "",
       "",
       false},
      {"GET follows to another origin without credentials",
       {.url = go(302, elsewhere), .headers = kSenderHeaders},
       200,
       &other_landing,
       "GET",
       "",
       false},
      {"POST 307 within the origin keeps method, body and headers",
       {.method = "POST", .url = go(307, "/landing"), .headers = kSenderHeaders, .body = "[{}]"},
       200,
       &same_landing,
       "POST",
       "[{}]",
       true},
      {"POST 302 within the origin turns into GET without the body",
       {.method = "POST", .url = go(302, here), .headers = kSenderHeaders, .body = "[{}]"},
       200,
       &same_landing,
       "GET",
       "",
       true},
      {"no scheme but http and https",
       {.url = go(302, "file:///etc/passwd"), .headers = kSenderHeaders},
       302,
       nullptr,
       "",
       "",
       false},
      {"a redirect without a target is the answer",
       {.url = origin.Url("http", "/go/302")},
       302,
       nullptr,
       "",
       "",
       false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t same_before = same_landing.Seen().size();
    const size_t other_before = other_landing.Seen().size();
    auto r = client->Do(c.req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(same_landing.Seen().size(), same_before + (c.landing == &same_landing));
    EXPECT_EQ(other_landing.Seen().size(), other_before + (c.landing == &other_landing));
    if (c.landing == nullptr) {
      EXPECT_EQ(r->body, "moved");
      continue;
    }
    const httplib::Request got = c.landing->Seen().back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.body, c.body);
    for (const char* h : {"Authorization", "X-MV-Config-Id", "X-Webhook-Token", "Cookie"}) {
      EXPECT_EQ(got.has_header(h), c.credentials) << h;
    }
    EXPECT_EQ(got.get_header_value("Accept"), "application/json");
    EXPECT_EQ(got.get_header_value("User-Agent"), "morvantis-test");
  }
}

TEST(CleanHttpRedirectTest, HttpsNeverStepsDownToHttp) {
  EnvGuard env({});
  auto certs = tlsext::testing::TestCerts::Make();
  if (!certs.ok)
    MV_PEER_DID_NOT_START("openssl", "the openssl command could not make test certificates");
  Landing landing;
  Served<httplib::Server> plain(LandingRoutes(&landing));
  auto secure =
      std::make_unique<httplib::SSLServer>(certs.server.c_str(), certs.server_key.c_str());
  AddRedirects(secure.get());
  secure->Get("/landing", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secure landing", "text/plain");
  });
  Served<httplib::SSLServer> tls(std::move(secure));
  auto conf = tlsext::LoadTLSConfig({.CAFile = certs.ca});
  ASSERT_TRUE(conf);
  auto client = CustomTLSClient(seconds(60), *conf);
  // The same host and port over http, and another port: neither is followed, even for a GET.
  for (const std::string& to : {"http://127.0.0.1:" + std::to_string(tls.port) + "/landing",
                                plain.Url("http", "/landing")}) {
    auto r = client->Do(
        {.url = tls.Url("https", "/go/302?to=" + Escape(to)), .headers = kSenderHeaders});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 302) << to;
  }
  EXPECT_TRUE(landing.Seen().empty());
  auto within = client->Do({.url = tls.Url("https", "/go/307?to=/landing")});
  ASSERT_TRUE(within) << within.error().message();
  EXPECT_EQ(within->body, "secure landing");
  certs.Remove();
}

TEST(OriginTest, SchemeHostAndPort) {
  struct Case {
    const char* url;
    const char* origin;
  };
  const Case cases[] = {
      {"http://Example.COM/a?b", "http://example.com:80"},
      {"https://example.com", "https://example.com:443"},
      {"HTTPS://example.com:443/x", "https://example.com:443"},
      {"https://user:pw@example.com:8443/x", "https://example.com:8443"},
      {"http://[::1]:9/x", "http://[::1]:9"},
      {"ftp://example.com/x", ""},
      {"file:///etc/passwd", ""},
      {"/relative", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Origin(c.url), c.origin) << c.url;
  for (const char* h : {"Authorization", "Cookie", "X-MV-Config-Id", "X-Api-Key", "X-Anything",
                        "Proxy-Authorization"}) {
    EXPECT_FALSE(CrossOriginHeader(h)) << h;
  }
  for (const char* h : {"content-type", "Accept", "User-Agent", "Content-Encoding"}) {
    EXPECT_TRUE(CrossOriginHeader(h)) << h;
  }
}

TEST(CleanHttpBodyCapTest, AHugeAnswerIsNotReadWhole) {
  EnvGuard env({});
  constexpr uint64_t kHuge = uint64_t{800} << 20;
  auto client = DefaultClient(seconds(120));
  {
    testing::StreamingServer big(200, kHuge);
    auto r = client->Do({.method = "POST", .url = big.Url(), .body = "[{}]"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Post \"" + big.Url() + "\": answer larger than 67108864 bytes");
    // The client stopped reading soon after the cap: far from the whole answer.
    EXPECT_LT(big.Written(), uint64_t{200} << 20);
  }
  {
    testing::StreamingServer big(200, 4 << 20);
    Request req{.url = big.Url(), .max_body_bytes = 1 << 20};
    auto r = client->Do(req);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("answer larger than 1048576 bytes"), std::string::npos);
    req.max_body_bytes = 4 << 20;  // exactly the answer's length fits
    auto ok = client->Do(req);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->body.size(), size_t{4} << 20);
    EXPECT_FALSE(ok->body_cut);
  }
  {
    // An error answer keeps its start only, and is still the answer.
    testing::StreamingServer big(500, kHuge);
    auto r = client->Do({.url = big.Url()});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, std::string(kMaxErrorBodyBytes, '0'));
    EXPECT_TRUE(r->body_cut);
    EXPECT_LT(big.Written(), uint64_t{200} << 20);
  }
}

TEST(RedactTest, SecretsInUrlsAreMasked) {
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      {"https://api.example.com/v1/config?api_key=0123456789abcdef0123456789abcdef0123&x=1",
       "https://api.example.com/v1/config?api_key=0123****&x=1"},
      {"https://h/p?token=short", "https://h/p?token=****"},
      {"https://user:pa55@h:8080/p", "https://user:xxxxx@h:8080/p"},
      {"https://hooks.example.com/services/T0001/B0002/abcdefghij0123456789XYZ",
       "https://hooks.example.com/services/T0001/B0002/abcd****"},
      {"http://127.0.0.1:9/v1/observations?limit=10",
       "http://127.0.0.1:9/v1/observations?limit=10"},
      {"http://h/a?Signature=abc&X-Amz-Credential=AKIAXXXXXXXXXXXXXXXX%2F2024",
       "http://h/a?Signature=****&X-Amz-Credential=AKIA****"},
      // Collector URLs carry base64 keys with their padding in the path.
      {"https://in.example.com/collector/aGVsbG8gd29ybGQhIQ==/logs",
       "https://in.example.com/collector/aGVs****/logs"},
      {"https://in.example.com/c/dG9rZW5rZXk=", "https://in.example.com/c/****"},
      {"https://in.example.com/c/dG9rZW5rZXk%3D", "https://in.example.com/c/****"},
      {"https://hooks.example.com/services/T0001/B0002/AbCdEfGhIjKlMnOpQrStUvWx",
       "https://hooks.example.com/services/T0001/B0002/AbCd****"},
      // Short words, separated words and short padded texts stay.
      {"https://h/v1/orgs/-/discovery/agent_log_ingest?type=SentimentWords",
       "https://h/v1/orgs/-/discovery/agent_log_ingest?type=SentimentWords"},
      {"https://h/a=/b", "https://h/a=/b"},
      // Keys given as the user part alone, in a fragment, or with a colon in a path segment.
      {"https://0123456789abcdef0123456789abcdef@o1.ingest.example.com/42",
       "https://0123****@o1.ingest.example.com/42"},
      {"https://elastic@h:9200", "https://elastic@h:9200"},
      {"https://h/cb#access_token=abcdef0123456789&state=1",
       "https://h/cb#access_token=abcd****&state=1"},
      {"https://h/p#section-2", "https://h/p#section-2"},
      {"https://api.example.org/bot123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw/sendMessage",
       "https://api.example.org/bot1****/sendMessage"},
      // Keys in a path from 8 characters on, letters and digits mixed; words of paths stay.
      {"https://collectors.example.com/receiver/v1/http/sumo-SECRET-3333",
       "https://collectors.example.com/receiver/v1/http/sumo****"},
      {"https://h/hook/ab12cd34/x", "https://h/hook/****/x"},
      {"https://h/api-v2/abc1234/receiver/services", "https://h/api-v2/abc1234/receiver/services"},
      // Addresses without a scheme.
      {"elastic:changeme@es.local:9200", "elastic:xxxxx@es.local:9200"},
      {"a:9092", "a:9092"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactURL(c.url), c.want) << c.url;

  // Secrets the sender names are masked wherever they stand, whatever the parameter's name.
  const std::string key = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";
  const Case known[] = {
      {"https://h/v1/orgs/-/alerts?configid=" + key + "&tag=t",
       "https://h/v1/orgs/-/alerts?configid=0a1b****&tag=t"},
      {"https://h/v1/orgs/-/confs/" + key, "https://h/v1/orgs/-/confs/0a1b****"},
      {"https://h/q?x=a%20" + key, "https://h/q?x=a%200a1b****"},
  };
  for (const Case& c : known) EXPECT_EQ(RedactURL(c.url, {key}), c.want) << c.url;
  EXPECT_EQ(MaskSecrets("Get \"x?" + key + "\": refused", {key, ""}),
            "Get \"x?0a1b****\": refused");
  EXPECT_EQ(OpName("POST"), "Post");
  EXPECT_EQ(OpName("get"), "Get");
}

}  // namespace
}  // namespace mv::cleanhttp
