// TLS settings of inputs and outputs, and the process-wide TLS key-log writer.
//
// `LoadTLSConfig` turns the configuration document's "tls" block into a `TLSConfig` that HTTP
// senders and the Kafka producer use as clients and the syslog TLS port and the collector TCP port
// use as servers (`ApplyClient` / `ApplyServer` onto an OpenSSL context). A built `TLSConfig` is
// immutable and shared read-only between threads. When "SSLKEYLOGFILE" names a file at start-up,
// `SetKeyLogFile` makes every configuration built afterwards write its connections' secrets there
// in the NSS key log format.
#pragma once

#include <openssl/prov_ssl.h>  // the protocol version numbers
#include <openssl/types.h>     // SSL_CTX, X509 and EVP_PKEY, named only

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/task/chan.h"

namespace mv::tlsext {

struct Config {
  bool DisableVerify = false;
  std::string CAFile;
  std::string CAPath;
  std::string CRTFile;
  std::string KeyFile;
  std::string KeyPassword;
  std::string ClientAuthType;
};

// Client-certificate policy of a server.
enum class ClientAuth : int {
  kNoClientCert = 0,
  kRequestClientCert = 1,
  kRequireAnyClientCert = 2,
  kVerifyClientCertIfGiven = 3,
  kRequireAndVerifyClientCert = 4,
};

// Where key-log lines end up; the file, or a stand-in in tests.
class Destination {
 public:
  virtual ~Destination() = default;
  virtual base::Status Write(std::string_view line) = 0;
  // The destination's text in error messages.
  virtual std::string String() const = 0;
};

// Hands each line to one writer thread through a rendezvous, so lines from many handshakes are
// written whole, one after another. `Write` gives up after `timeout` when the writer is stuck.
// Thread-safe.
class ConcurrentWriter {
 public:
  explicit ConcurrentWriter(std::unique_ptr<Destination> destination,
                            std::chrono::nanoseconds timeout = std::chrono::seconds(2));
  ~ConcurrentWriter();
  ConcurrentWriter(const ConcurrentWriter&) = delete;
  ConcurrentWriter& operator=(const ConcurrentWriter&) = delete;

  // The number of bytes taken, or "concurrent write queue timeout  <destination>".
  base::Result<size_t> Write(std::string line);

 private:
  std::unique_ptr<Destination> destination_;
  std::chrono::nanoseconds timeout_;
  base::Chan<std::string> queue_{0};
  std::jthread thread_;
};

// A certificate chain with its private key, parsed.
struct Certificate {
  std::vector<std::shared_ptr<X509>> chain;
  std::shared_ptr<EVP_PKEY> key;
};

struct TLSConfig {
  int min_version = TLS1_2_VERSION;
  bool insecure_skip_verify = false;
  // When not empty, exactly the trusted roots (the system's are not used then).
  std::vector<std::shared_ptr<X509>> roots;
  std::vector<Certificate> certificates;
  ClientAuth client_auth = ClientAuth::kNoClientCert;
  std::shared_ptr<ConcurrentWriter> key_log;

  // Sets the minimum version, the roots, the certificate, the peer verification and the key log
  // on a client context. Host-name checks are the connection owner's (libcurl does them).
  base::Status ApplyClient(SSL_CTX* ctx) const;
  // The same for a server context; client certificates are checked against `roots` when given,
  // else against the system's roots, as the client-authentication policy asks.
  base::Status ApplyServer(SSL_CTX* ctx) const;
};

using TLSConfigPtr = std::shared_ptr<const TLSConfig>;

base::Result<TLSConfigPtr> LoadTLSConfig(const Config& conf);
base::Result<Certificate> LoadClientCertificate(std::string_view cert_file,
                                                std::string_view key_file,
                                                std::string_view password);
TLSConfigPtr DefaultTLSConfig();

// Creates or empties the file (owner-only access) and makes it the process key log. An empty path
// leaves the key log off.
base::Status SetKeyLogFile(std::string_view path);
// The process key-log writer, null while the key log is off.
std::shared_ptr<ConcurrentWriter> KeyLogWriter();

// The policy named by `name`, ignoring case, blanks at the ends and "_". Blank names mean no
// client certificate; unknown names are refused rather than silently meaning none.
base::Result<ClientAuth> ParseClientAuth(std::string_view name);

// Lexical clean-up of a path: repeated separators and the . and .. parts resolved.
std::string CleanPath(std::string_view path);

}  // namespace mv::tlsext
