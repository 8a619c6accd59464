/*
 * Exercises the object-store client from the inside out: where credentials, endpoint and region
 * come from, then signing and retries, then whole objects stored and read back. The middle group
 * talks to an in-process HTTP server that answers with scripted statuses and recomputes each
 * request's signature from the bytes that arrived, so client and check share no signing code. The
 * last group starts a real s3rver process per test and is skipped or failed when that program is
 * absent. Both groups build on one base configuration, whose region and secret must match the
 * constants in the signature check.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "base/free_port.h"
#include "base/testpeer.h"
#include "pkg/s3ext/client.h"
#include "pkg/s3ext/credentials.h"
#include "pkg/s3ext/s3ext_loopback_server_testing.h"
#include "pkg/s3ext/s3ext_s3rver_peer_testing.h"
#include "pkg/s3ext/s3ext_scoped_env_testing.h"

namespace mv::s3ext {
namespace {

// Sets environment variables for one test and puts the old values back.
using testing::ScopedEnv;

// Gives the path of a new file holding `text`; the caller removes it. `mkstemp` writes the chosen
// name back into `tmpl`, and its descriptor is closed at once because the stream opens the file
// again by name. That stream is a temporary, so the text is flushed and the file closed before the
// path is returned.
std::string WriteTemp(const std::string& text) {
  char tmpl[] = "/tmp/s3ext-creds-XXXXXX";
  const int fd = mkstemp(tmpl);
  close(fd);
  std::ofstream(tmpl) << text;
  return tmpl;
}

// Each case goes through a real file, since the function takes a path. Failing cases compare a
// part of the message, good ones the parsed fields.
TEST(SharedFileCredentials, ReadsTheProfile) {
  struct Case {
    const char* name;
    const char* text;
    const char* profile;
    const char* want_id;  // null: an error containing want_error
    // Compared just for cases with a `want_id`; "" means that the profile has no token.
    const char* want_token;
    const char* want_error;
  };
  // The first case packs the syntax together: another section ahead, both comment signs, an
  // indented key, a blank after `AKID` that must be trimmed, and a secret with `=` in it, where
  // the first `=` of the line is the separator.
  const Case cases[] = {
      {"default profile among others",
       "[other]\naws_access_key_id = OTHER\naws_secret_access_key = x\n\n"
       "# comment\n[default]\n  aws_access_key_id=AKID \n; another\n"
       "aws_secret_access_key = s3cr3t/with=signs\naws_session_token = tok\n",
       "default", "AKID", "tok", nullptr},
      {"keys are matched without regard to case",
       "[ default ]\nAWS_ACCESS_KEY_ID = A\nAws_Secret_Access_Key = B\n", "default", "A", "",
       nullptr},
      {"missing profile", "[other]\naws_access_key_id = A\naws_secret_access_key = B\n", "default",
       nullptr, nullptr, "profile \"default\" not found"},
      {"missing secret", "[default]\naws_access_key_id = A\n", "default", nullptr, nullptr,
       "profile \"default\" has no aws_secret_access_key"},
      {"missing key id", "[default]\naws_secret_access_key = hidden-secret\n", "default", nullptr,
       nullptr, "profile \"default\" has no aws_access_key_id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteTemp(c.text);
    auto got = SharedFileCredentials(path, c.profile);
    // Removed before the assertions, because a failing ASSERT leaves the function and the file
    // would stay behind.
    std::filesystem::remove(path);
    if (c.want_id == nullptr) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message().find(c.want_error), std::string::npos)
          << got.error().message();
      // The text `hidden-secret` stands in the "missing key id" file, so there this proves that
      // the error does not quote the secret it did find.
      EXPECT_EQ(got.error().message().find("hidden-secret"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->access_key_id, c.want_id);
    EXPECT_EQ(got->session_token, c.want_token);
    EXPECT_EQ(got->source, kSharedFileSource);
  }
  // The whole message is compared here: it carries the system's reason but not the path.
  auto missing = SharedFileCredentials("/nonexistent/credentials", "default");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "cannot read the shared credentials file: No such file or directory");
}

// A key pair needs both halves. The text form shows the source and the key id, and leaves out the
// secret and the token.
TEST(Credentials, StaticAndEnvironment) {
  EXPECT_TRUE(StaticCredentials("id", "secret"));
  EXPECT_FALSE(StaticCredentials("id", ""));
  EXPECT_FALSE(StaticCredentials("", "secret"));
  auto c = StaticCredentials("AKID", "topsecret", "token");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->String(), "StaticCredentials AKID");

  struct Case {
    const char* name;
    // The variables set for the case; the other key variables are unset while it runs.
    std::vector<std::pair<const char*, const char*>> env;
    const char* want_id;  // null: error
    const char* want_secret;
    const char* want_error;
  };
  const Case cases[] = {
      {"primary names win",
       {{"AWS_ACCESS_KEY_ID", "P"},
        {"AWS_ACCESS_KEY", "F"},
        {"AWS_SECRET_ACCESS_KEY", "PS"},
        {"AWS_SECRET_KEY", "FS"}},
       "P",
       "PS",
       nullptr},
      {"fallback names", {{"AWS_ACCESS_KEY", "F"}, {"AWS_SECRET_KEY", "FS"}}, "F", "FS", nullptr},
      {"no key id",
       {{"AWS_SECRET_ACCESS_KEY", "S"}},
       nullptr,
       nullptr,
       "AWS_ACCESS_KEY_ID or AWS_ACCESS_KEY not found in environment"},
      {"no secret",
       {{"AWS_ACCESS_KEY_ID", "I"}},
       nullptr,
       nullptr,
       "AWS_SECRET_ACCESS_KEY or AWS_SECRET_KEY not found in environment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew in each round, so its destructor puts the environment back before the next case
    // and no variable carries over.
    ScopedEnv env;
    // Keys exported on the machine running the test would otherwise fill the gaps: with
    // AWS_ACCESS_KEY set outside, the "no key id" case would find one and succeed. This has to
    // come before the case's own variables are set.
    for (const char* n : {"AWS_ACCESS_KEY_ID", "AWS_ACCESS_KEY", "AWS_SECRET_ACCESS_KEY",
                          "AWS_SECRET_KEY", "AWS_SESSION_TOKEN"}) {
      env.Set(n, std::nullopt);
    }
    for (const auto& [k, v] : c.env) env.Set(k, v);
    auto got = EnvironmentCredentials();
    if (c.want_id == nullptr) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->access_key_id, c.want_id);
    EXPECT_EQ(got->secret_access_key, c.want_secret);
  }
}

// Null in a case means that the variable is unset, which differs from "", a variable set to
// nothing.
TEST(ResolveEndpoint, EnvironmentBeforeTheRegion) {
  struct Case {
    const char* s3;
    const char* all;
    const char* ignore;
    Endpoint want;
  };
  // The S3 variable wins over the general one, and its trailing slash is dropped. An empty S3
  // variable counts as unset, so the general one is used. With the ignore variable at "true" the
  // address comes from the region again. An address from a variable turns path style on, one made
  // from the region leaves it off.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, {"https://s3.eu-west-1.amazonaws.com", false}},
      {"http://127.0.0.1:9000/", "http://other", nullptr, {"http://127.0.0.1:9000", true}},
      {nullptr, "http://localhost:4566", nullptr, {"http://localhost:4566", true}},
      {"", "http://localhost:4566", nullptr, {"http://localhost:4566", true}},
      {"http://127.0.0.1:9000", nullptr, "true", {"https://s3.eu-west-1.amazonaws.com", false}},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    env.Set("AWS_ENDPOINT_URL_S3", c.s3 ? std::optional<std::string>(c.s3) : std::nullopt);
    env.Set("AWS_ENDPOINT_URL", c.all ? std::optional<std::string>(c.all) : std::nullopt);
    env.Set("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS",
            c.ignore ? std::optional<std::string>(c.ignore) : std::nullopt);
    const Endpoint got = ResolveEndpoint("eu-west-1");
    EXPECT_EQ(got.url, c.want.url);
    EXPECT_EQ(got.path_style, c.want.path_style);
  }
  // The loop's guards are gone by now, so the two addresses are unset again before the region's
  // own address is asked for. Regions in China have another domain suffix.
  ScopedEnv env;
  env.Set("AWS_ENDPOINT_URL_S3", std::nullopt);
  env.Set("AWS_ENDPOINT_URL", std::nullopt);
  EXPECT_EQ(ResolveEndpoint("cn-north-1").url, "https://s3.cn-north-1.amazonaws.com.cn");
}

// The region becomes part of the host name and of the signature's scope, where `/` separates the
// fields, so slashes, blanks, capitals and line breaks must be refused before any request is
// built. Empty credentials are refused too.
TEST(NewConfig, RefusesWhatCannotBeSigned) {
  const Credentials creds{"id", "secret", "", "StaticCredentials"};
  EXPECT_TRUE(NewConfig("us-east-1", creds));
  for (const char* region : {"", "us-east-1/../x", "US EAST", "a\nb"}) {
    auto got = NewConfig(region, creds);
    ASSERT_FALSE(got) << region;
    EXPECT_NE(got.error().message().find("invalid region"), std::string::npos);
  }
  EXPECT_FALSE(NewConfig("us-east-1", Credentials{}));
}

std::string Hex(const unsigned char* p, size_t n) {
  std::string out;
  // Two digits and the terminating null that `snprintf` writes.
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof(b), "%02x", p[i]);
    out += b;
  }
  return out;
}
std::string Sha256(const std::string& s) {
  unsigned char h[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), h);
  return Hex(h, sizeof(h));
}
// Gives the raw digest, not hex, because the key derivation feeds each result in as the next key.
// The length is passed on since the bytes may include nulls.
std::string Hmac(const std::string& key, const std::string& msg) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}
// Takes one value out of an Authorization header such as `Credential=A/B, SignedHeaders=host,
// Signature=ab`. The last field has no comma after it; the count is then huge and `substr` cuts it
// at the end of the text. A missing field gives "".
std::string Field(const std::string& auth, const std::string& name) {
  size_t at = auth.find(name + "=");
  if (at == std::string::npos) return "";
  at += name.size() + 1;
  return auth.substr(at, auth.find(',', at) - at);
}

// Checks a request's SigV4 signature the way the service does, from what arrived on the wire,
// and that the signed payload hash is the body's. Empty when it holds, else what is wrong.
std::string CheckSignature(const httplib::Request& req, const std::string& secret) {
  const std::string auth = req.get_header_value("Authorization");
  const std::string scope_full = Field(auth, "Credential");
  const std::string signed_headers = Field(auth, "SignedHeaders");
  const std::string signature = Field(auth, "Signature");
  // Drops the key id: `AKIDEXAMPLE/20240102/us-east-1/s3/aws4_request` becomes
  // `20240102/us-east-1/s3/aws4_request`, whose first field is the date used for the key below.
  const std::string scope = scope_full.substr(scope_full.find('/') + 1);
  const std::string date = scope.substr(0, scope.find('/'));
  const std::string amz_date = req.get_header_value("x-amz-date");
  const std::string payload = req.get_header_value("x-amz-content-sha256");
  // The signature covers the hash header, not the body itself. Without this comparison a wrong
  // hash, consistently signed, would pass.
  if (payload != Sha256(req.body)) return "payload hash is not the body's";
  // Works on the raw target, not the decoded path, because the signature is made over the
  // percent-encoded form.
  const size_t q = req.target.find('?');
  std::vector<std::string> params;
  if (q != std::string::npos) {
    std::string query = req.target.substr(q + 1);
    for (size_t i = 0; i <= query.size();) {
      size_t j = query.find('&', i);
      if (j == std::string::npos) j = query.size();
      std::string kv = query.substr(i, j - i);
      // A parameter without a value is signed with an empty one: `uploads` becomes `uploads=`.
      if (kv.find('=') == std::string::npos) kv += "=";
      params.push_back(kv);
      i = j + 1;
    }
    // The signed form has the parameters in sorted order, whatever their order on the wire:
    // `uploadId=x&partNumber=2` is signed as `partNumber=2&uploadId=x`.
    std::sort(params.begin(), params.end());
  }
  std::string canonical = req.method + "\n" + req.target.substr(0, q) + "\n";
  for (size_t i = 0; i < params.size(); ++i) canonical += (i ? "&" : "") + params[i];
  canonical += "\n";
  // Follows the request's own list of signed headers, in its order, and takes the values as
  // received. A header changed or lost on the way therefore breaks the signature.
  for (size_t i = 0; i <= signed_headers.size();) {
    size_t j = signed_headers.find(';', i);
    if (j == std::string::npos) j = signed_headers.size();
    const std::string name = signed_headers.substr(i, j - i);
    canonical += name + ":" + req.get_header_value(name.c_str()) + "\n";
    i = j + 1;
  }
  // The header lines end with a line break each; the extra one here makes the empty line that must
  // stand before the list of names.
  canonical += "\n" + signed_headers + "\n" + payload;
  const std::string to_sign =
      "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + Sha256(canonical);
  // The signing key is a chain of HMACs over date, region, service and a fixed end word, each
  // result being the key of the next step. Region and service are constants here, so a client set
  // to another region would fail the check.
  std::string key = "AWS4" + secret;
  for (const std::string& part :
       {date, std::string("us-east-1"), std::string("s3"), std::string("aws4_request")}) {
    key = Hmac(key, part);
  }
  const std::string want = Hmac(key, to_sign);
  const std::string want_hex =
      Hex(reinterpret_cast<const unsigned char*>(want.data()), want.size());
  // The canonical text is returned so that a failing test shows what the server side signed.
  return want_hex == signature ? "" : "signature mismatch for:\n" + canonical;
}

// A local HTTP server that answers each request from a script of statuses and counts them.
class ScriptedServer {
 public:
  // Request number n gets status n of the script, counted from 0, and requests past its end get
  // 200. The recorded header values and signature result are those of the latest request. A bad
  // signature is recorded but does not change the answer, so tests must ask for
  // `signature_problem()`.
  explicit ScriptedServer(std::vector<int> statuses) : statuses_(std::move(statuses)) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      const size_t n = hits_++;
      last_auth_ = req.get_header_value("Authorization");
      last_token_ = req.get_header_value("x-amz-security-token");
      // Must be the same secret as in `TestConfig`.
      signature_problem_ = CheckSignature(req, "wJiejBTlvKCXP/J8GAMUQ");
      const int status = n < statuses_.size() ? statuses_[n] : 200;
      res.status = status;
      if (status >= 300) {
        // The `&amp;` makes the client decode the XML text: the expected messages below read `no &
        // never`.
        res.set_content("<Error><Code>Scripted</Code><Message>no &amp; never</Message></Error>",
                        "application/xml");
      }
    };
    http_.server().Put(".*", handler);
    http_.server().Get(".*", handler);
    http_.server().Post(".*", handler);
    http_.server().Delete(".*", handler);
    // Started after the routes are in place, so that no request can arrive before its handler.
    http_.Start();
  }
  std::string url() const { return http_.URL(); }
  size_t hits() const { return hits_; }
  std::string last_auth() const { return last_auth_; }
  std::string last_token() const { return last_token_; }
  std::string signature_problem() const { return signature_problem_; }

 private:
  std::vector<int> statuses_;
  std::atomic<size_t> hits_{0};
  std::string last_auth_;
  std::string last_token_;
  // Not empty at first, so a test that expects "" also fails when no request arrived at all.
  std::string signature_problem_ = "no request";
  testing::LoopbackServer http_;  // last: stopped first, before what its handler uses
};

// Path style keeps the bucket out of the host name, which must stay the loopback address. The
// waits of a few milliseconds keep the retry tests short.
Config TestConfig(const std::string& url) {
  Config c;
  c.region = "us-east-1";
  c.credentials = Credentials{"AKIDEXAMPLE", "wJiejBTlvKCXP/J8GAMUQ", "", "StaticCredentials"};
  c.endpoint = {url, true};
  c.retry_base_wait = std::chrono::milliseconds(1);
  c.retry_max_wait = std::chrono::milliseconds(4);
  return c;
}

// The hit count is taken at the server, so it shows the real number of requests and not what the
// message claims.
TEST(Client, TriesTransportAndServerFailuresThreeTimes) {
  struct Case {
    const char* name;
    std::vector<int> statuses;
    bool ok;
    size_t hits;
    const char* error;
  };
  // The 200 at the end of the two failing scripts is a trap: one try too many would get it and
  // turn the expected failure into a success. The attempt count appears in the message after
  // retries, not after a final 4xx.
  const Case cases[] = {
      {"success at once", {200}, true, 1, nullptr},
      {"5xx then success", {500, 503, 200}, true, 3, nullptr},
      {"5xx three times",
       {500, 502, 503, 200},
       false,
       3,
       "PutObject bkt/a/b.log: status 503 Scripted: no & never (3 attempts)"},
      {"4xx is final",
       {403, 200},
       false,
       1,
       "PutObject bkt/a/b.log: status 403 Scripted: no & never"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.statuses);
    Client client(TestConfig(server.url()));
    auto st = client.PutObject("bkt", "a/b.log", "body");
    EXPECT_EQ(server.hits(), c.hits);
    ASSERT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error().message(), c.error);
      EXPECT_TRUE(st.error().Is(kKindStatus));
    }
  }

  // Nobody listens: three transport failures, and no secret in the text.
  int port = 0;
  {
    // Started just to obtain a port. The server is gone at the end of the block, so connections to
    // that port are refused.
    ScriptedServer gone({});
    port = std::stoi(gone.url().substr(gone.url().rfind(':') + 1));
  }
  Config cfg = TestConfig("http://127.0.0.1:" + std::to_string(port));
  cfg.credentials.session_token = "SESSION-TOKEN-VALUE";
  Client client(cfg);
  auto st = client.PutObject("bkt", "k", "x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().ends_with("(3 attempts)")) << st.error().message();
  EXPECT_EQ(st.error().message().find("wJalrXUtnFEMI"), std::string::npos);
  EXPECT_EQ(st.error().message().find("SESSION-TOKEN"), std::string::npos);
}

// The requests differ in what is hard to sign: a key with a blank and a plus, an empty body, a
// query parameter without a value, an upload id with `/`, `+` and `=`, and a prefix with slashes.
TEST(Client, SignsEveryKindOfRequest) {
  struct Case {
    const char* name;
    std::function<bool(Client&)> call;
  };
  const std::string big(70000, 'x');
  const Case cases[] = {
      {"put with a body",
       [&](Client& c) { return c.PutObject("bkt", "dir/a b+c.log", big).has_value(); }},
      {"put without a body", [](Client& c) { return c.PutObject("bkt", "e.log", "").has_value(); }},
      {"multi-part start",
       [](Client& c) {
         return c.Do("CreateMultipartUpload", "POST", "bkt", "k", "uploads=", "").has_value();
       }},
      {"part", [](Client& c) { return c.UploadPart("bkt", "k", "id/+=", 2, "part").has_value(); }},
      {"listing", [](Client& c) { return c.ListObjects("bkt", "2024/01/").has_value(); }},
      {"delete", [](Client& c) { return c.DeleteObject("bkt", "k").has_value(); }},
  };
  for (const Case& c : cases) {
    // With a token the request carries one more header; without one the header must be absent or
    // empty, which reads as "" at the server.
    for (const char* token : {"", "the-token"}) {
      SCOPED_TRACE(std::string(c.name) + " token=" + token);
      ScriptedServer server({200});
      Config cfg = TestConfig(server.url());
      cfg.credentials.session_token = token;
      Client client(cfg);
      // The result is not looked at: the server answers 200 with an empty body whatever was asked,
      // and what counts is the request that arrived.
      c.call(client);
      EXPECT_EQ(server.signature_problem(), "");
      EXPECT_EQ(server.last_token(), token);
      EXPECT_TRUE(server.last_auth().starts_with("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/"))
          << server.last_auth();
    }
  }
}

// Guards the check itself: if it accepted everything, the signing test above would pass without
// proving anything. The upload succeeds because the server answers 200 despite the mismatch.
TEST(Client, TheSignatureCheckCatchesAWrongSecret) {
  ScriptedServer server({200});
  Config cfg = TestConfig(server.url());
  cfg.credentials.secret_access_key = "another";
  Client client(cfg);
  ASSERT_TRUE(client.PutObject("bkt", "k", "x"));
  EXPECT_THAT(server.signature_problem(), ::testing::StartsWith("signature mismatch"));
}

TEST(Client, AStalledTransferFails) {
  // Accepts connections into its backlog and never answers.
  int port = 0;
  // The kernel completes the connection for a listening socket even though nobody calls `accept`,
  // so the client connects and then waits for an answer. That makes this a stall and not a refused
  // connection.
  const int fd = testport::ListenLoopback(&port);
  ASSERT_GE(fd, 0);
  Config cfg = TestConfig("http://127.0.0.1:" + std::to_string(port));
  // Applies to each of the three attempts, so the test takes about three seconds.
  cfg.stall_timeout = std::chrono::seconds(1);
  Client client(cfg);
  auto st = client.PutObject("bkt", "k", "x");
  // Closed ahead of the assertions, which may leave the function early.
  close(fd);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::HasSubstr("(3 attempts)"));
}

// Every test gets its own server and an empty store with the bucket `bkt`. The process is killed
// and its folder removed when the fixture is destroyed.
class S3rverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = std::make_unique<testing::S3rverPeer>(MV_NODE_PROGRAM, MV_NODE_PEERS_DIR);
    if (std::string why = peer_->Unavailable(); !why.empty()) MV_SKIP_WITHOUT_PEER(why);
    ASSERT_TRUE(peer_->Start("bkt")) << "s3rver did not start";
  }
  // The default secret equals the key id, as s3rver's key pair has it; a test passes another one
  // to be refused.
  Config PeerConfig(const std::string& secret = testing::kPeerKey) {
    Config c = TestConfig(peer_->Endpoint());
    c.credentials = Credentials{testing::kPeerKey, secret, "", "StaticCredentials"};
    return c;
  }
  std::unique_ptr<testing::S3rverPeer> peer_;
};

// The keys hold characters that must be encoded the same way in the address and in the signature:
// a blank, `+`, `&` and a two-byte UTF-8 letter. A server that checks signatures refuses the
// request when the two differ.
TEST_F(S3rverTest, ObjectsRoundTripUnderAwkwardKeys) {
  Client client(PeerConfig());
  const std::vector<std::string> keys = {"2024/01/02/03/web01_prod/a.log", "with space/+plus&amp",
                                         "unicode/\xc3\xbc.log.gz"};
  for (const std::string& key : keys) {
    ASSERT_TRUE(client.PutObject("bkt", key, "payload of " + key)) << key;
    auto got = client.GetObject("bkt", key);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, "payload of " + key);
  }
  ASSERT_TRUE(client.PutObject("bkt", "empty.log", ""));
  auto empty = client.GetObject("bkt", "empty.log");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, "");
  // Four objects are stored by now, and one of them starts with this prefix.
  auto listed = client.ListObjects("bkt", "2024/");
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(*listed, std::vector<std::string>{keys[0]});
}

TEST_F(S3rverTest, AnUnknownKeyIsRefusedOnce) {
  Config cfg = PeerConfig("not-the-secret");
  cfg.credentials.access_key_id = "NOT-A-KEY";
  Client client(cfg);
  auto st = client.PutObject("bkt", "k.log", "x");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("status 403 InvalidAccessKeyId"), std::string::npos)
      << st.error().message();
  // The attempt count is missing from the message because a 403 ends the call at the first try.
  EXPECT_EQ(st.error().message().find("attempts"), std::string::npos);
  EXPECT_EQ(st.error().message().find("not-the-secret"), std::string::npos);
}

TEST_F(S3rverTest, UploaderSplitsLargeBodiesIntoParts) {
  auto client = std::make_shared<Client>(PeerConfig());
  Uploader up(client, {.part_size = 16 * 1024 * 1024, .leave_parts_on_error = true});
  std::string body(17 * 1024 * 1024, '\0');
  // Gives bytes that vary with the position: index 1 gives 1, index 128 gives 131. Bytes lost or
  // shifted inside a part then show up in the comparison.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131) >> 7);
  struct Case {
    size_t size;
    int parts;
  };
  // With parts of 16 MiB, a body of 17 MiB goes up as 16 + 1, two parts. Exactly 16 MiB still fits
  // one plain request and reports 0 parts, as do 10 bytes, so the split starts above the part size
  // and not at it.
  for (const Case c : {Case{body.size(), 2}, Case{16 * 1024 * 1024, 0}, Case{10, 0}}) {
    const std::string key = "big/" + std::to_string(c.size);
    auto out = up.Upload("bkt", key, std::string_view(body).substr(0, c.size));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->parts, c.parts) << c.size;
    auto got = client->GetObject("bkt", key);
    ASSERT_TRUE(got) << got.error().message();
    // Compared inside EXPECT_TRUE so that a mismatch prints the size and not megabytes of body.
    EXPECT_TRUE(*got == body.substr(0, c.size)) << c.size;
  }
  // A bucket that does not exist fails the upload with the service's code.
  auto missing = up.Upload("nobucket", "k", body);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("NoSuchBucket"), std::string::npos)
      << missing.error().message();
}

}  // namespace
}  // namespace mv::s3ext
