#include "pkg/cleanhttp/cleanhttp.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/eventually.h"
#include "pkg/cleanhttp/testserver.h"
#include "pkg/tlsext/testcerts.h"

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
  if (!certs.ok) GTEST_SKIP() << "the openssl command could not make test certificates";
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
  if (!certs.ok) GTEST_SKIP() << "the openssl command could not make test certificates";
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

TEST(RedactTest, SecretsInUrlsAreMasked) {
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      {"https://api.example.com/v1/config?api_key=0123456789abcdef0123456789abcdef0123&x=1",
       "https://api.example.com/v1/config?api_key=01234567****&x=1"},
      {"https://h/p?token=short", "https://h/p?token=****"},
      {"https://user:pa55@h:8080/p", "https://user:xxxxx@h:8080/p"},
      {"https://hooks.example.com/services/T0001/B0002/abcdefghij0123456789XYZ",
       "https://hooks.example.com/services/T0001/B0002/abcdefgh****"},
      {"http://127.0.0.1:9/v1/observations?limit=10",
       "http://127.0.0.1:9/v1/observations?limit=10"},
      {"http://h/a?Signature=abc&X-Amz-Credential=AKIAXXXXXXXXXXXXXXXX%2F2024",
       "http://h/a?Signature=****&X-Amz-Credential=AKIAXXXX****"},
      // Collector URLs carry base64 keys with their padding in the path.
      {"https://in.example.com/collector/aGVsbG8gd29ybGQhIQ==/logs",
       "https://in.example.com/collector/aGVsbG8g****/logs"},
      {"https://in.example.com/c/dG9rZW5rZXk=", "https://in.example.com/c/****"},
      {"https://in.example.com/c/dG9rZW5rZXk%3D", "https://in.example.com/c/****"},
      {"https://hooks.example.com/services/T0001/B0002/AbCdEfGhIjKlMnOpQrStUvWx",
       "https://hooks.example.com/services/T0001/B0002/AbCdEfGh****"},
      // Short words, separated words and short padded texts stay.
      {"https://h/v1/orgs/-/discovery/agent_log_ingest?type=SentimentWords",
       "https://h/v1/orgs/-/discovery/agent_log_ingest?type=SentimentWords"},
      {"https://h/a=/b", "https://h/a=/b"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactURL(c.url), c.want) << c.url;

  // Secrets the sender names are masked wherever they stand, whatever the parameter's name.
  const std::string key = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";
  const Case known[] = {
      {"https://h/v1/orgs/-/alerts?configid=" + key + "&tag=t",
       "https://h/v1/orgs/-/alerts?configid=0a1b2c3d****&tag=t"},
      {"https://h/v1/orgs/-/confs/" + key, "https://h/v1/orgs/-/confs/0a1b2c3d****"},
      {"https://h/q?x=a%20" + key, "https://h/q?x=a%200a1b2c3d****"},
  };
  for (const Case& c : known) EXPECT_EQ(RedactURL(c.url, {key}), c.want) << c.url;
  EXPECT_EQ(MaskSecrets("Get \"x?" + key + "\": refused", {key, ""}),
            "Get \"x?0a1b2c3d****\": refused");
  EXPECT_EQ(OpName("POST"), "Post");
  EXPECT_EQ(OpName("get"), "Get");
}

}  // namespace
}  // namespace mv::cleanhttp
