/*
 * Loads certificates, keys and trusted roots from PEM files into a shared configuration, then
 * copies that configuration onto OpenSSL client or server contexts. Loading goes through
 * `LoadTLSConfig`, which reports the first problem it meets as an error; applying runs
 * `ApplyCommon` first and then sets the trust store and the verification mode for the side. A
 * process-wide key-log writer sits behind a mutex and is picked up when a configuration is built,
 * so the key log has to be set before that. During handshakes OpenSSL calls back with secret
 * lines, which pass through the writer's queue to a single thread that owns the file.
 */
#include "pkg/tlsext/tls.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/sprintf.h"
#include "base/strings.h"
#include "base/task/context.h"
#include "pkg/log/log.h"

namespace mv::tlsext {
namespace {

namespace fs = std::filesystem;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The BIO reads straight from `data` without copying it, so the text must outlive the returned
// pointer.
BioPtr MemBio(std::string_view data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// Takes over the caller's reference; X509_free drops it when the last shared pointer goes.
std::shared_ptr<X509> Share(X509* x) { return std::shared_ptr<X509>(x, X509_free); }

// Takes the oldest queued error, usually the root cause, and empties the rest so that a later call
// on this thread does not report it. `fallback` is used when the queue is empty.
std::string OpenSSLError(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return buf;
}

// Go-like read errors: "open <path>: no such file or directory".
base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::string why = std::strerror(errno);
    // The cast matters because tolower is undefined for negative char values.
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return base::Fail(base::Sprintf("open %s: %s", path, why));
  }
  std::ostringstream ss;
  // An empty file inserts nothing, which sets the fail bit on `ss` only; the result is then an
  // empty string, not an error.
  ss << in.rdbuf();
  if (in.bad()) return base::Fail(base::Sprintf("read %s: input/output error", path));
  return ss.str();
}

// Every CERTIFICATE block of a PEM text; other blocks are passed over.
std::vector<std::shared_ptr<X509>> CertsFromPEM(std::string_view pem) {
  std::vector<std::shared_ptr<X509>> out;
  BioPtr bio = MemBio(pem);
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Ends at the end of the text and equally at the first malformed block, keeping what was read
    // before it.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0) {
      // d2i_X509 moves the pointer it is given, so a copy is passed and `data` still points at the
      // start for the free below. A block that does not parse is skipped.
      const unsigned char* p = data;
      if (X509* x = d2i_X509(nullptr, &p, len)) out.push_back(Share(x));
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // Running out of blocks leaves a "no start line" error in the queue, which would otherwise
  // surface in an unrelated later call.
  ERR_clear_error();
  return out;
}

// Appends the certificates of a whole directory tree to `roots`. One unreadable file, or one
// without a certificate, fails the walk, and `roots` may by then hold part of the tree.
base::Status WalkCAPath(const fs::path& dir, std::vector<std::shared_ptr<X509>>& roots) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) return base::Fail(base::Sprintf("lstat %s: %s", dir.string(), ec.message()));
  // Directory order is unspecified; sorting by name fixes the order of the roots and which bad
  // file is reported first.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    if (e.is_directory(ec)) {
      if (auto st = WalkCAPath(e.path(), roots); !st) return st;
      continue;
    }
    if (!e.is_regular_file(ec)) continue;
    auto text = ReadFile(e.path().string());
    if (!text) {
      return base::Fail(base::Sprintf("Error loading file from CAPath: %s", text.error()));
    }
    auto certs = CertsFromPEM(*text);
    if (certs.empty()) {
      return base::Fail(
          base::Sprintf("Error loading CA Path: Couldn't parse PEM in: %s", e.path().string()));
    }
    roots.insert(roots.end(), certs.begin(), certs.end());
  }
  return base::Ok();
}

// Gives OpenSSL the password from the std::string behind `u`, cut to the buffer size. The length
// is the return value, so no terminator is written.
int PasswordCallback(char* buf, int size, int /*rwflag*/, void* u) {
  const auto* pw = static_cast<const std::string*>(u);
  int n = std::min(size, static_cast<int>(pw->size()));
  std::memcpy(buf, pw->data(), static_cast<size_t>(n));
  return n;
}

// The index is registered once per process, on first use. Storing and fetching the writer must use
// this same index.
int ExIndex() {
  static const int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// Runs on the handshaking thread and can hold it up for as long as the writer's time-out. OpenSSL
// passes the line without a newline, so one is added.
void KeyLogCallback(const SSL* ssl, const char* line) {
  auto* writer =
      static_cast<ConcurrentWriter*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ExIndex()));
  if (writer == nullptr) return;
  // OpenSSL gives no way to fail the handshake from here: a line that cannot be handed over is
  // lost, and the error has been reported by the writer.
  auto n = writer->Write(std::string(line) + "\n");
  if (!n) log::Error("%v", n.error());
}

// Returning 1 overrides a failed chain check, which turns verification into merely asking for a
// certificate.
int AcceptAnyCert(int /*preverify_ok*/, X509_STORE_CTX* /*ctx*/) { return 1; }

base::Status ApplyCommon(const TLSConfig& c, SSL_CTX* ctx) {
  if (SSL_CTX_set_min_proto_version(ctx, c.min_version) != 1) {
    return base::Fail(OpenSSLError("tls: cannot set the minimum version"));
  }
  for (const Certificate& cert : c.certificates) {
    if (cert.chain.empty() || !cert.key) continue;
    // The leaf goes first: it becomes the context's current certificate, and the chain and key
    // calls below attach to that one.
    if (SSL_CTX_use_certificate(ctx, cert.chain[0].get()) != 1) {
      return base::Fail(OpenSSLError("tls: cannot use the certificate"));
    }
    SSL_CTX_clear_chain_certs(ctx);
    for (size_t i = 1; i < cert.chain.size(); ++i) {
      // The add1 form takes its own reference, so the configuration keeps its certificates and can
      // be applied to further contexts.
      if (SSL_CTX_add1_chain_cert(ctx, cert.chain[i].get()) != 1) {
        return base::Fail(OpenSSLError("tls: cannot use the certificate chain"));
      }
    }
    if (SSL_CTX_use_PrivateKey(ctx, cert.key.get()) != 1) {
      return base::Fail(OpenSSLError("tls: cannot use the private key"));
    }
  }
  if (c.key_log) {
    // The context gets a bare pointer and no share of ownership, so something, normally this
    // configuration, must keep the writer alive while connections of the context can still log.
    SSL_CTX_set_ex_data(ctx, ExIndex(), c.key_log.get());
    SSL_CTX_set_keylog_callback(ctx, KeyLogCallback);
  }
  return base::Ok();
}

// The store takes its own reference to each root. The caller owns the store until
// SSL_CTX_set_cert_store takes it over.
X509_STORE* StoreOf(const std::vector<std::shared_ptr<X509>>& roots) {
  X509_STORE* store = X509_STORE_new();
  for (const auto& r : roots) X509_STORE_add_cert(store, r.get());
  return store;
}

std::mutex key_log_mu;
std::shared_ptr<ConcurrentWriter> key_log_writer;

// Owns the descriptor and closes it on destruction.
class FileDestination : public Destination {
 public:
  FileDestination(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FileDestination() override { close(fd_); }
  base::Status Write(std::string_view line) override {
    while (!line.empty()) {
      // write may take only part of the line: if 4 of 10 bytes go out, the loop comes round with
      // the remaining 6. An interrupted call is repeated.
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::Sprintf("write %s: %s", path_, std::strerror(errno)));
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
    return base::Ok();
  }
  std::string String() const override { return "&{" + path_ + "}"; }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

ConcurrentWriter::ConcurrentWriter(std::unique_ptr<Destination> destination,
                                   std::chrono::nanoseconds timeout)
    : destination_(std::move(destination)), timeout_(timeout) {
  // Started in the body, once the destination and the queue exist. The thread captures `this`, so
  // the object must stay where it is. A failed write is logged and the loop goes on to the next
  // line.
  thread_ = std::jthread([this] {
    while (auto line = queue_.Recv()) {
      if (auto st = destination_->Write(*line); !st) {
        log::Error("concurrent write error %v", st.error());
      }
    }
  });
}

ConcurrentWriter::~ConcurrentWriter() {
  // Closing ends the receive loop; without it the join would wait forever, since the loop does not
  // look at the jthread's stop token.
  queue_.Close();
  thread_.join();
}

// The time-out covers handing the line over, not writing it: success means that the thread has
// taken the line, and a later write failure shows up only in the log.
base::Result<size_t> ConcurrentWriter::Write(std::string line) {
  const size_t n = line.size();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), timeout_);
  base::Status st = queue_.Send(ctx, std::move(line));
  cancel();
  if (!st) {
    return base::Fail(base::Sprintf("concurrent write queue timeout  %v", destination_->String()));
  }
  return n;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  // Normalising "a/b/" keeps the final slash, which is removed next, while "/" alone stays. Being
  // lexical, "x/../y" becomes "y" even when x does not exist or is a link.
  std::string s = fs::path(path).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

base::Result<ClientAuth> ParseClientAuth(std::string_view name) {
  std::string n = base::ToLower(base::TrimSpace(name));
  // Tested before the underscores go, so a name made only of "_" is refused as unknown instead of
  // counting as blank.
  if (n.empty()) return ClientAuth::kNoClientCert;
  std::erase(n, '_');
  if (n == "noclientcert") return ClientAuth::kNoClientCert;
  if (n == "requestclientcert") return ClientAuth::kRequestClientCert;
  if (n == "requireanyclientcert") return ClientAuth::kRequireAnyClientCert;
  if (n == "verifyclientcertifgiven") return ClientAuth::kVerifyClientCertIfGiven;
  if (n == "requireandverifyclientcert") return ClientAuth::kRequireAndVerifyClientCert;
  return base::Fail(base::Sprintf("unknown client authentication type: %q", name));
}

base::Result<Certificate> LoadClientCertificate(std::string_view cert_file,
                                                std::string_view key_file,
                                                std::string_view password) {
  auto cert_pem = ReadFile(CleanPath(cert_file));
  if (!cert_pem) return base::Fail(cert_pem.error());
  auto key_pem = ReadFile(CleanPath(key_file));
  if (!key_pem) return base::Fail(key_pem.error());

  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  {
    // Only the first block of the key file is examined here; its header tells whether it uses the
    // legacy PEM encryption.
    BioPtr bio = MemBio(*key_pem);
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      ERR_clear_error();
      return base::Fail("decoded PEM is blank");
    }
  }
  std::string key_text = *key_pem;
  const std::string pw(password);
  if (header != nullptr && std::strstr(header, "DEK-Info") != nullptr) {
    EVP_CIPHER_INFO cipher;
    bool ok =
        PEM_get_EVP_CIPHER_INFO(header, &cipher) == 1 &&
        PEM_do_header(&cipher, data, &len, PasswordCallback, const_cast<std::string*>(&pw)) == 1;
    // A wrong password passes the padding check about once in 256 tries and yields bytes that
    // are no key; that is the same wrong password, not a missing key.
    if (ok) {
      const unsigned char* der = data;
      EVP_PKEY* probe = d2i_AutoPrivateKey(nullptr, &der, len);
      ok = probe != nullptr;
      EVP_PKEY_free(probe);
      // With the queue emptied, the message below falls back to "decryption password incorrect"
      // instead of a parsing error.
      if (!ok) ERR_clear_error();
    }
    if (!ok) {
      std::string why = OpenSSLError("x509: decryption password incorrect");
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
      return base::Fail(base::Sprintf("decrypting PEM block failed %s", why));
    }
    BioPtr out(BIO_new(BIO_s_mem()));
    // The decrypted bytes are written again under the same block name but with no header, so the
    // key reader below sees an ordinary unencrypted key.
    PEM_write_bio(out.get(), name, "", data, len);
    char* p = nullptr;
    long n = BIO_get_mem_data(out.get(), &p);
    // `p` points into the BIO's own memory, so the text is copied before `out` is freed.
    key_text.assign(p, static_cast<size_t>(n));
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);

  Certificate cert;
  cert.chain = CertsFromPEM(*cert_pem);
  if (cert.chain.empty()) {
    return base::Fail("tls: failed to find any PEM data in certificate input");
  }
  BioPtr kb = MemBio(key_text);
  EVP_PKEY* key =
      PEM_read_bio_PrivateKey(kb.get(), nullptr, PasswordCallback, const_cast<std::string*>(&pw));
  if (key == nullptr) {
    ERR_clear_error();
    return base::Fail("tls: failed to find any PEM data in key input");
  }
  cert.key = std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
  // Compares with the first certificate only, so the leaf must come first in the file. `cert.key`
  // already owns the key and frees it on this return.
  if (X509_check_private_key(cert.chain[0].get(), key) != 1) {
    ERR_clear_error();
    return base::Fail("tls: private key does not match public key");
  }
  return cert;
}

base::Result<TLSConfigPtr> LoadTLSConfig(const Config& conf) {
  auto c = std::make_shared<TLSConfig>();
  // Without a certificate file the key file and password are ignored.
  if (!conf.CRTFile.empty()) {
    auto cert = LoadClientCertificate(conf.CRTFile, conf.KeyFile, conf.KeyPassword);
    if (!cert) return base::Fail(cert.error());
    c->certificates.push_back(std::move(*cert));
  }
  // The file wins over the directory: with both set, CAPath is not even opened.
  if (!conf.CAFile.empty()) {
    auto text = ReadFile(conf.CAFile);
    if (!text) return base::Fail(base::Sprintf("Error loading CA File: %s", text.error()));
    c->roots = CertsFromPEM(*text);
    if (c->roots.empty()) {
      return base::Fail(
          base::Sprintf("Error loading CA File: Couldn't parse PEM in: %s", conf.CAFile));
    }
  } else if (!conf.CAPath.empty()) {
    if (auto st = WalkCAPath(conf.CAPath, c->roots); !st) return base::Fail(st.error());
    if (c->roots.empty()) {
      return base::Fail(
          base::Sprintf("Error loading CA Path: Couldn't parse PEM in: %s", conf.CAPath));
    }
  }
  c->insecure_skip_verify = conf.DisableVerify;
  // Taken once, at build time; a key log set later does not reach this configuration.
  c->key_log = KeyLogWriter();
  auto auth = ParseClientAuth(conf.ClientAuthType);
  if (!auth) return base::Fail(auth.error());
  c->client_auth = *auth;
  return TLSConfigPtr(std::move(c));
}

TLSConfigPtr DefaultTLSConfig() {
  auto c = std::make_shared<TLSConfig>();
  c->key_log = KeyLogWriter();
  return c;
}

base::Status TLSConfig::ApplyClient(SSL_CTX* ctx) const {
  if (auto st = ApplyCommon(*this, ctx); !st) return st;
  if (!roots.empty()) SSL_CTX_set_cert_store(ctx, StoreOf(roots));
  // With no callback OpenSSL's own verdict stands, so an untrusted server ends the handshake.
  SSL_CTX_set_verify(ctx, insecure_skip_verify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  return base::Ok();
}

base::Status TLSConfig::ApplyServer(SSL_CTX* ctx) const {
  if (auto st = ApplyCommon(*this, ctx); !st) return st;
  if (!roots.empty()) {
    SSL_CTX_set_cert_store(ctx, StoreOf(roots));
  } else {
    SSL_CTX_set_default_verify_paths(ctx);
  }
  switch (client_auth) {
    case ClientAuth::kNoClientCert:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
      break;
    case ClientAuth::kRequestClientCert:
      // Without the fail flag a client may send no certificate, and the callback accepts whichever
      // one it does send.
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, AcceptAnyCert);
      break;
    case ClientAuth::kRequireAnyClientCert:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, AcceptAnyCert);
      break;
    case ClientAuth::kVerifyClientCertIfGiven:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
      break;
    case ClientAuth::kRequireAndVerifyClientCert:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      break;
  }
  return base::Ok();
}

base::Status SetKeyLogFile(std::string_view path) {
  if (path.empty()) return base::Ok();
  const std::string clean = CleanPath(path);
  // The mode counts only when the file is created, hence the fchmod below for one that already
  // exists.
  int fd = ::open(clean.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::Sprintf("open %s: %s", clean, std::strerror(errno)));
  // The file holds session secrets: an existing file loses any wider access it had.
  if (fchmod(fd, 0600) != 0) {
    // close may change errno, so the cause is saved first.
    const int err = errno;
    close(fd);
    return base::Fail(base::Sprintf("chmod %s: %s", clean, std::strerror(err)));
  }
  auto writer = std::make_shared<ConcurrentWriter>(std::make_unique<FileDestination>(fd, clean));
  std::lock_guard lock(key_log_mu);
  // Configurations built earlier hold their own share of the previous writer and go on logging to
  // its file.
  key_log_writer = std::move(writer);
  return base::Ok();
}

std::shared_ptr<ConcurrentWriter> KeyLogWriter() {
  std::lock_guard lock(key_log_mu);
  return key_log_writer;
}

}  // namespace mv::tlsext
