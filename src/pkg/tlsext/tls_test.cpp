/*
 * Checks loading, verification and key logging against real certificates, with both ends of each
 * handshake running in this process. The fixture makes one set of certificates for the whole
 * suite, and tests add their own files to its directory, so file names must not clash. The
 * writer's time-out is tested apart, with a destination that can be held shut. The key-log test
 * changes process-wide state that nothing resets, so it has to stay after the tests that expect no
 * key log.
 */
#include "pkg/tlsext/tls.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/eventually.h"
#include "base/testpeer.h"
#include "pkg/tlsext/tlsext_testing.h"

// Designated initialisers name only the settings a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace mv::tlsext {
namespace {

class TLSTest : public ::testing::Test {
 protected:
  // Made once per suite, since it runs the openssl command several times and generates RSA keys.
  static void SetUpTestSuite() { certs_ = new testing::TestCerts(testing::TestCerts::Make()); }
  static void TearDownTestSuite() {
    // The directory path lives in the object, so the files go before the object does.
    certs_->Remove();
    delete certs_;
  }
  void SetUp() override {
    // `ok` stays false when a command failed; the paths are then set but the files may not exist.
    if (!certs_->ok)
      MV_PEER_DID_NOT_START("openssl", "the openssl command could not make test certificates");
  }
  static testing::TestCerts* certs_;
};
testing::TestCerts* TLSTest::certs_ = nullptr;

// Runs one handshake in memory between a client and a server context; true when both finished.
bool Handshake(const TLSConfig& client, const TLSConfig& server) {
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  // If either side cannot be set up, the loop below is skipped, yet everything is still freed at
  // the end.
  bool ok = client.ApplyClient(cctx).has_value() && server.ApplyServer(sctx).has_value();
  SSL* c = SSL_new(cctx);
  SSL* s = SSL_new(sctx);
  BIO *cb = nullptr, *sb = nullptr;
  // What one end writes the other end reads, so no socket is needed. Size 0 selects the default
  // buffer.
  BIO_new_bio_pair(&cb, 0, &sb, 0);
  // Passing one BIO for both directions hands over a single reference, which SSL_free releases;
  // the BIOs need no free of their own.
  SSL_set_bio(c, cb, cb);
  SSL_set_bio(s, sb, sb);
  SSL_set_connect_state(c);
  SSL_set_accept_state(s);
  SSL_set_tlsext_host_name(c, "localhost");
  bool cdone = false, sdone = false, failed = false;
  // Each turn lets the client and then the server go as far as the bytes received allow. The limit
  // of 100 turns keeps two sides that wait for each other from looping forever.
  for (int i = 0; i < 100 && ok && !(cdone && sdone) && !failed; ++i) {
    if (!cdone) {
      int r = SSL_do_handshake(c);
      // Waiting for more bytes is normal, as the other side has yet to run; any other result is a
      // refusal.
      if (r == 1)
        cdone = true;
      else if (SSL_get_error(c, r) != SSL_ERROR_WANT_READ)
        failed = true;
    }
    if (!sdone) {
      int r = SSL_do_handshake(s);
      if (r == 1)
        sdone = true;
      else if (SSL_get_error(s, r) != SSL_ERROR_WANT_READ)
        failed = true;
    }
  }
  // TLS 1.3 servers judge the client's certificate after the client finished: move a byte.
  if (cdone && sdone && !failed) {
    char b = 'x';
    if (SSL_write(c, &b, 1) != 1) failed = true;
    if (!failed && SSL_read(s, &b, 1) != 1) failed = true;
  }
  // Many cases fail on purpose, and errors left in this thread's queue would confuse SSL_get_error
  // in the next handshake.
  ERR_clear_error();
  SSL_free(c);
  SSL_free(s);
  SSL_CTX_free(cctx);
  SSL_CTX_free(sctx);
  return ok && cdone && sdone && !failed;
}

TEST_F(TLSTest, EmptyConfigIsTLS12WithSystemRootsAndVerification) {
  auto c = LoadTLSConfig({});
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->min_version, TLS1_2_VERSION);
  EXPECT_TRUE((*c)->roots.empty());
  EXPECT_FALSE((*c)->insecure_skip_verify);
  EXPECT_TRUE((*c)->certificates.empty());
  EXPECT_EQ((*c)->client_auth, ClientAuth::kNoClientCert);
  // Holds only while no test before this one has set a key log for the process.
  EXPECT_EQ((*c)->key_log, nullptr);
}

TEST_F(TLSTest, ClientAuthNames) {
  struct Case {
    std::string name;
    ClientAuth want;
  };
  const Case cases[] = {
      {"", ClientAuth::kNoClientCert},
      {"   ", ClientAuth::kNoClientCert},
      {"NoClientCert", ClientAuth::kNoClientCert},
      {"RequestClientCert", ClientAuth::kRequestClientCert},
      {" require_any_client_cert ", ClientAuth::kRequireAnyClientCert},
      {"verify_client_cert_if_given", ClientAuth::kVerifyClientCertIfGiven},
      {"Require_And_Verify_Client_Cert", ClientAuth::kRequireAndVerifyClientCert},
      {"RequireAndVerifyClientCert", ClientAuth::kRequireAndVerifyClientCert},
  };
  for (const Case& c : cases) {
    auto got = ParseClientAuth(c.name);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // Goes through the whole loader to show that a bad name fails the configuration instead of
  // falling back to no client certificate.
  auto bad = LoadTLSConfig({.ClientAuthType = "requirecert"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown client authentication type: \"requirecert\"");
}

TEST_F(TLSTest, CAFileAndCAPathErrors) {
  // One certificate at the top and one in a subdirectory: the expected count of 2 shows that the
  // walk descends.
  const std::string dir = certs_->dir + "/capath";
  std::filesystem::create_directories(dir + "/sub");
  std::filesystem::copy_file(certs_->ca, dir + "/a.pem");
  std::filesystem::copy_file(certs_->other_ca, dir + "/sub/b.pem");
  const std::string bad_dir = certs_->dir + "/badpath";
  std::filesystem::create_directories(bad_dir);
  // "a.pem" sorts before "notes.txt", so the walk reads a good certificate first and must still
  // fail on the second file.
  std::filesystem::copy_file(certs_->ca, bad_dir + "/a.pem");
  std::ofstream(bad_dir + "/notes.txt") << "no certificate here\n";

  struct Case {
    Config conf;
    std::string error;  // empty: loads
    size_t roots;
  };
  const Case cases[] = {
      {{.CAFile = certs_->ca}, "", 1},
      {{.CAPath = dir}, "", 2},
      // With both set only the file is read; the broken directory would fail otherwise.
      {{.CAFile = certs_->ca, .CAPath = bad_dir}, "", 1},
      {{.CAFile = certs_->dir + "/missing.pem"},
       "Error loading CA File: open " + certs_->dir + "/missing.pem: no such file or directory",
       0},
      {{.CAFile = bad_dir + "/notes.txt"},
       "Error loading CA File: Couldn't parse PEM in: " + bad_dir + "/notes.txt",
       0},
      {{.CAPath = bad_dir},
       "Error loading CA Path: Couldn't parse PEM in: " + bad_dir + "/notes.txt",
       0},
  };
  for (const Case& c : cases) {
    auto got = LoadTLSConfig(c.conf);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ((*got)->roots.size(), c.roots);
    } else {
      ASSERT_FALSE(got) << c.error;
      // Compares the full text, so the path and the system's reason are part of what is checked.
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST_F(TLSTest, ClientKeys) {
  const std::string empty = certs_->dir + "/empty.key";
  std::ofstream(empty).close();
  struct Case {
    std::string key;
    std::string password;
    std::string error_prefix;  // empty: loads
  };
  // The server's key is valid in itself but belongs to another certificate, which separates a
  // mismatch from an unreadable key.
  const Case cases[] = {
      {certs_->client_key, "", ""},
      {certs_->client_enc_key, "secret", ""},
      {certs_->client_enc_key, "wrong", "decrypting PEM block failed "},
      {empty, "", "decoded PEM is blank"},
      {certs_->server_key, "", "tls: private key does not match public key"},
  };
  for (const Case& c : cases) {
    auto got = LoadClientCertificate(certs_->client, c.key, c.password);
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(got) << c.key << ": " << got.error().message();
      EXPECT_EQ(got->chain.size(), 1u);
    } else {
      ASSERT_FALSE(got) << c.key;
      // rfind from position 0 is a starts-with test; the rest of the message can come from OpenSSL
      // and is not pinned down.
      EXPECT_EQ(got.error().message().rfind(c.error_prefix, 0), 0u) << got.error().message();
    }
  }
  // About one wrong password in 256 passes the cipher's padding check; every one of them must
  // still read as a wrong password.
  for (int i = 0; i < 1000; ++i) {
    auto got =
        LoadClientCertificate(certs_->client, certs_->client_enc_key, "wrong" + std::to_string(i));
    ASSERT_FALSE(got) << i;
    ASSERT_EQ(got.error().message().rfind("decrypting PEM block failed ", 0), 0u)
        << i << ": " << got.error().message();
  }
  // Paths are cleaned lexically before reading.
  auto dotted = LoadClientCertificate(certs_->dir + "/./x/../client.pem",
                                      certs_->dir + "//client-enc.key", "secret");
  EXPECT_TRUE(dotted) << dotted.error().message();
}

TEST_F(TLSTest, HandshakesFollowVerificationAndClientAuth) {
  // An empty `auth` asks for no client certificate, and an empty `ca` leaves the server without
  // configured roots.
  auto server = [&](std::string auth, std::string ca) {
    return *LoadTLSConfig({.CAFile = ca,
                           .CRTFile = certs_->server,
                           .KeyFile = certs_->server_key,
                           .ClientAuthType = auth});
  };
  auto client = [&](std::string ca, bool with_cert, bool disable_verify = false) {
    Config c{.DisableVerify = disable_verify, .CAFile = ca};
    if (with_cert) {
      c.CRTFile = certs_->client;
      // Uses the encrypted key, so these handshakes also prove that a decrypted key works for
      // signing.
      c.KeyFile = certs_->client_enc_key;
      c.KeyPassword = "secret";
    }
    return *LoadTLSConfig(c);
  };
  struct Case {
    const char* what;
    TLSConfigPtr client, server;
    bool ok;
  };
  // The "any cert" case differs from the one before it only in policy: the same client certificate
  // from the wrong CA is refused under verification and accepted without it.
  const Case cases[] = {
      {"trusted server", client(certs_->ca, false), server("", ""), true},
      {"untrusted server", client(certs_->other_ca, false), server("", ""), false},
      {"untrusted server, verify off", client(certs_->other_ca, false, true), server("", ""), true},
      {"required cert missing", client(certs_->ca, false),
       server("RequireAndVerifyClientCert", certs_->ca), false},
      {"required cert given", client(certs_->ca, true),
       server("RequireAndVerifyClientCert", certs_->ca), true},
      // The client's certificate is checked against the configured CA, not the system's roots.
      {"cert from another CA", client(certs_->ca, true),
       server("RequireAndVerifyClientCert", certs_->other_ca), false},
      {"any cert required, not verified", client(certs_->ca, true),
       server("RequireAnyClientCert", certs_->other_ca), true},
      {"verify if given, none given", client(certs_->ca, false),
       server("VerifyClientCertIfGiven", certs_->ca), true},
  };
  for (const Case& c : cases) EXPECT_EQ(Handshake(*c.client, *c.server), c.ok) << c.what;
}

// A destination that can be held shut, standing in for a stuck key-log file.
class GateDestination : public Destination {
 public:
  // Runs on the writer's thread. Waiting releases the mutex, so `Set` and `Text` can still be
  // called while the gate is shut.
  base::Status Write(std::string_view line) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
    text_ += line;
    return base::Ok();
  }
  std::string String() const override { return "gate"; }
  void Set(bool open) {
    // Changing `open_` under the mutex keeps the writer from missing the wake-up between its check
    // and its wait.
    std::lock_guard lock(mu_);
    open_ = open;
    cv_.notify_all();
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  std::string text_;
};

TEST(ConcurrentWriterTest, StuckWriterTimesOutThenRecovers) {
  // The writer below owns the gate; this bare pointer stays valid because the writer lives until
  // the test ends.
  auto* gate = new GateDestination;
  // The time-out only has to be long enough for the writer to come back for the next line
  // on a loaded machine; the line that must time out does so whatever its length.
  ConcurrentWriter w(std::unique_ptr<Destination>(gate), std::chrono::seconds(1));
  // Whatever fails below, the gate opens again before the writer is joined.
  struct OpenOnExit {
    GateDestination* gate;
    // Locals are destroyed in reverse order, so this runs before the writer's destructor, which
    // would otherwise join a thread stuck at the gate.
    ~OpenOnExit() { gate->Set(true); }
  } open_on_exit{gate};
  ASSERT_TRUE(w.Write("one\n"));
  // A successful `Write` means only that the line was taken, so the text is polled until it
  // arrives.
  testwait::Eventually([&] { return gate->Text() == "one\n"; });
  ASSERT_EQ(gate->Text(), "one\n");
  gate->Set(false);
  // The writer takes the next line and blocks on it; the one after finds nobody to take it.
  ASSERT_TRUE(w.Write("two\n"));
  // The thread is still inside "two", so this call waits out its full second and fails.
  auto stuck = w.Write("three\n");
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().message(), "concurrent write queue timeout  gate");
  gate->Set(true);
  auto n = w.Write("four\n");
  ASSERT_TRUE(n);
  // Four letters and the newline.
  EXPECT_EQ(*n, 5u);
  // Lines are whole and in order; the one that timed out is lost.
  testwait::Eventually([&] { return gate->Text() == "one\ntwo\nfour\n"; });
  EXPECT_EQ(gate->Text(), "one\ntwo\nfour\n");
}

TEST_F(TLSTest, KeyLogFileGetsNSSLinesOfLaterConfigs) {
  // Off by default and with an empty path.
  ASSERT_TRUE(SetKeyLogFile(""));
  // An empty path succeeds without touching the process writer, which is still null here.
  EXPECT_EQ(DefaultTLSConfig()->key_log, nullptr);
  // The open fails before anything is stored, so the key log stays off.
  EXPECT_FALSE(SetKeyLogFile("/nonexistent-dir/keys.log"));

  const std::string path = certs_->dir + "/keys.log";
  // Created beforehand with ordinary permissions, so the checks below cover emptying and narrowing
  // an existing file, not just creating one.
  std::ofstream(path) << "old content\n";
  ASSERT_TRUE(SetKeyLogFile(path));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(st.st_size, 0) << "an existing file is emptied";

  auto client = *LoadTLSConfig({.CAFile = certs_->ca});
  ASSERT_NE(client->key_log, nullptr);
  ASSERT_NE(DefaultTLSConfig()->key_log, nullptr);
  auto server = *LoadTLSConfig({.CRTFile = certs_->server, .KeyFile = certs_->server_key});
  // Loaded configurations are const, so a copy is changed. With the server silent, each secret in
  // the file comes from the client alone.
  TLSConfig server_quiet = *server;
  server_quiet.key_log = nullptr;
  ASSERT_TRUE(Handshake(*client, server_quiet));

  std::string text;
  // The lines are written on another thread and may land after the handshake has returned.
  testwait::Eventually([&] {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
    return text.find("CLIENT_TRAFFIC_SECRET_0 ") != std::string::npos;
  });
  std::istringstream lines(text);
  std::string label, random, secret;
  int n = 0;
  // Each line is three words: a label, the client random and the secret.
  while (lines >> label >> random >> secret) {
    ++n;
    // The client random is 32 bytes, which makes 64 hex digits.
    EXPECT_EQ(random.size(), 64u) << label;
    EXPECT_EQ(random.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  // A TLS 1.3 handshake has at least four secrets to log: handshake and application traffic, for
  // client and server each.
  EXPECT_GE(n, 4) << text;
  EXPECT_NE(text.find("CLIENT_HANDSHAKE_TRAFFIC_SECRET "), std::string::npos) << text;
}

}  // namespace
}  // namespace mv::tlsext
