// Test certificates made with the openssl command in a fresh temporary directory: a CA, a server
// certificate for localhost and 127.0.0.1, a client certificate, the client key encrypted with
// the legacy PEM encryption (password "secret"), and a second, unrelated CA. For tests only.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/eventually.h"

namespace mv::tlsext::testing {

// Makes an HTTPS stand-in (a cpp-httplib server) patient: the library bounds a handshake and the
// read and write of a request by 5 s, which a loaded machine under a sanitizer can take. Gives
// each 60 s (times MV_TEST_WAIT_SCALE); a test of a time-out does not use it.
template <class Server>
void MakePatient(Server& server) {
  const auto bound = testwait::ScaledWait(std::chrono::seconds(60));
  server.set_read_timeout(bound);
  server.set_write_timeout(bound);
}

struct TestCerts {
  std::string dir;
  std::string ca, ca_key, server, server_key, client, client_key, client_enc_key, other_ca;
  bool ok = false;

  static TestCerts Make() {
    TestCerts t;
    char tmpl[] = "/tmp/mv_certsXXXXXX";
    if (mkdtemp(tmpl) == nullptr) return t;
    t.dir = tmpl;
    auto p = [&](const char* n) { return t.dir + "/" + n; };
    t.ca = p("ca.pem");
    t.ca_key = p("ca.key");
    t.server = p("server.pem");
    t.server_key = p("server.key");
    t.client = p("client.pem");
    t.client_key = p("client.key");
    t.client_enc_key = p("client-enc.key");
    t.other_ca = p("other-ca.pem");
    std::ofstream(p("san.ext")) << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    const std::string q = " 2>/dev/null";
    const std::string cmds[] = {
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + t.ca_key + " -out " + t.ca +
            " -days 2 -subj /CN=mv-test-ca" + q,
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + p("other-ca.key") + " -out " +
            t.other_ca + " -days 2 -subj /CN=mv-other-ca" + q,
        "openssl req -newkey rsa:2048 -nodes -keyout " + t.server_key + " -out " + p("s.csr") +
            " -subj /CN=localhost" + q,
        "openssl x509 -req -in " + p("s.csr") + " -CA " + t.ca + " -CAkey " + t.ca_key +
            " -CAcreateserial -out " + t.server + " -days 2 -extfile " + p("san.ext") + q,
        "openssl req -newkey rsa:2048 -nodes -keyout " + t.client_key + " -out " + p("c.csr") +
            " -subj /CN=mv-client" + q,
        "openssl x509 -req -in " + p("c.csr") + " -CA " + t.ca + " -CAkey " + t.ca_key +
            " -CAcreateserial -out " + t.client + " -days 2" + q,
        "openssl rsa -in " + t.client_key + " -aes256 -traditional -passout pass:secret -out " +
            t.client_enc_key + q,
    };
    for (const std::string& c : cmds) {
      if (std::system(c.c_str()) != 0) return t;
    }
    t.ok = true;
    return t;
  }

  void Remove() const {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace mv::tlsext::testing
